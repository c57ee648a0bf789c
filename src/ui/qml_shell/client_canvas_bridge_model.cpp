// The tracker model: rebuilt whole from each server state, with the
// selection kept, moved to a renamed tracker or dropped.

#include <QHash>
#include <QMetaMethod>
#include <QMetaObject>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "client_app/session.h"
#include "core/logging.h"
#include "core/value_rules.h"
#include "ui/qml_shell/client_canvas_bridge.h"

namespace ui::qml_shell {

namespace {

// A bad value as a debug record shows it: a control line may hold megabytes.
QString shown(const core::Value& value)
{
    // Counted in UTF-16 units: a text of 5000 units is logged as its first 200 plus three dots.
    // Shorter texts pass unchanged.
    constexpr qsizetype LIMIT = 200;
    QString text = core::printable(value);
    if (text.size() > LIMIT) {
        text.truncate(LIMIT);
        text += QStringLiteral("...");
    }
    return text;
}

auto& log = core::logging::Logger::get(QStringLiteral("ui.qml_shell.client_canvas_bridge"));

// The result points into the map, so it stays valid only while that value lives unchanged. Null
// stands for a missing key and also for a value that is no object, which lets callers pass an
// unchecked message.
const core::Value* member(const core::Value& map, const std::string& key)
{
    if (!map.is_object())
        return nullptr;
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// Absent, null, false, zero, or an empty text, list or map.
bool is_empty(const core::Value* value)
{
    return !value || !core::truth_value(*value);
}

// Sign and decimal digits (with single underscores between them) alone.
bool is_whole_number_text(const QString& text)
{
    // Code points rather than UTF-16 units, so a decimal digit outside the basic plane is tested
    // as one character and not as two surrogates.
    const QList<uint> cps = text.toUcs4();
    // After an optional sign at least one more character must follow: "+" gives start 1 and size
    // 1, the empty text 0 and 0, and both are refused.
    const qsizetype start = !cps.isEmpty() && (cps.first() == '+' || cps.first() == '-') ? 1 : 0;
    if (start == cps.size())
        return false;
    for (qsizetype i = start; i < cps.size(); ++i) {
        if (cps.at(i) != '_' && QChar::category(cps.at(i)) != QChar::Number_DecimalDigit)
            return false;
    }
    return true;
}

// A finite number truncated toward zero, a flag as 1 or 0, or a text that
// holds a whole decimal number; held at the ends of 64 bits.
std::optional<std::int64_t> whole_number(const core::Value& value)
{
    // Reals are settled here, before the integer rule: 2.9 gives 2, -2.9 gives -2, and NaN or an
    // infinity gives none.
    if (value.is_number_float()) {
        const double real = value.get<double>();
        if (!std::isfinite(real))
            return std::nullopt;
        return detail::truncate_saturated(real);
    }
    try {
        return core::to_integer(value);
    } catch (const core::InvalidValueError&) {
    }
    // A whole-number text that the integer rule refused for its size.
    if (value.is_string() && is_whole_number_text(core::trimmed(value))) {
        // A text of thirty nines reads as a real near 1e30, which is then held at
        // 9223372036854775807. Digits are lost on this path, but the result lies at the end of the
        // range anyway.
        try {
            return detail::truncate_saturated(core::to_real(value));
        } catch (const core::InvalidValueError&) {
        }
    }
    return std::nullopt;
}

// The state's four maps from tracker name to value, indexed once per state:
// the JSON object finds a key by scanning its entries, so a look-up per
// tracker would make a state's cost grow with the square of its trackers.
// An empty value counts as a map without keys.
class TrackerMaps {
public:
    // KINDS comes last and so equals the number of maps; it sizes both arrays. The order of the
    // kinds must match the order of KEYS in the constructor.
    enum Kind { POSITIONS, COLORS, RISES, LOCKS, KINDS };
    using Values = std::array<const core::Value*, KINDS>;

    // Stores pointers to the message's values as well as views of its keys, so the message must
    // neither change nor go away while the index is in use.
    explicit TrackerMaps(const core::Value& msg)
    {
        static constexpr const char* KEYS[KINDS] = {"tracker_positions", "tracker_colors", "tracker_rises",
                                                    "tracker_locks"};
        for (int kind = 0; kind < KINDS; ++kind) {
            const core::Value* map = member(msg, KEYS[kind]);
            if (is_empty(map))
                continue;
            if (!map->is_object()) {
                // Only noted, not thrown: the caller decides whether a malformed map matters. With
                // several, the first in KEYS order is reported.
                if (!non_map_)
                    non_map_ = KEYS[kind];
                continue;
            }
            index_.reserve(map->size());
            for (auto it = map->begin(); it != map->end(); ++it) {
                // A key held twice is found at its first place, as the object finds it.
                const core::Value*& slot = index_[it.key()][std::size_t(kind)];
                // A new index entry starts with null pointers, so null means that this map has not
                // named the tracker yet. A key whose value is JSON null still gets a pointer,
                // which keeps "present but null" apart from "absent".
                if (!slot)
                    slot = &*it;
            }
        }
    }

    // The key of the first map whose value is no map, or none.
    const char* non_map() const { return non_map_; }
    // A tracker's value in each map, null where a map lacks the name.
    const Values& find(const std::string& name) const
    {
        // Static, because a reference to it is returned for unknown names.
        static constexpr Values NONE{};
        const auto it = index_.find(name);
        return it == index_.end() ? NONE : it->second;
    }

private:
    const char* non_map_ = nullptr;
    // Views of the keys held by the message, which outlives the index.
    std::unordered_map<std::string_view, Values> index_;
};

// Reads the first three elements and ignores further ones. One unusable channel voids the whole
// colour, while out-of-range numbers are limited: [300, -5, 12.7] gives 255, 0, 12.
std::optional<std::array<int, 3>> channels(const core::Value& value)
{
    if (!value.is_array() || value.size() < 3)
        return std::nullopt;
    std::array<int, 3> rgb{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::optional<std::int64_t> channel = whole_number(value.at(i));
        if (!channel)
            return std::nullopt;
        // Limited while still 64 bits wide; narrowing to int first could turn a huge number into
        // an unrelated one.
        rgb[i] = int(std::max<std::int64_t>(0, std::min<std::int64_t>(255, *channel)));
    }
    return rgb;
}

}  // namespace

QString TrackerEntry::color() const
{
    // Two digits per channel hold because channels() limits each to 0..255; the default 34, 211,
    // 238 gives "#22d3ee".
    return QString::asprintf("#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
}

QVariantMap TrackerEntry::to_map() const
{
    return {
        {QStringLiteral("name"), name},
        {QStringLiteral("label"), label},
        {QStringLiteral("nx"), nx},
        {QStringLiteral("ny"), ny},
        {QStringLiteral("color"), color()},
        {QStringLiteral("rgb"), QVariantList{rgb[0], rgb[1], rgb[2]}},
        {QStringLiteral("rise"), qlonglong(rise)},
        {QStringLiteral("visible"), visible},
        {QStringLiteral("free_move"), free_move},
        {QStringLiteral("lock_owner"), lock_owner},
        {QStringLiteral("locked_by_me"), locked_by_me},
        {QStringLiteral("index"), index},
    };
}

// Asks the Qt parent through its meta-object, first for a property and then for an invokable
// method without arguments. Every failure gives the empty name, with which no lock counts as this
// operator's.
QString ClientCanvasBridge::_operator_name() const
{
    QObject* owner = parent();
    if (!owner)
        return QString();
    try {
        QVariant value = owner->property("operatorName");
        if (!value.isValid()) {
            const QMetaObject* meta = owner->metaObject();
            const int index = meta->indexOfMethod("operatorName()");
            if (index < 0)
                return QString();
            const QMetaMethod method = meta->method(index);
            if (!method.returnMetaType().isValid() || method.returnType() == QMetaType::Void)
                return QString();
            // The call writes its result straight into this variant's storage, so the variant must
            // already hold a value of the return type.
            value = QVariant(method.returnMetaType());
            if (!method.invoke(owner, Qt::DirectConnection, QGenericReturnArgument(method.typeName(), value.data())))
                return QString();
        }
        return core::trimmed(value.toString());
    } catch (...) {
        return QString();
    }
}

// Builds a fresh list from the message and the old entries without changing the model, so a
// problem found at the last tracker still leaves everything as it was. On a none result, problem
// holds the reason.
std::optional<QList<TrackerEntry>> ClientCanvasBridge::_build_trackers(const core::Value& msg,
                                                                       const QString& operator_name,
                                                                       QString* problem) const
{
    QList<TrackerEntry> out;
    const core::Value* names = member(msg, "trackers");
    // No names is a valid state with no trackers, not an error: the caller then empties its model.
    if (is_empty(names))
        return out;
    if (!names->is_array()) {
        *problem = QStringLiteral("trackers is no list: ") + shown(*names);
        return std::nullopt;
    }
    const TrackerMaps maps(msg);
    // The maps are judged at the first usable name, so a list holding only blank names gives an
    // empty model even beside a malformed map.
    bool maps_checked = false;

    // The last old entry of a name lends its values.
    QHash<QString, const TrackerEntry*> previous;
    for (const TrackerEntry& entry : _trackers)
        previous.insert(entry.name, &entry);

    int position_in_list = -1;
    for (const core::Value& element : *names) {
        // Counted before blank names are skipped: in ["A", "", "B"], B gets index 2 although it is
        // the second entry built.
        ++position_in_list;
        // or_empty turns null into the empty text first; its text form would otherwise be "None"
        // and make a tracker of that name.
        const QString name = core::trimmed(core::text_form(core::or_empty(element)));
        if (name.isEmpty())
            continue;
        if (!maps_checked) {
            if (maps.non_map()) {
                *problem = QString::fromLatin1(maps.non_map()) + QStringLiteral(" is no map");
                return std::nullopt;
            }
            maps_checked = true;
        }
        const TrackerMaps::Values& values = maps.find(name.toStdString());
        const TrackerEntry* before = previous.value(name);
        TrackerEntry entry;
        entry.name = name;
        entry.index = position_in_list;

        const core::Value* position = values[TrackerMaps::POSITIONS];
        // Without a position the tracker stays where it was, and a new one starts at the centre. A
        // list with one number, such as [0.3], sets nx to 0.3 and ny to 0.5.
        if (is_empty(position)) {
            if (before) {
                entry.nx = before->nx;
                entry.ny = before->ny;
            }
        } else if (position->is_array()) {
            entry.nx = position->size() >= 1 ? _clamp(position->at(0)) : 0.5;
            entry.ny = position->size() >= 2 ? _clamp(position->at(1)) : 0.5;
        } else {
            *problem = QStringLiteral("position of %1 is no list: %2").arg(name, shown(*position));
            return std::nullopt;
        }

        const core::Value* color = values[TrackerMaps::COLORS];
        if (is_empty(color)) {
            if (before)
                entry.rgb = before->rgb;
        } else {
            // A colour that cannot be read falls back to the default, not to the earlier colour,
            // and does not reject the state as a bad position or rise does.
            entry.rgb = channels(*color).value_or(TrackerEntry::DEFAULT_RGB);
        }

        const core::Value* owner = values[TrackerMaps::LOCKS];
        entry.lock_owner = is_empty(owner) ? QString() : core::text_form(*owner);
        // The first test matters when the operator name is empty: a free tracker would otherwise
        // compare equal and count as locked by this operator.
        entry.locked_by_me = !entry.lock_owner.isEmpty() && entry.lock_owner == operator_name;
        entry.label = entry.lock_owner.isEmpty() || entry.locked_by_me
                          ? name
                          : name + QStringLiteral(" - locked by ") + entry.lock_owner;

        // Absent and empty differ here: a name missing from the map keeps its earlier rise, while
        // a null or zero value sets it to 0.
        if (const core::Value* rise = values[TrackerMaps::RISES]) {
            if (!is_empty(rise)) {
                const std::optional<std::int64_t> whole = whole_number(*rise);
                if (!whole) {
                    *problem = QStringLiteral("rise of %1 is no integer: %2").arg(name, shown(*rise));
                    return std::nullopt;
                }
                entry.rise = *whole;
            }
        } else if (before) {
            entry.rise = before->rise;
        }

        entry.free_move = name == _free_move_tracker;
        out.append(std::move(entry));
    }
    return out;
}

void ClientCanvasBridge::_on_server_state(const core::Value& msg)
{
    try {
        const core::Value* remote_enabled = member(msg, "remote_enabled");
        // Applied before the trackers are examined, so the flag takes effect even when the rest of
        // the state is rejected. A message without the key means enabled.
        _set_remote_enabled(remote_enabled ? core::truth_value(*remote_enabled) : true);

        // The index and count describe the old model and must be read before it is replaced; the
        // rename rule below depends on both.
        const int old_index = selectedTrackerIndex();
        const qsizetype old_count = _trackers.size();
        QString problem;
        std::optional<QList<TrackerEntry>> built = _build_trackers(msg, _operator_name(), &problem);
        if (!built) {
            log.debug(QStringLiteral("Server state ignored: %s"), problem);
            return;
        }
        _trackers = std::move(*built);
        _refresh_visible_trackers();

        const TrackerEntry* selected = _tracker_by_name(_selected_tracker_name);
        if (!_selected_tracker_name.isEmpty() && !selected) {
            // Copied because the selection is overwritten before the status text is made.
            const QString old_name = _selected_tracker_name;
            // A rename is inferred from place: with B selected in [A, B], a state [A, C] selects
            // C. If the count has changed, the index proves nothing and the selection is dropped.
            const TrackerEntry* successor =
                old_index >= 0 && _trackers.size() == old_count ? &_trackers.at(old_index) : nullptr;
            // A successor held by another operator is not taken over; the selection is cleared
            // instead.
            if (successor && (successor->lock_owner.isEmpty() || successor->locked_by_me)) {
                const QString new_name = successor->name;
                _set_selected_tracker(new_name);
                if (_session_connected())
                    _session->select_tracker(core::text_value(new_name));
                _set_status(QStringLiteral("Tracker renamed to '") + new_name + QStringLiteral("'."));
            } else {
                _set_selected_tracker(QString());
                if (_session_connected())
                    _session->select_tracker("");
                _set_status(QStringLiteral("Tracker '") + old_name + QStringLiteral("' is no longer available."));
            }
        } else if (selected && !selected->lock_owner.isEmpty() && !selected->locked_by_me) {
            // Copied while the entry is at hand, so the status text does not depend on the pointer
            // into the model after the calls below.
            const QString owner = selected->lock_owner;
            _set_selected_tracker(QString());
            _exit_free_move();
            _set_status(QStringLiteral("Tracker locked by ") + owner + QStringLiteral("."));
        }
        // Comes after the selection is settled, so directly connected slots read the new list and
        // the new selection together.
        _emit_model_changed();
    } catch (const std::exception& e) {
        // A conversion that throws during the build ends here with the old trackers in place,
        // since they are replaced only after the build has succeeded.
        log.log_error(core::logging::Level::Debug, core::logging::details_of(e),
                      QStringLiteral("Server state ignored: %s"), QString::fromUtf8(e.what()));
    }
}

void ClientCanvasBridge::_on_trackers_received(const QStringList& trackers)
{
    // Acts only on an empty list that meets a filled model. Names alone carry no positions,
    // colours or locks, so a list with names is left to the server state.
    if (!trackers.isEmpty() || _trackers.isEmpty())
        return;
    _trackers.clear();
    _refresh_visible_trackers();
    _set_selected_tracker(QString());
    _emit_model_changed();
}

// Emits without comparing old and new values, so callers must finish updating the model and the
// selection first.
void ClientCanvasBridge::_emit_model_changed()
{
    emit trackersChanged();
    emit trackerOptionsChanged();
    emit selectedTrackerIndexChanged();
    emit trackersInteractiveChanged();
}

}  // namespace ui::qml_shell
