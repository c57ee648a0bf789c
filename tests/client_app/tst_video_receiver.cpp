#include <QtTest>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSemaphore>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "client_app/video_receiver.h"
#include "core/os_socket.h"
#include "support/heap_use.h"
#include "support/log_capture.h"
#include "support/stalled_resolver.h"
#include "support/video_sender.h"

using client_app::UdpVideoReceiver;
using client_app::VideoFrameAssembler;
using support::VideoSender;

namespace {

const QString SERVER_HOST = QStringLiteral("127.0.0.1");
const QString FOREIGN_HOST = QStringLiteral("127.0.3.1");

// A JPEG that fits one datagram, padded to `size` bytes; decoders ignore
// bytes after the end of the picture.
QByteArray small_jpeg(int size, int seed)
{
    QByteArray jpeg = VideoSender::encode_jpeg(VideoSender::test_image(16, 16, seed), 30);
    if (jpeg.size() > size)
        qFatal("a %lld-byte JPEG does not fit in %d bytes", qlonglong(jpeg.size()), size);
    return jpeg.leftJustified(size, '\0');
}

QImage decoded(const QByteArray& jpeg)
{
    return QImage::fromData(jpeg, "JPG");
}

}  // namespace

class TstVideoReceiver : public QObject {
    Q_OBJECT

    std::unique_ptr<UdpVideoReceiver> receiver;
    QList<QImage> frames;
    int port = 0;

    void start_receiver(const QString& server_host = SERVER_HOST)
    {
        receiver = std::make_unique<UdpVideoReceiver>();
        // Queued, as the canvas relay connects it.
        connect(receiver.get(), &UdpVideoReceiver::frame_available, this,
                [this](const QImage& image) { frames.append(image); }, Qt::QueuedConnection);
        port = receiver->start(QStringLiteral("127.0.0.1"), 0, server_host);
        QVERIFY(port > 0);
    }

    // Breaks the current run's socket the way a failing network stack would.
    void break_receive_socket()
    {
        std::lock_guard guard(receiver->_lock);
        std::lock_guard run_guard(receiver->_current->mutex);
        receiver->_current->socket = std::make_shared<core::net::Socket>();
    }

private slots:
    void init()
    {
        frames.clear();
    }

    void cleanup()
    {
        receiver.reset();
    }

    void wholeFramesArrive_data()
    {
        QTest::addColumn<QString>("order");
        QTest::addColumn<QString>("server_host");
        QTest::newRow("chunks in order") << "forward" << SERVER_HOST;
        QTest::newRow("chunks in reverse order") << "reverse" << SERVER_HOST;
        QTest::newRow("server named, not numbered") << "forward" << QStringLiteral("localhost");
    }

    void wholeFramesArrive()
    {
        QFETCH(QString, order);
        QFETCH(QString, server_host);
        core::net::SocketError err;
        if (server_host != SERVER_HOST && !core::net::resolve_ipv4(server_host, 2.0, &err).contains(SERVER_HOST))
            QSKIP("this machine does not resolve localhost to 127.0.0.1");
        start_receiver(server_host);
        VideoSender sender(SERVER_HOST);
        const QByteArray jpeg = VideoSender::encode_jpeg(VideoSender::test_image(320, 180, 1));
        QList<QByteArray> datagrams = VideoSender::cut_frame(7, jpeg);
        QVERIFY(datagrams.size() > 3);
        if (order == QLatin1String("reverse"))
            std::reverse(datagrams.begin(), datagrams.end());
        for (const QByteArray& d : datagrams)
            QVERIFY(sender.send_datagram(d, QStringLiteral("127.0.0.1"), port));
        QTRY_COMPARE(frames.size(), 1);
        QCOMPARE(frames.first(), decoded(jpeg));
    }

