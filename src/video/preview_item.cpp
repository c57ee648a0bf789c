/*
 * Draws the latest video frame, mirrored on request, centred and scaled to fit, over a plain
 * background. pushFrame, clearFrame and the flip setters only store state and schedule a repaint;
 * paint later turns that state into pixels. It works out the picture's rectangle, has
 * fill_video_background cover the rest, then draws the picture, so the fill has to come first.
 */
#include "video/preview_item.h"

#include <QPainter>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>

namespace video {

void fill_video_background(QPainter* painter, const QRectF& bounds, const QImage& frame,
                           const QRectF& covered)
{
    // Filling under the picture too would double the cost of a frame painted
    // at its own size. Pixels wholly inside an opaque frame's picture are
    // overwritten whatever the filter or edge antialiasing, so only those are
    // left out, less one pixel of margin, and only where device pixels are
    // item pixels shifted.
    const QTransform device = painter->deviceTransform();
    // Comparisons with NaN are false, so the empty-size test further down could not be relied on
    // to catch a NaN edge.
    const bool finite = qIsFinite(covered.x()) && qIsFinite(covered.y()) && qIsFinite(covered.width())
        && qIsFinite(covered.height());
    const bool skip_inside = !frame.isNull() && !frame.hasAlphaChannel() && finite && !covered.isEmpty()
        && device.type() <= QTransform::TxTranslate && painter->opacity() >= 1.0
        && painter->compositionMode() == QPainter::CompositionMode_SourceOver;
    if (!skip_inside) {
        painter->fillRect(bounds, VIDEO_BACKGROUND);
        return;
    }
    // Rounding must happen in device pixels, since a fractional shift moves the pixel grid. With
    // covered from x 10.3 to 50.7 and a shift of 0.5, the device edges are 10.8 and 51.2, so 12 to
    // 50 is skipped, which is 11.5 to 49.5 in item coordinates.
    const QRectF on_device = covered.translated(device.dx(), device.dy());
    const double left = std::ceil(on_device.left()) + 1;
    const double top = std::ceil(on_device.top()) + 1;
    const double right = std::floor(on_device.right()) - 1;
    const double bottom = std::floor(on_device.bottom()) - 1;
    const QRectF inside = QRectF(QPointF(left, top), QPointF(right, bottom))
                              .translated(-device.dx(), -device.dy())
                              .intersected(bounds);
    // A picture only a few pixels wide, or one outside bounds, leaves nothing to skip.
    if (inside.width() <= 0 || inside.height() <= 0) {
        painter->fillRect(bounds, VIDEO_BACKGROUND);
        return;
    }
    // Four strips surround the hole: top and bottom at full width, left and right only between
    // them. For a 640x480 item with a 640x360 picture at y 60, the hole is x 1 to 639 and y 61 to
    // 419.
    painter->fillRect(QRectF(QPointF(bounds.left(), bounds.top()), QPointF(bounds.right(), inside.top())),
                      VIDEO_BACKGROUND);
    painter->fillRect(QRectF(QPointF(bounds.left(), inside.bottom()), QPointF(bounds.right(), bounds.bottom())),
                      VIDEO_BACKGROUND);
    painter->fillRect(QRectF(QPointF(bounds.left(), inside.top()), QPointF(inside.left(), inside.bottom())),
                      VIDEO_BACKGROUND);
    painter->fillRect(QRectF(QPointF(inside.right(), inside.top()), QPointF(bounds.right(), inside.bottom())),
                      VIDEO_BACKGROUND);
}

VideoPreviewItem::VideoPreviewItem(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setRenderTarget(QQuickPaintedItem::Image);
    // Opaque painting means Qt does not clear the surface first, so each path through paint has to
    // cover the whole item, the early returns included.
    setOpaquePainting(true);
    connect(this, &QQuickItem::windowChanged, this, &VideoPreviewItem::_on_window_changed);
}

void VideoPreviewItem::setFlipH(bool value)
{
    if (value == _flip_h)
        return;
    _flip_h = value;
    emit _flipChanged();
    update();
}

void VideoPreviewItem::setFlipV(bool value)
{
    if (value == _flip_v)
        return;
    _flip_v = value;
    emit _flipChanged();
    update();
}

void VideoPreviewItem::pushFrame(const QImage& image)
{
    // Copying a QImage shares its pixels. If the image wraps an external buffer, that buffer must
    // outlive its use here.
    _frame = image.isNull() ? QImage() : image;
    update();
}

void VideoPreviewItem::clearFrame()
{
    _frame = QImage();
    update();
}

void VideoPreviewItem::_on_window_changed(QQuickWindow* window)
{
    if (!window)
        return;
    // Not unique: placing the item in the same window again adds a connection,
    // which costs at most a coalesced repaint.
    connect(window, &QQuickWindow::sceneGraphInitialized, this, &QQuickItem::update);
}

void VideoPreviewItem::paint(QPainter* painter)
{
    const QRectF bounds(0.0, 0.0, width(), height());
    if (_frame.isNull() || bounds.width() <= 0 || bounds.height() <= 0) {
        fill_video_background(painter, bounds, QImage(), QRectF());
        return;
    }

    // _frame itself stays unmirrored, so changing a flag later starts from the original picture.
    const QImage frame = (_flip_h || _flip_v) ? _frame.mirrored(_flip_h, _flip_v) : _frame;
    const int fw = frame.width();
    const int fh = frame.height();
    if (fw <= 0 || fh <= 0) {
        fill_video_background(painter, bounds, QImage(), QRectF());
        return;
    }

    // The smaller ratio makes both sides fit. A 1920x1080 frame in an 800x600 item gets min(0.417,
    // 0.556), so it is drawn 800x450 with 75 left free above and below.
    const double scale = std::min(bounds.width() / fw, bounds.height() / fh);
    const double tw = fw * scale;
    const double th = fh * scale;
    const QRectF target(bounds.x() + (bounds.width() - tw) / 2.0,
                        bounds.y() + (bounds.height() - th) / 2.0, tw, th);
    const QRectF source(0, 0, fw, fh);

    fill_video_background(painter, bounds, frame, target);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter->drawImage(target, frame, source);
}

}  // namespace video
