/*
 * Runs the update centre window through Qt Test, from the host's first construction to its button
 * clicks and its placement on screen. Around each test function or data row, a fixture builds a
 * local manifest server and an UpdateManager pointed at it, and the tests then create a host over
 * a manager. Control goes in through show_center(), closeWindow(), simulated clicks or signals
 * emitted on the manager. Results are read back from the QML items by object name and from window
 * geometry. The program supplies its own main() because the offscreen screen layout has to be in
 * place before the application object exists.
 */
#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "app_paths.h"
#include "core/update_manager.h"
#include "support/https_manifest_server.h"
#include "support/offscreen_screens.h"
#include "support/opened_links.h"
#include "ui/qml_shell/pages/update_center_host.h"

using core::ReleaseConfig;
using core::UpdateManager;
using support::HttpResponse;
using support::HttpsManifestServer;
using ui::qml_shell::pages::QmlUpdateCenterHost;

namespace {

// The address the fixture gives the manager as its website. The button test expects the download
// page to be this plus "/download", and its manifest puts the release notes under the same host.
const QString WEBSITE = QStringLiteral("https://www.example.test");
const QString MANIFEST_PATH = QStringLiteral("/update-manifest/client/stable");

// Searches the whole object tree below the window by objectName, so renaming an item in the QML
// document breaks the lookup. The result is null when nothing matches, and callers that use it
// directly rely on the name being present.
QQuickItem* item(QQuickWindow* window, const char* name)
{
    return window->findChild<QQuickItem*>(QLatin1String(name));
}

// A missing item yields a placeholder holding its name, for example "<no statusText>", so a failed
// QCOMPARE says which item was not found instead of crashing.
QString text_of(QQuickWindow* window, const char* name)
{
    QQuickItem* found = item(window, name);
    return found ? found->property("text").toString() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

// isEnabled() also takes the item's ancestors into account. A missing item counts as disabled.
bool enabled(QQuickWindow* window, const char* name)
{
    QQuickItem* found = item(window, name);
    return found && found->isEnabled();
}

// Clicks the middle of the item, mapped to scene coordinates, which are also the window's. The
// enabled state is deliberately not checked, since tests click disabled buttons to see that
// nothing happens. A failed QVERIFY2 returns only from this helper: the test is marked as failed,
// but its caller carries on.
void click(QQuickWindow* window, const char* name)
{
    QQuickItem* target = item(window, name);
    QVERIFY2(target, name);
    QVERIFY2(target->isVisible(), name);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// Two offscreen screens side by side, the first as large as the offscreen
// platform's own, so that placement is seen to keep to the parent's screen.
const QByteArray TWO_SCREENS = R"({"screens": [
    {"name": "first", "x": 0, "y": 0, "width": 800, "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
    {"name": "second", "x": 800, "y": 0, "width": 1024, "height": 768, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}
]})";

// A shown window of `size` whose frame lies at `at` inside the available
// area of `screen`; false when it was not exposed.
[[nodiscard]] bool place(QWindow& window, QSize size, Qt::Alignment at, QScreen* screen = nullptr)
{
    // The offscreen platform gives a window the screen of where it opens.
    if (screen && !window.isVisible())
        window.setPosition(screen->availableGeometry().topLeft());
    // Read after the move above, so that without an explicit screen the window's current one is
    // used.
    const QRect area = (screen ? screen : window.screen())->availableGeometry();
    window.resize(size);
    if (!window.isVisible()) {
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return false;
    }
    // The frame is measured only once the window has been shown, because its margins are not
    // reliably known before that.
    const QSize frame = window.frameGeometry().size();
    // QRect::right() is left + width - 1, hence the + 1. On an area 800 wide starting at 0, a
    // frame 200 wide aligned right gets x = 799 + 1 - 200 = 600, and a centred one gets 0 + (800 -
    // 200) / 2 = 300. AlignCenter has neither edge flag and so falls through to the last branch on
    // both axes.
    const int x = at & Qt::AlignLeft    ? area.left()
                  : at & Qt::AlignRight ? area.right() + 1 - frame.width()
                                        : area.left() + (area.width() - frame.width()) / 2;
    const int y = at & Qt::AlignTop       ? area.top()
                  : at & Qt::AlignBottom ? area.bottom() + 1 - frame.height()
                                         : area.top() + (area.height() - frame.height()) / 2;
    // Positions the frame rather than the client area, so the frame edge touches the edge of the
    // screen area exactly.
    window.setFramePosition(QPoint(x, y));
    return true;
}

// Compares the centres of the two client areas, without frames. One pixel of difference in total
// is allowed for integer rounding: an offset of (1, 0) passes, while (1, 1) has a Manhattan length
// of 2 and fails.
bool centred_on(const QWindow& window, const QWindow& parent)
{
    const QPoint off = window.geometry().center() - parent.geometry().center();
    if (off.manhattanLength() <= 1)
        return true;
    // QVERIFY on the result would report only that it was false, so the two geometries are logged
    // here.
    qWarning("%d,%d %dx%d is not centred on %d,%d %dx%d", window.x(), window.y(), window.width(), window.height(),
             parent.x(), parent.y(), parent.width(), parent.height());
    return false;
}

}  // namespace

