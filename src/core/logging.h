#pragma once

#include <QDateTime>
#include <QString>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/value.h"

namespace core::logging {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

QString level_name(Level level);

// The details of an error attached to a record, printed on the lines after
// the message.
struct ErrorDetails {
    QString kind;
    QString message;
};
ErrorDetails details_of(const std::exception& error);
ErrorDetails details_of(std::exception_ptr error);
ErrorDetails current_error_details();  // of the exception being handled

// One placeholder argument: its text form (%s, %d) and printable form (%r).
class LogArg {
public:
    LogArg(const QString& text);
    LogArg(const std::string& text);
    LogArg(const char* text);
    LogArg(const QByteArray& bytes);
    LogArg(const Value& value);
    LogArg(bool flag);
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    LogArg(T number) : text_(QString::number(number)), repr_(text_) {}
    LogArg(double number);
    LogArg(float number) : LogArg(double(number)) {}

    const QString& text() const { return text_; }
    const QString& repr() const { return repr_; }

private:
    QString text_;
    QString repr_;
};

// Fills printf-style placeholders: %s and %d take the text form, %r the
// printable form, %% is a percent sign. Missing arguments leave the
// placeholder as it stands.
QString fill_placeholders(const QString& format, const std::vector<LogArg>& args);

struct LogRecord {
    QString logger_name;
    Level level = Level::Info;
    QString message;  // placeholders filled
    std::optional<ErrorDetails> error;
    QDateTime time;
};

// Layouts with the fields %(asctime)s, %(levelname)s, %(name)s and
// %(message)s, with an optional width such as %(levelname)-8s.
class Formatter {
public:
    explicit Formatter(QString layout, QString date_format = QStringLiteral("%Y-%m-%d %H:%M:%S"));
    QString format(const LogRecord& record) const;

private:
    QString layout_;
    QString date_format_;
};

class Handler {
public:
    virtual ~Handler() = default;
    void set_level(Level level) { level_.store(int(level)); }
    Level level() const { return Level(level_.load()); }
    void set_formatter(std::shared_ptr<const Formatter> formatter);
    // Writes the record when it passes the handler's threshold; one whole
    // record at a time, from any thread.
    void handle(const LogRecord& record);

protected:
    virtual void write_record(const LogRecord& record, const QString& text) = 0;

private:
    std::atomic<int> level_{int(Level::Debug)};
    std::shared_ptr<const Formatter> formatter_;
    std::mutex mutex_;
};

// Writes to standard error.
class ConsoleHandler : public Handler {
protected:
    void write_record(const LogRecord& record, const QString& text) override;
};

// Appends UTF-8 lines to a file that stays open.
class FileHandler : public Handler {
public:
    // Returns null when the file cannot be opened for appending.
    static std::shared_ptr<FileHandler> open(const QString& path);
    ~FileHandler() override;

protected:
    void write_record(const LogRecord& record, const QString& text) override;

private:
    explicit FileHandler(std::FILE* file) : file_(file) {}
    std::FILE* file_;
};

// Keeps every record it passes; for tests and diagnostics.
class MemoryHandler : public Handler {
public:
    std::vector<LogRecord> records() const;
    std::vector<QString> lines() const;
    void clear();

protected:
    void write_record(const LogRecord& record, const QString& text) override;

private:
    mutable std::mutex records_mutex_;
    std::vector<LogRecord> records_;
    std::vector<QString> lines_;
};

class Logger {
public:
    // The logger of that dotted name, created on first use; "" and "root"
    // name the root logger. Loggers live until the process ends.
    static Logger& get(const QString& name);
    static Logger& root();

    const QString& name() const { return name_; }
    Logger* parent() const { return parent_; }

    void set_level(std::optional<Level> level);
    std::optional<Level> level() const;
    Level effective_level() const;
    bool is_enabled_for(Level level) const { return int(level) >= int(effective_level()); }

    void set_propagate(bool propagate) { propagate_.store(propagate); }
    bool propagate() const { return propagate_.load(); }

    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler>& handler);
    void clear_handlers();
    std::vector<std::shared_ptr<Handler>> handlers() const;

    template <class... A>
    void log(Level level, const QString& format, const A&... args)
    {
        if (is_enabled_for(level))
            dispatch(level, format, {LogArg(args)...}, std::nullopt);
    }
    template <class... A>
    void log_error(Level level, const ErrorDetails& details, const QString& format, const A&... args)
    {
        if (is_enabled_for(level))
            dispatch(level, format, {LogArg(args)...}, details);
    }

    template <class... A> void debug(const QString& f, const A&... a) { log(Level::Debug, f, a...); }
    template <class... A> void info(const QString& f, const A&... a) { log(Level::Info, f, a...); }
    template <class... A> void warning(const QString& f, const A&... a) { log(Level::Warning, f, a...); }
    template <class... A> void error(const QString& f, const A&... a) { log(Level::Error, f, a...); }
    template <class... A> void critical(const QString& f, const A&... a) { log(Level::Critical, f, a...); }

private:
    Logger(QString name, Logger* parent);
    void dispatch(Level level, const QString& format, std::vector<LogArg> args,
              std::optional<ErrorDetails> details);

    friend class LoggerRegistry;
    QString name_;
    Logger* parent_;
    std::atomic<int> level_;  // 0: none of its own
    std::atomic<bool> propagate_{true};
    mutable std::mutex handlers_mutex_;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// Routes Qt's own messages (qDebug, qWarning, QML's console) into the logger
// "qt" and its children by category.
void install_qt_message_handler();

}  // namespace core::logging
