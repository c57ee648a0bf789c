// The client workspace: its page rule, the start-up update check, the main
// window's activation, the update centre and the shutdown order, on the real
// client window against the fake tracking server and a local HTTPS server.

#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>
#include <memory>
#include <system_error>

#include "client_app/session.h"
#include "core/update_manager.h"
#include "core/value_rules.h"
#include "remote/protocol.h"
#include "support/discovery_port.h"
#include "support/fake_tracking_server.h"
#include "support/https_manifest_server.h"
#include "support/qml_warnings.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/engine.h"
#include "ui/qml_shell/pages/update_center_host.h"
#include "ui/qml_shell/registry.h"

using ui::qml_shell::ClientWorkspace;
using ui::qml_shell::ClientWorkspaceBridge;

namespace {

// Release settings come from the environment for the workspace's one load.
class Environment {
public:
    // Keeps the pointer, not a copy of the text, so the name must outlive this object; the callers
    // here pass string literals.
    void set(const char* name, const QByteArray& value)
    {
        saved_.append(name);
        qputenv(name, value);
    }
    ~Environment()
    {
        // Unsets each name instead of putting an earlier value back, so the next test starts
        // without these settings. A name set twice is unset twice, which does no harm.
        for (const char* name : saved_)
            qunsetenv(name);
    }

private:
    QList<const char*> saved_;
};

// A message without a "type" falls back to an empty text value, so callers can compare the result
// without checking for the key first.
QString type_of(const core::Value& message)
{
    return core::text_form(message.value("type", core::Value("")));
}

}  // namespace

class TstClientWorkspace : public QObject {
    Q_OBJECT

    std::unique_ptr<support::FakeTrackingServer> server;

    // On return the connection is up but not yet authenticated: the server's reply is handled
    // later, in the event loop. Callers that need authentication or video must therefore wait with
    // QTRY_VERIFY or QTRY_COMPARE.
    void connect_to_server(ClientWorkspace& workspace)
    {
        auto* connection = workspace.connection_bridge();
        connection->setHost(server->host());
        connection->setOperatorName(QStringLiteral("Ana"));
        connection->connectToSystem();
    }

private slots:
    void initTestCase()
    {
        if (const QString why = support::why_no_scanner_binds(); !why.isEmpty())
            QSKIP(qPrintable(why));
        ui::qml_shell::registry::setup();
        support::trust_test_authority();
    }

    void init()
    {
        // A failed check here makes Qt Test skip the test function, so no test runs against a
        // server that did not start.
        server = std::make_unique<support::FakeTrackingServer>();
        QVERIFY2(server->start(), qPrintable(server->last_error()));
    }

    void cleanup() { server.reset(); }