// Fixture and tests in one object. Qt Test finds the private slots through the meta-object and
// calls init() and cleanup() around each test function, and around each row of a data-driven one.
// A host holds a plain pointer to the manager, so the tests keep hosts as locals that are gone
// before cleanup() runs.
class TstUpdateCenterHost : public QObject {
    Q_OBJECT

    std::unique_ptr<HttpsManifestServer> server_;
    // Declared after the server, so it is also destroyed before it if cleanup() has not already
    // done so.
    std::unique_ptr<UpdateManager> manager_;
    // Points at windows on a test's own stack. init() sets it back to null, so no later test sees
    // the window of an earlier one.
    QWindow* client_window_ = nullptr;  // what the parent-window getter returns

    std::unique_ptr<QmlUpdateCenterHost> make_host()
    {
        // The getter captures this rather than the pointer's current value, so a test can set or
        // change client_window_ after the host has been made and the next call returns the new
        // window.
        return std::make_unique<QmlUpdateCenterHost>(manager_.get(), nullptr, [this] { return client_window_; });
    }

private slots:
    void initTestCase()
    {
        // The tests close windows again and again. With the default setting, closing the last
        // visible one would ask the application to quit in the middle of the run.
        QGuiApplication::setQuitOnLastWindowClosed(false);
        support::trust_test_authority();
    }

    void init()
    {
        // A manager picks up saved results from this file when it is constructed. Leftovers from
        // an earlier test, such as a latest version of 2.0.0, would break the checks that expect
        // "1.0.0" and "Never".
        QFile::remove(app_paths::get_update_state_path());
        server_ = std::make_unique<HttpsManifestServer>();
        QVERIFY(server_->listen());
        ReleaseConfig config;
        // The address is taken only after listen() has succeeded, and the configuration is
        // complete before the manager is built from it.
        config.update_manifest_url = server_->url(MANIFEST_PATH);
        config.website_url = WEBSITE;
        // Differs from the download page, so a document that opened the
        // manager's downloadUrl itself would show.
        config.downloads_url = QStringLiteral("https://downloads.example.test");
        manager_ = std::make_unique<UpdateManager>(config, QStringLiteral("client"));
        client_window_ = nullptr;
    }

    void cleanup()
    {
        // The manager goes first, so it never outlives the server it may still have a request open
        // to.
        manager_.reset();
        server_.reset();
    }

    void loads_hidden_over_the_update_manager();
    // Qt Test pairs a slot with the one of the same name ending in _data, which supplies its rows.
    // Renaming one means renaming both.
    void update_manager_as_the_document_sees_it_data();
    void update_manager_as_the_document_sees_it();
    void shows_over_the_client_window_and_keeps_its_state();
    void opens_centred_on_the_client_window_data();
    void opens_centred_on_the_client_window();
    void each_opening_follows_the_client_window();
    void buttons_drive_the_update_manager();
    void notice_follows_the_severity_data();
    void notice_follows_the_severity();
};

