#include "video/base.h"

#include <QMutexLocker>

namespace video {

VideoReceiver::VideoReceiver(QObject* parent) : QThread(parent) {}

VideoReceiver::~VideoReceiver()
{
    // Destroying a running QThread aborts the process; ask the body to end
    // and wait for it instead.
    if (isRunning()) {
        requestInterruption();
        quit();
        wait();
    }
}

void VideoReceiver::set_config(const core::Value&)
{
    throw NotImplementedError();
}

void VideoReceiver::stop(bool)
{
    throw NotImplementedError();
}

std::pair<qint64, std::optional<QImage>> VideoReceiver::peek_frame(qint64 last_seq) const
{
    QMutexLocker locker(&_frame_lock);
    const qint64 seq = _cached_seq;
    if (seq > last_seq)
        return {seq, _cached_frame};
    return {seq, std::nullopt};
}

void VideoReceiver::_publish_frame(const QImage& img)
{
    qint64 seq = 0;
    {
        QMutexLocker locker(&_frame_lock);
        seq = ++_cached_seq;
        _cached_frame = img;
    }
    // Emitted unlocked, so a directly connected slot may call peek_frame.
    emit frame_ready(seq, img);
}

void VideoReceiver::_set_status(const QString& msg)
{
    // A missing text is the empty text; QString compares them equal.
    if (msg == _last_status)
        return;
    _last_status = msg;
    emit status_changed(msg.isNull() ? QStringLiteral("") : msg);
}

void VideoReceiver::_emit_runtime_event(const QVariant& event)
{
    if (event.metaType() != QMetaType::fromType<QVariantMap>())
        return;
    // A map of our own, so nothing the caller does later reaches receivers.
    QVariantMap copy = event.toMap();
    copy.detach();
    emit runtime_event(QVariant(copy));
}

}  // namespace video
