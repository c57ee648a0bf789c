/*
 * Drives a video preview widget through its calls and checks the outcome mainly by grabbing the
 * rendered widget and comparing pixels, next to the timer, status text and rectangles it reports.
 * Pictures reach the preview by two routes: a receiver thread publishes them and a poll timer in
 * the GUI thread takes them, or the test pushes them directly while remote mode is on. Small
 * fixtures show a preview of known size and attach a running receiver, so the expected coordinates
 * can be worked out by hand. A grab is also a paint, so tests take one before reading what
 * painting leaves behind, such as the content rectangle or the reports to an overlay.
 */
#include <QPainter>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "core/json_codec.h"
#include "core/logging.h"
#include "support/test_receiver.h"
#include "video/feed_widget.h"

using video::VideoFeedPreviewWidget;

namespace {

// Written in lower case with six digits because at() returns QColor::name(), which has that form,
// and the two are compared as strings.
const QString BG = QStringLiteral("#090d14");
const QString RED = QStringLiteral("#ff0000");
const QString GREEN = QStringLiteral("#00ff00");
const QString BLUE = QStringLiteral("#0000ff");
const QString YELLOW = QStringLiteral("#ffff00");

// Lifts inherited members into public scope so that tests can call them without going through
// timers and signals, and gives read access to internal state. It changes no behaviour of the
// preview: the one override counts and then passes the event on.
class Probe : public VideoFeedPreviewWidget {
public:
    using VideoFeedPreviewWidget::VideoFeedPreviewWidget;
    using VideoFeedPreviewWidget::_ensure_scaled_frame;
    using VideoFeedPreviewWidget::_on_status;
    using VideoFeedPreviewWidget::_poll_frame;
    using VideoFeedPreviewWidget::_status_lines;

    // Counts paint events delivered, not pictures drawn: it goes up before the base class decides
    // what to paint, so a suspended preview still counts. Tests reset it to zero before the change
    // they watch.
    int paints = 0;
    void paintEvent(QPaintEvent* event) override
    {
        ++paints;
        VideoFeedPreviewWidget::paintEvent(event);
    }

    // Hands out the preview's own timer, so tests can read its state and also spy on timeout() to
    // learn that polling went on.
    QTimer* poll_timer() const { return _frame_poll_timer; }
    qint64 last_seq() const { return _last_seq; }
    double rotation() const { return _rotation_deg; }
    const QImage& scaled_frame() const { return _scaled_frame; }
};

// An overlay that wants to know where the picture lies.
class RectOverlay : public QWidget {
    Q_OBJECT

public:
    // Rectangles in the order they were reported; tests use the first, the last and the count, so
    // nothing is merged or dropped here.
    QList<QRect> told;
    // Q_INVOKABLE puts the method into the meta-object, where it can be found by name. The preview
    // takes a plain QWidget as overlay, so no common interface is needed.
    Q_INVOKABLE void set_content_rect(const QRect& r) { told << r; }
};

// An add-on whose size hint the test chooses, including hints that give no usable size, such as
// (-1, -1) or (0, 0).
class HintedWidget : public QWidget {
public:
    explicit HintedWidget(QSize hint) : hint_(hint) {}
    QSize sizeHint() const override { return hint_; }

private:
    QSize hint_;
};

// JSON written with single quotes, so that the tables stay readable.
core::Value json(const QString& text)
{
    // The replacement touches each single quote in the text, so a table entry cannot hold an
    // apostrophe inside a value.
    const auto v = core::json::parse(QString(text).replace('\'', '"').toStdString());
    // qFatal() ends the process, so a mistyped table entry stops the run here and the dereference
    // below is reached only with a parsed value.
    if (!v)
        qFatal("bad test JSON: %s", qPrintable(text));
    return *v;
}

QImage solid(int w, int h, const QString& colour)
{
    // RGB32 carries no transparency, so the filled colour comes back from a grab unblended.
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(QColor(colour));
    return img;
}

// Red, green / blue, yellow.
QImage quadrants(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Integer halves: for 160 x 90 the right side starts at x 80 and the lower half at y
            // 45. The four colours differ, so any mirroring or crop shows in which colour lands in
            // a corner.
            const bool right = x >= w / 2;
            const bool bottom = y >= h / 2;
            img.setPixel(x, y, QColor(bottom ? (right ? YELLOW : BLUE) : (right ? GREEN : RED)).rgb());
        }
    return img;
}

// Pixels that tell where they came from: red = x, green = y.
QImage coordinates(int w, int h)
{
    // A colour channel holds 0 to 255, so the scheme works for images up to 256 pixels each way;
    // larger positions would wrap around.
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb(x, y, 0));
    return img;
}

QString at(const QImage& img, int x, int y)
{
    // name() leaves out the alpha value, so only the visible colour takes part in a comparison.
    return QColor(img.pixel(x, y)).name();
}

QImage shot(QWidget& w)
{
    // grab() renders at once and works for a hidden widget too, so no event loop or exposed window
    // is needed. Several tests call this only for the paint it causes and ignore the image.
    return w.grab().toImage();
}

// The status lines as a 642 x 362 preview shows them: from x 15, baselines
// 22 pixels apart from y 25, in the text colour on the background.
QImage status_text_as_shown(const QStringList& lines, const QFont& font, const QImage& like)
{
    // Size and format come from the grab, because the two images are later compared as wholes and
    // must agree in both.
    QImage img(like.size(), like.format());
    img.fill(QColor(BG));
    QPainter painter(&img);
    // Render hint, font, pen and positions all have to match what the preview uses: the comparison
    // is pixel for pixel, and a different glyph edge would fail it.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(font);
    painter.setPen(QColor(QStringLiteral("#dbe2ea")));
    for (int i = 0; i < lines.size(); ++i)
        painter.drawText(QPoint(15, 25 + 22 * i), lines.at(i));
    return img;
}

// The area inside the border and its antialiased edge.
QImage inner(const QImage& img)
{
    // Drops three pixels on each side, so a 642 x 362 grab leaves 636 x 356 that hold only
    // background and text.
    return img.copy(3, 3, img.width() - 6, img.height() - 6);
}

// A shown 642 x 362 preview: content area (2, 2) 638 x 358.
struct Shown {
    Probe w;
    Shown()
    {
        w.resize(642, 362);
        w.show();
    }
};

// A shown preview fed by a running receiver of its own.
struct Fed : Shown {
    // As a member of the derived struct it is destroyed before the preview in the base, so in
    // tests that do not detach, the receiver goes away while still attached.
    TestReceiver r;
    Fed()
    {
        r.start();
        w.attach_receiver(&r);
    }
    // Publishes img from the receiver's thread and waits until a poll took it.
    bool feed(const QImage& img)
    {
        // The number has to be read before posting. Read afterwards, it could already include the
        // new frame, and the wait would be for one that never comes. Numbers start at 0 and rise
        // by one per published image, so the first feed waits for 1. The wait runs the event loop,
        // which lets the poll timer fire; it returns false on a timeout. No other frame may be on
        // its way meanwhile.
        const qint64 next = r.peek_frame(0).first + 1;
        r.post_frame(img);
        return QTest::qWaitFor([&] { return w.last_seq() == next; });
    }
};

}  // namespace