// Checks a freshly built host that is never shown: ownership, the objects visible to QML, and what
// the document displays when no check has been made.
void TstUpdateCenterHost::loads_hidden_over_the_update_manager()
{
    QObject workspace;
    // Owned by workspace, which deletes it when the function ends, including when a failed check
    // returns early.
    auto* host = new QmlUpdateCenterHost(manager_.get(), &workspace);
    QCOMPARE(host->parent(), &workspace);
    QQuickWindow* window = host->window();
    QVERIFY(window);
    QVERIFY(!window->isVisible());
    QVERIFY(!host->isVisible());
    QCOMPARE(host->property("windowTitle").toString(), QStringLiteral("Check for Updates"));
    QCOMPARE(window->title(), QStringLiteral("Check for Updates"));

    // The document reaches C++ through these context property names, so they form a contract
    // between the host and the QML. The host itself is exposed under two of them.
    QQmlContext* context = qmlContext(window);
    QCOMPARE(context->contextProperty("updateCenterHost").value<QObject*>(), host);
    QCOMPARE(context->contextProperty("quickDialogHost").value<QObject*>(), host);
    QCOMPARE(context->contextProperty("updateManager").value<QObject*>(), manager_.get());
    QVERIFY(context->contextProperty("dialogController").value<QObject*>());

    QCOMPARE(text_of(window, "currentVersionText"), QStringLiteral("1.0.0"));
    // With no saved state, the latest version shown is the installed one.
    QCOMPARE(text_of(window, "latestVersionText"), QStringLiteral("1.0.0"));
    QCOMPARE(text_of(window, "lastCheckedText"), QStringLiteral("Never"));
    QCOMPARE(text_of(window, "releaseDateText"), QStringLiteral("Never"));
    QCOMPARE(text_of(window, "statusText"), QStringLiteral("No update check performed yet."));
    QVERIFY(!item(window, "busyIndicator")->property("running").toBool());
    QVERIFY(!item(window, "notice")->isVisible());
    QVERIFY(enabled(window, "checkNowButton"));
    QVERIFY(!enabled(window, "downloadButton"));
    // Unlike the download button, this one is enabled even when no notes are known; a click then
    // leads to a notice, as the button test shows.
    QVERIFY(enabled(window, "releaseNotesButton"));
    QVERIFY(enabled(window, "closeButton"));

    // Without an update-manifest address there is nothing to check.
    UpdateManager unconfigured(ReleaseConfig{}, QStringLiteral("client"));
    // Built without a parent or a window getter. It is declared after its manager and is therefore
    // destroyed before it.
    QmlUpdateCenterHost other(&unconfigured);
    QVERIFY(!enabled(other.window(), "checkNowButton"));
    QCOMPARE(text_of(other.window(), "statusText"), QStringLiteral("Update manifest URL is not configured."));
}

// One row for each name read from QML, with the value expected from the state file that the test
// writes.
void TstUpdateCenterHost::update_manager_as_the_document_sees_it_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("value");  // a slot: "function"

    QTest::newRow("busy") << "busy" << QVariant(false);
    QTest::newRow("backendConfigured") << "backendConfigured" << QVariant(true);
    QTest::newRow("currentVersion") << "currentVersion" << QVariant("1.0.0");
    QTest::newRow("latestVersion") << "latestVersion" << QVariant("2.0.0");
    // The saved "2024-05-02T08:30" is shown with a space in place of the T. The release date in
    // the next row is saved without a time and is shown with 00:00.
    QTest::newRow("lastCheckedText") << "lastCheckedText" << QVariant("2024-05-02 08:30");
    QTest::newRow("releaseDateText") << "releaseDateText" << QVariant("2024-05-01 00:00");
    QTest::newRow("statusText") << "statusText" << QVariant("Version 2.0.0 is available.");
    QTest::newRow("updateAvailable") << "updateAvailable" << QVariant(true);
    QTest::newRow("notesUrl") << "notesUrl" << QVariant("https://www.example.test/notes");
    QTest::newRow("downloadUrl") << "downloadUrl" << QVariant("https://downloads.example.test/c");
    // A slot has no value to compare, so these rows expect the result of JavaScript's typeof
    // instead.
    for (const char* slot : {"manualCheck", "startupCheck", "openDownloadPage", "openReleaseNotes"})
        QTest::newRow(slot) << slot << QVariant("function");
}

