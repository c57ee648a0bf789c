#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QSize>

namespace ui::qml_shell {

// A canvas video tile: paints the part of the latest frame that its source
// crop selects (normalised, taken after mirroring) at the place that part has
// in the whole frame fitted to the item. Frames, flips and crop are written
// on the GUI thread; paint may run on the render thread while the GUI thread
// waits for the scene-graph sync, so no lock.
class HomeVideoTile : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(bool flipH READ flipH WRITE setFlipH NOTIFY _flipChanged)
    Q_PROPERTY(bool flipV READ flipV WRITE setFlipV NOTIFY _flipChanged)
    Q_PROPERTY(QRectF sourceCrop READ sourceCrop WRITE setSourceCrop NOTIFY _sourceCropChanged)
    // The size of the frame held (empty without one), so that a document can
    // keep the tile at the picture's aspect and place things on the picture.
    Q_PROPERTY(QSize frameSize READ frameSize NOTIFY _frameSizeChanged)

public:
    explicit HomeVideoTile(QQuickItem* parent = nullptr);

    bool flipH() const { return _flip_h; }
    bool flipV() const { return _flip_v; }
    QRectF sourceCrop() const { return _source_crop; }
    QSize frameSize() const { return _frame.size(); }
    void setFlipH(bool value);
    void setFlipV(bool value);
    // Stored as written, also outside 0..1 or with a negative size.
    void setSourceCrop(const QRectF& crop);

    void paint(QPainter* painter) override;

signals:
    void _flipChanged();
    void _sourceCropChanged();
    void _frameSizeChanged();

public slots:
    void pushFrame(const QImage& image);
    void clearFrame();

private:
    void _set_frame(const QImage& frame);

    QImage _frame;
    bool _flip_h = false;
    bool _flip_v = false;
    QRectF _source_crop{0.0, 0.0, 1.0, 1.0};
};

}  // namespace ui::qml_shell
