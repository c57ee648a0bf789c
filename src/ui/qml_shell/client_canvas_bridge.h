#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <array>
#include <cstdint>
#include <optional>

#include "core/value.h"

namespace client_app {
class RemoteClientSession;
class UdpVideoReceiver;
}  // namespace client_app

namespace ui::qml_shell {

// One tracker of the server's state as the canvas holds it.
struct TrackerEntry {
    static constexpr std::array<int, 3> DEFAULT_RGB{34, 211, 238};

    QString name;   // trimmed, never empty
    QString label;  // the name, with the holder when another operator holds it
    double nx = 0.5;
    double ny = 0.5;
    std::array<int, 3> rgb = DEFAULT_RGB;
    std::int64_t rise = 0;
    bool visible = true;
    bool free_move = false;
    QString lock_owner;  // as the server sent it; empty when free
    bool locked_by_me = false;
    int index = 0;  // position in the server's list

    // "#" and two lower-case hexadecimal digits per channel.
    QString color() const;
    // The map QML sees, with the keys name, label, nx, ny, color, rgb, rise,
    // visible, free_move, lock_owner, locked_by_me and index.
    QVariantMap to_map() const;
};

// What the canvas page binds to: the tracker model built from the server's
// state, the selection with its lock rules, drag, free move and wheel rise
// sent through the session, and the server's video relayed to one QML
// surface. It follows the session's connection, authentication and errors.
//
// Everything runs on the GUI thread. The session's signals arrive directly
// when the session emits them there and queued from its reader thread; the
// video receiver's always arrive queued.
class ClientCanvasBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool remoteEnabled READ remoteEnabled NOTIFY remoteEnabledChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY hasFrameChanged)
    Q_PROPERTY(QVariantList trackers READ trackers NOTIFY trackersChanged)
    Q_PROPERTY(QStringList trackerOptions READ trackerOptions NOTIFY trackerOptionsChanged)
    Q_PROPERTY(int selectedTrackerIndex READ selectedTrackerIndex NOTIFY selectedTrackerIndexChanged)
    Q_PROPERTY(QString selectedTrackerName READ selectedTrackerName NOTIFY selectedTrackerNameChanged)
    Q_PROPERTY(bool trackersInteractive READ trackersInteractive NOTIFY trackersInteractiveChanged)
    Q_PROPERTY(bool freeMoveActive READ freeMoveActive NOTIFY freeMoveActiveChanged)

public:
    static constexpr double HIT_RADIUS_PX = 20.0;
    static constexpr int ANGLE_UNITS_PER_NOTCH = 120;
    static constexpr double PIXELS_PER_NOTCH = 30.0;

    // The session is followed, not owned. The Qt parent's "operatorName"
    // tells this operator's tracker locks from other operators'.
    explicit ClientCanvasBridge(client_app::RemoteClientSession* session, QObject* parent = nullptr);
    ~ClientCanvasBridge() override;

    bool remoteEnabled() const { return _remote_enabled; }
    QString statusText() const { return _status_text; }
    bool hasFrame() const { return _has_frame; }
    // A new list over the copy of the selected entry: empty or one map.
    QVariantList trackers() const;
    QStringList trackerOptions() const;
    int selectedTrackerIndex() const;
    QString selectedTrackerName() const { return _selected_tracker_name; }
    bool trackersInteractive() const;
    bool freeMoveActive() const { return !_free_move_tracker.isEmpty(); }

    // The whole model, in the server's order.
    const QList<TrackerEntry>& tracker_entries() const { return _trackers; }

    // Withdraws the video subscription while the session is still connected
    // and stops the relay. Called at quit, before the session disconnects.
    void shutdown();

    // The value as a real number limited to 0..1: NaN gives 1.0, anything
    // that is no number 0.0.
    static double _clamp(const core::Value& value);

public slots:
    void registerVideoSurface(const QVariant& item);
    void unregisterVideoSurface();
    void setViewportSize(double width, double height);
    void selectTrackerIndex(int index);
    void setTrackerHover(const QString& name);
    QString hitTrackerAt(double nx, double ny);
    void startTrackerDrag(const QString& name);
    void updateTrackerDrag(const QString& name, double nx, double ny);
    void endTrackerDrag();
    void adjustTrackerRise(const QString& name, double angle_delta_y, double pixel_delta_y = 0.0);
    void resetTrackerRise(const QString& name);
    void resetActiveTrackerRise();
    void toggleFreeMove(const QString& name);
    void exitFreeMove(const QString& _reason = QString());
    void tickFreeMove();
    void updateFreeMovePosition(double nx, double ny);
    void _on_video_frame_available(const QImage& frame);

signals:
    void remoteEnabledChanged();
    void statusChanged();
    void hasFrameChanged();
    void trackersChanged();
    void trackerOptionsChanged();
    void selectedTrackerIndexChanged();
    void selectedTrackerNameChanged();
    void trackersInteractiveChanged();
    void freeMoveActiveChanged();

private:
    // Shared by the concerns below.
    void _set_status(const QString& value);
    void _set_remote_enabled(bool value);
    void _set_selected_tracker(const QString& name);
    void _exit_free_move();
    TrackerEntry* _tracker_by_name(const QString& name);
    const TrackerEntry* _tracker_by_name(const QString& name) const;
    void _refresh_visible_trackers();
    bool _session_connected() const;
    bool _session_authenticated() const;

    // Tracker model.
    void _on_server_state(const core::Value& msg);
    void _on_trackers_received(const QStringList& trackers);
    // The new model of one state message, or none (with the reason) when the
    // message is malformed and must leave the model alone.
    std::optional<QList<TrackerEntry>> _build_trackers(const core::Value& msg, const QString& operator_name,
                                                       QString* problem) const;
    QString _operator_name() const;
    void _emit_model_changed();

    // Pointer and wheel.
    void _apply_tracker_pos(const QString& name, double nx, double ny);
    void _reset_tracker_rise(const QString& name);

    // Video relay.
    void _start_video_relay();
    void _stop_video_relay();
    void _on_video_status(const QString& msg);
    void _set_has_frame(bool value);

    // Session events.
    void _on_authenticated_changed(bool authenticated);
    void _on_connected_changed(bool connected);
    void _on_session_error(const QString& msg, const QString& code);

    QPointer<client_app::RemoteClientSession> _session;
    bool _remote_enabled = true;
    QString _status_text = QStringLiteral("Waiting for remote canvas...");
    bool _has_frame = false;
    QList<TrackerEntry> _trackers;
    QList<TrackerEntry> _visible_trackers;
    QString _selected_tracker_name;
    QString _active_tracker;
    QString _drag_tracker;
    QString _drag_wheel_tracker;
    std::int64_t _drag_wheel_accum = 0;
    double _pixel_wheel_accum = 0.0;
    QString _free_move_tracker;
    QPointF _free_move_pos{0.5, 0.5};
    static constexpr int _rise_sensitivity = 200;  // DMX units per wheel notch
    double _viewport_width = 1.0;
    double _viewport_height = 1.0;
    client_app::UdpVideoReceiver* _video_receiver = nullptr;  // a Qt child
    QPointer<QObject> _video_surface;
    QImage _last_video_frame;  // null until the first frame
};

namespace detail {
// Whole numbers that stay within 64 bits: a real is truncated toward zero
// and held at the ends of the range; sums are held there too.
std::int64_t truncate_saturated(double value);
std::int64_t add_saturated(std::int64_t a, std::int64_t b);
}  // namespace detail

}  // namespace ui::qml_shell