    // Blanks around a name are cut off before it is compared and stored: " canvas\t" becomes
    // "canvas" with one signal. A name that is empty after that leaves "login" in place without a
    // signal. The "settings" row shows that names are not checked against a list of known pages.
    void pageNames_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("changes");
        QTest::newRow("canvas with blanks") << " canvas\t" << "canvas" << 1;
        QTest::newRow("empty") << "" << "login" << 0;
        QTest::newRow("blanks only") << "   " << "login" << 0;
        QTest::newRow("null") << QString() << "login" << 0;
        QTest::newRow("the current page") << "login" << "login" << 0;
        QTest::newRow("any other name") << "settings" << "settings" << 1;
    }

    void pageNames()
    {
        QFETCH(QString, page);
        QFETCH(QString, stored);
        QFETCH(int, changes);
        ClientWorkspaceBridge bridge;
        QCOMPARE(bridge.currentPage(), QStringLiteral("login"));
        QCOMPARE(bridge.appName(), QStringLiteral("Skelvardyn Client"));
        QCOMPARE(bridge.windowTitle(), QStringLiteral("Skelvardyn Client"));
        // Attached after the initial values are read, so the count covers only the one call to the
        // setter.
        QSignalSpy changed(&bridge, &ClientWorkspaceBridge::pageChanged);
        bridge.setCurrentPage(page);
        QCOMPARE(bridge.currentPage(), stored);
        QCOMPARE(changed.count(), changes);
    }

    void objectGraphAndContextProperties()
    {
        ClientWorkspace workspace(qApp);
        QCOMPARE(workspace.bridge()->currentPage(), QStringLiteral("login"));
        // The window exists only once build_engine() has loaded the document; until then callers
        // get null and raise_and_activate() must cope with it.
        QVERIFY(!workspace.window());
        workspace.raise_and_activate();  // nothing to raise yet
        // The parents decide who deletes what. The canvas bridge and the session hang below the
        // connection bridge and go with it; the other objects hang directly below the workspace.
        QCOMPARE(workspace.bridge()->parent(), &workspace);
        QCOMPARE(workspace.connection_bridge()->parent(), &workspace);
        QCOMPARE(workspace.update_manager()->parent(), &workspace);
        QCOMPARE(workspace.update_center()->parent(), &workspace);
        QCOMPARE(workspace.canvas_bridge()->parent(), workspace.connection_bridge());
        QCOMPARE(workspace.connection_bridge()->session()->parent(), workspace.connection_bridge());
        QCOMPARE(workspace.update_manager()->channel(), QStringLiteral("client"));

        auto* engine = workspace.build_engine();
        QVERIFY(engine);
        QQmlContext* context = engine->engine()->rootContext();
        // These names are the contract with the QML documents, and each must lead to the very
        // object the workspace owns. A missing name gives an invalid variant, which converts to a
        // null pointer and fails the comparison below.
        const QList<std::pair<const char*, QObject*>> expected = {
            {"registry", engine->bridge_registry()},
            {"uiTypography", ui::qml_shell::registry::typography_bridge()},
            {"clientWorkspaceBridge", workspace.bridge()},
            {"clientWorkspaceActions", &workspace},
            {"clientConnectionBridge", workspace.connection_bridge()},
            {"clientCanvasBridge", workspace.canvas_bridge()},
            {"updateManager", workspace.update_manager()},
        };
        for (const auto& [name, object] : expected)
            QCOMPARE(context->contextProperty(QString::fromLatin1(name)).value<QObject*>(), object);
        QVERIFY(qobject_cast<QQuickWindow*>(workspace.window()));
        QVERIFY(workspace.window()->isVisible());
        QCOMPARE(workspace.window()->title(), QStringLiteral("Skelvardyn Client"));
    }

    void raiseAndActivateShowsTheHiddenWindow()
    {
        ClientWorkspace workspace(qApp);
        workspace.build_engine();
        // build_engine() already leaves the window visible, so without hiding it first the check
        // below would prove nothing.
        workspace.window()->hide();
        workspace.raise_and_activate();
        QVERIFY(workspace.window()->isVisible());
    }

    void updateCentreOpensOverTheMainWindow()
    {
        ClientWorkspace workspace(qApp);
        workspace.build_engine();
        QQuickWindow* centre = workspace.update_center()->window();
        QVERIFY(centre);
        QVERIFY(!centre->isVisible());
        const QSize size = centre->size();
        // Moved off the screen's centre (the offscreen screen is smaller
        // than the main window), to where the update centre, centred on it,
        // fits on the screen.
        QWindow* main_window = workspace.window();
        const QRect area = main_window->screen()->availableGeometry();
        QRect moved = main_window->geometry();
        moved.moveCenter(area.center() + QPoint(-60, 40));
        main_window->setPosition(moved.topLeft());
        QMetaObject::invokeMethod(&workspace, "showUpdateCenter");
        QVERIFY(centre->isVisible());
        QCOMPARE(centre->transientParent(), main_window);
        QCOMPARE(centre->type(), Qt::Dialog);
        const QPoint off = centre->geometry().center() - main_window->geometry().center();
        QVERIFY2(off.manhattanLength() <= 1, qPrintable(QStringLiteral("%1,%2").arg(off.x()).arg(off.y())));
        QCOMPARE(centre->size(), size);
        QVERIFY(area.contains(centre->frameGeometry()));
    }

    // A control that cannot be used says so with the theme's disabled text
    // colour; the others keep the normal text colours.
    void unusableControlsLookDisabled()
    {
        ClientWorkspace workspace(qApp);
        workspace.build_engine();
        // Returns whether the text has the disabled colour, and warns when that disagrees with the
        // control's real state. The two flags being equal is the bad case: both true means an
        // enabled control looks disabled, both false means a disabled one looks normal.
        const auto looks_disabled = [&](const char* name) {
            auto* control = workspace.window()->findChild<QQuickItem*>(QString::fromLatin1(name));
            // QVERIFY returns without a value and so cannot be used in a lambda that returns bool;
            // qFatal ends the run instead of dereferencing null.
            if (!control)
                qFatal("no item %s", name);
            // A button draws its text in its content item; a text field is
            // its own text.
            QObject* text = control->property("contentItem").value<QObject*>();
            if (!text || !text->property("color").isValid())
                text = control;
            // A QColor made from a plain RGB number is opaque, so text with the same red, green
            // and blue but some transparency would not match.
            const bool disabled_colour = text->property("color").value<QColor>() == QColor(0x6b7280);
            if (disabled_colour == control->isEnabled())
                qWarning("%s: enabled %d, text %s", name, control->isEnabled(),
                         qPrintable(text->property("color").value<QColor>().name()));
            return disabled_colour;
        };
        // The two disconnect buttons differ on purpose before a connection exists: the one on the
        // canvas is usable, the one beside the login fields is not.
        const QList<const char*> usable_at_rest = {"hostField", "passwordField", "operatorField", "connectButton",
                                                   "updateCenterButton", "canvasDisconnectButton"};
        const QList<const char*> unusable_at_rest = {"disconnectButton", "trackerChooser", "freeMoveButton",
                                                     "riseResetButton"};
        for (const char* name : usable_at_rest)
            QVERIFY2(!looks_disabled(name), name);
        for (const char* name : unusable_at_rest)
            QVERIFY2(looks_disabled(name), name);

        connect_to_server(workspace);
        // The colours are read as soon as this holds, with no further wait, so they have to follow
        // the state at once. The login controls and the disconnect button swap roles here.
        QTRY_VERIFY(workspace.connection_bridge()->authenticated());
        for (const char* name : {"hostField", "passwordField", "operatorField", "connectButton"})
            QVERIFY2(looks_disabled(name), name);
        QVERIFY(!looks_disabled("disconnectButton"));
    }

    // The page follows authentication and reconnection, never construction.
    // Each page is recorded with the connection's state at the moment it was
    // set, and the test waits only for states that last until it acts: the
    // server acknowledges a hello only when told to. So neither the
    // reconnection's interval nor the machine's speed changes what it sees.
    void pageFollowsTheConnection()
    {
        server->set_hello_reply(support::HelloReply::Silent);
        ClientWorkspace workspace(qApp);
        auto* connection = workspace.connection_bridge();
        connection->set_intervals_for_testing(std::chrono::milliseconds(1000), std::chrono::milliseconds(50));
        workspace.build_engine();
        const auto state = [&] {
            if (connection->authenticated())
                return "authenticated";
            if (connection->reconnecting())
                return "reconnecting";
            return connection->connected() ? "connected" : "at rest";
        };
        QStringList pages;
        connect(workspace.bridge(), &ClientWorkspaceBridge::pageChanged, this, [&] {
            pages << workspace.bridge()->currentPage() + QStringLiteral(" while ") + QLatin1String(state());
        });

        connect_to_server(workspace);
        QVERIFY(connection->connected());
        QCOMPARE(workspace.bridge()->currentPage(), QStringLiteral("login"));
        QTRY_COMPARE(server->lines(1).size(), 2);  // the hello and the tracker-list request
        QVERIFY(server->send_ack());
        QTRY_COMPARE(workspace.bridge()->currentPage(), QStringLiteral("canvas"));

        // A lost connection keeps the canvas while reconnecting; the try's
        // connection is up but not yet authenticated, which is "login" for
        // that stretch, and authentication brings the canvas back.
        server->drop();
        QTRY_VERIFY(server->lines(2).size() == 2 && connection->connected());
        QCOMPARE(workspace.bridge()->currentPage(), QStringLiteral("login"));
        QVERIFY(server->send_ack());
        QTRY_COMPARE(workspace.bridge()->currentPage(), QStringLiteral("canvas"));

        connection->disconnectFromSystem();
        QCOMPARE(workspace.bridge()->currentPage(), QStringLiteral("login"));
        // The loss flips the page to "login" for a moment: authentication is
        // lost before the connection's loss starts the reconnection.
        QCOMPARE(pages, QStringList({"canvas while authenticated", "login while at rest",
                                     "canvas while reconnecting", "login while connected",
                                     "canvas while authenticated", "login while at rest"}));
    }

    // A manifest address known only through the API address still counts as a configured backend,
    // yet it does not start the automatic check. The middle row keeps these two conditions apart.
    void startupCheck_data()
    {
        QTest::addColumn<QByteArray>("automatic");
        QTest::addColumn<bool>("explicit_manifest");
        QTest::addColumn<bool>("checked");
        QTest::newRow("automatic, explicit manifest") << QByteArray("1") << true << true;
        QTest::newRow("automatic, manifest only from the API address") << QByteArray("1") << false << false;
        QTest::newRow("not automatic") << QByteArray("0") << true << false;
    }

    void startupCheck()
    {
        QFETCH(QByteArray, automatic);
        QFETCH(bool, explicit_manifest);
        QFETCH(bool, checked);
        support::HttpsManifestServer manifests;
        QVERIFY(manifests.listen());
        manifests.serve(QStringLiteral("/manifest.json"), support::HttpResponse::json(R"({"version":"1.0.0"})"));
        // Declared after the server and before the workspace. Locals are destroyed in reverse, so
        // the workspace goes first, then the settings, then the server it may still be asking. The
        // variables must be set before the workspace is constructed.
        Environment env;
        env.set("SKELVARDYN_AUTOMATIC_UPDATE_CHECKS", automatic);
        if (explicit_manifest)
            env.set("SKELVARDYN_UPDATE_MANIFEST_URL", manifests.url(QStringLiteral("/manifest.json")).toUtf8());

        ClientWorkspace workspace(qApp);
        QVERIFY(workspace.update_manager()->backendConfigured());
        // Attached after construction, so it counts only changes caused by building the engine or
        // by a check.
        QSignalSpy state(workspace.update_manager(), &core::UpdateManager::stateChanged);
        QElapsedTimer since_build;
        workspace.build_engine();
        // Started after build_engine() returns, so the time spent loading the documents does not
        // count towards the delay.
        since_build.start();
        if (checked) {
            // The limit has to cover the start-up delay plus a whole HTTPS exchange.
            QTRY_COMPARE_WITH_TIMEOUT(manifests.requests().size(), 1, 10000);
            QVERIFY(since_build.elapsed() >= ClientWorkspace::STARTUP_CHECK_DELAY_MS);
            // The server counts the request before the client has handled the answer, so the
            // status text is final only when the manager is no longer busy.
            QTRY_VERIFY(!workspace.update_manager()->busy());
            QCOMPARE(workspace.update_manager()->statusText(),
                     QStringLiteral("You are running the latest version available to this channel."));
        }
        // Nothing (more) comes after the delay has passed.
        QTest::qWait(ClientWorkspace::STARTUP_CHECK_DELAY_MS + 400 - int(since_build.elapsed()));
        QCOMPARE(manifests.requests().size(), checked ? 1 : 0);
        if (!checked)
            QCOMPARE(state.count(), 0);
    }

    // Quit: the canvas bridge withdraws the video subscription while the
    // connection is up, then the connection bridge ends it.
    void shutdownWithdrawsTheVideoBeforeDisconnecting()
    {
        ClientWorkspace workspace(qApp);
        workspace.build_engine();
        connect_to_server(workspace);
        QTRY_VERIFY(server->video_port() > 0);
        // Noted while the subscription is active, to compare with the port named in the
        // withdrawal.
        const int port = server->video_port();
        workspace.shutdown();
        // The client side is closed when shutdown() returns, but the server learns of it only
        // through the event loop. Waiting for that also lets the messages sent before the close
        // arrive before they are counted.
        QVERIFY(!workspace.connection_bridge()->connected());
        QTRY_VERIFY(!server->is_client_connected());
        QList<core::Value> subscriptions;
        for (const core::Value& m : server->messages())
            if (type_of(m) == QLatin1String("video_subscribe"))
                subscriptions << m;
        QCOMPARE(subscriptions.size(), 2);
        // The defaults are chosen to fail: a missing "enabled" reads as true and a missing
        // "udp_port" as 0, while the expected port is above 0.
        QCOMPARE(subscriptions.last().value("enabled", core::Value(true)), core::Value(false));
        QCOMPARE(core::to_integer(subscriptions.last().value("udp_port", core::Value(0))), std::int64_t(port));
        // Nothing may follow the withdrawal, so it has to be the last message the server received.
        QCOMPARE(type_of(server->messages().last()), QStringLiteral("video_subscribe"));
    }

    // The documents go before the objects they bind to: destroying a
    // connected workspace leaves no QML error behind.
    void destroyedWhileConnectedWithoutQmlErrors()
    {
        support::QmlWarnings warnings;
        {
            ClientWorkspace workspace(qApp);
            workspace.build_engine();
            connect_to_server(workspace);
            QTRY_VERIFY(server->video_port() > 0);
            server->send_video_frame(1, support::VideoSender::encode_jpeg(support::VideoSender::test_image(64, 36, 1)));
            QTRY_VERIFY(workspace.canvas_bridge()->hasFrame());
            workspace.showUpdateCenter();
        }
        QVERIFY2(warnings.seen().isEmpty(), qPrintable(warnings.seen().join('\n')));
    }

    // A discovery port that cannot be bound ends construction after the
    // update centre was loaded; its document still goes before the update
    // manager it binds to.
    void failedConstructionWithoutQmlErrors()
    {
        const support::DiscoveryPortHolder holder;
        if (holder.shared())
            QSKIP("Another program here holds the discovery port with address reuse, so a scanner binds beside it "
                  "and the port cannot be taken from one");
        QVERIFY2(holder.held(), qPrintable(holder.error()));
        support::QmlWarnings warnings;
        QVERIFY_THROWS_EXCEPTION(std::system_error, ClientWorkspace(qApp));
        QVERIFY2(warnings.seen().isEmpty(), qPrintable(warnings.seen().join('\n')));
    }
};

QTEST_MAIN(TstClientWorkspace)
#include "tst_client_workspace.moc"
