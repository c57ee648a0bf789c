/*
 * Drives a ClientCanvasBridge and its RemoteClientSession against a fake tracking server and
 * checks the tracker model, the exact lines sent, the video relay and the order of the notify
 * signals. init() builds server, session, bridge and signal recorder anew for each test, and a
 * test then connects with authenticate() or connect_unanswered(). From there state() pushes a
 * server message and returns once the client has handled it, using a "#sync" tracker list as a
 * fence, while flush() uses a "#mark" line as the fence in the other direction. Expected signals
 * are read with recorder->take(), which also empties the record, so tests discard what their
 * set-up caused before the step they examine.
 */
#include <QGuiApplication>
#include <QJSValue>
#include <QMetaMethod>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QtTest>
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits>
#include <netinet/in.h>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "client_app/session.h"
#include "client_app/video_receiver.h"
#include "remote/protocol.h"
#include "support/fake_tracking_server.h"
#include "support/log_capture.h"
#include "support/server_states.h"
#include "support/thread_cpu_time.h"
#include "support/video_sender.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/registry.h"

using client_app::RemoteClientSession;
using client_app::UdpVideoReceiver;
using core::logging::Level;
using support::FakeTrackingServer;
using support::HelloReply;
using support::VideoSender;
using ui::qml_shell::ClientCanvasBridge;
using ui::qml_shell::TrackerEntry;

namespace {

// The name the session signs in with. It equals the trimmed names that OperatorField and
// OperatorMethod offer, so a lock owned by "ana" is this operator's own.
const QString OPERATOR = QStringLiteral("ana");
const QString LOGGER = QStringLiteral("ui.qml_shell.client_canvas_bridge");
// Has to equal, byte for byte, what the session writes for select_tracker("#mark"), newline
// included; flush() finds its end by comparing whole lines.
const QByteArray MARK_LINE = R"({"type":"select_tracker","tracker":"#mark"})" "\n";
// flush() returns this as its single element when the wait runs out, so a comparison with expected
// lines fails and shows the reason.
const QByteArray NO_MARK = "the mark never arrived";
// Generous: the waits end on an event, this only bounds a failure.
constexpr int WAIT_MS = 10000;

// Stands in for the connection bridge, the Qt parent whose operator name
// tells this operator's locks from others'.
class OperatorField : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString operatorName MEMBER operator_name)
public:
    // The blanks check that the bridge trims the name before it compares it with a lock owner.
    QString operator_name = QStringLiteral("  ana  ");
};

// A parent that offers the name as an invokable member instead.
class OperatorMethod : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE QString operatorName() const { return QStringLiteral(" ana "); }
};

// A video surface with the two slots of the contract.
class RecordingSurface : public QObject {
    Q_OBJECT
public slots:
    void pushFrame(const QImage& image) { frames.append(image); }
    void clearFrame() { ++clears; }

public:
    // All frames are kept, not just the last, so a test can tell a repeated push from a missing
    // one.
    QList<QImage> frames;
    int clears = 0;
};

// The bridge's notify signals, in the order in which they are emitted.
class SignalRecorder : public QObject {
    Q_OBJECT
public:
    // Connects every signal that the source's own class declares to record(). Starting at
    // methodOffset() leaves out inherited ones such as destroyed. The signals are found at run
    // time, so a signal added to the bridge is recorded too and shows up in the exact lists the
    // tests compare.
    explicit SignalRecorder(QObject* source)
    {
        const QMetaObject* meta = source->metaObject();
        // indexOfSlot finds record() only because it is declared under slots; as a plain member it
        // would have no meta-method to connect to.
        const QMetaMethod record = metaObject()->method(metaObject()->indexOfSlot("record()"));
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            if (meta->method(i).methodType() == QMetaMethod::Signal)
                connect(source, meta->method(i), this, record);
        }
    }
    // Hands over the names recorded so far and starts again with an empty list, so each check
    // covers only what happened since the last call.
    QStringList take() { return std::exchange(names, {}); }
    QStringList names;

public slots:
    // sender() and senderSignalIndex() are valid only while a signal is calling this slot, so it
    // must not be called directly. The name is stored without its parameters.
    void record() { names.append(QString::fromLatin1(sender()->metaObject()->method(senderSignalIndex()).name())); }
};

// What a QML function returned, as a map.
QVariantMap js_map(const QVariant& value)
{
    // A JavaScript object can arrive wrapped in a QJSValue or already as a map; both forms are
    // accepted, for the outer result and for an object nested in it.
    return value.metaType() == QMetaType::fromType<QJSValue>() ? value.value<QJSValue>().toVariant().toMap()
                                                               : value.toMap();
}

QImage solid(QColor colour)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Compares the centre pixel only, with a margin of 23 per channel, because the frames have been
// through lossy JPEG. For pure red, red may drop to 232 and green and blue may rise to 23.
bool near_colour(const QImage& image, QColor colour)
{
    const QColor got = image.pixelColor(image.width() / 2, image.height() / 2);
    return qAbs(got.red() - colour.red()) < 24 && qAbs(got.green() - colour.green()) < 24
           && qAbs(got.blue() - colour.blue()) < 24;
}

// Lets no new descriptor be opened, whatever other threads close meanwhile.
// Linux hands out no number at or above the soft limit, so the limit goes
// down to the three standard streams, which nothing closes (a missing one's
// number is held here): a socket that an earlier test closes late frees no
// number below it. Not lower: poll() refuses more descriptors than the
// limit, and the threads here poll one each.
class DescriptorsExhausted {
public:
    // Also the soft limit that is set: with 3, only the numbers 0, 1 and 2 may be handed out, and
    // the constructor makes sure that these are taken.
    static constexpr int STANDARD_STREAMS = 3;

    DescriptorsExhausted()
    {
        // lowered_ stays false, so active() tells the caller that nothing was limited and the
        // destructor restores nothing.
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0)
            return;
        // open() returns the lowest free number, so this fills gaps among 0 to 2 and stops at the
        // first number above. With standard input closed, the first round gets 0 and holds it; the
        // next gets, say, 7, closes it and ends the loop.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            if (fd >= STANDARD_STREAMS) {
                close(fd);
                break;
            }
            held_.push_back(fd);
        }
        // Only the soft limit goes down. The hard limit stays as saved, which is what lets an
        // unprivileged process raise the soft one again.
        rlimit lowered = saved_;
        lowered.rlim_cur = STANDARD_STREAMS;
        lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorsExhausted()
    {
        // Restored only if it was lowered. Descriptors opened before keep working while the limit
        // is down; it affects new ones only.
        if (lowered_)
            setrlimit(RLIMIT_NOFILE, &saved_);
        for (int fd : held_)
            close(fd);
    }
    // False where the limit could not be lowered; a test has to check this before it expects an
    // open to fail.
    bool active() const { return lowered_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
    std::vector<int> held_;
};

}  // namespace

// One set of server, session, bridge and recorder is shared by the helpers and replaced for every
// test. The private members above the slots are the helpers; only the private slots are run as
// tests or supply their data.
class TstClientCanvasBridge : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeTrackingServer> server;
    // Owning this parent owns the session, and the bridge too unless that was made without a
    // parent. The raw pointers below become invalid when it is reset.
    std::unique_ptr<QObject> owner;  // parent of session and bridge, as in the client
    // Empty for an adopted bridge, which would otherwise be deleted twice: once here and once by
    // its Qt parent.
    std::unique_ptr<ClientCanvasBridge> orphan;  // a bridge without a Qt parent
    RemoteClientSession* session = nullptr;
    ClientCanvasBridge* bridge = nullptr;
    std::unique_ptr<SignalRecorder> recorder;
    // Counts the "#sync" lists that reached this thread. sync() waits for a number, not just for a
    // signal, so an earlier one cannot satisfy it.
    int syncs_seen = 0;
    // Index in server->lines() of the first line that flush() has not yet covered.
    qsizetype lines_flushed = 0;

    // Replaces session, bridge and recorder, and takes ownership of the parent. With `adopted`
    // false the bridge gets no Qt parent and is held by `orphan`, so it can outlive the session.
    // Tests that want another parent call this again after init().
    void make_bridge(QObject* parent, bool adopted = true)
    {
        // The old objects go before new ones are made: first the recorder, then a parentless
        // bridge, then the parent with its children.
        recorder.reset();
        orphan.reset();
        owner.reset(parent);
        // Created before the bridge because a QObject deletes its children in the order in which
        // they were added: the session goes first and the bridge has to cope with that, as in the
        // client.
        session = new RemoteClientSession(parent);
        bridge = new ClientCanvasBridge(session, adopted ? parent : nullptr);
        if (!adopted)
            orphan.reset(bridge);
        // Attached once the bridge is complete, so the record starts empty and holds only what
        // happens from here on.
        recorder = std::make_unique<SignalRecorder>(bridge);
        // Slots run in the order of their connection, so anything the bridge's constructor
        // connected to this signal has run before synced() is emitted. Lists with other names are
        // not counted.
        connect(session, &RemoteClientSession::trackers_received, this, [this](const QStringList& names) {
            if (names == QStringList{QStringLiteral("#sync")}) {
                ++syncs_seen;
                emit synced();
            }
        });
    }

    // Runs the event loop until `done` holds, testing it after each emission
    // of the signal, which must come from this thread; false when WAIT_MS
    // pass first. (QTRY_* would sleep between its tests.)
    template <typename Sender, typename Signal, typename Done>
    static bool wait_on(const Sender* sender, Signal signal, Done done)
    {
        // The awaited event may already be over. Without this test the loop would wait for a
        // signal that does not come again and fail after WAIT_MS.
        if (done())
            return true;
        QEventLoop loop;
        QTimer::singleShot(WAIT_MS, &loop, &QEventLoop::quit);
        // The loop is the context object, so the connection ends with it and the lambda, which
        // refers to locals of this call, cannot run afterwards.
        connect(sender, signal, &loop, [&] {
            if (done())
                loop.quit();
        });
        // Left either because the condition held or because the timer fired; the result is
        // therefore taken from done() once more and not from the way the loop ended.
        loop.exec();
        return done();
    }

    // True at once if a frame is already there, so it can wait only for the first frame after a
    // start or a clear. Tests with several frames count them instead.
    bool frame_arrives()
    {
        return wait_on(bridge, &ClientCanvasBridge::hasFrameChanged, [&] { return bridge->hasFrame(); });
    }

    // Compares the whole text. Like frame_arrives(), it also holds at once when the status is
    // already the wanted one.
    bool status_becomes(const QString& text)
    {
        return wait_on(bridge, &ClientCanvasBridge::statusChanged, [&] { return bridge->statusText() == text; });
    }

    // Receivers let go with deleteLater are gone once this returns.
    static void release_deleted() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // Connected and authenticated, with the video relay subscribed.
    bool authenticate()
    {
        // The flush() in the result makes sure that the server has read the subscription before
        // video_port() is looked at. It also covers the hello and subscription lines, so a later
        // flush() holds only what the test itself caused.
        if (!session->connect_to_server(server->host(), server->port(), 2.0, QString(), OPERATOR))
            return false;
        // The bridge's handling of the authentication ends with this signal.
        return wait_on(bridge, &ClientCanvasBridge::trackersInteractiveChanged,
                       [&] { return session->is_authenticated() && !running_receivers().isEmpty(); })
               && !flush().contains(NO_MARK) && server->video_port() > 0;
    }

    // Connected, the server answering nothing; its hello and tracker-list
    // request flushed.
    bool connect_unanswered()
    {
        // Must be set before the connection is made, because the server answers the hello as soon
        // as it reads it. A test can authenticate later with send_ack().
        server->set_hello_reply(HelloReply::Silent);
        // Two lines are expected, the hello and the list request. A flush() that timed out gives
        // one element and fails here as well.
        return session->connect_to_server(server->host(), server->port(), 2.0, QString(), OPERATOR)
               && flush().size() == 2;
    }

    // Every line the server sent before has been handled once this returns.
    bool sync()
    {
        // Taken before the list is sent, so the wait is for this very fence.
        const int want = syncs_seen + 1;
        // The connection keeps its order: once the "#sync" list has arrived, so has every line
        // written before it. The list is harmless to the model, since the bridge ignores name
        // lists that are not empty.
        return server->send_tracker_list({QStringLiteral("#sync")})
               && wait_on(this, &TstClientCanvasBridge::synced, [&] { return syncs_seen >= want; });
    }

    // True means that the message was delivered and handled, not that the bridge accepted it: a
    // malformed state returns true as well.
    bool state(const QByteArray& json)
    {
        return server->send_line(json + '\n') && sync();
    }

    // The lines the server has read since the last flush: the client sends a
    // mark and everything it sent before arrives ahead of it.
    QList<QByteArray> flush()
    {
        // Goes through the session and not through the bridge, so neither the bridge's selection
        // nor its signals are touched by the mark.
        session->select_tracker("#mark");
        QList<QByteArray> out;
        // Only lines after lines_flushed are searched, or the mark of an earlier call would end
        // the wait at once.
        if (!wait_on(server.get(), &FakeTrackingServer::line_received,
                     [&] { return server->lines().mid(lines_flushed).contains(MARK_LINE); }))
            return {NO_MARK};
        const QList<QByteArray> lines = server->lines();
        for (qsizetype i = lines_flushed; i < lines.size(); ++i) {
            if (lines.at(i) == MARK_LINE) {
                lines_flushed = i + 1;
                break;
            }
            out.append(lines.at(i));
        }
        return out;
    }

    // The subscriptions the server read, as (port, enabled), of one connection.
    QList<QPair<int, bool>> subscriptions(int connection)
    {
        // A message without a port is listed with port 0 and one without the flag as disabled, so
        // a malformed subscription shows up in a comparison and is not skipped.
        QList<QPair<int, bool>> out;
        for (const core::Value& m : server->messages(connection)) {
            if (m.value("type", "") == "video_subscribe")
                out.append({int(m.value("udp_port", 0)), m.value("enabled", false)});
        }
        return out;
    }

    // A stopped receiver stays a child of the bridge until its deferred deletion is delivered, so
    // the children alone do not tell what runs. Tests look at both, with release_deleted() in
    // between.
    QList<UdpVideoReceiver*> running_receivers() const
    {
        QList<UdpVideoReceiver*> out;
        for (UdpVideoReceiver* r : bridge->findChildren<UdpVideoReceiver*>()) {
            if (r->is_running())
                out.append(r);
        }
        return out;
    }

    // The wire form of a message: its JSON text with the newline that ends each line.
    static QByteArray line(const char* json) { return QByteArray(json) + '\n'; }

    // The first entry of that name, or null. The pointer leads into the bridge's list, so fetch it
    // again after a state instead of keeping it.
    const TrackerEntry* entry(const QString& name) const
    {
        for (const TrackerEntry& e : bridge->tracker_entries()) {
            if (e.name == name)
                return &e;
        }
        return nullptr;
    }

    // Trackers A, B and C, B held by this operator with rise 600; A selected.
    bool select_first_of_three()
    {
        // A's rise is 0 and B's is 600, so a reset of the wrong tracker shows in the delta sent. B
        // is locked by this operator and may therefore still be selected.
        if (!state(R"({"type":"server_state","trackers":["A","B","C"],)"
                   R"("tracker_positions":{"A":[0.5,0.5],"B":[0.1,0.1],"C":[0.9,0.9]},)"
                   R"("tracker_rises":{"A":0,"B":600},"tracker_locks":{"B":"ana"}})"))
            return false;
        bridge->selectTrackerIndex(0);
        // Drops the select_tracker line and the signals of the set-up, so that the test's own
        // checks start from nothing.
        flush();
        recorder->take();
        return bridge->selectedTrackerName() == QLatin1String("A") && bridge->trackersInteractive();
    }

