#pragma once

// The client's process entry: start-up in its fixed order, the single-instance
// hand-over, the quit actions and the event loop.

#include <QString>
#include <QStringList>

namespace ui::qml_shell {
class ClientWorkspace;
}

namespace client_main {

// The assets directory for the window icon: "assets" beside the program's
// directory, else "assets" inside it, else the first of the two all the same.
// Needs the application object (the program's directory comes from it).
QString _find_assets_dir();

// Runs the client. `process_arguments` is the process's argument list as the
// system gave it, program path first; only "-v" and "--verbose" mean anything
// and none of it reaches Qt. Creates the application object unless one
// exists, and runs its event loop only when it created it. Errors of start-up
// leave it.
void main(const QStringList& process_arguments);

// The workspace of the running client, while there is one.
ui::qml_shell::ClientWorkspace* workspace();

namespace detail {
// The rule of _find_assets_dir for a given program directory.
QString find_assets_dir_in(const QString& program_dir);
}  // namespace detail

}  // namespace client_main
