// The client end to end in one process: the test's application object
// exists first, then the entry wires everything and returns, and the test
// drives the real window against a fake tracking server on loopback.

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest>
#include <memory>

#include "core/log_config.h"
#include "core/single_instance.h"
#include "core/value_rules.h"
#include "main.h"
#include "support/discovery_port.h"
#include "support/quick_items.h"
#include "remote/discovery.h"
#include "remote/protocol.h"
#include "support/fake_tracking_server.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"

using support::FakeTrackingServer;

namespace {

// One flat colour fills the whole test frame, so any pixel inside the tile can be checked against
// it.
const QColor PICTURE(208, 40, 40);
const QString PASSWORD = QStringLiteral("stage-pw");
const QString OPERATOR = QStringLiteral("Ana");

// Compares channel by channel, because JPEG coding and scaling shift colours a little. Against a
// red of 208, a value of 190 passes with a difference of 18, and 180 fails with 28.
bool near(QColor a, QColor b, int tolerance = 24)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}


// A message without a type reads as empty text and so matches none of the types the tests ask for.
QString type_of(const core::Value& message)
{
    return core::text_form(message.value("type", core::Value("")));
}

}  // namespace

// The slots run in the order they are declared and share one server, one window and one login.
// Each starts from the page, selection and locks that the one before left behind, so a case can be
// neither moved nor run alone without rebuilding that state. Quitting comes last because it ends
// the workspace that all the others use.
class TstMain : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeTrackingServer> server;
    std::unique_ptr<remote::LanDiscoveryBroadcaster> advertiser;
    QTimer video_timer;
    QByteArray picture;
    // Raised before each send, so the first frame is number 1. It keeps counting across the
    // server's restart.
    std::uint32_t frame_id = 0;
    // Remembered at the start, so that quitting can be checked to have removed this very file.
    QString marker_path;

    // Asked for afresh on every use and never stored, since the workspace is destroyed when the
    // application quits.
    ui::qml_shell::ClientWorkspace* workspace() const { return client_main::workspace(); }
    QQuickWindow* window() const { return qobject_cast<QQuickWindow*>(workspace()->window()); }
    QObject* connection() const { return workspace()->connection_bridge(); }
    QObject* canvas() const { return workspace()->canvas_bridge(); }

    // Searches below the window's content item. A miss returns null after a warning that names the
    // item, so a failure further on can be traced to it.
    QQuickItem* item(const char* name) const
    {
        QQuickItem* found = support::find_item(window()->contentItem(), QString::fromLatin1(name));
        if (!found)
            qWarning("no item %s", name);
        return found;
    }
    // Scene coordinates are the window's own, which is what the simulated mouse events expect.
    QPoint centre_of(QQuickItem* it) const
    {
        return it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint();
    }
    void click(QQuickItem* it) { QTest::mouseClick(window(), Qt::LeftButton, {}, centre_of(it)); }
    // The click gives the field the focus; the key events go to the window, which passes them on
    // to the focused item. Each character must have a Latin-1 form to become a key press.
    void type_into(const char* field, const QString& text)
    {
        click(item(field));
        for (const QChar c : text)
            QTest::keyClick(window(), c.toLatin1());
    }
    QString page() const { return workspace()->bridge()->currentPage(); }

    // The state the server would send: two trackers, nobody's locks.
    void send_state(double ax = 0.25, double ay = 0.25)
    {
        // Positions are fractions of the picture, from 0 to 1. The last argument maps trackers to
        // their lock owners, and sending it empty lifts any lock set by an earlier message.
        server->send_message(remote::make_server_state_message(
            core::Value::array({"Spot A", "Spot B"}),
            core::Value::object({{"Spot A", {ax, ay}}, {"Spot B", {0.75, 0.75}}}),
            core::Value::object({{"Spot A", {255, 200, 0}}, {"Spot B", {0, 200, 255}}}),
            core::Value::object({{"Spot A", 0}, {"Spot B", 0}}), core::Value::object()));
    }

    // Keeps the server's order, on which the callers' first() and last() rely.
    QList<core::Value> messages_of(const QString& type, int connection = 0) const
    {
        QList<core::Value> out;
        for (const core::Value& m : server->messages(connection))
            if (type_of(m) == type)
                out << m;
        return out;
    }

    // The point of the tile at canvas coordinates, in window coordinates.
    QPoint canvas_point(double nx, double ny) const
    {
        // On a tile 640 wide, 0.25 lies 160 from its left edge. The result is rounded to whole
        // pixels, so positions that come back from a drag are compared with a tolerance.
        QQuickItem* tile = item("videoTile");
        return tile->mapToScene(QPointF(nx * tile->width(), ny * tile->height())).toPoint();
    }

