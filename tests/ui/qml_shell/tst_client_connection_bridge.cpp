/*
 * Runs a ClientConnectionBridge against a FakeTrackingServer and local discovery adverts, and
 * checks the signals, texts and connections that result. init() gives each test a new server,
 * bridge and Recorder, with scan and reconnection intervals cut to milliseconds so that long
 * reconnection sequences end quickly. The Recorder keeps notify signals in order, and its count of
 * scans doubles as a clock for tests that must see nothing happen. run_in_phase() takes the bridge
 * to a chosen point in a connection's life and runs an action there, which the disconnect and
 * shutdown tests share. Many results are compared as exact lists, so the order of the bridge's
 * emissions is under test too.
 */
#include <QElapsedTimer>
#include <QMetaObject>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app_paths.h"
#include "client_app/session.h"
#include "core/os_socket.h"
#include "core/value_rules.h"
#include "remote/discovery.h"
#include "remote/protocol.h"
#include "support/discovery_port.h"
#include "support/fake_tracking_server.h"
#include "support/log_capture.h"
#include "ui/qml_shell/client_connection_bridge.h"

using namespace std::chrono_literals;
using remote::LanDiscoveryBroadcaster;
using remote::ServerAdvert;
using support::FakeTrackingServer;
using support::HelloReply;
using support::own;
using ui::qml_shell::ClientConnectionBridge;

namespace {

// The two lengths belong together: a wait of five scans, nominally 100 ms, spans several
// reconnection delays of 10 ms. A reconnection that must not happen would therefore have shown
// itself by the end of such a wait.
constexpr auto SCAN = 20ms;
constexpr auto RECONNECT = 10ms;
// An hour outlasts any test, so a timer given this interval counts as one that does not fire.
constexpr auto NEVER = 1h;

// These are the exact texts the operator sees, so a change of wording or punctuation in the bridge
// has to be made here too.
const QString READY = QStringLiteral("Ready.");
const QString AUTHENTICATING = QStringLiteral("Connected. Authenticating...");
const QString CONNECTED = QStringLiteral("Connected.");
const QString DISCONNECTED = QStringLiteral("Disconnected.");
const QString GAVE_UP = QStringLiteral("Could not reconnect.");

QString reconnecting(int n)
{
    // n is the number of the try being waited for: reconnecting(3) is "Reconnecting… (3/10)",
    // shown before the third try runs. The 10 is fixed text.
    return QStringLiteral("Reconnecting\u2026 (%1/10)").arg(n);
}

// The order counts: qmlSurfaceTypesAndOrder() compares this table with the signals in the bridge's
// meta-object, one by one. The Recorder connects to exactly these entries, so a signal left out
// here would not be recorded either.
const std::pair<const char*, void (ClientConnectionBridge::*)()> NOTIFY_SIGNALS[] = {
    {"hostChanged", &ClientConnectionBridge::hostChanged},
    {"passwordChanged", &ClientConnectionBridge::passwordChanged},
    {"operatorNameChanged", &ClientConnectionBridge::operatorNameChanged},
    {"statusChanged", &ClientConnectionBridge::statusChanged},
    {"errorChanged", &ClientConnectionBridge::errorChanged},
    {"connectedChanged", &ClientConnectionBridge::connectedChanged},
    {"authenticatedChanged", &ClientConnectionBridge::authenticatedChanged},
    {"discoveredSystemsChanged", &ClientConnectionBridge::discoveredSystemsChanged},
    {"selectedSystemIndexChanged", &ClientConnectionBridge::selectedSystemIndexChanged},
    {"reconnectingChanged", &ClientConnectionBridge::reconnectingChanged},
};

// The bridge's signals by name, in order, and every status and error text
// it showed.
class Recorder : public QObject {
public:
    explicit Recorder(ClientConnectionBridge* bridge) : bridge_(bridge)
    {
        for (const auto& [name, signal] : NOTIFY_SIGNALS)
            connect(bridge, signal, this, [this, name = QString::fromLatin1(name)] { events.append(name); });
        // The text is read inside the slot, at the moment of the signal, so texts that replace one
        // another within one call are all kept. A failed try, for instance, leaves both "Connect
        // failed: ..." and "Reconnecting… (2/10)".
        connect(bridge, &ClientConnectionBridge::statusChanged, this,
                [this] { statuses.append(bridge_->statusText()); });
        connect(bridge, &ClientConnectionBridge::errorChanged, this, [this] { errors.append(bridge_->errorText()); });
    }

    // Without the scans, which run on their own clock.
    QStringList lifecycle_events() const
    {
        QStringList out;
        for (const QString& e : events) {
            if (e != QLatin1String("discoveredSystemsChanged") && e != QLatin1String("selectedSystemIndexChanged"))
                out << e;
        }
        return out;
    }
    // A scan notifies this signal once whether or not the list changed, so counting the signal
    // counts the scans since the last clear().
    int scans() const { return int(events.count(QStringLiteral("discoveredSystemsChanged"))); }
    void clear()
    {
        // This also sets scans() back to 0, so a scan count taken before a clear() must not be
        // compared with one taken after it.
        events.clear();
        statuses.clear();
        errors.clear();
    }

    QStringList events;
    QStringList statuses;
    QStringList errors;

private:
    // Not owned. make_bridge() and cleanup() destroy the recorder before the bridge it points to.
    ClientConnectionBridge* bridge_;
};

// Pointers to members let one test body serve all three text fields. The signal's name is both the
// name of the test row and the event expected from the setter.
struct Field {
    const char* signal;
    void (ClientConnectionBridge::*set)(const QString&);
    QString (ClientConnectionBridge::*get)() const;
};
const Field FIELDS[] = {
    {"hostChanged", &ClientConnectionBridge::setHost, &ClientConnectionBridge::host},
    {"passwordChanged", &ClientConnectionBridge::setPassword, &ClientConnectionBridge::password},
    {"operatorNameChanged", &ClientConnectionBridge::setOperatorName, &ClientConnectionBridge::operatorName},
};

// What the socket layer says of a connect that timed out.
QString timed_out_text()
{
    // A connect with a time limit of zero produces the text, so the expected value follows the
    // socket layer's own wording instead of a copy of it. The returned socket is dropped; only the
    // error is wanted.
    core::net::SocketError error;
    core::net::Socket::connect_tcp(QStringLiteral("127.0.0.1"), 1, 0.0, &error);
    return error.text;
}

// Whether the discovery port is free of every socket, the scanner's
// included: a bind without address reuse succeeds only then.
bool discovery_port_free()
{
    // Failing to open the probe counts as not free, just like a failed bind. init() then marks the
    // port as shared, and the shutdown test leaves out its check of the port.
    core::net::SocketError error;
    core::net::Socket probe = core::net::Socket::open_udp4(&error);
    return probe.is_open() && probe.bind_ipv4(QString(), remote::DISCOVERY_PORT, &error);
}

// The bridge's discovered systems that the test advertised, in the bridge's
// order and as the test named them.
QStringList own_systems(const ClientConnectionBridge& bridge)
{
    // Other programs may advertise on the same port. Dropping their entries lets a test compare
    // the result with an exact list.
    QStringList own_entries;
    for (const QString& entry : bridge.discoveredSystems()) {
        if (support::is_own(entry))
            own_entries << support::as_named(entry);
    }
    return own_entries;
}

// Where the bridge lists a system that the test advertised.
int index_of(const ClientConnectionBridge& bridge, const QString& entry)
{
    // The index counts every entry, foreign ones included, so it can differ from the place in
    // own_systems(): with one foreign entry listed first, the test's first entry has index 1.
    // Tests look it up again before each use, since a scan may have moved it. An entry that is not
    // listed gives -1.
    const QStringList entries = bridge.discoveredSystems();
    for (int i = 0; i < int(entries.size()); ++i) {
        if (support::is_own(entries[i]) && support::as_named(entries[i]) == entry)
            return i;
    }
    return -1;
}

// The phases in which the operator (or the quit) can end a connection.
enum class Phase {
    // No connection and none awaited; the scans are running.
    AtRest,
    // The connection is up, but the operator's connectToSystem() call has not returned yet.
    Connecting,
    // The client has sent its opening messages and the server keeps silent.
    Authenticating,
    Connected,
    // The delay before the second try, with the first try's failure still shown as the error.
    WaitingToReconnect,
    // Like Connecting, except that the running connect call belongs to a reconnection try.
    TryConnecting,
    // The session already knows that the connection is gone; the bridge does not, because the
    // signals are still queued.
    LossNotYetHandled
};

}  // namespace

