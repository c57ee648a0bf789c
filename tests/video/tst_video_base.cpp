/*
 * Tests what the video receiver base class promises to its subclasses and listeners: numbered
 * frames, status texts sent only on change, runtime events that carry maps, and a destructor that
 * ends the thread. Frames are published either directly from the test's thread or from the
 * receiver's own, and read back with peek_frame, which takes the last number the reader has seen.
 * Each test image carries its number in its pixels, so a frame paired with the wrong number is
 * noticed.
 */
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>
#include <atomic>

#include "support/test_receiver.h"
#include "video/base.h"

namespace {

// Puts the low eight bits of the number in red and the next eight in green, and seq_of puts them
// together again. 2000 gives red 208 and green 7, and 7 * 256 + 208 is 2000. Numbers above 65535
// would wrap.
QImage frame_of(int seq)
{
    QImage img(4, 4, QImage::Format_RGB32);
    img.fill(qRgb(seq & 0xff, (seq >> 8) & 0xff, 7));
    return img;
}

int seq_of(const QImage& img)
{
    const QRgb c = img.pixel(0, 0);
    return qRed(c) | (qGreen(c) << 8);
}

// Only the base's own operations, to see its defaults.
class BareReceiver : public video::VideoReceiver {
public:
    using VideoReceiver::VideoReceiver;
};

// A body that ends only when the base asks it to. It touches nothing of its
// own class, which is gone by the time the base waits for it.
std::atomic<bool> spinning{false};
// Set only after the loop has ended, so it shows that the body ran to its end. Both flags are
// never reset, so they serve a single test.
std::atomic<bool> spun_out{false};

class SpinningReceiver : public video::VideoReceiver {
protected:
    void run() override
    {
        spinning = true;
        while (!isInterruptionRequested())
            msleep(1);
        spun_out = true;
    }
};

}  // namespace

class TstVideoBase : public QObject {
    Q_OBJECT

private slots:
    void peek_follows_sequence_numbers()
    {
        TestReceiver r;
        // Before the first frame the number is 0 and there is no image, even for -1, which is
        // lower than 0. Comparing the numbers alone would not be enough.
        for (qint64 last : {0, -1}) {
            const auto [seq, img] = r.peek_frame(last);
            QCOMPARE(seq, qint64(0));
            QVERIFY(!img);
        }
        for (int i = 1; i <= 3; ++i)
            r._publish_frame(frame_of(i));

        struct Case { qint64 last; bool frame; };
        // An image comes back only if the current number is higher than the reader's: 2 and 0 get
        // frame 3, while 3 and 5 get none. The number itself is returned in each case.
        for (const Case c : {Case{3, false}, Case{2, true}, Case{0, true}, Case{5, false}}) {
            const auto [seq, img] = r.peek_frame(c.last);
            QCOMPARE(seq, qint64(3));
            QCOMPARE(bool(img), c.frame);
            if (img)
                QCOMPARE(seq_of(*img), 3);
        }
    }

    void null_image_is_a_frame()
    {
        TestReceiver r;
        r._publish_frame(QImage());
        const auto [seq, img] = r.peek_frame(0);
        QCOMPARE(seq, qint64(1));
        // A null image still counts as published, so it must arrive as a present value that is
        // null, not as a missing one.
        QVERIFY(img.has_value());
        QVERIFY(img->isNull());
    }

    void frame_ready_is_emitted_unlocked_with_its_number()
    {
        TestReceiver r;
        QList<qint64> seen;
        // A direct slot that peeks would deadlock if the lock were still held.
        connect(&r, &video::VideoReceiver::frame_ready, this, [&](qint64 seq, const QImage& img) {
            // Asking with the number before this one makes the new frame count as unseen, so the
            // image is returned and can be compared with the one in the signal.
            const auto [now, cached] = r.peek_frame(seq - 1);
            QCOMPARE(now, seq);
            QCOMPARE(seq_of(*cached), seq_of(img));
            seen << seq;
        }, Qt::DirectConnection);
        r._publish_frame(frame_of(1));
        r._publish_frame(frame_of(2));
        QCOMPARE(seen, (QList<qint64>{1, 2}));
    }

