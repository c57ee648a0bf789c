/*
 * Carries each frame through three stored images: the last raw frame, the mirrored and cropped
 * display frame, and a copy scaled to the widget. Polling and remote pushes both store the raw
 * frame and call _rebuild_display_frame(), which marks the scaled copy stale. paintEvent() then
 * renews that copy when needed or, for remote frames, lets the painter scale the display frame
 * directly. With no picture to draw it shows status lines chosen from the configuration and the
 * latest status text.
 */
#include "video/feed_widget.h"

#include <QCloseEvent>
#include <QColor>
#include <QHideEvent>
#include <QMetaMethod>
#include <QPainter>
#include <QPen>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <exception>

#include "core/logging.h"

namespace video {

namespace {

auto& log = core::logging::Logger::get(QStringLiteral("video.feed_widget"));

const QString NO_FEED = QStringLiteral("No video feed configured.");
// About 30 polls a second (1000 / 33).
constexpr int POLL_INTERVAL_MS = 33;
constexpr int ADDON_MARGIN = 12;

// Pixel positions from fractions: toward zero, and kept far inside the int
// range so that no fraction (huge, infinite or NaN) makes the conversion
// undefined or an extent overflow.
int trunc_to_int(double v)
{
    // 2^28 is 268,435,456, so sums and differences of a few such values still fit in an int, whose
    // maximum is 2,147,483,647.
    constexpr double limit = double(1 << 28);
    // Must come before the clamp: comparisons with NaN are false, so std::clamp would hand it on
    // to the conversion.
    if (std::isnan(v))
        return 0;
    return int(std::clamp(v, -limit, limit));
}

// Decides whether a crop applies at all. Negative and NaN fractions do not count, but they are
// still used when another fraction is positive.
bool any_positive(const std::array<double, 4>& f)
{
    return std::any_of(f.begin(), f.end(), [](double v) { return v > 0.0; });
}

QString on_off(bool flag)
{
    return flag ? QStringLiteral("on") : QStringLiteral("off");
}

}  // namespace

VideoFeedPreviewWidget::VideoFeedPreviewWidget(QWidget* parent)
    : QWidget(parent), _status(NO_FEED)
{
    setMinimumHeight(220);
    // The timer is a child of the widget and is deleted with it. It stays stopped until a receiver
    // is attached.
    _frame_poll_timer = new QTimer(this);
    _frame_poll_timer->setInterval(POLL_INTERVAL_MS);
    connect(_frame_poll_timer, &QTimer::timeout, this, &VideoFeedPreviewWidget::_poll_frame);
}

// --- configuration, modes and settings -------------------------------------

void VideoFeedPreviewWidget::set_config(const core::Value& cfg)
{
    // Read before _cfg is replaced, so that the old and new flags can be compared below.
    const auto prev = _flip_flags();
    _cfg = VideoFeedConfig(cfg);
    const auto now = _flip_flags();

    const QString proto = _active_proto();
    // The optional starts unset, so the first configuration is logged even when its protocol is
    // empty.
    if (!_last_logged_proto || *_last_logged_proto != proto) {
        log.info(QStringLiteral("Video feed protocol changed: %s"),
                 proto.isEmpty() ? QStringLiteral("none") : proto);
        _last_logged_proto = proto;
    }
    // The mirror flags are the only settings that change the pixels of the display frame; for
    // other changes a repaint is enough.
    if (!_last_frame.isNull() && prev != now)
        _rebuild_display_frame();
    update();
}

void VideoFeedPreviewWidget::set_remote_mode(bool enabled, const QString& status)
{
    // Frames already held and the poll timer are left alone; _poll_frame() simply returns while
    // remote mode is on.
    _remote_mode = enabled;
    _remote_status = status;
    update();
}

void VideoFeedPreviewWidget::set_paint_suspended(bool active)
{
    if (active) {
        _frame_poll_timer->stop();
        // Only the scaled copy is dropped. The display frame stays, so the first paint after the
        // suspension can scale it again without waiting for a new frame.
        _scaled_frame = QImage();
    } else if (_receiver && !_frame_poll_timer->isActive()) {
        _frame_poll_timer->start();
    }
    _paint_suspended = active;
    update();
}

void VideoFeedPreviewWidget::set_display_crop(double left, double top, double right, double bottom)
{
    const Fractions crop{left, top, right, bottom};
    // This crop is applied as a clip while painting, so a repaint suffices and no image is
    // rebuilt, unlike in set_source_crop().
    if (crop == _display_crop)
        return;
    _display_crop = crop;
    update();
}

void VideoFeedPreviewWidget::set_rotation(double degrees)
{
    // Floored remainder: the result takes the sign of the divisor.
    double r = std::fmod(degrees, 360.0);
    if (r != 0.0) {
        if (r < 0.0)
            r += 360.0;
    } else {
        r = 0.0;
    }
    _rotation_deg = r;
}

QRect VideoFeedPreviewWidget::content_rect() const
{
    // The inset of 2 equals the two insets of 1 that paintEvent() applies; change them together.
    const QRect r = rect().adjusted(2, 2, -2, -2);
    if (r.width() <= 0 || r.height() <= 0)
        return rect();
    // The rectangle paint_picture() last used for a remote frame. Before the first such paint the
    // code falls through to the cases below.
    if (_remote_mode && _remote_content_rect)
        return *_remote_content_rect;
    // With no scaled picture, the whole inner area is reported.
    if (_scaled_frame.isNull())
        return r;
    const int fw = _scaled_frame.width();
    const int fh = _scaled_frame.height();
    const QPoint c = r.center();
    return QRect(c.x() - fw / 2, c.y() - fh / 2, fw, fh);
}

void VideoFeedPreviewWidget::set_overlay(QWidget* overlay)
{
    // A replaced overlay stays a child of this widget: it is neither deleted nor given another
    // parent here.
    _overlay = overlay;
    if (overlay)
        overlay->setParent(this);
    _layout_attached_widgets();
}

void VideoFeedPreviewWidget::set_addon_widget(QWidget* addon)
{
    _addon_widget = addon;
    if (addon) {
        addon->setParent(this);
        // QWidget::setParent() leaves a widget hidden, so the add-on has to be shown again.
        addon->show();
    }
    _layout_attached_widgets();
}

void VideoFeedPreviewWidget::shutdown(bool /*wait_for_stop*/)
{
    // The receiver belongs to its owner, who stops it.
    detach_receiver();
}

QString VideoFeedPreviewWidget::_active_proto() const
{
    return _cfg.active_protocol();
}

void VideoFeedPreviewWidget::_on_status(const QString& msg)
{
    _status = msg;
    update();
}

void VideoFeedPreviewWidget::_push_content_rect()
{
    // _overlay is a QPointer, so an overlay deleted elsewhere reads as null here.
    if (!_overlay)
        return;
    const QMetaObject* meta = _overlay->metaObject();
    // The look-up takes the normalized signature. A slot declared with const QRect& matches too,
    // because Qt normalizes that to QRect; an overlay without such a method is skipped.
    const int index = meta->indexOfMethod("set_content_rect(QRect)");
    if (index < 0)
        return;
    // A direct call: the overlay has handled the rectangle by the time this returns.
    meta->method(index).invoke(_overlay.data(), Qt::DirectConnection, Q_ARG(QRect, content_rect()));
}

void VideoFeedPreviewWidget::_layout_attached_widgets()
{
    // The overlay covers the whole widget and is raised first; the add-on is raised after it and
    // so ends up on top.
    if (_overlay) {
        _overlay->setGeometry(rect());
        _overlay->raise();
    }
    if (!_addon_widget)
        return;
    const QSize hint = _addon_widget->sizeHint();
    // A widget without a usable size hint keeps its current size, but never goes below 120 x 90.
    const int w = std::max(hint.width() > 0 ? hint.width() : _addon_widget->width(), 120);
    const int h = std::max(hint.height() > 0 ? hint.height() : _addon_widget->height(), 90);
    // Places the add-on in the bottom right corner: in a widget 640 wide, an add-on 160 wide
    // starts at 640 - 160 - 12 = 468. When there is too little room it starts at 12 and runs past
    // the right edge.
    const int x = std::max(width() - w - ADDON_MARGIN, ADDON_MARGIN);
    const int y = std::max(height() - h - ADDON_MARGIN, ADDON_MARGIN);
    _addon_widget->setGeometry(x, y, w, h);
    _addon_widget->raise();
}

// --- events -----------------------------------------------------------------

void VideoFeedPreviewWidget::resizeEvent(QResizeEvent* event)
{
    _layout_attached_widgets();
    _scale_dirty = true;
    QWidget::resizeEvent(event);
    // The scaled frame still has its old size here, so a local picture's rectangle may be out of
    // date until the next complete paint sends it again.
    _push_content_rect();
}

void VideoFeedPreviewWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    update();
    // Checked because start() on a running timer would begin its interval anew.
    if (_receiver && !_frame_poll_timer->isActive())
        _frame_poll_timer->start();
}

