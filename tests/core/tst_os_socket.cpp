/*
 * Exercises the TCP and UDP sockets and the name lookup of core::net over real loopback
 * connections, with Qt sockets or a second core::net socket at the far end. Much of it is about
 * time: a call must end within its bound when the peer stalls, the resolver is silent, a listener
 * leaves the handshake unanswered or signals keep arriving. Helpers build those conditions first,
 * then a test times one call and reads the SocketError it filled in. Calls that might block for
 * good run in a second thread, which is released and joined before the results are checked.
 */
#include <QtTest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include "core/os_socket.h"
#include "support/stalled_resolver.h"

using core::net::Peer;
using core::net::Socket;
using core::net::SocketError;

namespace {

// Our client socket connected to a Qt server's accepted end on loopback.
struct TcpPair {
    // Declared before client, so at destruction the client closes first. The server also owns the
    // accepted socket behind peer, as its QObject parent.
    QTcpServer server;
    Socket client;
    QTcpSocket* peer = nullptr;

    // Runs in one thread because the system completes the handshake from the listen queue:
    // connect_tcp can succeed before the server has accepted anything. Call it once per pair, and
    // use peer only after it returned true.
    bool connect()
    {
        if (!server.listen(QHostAddress::LocalHost))
            return false;
        SocketError err;
        client = Socket::connect_tcp(QStringLiteral("127.0.0.1"), server.serverPort(), 2.0, &err);
        if (!client.is_open() || !server.waitForNewConnection(2000))
            return false;
        peer = server.nextPendingConnection();
        return peer != nullptr;
    }
};

// A listener on address whose queue is full, so that it leaves the handshake
// of every later connection unanswered: a backlog of 0 queues one
// connection, which is made here. Port 0 takes a free port and sets *port.
bool hold_dead_listener(const QString& address, int* port, std::vector<Socket>* held)
{
    // *port is both input and output. Starting from 0, the first call stores the port the system
    // chose, and a later call with the same variable binds another address to that same port.
    // connect_tcp takes one port for all addresses of a name, so the dead and live listeners of a
    // test have to share it.
    SocketError err;
    Socket listener = Socket::open_tcp4(&err);
    if (!listener.bind_ipv4(address, *port, &err) || !listener.listen(0, &err))
        return false;
    *port = listener.local_port();
    Socket first = Socket::begin_connect(address, *port, &err);
    if (first.wait_connected(2.0, &err) != 1)
        return false;
    // Both sockets must stay open for as long as the listener should look dead: closing the
    // listener would turn silence into a refusal. They are handed over only on success; on a
    // failure they close here.
    held->push_back(std::move(listener));
    held->push_back(std::move(first));
    return true;
}

// Some systems complete handshakes beyond the backlog all the same.
bool answers_beyond_backlog(const QString& address, int port)
{
    SocketError err;
    Socket probe = Socket::begin_connect(address, port, &err);
    // 0 means the handshake is still pending after 50 ms, which is what the callers need. Both
    // other results, connected (1) and failed (-1), count as an answer and make the callers skip
    // their test.
    return probe.wait_connected(0.05, &err) != 0;
}

// Descriptors open in this process; Linux only, as the tests that use it.
int open_descriptor_count()
{
    // The iterator's own descriptor for the directory is open during the walk and is counted too.
    // Two counts are off by the same one, so compare them with each other and don't read one as an
    // exact number. A failed walk gives -1.
    std::error_code error;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return error ? -1 : count;
}

// An empty handler rather than SIG_IGN: an ignored signal interrupts nothing, while a handled one
// makes a blocking call return with EINTR or be restarted.
extern "C" void ignore_signal(int) {}

// Interrupts one thread with SIGALRM every 50 ms, through a handler
// installed with or without SA_RESTART, until stopped; the earlier
// disposition comes back at destruction, once the thread has ended.
class SignalRain {
public:
    // The target must be a thread that has not been joined yet, since its pthread_t has to stay
    // valid for as long as signals are sent.
    SignalRain(pthread_t target, bool restart)
    {
        struct sigaction action {};
        action.sa_handler = ignore_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = restart ? SA_RESTART : 0;
        // Installed before the sender starts, because the default action of SIGALRM ends the whole
        // process.
        sigaction(SIGALRM, &action, &earlier_);
        sender_ = std::thread([this, target] {
            std::unique_lock lock(mutex_);
            // wait_for returns false when 50 ms pass without a stop, and each such pass sends one
            // signal, the first after 50 ms. A stop request ends the wait at once instead of after
            // the current interval.
            while (!stop_cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopped_; }))
                pthread_kill(target, SIGALRM);
        });
    }
    ~SignalRain()
    {
        // The sender has to be joined before the earlier disposition returns; a signal sent after
        // that could meet the default action.
        stop();
        sigaction(SIGALRM, &earlier_, nullptr);
    }
    // May be called more than once: the joinable check lets the destructor repeat it after an
    // explicit stop. The flag is set under the mutex so that the sender cannot miss the change
    // between testing it and going to sleep.
    void stop()
    {
        {
            std::lock_guard guard(mutex_);
            stopped_ = true;
        }
        stop_cv_.notify_all();
        if (sender_.joinable())
            sender_.join();
    }

