#pragma once

// What both ends of the control channel share: constants, vocabulary, line
// framing of compact JSON, the version rule, the message builders and the
// server advert record. Stateless; every function may run on any thread.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "app_paths.h"
#include "core/product_identity.h"
#include "core/value.h"

namespace remote {

inline constexpr int PROTOCOL_VERSION = 2;
inline constexpr int DISCOVERY_PORT = 43991;
inline constexpr int CONTROL_PORT = 43992;
inline constexpr char DISCOVERY_MAGIC[] = "skelvardyn-discovery-v1";

// Wire texts of the message types; messages carry the text itself.
namespace MessageType {
inline constexpr char HELLO[] = "hello";
inline constexpr char TRACKER_LIST[] = "tracker_list";
inline constexpr char LIST_TRACKERS[] = "list_trackers";
inline constexpr char SELECT_TRACKER[] = "select_tracker";
inline constexpr char TRACKER_MOVE[] = "tracker_move";
inline constexpr char TRACKER_RISE[] = "tracker_rise";
inline constexpr char VIDEO_SUBSCRIBE[] = "video_subscribe";
inline constexpr char SERVER_STATE[] = "server_state";
inline constexpr char ACK[] = "ack";
inline constexpr char ERROR[] = "error";
inline constexpr std::array<const char*, 10> ALL = {
    HELLO, TRACKER_LIST, LIST_TRACKERS, SELECT_TRACKER, TRACKER_MOVE,
    TRACKER_RISE, VIDEO_SUBSCRIBE, SERVER_STATE, ACK, ERROR};
}  // namespace MessageType

// Texts of the "code" key of "error" messages.
namespace ErrorCode {
inline constexpr char AUTH_FAILED[] = "auth_failed";
inline constexpr char AUTH_REQUIRED[] = "auth_required";
inline constexpr char TRACKER_LOCKED[] = "tracker_locked";
inline constexpr char UNKNOWN_TRACKER[] = "unknown_tracker";
inline constexpr char PROTOCOL_MISMATCH[] = "protocol_mismatch";
inline constexpr char VERSION_MISMATCH[] = "version_mismatch";
inline constexpr char INTERNAL_ERROR[] = "internal_error";
inline constexpr std::array<const char*, 7> ALL = {
    AUTH_FAILED, AUTH_REQUIRED, TRACKER_LOCKED, UNKNOWN_TRACKER,
    PROTOCOL_MISMATCH, VERSION_MISMATCH, INTERNAL_ERROR};
}  // namespace ErrorCode

// ---- Framing ---------------------------------------------------------------

// Compact JSON text (ASCII). Throws core::json::EncodeError for a value that
// has no JSON form.
QByteArray encode_json(const core::Value& message);
// encode_json plus one line feed: a control line.
QByteArray encode_line(const core::Value& message);
// The object held by the bytes (invalid UTF-8 dropped), or none. Unreadable
// input logs one debug record; valid JSON that is not an object logs none.
// Never throws.
std::optional<core::Value> decode_json(QByteArrayView data);
// decode_json of a line without the ASCII blanks around it.
std::optional<core::Value> decode_line(QByteArrayView data);

// ---- Version rule ----------------------------------------------------------

namespace detail {
// (major, minor) of a version text. Throws core::InvalidValueError for a
// digit form that is no decimal digit, or a number beyond 64 bits.
std::pair<std::int64_t, std::int64_t> app_major_minor(const QString& version);
}  // namespace detail

// True when both versions have the same major.minor pair.
bool app_versions_compatible(const QString& a, const QString& b);
// The user's text naming both versions and the one to update to.
QString version_mismatch_message(const QString& local_version, const QString& peer_version);

// ---- Client messages -------------------------------------------------------
// Arguments are loosely typed and normalised by the value rules.

core::Value make_hello_message(const core::Value& role, const core::Value& password = "",
                               const core::Value& operator_name = "");
core::Value make_list_trackers_message();
core::Value make_select_tracker_message(const core::Value& tracker_name);
// Throws core::InvalidValueError when a coordinate is no number.
core::Value make_tracker_move_message(const core::Value& nx, const core::Value& ny);
// Throws core::InvalidValueError when the delta is no integer.
core::Value make_tracker_rise_message(const core::Value& delta);
core::Value make_video_subscribe_message(const core::Value& udp_port, const core::Value& enabled = true,
                                         const core::Value& zone_id = "");

// ---- Server state (server half) ---------------------------------------------

// Sanitises loosely typed tracker and zone state into a "server_state"
// message of fixed kinds. Unusable entries are dropped (conversion failures
// logged at debug); a malformed container or zone value throws
// std::invalid_argument (core::InvalidValueError for a failed conversion).
core::Value make_server_state_message(const core::Value& trackers, const core::Value& tracker_positions,
                                      const core::Value& tracker_colors,
                                      const core::Value& tracker_rises = nullptr,
                                      const core::Value& tracker_locks = nullptr,
                                      const core::Value& zones = nullptr,
                                      const core::Value& remote_enabled = true);

// ---- Server advert ---------------------------------------------------------

// What a server says about itself on the LAN; immutable.
class ServerAdvert {
public:
    explicit ServerAdvert(QString host, QString name = core::DEFAULT_REMOTE_INSTANCE_NAME,
                          std::int64_t control_port = CONTROL_PORT,
                          std::int64_t protocol_version = PROTOCOL_VERSION, bool remote_enabled = true,
                          QString app_version = app_paths::APP_VERSION);

    const QString& host() const { return host_; }
    const QString& name() const { return name_; }
    std::int64_t control_port() const { return control_port_; }
    std::int64_t protocol_version() const { return protocol_version_; }
    bool remote_enabled() const { return remote_enabled_; }
    const QString& app_version() const { return app_version_; }

    // The advert map, keys in wire order, "magic" first.
    core::Value to_dict() const;
    // The advert of a received map, or none for a wrong magic, an empty host
    // or a value that is no map. Never throws.
    static std::optional<ServerAdvert> from_dict(const core::Value& data);

    friend bool operator==(const ServerAdvert&, const ServerAdvert&) = default;

private:
    QString host_;
    QString name_;
    std::int64_t control_port_;
    std::int64_t protocol_version_;
    bool remote_enabled_;
    QString app_version_;
};

}  // namespace remote
