/*
 * Runs OnvifBackend against a fake ONVIF camera and checks both ends: what the backend returns or
 * throws, and which requests the camera recorded. Qt Test calls init before each test function,
 * and before each row of its _data table, so no row sees the camera settings or requests of
 * another. A test sets the camera up first, then builds a backend from the camera's host and port,
 * connects it and calls one or more operations. Failures are turned into text by failure_of, so
 * success and failure are compared in the same way. The loggers are the exception to the fresh
 * start: they outlive a test, so a test that changes them has to put them back.
 */
#include <QtTest>
#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <cmath>
#include <limits>
#include <memory>

#include "core/log_config.h"
#include "core/value_rules.h"
#include "support/fake_onvif_camera.h"
#include "support/log_capture.h"
#include "video/ptz_backends.h"

using support::FakeOnvifCamera;
using support::OnvifPresetEntry;
using support::OnvifProfileEntry;
using support::OnvifReply;
using video::OnvifBackend;
using video::PtzBackendError;
using video::PtzPreset;
using core::logging::Level;
using core::logging::Logger;

// QTest::addColumn and QFETCH carry table values through the meta-type system, which needs these
// declarations for the vector and optional types used as columns.
Q_DECLARE_METATYPE(std::vector<OnvifProfileEntry>)
Q_DECLARE_METATYPE(std::vector<OnvifPresetEntry>)
Q_DECLARE_METATYPE(std::vector<PtzPreset>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// NaN compares unequal to everything, itself included, so the tests below feed it in as a speed
// and compare the number or text that comes out.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// The message of the PtzBackendError that call throws, "(no error)", or
// the kind of another error.
QString failure_of(const std::function<void()>& call)
{
    // The specific handler stands before the general one because the first match wins. An
    // unexpected kind of exception becomes a fixed text, so a comparison with a backend message
    // fails visibly instead of ending the test. Exceptions not derived from std::exception pass
    // through.
    try {
        call();
    } catch (const PtzBackendError& error) {
        return QString::fromUtf8(error.what());
    } catch (const std::exception&) {
        return QStringLiteral("(another error)");
    }
    return QStringLiteral("(no error)");
}

// An attempt that succeeds by returning a non-empty client. The factory inside would give a null
// camera, which does not matter here because the tests look at whether a client was found and
// never ask it for a camera.
video::detail::LocationAttempt found()
{
    return [] { return video::OnvifCameraClient([](const QString&, std::int64_t, const QString&, const QString&) {
                    return std::unique_ptr<video::onvif_soap::OnvifCamera>();
                }); };
}

// An attempt that throws text, counting its calls if calls is given. The lambda keeps the bare
// pointers, so the text and the counter must outlive it; string literals and a local of the
// calling test do.
video::detail::LocationAttempt failing(const char* text, int* calls = nullptr)
{
    return [text, calls]() -> video::OnvifCameraClient {
        if (calls)
            ++*calls;
        throw std::runtime_error(text);
    };
}

}  // namespace

// Holds the one piece of shared state, the camera of the current test. Backends are locals of the
// test functions and are therefore destroyed before cleanup takes the camera away.
class TstPtzBackends : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeOnvifCamera> camera;

    // Builds a backend without connecting it. The camera must already be running, since its port
    // is read here. The default credentials match those set in init, so a test overrides them to
    // be refused or after changing the camera's own.
    std::unique_ptr<OnvifBackend> backend(const QString& user = QStringLiteral("admin"),
                                          const QString& password = QStringLiteral("secret"))
    {
        return std::make_unique<OnvifBackend>(camera->host(), camera->port(), user, password);
    }

    // Clears the request record after connecting, so the GetCapabilities and GetProfiles of the
    // connection do not show up in a test that compares complete request lists.
    std::unique_ptr<OnvifBackend> connected_backend()
    {
        std::unique_ptr<OnvifBackend> b = backend();
        b->connect();
        camera->clear_requests();
        return b;
    }