// Evaluates each name in the document's own context, so a property or slot renamed in C++ fails
// here rather than silently reading as undefined in the QML.
void TstUpdateCenterHost::update_manager_as_the_document_sees_it()
{
    QFETCH(QString, name);
    QFETCH(QVariant, value);

    // The file has to be written and closed before the local manager is constructed. The fixture's
    // manager_ was built earlier, in init(), without this state, so it is not used here.
    QFile state(app_paths::get_update_state_path());
    QVERIFY(state.open(QIODevice::WriteOnly));
    state.write(R"({"latest_version": "2.0.0", "release_date": "2024-05-01", "last_checked_at": "2024-05-02T08:30",
        "notes_url": "https://www.example.test/notes", "download_url": "https://downloads.example.test/c",
        "update_available": true})");
    state.close();
    ReleaseConfig config;
    config.update_manifest_url = server_->url(MANIFEST_PATH);
    UpdateManager manager(config, QStringLiteral("client"));
    QmlUpdateCenterHost host(&manager);

    // The row "manualCheck" evaluates "typeof updateManager.manualCheck" and expects "function";
    // the row "busy" evaluates "updateManager.busy" and expects false.
    const QString code = value == QVariant("function") ? "typeof updateManager." + name : "updateManager." + name;
    QQmlExpression expression(qmlContext(host.window()), host.window(), code);
    const QVariant read = expression.evaluate();
    QVERIFY2(!expression.hasError(), qPrintable(expression.error().toString()));
    QCOMPARE(read, value);

    // Read-only, and re-read by QML on every stateChanged.
    const QMetaObject* meta = manager.metaObject();
    const int index = meta->indexOfProperty(name.toLatin1().constData());
    // For the slot rows indexOfProperty() returns -1, and the property checks are skipped.
    if (index >= 0) {
        const QMetaProperty property = meta->property(index);
        QVERIFY(!property.isWritable());
        // The installed version cannot change while the program runs, so it is constant. The other
        // properties must name stateChanged as their notify signal, or QML bindings to them would
        // go stale.
        if (name == "currentVersion")
            QVERIFY(property.isConstant());
        else
            QCOMPARE(property.notifySignal().name(), QByteArray("stateChanged"));
    }
}

// Follows one host through several openings: which window becomes its parent, which signals a
// close emits and in what order, and that the same window with its contents comes back.
void TstUpdateCenterHost::shows_over_the_client_window_and_keeps_its_state()
{
    QQuickWindow elsewhere, client;
    for (QQuickWindow* w : {&elsewhere, &client}) {
        w->resize(200, 120);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
    }
    auto host = make_host();
    QQuickWindow* window = host->window();

    // Before the client window is loaded, the focus window is the parent.
    elsewhere.requestActivate();
    // Focus moves asynchronously, so the test waits for it; show_center() would otherwise find no
    // focus window, or the wrong one.
    QTRY_COMPARE(QGuiApplication::focusWindow(), &elsewhere);
    host->show_center();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->transientParent(), &elsewhere);
    host->closeWindow();
    QTRY_VERIFY(!window->isVisible());

    // From here on the getter returns a window, which takes precedence over whichever window has
    // focus.
    client_window_ = &client;
    host->show_center();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->transientParent(), &client);
    // A window manager keeps a transient window over its parent only when
    // it is typed a dialog; X11 is told of the parent only for dialogs.
    QCOMPARE(window->type(), Qt::Dialog);
    // Emitting the manager's signal directly brings up a notice without any network traffic. The
    // notice is checked straight afterwards with no wait, so delivery has to be synchronous.
    emit manager_->operationFinished(QStringLiteral("Updates"), QStringLiteral("Kept across a close."),
                                     QStringLiteral("info"));
    QVERIFY(item(window, "notice")->isVisible());

    // Connected only after the first openings, so that the list holds just the signals of the
    // steps below, in the order they arrive.
    QStringList events;
    connect(host.get(), &QmlUpdateCenterHost::visibleChanged, this,
            [&] { events << (host->isVisible() ? "shown" : "hidden"); });
    connect(host.get(), &QmlUpdateCenterHost::_closeDirectChanged, this,
            [&] { events << (host->closeDirect() ? "closeDirect" : "closeDirect off"); });
    connect(host.get(), &QmlUpdateCenterHost::rejected, this, [&] { events << "rejected"; });
    connect(host.get(), &QmlUpdateCenterHost::accepted, this, [&] { events << "accepted"; });
    connect(host.get(), &QmlUpdateCenterHost::finished, this, [&](int r) { events << QString::number(r); });

    // Shown again while visible: raised and activated, nothing reloaded.
    host->show_center();
    QCOMPARE(host->window(), window);
    QVERIFY(events.isEmpty());

    host->closeWindow();
    // The whole sequence must be complete when closeWindow() returns, as nothing waits here. The
    // window hides while closeDirect is set, the flag is cleared, and only then do rejected and
    // finished(0) follow. Code listening for either of those can rely on the window being hidden
    // already.
    QCOMPARE(events, (QStringList{"closeDirect", "hidden", "closeDirect off", "rejected", "0"}));
    QVERIFY(!host->isVisible());
    QCOMPARE(host->property("windowTitle").toString(), QStringLiteral("Check for Updates"));

    events.clear();
    host->show_center();
    // Opening again emits a single visibility change and no closing signals.
    QCOMPARE(events, QStringList{"shown"});
    QCOMPARE(host->window(), window);
    QVERIFY(item(window, "notice")->isVisible());
    // The notice text is still there because closing hides the window instead of destroying it.
    QCOMPARE(text_of(window, "noticeMessage"), QStringLiteral("Kept across a close."));
}

