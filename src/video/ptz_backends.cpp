/*
 * Drives an ONVIF camera's movement and presets through SOAP requests and reports the client's
 * failures as PtzBackendError. A factory for the client is located once at program start;
 * connect() uses it to create the media and PTZ services and picks the media profile whose token
 * goes into the later PTZ requests. Those requests depend on the state that connect() stores as
 * its last step and disconnect() clears. A flag remembers that a move may still be running, which
 * decides whether disconnect() sends a parting stop.
 */
#include "video/ptz_backends.h"

#include <QCoreApplication>
#include <cmath>
#include <exception>

#include "core/logging.h"
#include "core/value_rules.h"

namespace video {

namespace {

using core::logging::Level;
using core::logging::Logger;
using onvif_soap::NS_MEDIA;
using onvif_soap::NS_PTZ;
using onvif_soap::NS_SCHEMA;
using onvif_soap::XmlElement;

// Locating yields either a client with an empty detail or no client with the joined failure texts.
struct Location {
    std::optional<OnvifCameraClient> client;
    QString detail;
};

// Locating does not contact a camera: the OnvifCamera is built only when connect() calls the
// returned function, so errors from building it surface there.
OnvifCameraClient built_in_client()
{
    return [](const QString& host, std::int64_t port, const QString& username, const QString& password) {
        return std::make_unique<onvif_soap::OnvifCamera>(host, port, username, password);
    };
}

void cap_soap_client_loggers()
{
    for (const QString& name : soap_client_loggers()) {
        Logger& logger = Logger::get(name);
        logger.set_level(Level::Warning);
        logger.set_propagate(false);
    }
}

const Location& loaded_location()
{
    // The initialiser of a local static runs once even when threads race for it. Capping comes
    // first so that the limits already hold while the client is being located.
    static const Location location = [] {
        cap_soap_client_loggers();
        auto [client, detail] = _load_onvif_camera();
        return Location{std::move(client), std::move(detail)};
    }();
    return location;
}

// Loading this unit caps the loggers and locates the client before any
// backend exists; later reads only look.
[[maybe_unused]] const bool loaded_at_start = (loaded_location(), true);

std::optional<Location>& replaced_location()
{
    // As a local static this is constructed on first use, so it does not depend on the
    // initialisation order of other units.
    static std::optional<Location> replaced;
    return replaced;
}

const Location& current_location()
{
    // The reference may point into the replacement, so it must not be kept beyond the
    // replacement's life.
    return replaced_location() ? *replaced_location() : loaded_location();
}

// Runs one call of the SOAP client; any failure becomes a PtzBackendError
// of prefix and the failure's text, with the failure nested.
template <class F>
auto wrapped(const char* prefix, F&& call) -> decltype(call())
{
    // throw_with_nested picks up the exception being handled, so it has to be called inside the
    // handlers. A PtzBackendError thrown by the call itself would gain the prefix as well, which
    // is why the callers check their arguments and the connection outside wrapped().
    try {
        return call();
    } catch (const std::exception& error) {
        std::throw_with_nested(PtzBackendError(prefix + std::string(error.what())));
    } catch (...) {
        std::throw_with_nested(PtzBackendError(prefix));
    }
}

core::Value text_of(const QString& text)
{
    return core::text_value(text);
}

}  // namespace

const std::optional<OnvifCameraClient>& onvif_camera_client()
{
    return current_location().client;
}

const QString& onvif_import_error()
{
    return current_location().detail;
}

std::pair<std::optional<OnvifCameraClient>, QString> _load_onvif_camera()
{
    // The SOAP client is compiled into the program, so both ways find it.
    return detail::locate_onvif_camera(built_in_client, built_in_client);
}

const QStringList& soap_client_loggers()
{
    static const QStringList names{onvif_soap::LOGGER_NAME, onvif_soap::XML_LOGGER_NAME,
                                   onvif_soap::SERVICES_LOGGER_NAME, onvif_soap::TRANSPORTS_LOGGER_NAME,
                                   onvif_http::LOGGER_NAME};
    return names;
}

// --- OnvifBackend ----------------------------------------------------------------

OnvifBackend::OnvifBackend(const QString& host, const core::Value& port, const QString& username,
                           const QString& password)
    : _host(core::trimmed(host)), _port(core::to_integer(port)), _username(username), _password(password)
{
}

void OnvifBackend::connect()
{
    const Location& location = current_location();
    if (!location.client) {
        // applicationFilePath() needs an application object; without one the path in the message
        // stays empty.
        const QString program = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
        throw PtzBackendError((QStringLiteral("ONVIF backend unavailable. ") + location.detail
                               + QStringLiteral(". Install the ONVIF client component for this program (") + program
                               + QStringLiteral(") and update the installation"))
                                  .toStdString());
    }
    if (_host.isEmpty())
        throw PtzBackendError("ONVIF camera IP/host is required.");
    if (_port <= 0)
        throw PtzBackendError("ONVIF port must be > 0.");

    // The new connection is built in locals and moved into the members only once a profile token
    // is known. A failure on the way therefore leaves the members as they were, not half replaced.
    std::unique_ptr<onvif_soap::OnvifCamera> camera;
    std::optional<onvif_soap::SoapService> media;
    std::optional<onvif_soap::SoapService> ptz;
    const XmlElement reply = wrapped("ONVIF connection failed: ", [&] {
        camera = (*location.client)(_host, _port, _username, _password);
        media = camera->create_media_service();
        ptz = camera->create_ptz_service();
        return media->call(QStringLiteral("GetProfiles"));
    });

    const std::vector<const XmlElement*> profiles = reply.children_named(NS_MEDIA, QStringLiteral("Profiles"));
    if (profiles.empty())
        throw PtzBackendError("ONVIF camera returned no media profiles.");
    // The first profile is the fallback; the first one with a PTZ configuration that is not nil
    // wins. Given A without one and B and C with one, B is chosen; if none has one, A is.
    const XmlElement* chosen = profiles.front();
    for (const XmlElement* profile : profiles) {
        const XmlElement* configuration = profile->child(NS_SCHEMA, QStringLiteral("PTZConfiguration"));
        if (configuration && !configuration->is_nil()) {
            chosen = profile;
            break;
        }
    }
    // A missing token and a blank one both become empty text. Neither may be stored, because
    // _ensure_connected() reads an empty token as not connected.
    const QString token = core::trimmed(chosen->attribute(QStringLiteral("token")).value_or(QString()));
    if (token.isEmpty())
        throw PtzBackendError("ONVIF profile token not available.");

    _camera = std::move(camera);
    _media = std::move(media);
    _ptz = std::move(ptz);
    _profile_token = token;
    _move_may_be_under_way = false;
}

void OnvifBackend::disconnect()
{
    // This must be worked out before the members are cleared below. A second disconnect() finds no
    // service and sends nothing.
    const bool moving = _move_may_be_under_way && _ptz && !_profile_token.isEmpty();
    // The service and token move to locals so that the members can be cleared before the network
    // call; if that call throws, the backend is already disconnected. Moving from an optional
    // leaves it engaged, so _ptz still needs its reset().
    std::optional<onvif_soap::SoapService> ptz = std::move(_ptz);
    const QString token = _profile_token;
    _camera.reset();
    _media.reset();
    _ptz.reset();
    _profile_token.clear();
    _move_may_be_under_way = false;
    if (moving) {
        wrapped("ONVIF stop failed: ", [&] {
            // _camera has been destroyed by now, so this call relies on the service working
            // without the camera object.
            ptz->call(QStringLiteral("Stop"), {{"ProfileToken", text_of(token)}, {"PanTilt", true}, {"Zoom", true}},
                      PARTING_STOP_LIMITS);
        });
    }
}

void OnvifBackend::_ensure_connected() const
{
    // connect() sets both together and disconnect() clears both, so lacking either means there is
    // no connection.
    if (!_ptz || _profile_token.isEmpty())
        throw PtzBackendError("PTZ backend is not connected.");
}

double OnvifBackend::_clamp_speed(double v)
{
    // NaN has to be caught first: v < 1.0 is false for it, so the next line would turn it into
    // 1.0, full speed. Ordinary values go through both limits: 2.5 becomes 1.0, and -3 passes the
    // first unchanged and becomes -1.0.
    if (std::isnan(v))
        return 0.0;
    const double upper = v < 1.0 ? v : 1.0;
    return upper > -1.0 ? upper : -1.0;
}

void OnvifBackend::continuous_move(double pan_speed, double tilt_speed, double zoom_speed)
{
    _ensure_connected();
    const double pan = _clamp_speed(pan_speed);
    const double tilt = _clamp_speed(tilt_speed);
    const double zoom = _clamp_speed(zoom_speed);
    core::Value velocity = core::Value::object();
    // An axis group at rest is left out of the request. Speeds (0.5, 0, 0) send PanTilt with x 0.5
    // and y 0 and no Zoom; pan and tilt go together if either is set.
    if (pan != 0.0 || tilt != 0.0)
        velocity["PanTilt"] = {{"x", pan}, {"y", tilt}};
    if (zoom != 0.0)
        velocity["Zoom"] = {{"x", zoom}};
    // All speeds at zero send nothing, so such a call does not end a move already running; that
    // takes stop().
    if (velocity.empty())
        return;
    // Set before the call, because a request that fails here, for instance by timing out, may
    // still have reached the camera. The flag then stays set and disconnect() sends a stop.
    _move_may_be_under_way = true;
    wrapped("ONVIF move failed: ", [&] {
        _ptz->call(QStringLiteral("ContinuousMove"), {{"ProfileToken", text_of(_profile_token)}, {"Velocity", velocity}});
    });
}

void OnvifBackend::stop()
{
    _ensure_connected();
    wrapped("ONVIF stop failed: ", [&] {
        _ptz->call(QStringLiteral("Stop"), {{"ProfileToken", text_of(_profile_token)}, {"PanTilt", true}, {"Zoom", true}});
    });
    // Reached only when the call did not throw. After a failed stop the flag keeps its value, so
    // disconnect() tries again if a move was recorded.
    _move_may_be_under_way = false;
}

std::vector<PtzPreset> OnvifBackend::get_presets()
{
    _ensure_connected();
    const XmlElement reply = wrapped("ONVIF preset list failed: ", [&] {
        return _ptz->call(QStringLiteral("GetPresets"), {{"ProfileToken", text_of(_profile_token)}});
    });
    std::vector<PtzPreset> presets;
    for (const XmlElement* preset : reply.children_named(NS_PTZ, QStringLiteral("Preset"))) {
        const QString token = core::trimmed(preset->attribute(QStringLiteral("token")).value_or(QString()));
        // Without a token a preset can be neither recalled nor overwritten, so it is dropped from
        // the list.
        if (token.isEmpty())
            continue;
        const XmlElement* name_element = preset->child(NS_SCHEMA, QStringLiteral("Name"));
        QString name = name_element ? core::trimmed(name_element->text) : QString();
        // A missing or blank name is replaced by one made from the token: token 3 gives "Preset
        // 3".
        if (name.isEmpty())
            name = QStringLiteral("Preset ") + token;
        presets.push_back({token, name});
    }
    return presets;
}

void OnvifBackend::goto_preset(const QString& preset_token)
{
    // A recall does not set the move flag, so disconnect() sends no stop on its account.
    _ensure_connected();
    const QString token = core::trimmed(preset_token);
    if (token.isEmpty())
        throw PtzBackendError("Preset token is required.");
    wrapped("ONVIF goto preset failed: ", [&] {
        _ptz->call(QStringLiteral("GotoPreset"), {{"ProfileToken", text_of(_profile_token)}, {"PresetToken", text_of(token)}});
    });
}

QString OnvifBackend::set_preset(const QString& name, const std::optional<QString>& preset_token)
{
    _ensure_connected();
    const QString preset_name = core::trimmed(name);
    if (preset_name.isEmpty())
        throw PtzBackendError("Preset name is required.");
    core::Value request{{"ProfileToken", text_of(_profile_token)}, {"PresetName", text_of(preset_name)}};
    const QString token = core::trimmed(preset_token.value_or(QString()));
    // Only a token with visible text is sent; without one the request asks for a new preset
    // instead of an overwrite.
    if (!token.isEmpty())
        request["PresetToken"] = text_of(token);
    const XmlElement reply = wrapped("ONVIF set preset failed: ", [&] {
        return _ptz->call(QStringLiteral("SetPreset"), request);
    });
    // A token of white space only from the camera still wins, and is empty.
    const XmlElement* stored = reply.child(NS_PTZ, QStringLiteral("PresetToken"));
    if (stored && !stored->text.isEmpty())
        return core::trimmed(stored->text);
    // With no token in the reply, an overwrite returns the token it was given and a new preset
    // returns empty text.
    return token;
}

// --- Location --------------------------------------------------------------------

namespace detail {

std::pair<std::optional<OnvifCameraClient>, QString> locate_onvif_camera(const LocationAttempt& from_component,
                                                                         const LocationAttempt& from_client_unit)
{
    QStringList failures;
    // Runs one attempt and turns each way of failing into an entry in failures. An empty
    // std::function tests false and counts as a failure too; an exception not derived from
    // std::exception leaves the text after the arrow empty.
    const auto attempt = [&](const LocationAttempt& locate, const QString& label) -> std::optional<OnvifCameraClient> {
        QString failure;
        try {
            if (OnvifCameraClient client = locate())
                return client;
            failure = QStringLiteral("no camera client offered");
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        } catch (...) {
        }
        failures << label + QStringLiteral(" -> ") + failure;
        return std::nullopt;
    };
    // The second attempt runs only if the first gave no client, and a success discards the
    // failures gathered so far. If both fail, the detail reads like "first label -> reason; second
    // label -> reason".
    if (std::optional<OnvifCameraClient> client =
            attempt(from_component, QStringLiteral("camera class from the ONVIF client component")))
        return {std::move(client), QString()};
    if (std::optional<OnvifCameraClient> client =
            attempt(from_client_unit, QStringLiteral("camera class from the ONVIF client component's client unit")))
        return {std::move(client), QString()};
    return {std::nullopt, failures.join(QStringLiteral("; "))};
}

ScopedOnvifLocation::ScopedOnvifLocation(std::optional<OnvifCameraClient> client, QString detail)
{
    // Backends look up the location in connect(), so this also affects backends built earlier that
    // connect while the replacement is in place.
    replaced_location() = Location{std::move(client), std::move(detail)};
}

ScopedOnvifLocation::~ScopedOnvifLocation()
{
    // This clears the replacement and does not restore an earlier one, so these objects must not
    // be nested.
    replaced_location().reset();
}

}  // namespace detail

}  // namespace video
