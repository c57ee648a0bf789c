#pragma once

#include <QObject>
#include <QString>
#include <QThread>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/value.h"
#include "video/ptz_backends.h"

class TstPtzController;

namespace video {

inline const QString PTZ_LOGGER_NAME = QStringLiteral("video.ptz_controller");

namespace detail {

// Carries out the controller's requests on the PTZ thread: holds the
// configuration and at most one connected backend, and reports every
// outcome as a status text, the connected flag and the preset list.
//
// The configuration (PtzConfig) is a map: "backend" ("none" or "onvif") and
// "onvif" with "host", "port", "username" and "password". The preset list
// is an array of maps with "token" and then "name".
class PtzWorker : public QObject {
    Q_OBJECT

public:
    using BackendFactory = std::function<std::unique_ptr<PtzBackend>(
        const QString& host, std::int64_t port, const QString& username, const QString& password)>;

    // Without a factory, every connect builds an OnvifBackend.
    explicit PtzWorker(BackendFactory make_backend = {});
    ~PtzWorker() override;

signals:
    void status(const QString& text);
    void connected(bool connected);
    void presets(const core::Value& presets);

public slots:
    void configure(const core::Value& cfg);
    void connect_backend();
    void disconnect_backend();
    void continuous_move(double pan_speed, double tilt_speed, double zoom_speed);
    void stop();
    void refresh_presets();
    void goto_preset(const QString& preset_token);
    void store_preset(const QString& name, const QString& preset_token, bool overwrite);
    // The end of the PTZ thread: a backend still held is let go (stopped
    // first when it may be moving), without any answer.
    void release();

private:
    void _emit_status(const QString& msg);
    void _disconnect_backend(bool notify = true);
    void _drop_backend();
    // Runs a backend call; a failure becomes its text as the status.
    template <class F>
    bool _attempt(F&& call);

    BackendFactory _make_backend;
    core::Value _cfg = core::Value::object();
    QString _backend_kind = QStringLiteral("none");
    std::unique_ptr<PtzBackend> _backend;
};

}  // namespace detail

// Drives one PTZ camera without blocking its caller: every request is
// queued to a worker on a thread of its own and handled in the order made;
// the answers arrive as signals on the thread that built the controller,
// from its event loop, never inside a request call.
class PtzController : public QObject {
    Q_OBJECT

public:
    // How long close() waits for the PTZ thread, then waits once more.
    static constexpr unsigned long CLOSE_WAIT_MS = 1500;
    static constexpr unsigned long CLOSE_GRACE_MS = 500;

    // Starts the PTZ thread; with an application object, its aboutToQuit
    // closes the controller.
    explicit PtzController(QObject* parent = nullptr);
    // Closes first, then waits for a thread that has still not ended: its
    // waits and its reading of a reply are bounded and cut short by the
    // interruption request, so this is soon, and a running thread is never
    // destroyed.
    ~PtzController() override;

    // Once: a disconnect request (which stops a move under way), then the
    // end of the thread. Waits at most CLOSE_WAIT_MS plus CLOSE_GRACE_MS;
    // the thread's waits are cut short by an interruption request, so it is
    // never terminated.
    void close();

    // A map, or none for an empty one; anything else throws
    // core::InvalidValueError and sends nothing.
    void configure(const core::Value& cfg);
    void connect_backend();
    void disconnect_backend();
    void continuous_move(double pan_speed, double tilt_speed, double zoom_speed);
    void stop();
    void refresh_presets();
    void goto_preset(const QString& preset_token);
    void store_preset(const QString& name, const QString& preset_token = QString(), bool overwrite = false);

signals:
    void status_changed(const QString& text);
    void connected_changed(bool connected);
    void presets_changed(const core::Value& presets);

    void _configure_req(const core::Value& cfg, QPrivateSignal);
    void _connect_req(QPrivateSignal);
    void _disconnect_req(QPrivateSignal);
    void _move_req(double pan_speed, double tilt_speed, double zoom_speed, QPrivateSignal);
    void _stop_req(QPrivateSignal);
    void _refresh_presets_req(QPrivateSignal);
    void _goto_req(const QString& preset_token, QPrivateSignal);
    void _store_req(const QString& name, const QString& preset_token, bool overwrite, QPrivateSignal);

private:
    friend class ::TstPtzController;

    bool _closed = false;
    QThread* _thread;
    detail::PtzWorker* _worker;
};

}  // namespace video