private:
    struct sigaction earlier_ {};
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopped_ = false;
    std::thread sender_;
};

}  // namespace

// QVERIFY, QCOMPARE and QSKIP return from the test function when they trigger. A std::thread still
// joinable at that point would end the process in its destructor, so tests with threads join first
// and check afterwards.
class TstOsSocket : public QObject {
    Q_OBJECT

private slots:
    void udpDatagramReportsSenderAndTruncation()
    {
        SocketError err;
        Socket receiver = Socket::open_udp4(&err);
        QVERIFY(receiver.is_open());
        QVERIFY(receiver.bind_ipv4(QStringLiteral("127.0.0.1"), 0, &err));
        QVERIFY(receiver.set_receive_timeout(2.0, &err));
        const int port = receiver.local_port();
        QVERIFY(port > 0);

        Socket sender = Socket::open_udp4(&err);
        // Binding gives the sender a fixed local port before it sends, which the receiver's view
        // of the peer is compared with below.
        QVERIFY(sender.bind_ipv4(QStringLiteral("127.0.0.1"), 0, &err));
        const QByteArray small("hello");
        const QByteArray large(3000, 'x');
        QCOMPARE(sender.send_to(small.constData(), std::size_t(small.size()), QStringLiteral("127.0.0.1"), port, &err),
                 qint64(small.size()));
        QCOMPARE(sender.send_to(large.constData(), std::size_t(large.size()), QStringLiteral("127.0.0.1"), port, &err),
                 qint64(large.size()));

        char buffer[2048];
        Peer peer;
        // Starts as true so that the check after the short datagram shows that the call clears the
        // flag, not merely that it leaves it alone.
        bool truncated = true;
        QCOMPARE(receiver.receive_from(buffer, sizeof buffer, &peer, &truncated, &err), qint64(5));
        QVERIFY(!truncated);
        QCOMPARE(peer.host, QStringLiteral("127.0.0.1"));
        QCOMPARE(int(peer.port), sender.local_port());
        // The second datagram has 3000 bytes and the buffer 2048: the call returns the 2048 bytes
        // stored, not the datagram's length, and the flag is what tells of the lost 952.
        QCOMPARE(receiver.receive_from(buffer, sizeof buffer, &peer, &truncated, &err), qint64(2048));
        QVERIFY(truncated);
    }

    void udpReceiveTimesOut()
    {
        SocketError err;
        Socket receiver = Socket::open_udp4(&err);
        QVERIFY(receiver.bind_ipv4(QStringLiteral("127.0.0.1"), 0, &err));
        QVERIFY(receiver.set_receive_timeout(0.001, &err));
        char buffer[16];
        // Nobody sends to this port, so only the 1 ms time-out can end the call. The peer and
        // truncation results are optional here and passed as null.
        QCOMPARE(receiver.receive_from(buffer, sizeof buffer, nullptr, nullptr, &err), qint64(-1));
        QVERIFY(err.timed_out);
        QVERIFY(!err.text.isEmpty());
    }

    void bindAndPortErrors()
    {
        SocketError err;
        Socket s = Socket::open_udp4(&err);
        // 70000 is above the largest port, 65535. Cut to 16 bits it would become 4464 and the bind
        // could succeed on a port nobody asked for, so it has to be rejected instead.
        QVERIFY(!s.bind_ipv4(QStringLiteral("127.0.0.1"), 70000, &err));
        QVERIFY(!err.text.isEmpty());
        QVERIFY(s.send_to("x", 1, QStringLiteral("not-an-address"), 9, &err) < 0);
    }

    void tcpConnectRefusedAndUnresolvable()
    {
        // A port that was just free on loopback refuses the connection.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const int port = probe.serverPort();
        probe.close();
        SocketError err;
        Socket s = Socket::connect_tcp(QStringLiteral("127.0.0.1"), port, 1.0, &err);
        QVERIFY(!s.is_open());
        QCOMPARE(err.code, ECONNREFUSED);
        QVERIFY(!err.text.isEmpty());

        SocketError err2;
        // The host already carries a port, which makes it neither a numeric address nor a usable
        // name. The call must fail with a message, not strip the suffix and connect.
        Socket t = Socket::connect_tcp(QStringLiteral("127.0.0.1:43992"), 43992, 1.0, &err2);
        QVERIFY(!t.is_open());
        QVERIFY(!err2.text.isEmpty());
    }

