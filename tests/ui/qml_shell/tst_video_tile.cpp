/*
 * Checks the pixels a video tile paints, and the signals and repaints its changes cause. The
 * geometry and background tests paint a four-colour frame into an image and probe its colours,
 * with data rows giving frame, crop and the like. Another test compares the tile's painting pixel
 * for pixel with a plain fill-then-draw reference. The remaining ones watch signals and repaints
 * while properties and frames change. The test class keeps no tile of its own, so nothing passes
 * from one test or data row to the next.
 */
#include <QSignalSpy>
#include <QTest>
#include <limits>

#include "ui/qml_shell/painted_frames.h"
#include "ui/qml_shell/video_tile.h"

using namespace painted_frames;
using ui::qml_shell::HomeVideoTile;

// QTest::addColumn and QFETCH carry the probe lists as a meta-type. The macro must stand at global
// scope, with the full type name, because it specialises a template of the global namespace.
Q_DECLARE_METATYPE(painted_frames::Probes)

class TestVideoTile : public QObject {
    Q_OBJECT

private slots:
    void places_the_crop_in_the_fitted_frame_data();
    void places_the_crop_in_the_fitted_frame();
    void shows_only_background_without_a_usable_picture_data();
    void shows_only_background_without_a_usable_picture();
    void empty_item_draws_nothing();
    void frame_size_follows_the_frame_held();
    void paints_like_filling_everything_first_data();
    void paints_like_filling_everything_first();
    void writable_properties_signal_and_repaint_on_change_only();
    void frames_and_clears_repaint();
};

void TestVideoTile::places_the_crop_in_the_fitted_frame_data()
{
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSizeF>("item");
    QTest::addColumn<bool>("flipH");
    QTest::addColumn<bool>("flipV");
    QTest::addColumn<QRectF>("crop");
    QTest::addColumn<Probes>("probes");

    const QRectF whole(0, 0, 1, 1);
    // 200 x 100 in 400 x 300 fits at (0, 50, 400, 200).
    QTest::newRow("wide frame, bands above and below")
        << QSize(200, 100) << QSizeF(400, 300) << false << false << whole
        << Probes{{{200, 25}, BG}, {{200, 275}, BG}, {{100, 100}, RED}, {{300, 100}, GREEN},
                  {{100, 200}, BLUE}, {{300, 200}, YELLOW}, {{2, 52}, RED}, {{397, 247}, YELLOW}};
    // Width first gives 800 high, so height wins: (125, 0, 150, 300).
    QTest::newRow("tall frame, bands left and right")
        << QSize(100, 200) << QSizeF(400, 300) << false << false << whole
        << Probes{{{60, 150}, BG}, {{340, 150}, BG}, {{150, 75}, RED}, {{250, 75}, GREEN},
                  {{150, 225}, BLUE}, {{250, 225}, YELLOW}};
    // 200 x 150 and 400 x 300 are both 4:3, so the scale is 2 and no band is left. The probes sit
    // on the outermost pixels, where a band of even one pixel would show.
    QTest::newRow("equal aspect fills the item")
        << QSize(200, 150) << QSizeF(400, 300) << false << false << whole
        << Probes{{{0, 0}, RED}, {{399, 0}, GREEN}, {{0, 299}, BLUE}, {{399, 299}, YELLOW}};
    // src (50, 50, 100, 50) lands at (100, 150, 200, 100), not enlarged.
    QTest::newRow("crop keeps its place")
        << QSize(200, 100) << QSizeF(400, 300) << false << false << QRectF(0.25, 0.5, 0.5, 0.5)
        << Probes{{{150, 200}, BLUE}, {{250, 200}, YELLOW}, {{50, 200}, BG}, {{350, 200}, BG},
                  {{200, 100}, BG}, {{200, 275}, BG}};
    // The crop is taken in the mirrored picture: its right half is the
    // frame's left half, mirrored.
    QTest::newRow("mirror before crop")
        << QSize(200, 100) << QSizeF(400, 300) << true << false << QRectF(0.5, 0, 0.5, 1)
        << Probes{{{300, 100}, RED}, {{300, 200}, BLUE}, {{100, 100}, BG}, {{100, 200}, BG}};
    QTest::newRow("flip vertical")
        << QSize(200, 100) << QSizeF(400, 300) << false << true << whole
        << Probes{{{100, 100}, BLUE}, {{300, 100}, YELLOW}, {{100, 200}, RED}, {{300, 200}, GREEN}};
    QTest::newRow("both flips turn by 180 degrees")
        << QSize(200, 100) << QSizeF(400, 300) << true << true << whole
        << Probes{{{100, 100}, YELLOW}, {{300, 100}, BLUE}, {{100, 200}, GREEN}, {{300, 200}, RED}};
    // Only the part inside the frame is drawn, where it lies in the fitted
    // frame: x 0..100 of the item.
    QTest::newRow("crop beyond the frame")
        << QSize(200, 100) << QSizeF(400, 300) << false << false << QRectF(-0.25, 0, 0.5, 1)
        << Probes{{{50, 100}, RED}, {{50, 200}, BLUE}, {{150, 100}, BG}, {{300, 200}, BG},
                  {{50, 25}, BG}};
}