// Each row places the client window on a screen and states, per axis, where the update centre
// should end up. Where centring would push it past an edge, it is expected to rest against that
// edge.
void TstUpdateCenterHost::opens_centred_on_the_client_window_data()
{
    QTest::addColumn<Qt::Alignment>("client_at");  // where the client window's frame lies on the screen
    QTest::addColumn<QSize>("client_size");
    QTest::addColumn<bool>("wider_than_the_screen");
    // Per axis: centred on the client window, or against that edge of the
    // screen's available area.
    QTest::addColumn<Qt::Alignment>("expected");
    QTest::addColumn<int>("screen");

    const Qt::Alignment centred = Qt::AlignCenter;
    QTest::newRow("client in the middle") << centred << QSize(300, 200) << false << centred << 0;
    // The client is larger here than in the first row, yet the expected result is the same:
    // centred on both axes.
    QTest::newRow("client larger than the centre") << centred << QSize(700, 640) << false << centred << 0;
    QTest::newRow("client in the bottom-left corner")
        << (Qt::AlignLeft | Qt::AlignBottom) << QSize(200, 150) << false << (Qt::AlignLeft | Qt::AlignBottom) << 0;
    QTest::newRow("client in the top-right corner")
        << (Qt::AlignRight | Qt::AlignTop) << QSize(200, 150) << false << (Qt::AlignRight | Qt::AlignTop) << 0;
    // The axes are handled independently: x is held at the right edge while y stays centred on the
    // client.
    QTest::newRow("client at the right edge")
        << (Qt::AlignRight | Qt::AlignVCenter) << QSize(200, 300) << false << (Qt::AlignRight | Qt::AlignVCenter) << 0;
    // The client sits at the right, yet the left edge is expected. A window 900 wide on an area
    // 800 wide held to the right edge would start at -100, so the left edge wins and the start of
    // the window stays visible.
    QTest::newRow("centre wider than the screen")
        << (Qt::AlignRight | Qt::AlignVCenter) << QSize(300, 200) << true << (Qt::AlignLeft | Qt::AlignVCenter) << 0;
    // The second screen starts at x = 800, next to the first. Limiting the position to the whole
    // desktop instead of the client's screen would let the window spill over to the left, which
    // this row catches.
    QTest::newRow("client at the left edge of a second screen")
        << (Qt::AlignLeft | Qt::AlignVCenter) << QSize(200, 300) << false << (Qt::AlignLeft | Qt::AlignVCenter) << 1;
    QTest::newRow("client in the bottom-right corner of a second screen")
        << (Qt::AlignRight | Qt::AlignBottom) << QSize(200, 150) << false << (Qt::AlignRight | Qt::AlignBottom) << 1;
}