    void tcpRoundTripAndShutdownWakesReader()
    {
        TcpPair pair;
        QVERIFY(pair.connect());
        Socket& client = pair.client;
        QTcpSocket* peer = pair.peer;
        SocketError err;
        QVERIFY(client.set_no_delay(true, &err));
        QVERIFY(client.send_all("ping\n", 5, &err));
        QTRY_COMPARE(peer->bytesAvailable(), qint64(5));
        QCOMPARE(peer->readAll(), QByteArray("ping\n"));

        // -2 is neither an end of stream (0) nor an error (-1), so a result that was never stored
        // can be told from both.
        std::atomic<qint64> result{-2};
        std::thread reader([&] {
            char buffer[64];
            SocketError e;
            result = client.receive(buffer, sizeof buffer, &e);
        });
        // The reader may be inside receive by now or not yet there; either way the shutdown makes
        // receive return 0. Without that effect the join below would never return.
        client.shutdown_both();
        reader.join();
        QCOMPARE(result.load(), qint64(0));
    }

    void writeToResetPeerFailsWithoutSignal()
    {
        TcpPair pair;
        QVERIFY(pair.connect());
        Socket& client = pair.client;
        QTcpSocket* peer = pair.peer;
        SocketError err;
        peer->abort();
        // Deleting the socket also removes it from its parent, so the server does not delete it
        // again. The pointer in pair is dangling from here on.
        delete peer;
        // The first writes may still be accepted locally; a later one fails
        // with EPIPE or ECONNRESET instead of killing the process.
        bool failed = false;
        const QByteArray chunk(64 * 1024, 'z');
        // At most 200 chunks of 64 KiB, 12.5 MiB in all, with 5 ms after each success for the
        // peer's reset to arrive.
        for (int i = 0; i < 200 && !failed; ++i) {
            failed = !client.send_all(chunk.constData(), std::size_t(chunk.size()), &err);
            if (!failed)
                QTest::qWait(5);
        }
        QVERIFY(failed);
        QVERIFY(err.code == EPIPE || err.code == ECONNRESET);
    }

    void listenAcceptAndAbortiveClose()
    {
        SocketError err;
        Socket listener = Socket::open_tcp4(&err);
        QVERIFY(listener.set_reuse_address(true, &err));
        QVERIFY(listener.bind_ipv4(QStringLiteral("127.0.0.1"), 0, &err));
        QVERIFY(listener.listen(4, &err));
        // With no connection pending, a limit of zero returns 0 straight away. The same call gives
        // 1 once a connection waits to be accepted, so a listener is polled just like a connected
        // socket.
        QCOMPARE(listener.wait_readable(0.0, &err), 0);

        Socket client = Socket::connect_tcp(QStringLiteral("127.0.0.1"), listener.local_port(), 2.0, &err);
        QVERIFY2(client.is_open(), qPrintable(err.text));
        QCOMPARE(listener.wait_readable(2.0, &err), 1);
        Peer peer;
        Socket served = listener.accept(&peer, &err);
        QVERIFY(served.is_open());
        QCOMPARE(peer.host, QStringLiteral("127.0.0.1"));
        QCOMPARE(int(peer.port), client.local_port());

        QVERIFY(served.send_all("x", 1, &err));
        QCOMPARE(client.wait_readable(2.0, &err), 1);
        char buffer[8];
        // The byte is read before the reset so that the next receive has no data left and can only
        // report how the connection ended.
        QCOMPARE(client.receive(buffer, sizeof buffer, &err), qint64(1));

        // A reset, unlike an orderly close, makes the peer's read fail.
        QVERIFY(served.set_abortive_close(&err));
        served.close();
        QCOMPARE(client.receive(buffer, sizeof buffer, &err), qint64(-1));
        QCOMPARE(err.code, ECONNRESET);
    }

    // Two ways to bound a write: a time-out set on the socket and then send_all, or a limit handed
    // to send_all_within. Both must end in a reported time-out.
    void stalledPeerBoundsTheWrite_data()
    {
        QTest::addColumn<bool>("whole_write");
        QTest::newRow("send time-out of each call") << false;
        QTest::newRow("time limit of the whole write") << true;
    }

    void stalledPeerBoundsTheWrite()
    {
        QFETCH(bool, whole_write);
        TcpPair pair;
        QVERIFY(pair.connect());
        Socket& client = pair.client;
        QTcpSocket* peer = pair.peer;
        SocketError err;
        // Keeps Qt from draining the connection into its own buffer, so the system's buffers on
        // both sides fill up and a write has to wait.
        peer->setReadBufferSize(1);
        const double limit = 0.2;
        if (!whole_write)
            QVERIFY(client.set_send_timeout(limit, &err));
        const QByteArray chunk(1024 * 1024, 'z');
        bool failed = false;
        QElapsedTimer timer;
        // How much the buffers take differs between systems, so up to 256 MiB is offered. The
        // timer restarts for each chunk and therefore measures just the call that failed.
        for (int i = 0; i < 256 && !failed; ++i) {
            timer.start();
            failed = whole_write
                         ? !client.send_all_within(chunk.constData(), std::size_t(chunk.size()), limit, &err)
                         : !client.send_all(chunk.constData(), std::size_t(chunk.size()), &err);
        }
        QVERIFY(failed);
        QVERIFY(err.timed_out);
        // 10 ms less than the 200 ms limit, to allow for coarse timers. It shows that the call
        // really waited and did not fail as soon as the buffers were full.
        QVERIFY(timer.elapsed() >= 190);
    }