void TestVideoTile::places_the_crop_in_the_fitted_frame()
{
    QFETCH(QSize, frame);
    QFETCH(QSizeF, item);
    QFETCH(bool, flipH);
    QFETCH(bool, flipV);
    QFETCH(QRectF, crop);
    QFETCH(Probes, probes);

    HomeVideoTile tile;
    tile.setFlipH(flipH);
    tile.setFlipV(flipV);
    tile.setSourceCrop(crop);
    tile.pushFrame(quadrant_frame(frame.width(), frame.height()));
    const QImage out = paint_item(tile, item);
    QCOMPARE(mismatch(out, probes), QString());
}

void TestVideoTile::shows_only_background_without_a_usable_picture_data()
{
    QTest::addColumn<bool>("fresh");
    QTest::addColumn<QImage>("frame");
    QTest::addColumn<QRectF>("crop");
    QTest::addColumn<bool>("clear");

    const QImage frame = quadrant_frame(200, 100);
    QTest::newRow("new tile") << true << QImage() << QRectF(0, 0, 1, 1) << false;
    QTest::newRow("null frame pushed") << false << QImage() << QRectF(0, 0, 1, 1) << false;
    QTest::newRow("cleared") << false << frame << QRectF(0, 0, 1, 1) << true;
    // The frame is good in this row and the next; the crop alone, with no width or a negative
    // height, leaves nothing to draw.
    QTest::newRow("zero crop width") << false << frame << QRectF(0.5, 0, 0, 1) << false;
    QTest::newRow("negative crop height") << false << frame << QRectF(0, 0.5, 1, -0.25) << false;
}

void TestVideoTile::shows_only_background_without_a_usable_picture()
{
    QFETCH(bool, fresh);
    QFETCH(QImage, frame);
    QFETCH(QRectF, crop);
    QFETCH(bool, clear);

    HomeVideoTile tile;
    // The other rows start from a good picture, so a tile that just ignored the null frame would
    // still show its quadrants and fail.
    if (!fresh) {
        tile.pushFrame(quadrant_frame(200, 100));
        tile.pushFrame(frame);  // a null image clears the one before
    }
    tile.setSourceCrop(crop);
    if (clear)
        tile.clearFrame();
    // The fitted picture would cover y 50 to 250 here, so any remains of it break the single
    // colour.
    QVERIFY(only_colour(paint_item(tile, QSizeF(400, 300)), BG));
    // The crop survives frames and clears.
    QCOMPARE(tile.sourceCrop(), crop);
}

void TestVideoTile::empty_item_draws_nothing()
{
    HomeVideoTile tile;
    tile.pushFrame(quadrant_frame(200, 100));
    // Not even the background may be painted when a side is zero; the next line asks the same for
    // a negative height. The 20 x 20 canvas is given apart from the item size, so there are pixels
    // to inspect.
    QVERIFY(only_colour(paint_item(tile, QSizeF(0, 50), QSize(20, 20)), UNPAINTED));
    QVERIFY(only_colour(paint_item(tile, QSizeF(50, -3), QSize(20, 20)), UNPAINTED));
}