    void published_from_its_thread_frame_and_number_match()
    {
        constexpr int count = 2000;
        TestReceiver r;
        r.start();
        r.post([](TestReceiver& self) {
            for (int i = 1; i <= count; ++i)
                self._publish_frame(frame_of(i));
        });
        qint64 last = 0;
        int takes = 0;
        QElapsedTimer timer;
        timer.start();
        // The reader may miss frames while the other thread publishes, so only matching pairs,
        // numbers that never fall and the arrival of the last frame are required. The time limit
        // keeps a stuck receiver from hanging the test.
        while (last < count && timer.elapsed() < 20000) {
            const auto [seq, img] = r.peek_frame(last);
            QVERIFY(seq >= last);
            if (img) {
                QCOMPARE(seq_of(*img), int(seq));
                last = seq;
                ++takes;
            }
        }
        QCOMPARE(last, qint64(count));
        QVERIFY(takes >= 1);
    }

    void status_is_emitted_on_change_only_data()
    {
        QTest::addColumn<QStringList>("calls");  // "<null>" stands for a missing text
        QTest::addColumn<QStringList>("emitted");
        QTest::newRow("empty first") << QStringList{""} << QStringList{};
        // The first text is compared with an empty one, and a missing text counts as empty, so
        // neither is sent at the start. After "Live." the missing text is sent once as "", and the
        // empty one that follows is no change.
        QTest::newRow("missing first") << QStringList{"<null>"} << QStringList{};
        QTest::newRow("same twice") << QStringList{"Live.", "Live."} << QStringList{"Live."};
        QTest::newRow("missing after text") << QStringList{"Live.", "<null>", ""} << QStringList{"Live.", ""};
        QTest::newRow("changes") << QStringList{"A.", "B.", "A."} << QStringList{"A.", "B.", "A."};
    }
    void status_is_emitted_on_change_only()
    {
        QFETCH(QStringList, calls);
        QFETCH(QStringList, emitted);
        TestReceiver r;
        QSignalSpy spy(&r, &video::VideoReceiver::status_changed);
        for (const QString& c : calls)
            r._set_status(c == "<null>" ? QString() : c);
        QStringList got;
        for (const auto& args : spy)
            got << args.at(0).toString();
        QCOMPARE(got, emitted);
    }

    void status_from_its_thread_reaches_a_queued_consumer()
    {
        TestReceiver r;
        QStringList got;
        connect(&r, &video::VideoReceiver::status_changed, this,
                [&](const QString& t) { got << t; }, Qt::QueuedConnection);
        r.start();
        r.post_status("Listening.");
        r.post_status("Listening.");
        r.post_status("Live.");
        // The queued slot runs on the test's thread, so the list needs no lock, but it fills only
        // while the event loop runs, which QTRY_COMPARE sees to. The repeated "Listening." is
        // dropped.
        QTRY_COMPARE(got, (QStringList{"Listening.", "Live."}));
    }

    void runtime_event_carries_maps_only()
    {
        TestReceiver r;
        QSignalSpy spy(&r, &video::VideoReceiver::runtime_event);
        // A list, a text and an invalid value are dropped without an error or a signal.
        r._emit_runtime_event(QVariantList{1, 2});
        r._emit_runtime_event(QVariant(QStringLiteral("text")));
        r._emit_runtime_event(QVariant());
        QCOMPARE(spy.count(), 0);

        // A map passes as a map with the same entries. That the listener's
        // copy and the receiver's own are apart is the value type's doing.
        const QVariantMap event{{"kind", "source_lost"}, {"attempt", 2}};
        r._emit_runtime_event(event);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).metaType(), QMetaType::fromType<QVariantMap>());
        QCOMPARE(spy.at(0).at(0).toMap(), event);
    }

    void base_operations_are_not_implemented()
    {
        BareReceiver r;
        QVERIFY_THROWS_EXCEPTION(video::NotImplementedError, r.set_config(core::Value::object()));
        QVERIFY_THROWS_EXCEPTION(video::NotImplementedError, r.stop());
        QVERIFY_THROWS_EXCEPTION(video::NotImplementedError, r.stop(true));
    }

    void destroying_a_running_receiver_stops_its_thread_first()
    {
        auto* r = new SpinningReceiver;
        r->start();
        // Waits until the body is running; otherwise the delete could come before there is a loop
        // to interrupt.
        QTRY_VERIFY(spinning);
        delete r;  // a QThread destroyed while running aborts the process
        QVERIFY(spun_out);
    }
};

QTEST_GUILESS_MAIN(TstVideoBase)
#include "tst_video_base.moc"