    void beginConnectIsWaitedForInSlices()
    {
        SocketError err;
        // A listener with a backlog of 0 queues one connection and leaves
        // the handshake of the next unanswered.
        Socket listener = Socket::open_tcp4(&err);
        QVERIFY(listener.bind_ipv4(QStringLiteral("127.0.0.1"), 0, &err));
        QVERIFY(listener.listen(0, &err));
        const int port = listener.local_port();

        Socket first = Socket::begin_connect(QStringLiteral("127.0.0.1"), port, &err);
        QVERIFY2(first.is_open(), qPrintable(err.text));
        QCOMPARE(first.wait_connected(2.0, &err), 1);
        QVERIFY(first.send_all("x", 1, &err));
        // This one finds the queue full. wait_connected returns 1 for connected, 0 for still
        // pending and -1 for failed, and a 0 leaves the attempt alive, so the wait can simply be
        // repeated.
        Socket waiting = Socket::begin_connect(QStringLiteral("127.0.0.1"), port, &err);
        QVERIFY(waiting.is_open());
        if (waiting.wait_connected(0.05, &err) != 0)
            QSKIP("this system completes handshakes beyond the backlog");
        QCOMPARE(waiting.wait_connected(0.05, &err), 0);

        // Once the queue has room, the waiting handshake completes in a
        // later slice and the socket blocks again.
        Socket served = listener.accept(nullptr, &err);
        QVERIFY(served.is_open());
        int state = 0;
        // Up to 200 slices of 50 ms, 10 s together. The handshake does not finish the moment a
        // place is free: it has to wait until TCP repeats the opening segment that went
        // unanswered, which it does after growing pauses.
        for (int slice = 0; slice < 200 && state == 0; ++slice)
            state = waiting.wait_connected(0.05, &err);
        QCOMPARE(state, 1);
        QVERIFY(waiting.set_receive_timeout(0.05, &err));
        char byte = 0;
        QCOMPARE(waiting.receive(&byte, 1, &err), qint64(-1));
        QVERIFY(err.timed_out);

        // A refusal comes from begin_connect itself or from the wait.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const int closed_port = probe.serverPort();
        probe.close();
        SocketError refused;
        Socket to_closed = Socket::begin_connect(QStringLiteral("::1"), closed_port, &refused);
        if (to_closed.is_open())
            QCOMPARE(to_closed.wait_connected(2.0, &refused), -1);
        // Which code appears depends on the machine: a refusal where ::1 exists, one of the others
        // where IPv6 or its loopback address is missing.
        QVERIFY(refused.code == ECONNREFUSED || refused.code == EADDRNOTAVAIL || refused.code == EAFNOSUPPORT
                || refused.code == ENETUNREACH);

        SocketError invalid;
        // begin_connect takes numeric addresses only. A name is rejected with a message instead of
        // being looked up, since a lookup could block a call that is meant to return at once.
        QVERIFY(!Socket::begin_connect(QStringLiteral("camera.local"), 80, &invalid).is_open());
        QCOMPARE(invalid.text, QStringLiteral("Invalid IP address: camera.local"));
    }

    // A time-out that has run out reports a time-out at once, however much
    // the peer would let the call do; none waits without limit.
    void spentTimeOutsFailAtOnce_data()
    {
        QTest::addColumn<double>("timeout");
        QTest::newRow("zero") << 0.0;
        QTest::newRow("negative") << -1.0;
        // Comparisons with NaN are false, so a test like timeout <= 0 lets it through; only the
        // negated form, !(timeout > 0), catches it together with zero and the negatives.
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("negative infinity") << -std::numeric_limits<double>::infinity();
    }

