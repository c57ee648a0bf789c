/*
 * Turns log calls into text lines and hands them to handlers along a tree of named loggers. A call
 * that passes the logger's effective level has its placeholders filled once into a LogRecord,
 * which then climbs from that logger through its parents until one has propagation off. Each
 * handler met on the way applies its own threshold, then formats and writes the record under its
 * own lock. Loggers come from one process-wide registry that creates missing parents, so a handler
 * set on an ancestor also serves loggers made later. Qt's messages can be routed into the same
 * path.
 */
#include "core/logging.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include "core/value_rules.h"

namespace core::logging {

QString level_name(Level level)
{
    switch (level) {
    case Level::Debug: return QStringLiteral("DEBUG");
    case Level::Info: return QStringLiteral("INFO");
    case Level::Warning: return QStringLiteral("WARNING");
    case Level::Error: return QStringLiteral("ERROR");
    case Level::Critical: return QStringLiteral("CRITICAL");
    }
    // Reached only by a value outside the enumerators, which a cast from int can produce: 25 gives
    // "Level 25".
    return QStringLiteral("Level %1").arg(int(level));
}

namespace {

// With GCC-compatible compilers the raw type name is mangled, so it is demangled first; if that
// fails, the raw name is returned as it is.
QString type_name(const std::type_info& info)
{
#if defined(__GNUG__)
    int status = 0;
    char* name = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
    if (status == 0 && name) {
        QString out = QString::fromUtf8(name);
        // __cxa_demangle allocates the buffer with malloc, so it must go back through free, not
        // delete.
        std::free(name);
        return out;
    }
#endif
    return QString::fromUtf8(info.name());
}

}  // namespace

ErrorDetails details_of(const std::exception& error)
{
    // typeid on a reference to a polymorphic class gives the thrown object's own type, so a
    // std::runtime_error caught as std::exception is still named std::runtime_error.
    return {type_name(typeid(error)), QString::fromUtf8(error.what())};
}

ErrorDetails details_of(std::exception_ptr error)
{
    if (!error)
        return {QStringLiteral("unknown"), QString()};
    // An exception_ptr cannot be looked into directly; rethrowing it here and catching it at once
    // is the way to reach the object. Nothing leaves this function by that throw.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return details_of(e);
    } catch (...) {
#if defined(__GNUG__)
        // Something not derived from std::exception has no what(), but the ABI still knows its
        // type: a thrown 42 gives the kind "int" and an empty message.
        if (const std::type_info* t = abi::__cxa_current_exception_type())
            return {type_name(*t), QString()};
#endif
        return {QStringLiteral("unknown"), QString()};
    }
}

ErrorDetails current_error_details()
{
    // Outside a catch block current_exception() is null, and the result is the "unknown" kind with
    // no message.
    return details_of(std::current_exception());
}

LogArg::LogArg(const QString& text) : text_(text), repr_(printable(Value(text.toStdString()))) {}
LogArg::LogArg(const std::string& text) : LogArg(from_utf8(text)) {}
// A null pointer counts as empty text. Without this overload a C string would pick the bool
// constructor, because pointer to bool is a built-in conversion.
LogArg::LogArg(const char* text) : LogArg(from_utf8(text ? text : "")) {}
LogArg::LogArg(const QByteArray& bytes)
    : LogArg(from_utf8(std::string_view(bytes.constData(), std::size_t(bytes.size()))))
{
}
LogArg::LogArg(const Value& value) : text_(text_form(value)), repr_(printable(value)) {}
LogArg::LogArg(bool flag) : text_(flag ? QStringLiteral("True") : QStringLiteral("False")), repr_(text_) {}
LogArg::LogArg(double number) : text_(QString::fromStdString(format_real(number))), repr_(text_) {}

