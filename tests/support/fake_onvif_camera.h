#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/os_socket.h"

namespace support {

// How the camera answers an operation.
enum class OnvifReply {
    Normal,
    SenderFault400,    // a SOAP fault (Sender, ter:InvalidArgVal) with HTTP 400
    ReceiverFault500,  // a SOAP fault (Receiver, ter:Action) with HTTP 500
    Unauthorized401,   // HTTP 401 with a digest challenge and an HTML page
    CloseBeforeReply,  // reads the request and closes
    Garbage,           // bytes that are not HTTP
    Stall,             // reads the request and answers only when released
    ManyAttributes,    // the normal answer, with MANY_ATTRIBUTES distinct attributes on its response element
};

// Enough attributes on one element to hold an XML reader that compares each
// with every other for many seconds: about 1.6 MB of them.
constexpr int MANY_ATTRIBUTES = 150000;

// The XML layouts of the replies, as different devices write them. Every
// layout also carries elements of a vendor's own namespace, some with the
// local names of the elements that matter.
enum class OnvifLayout {
    Prefixed,           // SOAP-ENV:, tds:, trt:, tptz:, tt: declared on the envelope
    DefaultNamespaces,  // no prefixes: xmlns="..." wherever the namespace changes
    OtherPrefixes,      // env:, d:, m:, sch:, and "tt" bound to the PTZ namespace
};

enum class OnvifFraming { ContentLength, Chunked, UntilClose };

struct OnvifProfileEntry {
    std::optional<QString> token;  // none: no token attribute
    bool ptz = true;               // carries a PTZConfiguration
};

struct OnvifPresetEntry {
    std::optional<QString> token;  // none: no token attribute
    std::optional<QString> name;   // none: no Name element
};

struct OnvifRequest {
    QByteArray path;
    QByteArray content_type;
    QString operation;  // local name of the body's element
    // That element written compactly: prefix:Name, [attributes], ="text"
    // or (children), with tds, trt, tptz, tt for ONVIF's namespaces and
    // {uri} for any other, e.g.
    // tptz:ContinuousMove(tptz:ProfileToken="P" tptz:Velocity(tt:Zoom[x=0.5]))
    QString outline;
    bool secured = false;        // carries a WS-Security user-name token
    bool authenticated = false;  // its digest matched
};

// An ONVIF camera for tests: an HTTP server on 127.0.0.1 on a thread of its
// own, with a device, a media and a PTZ service at their standard paths. It
// checks each request's WS-Security user-name token as a device does (the
// digest and nonce types, a creation time in UTC near its own clock, the
// password digest, a nonce not used before; a NotAuthorized fault
// otherwise), answers GetCapabilities, GetProfiles, ContinuousMove, Stop,
// GetPresets, GotoPreset and SetPreset, keeps its presets and whether it is
// moving, records every request and which answers the client took whole,
// and on demand faults, refuses, closes, sends garbage, stalls or loads an
// answer with a vast number of attributes. The service addresses it reports
// name another host, one of them another port, so a client has to take
// their paths only.
class FakeOnvifCamera {
public:
    FakeOnvifCamera();
    ~FakeOnvifCamera();
    FakeOnvifCamera(const FakeOnvifCamera&) = delete;
    FakeOnvifCamera& operator=(const FakeOnvifCamera&) = delete;

    bool start();
    void stop();
    const QString& last_error() const { return last_error_; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    int port() const { return port_; }

    // --- Script ------------------------------------------------------------
    // An empty user name accepts requests without a security header.
    void set_credentials(const QString& username, const QString& password);
    void set_layout(OnvifLayout layout);
    void set_framing(OnvifFraming framing);
    // For one operation, or for every one when operation is empty; the
    // entry for the operation wins.
    void set_reply(const QString& operation, OnvifReply reply);
    // This HTTP status and body, with a SOAP content type.
    void set_custom_reply(const QString& operation, int status, const QByteArray& body);
    void set_profiles(std::vector<OnvifProfileEntry> profiles);
    void set_presets(std::vector<OnvifPresetEntry> presets);
    // Which services GetCapabilities reports.
    void set_services(bool media, bool ptz);
    // Whether SetPreset's reply carries the stored preset's token.
    void set_answer_preset_token(bool answer);

    // --- Record ------------------------------------------------------------
    std::vector<OnvifRequest> requests() const;
    QStringList operations() const;
    // Outlines of the requests of one operation, in order.
    QStringList outlines(const QString& operation) const;
    void clear_requests();
    bool is_moving() const;
    std::vector<OnvifPresetEntry> presets() const;
    int stalled_connections() const;
    // The operations whose whole answer the client took before it closed
    // the connection (not known for answers ended by the close), in order.
    QStringList replies_taken() const;
    // Sends the stalled requests their normal answers.
    void release_stalled();

private:
    struct Answer;
    void serve();
    void handle(core::net::Socket socket);
    Answer answer(const QByteArray& path, const QByteArray& content_type, const QByteArray& body);

    core::net::Socket listener_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    int port_ = 0;
    QString last_error_;

    mutable std::mutex mutex_;
    QString username_;
    QString password_;
    OnvifLayout layout_ = OnvifLayout::Prefixed;
    OnvifFraming framing_ = OnvifFraming::ContentLength;
    std::map<QString, OnvifReply> replies_;
    std::map<QString, std::pair<int, QByteArray>> custom_replies_;
    std::vector<OnvifProfileEntry> profiles_;
    std::vector<OnvifPresetEntry> presets_;
    bool media_ = true;
    bool ptz_ = true;
    bool answer_preset_token_ = true;
    int next_preset_ = 1;
    bool moving_ = false;
    std::set<QByteArray> nonces_;  // of the tokens accepted
    std::vector<OnvifRequest> requests_;
    std::vector<std::pair<core::net::Socket, QByteArray>> stalled_;  // with their answers
    QStringList replies_taken_;
};

}  // namespace support