// Places the client, opens the host once and measures where its frame landed against the row's
// expectation.
void TstUpdateCenterHost::opens_centred_on_the_client_window()
{
    QFETCH(Qt::Alignment, client_at);
    QFETCH(QSize, client_size);
    QFETCH(bool, wider_than_the_screen);
    QFETCH(Qt::Alignment, expected);

    QWindow client;
    QFETCH(int, screen);
    // The two-screen layout belongs to the offscreen platform. Elsewhere the rows for the second
    // screen are skipped if there is no such screen.
    if (screen >= QGuiApplication::screens().size())
        QSKIP("this platform offers one screen");
    QVERIFY(place(client, client_size, client_at, QGuiApplication::screens().at(screen)));
    client_window_ = &client;
    auto host = make_host();
    QQuickWindow* window = host->window();
    const QRect area = QGuiApplication::screens().at(screen)->availableGeometry();
    // Confirms the setup first, so that a client on the wrong screen is not mistaken for a
    // placement error.
    QCOMPARE(client.screen(), QGuiApplication::screens().at(screen));
    if (wider_than_the_screen)
        window->setWidth(area.width() + 100);
    // Taken before showing and compared afterwards: placement may move the window but must not
    // resize it, even when it is too wide.
    const QSize size = window->size();

    host->show_center();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->size(), size);
    const QRect frame = window->frameGeometry();
    if (!wider_than_the_screen)
        QVERIFY(area.contains(frame));
    // Centres are compared on the client areas, while the edge checks below use the frame, since
    // it is the frame that has to stay on the screen.
    const QPoint centre_off = window->geometry().center() - client.geometry().center();
    // AlignCenter carries both the horizontal and the vertical flag, so a fully centred row runs
    // this check and the next one. A row such as right plus vertical centre runs one centre check
    // and one edge check.
    if (expected & Qt::AlignHCenter)
        QVERIFY2(qAbs(centre_off.x()) <= 1, qPrintable(QString::number(centre_off.x())));
    if (expected & Qt::AlignVCenter)
        QVERIFY2(qAbs(centre_off.y()) <= 1, qPrintable(QString::number(centre_off.y())));
    if (expected & Qt::AlignLeft)
        QCOMPARE(frame.left(), area.left());
    if (expected & Qt::AlignRight)
        QCOMPARE(frame.right(), area.right());
    if (expected & Qt::AlignTop)
        QCOMPARE(frame.top(), area.top());
    if (expected & Qt::AlignBottom)
        QCOMPARE(frame.bottom(), area.bottom());
}

// Shows that the position is worked out anew for each opening from hidden, but not when
// show_center() is called on a window that is already open.
void TstUpdateCenterHost::each_opening_follows_the_client_window()
{
    QWindow client;
    // Large enough that the centre, centred on it, fits on the screen at
    // both places.
    QVERIFY(place(client, QSize(600, 500), Qt::AlignLeft | Qt::AlignTop));
    client_window_ = &client;
    auto host = make_host();
    QQuickWindow* window = host->window();
    const QSize size = window->size();
    host->show_center();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(centred_on(*window, client));

    // Moved by the user while open, it stays where it was put.
    const QPoint put = window->position() + QPoint(30, 20);
    // Stands in for the user dragging the window.
    window->setPosition(put);
    host->show_center();
    QCOMPARE(window->position(), put);

    host->closeWindow();
    QTRY_VERIFY(!window->isVisible());
    // The client is already visible, so place() only moves it, from the top-left to the
    // bottom-right corner. A position remembered from the first opening would now be off centre.
    QVERIFY(place(client, QSize(600, 500), Qt::AlignRight | Qt::AlignBottom));
    host->show_center();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(centred_on(*window, client));
    QCOMPARE(window->size(), size);
    QVERIFY(client.screen()->availableGeometry().contains(window->frameGeometry()));
}