    void spentTimeOutsFailAtOnce()
    {
        QFETCH(double, timeout);
        TcpPair pair;
        QVERIFY(pair.connect());
        SocketError err;

        Socket attempt = Socket::connect_tcp(QStringLiteral("127.0.0.1"), pair.server.serverPort(), timeout, &err);
        QVERIFY(!attempt.is_open());
        QVERIFY(err.timed_out);
        QCOMPARE(err.code, ETIMEDOUT);
        QVERIFY(!err.text.isEmpty());
        // The server is listening and would have taken the connection, so its absence shows that
        // the spent limit stopped the attempt itself.
        QVERIFY(!pair.server.waitForNewConnection(100));

        // Cleared so that timed_out below comes from this call and not from the connect before it.
        err = {};
        QVERIFY(!pair.client.send_all_within("x\n", 2, timeout, &err));
        QVERIFY(err.timed_out);
        QVERIFY(!pair.peer->waitForReadyRead(100));

        pair.peer->write("ready");
        QVERIFY(pair.peer->waitForBytesWritten(1000));
        QCOMPARE(pair.client.wait_readable(2.0, &err), 1);
        // The call before it has just shown that data is waiting, yet a spent limit still reports
        // 0. The limit is judged before readiness.
        QCOMPARE(pair.client.wait_readable(timeout, &err), 0);
        Socket pending = Socket::begin_connect(QStringLiteral("127.0.0.1"), pair.server.serverPort(), &err);
        QVERIFY(pending.is_open());
        QCOMPARE(pending.wait_connected(timeout, &err), 0);
        char buffer[16];
        // Takes the five bytes of "ready" out of the way; the receive in the thread below would
        // otherwise find data and never reach its time-out.
        QCOMPARE(pair.client.receive(buffer, sizeof buffer, &err), qint64(5));

        // The socket's own time-out: a receive with nothing to read fails
        // instead of blocking. Should it block, the shutdown ends it.
        QVERIFY(pair.client.set_receive_timeout(timeout, &err));
        std::atomic<bool> done{false};
        SocketError receive_err;
        std::thread reader([&] {
            pair.client.receive(buffer, sizeof buffer, &receive_err);
            done = true;
        });
        const bool returned = QTest::qWaitFor([&] { return done.load(); }, 2000);
        // Shut down whether or not the receive came back, so that the join cannot hang; the value
        // saved in returned still tells the two cases apart.
        pair.client.shutdown_both();
        reader.join();
        QVERIFY(returned);
        QVERIFY(receive_err.timed_out);
    }

    void noTimeLimitWaitsForThePeer()
    {
        TcpPair pair;
        QVERIFY(pair.connect());
        SocketError err;
        Socket other = Socket::connect_tcp(QStringLiteral("127.0.0.1"), pair.server.serverPort(),
                                           core::net::NO_TIME_LIMIT, &err);
        QVERIFY2(other.is_open(), qPrintable(err.text));
        // NO_TIME_LIMIT is the one explicit way to ask for an unbounded wait; negative or
        // non-finite values such as those tested above count as spent instead.
        QVERIFY(pair.client.send_all_within("x", 1, core::net::NO_TIME_LIMIT, &err));
        QTRY_COMPARE(pair.peer->bytesAvailable(), qint64(1));
        pair.peer->write("now");
        QVERIFY(pair.peer->waitForBytesWritten(1000));
        QCOMPARE(pair.client.wait_readable(core::net::NO_TIME_LIMIT, &err), 1);
        char buffer[16];
        QCOMPARE(pair.client.receive(buffer, sizeof buffer, &err), qint64(3));

        QVERIFY(pair.client.set_receive_timeout(core::net::NO_TIME_LIMIT, &err));
        std::atomic<qint64> received{-2};
        std::thread reader([&] {
            SocketError e;
            received = pair.client.receive(buffer, sizeof buffer, &e);
        });
        QTest::qWait(100);  // the receive waits meanwhile
        // Sampled before the peer writes: still -2 means that receive had not returned after 100
        // ms without data. It is compared only after the join.
        const qint64 while_waiting = received.load();
        pair.peer->write("late");
        QVERIFY(pair.peer->waitForBytesWritten(1000));
        reader.join();
        QCOMPARE(while_waiting, qint64(-2));
        QCOMPARE(received.load(), qint64(4));
    }

    void resolveIpv4()
    {
        SocketError err;
        QCOMPARE(core::net::resolve_ipv4(QStringLiteral("127.0.0.7"), 2.0, &err), QStringList{QStringLiteral("127.0.0.7")});
        // Names under .invalid are reserved never to exist. A failed lookup is an empty list with
        // a text in err.
        QVERIFY(core::net::resolve_ipv4(QStringLiteral("no-such-host.invalid"), 2.0, &err).isEmpty());
        QVERIFY(!err.text.isEmpty());
    }

