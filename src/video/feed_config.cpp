/*
 * Turns a loosely typed settings record into typed values, putting defaults in place of missing or
 * unusable entries. The constructor keeps the record; each transport accessor picks its own map
 * through sub_map() and builds a fresh struct on every call, so nothing is cached. The local
 * helpers decide what counts as missing.
 */
#include "video/feed_config.h"

#include "core/value_rules.h"

namespace video {

namespace {

// A static object, so that sub_map() can return a reference that outlives the call.
const core::Value& empty_map()
{
    static const core::Value empty = core::Value::object();
    return empty;
}

const core::Value* find(const core::Value& map, const char* key)
{
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// The default covers only a missing key; a null that is present goes to truth_value().
bool flag(const core::Value& map, const char* key, bool when_absent)
{
    const core::Value* v = find(map, key);
    return v ? core::truth_value(*v) : when_absent;
}

// A present value in its trimmed text form; a null reads like an absent key,
// since "None" would pass for a chosen source or address.
QString text(const core::Value& map, const char* key)
{
    const core::Value* v = find(map, key);
    if (!v || v->is_null())
        return QString();
    return core::trimmed(*v);
}

}  // namespace

VideoFeedConfig::VideoFeedConfig(const core::Value& record)
{
    if (record.is_object())
        _map = record;
}

QString VideoFeedConfig::active_protocol() const
{
    const core::Value* v = find(_map, "protocol");
    if (!v)
        return QString();
    return core::lower_cased(core::text_form(*v));
}

std::pair<bool, bool> VideoFeedConfig::mirror_flags() const
{
    return {flag(_map, "flip_horizontal", false), flag(_map, "flip_vertical", false)};
}

const core::Value& VideoFeedConfig::sub_map(const char* key) const
{
    // Absent, not set, or set but not a map: read as the empty map.
    const core::Value* v = find(_map, key);
    // The returned reference points into _map or to the shared empty map, so it must not outlive
    // this record.
    if (!v || !v->is_object())
        return empty_map();
    return *v;
}

VideoFeedConfig::Ndi VideoFeedConfig::ndi() const
{
    const core::Value& m = sub_map("ndi");
    Ndi out{text(m, "source_name"), text(m, "stream_name"), core::lower_cased(text(m, "bandwidth"))};
    // Tested after trimming, so a blank entry also becomes "high".
    if (out.bandwidth.isEmpty())
        out.bandwidth = QStringLiteral("high");
    return out;
}

VideoFeedConfig::Rtsp VideoFeedConfig::rtsp() const
{
    const core::Value& m = sub_map("rtsp");
    return Rtsp{text(m, "url"), flag(m, "enabled", true)};
}

VideoFeedConfig::Srt VideoFeedConfig::srt() const
{
    const core::Value& m = sub_map("srt");
    Srt out;
    const core::Value* port = find(m, "port");
    // A port that is present but counts as false falls back to 9000, whereas a mode falls back
    // only when absent or null: an empty mode stays empty.
    out.port = (port && core::truth_value(*port)) ? core::trimmed(*port) : QStringLiteral("9000");
    const core::Value* mode = find(m, "mode");
    out.mode = (mode && !mode->is_null()) ? core::trimmed(*mode) : QStringLiteral("caller");
    out.host = text(m, "host");
    out.enabled = flag(m, "enabled", true);
    return out;
}

QString VideoFeedConfig::Srt::address() const
{
    if (listener())
        return QStringLiteral("0.0.0.0:") + port;
    return host + QLatin1Char(':') + port;
}

VideoFeedConfig::Camera VideoFeedConfig::camera() const
{
    const core::Value& m = sub_map("camera");
    return Camera{text(m, "name"), text(m, "device_id")};
}

}  // namespace video
