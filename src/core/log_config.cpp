/*
 * Sets up the process's log output, logs errors that nobody handled, and keeps a marker file by
 * which a later run can tell that an earlier one ended abruptly. The functions share one static
 * State. setup_logging has to come first, because the marker functions take their directory from
 * it and do nothing without one. session_crashed and get_crashed_session_log have to be asked
 * before write_session_marker, which replaces the earlier run's marker with the current one. A
 * marker that remove_session_marker has not taken away counts as a crash.
 */
#include "core/log_config.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QRegularExpression>
#include <QStringList>
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app_paths.h"
#include "core/json_codec.h"
#include "core/value_rules.h"

namespace core::log_config {

using logging::Level;
using logging::Logger;

namespace {

// log_dir is set whenever configured is true. log_file stays empty when only the console could be
// used, while log_dir then still names the primary directory.
struct State {
    bool configured = false;
    std::optional<QString> log_dir;
    std::optional<QString> log_file;
    std::terminate_handler orig_terminate = nullptr;
    bool hook_installed = false;
};

State& state()
{
    static State s;
    return s;
}

QString join(const QString& dir, const QString& name)
{
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

QString session_stamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

// Spelled out because the marker is written without Qt's text mode, which would translate line
// ends.
QString line_end()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("\r\n");
#else
    return QStringLiteral("\n");
#endif
}

void apply_library_caps()
{
    for (const QString& name : capped_library_loggers())
        Logger::get(name).set_level(Level::Warning);
}

// The current exception is null when terminate was called for another reason; then nothing is
// logged. A terminate handler must not return, hence the abort after the previous handler.
void terminate_hook()
{
    if (std::exception_ptr error = std::current_exception())
        log_unhandled_error(error);
    if (std::terminate_handler previous = state().orig_terminate)
        previous();
    std::abort();
}

// Accepts only a name that stays in its directory when joined: app.log passes, while .., a/b and
// a\b do not.
bool is_plain_file_name(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && !name.contains(QChar(0)) && !QDir::isAbsolutePath(name);
}

}  // namespace

const QStringList& capped_library_loggers()
{
    static const QStringList names{QStringLiteral("qt"), QStringLiteral("qt.gui.imageio"),
                                   QStringLiteral("qt.network"), QStringLiteral("qt.axcontainer"),
                                   QStringLiteral("qt.core")};
    return names;
}

// Does its work once; later calls return the stored directory and ignore verbose. configured is
// set last, so after an exception the next call starts over, and resetting the handlers and
// log_file keeps leftovers of the broken attempt out.
QString setup_logging(bool verbose)
{
    State& s = state();
    if (s.configured)
        return *s.log_dir;

    const QString primary = join(app_paths::get_user_data_dir(), LOG_DIR_NAME);
    s.log_dir = primary;

    Logger& root = Logger::root();
    root.clear_handlers();
    // The root lets everything through and the handlers filter: without verbose the file takes
    // Info and up, the console Warning and up.
    root.set_level(Level::Debug);

    const Level file_level = verbose ? Level::Debug : Level::Info;
    const QString stamp = session_stamp();
    auto file_format = std::make_shared<const logging::Formatter>(FMT_FILE, DATEFMT);
    auto console_format = std::make_shared<const logging::Formatter>(FMT_CONSOLE);

    auto console = std::make_shared<logging::ConsoleHandler>();
    console->set_level(verbose ? Level::Debug : Level::Warning);
    console->set_formatter(console_format);
    root.add_handler(console);

    s.log_file.reset();
    const QString file_name = QString(LOG_FILE_FMT).replace(QLatin1String("%Y%m%d-%H%M%S"), stamp);

    // The fallback lives in a shared temporary directory, so it is used only
    // when that directory is private to this user.
    const auto fallback = []() -> std::optional<QString> {
        try {
            return join(app_paths::private_temp_app_dir(), LOG_DIR_NAME);
        } catch (const app_paths::FileSystemError&) {
            return std::nullopt;
        }
    };
    // First the primary directory, then the fallback, which is looked up only if the first one
    // gives no file. log_dir follows the directory in which the file was opened.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::optional<QString> candidate = attempt == 0 ? std::optional<QString>(primary) : fallback();
        if (!candidate || !app_paths::make_dirs(*candidate))
            continue;
        const QString path = join(*candidate, file_name);
        auto file = logging::FileHandler::open(path);
        if (!file)
            continue;
        file->set_level(file_level);
        file->set_formatter(file_format);
        root.add_handler(file);
        s.log_dir = *candidate;
        s.log_file = path;
        break;
    }
    if (!s.log_file)
        root.warning(QStringLiteral("Could not open a log file; logging to console only."));

    apply_library_caps();
    logging::install_qt_message_handler();
    // Runs after the new file is open, so that file counts towards the kept sessions.
    detail::cleanup_old_sessions(*s.log_dir);
    s.configured = true;
    return *s.log_dir;
}

void install_excepthook()
{
    State& s = state();
    if (s.hook_installed)
        return;  // a second hook would call itself
    s.orig_terminate = std::set_terminate(terminate_hook);
    s.hook_installed = true;
}

void log_unhandled_error(std::exception_ptr error)
{
    Logger::get(QStringLiteral("skelvardyn.crash"))
        .log_error(Level::Critical, logging::details_of(error), QStringLiteral("Unhandled exception"));
}

// Writes to stderr in any case, but to the log only with the hook installed. An error without a
// message prints its kind alone, with no trailing colon.
void report_unhandled_error(std::exception_ptr error)
{
    const logging::ErrorDetails details = logging::details_of(error);
    if (state().hook_installed)
        log_unhandled_error(error);
    const QByteArray text = (QStringLiteral("Unhandled exception: ") + details.kind
                             + (details.message.isEmpty() ? QString() : QStringLiteral(": ") + details.message)
                             + QLatin1Char('\n'))
                                .toUtf8();
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stderr);
    std::fflush(stderr);
}