void VideoFeedPreviewWidget::hideEvent(QHideEvent* event)
{
    // A hidden preview does not poll. The receiver stays attached, and showEvent() resumes from
    // the same _last_seq.
    _frame_poll_timer->stop();
    QWidget::hideEvent(event);
}

void VideoFeedPreviewWidget::closeEvent(QCloseEvent* event)
{
    // Unlike hiding, closing gives up the receiver, so a reopened preview needs attach_receiver()
    // again.
    detach_receiver();
    QWidget::closeEvent(event);
}

// --- frame path -------------------------------------------------------------

void VideoFeedPreviewWidget::attach_receiver(VideoReceiver* receiver)
{
    // Must run first: it ends the old connection, clears the old frames and raises _attachment,
    // whose new value the lambda below captures.
    detach_receiver();
    _receiver = receiver;
    if (receiver) {
        const quint64 attachment = _attachment;
        // The queued connection runs the lambda in this widget's thread, even when the receiver
        // emits from another one. Text queued under attachment 3 no longer matches once a detach
        // has made the count 4.
        _status_connection = connect(
            receiver, &VideoReceiver::status_changed, this,
            [this, attachment](const QString& msg) {
                if (attachment == _attachment)
                    _on_status(msg);
            },
            Qt::QueuedConnection);
        _status = QStringLiteral("Connecting...");
        if (!_frame_poll_timer->isActive())
            _frame_poll_timer->start();
    } else {
        _status = NO_FEED;
        _frame_poll_timer->stop();
    }
    update();
}

