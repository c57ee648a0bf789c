/*
 * Runs the blocking PTZ backend on a thread of its own, so that requests return without waiting
 * for the camera. PtzController turns calls into private signals, queued to a PtzWorker on that
 * thread, which handles them one after another and answers with status, connection and preset
 * signals. The worker owns the settings and the backend: configure() stores the settings,
 * connect_backend() builds a backend from them, and moves and stops without a backend are ignored.
 * Closing queues a disconnect, ends the thread and leaves a last release of the backend to the
 * thread's end.
 */
#include "video/ptz_controller.h"

#include <QCoreApplication>
#include <exception>

#include "core/logging.h"
#include "core/value_rules.h"

namespace video {

namespace {

using core::logging::Level;

core::logging::Logger& logger()
{
    static core::logging::Logger& log = core::logging::Logger::get(PTZ_LOGGER_NAME);
    return log;
}

QString text_or_empty(const core::Value& value)
{
    return core::text_form(core::or_empty(value));
}

// Settings are looked up by key, so anything that is not a map is read as a map without entries.
core::Value map_or_empty(const core::Value& value)
{
    return value.is_object() ? value : core::Value::object();
}

}  // namespace

namespace detail {

// The worker has no parent because moveToThread() refuses an object that has one; the controller
// therefore deletes it itself. An empty factory is replaced by one that builds an OnvifBackend.
PtzWorker::PtzWorker(BackendFactory make_backend) : QObject(nullptr), _make_backend(std::move(make_backend))
{
    if (!_make_backend) {
        _make_backend = [](const QString& host, std::int64_t port, const QString& username, const QString& password) {
            return std::make_unique<OnvifBackend>(host, core::Value(port), username, password);
        };
    }
}

PtzWorker::~PtzWorker()
{
    _drop_backend();
}

void PtzWorker::_emit_status(const QString& msg)
{
    emit status(msg);
}

// Turns an exception into a status message and a false result, so that none escapes from a slot
// into the event loop. The backend is kept: a failed move or preset call does not end the
// connection.
template <class F>
bool PtzWorker::_attempt(F&& call)
{
    try {
        call();
        return true;
    } catch (const std::exception& error) {
        _emit_status(QString::fromUtf8(error.what()));
    } catch (...) {
        _emit_status(QString());
    }
    return false;
}

void PtzWorker::_drop_backend()
{
    if (_backend) {
        // Disconnecting may send a stop and throw. The failure is only logged, since this also
        // runs from the destructor, and the backend is released either way.
        try {
            _backend->disconnect();
        } catch (...) {
            logger().log_error(Level::Debug, core::logging::current_error_details(),
                               QStringLiteral("backend.disconnect failed"));
        }
    }
    _backend.reset();
}

void PtzWorker::_disconnect_backend(bool notify)
{
    _drop_backend();
    // Sent even when there was no backend, so receivers end up in the disconnected state with an
    // empty preset list whatever they showed before.
    emit connected(false);
    emit presets(core::Value::array());
    if (notify)
        _emit_status(QStringLiteral("PTZ disconnected."));
}

void PtzWorker::configure(const core::Value& cfg)
{
    _cfg = map_or_empty(cfg);
    // A missing entry counts as "none". Case and outer white space do not matter, so " ONVIF "
    // selects onvif, while an unknown kind falls back to "none" on the next line.
    const QString kind = core::lower_cased(core::trimmed(core::text_form(_cfg.value("backend", core::Value("none")))));
    _backend_kind = kind == QLatin1String("onvif") ? kind : QStringLiteral("none");
    if (_backend_kind == QLatin1String("none")) {
        _disconnect_backend(false);
        _emit_status(QStringLiteral("PTZ disabled."));
        return;
    }
    // New settings are not applied to a live connection: it is dropped, and connect_backend() has
    // to be called again.
    if (_backend)
        _disconnect_backend(false);
    _emit_status(QStringLiteral("ONVIF configured. Click Connect."));
}

void PtzWorker::connect_backend()
{
    // The old connection ends before the new settings are checked, so a missing host also leaves
    // the worker disconnected.
    _disconnect_backend(false);
    if (_backend_kind == QLatin1String("none")) {
        _emit_status(QStringLiteral("PTZ disabled."));
        return;
    }
    // An "onvif" entry that is not a map counts as an empty one.
    const core::Value onvif = map_or_empty(_cfg.value("onvif", core::Value::object()));
    const QString host = core::trimmed(text_or_empty(onvif.value("host", core::Value())));
    if (host.isEmpty()) {
        _emit_status(QStringLiteral("ONVIF host/IP is required."));
        return;
    }
    // An absent port, or one that does not convert, means 80. A value that converts but is out of
    // range, such as 0, is passed on; OnvifBackend::connect() refuses it and the refusal is shown
    // as the status.
    std::int64_t port = 80;
    if (onvif.contains("port")) {
        try {
            port = core::to_integer(onvif.at("port"));
        } catch (const std::exception& error) {
            logger().log_error(Level::Debug, core::logging::details_of(error),
                               QStringLiteral("invalid ONVIF port value, defaulting to 80"));
        }
    }
    const QString username = text_or_empty(onvif.value("username", core::Value()));
    const QString password = text_or_empty(onvif.value("password", core::Value()));

    // The new backend stays local until connect() has succeeded, so _backend is either empty or a
    // backend that connected.
    std::unique_ptr<PtzBackend> backend;
    std::optional<QString> failure;
    try {
        backend = _make_backend(host, port, username, password);
        // The text of a PtzBackendError is shown as it is, while other exceptions get a prefix.
        // Its handler must stand first, because it derives from std::exception.
        backend->connect();
    } catch (const PtzBackendError& error) {
        failure = QString::fromUtf8(error.what());
    } catch (const std::exception& error) {
        failure = QStringLiteral("PTZ connect failed: ") + QString::fromUtf8(error.what());
    } catch (...) {
        failure = QStringLiteral("PTZ connect failed: ");
    }
    if (failure) {
        emit connected(false);
        _emit_status(*failure);
        return;
    }
    _backend = std::move(backend);
    emit connected(true);
    _emit_status(QStringLiteral("Connected to ONVIF camera %1:%2.").arg(host).arg(port));
    // A failure to list the presets is only reported; the connection made above stays.
    refresh_presets();
}

void PtzWorker::disconnect_backend()
{
    _disconnect_backend(true);
}

void PtzWorker::continuous_move(double pan_speed, double tilt_speed, double zoom_speed)
{
    if (_backend)
        _attempt([&] { _backend->continuous_move(pan_speed, tilt_speed, zoom_speed); });
}

void PtzWorker::stop()
{
    if (_backend)
        _attempt([&] { _backend->stop(); });
}

void PtzWorker::refresh_presets()
{
    if (!_backend) {
        emit presets(core::Value::array());
        return;
    }
    core::Value list = core::Value::array();
    // The list is filled in a local and sent only when complete. After a failure receivers get the
    // error text but no list, so an earlier list is not replaced by an empty or partial one.
    const bool listed = _attempt([&] {
        for (const PtzPreset& preset : _backend->get_presets())
            list.push_back(core::Value{{"token", core::text_value(preset.token)}, {"name", core::text_value(preset.name)}});
    });
    if (!listed)
        return;
    emit presets(list);
    _emit_status(QStringLiteral("Loaded %1 camera preset(s).").arg(list.size()));
}

void PtzWorker::goto_preset(const QString& preset_token)
{
    if (!_backend)
        return;
    const QString token = core::trimmed(preset_token);
    if (token.isEmpty()) {
        _emit_status(QStringLiteral("Select a preset first."));
        return;
    }
    if (_attempt([&] { _backend->goto_preset(token); }))
        _emit_status(QStringLiteral("Recalled preset ") + token + QLatin1Char('.'));
}

void PtzWorker::store_preset(const QString& name, const QString& preset_token, bool overwrite)
{
    if (!_backend)
        return;
    const QString preset_name = core::trimmed(name);
    if (preset_name.isEmpty()) {
        _emit_status(QStringLiteral("Preset name is required."));
        return;
    }
    // The token counts only when overwriting. Without overwrite, or with a blank token, the
    // backend is given none and is asked for a new preset.
    const QString token = overwrite ? core::trimmed(preset_token) : QString();
    QString stored;
    if (!_attempt([&] {
            stored = _backend->set_preset(preset_name, token.isEmpty() ? std::nullopt : std::optional<QString>(token));
        }))
        return;
    // The two-argument arg() replaces both places in one pass, so a preset name that contains %2
    // is left intact.
    _emit_status(QStringLiteral("Stored preset '%1' (%2).").arg(preset_name, stored.isEmpty() ? QStringLiteral("ok") : stored));
    // Fetches the list again so that receivers see the stored preset; its own status message
    // follows the one above.
    refresh_presets();
}

void PtzWorker::release()
{
    _drop_backend();
}

}  // namespace detail

// --- PtzController ---------------------------------------------------------------

PtzController::PtzController(QObject* parent)
    : QObject(parent), _thread(new QThread(this)), _worker(new detail::PtzWorker())
{
    using detail::PtzWorker;
    _worker->moveToThread(_thread);
    connect(this, &PtzController::_configure_req, _worker, &PtzWorker::configure, Qt::QueuedConnection);
    connect(this, &PtzController::_connect_req, _worker, &PtzWorker::connect_backend, Qt::QueuedConnection);
    connect(this, &PtzController::_disconnect_req, _worker, &PtzWorker::disconnect_backend, Qt::QueuedConnection);
    connect(this, &PtzController::_move_req, _worker, &PtzWorker::continuous_move, Qt::QueuedConnection);
    connect(this, &PtzController::_stop_req, _worker, &PtzWorker::stop, Qt::QueuedConnection);
    connect(this, &PtzController::_refresh_presets_req, _worker, &PtzWorker::refresh_presets, Qt::QueuedConnection);
    connect(this, &PtzController::_goto_req, _worker, &PtzWorker::goto_preset, Qt::QueuedConnection);
    connect(this, &PtzController::_store_req, _worker, &PtzWorker::store_preset, Qt::QueuedConnection);
    // These signals are emitted on the worker's thread, so the automatic connections queue them to
    // the controller's thread.
    connect(_worker, &PtzWorker::status, this, &PtzController::status_changed);
    connect(_worker, &PtzWorker::connected, this, &PtzController::connected_changed);
    connect(_worker, &PtzWorker::presets, this, &PtzController::presets_changed);
    // Whether or not the last disconnect request was handled before the
    // loop ended, a camera that may be moving is stopped on the way out.
    connect(_thread, &QThread::finished, _worker, &PtzWorker::release, Qt::DirectConnection);
    _thread->start();
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &PtzController::close);
}