// Qt Test runs the private slots as test functions. A slot ending in _data supplies the rows for
// the one named before it, and init() and cleanup() surround each row, so rows share no log
// records.
class TstFeedWidget : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // A fresh handler for each run keeps the records of earlier tests out of the count. The
        // root level is lowered to Debug so that the Info records looked for later are not
        // filtered out.
        memory_ = std::make_shared<core::logging::MemoryHandler>();
        core::logging::Logger::root().set_level(core::logging::Level::Debug);
        core::logging::Logger::root().add_handler(memory_);
    }
    // Runs after a failed test as well; without it the handlers would pile up on the root logger,
    // which outlives the test.
    void cleanup() { core::logging::Logger::root().remove_handler(memory_); }

    // Nothing is attached yet, so the timer must be idle although its interval is set. 33 ms gives
    // about 30 polls a second.
    void new_preview_state()
    {
        Probe w;
        QCOMPARE(w.minimumHeight(), 220);
        QCOMPARE(w._status_lines(), QStringList{"No video feed configured."});
        QVERIFY(!w.poll_timer()->isActive());
        QCOMPARE(w.poll_timer()->interval(), 33);
        QVERIFY(w.display_frame_copy().isNull());
    }

    // --- frames from a receiver thread ------------------------------------

    void polled_frame_is_fitted_and_mirrored_data()
    {
        QTest::addColumn<QString>("cfg");
        QTest::addColumn<QStringList>("corners");  // TL, TR, BL, BR as shown
        QTest::newRow("plain") << "{}" << QStringList{RED, GREEN, BLUE, YELLOW};
        QTest::newRow("flip h") << "{'flip_horizontal':true}" << QStringList{GREEN, RED, YELLOW, BLUE};
        QTest::newRow("flip v") << "{'flip_vertical':1}" << QStringList{BLUE, YELLOW, RED, GREEN};
        // The flags are read by truthiness, not only as booleans: a non-empty string and a
        // non-empty list both switch a flip on, as the number 1 does in the row before.
        QTest::newRow("both") << "{'flip_horizontal':'y','flip_vertical':[1]}"
                              << QStringList{YELLOW, BLUE, GREEN, RED};
    }
    void polled_frame_is_fitted_and_mirrored()
    {
        QFETCH(QString, cfg);
        QFETCH(QStringList, corners);
        Fed s;
        s.w.set_config(json(cfg));
        QVERIFY(s.feed(quadrants(160, 90)));
        // Fitted to 636 x 358 and drawn at (3, 2).
        const QImage img = shot(s.w);
        // The sample points lie in the middle of the four quarters: a quarter of 636 is 159, so x
        // is 3 + 159 = 162 and 3 + 477 = 480. The rows 91 and 270 are found the same way from a
        // height of 358. That keeps them well away from the blended seams between colours.
        QCOMPARE(at(img, 162, 91), corners[0]);
        QCOMPARE(at(img, 480, 91), corners[1]);
        QCOMPARE(at(img, 162, 270), corners[2]);
        QCOMPARE(at(img, 480, 270), corners[3]);
        // The content area covers x 2 to 639 and the picture 3 to 638, which leaves one background
        // column on each side.
        QCOMPARE(at(img, 2, 180), BG);
        QCOMPARE(at(img, 639, 180), BG);
    }

    // No frame is fed between the two colour checks, so the red corner can only come from
    // rebuilding the frame already held. The second configuration also changes the protocol, which
    // must not get in the way of that.
    void changing_flips_rebuilds_the_held_frame_at_once()
    {
        Fed s;
        s.w.set_config(json("{'flip_horizontal':true}"));  // nothing held yet
        QVERIFY(s.feed(quadrants(40, 20)));
        QCOMPARE(at(s.w.display_frame_copy(), 0, 0), GREEN);
        s.w.set_config(json("{'flip_horizontal':false,'protocol':'rtsp'}"));
        QCOMPARE(at(s.w.display_frame_copy(), 0, 0), RED);
    }

    void source_crop_follows_the_mirrored_frame_data()
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        QTest::addColumn<bool>("flip");
        QTest::addColumn<QList<double>>("crop");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("origin");  // source pixel shown at (0, 0); (-1, -1) for a zero band
        // Fractions are given as left, top, right, bottom. Of 100 x 50 pixels, 25 columns go on
        // either side and 5 rows at top and bottom, leaving 50 x 40 that starts at source pixel
        // (25, 5).
        QTest::newRow("worked example") << false << QList<double>{0.25, 0.1, 0.25, 0.1} << QSize(50, 40) << QPoint(25, 5);
        // The crop is cut from the picture as shown, after mirroring. Mirrored column 25 holds
        // source column 99 - 25 = 74; cropping before mirroring would put column 99 there.
        QTest::newRow("mirrored left quarter") << true << QList<double>{0.25, 0, 0, 0} << QSize(75, 50) << QPoint(74, 0);
        // A crop that leaves no columns is ignored and the whole frame is shown. The next row pins
        // the limit: 50 and 49 columns off leave one, and that still counts as too little.
        QTest::newRow("nothing left") << false << QList<double>{0.5, 0, 0.5, 0} << QSize(100, 50) << QPoint(0, 0);
        QTest::newRow("one column left") << false << QList<double>{0.5, 0, 0.49, 0} << QSize(100, 50) << QPoint(0, 0);
        QTest::newRow("all zero or negative") << false << QList<double>{-0.2, 0, -0.1, 0} << QSize(100, 50) << QPoint(0, 0);
        // One positive side is enough to switch cropping on, and then the negative side is used as
        // it stands. The cut starts at column -10 and is 100 + 10 - 10 = 100 wide, so its first
        // ten columns lie outside the source and come out black.
        QTest::newRow("negative widens") << false << QList<double>{-0.1, 0, 0.1, 0} << QSize(100, 50) << QPoint(-1, -1);
        // Values that are not finite, or far too large, must leave the frame whole instead of
        // reaching an integer conversion with no defined result.
        QTest::newRow("not finite") << false << QList<double>{nan, inf, 1e300, -inf} << QSize(100, 50) << QPoint(0, 0);
    }
    void source_crop_follows_the_mirrored_frame()
    {
        QFETCH(bool, flip);
        QFETCH(QList<double>, crop);
        QFETCH(QSize, size);
        QFETCH(QPoint, origin);
        Probe w;
        // In remote mode a pushed frame is processed at once, so the crop can be tested without a
        // receiver, a thread or a wait.
        w.set_remote_mode(true);
        w.set_config(flip ? json("{'flip_horizontal':true}") : json("{}"));
        w.set_source_crop(crop[0], crop[1], crop[2], crop[3]);  // applies to the next frame
        w.push_remote_frame(coordinates(100, 50));
        const QImage shown = w.display_frame_copy();
        QCOMPARE(shown.size(), size);
        const QRgb c = shown.pixel(0, 0);
        // The mask removes the alpha byte, which reads as opaque even for a black pixel. In the
        // other branch the colour itself is the source position, thanks to coordinates().
        if (origin.x() < 0)
            QCOMPARE(c & 0xffffff, QRgb(0));
        else
            QCOMPARE(QPoint(qRed(c), qGreen(c)), origin);
        shot(w);  // paints without trouble
    }

    void crop_change_rebuilds_and_copies_stay_apart()
    {
        Probe w;
        w.set_remote_mode(true);
        w.push_remote_frame(quadrants(160, 90));
        QImage copy = w.display_frame_copy();
        // The cache key stays the same for as long as two QImage objects share the same data, so
        // an equal key later shows that the held frame was not built anew. Comparing pixels could
        // not tell that apart.
        const qint64 key = copy.cacheKey();
        w.set_source_crop(0, 0, 0, 0);  // unchanged: nothing is rebuilt
        QCOMPARE(w.display_frame_copy().cacheKey(), key);
        // Writing to the copy detaches it from the shared data; the preview's own frame has to
        // stay red.
        copy.fill(Qt::black);
        QCOMPARE(at(w.display_frame_copy(), 0, 0), RED);

        // Half of 160 columns is cut off on the left, so the remaining 80 x 90 begin with the
        // green quarter. The frame is rebuilt from what was held, with no new push.
        w.set_source_crop(0.5, 0, 0, 0);
        QCOMPARE(w.display_frame_copy().size(), QSize(80, 90));
        QCOMPARE(at(w.display_frame_copy(), 0, 0), GREEN);
    }

    void local_crop_and_bars_land_where_expected()
    {
        Fed s;
        s.w.set_source_crop(0.5, 0, 0, 0);
        QVERIFY(s.feed(quadrants(160, 90)));
        // 80 x 90 fitted to 318 x 358 at (162, 2).
        const QImage img = shot(s.w);
        // The height limits the fit: 358 x 80 / 90 gives 318, and half of the 320 spare columns
        // goes on either side. The picture therefore runs from x 162 to 161 + 318 = 479.
        QCOMPARE(at(img, 161, 180), BG);
        QCOMPARE(at(img, 162, 91), GREEN);
        QCOMPARE(at(img, 479, 270), YELLOW);
        QCOMPARE(at(img, 480, 180), BG);
    }

    void display_clip_hides_bands_of_the_content_area_data()
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        QTest::addColumn<QList<double>>("clip");
        QTest::addColumn<QList<int>>("shown");   // x positions on row 180 that show the picture
        QTest::addColumn<QList<int>>("hidden");  // x positions that show the background
        QTest::newRow("none") << QList<double>{} << QList<int>{3, 638} << QList<int>{2, 639};
        // The left edge is 2 + 159 = 161, with 0.25 x 638 cut down to a whole number. The width is
        // worked out in one go as 638 x 0.5 = 319, so the last visible column is 479. Cutting both
        // sides separately would leave column 480 visible.
        QTest::newRow("quarters") << QList<double>{0.25, 0, 0.25, 0} << QList<int>{161, 479} << QList<int>{160, 480};
        // The left edge is 2 + 382 = 384. The remaining width would be negative, yet one column
        // stays visible.
        QTest::newRow("sum above one") << QList<double>{0.6, 0, 0.6, 0} << QList<int>{384} << QList<int>{383, 385};
        // The left edge becomes 2 - 319 = -317 and the width 638 x 1.25, cut to 797, so the clip
        // ends before x 480. On the left the picture itself is the limit.
        QTest::newRow("negative with positive") << QList<double>{-0.5, 0, 0.25, 0} << QList<int>{3, 479} << QList<int>{480};
        // Unclamped, the negative left edge shifts the right one: -61 + 510.
        QTest::newRow("negative shifts the far edge") << QList<double>{-0.1, 0, 0.3, 0} << QList<int>{3, 448}
                                                      << QList<int>{449};
        // Without a positive side there is no clipping at all. That differs from the row above,
        // where a negative side does move the edges.
        QTest::newRow("only negative") << QList<double>{-1, -1, -1, -1} << QList<int>{3, 638} << QList<int>{2};
        // Here such values hide the whole picture, while the same kind of values given as a source
        // crop leave the frame untouched.
        QTest::newRow("not finite") << QList<double>{nan, -inf, inf, 1e300} << QList<int>{} << QList<int>{3, 320, 638};
    }
    void display_clip_hides_bands_of_the_content_area()
    {
        QFETCH(QList<double>, clip);
        QFETCH(QList<int>, shown);
        QFETCH(QList<int>, hidden);
        Shown s;
        s.w.set_remote_mode(true);
        s.w.push_remote_frame(solid(1920, 1080, RED));
        // An empty list stands for the call without arguments, which checks that the default
        // values mean no clipping.
        if (clip.isEmpty())
            s.w.set_display_crop();
        else
            s.w.set_display_crop(clip[0], clip[1], clip[2], clip[3]);
        const QImage img = shot(s.w);
        for (int x : shown)
            QVERIFY2(at(img, x, 180) == RED, qPrintable(QString::number(x)));
        for (int x : hidden)
            QVERIFY2(at(img, x, 180) == BG, qPrintable(QString::number(x)));
    }

    void remote_picture_is_scaled_by_the_painter_data()
    {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QRect>("drawn");
        QTest::newRow("full hd") << QSize(1920, 1080) << QRect(3, 2, 636, 358);
        // A 100 x 100 frame is enlarged to the full height of 358, and x is 2 + (638 - 358) / 2 =
        // 142.
        QTest::newRow("enlarged square") << QSize(100, 100) << QRect(142, 2, 358, 358);
        // Scaled to a height of 358 the width is below one pixel and becomes 0. The rectangle is
        // still reported, at 2 + 638 / 2 = 321, but nothing may be painted in it.
        QTest::newRow("too narrow") << QSize(1, 2000) << QRect(321, 2, 0, 358);
    }
    void remote_picture_is_scaled_by_the_painter()
    {
        QFETCH(QSize, frame);
        QFETCH(QRect, drawn);
        Shown s;
        s.w.set_remote_mode(true);
        s.w.push_remote_frame(solid(frame.width(), frame.height(), BLUE));
        const QImage img = shot(s.w);
        // Read after the grab, because in remote mode the rectangle is the one recorded by the
        // last paint.
        QCOMPARE(s.w.content_rect(), drawn);
        QCOMPARE(at(img, drawn.left() - 1, 180), BG);
        if (drawn.width() > 0) {
            QCOMPARE(at(img, drawn.left(), 180), BLUE);
            QCOMPARE(at(img, drawn.right(), 180), BLUE);
            QCOMPARE(at(img, drawn.right() + 1, 180), BG);
        } else {
            QCOMPARE(at(img, drawn.left(), 180), BG);
        }
    }

    void remote_frames_win_in_remote_mode()
    {
        Fed s;
        TestReceiver& r = s.r;
        QVERIFY(s.feed(solid(64, 36, RED)));
        QCOMPARE(at(shot(s.w), 320, 180), RED);

        s.w.set_remote_mode(true);
        // Polling is not stopped by remote mode; what changes is that a local frame no longer
        // replaces the picture.
        QVERIFY(s.w.poll_timer()->isActive());
        QCOMPARE(at(shot(s.w), 320, 180), RED);  // the last local picture stays
        s.w.push_remote_frame(solid(64, 36, BLUE));
        QCOMPARE(at(shot(s.w), 320, 180), BLUE);

        r.post_frame(solid(64, 36, GREEN));
        QTRY_COMPARE(r.peek_frame(0).first, qint64(2));
        // First the receiver must have published its second frame, then the timer must fire twice.
        // Only after that does an unchanged blue picture mean that the green frame was held back,
        // and not just that no poll had happened yet.
        QSignalSpy ticks(s.w.poll_timer(), &QTimer::timeout);
        QTRY_VERIFY(ticks.count() >= 2);
        QCOMPARE(at(shot(s.w), 320, 180), BLUE);

        s.w.set_remote_mode(false);
        // The green frame has been waiting in the receiver, so it shows up without being posted
        // again.
        QTRY_COMPARE(at(shot(s.w), 320, 180), GREEN);
        s.w.push_remote_frame(solid(64, 36, BLUE));  // ignored outside remote mode
        QCOMPARE(at(shot(s.w), 320, 180), GREEN);

        s.w.set_remote_mode(true, "Remote feed paused.");
        s.w.push_remote_frame(QImage());
        // The null image clears the picture, and the text given with the mode takes its place.
        // That text sits near the top left corner, so the middle shows plain background.
        QCOMPARE(at(shot(s.w), 320, 180), BG);
        QCOMPARE(s.w._status_lines(), QStringList{"Remote feed paused."});
    }

    // The rectangle of the last remote picture is kept apart from local geometry. It survives a
    // paint without a picture and a spell in local mode, where an empty preview reports its whole
    // content area. The last check needs no new paint to get it back.
    void remote_rectangle_outlives_its_frame()
    {
        Shown s;
        s.w.set_remote_mode(true);
        s.w.push_remote_frame(solid(1920, 1080, BLUE));
        shot(s.w);
        const QRect painted(3, 2, 636, 358);
        QCOMPARE(s.w.content_rect(), painted);
        s.w.push_remote_frame(QImage());
        shot(s.w);
        QCOMPARE(s.w.content_rect(), painted);
        s.w.set_remote_mode(false);
        QCOMPARE(s.w.content_rect(), QRect(2, 2, 638, 358));
        s.w.set_remote_mode(true);
        QCOMPARE(s.w.content_rect(), painted);
    }

    void published_null_image_clears_the_picture()
    {
        Fed s;
        QVERIFY(s.feed(solid(64, 36, RED)));
        // A null image counts as a published frame and raises the number, so feed() can wait for
        // it like any other.
        QVERIFY(s.feed(QImage()));
        QVERIFY(s.w.display_frame_copy().isNull());
        QCOMPARE(at(shot(s.w), 320, 180), BG);
    }

    // --- attachment ---------------------------------------------------------

    void attaching_again_keeps_one_connection_and_restarts_numbering()
    {
        Fed s;
        QVERIFY(s.feed(solid(8, 8, RED)));
        s.w.attach_receiver(&s.r);
        QCOMPARE(s.r.status_connections(), 1);
        // Attaching empties the picture even when the receiver is the same one.
        QVERIFY(s.w.display_frame_copy().isNull());
        QTRY_COMPARE(s.w.last_seq(), qint64(1));  // the held frame is taken again
        // Needed next to the number check: had the numbering not been restarted, it would read 1
        // as well, but the held frame would not count as new and the preview would stay empty.
        QVERIFY(!s.w.display_frame_copy().isNull());
    }

    void attaching_null_and_detaching_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("attach null") << 0;
        QTest::newRow("detach") << 1;
        QTest::newRow("shutdown") << 2;
        QTest::newRow("shutdown without wait") << 3;
        QTest::newRow("close") << 4;
    }
    void attaching_null_and_detaching()
    {
        QFETCH(int, how);
        Fed s;
        TestReceiver& r = s.r;
        s.w.set_config(json("{'protocol':'rtsp','rtsp':{'url':'rtsp://cam/1'}}"));
        QCOMPARE(s.w._status_lines(), QStringList{"Connecting..."});
        QVERIFY(s.feed(solid(8, 8, RED)));
        switch (how) {
        case 0: s.w.attach_receiver(nullptr); break;
        case 1: s.w.detach_receiver(); break;
        case 2: s.w.shutdown(); break;
        case 3: s.w.shutdown(false); break;
        case 4: s.w.close(); break;
        }
        QVERIFY(!s.w.poll_timer()->isActive());
        QVERIFY(s.w.display_frame_copy().isNull());
        QCOMPARE(r.status_connections(), 0);
        QVERIFY(r.isRunning());  // the owner stops its receiver
        // Attaching null puts back the text a new preview starts with, even though an RTSP URL is
        // configured. The other four ways leave the status as it was, so the row index decides
        // what to expect.
        const QStringList expected{how == 0 ? "No video feed configured." : "Connecting..."};
        QCOMPARE(s.w._status_lines(), expected);
    }

    void status_queued_before_detaching_is_dropped_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("another receiver") << 0;
        QTest::newRow("same receiver again") << 1;
        QTest::newRow("detach") << 2;
    }
    void status_queued_before_detaching_is_dropped()
    {
        QFETCH(int, how);
        Probe w;
        w.set_config(json("{'protocol':'rtsp','rtsp':{'url':'rtsp://cam'}}"));
        TestReceiver a;
        TestReceiver b;
        a.start();
        w.attach_receiver(&a);
        QSemaphore emitted;
        // The closure runs on the receiver's thread, so the signal is queued for the GUI thread.
        // Blocking on the semaphore, instead of spinning the event loop, keeps that queued call
        // undelivered until the attachment has been changed.
        a.post([&](TestReceiver& self) {
            self._set_status("Stream lost.");
            emitted.release();
        });
        QVERIFY(emitted.tryAcquire(1, 10000));  // the text now waits in the GUI thread's queue
        switch (how) {
        case 0: w.attach_receiver(&b); break;
        case 1: w.attach_receiver(&a); break;
        case 2: w.detach_receiver(); break;
        }
        // Disconnecting in Qt does not withdraw a call that is already queued, so it arrives here
        // and the preview has to recognise it as outdated. With the same receiver attached again,
        // the sender alone is not enough to tell.
        QCoreApplication::processEvents();
        QCOMPARE(w._status_lines(), QStringList{"Connecting..."});
        a.post_status("Live.");
        // After attaching again, texts sent later must get through, so dropping the old one may
        // not block the new connection. The other rows have nothing left to wait for.
        if (how == 1)
            QTRY_COMPARE(w._status_lines(), QStringList{"Live."});
    }

    void receiver_deleted_while_attached_is_never_touched()
    {
        Shown s;
        auto* r = new TestReceiver;
        r->start();
        s.w.attach_receiver(r);
        r->post_frame(solid(8, 8, RED));
        QTRY_VERIFY(!s.w.display_frame_copy().isNull());
        delete r;
        QSignalSpy ticks(s.w.poll_timer(), &QTimer::timeout);
        // The timer goes on firing after the receiver is gone, so the poll itself has to notice
        // that. The last picture stays on screen.
        QTRY_VERIFY(ticks.count() >= 2);
        QCOMPARE(at(shot(s.w), 320, 180), RED);
        s.w.hide();
        s.w.show();
        QVERIFY(!s.w.poll_timer()->isActive());  // nothing attached to poll
        s.w.set_paint_suspended(false);
        QVERIFY(!s.w.poll_timer()->isActive());
        // Both calls have to cope with a receiver that no longer exists.
        s.w.detach_receiver();
        s.w.shutdown();
    }

    // With a receiver attached, the latest event decides: attaching, showing and lifting a
    // suspension start the timer, hiding and suspending stop it. The states are not combined, so
    // showing starts it during a suspension and lifting a suspension starts it while hidden.
    // Remote mode and a new configuration leave it alone.
    void poll_timer_follows_attach_visibility_and_suspension()
    {
        Probe w;
        TestReceiver r;
        w.attach_receiver(&r);  // starts while hidden
        QVERIFY(w.poll_timer()->isActive());
        w.resize(642, 362);
        w.show();
        QVERIFY(w.poll_timer()->isActive());
        w.hide();
        QVERIFY(!w.poll_timer()->isActive());
        w.show();
        QVERIFY(w.poll_timer()->isActive());
        w.set_paint_suspended(true);
        QVERIFY(!w.poll_timer()->isActive());
        w.hide();
        w.show();
        QVERIFY(w.poll_timer()->isActive());  // polls again, still paints nothing
        w.set_paint_suspended(false);
        QVERIFY(w.poll_timer()->isActive());
        w.set_paint_suspended(true);
        w.hide();
        w.set_paint_suspended(false);  // resumes polling even while hidden
        QVERIFY(w.poll_timer()->isActive());
        w.set_remote_mode(true);
        w.set_config(json("{}"));
        QVERIFY(w.poll_timer()->isActive());
    }

    void suspended_preview_paints_nothing_and_tells_nothing()
    {
        Shown s;
        auto* overlay = new RectOverlay;
        s.w.set_overlay(overlay);
        s.w.set_remote_mode(true);
        s.w.push_remote_frame(solid(160, 90, RED));
        shot(s.w);
        const qsizetype told = overlay->told.size();
        QVERIFY(told >= 1);

        // A frame pushed in remote mode stays as the local picture after the mode ends. The grab
        // then fills the scaled copy, which gives the suspension below something to drop.
        s.w.set_remote_mode(false);
        shot(s.w);
        QVERIFY(!s.w.scaled_frame().isNull());
        s.w.set_paint_suspended(true);
        QVERIFY(s.w.scaled_frame().isNull());
        QCOMPARE(s.w.content_rect(), QRect(2, 2, 638, 358));
        const qsizetype before = overlay->told.size();
        const QImage img = shot(s.w);
        // Neither colour may appear: while suspended, the preview leaves out its dark background
        // as well as the picture.
        QVERIFY(at(img, 320, 180) != RED);
        QVERIFY(at(img, 320, 180) != BG);
        QCOMPARE(overlay->told.size(), before);

        s.w.set_paint_suspended(false);
        QCOMPARE(at(shot(s.w), 320, 180), RED);
        // One paint gives exactly one report, so resuming must not send an extra one of its own.
        QCOMPARE(overlay->told.size(), before + 1);
    }

    void scaled_frame_is_cached_by_size()
    {
        Probe w;
        w.set_remote_mode(true);
        w.push_remote_frame(solid(160, 90, RED));
        // A 160 x 90 frame keeps its proportions in a 320 x 320 square, which gives 320 x 180.
        w._ensure_scaled_frame(QRect(0, 0, 320, 320));
        const qint64 key = w.scaled_frame().cacheKey();
        QCOMPARE(w.scaled_frame().size(), QSize(320, 180));
        w._ensure_scaled_frame(QRect(50, 50, 320, 320));  // only the size counts
        QCOMPARE(w.scaled_frame().cacheKey(), key);
        w._ensure_scaled_frame(QRect(0, 0, 160, 160));
        QCOMPARE(w.scaled_frame().size(), QSize(160, 90));
        w.push_remote_frame(solid(90, 160, RED));
        // The target size is the same as before but the frame is new, so the cached copy has to be
        // discarded. Matching on the size alone would return the old 160 x 90 picture.
        w._ensure_scaled_frame(QRect(0, 0, 160, 160));
        QCOMPARE(w.scaled_frame().size(), QSize(90, 160));
        w.set_remote_mode(false);
        w.detach_receiver();
        // Detaching has removed the frame, and asking for a scaled copy must then leave none
        // behind, not the stale one.
        w._ensure_scaled_frame(QRect(0, 0, 160, 160));
        QVERIFY(w.scaled_frame().isNull());
    }

    // --- geometry, overlay and add-on ---------------------------------------

    void content_rect_of_the_local_picture_data()
    {
        QTest::addColumn<QSize>("widget");
        QTest::addColumn<bool>("frame");
        QTest::addColumn<QRect>("reported");
        QTest::addColumn<QPoint>("painted");  // top-left of the painted picture
        // The content area is 96 x 76, and the picture is painted at y 2 + (76 - 54) / 2 = 13. The
        // reported rectangle lies one pixel further up and left for these even sizes, so the two
        // are checked separately. With the odd sizes in the next row they coincide.
        QTest::newRow("even sizes") << QSize(100, 80) << true << QRect(1, 12, 96, 54) << QPoint(2, 13);
        QTest::newRow("odd sizes") << QSize(101, 81) << true << QRect(2, 13, 97, 54) << QPoint(2, 13);
        QTest::newRow("no frame") << QSize(300, 300) << false << QRect(2, 2, 296, 296) << QPoint();
        // A border of two pixels on either side leaves no width at 4 pixels, so the full widget
        // rectangle is reported instead of an empty one. The next row does the same for the
        // height.
        QTest::newRow("narrow") << QSize(4, 300) << false << QRect(0, 0, 4, 300) << QPoint();
        QTest::newRow("low") << QSize(300, 4) << true << QRect(0, 0, 300, 4) << QPoint();
    }
    void content_rect_of_the_local_picture()
    {
        QFETCH(QSize, widget);
        QFETCH(bool, frame);
        QFETCH(QRect, reported);
        QFETCH(QPoint, painted);
        Probe w;
        // A new preview has a minimum height of 220, which would override the small sizes in the
        // table.
        w.setMinimumHeight(0);
        w.resize(widget);
        if (frame) {
            // Gives the preview a local picture without a receiver: the pushed frame is kept when
            // remote mode ends.
            w.set_remote_mode(true);
            w.push_remote_frame(solid(160, 90, RED));
            w.set_remote_mode(false);
        }
        const QImage img = shot(w);
        QCOMPARE(w.content_rect(), reported);
        // A default QPoint marks rows without a picture to look for. For the others, offsets 95
        // and 53 reach the last column and row of a 96 x 54 picture, and one row further must be
        // background.
        if (!painted.isNull()) {
            QCOMPARE(at(img, painted.x(), painted.y()), RED);
            QCOMPARE(at(img, painted.x(), painted.y() - 1), BG);
            QCOMPARE(at(img, painted.x() + 95, painted.y() + 53), RED);
            QCOMPARE(at(img, painted.x() + 95, painted.y() + 54), BG);
        }
    }

    void overlay_is_told_after_paint_and_resize()
    {
        Shown s;
        auto* overlay = new RectOverlay;
        s.w.set_overlay(overlay);
        QCOMPARE(overlay->parentWidget(), &s.w);
        QCOMPARE(overlay->geometry(), s.w.rect());
        QVERIFY(overlay->told.isEmpty());  // set_overlay itself tells nothing

        s.w.set_remote_mode(true);
        s.w.push_remote_frame(solid(160, 90, RED));
        s.w.set_remote_mode(false);
        shot(s.w);
        // One pixel up and left of the painted position (3, 2), as with the even sizes in the
        // geometry table.
        QCOMPARE(overlay->told.last(), QRect(2, 1, 636, 358));

        // A resize first reports from the scaled frame of the old size.
        overlay->told.clear();
        s.w.resize(322, 362);
        QTRY_VERIFY(!overlay->told.isEmpty());
        QCOMPARE(overlay->told.first().size(), QSize(636, 358));
        QCOMPARE(overlay->geometry(), QRect(0, 0, 322, 362));
        shot(s.w);
        QCOMPARE(overlay->told.last(), s.w.content_rect());
        // The content area is now 318 x 358, so the width limits the fit: 318 x 90 / 160 comes to
        // 178.
        QCOMPARE(overlay->told.last().size(), QSize(318, 178));

        // An overlay without the operation is simply not told.
        auto* plain = new QWidget;
        s.w.set_overlay(plain);
        shot(s.w);
        // The paint and the resize that follow must notice that the overlay is gone and not use
        // the old pointer.
        delete plain;  // its owner may delete it
        shot(s.w);
        s.w.resize(400, 300);
        QTRY_COMPARE(s.w.width(), 400);
    }

    void addon_is_placed_bottom_right_data()
    {
        QTest::addColumn<QSize>("preview");
        QTest::addColumn<QSize>("hint");
        QTest::addColumn<QSize>("current");
        QTest::addColumn<QRect>("geometry");
        // A margin of 12 is kept to the right and bottom edges: 640 - 12 - 200 = 428 and 360 - 12
        // - 150 = 198. A usable hint wins over the current size of 10 x 10.
        QTest::newRow("hinted") << QSize(640, 360) << QSize(200, 150) << QSize(10, 10) << QRect(428, 198, 200, 150);
        // Without a usable hint the current size counts, raised to at least 120 x 90. The next row
        // has 300 x 200, which is above that minimum and stays.
        QTest::newRow("no hint, small") << QSize(640, 360) << QSize(-1, -1) << QSize(100, 30) << QRect(508, 258, 120, 90);
        QTest::newRow("no hint, large") << QSize(640, 360) << QSize(0, 0) << QSize(300, 200) << QRect(328, 148, 300, 200);
        // 100 - 12 - 120 would be -32, so the position is held at 12. The add-on keeps its size
        // and sticks out on the right and bottom.
        QTest::newRow("tight") << QSize(100, 100) << QSize(120, 90) << QSize() << QRect(12, 12, 120, 90);
    }
    void addon_is_placed_bottom_right()
    {
        QFETCH(QSize, preview);
        QFETCH(QSize, hint);
        QFETCH(QSize, current);
        QFETCH(QRect, geometry);
        Probe w;
        w.setMinimumHeight(0);
        w.resize(preview);
        w.set_overlay(new QWidget);
        auto* addon = new HintedWidget(hint);
        // A default QSize is invalid and means that the row does not care about the current size.
        if (current.isValid())
            addon->resize(current);
        w.set_addon_widget(addon);
        QCOMPARE(addon->geometry(), geometry);
        // isHidden() and not isVisible(), because the preview itself is never shown here. Children
        // are stacked in list order, so the last one lies on top.
        QVERIFY(!addon->isHidden());
        QCOMPARE(w.children().last(), addon);  // above the overlay
    }

    void replaced_addon_stays_where_it_was()
    {
        Shown s;
        auto* first = new HintedWidget(QSize(200, 150));
        s.w.set_addon_widget(first);
        auto* second = new HintedWidget(QSize(100, 100));
        s.w.set_addon_widget(second);
        QVERIFY(first->isVisible());
        QCOMPARE(first->geometry(), QRect(430, 200, 200, 150));
        s.w.set_addon_widget(nullptr);
        s.w.resize(500, 300);
        QTRY_COMPARE(s.w.width(), 500);
        QVERIFY(second->isVisible());
        // Placed at 642 - 12 - 120 = 510 and 362 - 12 - 100 = 250, the hinted width of 100 having
        // been raised to 120. Had the preview still been placing it, the resize to 500 x 300 would
        // have moved it to (368, 188). Setting null lets go of the add-on without hiding or
        // deleting it.
        QCOMPARE(second->geometry(), QRect(510, 250, 120, 100));
        QCOMPARE(second->parentWidget(), &s.w);
    }

    // The stored angle is brought to 0 or more and below 360: -90 becomes 270, and 450.5 becomes
    // 90.5.
    void rotation_is_stored_in_range_data()
    {
        QTest::addColumn<double>("degrees");
        QTest::addColumn<double>("stored");
        QTest::newRow("negative") << -90.0 << 270.0;
        QTest::newRow("two turns") << 720.0 << 0.0;
        QTest::newRow("fraction") << 450.5 << 90.5;
        QTest::newRow("minus two turns") << -720.0 << 0.0;
    }
    void rotation_is_stored_in_range()
    {
        QFETCH(double, degrees);
        QFETCH(double, stored);
        Probe w;
        w.set_rotation(degrees);
        QCOMPARE(w.rotation(), stored);
        // A remainder of -720 by 360 is negative zero, which compares equal to 0.0 and would slip
        // through the check above.
        QVERIFY(!std::signbit(w.rotation()));
    }

    // --- configuration and status text --------------------------------------

    void protocol_changes_are_logged_once()
    {
        Probe w;
        const char* steps[] = {
            "null",
            "{'protocol':'NDI'}",
            "{'protocol':'ndi','ndi':{'source_name':'A','stream_name':'B'}}",
            "{'protocol':' ndi'}",
            "{}",
            "{'protocol':''}",
            "{'protocol':null}",
            "{'protocol':'none'}",
        };
        for (const char* step : steps)
            w.set_config(json(step));
        QStringList got;
        // Other parts log through the same root, so only the preview's own logger counts.
        for (const auto& rec : memory_->records())
            if (rec.logger_name == "video.feed_widget") {
                QCOMPARE(rec.level, core::logging::Level::Info);
                got << rec.message;
            }
        const QString p = QStringLiteral("Video feed protocol changed: ");
        // Eight steps give five records. Case is folded, so NDI followed by ndi is no change, but
        // a leading blank is kept and makes a new protocol. The last two records read alike, so
        // changes are not detected by comparing the logged text.
        QCOMPARE(got, (QStringList{p + "none", p + "ndi", p + " ndi", p + "none", p + "none"}));
    }

    // The rows follow an order of precedence. An unconfigured or unknown protocol comes first,
    // then a missing setting, then a disabled RTSP or SRT feed; none of these lets the status text
    // through, which is why such rows pass "Live.". After that a non-empty status is shown alone,
    // and only an empty one gives the details.
    void status_lines_data()
    {
        QTest::addColumn<QString>("cfg");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("lines");
        const QString off = "Flip H: off | Flip V: off";
        const QStringList configured_rtsp{"RTSP configured.", "Click Connect to start preview."};
        const QStringList configured_srt{"SRT configured.", "Click Connect to start preview."};
        const char* ndi = "{'protocol':'ndi','ndi':{'source_name':' Stage ','stream_name':'Main'}}";

        QTest::newRow("empty record") << "{}" << "" << QStringList{"No video feed configured."};
        QTest::newRow("null record") << "null" << "" << QStringList{"No video feed configured."};
        QTest::newRow("empty protocol") << "{'protocol':''}" << ""
                                        << QStringList{"Protocol: none", "Not implemented yet."};
        QTest::newRow("unknown protocol") << "{'protocol':'WebRTC'}" << "Live."
                                          << QStringList{"Protocol: webrtc", "Not implemented yet."};
        // The protocol is lower-cased but not trimmed, so the blanks stay in the text and keep it
        // from matching. Values inside a protocol's own record are trimmed, as the NDI and RTSP
        // rows show.
        QTest::newRow("blanks select nothing") << "{'protocol':' ndi '}" << ""
                                               << QStringList{"Protocol:  ndi ", "Not implemented yet."};

        QTest::newRow("ndi no stream") << "{'protocol':'ndi','ndi':{'source_name':'Stage'}}" << "Live."
                                       << QStringList{"Select NDI source and stream."};
        QTest::newRow("ndi not a map") << "{'protocol':'ndi','ndi':'Stage'}" << ""
                                       << QStringList{"Select NDI source and stream."};
        QTest::newRow("ndi status") << ndi << "Connecting..." << QStringList{"Connecting..."};
        QTest::newRow("ndi details") << ndi << ""
                                     << QStringList{"NDI Source: Stage", "Stream: Main | Bandwidth: high", off};
        QTest::newRow("ndi bandwidth")
            << "{'protocol':'NDI','flip_horizontal':1,'ndi':{'source_name':'S','stream_name':'T','bandwidth':' LOWEST '}}"
            << "" << QStringList{"NDI Source: S", "Stream: T | Bandwidth: lowest", "Flip H: on | Flip V: off"};

        // The missing URL outranks the disabled flag: the user is asked for a URL first.
        QTest::newRow("rtsp no url") << "{'protocol':'rtsp','rtsp':{'url':'  ','enabled':false}}" << "Live."
                                     << QStringList{"Enter RTSP URL."};
        QTest::newRow("rtsp disabled") << "{'protocol':'rtsp','rtsp':{'url':'rtsp://cam','enabled':false}}"
                                       << "Live." << configured_rtsp;
        // No enabled entry here, and the status is shown, so a missing flag counts as enabled.
        QTest::newRow("rtsp status") << "{'protocol':'Rtsp','rtsp':{'url':'rtsp://cam'}}" << "Live."
                                     << QStringList{"Live."};
        QTest::newRow("rtsp details") << "{'protocol':'rtsp','flip_vertical':true,'rtsp':{'url':' rtsp://cam/1 ','enabled':1}}"
                                      << "" << QStringList{"RTSP: rtsp://cam/1", "Flip H: off | Flip V: on"};

        QTest::newRow("srt disabled") << "{'protocol':'srt','srt':{'enabled':0}}" << "Live." << configured_srt;
        QTest::newRow("srt status") << "{'protocol':'srt'}" << "Live." << QStringList{"Live."};
        QTest::newRow("srt defaults") << "{'protocol':'srt','srt':{}}" << ""
                                      << QStringList{"SRT (caller): :9000", off};
        // A listener shows a wildcard address in place of the configured host. The next row shows
        // that the mode is compared exactly as written: with a capital letter the host is kept,
        // and a blank port leaves nothing after the colon.
        QTest::newRow("srt listener") << "{'protocol':'srt','srt':{'mode':'listener','host':'h','port':7001}}"
                                      << "" << QStringList{"SRT (listener): 0.0.0.0:7001", off};
        QTest::newRow("srt capital listener") << "{'protocol':'srt','srt':{'mode':'Listener','host':'h','port':'  '}}"
                                              << "" << QStringList{"SRT (Listener): h:", off};

        QTest::newRow("camera none") << "{'protocol':'camera','camera':{'name':' '}}" << "Live."
                                     << QStringList{"Select local video device."};
        QTest::newRow("camera status") << "{'protocol':'camera','camera':{'name':'Cam'}}" << "Live."
                                       << QStringList{"Live."};
        // A device id is enough to select a camera; the missing name is replaced by a general
        // label.
        QTest::newRow("camera id only") << "{'protocol':'camera','camera':{'device_id':'/dev/video0'}}" << ""
                                        << QStringList{"Device: Local video input", off};
        QTest::newRow("camera named") << "{'protocol':'camera','camera':{'name':' Desk cam ','device_id':''}}" << ""
                                      << QStringList{"Device: Desk cam", off};
    }
    void status_lines()
    {
        QFETCH(QString, cfg);
        QFETCH(QString, status);
        QFETCH(QStringList, lines);
        Probe w;
        w.set_config(json(cfg));
        // Sets the status directly, as a receiver's signal would. The empty text in many rows
        // clears the starting text, without which the details would not appear.
        w._on_status(status);
        QCOMPARE(w._status_lines(), lines);
        w.resize(642, 362);
        // The status text stands in for the picture, line by line.
        const QImage img = shot(w);
        QCOMPARE(inner(img), inner(status_text_as_shown(lines, w.font(), img)));
    }

    void remote_status_lines_ignore_the_record()
    {
        Probe w;
        w.set_config(json("{'protocol':'rtsp','rtsp':{'url':'rtsp://cam'}}"));
        w.set_remote_mode(true);
        QCOMPARE(w._status_lines(), QStringList{"Waiting for remote video stream..."});
        w.set_remote_mode(true, "Remote feed paused.");
        QCOMPARE(w._status_lines(), QStringList{"Remote feed paused."});
        // An empty text does not blank the display or keep the earlier message; it brings back the
        // default.
        w.set_remote_mode(true, QString());
        QCOMPARE(w._status_lines(), QStringList{"Waiting for remote video stream..."});
    }

    void receiver_status_reaches_the_lines()
    {
        Probe w;
        w.set_config(json("{'protocol':'rtsp','rtsp':{'url':'rtsp://cam'}}"));
        QCOMPARE(w._status_lines(), QStringList{"No video feed configured."});  // never cleared yet
        TestReceiver r;
        r.start();
        w.attach_receiver(&r);
        QCOMPARE(w._status_lines(), QStringList{"Connecting..."});
        r.post_status("Stream lost.");
        QTRY_COMPARE(w._status_lines(), QStringList{"Stream lost."});
        r.post_status(QString());
        // An empty status means there is nothing to report, so the lines fall back to the
        // configured details.
        QTRY_COMPARE(w._status_lines(), (QStringList{"RTSP: rtsp://cam", "Flip H: off | Flip V: off"}));
    }

    void status_text_is_drawn_on_the_dark_background()
    {
        Shown s;
        s.w.set_config(json("{'protocol':'rtsp','rtsp':{'url':'rtsp://cam','enabled':false}}"));
        const QImage img = shot(s.w);
        // Two lines from x 15 with baselines at 25 and 47, in the text colour.
        const QFontMetrics fm = s.w.fontMetrics();
        // A row belongs to a text line if it lies between the ascent above the baseline and the
        // descent below it, which keeps the test independent of the font in use.
        const auto in_line = [&](int y, int baseline) {
            return y >= baseline - fm.ascent() && y <= baseline + fm.descent();
        };
        // Collected over the whole area before checking: both lines must have left pixels, at
        // least one must have the pure text colour because antialiased edges are blends, and
        // nothing may lie outside the lines.
        bool first = false, second = false, exact = false, stray = false;
        for (int y = 3; y < 200; ++y)
            for (int x = 3; x < 639; ++x) {
                const QString c = at(img, x, y);
                if (c == BG)
                    continue;
                exact = exact || c == QLatin1String("#dbe2ea");
                first = first || in_line(y, 25);
                second = second || in_line(y, 47);
                // The text starts at x 15; one column of slack allows for an antialiased edge.
                stray = stray || x < 14 || !(in_line(y, 25) || in_line(y, 47));
            }
        QVERIFY(first);
        QVERIFY(second);
        QVERIFY(exact);
        QVERIFY(!stray);
    }

    void a_tiny_preview_paints_into_its_frame_rectangle()
    {
        // 300 x 4: the frame rectangle (1, 1) 298 x 2 is also the content area.
        Probe w;
        w.setMinimumHeight(0);
        w.resize(300, 4);
        w.set_remote_mode(true);
        w.push_remote_frame(solid(150, 2, RED));
        const QImage img = shot(w);
        // The border's soft edge may tint these rows, so pure red cannot be expected. The test
        // still rules out an unpainted row: the background has red 9 and blue 20, which fails it.
        // The 150 pixel wide picture is centred, so x 150 lies well inside.
        QVERIFY(qRed(img.pixel(150, 1)) > 2 * qBlue(img.pixel(150, 1)));
        QVERIFY(qRed(img.pixel(150, 2)) > 2 * qBlue(img.pixel(150, 2)));
    }

    void repaints_are_requested_on_change_only()
    {
        Shown s;
        Probe& w = s.w;
        // A window that is not yet exposed need not receive paint events, and the steps would then
        // wrongly look as if they asked for none.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        TestReceiver r;
        const auto repaints = [&](const std::function<void()>& change) {
            // Clears repaints still pending from the step before, so that they are not credited to
            // this one. Afterwards only zero or more is told apart, because Qt merges several
            // update requests into one paint.
            QCoreApplication::processEvents();
            w.paints = 0;
            change();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            return w.paints > 0;
        };
        // The steps share one preview and must stay in this order. For example, the source crop
        // set while no frame is held is what makes the same crop later count as unchanged, once a
        // frame is there.
        const struct {
            const char* what;
            std::function<void()> change;
            bool repaint;
        } steps[] = {
            {"first config", [&] { w.set_config(core::Value()); }, true},
            {"same config", [&] { w.set_config(core::Value()); }, true},
            {"display crop unchanged", [&] { w.set_display_crop(); }, false},
            {"display crop", [&] { w.set_display_crop(0.1); }, true},
            {"display crop again", [&] { w.set_display_crop(0.1, 0, 0, 0); }, false},
            {"display crop reset", [&] { w.set_display_crop(); }, true},
            {"rotation", [&] { w.set_rotation(90); }, false},
            {"push outside remote mode", [&] { w.push_remote_frame(solid(8, 8, RED)); }, false},
            {"source crop without frame", [&] { w.set_source_crop(0.1, 0, 0, 0); }, false},
            {"remote mode", [&] { w.set_remote_mode(true); }, true},
            {"pushed frame", [&] { w.push_remote_frame(solid(8, 8, RED)); }, true},
            {"source crop unchanged", [&] { w.set_source_crop(0.1, 0, 0, 0); }, false},
            {"source crop with frame", [&] { w.set_source_crop(0, 0, 0, 0); }, true},
            {"local mode", [&] { w.set_remote_mode(false); }, true},
            {"attach", [&] { w.attach_receiver(&r); }, true},
            {"poll with nothing new", [&] { w._poll_frame(); }, false},
            {"receiver status", [&] { w._on_status("Live."); }, true},
            {"suspend", [&] { w.set_paint_suspended(true); }, true},
            {"detach", [&] { w.detach_receiver(); }, true},
        };
        // The step's name goes into the failure message, since the loop would otherwise not tell
        // which one failed.
        for (const auto& step : steps)
            QVERIFY2(repaints(step.change) == step.repaint, step.what);
    }

private:
    // Kept between init() and cleanup(), which needs the same handler to remove it, and read by
    // the logging test.
    std::shared_ptr<core::logging::MemoryHandler> memory_;
};

// Supplies main() with the application object that widgets need. The include after it brings in
// the meta-object code for the Q_OBJECT classes defined in this source, which must come after
// their definitions.
QTEST_MAIN(TstFeedWidget)
#include "tst_feed_widget.moc"
