#pragma once

#include <QImage>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QVariant>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/value.h"

namespace video {

// Raised by the operations that every concrete receiver must supply.
class NotImplementedError : public std::logic_error {
public:
    NotImplementedError() : std::logic_error("") {}
};

// Base of threaded video receivers. A concrete receiver runs its own thread
// body and publishes frames, status texts and runtime events through the
// protected operations; consumers poll the newest frame at their own pace.
//
// A concrete receiver stops its thread in its own destructor, since its thread
// body may use members that die before this base. As a last guard the base
// destructor requests interruption, quits an event loop and waits, so a
// running thread never outlives the object; bodies therefore end when
// isInterruptionRequested() turns true.
class VideoReceiver : public QThread {
    Q_OBJECT

public:
    explicit VideoReceiver(QObject* parent = nullptr);
    ~VideoReceiver() override;

    virtual void set_config(const core::Value& cfg);
    virtual void stop(bool wait = false);

    // The current sequence number, with the cached frame only when that
    // number is above last_seq. An empty optional means "nothing newer"; a
    // published null image comes back as a (null) frame.
    std::pair<qint64, std::optional<QImage>> peek_frame(qint64 last_seq) const;

signals:
    void frame_ready(qint64 seq, const QImage& frame);
    void status_changed(const QString& text);
    void runtime_event(const QVariant& event);

protected:
    void _publish_frame(const QImage& img);
    void _set_status(const QString& msg = QString());
    void _emit_runtime_event(const QVariant& event);

private:
    mutable QMutex _frame_lock;
    std::optional<QImage> _cached_frame;
    qint64 _cached_seq = 0;
    QString _last_status;
};

}  // namespace video