    // Where the resolver never answers, a lookup ends within the caller's
    // bound, which for a connect covers the lookup too; numeric addresses
    // are not looked up at all. Unbounded, each lookup here lasts 30 s.
    void stalledLookupsEndWithinTheirBound()
    {
        SV_RUN_UNDER_STALLED_RESOLVER({});
        const QString expected = QStringLiteral("could not resolve tracker within 0.3 s");
        QElapsedTimer timer;
        timer.start();
        SocketError err;
        QVERIFY(core::net::resolve_ipv4(QStringLiteral("tracker"), 0.3, &err).isEmpty());
        QCOMPARE(err.text, expected);
        QVERIFY(err.timed_out);
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));

        timer.start();
        err = {};
        // The same text and flag as from resolve_ipv4 are expected: connect_tcp passes the
        // lookup's failure on.
        QVERIFY(!Socket::connect_tcp(QStringLiteral("tracker"), 43992, 0.3, &err).is_open());
        QCOMPARE(err.text, expected);
        QVERIFY(err.timed_out);
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));

        QCOMPARE(core::net::resolve_ipv4(QStringLiteral("127.0.0.7"), 0.3, &err), QStringList{QStringLiteral("127.0.0.7")});
        Socket listener = Socket::open_tcp4(&err);
        QVERIFY(listener.bind_ipv4(QStringLiteral("127.0.0.1"), 0, &err));
        QVERIFY(listener.listen(4, &err));
        // With the resolver silent, a lookup would use up the 0.3 s, so this success shows that a
        // numeric host goes straight to the connect.
        Socket client = Socket::connect_tcp(QStringLiteral("127.0.0.1"), listener.local_port(), 0.3, &err);
        QVERIFY2(client.is_open(), qPrintable(err.text));
    }

    // The addresses of a name are tried in the resolver's order with
    // staggered starts, so that ones that never answer hide no later one and
    // a refusal hands over at once; all within the one bound.
    void laterAddressesOfANameAreReached_data()
    {
        QTest::addColumn<int>("refused");
        QTest::addColumn<int>("dead");
        QTest::addColumn<bool>("live");
        QTest::addColumn<int>("unreachable");  // last: the resolver puts them there
        QTest::addColumn<double>("bound");
        // Compared only in rows without a live address; rows with one carry 0 as a filler.
        QTest::addColumn<int>("expected_error");
        QTest::addColumn<int>("min_ms");
        QTest::addColumn<int>("max_ms");
        // Each dead address holds the next back by a quarter second: with a
        // bound of its own each, three would take 15 s.
        QTest::newRow("one dead, then live") << 0 << 1 << true << 0 << 5.0 << 0 << 0 << 3000;
        // The attempts start at about 0, 0.25 and 0.5 s and the live one at 0.75 s, well within
        // the 3 s allowed.
        QTest::newRow("three dead, then live") << 0 << 3 << true << 0 << 5.0 << 0 << 0 << 3000;
        // Waiting out the stagger after each refusal would take 2 s.
        QTest::newRow("refused at once, then live") << 8 << 0 << true << 0 << 5.0 << 0 << 0 << 1000;
        QTest::newRow("all refused") << 3 << 0 << false << 0 << 5.0 << int(ECONNREFUSED) << 0 << 1000;
        // Without a route the connect fails before it begins; the last
        // failure, not the first, is the one reported.
        QTest::newRow("refused, then no route") << 1 << 0 << false << 1 << 5.0 << int(ENETUNREACH) << 0 << 1000;
        // A bound of its own for each attempt would end after 5.75 s.
        QTest::newRow("all dead") << 0 << 20 << false << 0 << 1.0 << int(ETIMEDOUT) << 900 << 3000;
    }

    void laterAddressesOfANameAreReached()
    {
        QFETCH(int, refused);
        QFETCH(int, dead);
        QFETCH(bool, live);
        QFETCH(int, unreachable);
        QFETCH(double, bound);
        QFETCH(int, expected_error);
        QFETCH(int, min_ms);
        QFETCH(int, max_ms);
        const QString name = QStringLiteral("stages");
        QStringList refusing, unanswering, unrouted;
        for (int i = 1; i <= refused; ++i)
            refusing << QStringLiteral("127.0.2.%1").arg(i);
        for (int i = 1; i <= dead; ++i)
            unanswering << QStringLiteral("127.0.1.%1").arg(i);
        // Only loopback is up where this runs.
        for (int i = 1; i <= unreachable; ++i)
            unrouted << QStringLiteral("10.255.0.%1").arg(i);
        const QString live_address = QStringLiteral("127.0.3.1");
        const QStringList order =
            refusing + unanswering + (live ? QStringList{live_address} : QStringList{}) + unrouted;
        QList<QPair<QString, QString>> hosts;
        for (const QString& address : order)
            hosts.append({address, name});
        SV_RUN_UNDER_STALLED_RESOLVER(hosts);

        SocketError err;
        // Confirms the order before relying on it; the rows mean what their names say only if the
        // resolver hands the addresses out exactly like this.
        QCOMPARE(core::net::resolve_ipv4(name, 2.0, &err), order);
        std::vector<Socket> held;
        int port = 0;
        for (const QString& address : unanswering)
            QVERIFY(hold_dead_listener(address, &port, &held));
        if (!unanswering.isEmpty() && answers_beyond_backlog(unanswering.first(), port))
            QSKIP("this system completes handshakes beyond the backlog");
        Socket listener = Socket::open_tcp4(&err);
        if (live) {
            // port is 0 here if there are no dead listeners, and the system picks one; otherwise
            // the live listener joins the dead ones on their port.
            QVERIFY(listener.bind_ipv4(live_address, port, &err));
            QVERIFY(listener.listen(4, &err));
            port = listener.local_port();
        } else if (port == 0) {
            // A port that was just free refuses on every address.
            QVERIFY(listener.bind_ipv4(QStringLiteral("127.0.0.1"), 0, &err));
            port = listener.local_port();
            listener.close();
        }

        // Counted after all the setup, so that a difference later can come only from connect_tcp.
        const int descriptors_before = open_descriptor_count();
        QVERIFY(descriptors_before > 0);
        QElapsedTimer timer;
        timer.start();
        err = {};
        Socket client = Socket::connect_tcp(name, port, bound, &err);
        const qint64 elapsed = timer.elapsed();
        QVERIFY2(elapsed >= min_ms && elapsed < max_ms, qPrintable(QString::number(elapsed)));
        // Every attempt but the one that connected is closed, the ones still
        // under way among them.
        QCOMPARE(open_descriptor_count(), descriptors_before + (client.is_open() ? 1 : 0));
        if (!live) {
            QVERIFY(!client.is_open());
            QCOMPARE(err.code, expected_error);
            return;
        }
        QVERIFY2(client.is_open(), qPrintable(err.text));
        // The connection waits at the live listener, and the matching port below shows that it is
        // the client's own and not that of another attempt.
        QCOMPARE(listener.wait_readable(2.0, &err), 1);
        Peer peer;
        Socket served = listener.accept(&peer, &err);
        QVERIFY(served.is_open());
        QCOMPARE(int(peer.port), client.local_port());
        QVERIFY(client.send_all("x", 1, &err));
        char byte = 0;
        QCOMPARE(served.receive(&byte, 1, &err), qint64(1));
    }

    // The lookup counts against the bound: a name whose answer takes 4 s
    // leaves 3 s of a 7 s bound for its address. Left out of the bound, the
    // lookup would make the call last 11 s.
    void lookupTimeCountsAgainstTheBound()
    {
        const QString name = QStringLiteral("late.stage");
        const QString address = QStringLiteral("127.0.4.1");
        SV_RUN_UNDER_STALLED_RESOLVER({}, {{address, name, 4.0}});

        SocketError err;
        std::vector<Socket> held;
        int dead_port = 0;
        QVERIFY(hold_dead_listener(address, &dead_port, &held));
        if (answers_beyond_backlog(address, dead_port))
            QSKIP("this system completes handshakes beyond the backlog");
        Socket listener = Socket::open_tcp4(&err);
        QVERIFY(listener.bind_ipv4(address, 0, &err));
        QVERIFY(listener.listen(4, &err));

        // The live address shows that the lookup does end, and late.
        qint64 live_ms = -1;
        SocketError live_err;
        bool live_connected = false;
        std::thread live([&] {
            QElapsedTimer timer;
            timer.start();
            // Same name and bound as the other connect, but the port of the listener that answers.
            // Both run side by side, so the test takes about 7 s instead of 11.
            live_connected = Socket::connect_tcp(name, listener.local_port(), 7.0, &live_err).is_open();
            live_ms = timer.elapsed();
        });
        QElapsedTimer timer;
        timer.start();
        Socket client = Socket::connect_tcp(name, dead_port, 7.0, &err);
        const qint64 elapsed = timer.elapsed();
        live.join();
        QVERIFY2(live_connected, qPrintable(live_err.text));
        QVERIFY2(live_ms >= 3500 && live_ms < 7000, qPrintable(QString::number(live_ms)));

        QVERIFY(!client.is_open());
        QCOMPARE(err.code, ETIMEDOUT);
        // The time-out must come from the connect phase: the message for a lookup that ran out
        // would mean the 4 s answer was never used.
        QVERIFY2(err.text != core::net::lookup_timeout_text(name, 7.0), qPrintable(err.text));
        QVERIFY2(elapsed < 9000, qPrintable(QString::number(elapsed)));
    }

    // A wait bounded in time keeps its bound when signals keep interrupting
    // it, with SA_RESTART or without: Linux ends such waits with EINTR
    // either way, and one begun anew each time would never end.
    void interruptedWaitsKeepTheirBound_data()
    {
        QTest::addColumn<QString>("wait");
        QTest::addColumn<bool>("restart");
        for (const char* wait : {"connect_tcp", "wait_connected", "wait_readable", "receive_from", "receive",
                                 "accept", "send_all", "send_all_within"}) {
            QTest::addRow("%s, SA_RESTART", wait) << QString::fromLatin1(wait) << true;
            QTest::addRow("%s, no SA_RESTART", wait) << QString::fromLatin1(wait) << false;
        }
    }

    void interruptedWaitsKeepTheirBound()
    {
        QFETCH(QString, wait);
        QFETCH(bool, restart);
        const double bound = 0.3;
        const QString loopback = QStringLiteral("127.0.0.1");
        SocketError err;
        std::vector<Socket> held;
        Socket subject;
        // Runs the wait; true when it ran out of time as it should.
        std::function<bool(SocketError*)> call;

        if (wait == QLatin1String("connect_tcp") || wait == QLatin1String("wait_connected")) {
            int port = 0;
            QVERIFY(hold_dead_listener(loopback, &port, &held));
            if (answers_beyond_backlog(loopback, port))
                QSKIP("this system completes handshakes beyond the backlog");
            if (wait == QLatin1String("connect_tcp")) {
                // Captures by copy because port ends with this block while the call runs later.
                // The lambdas that capture by reference use only variables that last until the
                // function returns.
                call = [=](SocketError* e) {
                    return !Socket::connect_tcp(loopback, port, bound, e).is_open() && e->code == ETIMEDOUT;
                };
            } else {
                subject = Socket::begin_connect(loopback, port, &err);
                QVERIFY(subject.is_open());
                call = [&](SocketError* e) { return subject.wait_connected(bound, e) == 0; };
            }
        } else if (wait == QLatin1String("receive_from")) {
            subject = Socket::open_udp4(&err);
            QVERIFY(subject.bind_ipv4(loopback, 0, &err));
            QVERIFY(subject.set_receive_timeout(bound, &err));
            call = [&](SocketError* e) {
                char buffer[16];
                return subject.receive_from(buffer, sizeof buffer, nullptr, nullptr, e) < 0 && e->timed_out;
            };
        } else {
            Socket listener = Socket::open_tcp4(&err);
            QVERIFY(listener.bind_ipv4(loopback, 0, &err));
            QVERIFY(listener.listen(4, &err));
            if (wait == QLatin1String("accept")) {
                QVERIFY(listener.set_receive_timeout(bound, &err));
                subject = std::move(listener);
                call = [&](SocketError* e) { return !subject.accept(nullptr, e).is_open() && e->timed_out; };
            } else {
                subject = Socket::connect_tcp(loopback, listener.local_port(), 2.0, &err);
                QVERIFY(subject.is_open());
                // Kept open in held: if the accepted end closed, the subject would see an end of
                // stream and its wait would finish early for the wrong reason.
                held.push_back(listener.accept(nullptr, &err));  // never reads
                QVERIFY(held.back().is_open());
                held.push_back(std::move(listener));
            }
            if (wait == QLatin1String("wait_readable")) {
                call = [&](SocketError* e) { return subject.wait_readable(bound, e) == 0; };
            } else if (wait == QLatin1String("receive")) {
                QVERIFY(subject.set_receive_timeout(bound, &err));
                call = [&](SocketError* e) {
                    char buffer[16];
                    return subject.receive(buffer, sizeof buffer, e) < 0 && e->timed_out;
                };
            } else if (wait.startsWith(QLatin1String("send_all"))) {
                // Fill what the peer's side and ours hold.
                const QByteArray chunk(1024 * 1024, 'z');
                bool full = false;
                // Stops at the first write that cannot finish within 0.2 s. From then on there is
                // no room left, so the call under test has to wait from its very start.
                for (int i = 0; i < 256 && !full; ++i)
                    full = !subject.send_all_within(chunk.constData(), std::size_t(chunk.size()), 0.2, &err);
                QVERIFY(full && err.timed_out);
                if (wait == QLatin1String("send_all")) {
                    QVERIFY(subject.set_send_timeout(bound, &err));
                    // chunk is copied into the lambda since it goes out of scope before the thread
                    // runs; QByteArray shares its data, so this does not copy the megabyte.
                    call = [&, chunk](SocketError* e) {
                        return !subject.send_all(chunk.constData(), std::size_t(chunk.size()), e) && e->timed_out;
                    };
                } else {
                    call = [&, chunk](SocketError* e) {
                        return !subject.send_all_within(chunk.constData(), std::size_t(chunk.size()), bound, e)
                               && e->timed_out;
                    };
                }
            }
        }
        // An empty std::function throws when called, and an exception leaving the thread would end
        // the process. This catches a row name that no branch above handles.
        QVERIFY(call);

        std::atomic<bool> done{false};
        bool ran_out = false;
        qint64 elapsed = -1;
        SocketError call_err;
        std::thread waiter([&] {
            QElapsedTimer timer;
            timer.start();
            ran_out = call(&call_err);
            elapsed = timer.elapsed();
            done = true;
        });
        bool returned = false;
        {
            // With a signal every 50 ms and a bound of 300 ms, about five arrive during the wait.
            // A wait that began its 300 ms again after each would never see them pass.
            SignalRain rain(waiter.native_handle(), restart);
            // Ten times the bound; a wait that starts over never gets here.
            returned = QTest::qWaitFor([&] { return done.load(); }, 3000);
            // Stopped before the join for two reasons: the thread's handle may not be signalled
            // once joined, and a wait that kept starting over can run out only when the signals
            // cease.
            rain.stop();
            waiter.join();
        }
        QVERIFY2(returned, "the wait had not ended after 3 s");
        QVERIFY2(ran_out, qPrintable(call_err.text));
        // Guards the other side: a wait that took its first interruption for a time-out would end
        // after about 50 ms. The 50 ms below the bound allow for timer tolerance.
        QVERIFY2(elapsed >= 250, qPrintable(QString::number(elapsed)));
    }
};

QTEST_GUILESS_MAIN(TstOsSocket)
#include "tst_os_socket.moc"
