#include <QtTest>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "core/value_rules.h"
#include "support/fake_onvif_camera.h"
#include "support/log_capture.h"
#include "video/ptz_controller.h"

using support::FakeOnvifCamera;
using support::OnvifReply;
using video::PtzBackendError;
using video::PtzController;
using video::PtzPreset;
using video::detail::PtzWorker;

namespace {

// Gives the list as JSON text behind a prefix, so an empty list reads "presets:[]" and stays
// distinct from no answer at all.
QString presets_text(const core::Value& presets)
{
    return QStringLiteral("presets:") + QString::fromStdString(presets.dump());
}

// The answers of a worker or a controller in the order they arrive, with
// a note of any that arrive inside a request call or on another thread.
class EventLog : public QObject {
public:
    QStringList events;
    bool inside_call = false;
    bool answered_inside_call = false;
    bool answered_off_thread = false;

    // The log is the context object of each connection, so the connections end when either side is
    // destroyed. With a worker on the log's own thread the slots are called directly, which is why
    // the worker tests need no event loop.
    void attach(PtzWorker* worker)
    {
        connect(worker, &PtzWorker::status, this, [this](const QString& text) { note("status:" + text); });
        connect(worker, &PtzWorker::connected, this, [this](bool on) { note(on ? "connected:true" : "connected:false"); });
        connect(worker, &PtzWorker::presets, this, [this](const core::Value& list) { note(presets_text(list)); });
    }

    void attach(PtzController* controller)
    {
        connect(controller, &PtzController::status_changed, this, [this](const QString& text) { note("status:" + text); });
        connect(controller, &PtzController::connected_changed, this,
                [this](bool on) { note(on ? "connected:true" : "connected:false"); });
        connect(controller, &PtzController::presets_changed, this,
                [this](const core::Value& list) { note(presets_text(list)); });
    }

    // Runs one request call, noting whether an answer came inside it.
    template <class F>
    void call(F&& request)
    {
        inside_call = true;
        request();
        inside_call = false;
    }

private:
    void note(const QString& event)
    {
        // Both notes only ever go from false to true, so a single misplaced answer among many is
        // still visible when the test checks them at the end.
        answered_inside_call = answered_inside_call || inside_call;
        answered_off_thread = answered_off_thread || QThread::currentThread() != thread();
        events << event;
    }
};

// A backend that records its calls and fails where a test says so.
struct Script {
    // Holds the calls in order as "verb arguments", for example "goto 1" or "set C|7". The factory
    // adds a "new ..." entry in front of the calls of each backend it makes.
    QStringList calls;
    std::map<QString, std::function<void()>> failures;  // by the call's first word
    std::vector<PtzPreset> presets{{"1", "Home"}};
    QString stored_token;
};

// The script is shared with the test, so the recorded calls can still be read after the worker has
// dropped and destroyed its backend.
class ScriptedBackend : public video::PtzBackend {
public:
    explicit ScriptedBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    void connect() override { record("connect"); }
    void disconnect() override { record("disconnect"); }
    void continuous_move(double pan, double tilt, double zoom) override
    {
        // Default number formatting keeps the entries short: 5.0, -3.0 and a NaN give "move 5 -3
        // nan".
        record(QStringLiteral("move %1 %2 %3").arg(pan).arg(tilt).arg(zoom));
    }
    void stop() override { record("stop"); }
    std::vector<PtzPreset> get_presets() override
    {
        record("presets");
        return script_->presets;
    }
    void goto_preset(const QString& token) override { record("goto " + token); }
    QString set_preset(const QString& name, const std::optional<QString>& token) override
    {
        // "(none)" tells a missing token from an empty one, which would leave nothing after the
        // bar.
        record("set " + name + '|' + token.value_or("(none)"));
        return script_->stored_token;
    }

private:
    void record(const QString& call)
    {
        // The call is recorded before the failure is looked up, so a call that throws still shows
        // in the list. The key is the text before the first space: "goto 1" looks up "goto".
        script_->calls << call;
        const auto failure = script_->failures.find(call.section(' ', 0, 0));
        if (failure != script_->failures.end())
            failure->second();
    }
    std::shared_ptr<Script> script_;
};

// Makes a factory for the worker. Each backend it builds plays the same script, and the settings
// it was given are recorded as "new host|port|user|password", so a test can see what the worker
// made of its configuration. No failure can be scripted for this step, since it bypasses record().
PtzWorker::BackendFactory scripted(const std::shared_ptr<Script>& script)
{
    return [script](const QString& host, std::int64_t port, const QString& user, const QString& password) {
        script->calls << QStringLiteral("new %1|%2|%3|%4").arg(host).arg(port).arg(user, password);
        return std::make_unique<ScriptedBackend>(script);
    };
}

core::Value json(const QString& text)
{
    return core::Value::parse(text.toStdString());
}

// The full answer when no backend is chosen. The order matters, as the logs are compared entry by
// entry.
const QStringList DISABLED{"connected:false", "presets:[]", "status:PTZ disabled."};

}  // namespace

