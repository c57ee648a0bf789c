/*
 * Holds one frame with its flips and crop, and draws them on request. Writers store the new state,
 * signal it and call update(), which only schedules a repaint; paint later works out all geometry
 * afresh from the stored values and the item's current size.
 */
#include "ui/qml_shell/video_tile.h"

#include <QPainter>

#include "video/preview_item.h"

namespace ui::qml_shell {

HomeVideoTile::HomeVideoTile(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setRenderTarget(QQuickPaintedItem::Image);
    // Opaque painting turns off blending with what lies behind, so paint must cover the whole
    // item; its early exits therefore still fill the background.
    setOpaquePainting(true);
}

void HomeVideoTile::setFlipH(bool value)
{
    if (value == _flip_h)
        return;
    _flip_h = value;
    emit _flipChanged();
    update();
}

void HomeVideoTile::setFlipV(bool value)
{
    if (value == _flip_v)
        return;
    _flip_v = value;
    emit _flipChanged();
    update();
}

void HomeVideoTile::setSourceCrop(const QRectF& crop)
{
    if (crop == _source_crop)
        return;
    _source_crop = crop;
    emit _sourceCropChanged();
    update();
}

void HomeVideoTile::pushFrame(const QImage& image)
{
    _set_frame(image.isNull() ? QImage() : image);
}

void HomeVideoTile::clearFrame()
{
    _set_frame(QImage());
}

void HomeVideoTile::_set_frame(const QImage& frame)
{
    // The old size is taken before the assignment, so a stream of equally sized frames signals
    // once, while the repaint is requested for each.
    const QSize before = _frame.size();
    _frame = frame;
    if (_frame.size() != before)
        emit _frameSizeChanged();
    update();
}

void HomeVideoTile::paint(QPainter* painter)
{
    const double W = width();
    const double H = height();
    const QRectF bounds(0.0, 0.0, W, H);
    const auto background_only = [&] { video::fill_video_background(painter, bounds, QImage(), QRectF()); };

    if (_frame.isNull() || W <= 0 || H <= 0)
        return background_only();

    // Mirroring first makes the crop refer to the picture as seen: with flipH, a crop of x 0 to
    // 0.5 takes the right half of the stored frame.
    const QImage frame = (_flip_h || _flip_v) ? _frame.mirrored(_flip_h, _flip_v) : _frame;
    const int fw = frame.width();
    const int fh = frame.height();
    if (fw <= 0 || fh <= 0)
        return background_only();

    const QRectF sc = _source_crop;
    const QRectF src(sc.x() * fw, sc.y() * fh, sc.width() * fw, sc.height() * fh);
    if (src.width() <= 0 || src.height() <= 0)
        return background_only();

    // The whole frame is fitted, width first; the crop keeps its place in it.
    const double full_aspect = double(fw) / double(fh);
    // A 1920x1080 frame in an 800x800 item gives 800x450 at y 175. In an 800x300 item the height
    // 450 is too large, so it becomes about 533x300.
    double full_w = W;
    double full_h = full_w / full_aspect;
    if (full_h > H) {
        full_h = H;
        full_w = full_h * full_aspect;
    }
    const double full_x = 0 + (W - full_w) * 0.5;
    const double full_y = 0 + (H - full_h) * 0.5;
    // In the 800x800 case, a crop of (0.5, 0, 0.5, 1) lands at (400, 175) with size 400x450.
    const QRectF dst(full_x + sc.x() * full_w, full_y + sc.y() * full_h, sc.width() * full_w,
                     sc.height() * full_h);

    // The picture covers dst only when the painter need not clip src to the
    // frame (its clipping arithmetic can overflow, and NaN fails every
    // test here); otherwise the whole item is filled first.
    const bool src_in_frame = src.left() >= 0 && src.top() >= 0 && src.right() <= fw && src.bottom() <= fh;
    video::fill_video_background(painter, bounds, frame, src_in_frame ? dst : QRectF());
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter->drawImage(dst, frame, src);
}

}  // namespace ui::qml_shell