    // Pictures are decoded into buffers that listeners have let go of; one
    // that a listener still holds must never change under it, and one that
    // is decoded into again, at its size or another, is the new picture.
    void picturesAreDecodedIntoFreedBuffers_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("listener keeps every picture") << true;
        QTest::newRow("listener lets each one go") << false;
    }

    void picturesAreDecodedIntoFreedBuffers()
    {
        QFETCH(bool, keep);
        start_receiver();
        VideoSender sender(SERVER_HOST);
        QList<QByteArray> sent;
        for (int i = 0; i < 8; ++i) {
            const int width = i % 3 == 2 ? 96 : 160;
            sent.append(VideoSender::encode_jpeg(VideoSender::test_image(width, width * 9 / 16, 20 + i)));
            QVERIFY(sender.send_frame(std::uint32_t(i), sent.last(), QStringLiteral("127.0.0.1"), port));
            QVERIFY(QTest::qWaitFor([&] { return frames.size() == (keep ? i + 1 : 1); }, 5000));
            if (!keep) {
                QCOMPARE(frames.first(), decoded(sent.last()));
                frames.clear();
            }
        }
        for (int i = 0; i < frames.size(); ++i)
            QCOMPARE(frames.at(i), decoded(sent.at(i)));
    }

    void oneChunkFrameRepeatedArrivesTwice()
    {
        start_receiver();
        VideoSender sender(SERVER_HOST);
        const QByteArray jpeg = small_jpeg(800, 2);
        const QByteArray datagram = VideoSender::datagram(1, 0, 1, jpeg);
        QVERIFY(sender.send_datagram(datagram, QStringLiteral("127.0.0.1"), port));
        QVERIFY(sender.send_datagram(datagram, QStringLiteral("127.0.0.1"), port));
        QTRY_COMPARE(frames.size(), 2);
        QCOMPARE(frames.at(0), decoded(jpeg));
        QCOMPARE(frames.at(1), decoded(jpeg));
    }

    // Each datagram is sent before a good frame. The rejected ones carry a
    // whole picture that would arrive first if they were let through.
    void eachDatagramTest_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("accepted");
        const QByteArray poison = small_jpeg(1000, 3);
        QTest::newRow("11 bytes") << QByteArray("SVV1\0\0\0\1\0\0\0", 11) << false;
        QTest::newRow("header only") << VideoSender::datagram(50, 0, 1, QByteArray()) << false;
        QTest::newRow("2049 bytes, not cut to 2048")
            << VideoSender::datagram(50, 0, 1, small_jpeg(2037, 3)) << false;
        QTest::newRow("2048 bytes") << VideoSender::datagram(50, 0, 1, small_jpeg(2036, 3)) << true;
        QTest::newRow("magic in small letters") << VideoSender::datagram(50, 0, 1, poison, "svv1") << false;
        QTest::newRow("magic SVV2") << VideoSender::datagram(50, 0, 1, poison, "SVV2") << false;
        QTest::newRow("chunk count 0") << VideoSender::datagram(50, 0, 0, poison) << false;
        QTest::newRow("index equal to count") << VideoSender::datagram(50, 1, 1, poison) << false;
        QTest::newRow("index at count - 1") << VideoSender::datagram(50, 0, 1, poison) << true;
    }

    void eachDatagramTest()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, accepted);
        start_receiver();
        VideoSender sender(SERVER_HOST);
        QVERIFY(sender.send_datagram(datagram, QStringLiteral("127.0.0.1"), port));
        const QByteArray good = VideoSender::encode_jpeg(VideoSender::test_image(64, 48, 4));
        QVERIFY(sender.send_frame(51, good, QStringLiteral("127.0.0.1"), port, 500));
        QTRY_COMPARE(frames.size(), accepted ? 2 : 1);
        QCOMPARE(frames.last(), decoded(good));
        if (accepted)
            QCOMPARE(frames.first(), decoded(small_jpeg(1000, 3)));
    }

    void foreignSenderIgnored()
    {
        start_receiver();
        VideoSender stranger(FOREIGN_HOST);
        QVERIFY2(stranger.is_open(), qPrintable(stranger.last_error()));
        VideoSender server(SERVER_HOST);
        const QByteArray theirs = VideoSender::encode_jpeg(VideoSender::test_image(64, 48, 5));
        const QByteArray ours = VideoSender::encode_jpeg(VideoSender::test_image(64, 48, 6));
        QVERIFY(stranger.send_frame(1, theirs, QStringLiteral("127.0.0.1"), port));
        QVERIFY(server.send_frame(2, ours, QStringLiteral("127.0.0.1"), port));
        QTRY_COMPARE(frames.size(), 1);
        QCOMPARE(frames.first(), decoded(ours));
    }

    void undecodableFrameIsDropped()
    {
        start_receiver();
        VideoSender sender(SERVER_HOST);
        QVERIFY(sender.send_datagram(VideoSender::datagram(1, 0, 1, "not a picture"), QStringLiteral("127.0.0.1"), port));
        const QByteArray good = small_jpeg(800, 7);
        QVERIFY(sender.send_datagram(VideoSender::datagram(2, 0, 1, good), QStringLiteral("127.0.0.1"), port));
        QTRY_COMPARE(frames.size(), 1);
        QCOMPARE(frames.first(), decoded(good));
    }

    void floodOfIncompleteFramesLeavesRoomForVideo()
    {
        start_receiver();
        VideoSender sender(SERVER_HOST);
        const QByteArray filler(2036, 'x');
        // More frames than the receiver keeps pending, and few enough
        // datagrams for the smallest receive buffer a system hands out.
        for (std::uint32_t id = 100; id < 100 + 3 * VideoFrameAssembler::MAX_PENDING_FRAMES; ++id)
            QVERIFY(sender.send_datagram(VideoSender::datagram(id, 0, 65535, filler), QStringLiteral("127.0.0.1"), port));
        const QByteArray good = VideoSender::encode_jpeg(VideoSender::test_image(64, 48, 8));
        QVERIFY(sender.send_frame(1, good, QStringLiteral("127.0.0.1"), port, 700));
        QTRY_COMPARE(frames.size(), 1);
        QCOMPARE(frames.first(), decoded(good));
    }

    void startAndStopReportTheirStatus_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<core::Value>("port");
        QTest::addColumn<bool>("binds");
        QTest::addColumn<QString>("debug_line");
        QTest::newRow("port 0") << "127.0.0.1" << core::Value(0) << true << "";
        QTest::newRow("blank host binds every address") << "  " << core::Value(0) << true << "";
        QTest::newRow("negative port") << "127.0.0.1" << core::Value(-5) << true << "";
        QTest::newRow("port as text") << "127.0.0.1" << core::Value(" 0 ") << true << "";
        QTest::newRow("port that is no number") << "127.0.0.1" << core::Value("abc") << true
                                                << "Invalid port value 'abc'; using 0";
        QTest::newRow("port above 65535") << "127.0.0.1" << core::Value(70000) << false << "";
        QTest::newRow("host that is no local address") << "192.0.2.1" << core::Value(0) << false << "";
    }

    void startAndStopReportTheirStatus()
    {
        QFETCH(QString, host);
        QFETCH(core::Value, port);
        QFETCH(bool, binds);
        QFETCH(QString, debug_line);
        support::LogCapture logs;
        UdpVideoReceiver rx;
        QSignalSpy status(&rx, &UdpVideoReceiver::status_changed);
        QCOMPARE(rx.local_port(), 0);
        const int bound = rx.start(host, port, SERVER_HOST);
        if (binds) {
            QVERIFY(bound > 0);
            QCOMPARE(rx.local_port(), bound);
            QVERIFY(rx.is_running());
            QCOMPARE(status.takeFirst().at(0).toString(),
                     QStringLiteral("Video relay listening on UDP %1").arg(bound));
        } else {
            QCOMPARE(bound, 0);
            QCOMPARE(rx.local_port(), 0);
            QVERIFY(!rx.is_running());
            QVERIFY(status.takeFirst().at(0).toString().startsWith(QStringLiteral("Video UDP bind failed: ")));
        }
        if (!debug_line.isEmpty())
            QVERIFY(logs.contains(debug_line));
        rx.stop();
        rx.stop();
        QCOMPARE(status.size(), binds ? 1 : 0);
        if (binds)
            QCOMPARE(status.first().at(0).toString(), QStringLiteral("Video relay stopped."));
        QCOMPARE(rx.local_port(), 0);
        QVERIFY(!rx.is_running());
    }

    // start() runs on the GUI thread: where the resolver never answers, the
    // server's name holds it for the lookup's bound, not the resolver's 30 s,
    // and the run starts, accepting no video.
    void stalledServerLookupIsBounded()
    {
        SV_RUN_UNDER_STALLED_RESOLVER({});
        support::LogCapture logs;
        UdpVideoReceiver rx;
        QElapsedTimer timer;
        timer.start();
        const int bound = rx.start(QStringLiteral("127.0.0.1"), 0, QStringLiteral("tracker"));
        QVERIFY2(timer.elapsed() < 6000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(bound > 0);
        QVERIFY(rx.is_running());
        QVERIFY(logs.contains(QStringLiteral("Video server host 'tracker' did not resolve (could not resolve "
                                             "tracker within 2 s); no video will be accepted")));
    }

    void restartStopsTheEarlierRun()
    {
        start_receiver();
        QSignalSpy status(receiver.get(), &UdpVideoReceiver::status_changed);
        VideoSender sender(SERVER_HOST);
        // Half a frame of the first run must not complete in the second.
        const QByteArray jpeg = VideoSender::encode_jpeg(VideoSender::test_image(64, 48, 9));
        const QList<QByteArray> datagrams = VideoSender::cut_frame(3, jpeg, 400);
        QVERIFY(datagrams.size() >= 2);
        QVERIFY(sender.send_datagram(datagrams.first(), QStringLiteral("127.0.0.1"), port));

        const int second = receiver->start(QStringLiteral("127.0.0.1"), 0, SERVER_HOST);
        QVERIFY(second > 0);
        QCOMPARE(status.size(), 2);
        QCOMPARE(status.at(0).at(0).toString(), QStringLiteral("Video relay stopped."));
        QCOMPARE(status.at(1).at(0).toString(), QStringLiteral("Video relay listening on UDP %1").arg(second));

        for (const QByteArray& d : datagrams.mid(1))
            QVERIFY(sender.send_datagram(d, QStringLiteral("127.0.0.1"), second));
        const QByteArray good = small_jpeg(800, 10);
        QVERIFY(sender.send_datagram(VideoSender::datagram(4, 0, 1, good), QStringLiteral("127.0.0.1"), second));
        QTRY_COMPARE(frames.size(), 1);
        QCOMPARE(frames.first(), decoded(good));
    }

    // Stop wakes the receive thread instead of waiting out its bound. The
    // quickest of a few stops counts, so that a loaded machine cannot fail
    // this while a stop that always waits the whole bound still does.
    void stopDoesNotWaitOutItsBound()
    {
        UdpVideoReceiver rx;
        qint64 quickest = std::numeric_limits<qint64>::max();
        for (int i = 0; i < 3 && quickest >= 500; ++i) {
            QVERIFY(rx.start(QStringLiteral("127.0.0.1"), 0, SERVER_HOST) > 0);
            QElapsedTimer timer;
            timer.start();
            rx.stop();
            quickest = std::min(quickest, timer.elapsed());
        }
        QVERIFY2(quickest < 500, qPrintable(QString::number(quickest)));
    }

    // Expiry is a matter of time, so this one waits: a frame whose latest
    // chunk is more than half a second old is gone, and its last chunk then
    // starts a fresh frame that never completes.
    void incompleteFrameExpires()
    {
        start_receiver();
        VideoSender sender(SERVER_HOST);
        const QByteArray jpeg = VideoSender::encode_jpeg(VideoSender::test_image(64, 48, 12));
        const QList<QByteArray> halves = VideoSender::cut_frame(5, jpeg, int(jpeg.size() / 2 + 1));
        QCOMPARE(halves.size(), 2);
        QVERIFY(sender.send_datagram(halves.at(0), QStringLiteral("127.0.0.1"), port));
        QTest::qWait(600);
        // A stored chunk runs an expiry pass, whether or not the receive
        // time-outs have run one meanwhile.
        QVERIFY(sender.send_datagram(VideoSender::datagram(6, 0, 1, small_jpeg(800, 13)), QStringLiteral("127.0.0.1"), port));
        QTRY_COMPARE(frames.size(), 1);
        QVERIFY(sender.send_datagram(halves.at(1), QStringLiteral("127.0.0.1"), port));
        const QByteArray good = small_jpeg(800, 14);
        QVERIFY(sender.send_datagram(VideoSender::datagram(7, 0, 1, good), QStringLiteral("127.0.0.1"), port));
        QTRY_COMPARE(frames.size(), 2);
        QCOMPARE(frames.at(1), decoded(good));
    }

    void deadReceiveThreadIsReported()
    {
        support::LogCapture logs;
        start_receiver();
        QSignalSpy status(receiver.get(), &UdpVideoReceiver::status_changed);
        break_receive_socket();
        QTRY_VERIFY(!receiver->is_running());
        QVERIFY(logs.contains(QStringLiteral("Video receive thread ended; no further frames will arrive"),
                              core::logging::Level::Warning));
        // The port of a socket that no longer works cannot be read; the
        // debug line says why.
        QCOMPARE(receiver->local_port(), 0);
        bool explained = false;
        for (const auto& record : logs.debug_records(QStringLiteral("client_app.video_receiver"))) {
            if (record.message == QLatin1String("Failed to get local port"))
                explained = record.error && !record.error->message.isEmpty();
        }
        QVERIFY(explained);
        receiver->stop();
        QCOMPARE(status.size(), 1);
        QCOMPARE(status.first().at(0).toString(), QStringLiteral("Video relay stopped."));
    }

    // A GUI thread blocked while the receiver completes far more 1080p
    // frames than the heap bound below holds: only a few decoded frames wait
    // for it, the heap stays near where it was, and once the thread runs
    // again the video flows: a frame sent after the block reaches it. The
    // sender, paced as a camera would be, sends each frame once the one
    // before is complete, so that what is checked is counted in frames, not
    // in frames a second, however busy the machine is.
    void busyGuiThreadCostsFramesNotMemory()
    {
        // Six pictures in turn, and after the block a seventh, told apart
        // by one line of their pixels.
        constexpr int AFTER_BLOCK = 6;
        std::vector<QByteArray> jpegs;
        std::vector<QImage> pictures;
        for (int i = 0; i <= AFTER_BLOCK; ++i) {
            jpegs.push_back(VideoSender::encode_jpeg(VideoSender::test_image(1920, 1080, 40 + i)));
            pictures.push_back(decoded(jpegs.back()));
        }
        const auto picture_of = [&](const QImage& image) {
            for (int i = 0; i <= AFTER_BLOCK; ++i) {
                const QImage& p = pictures[std::size_t(i)];
                const auto line_bytes = std::size_t(p.bytesPerLine());
                if (image.size() == p.size() && image.format() == p.format()
                    && std::memcmp(image.constScanLine(540), p.constScanLine(540), line_bytes) == 0)
                    return i;
            }
            return -1;
        };

        UdpVideoReceiver rx;
        int delivered = 0;
        std::atomic<int> last_delivered{-1};
        // Counted as this thread takes them in.
        connect(&rx, &UdpVideoReceiver::frame_available, this, [&](const QImage& image) {
            ++delivered;
            last_delivered = picture_of(image);
        }, Qt::DirectConnection);
        const int rx_port = rx.start(QStringLiteral("127.0.0.1"), 0, SERVER_HOST);
        QVERIFY(rx_port > 0);
        const auto run = rx._current;
        // The picture of the frame completed last: the newest one waiting
        // for this thread, else the last one it took in.
        const auto newest_completed = [&] {
            {
                std::lock_guard guard(run->waiting_mutex);
                if (!run->waiting.empty())
                    return picture_of(run->waiting.back());
            }
            return last_delivered.load();
        };

        // Decoded, 40 such frames hold about 330 MB.
        constexpr int BLOCKED_FRAMES = 40;
        // Only bounds a failure.
        constexpr int BOUND_MS = 60000;
        std::atomic<bool> blocked{false};
        std::atomic<bool> unblocked{false};
        std::atomic<bool> stop{false};
        QSemaphore blocked_frames_complete;
        std::thread sender_thread([&] {
            VideoSender sender(SERVER_HOST);
            constexpr auto period = std::chrono::microseconds(1000000 / 60);
            auto sent_at = std::chrono::steady_clock::now() - period;
            std::uint32_t id = 0;
            int completed_while_blocked = 0;
            for (int n = 0; !stop; ++n) {
                const bool counts = blocked && !unblocked;
                const int picture = unblocked ? AFTER_BLOCK : n % AFTER_BLOCK;
                bool complete = false;
                while (!complete && !stop) {
                    std::this_thread::sleep_until(sent_at + period);
                    sent_at = std::chrono::steady_clock::now();
                    sender.send_frame(id++, jpegs[std::size_t(picture)], QStringLiteral("127.0.0.1"), rx_port);
                    // A frame that was lost is sent again.
                    while (!(complete = newest_completed() == picture) && !stop
                           && std::chrono::steady_clock::now() - sent_at < std::chrono::seconds(1))
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (complete && counts && ++completed_while_blocked == BLOCKED_FRAMES)
                    blocked_frames_complete.release();
            }
        });
        const auto join = qScopeGuard([&] {
            stop = true;
            sender_thread.join();
        });

        QTRY_VERIFY_WITH_TIMEOUT(delivered > 0, BOUND_MS);
        const std::int64_t heap_before = support::heap_in_use();
        blocked = true;
        // This thread takes no events meanwhile.
        const bool blocked_long_enough = blocked_frames_complete.tryAcquire(1, BOUND_MS);
        const std::int64_t heap_blocked = support::heap_in_use();
        QVERIFY2(blocked_long_enough, "the receiver did not complete the frames sent while this thread was blocked");

        // What waited is delivered ahead of anything posted from here.
        const int at_unblock = delivered;
        unblocked = true;
        int waited = -1;
        QMetaObject::invokeMethod(this, [&] { waited = delivered - at_unblock; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(waited >= 0, BOUND_MS);
        QVERIFY2(waited >= 1 && waited <= UdpVideoReceiver::MAX_WAITING_FRAMES, qPrintable(QString::number(waited)));
        if (heap_before >= 0) {
            const std::int64_t growth = heap_blocked - heap_before;
            QVERIFY2(growth < 100 * 1024 * 1024, qPrintable(QStringLiteral("%1 MB").arg(growth / 1048576)));
        } else {
            qWarning("This platform does not tell how much heap is in use; its growth is not checked.");
        }
        QTRY_VERIFY_WITH_TIMEOUT(last_delivered == AFTER_BLOCK, BOUND_MS);
    }

    // A GUI thread that was blocked while numbered frames completed is shown
    // the newest first: the frames that waited for it are the last ones
    // completed, no more than MAX_WAITING_FRAMES, oldest first.
    void busyGuiThreadIsShownTheNewestFrames()
    {
        // The frame's number is its width.
        const auto jpeg_of = [](int number) {
            return VideoSender::encode_jpeg(VideoSender::test_image(16 + 8 * number, 16, number), 50);
        };
        const auto number_of = [](const QImage& image) { return (image.width() - 16) / 8; };
        start_receiver();
        VideoSender sender(SERVER_HOST);
        QVERIFY(sender.send_frame(0, jpeg_of(0), QStringLiteral("127.0.0.1"), port));
        QTRY_COMPARE(frames.size(), 1);

        // This thread takes nothing in until the last frame waits for it.
        constexpr int last = 4 * UdpVideoReceiver::MAX_WAITING_FRAMES;
        for (int number = 1; number <= last; ++number)
            QVERIFY(sender.send_frame(std::uint32_t(number), jpeg_of(number), QStringLiteral("127.0.0.1"), port));
        const auto waiting = [&] {
            std::lock_guard guard(receiver->_current->waiting_mutex);
            QList<int> numbers;
            for (const QImage& image : receiver->_current->waiting)
                numbers.append(number_of(image));
            return numbers;
        };
        QList<int> newest;
        for (int number = last - UdpVideoReceiver::MAX_WAITING_FRAMES + 1; number <= last; ++number)
            newest.append(number);
        QElapsedTimer blocked;
        blocked.start();
        while (waiting() != newest && blocked.elapsed() < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QCOMPARE(waiting(), newest);

        const QList<int> expected = QList<int>{0} + newest;
        QTRY_COMPARE(frames.size(), expected.size());
        QList<int> numbers;
        for (const QImage& image : frames)
            numbers.append(number_of(image));
        QCOMPARE(numbers, expected);

        // A frame still waiting when the receiver stops is not handed over.
        int handed_over = 0;
        connect(receiver.get(), &UdpVideoReceiver::frame_available, this, [&](const QImage&) { ++handed_over; },
                Qt::DirectConnection);
        QVERIFY(sender.send_frame(std::uint32_t(last + 1), jpeg_of(last + 1), QStringLiteral("127.0.0.1"), port));
        blocked.restart();
        while (waiting().isEmpty() && blocked.elapsed() < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QCOMPARE(waiting(), QList<int>{last + 1});
        receiver->stop();
        QCoreApplication::processEvents();
        QCOMPARE(handed_over, 0);
    }

    // A receiver made on a thread that runs no event loop, whose listener
    // takes each frame on the receive thread: nothing waits for delivery,
    // so the frames keep coming, however many there are.
    void directListenerOnAThreadWithoutEventLoop()
    {
        constexpr int count = 2 * UdpVideoReceiver::MAX_WAITING_FRAMES + 2;
        const QByteArray jpeg = small_jpeg(1500, 7);
        QSemaphore got;
        int port_used = 0;
        int delivered = 0;
        std::thread owner_thread([&] {
            UdpVideoReceiver rx;
            QObject::connect(&rx, &UdpVideoReceiver::frame_available, &rx, [&](const QImage&) { got.release(); },
                             Qt::DirectConnection);
            port_used = rx.start(QStringLiteral("127.0.0.1"), 0, SERVER_HOST);
            VideoSender sender(SERVER_HOST);
            for (int id = 0; port_used > 0 && id < count; ++id) {
                sender.send_frame(std::uint32_t(id), jpeg, QStringLiteral("127.0.0.1"), port_used);
                if (got.tryAcquire(1, 2000))
                    ++delivered;
            }
            rx.stop();
        });
        owner_thread.join();
        QVERIFY(port_used > 0);
        QCOMPARE(delivered, count);
    }

    void receiverReleasedWhileFramesArrive()
    {
        start_receiver();
        VideoSender sender(SERVER_HOST);
        const QByteArray jpeg = VideoSender::encode_jpeg(VideoSender::test_image(640, 360, 11));
        for (std::uint32_t id = 0; id < 5; ++id)
            QVERIFY(sender.send_frame(id, jpeg, QStringLiteral("127.0.0.1"), port));
        // The receive thread may still be decoding; it must let go of the
        // receiver without touching it.
        receiver.reset();
        QCoreApplication::processEvents();
    }

    // --- reassembly, on a clock of the test's own ---------------------------

    void assemblerJoinsAndReplaces()
    {
        VideoFrameAssembler a;
        QVERIFY(!a.store(1, 0, 3, "a", 0.0));
        QVERIFY(!a.store(1, 0, 3, "A", 0.0));
        QVERIFY(!a.store(1, 1, 3, "B", 0.0));
        QCOMPARE(a.store(1, 2, 3, "C", 0.0), std::optional<QByteArray>("ABC"));
        QCOMPARE(a.pending_frames(), 0);
        QCOMPARE(a.pending_bytes(), 0);

        // Another chunk count starts the frame over.
        QVERIFY(!a.store(2, 0, 2, "x", 0.0));
        QVERIFY(!a.store(2, 1, 3, "y", 0.0));
        QVERIFY(!a.store(2, 0, 3, "w", 0.0));
        QCOMPARE(a.store(2, 2, 3, "z", 0.0), std::optional<QByteArray>("wyz"));

        // Interleaved frames complete on their own; a smaller id after a larger.
        QVERIFY(!a.store(9, 0, 2, "9a", 0.0));
        QVERIFY(!a.store(8, 0, 2, "8a", 0.0));
        QCOMPARE(a.store(9, 1, 2, "9b", 0.0), std::optional<QByteArray>("9a9b"));
        QCOMPARE(a.store(8, 1, 2, "8b", 0.0), std::optional<QByteArray>("8a8b"));
    }

    void assemblerExpiresAfterHalfASecond()
    {
        VideoFrameAssembler a;
        QVERIFY(!a.store(1, 0, 2, "a", 10.0));
        QVERIFY(!a.store(2, 0, 2, "b", 10.25));
        a.expire(10.5);
        QVERIFY(a.is_pending(1));
        a.expire(10.5001);
        QVERIFY(!a.is_pending(1));
        QVERIFY(a.is_pending(2));
        // The later chunk of the expired frame starts a fresh record.
        QVERIFY(!a.store(1, 1, 2, "a2", 10.6));
        QVERIFY(a.is_pending(1));
        QCOMPARE(a.pending_bytes(), 3 + 2 * VideoFrameAssembler::CHUNK_BOOKKEEPING);
    }

    void assemblerStaysInsideItsBounds()
    {
        VideoFrameAssembler a;
        for (std::uint32_t id = 0; id < 100; ++id)
            QVERIFY(!a.store(id, 0, 65535, QByteArray(100, 'x'), 0.0));
        QCOMPARE(a.pending_frames(), VideoFrameAssembler::MAX_PENDING_FRAMES);
        // The least recently fed gave way.
        QVERIFY(!a.is_pending(83));
        QVERIFY(a.is_pending(84));
        QVERIFY(a.is_pending(99));
        QVERIFY(!a.store(84, 1, 65535, "y", 0.0));
        QVERIFY(!a.store(100, 0, 65535, "z", 0.0));
        QVERIFY(a.is_pending(84));
        QVERIFY(!a.is_pending(85));

        VideoFrameAssembler b;
        const QByteArray chunk(2036, 'x');
        QVERIFY(!b.store(1, 0, 2, "keep", 0.0));
        for (int i = 0; i < 20000; ++i) {
            QVERIFY(!b.store(2, i, 65535, chunk, 0.0));
            QVERIFY(b.pending_bytes() <= VideoFrameAssembler::MAX_PENDING_BYTES);
        }
        // The old frame went first; the one that outgrew the bound went too.
        QVERIFY(!b.is_pending(1));
        QVERIFY(b.pending_frames() <= 1);
    }

    // What incomplete frames hold in memory stays near the byte bound
    // whatever the chunk size: the chunks' bookkeeping counts too.
    void assemblerMemoryStaysNearItsBound_data()
    {
        QTest::addColumn<int>("chunk_size");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("chunks");
        QTest::newRow("one-byte chunks") << 1 << 16 << 65534;
        QTest::newRow("full-size chunks") << 2036 << 4 << 16384;
    }

    void assemblerMemoryStaysNearItsBound()
    {
        QFETCH(int, chunk_size);
        QFETCH(int, frames);
        QFETCH(int, chunks);
        if (support::heap_in_use() < 0)
            QSKIP("This platform does not tell how much heap is in use.");
        const QByteArray chunk(chunk_size, 'x');
        const double bound = double(VideoFrameAssembler::MAX_PENDING_BYTES);
        std::int64_t peak = 0;
        {
            VideoFrameAssembler a;
            const std::int64_t start = support::heap_in_use();
            for (int frame = 0; frame < frames; ++frame) {
                for (int idx = 0; idx < chunks; ++idx) {
                    // A copy of its own, as each datagram gives.
                    QVERIFY(!a.store(std::uint32_t(frame), idx, 65535, QByteArray(chunk.constData(), chunk_size), 0.0));
                    if (idx % 1024 == 0)
                        peak = std::max(peak, support::heap_in_use() - start);
                }
            }
            QVERIFY(a.pending_bytes() <= VideoFrameAssembler::MAX_PENDING_BYTES);
        }
        const QString figure = QStringLiteral("%1 MiB held at most").arg(double(peak) / 1048576.0);
        QVERIFY2(double(peak) <= 1.1 * bound, qPrintable(figure));
        QVERIFY2(double(peak) >= 0.5 * bound, qPrintable(figure));
    }

    void parsesTheHeader()
    {
        // Big-endian and unsigned, up to the largest values.
        const client_app::VideoChunkHeader cases[] = {{0x01020304, 0x0506, 0x0708}, {0xfffffffe, 0xfffe, 0xffff}};
        for (const auto& expected : cases) {
            const QByteArray d =
                VideoSender::datagram(expected.frame_id, expected.chunk_idx, expected.chunks_total, "p");
            const auto header = client_app::parse_video_datagram(d.constData(), std::size_t(d.size()));
            QVERIFY(header);
            QCOMPARE(header->frame_id, expected.frame_id);
            QCOMPARE(header->chunk_idx, expected.chunk_idx);
            QCOMPARE(header->chunks_total, expected.chunks_total);
        }
    }

    // What the receiver can only show by dropping: most of these could not
    // make a frame even if they were let through.
    void refusesUnusableHeaders_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("usable");
        QTest::newRow("11 bytes") << QByteArray("SVV1\0\0\0\1\0\0\1", 11) << false;
        QTest::newRow("header only") << VideoSender::datagram(1, 0, 1, QByteArray()) << false;
        QTest::newRow("first magic byte differs") << VideoSender::datagram(1, 0, 1, "p", "TVV1") << false;
        QTest::newRow("magic in small letters") << VideoSender::datagram(1, 0, 1, "p", "svv1") << false;
        QTest::newRow("chunk count 0") << VideoSender::datagram(1, 0, 0, "p") << false;
        QTest::newRow("index above count") << VideoSender::datagram(1, 4, 3, "p") << false;
        QTest::newRow("index equal to count") << VideoSender::datagram(1, 3, 3, "p") << false;
        QTest::newRow("index at count - 1") << VideoSender::datagram(1, 2, 3, "p") << true;
        QTest::newRow("one payload byte") << VideoSender::datagram(1, 0, 1, "p") << true;
    }

    void refusesUnusableHeaders()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, usable);
        QCOMPARE(bool(client_app::parse_video_datagram(datagram.constData(), std::size_t(datagram.size()))), usable);
    }
};

QTEST_GUILESS_MAIN(TstVideoReceiver)
#include "tst_video_receiver.moc"
