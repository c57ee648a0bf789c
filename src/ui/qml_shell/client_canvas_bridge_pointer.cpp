// The operator's hand on the canvas: selection, hit test, drag, free move
// and wheel rise. Every move and rise change goes out through the session.

#include <cmath>
#include <limits>
#include <utility>

#include "client_app/session.h"
#include "core/value_rules.h"
#include "ui/qml_shell/client_canvas_bridge.h"

namespace ui::qml_shell {

// --- Selection and hover ---------------------------------------------------------

void ClientCanvasBridge::selectTrackerIndex(int index)
{
    // The index is a row of _trackers, not the index stored in the entry, which can differ when
    // the server's list holds blank names. A row out of range, such as -1, clears the selection.
    const TrackerEntry* entry = index >= 0 && index < _trackers.size() ? &_trackers.at(index) : nullptr;
    if (!entry) {
        _set_selected_tracker(QString());
        if (_session)
            _session->select_tracker("");
        return;
    }
    // A tracker held by someone else is refused with a message, and the present selection stays as
    // it was.
    if (!entry->lock_owner.isEmpty() && !entry->locked_by_me) {
        _set_status(QStringLiteral("Tracker locked by ") + entry->lock_owner + QStringLiteral("."));
        return;
    }
    // A copy, since entry points into _trackers and the selection change below may set off
    // handlers.
    const QString name = entry->name;
    _set_selected_tracker(name);
    if (_session)
        _session->select_tracker(core::text_value(name));
}

void ClientCanvasBridge::setTrackerHover(const QString& name)
{
    _active_tracker = name;
}

void ClientCanvasBridge::setViewportSize(double width, double height)
{
    // NaN compares false and gives 1.0 too.
    _viewport_width = width > 1.0 ? width : 1.0;
    _viewport_height = height > 1.0 ? height : 1.0;
}

QString ClientCanvasBridge::hitTrackerAt(double nx, double ny)
{
    // Only the selected tracker can be hit, so one lying on top of it does not steal the drag.
    const TrackerEntry* entry = _tracker_by_name(_selected_tracker_name);
    if (!entry || !entry->visible)
        return QString();
    // Scaling each axis by the viewport turns the normalized offsets into pixels, which keeps the
    // hit area round on a wide canvas. At 800 by 600, an offset of 0.01 on both axes is 8 and 6
    // pixels, a distance of 10. Comparing squares saves the root.
    const double dx = (entry->nx - _clamp(nx)) * _viewport_width;
    const double dy = (entry->ny - _clamp(ny)) * _viewport_height;
    return dx * dx + dy * dy <= HIT_RADIUS_PX * HIT_RADIUS_PX ? _selected_tracker_name : QString();
}

// --- Drag -------------------------------------------------------------------------

void ClientCanvasBridge::startTrackerDrag(const QString& name)
{
    if (name != _selected_tracker_name || !trackersInteractive())
        return;
    _drag_tracker = _selected_tracker_name;
    _active_tracker = _selected_tracker_name;
    // A part of a notch left from earlier scrolling must not count towards this drag.
    _drag_wheel_accum = 0;
    _pixel_wheel_accum = 0.0;
    _drag_wheel_tracker.clear();
}

void ClientCanvasBridge::updateTrackerDrag(const QString& name, double nx, double ny)
{
    // Positions that arrive after the drag has ended, or for another tracker, are dropped.
    if (_drag_tracker.isEmpty() || name != _drag_tracker)
        return;
    const double x = _clamp(nx);
    const double y = _clamp(ny);
    // The entry moves at once, without waiting for the server to send the position back.
    _apply_tracker_pos(_drag_tracker, x, y);
    if (_session)
        _session->send_tracker_move(x, y);
}

void ClientCanvasBridge::endTrackerDrag()
{
    // _active_tracker stays set, so resetActiveTrackerRise can still find the tracker just
    // dragged.
    _drag_tracker.clear();
}

// Stores the position as given, so callers must clamp it first, as both the drag and the free move
// do.
void ClientCanvasBridge::_apply_tracker_pos(const QString& name, double nx, double ny)
{
    TrackerEntry* entry = _tracker_by_name(name);
    if (!entry)
        return;
    entry->nx = nx;
    entry->ny = ny;
    // Keeps a drag during free move in step: otherwise the next tickFreeMove would send the
    // position from before the drag.
    if (name == _free_move_tracker)
        _free_move_pos = QPointF(nx, ny);
    _refresh_visible_trackers();
    emit trackersChanged();
}

// --- Free move ----------------------------------------------------------------------

void ClientCanvasBridge::toggleFreeMove(const QString& name)
{
    if (name != _selected_tracker_name || !trackersInteractive())
        return;
    // With free move on, the call switches it off, whichever tracker it was on.
    if (!_free_move_tracker.isEmpty()) {
        _exit_free_move();
        return;
    }
    TrackerEntry* entry = _tracker_by_name(name);
    if (!entry)
        return;
    _free_move_tracker = name;
    // Free move starts from where the tracker stands, so the first tick does not make it jump.
    _free_move_pos = QPointF(entry->nx, entry->ny);
    entry->free_move = true;
    _refresh_visible_trackers();
    emit trackersChanged();
    emit freeMoveActiveChanged();
}

void ClientCanvasBridge::exitFreeMove(const QString& /*_reason*/)
{
    _exit_free_move();
}

void ClientCanvasBridge::tickFreeMove()
{
    if (_free_move_tracker.isEmpty() || !trackersInteractive())
        return;
    // Sends the stored position on every tick, moved or not. updateFreeMovePosition merely records
    // it, so the ticks set the rate of sending.
    _session->send_tracker_move(_free_move_pos.x(), _free_move_pos.y());
}

void ClientCanvasBridge::updateFreeMovePosition(double nx, double ny)
{
    if (_free_move_tracker.isEmpty())
        return;
    const double x = _clamp(nx);
    const double y = _clamp(ny);
    _free_move_pos = QPointF(x, y);
    _apply_tracker_pos(_free_move_tracker, x, y);
}

// --- Wheel rise -------------------------------------------------------------------

void ClientCanvasBridge::adjustTrackerRise(const QString& name, double angle_delta_y, double pixel_delta_y)
{
    if (name != _selected_tracker_name || !trackersInteractive())
        return;
    // The page passes finite deltas; anything else would poison the remainders.
    if (!std::isfinite(angle_delta_y) || !std::isfinite(pixel_delta_y))
        return;
    // Remainders belong to one tracker; after a change of tracker they start again from zero.
    if (name != _drag_wheel_tracker) {
        _drag_wheel_accum = 0;
        _pixel_wheel_accum = 0.0;
        _drag_wheel_tracker = name;
    }
    std::int64_t notches = 0;
    // A nonzero pixel delta takes precedence and the angle delta is then ignored, so one wheel
    // event is not counted twice.
    if (pixel_delta_y != 0.0) {
        const double pixels = _pixel_wheel_accum + pixel_delta_y;
        if (!std::isfinite(pixels))
            return;
        _pixel_wheel_accum = pixels;
        // Small deltas add up until they fill a notch. If a notch were 40 pixels, two deltas of 30
        // would give none and then one, with 20 kept for the next event. The remainder keeps its
        // sign, so scrolling back uses it up first.
        notches = detail::truncate_saturated(_pixel_wheel_accum / PIXELS_PER_NOTCH);
        if (notches == 0)
            return;
        _pixel_wheel_accum -= double(notches) * PIXELS_PER_NOTCH;
    } else {
        // Any fraction of the angle is cut off before adding, and the sum stops at the ends of 64
        // bits instead of overflowing.
        _drag_wheel_accum = detail::add_saturated(_drag_wheel_accum, detail::truncate_saturated(angle_delta_y));
        notches = _drag_wheel_accum / ANGLE_UNITS_PER_NOTCH;  // truncates toward zero
        if (notches == 0)
            return;
        _drag_wheel_accum -= notches * ANGLE_UNITS_PER_NOTCH;
    }
    // Bounded so that the product stays within 64 bits.
    constexpr std::int64_t MAX_NOTCHES = std::numeric_limits<std::int64_t>::max() / _rise_sensitivity;
    notches = std::max(-MAX_NOTCHES, std::min(MAX_NOTCHES, notches));
    const std::int64_t change = notches * _rise_sensitivity;

    TrackerEntry* entry = _tracker_by_name(name);
    if (!entry)
        return;
    entry->rise = detail::add_saturated(entry->rise, change);
    _refresh_visible_trackers();
    emit trackersChanged();
    // The server is sent the change, not the resulting rise.
    _session->send_tracker_rise(change);
}

void ClientCanvasBridge::resetTrackerRise(const QString& name)
{
    if (name != _selected_tracker_name)
        return;
    _reset_tracker_rise(name);
}

void ClientCanvasBridge::resetActiveTrackerRise()
{
    // The first name that is set wins, in this order, and the search ends there even if that
    // tracker's rise is already zero.
    for (const QString* target : {&_free_move_tracker, &_drag_tracker, &_active_tracker, &_selected_tracker_name}) {
        if (!target->isEmpty()) {
            _reset_tracker_rise(*target);
            return;
        }
    }
}

void ClientCanvasBridge::_reset_tracker_rise(const QString& name)
{
    TrackerEntry* entry = _tracker_by_name(name);
    if (!entry || entry->rise == 0)
        return;
    const std::int64_t current = std::exchange(entry->rise, 0);
    _refresh_visible_trackers();
    emit trackersChanged();
    if (_session) {
        // The reset goes out as the opposite change: a rise of 5 sends -5. The smallest 64-bit
        // value has no positive counterpart, and negating it would overflow, so the largest value
        // stands in, one short of it.
        const std::int64_t back = current == std::numeric_limits<std::int64_t>::min()
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : -current;
        _session->send_tracker_rise(back);
    }
}

}  // namespace ui::qml_shell
