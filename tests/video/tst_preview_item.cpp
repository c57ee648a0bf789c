/*
 * Paints VideoPreviewItem objects with the quadrant_frame() test picture and compares the pixels
 * with expected colours. Most tests paint straight into a QImage, so they need no window; those
 * about repainting show the item in a window and grab it, because a grab is what carries out a
 * pending repaint. Each function ending in _data fills a table, and Qt Test runs the function of
 * the same name once per row. Rows with probes list points and the colour expected there.
 */
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <limits>

#include "ui/qml_shell/painted_frames.h"
#include "video/preview_item.h"

using namespace painted_frames;
using video::VideoPreviewItem;

// The test tables hold their cells as QVariant, so a Probes column needs this registration before
// addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(painted_frames::Probes)

class TestPreviewItem : public QObject {
    Q_OBJECT

private slots:
    void fits_the_whole_frame_data();
    void fits_the_whole_frame();
    void shows_only_background_without_a_frame_data();
    void shows_only_background_without_a_frame();
    void empty_item_draws_nothing();
    void paints_like_filling_everything_first_data();
    void paints_like_filling_everything_first();
    void background_fill_covers_what_no_picture_covers();
    void flips_signal_and_repaint_on_change_only();
    void frames_and_clears_repaint();
    void repaints_when_the_scene_graph_is_initialised();
    void frame_pushed_before_the_window_is_drawn_once_shown();
};

void TestPreviewItem::fits_the_whole_frame_data()
{
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("item");
    QTest::addColumn<bool>("flipH");
    QTest::addColumn<bool>("flipV");
    // The unflipped rows show the picture's layout: red top left, green top right, blue bottom
    // left, yellow bottom right. Probes close to an edge pin the picture's place to about a pixel.
    QTest::addColumn<Probes>("probes");

    // Scale 0.833: 533.33 x 400 at x 133.33, bars left and right.
    QTest::newRow("bars left and right")
        << QSize(640, 480) << QSize(800, 400) << false << false
        << Probes{{{60, 200}, BG}, {{740, 200}, BG}, {{135, 2}, RED}, {{664, 2}, GREEN},
                  {{135, 397}, BLUE}, {{664, 397}, YELLOW}, {{131, 200}, BG}, {{668, 200}, BG}};
    // Scale 1: 640 x 480 at y 240, bars above and below.
    QTest::newRow("bars above and below")
        << QSize(640, 480) << QSize(640, 960) << false << false
        << Probes{{{320, 120}, BG}, {{320, 840}, BG}, {{160, 360}, RED}, {{480, 600}, YELLOW},
                  {{0, 240}, RED}, {{639, 719}, YELLOW}, {{0, 239}, BG}, {{639, 720}, BG}};
    // Both ratios are 5 (800/160 and 600/120), so no bars remain and the item's outermost pixels
    // already belong to the picture.
    QTest::newRow("small frame enlarged to cover")
        << QSize(160, 120) << QSize(800, 600) << false << false
        << Probes{{{0, 0}, RED}, {{799, 0}, GREEN}, {{0, 599}, BLUE}, {{799, 599}, YELLOW}};
    // 400 x 225 at y 87.5.
    QTest::newRow("large frame reduced")
        << QSize(1920, 1080) << QSize(400, 400) << false << false
        << Probes{{{200, 40}, BG}, {{200, 360}, BG}, {{100, 150}, RED}, {{300, 250}, YELLOW},
                  {{200, 86}, BG}, {{200, 313}, BG}};
    // Frame and item have the same size in the flip rows, so the scale is 1 and a wrong colour can
    // come from the flip alone. Here left and right change places: red moves from x 160 to x 480.
    QTest::newRow("flip horizontal")
        << QSize(640, 480) << QSize(640, 480) << true << false
        << Probes{{{160, 120}, GREEN}, {{480, 120}, RED}, {{160, 360}, YELLOW}, {{480, 360}, BLUE}};
    QTest::newRow("flip vertical")
        << QSize(640, 480) << QSize(640, 480) << false << true
        << Probes{{{160, 120}, BLUE}, {{480, 120}, YELLOW}, {{160, 360}, RED}, {{480, 360}, GREEN}};
    QTest::newRow("both flips turn by 180 degrees")
        << QSize(640, 480) << QSize(640, 480) << true << true
        << Probes{{{160, 120}, YELLOW}, {{480, 120}, BLUE}, {{160, 360}, GREEN}, {{480, 360}, RED}};
}

