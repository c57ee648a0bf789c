/*
 * Runs a RemoteClientSession against scripted servers and compares the signals it emits, in order,
 * with expected lists. Before a test, init() starts a fresh server and attaches a SignalLog to a
 * new session; the log turns signals into texts that are compared together. What the session does
 * inside a call is logged before that call returns, while the reader thread's reports wait for the
 * event loop. Tests therefore either run the loop, through the QTRY macros and sync(), or hold it
 * back with wait_without_events(). RawPeer and HoldingHandler produce timings the fake server
 * cannot: a peer that stops reading and a reader stuck in its dispatch.
 */
#include <QtTest>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSemaphore>
#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "app_paths.h"
#include "client_app/session.h"
#include "client_app/video_receiver.h"
#include "core/value_rules.h"
#include "remote/protocol.h"
#include "support/fake_tracking_server.h"
#include "support/log_capture.h"
#include "support/os_error_text.h"

using client_app::RemoteClientSession;
using support::FakeTrackingServer;
using support::HelloReply;

namespace {

// The session's signals in the order in which they reach the GUI thread,
// as the bridges see them.
class SignalLog : public QObject {
public:
    // Entries have the form kind:payload, with flags as 1 or 0 and errors as message|code. An
    // error without a code therefore ends in the bar, as in "error:Send failed: timed out|".
    QStringList events;

    // The log is the context object of these connections. A signal emitted on the log's own thread
    // is recorded before the emitting call returns, and the connections end when either object
    // goes.
    void attach(RemoteClientSession* session)
    {
        connect(session, &RemoteClientSession::connected_changed, this,
                [this](bool on) { events.append(QStringLiteral("connected:%1").arg(on)); });
        connect(session, &RemoteClientSession::authenticated_changed, this,
                [this](bool on) { events.append(QStringLiteral("authenticated:%1").arg(on)); });
        connect(session, &RemoteClientSession::trackers_received, this,
                [this](const QStringList& names) { events.append(QStringLiteral("trackers:") + names.join(',')); });
        // The complete message goes in as JSON text, so a key that the session dropped or altered
        // on the way shows up in the comparison.
        connect(session, &RemoteClientSession::server_state_received, this, [this](const core::Value& state) {
            events.append(QStringLiteral("state:") + QString::fromLatin1(remote::encode_json(state)));
        });
        connect(session, &RemoteClientSession::error, this, [this](const QString& message, const QString& code) {
            events.append(QStringLiteral("error:") + message + '|' + code);
        });
    }
};

// Adds the line feed that ends a control line; json must not bring its own, or an empty line would
// follow.
QByteArray line_of(const char* json)
{
    return QByteArray(json) + '\n';
}

// Checks, as each signal reaches the GUI thread, that it fits what the
// listener has been told so far.
class ListenerView : public QObject {
public:
    // Has to be attached while the session is unconnected, because the flags below start from that
    // state.
    explicit ListenerView(RemoteClientSession* session)
    {
        // The number in front is the count of connections reported so far: "3: ..." is a fault
        // seen after the third connected_changed(true) and before the fourth.
        const auto fault = [this](const QString& what) { faults.append(QString::number(connections) + ": " + what); };
        connect(session, &RemoteClientSession::connected_changed, this, [=, this](bool on) {
            if (on == connected)
                fault(QStringLiteral("connected_changed(%1) twice").arg(on));
            // A loss has to be announced as authenticated false and then connected false, so the
            // flag must already be cleared here.
            if (!on && authenticated)
                fault(QStringLiteral("lost while authenticated"));
            connected = on;
            // A tracker list belongs to one connection, so it is forgotten on both changes. The
            // host is read from inside the signal, which requires the session to have set it
            // before reporting the connection.
            trackers.clear();
            host = on ? session->server_host() : QString();
            connections += on ? 1 : 0;
        });
        connect(session, &RemoteClientSession::authenticated_changed, this, [=, this](bool on) {
            if (!connected)
                fault(QStringLiteral("authenticated_changed(%1) while not connected").arg(on));
            // Also compares with the session's own state at delivery: a queued true left over from
            // a torn-down connection would arrive while the session is not authenticated.
            if (on && (authenticated || !session->is_authenticated()))
                fault(QStringLiteral("authenticated_changed(true) out of turn"));
            authenticated = on;
        });
        connect(session, &RemoteClientSession::trackers_received, this, [=, this](const QStringList& names) {
            // Works only with servers that list their own host as their single tracker. The name
            // then tells which server a list came from, and one from the previous server does not
            // match host.
            if (!connected || names != QStringList{host})
                fault(QStringLiteral("trackers %1 while connected to %2").arg(names.join(','), host));
            trackers = names;
            ++tracker_lists;
        });
        // Any error counts as a fault, so this view suits only runs in which none is expected.
        connect(session, &RemoteClientSession::error, this,
                [=](const QString& message, const QString&) { fault(QStringLiteral("error ") + message); });
    }

