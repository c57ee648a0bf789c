// The video relay: one receiver per authenticated connection, its port
// announced to the server, each frame pushed to the registered surface.

#include <QMetaMethod>
#include <QMetaObject>
#include <utility>

#include "client_app/session.h"
#include "client_app/video_receiver.h"
#include "core/logging.h"
#include "core/value_rules.h"
#include "ui/qml_shell/client_canvas_bridge.h"

namespace ui::qml_shell {

namespace {

auto& log = core::logging::Logger::get(QStringLiteral("ui.qml_shell.client_canvas_bridge"));

// Calls pushFrame on a surface, as a C++ slot taking an image or as a
// function declared in QML.
void push_frame(QObject* surface, const QImage& frame)
{
    const QMetaObject* meta = surface->metaObject();
    if (const int index = meta->indexOfMethod("pushFrame(QImage)"); index >= 0)
        meta->method(index).invoke(surface, Qt::DirectConnection, Q_ARG(QImage, frame));
    else if (const int index = meta->indexOfMethod("pushFrame(QVariant)"); index >= 0)
        meta->method(index).invoke(surface, Qt::DirectConnection, Q_ARG(QVariant, QVariant::fromValue(frame)));
}

void clear_frame(QObject* surface)
{
    const QMetaObject* meta = surface->metaObject();
    if (const int index = meta->indexOfMethod("clearFrame()"); index >= 0)
        meta->method(index).invoke(surface, Qt::DirectConnection);
}

}  // namespace

void ClientCanvasBridge::registerVideoSurface(const QVariant& item)
{
    // Held weakly: the page that made the item may go away with it.
    _video_surface = item.value<QObject*>();
    if (_video_surface && !_last_video_frame.isNull())
        push_frame(_video_surface, _last_video_frame);
}

void ClientCanvasBridge::unregisterVideoSurface()
{
    _video_surface.clear();
}

void ClientCanvasBridge::_on_video_frame_available(const QImage& frame)
{
    if (frame.isNull())
        return;
    _last_video_frame = frame;
    _set_has_frame(true);
    _set_status(QStringLiteral("Connected."));
    if (_video_surface)
        push_frame(_video_surface, frame);
}

void ClientCanvasBridge::_start_video_relay()
{
    if (!_session_authenticated())
        return;
    if (_video_receiver && _video_receiver->is_running())
        return;
    auto* receiver = new client_app::UdpVideoReceiver(this);
    const QPointer<client_app::UdpVideoReceiver> source(receiver);
    connect(
        receiver, &client_app::UdpVideoReceiver::frame_available, this,
        [this, source](const QImage& frame) {
            // Frames still queued from a relay that has stopped are dropped.
            if (source && source == _video_receiver)
                _on_video_frame_available(frame);
        },
        Qt::QueuedConnection);
    connect(receiver, &client_app::UdpVideoReceiver::status_changed, this, &ClientCanvasBridge::_on_video_status,
            Qt::QueuedConnection);
    // Datagrams are taken only from the host that the session is connected to.
    const int port = receiver->start(QStringLiteral("0.0.0.0"), 0, _session->server_host());
    if (port <= 0) {
        receiver->deleteLater();
        _set_status(QStringLiteral("Video relay bind failed."));
        return;
    }
    if (client_app::UdpVideoReceiver* ended = std::exchange(_video_receiver, receiver)) {
        ended->stop();
        ended->deleteLater();
    }
    _session->set_video_subscribe(port, true);
}

void ClientCanvasBridge::_stop_video_relay()
{
    _set_has_frame(false);
    client_app::UdpVideoReceiver* receiver = std::exchange(_video_receiver, nullptr);
    if (!receiver)
        return;
    if (_session_connected()) {
        // Withdrawn while the port is still bound.
        if (const int port = receiver->local_port(); port > 0)
            _session->set_video_subscribe(port, false);
    }
    receiver->stop();
    receiver->deleteLater();
    if (_video_surface)
        clear_frame(_video_surface);
}

void ClientCanvasBridge::_on_video_status(const QString& msg)
{
    const QString text = core::trimmed(msg);
    if (!text.isEmpty())
        log.info(QStringLiteral("Client canvas video: %s"), text);
}

void ClientCanvasBridge::_set_has_frame(bool value)
{
    if (value == _has_frame)
        return;
    _has_frame = value;
    emit hasFrameChanged();
}

}  // namespace ui::qml_shell
