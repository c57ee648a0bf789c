/*
 * Hangs a memory handler on the root logger for the lifetime of one object and answers questions
 * about what it gathered. The queries read the handler afresh, so their results grow as logging
 * goes on, until clear empties it. The destructor takes off the handler; the root logger's level
 * stays at debug.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include "core/logging.h"

namespace support {

// Collects every record that reaches the root logger while it lives.
class LogCapture {
public:
    LogCapture() : handler_(std::make_shared<core::logging::MemoryHandler>())
    {
        // The level comes down first, so that debug records get through from the moment the
        // handler is attached.
        core::logging::Logger::root().set_level(core::logging::Level::Debug);
        core::logging::Logger::root().add_handler(handler_);
    }
    ~LogCapture() { core::logging::Logger::root().remove_handler(handler_); }
    // A copy would share the handler, and the first of the two to be destroyed would end the
    // capture for both.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<core::logging::LogRecord> records() const { return handler_->records(); }

    std::vector<QString> messages() const
    {
        std::vector<QString> out;
        for (const auto& r : handler_->records())
            out.push_back(r.message);
        return out;
    }

    // Messages of one logger at one level, in order.
    QStringList messages(const QString& logger, core::logging::Level level) const
    {
        QStringList out;
        for (const auto& r : handler_->records()) {
            // The name must match exactly, so records of a logger's children are left out.
            if (r.level == level && r.logger_name == logger)
                out << r.message;
        }
        return out;
    }

    // Records of one logger at debug level.
    std::vector<core::logging::LogRecord> debug_records(const QString& logger) const
    {
        std::vector<core::logging::LogRecord> out;
        for (const auto& r : handler_->records()) {
            if (r.level == core::logging::Level::Debug && r.logger_name == logger)
                out.push_back(r);
        }
        return out;
    }

    // How many records carry exactly this message (at this level, when given).
    int count(const QString& message, std::optional<core::logging::Level> level = std::nullopt) const
    {
        int n = 0;
        for (const auto& r : handler_->records()) {
            if (r.message == message && (!level || r.level == *level))
                ++n;
        }
        return n;
    }
    bool contains(const QString& message, std::optional<core::logging::Level> level = std::nullopt) const
    {
        return count(message, level) > 0;
    }

    void clear() { handler_->clear(); }

private:
    // Shared with the root logger; this reference serves the queries and names the handler to
    // remove.
    std::shared_ptr<core::logging::MemoryHandler> handler_;
};

}  // namespace support