// Lets addColumn() and QFETCH carry a Phase as test data. The macro specialises a Qt template, so
// it has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Phase)

class TstClientConnectionBridge : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeTrackingServer> server;
    // Declared after the server and before the recorder, so that destruction in reverse order
    // agrees with the order cleanup() uses.
    std::unique_ptr<ClientConnectionBridge> bridge;
    std::unique_ptr<Recorder> rec;
    // Another program on the machine listens for adverts too.
    bool port_shared = false;
    // Seconds that the bridges' scanners see added to the monotonic clock.
    double time_passed = 0;

    void make_bridge()
    {
        // Both are reset explicitly because assigning to the pointer alone would build the new
        // bridge while the old one still lived.
        rec.reset();
        bridge.reset();
        // The clock reads time_passed at every call, so a test can age the adverts in the middle
        // of a run by adding to it, without really waiting.
        bridge = std::make_unique<ClientConnectionBridge>([this] { return remote::monotonic_seconds() + time_passed; });
        bridge->set_intervals_for_testing(SCAN, RECONNECT);
        // Attached before the event loop runs again, so even the bridge's first scan is counted.
        rec = std::make_unique<Recorder>(bridge.get());
    }

    void fill_fields(const QString& password = QStringLiteral("pw"), const QString& operator_name = QStringLiteral("Op"))
    {
        // A setter that changes its value notifies, so tests that compare events exactly clear the
        // recorder after this call.
        bridge->setHost(server->host());
        bridge->setPassword(password);
        bridge->setOperatorName(operator_name);
    }

    // Scans run only while the bridge is at rest; they serve as its clock.
    bool wait_scans(int n)
    {
        // The 5 s limit holds for the whole wait and not for each scan. While a connection is up
        // no scan comes, so the call would run into the limit and return false.
        const int target = rec->scans() + n;
        return QTest::qWaitFor([&] { return rec->scans() >= target; }, 5000);
    }

    // Once the adverts read so far (and those still queued, which the next
    // scan reads) are older than the scanner keeps them.
    bool let_adverts_expire()
    {
        // The reading has to come before the jump: an advert read afterwards would be stamped with
        // the new time and count as fresh. If no scan comes, the clock is left alone.
        if (!wait_scans(1))
            return false;
        // An entry read just now becomes the scanner's keeping time plus one second old at a
        // stroke. The sum grows with each call until init() sets it back to 0.
        time_passed += remote::LanDiscoveryScanner::DEFAULT_TTL_S + 1.0;
        return true;
    }

    // Until the bridge has handled the acknowledgement, which the session
    // knows of before its queued signal arrives.
    bool wait_authenticated()
    {
        return QTest::qWaitFor([&] { return bridge->authenticated() && bridge->statusText() == CONNECTED; }, 5000);
    }

    bool authenticate()
    {
        // This succeeds only if the server answers the hello with an acknowledgement by itself.
        // Tests that set the reply to Silent send the acknowledgement on their own.
        fill_fields();
        bridge->connectToSystem();
        return wait_authenticated();
    }

    // Runs `action` as soon as a connection that `trigger` leads to is up,
    // while the connect call that made it is still running.
    void run_inside_connect(const std::function<void()>& action, const std::function<void()>& trigger)
    {
        bool done = false;
        auto hook = connect(bridge.get(), &ClientConnectionBridge::connectedChanged, this, [&] {
            // connectedChanged also tells of losses, which the check on connected() skips. It
            // comes again as well when the connect call finishes or when the action disconnects;
            // `done` is set before the action so that the action runs once and never inside
            // itself.
            if (!done && bridge->connected()) {
                done = true;
                action();
            }
        });
        trigger();
        // A trigger need not connect at once: dropping a connection leads to a new one only after
        // the reconnection delay, so the event loop has to run until the hook has fired.
        QTRY_VERIFY(done);
        disconnect(hook);
    }

    // Brings the bridge into `phase` and runs `action` there.
    void run_in_phase(Phase phase, const std::function<void()>& action)
    {
        // A failed check returns from this function only, so callers ask
        // QTest::currentTestFailed() before going on. The connection counts below assume the new
        // server and bridge from init().
        switch (phase) {
        case Phase::AtRest:
            // One finished scan makes sure that the action meets a bridge whose scanning has
            // really begun.
            QVERIFY(wait_scans(1));
            action();
            return;
        case Phase::Connecting:
            run_inside_connect(action, [&] {
                fill_fields();
                bridge->connectToSystem();
            });
            // The client's side can be up before the server has counted the connection. Waiting
            // here gives callers a settled number to compare later counts with.
            QTRY_COMPARE(server->connection_count(), 1);
            return;
        case Phase::Authenticating:
            // Without an acknowledgement the bridge cannot move on to Connected while the action
            // runs.
            server->set_hello_reply(HelloReply::Silent);
            fill_fields();
            bridge->connectToSystem();
            QVERIFY(bridge->connected());
            QVERIFY(QTest::qWaitFor([&] { return server->wait_for_lines(2, 0); }, 5000));
            QVERIFY(!bridge->authenticated());
            action();
            return;
        case Phase::Connected:
            QVERIFY(authenticate());
            action();
            return;
        case Phase::WaitingToReconnect: {
            QVERIFY(authenticate());
            // The second try waits, with the first one's failure shown.
            QObject scope;
            // Changing the interval from within the notification keeps the second try from firing
            // before the checks below are done. `scope` ties the hook to this case, so it is gone
            // when the case returns.
            connect(bridge.get(), &ClientConnectionBridge::statusChanged, &scope, [&] {
                if (bridge->statusText() == reconnecting(2))
                    bridge->set_intervals_for_testing(SCAN, NEVER);
            });
            server->stop();
            QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), reconnecting(2), 5000);
            QVERIFY(bridge->errorText().startsWith(QStringLiteral("Connect failed: ")));
            QVERIFY(bridge->reconnecting());
            QVERIFY(!bridge->connected());
            QVERIFY(!bridge->canEditFields());
            // canConnect is false here, but a direct call of connectToSystem() is still honoured;
            // connectDuringReconnectionCountsAfresh() relies on that.
            QVERIFY(!bridge->canConnect());
            QVERIFY(server->restart());
            // Any try from here on would reach the server.
            bridge->set_intervals_for_testing(SCAN, RECONNECT);
            action();
            return;
        }
        case Phase::TryConnecting:
            QVERIFY(authenticate());
            // The hook is set only after the first connection is authenticated, so the connection
            // it catches is the reconnection try. The loss notifies too, but with connected()
            // false.
            run_inside_connect(action, [&] { server->drop(); });
            QTRY_COMPARE(server->connection_count(), 2);
            return;
        case Phase::LossNotYetHandled: {
            QVERIFY(authenticate());
            server->drop();
            // The reader has torn the connection down; its signals wait in
            // the event queue.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            // Sleeping is essential here: qWaitFor() would run the event loop, deliver the queued
            // signals and so end the phase. The session is asked directly, for 5 s at most.
            while (bridge->session()->is_connected() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            QVERIFY(!bridge->session()->is_connected());
            action();
            return;
        }
        }
    }