class TstPtzController : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeOnvifCamera> camera;

    QString camera_config(const QString& password = QStringLiteral("secret")) const
    {
        // The blanks around the host are deliberate: the expected status text names the host
        // without them, so each connect also checks that the worker trims it.
        return QStringLiteral(R"({"backend":"onvif","onvif":{"host":" 127.0.0.1 ","port":%1,"username":"admin","password":"%2"}})")
            .arg(camera->port())
            .arg(password);
    }

    // What a successful connect answers after dropping the earlier backend.
    QStringList connect_answers() const
    {
        // Other tests pick entries by position: index 3 is the connected text, and the entries
        // from index 4 on are what a preset refresh answers. Keep the order when changing this
        // list.
        return {"connected:false",
                "presets:[]",
                "connected:true",
                QStringLiteral("status:Connected to ONVIF camera 127.0.0.1:%1.").arg(camera->port()),
                R"(presets:[{"token":"1","name":"Home"},{"token":"2","name":"Stage left"}])",
                "status:Loaded 2 camera preset(s)."};
    }

    // Connects the controller to the camera and sets it moving.
    bool connect_and_move(PtzController& controller)
    {
        // These three calls only queue requests, so the result is the camera's state seen within
        // five seconds, with the event loop running meanwhile. A false result means that one of
        // the steps did not get through, so callers wrap this in QVERIFY.
        controller.configure(json(camera_config()));
        controller.connect_backend();
        controller.continuous_move(0.5, 0.0, 0.0);
        return QTest::qWaitFor([&] { return camera->is_moving(); }, 5000);
    }

    // One request in the state table's notation: verb|argument|...
    void run(PtzWorker& worker, EventLog& log, const QString& command)
    {
        // Empty parts are kept, so "store|Wide||0" gives the name "Wide", an empty token and false
        // for the last argument. A JSON argument must not contain a bar, or it would be cut short.
        const QStringList parts = command.split('|');
        const QString verb = parts.at(0);
        // "CAM" stands for the camera's working settings and "BADPW" for the same with a password
        // that init() did not set. Anything else is parsed as JSON. "fault" makes one camera
        // operation fail for the rest of the row, and "mark" drops the answers so far, so that a
        // row lists only what follows it.
        if (verb == "configure")
            worker.configure(json(parts.at(1) == "CAM" ? camera_config() : parts.at(1) == "BADPW" ? camera_config("x") : parts.at(1)));
        else if (verb == "connect")
            worker.connect_backend();
        else if (verb == "disconnect")
            worker.disconnect_backend();
        else if (verb == "move")
            worker.continuous_move(parts.at(1).toDouble(), parts.at(2).toDouble(), parts.at(3).toDouble());
        else if (verb == "stop")
            worker.stop();
        else if (verb == "refresh")
            worker.refresh_presets();
        else if (verb == "goto")
            worker.goto_preset(parts.at(1));
        else if (verb == "store")
            worker.store_preset(parts.at(1), parts.at(2), parts.at(3) == "1");
        else if (verb == "fault")
            camera->set_reply(parts.at(1), OnvifReply::ReceiverFault500);
        else if (verb == "mark")
            log.events.clear();
        else
            QFAIL(qPrintable("unknown command " + command));
    }