PtzController::~PtzController()
{
    close();
    // close() may have given up waiting. This wait has no limit, because neither the worker nor
    // the QThread may be destroyed while the thread still runs.
    _thread->wait();
    delete _worker;
}

void PtzController::close()
{
    if (_closed)
        return;
    // Both aboutToQuit and the destructor call close(); the flag makes the second call do nothing.
    _closed = true;
    disconnect_backend();
    // The interruption request lets a blocking call that heeds it end early. The parting stop of
    // OnvifBackend uses limits that ignore it, so that stop can still be sent.
    _thread->requestInterruption();
    _thread->quit();
    // Both waits are bounded, so close() can return with the thread still running; the destructor
    // then waits for its end.
    if (!_thread->wait(CLOSE_WAIT_MS))
        _thread->wait(CLOSE_GRACE_MS);
}

void PtzController::configure(const core::Value& cfg)
{
    // Checked here so that the exception reaches the caller; once queued, it would arise on the
    // worker's thread. Null becomes an empty map, which has no backend entry and so disables PTZ.
    if (!cfg.is_null() && !cfg.is_object())
        throw core::InvalidValueError("a PTZ configuration must be a map");
    emit _configure_req(cfg.is_null() ? core::Value::object() : cfg, QPrivateSignal());
}

void PtzController::connect_backend()
{
    // Once close() has ended the thread, there is no event loop left to deliver this or the other
    // requests, so they have no effect.
    emit _connect_req(QPrivateSignal());
}

void PtzController::disconnect_backend()
{
    emit _disconnect_req(QPrivateSignal());
}

void PtzController::continuous_move(double pan_speed, double tilt_speed, double zoom_speed)
{
    // Moves are queued one by one and not merged, so a later stop() is handled only after the
    // moves requested before it.
    emit _move_req(pan_speed, tilt_speed, zoom_speed, QPrivateSignal());
}

void PtzController::stop()
{
    emit _stop_req(QPrivateSignal());
}

void PtzController::refresh_presets()
{
    emit _refresh_presets_req(QPrivateSignal());
}

void PtzController::goto_preset(const QString& preset_token)
{
    emit _goto_req(preset_token, QPrivateSignal());
}

void PtzController::store_preset(const QString& name, const QString& preset_token, bool overwrite)
{
    emit _store_req(name, preset_token, overwrite, QPrivateSignal());
}

}  // namespace video