    bool connected = false;
    bool authenticated = false;
    QString host;
    QStringList trackers;
    int tracker_lists = 0;
    int connections = 0;
    QStringList faults;
};

// Waits on the session's own state without running the event loop, so that
// what the reader queues stays queued.
bool wait_without_events(const std::function<bool()>& done)
{
    // The condition has to be one that another thread makes true, since nothing queued to this
    // thread is delivered here. After five seconds the result is false, for the caller's QVERIFY
    // to report.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 5000)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A bare TCP peer on loopback that takes one connection and serves it on a
// thread of its own, for what the fake server cannot do at the right moment.
class RawPeer {
public:
    RawPeer()
    {
        // Port 0 lets the system pick a free port, which port() then reads back. The socket
        // listens from here on, so a client may connect before the thread of run() has reached
        // accept.
        core::net::SocketError error;
        listener_ = core::net::Socket::open_tcp4(&error);
        if (!listener_.bind_ipv4(QStringLiteral("127.0.0.1"), 0, &error) || !listener_.listen(1, &error))
            qFatal("raw peer: %s", qPrintable(error.text));
    }
    ~RawPeer() { finish(); }

    int port() const { return listener_.local_port(); }

    // serve runs on the peer's thread with the accepted connection; then
    // the peer waits for finish() and reads the connection to its end.
    void run(std::function<void(core::net::Socket&)> serve)
    {
        // The thread uses members of this object, so it must be joined before they go; the
        // destructor does that through finish().
        thread_ = std::thread([this, serve = std::move(serve)] {
            core::net::SocketError error;
            core::net::Socket connection = listener_.accept(nullptr, &error);
            serve(connection);
            // Between the end of serve and finish() nothing is read. A client that writes more
            // than the socket buffers hold gets stuck, which is how the tests make a send fail.
            finished_.acquire();
            char chunk[64 * 1024];
            for (std::int64_t n; (n = connection.receive(chunk, sizeof chunk, &error)) > 0;)
                received_.append(chunk, qsizetype(n));
        });
    }

    // Everything the peer received after serve; the client must have let go.
    QByteArray finish()
    {
        // The release has to come before the join, or the thread would wait for the semaphore for
        // ever. A second call, as from the destructor after a test's own, finds no joinable thread
        // and returns the same bytes. After the join received_ has no other user, so it needs no
        // lock.
        if (thread_.joinable()) {
            finished_.release();
            thread_.join();
        }
        return received_;
    }

    // Reads until the bytes received hold `lines` line feeds and `more` bytes after them.
    static QByteArray read_lines_and(core::net::Socket& connection, int lines, int more)
    {
        QByteArray bytes;
        char chunk[4096];
        core::net::SocketError error;
        while (bytes.count('\n') < lines
               || bytes.size() - (bytes.lastIndexOf('\n') + 1) < more) {
            const std::int64_t n = connection.receive(chunk, sizeof chunk, &error);
            // An end of stream or a failure returns what has come so far, which may be less than
            // was asked for.
            if (n <= 0)
                break;
            bytes.append(chunk, qsizetype(n));
        }
        return bytes;
    }

private:
    QSemaphore finished_;
    QByteArray received_;
    core::net::Socket listener_;
    std::thread thread_;
};

// Holds up the first thread other than this one that logs a message with
// the given start, until released.
class HoldingHandler : public core::logging::Handler {
public:
    explicit HoldingHandler(QString prefix) : prefix_(std::move(prefix)) {}

    // The three semaphores are used in this order: entered tells the test that a thread is held,
    // release is given by the test to let it go on, and left tells that it has passed the hold.
    QSemaphore entered;
    QSemaphore release;
    QSemaphore left;

protected:
    void write_record(const core::logging::LogRecord& record, const QString&) override
    {
        // The application's thread must pass, because it is the one that later gives the release;
        // holding it would block the test for good.
        if (held_ || QThread::currentThread() == QCoreApplication::instance()->thread()
            || !record.message.startsWith(prefix_))
            return;
        // Set before the wait, so that later messages with the same start go through instead of
        // waiting for a second release.
        held_ = true;
        entered.release();
        release.acquire();
        left.release();
    }

private:
    QString prefix_;
    bool held_ = false;
};

}  // namespace

// QtTest runs init() before and cleanup() after each test function, and for each row of a
// data-driven one, so no case sees another's server, session or log.
class TstSession : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeTrackingServer> server;
    std::unique_ptr<RemoteClientSession> session;
    std::unique_ptr<SignalLog> log;

    // True means that the connection was made, not that the server accepted the hello; the answer
    // arrives later through the reader.
    bool connect_session(const QString& password = QString(), const QString& operator_name = QString())
    {
        return session->connect_to_server(server->host(), server->port(), 2.0, password, operator_name);
    }

    // The server waits for nothing: it answers only what a test scripts.
    void quiet_server()
    {
        // Has to come before the connect, because the server's answer to the hello could otherwise
        // already be under way and add events that the test does not expect.
        server->set_hello_reply(HelloReply::Silent);
        server->set_server_hello(false, "", 0);
    }

    // Every line the server sent before this one has been dispatched once
    // this one arrives.
    bool sync()
    {
        // Relies on the order of one stream: the marker list is sent last, so once it is logged
        // the earlier lines have been handled and their signals delivered. It needs a living
        // connection, and no test may use SYNC as a tracker name of its own.
        if (!QTest::qWaitFor([&] { return server->is_client_connected(); }, 5000)
            || !server->send_tracker_list({QStringLiteral("SYNC")}))
            return false;
        if (!QTest::qWaitFor([&] { return log->events.contains(QStringLiteral("trackers:SYNC")); }, 5000))
            return false;
        // The marker is taken out again so that tests can go on comparing the log as an exact
        // list.
        log->events.removeAll(QStringLiteral("trackers:SYNC"));
        return true;
    }

    // Puts the first event of a successful connect in front: connected_events({"authenticated:1"})
    // gives "connected:1", "authenticated:1".
    QStringList connected_events(std::initializer_list<QString> rest)
    {
        QStringList out{QStringLiteral("connected:1")};
        out.append(QStringList(rest));
        return out;
    }

private slots:
    // When the server cannot start, QVERIFY2 leaves before session and log exist; QtTest then
    // skips the test function, and the resets in cleanup() accept the null pointers.
    void init()
    {
        server = std::make_unique<FakeTrackingServer>();
        QVERIFY2(server->start(), qPrintable(server->last_error()));
        session = std::make_unique<RemoteClientSession>();
        log = std::make_unique<SignalLog>();
        log->attach(session.get());
    }

    // The session goes first, so that it closes its connection while the server is still there to
    // see it; the log goes last, so that it can take signals emitted until then.
    void cleanup()
    {
        session.reset();
        server.reset();
        log.reset();
    }

    // --- connecting ------------------------------------------------------------

    void connectsAndAuthenticates()
    {
        server->set_password(QStringLiteral("pw"));
        server->set_trackers({QStringLiteral("A"), QStringLiteral("B")});
        // Looks at the session from inside the signal: a listener that asks back at that moment
        // must already find it connected, but not yet authenticated.
        bool seen_inside = false;
        connect(session.get(), &RemoteClientSession::connected_changed, this, [&](bool on) {
            seen_inside = on && session->is_connected() && !session->is_authenticated();
        });
        QVERIFY(connect_session(QStringLiteral("pw"), QStringLiteral("  Op  ")));
        // Nothing has run the event loop since the connect, so this shows that connected_changed
        // is emitted inside the call, while the reader's reports are still to come.
        QCOMPARE(log->events, connected_events({}));
        QVERIFY(seen_inside);
        QVERIFY(!session->is_authenticated());
        QCOMPARE(session->server_host(), server->host());

        QTRY_COMPARE(log->events, connected_events({"authenticated:1", "trackers:A,B"}));
        QVERIFY(session->is_authenticated());
        QCOMPARE(session->server_protocol_version(), std::int64_t(remote::PROTOCOL_VERSION));
        QCOMPARE(session->server_app_version(), app_paths::APP_VERSION);
        const QList<QByteArray> lines = server->lines();
        QCOMPARE(lines.size(), 2);
        // Compared byte for byte, so key order and spacing count too. The operator name was given
        // with blanks around it and goes out as "Op". The request for the tracker list follows
        // without being asked for.
        QCOMPARE(lines.at(0), line_of(R"({"type":"hello","role":"client","protocol_version":2,)"
                                      R"("app_version":"1.0.0","password":"pw","operator_name":"Op"})"));
        QCOMPARE(lines.at(1), line_of(R"({"type":"list_trackers"})"));
    }