// Walks the format once and takes arguments in order, so inserted text is not searched for
// placeholders again. "%d%% of %s" with 50 and "disk" gives "50% of disk". Surplus arguments are
// dropped.
QString fill_placeholders(const QString& format, const std::vector<LogArg>& args)
{
    // Without arguments the format is returned untouched, so even "%%" stays two characters.
    if (args.empty())
        return format;
    QString out;
    out.reserve(format.size() + 32);
    std::size_t next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        // A percent sign at the very end has no conversion after it and is copied as plain text.
        if (c != QLatin1Char('%') || i + 1 >= format.size()) {
            out.append(c);
            continue;
        }
        const QChar conversion = format.at(i + 1);
        if (conversion == QLatin1Char('%')) {
            out.append(QLatin1Char('%'));
            ++i;
        } else if ((conversion == QLatin1Char('s') || conversion == QLatin1Char('d') || conversion == QLatin1Char('r'))
                   && next < args.size()) {
            const LogArg& arg = args[next++];
            out.append(conversion == QLatin1Char('r') ? arg.repr() : arg.text());
            ++i;
        } else {
            // An unknown conversion, or one with no argument left, loses nothing: only the percent
            // sign is copied here, and the next round copies the letter after it.
            out.append(c);
        }
    }
    return out;
}

Formatter::Formatter(QString layout, QString date_format)
    : layout_(std::move(layout)), date_format_(std::move(date_format))
{
}

namespace {

// Expands the date codes Y, m, d, H, M and S, zero-padded to fixed widths so that times line up in
// the log: 7 March 2024 under "%Y-%m-%d" becomes "2024-03-07".
QString format_time(const QDateTime& time, const QString& date_format)
{
    QString out;
    for (qsizetype i = 0; i < date_format.size(); ++i) {
        const QChar c = date_format.at(i);
        if (c != QLatin1Char('%') || i + 1 >= date_format.size()) {
            out.append(c);
            continue;
        }
        const char d = date_format.at(++i).toLatin1();
        const QDate date = time.date();
        const QTime clock = time.time();
        switch (d) {
        case 'Y': out.append(QString::number(date.year()).rightJustified(4, QLatin1Char('0'))); break;
        case 'm': out.append(QString::number(date.month()).rightJustified(2, QLatin1Char('0'))); break;
        case 'd': out.append(QString::number(date.day()).rightJustified(2, QLatin1Char('0'))); break;
        case 'H': out.append(QString::number(clock.hour()).rightJustified(2, QLatin1Char('0'))); break;
        case 'M': out.append(QString::number(clock.minute()).rightJustified(2, QLatin1Char('0'))); break;
        case 'S': out.append(QString::number(clock.second()).rightJustified(2, QLatin1Char('0'))); break;
        case '%': out.append(QLatin1Char('%')); break;
        default:
            out.append(QLatin1Char('%'));
            out.append(QLatin1Char(d));
        }
    }
    return out;
}

}  // namespace

// Scans the layout for fields of the form %(name), an optional minus, an optional width and a
// closing s. "%(levelname)-8s" at Info yields "INFO" followed by four spaces. Whatever does not
// match this form to the end is copied literally, one character at a time.
QString Formatter::format(const LogRecord& record) const
{
    QString out;
    qsizetype i = 0;
    while (i < layout_.size()) {
        if (layout_.at(i) == QLatin1Char('%') && i + 1 < layout_.size() && layout_.at(i + 1) == QLatin1Char('(')) {
            // The result is -1 when the bracket is never closed; the percent sign then falls
            // through to the literal copy below.
            const qsizetype close = layout_.indexOf(QLatin1Char(')'), i + 2);
            if (close > 0) {
                const QString field = layout_.mid(i + 2, close - i - 2);
                qsizetype j = close + 1;
                bool left = false;
                if (j < layout_.size() && layout_.at(j) == QLatin1Char('-')) {
                    left = true;
                    ++j;
                }
                int width = 0;
                while (j < layout_.size() && layout_.at(j).isDigit()) {
                    width = width * 10 + layout_.at(j).digitValue();
                    ++j;
                }
                if (j < layout_.size() && layout_.at(j) == QLatin1Char('s')) {
                    // Stays empty for a field name not listed here, so an unknown field prints as
                    // nothing, or as blanks up to its width.
                    QString value;
                    if (field == QLatin1String("asctime"))
                        value = format_time(record.time, date_format_);
                    else if (field == QLatin1String("levelname"))
                        value = level_name(record.level);
                    else if (field == QLatin1String("name"))
                        value = record.logger_name;
                    else if (field == QLatin1String("message"))
                        value = record.message;
                    // The width is a minimum: longer values are kept whole, not cut.
                    if (value.size() < width)
                        value = left ? value.leftJustified(width) : value.rightJustified(width);
                    out.append(value);
                    i = j + 1;
                    continue;
                }
            }
        }
        out.append(layout_.at(i));
        ++i;
    }
    // Error details follow the layout on a line of their own, as "kind: message", or the kind
    // alone when there is no message.
    if (record.error) {
        out.append(QLatin1Char('\n'));
        out.append(record.error->kind);
        if (!record.error->message.isEmpty()) {
            out.append(QLatin1String(": "));
            out.append(record.error->message);
        }
    }
    return out;
}

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter)
{
    // handle() reads the formatter under the same mutex, so it can be swapped while other threads
    // are logging.
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
}