void TestPreviewItem::fits_the_whole_frame()
{
    QFETCH(QSize, frame);
    QFETCH(QSize, item);
    QFETCH(bool, flipH);
    QFETCH(bool, flipV);
    QFETCH(Probes, probes);

    VideoPreviewItem preview;
    preview.setFlipH(flipH);
    preview.setFlipV(flipV);
    preview.pushFrame(quadrant_frame(frame.width(), frame.height()));
    // An empty text means that all probes agree. Comparing texts instead of a bool puts the
    // description of the mismatch into the test output.
    QCOMPARE(mismatch(paint_item(preview, QSizeF(item)), probes), QString());
}

void TestPreviewItem::shows_only_background_without_a_frame_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("new item") << 0;
    QTest::newRow("null frame pushed") << 1;
    QTest::newRow("cleared") << 2;
}

void TestPreviewItem::shows_only_background_without_a_frame()
{
    QFETCH(int, how);
    VideoPreviewItem preview;
    // Cases 1 and 2 start with a real picture, so they show that a null frame or a clear removes
    // what was there before. Case 0 leaves the item as constructed.
    if (how > 0)
        preview.pushFrame(quadrant_frame(64, 48));
    if (how == 1)
        preview.pushFrame(QImage());
    if (how == 2)
        preview.clearFrame();
    QVERIFY(only_colour(paint_item(preview, QSizeF(120, 90)), BG));
}

void TestPreviewItem::empty_item_draws_nothing()
{
    VideoPreviewItem preview;
    preview.pushFrame(quadrant_frame(64, 48));
    // A width of 0 or a negative height leaves no area to paint, not even background. The separate
    // 20 x 20 size provides pixels on which a stray stroke would show.
    QVERIFY(only_colour(paint_item(preview, QSizeF(0, 40), QSize(20, 20)), UNPAINTED));
    QVERIFY(only_colour(paint_item(preview, QSizeF(40, -1), QSize(20, 20)), UNPAINTED));
}

// The background is not filled under an opaque picture; the pixels must be
// those of filling the whole item first.
void TestPreviewItem::paints_like_filling_everything_first_data()
{
    QTest::addColumn<QSizeF>("item");
    QTest::addColumn<QTransform>("transform");
    QTest::addColumn<bool>("flip");

    // The scale is min(401.5/333, 151.25/177) = 0.8545, the picture about 284.6 wide and each bar
    // about 58.5. The picture's edges thus fall inside pixels, where background and picture mix.
    QTest::newRow("fractional bars left and right") << QSizeF(401.5, 151.25) << QTransform() << false;
    // Here the width limits the scale: 203.75/333 = 0.612 gives a height of about 108.3 and bars
    // of about 95.6. This row also flips the picture.
    QTest::newRow("fractional bars above and below") << QSizeF(203.75, 299.5) << QTransform() << true;
    QTest::newRow("shifted painter") << QSizeF(401.5, 151.25) << QTransform::fromTranslate(0.3, 0.7) << false;
    QTest::newRow("scaled painter") << QSizeF(250, 190) << QTransform::fromScale(1.5, 1.5) << false;
}

void TestPreviewItem::paints_like_filling_everything_first()
{
    QFETCH(QSizeF, item);
    QFETCH(QTransform, transform);
    QFETCH(bool, flip);

    const QImage frame = quadrant_frame(333, 177);
    VideoPreviewItem preview;
    // paint() is called directly below and receives nothing but the painter, so the item must have
    // its size beforehand.
    preview.setSize(item);
    preview.setFlipH(flip);
    preview.pushFrame(frame);

    const QImage painted = paint_through(transform, false, [&](QPainter& p) { preview.paint(&p); });
    // The reference takes the plain way: fill the whole item, then draw the centred picture
    // smoothly over it. It uses the same transform as the item, so both images go through the same
    // rounding.
    const QImage reference = paint_through(transform, false, [&](QPainter& p) {
        const double scale = std::min(item.width() / 333, item.height() / 177);
        const QSizeF size(333 * scale, 177 * scale);
        p.fillRect(QRectF(QPointF(), item), BG);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(QRectF(QPointF((item.width() - size.width()) / 2, (item.height() - size.height()) / 2), size),
                    frame.mirrored(flip, false), QRectF(0, 0, 333, 177));
    });
    // The comparison has no tolerance. A seam of one blended pixel between bar and picture is
    // enough to fail.
    QVERIFY(painted == reference);
}