    void serverHostFollowsTheConnection()
    {
        QVERIFY(session->server_host().isEmpty());
        // The blanks and the tab around the host must neither spoil the connect nor appear in
        // server_host().
        QVERIFY(session->connect_to_server(QStringLiteral("  ") + server->host() + QStringLiteral(" \t"),
                                           server->port()));
        QCOMPARE(session->server_host(), server->host());
        session->disconnect();
        // Checked without running the event loop: the host is cleared before disconnect() returns.
        QVERIFY(session->server_host().isEmpty());
    }

    void helloWithoutPasswordOrName()
    {
        QVERIFY(connect_session());
        QTRY_COMPARE(server->lines().size(), 2);
        // An empty password or operator name leaves its key out altogether, rather than sending an
        // empty text.
        QCOMPARE(server->lines().first(),
                 line_of(R"({"type":"hello","role":"client","protocol_version":2,"app_version":"1.0.0"})"));
    }

    void refusedHello_data()
    {
        QTest::addColumn<int>("reply");
        QTest::addColumn<bool>("server_drops");
        QTest::addColumn<QStringList>("events");
        const QString mismatch = remote::version_mismatch_message(app_paths::APP_VERSION, app_paths::APP_VERSION);
        QTest::newRow("wrong password") << int(HelloReply::Ack) << false
                                        << QStringList{"error:Invalid password|auth_failed"};
        QTest::newRow("wrong password, then the server hangs up")
            << int(HelloReply::Ack) << true << QStringList{"error:Invalid password|auth_failed", "connected:0"};
        QTest::newRow("server refuses the version") << int(HelloReply::VersionMismatch) << false
                                                    << QStringList{"error:" + mismatch + "|version_mismatch"};
        QTest::newRow("server refuses the protocol")
            << int(HelloReply::ProtocolMismatch) << false
            << QStringList{"error:Protocol version mismatch|protocol_mismatch"};
    }

    void refusedHello()
    {
        QFETCH(int, reply);
        QFETCH(bool, server_drops);
        QFETCH(QStringList, events);
        server->set_password(QStringLiteral("secret"));
        server->set_hello_reply(HelloReply(reply));
        server->set_drop_after_refusal(server_drops);
        QVERIFY(connect_session(QStringLiteral("guess")));
        // Once the server has hung up, sync() has no connection to send its marker on, so the loss
        // itself is what the test waits for.
        if (server_drops) {
            QTRY_VERIFY(log->events.contains(QStringLiteral("connected:0")));
        } else {
            // The server answers once it has read the hello, so a line sent
            // from here may overtake the answer: wait for it, then make sure
            // nothing follows.
            QTRY_COMPARE(log->events.size(), 1 + events.size());
            QVERIFY(sync());
        }
        QCOMPARE(log->events, QStringList{"connected:1"} + events);
        QVERIFY(!session->is_authenticated());
        // A refusal alone does not end the connection: the session stays connected but
        // unauthenticated until the server hangs up.
        QCOMPARE(session->is_connected(), !server_drops);
    }

    void connectWhileConnectedKeepsTheConnection()
    {
        QVERIFY(connect_session());
        QTRY_COMPARE(log->events, connected_events({"authenticated:1"}));
        QTRY_COMPARE(server->lines().size(), 2);
        // This host belongs to a range reserved for documentation, and the time-out is a tenth of
        // a second, so a real attempt would fail. The result true shows that a connected session
        // returns at once and keeps the connection it has.
        QVERIFY(session->connect_to_server(QStringLiteral("192.0.2.1"), 1, 0.1));
        // The host is checked before the existing connection is considered: a blank one gives
        // false and an error even now, yet leaves the connection alone.
        QVERIFY(!session->connect_to_server(QStringLiteral("   ")));
        QVERIFY(sync());
        QCOMPARE(log->events, connected_events({"authenticated:1", "error:Server host is required.|"}));
        QCOMPARE(server->connection_count(), 1);
        QCOMPARE(server->lines().size(), 2);
        QVERIFY(session->is_connected());
    }

