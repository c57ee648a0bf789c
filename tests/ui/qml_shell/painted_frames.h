#pragma once

// Fixtures for the painted video items: colour-banded frames, painting an
// item into an image, and a shown window whose grab renders synchronously.

#include <QImage>
#include <QPainter>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QQuickWindow>
#include <QTest>
#include <functional>
#include <memory>

namespace painted_frames {

inline const QColor BG(0x09, 0x0d, 0x14);
inline const QColor UNPAINTED(255, 0, 255);
inline const QColor RED(255, 0, 0);
inline const QColor GREEN(0, 255, 0);
inline const QColor BLUE(0, 0, 255);
inline const QColor YELLOW(255, 255, 0);

// Top left red, top right green, bottom left blue, bottom right yellow.
inline QImage quadrant_frame(int w, int h)
{
    QImage frame(w, h, QImage::Format_RGB32);
    QPainter p(&frame);
    p.fillRect(0, 0, w / 2, h / 2, RED);
    p.fillRect(w / 2, 0, w - w / 2, h / 2, GREEN);
    p.fillRect(0, h / 2, w / 2, h - h / 2, BLUE);
    p.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, YELLOW);
    return frame;
}

// Paints the item at `size` into an image of the same size (or of
// `image_size`), which starts out UNPAINTED.
inline QImage paint_item(QQuickPaintedItem& item, QSizeF size, QSize image_size = QSize())
{
    item.setSize(size);
    if (!image_size.isValid())
        image_size = size.toSize();
    QImage out(image_size, QImage::Format_RGB32);
    out.fill(UNPAINTED);
    QPainter painter(&out);
    item.paint(&painter);
    return out;
}

// What `paint` leaves in an image that starts out UNPAINTED, through a
// painter with the given transform and antialiasing.
inline QImage paint_through(const QTransform& transform, bool antialiasing,
                            const std::function<void(QPainter&)>& paint)
{
    QImage out(420, 320, QImage::Format_RGB32);
    out.fill(UNPAINTED);
    QPainter p(&out);
    p.setTransform(transform);
    p.setRenderHint(QPainter::Antialiasing, antialiasing);
    paint(p);
    return out;
}

inline bool only_colour(const QImage& image, const QColor& colour)
{
    const QRgb want = colour.rgb();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != want)
                return false;
    return true;
}

struct Probe {
    QPoint at;
    QColor colour;
};
using Probes = QList<Probe>;

// The first probe whose pixel differs, described; empty when all match.
inline QString mismatch(const QImage& image, const Probes& probes)
{
    for (const Probe& probe : probes) {
        const QColor got = image.pixelColor(probe.at);
        if (got.rgb() != probe.colour.rgb())
            return QStringLiteral("at (%1, %2): got %3, want %4")
                .arg(probe.at.x())
                .arg(probe.at.y())
                .arg(got.name(), probe.colour.name());
    }
    return QString();
}

template <class Item>
struct Counting : Item {
    int paints = 0;
    void paint(QPainter* painter) override
    {
        ++paints;
        Item::paint(painter);
    }
};

// A shown window holding one item over its whole area.
template <class Item>
struct ShownItem {
    QQuickWindow window;
    Counting<Item>* item = nullptr;

    explicit ShownItem(QSize size = QSize(200, 100))
    {
        window.resize(size);
        item = new Counting<Item>;
        item->setParentItem(window.contentItem());
        item->setSize(size);
    }
    bool show()
    {
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }
    // Renders now: a painted item repaints only when it asked for it.
    QImage grab() { return window.grabWindow(); }
};

// pushFrame and clearFrame each repaint, also when nothing changes, and the
// item keeps its own copy of a pushed frame.
template <class Item>
void check_frames_and_clears_repaint()
{
    ShownItem<Item> shown(QSize(200, 100));
    QVERIFY(shown.show());
    shown.grab();
    Counting<Item>& item = *shown.item;

    QImage frame = quadrant_frame(200, 100);
    int paints = item.paints;
    item.pushFrame(frame);
    QImage out = shown.grab();
    QCOMPARE(item.paints, ++paints);
    QCOMPARE(out.pixelColor(50, 25), RED);

    frame.fill(GREEN);
    item.update();
    QCOMPARE(shown.grab().pixelColor(50, 25), RED);
    paints = item.paints;

    item.clearFrame();
    out = shown.grab();
    QCOMPARE(item.paints, ++paints);
    QCOMPARE(out.pixelColor(50, 25), BG);

    item.clearFrame();  // also when there is nothing to clear
    shown.grab();
    QCOMPARE(item.paints, ++paints);

    item.pushFrame(frame);
    item.pushFrame(QImage());  // a null frame clears
    out = shown.grab();
    QCOMPARE(item.paints, ++paints);
    QCOMPARE(out.pixelColor(50, 25), BG);
    item.pushFrame(QImage());
    shown.grab();
    QCOMPARE(item.paints, ++paints);
}

}  // namespace painted_frames
