// The server half's "server_state" builder: loosely typed state in, a message
// of fixed kinds out, so that a client can rely on every key.

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/logging.h"
#include "core/value_rules.h"
#include "remote/protocol.h"

namespace remote {

namespace {

auto& log = core::logging::Logger::get(QStringLiteral("remote.protocol"));

using core::Value;

// Ends the whole build: sanitise_named catches only core::InvalidValueError, so a plain
// std::invalid_argument raised here reaches the caller of make_server_state_message.
[[noreturn]] void fail_shape(const std::string& what)
{
    throw std::invalid_argument(what);
}

// A parameter whose truth value is false counts as an empty map or list.
const Value& container_parameter(const Value& value, const char* name, Value::value_t kind)
{
    // Static because the function returns a reference, which has to outlive the call.
    static const Value empty_map = Value::object();
    static const Value empty_list = Value::array();
    const bool want_map = kind == Value::value_t::object;
    // The truth test precedes the kind test, so the null defaults of tracker_rises, tracker_locks
    // and zones give an empty container instead of a kind error.
    if (!core::truth_value(value))
        return want_map ? empty_map : empty_list;
    if (value.type() != kind)
        fail_shape(std::string(name) + (want_map ? " must be a map, not " : " must be a list, not ")
                   + value.type_name());
    return value;
}

const Value& map_parameter(const Value& value, const char* name)
{
    return container_parameter(value, name, Value::value_t::object);
}

const Value& list_parameter(const Value& value, const char* name)
{
    return container_parameter(value, name, Value::value_t::array);
}

// Holds a coordinate to 0..1: 1.7 gives 1.0 and -0.2 gives 0.0. A value that is no number throws,
// which makes sanitise_named drop the whole entry rather than send half a position.
double unit_interval(const Value& item)
{
    const double x = core::to_real(item);
    // Written so that NaN ends at 1.0 and -0.0 at +0.0.
    const double m = x < 1.0 ? x : 1.0;
    return m > 0.0 ? m : 0.0;
}

// Out-of-range channels are limited, not refused: 300 becomes 255 and -5 becomes 0.
std::int64_t colour_channel(const Value& item)
{
    return std::clamp<std::int64_t>(core::to_integer(item), 0, 255);
}

// Walks a name-keyed map, converting each entry that has a name and, where
// min_items is set, a list of at least that many items; convert failures are
// logged with the name and the entry is skipped.
template <class Convert>
Value sanitise_named(const Value& source, std::size_t min_items, const char* failure_text, Convert convert)
{
    core::ObjectBuilder out;
    for (auto it = source.begin(); it != source.end(); ++it) {
        // Trimmed like the names in "trackers", so that the keys of positions, colours and rises
        // match that list.
        const QString name = core::trimmed(core::from_utf8(it.key()));
        if (name.isEmpty())
            continue;
        // The converters index the list without a test of their own, so its kind and length must
        // be settled here. Surplus items do no harm: with min_items 2, [0.2, 0.4, 9] is still
        // converted from its first two. Entries refused here are not logged.
        if (min_items > 0 && (!it.value().is_array() || it.value().size() < min_items))
            continue;
        try {
            // Conversion finishes before the entry is stored, so a throw leaves nothing of it in
            // the result.
            Value converted = convert(it.value());
            out.set(name.toStdString(), std::move(converted));
        } catch (const core::InvalidValueError& e) {
            log.log_error(core::logging::Level::Debug, core::logging::details_of(e),
                          QString::fromLatin1(failure_text), name);
        }
    }
    return out.take();
}

Value real_field(const Value& source, const char* key, double fallback)
{
    // The fallback stands in for an absent key only. A key that is present is converted whatever
    // it holds, and a failure passes up through sanitise_zone, since nothing on that path catches
    // it.
    const auto it = source.find(key);
    return it == source.end() ? Value(fallback) : Value(core::to_real(*it));
}

// A map of reals in the given key order, each with its default when absent.
Value real_fields(const Value& source, std::initializer_list<std::pair<const char*, double>> fields)
{
    Value out = Value::object();
    for (const auto& [key, fallback] : fields)
        out[key] = real_field(source, key, fallback);
    return out;
}

Value copy_video_feed(const Value& feed)
{
    if (!core::truth_value(feed))
        return Value::object();
    // A map is handed on whole, with its values unconverted.
    if (feed.is_object())
        return feed;
    if (!feed.is_array())
        fail_shape(std::string("video_feed must be a map or a list of pairs, not ") + feed.type_name());
    // A list of pairs becomes a map: [["a", 1], ["b", 2]] gives {"a": 1, "b": 2}.
    core::ObjectBuilder out;
    for (const Value& pair : feed) {
        // The order of these tests matters: pair[0] may be read only once the pair is known to be
        // a list of two.
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
            fail_shape("video_feed pairs must hold a text key and a value");
        out.set(pair[0].get<std::string>(), pair[1]);
    }
    return out.take();
}

// Expects a zone already known to be a map and an id already trimmed and not empty. One bad value
// in a zone fails the whole message, whereas a bad tracker entry is merely skipped.
Value sanitise_zone(const Value& zone, const QString& id)
{
    // The explicit reference return avoids copying the map. The result points into the zone or at
    // the static empty map, so rect and crop stay valid while the zone does.
    const auto part = [&zone](const char* key) -> const Value& {
        static const Value empty = Value::object();
        const auto it = zone.find(key);
        if (it == zone.end() || !core::truth_value(*it))
            return empty;
        if (!it->is_object())
            fail_shape(std::string(key) + " must be a map, not " + it->type_name());
        return *it;
    };
    // With no canvas_rect, real_fields works on an empty map and every default applies: x 0, y 0,
    // w 1, h 1.
    const Value& rect = part("canvas_rect");
    const Value& crop = part("crop");

    Value out = Value::object();
    out["id"] = core::text_value(id);
    const auto name = zone.find("name");
    out["name"] = core::text_value(name == zone.end() ? QString() : core::text_form(*name));
    out["canvas_rect"] = real_fields(rect, {{"x", 0.0}, {"y", 0.0}, {"w", 1.0}, {"h", 1.0}});
    const auto z = zone.find("canvas_z");
    out["canvas_z"] = z == zone.end() ? std::int64_t(0) : core::to_integer(*z);
    out["crop"] = real_fields(crop, {{"left", 0.0}, {"top", 0.0}, {"right", 0.0}, {"bottom", 0.0}});
    out["rotation_deg"] = real_field(zone, "rotation_deg", 0.0);
    const auto feed = zone.find("video_feed");
    // A missing feed is passed as null, which ends as an empty map.
    out["video_feed"] = copy_video_feed(feed == zone.end() ? Value() : *feed);
    return out;
}

}  // namespace

// The parts are sanitised independently: a position, colour or rise whose name is not in
// "trackers" is still sent. Everything is built in locals first, so an exception leaves no partial
// message behind.
Value make_server_state_message(const Value& trackers, const Value& tracker_positions, const Value& tracker_colors,
                                const Value& tracker_rises, const Value& tracker_locks, const Value& zones,
                                const Value& remote_enabled)
{
    Value names = Value::array();
    for (const Value& entry : list_parameter(trackers, "trackers")) {
        // Blank names are dropped; order and duplicates are kept.
        const QString name = core::trimmed(entry);
        if (!name.isEmpty())
            names.push_back(core::text_value(name));
    }

    const Value positions = sanitise_named(
        map_parameter(tracker_positions, "tracker_positions"), 2,
        "Could not parse tracker position for %r, skipping", [](const Value& v) {
            const double nx = unit_interval(v[0]);
            const double ny = unit_interval(v[1]);
            return Value::array({nx, ny});
        });

    const Value colours = sanitise_named(
        map_parameter(tracker_colors, "tracker_colors"), 3, "Could not parse tracker color for %r, skipping",
        [](const Value& v) {
            const std::int64_t r = colour_channel(v[0]);
            const std::int64_t g = colour_channel(v[1]);
            const std::int64_t b = colour_channel(v[2]);
            return Value::array({r, g, b});
        });

    // A rise is a single number, so min_items is 0 and the list test is skipped.
    const Value rises = sanitise_named(map_parameter(tracker_rises, "tracker_rises"), 0,
                                       "Could not parse tracker rise for %r, skipping",
                                       [](const Value& v) { return Value(core::to_integer(v)); });

    Value zone_list = Value::array();
    for (const Value& zone : list_parameter(zones, "zones")) {
        if (!zone.is_object())
            fail_shape(std::string("a zone must be a map, not ") + zone.type_name());
        const auto id_it = zone.find("id");
        const QString id = id_it == zone.end() ? QString() : core::trimmed(*id_it);
        // A zone without a usable id is skipped quietly, while an entry that is no map has already
        // thrown.
        if (id.isEmpty())
            continue;
        zone_list.push_back(sanitise_zone(zone, id));
    }

    // Lock names and owners are taken as they are: an owner is an operator's
    // own name, and a tracker name with blanks is another tracker.
    core::ObjectBuilder locks;
    const Value& lock_source = map_parameter(tracker_locks, "tracker_locks");
    for (auto it = lock_source.begin(); it != lock_source.end(); ++it) {
        // A lock without an owner is left out, so a missing key means that nobody holds the
        // tracker.
        if (!it.key().empty() && core::truth_value(it.value()))
            locks.set(it.key(), core::text_value(core::text_form(it.value())));
    }

    Value message = Value::object();
    message["type"] = MessageType::SERVER_STATE;
    message["trackers"] = std::move(names);
    message["tracker_positions"] = positions;
    message["tracker_colors"] = colours;
    message["tracker_rises"] = rises;
    message["tracker_locks"] = locks.take();
    message["zones"] = std::move(zone_list);
    // Reduced to a plain boolean whatever kind came in; 0, for instance, is sent as false.
    message["remote_enabled"] = core::truth_value(remote_enabled);
    return message;
}

}  // namespace remote