signals:
    // A tracker list "#sync" has reached this thread.
    void synced();
    // Emitted by a test's own handler once a video frame has passed the bridge; it gives wait_on()
    // a signal from this thread.
    void frameHandled();

private slots:
    void init()
    {
        server = std::make_unique<FakeTrackingServer>();
        QVERIFY2(server->start(), qPrintable(server->last_error()));
        syncs_seen = 0;
        // Indexes the server's lines, so it has to return to zero together with a new server; the
        // same goes for the count of syncs above.
        lines_flushed = 0;
        make_bridge(new OperatorField);
    }

    void cleanup()
    {
        // Client objects go before the server, so the session still has its peer while it closes.
        recorder.reset();
        orphan.reset();
        owner.reset();  // the session goes first, then the bridge, as in the client
        server.reset();
    }

    // --- construction --------------------------------------------------------

    void newBridgeReadsItsInitialState()
    {
        QCOMPARE(bridge->statusText(), QStringLiteral("Waiting for remote canvas..."));
        QVERIFY(bridge->remoteEnabled());
        QVERIFY(!bridge->hasFrame());
        QVERIFY(bridge->trackers().isEmpty());
        QVERIFY(bridge->trackerOptions().isEmpty());
        // -1 stands for no selection, together with an empty name.
        QCOMPARE(bridge->selectedTrackerIndex(), -1);
        QVERIFY(bridge->selectedTrackerName().isEmpty());
        QVERIFY(!bridge->trackersInteractive());
        QVERIFY(!bridge->freeMoveActive());
        QVERIFY(bridge->findChildren<UdpVideoReceiver*>().isEmpty());
        QVERIFY(recorder->names.isEmpty());
    }

    // Numbers are held between 0 and 1 and texts are read as numbers with blanks trimmed. NaN ends
    // at the upper limit, not at zero, while null, lists and texts that are no number give 0.
    void clampReadsAnyValue_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<double>("expected");
        QTest::newRow("inside") << QByteArray("0.25") << 0.25;
        QTest::newRow("text with blanks") << QByteArray(R"(" 0.25 ")") << 0.25;
        QTest::newRow("above") << QByteArray("1.7") << 1.0;
        QTest::newRow("NaN") << QByteArray("NaN") << 1.0;
        QTest::newRow("text nan") << QByteArray(R"("nan")") << 1.0;
        QTest::newRow("infinity") << QByteArray("Infinity") << 1.0;
        QTest::newRow("below") << QByteArray("-0.2") << 0.0;
        QTest::newRow("minus infinity") << QByteArray("-Infinity") << 0.0;
        QTest::newRow("true") << QByteArray("true") << 1.0;
        QTest::newRow("null") << QByteArray("null") << 0.0;
        QTest::newRow("no number") << QByteArray(R"("left")") << 0.0;
        QTest::newRow("list") << QByteArray("[0.5]") << 0.0;
        QTest::newRow("huge") << QByteArray("1e308") << 1.0;
    }

    void clampReadsAnyValue()
    {
        QFETCH(QByteArray, json);
        QFETCH(double, expected);
        // The value is wrapped in an object so that it goes through the same decoder as a
        // message's fields. The bare words NaN and Infinity are not standard JSON, but this
        // decoder takes them.
        const std::optional<core::Value> wrapped = remote::decode_json("{\"v\":" + json + "}");
        QVERIFY(wrapped);
        QCOMPARE(ClientCanvasBridge::_clamp(wrapped->at("v")), expected);
    }

    // --- tracker model -------------------------------------------------------

    void stateBecomesTheModel()
    {
        QVERIFY(authenticate());
        // Gives A a position, a colour and a rise, so that the second state can show which of them
        // are inherited when its maps do not give them.
        QVERIFY(state(R"({"type":"server_state","trackers":["A"],"tracker_positions":{"A":[0.2,0.3]},)"
                      R"("tracker_colors":{"A":[255,0,0]},"tracker_rises":{"A":40}})"));
        // " A " is trimmed and takes its old position and colour, while its null rise becomes 0.
        // B's 1.5 and -0.2 are held at 1 and 0, and its channels 300, 12.9 and -4 become 255, 12
        // and 0, hence #ff0c00. C has one coordinate, so the second is the default 0.5; its two
        // channels give the default colour, and its rise 7.9 is cut to 7.
        QVERIFY(state(R"({"type":"server_state","trackers":[" A ","","B","C"],)"
                      R"("tracker_positions":{"B":[1.5,-0.2],"C":[0.25]},)"
                      R"("tracker_colors":{"B":[300,12.9,-4],"C":[1,2]},)"
                      R"("tracker_rises":{"A":null,"C":7.9},)"
                      R"("tracker_locks":{"B":"bo","C":"ana"}})"));
        const QList<TrackerEntry>& model = bridge->tracker_entries();
        QCOMPARE(model.size(), 3);
        struct Want {
            const char* name;
            const char* label;
            double nx, ny;
            std::array<int, 3> rgb;
            const char* color;
            int rise;
            const char* owner;
            bool mine;
            int index;
        };
        // The last column is the place in the list as sent, in which the skipped empty name still
        // counts: B is at 2 and C at 3, though they are entries 1 and 2.
        const Want wants[] = {
            {"A", "A", 0.2, 0.3, {255, 0, 0}, "#ff0000", 0, "", false, 0},
            {"B", "B - locked by bo", 1.0, 0.0, {255, 12, 0}, "#ff0c00", 0, "bo", false, 2},
            {"C", "C", 0.25, 0.5, {34, 211, 238}, "#22d3ee", 7, "ana", true, 3},
        };
        for (int i = 0; i < 3; ++i) {
            const TrackerEntry& got = model.at(i);
            const Want& want = wants[i];
            QCOMPARE(got.name, QString::fromLatin1(want.name));
            QCOMPARE(got.label, QString::fromLatin1(want.label));
            QCOMPARE(got.nx, want.nx);
            QCOMPARE(got.ny, want.ny);
            QCOMPARE(got.rgb, want.rgb);
            QCOMPARE(got.color(), QString::fromLatin1(want.color));
            QCOMPARE(got.rise, std::int64_t(want.rise));
            QCOMPARE(got.lock_owner, QString::fromLatin1(want.owner));
            QCOMPARE(got.locked_by_me, want.mine);
            QCOMPARE(got.index, want.index);
            QVERIFY(got.visible);
            QVERIFY(!got.free_move);
        }
        QCOMPARE(bridge->trackerOptions(), (QStringList{"A", "B - locked by bo", "C"}));
        QVERIFY(bridge->remoteEnabled());

        // QML sees the selected entry alone, as a map of its own.
        QVERIFY(bridge->trackers().isEmpty());
        // The argument is a place in the entry list, the one trackerOptions shows, and not the
        // entry's `index`: 2 selects C, whose index is 3.
        bridge->selectTrackerIndex(2);
        QCOMPARE(bridge->selectedTrackerIndex(), 2);
        QVariantList visible = bridge->trackers();
        QCOMPARE(visible.size(), 1);
        QVariantMap map = visible.first().toMap();
        // QVariantMap keeps its keys sorted, so the expected names are in alphabetical order.
        QCOMPARE(map.keys(), (QStringList{"color", "free_move", "index", "label", "lock_owner", "locked_by_me",
                                          "name", "nx", "ny", "rgb", "rise", "visible"}));
        QCOMPARE(map.value("name").toString(), QStringLiteral("C"));
        QCOMPARE(map.value("rgb").toList(), (QVariantList{34, 211, 238}));
        QCOMPARE(map.value("rise").toLongLong(), 7);
        QCOMPARE(map.value("locked_by_me").toBool(), true);
        QCOMPARE(map.value("index").toInt(), 3);
        // Changes only this copy; a fresh read below still gives the bridge's own 0.25.
        map[QStringLiteral("nx")] = 0.9;
        visible.clear();
        QCOMPARE(bridge->trackers().first().toMap().value("nx").toDouble(), 0.25);
    }

    void missingValuesComeFromThePreviousEntry_data()
    {
        QTest::addColumn<QByteArray>("json");  // the keys of the second state, naming A
        QTest::addColumn<double>("nx");
        QTest::addColumn<double>("ny");
        QTest::addColumn<QString>("color");
        QTest::addColumn<int>("rise");
        QTest::addColumn<QString>("label");
        // The first state puts A at 0.2, 0.3 in red with rise 40.
        QTest::newRow("everything left out")
            << QByteArray(R"({"trackers":["A"]})") << 0.2 << 0.3 << "#ff0000" << 40 << "A";
        // An empty list, a null colour and an empty lock owner count as not given, so the previous
        // position and colour stay and no lock appears.
        QTest::newRow("empty values keep the previous ones")
            << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[]},"tracker_colors":{"A":null},)"
                          R"("tracker_locks":{"A":""}})")
            << 0.2 << 0.3 << "#ff0000" << 40 << "A";
        QTest::newRow("position null keeps it") << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":null}})")
                                               << 0.2 << 0.3 << "#ff0000" << 40 << "A";
        // Two zeros are a real position, unlike the empty list above; a check for zero values
        // instead of for an empty list would lose it.
        QTest::newRow("position 0, 0 is used")
            << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[0,0]}})") << 0.0 << 0.0 << "#ff0000" << 40
            << "A";
        // Null inside a position reads as 0, while null in place of the whole position keeps the
        // old one.
        QTest::newRow("coordinate null is 0")
            << QByteArray(R"({"trackers":["A"],"tracker_positions":{"A":[null,0.7]}})") << 0.0 << 0.7 << "#ff0000"
            << 40 << "A";
        // A rise that is given as null is 0; only a missing key keeps the previous 40.
        QTest::newRow("rise null is 0") << QByteArray(R"({"trackers":["A"],"tracker_rises":{"A":null}})") << 0.2
                                        << 0.3 << "#ff0000" << 0 << "A";
        QTest::newRow("rise as whole text")
            << QByteArray(R"({"trackers":["A"],"tracker_rises":{"A":" -25 "}})") << 0.2 << 0.3 << "#ff0000" << -25
            << "A";
        // A colour that is given but cannot be read falls back to the default, not to the previous
        // red. The next two rows show the same for a wrong length and a wrong type.
        QTest::newRow("unusable colour gives the default")
            << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":[1,"x",3]}})") << 0.2 << 0.3 << "#22d3ee" << 40
            << "A";
        QTest::newRow("colour of two channels gives the default")
            << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":[1,2]}})") << 0.2 << 0.3 << "#22d3ee" << 40
            << "A";
        QTest::newRow("colour text gives the default")
            << QByteArray(R"({"trackers":["A"],"tracker_colors":{"A":"123"}})") << 0.2 << 0.3 << "#22d3ee" << 40
            << "A";
        // Lock owners are compared as sent. Only the operator's own name is trimmed, so "ana "
        // belongs to somebody else and the label keeps the blank.
        QTest::newRow("lock owner with a trailing blank is not this operator")
            << QByteArray(R"({"trackers":["A"],"tracker_locks":{"A":"ana "}})") << 0.2 << 0.3 << "#ff0000" << 40
            << "A - locked by ana ";
        QTest::newRow("numeric lock owner") << QByteArray(R"({"trackers":["A"],"tracker_locks":{"A":7}})") << 0.2
                                            << 0.3 << "#ff0000" << 40 << "A - locked by 7";
        // The number 5 becomes the name "5", which is also the text of the map's key. The tracker
        // is new, so colour and rise are the defaults and nothing comes from A.
        QTest::newRow("numeric name matches its key")
            << QByteArray(R"({"trackers":[5],"tracker_positions":{"5":[0.6,0.4]}})") << 0.6 << 0.4 << "#22d3ee" << 0
            << "5";
    }

    void missingValuesComeFromThePreviousEntry()
    {
        QFETCH(QByteArray, json);
        QFETCH(double, nx);
        QFETCH(double, ny);
        QFETCH(QString, color);
        QFETCH(int, rise);
        QFETCH(QString, label);
        QVERIFY(authenticate());
        QVERIFY(state(R"({"type":"server_state","trackers":["A"],"tracker_positions":{"A":[0.2,0.3]},)"
                      R"("tracker_colors":{"A":[255,0,0]},"tracker_rises":{"A":40}})"));
        // mid(1) drops the row's opening brace, so its keys continue the object begun here:
        // {"trackers":["A"]} becomes {"type":"server_state","trackers":["A"]}.
        QVERIFY(state(R"({"type":"server_state",)" + json.mid(1)));
        QCOMPARE(bridge->tracker_entries().size(), 1);
        const TrackerEntry& got = bridge->tracker_entries().first();
        QCOMPARE(got.nx, nx);
        QCOMPARE(got.ny, ny);
        QCOMPARE(got.color(), color);
        QCOMPARE(got.rise, std::int64_t(rise));
        QCOMPARE(got.label, label);
    }

    void newTrackerWithoutValuesTakesTheDefaults()
    {
        QVERIFY(authenticate());
        QVERIFY(state(R"({"type":"server_state","trackers":["N"]})"));
        const TrackerEntry* n = entry(QStringLiteral("N"));
        QVERIFY(n);
        // With no earlier entry to inherit from, the tracker starts in the middle of the canvas.
        QCOMPARE(QPointF(n->nx, n->ny), QPointF(0.5, 0.5));
        QCOMPARE(n->color(), QStringLiteral("#22d3ee"));
        QCOMPARE(n->rise, 0);
    }

    void nameListedTwiceGivesTwoEntries()
    {
        QVERIFY(authenticate());
        QVERIFY(state(R"({"type":"server_state","trackers":["D","D"],"tracker_positions":{"D":[0.1,0.1]}})"));
        QCOMPARE(bridge->tracker_entries().size(), 2);
        QCOMPARE(bridge->tracker_entries().at(1).index, 1);
        bridge->selectTrackerIndex(1);
        // The selection is held by name, and its index is that of the first entry with the name.
        // Choosing the second D therefore reads back as 0.
        QCOMPARE(bridge->selectedTrackerIndex(), 0);
        // Only the first is dragged; the next state takes the values of the
        // last.
        bridge->startTrackerDrag(QStringLiteral("D"));
        bridge->updateTrackerDrag(QStringLiteral("D"), 0.9, 0.9);
        QCOMPARE(bridge->tracker_entries().at(0).nx, 0.9);
        QCOMPARE(bridge->tracker_entries().at(1).nx, 0.1);
        QVERIFY(state(R"({"type":"server_state","trackers":["D"]})"));
        // The drag moved the first D to 0.9, but the value carried over is the 0.1 of the last
        // one.
        QCOMPARE(bridge->tracker_entries().first().nx, 0.1);
    }

    void remoteFlag_data()
    {
        // The flag is read by truth value: 0 and null switch off, and any text that is not empty,
        // even "no", switches on. A missing key means on.
        QTest::addColumn<QByteArray>("value");  // empty: the key is left out
        QTest::addColumn<bool>("enabled");
        QTest::newRow("absent") << QByteArray() << true;
        QTest::newRow("false") << QByteArray("false") << false;
        QTest::newRow("zero") << QByteArray("0") << false;
        QTest::newRow("null") << QByteArray("null") << false;
        QTest::newRow("text") << QByteArray(R"("no")") << true;
        QTest::newRow("true") << QByteArray("true") << true;
    }

    void remoteFlag()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, enabled);
        QVERIFY(authenticate());
        // Leaves remote control on, so only the rows that switch it off cause a change of the
        // flag.
        QVERIFY(select_first_of_three());
        const QByteArray key = value.isEmpty() ? QByteArray() : ",\"remote_enabled\":" + value;
        QVERIFY(state(R"({"type":"server_state","trackers":["A"])" + key + "}"));
        QCOMPARE(bridge->remoteEnabled(), enabled);
        QCOMPARE(bridge->trackersInteractive(), enabled);
        // These four follow every state that is applied, whether or not anything changed. The
        // flag's own two signals come ahead of them, because the flag is handled before the
        // trackers.
        const QStringList finals{"trackersChanged", "trackerOptionsChanged", "selectedTrackerIndexChanged",
                                 "trackersInteractiveChanged"};
        const QStringList flag{"remoteEnabledChanged", "trackersInteractiveChanged"};
        QCOMPARE(recorder->take(), enabled ? finals : flag + finals);
    }

    // Pins that an identical state is not filtered out: listeners are told each time, so code in
    // QML may not take the signals as proof of a difference.
    void stateThatChangesNothingStillNotifies()
    {
        QVERIFY(authenticate());
        QVERIFY(state(R"({"type":"server_state","trackers":["A"]})"));
        recorder->take();
        QVERIFY(state(R"({"type":"server_state","trackers":["A"]})"));
        QCOMPARE(recorder->take(), (QStringList{"trackersChanged", "trackerOptionsChanged",
                                                "selectedTrackerIndexChanged", "trackersInteractiveChanged"}));
    }

    void operatorNameSources_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("mine");
        QTest::newRow("property of the parent") << 0 << true;
        QTest::newRow("invokable member of the parent") << 1 << true;
        QTest::newRow("parent without one") << 2 << false;
        QTest::newRow("no parent") << 3 << false;
    }

    void operatorNameSources()
    {
        QFETCH(int, kind);
        QFETCH(bool, mine);
        // Kind 3 also gets a plain QObject, but only as the session's parent; make_bridge() is
        // told not to adopt the bridge.
        QObject* parent = kind == 0 ? new OperatorField : kind == 1 ? new OperatorMethod : new QObject;
        make_bridge(parent, kind != 3);
        QVERIFY(authenticate());
        QVERIFY(state(R"({"type":"server_state","trackers":["C"],"tracker_locks":{"C":"ana"}})"));
        // Without a name the bridge cannot recognise its own lock, so "ana" counts as another
        // operator even though the session signed in under that name.
        QCOMPARE(bridge->tracker_entries().first().locked_by_me, mine);
        QCOMPARE(bridge->trackerOptions(), QStringList{mine ? "C" : "C - locked by ana"});
        bridge->selectTrackerIndex(0);
        QCOMPARE(bridge->selectedTrackerName(), mine ? QStringLiteral("C") : QString());
        if (!mine) {
            // A refused selection tells who holds the tracker and sends nothing to the server.
            QCOMPARE(bridge->statusText(), QStringLiteral("Tracker locked by ana."));
            QCOMPARE(flush(), QList<QByteArray>{});
        }
    }

    void selectionAcrossStates_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("status");
        // A rename is inferred from the place: the list is as long as before, and where A stood
        // there is now A2.
        QTest::newRow("renamed, free")
            << QByteArray(R"({"type":"server_state","trackers":["X","A2","Y"]})") << "A2" << "Tracker renamed to 'A2'.";
        QTest::newRow("renamed, held by this operator")
            << QByteArray(R"({"type":"server_state","trackers":["X","A2","Y"],"tracker_locks":{"A2":"ana"}})")
            << "A2" << "Tracker renamed to 'A2'.";
        // The place fits, but the new name is locked by another operator, so the selection is
        // given up instead of moved.
        QTest::newRow("renamed to one held by another")
            << QByteArray(R"({"type":"server_state","trackers":["X","A2","Y"],"tracker_locks":{"A2":"bo"}})")
            << "" << "Tracker 'A' is no longer available.";
        // With a list of another length the places prove nothing, so the missing A counts as gone
        // although A2 stands where it was.
        QTest::newRow("one more tracker")
            << QByteArray(R"({"type":"server_state","trackers":["X","A2","Y","Z"]})") << ""
            << "Tracker 'A' is no longer available.";
        QTest::newRow("empty list") << QByteArray(R"({"type":"server_state","trackers":[]})") << ""
                                    << "Tracker 'A' is no longer available.";
        QTest::newRow("kept") << QByteArray(R"({"type":"server_state","trackers":["A","X"]})") << "A"
                              << "Connected. Waiting for remote canvas stream...";
    }

    void selectionAcrossStates()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, selected);
        QFETCH(QString, status);
        QVERIFY(authenticate());
        // A is put in the middle and selected, so that a rename has to be found at its own place
        // and not at the start of the list.
        QVERIFY(state(R"({"type":"server_state","trackers":["X","A","Y"]})"));
        bridge->selectTrackerIndex(1);
        QCOMPARE(flush(), QList<QByteArray>{line(R"({"type":"select_tracker","tracker":"A"})")});
        recorder->take();

        QVERIFY(state(json));
        QCOMPARE(bridge->selectedTrackerName(), selected);
        QCOMPARE(bridge->statusText(), status);
        const bool kept = selected == QLatin1String("A");
        // A selection that changed is reported to the server once, with the new name or with an
        // empty one; a kept selection is not sent again.
        const QList<QByteArray> sent = flush();
        if (kept)
            QCOMPARE(sent, QList<QByteArray>{});
        else
            QCOMPARE(sent, QList<QByteArray>{"{\"type\":\"select_tracker\",\"tracker\":\"" + selected.toLatin1() + "\"}\n"});
        const QStringList finals{"trackersChanged", "trackerOptionsChanged", "selectedTrackerIndexChanged",
                                 "trackersInteractiveChanged"};
        // The selection is settled first and the state's own four signals follow, so
        // trackersChanged comes twice when the selection changes.
        const QStringList change{"selectedTrackerNameChanged", "selectedTrackerIndexChanged",
                                 "trackersInteractiveChanged", "trackersChanged", "statusChanged"};
        QCOMPARE(recorder->take(), kept ? finals : change + finals);
    }

    void trackerTakenByAnotherOperator()
    {
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        // Free move is switched on to see that losing the tracker ends it.
        bridge->toggleFreeMove(QStringLiteral("A"));
        QVERIFY(bridge->freeMoveActive());
        recorder->take();
        QVERIFY(state(R"({"type":"server_state","trackers":["A","B","C"],"tracker_locks":{"A":"bo"}})"));
        QVERIFY(bridge->selectedTrackerName().isEmpty());
        QVERIFY(!bridge->freeMoveActive());
        QVERIFY(!entry(QStringLiteral("A"))->free_move);
        QCOMPARE(bridge->statusText(), QStringLiteral("Tracker locked by bo."));
        // Unlike the loss of a tracker that vanished from the list, losing one to another
        // operator's lock sends no empty select_tracker.
        QCOMPARE(flush(), QList<QByteArray>{});
        // The order shows the steps: free move ends with two signals, the selection is cleared
        // with four, the status follows, and the four signals of the applied state come last.
        QCOMPARE(recorder->take(),
                 (QStringList{"trackersChanged", "freeMoveActiveChanged", "selectedTrackerNameChanged",
                              "selectedTrackerIndexChanged", "trackersInteractiveChanged", "trackersChanged",
                              "statusChanged", "trackersChanged", "trackerOptionsChanged",
                              "selectedTrackerIndexChanged", "trackersInteractiveChanged"}));
    }

    // The server's message says nothing of free move, so the bridge has to set the flag again when
    // it builds new entries, and only on the tracker that is being moved.
    void freeMoveFlagFollowsIntoTheNextState()
    {
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        bridge->toggleFreeMove(QStringLiteral("A"));
        QVERIFY(state(R"({"type":"server_state","trackers":["A","B","C"]})"));
        QVERIFY(entry(QStringLiteral("A"))->free_move);
        QVERIFY(!entry(QStringLiteral("B"))->free_move);
        QVERIFY(bridge->trackers().first().toMap().value("free_move").toBool());
    }

    void trackerNameLists()
    {
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        // A list with names changes nothing: the model comes from states.
        QVERIFY(server->send_tracker_list({QStringLiteral("Q")}));
        QVERIFY(sync());
        QCOMPARE(bridge->tracker_entries().size(), 3);
        QCOMPARE(recorder->take(), QStringList{});

        // An empty list, in contrast, clears the model and the selection at once, without waiting
        // for a state.
        QVERIFY(server->send_tracker_list({}));
        QVERIFY(sync());
        QVERIFY(bridge->tracker_entries().isEmpty());
        QVERIFY(bridge->selectedTrackerName().isEmpty());
        // Four signals for the lost selection, then four for the emptied model. There is no
        // statusChanged, and no line is sent.
        QCOMPARE(recorder->take(),
                 (QStringList{"selectedTrackerNameChanged", "selectedTrackerIndexChanged",
                              "trackersInteractiveChanged", "trackersChanged", "trackersChanged",
                              "trackerOptionsChanged", "selectedTrackerIndexChanged", "trackersInteractiveChanged"}));
        QCOMPARE(flush(), QList<QByteArray>{});

        // With the model already empty, a second empty list does nothing, not even notify.
        QVERIFY(server->send_tracker_list({}));
        QVERIFY(sync());
        QCOMPARE(recorder->take(), QStringList{});
    }

    // Each row breaks one rule on the type of a field, and the state must then be refused as a
    // whole: names, positions, rises and locks stay as they were.
    void malformedStateLeavesTheModel_data()
    {
        QTest::addColumn<QByteArray>("keys");  // of a message that lists A and B
        QTest::newRow("trackers a number") << QByteArray(R"("trackers":5)");
        QTest::newRow("trackers true") << QByteArray(R"("trackers":true)");
        QTest::newRow("trackers a text") << QByteArray(R"("trackers":"AB")");
        QTest::newRow("trackers a map") << QByteArray(R"("trackers":{"A":1})");
        QTest::newRow("positions a number") << QByteArray(R"("trackers":["A"],"tracker_positions":5)");
        QTest::newRow("positions a list") << QByteArray(R"("trackers":["A"],"tracker_positions":[[0.1,0.2]])");
        QTest::newRow("positions a text") << QByteArray(R"("trackers":["A"],"tracker_positions":"A")");
        QTest::newRow("colours a number") << QByteArray(R"("trackers":["A"],"tracker_colors":7)");
        QTest::newRow("rises a list") << QByteArray(R"("trackers":["A"],"tracker_rises":[1])");
        QTest::newRow("locks a text") << QByteArray(R"("trackers":["A"],"tracker_locks":"bo")");
        // The empty name is passed over, and the wrong map is found at "A". Without any usable
        // name the same kind of mistake goes unnoticed, as a row of
        // oddValuesThatStillBuildTheModel shows.
        QTest::newRow("maps checked at the first usable name")
            << QByteArray(R"("trackers":["","A"],"tracker_locks":true)");
        QTest::newRow("position a number") << QByteArray(R"("trackers":["A"],"tracker_positions":{"A":0.5})");
        QTest::newRow("position true") << QByteArray(R"("trackers":["A"],"tracker_positions":{"A":true})");
        QTest::newRow("position a map") << QByteArray(R"("trackers":["A"],"tracker_positions":{"A":{"x":1}})");
        QTest::newRow("position a text") << QByteArray(R"("trackers":["A"],"tracker_positions":{"A":"01"})");
        // B comes first and is in order, yet it must not reach the model either: entries take
        // effect together or not at all.
        QTest::newRow("position of the second") << QByteArray(R"("trackers":["B","A"],"tracker_positions":{"A":1})");
        QTest::newRow("rise a word") << QByteArray(R"("trackers":["A"],"tracker_rises":{"A":"high"})");
        QTest::newRow("rise a real text") << QByteArray(R"("trackers":["A"],"tracker_rises":{"A":"1.5"})");
        QTest::newRow("rise NaN") << QByteArray(R"("trackers":["A"],"tracker_rises":{"A":NaN})");
        QTest::newRow("rise infinite") << QByteArray(R"("trackers":["A"],"tracker_rises":{"A":-Infinity})");
        QTest::newRow("rise a list") << QByteArray(R"("trackers":["A"],"tracker_rises":{"A":[3]})");
        QTest::newRow("rise a map") << QByteArray(R"("trackers":["A"],"tracker_rises":{"A":{"v":3}})");
        // Big enough to show that the log line quotes only a piece of the value; the test limits
        // it to under 300 characters.
        QTest::newRow("trackers a long text")
            << (QByteArray(R"("trackers":")") + QByteArray(100000, 'x') + QByteArray(R"(")"));
    }

    void malformedStateLeavesTheModel()
    {
        QFETCH(QByteArray, keys);
        support::LogCapture log;
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        // Taken before the bad message, to be compared with what the bridge offers afterwards.
        const QStringList options = bridge->trackerOptions();
        const QVariantList visible = bridge->trackers();
        const QString status = bridge->statusText();

        QVERIFY(state(R"({"type":"server_state","remote_enabled":false,)" + keys + "}"));
        // The remote flag comes first and stays applied.
        QVERIFY(!bridge->remoteEnabled());
        // The four signals of an applied state are missing, so listeners do not reload a model
        // that did not change.
        QCOMPARE(recorder->take(), (QStringList{"remoteEnabledChanged", "trackersInteractiveChanged"}));
        QCOMPARE(bridge->trackerOptions(), options);
        QCOMPARE(bridge->trackers(), visible);
        QCOMPARE(bridge->selectedTrackerName(), QStringLiteral("A"));
        QCOMPARE(bridge->statusText(), status);
        QCOMPARE(flush(), QList<QByteArray>{});
        // Exactly one debug line tells that the state was dropped; that line is the only trace of
        // the refusal.
        const QStringList ignored = log.messages(LOGGER, Level::Debug);
        QCOMPARE(ignored.size(), 1);
        QVERIFY2(ignored.first().startsWith(QLatin1String("Server state ignored: ")), qPrintable(ignored.first()));
        QVERIFY(ignored.first().size() < 300);
    }

    // Values that look wrong but are accepted. Together with the malformed rows they draw the line
    // between a value that is converted or held at a limit and one that refuses the state.
    void oddValuesThatStillBuildTheModel_data()
    {
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("nx");  // of the first entry
        QTest::addColumn<double>("ny");
        QTest::addColumn<QString>("color");
        QTest::addColumn<qint64>("rise");
        const qint64 top = std::numeric_limits<qint64>::max();
        const qint64 bottom = std::numeric_limits<qint64>::min();
        // Absent, null and zero lists of trackers all count as an empty list, so the earlier
        // tracker disappears.
        QTest::newRow("no keys at all") << QByteArray() << 0 << 0.0 << 0.0 << "" << qint64(0);
        QTest::newRow("trackers null") << QByteArray(R"(,"trackers":null)") << 0 << 0.0 << 0.0 << "" << qint64(0);
        QTest::newRow("trackers zero") << QByteArray(R"(,"trackers":0)") << 0 << 0.0 << 0.0 << "" << qint64(0);
        QTest::newRow("bad maps but no usable name")
            << QByteArray(R"(,"trackers":[""," ",null],"tracker_positions":5,"tracker_rises":"x")") << 0 << 0.0
            << 0.0 << "" << qint64(0);
        // An empty or zero value of another kind counts as an absent map. A non-empty one of the
        // wrong kind would refuse the state.
        QTest::newRow("empty maps of other kinds")
            << QByteArray(R"(,"trackers":["A"],"tracker_positions":[],"tracker_colors":"","tracker_rises":0,)"
                          R"("tracker_locks":false)")
            << 1 << 0.5 << 0.5 << "#22d3ee" << qint64(0);
        // 1e308 is held at 1 and NaN ends at 1 too, by the same rule as in clampReadsAnyValue.
        QTest::newRow("huge and NaN coordinates")
            << QByteArray(R"(,"trackers":["A"],"tracker_positions":{"A":[1e308,NaN]})") << 1 << 1.0 << 1.0
            << "#22d3ee" << qint64(0);
        QTest::newRow("infinite coordinates")
            << QByteArray(R"(,"trackers":["A"],"tracker_positions":{"A":[-Infinity,Infinity,3]})") << 1 << 0.0
            << 1.0 << "#22d3ee" << qint64(0);
        QTest::newRow("coordinates of other kinds")
            << QByteArray(R"(,"trackers":["A"],"tracker_positions":{"A":[[1],{"a":1}]})") << 1 << 0.0 << 0.0
            << "#22d3ee" << qint64(0);
        // 1e300 is held at 255 and -1e300 at 0, which together with 5 gives #ff0500.
        QTest::newRow("huge channels") << QByteArray(R"(,"trackers":["A"],"tracker_colors":{"A":[1e300,5,-1e300]})")
                                       << 1 << 0.5 << 0.5 << "#ff0500" << qint64(0);
        QTest::newRow("NaN channel") << QByteArray(R"(,"trackers":["A"],"tracker_colors":{"A":[NaN,5,5]})") << 1
                                     << 0.5 << 0.5 << "#22d3ee" << qint64(0);
        // true is 1, " 16 " is 16 or hex 10, "0" is 0, and the fourth value is ignored: #011000.
        QTest::newRow("channels of other kinds")
            << QByteArray(R"(,"trackers":["A"],"tracker_colors":{"A":[true," 16 ","0",9]})") << 1 << 0.5 << 0.5
            << "#011000" << qint64(0);
        // Beyond 64 bits the rise stops at the largest value that fits, and the next row at the
        // smallest, instead of wrapping round.
        QTest::newRow("huge rise") << QByteArray(R"(,"trackers":["A"],"tracker_rises":{"A":1e300})") << 1 << 0.5
                                   << 0.5 << "#22d3ee" << top;
        QTest::newRow("huge negative rise") << QByteArray(R"(,"trackers":["A"],"tracker_rises":{"A":-1e300})") << 1
                                            << 0.5 << 0.5 << "#22d3ee" << bottom;
        QTest::newRow("rise true") << QByteArray(R"(,"trackers":["A"],"tracker_rises":{"A":true})") << 1 << 0.5
                                   << 0.5 << "#22d3ee" << qint64(1);
        // Whole-number texts beyond 64 bits are held at the ends, as reals are.
        QTest::newRow("rise text beyond 64 bits")
            << QByteArray(R"(,"trackers":["A"],"tracker_rises":{"A":" -99_999999999999999999 "})") << 1 << 0.5
            << 0.5 << "#22d3ee" << bottom;
        // Both texts lie outside 64 bits and are held at its ends, and then at the ends of a
        // channel: 255, 0 and the given 255 make #ff00ff.
        QTest::newRow("channel texts beyond 64 bits")
            << QByteArray(R"(,"trackers":["A"],"tracker_colors":{"A":["99999999999999999999",)"
                          R"("-99999999999999999999",255]})")
            << 1 << 0.5 << 0.5 << "#ff00ff" << qint64(0);
        // The number 1.5 gives the name "1.5", under which its position is found; true and the
        // nested list become names as well, so three entries are expected.
        QTest::newRow("names of other kinds")
            << QByteArray(R"(,"trackers":[1.5,true,["x"]],"tracker_positions":{"1.5":[0.3,0.4]})") << 3 << 0.3
            << 0.4 << "#22d3ee" << qint64(0);
    }

    void oddValuesThatStillBuildTheModel()
    {
        QFETCH(QByteArray, keys);
        QFETCH(int, count);
        QFETCH(double, nx);
        QFETCH(double, ny);
        QFETCH(QString, color);
        QFETCH(qint64, rise);
        QVERIFY(authenticate());
        support::LogCapture log;
        // Puts one tracker in first, so a row that expects none proves that the old model was
        // replaced and not merely left empty.
        QVERIFY(state(R"({"type":"server_state","trackers":["Old"]})"));
        QVERIFY(state(R"({"type":"server_state")" + keys + "}"));
        QCOMPARE(bridge->tracker_entries().size(), count);
        // A debug line would mean that the state was refused; empty models must come from an
        // accepted one.
        QVERIFY(log.messages(LOGGER, Level::Debug).isEmpty());
        if (count == 0)
            return;
        const TrackerEntry& first = bridge->tracker_entries().first();
        QCOMPARE(first.nx, nx);
        QCOMPARE(first.ny, ny);
        QCOMPARE(first.color(), color);
        QCOMPARE(first.rise, rise);
    }

    // A state is built in time proportional to its trackers: thirty states
    // of 1,000 trackers take about as long as one of 30,000 (a few times as
    // long at most, once the larger model no longer fits the processor's
    // caches), where a look-up that scanned the maps for each name would make
    // the one take thirty times as long; and every entry gets its own values.
    void stateBuildScalesLinearly()
    {
        // On this thread's processor time, so that other work on a loaded
        // machine does not count; the handler runs inside the emission.
        const auto seconds_to_build = [this](const core::Value& state, int times) {
            // The signal is emitted directly, so neither the socket nor the JSON decoder is part
            // of what is measured.
            const double start = support::thread_cpu_seconds();
            for (int i = 0; i < times; ++i)
                emit session->server_state_received(state);
            return support::thread_cpu_seconds() - start;
        };

        // 30 states of 1,000 and one of 30,000 build the same number of entries, so the two times
        // can be compared directly.
        constexpr int small = 1000;
        constexpr int times = 30;
        constexpr int large = times * small;
        const core::Value small_state = support::server_state_of(small);
        const core::Value large_state = support::server_state_of(large);
        double small_s = std::numeric_limits<double>::infinity();
        // The smallest of five runs is the one least disturbed by caches and memory allocation.
        for (int i = 0; i < 5; ++i)
            small_s = std::min(small_s, seconds_to_build(small_state, times));
        QCOMPARE(bridge->tracker_entries().size(), small);
        // The quickest of a few runs counts, unless one is far beyond noise.
        double large_s = std::numeric_limits<double>::infinity();
        // Stops as soon as the result is clear either way. With small_s at 0.02 s, a run of 0.15 s
        // passes at once, 0.3 s is tried again, and 0.5 s ends the loop as a failure.
        for (int i = 0; i < 5; ++i) {
            large_s = std::min(large_s, seconds_to_build(large_state, 1));
            if (large_s < 10 * small_s || large_s > 20 * small_s)
                break;
        }
        QVERIFY2(large_s < 10 * small_s, qPrintable(QStringLiteral("%1 x %2 trackers: %3 s, %4 trackers: %5 s")
                                                        .arg(times)
                                                        .arg(small)
                                                        .arg(small_s)
                                                        .arg(large)
                                                        .arg(large_s)));

        const QList<TrackerEntry>& model = bridge->tracker_entries();
        QCOMPARE(model.size(), large);
        // First, last and one in between. For 12345 the position is 0.45, the first channel 12345
        // % 256 = 57, the rise 12345 and, the number being odd, the owner "bo".
        for (const int i : {0, 12345, large - 1}) {
            const TrackerEntry& e = model.at(i);
            QCOMPARE(e.name, QStringLiteral("T%1").arg(i));
            QCOMPARE(e.nx, double(i % 100) / 100.0);
            QCOMPARE(e.ny, 0.25);
            QCOMPARE(e.rgb, (std::array<int, 3>{i % 256, 2, 3}));
            QCOMPARE(e.rise, std::int64_t(i));
            QCOMPARE(e.lock_owner, i % 2 ? QStringLiteral("bo") : QString());
        }
    }

    // --- selection, hit test, drag and free move -------------------------------

    void selectingByIndex_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QByteArrayList>("sent");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("emitted");
        const QString waiting = QStringLiteral("Connected. Waiting for remote canvas stream...");
        // trackersChanged belongs here because the list that QML sees holds the selected tracker
        // alone.
        const QStringList change{"selectedTrackerNameChanged", "selectedTrackerIndexChanged",
                                 "trackersInteractiveChanged", "trackersChanged"};
        const QByteArrayList none{line(R"({"type":"select_tracker","tracker":""})")};
        // Any index outside the list clears the selection, and the server is told with an empty
        // name.
        QTest::newRow("below the list") << -1 << "" << none << waiting << change;
        QTest::newRow("past the list") << 3 << "" << none << waiting << change;
        QTest::newRow("held by this operator")
            << 1 << "B" << QByteArrayList{line(R"({"type":"select_tracker","tracker":"B"})")} << waiting << change;
        // A refused choice leaves A selected; only the status changes.
        QTest::newRow("held by another")
            << 2 << "A" << QByteArrayList{} << "Tracker locked by bo." << QStringList{"statusChanged"};
        // Choosing the same tracker again sends the line once more but emits nothing, so the
        // server is told even when nothing changes here.
        QTest::newRow("the one already selected")
            << 0 << "A" << QByteArrayList{line(R"({"type":"select_tracker","tracker":"A"})")} << waiting
            << QStringList{};
    }

    void selectingByIndex()
    {
        QFETCH(int, index);
        QFETCH(QString, selected);
        QFETCH(QByteArrayList, sent);
        QFETCH(QString, status);
        QFETCH(QStringList, emitted);
        QVERIFY(authenticate());
        QVERIFY(state(R"({"type":"server_state","trackers":["A","B","C"],"tracker_locks":{"B":"ana","C":"bo"}})"));
        // Every row starts with A selected, so that a kept, a changed and a cleared selection can
        // be told apart.
        bridge->selectTrackerIndex(0);
        flush();
        recorder->take();
        bridge->selectTrackerIndex(index);
        QCOMPARE(bridge->selectedTrackerName(), selected);
        QCOMPARE(bridge->statusText(), status);
        QCOMPARE(flush(), sent);
        QCOMPARE(recorder->take(), emitted);
    }

    void selectionNeedsNoAuthentication()
    {
        QVERIFY(connect_unanswered());
        // The model is built from a state even before the server has accepted the hello.
        QVERIFY(state(R"({"type":"server_state","trackers":["A"]})"));
        bridge->selectTrackerIndex(0);
        QCOMPARE(bridge->selectedTrackerName(), QStringLiteral("A"));
        // A selected tracker alone does not make the canvas interactive; authentication is needed
        // as well.
        QVERIFY(!bridge->trackersInteractive());
        QCOMPARE(flush().last(), line(R"({"type":"select_tracker","tracker":"A"})"));
        // Not interactive: neither drag, free move nor wheel starts.
        bridge->startTrackerDrag(QStringLiteral("A"));
        bridge->updateTrackerDrag(QStringLiteral("A"), 0.1, 0.1);
        bridge->toggleFreeMove(QStringLiteral("A"));
        bridge->tickFreeMove();
        bridge->adjustTrackerRise(QStringLiteral("A"), 120);
        QVERIFY(!bridge->freeMoveActive());
        QCOMPARE(flush(), QList<QByteArray>{});
    }

    void hitTest_data()
    {
        QTest::addColumn<bool>("set_viewport");
        QTest::addColumn<QSizeF>("viewport");
        QTest::addColumn<QPointF>("point");
        QTest::addColumn<bool>("hit");
        const QSizeF wide(1024, 512);
        // 0.51171875 * 1024 = 524 is 12 pixels from the tracker at 512, and 0.53125 * 512 = 272 is
        // 16 from 256. 12² + 16² = 400 = 20², and the edge of the radius still counts as a hit.
        QTest::newRow("exactly 20 pixels") << true << wide << QPointF(0.51171875, 0.53125) << true;
        // One pixel lower: 12² + 17² = 433, more than 400.
        QTest::newRow("just beyond") << true << wide << QPointF(0.51171875, 0.533203125) << false;
        QTest::newRow("on the tracker") << true << wide << QPointF(0.5, 0.5) << true;
        // -3.0 is held at 0, which is still 512 pixels away from the tracker.
        QTest::newRow("point clamped onto the canvas") << true << wide << QPointF(-3.0, 0.5) << false;
        // Without a size the distance in pixels is zero for every point, so any point hits the
        // selected tracker. Sizes that are zero, negative or NaN behave in the same way below.
        QTest::newRow("no viewport yet: anywhere") << false << QSizeF() << QPointF(0.0, 1.0) << true;
        QTest::newRow("zero and negative viewport") << true << QSizeF(0, -5) << QPointF(1.0, 0.0) << true;
        QTest::newRow("NaN viewport") << true << QSizeF(qQNaN(), qQNaN()) << QPointF(1.0, 0.0) << true;
        // (0.5 - 1.0) * 20 each way: 200 square pixels.
        QTest::newRow("NaN point counts as 1") << true << QSizeF(20, 20) << QPointF(qQNaN(), qQNaN()) << true;
    }

    void hitTest()
    {
        QFETCH(bool, set_viewport);
        QFETCH(QSizeF, viewport);
        QFETCH(QPointF, point);
        QFETCH(bool, hit);
        QVERIFY(authenticate());
        QVERIFY(state(R"({"type":"server_state","trackers":["A","B"],"tracker_positions":{"B":[0.5,0.5]}})"));
        // No viewport is set yet, so any point would hit; the empty answer comes from the missing
        // selection alone.
        QVERIFY(bridge->hitTrackerAt(0.5, 0.5).isEmpty());  // nothing selected
        bridge->selectTrackerIndex(1);
        if (set_viewport)
            bridge->setViewportSize(viewport.width(), viewport.height());
        QCOMPARE(bridge->hitTrackerAt(point.x(), point.y()), hit ? QStringLiteral("B") : QString());
    }

    void dragMovesAndSendsEveryUpdate()
    {
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        // B is held by this operator, but only the selected tracker can be dragged; the start is
        // ignored and so is the update that follows.
        bridge->startTrackerDrag(QStringLiteral("B"));  // not the selected one
        bridge->updateTrackerDrag(QStringLiteral("B"), 0.3, 0.3);
        QCOMPARE(flush(), QList<QByteArray>{});

        bridge->startTrackerDrag(QStringLiteral("A"));
        // 1.7 and -0.2 are held at 1 and 0 before they are stored and sent, so the model and the
        // server get the same values.
        bridge->updateTrackerDrag(QStringLiteral("A"), 1.7, -0.2);
        QCOMPARE(QPointF(entry("A")->nx, entry("A")->ny), QPointF(1.0, 0.0));
        QCOMPARE(bridge->trackers().first().toMap().value("nx").toDouble(), 1.0);
        // NaN counts as 1, as in _clamp. Every update is sent, also one that changes nothing.
        bridge->updateTrackerDrag(QStringLiteral("A"), qQNaN(), 0.25);
        bridge->updateTrackerDrag(QStringLiteral("A"), qQNaN(), 0.25);  // unchanged, sent again
        bridge->updateTrackerDrag(QStringLiteral(" A"), 0.5, 0.5);      // another name
        // One signal for each of the three accepted updates; starting the drag and the update
        // under another name emit none.
        QCOMPARE(recorder->take(), (QStringList{"trackersChanged", "trackersChanged", "trackersChanged"}));
        bridge->endTrackerDrag();
        // Comes after the end of the drag and has no effect: three lines in all, none with 0.5.
        bridge->updateTrackerDrag(QStringLiteral("A"), 0.5, 0.5);
        QCOMPARE(flush(), (QList<QByteArray>{line(R"({"type":"tracker_move","nx":1.0,"ny":0.0})"),
                                             line(R"({"type":"tracker_move","nx":1.0,"ny":0.25})"),
                                             line(R"({"type":"tracker_move","nx":1.0,"ny":0.25})")}));
        QCOMPARE(recorder->take(), QStringList{});
    }

    // Whether the canvas is interactive is checked when a drag starts, not at each update. A drag
    // that is under way therefore goes on sending after remote control was switched off.
    void dragUnderWayOutlivesRemoteControlOff()
    {
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        bridge->startTrackerDrag(QStringLiteral("A"));
        QVERIFY(state(R"({"type":"server_state","trackers":["A","B","C"],"remote_enabled":false})"));
        bridge->updateTrackerDrag(QStringLiteral("A"), 0.75, 0.25);
        QCOMPARE(flush(), QList<QByteArray>{line(R"({"type":"tracker_move","nx":0.75,"ny":0.25})")});
    }

    void freeMoveSendsOnTicksWhileInteractive()
    {
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        bridge->tickFreeMove();  // no free move
        bridge->updateFreeMovePosition(0.1, 0.1);
        bridge->toggleFreeMove(QStringLiteral("B"));  // not selected
        QVERIFY(!bridge->freeMoveActive());
        QCOMPARE(flush(), QList<QByteArray>{});
        QCOMPARE(recorder->take(), QStringList{});

        // Marks the entry and emits two signals, but sends nothing; the position goes out with the
        // ticks.
        bridge->toggleFreeMove(QStringLiteral("A"));
        QVERIFY(bridge->freeMoveActive());
        QVERIFY(entry("A")->free_move);
        QCOMPARE(recorder->take(), (QStringList{"trackersChanged", "freeMoveActiveChanged"}));
        QCOMPARE(flush(), QList<QByteArray>{});  // nothing sent on start

        // The first tick sends the place where the tracker stood when free move began, 0.5 and
        // 0.5.
        bridge->tickFreeMove();
        bridge->updateFreeMovePosition(1.25, 0.375);  // local only
        QCOMPARE(QPointF(entry("A")->nx, entry("A")->ny), QPointF(1.0, 0.375));
        // Two ticks with no movement between them send the same position twice; ticks do not
        // compare with the last one sent.
        bridge->tickFreeMove();
        bridge->tickFreeMove();
        QCOMPARE(flush(), (QList<QByteArray>{line(R"({"type":"tracker_move","nx":0.5,"ny":0.5})"),
                                             line(R"({"type":"tracker_move","nx":1.0,"ny":0.375})"),
                                             line(R"({"type":"tracker_move","nx":1.0,"ny":0.375})")}));

        // A drag during free move moves the free-move position too.
        bridge->startTrackerDrag(QStringLiteral("A"));
        // The drag sends one line at once and the tick another with the same position. Were the
        // free-move position left behind, the tick would send the old 1.0, 0.375 and pull the
        // tracker back.
        bridge->updateTrackerDrag(QStringLiteral("A"), 0.25, 0.75);
        bridge->tickFreeMove();
        QCOMPARE(flush(), (QList<QByteArray>{line(R"({"type":"tracker_move","nx":0.25,"ny":0.75})"),
                                             line(R"({"type":"tracker_move","nx":0.25,"ny":0.75})")}));

        // Remote control off: ticks send nothing and the free move stays on.
        QVERIFY(state(R"({"type":"server_state","trackers":["A","B","C"],"remote_enabled":false})"));
        bridge->tickFreeMove();
        QVERIFY(bridge->freeMoveActive());
        QCOMPARE(flush(), QList<QByteArray>{});
        // The state puts A back at 0.5, 0.5, yet the next tick sends 0.25, 0.75: the free-move
        // position is kept apart from the model and is not overwritten by a state.
        QVERIFY(state(R"({"type":"server_state","trackers":["A","B","C"],"tracker_positions":{"A":[0.5,0.5]}})"));
        bridge->tickFreeMove();
        QCOMPARE(flush(), QList<QByteArray>{line(R"({"type":"tracker_move","nx":0.25,"ny":0.75})")});

        recorder->take();
        bridge->toggleFreeMove(QStringLiteral("A"));  // ends it
        QVERIFY(!bridge->freeMoveActive());
        QVERIFY(!entry("A")->free_move);
        QCOMPARE(recorder->take(), (QStringList{"trackersChanged", "freeMoveActiveChanged"}));
        // Ending a free move that is not running emits nothing, so callers need not check first.
        bridge->exitFreeMove();  // none running: nothing
        QCOMPARE(recorder->take(), QStringList{});
        bridge->toggleFreeMove(QStringLiteral("A"));
        bridge->exitFreeMove(QStringLiteral("escape"));
        QVERIFY(!bridge->freeMoveActive());
        QCOMPARE(flush(), QList<QByteArray>{});
    }

    // Sets hover, drag and free move on A and then selects B. None of the three may stay attached
    // to A, or later wheel, drag and reset calls would act on a tracker that is no longer
    // selected.
    void changingSelectionEndsDragHoverAndFreeMove()
    {
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        bridge->setTrackerHover(QStringLiteral("A"));
        bridge->startTrackerDrag(QStringLiteral("A"));
        bridge->toggleFreeMove(QStringLiteral("A"));
        recorder->take();
        bridge->selectTrackerIndex(1);
        // Free move ends first, with two signals, and only then does the selection change.
        QCOMPARE(recorder->take(), (QStringList{"trackersChanged", "freeMoveActiveChanged",
                                                "selectedTrackerNameChanged", "selectedTrackerIndexChanged",
                                                "trackersInteractiveChanged", "trackersChanged"}));
        QVERIFY(!entry("A")->free_move);
        flush();
        bridge->updateTrackerDrag(QStringLiteral("A"), 0.1, 0.1);  // the drag has ended
        // Hover and drag targets are gone: the reset falls to the selection, B.
        bridge->resetActiveTrackerRise();
        QCOMPARE(flush(), QList<QByteArray>{line(R"({"type":"tracker_rise","delta":-600})")});
    }

    // --- wheel rise --------------------------------------------------------------

    void wheelTurnsIntoRiseSteps_data()
    {
        // A notch is 120 angle units or 30 pixels and is worth 200 of rise. Whole notches are sent
        // at once and the rest is kept for the next event.
        QTest::addColumn<QList<QPointF>>("events");  // (angle, pixels)
        QTest::addColumn<QList<int>>("deltas");
        QTest::newRow("one notch up") << QList<QPointF>{{120, 0}} << QList<int>{200};
        QTest::newRow("one notch down") << QList<QPointF>{{-120, 0}} << QList<int>{-200};
        QTest::newRow("two halves") << QList<QPointF>{{60, 0}, {60, 0}} << QList<int>{200};
        // 250 is two notches and 10 over, sent as 400; 10 + 110 makes the next full notch.
        QTest::newRow("two notches and a rest") << QList<QPointF>{{250, 0}, {110, 0}} << QList<int>{400, 200};
        QTest::newRow("down with a rest") << QList<QPointF>{{-250, 0}, {-110, 0}} << QList<int>{-400, -200};
        // 7.9 and 112.9 are cut to 7 and 112. Their sum, 119, stays one short of a notch.
        QTest::newRow("fraction of an angle unit dropped") << QList<QPointF>{{7.9, 0}, {112.9, 0}} << QList<int>{};
        // -130 is one notch down with -10 left, which the +10 cancels. Rounding downwards would
        // have made two notches of it.
        QTest::newRow("toward zero, not down") << QList<QPointF>{{-130, 0}, {10, 0}} << QList<int>{-200};
        // 45 gives one notch and leaves 15; 15 + 14 is 29, and the last pixel completes the second
        // notch.
        QTest::newRow("pixels") << QList<QPointF>{{0, 45}, {0, 14}, {0, 1}} << QList<int>{200, 200};
        QTest::newRow("pixels down") << QList<QPointF>{{0, -45}, {0, -15}} << QList<int>{-200, -200};
        // If there are pixels, the angle is not looked at: 120 units would be a notch, but 3
        // pixels are not.
        QTest::newRow("pixels win over the angle") << QList<QPointF>{{120, 3}} << QList<int>{};
        // The rest carries its sign: 100 - 100 + 100 is 100 and never reaches a notch.
        QTest::newRow("back and forth cancels") << QList<QPointF>{{100, 0}, {-100, 0}, {100, 0}} << QList<int>{};
        // Angle and pixel events have separate rests: 60 + 60 units complete one notch and 20 + 10
        // pixels another.
        QTest::newRow("each path keeps its rest")
            << QList<QPointF>{{60, 0}, {0, 20}, {60, 0}, {0, 10}} << QList<int>{200, 200};
        // An infinite or NaN delta is dropped before it reaches the rest, so the ordinary notch
        // after it still counts in full.
        QTest::newRow("non-finite deltas ignored")
            << QList<QPointF>{{qInf(), 0}, {0, qQNaN()}, {120, 0}} << QList<int>{200};
    }

    void wheelTurnsIntoRiseSteps()
    {
        QFETCH(QList<QPointF>, events);
        QFETCH(QList<int>, deltas);
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        int rise = 0;
        QByteArrayList expected;
        // Each expected delta becomes one line, and their sum is the rise the tracker must end
        // with, since A starts at 0.
        for (int delta : deltas) {
            rise += delta;
            expected.append("{\"type\":\"tracker_rise\",\"delta\":" + QByteArray::number(delta) + "}\n");
        }
        for (const QPointF& event : events)
            bridge->adjustTrackerRise(QStringLiteral("A"), event.x(), event.y());
        QCOMPARE(flush(), expected);
        QCOMPARE(entry("A")->rise, rise);
        QCOMPARE(bridge->trackers().first().toMap().value("rise").toLongLong(), rise);
        // One signal for each line sent; an event that only adds to the rest is silent.
        QCOMPARE(recorder->take(), QStringList(deltas.size(), QStringLiteral("trackersChanged")));
    }

    // The same turns of a wheel, in angle units or as a touch pad's pixels.
    void wheelRemaindersBelongToOneTracker_data()
    {
        QTest::addColumn<bool>("pixels");
        QTest::newRow("angle units") << false;
        QTest::newRow("pixels") << true;
    }
    void wheelRemaindersBelongToOneTracker()
    {
        QFETCH(bool, pixels);
        // A notch is 120 angle units or 30 pixels.
        const auto wheel = [&](const char* name, int angle) {
            // Dividing by 4 turns angle units into pixels at the same share of a notch: 100 of 120
            // units becomes 25 of 30 pixels.
            if (pixels)
                bridge->adjustTrackerRise(QLatin1String(name), 0, angle / 4.0);
            else
                bridge->adjustTrackerRise(QLatin1String(name), angle);
        };
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        wheel("A", 100);
        wheel("B", 120);  // not selected
        bridge->selectTrackerIndex(1);
        // 20 + 100 makes one notch for B and takes its rise from 600 to 800.
        wheel("B", 20);  // B starts from zero
        wheel("B", 100);
        bridge->selectTrackerIndex(0);
        // Had A's first 100 survived the change of selection, this 20 would complete a notch and
        // send a line.
        wheel("A", 20);  // and so does A again
        // A drag start clears the remainders too.
        bridge->startTrackerDrag(QStringLiteral("A"));
        // Again 20 + 100 would make a notch, were the rest not cleared by the start of the drag;
        // the expected lines hold no rise for A.
        wheel("A", 100);
        QCOMPARE(flush(), (QList<QByteArray>{line(R"({"type":"select_tracker","tracker":"B"})"),
                                             line(R"({"type":"tracker_rise","delta":200})"),
                                             line(R"({"type":"select_tracker","tracker":"A"})")}));
        QCOMPARE(entry("B")->rise, 800);
        QCOMPARE(entry("A")->rise, 0);
    }

    void wheelOfHugeDeltasStaysBounded()
    {
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
        // The most notches whose change fits 64 bits: 200 times MAX / 200.
        const QByteArray most = line(R"({"type":"tracker_rise","delta":9223372036854775800})");
        // MAX / 200 is 46116860184273879 notches, and 200 times that is 9223372036854775800, which
        // is 7 short of MAX.
        bridge->adjustTrackerRise(QStringLiteral("A"), 1e300);
        QCOMPARE(entry("A")->rise, MAX - 7);
        // The line sent again carries the full change, while the local rise stops at MAX instead
        // of overflowing.
        bridge->adjustTrackerRise(QStringLiteral("A"), 1e300);
        QCOMPARE(entry("A")->rise, MAX);  // held at the top
        bridge->adjustTrackerRise(QStringLiteral("A"), 0, 1e308);
        bridge->adjustTrackerRise(QStringLiteral("A"), 0, 1e308);   // the rest would overflow: ignored
        bridge->adjustTrackerRise(QStringLiteral("A"), 0, -1e308);  // back to no rest
        // Sends the negative of the rise held here, -MAX, which still fits 64 bits.
        bridge->resetTrackerRise(QStringLiteral("A"));
        QCOMPARE(entry("A")->rise, 0);
        QCOMPARE(flush(), (QList<QByteArray>{most, most, most,
                                             line(R"({"type":"tracker_rise","delta":-9223372036854775807})")}));

        // The lowest rise goes back by the highest change there is.
        QVERIFY(state(R"({"type":"server_state","trackers":["A","B","C"],"tracker_rises":{"A":-1e300}})"));
        bridge->resetTrackerRise(QStringLiteral("A"));
        QCOMPARE(flush(), QList<QByteArray>{line(R"({"type":"tracker_rise","delta":9223372036854775807})")});
    }

    void risesReset()
    {
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        // A tracker whose rise is 0 has nothing to undo, and one that is not selected may not be
        // reset by name; neither sends a line.
        bridge->resetTrackerRise(QStringLiteral("A"));  // rise 0: nothing
        bridge->resetTrackerRise(QStringLiteral("B"));  // not selected
        bridge->resetActiveTrackerRise();               // selection A, rise 0
        QCOMPARE(flush(), QList<QByteArray>{});
        QCOMPARE(entry("B")->rise, 600);

        bridge->selectTrackerIndex(1);
        bridge->resetTrackerRise(QStringLiteral("B"));
        QCOMPARE(entry("B")->rise, 0);
        // The first reset set the local rise to 0 at once, so the second has nothing left to send
        // and only one -600 appears.
        bridge->resetTrackerRise(QStringLiteral("B"));
        QCOMPARE(flush(), (QList<QByteArray>{line(R"({"type":"select_tracker","tracker":"B"})"),
                                             line(R"({"type":"tracker_rise","delta":-600})")}));

        // Free move, and then a drag, win over the hovered tracker.
        bridge->adjustTrackerRise(QStringLiteral("B"), 240);
        bridge->setTrackerHover(QStringLiteral("C"));
        bridge->toggleFreeMove(QStringLiteral("B"));
        bridge->resetActiveTrackerRise();
        bridge->exitFreeMove();
        bridge->startTrackerDrag(QStringLiteral("B"));
        bridge->setTrackerHover(QStringLiteral("C"));
        // The same during a drag: one notch gives 200, and the reset returns B, not the hovered C,
        // to 0.
        bridge->adjustTrackerRise(QStringLiteral("B"), 120);
        bridge->resetActiveTrackerRise();
        bridge->endTrackerDrag();
        // Neither free move nor a drag is running any more, so the hovered C is reset, from -200
        // by +200, although B is the selected tracker.
        QVERIFY(state(R"({"type":"server_state","trackers":["A","B","C"],"tracker_rises":{"C":-200}})"));
        bridge->resetActiveTrackerRise();  // the hovered C
        QCOMPARE(flush(), (QList<QByteArray>{line(R"({"type":"tracker_rise","delta":400})"),
                                             line(R"({"type":"tracker_rise","delta":-400})"),
                                             line(R"({"type":"tracker_rise","delta":200})"),
                                             line(R"({"type":"tracker_rise","delta":-200})"),
                                             line(R"({"type":"tracker_rise","delta":200})")}));
        QCOMPARE(entry("C")->rise, 0);
    }

    // With no free move, drag, hover or selection there is no tracker to reset, even if the list
    // holds just one with a rise.
    void resetActiveWithNothingInUse()
    {
        QVERIFY(authenticate());
        QVERIFY(state(R"({"type":"server_state","trackers":["A"],"tracker_rises":{"A":400}})"));
        bridge->resetActiveTrackerRise();
        QCOMPARE(flush(), QList<QByteArray>{});
        QCOMPARE(entry("A")->rise, 400);
    }

    // --- session events ------------------------------------------------------

    void authenticationStartsTheCanvas()
    {
        QVERIFY(connect_unanswered());
        QCOMPARE(bridge->statusText(), QStringLiteral("Waiting for remote canvas..."));
        QCOMPARE(recorder->take(), QStringList{});
        QVERIFY(server->send_ack());
        // The recorder was connected before this wait, so its list already includes the signal
        // that wakes it; the comparison below sees both signals.
        QVERIFY(wait_on(bridge, &ClientCanvasBridge::trackersInteractiveChanged,
                        [&] { return !recorder->names.isEmpty(); }));
        QCOMPARE(bridge->statusText(), QStringLiteral("Connected. Waiting for remote canvas stream..."));
        QCOMPARE(recorder->take(), (QStringList{"statusChanged", "trackersInteractiveChanged"}));
        // Once the mark is back the server has read the subscription too, so its port can be
        // checked without a further wait.
        QVERIFY(!flush().contains(NO_MARK));
        QVERIFY(server->video_port() > 0);
    }

    void connectionLost_data()
    {
        QTest::addColumn<bool>("by_server");
        QTest::newRow("the client disconnects") << false;
        QTest::newRow("the server drops") << true;
    }

    void connectionLost()
    {
        QFETCH(bool, by_server);
        RecordingSurface surface;
        bridge->registerVideoSurface(QVariant::fromValue<QObject*>(&surface));
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        // Drag, free move, a shown frame and remote control switched off: the loss must undo each
        // of them, and each leaves its mark in the signal list below.
        bridge->startTrackerDrag(QStringLiteral("A"));
        bridge->toggleFreeMove(QStringLiteral("A"));
        QVERIFY(server->send_video_frame(1, VideoSender::encode_jpeg(solid(Qt::red))));
        QVERIFY(frame_arrives());
        QVERIFY(state(R"({"type":"server_state","trackers":["A","B","C"],"remote_enabled":false})"));
        flush();
        recorder->take();

        if (by_server)
            server->drop();
        else
            session->disconnect();
        // The status is set late in the handling of a loss, but the list signals still follow it
        // within the same handler, so all of them are recorded when the wait returns.
        QVERIFY(status_becomes(QStringLiteral("Disconnected.")));
        QVERIFY(bridge->tracker_entries().isEmpty());
        QVERIFY(bridge->selectedTrackerName().isEmpty());
        QVERIFY(!bridge->freeMoveActive());
        // Remote control returns to its default, on, and does not keep the last server's value for
        // the next connection.
        QVERIFY(bridge->remoteEnabled());
        QVERIFY(!bridge->hasFrame());
        // The surface is cleared once, although both the lost authentication and the lost
        // connection are handled.
        QCOMPARE(surface.clears, 1);
        release_deleted();
        QVERIFY(bridge->findChildren<UdpVideoReceiver*>().isEmpty());
        QCOMPARE(recorder->take(),
                 (QStringList{// authentication lost
                              "trackersChanged", "freeMoveActiveChanged", "selectedTrackerNameChanged",
                              "selectedTrackerIndexChanged", "trackersInteractiveChanged", "trackersChanged",
                              "trackersInteractiveChanged", "hasFrameChanged",
                              // connection lost
                              "remoteEnabledChanged", "trackersInteractiveChanged", "statusChanged",
                              "trackersChanged", "trackerOptionsChanged"}));
        // No withdrawal: the connection was gone when the relay stopped.
        QVERIFY(wait_on(server.get(), &FakeTrackingServer::client_disconnected,
                        [&] { return !server->is_client_connected(); }));
        QCOMPARE(subscriptions(1).size(), 1);

        // The loss handled again changes only the lists.
        emit session->connected_changed(false);
        QCOMPARE(recorder->take(), (QStringList{"trackersChanged", "trackerOptionsChanged"}));

        // A new connection: nothing changes until it authenticates.
        QVERIFY(connect_unanswered());
        QCOMPARE(bridge->statusText(), QStringLiteral("Disconnected."));
        QCOMPARE(recorder->take(), QStringList{});
    }

    void authenticationLostAlone()
    {
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        // Sets the status to a text of its own and clears the selection. The selection is made
        // again below, so that the handler has something to clear while the status shows whether
        // it was left alone.
        QVERIFY(server->send_error(QStringLiteral("tracker_locked"), QStringLiteral("Held by bo")));
        QVERIFY(sync());
        bridge->selectTrackerIndex(0);
        // The session reports the loss of authentication only together with
        // that of the connection; here the handler runs on its own.
        emit session->authenticated_changed(false);
        QVERIFY(bridge->selectedTrackerName().isEmpty());
        QCOMPARE(bridge->statusText(), QStringLiteral("Held by bo"));
        // The trackers stay listed; only the loss of the connection empties the model.
        QCOMPARE(bridge->tracker_entries().size(), 3);
        // The relay is stopped within the handler, not later, so no wait is needed here.
        QVERIFY(running_receivers().isEmpty());
        // Still connected: the subscription was withdrawn.
        QVERIFY(flush().last().startsWith(R"({"type":"video_subscribe","enabled":false,)"));
    }

    // Two codes concern the selected tracker and clear it. Any other code, and the same code in
    // other case, leaves selection, free move and status alone.
    void serverTrackerErrors_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("cleared");
        QTest::addColumn<QString>("status");
        const QString waiting = QStringLiteral("Connected. Waiting for remote canvas stream...");
        QTest::newRow("locked") << "tracker_locked" << "  Held by bo  " << true << "Held by bo";
        // The selection is cleared all the same, but a message of blanks does not replace the
        // status.
        QTest::newRow("locked, blank message") << "tracker_locked" << "   " << true << waiting;
        // For this code the status is a fixed sentence and the server's own message is not shown.
        QTest::newRow("unknown") << "unknown_tracker" << "whatever" << true
                                 << "Selected tracker is no longer available.";
        QTest::newRow("other case") << "TRACKER_LOCKED" << "Held" << false << waiting;
        QTest::newRow("other code") << "auth_failed" << "Invalid password" << false << waiting;
        QTest::newRow("no code") << "" << "Oops" << false << waiting;
    }

    void serverTrackerErrors()
    {
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(bool, cleared);
        QFETCH(QString, status);
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        bridge->toggleFreeMove(QStringLiteral("A"));
        QVERIFY(server->send_error(code, message));
        QVERIFY(sync());
        QCOMPARE(bridge->selectedTrackerName().isEmpty(), cleared);
        // Free move goes with the selection: it ends exactly in the rows where the selection is
        // cleared.
        QCOMPARE(bridge->freeMoveActive(), !cleared);
        QCOMPARE(bridge->statusText(), status);
        // Clearing after an error sends no select_tracker line back to the server.
        QCOMPARE(flush(), QList<QByteArray>{});
    }

    // --- video relay ---------------------------------------------------------

    void relaySubscribesWithTheReceiversPort()
    {
        // Set up before the authentication, since the relay reports its port as it starts.
        support::LogCapture log;
        QVERIFY(authenticate());
        const QList<UdpVideoReceiver*> receivers = running_receivers();
        QCOMPARE(receivers.size(), 1);
        // The port is the one the system gave to the receiver's socket, so it has to be read from
        // the receiver; the server must have been told the same number.
        const int port = receivers.first()->local_port();
        QVERIFY(port > 0);
        QCOMPARE(server->video_port(), port);
        QVERIFY(server->lines().contains("{\"type\":\"video_subscribe\",\"enabled\":true,\"udp_port\":"
                                         + QByteArray::number(port) + "}\n"));
        QTRY_COMPARE(log.messages(LOGGER, Level::Info),
                     QStringList{"Client canvas video: Video relay listening on UDP " + QString::number(port)});

        // Authentication reported again: the running relay goes on.
        emit session->authenticated_changed(true);
        // The same receiver object, not merely the same number of them: a restart would change the
        // port and lose frames on the way.
        QCOMPARE(running_receivers(), receivers);
        QCOMPARE(flush(), QList<QByteArray>{});  // no second subscription
    }

    void framesFromTheServerReachTheSurface()
    {
        // Follows four frames through three surfaces that take over from each other. Frames are
        // counted by a handler that runs after the bridge's own, so a count reached means that the
        // bridge is done with that frame.
        RecordingSurface surface;
        bridge->registerVideoSurface(QVariant::fromValue<QObject*>(&surface));
        QVERIFY(surface.frames.isEmpty());  // nothing to show yet
        QVERIFY(authenticate());
        QCOMPARE(bridge->statusText(), QStringLiteral("Connected. Waiting for remote canvas stream..."));
        // Queued after the bridge's own connection: counts frames it has handled.
        int handled = 0;
        connect(running_receivers().value(0), &UdpVideoReceiver::frame_available, this,
                [&](const QImage&) {
                    ++handled;
                    emit frameHandled();
                },
                Qt::QueuedConnection);
        // The numbers given to the frames rise throughout the test, and each has another colour,
        // so a late or repeated frame cannot pass for the expected one.
        auto send = [&](std::uint32_t id, QColor colour) {
            return server->send_video_frame(id, VideoSender::encode_jpeg(solid(colour)));
        };

        // Another address of this machine plays a stranger: its frame never arrives.
        QVERIFY(server->foreign_video().send_frame(1, VideoSender::encode_jpeg(solid(Qt::blue)),
                                                   server->client_host(), server->video_port()));
        QVERIFY(send(2, Qt::red));
        QVERIFY(wait_on(this, &TstClientCanvasBridge::frameHandled, [&] { return handled == 1; }));
        // Had the stranger's blue frame been let through, there would be two frames here or a blue
        // first one.
        QCOMPARE(surface.frames.size(), 1);
        QVERIFY(near_colour(surface.frames.first(), Qt::red));
        // The first frame also changes the status from waiting to plainly connected.
        QVERIFY(bridge->hasFrame());
        QCOMPARE(bridge->statusText(), QStringLiteral("Connected."));
        QVERIFY(send(3, Qt::green));
        QVERIFY(wait_on(this, &TstClientCanvasBridge::frameHandled, [&] { return handled == 2; }));
        QCOMPARE(surface.frames.size(), 2);

        // A surface registered later is shown the latest frame at once; the
        // earlier one is not cleared.
        RecordingSurface later;
        bridge->registerVideoSurface(QVariant::fromValue<QObject*>(&later));
        QCOMPARE(later.frames.size(), 1);
        QVERIFY(near_colour(later.frames.first(), Qt::green));
        QCOMPARE(surface.clears, 0);

        // Unregistered, frames are kept but pushed nowhere.
        bridge->unregisterVideoSurface();
        QVERIFY(send(4, Qt::yellow));
        QVERIFY(wait_on(this, &TstClientCanvasBridge::frameHandled, [&] { return handled == 3; }));
        QCOMPARE(later.frames.size(), 1);
        RecordingSurface third;
        bridge->registerVideoSurface(QVariant::fromValue<QObject*>(&third));
        QCOMPARE(third.frames.size(), 1);
        QVERIFY(near_colour(third.frames.first(), Qt::yellow));

        // A null registration unregisters too.
        bridge->registerVideoSurface(QVariant());
        QVERIFY(send(5, Qt::red));
        QVERIFY(wait_on(this, &TstClientCanvasBridge::frameHandled, [&] { return handled == 4; }));
        // Neither the last surface nor the first got the fifth frame, so a null registration left
        // none behind.
        QCOMPARE(third.frames.size(), 1);
        QCOMPARE(surface.frames.size(), 2);
    }

    void destroyedSurfaceIsForgotten()
    {
        auto* surface = new RecordingSurface;
        bridge->registerVideoSurface(QVariant::fromValue<QObject*>(surface));
        QVERIFY(authenticate());
        // Destroyed without being unregistered. The next frame and the stop both look for the
        // surface and must find none instead of a stale pointer.
        delete surface;
        QVERIFY(server->send_video_frame(1, VideoSender::encode_jpeg(solid(Qt::red))));
        QVERIFY(frame_arrives());
        session->disconnect();  // the stop finds no surface either
        QVERIFY(!bridge->hasFrame());
    }

    // A frame that was already on its way to the bridge when the relay stopped must not bring the
    // canvas back after it was cleared.
    void framesQueuedBeforeTheStopAreDropped()
    {
        RecordingSurface surface;
        bridge->registerVideoSurface(QVariant::fromValue<QObject*>(&surface));
        QVERIFY(authenticate());
        UdpVideoReceiver* receiver = running_receivers().value(0);
        QVERIFY(receiver);
        // The connection ends as the frame is handed over, after the
        // bridge's queued call has been posted, so the frame waits in this
        // thread's queue while the relay stops.
        bool stopped = false;
        connect(receiver, &UdpVideoReceiver::frame_available, receiver,
                [&](const QImage&) {
                    // The exchange lets only the first frame end the connection, should the
                    // handler run again.
                    if (!std::exchange(stopped, true))
                        session->disconnect();
                },
                Qt::DirectConnection);
        QVERIFY(server->send_video_frame(1, VideoSender::encode_jpeg(solid(Qt::red))));
        QVERIFY(wait_on(session, &RemoteClientSession::connected_changed, [&] { return stopped; }));
        // Delivers the call that was left in the queue; the checks below would prove nothing if it
        // had not run yet.
        QCoreApplication::processEvents();
        QVERIFY(!bridge->hasFrame());
        QCOMPARE(bridge->statusText(), QStringLiteral("Disconnected."));
        QVERIFY(surface.frames.isEmpty());
    }

    void receiverThatEndedIsReplaced()
    {
        QVERIFY(authenticate());
        // A QPointer turns null when its object is deleted, which is how the release is checked
        // below without touching freed memory.
        QPointer<UdpVideoReceiver> ended = running_receivers().value(0);
        QVERIFY(ended);
        const int old_port = ended->local_port();
        // The socket is taken from under the receive thread, which then ends.
        int socket_fd = -1;
        // Looks through the process's descriptors for the receiver's socket. The address family,
        // the port and the datagram type all have to match, because a TCP socket may have the same
        // port number.
        for (int fd = 0; fd < 1024 && socket_fd < 0; ++fd) {
            sockaddr_in address{};
            socklen_t length = sizeof address;
            int type = 0;
            socklen_t type_length = sizeof type;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET
                && ntohs(address.sin_port) == old_port && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0
                && type == SOCK_DGRAM)
                socket_fd = fd;
        }
        QVERIFY(socket_fd >= 0);
        const int null_fd = open("/dev/null", O_RDONLY);
        QVERIFY(null_fd >= 0);
        // Puts /dev/null in the socket's place under the same number. The number stays in use, so
        // when the receiver closes it later it cannot hit a descriptor that someone else opened
        // meanwhile.
        QVERIFY(dup2(null_fd, socket_fd) == socket_fd);
        close(null_fd);
        QTRY_VERIFY_WITH_TIMEOUT(!ended->is_running(), WAIT_MS);

        // Runs the bridge's handling of an authentication again. Now the receiver it holds has
        // ended, so it is replaced, whereas a running one is kept.
        emit session->authenticated_changed(true);
        release_deleted();
        QVERIFY(ended.isNull());  // stopped and released
        const QList<UdpVideoReceiver*> fresh = running_receivers();
        QCOMPARE(fresh.size(), 1);
        // Counts stopped children as well: the old receiver must be gone, not just idle.
        QCOMPARE(bridge->findChildren<UdpVideoReceiver*>().size(), 1);
        const int new_port = fresh.first()->local_port();
        QVERIFY(new_port != old_port);
        // The ended one's port is not withdrawn: nothing listens there.
        QCOMPARE(flush(), QList<QByteArray>{"{\"type\":\"video_subscribe\",\"enabled\":true,\"udp_port\":"
                                            + QByteArray::number(new_port) + "}\n"});
        QVERIFY(server->send_video_frame(1, VideoSender::encode_jpeg(solid(Qt::red))));
        QVERIFY(frame_arrives());
    }

    // The server has to be told to stop sending while the receiver still listens. The receiver's
    // own stop message is used as the moment at which the withdrawal must already have been
    // written.
    void shutdownWithdrawsBeforeTheReceiverStops()
    {
        RecordingSurface surface;
        bridge->registerVideoSurface(QVariant::fromValue<QObject*>(&surface));
        QVERIFY(authenticate());
        QVERIFY(server->send_video_frame(1, VideoSender::encode_jpeg(solid(Qt::red))));
        QVERIFY(frame_arrives());
        UdpVideoReceiver* receiver = running_receivers().value(0);
        QVERIFY(receiver);
        const int port = receiver->local_port();
        const QByteArray withdrawal =
            "{\"type\":\"video_subscribe\",\"enabled\":false,\"udp_port\":" + QByteArray::number(port) + "}\n";
        // The number of lines the server has read so far; the handler waits for one more.
        const int before = int(server->lines().size());
        bool withdrawn_first = false;
        // A direct connection runs the handler inside the emission, so the stop is held up until
        // the check is made.
        connect(receiver, &UdpVideoReceiver::status_changed, this,
                [&](const QString& text) {
                    // Had the line not been written yet, it would come only
                    // after this handler returns: the wait would fail.
                    if (text == QLatin1String("Video relay stopped."))
                        withdrawn_first =
                            server->wait_for_lines(before + 1, 2000) && server->lines().contains(withdrawal);
                },
                Qt::DirectConnection);
        bridge->shutdown();
        QVERIFY(withdrawn_first);
        QVERIFY(!bridge->hasFrame());
        QCOMPARE(surface.clears, 1);
        // A shutdown ends the video only; the session stays connected and goes on carrying lines,
        // as the flush below needs.
        QVERIFY(session->is_connected());
        QCOMPARE(flush(), QList<QByteArray>{withdrawal});
        // The server has taken the withdrawal in: it no longer knows a port to send to.
        QCOMPARE(server->video_port(), 0);
        // A second shutdown has nothing left to stop.
        bridge->shutdown();
        QCOMPARE(flush(), QList<QByteArray>{});
        QCOMPARE(surface.clears, 1);
    }

    // Nothing was subscribed, so there is nothing to withdraw.
    void shutdownWithoutRelaySendsNothing()
    {
        QVERIFY(connect_unanswered());
        bridge->shutdown();
        QCOMPARE(flush(), QList<QByteArray>{});
        QVERIFY(!bridge->hasFrame());
    }

    void everyAuthenticatedConnectionGetsAFreshReceiver()
    {
        QVERIFY(authenticate());
        // Held by QPointer, to see it deleted after the connection ends and not merely stopped.
        QPointer<UdpVideoReceiver> first = running_receivers().value(0);
        QVERIFY(first);
        session->disconnect();
        release_deleted();
        QVERIFY(first.isNull());
        QVERIFY(authenticate());
        QCOMPARE(server->connection_count(), 2);
        const QList<UdpVideoReceiver*> second = running_receivers();
        QCOMPARE(second.size(), 1);
        // Connections are numbered from 1. The second must have subscribed once, with the new
        // receiver's port and not the old one.
        QCOMPARE(subscriptions(2), (QList<QPair<int, bool>>{{second.first()->local_port(), true}}));
        RecordingSurface surface;
        bridge->registerVideoSurface(QVariant::fromValue<QObject*>(&surface));
        QVERIFY(server->send_video_frame(7, VideoSender::encode_jpeg(solid(Qt::red))));
        QVERIFY(frame_arrives());
        QCOMPARE(surface.frames.size(), 1);
    }

    // Connects again without returning to the event loop in between, so events of earlier
    // connections can still be queued when the last one authenticates. They must neither start a
    // second relay nor stop the right one.
    void quickReconnectLeavesOneRelay()
    {
        QVERIFY(authenticate());
        for (int i = 0; i < 5; ++i) {
            session->disconnect();
            QVERIFY(session->connect_to_server(server->host(), server->port(), 2.0, QString(), OPERATOR));
        }
        QVERIFY(wait_on(bridge, &ClientCanvasBridge::trackersInteractiveChanged,
                        [&] { return session->is_authenticated(); }));
        QVERIFY(sync());
        QVERIFY(!flush().contains(NO_MARK));
        // Receivers of the earlier rounds may still await deletion; they are released first, so
        // that the count covers only what the bridge really holds.
        release_deleted();
        QCOMPARE(bridge->findChildren<UdpVideoReceiver*>().size(), 1);
        QCOMPARE(running_receivers().size(), 1);
        const int last = server->connection_count();
        // On the last connection there is a single subscription, and it names the port of the one
        // receiver that runs.
        QCOMPARE(subscriptions(last), (QList<QPair<int, bool>>{{running_receivers().first()->local_port(), true}}));
    }

    void bindFailure()
    {
        support::LogCapture log;
        // The type checks of the sanitizer tree need a pipe the first time
        // they meet a call, and no descriptor is left for one below: the
        // road that the failure takes is walked once before.
        QVERIFY(authenticate());
        session->disconnect();
        QVERIFY(running_receivers().isEmpty());
        release_deleted();
        QCoreApplication::processEvents();  // the relay's statuses
        // Drops the messages of the relay that worked, so the single info line expected at the end
        // is that of the failure.
        log.clear();
        QVERIFY(connect_unanswered());
        // A descriptor to be closed while the limit is down. It stands for one that an earlier
        // connection frees at a bad moment.
        const int late = dup(STDERR_FILENO);
        QVERIFY(late >= 0);
        {
            // The scope ends before the checks that follow, so the limit is back to normal for the
            // rest of the test.
            DescriptorsExhausted exhausted;
            if (!exhausted.active()) {
                // QSKIP leaves the function at once, so the copy is closed first.
                close(late);
                QSKIP("the descriptor limit cannot be lowered here");
            }
            // What an earlier test's connection that ends late frees meanwhile
            // must not let the bind succeed.
            close(late);
            // The authentication makes the bridge start its receiver, which can get no socket now.
            // The connection itself is already open and goes on working.
            QVERIFY(server->send_ack());
            QVERIFY(status_becomes(QStringLiteral("Video relay bind failed.")));
        }
        QVERIFY(running_receivers().isEmpty());
        // A receiver without a port is not announced to the server.
        QCOMPARE(flush(), QList<QByteArray>{});
        release_deleted();
        QVERIFY(bridge->findChildren<UdpVideoReceiver*>().isEmpty());
        QCoreApplication::processEvents();  // the receiver's status, queued at its start
        const QStringList info = log.messages(LOGGER, Level::Info);
        QCOMPARE(info.size(), 1);
        QVERIFY2(info.first().startsWith(QLatin1String("Client canvas video: Video UDP bind failed: ")),
                 qPrintable(info.first()));
    }

    void bridgeOutlivesItsSession()
    {
        // The bridge gets no Qt parent, so deleting the owner takes the session but leaves the
        // bridge.
        make_bridge(new OperatorField, false);
        QVERIFY(authenticate());
        QVERIFY(select_first_of_three());
        owner.reset();  // the session goes first, as in the client
        session = nullptr;
        // A session that is gone counts as one that is not authenticated.
        QVERIFY(!bridge->trackersInteractive());
        // Clearing and choosing still work on the bridge's own list, though there is no session to
        // send the choice through. The shutdown below likewise has to manage without one.
        bridge->selectTrackerIndex(-1);
        bridge->selectTrackerIndex(2);
        QCOMPARE(bridge->selectedTrackerName(), QStringLiteral("C"));
        bridge->shutdown();
        QVERIFY(running_receivers().isEmpty());
    }

    // --- the surface QML sees -------------------------------------------------

    void qmlSurface()
    {
        QQmlEngine engine;
        ui::qml_shell::registry::configure_engine(&engine);
        QList<QQmlError> warnings;
        engine.setOutputWarningsToStandardError(false);
        // Errors in QML, such as a missing property or method, are only warnings to the engine.
        // They are collected here and the test fails at the end if there are any.
        connect(&engine, &QQmlEngine::warnings, this, [&](const QList<QQmlError>& w) { warnings += w; });
        // Set before the component is created, because the bindings and the Connections element
        // look the name up then.
        engine.rootContext()->setContextProperty(QStringLiteral("bridge"), bridge);
        engine.rootContext()->setContextProperty(QStringLiteral("sampleFrame"),
                                                 QVariant::fromValue(solid(Qt::green)));
        QQmlComponent component(&engine);
        // readAll() checks the JavaScript type of the properties it returns and puts "wrong type"
        // in place of a bad one. drive() calls the bridge the way a page would, including the
        // overloads with fewer arguments.
        component.setData(R"(
import QtQuick
import Skelvardyn 1.0

Item {
    id: root
    property string heard: ""
    property int pushes: 0
    property int clears: 0

    HomeVideoTile { id: tile; width: 64; height: 48 }
    Item {
        id: scripted
        function pushFrame(frame) { root.pushes += 1 }
        function clearFrame() { root.clears += 1 }
    }

    function note(name) { heard += name + ";" }
    Connections {
        target: bridge
        function onRemoteEnabledChanged() { root.note("remoteEnabledChanged") }
        function onStatusChanged() { root.note("statusChanged") }
        function onHasFrameChanged() { root.note("hasFrameChanged") }
        function onTrackersChanged() { root.note("trackersChanged") }
        function onTrackerOptionsChanged() { root.note("trackerOptionsChanged") }
        function onSelectedTrackerIndexChanged() { root.note("selectedTrackerIndexChanged") }
        function onSelectedTrackerNameChanged() { root.note("selectedTrackerNameChanged") }
        function onTrackersInteractiveChanged() { root.note("trackersInteractiveChanged") }
        function onFreeMoveActiveChanged() { root.note("freeMoveActiveChanged") }
    }

    function readAll() {
        var t = bridge.trackers
        return {
            remoteEnabled: typeof bridge.remoteEnabled === "boolean" ? bridge.remoteEnabled : "wrong type",
            statusText: typeof bridge.statusText === "string" ? bridge.statusText : "wrong type",
            hasFrame: typeof bridge.hasFrame === "boolean" ? bridge.hasFrame : "wrong type",
            trackerCount: typeof t === "object" && typeof t.length === "number" ? t.length : "wrong type",
            trackerName: t.length > 0 && typeof t[0].name === "string" ? t[0].name : "",
            trackerRgb: t.length > 0 ? t[0].rgb[0] + "," + t[0].rgb[1] + "," + t[0].rgb[2] : "",
            trackerFreeMove: t.length > 0 ? t[0].free_move === true : false,
            trackerMine: t.length > 0 ? t[0].locked_by_me === true : false,
            trackerOptions: bridge.trackerOptions.join("|"),
            selectedTrackerIndex: typeof bridge.selectedTrackerIndex === "number" ? bridge.selectedTrackerIndex : "wrong type",
            selectedTrackerName: typeof bridge.selectedTrackerName === "string" ? bridge.selectedTrackerName : "wrong type",
            trackersInteractive: typeof bridge.trackersInteractive === "boolean" ? bridge.trackersInteractive : "wrong type",
            freeMoveActive: typeof bridge.freeMoveActive === "boolean" ? bridge.freeMoveActive : "wrong type"
        }
    }

    function drive() {
        bridge.registerVideoSurface(tile)
        bridge.setViewportSize(640, 480)
        bridge.selectTrackerIndex(0)
        bridge.setTrackerHover("A")
        var hit = bridge.hitTrackerAt(0.5, 0.5)
        var miss = bridge.hitTrackerAt(0.0, 0.0)
        bridge.startTrackerDrag(hit)
        bridge.updateTrackerDrag(hit, 0.25, 0.75)
        bridge.endTrackerDrag()
        bridge.adjustTrackerRise(hit, 120)
        bridge.adjustTrackerRise(hit, 0, 30)
        bridge.resetTrackerRise(hit)
        bridge.adjustTrackerRise(hit, 120, 0)
        bridge.resetActiveTrackerRise()
        bridge.toggleFreeMove(hit)
        var during = readAll()
        bridge.updateFreeMovePosition(0.125, 0.875)
        bridge.tickFreeMove()
        bridge.exitFreeMove()
        bridge.toggleFreeMove(hit)
        bridge.exitFreeMove("done")
        bridge._on_video_frame_available(sampleFrame)
        bridge.registerVideoSurface(scripted)
        bridge.unregisterVideoSurface()
        bridge.registerVideoSurface(null)
        bridge.registerVideoSurface(scripted)
        return { hit: hit, miss: miss, during: during }
    }
}
)",
                          QUrl::fromLocalFile(QDir::temp().filePath(QStringLiteral("CanvasSurface.qml"))));
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));

        QVERIFY(authenticate());
        // Remote control goes off here and on again with the next state, which lacks the key; that
        // makes the bridge emit remoteEnabledChanged.
        QVERIFY(state(R"({"type":"server_state","remote_enabled":false,"trackers":["A"]})"));
        QVERIFY(state(R"({"type":"server_state","trackers":["A","B"],"tracker_colors":{"A":[1,2,3]},)"
                      R"("tracker_locks":{"A":"ana","B":"bo"}})"));
        flush();

        QVariant driven;
        // drive() runs to its end without the event loop, so no message from the server can come
        // between its steps.
        QVERIFY(QMetaObject::invokeMethod(root.get(), "drive", Q_RETURN_ARG(QVariant, driven)));
        const QVariantMap result = js_map(driven);
        QCOMPARE(result.value("hit").toString(), QStringLiteral("A"));
        QCOMPARE(result.value("miss").toString(), QString());
        // Read while free move was on; the values read further down show it ended.
        const QVariantMap during = js_map(result.value("during"));
        QCOMPARE(during.value("trackerCount").toInt(), 1);
        QCOMPARE(during.value("trackerName").toString(), QStringLiteral("A"));
        QCOMPARE(during.value("trackerRgb").toString(), QStringLiteral("1,2,3"));
        QVERIFY(during.value("trackerFreeMove").toBool());
        QVERIFY(during.value("trackerMine").toBool());
        QCOMPARE(during.value("freeMoveActive"), QVariant(true));

        QVariant read;
        QVERIFY(QMetaObject::invokeMethod(root.get(), "readAll", Q_RETURN_ARG(QVariant, read)));
        const QVariantMap values = js_map(read);
        QCOMPARE(values.value("remoteEnabled"), QVariant(true));
        // The sample frame handed over in drive() has replaced the waiting text, just as a
        // received one would.
        QCOMPARE(values.value("statusText"), QVariant(QStringLiteral("Connected.")));
        QCOMPARE(values.value("hasFrame"), QVariant(true));
        QCOMPARE(values.value("trackerCount").toInt(), 1);
        QCOMPARE(values.value("trackerOptions").toString(), QStringLiteral("A|B - locked by bo"));
        QCOMPARE(values.value("selectedTrackerIndex").toInt(), 0);
        QCOMPARE(values.value("selectedTrackerName"), QVariant(QStringLiteral("A")));
        QCOMPARE(values.value("trackersInteractive"), QVariant(true));
        QCOMPARE(values.value("freeMoveActive"), QVariant(false));

        // Every notify signal reached QML.
        const QStringList heard = root->property("heard").toString().split(';');
        // The names come from the bridge's meta-object, so a new signal makes this part fail until
        // the QML above listens for it too.
        QStringList signal_names;
        const QMetaObject& meta = ClientCanvasBridge::staticMetaObject;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            if (meta.method(i).methodType() == QMetaMethod::Signal)
                signal_names.append(QString::fromLatin1(meta.method(i).name()));
        }
        QCOMPARE(signal_names.size(), 9);
        for (const QString& name : signal_names)
            QVERIFY2(heard.contains(name), qPrintable(name));

        // A notch by angle and one by pixels give 200 each, and the reset takes back 400. A
        // further notch gives 200, which the reset of the active tracker undoes. Only the one tick
        // sends the free-move position; the second free move ends without a tick.
        QCOMPARE(flush(), (QList<QByteArray>{
                              line(R"({"type":"select_tracker","tracker":"A"})"),
                              line(R"({"type":"tracker_move","nx":0.25,"ny":0.75})"),
                              line(R"({"type":"tracker_rise","delta":200})"),
                              line(R"({"type":"tracker_rise","delta":200})"),
                              line(R"({"type":"tracker_rise","delta":-400})"),
                              line(R"({"type":"tracker_rise","delta":200})"),
                              line(R"({"type":"tracker_rise","delta":-200})"),
                              line(R"({"type":"tracker_move","nx":0.125,"ny":0.875})"),
                          }));

        // The QML-declared surface was shown the latest frame at each
        // registration and is cleared when the relay stops.
        QCOMPARE(root->property("pushes").toInt(), 2);
        // The scripted surface was registered twice and unregistered once. Only the stop of the
        // relay clears it, so the count is 1 and not 2.
        session->disconnect();
        QCOMPARE(root->property("clears").toInt(), 1);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.value(0).toString()));
    }
};

// Needs a GUI application, unlike a plain bridge test would, because qmlSurface() creates Quick
// items.
QTEST_MAIN(TstClientCanvasBridge)
#include "tst_client_canvas_bridge.moc"