void TestVideoTile::frame_size_follows_the_frame_held()
{
    HomeVideoTile tile;
    QSignalSpy changed(&tile, &HomeVideoTile::_frameSizeChanged);
    QCOMPARE(tile.frameSize(), QSize(0, 0));
    tile.pushFrame(quadrant_frame(200, 100));
    QCOMPARE(tile.frameSize(), QSize(200, 100));
    tile.pushFrame(quadrant_frame(200, 100));  // same size: no signal
    tile.pushFrame(quadrant_frame(64, 48));
    QCOMPARE(tile.frameSize(), QSize(64, 48));
    tile.pushFrame(QImage());
    QCOMPARE(tile.frameSize(), QSize(0, 0));
    tile.pushFrame(quadrant_frame(64, 48));
    tile.clearFrame();
    QCOMPARE(tile.frameSize(), QSize(0, 0));
    // The five changes are to 200 x 100, to 64 x 48, to 0 x 0 by the null frame, back to 64 x 48,
    // and to 0 x 0 by clearFrame. The repeated 200 x 100 adds none.
    QCOMPARE(changed.count(), 5);
}

// The background is not filled under an opaque picture; the pixels must be
// those of filling the whole item first, at fractional places too.
void TestVideoTile::paints_like_filling_everything_first_data()
{
    QTest::addColumn<QSizeF>("item");
    QTest::addColumn<QRectF>("crop");
    QTest::addColumn<QTransform>("transform");
    QTest::addColumn<bool>("antialiasing");
    QTest::addColumn<bool>("alpha");

    // These fractions put the edges between pixels: in an item 401.5 wide the crop starts at x =
    // 0.13 * 401.5 = 52.195, and in the 333 wide frame at 43.29.
    const QRectF crop(0.13, 0.21, 0.61, 0.55);
    QTest::newRow("fractional item") << QSizeF(401.5, 299.25) << QRectF(0, 0, 1, 1) << QTransform() << false << false;
    QTest::newRow("fractional crop") << QSizeF(401.5, 299.25) << crop << QTransform() << false << false;
    // The crop spans x -0.3 to 0.6 and y 0.7 to 1.3, so it runs over the left and bottom edges of
    // the frame, and the overhang must stay background.
    QTest::newRow("crop beyond the frame")
        << QSizeF(380, 240) << QRectF(-0.3, 0.7, 0.9, 0.6) << QTransform() << false << false;
    QTest::newRow("shifted painter")
        << QSizeF(400, 300) << crop << QTransform::fromTranslate(0.5, 0.25) << false << false;
    // With antialiasing an edge pixel is a blend, so the background has to be there beneath the
    // picture's fractional edges.
    QTest::newRow("antialiased") << QSizeF(401.5, 299.25) << crop << QTransform() << true << false;
    // The item becomes 375 x 285 device pixels, so rounding done in item coordinates could land on
    // the wrong pixels.
    QTest::newRow("scaled painter")
        << QSizeF(250, 190) << crop << QTransform::fromScale(1.5, 1.5) << false << false;
    QTest::newRow("frame with alpha") << QSizeF(401.5, 299.25) << crop << QTransform() << false << true;
    // Where the painter draws nothing, nothing may be left unfilled.
    QTest::newRow("crop with NaN")
        << QSizeF(400, 300) << QRectF(std::numeric_limits<double>::quiet_NaN(), 0, 0.5, 1) << QTransform() << false
        << false;
    QTest::newRow("crop too large for the painter")
        << QSizeF(400, 300) << QRectF(-1e300, 0, 2e300, 1) << QTransform() << false << false;
}