// Takes the real path from button to manager to server and back to the displayed texts, then
// closes the window with its own button.
void TstUpdateCenterHost::buttons_drive_the_update_manager()
{
    // Collects the addresses that would go to the desktop, so the clicks can be checked by what
    // they open.
    support::OpenedLinks desktop;
    // The server keeps the request unanswered until answer_held(), which leaves time to look at
    // the busy state. Without it the reply could arrive before the checks.
    server_->hold(MANIFEST_PATH);
    auto host = make_host();
    QQuickWindow* window = host->window();
    host->show_center();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    // Download waits for an update; Release notes reports that there are none.
    click(window, "downloadButton");
    QVERIFY(desktop.urls.isEmpty());
    click(window, "releaseNotesButton");
    QTRY_COMPARE(text_of(window, "noticeMessage"),
                 QStringLiteral("Release notes URL is not trusted for this release channel."));
    QCOMPARE(text_of(window, "noticeTitle"), QStringLiteral("Updates"));

    click(window, "checkNowButton");
    // Waits until the request has reached the server; the busy checks that follow depend on it
    // being under way.
    QTRY_COMPARE(server_->held_count(), 1);
    QVERIFY(manager_->busy());
    QVERIFY(item(window, "busyIndicator")->property("running").toBool());
    QVERIFY(!enabled(window, "checkNowButton"));
    click(window, "checkNowButton");  // disabled while busy: no second request

    server_->answer_held(0, HttpResponse::json(R"({"version": "2.0.0", "release_date": "2024-05-01",
        "notes_url": "https://www.example.test/notes/2.0.0"})"));
    // The notice marks the end of the check. Only after it do the request count and the displayed
    // values have their final state.
    QTRY_COMPARE(text_of(window, "noticeMessage"), QStringLiteral("Version 2.0.0 is available."));
    // Counted after the reply, so a request from the second click on the disabled button would
    // have shown up.
    QCOMPARE(server_->requests().size(), 1);
    QVERIFY(!item(window, "busyIndicator")->property("running").toBool());
    QVERIFY(enabled(window, "checkNowButton"));
    QCOMPARE(text_of(window, "statusText"), QStringLiteral("Version 2.0.0 is available."));
    QCOMPARE(text_of(window, "latestVersionText"), QStringLiteral("2.0.0"));
    QCOMPARE(text_of(window, "releaseDateText"), QStringLiteral("2024-05-01 00:00"));
    QVERIFY(text_of(window, "lastCheckedText") != QLatin1String("Never"));
    QVERIFY(enabled(window, "downloadButton"));

    click(window, "downloadButton");
    click(window, "releaseNotesButton");
    // The links appear in click order. The manifest reply gave no download address, and the button
    // opens the website's own download page rather than the configured downloads_url.
    QCOMPARE(desktop.urls, (QStringList{WEBSITE + "/download", "https://www.example.test/notes/2.0.0"}));

    // Created before the click so that the signal cannot be missed. The result 0 is the same as
    // the one closeWindow() gives.
    QSignalSpy finished(host.get(), &QmlUpdateCenterHost::finished);
    click(window, "closeButton");
    QTRY_VERIFY(!window->isVisible());
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().value(0).toInt(), 0);
}

// Pairs each severity string the manager can emit here with the border colour expected on the
// notice.
void TstUpdateCenterHost::notice_follows_the_severity_data()
{
    QTest::addColumn<QString>("severity");
    QTest::addColumn<QColor>("accent");
    QTest::newRow("info") << "info" << QColor("#3b82f6");
    QTest::newRow("warning") << "warning" << QColor("#b00020");
}

// Emits one message per row and checks its title, text and colour. The severity is added to both
// texts, so a value carried over from another message would not match.
void TstUpdateCenterHost::notice_follows_the_severity()
{
    QFETCH(QString, severity);
    QFETCH(QColor, accent);

    auto host = make_host();
    QQuickWindow* window = host->window();
    host->show_center();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QQuickItem* notice = item(window, "notice");
    // The notice stays hidden until the first message, so its visibility below is caused by the
    // emitted signal.
    QVERIFY(!notice->isVisible());

    emit manager_->operationFinished(QStringLiteral("Title ") + severity, QStringLiteral("Message ") + severity,
                                     severity);
    QVERIFY(notice->isVisible());
    QCOMPARE(text_of(window, "noticeTitle"), "Title " + severity);
    QCOMPARE(text_of(window, "noticeMessage"), "Message " + severity);
    // border is a grouped property: reading it gives an object, and the colour is then read from
    // that object.
    QCOMPARE(notice->property("border").value<QObject*>()->property("color").value<QColor>(), accent);
}

int main(int argc, char* argv[])
{
    // Has to come before QApplication, because the platform plugin sets up its screens while the
    // application object is being constructed.
    support::OffscreenScreens screens(TWO_SCREENS);
    // Set up as QTEST_MAIN would.
    QApplication app(argc, argv);
    screens.return_to_start();
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // Declared after the application, so the fixture and any Qt objects it still holds are
    // destroyed first.
    TstUpdateCenterHost test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_update_center_host.moc"