void Handler::handle(const LogRecord& record)
{
    // The threshold is atomic and tested before locking, so records that are filtered out never
    // wait for a slow writer.
    if (int(record.level) < level_.load())
        return;
    // Held across formatting and writing, which keeps lines from different threads apart. The
    // mutex is not recursive: a write_record() that logged back into this same handler would
    // deadlock.
    std::lock_guard lock(mutex_);
    const QString text = formatter_ ? formatter_->format(record) : record.message;
    write_record(record, text);
}

namespace {

// The newline joins the text before one fwrite, and the flush hands the line to the system at
// once, so it is not left in the process's buffer if the program aborts next.
void write_line(std::FILE* file, const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes.append('\n');
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), file);
    std::fflush(file);
}

}  // namespace

void ConsoleHandler::write_record(const LogRecord&, const QString& text)
{
    write_line(stderr, text);
}

// Append mode creates a missing file and keeps existing content, but does not create missing
// folders; those give null.
std::shared_ptr<FileHandler> FileHandler::open(const QString& path)
{
#if defined(Q_OS_WIN)
    // The narrow fopen would lose characters outside the ANSI code page.
    std::FILE* file = ::_wfopen(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()), L"ab");
#else
    std::FILE* file = std::fopen(QFile::encodeName(path).constData(), "ab");
#endif
    if (!file)
        return nullptr;
    // The constructor is private, which make_shared could not reach, hence the plain new. It only
    // ever receives an open file, so the destructor can close it without a check.
    return std::shared_ptr<FileHandler>(new FileHandler(file));
}

FileHandler::~FileHandler()
{
    std::fclose(file_);
}

void FileHandler::write_record(const LogRecord&, const QString& text)
{
#if defined(Q_OS_WIN)
    QString line = text;
    // The file is open in binary mode, so line ends are not translated by the runtime. Inner
    // breaks are replaced here, and the last one is made from the carriage return added below plus
    // write_line()'s newline: "a\nb" is stored as "a\r\nb\r\n".
    line.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    write_line(file_, line + QLatin1Char('\r'));
#else
    write_line(file_, text);
#endif
}

// Returns a copy taken under the lock, so the caller can walk it while logging goes on.
std::vector<LogRecord> MemoryHandler::records() const
{
    std::lock_guard lock(records_mutex_);
    return records_;
}

std::vector<QString> MemoryHandler::lines() const
{
    std::lock_guard lock(records_mutex_);
    return lines_;
}

void MemoryHandler::clear()
{
    std::lock_guard lock(records_mutex_);
    records_.clear();
    lines_.clear();
}

// Needs its own mutex because the readers run outside handle() and the base class's mutex is
// private. Both lists grow together, so a record and its line share an index.
void MemoryHandler::write_record(const LogRecord& record, const QString& text)
{
    std::lock_guard lock(records_mutex_);
    records_.push_back(record);
    lines_.push_back(text);
}

// Owns the name-to-logger table and the root logger. Loggers are created on demand and never
// deleted, which is why callers may keep the references they get.
class LoggerRegistry {
public:
    static LoggerRegistry& instance()
    {
        static LoggerRegistry* registry = new LoggerRegistry;  // never destroyed: loggers outlive statics
        return *registry;
    }

    Logger& get(const QString& name)
    {
        // The root is not in the table; it is fixed at construction and needs no lock.
        if (name.isEmpty() || name == QLatin1String("root"))
            return *root_;
        std::lock_guard lock(mutex_);
        return get_locked(name);
    }

    Logger& root() { return *root_; }

private:
    LoggerRegistry() : root_(new Logger(QStringLiteral("root"), nullptr))
    {
        root_->level_.store(int(Level::Warning));
    }