    void connectFailures_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<core::Value>("port");
        QTest::addColumn<double>("timeout");
        QTest::addColumn<QString>("message");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const QString timed_out = QStringLiteral("Connect failed: ") + support::os_error_text(ETIMEDOUT);
        QTest::newRow("blank host") << " \t " << core::Value(43992) << 1.0 << "Server host is required.";
        // The empty host is a placeholder: connectFailures() puts in the address of its server and
        // stops that server first, so that the connect is refused.
        QTest::newRow("nobody listens") << "" << core::Value(43992) << 1.0
                                        << "Connect failed: " + support::os_error_text(ECONNREFUSED);
        // An expected message that ends in ": " stands for the prefix alone; the words after it
        // are the platform's, and the test asks just that there are some.
        QTest::newRow("port inside the host") << "127.0.0.1:43992" << core::Value(43992) << 1.0 << "Connect failed: ";
        QTest::newRow("port that is no number") << "127.0.0.1" << core::Value("abc") << 1.0 << "Connect failed: ";
        // The server listens: only the time-out can fail these.
        QTest::newRow("time-out of zero") << "server" << core::Value(43992) << 0.0 << timed_out;
        QTest::newRow("negative time-out") << "server" << core::Value(43992) << -2.0 << timed_out;
        // NaN compares false with any number, so it needs a row of its own: it must end like a
        // time-out of zero rather than wait without limit.
        QTest::newRow("time-out that is no number") << "server" << core::Value(43992) << nan << timed_out;
    }

    void connectFailures()
    {
        QFETCH(QString, host);
        QFETCH(core::Value, port);
        QFETCH(double, timeout);
        QFETCH(QString, message);
        // Resolves the placeholders of the rows: empty means the server's host with the server
        // stopped, "server" means it is left running. The blank host of the first row is not empty
        // and goes through unchanged.
        if (host.isEmpty()) {
            host = server->host();
            server->stop();
        } else if (host == QLatin1String("server")) {
            host = server->host();
        }
        QVERIFY(!session->connect_to_server(host, port, timeout));
        // Read before any event has been processed: the failure is reported inside the call, and
        // exactly once.
        QCOMPARE(log->events.size(), 1);
        const QString event = log->events.first();
        QVERIFY2(event.startsWith(QStringLiteral("error:") + message), qPrintable(event));
        // Connect errors carry no code, hence the closing bar. In the check that follows, "Connect
        // failed: " has 16 characters and "error:|" has 7, so the event must be longer than 23 for
        // the platform's words to be there.
        QVERIFY(event.endsWith('|'));
        // The prefix is followed by the platform's own words.
        if (message.endsWith(QLatin1String(": ")))
            QVERIFY2(event.size() > QStringLiteral("error:|").size() + message.size(), qPrintable(event));
        QVERIFY(!session->is_connected());
        QCoreApplication::processEvents();
        // A connection that never came about must not be followed by a queued
        // connected_changed(false).
        QCOMPARE(log->events.size(), 1);
        QCOMPARE(server->connection_count(), 0);
    }

    // --- what the server sends -----------------------------------------------------

    void dispatch_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QStringList>("events");
        // Names are trimmed, so " B " becomes B; the empty text, null and 0 are dropped; the
        // number 7 becomes a text; the second A stays, as duplicates are not merged.
        QTest::newRow("tracker names")
            << line_of(R"({"type":"tracker_list","trackers":["A"," B ","",null,0,"A",7]})")
            << QStringList{"trackers:A,B,A,7"};
        // An object in place of the list, or no list at all, is reported as an empty list rather
        // than skipped, so listeners still get a signal.
        QTest::newRow("trackers that are no list")
            << line_of(R"({"type":"tracker_list","trackers":{"a":1}})") + line_of(R"({"type":"tracker_list"})")
            << QStringList{"trackers:", "trackers:"};
        QTest::newRow("line ending in CR LF") << QByteArray("{\"type\":\"tracker_list\",\"trackers\":[\"C\"]}\r\n")
                                              << QStringList{"trackers:C"};
        // Blank lines, JSON values that are not objects and broken JSON cause neither a signal nor
        // an error, and the connection goes on: sync() succeeds after them.
        QTest::newRow("lines without an object are skipped")
            << QByteArray("\n   \n[1,2]\n\"text\"\n5\n{nope\n") << QStringList{};
        // Type and message are both compared without regard to case or surrounding blanks. The
        // second ack finds the session authenticated already and gives no second signal.
        QTest::newRow("ack in any case, once")
            << line_of(R"({"type":" ACK ","message":" Hello "})") + line_of(R"({"type":"Ack","message":"hello"})")
            << QStringList{"authenticated:1"};
        // Only an ack whose message is hello authenticates; one with another message, an empty one
        // or none is ignored.
        QTest::newRow("other acks change nothing")
            << line_of(R"({"type":"ack","message":"ok"})") + line_of(R"({"type":"ack","message":""})")
                   + line_of(R"({"type":"ack"})")
            << QStringList{};
        QTest::newRow("no type, or one of the client's own")
            << line_of(R"({"trackers":["X"]})") + line_of(R"({"type":"tracker_move","nx":1.0})") << QStringList{};
        // A missing message gets the default text, whereas an empty one stays empty; a missing
        // code and a null code both end up as an empty text.
        QTest::newRow("server errors")
            << line_of(R"({"type":"error","code":"tracker_locked","message":"Locked"})")
                   + line_of(R"({"type":"error"})") + line_of(R"({"type":"error","message":""})")
                   + line_of(R"({"type":"error","message":"m","code":null})")
            << QStringList{"error:Locked|tracker_locked", "error:Remote host error|", "error:|", "error:m|"};
        // Listeners get the message as it came, including the unknown key "extra" and the null
        // nested in it.
        QTest::newRow("server state as a whole")
            << line_of(R"({"type":"server_state","trackers":["A"],"tracker_positions":{"A":[0.5,0.25]},"extra":[1,{"k":null}]})")
            << QStringList{R"(state:{"type":"server_state","trackers":["A"],"tracker_positions":{"A":[0.5,0.25]},"extra":[1,{"k":null}]})"};
    }

    void dispatch()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QStringList, events);
        quiet_server();
        QVERIFY(connect_session());
        // The connect can return before the server has taken the connection on its side, and
        // send_line needs it there.
        QTRY_VERIFY(server->is_client_connected());
        QVERIFY(server->send_line(lines));
        QVERIFY(sync());
        QCOMPARE(log->events, QStringList{"connected:1"} + events);
        QVERIFY(session->is_connected());
    }

    void serverStateFromTheProtocolBuilder()
    {
        quiet_server();
        QVERIFY(connect_session());
        QTRY_VERIFY(server->is_client_connected());
        core::Value received;
        connect(session.get(), &RemoteClientSession::server_state_received, this,
                [&](const core::Value& state) { received = state; });
        const core::Value state = remote::make_server_state_message(
            core::Value::parse(R"(["A","B"])"), core::Value::parse(R"({"A":[0.1,0.9]})"),
            core::Value::parse(R"({"B":[1,2,3]})"), core::Value::parse(R"({"A":5})"),
            core::Value::parse(R"({"B":"Op"})"));
        QVERIFY(server->send_message(state));
        // What the protocol's own builder makes must come out of encoding, transfer and parsing as
        // an equal value.
        QTRY_COMPARE(received, state);
    }

    void serverHello_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<qint64>("protocol");
        QTest::addColumn<QString>("app");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("logged");
        const QString mismatch = remote::version_mismatch_message(QStringLiteral("1.0.0"), QStringLiteral("1.1.0"));
        // The client is 1.0.0 here: 1.0.7 differs in the last part only and is accepted, while the
        // 1.1.0 of the later rows is not.
        QTest::newRow("patch differs") << line_of(R"({"type":"hello","protocol_version":2,"app_version":"1.0.7"})")
                                       << 2LL << "1.0.7" << QStringList{}
                                       << "Server HELLO received, protocol_version=2 app_version=1.0.7";
        // The version 2.9 is truncated to 2. The missing app version is kept as an empty text, and
        // the question mark appears just in the log.
        QTest::newRow("no app version") << line_of(R"({"type":"hello","protocol_version":2.9})") << 2LL << ""
                                        << QStringList{}
                                        << "Server HELLO received, protocol_version=2 app_version=?";
        // A flag converts like a number, so true gives protocol version 1.
        QTest::newRow("flag") << line_of(R"({"type":"hello","protocol_version":true,"app_version":""})") << 1LL
                              << "" << QStringList{} << "Server HELLO received, protocol_version=1 app_version=?";
        // A text is converted with its blanks ignored. The result 3 differs from the client's own
        // 2, and the connection still goes on: at this point only the app version can end it.
        QTest::newRow("text with blanks") << line_of(R"({"type":"hello","protocol_version":" 3 "})") << 3LL << ""
                                          << QStringList{} << "";
        QTest::newRow("null version") << line_of(R"({"type":"hello","protocol_version":null,"app_version":"1.0"})")
                                      << 0LL << "1.0" << QStringList{} << "";
        // The conversion of "abc" fails before anything is stored, so the app version 9.9 in the
        // same message is not taken over either. The failure is logged, and the reader carries on
        // with the next line.
        QTest::newRow("letters fail the dispatch")
            << line_of(R"({"type":"hello","protocol_version":"abc","app_version":"9.9"})") << 0LL << ""
            << QStringList{} << "_handle_message raised: ";
        // No authenticated:0 appears here because the session never was authenticated; the next
        // row has the same ending with that signal in its place before connected:0.
        QTest::newRow("minor differs")
            << line_of(R"({"type":"hello","protocol_version":2,"app_version":"1.1.0"})") << 2LL << "1.1.0"
            << QStringList{"error:" + mismatch + "|version_mismatch", "connected:0"} << "";
        QTest::newRow("minor differs once authenticated")
            << line_of(R"({"type":"ack","message":"hello"})")
                   + line_of(R"({"type":"hello","protocol_version":2,"app_version":"1.1.0"})")
            << 2LL << "1.1.0"
            << QStringList{"authenticated:1", "error:" + mismatch + "|version_mismatch", "authenticated:0",
                           "connected:0"}
            << "";
    }

    void serverHello()
    {
        QFETCH(QByteArray, lines);
        QFETCH(qint64, protocol);
        QFETCH(QString, app);
        QFETCH(QStringList, events);
        QFETCH(QString, logged);
        // The capture has to exist before the server's hello can arrive, or the record looked for
        // below would be missed.
        support::LogCapture logs;
        quiet_server();
        QVERIFY(connect_session());
        QTRY_VERIFY(server->is_client_connected());
        QVERIFY(server->send_line(lines));
        // A row that ends the connection cannot use sync(), so its last event is awaited instead.
        const bool ends = events.contains(QStringLiteral("connected:0"));
        if (ends)
            QTRY_VERIFY(log->events.contains(QStringLiteral("connected:0")));
        else
            QVERIFY(sync());
        QCOMPARE(log->events, QStringList{"connected:1"} + events);
        QCOMPARE(session->is_connected(), !ends);
        QCOMPARE(session->server_protocol_version(), protocol);
        QCOMPARE(session->server_app_version(), app);
        // An empty text in this column means that the row makes no demand on the log.
        if (!logged.isEmpty()) {
            bool found = false;
            for (const auto& r : logs.records())
                found = found || r.message.startsWith(logged);
            QVERIFY2(found, qPrintable(logged));
        }
    }

    void versionsOutliveTheConnection()
    {
        quiet_server();
        QVERIFY(connect_session());
        QTRY_VERIFY(server->is_client_connected());
        QVERIFY(server->send_line(line_of(R"({"type":"hello","protocol_version":7,"app_version":"1.0.3"})")));
        QVERIFY(sync());
        session->disconnect();
        QVERIFY(connect_session());
        // The quiet server sends no hello of its own on the second connection, so 7 and 1.0.3 can
        // come only from the first: neither the disconnect nor the new connect resets them.
        QCOMPARE(session->server_protocol_version(), std::int64_t(7));
        QCOMPARE(session->server_app_version(), QStringLiteral("1.0.3"));
    }

    // --- what the client sends -------------------------------------------------

    void sendersWriteTheirLines()
    {
        quiet_server();
        session->select_tracker("A");
        session->send_tracker_move(0.5, 0.5);
        // Without a connection the senders do nothing: no error, no exception and, as the line
        // count further down shows, nothing kept for later.
        QVERIFY(log->events.isEmpty());

        QVERIFY(connect_session());
        // Not authenticated yet: commands are written all the same.
        session->select_tracker("  T1 ");
        session->select_tracker("");
        session->send_tracker_move(0, 1);
        // Coordinates are converted but not limited: 1.5 goes out as it is, the text " 0.25 " as a
        // number, and the integers of the call before as 0.0 and 1.0.
        session->send_tracker_move(1.5, " 0.25 ");
        // The step is truncated to an integer, so 2.9 is sent as 2.
        session->send_tracker_rise(2.9);
        session->send_tracker_rise(-3);
        session->set_video_subscribe(5000);
        // The key zone_id is written only when a zone is given, and the zone is trimmed.
        session->set_video_subscribe(5000, false, " z1 ");
        // A value that cannot be converted throws to the caller before anything is written, so the
        // expected list has no line for this call or the next.
        QVERIFY_THROWS_EXCEPTION(core::InvalidValueError, session->send_tracker_move("abc", 0));
        QVERIFY_THROWS_EXCEPTION(core::InvalidValueError, session->send_tracker_rise(nullptr));
        const QList<QByteArray> expected{
            line_of(R"({"type":"select_tracker","tracker":"T1"})"),
            line_of(R"({"type":"select_tracker","tracker":""})"),
            line_of(R"({"type":"tracker_move","nx":0.0,"ny":1.0})"),
            line_of(R"({"type":"tracker_move","nx":1.5,"ny":0.25})"),
            line_of(R"({"type":"tracker_rise","delta":2})"),
            line_of(R"({"type":"tracker_rise","delta":-3})"),
            line_of(R"({"type":"video_subscribe","enabled":true,"udp_port":5000})"),
            line_of(R"({"type":"video_subscribe","enabled":false,"udp_port":5000,"zone_id":"z1"})"),
        };
        // The first two lines are the hello and the tracker-list request of the connect; the eight
        // expected ones follow, ten in all.
        QTRY_COMPARE(server->lines().size(), 2 + expected.size());
        QCOMPARE(server->lines().mid(2), expected);
        QCOMPARE(log->events, connected_events({}));

        session->disconnect();
        session->send_tracker_rise(1);
        QCoreApplication::processEvents();
        QCOMPARE(log->events, connected_events({"connected:0"}));
        QTRY_VERIFY(!server->is_client_connected());
        QCOMPARE(server->lines().size(), 2 + expected.size());
    }

    void stalledPeerMakesTheSendFail()
    {
        QVERIFY(connect_session());
        QTRY_COMPARE(log->events, connected_events({"authenticated:1"}));
        QTRY_COMPARE(server->lines().size(), 2);
        server->stop_reading();
        // Each call writes a name of 1 MiB, so that the buffers between client and server fill up
        // after some rounds; the bound of 256 rounds keeps the loop finite should the sends go on
        // succeeding.
        const QString big(1024 * 1024, 'n');
        bool inside_failure = false;
        for (int i = 0; i < 256 && session->is_connected(); ++i) {
            session->select_tracker(core::text_value(big));
            // True only if the session was connected before the call and no longer is after it,
            // which places the failure inside the sender.
            inside_failure = !session->is_connected();
        }
        QVERIFY(inside_failure);
        // Reported before the sender returned, in the order the bridges need.
        QCOMPARE(log->events, connected_events({"authenticated:1", "error:Send failed: timed out|",
                                                "authenticated:0", "connected:0"}));
        server->resume_reading();
        // Has a longer limit than the other waits, because the server must first read through what
        // had piled up before it can see the end of the connection.
        QTRY_VERIFY_WITH_TIMEOUT(!server->is_client_connected(), 20000);
    }

    // The hello does not fit through a peer that reads nothing: its write
    // fails and ends the connection inside connect_to_server, which still
    // returns true; the tracker-list request then finds nothing to write to.
    void failedHelloStillConnects()
    {
        RawPeer peer;
        // With nothing to do in serve, the peer accepts the connection and then reads nothing
        // until finish().
        peer.run([](core::net::Socket&) {});
        // The password travels inside the hello, so 32 MiB of it make that one line too large to
        // be taken in by the socket buffers.
        const QString password(32 * 1024 * 1024, 'p');
        QVERIFY(session->connect_to_server(QStringLiteral("127.0.0.1"), peer.port(), 2.0, password));
        QCOMPARE(log->events, QStringList({"connected:1", "error:Send failed: timed out|", "connected:0"}));
        QVERIFY(!session->is_connected());
        // Reads what had got through before the failure; the client has closed its end by now, so
        // the peer's reading comes to an end.
        QVERIFY(!peer.finish().contains("list_trackers"));
    }

    // The reader tears the connection down (the server's version fails the
    // rule) while a write is under way: the write still reports its failure.
    void sendFailingWhileTheReaderEndsTheConnection()
    {
        RawPeer peer;
        peer.run([](core::net::Socket& connection) {
            // Bytes of the third line show that the client is inside its write.
            RawPeer::read_lines_and(connection, 2, 1);
            const QByteArray hello = line_of(R"({"type":"hello","protocol_version":2,"app_version":"9.9.0"})");
            core::net::SocketError error;
            connection.send_all(hello.constData(), std::size_t(hello.size()), &error);
        });
        QVERIFY(session->connect_to_server(QStringLiteral("127.0.0.1"), peer.port()));
        // The peer stops reading after the first byte or bytes of this line, so a write of 32 MiB
        // cannot finish and is still under way when the reader ends the connection.
        session->select_tracker(core::text_value(QString(32 * 1024 * 1024, 'n')));
        // The failure of the write is reported inside the call, whereas the reader's mismatch and
        // loss are still queued, so the log holds two entries here and four once the event loop
        // has run.
        QCOMPARE(log->events.size(), 2);
        QVERIFY2(log->events.at(1).startsWith(QStringLiteral("error:Send failed: ")), qPrintable(log->events.at(1)));
        QTRY_COMPARE(log->events.size(), 4);
        const QString mismatch = remote::version_mismatch_message(app_paths::APP_VERSION, QStringLiteral("9.9.0"));
        QCOMPARE(log->events.mid(2), QStringList({"error:" + mismatch + "|version_mismatch", "connected:0"}));
        QCoreApplication::processEvents();
        // Sender and reader both saw the connection end, but the loss must be reported just once.
        QCOMPARE(log->events.size(), 4);
    }

    // --- endings -------------------------------------------------------------------

    void peerEndsTheConnection_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("orderly close") << "drop" << QStringList{"authenticated:0", "connected:0"};
        QTest::newRow("reset") << "reset"
                               << QStringList{"error:Read failed: " + support::os_error_text(ECONNRESET) + '|',
                                              "authenticated:0", "connected:0"};
        // Bytes left over at the end of the stream are treated as a last line, so the list Z is
        // delivered before the loss.
        QTest::newRow("last line without line feed")
            << "unterminated" << QStringList{"trackers:Z", "authenticated:0", "connected:0"};
        QTest::newRow("line over the length limit")
            << "long" << QStringList{"error:Read failed: control line longer than 8388608 bytes|",
                                     "authenticated:0", "connected:0"};
    }

    void peerEndsTheConnection()
    {
        QFETCH(QString, how);
        QFETCH(QStringList, events);
        QVERIFY(connect_session());
        QTRY_COMPARE(log->events, connected_events({"authenticated:1"}));
        if (how == QLatin1String("drop")) {
            server->drop();
        } else if (how == QLatin1String("reset")) {
            server->reset();
        } else if (how == QLatin1String("unterminated")) {
            // Passes the text without line_of(), as this row needs the line feed to be missing.
            QVERIFY(server->send_line(R"({"type":"tracker_list","trackers":["Z"]})"));
            server->drop();
        } else {
            // One byte over the limit and no line feed: the reader must give up on the length
            // alone, without waiting for the line to end.
            QVERIFY(server->send_line(QByteArray(RemoteClientSession::MAX_LINE_BYTES + 1, ' ')));
        }
        QTRY_VERIFY(log->events.contains(QStringLiteral("connected:0")));
        QCOMPARE(log->events, connected_events({"authenticated:1"}) + events);
        QVERIFY(!session->is_connected());
        QVERIFY(!session->is_authenticated());
    }

    void lineAtTheLengthLimitPasses()
    {
        quiet_server();
        QVERIFY(connect_session());
        QTRY_VERIFY(server->is_client_connected());
        QByteArray line = R"({"type":"tracker_list","trackers":["L"]})";
        // Pads with blanks, which JSON allows after a value, to exactly the limit. The line feed
        // is added afterwards, so the test also fixes that it does not count towards the length.
        line = line.leftJustified(RemoteClientSession::MAX_LINE_BYTES, ' ');
        QVERIFY(server->send_line(line + '\n'));
        QVERIFY(sync());
        QCOMPARE(log->events, connected_events({"trackers:L"}));
    }

    void disconnectFromTheGuiThread()
    {
        QVERIFY(connect_session());
        QTRY_COMPARE(log->events, connected_events({"authenticated:1"}));
        int nested = 0;
        // A listener that disconnects again while being told of the loss must find nothing left to
        // do. Another signal from the inner call would enter this lambda again, and nested would
        // exceed 1.
        connect(session.get(), &RemoteClientSession::connected_changed, this, [&](bool on) {
            if (!on) {
                session->disconnect();
                ++nested;
            }
        });
        session->disconnect();
        // Both signals are there before disconnect() returns, with no event loop run in between.
        QCOMPARE(log->events, connected_events({"authenticated:1", "authenticated:0", "connected:0"}));
        QCOMPARE(nested, 1);
        session->disconnect();
        QTRY_VERIFY(!server->is_client_connected());
        QCoreApplication::processEvents();
        QCOMPARE(log->events.size(), 4);

        RemoteClientSession never_connected;
        QSignalSpy spy(&never_connected, &RemoteClientSession::connected_changed);
        never_connected.disconnect();
        QCOMPARE(spy.size(), 0);
    }

    // The woken reader ends at once, so nothing waits out the join bound.
    // The quickest of a few teardowns counts, so that a loaded machine
    // cannot fail this while one that always waits the bound still does.
    void disconnectDoesNotWaitOutTheBound()
    {
        quiet_server();
        const qint64 bound = RemoteClientSession::READER_JOIN_WAIT.count();
        qint64 quickest = std::numeric_limits<qint64>::max();
        // Stops at the first teardown that is quicker than the bound and tries three at most; a
        // session that waits out the bound each time fails all three.
        for (int i = 1; i <= 3 && quickest >= bound; ++i) {
            QVERIFY(connect_session());
            QElapsedTimer timer;
            timer.start();
            session->disconnect();
            quickest = std::min(quickest, timer.elapsed());
        }
        QVERIFY2(quickest < bound, qPrintable(QString::number(quickest)));
    }

    void reconnectAtOnce()
    {
        server->set_trackers({QStringLiteral("A")});
        QVERIFY(connect_session());
        QTRY_COMPARE(log->events, connected_events({"authenticated:1", "trackers:A"}));
        session->disconnect();
        QVERIFY(connect_session());
        // Eight events: five of the first connection, from connected:1 to connected:0, and three
        // of the second.
        QTRY_COMPARE(log->events.size(), 8);
        QCOMPARE(log->events, connected_events({"authenticated:1", "trackers:A", "authenticated:0", "connected:0",
                                                "connected:1", "authenticated:1", "trackers:A"}));
        QCOMPARE(server->connection_count(), 2);
        // The second connection sends its own hello and tracker-list request, as the first did.
        QCOMPARE(server->lines(2).size(), 2);
        QVERIFY(session->is_authenticated());
    }

    void reconnectWhenThePeerDrops()
    {
        // As the connection bridge does: a new connection from the listener
        // of the lost one.
        QVERIFY(connect_session());
        QTRY_COMPARE(log->events, connected_events({"authenticated:1"}));
        bool reconnected = false;
        // Qt calls slots in the order in which they were connected, and the log was attached
        // first. It therefore notes connected:0 before the connect in here adds the nested
        // connected:1. The flag limits this to the first loss.
        connect(session.get(), &RemoteClientSession::connected_changed, this, [&](bool on) {
            if (!on && !reconnected)
                reconnected = connect_session();
        });
        server->drop();
        QTRY_COMPARE(log->events.size(), 6);
        QVERIFY(reconnected);
        QCOMPARE(log->events, connected_events({"authenticated:1", "authenticated:0", "connected:0", "connected:1",
                                                "authenticated:1"}));
        QCOMPARE(server->connection_count(), 2);
        // Shows that the connection made from inside the slot has a working reader, not just an
        // open socket.
        QVERIFY(server->send_tracker_list({QStringLiteral("B")}));
        QTRY_COMPARE(log->events.last(), QStringLiteral("trackers:B"));
    }

    // A reader held up in its dispatch past the join bound must leave the
    // next connection alone: no read of its stream, no read failure, no
    // authentication of a connection that is not its own; and nothing it
    // reports reaches the listeners, who know that its connection is over.
    void lateReaderLeavesTheNextConnectionAlone()
    {
        quiet_server();
        auto hold = std::make_shared<HoldingHandler>(QStringLiteral("Server HELLO received"));
        core::logging::Logger::root().set_level(core::logging::Level::Debug);
        core::logging::Logger::root().add_handler(hold);
        // A failing QVERIFY returns from the function early; the guard removes the handler from
        // the global root logger on that way out too, so that it cannot hold up later tests.
        const auto remove_hold = qScopeGuard([&] { core::logging::Logger::root().remove_handler(hold); });

        QVERIFY(connect_session());
        QTRY_VERIFY(server->is_client_connected());
        // This list is dispatched before the hold, but its signal stays queued: the waits up to
        // the disconnect do not run the event loop. The disconnect must drop it.
        QVERIFY(server->send_tracker_list({QStringLiteral("old")}));
        // A hello that fails the version rule once the reader goes on.
        QVERIFY(server->send_line(line_of(R"({"type":"hello","protocol_version":2,"app_version":"1.1.0"})")));
        QVERIFY(hold->entered.tryAcquire(1, 5000));
        // Waits in the client's buffers behind the line being dispatched.
        QVERIFY(server->send_line(line_of(R"({"type":"ack","message":"hello"})")));
        QVERIFY(server->send_tracker_list({QStringLiteral("stale")}));

        QElapsedTimer timer;
        timer.start();
        session->disconnect();
        // The reader is held, so the disconnect has to use up the whole join bound; the 50 ms
        // allow for inexact timing. This proves that the reader really outlives its connection.
        QVERIFY(timer.elapsed() >= RemoteClientSession::READER_JOIN_WAIT.count() - 50);
        QVERIFY(connect_session());
        QTRY_COMPARE(server->connection_count(), 2);
        QTRY_VERIFY(server->is_client_connected());
        // Let go only now that the second connection is in place, so that whatever the late reader
        // does wrong would hit that one.
        hold->release.release();
        QVERIFY(hold->left.tryAcquire(1, 5000));

        QVERIFY(sync());
        QTest::qWait(100);  // nothing signals that the late reader has ended
        // Neither list of the first connection appears, nor the version error, nor a second
        // connected:0.
        QCOMPARE(log->events, QStringList({"connected:1", "connected:0", "connected:1"}));
        QVERIFY(session->is_connected());
        // The ack for the first connection was waiting in the buffers; it must not authenticate
        // the second.
        QVERIFY(!session->is_authenticated());
        QVERIFY(server->send_ack());
        QVERIFY(sync());
        QCOMPARE(log->events.last(), QStringLiteral("authenticated:1"));
        QVERIFY(session->is_authenticated());
    }

    // Connect, wait for the authentication, disconnect and connect again at
    // once, to two servers in turn: whatever the torn-down connection had
    // queued is dropped, so listeners see each connection's signals between
    // its connected true and false, and only its own server's trackers.
    void quickReconnectsDeliverNothingStale()
    {
        FakeTrackingServer other;
        QVERIFY2(other.start(), qPrintable(other.last_error()));
        // With its own host as the single tracker, a server's lists can be told apart by
        // ListenerView.
        server->set_trackers({server->host()});
        other.set_trackers({other.host()});
        ListenerView view(session.get());

        constexpr int rounds = 12;
        for (int round = 0; round < rounds; ++round) {
            // Servers alternate by the parity of the round, and rounds 0, 3, 6 and 9 skip the
            // event loop. The skipping rounds thus fall on both servers: 0 and 6 on the first, 3
            // and 9 on the other.
            FakeTrackingServer& target = round % 2 ? other : *server;
            QVERIFY(session->connect_to_server(target.host(), target.port()));
            if (round % 3 == 0) {
                // Without the event loop: the reader's reports stay queued.
                QVERIFY(wait_without_events([&] { return session->is_authenticated(); }));
            } else {
                QTRY_VERIFY(view.authenticated);
            }
            // May come while the tracker list or, in the rounds without the event loop, the
            // authentication is still queued; these are the stale reports that must not be
            // delivered.
            session->disconnect();
        }
        QVERIFY(connect_session());
        QTRY_VERIFY(view.authenticated && view.trackers == QStringList{server->host()});
        // Everything queued before this list has been delivered once it is.
        const int lists = view.tracker_lists;
        QVERIFY(server->send_tracker_list({server->host()}));
        QTRY_COMPARE(view.tracker_lists, lists + 1);
        QVERIFY2(view.faults.isEmpty(), qPrintable(view.faults.join('\n')));
        // Twelve rounds and the final connect make thirteen connections, each reported once.
        QCOMPARE(view.connections, rounds + 1);
    }

    // The peer is gone and the client connects again before the loss has
    // reached the listeners: they are told of it first, and its late copy
    // is dropped.
    void reconnectBeforeTheLossArrives()
    {
        QVERIFY(connect_session());
        QTRY_COMPARE(log->events, connected_events({"authenticated:1"}));
        server->drop();
        // The reader changes the session's state on its own thread, while the signals that tell of
        // it remain queued for this one.
        QVERIFY(wait_without_events([&] { return !session->is_connected(); }));
        QVERIFY(connect_session());
        // No events have been processed since the drop, so the two signals of the loss were
        // delivered by the connect itself, ahead of its own connected:1.
        QCOMPARE(log->events, connected_events({"authenticated:1", "authenticated:0", "connected:0", "connected:1"}));
        QTRY_COMPARE(log->events.size(), 6);
        // Gives the queued copy of the loss the chance to arrive before the list is compared
        // again.
        QVERIFY(sync());
        QCOMPARE(log->events, connected_events({"authenticated:1", "authenticated:0", "connected:0", "connected:1",
                                                "authenticated:1"}));
    }

    // The canvas's road: subscribe the receiver's port, take the server's
    // frames and nobody else's.
    void videoFromTheSubscribedServer()
    {
        QVERIFY(connect_session());
        QTRY_COMPARE(log->events, connected_events({"authenticated:1"}));
        client_app::UdpVideoReceiver receiver;
        QList<QImage> frames;
        // The queued connection has the slot run on this object's thread whichever thread the
        // receiver emits from, so frames needs no lock.
        connect(&receiver, &client_app::UdpVideoReceiver::frame_available, this,
                [&](const QImage& image) { frames.append(image); }, Qt::QueuedConnection);
        // Port 0 lets the system choose; the returned port is the one to subscribe with. The last
        // argument names the host whose frames are wanted.
        const int port = receiver.start(QStringLiteral("0.0.0.0"), 0, server->host());
        QVERIFY(port > 0);
        session->set_video_subscribe(port);
        QTRY_COMPARE(server->video_port(), port);

        // Two different pictures, so that the one received tells who sent it.
        const QByteArray theirs = support::VideoSender::encode_jpeg(support::VideoSender::test_image(320, 180, 1));
        const QByteArray ours = support::VideoSender::encode_jpeg(support::VideoSender::test_image(320, 180, 2));
        // Sent first and to the right port, so a receiver that did not look at the sender would
        // take this frame.
        QVERIFY(server->foreign_video().send_frame(1, theirs, server->client_host(), port));
        QVERIFY(server->send_video_frame(2, ours));
        QTRY_COMPARE(frames.size(), 1);
        // JPEG loses detail, so the frame is compared with a decoding of the same bytes, not with
        // the image that was encoded.
        QCOMPARE(frames.first(), QImage::fromData(ours, "JPG"));

        session->set_video_subscribe(receiver.local_port(), false);
        QTRY_COMPARE(server->video_port(), 0);
        receiver.stop();
    }

    void destroyedWhileConnected()
    {
        QVERIFY(connect_session());
        QTRY_COMPARE(log->events, connected_events({"authenticated:1"}));
        // The destructor alone has to close the connection. The events processed afterwards would
        // show a queued report that still reached for the destroyed session.
        session.reset();
        QTRY_VERIFY(!server->is_client_connected());
        QCoreApplication::processEvents();
    }
};

// Sets up a QCoreApplication, which gives the tests an event loop without needing a display.
QTEST_GUILESS_MAIN(TstSession)
#include "tst_session.moc"