private slots:
    void initTestCase()
    {
        // The scans are the clock of these tests, so without a scanner that can bind they would
        // only time out. Skipping in initTestCase() leaves out the whole class.
        if (const QString why = support::why_no_scanner_binds(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void init()
    {
        server = std::make_unique<FakeTrackingServer>();
        QVERIFY2(server->start(), qPrintable(server->last_error()));
        // The probe has to run before make_bridge(), since the bridge's own scanner would
        // otherwise make the port look taken by another program.
        port_shared = !discovery_port_free();
        time_passed = 0;
        make_bridge();
    }

    void cleanup()
    {
        // This runs after failed tests too. The recorder goes first because it points to the
        // bridge, and the bridge goes before the server so that closing the server cannot set off
        // a reconnection.
        rec.reset();
        bridge.reset();
        server.reset();
    }

    // --- the object ------------------------------------------------------------------

    void newBridgeStartsAtRestAndScansOnceTheLoopRuns()
    {
        // The fixture's bridge has test intervals and a test clock, so the defaults can only be
        // seen on another one. It is removed first so that a single bridge exists.
        rec.reset();
        bridge.reset();
        ClientConnectionBridge fresh;
        QSignalSpy scans(&fresh, &ClientConnectionBridge::discoveredSystemsChanged);
        QCOMPARE(fresh.appName(), QStringLiteral("Skelvardyn Client"));
        QCOMPARE(fresh.statusText(), READY);
        QCOMPARE(fresh.errorText(), QString());
        QCOMPARE(fresh.host(), QString());
        QCOMPARE(fresh.password(), QString());
        QCOMPARE(fresh.operatorName(), QString());
        QCOMPARE(fresh.discoveredSystems(), QStringList());
        QCOMPARE(fresh.selectedSystemIndex(), -1);
        QVERIFY(!fresh.connected());
        QVERIFY(!fresh.authenticated());
        QVERIFY(!fresh.reconnecting());
        QVERIFY(fresh.canEditFields());
        QVERIFY(fresh.canConnect());
        QVERIFY(fresh.session() != nullptr);
        // The session is a child of the bridge and is deleted with it; callers of session() do not
        // own it.
        QCOMPARE(fresh.session()->parent(), &fresh);

        // The scan repeats every second and the reconnection waits two.
        const QList<QTimer*> timers = fresh.findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
        // Only direct children are searched, so timers deeper in the object tree do not count.
        // Which timer is which is told by isSingleShot() and not by the order of creation; were
        // both of one kind, one of the checks below would fail.
        QCOMPARE(timers.size(), 2);
        const QTimer* scan = timers[0]->isSingleShot() ? timers[1] : timers[0];
        const QTimer* retry = timers[0]->isSingleShot() ? timers[0] : timers[1];
        QCOMPARE(scan->interval(), 1000);
        QVERIFY(scan->isActive() && !scan->isSingleShot());
        QCOMPARE(retry->interval(), 2000);
        QVERIFY(!retry->isActive() && retry->isSingleShot());

        // The first scan does not wait for the timer.
        QCOMPARE(scans.count(), 0);
        // 500 ms is half of the timer's 1000 ms, so a scan seen within it did not have to wait for
        // the timer.
        QVERIFY(scans.wait(500));
        QCOMPARE(scans.count(), 1);
    }

    void fieldSetters_data()
    {
        QTest::addColumn<int>("field");
        // The row holds an index into FIELDS, because pointers to members are not something QTest
        // can store without registering their types.
        for (int i = 0; i < int(std::size(FIELDS)); ++i)
            QTest::newRow(FIELDS[i].signal) << i;
    }
    void fieldSetters()
    {
        QFETCH(int, field);
        const Field& f = FIELDS[field];
        ClientConnectionBridge& b = *bridge;
        // The field goes from empty to empty, to "  a b  ", to the same again, and back to empty.
        // The first and third calls change nothing and must be silent, so two notifications come
        // in all. The blanks have to be kept as typed.
        const QStringList once{QString::fromLatin1(f.signal)};
        (b.*f.set)(QString());
        QCOMPARE(rec->lifecycle_events(), QStringList());
        (b.*f.set)(QStringLiteral("  a b  "));
        QCOMPARE((b.*f.get)(), QStringLiteral("  a b  "));
        (b.*f.set)(QStringLiteral("  a b  "));
        QCOMPARE(rec->lifecycle_events(), once);
        (b.*f.set)(QString());
        QCOMPARE(rec->lifecycle_events(), once + once);
    }

    // --- connecting -----------------------------------------------------------------

    void fieldsAreCheckedBeforeConnecting_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("operatorName");
        QTest::addColumn<QString>("error");
        QTest::newRow("no host") << "" << "Op" << "Enter a host IP or choose a discovered system.";
        // The operator name is missing here as well, so this row also fixes the order of the
        // checks: the host is judged first.
        QTest::newRow("host of blanks") << " \t " << "" << "Enter a host IP or choose a discovered system.";
        // SERVER stands for the fake server's address. Data functions run before init() has made
        // the server, so the test body has to put the address in.
        QTest::newRow("operator of blanks") << "SERVER" << "  " << "Operator name is required.";
    }
    void fieldsAreCheckedBeforeConnecting()
    {
        QFETCH(QString, host);
        QFETCH(QString, operatorName);
        QFETCH(QString, error);
        bridge->setHost(host == "SERVER" ? server->host() : host);
        bridge->setOperatorName(operatorName);
        rec->clear();
        bridge->connectToSystem();
        QCOMPARE(bridge->errorText(), error);
        QCOMPARE(bridge->statusText(), READY);
        // A refused request changes the error only: the status stays as it was and
        // connectedChanged is not sent.
        QCOMPARE(rec->lifecycle_events(), QStringList{"errorChanged"});
        QVERIFY(!bridge->connected());
        // Three scans give a connect that was wrongly started time to reach the server before the
        // count is read.
        QVERIFY(wait_scans(3));
        QCOMPARE(server->connection_count(), 0);

        // Nor does a refused request replace the connection that a loss
        // reconnects to.
        QVERIFY(authenticate());
        // canEditFields is false while connected, yet the setters still take the bad values, as
        // the error checked below proves.
        bridge->setHost(host == "SERVER" ? server->host() : host);
        bridge->setOperatorName(operatorName);
        bridge->connectToSystem();
        QCOMPARE(bridge->errorText(), error);
        QCOMPARE(bridge->statusText(), CONNECTED);
        server->drop();
        QTRY_COMPARE(server->messages(2).size(), 2);
        // messages(n) holds what arrived on the nth connection, with the hello first. Equal hellos
        // mean that the reconnection used the login of the connection that was lost, and not the
        // fields as they now stand.
        QVERIFY(server->messages(2).at(0) == server->messages(1).at(0));
    }

    void goodLogin()
    {
        // All three values are given blanks around them. Those of the password must reach the
        // server, those of the operator name must not, and those of the host must not keep the
        // connect from working.
        server->set_password(QStringLiteral(" pw "));
        server->set_hello_reply(HelloReply::Silent);
        bridge->setHost(QStringLiteral(" ") + server->host() + QStringLiteral(" "));
        bridge->setPassword(QStringLiteral(" pw "));
        bridge->setOperatorName(QStringLiteral("  Op  "));
        QVERIFY(wait_scans(1));
        rec->clear();

        bridge->connectToSystem();
        // All three signals have come by the time connectToSystem() returns, since the call waits
        // for the connect. errorChanged is missing because the error was empty and stays so.
        QCOMPARE(rec->lifecycle_events(), (QStringList{"connectedChanged", "statusChanged", "connectedChanged"}));
        QCOMPARE(bridge->statusText(), AUTHENTICATING);
        QVERIFY(bridge->connected());
        QVERIFY(!bridge->authenticated());
        QVERIFY(!bridge->canConnect());
        QVERIFY(!bridge->canEditFields());
        QCOMPARE(bridge->host(), QStringLiteral(" ") + server->host() + QStringLiteral(" "));

        QTRY_COMPARE(server->messages(1).size(), 2);
        const core::Value hello = server->messages(1).at(0);
        QCOMPARE(core::text_form(hello.at("type")), QStringLiteral("hello"));
        QCOMPARE(core::text_form(hello.at("password")), QStringLiteral(" pw "));
        QCOMPARE(core::text_form(hello.at("operator_name")), QStringLiteral("Op"));

        rec->clear();
        // The server was kept silent so that the acknowledgement could be sent at this point,
        // which separates the events of connecting from those of authenticating.
        QVERIFY(server->send_ack());
        QVERIFY(wait_authenticated());
        QCOMPARE(rec->lifecycle_events(), (QStringList{"authenticatedChanged", "statusChanged"}));
        QCOMPARE(bridge->statusText(), CONNECTED);
        QCOMPARE(bridge->errorText(), QString());

        // The scan stays stopped while connected, even when asked for.
        const int scans = rec->scans();
        bridge->scan_now();
        // Scans cannot serve as the clock while connected, so this waits in real time: five
        // intervals, 100 ms, in which a timer that was still running would have scanned.
        QTest::qWait(5 * int(SCAN.count()));
        QCOMPARE(rec->scans(), scans);

        // A reconnection says the same: the password with its blanks.
        server->drop();
        QTRY_COMPARE(server->messages(2).size(), 2);
        QVERIFY(server->messages(2).at(0) == hello);
    }

    void connectFailureIsNotRetried()
    {
        server->stop();
        fill_fields();
        rec->clear();
        bridge->connectToSystem();
        QVERIFY(bridge->statusText().startsWith(QStringLiteral("Connect failed: ")));
        QCOMPARE(bridge->errorText(), bridge->statusText());
        // The same text is set as error and as status, in that order. There is no
        // reconnectingChanged, unlike when an established connection is lost.
        QCOMPARE(rec->lifecycle_events(), (QStringList{"errorChanged", "statusChanged", "connectedChanged"}));
        QVERIFY(!bridge->connected());
        // The scan goes on and no try follows.
        QVERIFY(wait_scans(5));
        QVERIFY(!bridge->reconnecting());
        // The failure is the only status since the clear, so no "Reconnecting…" text came and went
        // in the meantime.
        QCOMPARE(rec->statuses.size(), 1);
    }

    // A server whose system leaves the handshake unanswered holds the
    // connect, the operator's and a reconnection try's alike, for the whole
    // two seconds. Measured from before the call on the monotonic clock, so
    // that a busy machine can only make the failure later.
    void unansweredConnectWaitsTheWholeTimeOut_data()
    {
        QTest::addColumn<bool>("reconnection");
        QTest::newRow("operator's connect") << false;
        QTest::newRow("reconnection try") << true;
    }
    void unansweredConnectWaitsTheWholeTimeOut()
    {
        QFETCH(bool, reconnection);
        QObject scope;
        QElapsedTimer clock;
        // -1 means that no failure has been seen. Only the first one is timed, so a later one
        // cannot overwrite the measurement.
        qint64 failed_after = -1;
        connect(bridge.get(), &ClientConnectionBridge::errorChanged, &scope, [&] {
            if (failed_after < 0 && bridge->errorText().startsWith(QStringLiteral("Connect failed: "))) {
                failed_after = clock.elapsed();
                bridge->set_intervals_for_testing(SCAN, NEVER);  // one held try is enough
            }
        });
        if (reconnection) {
            QVERIFY(authenticate());
            // The try must not run before the server is ready to hold it, so its delay is an hour
            // until hold_connects() has succeeded.
            bridge->set_intervals_for_testing(SCAN, NEVER);
            server->stop();
            QTRY_COMPARE(bridge->statusText(), reconnecting(1));
        } else {
            fill_fields();
            server->stop();
        }
        if (!server->hold_connects())
            QSKIP(qPrintable(QStringLiteral("this machine cannot hold a connect pending: ") + server->last_error()));

        clock.start();
        if (reconnection)
            bridge->set_intervals_for_testing(SCAN, RECONNECT);  // the try is due now
        else
            bridge->connectToSystem();
        QTRY_VERIFY_WITH_TIMEOUT(failed_after >= 0, 30000);
        // The lower bound accepts a time-out that ends up to 100 ms early; a failure after, say,
        // 50 ms would mean that the connect was refused instead of left pending. The upper bound
        // is wide because load on the machine adds time.
        QVERIFY2(failed_after >= 1900, qPrintable(QStringLiteral("failed after %1 ms").arg(failed_after)));
        QVERIFY2(failed_after < 15000, qPrintable(QStringLiteral("failed after %1 ms").arg(failed_after)));
        QCOMPARE(bridge->errorText(), QStringLiteral("Connect failed: ") + timed_out_text());
        QVERIFY(!bridge->connected());
        // The operator's failed connect leaves the failure as the status. A failed try moves the
        // status on to the next number, so the failure can be read from errorText() alone.
        QCOMPARE(bridge->statusText(), reconnection ? reconnecting(2) : bridge->errorText());
    }

    // --- errors -----------------------------------------------------------------------

    void sessionErrors_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("authenticatedFirst");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");
        // Whether the connection, once the server drops it after the error, ends for good instead
        // of being reconnected.
        QTest::addColumn<bool>("terminal");
        const QString mismatch = QStringLiteral("Protocol version mismatch \u2014 update the client or the host system.");
        QTest::newRow("auth_failed") << "auth_failed" << "Invalid password" << false << "Wrong password."
                                     << "Wrong password." << true;
        QTest::newRow("auth_required") << "auth_required" << "Login first" << false << "Authentication required."
                                       << "Authentication required." << true;
        QTest::newRow("protocol_mismatch") << "protocol_mismatch" << "Protocol" << false << mismatch << mismatch << true;
        // The server's own message is shown for this code, whereas protocol_mismatch above has its
        // message replaced by a fixed text.
        QTest::newRow("version_mismatch from the server")
            << "version_mismatch" << "Versions differ" << false << "Versions differ" << "Versions differ" << true;
        // Once authenticated, the text goes to the status and errorText() stays empty. The code
        // still rules out a reconnection.
        QTest::newRow("terminal while authenticated")
            << "auth_failed" << "Invalid password" << true << "Wrong password." << "" << true;
        QTest::newRow("internal_error before authentication")
            << "internal_error" << "boom" << false << "The host system reported an internal error."
            << "The host system reported an internal error." << false;
        QTest::newRow("internal_error while authenticated")
            << "internal_error" << "boom" << true << "The host system reported an internal error." << "" << false;
        QTest::newRow("tracker_locked") << "tracker_locked" << "Tracker A is locked by Bo" << true
                                        << "Tracker A is locked by Bo" << "" << false;
        // An empty message is shown as an empty status; neither the code nor a general text takes
        // its place.
        QTest::newRow("unlabelled, empty message") << "whatever" << "" << true << "" << "" << false;
        // In capitals the code is not auth_failed: the server's message is shown as it came, and
        // the loss that follows is reconnected.
        QTest::newRow("codes are matched exactly") << "AUTH_FAILED" << "Shouting" << true << "Shouting" << "" << false;
    }
    void sessionErrors()
    {
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(bool, authenticatedFirst);
        QFETCH(QString, status);
        QFETCH(QString, error);
        QFETCH(bool, terminal);
        server->set_hello_reply(HelloReply::Silent);
        // With the server's automatic messages turned off, the error sent below is what changes
        // the texts, and nothing arrives later to replace them.
        server->set_server_hello(false, "", 0);
        fill_fields();
        bridge->connectToSystem();
        QVERIFY(bridge->connected());
        // The client can be connected before the server has accepted it, and until then the server
        // has nobody to send the acknowledgement or the error to.
        QTRY_VERIFY(server->is_client_connected());
        if (authenticatedFirst) {
            QVERIFY(server->send_ack());
            QVERIFY(wait_authenticated());
        }
        QVERIFY(server->send_error(code, message));
        QTRY_COMPARE(bridge->statusText(), status);
        QCOMPARE(bridge->errorText(), error);
        QVERIFY(bridge->connected());  // the bridge leaves ending it to the server

        server->drop();
        if (terminal) {
            QTRY_COMPARE(bridge->statusText(), DISCONNECTED);
            // The status moves on to "Disconnected.", while the error keeps the reason for the
            // operator to read.
            QCOMPARE(bridge->errorText(), error);
            QVERIFY(!bridge->reconnecting());
            QVERIFY(wait_scans(5));
            QCOMPARE(server->connection_count(), 1);
        } else {
            QTRY_COMPARE(server->connection_count(), 2);
            QVERIFY(rec->statuses.contains(reconnecting(1)));
        }
    }

    void versionMismatchInTheServersHelloEndsForGood()
    {
        // The protocol number matches and the program version differs, so the version alone is
        // enough to end the connection.
        server->set_server_hello(true, "2.0.0", remote::PROTOCOL_VERSION);
        fill_fields();
        bridge->connectToSystem();
        QTRY_COMPARE(bridge->statusText(), DISCONNECTED);
        const QString text = remote::version_mismatch_message(app_paths::APP_VERSION, QStringLiteral("2.0.0"));
        // The mismatch text is the status only until "Disconnected." replaces it; errorText()
        // keeps it afterwards.
        QCOMPARE(rec->statuses, (QStringList{AUTHENTICATING, text, DISCONNECTED}));
        QCOMPARE(bridge->errorText(), text);
        QVERIFY(!bridge->reconnecting());
        QVERIFY(wait_scans(5));
        QCOMPARE(server->connection_count(), 1);
    }

    void wrongPassword()
    {
        server->set_password(QStringLiteral("right"));
        // The server closes right after the refusal, so a loss follows closely on the error. The
        // bridge has to take the refusal into account when it handles that loss, or it would try
        // the wrong password again.
        server->set_drop_after_refusal(true);
        fill_fields(QStringLiteral("wrong"));
        bridge->connectToSystem();
        QTRY_COMPARE(bridge->statusText(), DISCONNECTED);
        QCOMPARE(rec->statuses, (QStringList{AUTHENTICATING, "Wrong password.", DISCONNECTED}));
        QCOMPARE(bridge->errorText(), QStringLiteral("Wrong password."));
        QVERIFY(!bridge->authenticated());
        // The whole record is searched, because reconnecting() being false at the end would not
        // reveal a short spell of reconnecting in between.
        QVERIFY(!rec->events.contains(QStringLiteral("reconnectingChanged")));
        QVERIFY(wait_scans(5));
        QCOMPARE(server->connection_count(), 1);
    }

    // --- reconnection -----------------------------------------------------------------

    void serverThatComesBackIsReconnectedOnTheSameSession()
    {
        auto* const session = bridge->session();
        QVERIFY(authenticate());
        // Back just before the third try, which then connects.
        connect(bridge.get(), &ClientConnectionBridge::statusChanged, this, [&] {
            // The new status is notified before the third try runs, so a restart from this slot is
            // in time for it. Silent keeps that connection unauthenticated until the test has
            // looked at the state in between.
            if (bridge->statusText() == reconnecting(3) && !server->is_listening()) {
                server->set_hello_reply(HelloReply::Silent);
                QVERIFY(server->restart());
            }
        });
        rec->clear();
        server->stop();
        QTRY_VERIFY(server->connection_count() == 2 && bridge->connected());
        // Entry 1 follows reconnecting(1) and is the first try's failure. value() returns an empty
        // text if the list is too short, and the next check then fails cleanly.
        const QString failure = rec->statuses.value(1);
        QVERIFY(failure.startsWith(QStringLiteral("Connect failed: ")));
        // Two failed tries leave two failure texts, and the third try connects. "Connected.
        // Authenticating..." does not appear: during a reconnection the status stays at (3/10)
        // until the login is acknowledged.
        QCOMPARE(rec->statuses, (QStringList{reconnecting(1), failure, reconnecting(2), failure, reconnecting(3)}));
        // Up but not yet authenticated: no longer reconnecting, the failure
        // still shown.
        QVERIFY(!bridge->reconnecting());
        QVERIFY(!bridge->authenticated());
        QVERIFY(!bridge->canConnect());
        QCOMPARE(bridge->errorText(), failure);

        QVERIFY(server->send_ack());
        QVERIFY(wait_authenticated());
        QCOMPARE(bridge->statusText(), CONNECTED);
        QCOMPARE(bridge->errorText(), QString());
        // The session object outlives the loss, so connections made to its signals before the loss
        // still work afterwards.
        QCOMPARE(bridge->session(), session);
        const core::Value hello = server->messages(2).value(0);
        QCOMPARE(core::text_form(hello.at("password")), QStringLiteral("pw"));
        QCOMPARE(core::text_form(hello.at("operator_name")), QStringLiteral("Op"));

        // Authentication reset the counter: the next loss counts from 1.
        rec->clear();
        server->drop();
        QTRY_VERIFY(server->connection_count() == 3 && bridge->connected());
        QCOMPARE(rec->statuses, QStringList{reconnecting(1)});
    }

    // The operator's connect starts the count afresh, even one asked for
    // while a reconnection waits with tries counted: the next loss is the
    // first again.
    void connectDuringReconnectionCountsAfresh()
    {
        run_in_phase(Phase::WaitingToReconnect, [&] {
            server->set_hello_reply(HelloReply::Silent);
            rec->clear();
            bridge->connectToSystem();
        });
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(rec->statuses, QStringList{AUTHENTICATING});
        QVERIFY(bridge->connected());
        QVERIFY(!bridge->reconnecting());
        QTRY_COMPARE(server->connection_count(), 2);

        server->drop();
        QTRY_VERIFY(server->connection_count() == 3 && bridge->connected());
        // The phase had reached the count of 2. Had the operator's connect kept it, this loss
        // would read (3/10) instead of (1/10).
        QCOMPARE(rec->statuses, (QStringList{AUTHENTICATING, reconnecting(1)}));
    }

    // As when the hello cannot be written: the session ends the connection
    // on this thread before its connect call returns.
    void connectionLostInsideTheConnectCallIsTriedAgain()
    {
        QObject scope;
        bool dropped = false;
        connect(bridge->session(), &client_app::RemoteClientSession::connected_changed, &scope, [&](bool up) {
            if (up && !dropped) {
                dropped = true;
                // The connection is ended on the session and not through the bridge, so the bridge
                // sees a loss nobody asked for and not the operator's disconnect. `dropped` lets
                // the next connection live.
                bridge->session()->disconnect();
            }
        });
        fill_fields();
        bridge->connectToSystem();
        // No event loop has run since the connect, so the bridge has dealt with the loss within
        // the call. The status went straight to (1/10) without showing "Connected.
        // Authenticating...".
        QCOMPARE(rec->statuses, QStringList{reconnecting(1)});
        QVERIFY(bridge->reconnecting());
        QVERIFY(!bridge->connected());
        QVERIFY(wait_authenticated());
        QCOMPARE(server->connection_count(), 2);
    }

    void serverThatNeverComesBackGetsNineTries()
    {
        QVERIFY(authenticate());
        rec->clear();
        server->stop();
        QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), GAVE_UP, 10000);
        const QString failure = rec->statuses.value(1);
        QVERIFY(failure.startsWith(QStringLiteral("Connect failed: ")));
        // The list holds 1 + 8 × 2 + 2 = 19 texts, nine of them failures, one for each try. After
        // the ninth failure the bridge gives up, so "(10/10)" is not shown here.
        QStringList expected{reconnecting(1)};
        for (int n = 2; n <= 9; ++n)
            expected << failure << reconnecting(n);
        expected << failure << GAVE_UP;
        QCOMPARE(rec->statuses, expected);
        QCOMPARE(bridge->errorText(), failure);
        QVERIFY(!bridge->reconnecting());
        // Once when the loss starts the reconnection and once when the bridge gives up; the tries
        // in between do not notify it.
        QCOMPARE(rec->events.count(QStringLiteral("reconnectingChanged")), 2);
        QVERIFY(wait_scans(3));
    }

    void triesThatConnectButNeverAuthenticateStopAtTheLimit()
    {
        server->set_hello_reply(HelloReply::Silent);
        // Each connection is dropped as soon as the server reports it, so none gets as far as an
        // acknowledgement. Merely connecting must not reset the count, or the tries would go on
        // for ever.
        connect(server.get(), &FakeTrackingServer::client_connected, this, [&] { server->drop(); });
        fill_fields();
        bridge->connectToSystem();
        QTRY_COMPARE_WITH_TIMEOUT(bridge->statusText(), DISCONNECTED, 10000);
        QStringList expected{AUTHENTICATING};
        for (int n = 1; n <= 10; ++n)
            expected << reconnecting(n);
        // The tenth try did connect and was then lost, so the sequence ends with "Disconnected."
        // and not with "Could not reconnect.".
        expected << DISCONNECTED;
        QCOMPARE(rec->statuses, expected);
        // The operator's connect and ten tries make eleven connections.
        QCOMPARE(server->connection_count(), 11);
        QVERIFY(!bridge->reconnecting());
        QVERIFY(wait_scans(3));
        QCOMPARE(server->connection_count(), 11);
    }

    // --- the operator's disconnect and the quit ------------------------------------------

    void operatorDisconnect_data()
    {
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("connecting") << Phase::Connecting << QStringList{"connectedChanged", "statusChanged"};
        QTest::newRow("authenticating")
            << Phase::Authenticating << QStringList{"connectedChanged", "statusChanged"};
        QTest::newRow("connected")
            << Phase::Connected << QStringList{"authenticatedChanged", "connectedChanged", "statusChanged"};
        // With no connection left to close, the list ends in connectedChanged and
        // authenticatedChanged, the same pair that a disconnect at rest sends. errorChanged is
        // there because the first try's failure was still shown and is now cleared.
        QTest::newRow("waiting to reconnect")
            << Phase::WaitingToReconnect
            << QStringList{"reconnectingChanged", "connectedChanged", "statusChanged", "errorChanged",
                           "connectedChanged", "authenticatedChanged"};
        // `reconnecting` is still true while the try's connect call runs, so it is cleared first,
        // before the connection is closed.
        QTest::newRow("reconnection try connecting")
            << Phase::TryConnecting
            << QStringList{"reconnectingChanged", "connectedChanged", "connectedChanged", "statusChanged"};
    }
    void operatorDisconnect()
    {
        QFETCH(Phase, phase);
        QFETCH(QStringList, events);
        QStringList seen;
        run_in_phase(phase, [&] {
            rec->clear();
            bridge->disconnectFromSystem();
            // Taken before the action returns: in the two connecting phases the interrupted
            // connect call has yet to finish and may notify again.
            seen = rec->lifecycle_events();
        });
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(seen, events);
        QCOMPARE(bridge->statusText(), DISCONNECTED);
        QCOMPARE(bridge->errorText(), QString());
        QVERIFY(!bridge->connected());
        QVERIFY(!bridge->reconnecting());
        QVERIFY(bridge->canConnect());
        // At rest: the list is scanned again and nothing reconnects.
        const int connections = server->connection_count();
        // The phases arrive here with one or two connections made, so the count was taken first
        // and must merely not grow.
        QVERIFY(wait_scans(5));
        QCOMPARE(server->connection_count(), connections);
        QCOMPARE(bridge->statusText(), DISCONNECTED);
    }

    void secondDisconnectAtRestOnlyNotifies()
    {
        // The first call moves the status from "Ready." to "Disconnected.". The second finds
        // nothing left to change and still sends the pair compared below, so listeners must put up
        // with notifications that bring no new value.
        bridge->disconnectFromSystem();
        QCOMPARE(bridge->statusText(), DISCONNECTED);
        rec->clear();
        bridge->disconnectFromSystem();
        QCOMPARE(rec->lifecycle_events(), (QStringList{"connectedChanged", "authenticatedChanged"}));
    }

    // A connection that is open is lost inside the shutdown, and handled as
    // a loss the operator did not ask for; with nothing open nothing changes.
    void shutdownLeavesNothingArmed_data()
    {
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("status");  // empty: as it was
        // What a first loss sends: the connection goes down, the reconnection starts,
        // connectedChanged comes again, and the status becomes (1/10).
        const QStringList lost{"connectedChanged", "reconnectingChanged", "connectedChanged", "statusChanged"};
        QTest::newRow("at rest") << Phase::AtRest << QStringList() << QString();
        QTest::newRow("connecting") << Phase::Connecting << lost << reconnecting(1);
        QTest::newRow("authenticating") << Phase::Authenticating << lost << reconnecting(1);
        QTest::newRow("connected") << Phase::Connected << QStringList{"authenticatedChanged"} + lost
                                   << reconnecting(1);
        QTest::newRow("waiting to reconnect") << Phase::WaitingToReconnect << QStringList() << QString();
        // `reconnecting` is already true during a try, so it is not notified again, and this loss
        // is the second one: (2/10).
        QTest::newRow("reconnection try connecting")
            << Phase::TryConnecting << QStringList{"connectedChanged", "statusChanged"} << reconnecting(2);
        QTest::newRow("loss not yet handled") << Phase::LossNotYetHandled << QStringList() << QString();
    }
    void shutdownLeavesNothingArmed()
    {
        QFETCH(Phase, phase);
        QFETCH(QStringList, events);
        QFETCH(QString, status);
        QString status_before;
        QString error_before;
        bool reconnecting_before = false;
        QStringList seen;
        run_in_phase(phase, [&] {
            // Taken just before the shutdown, because each phase arrives with texts of its own,
            // such as "Ready." at rest or "Reconnecting… (2/10)" while waiting.
            status_before = bridge->statusText();
            error_before = bridge->errorText();
            reconnecting_before = bridge->reconnecting();
            rec->clear();
            bridge->shutdown();
            seen = rec->lifecycle_events();
        });
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(seen, events);
        if (status.isEmpty()) {
            QCOMPARE(bridge->statusText(), status_before);
            QCOMPARE(bridge->errorText(), error_before);
            // A bridge that was waiting to reconnect goes on saying so after the shutdown,
            // although no timer is left to act on it.
            QCOMPARE(bridge->reconnecting(), reconnecting_before);
        } else {
            QCOMPARE(bridge->statusText(), status);
        }
        QVERIFY(!bridge->connected());
        // The shutdown has to give up the discovery port before it returns. That can be checked
        // only if no other program held the port when init() probed it.
        QVERIFY(port_shared || discovery_port_free());
        for (const QTimer* timer : bridge->findChildren<QTimer*>())
            QVERIFY(!timer->isActive());

        // The loop goes on; the server is there to be reconnected to, but
        // nothing more happens.
        QVERIFY(server->is_listening());
        const int connections = server->connection_count();
        rec->clear();
        // 200 ms are twenty reconnection delays and ten scan intervals, time enough for anything
        // left armed to show itself.
        QTest::qWait(20 * int(RECONNECT.count()));
        // In this phase the session's queued signals are delivered only now, so some events may
        // still come; a scan must not be among them.
        if (phase == Phase::LossNotYetHandled)
            QVERIFY(!rec->events.contains(QStringLiteral("discoveredSystemsChanged")));
        else
            QCOMPARE(rec->events, QStringList());
        // Checked a second time because handling a late loss in the event loop could have started
        // the reconnection timer again.
        for (const QTimer* timer : bridge->findChildren<QTimer*>())
            QVERIFY(!timer->isActive());
        QCOMPARE(server->connection_count(), connections);
    }

    void shutdownBeforeTheLoopRunsSkipsTheFirstScan()
    {
        // A bridge made at this point has had no event loop run since its construction, so its
        // first scan is still due. The shutdown has to keep that scan from happening.
        make_bridge();
        bridge->shutdown();
        QTest::qWait(5 * int(SCAN.count()));
        QCOMPARE(rec->events, QStringList());
    }

    // --- discovery --------------------------------------------------------------------

    void discoveryListFollowsTheAdverts()
    {
        LanDiscoveryBroadcaster nine(ServerAdvert(own("10.0.0.9"), QStringLiteral("Stage A")), 0.2, QString(),
                                     QStringLiteral("127.0.0.1"));
        LanDiscoveryBroadcaster ten(ServerAdvert(own("10.0.0.10"), QStringLiteral("Stage B"), 5000), 0.2, QString(),
                                    QStringLiteral("127.0.0.1"));
        LanDiscoveryBroadcaster named(ServerAdvert(own("desk.Local")), 0.2, QString(), QStringLiteral("127.0.0.1"));
        nine.start();
        ten.start();
        named.start();
        const QString stage_a = QStringLiteral("Stage A (10.0.0.9:43992)");
        const QString stage_b = QStringLiteral("Stage B (10.0.0.10:5000)");
        const QStringList all{stage_b, stage_a, "Skelvardyn Server (desk.Local:43992)"};
        QTRY_COMPARE_WITH_TIMEOUT(own_systems(*bridge), all, 5000);
        QCOMPARE(bridge->selectedSystemIndex(), -1);

        // Each scan tells both, the list first, whether or not they changed.
        rec->clear();
        QVERIFY(wait_scans(3));
        // Another scan may have run before the wait returned, so only the first six events, those
        // of three scans, are compared.
        const QStringList scan_events = rec->events.mid(0, 6);
        QCOMPARE(scan_events, (QStringList{"discoveredSystemsChanged", "selectedSystemIndexChanged",
                                           "discoveredSystemsChanged", "selectedSystemIndexChanged",
                                           "discoveredSystemsChanged", "selectedSystemIndexChanged"}));

        // The selection follows the host field at the next scan: blanks
        // around it do not count, letter case does.
        bridge->setHost(own(" 10.0.0.9 "));
        QCOMPARE(bridge->selectedSystemIndex(), -1);
        QVERIFY(wait_scans(1));
        QCOMPARE(bridge->selectedSystemIndex(), index_of(*bridge, stage_a));
        QVERIFY(bridge->selectedSystemIndex() >= 0);
        bridge->setHost(own("desk.local"));
        QVERIFY(wait_scans(1));
        QCOMPARE(bridge->selectedSystemIndex(), -1);

        // A pick copies the host only.
        bridge->selectDiscoveredSystem(index_of(*bridge, stage_b));
        QCOMPARE(bridge->selectedSystemIndex(), index_of(*bridge, stage_b));
        QCOMPARE(bridge->host(), own("10.0.0.10"));
        QVERIFY(wait_scans(1));
        // The host copied by the pick is that of the chosen advert, so the next scan finds the
        // same entry and the selection stays.
        QCOMPARE(bridge->selectedSystemIndex(), index_of(*bridge, stage_b));

        // Out of range: the selection clears, the host stays.
        bridge->set_intervals_for_testing(NEVER, RECONNECT);
        // Scans are put off for an hour first, so the events compared below come from the picks
        // alone. A scan would also set the selection again from the host field.
        rec->clear();
        bridge->selectDiscoveredSystem(int(bridge->discoveredSystems().size()));
        QCOMPARE(bridge->selectedSystemIndex(), -1);
        QCOMPARE(bridge->host(), own("10.0.0.10"));
        bridge->selectDiscoveredSystem(-1);
        // The first call clears the selection and notifies. The second, with -1, finds it already
        // cleared and stays silent, so two calls give one event.
        QCOMPARE(rec->events, QStringList{"selectedSystemIndexChanged"});
        // The same pick again copies the host again.
        bridge->selectDiscoveredSystem(index_of(*bridge, stage_b));
        bridge->setHost(QStringLiteral("edited"));
        rec->clear();
        bridge->selectDiscoveredSystem(index_of(*bridge, stage_b));
        // The index is the same as before and is not notified again, but the edited host is
        // replaced.
        QCOMPARE(rec->events, QStringList{"hostChanged"});
        QCOMPARE(bridge->host(), own("10.0.0.10"));

        // Adverts that stop expire.
        bridge->set_intervals_for_testing(SCAN, RECONNECT);
        // The adverts have to stop before the clock is moved on, since a new one would count as
        // fresh and keep its entry in the list.
        nine.stop();
        ten.stop();
        named.stop();
        QVERIFY(let_adverts_expire());
        QTRY_COMPARE_WITH_TIMEOUT(own_systems(*bridge), QStringList(), 10000);
        QCOMPARE(bridge->selectedSystemIndex(), -1);
    }

    void discoveredServerIsReachedOnTheControlPort()
    {
        // The server's own address is the host to reach, so the name carries
        // the tag.
        LanDiscoveryBroadcaster advert(ServerAdvert(server->host(), own("Fake"), 5000), 0.2, QString(),
                                       QStringLiteral("127.0.0.1"));
        advert.start();
        const QString entry = QStringLiteral("Fake (%1:5000)").arg(server->host());
        QTRY_COMPARE_WITH_TIMEOUT(own_systems(*bridge), QStringList{entry}, 5000);
        bridge->selectDiscoveredSystem(index_of(*bridge, entry));
        QCOMPARE(bridge->host(), server->host());
        bridge->setOperatorName(QStringLiteral("Op"));
        // The advert gives port 5000, but a pick passes on the host alone. That the login succeeds
        // shows the connect does not use the advertised port.
        bridge->connectToSystem();
        QVERIFY(wait_authenticated());

        // Connected: the list stands as it was, nothing scans.
        advert.stop();
        const QStringList listed = bridge->discoveredSystems();
        const int scans = rec->scans();
        bridge->scan_now();
        QTest::qWait(5 * int(SCAN.count()));
        QCOMPARE(rec->scans(), scans);
        // The advert has stopped, but entries are not dropped while connected, since nothing
        // scans.
        QCOMPARE(bridge->discoveredSystems(), listed);
        QCOMPARE(own_systems(*bridge), QStringList{entry});

        // At rest again the scan resumes, and the advert expires.
        bridge->disconnectFromSystem();
        QVERIFY(let_adverts_expire());
        QTRY_COMPARE_WITH_TIMEOUT(own_systems(*bridge), QStringList(), 10000);
    }

    // --- what QML sees ----------------------------------------------------------------

    void qmlSurface()
    {
        QVERIFY(wait_scans(1));
        // The first scan is over and both timers are put off for an hour, so the counts compared
        // below come from the calls made in QML and not from time passing.
        bridge->set_intervals_for_testing(NEVER, NEVER);
        QQmlEngine engine;
        // A context property does not pass ownership to the engine; the fixture still deletes the
        // bridge.
        engine.rootContext()->setContextProperty(QStringLiteral("clientConnectionBridge"), bridge.get());
        QQmlComponent component(&engine);
        // The QML functions return text, so one comparison covers many facts. read() gives
        // name:kind:value for each property, with a list shown by its length. readOnly() assigns
        // each property to itself and names those that did not throw, so an empty result means
        // that none is writable. hook() and callSlots() return the text of an error, or an empty
        // text on success.
        component.setData(R"(
import QtQml
QtObject {
    readonly property var b: clientConnectionBridge
    property var counts: ({})
    readonly property var propertyNames: [
        "appName", "host", "password", "operatorName", "statusText", "errorText", "connected", "authenticated",
        "discoveredSystems", "selectedSystemIndex", "canEditFields", "canConnect", "reconnecting"]

    function read() {
        var names = propertyNames
        var out = []
        for (var i = 0; i < names.length; ++i) {
            var v = b[names[i]]
            var kind = typeof v
            if (kind === "object" && v !== null && v.length !== undefined)
                kind = "list"
            else if (kind === "number" && Number.isInteger(v))
                kind = "int"
            out.push(names[i] + ":" + kind + ":" + (kind === "list" ? v.length : v))
        }
        return out.join("|")
    }
    function readOnly() {
        var names = propertyNames
        var writable = []
        for (var i = 0; i < names.length; ++i) {
            var before = b[names[i]]
            try { b[names[i]] = before; writable.push(names[i]) } catch (e) {}
        }
        return writable.join(",")
    }
    function hook() {
        var names = ["hostChanged", "passwordChanged", "operatorNameChanged", "statusChanged", "errorChanged",
                     "connectedChanged", "authenticatedChanged", "discoveredSystemsChanged",
                     "selectedSystemIndexChanged", "reconnectingChanged"]
        try {
            names.forEach(function(n) { counts[n] = 0; b[n].connect(function() { counts[n] += 1 }) })
        } catch (e) { return String(e) }
        return b.appNameChanged === undefined ? "" : "appName has a notify signal"
    }
    function callSlots() {
        try {
            b.setHost(" no.such.host ")
            b.setPassword("pw")
            b.connectToSystem()
            b.setOperatorName("Op")
            b.disconnectFromSystem()
            b.selectDiscoveredSystem(b.discoveredSystems.length)
            b.scan_now()
        } catch (e) { return String(e) }
        return ""
    }
    function countsText() {
        var out = []
        for (var n in counts)
            out.push(n + "=" + counts[n])
        return out.join(",")
    }
}
)",
                          QUrl());
        // Declared after the engine, so the object is destroyed before the engine it belongs to.
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        const auto call = [&](const char* function) {
            // Untyped QML functions return a QVariant, so the return argument must have exactly
            // that type. A function that cannot be called yields a text with its name, which then
            // shows up in the failed comparison.
            QVariant result;
            if (!QMetaObject::invokeMethod(root.get(), function, Q_RETURN_ARG(QVariant, result)))
                return QStringLiteral("cannot call ") + QLatin1String(function);
            return result.toString();
        };

        // Whatever else advertises here may be listed.
        QCOMPARE(call("read"),
                 QStringLiteral("appName:string:Skelvardyn Client|host:string:|password:string:|operatorName:string:|"
                                "statusText:string:Ready.|errorText:string:|connected:boolean:false|"
                                "authenticated:boolean:false|discoveredSystems:list:%1|selectedSystemIndex:int:-1|"
                                "canEditFields:boolean:true|canConnect:boolean:true|reconnecting:boolean:false")
                     .arg(bridge->discoveredSystems().size()));
        QCOMPARE(call("readOnly"), QString());
        QCOMPARE(call("hook"), QString());
        QCOMPARE(call("callSlots"), QString());
        // connectToSystem() is refused for want of an operator name, which gives the first
        // errorChanged. The disconnect clears that error, giving the second, and also sends
        // statusChanged, connectedChanged and authenticatedChanged. The pick past the end changes
        // nothing, and scan_now() gives one notification each for list and selection.
        QCOMPARE(call("countsText"),
                 QStringLiteral("hostChanged=1,passwordChanged=1,operatorNameChanged=1,statusChanged=1,errorChanged=2,"
                                "connectedChanged=1,authenticatedChanged=1,discoveredSystemsChanged=1,"
                                "selectedSystemIndexChanged=1,reconnectingChanged=0"));
        QCOMPARE(bridge->host(), QStringLiteral(" no.such.host "));
        QCOMPARE(bridge->password(), QStringLiteral("pw"));
        QCOMPARE(bridge->operatorName(), QStringLiteral("Op"));
        QCOMPARE(bridge->statusText(), DISCONNECTED);
        QVERIFY(call("read").contains(QStringLiteral("statusText:string:Disconnected.")));
    }

    // What a QML document cannot tell apart (an int from a double, which
    // signal notifies which property), read from the meta-object.
    void qmlSurfaceTypesAndOrder()
    {
        struct Property {
            const char* name;
            QMetaType::Type type;
            const char* notify;  // empty: constant
        };
        // The rows follow the order in which the bridge declares its properties. canEditFields and
        // canConnect share connectedChanged, so that signal has to be sent when either of them
        // changes, even if `connected` stays the same.
        const Property properties[] = {
            {"appName", QMetaType::QString, ""},
            {"host", QMetaType::QString, "hostChanged"},
            {"password", QMetaType::QString, "passwordChanged"},
            {"operatorName", QMetaType::QString, "operatorNameChanged"},
            {"statusText", QMetaType::QString, "statusChanged"},
            {"errorText", QMetaType::QString, "errorChanged"},
            {"connected", QMetaType::Bool, "connectedChanged"},
            {"authenticated", QMetaType::Bool, "authenticatedChanged"},
            {"discoveredSystems", QMetaType::QStringList, "discoveredSystemsChanged"},
            {"selectedSystemIndex", QMetaType::Int, "selectedSystemIndexChanged"},
            {"canEditFields", QMetaType::Bool, "connectedChanged"},
            {"canConnect", QMetaType::Bool, "connectedChanged"},
            {"reconnecting", QMetaType::Bool, "reconnectingChanged"},
        };
        const QMetaObject& mo = ClientConnectionBridge::staticMetaObject;
        // propertyOffset() skips the properties inherited from QObject, so the counts cover those
        // of the bridge alone.
        QCOMPARE(mo.propertyCount() - mo.propertyOffset(), int(std::size(properties)));
        for (int i = 0; i < int(std::size(properties)); ++i) {
            const QMetaProperty p = mo.property(mo.propertyOffset() + i);
            const Property& want = properties[i];
            QCOMPARE(p.name(), want.name);
            QCOMPARE(p.metaType().id(), int(want.type));
            QVERIFY(!p.isWritable());
            // An empty notify name marks a constant property. For such a property notifySignal()
            // is invalid and its name is empty, so the comparison on the next line holds for it
            // too.
            QCOMPARE(p.isConstant(), !*want.notify);
            QCOMPARE(p.notifySignal().name(), QByteArray(want.notify));
        }

        QStringList signal_list;
        QStringList slot_list;
        for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
            const QMetaMethod m = mo.method(i);
            if (m.methodType() == QMetaMethod::Signal)
                signal_list << QString::fromLatin1(m.methodSignature());
            else if (m.methodType() == QMetaMethod::Slot && m.access() == QMetaMethod::Public)
                slot_list << QString::fromLatin1(m.methodSignature());
        }
        QStringList notify_signals;
        for (const auto& [name, signal] : NOTIFY_SIGNALS)
            notify_signals << QLatin1String(name) + QLatin1String("()");
        QCOMPARE(signal_list, notify_signals);
        // methodSignature() gives the normalised form, in which a const QString& parameter reads
        // QString. shutdown() is not among the slots, and non-public ones were left out above.
        QCOMPARE(slot_list, (QStringList{"setHost(QString)", "setPassword(QString)", "setOperatorName(QString)",
                                         "selectDiscoveredSystem(int)", "scan_now()", "connectToSystem()",
                                         "disconnectFromSystem()"}));
    }

    // --- the password -----------------------------------------------------------------

    void passwordIsNeverLoggedOrShown()
    {
        // Both words are unlikely to turn up in a message by chance, so a plain search for them is
        // enough.
        const QString wrong = QStringLiteral("Wr0ng-s3cret");
        const QString right = QStringLiteral("R1ght-s3cret");
        // In place before either password is handed to the server or the bridge, so all logging
        // from then on is captured.
        support::LogCapture capture;
        server->set_password(right);
        server->set_drop_after_refusal(true);

        fill_fields(wrong);
        bridge->connectToSystem();
        QTRY_COMPARE(bridge->statusText(), DISCONNECTED);

        bridge->setPassword(right);
        bridge->connectToSystem();
        QVERIFY(wait_authenticated());
        connect(bridge.get(), &ClientConnectionBridge::statusChanged, this, [&] {
            // Restarting at (2/10) lets the first try fail, so the messages of a failed
            // reconnection are among those searched.
            if (bridge->statusText() == reconnecting(2) && !server->is_listening())
                QVERIFY(server->restart());
        });
        server->stop();
        // The third connection is the reconnection, after the refused login and the good one.
        QTRY_VERIFY(server->connection_count() == 3 && bridge->statusText() == CONNECTED);
        bridge->shutdown();

        QVERIFY(rec->statuses.contains(reconnecting(2)));
        // With no records at all the loop below would check nothing and still pass.
        QVERIFY(!capture.records().empty());
        for (const auto& record : capture.records()) {
            QString text = record.message;
            // An error attached to a record is searched as well, since a password could stand
            // there and not in the message itself.
            if (record.error)
                text += record.error->kind + record.error->message;
            QVERIFY2(!text.contains(wrong) && !text.contains(right), qPrintable(text));
        }
        // This covers each status and error text recorded since init(), including those that were
        // soon replaced.
        for (const QString& shown : rec->statuses + rec->errors)
            QVERIFY2(!shown.contains(wrong) && !shown.contains(right), qPrintable(shown));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output has to be included after
// it.
QTEST_MAIN(TstClientConnectionBridge)
#include "tst_client_connection_bridge.moc"