// Whatever place a caller claims for the picture, what it cannot cover is
// filled.
void TestPreviewItem::background_fill_covers_what_no_picture_covers()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const QImage frame = quadrant_frame(64, 48);
    // These places have a NaN, an infinite extent, a negative width or no size at all. None of
    // them describes an area the picture could really cover, so the full 120 x 90 must become
    // background.
    for (const QRectF& covered : {QRectF(nan, 0, 50, 50), QRectF(0, 0, nan, 50), QRectF(-inf, 0, inf, 50),
                                  QRectF(0, 0, inf, 50), QRectF(10, 10, -30, 40), QRectF()}) {
        QImage out(120, 90, QImage::Format_RGB32);
        // Starting from a colour that differs from the background makes any pixel left out of the
        // fill visible.
        out.fill(UNPAINTED);
        QPainter p(&out);
        video::fill_video_background(&p, QRectF(0, 0, 120, 90), frame, covered);
        // The painter has to finish before the image is read.
        p.end();
        QVERIFY2(only_colour(out, BG), qPrintable(QStringLiteral("%1 %2 %3 %4")
                                                      .arg(covered.x())
                                                      .arg(covered.y())
                                                      .arg(covered.width())
                                                      .arg(covered.height())));
    }
}

void TestPreviewItem::flips_signal_and_repaint_on_change_only()
{
    ShownItem<VideoPreviewItem> shown;
    QVERIFY(shown.show());
    // This grab uses up the first paint, so the counts below start from a settled item.
    shown.grab();
    QSignalSpy flips(shown.item, &VideoPreviewItem::_flipChanged);
    // QML reads the property again when notified: it must be stored by then.
    const char* writing = nullptr;
    QVariant seen;
    connect(shown.item, &VideoPreviewItem::_flipChanged, shown.item,
            [&] { seen = shown.item->property(writing); });

    struct Write {
        const char* name;
        bool value;
        bool changes;
    };
    // The rows build on each other, starting with both flips off. The third repeats a value
    // already set and must stay silent; the last turns flipH off while flipV remains on.
    const Write writes[] = {
        {"flipH", false, false}, {"flipH", true, true},  {"flipH", true, false},
        {"flipV", false, false}, {"flipV", true, true},  {"flipH", false, true},
    };
    for (const Write& write : writes) {
        const int paints_before = shown.item->paints;
        flips.clear();
        writing = write.name;
        // An invalid QVariant marks that no signal came. After a change, seen must hold the new
        // value, which fails if the signal is emitted before the value is stored.
        seen = QVariant();
        QVERIFY(shown.item->setProperty(write.name, write.value));
        // The grab carries out a repaint if one was requested. A write without a change requests
        // none, so the paint count stays the same.
        shown.grab();
        const QByteArray what = QByteArray(write.name) + (write.value ? " = true" : " = false");
        QVERIFY2(flips.size() == (write.changes ? 1 : 0), what);
        QVERIFY2(shown.item->paints == paints_before + (write.changes ? 1 : 0), what);
        QVERIFY2(seen == (write.changes ? QVariant(write.value) : QVariant()), what);
        QCOMPARE(shown.item->property(write.name).toBool(), write.value);
    }
}

void TestPreviewItem::frames_and_clears_repaint()
{
    check_frames_and_clears_repaint<VideoPreviewItem>();
}

void TestPreviewItem::repaints_when_the_scene_graph_is_initialised()
{
    ShownItem<VideoPreviewItem> shown;
    QVERIFY(shown.show());
    shown.grab();
    // Counted after the first grab, so paints caused by showing the window are not mistaken for
    // the one expected below.
    const int paints = shown.item->paints;

    // Emitted here on the GUI thread; from the render thread the same
    // connection is queued to the item.
    QVERIFY(QMetaObject::invokeMethod(&shown.window, "sceneGraphInitialized"));
    shown.grab();
    QCOMPARE(shown.item->paints, paints + 1);

    // Without a window there is nothing to connect to.
    QVERIFY(QMetaObject::invokeMethod(shown.item, "_on_window_changed"));
    QVERIFY(QMetaObject::invokeMethod(shown.item, "_on_window_changed", Q_ARG(QQuickWindow*, nullptr)));
}

void TestPreviewItem::frame_pushed_before_the_window_is_drawn_once_shown()
{
    QQuickWindow window;
    window.resize(200, 100);
    VideoPreviewItem preview;
    preview.setSize(QSizeF(200, 100));
    // The frame arrives while the item has no window that could draw it. It must be kept and
    // appear with the first drawing, without a second push.
    preview.pushFrame(quadrant_frame(200, 100));
    preview.setParentItem(window.contentItem());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QImage out = window.grabWindow();
    QCOMPARE(mismatch(out, {{{50, 25}, RED}, {{150, 75}, YELLOW}}), QString());
    // The item lives on the stack, so it is taken out of the scene while the window and its
    // content item still exist.
    preview.setParentItem(nullptr);
}

// The window tests need a GUI application, which this macro creates.
QTEST_MAIN(TestPreviewItem)
#include "tst_preview_item.moc"
