#pragma once

// Fixtures for the QML shell's tests: the records of one logger, and QML
// documents written to a temporary directory.

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "core/logging.h"
#include "ui/qml_shell/registry.h"

namespace shell_fixtures {

// Captures what one logger emits, from construction on.
class CapturedLog {
public:
    explicit CapturedLog(QString logger) : logger_(std::move(logger))
    {
        core::logging::Logger::root().set_level(core::logging::Level::Debug);
        core::logging::Logger::root().add_handler(handler_);
    }
    ~CapturedLog() { core::logging::Logger::root().remove_handler(handler_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    QStringList messages(core::logging::Level level) const
    {
        QStringList out;
        for (const auto& record : records())
            if (record.level == level)
                out << record.message;
        return out;
    }
    std::vector<core::logging::LogRecord> records() const
    {
        std::vector<core::logging::LogRecord> out;
        for (auto& record : handler_->records())
            if (record.logger_name == logger_)
                out.push_back(record);
        return out;
    }
    void clear() { handler_->clear(); }

private:
    QString logger_;
    std::shared_ptr<core::logging::MemoryHandler> handler_ = std::make_shared<core::logging::MemoryHandler>();
};

class Documents {
public:
    Documents() = default;
    // In a directory of its own inside `parent`, removed with the fixture.
    explicit Documents(const QString& parent) : dir_(parent + QStringLiteral("/tst-XXXXXX")) {}

    // The absolute path of the document written.
    QString write(const QString& name, const QByteArray& text)
    {
        QFile f(dir_.filePath(name));
        if (!f.open(QIODevice::WriteOnly))
            return QString();
        f.write(text);
        return f.fileName();
    }
    QString path(const QString& name) const { return dir_.filePath(name); }
    // For documents inside the pages directory: the name under which a page
    // loader finds the document, relative to that directory.
    QString page_name(const QString& name) const
    {
        return QDir(ui::qml_shell::registry::pages_dir()).relativeFilePath(path(name));
    }

private:
    QTemporaryDir dir_;
};

}  // namespace shell_fixtures
