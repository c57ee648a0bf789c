#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <stdexcept>

#include "core/logging.h"

namespace core::log_config {

inline const QString LOG_DIR_NAME = QStringLiteral("logs");
inline const QString LOG_FILE_FMT = QStringLiteral("skelvardyn-%Y%m%d-%H%M%S.log");
inline constexpr int MAX_KEPT_SESSIONS = 20;
inline const QString SESSION_MARKER = QStringLiteral(".session_active");
inline const QString FMT_FILE = QStringLiteral("%(asctime)s %(levelname)-8s [%(name)s] %(message)s");
inline const QString FMT_CONSOLE = QStringLiteral("%(levelname)-8s %(name)s: %(message)s");
inline const QString DATEFMT = QStringLiteral("%Y-%m-%d %H:%M:%S");

// The loggers capped at WARNING whatever the verbose switch: Qt's own
// messages ("qt"), and under it image I/O, the network stack, ActiveQt and
// the core event machinery.
const QStringList& capped_library_loggers();

class NotConfiguredError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// One-time set-up; a later call only returns the log directory in use.
QString setup_logging(bool verbose = false);
void install_excepthook();

void write_session_marker();
void remove_session_marker();  // throws app_paths::FileSystemError when it cannot delete

QString get_log_dir();  // throws NotConfiguredError before set-up
std::optional<QString> get_log_file();
bool session_crashed();
std::optional<QString> get_crashed_session_log();  // throws std::runtime_error on a marker that is not UTF-8

// An error that escaped start-up: logged like the terminate hook does when
// the hook is installed, then written to standard error.
void report_unhandled_error(std::exception_ptr error);

// The terminate hook's record of an error that nothing caught, for code that
// stops such an error at the event loop and carries on.
void log_unhandled_error(std::exception_ptr error);

namespace detail {
// The marker's lines for a process id, a moment in microseconds since the
// epoch (UTC) and this start's log file name, if any.
QString session_marker_text(qint64 pid, qint64 micros_since_epoch, const std::optional<QString>& log_file_name);
// Forgets the module state and the root logger's handlers.
void reset_for_tests();
void cleanup_old_sessions(const QString& log_dir);
}  // namespace detail

}  // namespace core::log_config