// Stores the bare name of the log file, because get_crashed_session_log refuses a path. QSaveFile
// puts the new marker in place only on commit, so a failed write leaves the old one; failures are
// not reported.
void write_session_marker()
{
    const State& s = state();
    if (!s.log_dir)
        return;
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const QString text = detail::session_marker_text(
        QCoreApplication::applicationPid(), micros,
        s.log_file ? std::optional<QString>(QFileInfo(*s.log_file).fileName()) : std::nullopt);

    QSaveFile file(join(*s.log_dir, SESSION_MARKER));
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(text.toUtf8());
    file.commit();
}

void remove_session_marker()
{
    const State& s = state();
    if (!s.log_dir)
        return;
    const QString path = join(*s.log_dir, SESSION_MARKER);
    // exists() follows links and is false for a dangling one, so links are asked about separately.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return;
    QFile file(path);
    // A failed removal counts only if the file is still there; something else may have deleted it
    // meanwhile.
    if (!file.remove() && QFileInfo::exists(path))
        throw app_paths::FileSystemError("Could not remove " + path.toStdString() + ": "
                                         + file.errorString().toStdString());
}

QString get_log_dir()
{
    if (!state().log_dir)
        throw NotConfiguredError("setup_logging() has not been called yet");
    return *state().log_dir;
}

std::optional<QString> get_log_file()
{
    return state().log_file;
}

bool session_crashed()
{
    const State& s = state();
    return s.log_dir && QFileInfo::exists(join(*s.log_dir, SESSION_MARKER));
}

// The first logfile= line decides, whatever follows it. Gives none without a marker, without such
// a line, or when the line does not name an existing file, and throws std::runtime_error for a
// marker that is not UTF-8.
std::optional<QString> get_crashed_session_log()
{
    const State& s = state();
    if (!s.log_dir)
        return std::nullopt;
    QFile file(join(*s.log_dir, SESSION_MARKER));
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (!json::is_valid_utf8(std::string_view(bytes.constData(), std::size_t(bytes.size()))))
        throw std::runtime_error("session marker is not valid UTF-8");
    const QString text = from_utf8(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
    for (const QString& line : lines) {
        if (!line.startsWith(QLatin1String("logfile=")))
            continue;
        // Only a plain name inside the log directory: the marker is a file
        // anyone with access to the directory can write.
        const QString name = trimmed(line.mid(8));
        if (!is_plain_file_name(name))
            return std::nullopt;
        const QString path = join(*s.log_dir, name);
        if (QFileInfo(path).isFile())
            return path;
        return std::nullopt;
    }
    return std::nullopt;
}

namespace detail {

QString session_marker_text(qint64 pid, qint64 micros_since_epoch, const std::optional<QString>& log_file_name)
{
    // Floor division, so a moment before 1970 still gets a fraction in 0..999999.
    qint64 seconds = micros_since_epoch / 1000000;
    qint64 fraction = micros_since_epoch % 1000000;
    // An input of -1 gives quotient 0 and remainder -1, which become second -1 and fraction
    // 999999.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    QString started = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // A fraction of 1500 prints as .001500; on a whole second it is left out.
    if (fraction != 0)
        started += QStringLiteral(".%1").arg(fraction, 6, 10, QLatin1Char('0'));
    started += QStringLiteral("+00:00");

    QString text = QStringLiteral("pid=%1").arg(pid) + line_end();
    text += QStringLiteral("started=") + started + line_end();
    if (log_file_name)
        text += QStringLiteral("logfile=") + *log_file_name + line_end();
    return text;
}

// Leaves hook_installed and orig_terminate alone, because the terminate handler stays in place.
void reset_for_tests()
{
    State& s = state();
    s.configured = false;
    s.log_dir.reset();
    s.log_file.reset();
    Logger::root().clear_handlers();
}

// Deletes the oldest session logs by modification time until MAX_KEPT_SESSIONS are left: with two
// too many, the two oldest go. A file that has vanished by itself counts as deleted.
void cleanup_old_sessions(const QString& log_dir)
{
    QDir dir(log_dir);
    if (!dir.exists())
        return;
#if defined(Q_OS_WIN)
    const Qt::CaseSensitivity cs = Qt::CaseInsensitive;
#else
    const Qt::CaseSensitivity cs = Qt::CaseSensitive;
#endif
    struct Entry {
        QString path;
        QDateTime modified;
    };
    std::vector<Entry> entries;
    const QFileInfoList infos = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QFileInfo& info : infos) {
        const QString name = info.fileName();
        // The prefix has 11 characters and the suffix 4, so 15 is the shortest name that can hold
        // both.
        if (!name.startsWith(QLatin1String("skelvardyn-"), cs) || !name.endsWith(QLatin1String(".log"), cs)
            || name.size() < 15)
            continue;
        const QDateTime modified = info.lastModified();
        if (!modified.isValid())
            continue;  // vanished or cannot be examined
        entries.push_back({info.absoluteFilePath(), modified});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    std::size_t remaining = entries.size();
    for (const Entry& entry : entries) {
        if (remaining <= std::size_t(MAX_KEPT_SESSIONS))
            break;
        // A directory of that name cannot be removed as a file: pruning ends there.
        if (!QFile::remove(entry.path) && (QFileInfo::exists(entry.path) || QFileInfo(entry.path).isSymLink()))
            return;
        --remaining;
    }
}

}  // namespace detail

}  // namespace core::log_config