// Clears everything tied to the current receiver but leaves _status as it was. It may be called
// with nothing attached.
void VideoFeedPreviewWidget::detach_receiver()
{
    // Disconnecting a connection that is already gone (its receiver was
    // deleted) is harmless.
    disconnect(_status_connection);
    _status_connection = {};
    ++_attachment;
    _receiver = nullptr;
    // The number is passed to peek_frame(), so one receiver's count must not carry over to the
    // next.
    _last_seq = 0;
    _last_frame = QImage();
    // The scaled copy is not cleared here; _ensure_scaled_frame() drops it at the next paint
    // because the display frame is null.
    _display_frame = QImage();
    _frame_poll_timer->stop();
    update();
}

void VideoFeedPreviewWidget::push_remote_frame(const QImage& frame)
{
    if (!_remote_mode)
        return;
    // A null frame ends the picture: with all three images cleared, the next paint shows the
    // remote status text.
    if (frame.isNull()) {
        _last_frame = QImage();
        _display_frame = QImage();
        _scaled_frame = QImage();
        _scale_dirty = true;
        update();
        return;
    }
    _last_frame = frame;
    _rebuild_display_frame();
    update();
}

QImage VideoFeedPreviewWidget::display_frame_copy() const
{
    if (_display_frame.isNull())
        return QImage();
    return _display_frame;  // implicitly shared: the caller's changes stay its own
}

void VideoFeedPreviewWidget::set_source_crop(double left, double top, double right, double bottom)
{
    const Fractions crop{left, top, right, bottom};
    if (crop == _crop)
        return;
    _crop = crop;
    // Without a frame the crop is only stored; the next frame to arrive is built with it.
    if (!_last_frame.isNull()) {
        _rebuild_display_frame();
        update();
    }
}

void VideoFeedPreviewWidget::_poll_frame()
{
    if (_remote_mode || !_receiver)
        return;
    auto [seq, img] = _receiver->peek_frame(_last_seq);
    // No image means there is nothing to take over, so the current picture and _last_seq stay.
    if (!img)
        return;
    _last_seq = seq;
    _last_frame = *img;
    _rebuild_display_frame();
    update();
}

