#pragma once

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>

class QQuickWindow;

namespace video {

// What every video surface shows where no picture is.
inline const QColor VIDEO_BACKGROUND{0x09, 0x0d, 0x14};

// Paints bounds in the video background before `frame` is drawn into
// `covered` (item coordinates, fractional). The result is that of filling all
// of bounds: only pixels that an opaque frame overwrites anyway are skipped.
void fill_video_background(QPainter* painter, const QRectF& bounds, const QImage& frame,
                           const QRectF& covered);

// A QML surface that shows the latest pushed frame whole, mirrored on request
// and fitted into the item with its aspect kept, on the video background.
// Frames and flags are written on the GUI thread; paint may run on the render
// thread while the GUI thread waits for the scene-graph sync, so no lock.
class VideoPreviewItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(bool flipH READ flipH WRITE setFlipH NOTIFY _flipChanged)
    Q_PROPERTY(bool flipV READ flipV WRITE setFlipV NOTIFY _flipChanged)

public:
    explicit VideoPreviewItem(QQuickItem* parent = nullptr);

    bool flipH() const { return _flip_h; }
    bool flipV() const { return _flip_v; }
    void setFlipH(bool value);
    void setFlipV(bool value);

    void paint(QPainter* painter) override;

signals:
    void _flipChanged();

public slots:
    void pushFrame(const QImage& image);
    void clearFrame();
    void _on_window_changed(QQuickWindow* window = nullptr);

private:
    QImage _frame;
    bool _flip_h = false;
    bool _flip_v = false;
};

}  // namespace video
