/*
 * Builds and reads the JSON messages of the remote protocol. Client messages are assembled by the
 * make functions from loosely typed values, which are converted and tidied on the way in, and are
 * then turned into bytes by the encoders. Incoming bytes go through decode_json, which accepts
 * only objects and reports failure as an empty optional. ServerAdvert converts itself to such an
 * object and back, checking the magic text and the host and filling other gaps with defaults.
 * Version checks compare major and minor numbers only.
 */
#include "remote/protocol.h"

#include <QChar>
#include <QList>
#include <QStringList>
#include <string>
#include <string_view>

#include "core/json_codec.h"
#include "core/logging.h"
#include "core/value_rules.h"

namespace remote {

namespace {

auto& log = core::logging::Logger::get(QStringLiteral("remote.protocol"));

bool is_ascii_blank(char c)
{
    // The range from tab to carriage return also covers line feed, vertical tab and form feed.
    // Bytes of multi-byte UTF-8 characters fall outside it whether char is signed or not.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

QByteArray encode_json(const core::Value& message)
{
    return QByteArray::fromStdString(core::json::encode_compact(message));
}

QByteArray encode_line(const core::Value& message)
{
    QByteArray line = encode_json(message);
    // The newline marks the end of a message on a stream; datagrams use encode_json without it.
    line.append('\n');
    return line;
}

std::optional<core::Value> decode_json(QByteArrayView data)
{
    // Invalid UTF-8 is dropped before parsing, so a damaged byte inside a text costs that byte and
    // need not cost the whole message.
    const std::string text = core::json::drop_invalid_utf8(std::string_view(data.data(), std::size_t(data.size())));
    std::string error;
    std::optional<core::Value> value = core::json::parse(text, &error);
    if (!value) {
        log.log_error(core::logging::Level::Debug,
                      core::logging::ErrorDetails{QStringLiteral("ParseError"), QString::fromStdString(error)},
                      QStringLiteral("Failed to decode JSON payload"));
        return std::nullopt;
    }
    // Valid JSON that is not an object, such as a list or a number, is refused too, without a log
    // entry. Callers can look up keys without checking the type again.
    if (!value->is_object())
        return std::nullopt;
    return value;
}

std::optional<core::Value> decode_line(QByteArrayView data)
{
    qsizetype begin = 0;
    qsizetype end = data.size();
    while (begin < end && is_ascii_blank(data[begin]))
        ++begin;
    while (end > begin && is_ascii_blank(data[end - 1]))
        --end;
    // A line of blanks alone leaves an empty slice, which is not valid JSON and so gives no value.
    return decode_json(data.sliced(begin, end - begin));
}

namespace detail {

std::pair<std::int64_t, std::int64_t> app_major_minor(const QString& version)
{
    // " 2.10.3 " gives (2, 10) and "3" gives (3, 0). Characters other than digits are skipped
    // within a part, so "1.4b2" gives (1, 42). A part without digits counts as 0.
    const QStringList chunks = core::trimmed(version).split(QLatin1Char('.'));
    std::int64_t numbers[2] = {0, 0};
    for (qsizetype i = 0; i < chunks.size() && i < 2; ++i) {
        // Every character that Unicode counts as a digit is kept, superscripts
        // too; integer conversion then refuses those that are not decimal.
        QString digits;
        for (const char32_t c : chunks[i].toUcs4()) {
            if (QChar::digitValue(c) >= 0)
                digits.append(QString::fromUcs4(&c, 1));
        }
        if (!digits.isEmpty())
            numbers[i] = core::to_integer(core::text_value(digits));
    }
    return {numbers[0], numbers[1]};
}

}  // namespace detail

bool app_versions_compatible(const QString& a, const QString& b)
{
    // 2.1.0 and 2.1.9 are compatible, 2.1 and 2.2 are not. A digit that integer conversion refuses
    // makes this throw InvalidValueError.
    return detail::app_major_minor(a) == detail::app_major_minor(b);
}

QString version_mismatch_message(const QString& local_version, const QString& peer_version)
{
    const auto local_pair = detail::app_major_minor(local_version);
    const auto peer_pair = detail::app_major_minor(peer_version);
    // Names the newer version as the one to update to. Pairs compare as numbers, so 1.10 counts as
    // newer than 1.9, which a text comparison would reverse. On equal pairs the local version is
    // named.
    const QString& target = local_pair >= peer_pair ? local_version : peer_version;
    return QStringLiteral("Version mismatch: the two ends run ") + local_version + QStringLiteral(" and ")
           + peer_version
           + QStringLiteral(". Remote sessions require the same major.minor version \u2014 update the older app to ")
           + target + QLatin1Char('.');
}

// ---- Client messages -------------------------------------------------------

namespace {

QString text_or_empty(const core::Value& value)
{
    // The truth test comes first because text_form writes a none value as "None", which would
    // otherwise go out as a real role, password or name.
    return core::truth_value(value) ? core::text_form(value) : QString();
}

}  // namespace

core::Value make_hello_message(const core::Value& role, const core::Value& password,
                               const core::Value& operator_name)
{
    core::Value message = core::Value::object();
    message["type"] = MessageType::HELLO;
    message["role"] = core::text_value(core::lower_cased(core::trimmed(text_or_empty(role))));
    message["protocol_version"] = PROTOCOL_VERSION;
    message["app_version"] = core::text_value(app_paths::APP_VERSION);
    // A password goes out exactly as given: blanks may be part of it.
    const QString pw = text_or_empty(password);
    // An empty password leaves the key out instead of sending an empty text; the operator name
    // below is treated the same way, but after trimming, so a name of blanks is left out too.
    if (!pw.isEmpty())
        message["password"] = core::text_value(pw);
    const QString name = core::trimmed(text_or_empty(operator_name));
    if (!name.isEmpty())
        message["operator_name"] = core::text_value(name);
    return message;
}

core::Value make_list_trackers_message()
{
    core::Value message = core::Value::object();
    message["type"] = MessageType::LIST_TRACKERS;
    return message;
}

core::Value make_select_tracker_message(const core::Value& tracker_name)
{
    core::Value message = core::Value::object();
    message["type"] = MessageType::SELECT_TRACKER;
    // Unlike the optional keys of the hello message, this one is present even when the name is
    // empty.
    message["tracker"] = core::text_value(core::trimmed(text_or_empty(tracker_name)));
    return message;
}

core::Value make_tracker_move_message(const core::Value& nx, const core::Value& ny)
{
    // Both conversions run before the message is built, and InvalidValueError passes to the
    // caller; a move with an unreadable coordinate is not sent as zero.
    const double x = core::to_real(nx);
    const double y = core::to_real(ny);
    core::Value message = core::Value::object();
    message["type"] = MessageType::TRACKER_MOVE;
    message["nx"] = x;
    message["ny"] = y;
    return message;
}

core::Value make_tracker_rise_message(const core::Value& delta)
{
    const std::int64_t d = core::to_integer(delta);
    core::Value message = core::Value::object();
    message["type"] = MessageType::TRACKER_RISE;
    message["delta"] = d;
    return message;
}

core::Value make_video_subscribe_message(const core::Value& udp_port, const core::Value& enabled,
                                         const core::Value& zone_id)
{
    std::int64_t port = 0;
    // An unreadable port does not stop the subscription, unlike the move and rise values above: it
    // becomes 0, and so does a negative one such as -5.
    try {
        port = core::to_integer(udp_port);
    } catch (const core::InvalidValueError&) {
        log.debug(QStringLiteral("Could not parse udp_port %r, using 0"), udp_port);
        port = 0;
    }
    if (port < 0)
        port = 0;
    core::Value message = core::Value::object();
    message["type"] = MessageType::VIDEO_SUBSCRIBE;
    message["enabled"] = core::truth_value(enabled);
    message["udp_port"] = port;
    const QString zone = core::trimmed(text_or_empty(zone_id));
    if (!zone.isEmpty())
        message["zone_id"] = core::text_value(zone);
    return message;
}

// ---- Server advert ---------------------------------------------------------

ServerAdvert::ServerAdvert(QString host, QString name, std::int64_t control_port, std::int64_t protocol_version,
                           bool remote_enabled, QString app_version)
    : host_(std::move(host)),
      name_(std::move(name)),
      control_port_(control_port),
      protocol_version_(protocol_version),
      remote_enabled_(remote_enabled),
      app_version_(std::move(app_version))
{
}

core::Value ServerAdvert::to_dict() const
{
    core::Value data = core::Value::object();
    data["magic"] = DISCOVERY_MAGIC;
    data["host"] = core::text_value(host_);
    data["name"] = core::text_value(name_);
    data["control_port"] = control_port_;
    data["protocol_version"] = protocol_version_;
    data["remote_enabled"] = remote_enabled_;
    data["app_version"] = core::text_value(app_version_);
    return data;
}

std::optional<ServerAdvert> ServerAdvert::from_dict(const core::Value& data)
{
    if (!data.is_object())
        return std::nullopt;
    // The fallback covers only an absent key, not a present one with an unsuitable value. The
    // result is a copy because the fallback may be a temporary that is gone after the call.
    const auto field = [&data](const char* key, const core::Value& fallback) -> core::Value {
        const auto it = data.find(key);
        return it == data.end() ? fallback : *it;
    };
    // Tested first, so that JSON objects from other programs on the same port are dropped before
    // their fields are read.
    if (core::trimmed(field("magic", "")) != QLatin1String(DISCOVERY_MAGIC))
        return std::nullopt;
    // The scanner stores adverts under their host, so one without a host is refused, not given a
    // default.
    const QString host = core::trimmed(field("host", ""));
    if (host.isEmpty())
        return std::nullopt;
    const auto integer_or_default = [&](const char* key, std::int64_t fallback, const char* text) {
        try {
            return core::to_integer(field(key, fallback));
        } catch (const core::InvalidValueError&) {
            // A present but unreadable number gets the same default as an absent one, so one bad
            // field does not lose the advert.
            log.debug(QString::fromLatin1(text));
            return fallback;
        }
    };
    const std::int64_t port =
        integer_or_default("control_port", CONTROL_PORT, "Could not parse control_port, using default");
    const std::int64_t version = integer_or_default("protocol_version", PROTOCOL_VERSION,
                                                    "Could not parse protocol_version, using default");
    const bool remote_enabled = core::truth_value(field("remote_enabled", true));
    // The default name is needed twice: here for an absent key, and below for a name that is empty
    // after trimming.
    QString name = core::trimmed(field("name", core::text_value(core::DEFAULT_REMOTE_INSTANCE_NAME)));
    if (name.isEmpty())
        name = core::DEFAULT_REMOTE_INSTANCE_NAME;
    const QString app_version = core::trimmed(field("app_version", ""));
    return ServerAdvert(host, name, port, version, remote_enabled, app_version);
}

}  // namespace remote