void TestVideoTile::paints_like_filling_everything_first()
{
    QFETCH(QSizeF, item);
    QFETCH(QRectF, crop);
    QFETCH(QTransform, transform);
    QFETCH(bool, antialiasing);
    QFETCH(bool, alpha);

    QImage frame = quadrant_frame(333, 177).convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (alpha)
        frame.setPixelColor(10, 10, QColor(255, 255, 255, 100));

    HomeVideoTile tile;
    // paint is called directly below, without a window, so the item must be given its size here.
    tile.setSize(item);
    tile.setSourceCrop(crop);
    tile.pushFrame(frame);

    // Both images go through the same helper with the same transform and hint, so a difference can
    // only come from the drawing inside the lambdas.
    const QImage painted = paint_through(transform, antialiasing, [&](QPainter& p) { tile.paint(&p); });
    const QImage reference = paint_through(transform, antialiasing, [&](QPainter& p) {
        const double W = item.width(), H = item.height();
        const double aspect = 333.0 / 177.0;
        // The frame is fitted by width first, then by height if that is too tall. For 400 x 300,
        // 400 / (333 / 177) is about 212.6, which fits, so y starts near 43.7.
        double full_w = W, full_h = W / aspect;
        if (full_h > H) {
            full_h = H;
            full_w = H * aspect;
        }
        const double x = (W - full_w) / 2, y = (H - full_h) / 2;
        p.fillRect(QRectF(0, 0, W, H), BG);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(QRectF(x + crop.x() * full_w, y + crop.y() * full_h, crop.width() * full_w,
                           crop.height() * full_h),
                    frame, QRectF(crop.x() * 333, crop.y() * 177, crop.width() * 333, crop.height() * 177));
    });
    // Equality is exact, with no tolerance, so a single pixel off by one colour step fails.
    QVERIFY(painted == reference);
}

void TestVideoTile::writable_properties_signal_and_repaint_on_change_only()
{
    ShownItem<HomeVideoTile> shown;
    QVERIFY(shown.show());
    auto* tile = shown.item;
    // Gets the first paint over with, so the counts in the loop come from the writes alone.
    shown.grab();
    QSignalSpy flips(tile, &HomeVideoTile::_flipChanged);
    QSignalSpy crops(tile, &HomeVideoTile::_sourceCropChanged);
    // QML reads the property again when notified: it must be stored by then.
    const char* writing = nullptr;
    QVariant seen;
    // Captures by reference, so one slot serves both signals: it reads whichever property the loop
    // has named in writing before the write.
    const auto read_back = [&] { seen = tile->property(writing); };
    connect(tile, &HomeVideoTile::_flipChanged, tile, read_back);
    connect(tile, &HomeVideoTile::_sourceCropChanged, tile, read_back);

    struct Write {
        const char* name;
        QVariant value;
        int flip_signals;
        int crop_signals;
    };
    // The order matters: all rows act on one tile, each from the state the row before left. The
    // first false values and the 0, 0, 1, 1 crop equal the defaults, and a repeated value is no
    // change either.
    const Write writes[] = {
        {"flipH", false, 0, 0},
        {"flipH", true, 1, 0},
        {"flipH", true, 0, 0},
        {"flipV", false, 0, 0},
        {"flipV", true, 1, 0},
        {"sourceCrop", QRectF(0, 0, 1, 1), 0, 0},
        {"sourceCrop", QRectF(-0.5, 1.5, -2, 0), 0, 1},  // stored unchecked
        {"sourceCrop", QRectF(-0.5, 1.5, -2, 0), 0, 0},
    };
    for (const Write& write : writes) {
        const int paints_before = shown.item->paints;
        flips.clear();
        crops.clear();
        writing = write.name;
        // An invalid value marks that no signal came; without the reset the value from an earlier
        // row could pass for this one.
        seen = QVariant();
        QVERIFY(tile->setProperty(write.name, write.value));
        // Grabbing lets a requested repaint happen before the paint count is read.
        shown.grab();
        const QByteArray what = QByteArray(write.name) + " = " + write.value.toString().toUtf8();
        QVERIFY2(flips.size() == write.flip_signals, what);
        QVERIFY2(crops.size() == write.crop_signals, what);
        const bool changed = write.flip_signals + write.crop_signals > 0;
        QVERIFY2(shown.item->paints == paints_before + (changed ? 1 : 0), what);
        QVERIFY2(seen == (changed ? write.value : QVariant()), what);
        QCOMPARE(tile->property(write.name), write.value);
    }
}

void TestVideoTile::frames_and_clears_repaint()
{
    check_frames_and_clears_repaint<HomeVideoTile>();
}

QTEST_MAIN(TestVideoTile)
#include "tst_video_tile.moc"