// Derives the display frame from the untouched raw frame each time, so changed flags or crops do
// not pile up on earlier ones.
void VideoFeedPreviewWidget::_rebuild_display_frame()
{
    if (_last_frame.isNull()) {
        _display_frame = QImage();
        _scaled_frame = QImage();
        _scale_dirty = true;
        return;
    }
    const auto [fh, fv] = _flip_flags();
    // Mirroring comes before cropping, so the crop refers to the picture as seen: with a
    // horizontal flip, a left crop removes what was the right side of the raw frame.
    QImage frame = (fh || fv) ? _last_frame.mirrored(fh, fv) : _last_frame;

    if (any_positive(_crop)) {
        const auto [cl, ct, cr, cb] = _crop;
        const int sw = frame.width();
        const int sh = frame.height();
        // For a frame 1920 wide with left and right at 0.25, x0 is 480 and x1 is 1440, which
        // leaves 960 columns.
        const int x0 = trunc_to_int(sw * cl);
        const int y0 = trunc_to_int(sh * ct);
        const int x1 = sw - trunc_to_int(sw * cr);
        const int y1 = sh - trunc_to_int(sh * cb);
        // A crop that leaves fewer than two columns or rows is ignored and the full frame is
        // shown, as with left and right both at 0.5.
        if (x1 > x0 + 1 && y1 > y0 + 1)
            frame = frame.copy(x0, y0, x1 - x0, y1 - y0);
    }
    _display_frame = frame;
    _scale_dirty = true;
}

std::pair<bool, bool> VideoFeedPreviewWidget::_flip_flags() const
{
    return _cfg.mirror_flags();
}