private slots:
    void init()
    {
        // A new camera drops the profiles, presets, replies and requests of the previous run.
        // Credentials are set before the start, and a failed start fails the test here with the
        // camera's own reason.
        camera = std::make_unique<FakeOnvifCamera>();
        camera->set_credentials(QStringLiteral("admin"), QStringLiteral("secret"));
        QVERIFY2(camera->start(), qPrintable(camera->last_error()));
    }

    void cleanup() { camera.reset(); }

    // --- The unit's load ---------------------------------------------------------

    void theBuiltInClientIsLocated()
    {
        // The pair holds the client and the failure detail. A successful location leaves the
        // detail empty, and the two accessors checked below must agree with it.
        const auto [client, detail] = video::_load_onvif_camera();
        QVERIFY(client.has_value());
        QVERIFY(detail.isEmpty());
        QVERIFY(video::onvif_camera_client().has_value());
        QVERIFY(video::onvif_import_error().isEmpty());
    }

    void locationTriesTwoWays()
    {
        // The counter shows that the second way is not even tried once the first has succeeded.
        int second_calls = 0;
        auto result = video::detail::locate_onvif_camera(found(), failing("unused", &second_calls));
        QVERIFY(result.first.has_value());
        QVERIFY(result.second.isEmpty());
        QCOMPARE(second_calls, 0);

        // When the fallback succeeds, the first failure is dropped and the detail stays empty.
        result = video::detail::locate_onvif_camera(failing("no such component"), found());
        QVERIFY(result.first.has_value());
        QVERIFY(result.second.isEmpty());

        // When both fail, the detail lists them in the order tried, each as a description, an
        // arrow and the exception's text, joined by a semicolon.
        result = video::detail::locate_onvif_camera(failing("no such component"), failing("no client unit"));
        QVERIFY(!result.first.has_value());
        QCOMPARE(result.second, QStringLiteral("camera class from the ONVIF client component -> no such component; "
                                               "camera class from the ONVIF client component's client unit -> no client unit"));

        // An empty client counts as a failure although nothing was thrown, and gets a reason of
        // its own. An exception with an empty text still keeps its entry, which then ends right
        // after the arrow.
        result = video::detail::locate_onvif_camera([] { return video::OnvifCameraClient(); }, failing(""));
        QCOMPARE(result.second, QStringLiteral("camera class from the ONVIF client component -> no camera client offered; "
                                               "camera class from the ONVIF client component's client unit -> "));
    }

    void anUnlocatedClientIsReportedFirst()
    {
        // The named object keeps the replaced location in force until the end of the test; a
        // temporary would be gone before connect runs.
        const video::detail::ScopedOnvifLocation missing(std::nullopt, QStringLiteral("first -> a; second -> b"));
        // Blank host and port 0 would each fail the settings check too, so the message below
        // proves that the missing client is reported before the settings are looked at.
        OnvifBackend unusable(QStringLiteral(""), 0);
        QCOMPARE(failure_of([&] { unusable.connect(); }),
                 "ONVIF backend unavailable. first -> a; second -> b. Install the ONVIF client component for this "
                 "program (" + QCoreApplication::applicationFilePath() + ") and update the installation");
    }

    void soapClientRecordsNeverReachTheSessionLog()
    {
        core::log_config::setup_logging(true);
        support::LogCapture capture;
        for (const QString& name : video::soap_client_loggers()) {
            QCOMPARE(Logger::get(name).level(), std::optional<Level>(Level::Warning));
            QVERIFY(!Logger::get(name).propagate());
        }
        // These three records test different barriers. The info record is below the Warning level.
        // The warning and the error pass that level, so they stay out because their loggers do not
        // propagate; the child's record climbs to the XML logger and stops there.
        Logger::get(video::onvif_soap::TRANSPORTS_LOGGER_NAME).info(QStringLiteral("transport info"));
        Logger::get(video::onvif_http::LOGGER_NAME).warning(QStringLiteral("http warning"));
        Logger::get(video::onvif_soap::XML_LOGGER_NAME + QStringLiteral(".child")).error(QStringLiteral("xml error"));
        // A real session follows the hand-made records, so whatever the client writes by itself
        // while connecting, listing and disconnecting is covered as well.
        const std::unique_ptr<OnvifBackend> b = backend();
        b->connect();
        b->get_presets();
        b->disconnect();
        Logger::get(QStringLiteral("video.ptz_controller")).info(QStringLiteral("module info"));

        // The one ordinary module record must arrive, which shows that the capture and the file
        // work and that the missing SOAP records are not just the result of dead logging.
        QCOMPARE(capture.messages(), std::vector<QString>{QStringLiteral("module info")});
        QFile file(*core::log_config::get_log_file());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray log = file.readAll();
        QVERIFY(log.contains("module info"));
        QVERIFY(!log.contains("transport") && !log.contains("http warning") && !log.contains("xml error"));
    }

    void thePasswordIsNeverLogged()
    {
        // Every record the SOAP client writes, at any level.
        auto handler = std::make_shared<core::logging::MemoryHandler>();
        // The handler is attached to each client logger directly, because records that do not
        // propagate would never reach a handler further up. Debug level lets the most detailed
        // records through.
        for (const QString& name : video::soap_client_loggers()) {
            Logger::get(name).set_level(Level::Debug);
            Logger::get(name).add_handler(handler);
        }
        camera->set_credentials(QStringLiteral("admin"), QStringLiteral("pw-Zq81"));
        const std::unique_ptr<OnvifBackend> b = backend(QStringLiteral("admin"), QStringLiteral("pw-Zq81"));
        b->connect();
        b->continuous_move(0.5, 0.0, 0.0);
        b->disconnect();
        // The wrong password contains the right one as its beginning, so the single search for
        // pw-Zq81 below finds a leak of either. This covers the refused login as well as the
        // accepted one.
        OnvifBackend refused(camera->host(), camera->port(), QStringLiteral("admin"), QStringLiteral("pw-Zq81x"));
        failure_of([&] { refused.connect(); });
        // The loggers are restored before the first QVERIFY, since a failing check returns from
        // the function at once and would leave the handler and the Debug level to later tests.
        for (const QString& name : video::soap_client_loggers()) {
            Logger::get(name).remove_handler(handler);
            Logger::get(name).set_level(Level::Warning);
        }
        // Without a minimum number of lines the search below would also pass on an empty record.
        QVERIFY(handler->lines().size() >= 8);
        for (const QString& line : handler->lines())
            QVERIFY2(!line.contains(QStringLiteral("pw-Zq81")), qPrintable(line));
    }

    // --- Construction and connect ----------------------------------------------

    void constructionConvertsThePort_data()
    {
        // Ports are written as JSON so that a row can choose the type of the value: 8080.9 is a
        // number and is cut to 8080, while the quoted forms are text and must hold a whole
        // integer, with blanks or a sign allowed.
        QTest::addColumn<QString>("port_json");
        QTest::addColumn<std::optional<qint64>>("port");  // none: a conversion error
        QTest::newRow("integer") << "8080" << std::optional<qint64>(8080);
        QTest::newRow("decimal text with blanks") << "\" 8080 \"" << std::optional<qint64>(8080);
        QTest::newRow("signed text") << "\"+81\"" << std::optional<qint64>(81);
        QTest::newRow("fraction truncated") << "8080.9" << std::optional<qint64>(8080);
        QTest::newRow("negative fraction toward zero") << "-5.5" << std::optional<qint64>(-5);
        // Construction converts but does not check the range. 70000 is kept as it is and refused
        // later by connect.
        QTest::newRow("above the port range") << "70000" << std::optional<qint64>(70000);
        QTest::newRow("not a number") << "\"80a\"" << std::optional<qint64>();
        QTest::newRow("no value") << "null" << std::optional<qint64>();
    }

    void constructionConvertsThePort()
    {
        QFETCH(QString, port_json);
        QFETCH(std::optional<qint64>, port);
        const core::Value value = core::Value::parse(port_json.toStdString());
        if (!port) {
            QVERIFY_THROWS_EXCEPTION(core::InvalidValueError, OnvifBackend(QStringLiteral("cam"), value));
            return;
        }
        // The host loses its surrounding blanks, tabs included, while user name and password keep
        // theirs, because blanks can be a real part of a credential.
        const OnvifBackend b(QStringLiteral(" \tcam.local  "), value, QStringLiteral(" user "), QStringLiteral(" pw "));
        QCOMPARE(b.port(), std::int64_t(*port));
        QCOMPARE(b.host(), QStringLiteral("cam.local"));
        QCOMPARE(b.username(), QStringLiteral(" user "));
        QCOMPARE(b.password(), QStringLiteral(" pw "));
    }

    void settingsAreCheckedBeforeAnythingIsSent_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("failure");
        QTest::newRow("blank host") << " \t " << 80 << "ONVIF camera IP/host is required.";
        // Both settings are wrong here, and the host message wins, which fixes the order of the
        // two checks.
        QTest::newRow("blank host, port 0") << "" << 0 << "ONVIF camera IP/host is required.";
        QTest::newRow("port 0") << "127.0.0.1" << 0 << "ONVIF port must be > 0.";
        QTest::newRow("negative port") << "127.0.0.1" << -1 << "ONVIF port must be > 0.";
        // A port that is positive but too large passes the first port check and gets the wording
        // of a connection failure instead.
        QTest::newRow("beyond TCP") << "127.0.0.1" << 70000 << "ONVIF connection failed: port 70000 is outside 1-65535";
    }

    void settingsAreCheckedBeforeAnythingIsSent()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, failure);
        OnvifBackend b(host, port);
        QCOMPARE(failure_of([&] { b.connect(); }), failure);
        QVERIFY(camera->requests().empty());
    }

    void connectChoosesTheProfile_data()
    {
        QTest::addColumn<std::vector<OnvifProfileEntry>>("profiles");
        QTest::addColumn<QString>("outcome");  // the token, or the failure
        // The first profile with PTZ wins: A is passed over, B is taken and C is not considered.
        QTest::newRow("the one with PTZ") << std::vector<OnvifProfileEntry>{{"A", false}, {"B", true}, {"C", true}} << "B";
        QTest::newRow("none with PTZ: the first") << std::vector<OnvifProfileEntry>{{"A", false}, {"C", false}} << "A";
        QTest::newRow("token trimmed") << std::vector<OnvifProfileEntry>{{" X ", true}} << "X";
        // The choice is made before the token is looked at. The blank profile has PTZ and is
        // chosen, so connect fails rather than moving on to B, whose token is usable.
        QTest::newRow("chosen token blank")
            << std::vector<OnvifProfileEntry>{{"  ", true}, {"B", false}} << "ONVIF profile token not available.";
        QTest::newRow("chosen token missing")
            << std::vector<OnvifProfileEntry>{{std::nullopt, false}, {"B", false}} << "ONVIF profile token not available.";
        QTest::newRow("no profiles") << std::vector<OnvifProfileEntry>{} << "ONVIF camera returned no media profiles.";
    }

    void connectChoosesTheProfile()
    {
        QFETCH(std::vector<OnvifProfileEntry>, profiles);
        QFETCH(QString, outcome);
        camera->set_profiles(profiles);
        const std::unique_ptr<OnvifBackend> b = backend();
        const QString failure = failure_of([&] { b->connect(); });
        // One column serves both outcomes: the token is compared if connect succeeded, the failure
        // text if not.
        QCOMPARE(failure == QStringLiteral("(no error)") ? b->profile_token() : failure, outcome);
        // The failing rows must send the same two requests, so a bad profile list is neither asked
        // for again nor followed by another operation.
        QCOMPARE(camera->operations(), QStringList({"GetCapabilities", "GetProfiles"}));
    }

    void aNilConfigurationIsNoConfiguration()
    {
        // Profile A does carry a PTZConfiguration element, but xsi:nil marks it as having no
        // value. A check for the mere presence of the element would choose A instead of B.
        camera->set_custom_reply(
            QStringLiteral("GetProfiles"), 200,
            R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:trt="http://www.onvif.org/ver10/media/wsdl")"
            R"( xmlns:tt="http://www.onvif.org/ver10/schema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
            R"(<s:Body><trt:GetProfilesResponse><trt:Profiles token="A"><tt:PTZConfiguration xsi:nil="true"/></trt:Profiles>)"
            R"(<trt:Profiles token="B"><tt:PTZConfiguration token="P"/></trt:Profiles></trt:GetProfilesResponse></s:Body></s:Envelope>)");
        const std::unique_ptr<OnvifBackend> b = backend();
        b->connect();
        QCOMPARE(b->profile_token(), QStringLiteral("B"));
    }

    void connectFailuresNameTheirCause()
    {
        const std::unique_ptr<OnvifBackend> b = backend();
        // The second argument switches the PTZ service off, so connect fails although the camera
        // answers.
        camera->set_services(true, false);
        QCOMPARE(failure_of([&] { b->connect(); }), QStringLiteral("ONVIF connection failed: the camera reports no PTZ service"));
        camera->set_services(true, true);
        camera->set_reply(QStringLiteral("GetProfiles"), OnvifReply::ReceiverFault500);
        QCOMPARE(failure_of([&] { b->connect(); }), QStringLiteral("ONVIF connection failed: Action Failed (Receiver/Action)"));
        try {
            b->connect();
        } catch (const PtzBackendError& error) {
            try {
                // The backend's exception carries the SOAP error nested inside it.
                // rethrow_if_nested returns quietly when nothing is nested, so reaching the next
                // line means that the cause was lost.
                std::rethrow_if_nested(error);
                QFAIL("the SOAP client's error is not attached");
            } catch (const video::onvif_soap::SoapError& cause) {
                QCOMPARE(QString::fromUtf8(cause.what()), QStringLiteral("Action Failed (Receiver/Action)"));
            }
        }
        // The blanks around the user name are sent along, so this is a different user to the
        // camera and the login is refused.
        const std::unique_ptr<OnvifBackend> other = backend(QStringLiteral(" admin "));
        QCOMPARE(failure_of([&] { other->connect(); }),
                 QStringLiteral("ONVIF connection failed: Sender not Authorized (Sender/NotAuthorized)"));
    }

    void aFailedConnectKeepsTheEarlierConnection()
    {
        const std::unique_ptr<OnvifBackend> b = backend();
        b->connect();
        // A new profile list and a fault are set together: had the second connect cleared or
        // replaced the stored profile before failing, the token below would differ from Profile_1.
        camera->set_profiles({{QStringLiteral("Other"), true}});
        camera->set_reply(QStringLiteral("GetProfiles"), OnvifReply::SenderFault400);
        QVERIFY(failure_of([&] { b->connect(); }).startsWith("ONVIF connection failed: "));
        QCOMPARE(b->profile_token(), QStringLiteral("Profile_1"));
        camera->set_profiles({{QStringLiteral("Profile_1"), true}});
        camera->clear_requests();
        // The old connection must still work and not merely keep its token, so a Stop is sent over
        // it and counted at the camera.
        QCOMPARE(failure_of([&] { b->stop(); }), QStringLiteral("(no error)"));
        QCOMPARE(camera->outlines(QStringLiteral("Stop")).size(), 1);
    }

    void blanksInTheCredentialsArePassedOn()
    {
        camera->set_credentials(QStringLiteral(" admin "), QStringLiteral(" secret "));
        QCOMPARE(failure_of([&] { backend(QStringLiteral(" admin "), QStringLiteral(" secret "))->connect(); }),
                 QStringLiteral("(no error)"));
    }

    void userNamesAreSentAsTheyAre_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("writable");
        // XML 1.0 has no way to write these characters, not even as a character reference, so the
        // first three names must be refused instead of being altered.
        QTest::newRow("a control character") << QStringLiteral("us\x01er") << false;
        QTest::newRow("a lone surrogate") << QStringLiteral("us") + QChar(0xd800) + QStringLiteral("er") << false;
        QTest::newRow("a non-character") << QStringLiteral("us\ufffeer") << false;
        // The last character takes two UTF-16 units in a QString. It is a proper surrogate pair
        // and must not be mistaken for the lone surrogate above.
        QTest::newRow("accents and a character beyond 16 bits")
            << QString::fromUtf8("J\xc3\xbcrgen \xf0\x9f\x8e\xa5") << true;
    }

    void userNamesAreSentAsTheyAre()
    {
        QFETCH(QString, user);
        QFETCH(bool, writable);
        camera->set_credentials(user, QStringLiteral("secret"));
        QCOMPARE(failure_of([&] { backend(user)->connect(); }),
                 writable ? QStringLiteral("(no error)")
                          : QStringLiteral("ONVIF connection failed: the user name holds a character that XML cannot carry"));
        // An unwritable name is found before the first request goes out, so the camera sees
        // nothing at all; a writable name must have led to requests.
        QCOMPARE(camera->requests().empty(), !writable);
    }

    // --- Camera operations -----------------------------------------------------

    void operationsNeedAConnection()
    {
        const std::unique_ptr<OnvifBackend> b = backend();
        // Disconnecting without a connection is allowed and does nothing, unlike the operations
        // below.
        QCOMPARE(failure_of([&] { b->disconnect(); }), QStringLiteral("(no error)"));
        // The lambdas hold b by reference, so the same list serves before the first connect and
        // after the disconnect. The empty preset token and name would be errors too, so the
        // expected text shows that the connection is checked before the arguments.
        const std::vector<std::function<void()>> operations{
            [&] { b->continuous_move(0.0, 0.0, 0.0); }, [&] { b->stop(); }, [&] { b->get_presets(); },
            [&] { b->goto_preset(QString()); }, [&] { b->set_preset(QString()); }};
        for (const auto& operation : operations)
            QCOMPARE(failure_of(operation), QStringLiteral("PTZ backend is not connected."));
        b->connect();
        b->disconnect();
        QCOMPARE(b->profile_token(), QString());
        for (const auto& operation : operations)
            QCOMPARE(failure_of(operation), QStringLiteral("PTZ backend is not connected."));
        // The list holds the two requests of connect and nothing more: the refused operations sent
        // nothing, and neither did the disconnect, as no move was under way.
        QCOMPARE(camera->operations(), QStringList({"GetCapabilities", "GetProfiles"}));
    }

    void movesSendTheVelocity_data()
    {
        QTest::addColumn<double>("pan");
        QTest::addColumn<double>("tilt");
        QTest::addColumn<double>("zoom");
        QTest::addColumn<QString>("velocity");  // empty: nothing is sent
        // Pan and tilt travel as a pair, so one non-zero value sends both: 5.0 is limited to 1.0
        // and tilt goes along as 0.0. Zoom is a separate element and is left out when it is zero.
        QTest::newRow("pan clamped, tilt sent as zero") << 5.0 << 0.0 << 0.0 << "tt:PanTilt[x=1.0 y=0.0]";
        QTest::newRow("zoom alone") << 0.0 << 0.0 << -0.25 << "tt:Zoom[x=-0.25]";
        QTest::newRow("all three") << -3.0 << 0.1 << 0.3 << "tt:PanTilt[x=-1.0 y=0.1] tt:Zoom[x=0.3]";
        QTest::newRow("signed zero beside a speed") << 0.5 << -0.0 << 0.0 << "tt:PanTilt[x=0.5 y=-0.0]";
        QTest::newRow("shortest real forms") << 1e-05 << 0.0 << INF << "tt:PanTilt[x=1e-05 y=0.0] tt:Zoom[x=1.0]";
        // NaN becomes 0.0 before the decision what to send. Here tilt keeps the pair in the
        // request, while in the last row nothing but zeros is left and no request is made.
        QTest::newRow("NaN is no motion") << NaN << 0.5 << -INF << "tt:PanTilt[x=0.0 y=0.5] tt:Zoom[x=-1.0]";
        QTest::newRow("all zero") << 0.0 << 0.0 << 0.0 << "";
        QTest::newRow("negative zero") << -0.0 << 0.0 << 0.0 << "";
        QTest::newRow("NaN alone") << NaN << 0.0 << NaN << "";
    }

    void movesSendTheVelocity()
    {
        QFETCH(double, pan);
        QFETCH(double, tilt);
        QFETCH(double, zoom);
        QFETCH(QString, velocity);
        const std::unique_ptr<OnvifBackend> b = connected_backend();
        QCOMPARE(failure_of([&] { b->continuous_move(pan, tilt, zoom); }), QStringLiteral("(no error)"));
        const QStringList expected = velocity.isEmpty() ? QStringList()
                                                        : QStringList{R"(tptz:ContinuousMove(tptz:ProfileToken="Profile_1" )"
                                                                      "tptz:Velocity(" + velocity + "))"};
        // The operations list shows that a move without speed sends no request of any kind; the
        // outlines below compare the content of the one that is sent.
        QCOMPARE(camera->operations(), velocity.isEmpty() ? QStringList() : QStringList{"ContinuousMove"});
        QCOMPARE(camera->outlines(QStringLiteral("ContinuousMove")), expected);
    }

    void clampSpeed()
    {
        QCOMPARE(OnvifBackend::_clamp_speed(-3.0), -1.0);
        QCOMPARE(OnvifBackend::_clamp_speed(0.75), 0.75);
        QCOMPARE(OnvifBackend::_clamp_speed(INF), 1.0);
        QCOMPARE(OnvifBackend::_clamp_speed(-INF), -1.0);
        QCOMPARE(OnvifBackend::_clamp_speed(NaN), 0.0);
        // Zero and negative zero compare equal, so the sign bit has to be looked at. It matters
        // because it shows in the request, as y=-0.0 in the table above.
        QVERIFY(std::signbit(OnvifBackend::_clamp_speed(-0.0)));
    }

    void stopAndFailedRequests()
    {
        const std::unique_ptr<OnvifBackend> b = connected_backend();
        b->stop();
        QCOMPARE(camera->outlines(QStringLiteral("Stop")),
                 QStringList{R"(tptz:Stop(tptz:ProfileToken="Profile_1" tptz:PanTilt="true" tptz:Zoom="true"))"});
        // This one setting makes all five operations below fail. The camera's reason is the same
        // in each, and the prefix tells which operation it was.
        camera->set_reply(QString(), OnvifReply::ReceiverFault500);
        QCOMPARE(failure_of([&] { b->stop(); }), QStringLiteral("ONVIF stop failed: Action Failed (Receiver/Action)"));
        QCOMPARE(failure_of([&] { b->continuous_move(0.1, 0, 0); }), QStringLiteral("ONVIF move failed: Action Failed (Receiver/Action)"));
        QCOMPARE(failure_of([&] { b->get_presets(); }), QStringLiteral("ONVIF preset list failed: Action Failed (Receiver/Action)"));
        QCOMPARE(failure_of([&] { b->goto_preset("1"); }), QStringLiteral("ONVIF goto preset failed: Action Failed (Receiver/Action)"));
        QCOMPARE(failure_of([&] { b->set_preset("x"); }), QStringLiteral("ONVIF set preset failed: Action Failed (Receiver/Action)"));
        // A connection closed without a reply gives no fault to quote, so the text names the
        // network event under the same prefix.
        camera->set_reply(QString(), OnvifReply::CloseBeforeReply);
        QCOMPARE(failure_of([&] { b->stop(); }),
                 QStringLiteral("ONVIF stop failed: the camera closed the connection without replying"));
        // Failures change nothing: the next request goes to the same profile.
        camera->set_reply(QString(), OnvifReply::Normal);
        QCOMPARE(failure_of([&] { b->stop(); }), QStringLiteral("(no error)"));
    }

    void presetsAreListedInTheCameraOrder()
    {
        // Entries without a usable token are dropped, since they could not be recalled. A missing
        // or blank name becomes Preset plus the token, as in Preset 3. Tokens and names are
        // trimmed, and the repeated token 1 stays, so seven entries give five.
        camera->set_presets({{"1", "Home"}, {std::nullopt, "no token"}, {"  ", "blank token"}, {"3", std::nullopt},
                             {"4", "  "}, {" 5 ", " Wide "}, {"1", "Twin"}});
        const std::unique_ptr<OnvifBackend> b = connected_backend();
        const std::vector<PtzPreset> expected{
            {"1", "Home"}, {"3", "Preset 3"}, {"4", "Preset 4"}, {"5", "Wide"}, {"1", "Twin"}};
        QCOMPARE(b->get_presets(), expected);
        QCOMPARE(camera->outlines(QStringLiteral("GetPresets")),
                 QStringList{R"(tptz:GetPresets(tptz:ProfileToken="Profile_1"))"});
        camera->set_presets({});
        // A camera without presets is a normal answer and gives an empty list, not an error.
        QVERIFY(b->get_presets().empty());
        // The extra parentheses are needed because the preprocessor would take the commas inside
        // the braces for separators of macro arguments.
        QVERIFY((PtzPreset{"1", "Home"} == PtzPreset{"1", "Home"}));
        QVERIFY(!(PtzPreset{"1", "Home"} == PtzPreset{"1", "Away"}));
    }

    void gotoPreset()
    {
        const std::unique_ptr<OnvifBackend> b = connected_backend();
        // A token of blanks counts as missing and is refused before anything is sent.
        QCOMPARE(failure_of([&] { b->goto_preset(" \t"); }), QStringLiteral("Preset token is required."));
        QVERIFY(camera->requests().empty());
        b->goto_preset(QStringLiteral(" 2 "));
        QCOMPARE(camera->outlines(QStringLiteral("GotoPreset")),
                 QStringList{R"(tptz:GotoPreset(tptz:ProfileToken="Profile_1" tptz:PresetToken="2"))"});
        // The camera knows no preset 9. Its fault codes are appended from the outer to the inner
        // one, joined by slashes.
        QCOMPARE(failure_of([&] { b->goto_preset("9"); }),
                 QStringLiteral("ONVIF goto preset failed: The requested token does not exist. (Sender/InvalidArgVal/NoToken)"));
    }

    void setPreset_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<bool>("answers_token");
        QTest::addColumn<QString>("sent");  // after the profile token
        QTest::addColumn<QString>("result");
        QTest::newRow("new, name trimmed") << " Wide " << std::optional<QString>() << true
                                           << R"(tptz:PresetName="Wide")" << "p1";
        // A blank token must not be sent, so the camera stores a new preset and the result is the
        // p1 it assigns.
        QTest::newRow("blank token is no token") << "Wide" << std::optional<QString>("  ") << true
                                                 << R"(tptz:PresetName="Wide")" << "p1";
        // If the reply holds no token, the caller gets back the one it gave, trimmed from " 2 " to
        // 2. Without a given token, as in the next row, the result is empty.
        QTest::newRow("overwrite, no answer: the given token") << "Wide" << std::optional<QString>(" 2 ") << false
                                                               << R"(tptz:PresetName="Wide" tptz:PresetToken="2")" << "2";
        QTest::newRow("new, no answer: empty") << "Wide" << std::optional<QString>() << false
                                               << R"(tptz:PresetName="Wide")" << "";
    }

    void setPreset()
    {
        QFETCH(QString, name);
        QFETCH(std::optional<QString>, token);
        QFETCH(bool, answers_token);
        QFETCH(QString, sent);
        QFETCH(QString, result);
        camera->set_answer_preset_token(answers_token);
        const std::unique_ptr<OnvifBackend> b = connected_backend();
        QCOMPARE(b->set_preset(name, token), result);
        QCOMPARE(camera->outlines(QStringLiteral("SetPreset")),
                 QStringList{R"(tptz:SetPreset(tptz:ProfileToken="Profile_1" )" + sent + ')'});
    }

    void setPresetEdges()
    {
        const std::unique_ptr<OnvifBackend> b = connected_backend();
        // The name is required even when a token already says which preset to overwrite.
        QCOMPARE(failure_of([&] { b->set_preset("  ", QStringLiteral("2")); }), QStringLiteral("Preset name is required."));
        QVERIFY(camera->requests().empty());
        // A token of blanks in the reply still counts as the reply.
        camera->set_custom_reply(QStringLiteral("SetPreset"), 200,
                                 "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Body>"
                                 "<SetPresetResponse xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">"
                                 "<PresetToken> </PresetToken></SetPresetResponse></Body></Envelope>");
        // The token in the reply is trimmed to nothing and returned as it is. The given 2 stands
        // in for a reply that lacks the token, not for one that holds a blank one.
        QCOMPARE(b->set_preset(QStringLiteral("Wide"), QStringLiteral("2")), QString());
    }

    // --- Disconnect --------------------------------------------------------------

    void disconnectStopsAMoveUnderWay()
    {
        std::unique_ptr<OnvifBackend> b = connected_backend();
        b->continuous_move(0.5, 0.0, 0.0);
        // The backend has to keep counting the move as under way here. If a zero move cleared that
        // state, the disconnect below would leave the camera turning.
        b->continuous_move(0.0, 0.0, 0.0);  // sends nothing; the camera moves on
        QVERIFY(camera->is_moving());
        b->disconnect();
        QVERIFY(!camera->is_moving());
        QCOMPARE(camera->operations(), QStringList({"ContinuousMove", "Stop"}));

        // Stopped already, or never moved: disconnect sends nothing.
        b = connected_backend();
        b->continuous_move(0.0, 0.3, 0.0);
        b->stop();
        b->disconnect();
        // The same backend is used again to show that no move is remembered across connections.
        // Going to a preset does not count as a move either, so the disconnect has nothing to
        // stop.
        b->connect();
        b->goto_preset(QStringLiteral("1"));
        camera->clear_requests();
        b->disconnect();
        QVERIFY(camera->requests().empty());
    }

    void theStopOnDisconnectOutlivesAnInterruption()
    {
        const std::unique_ptr<OnvifBackend> b = connected_backend();
        b->continuous_move(0.0, 0.0, 0.5);
        QString failure;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            // The thread interrupts itself because a request made before it runs has no effect.
            // The flag is therefore surely set when disconnect starts, and the Stop must go out
            // all the same.
            QThread::currentThread()->requestInterruption();
            failure = failure_of([&] { b->disconnect(); });
        }));
        thread->start();
        // The wait also makes it valid to read failure below, which the other thread has written.
        QVERIFY(thread->wait(5000));
        QCOMPARE(failure, QStringLiteral("(no error)"));
        QCOMPARE(camera->operations(), QStringList({"ContinuousMove", "Stop"}));
    }

    void aFailedStopStillDisconnects_data()
    {
        QTest::addColumn<bool>("stall");
        QTest::addColumn<QString>("failure");  // %1: the camera's port
        QTest::newRow("no reply") << true << "ONVIF stop failed: no reply from 127.0.0.1:%1 within 1 s";
        QTest::newRow("a reply larger than a parting Stop takes")
            << false << "ONVIF stop failed: the camera's reply is too large";
    }

    void aFailedStopStillDisconnects()
    {
        QFETCH(bool, stall);
        QFETCH(QString, failure);
        const std::unique_ptr<OnvifBackend> b = connected_backend();
        if (stall) {
            camera->set_reply(QStringLiteral("Stop"), OnvifReply::Stall);
        } else {
            const QByteArray head = "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Body>"
                                    "<StopResponse xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">";
            const QByteArray tail = "</StopResponse></Body></Envelope>";
            // The padding makes the body exactly one byte larger than the limit. It is blank space
            // inside the response element, so the XML stays well formed and size is the sole
            // reason to refuse it.
            const qsizetype padding = OnvifBackend::PARTING_STOP_LIMITS.max_body_bytes + 1 - head.size() - tail.size();
            camera->set_custom_reply(QStringLiteral("Stop"), 200, head + QByteArray(padding, ' ') + tail);
            // Only the Stop on the way out is held to a small reply.
            QCOMPARE(failure_of([&] { b->stop(); }), QStringLiteral("(no error)"));
        }
        // Disconnect sends a Stop when a move is under way, so without this move neither failure
        // would occur.
        b->continuous_move(0.5, 0.0, 0.0);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(failure_of([&] { b->disconnect(); }), failure.arg(camera->port()));
        // The parting Stop gives up after 1 s; the bound of 3 s leaves room for a slow machine and
        // still catches a wait with a longer timeout.
        QVERIFY(timer.elapsed() < 3000);
        // The failure was reported, yet the connection is gone: a failed Stop must not leave the
        // backend half connected.
        QCOMPARE(failure_of([&] { b->stop(); }), QStringLiteral("PTZ backend is not connected."));
    }
};

// The tests need an application object for the program path and Qt's event handling but no
// display. The moc output is included below because a class with Q_OBJECT is defined in this
// source file.
QTEST_GUILESS_MAIN(TstPtzBackends)
#include "tst_ptz_backends.moc"
