/*
 * Turns session signals into what the canvas page shows: status text, selection, drag and free
 * move targets, and the running of the video relay. Loss of connection, loss of authentication and
 * tracker errors all go through _set_selected_tracker, which also drops drag and free move state
 * tied to the old selection. _trackers is the model and _visible_trackers a copy of its selected
 * entry, so a change to that entry needs _refresh_visible_trackers before trackersChanged is
 * emitted. The closing helpers keep whole-number arithmetic within 64 bits.
 */
#include "ui/qml_shell/client_canvas_bridge.h"

#include <cmath>
#include <limits>
#include <utility>

#include "client_app/session.h"
#include "client_app/video_receiver.h"
#include "core/value_rules.h"
#include "remote/protocol.h"

namespace ui::qml_shell {

using client_app::RemoteClientSession;

ClientCanvasBridge::ClientCanvasBridge(RemoteClientSession* session, QObject* parent)
    : QObject(parent), _session(session)
{
    connect(session, &RemoteClientSession::authenticated_changed, this,
            &ClientCanvasBridge::_on_authenticated_changed);
    connect(session, &RemoteClientSession::connected_changed, this, &ClientCanvasBridge::_on_connected_changed);
    connect(session, &RemoteClientSession::server_state_received, this, &ClientCanvasBridge::_on_server_state);
    connect(session, &RemoteClientSession::trackers_received, this, &ClientCanvasBridge::_on_trackers_received);
    connect(session, &RemoteClientSession::error, this, &ClientCanvasBridge::_on_session_error);
}

ClientCanvasBridge::~ClientCanvasBridge()
{
    // Its receive thread must not hand over frames while the members go.
    delete _video_receiver;
}

// --- Properties --------------------------------------------------------------------

QVariantList ClientCanvasBridge::trackers() const
{
    QVariantList out;
    for (const TrackerEntry& entry : _visible_trackers)
        out.append(entry.to_map());
    return out;
}

// Same order as _trackers, so that selectedTrackerIndex points at the matching option.
QStringList ClientCanvasBridge::trackerOptions() const
{
    QStringList out;
    out.reserve(_trackers.size());
    for (const TrackerEntry& entry : _trackers)
        out.append(entry.label);
    return out;
}

// The index counts in the whole model, not in the visible list. It is also -1 when the selected
// name is no longer in the model.
int ClientCanvasBridge::selectedTrackerIndex() const
{
    if (_selected_tracker_name.isEmpty())
        return -1;
    for (qsizetype i = 0; i < _trackers.size(); ++i) {
        if (_trackers.at(i).name == _selected_tracker_name)
            return int(i);
    }
    return -1;
}

// Worked out at each read, so code that changes one of the three inputs has to emit
// trackersInteractiveChanged itself.
bool ClientCanvasBridge::trackersInteractive() const
{
    return _session_authenticated() && _remote_enabled && !_selected_tracker_name.isEmpty();
}

bool ClientCanvasBridge::_session_connected() const
{
    // _session is a QPointer and reads null once the session is destroyed; the answer is then
    // false.
    return _session && _session->is_connected();
}

bool ClientCanvasBridge::_session_authenticated() const
{
    return _session && _session->is_authenticated();
}

// --- Shared operations -------------------------------------------------------------

void ClientCanvasBridge::_set_status(const QString& value)
{
    if (value == _status_text)
        return;
    _status_text = value;
    emit statusChanged();
}

void ClientCanvasBridge::_set_remote_enabled(bool value)
{
    if (value == _remote_enabled)
        return;
    _remote_enabled = value;
    emit remoteEnabledChanged();
    emit trackersInteractiveChanged();
}

void ClientCanvasBridge::_set_selected_tracker(const QString& name)
{
    const QString selected = core::trimmed(name);
    if (selected == _selected_tracker_name)
        return;
    // The new name is stored before anything else runs, so the refresh and the slots called by the
    // signals already see it. If nothing was selected before, the empty name can match only empty
    // targets, and the three steps below do nothing.
    const QString previous = std::exchange(_selected_tracker_name, selected);
    if (previous == _drag_tracker)
        _drag_tracker.clear();
    if (previous == _active_tracker)
        _active_tracker.clear();
    if (previous == _free_move_tracker)
        _exit_free_move();
    _refresh_visible_trackers();
    emit selectedTrackerNameChanged();
    emit selectedTrackerIndexChanged();
    emit trackersInteractiveChanged();
    emit trackersChanged();
}

void ClientCanvasBridge::_exit_free_move()
{
    // Makes repeated calls harmless, so the event handlers can call this without checking.
    if (_free_move_tracker.isEmpty())
        return;
    // The entry may be gone already, as after a disconnect has emptied the model.
    if (TrackerEntry* entry = _tracker_by_name(_free_move_tracker))
        entry->free_move = false;
    _free_move_tracker.clear();
    _refresh_visible_trackers();
    emit trackersChanged();
    emit freeMoveActiveChanged();
}

TrackerEntry* ClientCanvasBridge::_tracker_by_name(const QString& name)
{
    // as_const picks the const overload, without which this would call itself. Casting the const
    // away is allowed because this object is not const here.
    return const_cast<TrackerEntry*>(std::as_const(*this)._tracker_by_name(name));
}

// The pointer leads into _trackers and must not be kept across a change to that list.
const TrackerEntry* ClientCanvasBridge::_tracker_by_name(const QString& name) const
{
    if (name.isEmpty())
        return nullptr;
    for (const TrackerEntry& entry : _trackers) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

void ClientCanvasBridge::_refresh_visible_trackers()
{
    _visible_trackers.clear();
    if (const TrackerEntry* entry = _tracker_by_name(_selected_tracker_name))
        _visible_trackers.append(*entry);
}

double ClientCanvasBridge::_clamp(const core::Value& value)
{
    double real = 0.0;
    try {
        real = core::to_real(value);
    } catch (const core::InvalidValueError&) {
        return 0.0;
    }
    // Written out so that NaN, which compares false, ends at 1.0.
    const double upper = real < 1.0 ? real : 1.0;
    return upper > 0.0 ? upper : 0.0;
}

// --- Session events ----------------------------------------------------------------

void ClientCanvasBridge::_on_connected_changed(bool connected)
{
    // Connecting alone changes nothing; the relay starts only after authentication.
    if (connected)
        return;
    _set_remote_enabled(true);
    _set_status(QStringLiteral("Disconnected."));
    // The model is emptied before the selection, so slots reached through the selection's signals
    // find no stale trackers.
    _trackers.clear();
    _refresh_visible_trackers();
    _set_selected_tracker(QString());
    // Cleared again because _set_selected_tracker clears only names equal to the old selection,
    // and returns early when there was none.
    _active_tracker.clear();
    _drag_tracker.clear();
    _drag_wheel_tracker.clear();
    _exit_free_move();
    emit trackersChanged();
    emit trackerOptionsChanged();
    _stop_video_relay();
}

void ClientCanvasBridge::_on_authenticated_changed(bool authenticated)
{
    if (authenticated) {
        _set_status(QStringLiteral("Connected. Waiting for remote canvas stream..."));
        _start_video_relay();
        emit trackersInteractiveChanged();
        return;
    }
    // Only the selection goes here; unlike on a disconnect, the model and the option list stay.
    _set_selected_tracker(QString());
    _exit_free_move();
    emit trackersInteractiveChanged();
    _stop_video_relay();
}

void ClientCanvasBridge::_on_session_error(const QString& msg, const QString& code)
{
    const bool locked = code == QLatin1String(remote::ErrorCode::TRACKER_LOCKED);
    const bool unknown = code == QLatin1String(remote::ErrorCode::UNKNOWN_TRACKER);
    // Other error codes leave the selection and the status as they are.
    if (!locked && !unknown)
        return;
    _set_selected_tracker(QString());
    _exit_free_move();
    const QString text = core::trimmed(msg);
    // A lock error with a blank message keeps the previous status text.
    if (locked && !text.isEmpty())
        _set_status(text);
    if (unknown)
        _set_status(QStringLiteral("Selected tracker is no longer available."));
}

void ClientCanvasBridge::shutdown()
{
    _stop_video_relay();
}

// --- Whole numbers -----------------------------------------------------------------

namespace detail {

std::int64_t truncate_saturated(double value)
{
    // A double holds 2^63 exactly but not the largest 64-bit integer, which is 2^63 - 1. Hence the
    // upper test is >= and the lower one is <, as -2^63 itself still fits. Converting a double
    // outside the range would be undefined behaviour.
    constexpr double LIMIT = 9223372036854775808.0;  // 2^63
    if (std::isnan(value))
        return 0;
    // 2.9 gives 2 and -2.9 gives -2; infinities pass through unchanged and are caught by the range
    // tests.
    const double whole = std::trunc(value);
    if (whole >= LIMIT)
        return std::numeric_limits<std::int64_t>::max();
    if (whole < -LIMIT)
        return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(whole);
}

std::int64_t add_saturated(std::int64_t a, std::int64_t b)
{
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    // Compared by subtraction because a + b could itself overflow, which is undefined for signed
    // integers. With a = MAX - 5 and b = 10, a exceeds MAX - 10, so the result is MAX.
    if (b > 0 && a > MAX - b)
        return MAX;
    if (b < 0 && a < MIN - b)
        return MIN;
    return a + b;
}

}  // namespace detail

}  // namespace ui::qml_shell
