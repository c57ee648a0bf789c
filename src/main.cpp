/*
 * Starts the client on a Qt application object, which it creates or borrows, and ties the closing
 * work to that object's quit signal. Logging comes first, then the single-instance check; only a
 * process that passes it writes the session marker, sets up the registry and builds the workspace.
 * A process that created the application runs the event loop here and destroys the workspace
 * afterwards. With a borrowed application, control returns to the caller and the quit signal
 * disposes of the workspace.
 */
#include "main.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLocale>
#include <QPointer>
#include <memory>

#include "core/log_config.h"
#include "core/logging.h"
#include "core/product_identity.h"
#include "core/single_instance.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/registry.h"

namespace client_main {

namespace {

auto& logger = core::logging::Logger::get(QStringLiteral("__main__"));

const QString APP_ICON_FILE = QStringLiteral("skelvardyn_icon.png");
const QString INSTANCE_ID = QStringLiteral("client");

// Does not own the workspace. QPointer turns null by itself when the object is destroyed, so
// workspace() then returns null whichever way main disposed of it.
QPointer<ui::qml_shell::ClientWorkspace> running_workspace;

bool verbose_switch(const QStringList& arguments)
{
    return arguments.contains(QStringLiteral("--verbose")) || arguments.contains(QStringLiteral("-v"));
}

// Qt keeps a reference to the argument count and vector for the life of the
// application object; only the program path is handed over.
struct ProgramArguments {
    // argv[0] points into this buffer, so the object must not be copied or moved; main keeps it on
    // the heap at one address. The second entry of argv stays null as the terminator.
    QByteArray program;
    char* argv[2] = {nullptr, nullptr};
    int argc = 1;

    explicit ProgramArguments(const QStringList& process_arguments)
        : program(process_arguments.isEmpty() ? QByteArray("skelvardyn-client")
                                              : process_arguments.first().toLocal8Bit())
    {
        argv[0] = program.data();
    }
};

// A quit action must not let an error cross the event loop; it is logged as
// an unhandled one and the next action still runs.
template <typename Action>
void guarded(Action action)
{
    try {
        action();
    } catch (...) {
        core::log_config::report_unhandled_error(std::current_exception());
    }
}

}  // namespace

QString _find_assets_dir()
{
    return detail::find_assets_dir_in(QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath());
}

QString detail::find_assets_dir_in(const QString& program_dir)
{
    // For a program in /opt/app/bin this gives /opt/app/assets; cleanPath folds the ".." away.
    const QString above = QDir::cleanPath(program_dir + QStringLiteral("/../assets"));
    const QString beside = QDir(program_dir).filePath(QStringLiteral("assets"));
    for (const QString& candidate : {above, beside})
        if (QFileInfo(candidate).isDir())
            return candidate;
    return above;
}

ui::qml_shell::ClientWorkspace* workspace()
{
    return running_workspace.data();
}

void main(const QStringList& process_arguments)
{
    // Declared before owned_app so that it is destroyed after it, on the early return and on an
    // exception too.
    std::unique_ptr<ProgramArguments> program_arguments;
    std::unique_ptr<QApplication> owned_app;
    QCoreApplication* app = QCoreApplication::instance();
    const bool owns_app = app == nullptr;
    if (owns_app) {
        program_arguments = std::make_unique<ProgramArguments>(process_arguments);
        owned_app = std::make_unique<QApplication>(program_arguments->argc, program_arguments->argv);
        app = owned_app.get();
    }

    QCoreApplication::setApplicationName(core::CLIENT_PUBLIC_NAME);
    QCoreApplication::setOrganizationName(QStringLiteral("Skelvardyn"));
    QLocale::setDefault(QLocale(QLocale::English));
    const bool verbose = verbose_switch(process_arguments);

    core::log_config::setup_logging(verbose);
    core::log_config::install_excepthook();
    logger.info(QStringLiteral("Skelvardyn client starting"));

    const QString icon_path = QDir(_find_assets_dir()).filePath(APP_ICON_FILE);
    if (qobject_cast<QGuiApplication*>(app))
        QGuiApplication::setWindowIcon(QIcon(QDir::toNativeSeparators(icon_path)));

    auto* guard = new core::SingleInstanceGuard(INSTANCE_ID, app);
    if (!guard->acquire_or_notify())
        return;

    core::log_config::write_session_marker();
    ui::qml_shell::registry::setup();

    auto workspace = std::make_unique<ui::qml_shell::ClientWorkspace>(app);
    workspace->build_engine();
    running_workspace = workspace.get();

    auto* ws = workspace.get();
    // Quit slots run in the order they are connected: the workspace shuts down first, then the
    // session marker goes, and the instance is released last, so that another start does not take
    // over while this one is still closing.
    QObject::connect(guard, &core::SingleInstanceGuard::activationRequested, ws,
                     &ui::qml_shell::ClientWorkspace::raise_and_activate);
    QObject::connect(app, &QCoreApplication::aboutToQuit, ws, [ws] { guarded([ws] { ws->shutdown(); }); });
    QObject::connect(app, &QCoreApplication::aboutToQuit, app,
                     [] { guarded([] { core::log_config::remove_session_marker(); }); });
    QObject::connect(app, &QCoreApplication::aboutToQuit, guard, [guard] { guarded([guard] { guard->release(); }); });

    if (!owns_app) {
        // Whoever runs the loop runs the quit actions; the workspace then
        // goes with the loop's end.
        QObject::connect(app, &QCoreApplication::aboutToQuit, ws, &QObject::deleteLater);
        workspace.release();
        return;
    }
    QCoreApplication::exec();
    workspace.reset();
}

}  // namespace client_main
