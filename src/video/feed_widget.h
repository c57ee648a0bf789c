#pragma once

#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <optional>
#include <utility>

#include "core/value.h"
#include "video/base.h"
#include "video/feed_config.h"

class QPainter;
class QTimer;

namespace video {

// Previews one video feed inside a widget window. Frames come from an
// attached, shared receiver polled every 33 ms (local mode) or are pushed by
// the owner (remote mode); the preview never starts or stops a receiver.
//
// Overlay contract: the overlay may offer an invokable or slot
// `set_content_rect(QRect)`; it is then told where the picture lies after
// every resize and every complete paint.
class VideoFeedPreviewWidget : public QWidget {
    Q_OBJECT

public:
    explicit VideoFeedPreviewWidget(QWidget* parent = nullptr);

    void set_config(const core::Value& cfg);
    void set_remote_mode(bool enabled, const QString& status = QString());
    void set_paint_suspended(bool active);
    void set_display_crop(double left = 0.0, double top = 0.0, double right = 0.0, double bottom = 0.0);
    void set_rotation(double degrees);
    QRect content_rect() const;
    void set_overlay(QWidget* overlay);
    void set_addon_widget(QWidget* addon);
    void shutdown(bool wait_for_stop = true);

    void attach_receiver(VideoReceiver* receiver);
    void detach_receiver();
    void push_remote_frame(const QImage& frame);
    QImage display_frame_copy() const;
    void set_source_crop(double left, double top, double right, double bottom);

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    using Fractions = std::array<double, 4>;  // left, top, right, bottom

    QString _active_proto() const;
    void _on_status(const QString& msg);
    void _push_content_rect();
    void _layout_attached_widgets();
    void _poll_frame();
    void _rebuild_display_frame();
    std::pair<bool, bool> _flip_flags() const;
    void _ensure_scaled_frame(const QRect& rect);
    QStringList _status_lines() const;

    VideoFeedConfig _cfg;
    bool _remote_mode = false;
    QString _remote_status;
    QImage _last_frame;
    QImage _display_frame;
    QImage _scaled_frame;
    QSize _scaled_for_size;
    bool _scale_dirty = true;
    std::optional<QRect> _remote_content_rect;
    QString _status;
    bool _paint_suspended = false;
    // Not owned; a receiver deleted while attached reads as detached.
    QPointer<VideoReceiver> _receiver;
    QMetaObject::Connection _status_connection;
    // Counts detachments: a status text still queued from an earlier
    // attachment when it ended is dropped on arrival.
    quint64 _attachment = 0;
    qint64 _last_seq = 0;
    Fractions _crop{0.0, 0.0, 0.0, 0.0};
    Fractions _display_crop{0.0, 0.0, 0.0, 0.0};
    double _rotation_deg = 0.0;
    QTimer* _frame_poll_timer = nullptr;
    QPointer<QWidget> _overlay;
    QPointer<QWidget> _addon_widget;
    std::optional<QString> _last_logged_proto;

private:
    void paint_picture(QPainter& painter, const QRect& content);
};

}  // namespace video