private slots:
    // The server listens before it is advertised, and the video timer runs before the client
    // starts, so the client finds a complete stage whenever it looks.
    void initTestCase()
    {
        // A skip in this slot skips every test of the class, as none can run without discovery.
        if (const QString why = support::why_no_scanner_binds(); !why.isEmpty())
            QSKIP(qPrintable(why));
        server = std::make_unique<FakeTrackingServer>();
        server->set_password(PASSWORD);
        server->set_trackers({QStringLiteral("Spot A"), QStringLiteral("Spot B")});
        QVERIFY2(server->start(), qPrintable(server->last_error()));
        advertiser = std::make_unique<remote::LanDiscoveryBroadcaster>(
            remote::ServerAdvert(server->host(), QStringLiteral("Test Stage North Balcony")), 0.2, server->host(),
            QStringLiteral("127.0.0.1"));
        advertiser->start();

        QImage frame(640, 360, QImage::Format_RGB32);
        frame.fill(PICTURE);
        // Encoded once; each tick sends the same bytes under a new frame number.
        picture = support::VideoSender::encode_jpeg(frame, 90);
        // The server has a video port only while a client wants video, so ticks before the login,
        // during the restart and after the unsubscription send nothing.
        connect(&video_timer, &QTimer::timeout, this, [this] {
            if (server->video_port() > 0)
                server->send_video_frame(++frame_id, picture);
        });
        // 40 ms between frames makes about 25 a second.
        video_timer.start(40);

        // The application object exists before the entry runs: it wires
        // everything and returns without a loop of its own.
        client_main::main({QCoreApplication::applicationFilePath()});
        QVERIFY(workspace());
        QVERIFY(window());
        QVERIFY(window()->isVisible());
        // The offscreen screen is too small for the window's usual size, at
        // which these tests drive it.
        window()->resize(1280, 800);
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Skelvardyn Client"));
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Skelvardyn"));
        // The client sets its own default locale, so the language does not depend on the machine
        // that runs the test.
        QCOMPARE(QLocale().language(), QLocale::English);
        QVERIFY(!QGuiApplication::windowIcon().isNull());
        // The marker file exists for as long as a session runs; quitsInOrder() checks that it is
        // gone at the end.
        marker_path = core::log_config::get_log_dir() + QStringLiteral("/.session_active");
        QVERIFY(QFile::exists(marker_path));
        QCOMPARE(page(), QStringLiteral("login"));
    }

    // "bin" stands for the program's directory. An "assets" directory above it wins over one
    // beside it; with neither, the answer is the path above, although nothing exists there.
    void assetsDirectoryRule_data()
    {
        QTest::addColumn<QStringList>("directories");
        QTest::addColumn<QString>("expected");
        QTest::newRow("neither") << QStringList{} << "assets";
        QTest::newRow("beside only") << QStringList{"bin/assets"} << "bin/assets";
        QTest::newRow("above only") << QStringList{"assets"} << "assets";
        QTest::newRow("both") << QStringList{"assets", "bin/assets"} << "assets";
    }

    void assetsDirectoryRule()
    {
        QFETCH(QStringList, directories);
        QFETCH(QString, expected);
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("bin")));
        for (const QString& dir : directories)
            QVERIFY(QDir(root.path()).mkpath(dir));
        QCOMPARE(client_main::detail::find_assets_dir_in(root.filePath(QStringLiteral("bin"))),
                 root.filePath(expected));
        // A file of that name above is no directory.
        if (directories == QStringList{"bin/assets"}) {
            // A plain file called "assets" above must not hide the real directory beside the
            // program, so the expected answer stays "bin/assets".
            QFile file(root.filePath(QStringLiteral("assets")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            QCOMPARE(client_main::detail::find_assets_dir_in(root.filePath(QStringLiteral("bin"))),
                     root.filePath(expected));
        }
        // Checks the same rule on the running test program, whose assets lie beside it.
        QCOMPARE(client_main::_find_assets_dir(), QCoreApplication::applicationDirPath() + QStringLiteral("/assets"));
    }

    void listsTheAdvertisedServerAndPicksIt()
    {
        // The list shows an entry as name, then address and port in brackets. The port is part of
        // the expected text, while picking the entry fills in the address alone.
        const QString entry = QStringLiteral("Test Stage North Balcony (%1:43992)").arg(server->host());
        QTRY_VERIFY_WITH_TIMEOUT(connection()->property("discoveredSystems").toStringList().contains(entry), 10000);
        // The position is looked up, not taken as 0, because other servers on the network may be
        // listed as well.
        const int index = int(connection()->property("discoveredSystems").toStringList().indexOf(entry));
        QQuickItem* list = item("discoveredSystemsList");
        QVERIFY(list);
        QQuickItem* delegate = nullptr;
        // The view creates its rows some time after the model changes, so the search is repeated
        // until the row exists.
        QTRY_VERIFY((delegate = support::find_item(list, QStringLiteral("discoveredSystem_%1").arg(index))));

        // In the narrowest window the whole entry, address included, is
        // still shown.
        const QSize size = window()->size();
        const double wide = delegate->width();
        window()->resize(window()->minimumSize());
        // Resizing takes effect with a later layout pass. Without this wait, the text would be
        // measured at its old, wide size.
        QTRY_VERIFY(delegate->width() < wide);
        QList<QQuickItem*> texts;
        // The row may carry the same text in a property of its own; only a Text item also has
        // "truncated", so both conditions together find the one that is drawn.
        for (QQuickItem* it : delegate->findChildren<QQuickItem*>())
            if (it->property("truncated").isValid() && it->property("text").toString() == entry)
                texts << it;
        QCOMPARE(texts.size(), 1);
        QTRY_VERIFY(texts.first()->height() > 0);
        QVERIFY(!texts.first()->property("truncated").toBool());
        // Later cases work at the usual size, so it is put back before the click.
        window()->resize(size);

        click(delegate);
        QTRY_COMPARE(item("hostField")->property("text").toString(), server->host());
        QCOMPARE(connection()->property("host").toString(), server->host());
    }

    void logsInThroughTheWindow()
    {
        type_into("passwordField", PASSWORD);
        QCOMPARE(item("passwordField")->property("echoMode").toInt(), 2);  // TextInput.Password
        type_into("operatorField", OPERATOR);
        QCOMPARE(connection()->property("operatorName").toString(), OPERATOR);
        QVERIFY(item("connectButton")->isEnabled());
        click(item("connectButton"));
        // The page changes only after the server has accepted the login, so this waits for a
        // complete exchange over the network.
        QTRY_COMPARE_WITH_TIMEOUT(page(), QStringLiteral("canvas"), 10000);
        QVERIFY(item("canvasPage")->isVisible());
        QVERIFY(!item("loginPage")->isVisible());
        const QList<core::Value> hellos = messages_of(QStringLiteral("hello"));
        // Exactly one hello: a single click must not log in twice.
        QCOMPARE(hellos.size(), 1);
        QCOMPARE(core::text_form(hellos.first().value("password", core::Value(""))), PASSWORD);
        QCOMPARE(core::text_form(hellos.first().value("operator_name", core::Value(""))), OPERATOR);
    }

    void paintsTheVideoInTheTile()
    {
        // The waits follow the path of a frame: the subscription gives the server a port, then a
        // frame is decoded, then the tile learns its size. The wait that runs out tells which
        // stage failed.
        QTRY_VERIFY_WITH_TIMEOUT(server->video_port() > 0, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(canvas()->property("hasFrame").toBool(), 5000);
        QQuickItem* tile = item("videoTile");
        QTRY_COMPARE(tile->property("frameSize").toSize(), QSize(640, 360));
        // The tile keeps the picture's aspect.
        QVERIFY(qAbs(tile->width() / tile->height() - 640.0 / 360.0) < 0.01);
        QImage grabbed;
        // The comma expression takes a new picture of the window at every try, because painting
        // lags behind the arrival of the frame. The last picture stays in "grabbed" for the checks
        // below.
        QTRY_VERIFY_WITH_TIMEOUT(
            (grabbed = window()->grabWindow(), near(grabbed.pixelColor(canvas_point(0.5, 0.5)), PICTURE)), 5000);
        // Beside or above the tile, inside the video area, lies the area's own
        // background: the picture is not stretched to fill the area.
        QQuickItem* area = tile->parentItem();
        const QRectF area_rect = area->mapRectToScene(QRectF(0, 0, area->width(), area->height()));
        int outside = 0;
        // Two probes, 4 pixels left of the tile and 4 above it. A tile that keeps its aspect
        // touches the area on one pair of sides, so one probe falls outside the area and is passed
        // over. In an area of 1000 by 700, a centred tile is 1000 by 562.5 with 68.75 free above,
        // and only the upper probe counts.
        for (const QPointF at : {tile->mapToScene(QPointF(-4, tile->height() / 2)),
                                 tile->mapToScene(QPointF(tile->width() / 2, -4))}) {
            if (!area_rect.contains(at))
                continue;
            QVERIFY(!near(grabbed.pixelColor(at.toPoint()), PICTURE));
            ++outside;
        }
        // With no probe counted, the loop would have checked nothing and passed.
        QCOMPARE(outside, 1);
    }

    void selectsDragsAndWheelsATracker()
    {
        send_state();
        QTRY_COMPARE(canvas()->property("trackerOptions").toStringList(),
                     QStringList({QStringLiteral("Spot A"), QStringLiteral("Spot B")}));
        QQuickItem* chooser = item("trackerChooser");
        chooser->forceActiveFocus();
        // Nothing is selected yet, so the first step down lands on the first tracker.
        QTest::keyClick(window(), Qt::Key_Down);
        QTRY_COMPARE(canvas()->property("selectedTrackerName").toString(), QStringLiteral("Spot A"));
        QTRY_VERIFY(!messages_of(QStringLiteral("select_tracker")).isEmpty());
        QCOMPARE(core::text_form(messages_of(QStringLiteral("select_tracker")).last().value("tracker", core::Value(""))),
                 QStringLiteral("Spot A"));
        // A drag before this turns true would not move the marker, so the mouse waits for it and
        // for the marker itself.
        QTRY_VERIFY(canvas()->property("trackersInteractive").toBool());
        QTRY_VERIFY(item("trackerMarker_Spot A"));

        // Counted before the press, so that only the moves of this drag satisfy the check after
        // it.
        const int moves_before = int(messages_of(QStringLiteral("tracker_move")).size());
        QTest::mousePress(window(), Qt::LeftButton, {}, canvas_point(0.25, 0.25));
        QTest::mouseMove(window(), canvas_point(0.3, 0.3));
        QTest::mouseMove(window(), canvas_point(0.4, 0.35));
        QTest::mouseRelease(window(), Qt::LeftButton, {}, canvas_point(0.4, 0.35));
        QTRY_VERIFY(messages_of(QStringLiteral("tracker_move")).size() >= moves_before + 2);
        const core::Value last_move = messages_of(QStringLiteral("tracker_move")).last();
        // The mouse works in whole pixels: on a tile 500 wide, half a pixel is 0.001 of the width,
        // well within the 0.01 allowed.
        QVERIFY(qAbs(core::to_real(last_move.value("nx", core::Value(0))) - 0.4) < 0.01);
        QVERIFY(qAbs(core::to_real(last_move.value("ny", core::Value(0))) - 0.35) < 0.01);

        const QPoint at = canvas_point(0.4, 0.35);
        // An angle of 120 is one notch of an ordinary wheel, turned away from the user. One notch
        // must give exactly one message, with a delta of 200.
        QWheelEvent wheel(at, window()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(window(), &wheel);
        QTRY_COMPARE(messages_of(QStringLiteral("tracker_rise")).size(), 1);
        QCOMPARE(core::to_integer(messages_of(QStringLiteral("tracker_rise")).first().value("delta", core::Value(0))),
                 std::int64_t(200));
    }

    // Every frame sets the canvas status back to "Connected.", so the window
    // holds a notice about the selection for a few seconds.
    void keepsACanvasNoticeWhileFramesArrive()
    {
        // This state gives Bo the lock on Spot A, which is the selected tracker, so the selection
        // is cleared and the notice appears.
        server->send_message(remote::make_server_state_message(
            core::Value::array({"Spot A", "Spot B"}),
            core::Value::object({{"Spot A", {0.4, 0.35}}, {"Spot B", {0.75, 0.75}}}), core::Value::object(),
            core::Value::object(), core::Value::object({{"Spot A", "Bo"}})));
        QTRY_COMPARE(canvas()->property("selectedTrackerName").toString(), QString());
        const QString notice = QStringLiteral("Tracker locked by Bo.");
        QQuickItem* status = item("canvasStatusText");
        QCOMPARE(status->property("text").toString(), notice);
        // The bridge already says "Connected." again while the window still shows the notice. That
        // pair of checks proves that the window does the holding.
        QTRY_COMPARE(canvas()->property("statusText").toString(), QStringLiteral("Connected."));
        QCOMPARE(status->property("text").toString(), notice);
        // The notice must also end by itself, within ten seconds.
        QTRY_COMPARE_WITH_TIMEOUT(status->property("text").toString(), QStringLiteral("Connected."), 10000);
        // Lifts Bo's lock, which the next case relies on.
        send_state(0.4, 0.35);
    }

    // A pick that the lock rule refuses leaves the selection, and the
    // chooser shows the selection, not the refused pick.
    void aRefusedPickLeavesTheChooserOnTheSelection()
    {
        // The previous step lifted the lock on Spot A.
        QTRY_COMPARE(canvas()->property("trackerOptions").toStringList().value(0), QStringLiteral("Spot A"));
        QQuickItem* chooser = item("trackerChooser");
        chooser->forceActiveFocus();
        QTest::keyClick(window(), Qt::Key_Down);
        QTRY_COMPARE(canvas()->property("selectedTrackerName").toString(), QStringLiteral("Spot A"));
        QTRY_COMPARE(chooser->property("currentIndex").toInt(), 0);

        // Now Bo holds Spot B, while the selected Spot A stays free.
        server->send_message(remote::make_server_state_message(
            core::Value::array({"Spot A", "Spot B"}),
            core::Value::object({{"Spot A", {0.4, 0.35}}, {"Spot B", {0.75, 0.75}}}), core::Value::object(),
            core::Value::object(), core::Value::object({{"Spot B", "Bo"}})));
        // The pick must wait until the chooser shows the lock, or the client would not yet know of
        // it and would accept Spot B.
        QTRY_COMPARE(canvas()->property("trackerOptions").toStringList().value(1), QStringLiteral("Spot B - locked by Bo"));
        QTest::keyClick(window(), Qt::Key_Down);
        // The notice shows that the pick has been handled, so the checks after it can look at once
        // without passing too early.
        QTRY_COMPARE(item("canvasStatusText")->property("text").toString(), QStringLiteral("Tracker locked by Bo."));
        QCOMPARE(canvas()->property("selectedTrackerName").toString(), QStringLiteral("Spot A"));
        QCOMPARE(chooser->property("currentIndex").toInt(), 0);
        // The index and the shown text are checked separately: a chooser could keep the one and
        // still display the refused pick.
        QCOMPARE(chooser->property("displayText").toString(), QStringLiteral("Spot A"));
        send_state(0.4, 0.35);
    }

    // The marker's text (label, rise, lock owner) stays on the picture,
    // also for a tracker at an edge or in a corner.
    void markerTextStaysOnThePicture_data()
    {
        // The rows put the tracker where its text has least room. At 0.99 on a tile 1000 wide,
        // only 10 pixels are left to the right, so the text has to move to the other side.
        QTest::addColumn<double>("nx");
        QTest::addColumn<double>("ny");
        QTest::newRow("middle") << 0.5 << 0.5;
        QTest::newRow("right edge") << 0.99 << 0.5;
        QTest::newRow("top right") << 0.99 << 0.01;
        QTest::newRow("bottom left") << 0.01 << 0.99;
    }

    void markerTextStaysOnThePicture()
    {
        QFETCH(double, nx);
        QFETCH(double, ny);
        QCOMPARE(canvas()->property("selectedTrackerName").toString(), QStringLiteral("Spot A"));
        send_state(nx, ny);
        QQuickItem* tile = item("videoTile");
        QQuickItem* marker = nullptr;
        // Waits until the marker stands within a pixel of the new position; the previous row's
        // marker has the same name and would be measured in its old place.
        QTRY_VERIFY((marker = support::find_item(tile, QStringLiteral("trackerMarker_Spot A")))
                    && qAbs(marker->x() - nx * tile->width()) < 1 && qAbs(marker->y() - ny * tile->height()) < 1);
        QQuickItem* text = support::find_item(marker, QStringLiteral("trackerMarkerText"));
        QVERIFY(text);
        // The text's rectangle is brought into the tile's coordinates, so one containment test
        // covers all four edges.
        const QRectF on_tile = text->mapRectToItem(tile, QRectF(0, 0, text->width(), text->height()));
        QVERIFY2(QRectF(0, 0, tile->width(), tile->height()).contains(on_tile),
                 qPrintable(QStringLiteral("text at %1,%2 %3x%4 on a %5x%6 tile")
                                .arg(on_tile.x()).arg(on_tile.y()).arg(on_tile.width()).arg(on_tile.height())
                                .arg(tile->width()).arg(tile->height())));
    }

    void survivesAServerRestart()
    {
        // Taken before the stop, so that a higher count later can only mean a new connection.
        const int before = server->connection_count();
        // The loss flips the page to "login" and back; the canvas page
        // stays alive through it.
        const QPointer<QQuickItem> tile = item("videoTile");
        server->stop();
        QTRY_VERIFY_WITH_TIMEOUT(item("reconnectBanner")->isVisible(), 5000);
        QTRY_VERIFY(item("reconnectBannerText")->property("text").toString().startsWith(QStringLiteral("Reconnecting… (")));
        QCOMPARE(page(), QStringLiteral("canvas"));
        QVERIFY2(server->restart(), qPrintable(server->last_error()));
        // The client reconnects on its own; the test does not click anything here. The longer
        // limit leaves room for its waits between attempts.
        QTRY_VERIFY_WITH_TIMEOUT(server->connection_count() > before, 15000);
        // The session reports itself authenticated a moment before its
        // queued signal reaches the bridges and the page.
        QTRY_VERIFY_WITH_TIMEOUT(connection()->property("authenticated").toBool(), 10000);
        QTRY_COMPARE(page(), QStringLiteral("canvas"));
        QVERIFY(!item("reconnectBanner")->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(server->video_port() > 0, 5000);
        // Video must come back as well, which takes a new subscription on the new connection.
        QTRY_VERIFY_WITH_TIMEOUT(canvas()->property("hasFrame").toBool(), 5000);
        // The loss's "Disconnected." gave way to the new connection at once.
        QCOMPARE(item("canvasStatusText")->property("text").toString(), QStringLiteral("Connected."));
        QVERIFY(tile);
        QCOMPARE(item("videoTile"), tile.data());
    }

    void aLaterStartBringsTheWindowForward()
    {
        // Hidden first, so that a visible window afterwards proves the notification was acted on.
        window()->hide();
        // A second guard under the same name plays the later start. It must fail to acquire,
        // because the running client holds the name, and its notification is handled while the
        // next line waits.
        core::SingleInstanceGuard later(QStringLiteral("client"));
        QVERIFY(!later.acquire_or_notify());
        QTRY_VERIFY(window()->isVisible());
    }

    void quitsInOrder()
    {
        // Picks out the newest connection, so that subscriptions from before the restart cannot
        // answer for this one.
        const int last = server->connection_count();
        QVERIFY(server->video_port() > 0);
        QPointer<ui::qml_shell::ClientWorkspace> ws = workspace();
        // Quitting has no effect before a loop runs, so the request is queued and taken up once
        // exec() below has started.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        // The entry returned without a loop of its own, so the test runs one to let the client
        // shut down as it would in use.
        QCoreApplication::exec();
        QTRY_VERIFY(!server->is_client_connected());
        const QList<core::Value> subs = messages_of(QStringLiteral("video_subscribe"), last);
        QVERIFY(!subs.isEmpty());
        // The default is true, so a last message that lacks the field fails the check as well.
        QCOMPARE(subs.last().value("enabled", core::Value(true)), core::Value(false));
        QCOMPARE(server->video_port(), 0);
        QVERIFY(!QFile::exists(marker_path));
        // The workspace goes with the loop's end.
        QTRY_VERIFY(ws.isNull());
    }

    void cleanupTestCase()
    {
        // The timer's callback uses the server, so it stops first; the advertiser goes before the
        // server it announces. After a skipped start both pointers are empty, and resetting them
        // does nothing.
        video_timer.stop();
        advertiser.reset();
        server.reset();
    }
};

// Creates the application object before the first slot runs, which is the situation the client's
// entry is tested in.
QTEST_MAIN(TstMain)
#include "tst_main.moc"