private slots:
    void init()
    {
        // A new camera for each row, so replies set to fail or stall and presets stored by one row
        // cannot reach the next.
        camera = std::make_unique<FakeOnvifCamera>();
        camera->set_credentials(QStringLiteral("admin"), QStringLiteral("secret"));
        QVERIFY2(camera->start(), qPrintable(camera->last_error()));
    }

    // Runs after the test body has returned, so the worker or controller local to it is already
    // gone when the camera goes.
    void cleanup() { camera.reset(); }

    // --- The worker --------------------------------------------------------------

    void workerStateTable_data()
    {
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QStringList>("answers");  // "CONNECT" stands for a connect's answers
        // How the worker words the camera's ReceiverFault500 reply. The rows put the name of the
        // failed request in front of it.
        const QString fault = "Action Failed (Receiver/Action)";
        QTest::newRow("connect before any configure") << QStringList{"connect"} << DISABLED;
        QTest::newRow("configure none") << QStringList{R"(configure|{"backend":"none"})"} << DISABLED;
        QTest::newRow("configure with an empty map") << QStringList{"configure|{}"} << DISABLED;
        QTest::newRow("another kind counts as none") << QStringList{R"(configure|{"backend":" visca "})"} << DISABLED;
        // Blanks and case in the backend name do not matter. With nothing connected there is only
        // the status; the row that configures while connected also expects "connected:false" and
        // "presets:[]", because there a connection is dropped.
        QTest::newRow("configure onvif while idle")
            << QStringList{R"(configure|{"backend":" ONVIF "})"} << QStringList{"status:ONVIF configured. Click Connect."};
        QTest::newRow("blank host") << QStringList{R"(configure|{"backend":"onvif","onvif":{"host":"  "}})", "mark", "connect"}
                                    << QStringList{"connected:false", "presets:[]", "status:ONVIF host/IP is required."};
        QTest::newRow("onvif entry not a map")
            << QStringList{R"(configure|{"backend":"onvif","onvif":"camera"})", "mark", "connect"}
            << QStringList{"connected:false", "presets:[]", "status:ONVIF host/IP is required."};
        QTest::newRow("connect") << QStringList{"configure|CAM", "mark", "connect"} << QStringList{"CONNECT"};
        // "connected:false" comes twice: once for dropping whatever was there before the attempt,
        // and once for the attempt that failed.
        QTest::newRow("connect refused")
            << QStringList{"configure|BADPW", "mark", "connect"}
            << QStringList{"connected:false", "presets:[]", "connected:false",
                           "status:ONVIF connection failed: Sender not Authorized (Sender/NotAuthorized)"};
        // A failed listing does not undo the connection: "connected:true" stands and only a status
        // follows, with no second list.
        QTest::newRow("connect, listing fails")
            << QStringList{"configure|CAM", "fault|GetPresets", "mark", "connect"}
            << QStringList{"connected:false", "presets:[]", "connected:true", "CONNECTED TEXT",
                           "status:ONVIF preset list failed: " + fault};
        QTest::newRow("connect again") << QStringList{"configure|CAM", "connect", "mark", "connect"} << QStringList{"CONNECT"};
        QTest::newRow("configure onvif while connected")
            << QStringList{"configure|CAM", "connect", "mark", "configure|CAM"}
            << QStringList{"connected:false", "presets:[]", "status:ONVIF configured. Click Connect."};
        QTest::newRow("configure none while connected") << QStringList{"configure|CAM", "connect", "mark", "configure|{}"}
                                                        << DISABLED;
        // Choosing no backend also makes the worker forget the camera, so a later connect does not
        // go back to the earlier settings.
        QTest::newRow("connect after configure none")
            << QStringList{"configure|CAM", "connect", "configure|{}", "mark", "connect"} << DISABLED;
        QTest::newRow("disconnect") << QStringList{"configure|CAM", "connect", "mark", "disconnect"}
                                    << QStringList{"connected:false", "presets:[]", "status:PTZ disconnected."};
        QTest::newRow("disconnect while idle")
            << QStringList{"disconnect"} << QStringList{"connected:false", "presets:[]", "status:PTZ disconnected."};
        // Only the refresh answers, with an empty list. The blank preset and the blank name get no
        // complaint here, although they do in the connected rows below, so the connection has to
        // be checked before the arguments.
        QTest::newRow("requests while idle do nothing")
            << QStringList{"configure|CAM", "mark", "move|1|0|0", "stop", "goto|", "goto|2", "store|||1", "store|Wide||0", "refresh"}
            << QStringList{"presets:[]"};
        // The first move and the stop succeed and leave no entry. Each of the two failing moves
        // gives its own status, and the refresh after them shows that a failed move leaves the
        // connection in place.
        QTest::newRow("moves and stops answer only failures")
            << QStringList{"configure|CAM", "connect", "mark", "move|0.5|0|0", "stop", "fault|ContinuousMove",
                           "move|0.5|0|0", "move|0|0|0.3", "refresh"}
            << QStringList{"status:ONVIF move failed: " + fault, "status:ONVIF move failed: " + fault,
                           R"(presets:[{"token":"1","name":"Home"},{"token":"2","name":"Stage left"}])",
                           "status:Loaded 2 camera preset(s)."};
        // A token of blanks, tabs included, is turned down by the worker, and " 2 " is trimmed to
        // "2". An unknown token such as "9" is passed on, and the camera's own fault text comes
        // back.
        QTest::newRow("recall") << QStringList{"configure|CAM", "connect", "mark", "goto| \t", "goto| 2 ", "goto|9"}
                                << QStringList{"status:Select a preset first.", "status:Recalled preset 2.",
                                               "status:ONVIF goto preset failed: The requested token does not exist. "
                                               "(Sender/InvalidArgVal/NoToken)"};
        // The arguments are name, token and whether to overwrite. "Wide" comes with token 2 but
        // without overwriting, so the camera adds a new preset p1 and the count rises to 3. "Tele"
        // overwrites token 2, so "Stage left" is renamed and the count stays at 3. Each successful
        // store is followed by a fresh listing.
        QTest::newRow("store") << QStringList{"configure|CAM", "connect", "mark", "store| |x|1", "store| Wide |2|0",
                                              "store|Tele| 2 |1"}
                               << QStringList{"status:Preset name is required.",
                                              "status:Stored preset 'Wide' (p1).",
                                              R"(presets:[{"token":"1","name":"Home"},{"token":"2","name":"Stage left"},)"
                                              R"({"token":"p1","name":"Wide"}])",
                                              "status:Loaded 3 camera preset(s).",
                                              "status:Stored preset 'Tele' (2).",
                                              R"(presets:[{"token":"1","name":"Home"},{"token":"2","name":"Tele"},)"
                                              R"({"token":"p1","name":"Wide"}])",
                                              "status:Loaded 3 camera preset(s)."};
        QTest::newRow("store fails, no refresh")
            << QStringList{"configure|CAM", "connect", "fault|SetPreset", "mark", "store|Wide||0"}
            << QStringList{"status:ONVIF set preset failed: " + fault};
    }

    void workerStateTable()
    {
        QFETCH(QStringList, commands);
        QFETCH(QStringList, answers);
        const QString connected_text = connect_answers().at(3);
        if (answers == QStringList{"CONNECT"})
            answers = connect_answers();
        answers.replaceInStrings(QStringLiteral("CONNECTED TEXT"), connected_text);
        PtzWorker worker;
        EventLog log;
        log.attach(&worker);
        // QFAIL in run() returns from run() alone, so after an unknown verb the loop goes on with
        // the remaining commands, but the row is marked as failed.
        for (const QString& command : commands)
            run(worker, log, command);
        QCOMPARE(log.events, answers);
    }

    void workerReadsTheOnvifSettings_data()
    {
        QTest::addColumn<QString>("onvif");
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("logged");  // "invalid ONVIF port value, defaulting to 80"
        QTest::newRow("port as text") << R"({"host":" cam ","port":" 8080 "})" << "new cam|8080||" << false;
        // Text that is not wholly a number is rejected rather than read up to the first letter.
        // The default happens to equal the leading digits here, so the log entry is what shows the
        // difference.
        QTest::newRow("port not a number") << R"({"host":"cam","port":"80a"})" << "new cam|80||" << true;
        QTest::newRow("port missing") << R"({"host":"cam"})" << "new cam|80||" << false;
        QTest::newRow("port 0 passed on") << R"({"host":"cam","port":0})" << "new cam|0||" << false;
        // The fraction is cut off, not rounded, which would give 8081.
        QTest::newRow("fractional port") << R"({"host":"cam","port":8080.7})" << "new cam|8080||" << false;
        // A port that is present without a value counts as invalid and is logged, while a port
        // that is absent takes the same default silently.
        QTest::newRow("port of no value") << R"({"host":"cam","port":null})" << "new cam|80||" << true;
        QTest::newRow("port a list") << R"({"host":"cam","port":[1]})" << "new cam|80||" << true;
        QTest::newRow("blanks kept in the credentials")
            << R"({"host":"cam","username":" u ","password":" p "})" << "new cam|80| u | p " << false;
        QTest::newRow("credentials of no value") << R"({"host":"cam","username":null,"password":""})" << "new cam|80||"
                                                 << false;
        QTest::newRow("host as a number") << R"({"host":10})" << "new 10|80||" << false;
    }

    void workerReadsTheOnvifSettings()
    {
        QFETCH(QString, onvif);
        QFETCH(QString, backend);
        QFETCH(bool, logged);
        support::LogCapture capture;
        auto script = std::make_shared<Script>();
        PtzWorker worker(scripted(script));
        EventLog log;
        log.attach(&worker);
        worker.configure(json(R"({"backend":"onvif","onvif":)" + onvif + '}'));
        worker.connect_backend();
        // value(0) yields an empty string if no backend was made, so the comparison fails cleanly
        // instead of reading past the end of the list.
        QCOMPARE(script->calls.value(0), backend);
        // Takes the host and port back out of the expected entry: "new cam|8080||" gives "cam" and
        // "8080". The status must show the same values that the backend received.
        const QString host = backend.section(' ', 1).section('|', 0, 0);
        const QString port = backend.section('|', 1, 1);
        QVERIFY(log.events.contains(QStringLiteral("status:Connected to ONVIF camera %1:%2.").arg(host, port)));
        const auto records = capture.debug_records(video::PTZ_LOGGER_NAME);
        QCOMPARE(records.size(), std::size_t(logged ? 1 : 0));
        if (logged) {
            QCOMPARE(records.front().message, QStringLiteral("invalid ONVIF port value, defaulting to 80"));
            QVERIFY(records.front().error.has_value());
        }
    }

    void workerTurnsEveryFailureIntoAStatus_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("kind");  // 0: PtzBackendError, 1: another error, 2: not an exception
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("status");
        // A PtzBackendError carries text meant for the user and is shown as it is, even when
        // empty. At connect, other errors get a prefix, and something that is not an exception
        // leaves nothing after that prefix.
        QTest::newRow("backend error at connect") << "connect" << 0 << "Camera says no." << "Camera says no.";
        QTest::newRow("empty backend error at connect") << "connect" << 0 << "" << "";
        QTest::newRow("other error at connect") << "connect" << 1 << "boom" << "PTZ connect failed: boom";
        QTest::newRow("other error without text") << "connect" << 1 << "" << "PTZ connect failed: ";
        QTest::newRow("no exception at connect") << "connect" << 2 << "" << "PTZ connect failed: ";
        // Outside connect there is no prefix, so "odd" arrives bare. Where there is no text, an
        // empty status is still expected.
        QTest::newRow("other error in a move") << "move" << 1 << "odd" << "odd";
        QTest::newRow("empty error in a stop") << "stop" << 0 << "" << "";
        QTest::newRow("not an exception in a recall") << "goto" << 2 << "" << "";
    }

    void workerTurnsEveryFailureIntoAStatus()
    {
        QFETCH(QString, call);
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(QString, status);
        auto script = std::make_shared<Script>();
        const std::string what = text.toStdString();
        script->failures[call] = [kind, what] {
            if (kind == 0)
                throw PtzBackendError(what);
            if (kind == 1)
                throw std::runtime_error(what);
            // An int does not derive from std::exception, so only a catch-all handler in the
            // worker can stop it.
            throw 42;
        };
        PtzWorker worker(scripted(script));
        EventLog log;
        log.attach(&worker);
        worker.configure(json(R"({"backend":"onvif","onvif":{"host":"cam"}})"));
        worker.connect_backend();
        if (call == "connect") {
            // mid(1) skips the answer to configure. The rest is the dropped earlier state followed
            // by the failed attempt, with no preset list after it.
            QCOMPARE(log.events.mid(1), QStringList({"connected:false", "presets:[]", "connected:false", "status:" + status}));
            QCOMPARE(script->calls, QStringList({"new cam|80||", "connect"}));  // a failed backend is not disconnected
            return;
        }
        // For the other calls the connect above succeeded. Its answers are cleared so that the
        // failing request must account for exactly one entry.
        log.events.clear();
        if (call == "move")
            worker.continuous_move(0.5, 0, 0);
        else if (call == "stop")
            worker.stop();
        else
            worker.goto_preset(QStringLiteral("1"));
        QCOMPARE(log.events, QStringList({"status:" + status}));
        worker.refresh_presets();  // still connected
        QCOMPARE(log.events.last(), QStringLiteral("status:Loaded 1 camera preset(s)."));
    }

    void workerPassesRequestsOnAsAsked()
    {
        auto script = std::make_shared<Script>();
        script->presets.clear();
        support::LogCapture capture;
        PtzWorker worker(scripted(script));
        EventLog log;
        log.attach(&worker);
        worker.configure(json(R"({"backend":"onvif","onvif":{"host":"cam"}})"));
        worker.connect_backend();
        // The five entries skipped are the configure status, the two for dropping the earlier
        // state, "connected:true" and the connected text. An empty camera list is still announced
        // and counted.
        QCOMPARE(log.events.mid(5), QStringList({"presets:[]", "status:Loaded 0 camera preset(s)."}));
        // Values beyond 1 and a NaN reach the backend unchanged, so the worker itself neither
        // limits nor rejects speeds.
        worker.continuous_move(5.0, -3.0, std::numeric_limits<double>::quiet_NaN());
        // The token reaches the backend only if overwriting is asked for and something is left
        // after trimming: "7" without overwriting and "  " with it both give none, and " 7 " with
        // it gives "7".
        worker.store_preset(QStringLiteral("A"), QStringLiteral("7"), false);
        worker.store_preset(QStringLiteral("B"), QStringLiteral("  "), true);
        worker.store_preset(QStringLiteral("C"), QStringLiteral(" 7 "), true);
        // The script returns an empty token, for which the status shows "ok" in its place.
        QVERIFY(log.events.contains("status:Stored preset 'A' (ok)."));
        // A backend that throws while disconnecting must not change the answers. The error goes to
        // the debug log only, which the last lines check.
        script->failures["disconnect"] = [] { throw std::runtime_error("gone"); };
        log.events.clear();
        worker.disconnect_backend();
        QCOMPARE(log.events, QStringList({"connected:false", "presets:[]", "status:PTZ disconnected."}));
        worker.stop();  // the backend was forgotten all the same
        // mid(2) skips the creation and the connect. Each "set" is followed by the listing that
        // refreshes the presets, and nothing follows "disconnect", so the later stop did not reach
        // the old backend.
        QCOMPARE(script->calls.mid(2),
                 QStringList({"presets", "move 5 -3 nan", "set A|(none)", "presets", "set B|(none)", "presets", "set C|7",
                              "presets", "disconnect"}));
        const auto records = capture.debug_records(video::PTZ_LOGGER_NAME);
        QCOMPARE(records.size(), std::size_t(1));
        QCOMPARE(records.front().message, QStringLiteral("backend.disconnect failed"));
        QCOMPARE(records.front().error->message, QStringLiteral("gone"));
    }

    // --- The controller ----------------------------------------------------------

    void requestsAreQueuedAndAnsweredInOrder()
    {
        PtzController controller;
        EventLog log;
        log.attach(&controller);
        // Connecting begins with this operation, so stalling it holds the worker inside connect
        // while the later requests pile up behind it.
        camera->set_reply(QStringLiteral("GetCapabilities"), OnvifReply::Stall);
        core::Value cfg = json(camera_config());
        log.call([&] { controller.configure(cfg); });
        cfg["onvif"]["host"] = "192.0.2.1";  // the worker has its own copy
        log.call([&] { controller.connect_backend(); });
        QTRY_COMPARE(camera->stalled_connections(), 1);
        // The camera is silent; every call still returns at once.
        log.call([&] { controller.continuous_move(0.5, 0.0, 0.0); });
        log.call([&] { controller.stop(); });
        log.call([&] { controller.refresh_presets(); });
        log.call([&] { controller.goto_preset(QStringLiteral("2")); });
        log.call([&] { controller.store_preset(QStringLiteral("Wide")); });
        log.call([&] { controller.disconnect_backend(); });
        // No other operation has arrived, so the remaining requests are waiting in the queue and
        // are not sent alongside the stalled one.
        QCOMPARE(camera->operations(), QStringList{"GetCapabilities"});

        camera->release_stalled();
        const QString loaded3 = R"(presets:[{"token":"1","name":"Home"},{"token":"2","name":"Stage left"},)"
                                R"({"token":"p1","name":"Wide"}])";
        // The successful move and stop add nothing here. After the full connect come the two
        // listing entries for the refresh, then the recall, the store with its new listing, and
        // the disconnect.
        QStringList expected{"status:ONVIF configured. Click Connect."};
        expected << connect_answers() << connect_answers().mid(4) << "status:Recalled preset 2."
                 << "status:Stored preset 'Wide' (p1)." << loaded3 << "status:Loaded 3 camera preset(s)."
                 << "connected:false" << "presets:[]" << "status:PTZ disconnected.";
        QTRY_COMPARE(log.events, expected);
        QVERIFY(!log.answered_inside_call);
        QVERIFY(!log.answered_off_thread);
        // GetPresets appears three times: for the connect, the refresh and the store. The one Stop
        // belongs to the explicit stop(), as the disconnect at the end adds no operation.
        QCOMPARE(camera->operations(), QStringList({"GetCapabilities", "GetProfiles", "GetPresets", "ContinuousMove", "Stop",
                                                    "GetPresets", "GotoPreset", "SetPreset", "GetPresets"}));
        controller.close();
    }

    void configureTakesMapsOnly()
    {
        PtzController controller;
        EventLog log;
        log.attach(&controller);
        // The list is refused by an exception in the caller, before anything is queued: the log
        // below holds only the answers to the second configure.
        QVERIFY_THROWS_EXCEPTION(core::InvalidValueError, controller.configure(json("[1]")));
        controller.configure(core::Value());
        QTRY_COMPARE(log.events, DISABLED);
        controller.close();
    }

    void closeEndsAStalledRequestAndStopsTheCamera_data()
    {
        QTest::addColumn<QString>("stalled");  // empty: every operation
        QTest::addColumn<unsigned long>("bound");
        // The bounds differ because a stalled move is given up within the first wait, while a Stop
        // that gets no answer either may use the grace period as well.
        QTest::newRow("the move stalls") << "ContinuousMove" << PtzController::CLOSE_WAIT_MS;
        QTest::newRow("the stop stalls too") << "" << PtzController::CLOSE_WAIT_MS + PtzController::CLOSE_GRACE_MS;
    }

    void closeEndsAStalledRequestAndStopsTheCamera()
    {
        QFETCH(QString, stalled);
        QFETCH(unsigned long, bound);
        PtzController controller;
        QVERIFY(connect_and_move(controller));
        // Set only once the camera is moving, since the row that stalls everything would otherwise
        // hold up the connect. The next move is the one that hangs.
        camera->set_reply(stalled, OnvifReply::Stall);
        controller.continuous_move(1.0, 0.0, 0.0);
        // Waits until the camera holds the move, so that close() meets a request in progress and
        // not one still in the queue.
        QTRY_COMPARE(camera->stalled_connections(), 1);

        QElapsedTimer timer;
        timer.start();
        controller.close();
        QVERIFY(timer.elapsed() < qint64(bound));
        QVERIFY(controller._thread->isFinished());
        // The Stop must reach the camera in both rows, even where the camera never answers it.
        QCOMPARE(camera->operations().last(), QStringLiteral("Stop"));
        QVERIFY(!camera->is_moving());
    }

    void aHostileReplyDoesNotOutliveClose()
    {
        // Once the client has read the reply it is inside the XML reader,
        // which a reply of one element with 150,000 attributes would keep
        // busy for many seconds.
        camera->set_reply(QStringLiteral("GetPresets"), OnvifReply::ManyAttributes);
        auto controller = std::make_unique<PtzController>();
        std::mutex mutex;
        QStringList statuses;
        connect(controller->_worker, &PtzWorker::status, controller->_worker,
                [&](const QString& text) {
                    std::lock_guard guard(mutex);
                    statuses << text;
                },
                Qt::DirectConnection);
        controller->configure(json(camera_config()));
        controller->connect_backend();
        QTRY_VERIFY_WITH_TIMEOUT(camera->replies_taken().contains(QStringLiteral("GetPresets")), 10000);

        QElapsedTimer timer;
        timer.start();
        controller->close();
        const qint64 closed_ms = timer.elapsed();
        controller.reset();
        const qint64 destroyed_ms = timer.elapsed();
        QVERIFY2(closed_ms <= qint64(PtzController::CLOSE_WAIT_MS + PtzController::CLOSE_GRACE_MS),
                 qPrintable(QStringLiteral("close() took %1 ms").arg(closed_ms)));
        QVERIFY2(destroyed_ms <= 2500, qPrintable(QStringLiteral("close() and destruction took %1 ms").arg(destroyed_ms)));

        // The listing ends with an error, before or after the disconnect
        // request of close().
        std::lock_guard guard(mutex);
        const QString prefix = QStringLiteral("ONVIF preset list failed: ");
        const QStringList failures = statuses.filter(QRegularExpression('^' + QRegularExpression::escape(prefix)));
        QVERIFY2(failures.size() == 1, qPrintable(statuses.join(" | ")));
        const QString error = failures.front().mid(prefix.size());
        QVERIFY2(error == QLatin1String("the request was interrupted") || error.startsWith("unreadable SOAP reply ("),
                 qPrintable(error));
    }

    void aLargeReplyToTheLastStopDoesNotHoldClose()
    {
        // Text and processing instructions, which no markup bound sees:
        // reading all of it would keep the PTZ thread busy long after the
        // camera has answered.
        const QByteArray head = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
                                "<s:Body><StopResponse xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">";
        const QByteArray tail = "</StopResponse></s:Body></s:Envelope>";
        const qsizetype filler = (16 * 1024 * 1024 - head.size() - tail.size()) / 6;
        camera->set_custom_reply(QStringLiteral("Stop"), 200, head + QByteArray("x<?p?>").repeated(filler) + tail);
        support::LogCapture capture;
        auto controller = std::make_unique<PtzController>();
        QVERIFY(connect_and_move(*controller));

        QElapsedTimer timer;
        timer.start();
        controller->close();
        const qint64 closed_ms = timer.elapsed();
        QVERIFY(controller->_thread->isFinished());
        controller.reset();
        const qint64 destroyed_ms = timer.elapsed();
        QVERIFY2(closed_ms < qint64(PtzController::CLOSE_WAIT_MS), qPrintable(QStringLiteral("close() took %1 ms").arg(closed_ms)));
        QVERIFY2(destroyed_ms <= 2500, qPrintable(QStringLiteral("close() and destruction took %1 ms").arg(destroyed_ms)));

        // The Stop went out, and its reply was given up, which is only logged.
        QCOMPARE(camera->operations().last(), QStringLiteral("Stop"));
        QVERIFY(!camera->replies_taken().contains(QStringLiteral("Stop")));
        const auto records = capture.debug_records(video::PTZ_LOGGER_NAME);
        QCOMPARE(records.size(), std::size_t(1));
        QCOMPARE(records.front().message, QStringLiteral("backend.disconnect failed"));
        QCOMPARE(records.front().error->message, QStringLiteral("ONVIF stop failed: the camera's reply is too large"));
    }

    void closeOnceAndNothingAfter()
    {
        PtzController controller;
        EventLog log;
        log.attach(&controller);
        QVERIFY(connect_and_move(controller));
        // Counts how often closing asks the worker to disconnect. It must stay at one through a
        // second close() and the quit signal.
        QSignalSpy disconnect_requests(&controller, &PtzController::_disconnect_req);
        controller.close();
        QVERIFY(controller._thread->isFinished());
        QCOMPARE(disconnect_requests.size(), 1);
        controller.close();
        // aboutToQuit is a private signal that cannot be emitted from here, so it is invoked by
        // name. This runs the connected slots without ending the test program.
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit");
        QCOMPARE(disconnect_requests.size(), 1);
        QCOMPARE(camera->outlines(QStringLiteral("Stop")).size(), 1);

        // Requests after close reach no one.
        QCoreApplication::processEvents();
        // Taken after the event loop has run, so that answers left over from close() are already
        // in the log and cannot be mistaken for answers to the requests below.
        const QStringList before = log.events;
        const int requests = int(camera->requests().size());
        controller.refresh_presets();
        controller.connect_backend();
        QCoreApplication::processEvents();
        QCOMPARE(log.events, before);
        QCOMPARE(int(camera->requests().size()), requests);
    }

    void quittingOrDestroyingCloses()
    {
        auto controller = std::make_unique<PtzController>();
        QVERIFY(connect_and_move(*controller));
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit");
        QVERIFY(controller->_thread->isFinished());
        QVERIFY(!camera->is_moving());

        // The camera has stopped by now, so seeing it move again proves that the second controller
        // did it. This one is destroyed without close(), and only the camera can be asked
        // afterwards, as the controller is gone.
        controller = std::make_unique<PtzController>();
        QVERIFY(connect_and_move(*controller));
        controller.reset();
        QVERIFY(!camera->is_moving());
    }
};

// Supplies a QCoreApplication without a GUI, which the event loop and the quit signal above need.
QTEST_GUILESS_MAIN(TstPtzController)
#include "tst_ptz_controller.moc"