    // Expects mutex_ to be held, and calls itself instead of get() because locking twice would
    // deadlock. For "a.b.c" it first finds or creates "a.b", which in turn needs "a", whose parent
    // is the root.
    Logger& get_locked(const QString& name)
    {
        if (Logger* found = loggers_.value(name))
            return *found;
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        // A dot in first position leaves no parent name in front of it, so such a logger hangs
        // directly under the root.
        Logger* parent = dot > 0 ? &get_locked(name.left(dot)) : root_;
        auto* logger = new Logger(name, parent);
        loggers_.insert(name, logger);
        return *logger;
    }

    std::mutex mutex_;
    Logger* root_;
    QHash<QString, Logger*> loggers_;
};

Logger& Logger::get(const QString& name)
{
    return LoggerRegistry::instance().get(name);
}

Logger& Logger::root()
{
    return LoggerRegistry::instance().root();
}

Logger::Logger(QString name, Logger* parent) : name_(std::move(name)), parent_(parent), level_(0) {}

void Logger::set_level(std::optional<Level> level)
{
    if (!level && !parent_)
        return;  // the root logger always has a threshold
    // Zero stands for "no level of its own" and makes effective_level() look to the parent.
    level_.store(level ? int(*level) : 0);
}

std::optional<Level> Logger::level() const
{
    const int value = level_.load();
    if (value == 0)
        return std::nullopt;
    return Level(value);
}

// The nearest logger with its own level decides. With "a" at Error and "a.b" unset, "a.b" works at
// Error whatever the root says.
Level Logger::effective_level() const
{
    for (const Logger* logger = this; logger; logger = logger->parent_) {
        const int value = logger->level_.load();
        if (value != 0)
            return Level(value);
    }
    return Level::Warning;
}

void Logger::add_handler(std::shared_ptr<Handler> handler)
{
    std::lock_guard lock(handlers_mutex_);
    // Handlers are compared by identity; adding the same object twice would write each record
    // twice.
    for (const auto& existing : handlers_) {
        if (existing == handler)
            return;
    }
    handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler)
{
    std::lock_guard lock(handlers_mutex_);
    std::erase(handlers_, handler);
}

void Logger::clear_handlers()
{
    std::lock_guard lock(handlers_mutex_);
    handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const
{
    std::lock_guard lock(handlers_mutex_);
    return handlers_;
}

// Expects the level check to be done by the caller. Only the starting logger's level counts:
// parents contribute their handlers, not their thresholds.
void Logger::dispatch(Level level, const QString& format, std::vector<LogArg> args,
                  std::optional<ErrorDetails> details)
{
    LogRecord record;
    record.logger_name = name_;
    record.level = level;
    record.message = fill_placeholders(format, args);
    record.error = std::move(details);
    record.time = QDateTime::currentDateTime();
    for (Logger* logger = this; logger; logger = logger->parent_) {
        // handlers() returns a copy, so no logger lock is held during output, and the shared
        // pointers keep a handler alive if it is removed meanwhile.
        for (const auto& handler : logger->handlers())
            handler->handle(record);
        // Tested after this logger's own handlers have run, so switching propagation off silences
        // only the ancestors.
        if (!logger->propagate())
            break;
    }
}

namespace {

void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QString category = context.category ? QString::fromUtf8(context.category) : QString();
    QString name = QStringLiteral("qt");
    if (!category.isEmpty() && category != QLatin1String("default")) {
        // Puts every category below "qt", so a level set there covers them all: "qml" becomes
        // "qt.qml", while "qt.network.ssl" keeps its name.
        name = category.startsWith(QLatin1String("qt.")) ? category : QStringLiteral("qt.") + category;
    }
    Level level = Level::Debug;
    switch (type) {
    case QtDebugMsg: level = Level::Debug; break;
    case QtInfoMsg: level = Level::Info; break;
    case QtWarningMsg: level = Level::Warning; break;
    case QtCriticalMsg: level = Level::Error; break;
    case QtFatalMsg: level = Level::Critical; break;
    }
    // The message travels as an argument, so percent signs in it are not taken for placeholders.
    Logger::get(name).log(level, QStringLiteral("%s"), message);
    if (type == QtFatalMsg)
        std::abort();
}

}  // namespace

void install_qt_message_handler()
{
    // Replaces the handler for the whole process.
    qInstallMessageHandler(qt_message_handler);
}

}  // namespace core::logging