void VideoFeedPreviewWidget::_ensure_scaled_frame(const QRect& rect)
{
    if (_display_frame.isNull()) {
        _scaled_frame = QImage();
        return;
    }
    // Smooth scaling is costly, so the copy is reused for repaints until the frame or the target
    // size changes.
    if (!_scale_dirty && !_scaled_frame.isNull() && _scaled_for_size == rect.size())
        return;
    _scaled_frame = _display_frame.scaled(rect.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    _scaled_for_size = rect.size();
    _scale_dirty = false;
}

// --- painting ---------------------------------------------------------------

void VideoFeedPreviewWidget::paintEvent(QPaintEvent*)
{
    if (_paint_suspended)
        return;
    // Stays false when painting throws, so the overlay is not told of a picture that was not fully
    // drawn. The inner block destroys the painter before the overlay's code runs.
    bool complete = false;
    {
        QPainter painter(this);
        try {
            painter.setRenderHint(QPainter::Antialiasing);
            const QRect frame = rect().adjusted(1, 1, -1, -1);
            QRect content = frame.adjusted(1, 1, -1, -1);
            // In a very small widget the second inset leaves nothing, so the outer frame is used
            // instead.
            if (content.width() <= 0 || content.height() <= 0)
                content = frame;
            painter.fillRect(frame, QColor(0x09, 0x0d, 0x14));

            if (_remote_mode && !_display_frame.isNull()) {
                paint_picture(painter, content);
            } else {
                // In remote mode this branch means there is no display frame; the call then clears
                // the scaled copy and the status lines are drawn.
                _ensure_scaled_frame(content);
                if (!_scaled_frame.isNull()) {
                    paint_picture(painter, content);
                } else {
                    painter.setPen(QPen(QColor(0xdb, 0xe2, 0xea), 1, Qt::SolidLine));
                    // Text baselines lie 24, 46, 68 pixels and so on below the top of the frame.
                    int y = frame.top() + 24;
                    for (const QString& line : _status_lines()) {
                        painter.drawText(QPoint(frame.left() + 14, y), line);
                        y += 22;
                    }
                }
            }
            // The border is drawn last so that the picture cannot cover it; without NoBrush,
            // drawRect() could fill the area.
            painter.setPen(QPen(QColor(0x24, 0x32, 0x46), 1, Qt::SolidLine));
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(frame);
            complete = true;
        } catch (const std::exception& e) {
            log.log_error(core::logging::Level::Debug, core::logging::details_of(e),
                          QStringLiteral("Feed preview paint failed"));
        }
    }
    if (complete)
        _push_content_rect();
}

void VideoFeedPreviewWidget::paint_picture(QPainter& painter, const QRect& content)
{
    const int cw = content.width();
    const int ch = content.height();
    const bool remote = _remote_mode && !_display_frame.isNull();
    const QImage& image = remote ? _display_frame : _scaled_frame;

    int w = image.width();
    int h = image.height();
    if (remote) {
        // The painter scales remote frames as it draws them.
        const double scale = std::min(double(cw) / std::max(1, w), double(ch) / std::max(1, h));
        w = trunc_to_int(w * scale);
        h = trunc_to_int(h * scale);
    }
    // Centres the picture. A remote frame of 1280 x 720 in an area of 640 x 400 has scale min(0.5,
    // 0.556) = 0.5, becomes 640 x 360 and starts (400 - 360) / 2 = 20 pixels down.
    const QRect target(content.left() + std::max(0, cw - w) / 2, content.top() + std::max(0, ch - h) / 2,
                       w, h);
    if (remote)
        _remote_content_rect = target;

    // Saved and restored so that the clip set below does not cut off the border paintEvent() draws
    // afterwards.
    painter.save();
    if (any_positive(_display_crop)) {
        const auto [cl, ct, cr, cb] = _display_crop;
        // The fractions refer to the content area, including empty bars beside the picture, which
        // keeps its size and place. In an area 640 wide, left and right at 0.25 show 320 columns
        // from 160 on. Crops that add up to 1 or more still leave a clip of one pixel.
        painter.setClipRect(QRect(content.left() + trunc_to_int(cl * cw), content.top() + trunc_to_int(ct * ch),
                                  std::max(1, trunc_to_int((1.0 - cl - cr) * cw)),
                                  std::max(1, trunc_to_int((1.0 - ct - cb) * ch))));
    } else {
        painter.setClipRect(content);
    }
    // Truncation can bring a side to 0: a remote frame of 4000 x 1 in an area 640 wide gets height
    // 0 and is not drawn.
    if (!target.isEmpty())
        painter.drawImage(target, image);
    painter.restore();
}

// The first match wins: remote text, then an empty configuration, then the protocol's own branch.
// Within a branch, a prompt for missing settings comes before the status text, and the settings
// summary appears only when that text is empty.
QStringList VideoFeedPreviewWidget::_status_lines() const
{
    if (_remote_mode)
        return {_remote_status.isEmpty() ? QStringLiteral("Waiting for remote video stream...") : _remote_status};
    if (_cfg.is_empty())
        return {NO_FEED};

    const auto [flip_h, flip_v] = _flip_flags();
    const QString flips = QStringLiteral("Flip H: ") + on_off(flip_h) + QStringLiteral(" | Flip V: ") + on_off(flip_v);
    const QString configured = QStringLiteral("Click Connect to start preview.");
    const QString proto = _active_proto();

    if (proto == QLatin1String("ndi")) {
        const auto ndi = _cfg.ndi();
        if (ndi.source_name.isEmpty() || ndi.stream_name.isEmpty())
            return {QStringLiteral("Select NDI source and stream.")};
        if (!_status.isEmpty())
            return {_status};
        return {QStringLiteral("NDI Source: ") + ndi.source_name,
                QStringLiteral("Stream: ") + ndi.stream_name + QStringLiteral(" | Bandwidth: ") + ndi.bandwidth,
                flips};
    }
    if (proto == QLatin1String("rtsp")) {
        const auto rtsp = _cfg.rtsp();
        if (rtsp.url.isEmpty())
            return {QStringLiteral("Enter RTSP URL.")};
        if (!rtsp.enabled)
            return {QStringLiteral("RTSP configured."), configured};
        if (!_status.isEmpty())
            return {_status};
        return {QStringLiteral("RTSP: ") + rtsp.url, flips};
    }
    if (proto == QLatin1String("srt")) {
        const auto srt = _cfg.srt();
        // There is no prompt for a missing address as in the other branches; port and mode have
        // defaults.
        if (!srt.enabled)
            return {QStringLiteral("SRT configured."), configured};
        if (!_status.isEmpty())
            return {_status};
        return {QStringLiteral("SRT (") + srt.mode + QStringLiteral("): ") + srt.address(), flips};
    }
    if (proto == QLatin1String("camera")) {
        const auto camera = _cfg.camera();
        // Either the id or the name is enough; a camera known only by its id is shown as "Local
        // video input" in the summary.
        if (camera.device_id.isEmpty() && camera.name.isEmpty())
            return {QStringLiteral("Select local video device.")};
        if (!_status.isEmpty())
            return {_status};
        return {QStringLiteral("Device: ")
                    + (camera.name.isEmpty() ? QStringLiteral("Local video input") : camera.name),
                flips};
    }
    // Reached for an empty or unknown protocol; the name is shown in lower case, as
    // active_protocol() returns it.
    return {QStringLiteral("Protocol: ") + (proto.isEmpty() ? QStringLiteral("none") : proto),
            QStringLiteral("Not implemented yet.")};
}

}  // namespace video
