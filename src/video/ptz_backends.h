#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/value.h"
#include "video/onvif_soap.h"

namespace video {

// One preset of a camera.
struct PtzPreset {
    QString token;  // the camera's handle for recalling or overwriting it
    QString name;
    bool operator==(const PtzPreset&) const = default;
};

// The one error kind of the backends; its message is the final text for the
// user. One that wraps a failure of the layer below carries it nested.
class PtzBackendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A camera backend: blocking operations, used by one thread at a time.
// Built with its settings, then connect(); the others follow in any order;
// disconnect() comes last. Failures throw PtzBackendError.
class PtzBackend {
public:
    virtual ~PtzBackend() = default;

    virtual void connect() = 0;
    virtual void disconnect() = 0;
    // Signed speeds on the camera's scale of -1 to 1; the movement lasts
    // until stop().
    virtual void continuous_move(double pan_speed, double tilt_speed, double zoom_speed) = 0;
    virtual void stop() = 0;
    // In the camera's order.
    virtual std::vector<PtzPreset> get_presets() = 0;
    virtual void goto_preset(const QString& preset_token) = 0;
    // Stores the current position under name, overwriting the preset of
    // preset_token when one is given; returns the stored preset's token,
    // empty when none is known.
    virtual QString set_preset(const QString& name, const std::optional<QString>& preset_token = std::nullopt) = 0;
};

// What builds the client of one camera connection: host, port, user name
// and password; it throws when the camera cannot be reached.
using OnvifCameraClient = std::function<std::unique_ptr<onvif_soap::OnvifCamera>(
    const QString& host, std::int64_t port, const QString& username, const QString& password)>;

// Located once, when the program starts, after the SOAP client's loggers
// have been capped: the camera client, or none with the reasons in
// onvif_import_error().
const std::optional<OnvifCameraClient>& onvif_camera_client();
const QString& onvif_import_error();

// The location itself: the client and an empty detail, or none and the
// failure of each attempt.
std::pair<std::optional<OnvifCameraClient>, QString> _load_onvif_camera();

// The loggers of the SOAP client and of its HTTP transport, in the order
// in which they are capped: their records below WARNING are dropped and
// none reaches the application's handlers.
const QStringList& soap_client_loggers();

// An ONVIF pan-tilt-zoom camera through the SOAP client: the media profile
// that carries the PTZ configuration, continuous moves, stop and presets.
class OnvifBackend : public PtzBackend {
public:
    // The port converts like an integer setting (a decimal text, a real
    // truncated); anything else throws core::InvalidValueError.
    explicit OnvifBackend(const QString& host, const core::Value& port = 80, const QString& username = QString(),
                          const QString& password = QString());

    const QString& host() const { return _host; }
    std::int64_t port() const { return _port; }
    const QString& username() const { return _username; }
    const QString& password() const { return _password; }
    const QString& profile_token() const { return _profile_token; }

    void connect() override;
    // Stops a continuous move that may be under way, then forgets the
    // camera. The camera is forgotten even when the stop fails, which is
    // then reported as the stop's PtzBackendError.
    void disconnect() override;
    void continuous_move(double pan_speed, double tilt_speed, double zoom_speed) override;
    void stop() override;
    std::vector<PtzPreset> get_presets() override;
    void goto_preset(const QString& preset_token) override;
    QString set_preset(const QString& name, const std::optional<QString>& preset_token = std::nullopt) override;

    // Limits v to -1..1; NaN counts as no motion.
    static double _clamp_speed(double v);

    // How long the stop on disconnect may take: short enough to let a
    // closing program go on, and sent even when the thread is asked to end.
    // Nothing of its reply is used, so a small one is all it takes: reading
    // a large one could keep the thread well past that time.
    static inline const onvif_http::Limits PARTING_STOP_LIMITS{std::chrono::milliseconds(1000),
                                                                std::chrono::milliseconds(1000), false, 64 * 1024};

private:
    void _ensure_connected() const;

    QString _host;
    std::int64_t _port;
    QString _username;
    QString _password;
    std::unique_ptr<onvif_soap::OnvifCamera> _camera;
    std::optional<onvif_soap::SoapService> _media;
    std::optional<onvif_soap::SoapService> _ptz;
    QString _profile_token;
    // Set once a ContinuousMove has gone out, cleared by a Stop that the
    // camera accepted.
    bool _move_may_be_under_way = false;
};

namespace detail {

// One way of locating the camera client; it throws with the failure's text.
using LocationAttempt = std::function<OnvifCameraClient()>;
// The two attempts in order: from the client component, then from its
// client unit.
std::pair<std::optional<OnvifCameraClient>, QString> locate_onvif_camera(const LocationAttempt& from_component,
                                                                         const LocationAttempt& from_client_unit);

// Puts other load results in place for the life of the object, for tests.
class ScopedOnvifLocation {
public:
    ScopedOnvifLocation(std::optional<OnvifCameraClient> client, QString detail);
    ~ScopedOnvifLocation();
    ScopedOnvifLocation(const ScopedOnvifLocation&) = delete;
    ScopedOnvifLocation& operator=(const ScopedOnvifLocation&) = delete;
};

}  // namespace detail

}  // namespace video
