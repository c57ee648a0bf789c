// The client window as an operator meets it: its first size on screens of
// three sizes, the keyboard after a pick with the mouse however the chooser
// got its focus, the login panel with a long rejection, long and held
// tracker names, and lists that hold more than they show. The real window
// of the workspace, against the fake tracking server; a test that leaves a
// Qt warning (a QML one among them) fails.

#include <QApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QStyleHints>
#include <QtTest>
#include <memory>

#include "core/value_rules.h"
#include "remote/discovery.h"
#include "remote/protocol.h"
#include "support/discovery_port.h"
#include "support/fake_tracking_server.h"
#include "support/offscreen_screens.h"
#include "support/qml_warnings.h"
#include "support/quick_items.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/engine.h"
#include "ui/qml_shell/registry.h"

using ui::qml_shell::ClientWorkspace;

namespace {

// Three offscreen screens side by side: a laptop's, where the window opens,
// a large one and one smaller than the window's minimum.
const QByteArray SCREENS = R"({"screens": [
    {"name": "laptop", "x": 0, "y": 0, "width": 1366, "height": 768, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
    {"name": "large", "x": 1366, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
    {"name": "small", "x": 3286, "y": 0, "width": 800, "height": 600, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}
]})";

// A server's rejection of 185 characters, four lines in the login panel.
const QString REJECTION = QStringLiteral(
    "The tracking server refused this session: the stage manager has locked remote control for the "
    "cue-to-cue rehearsal of act two, scene four. Ask them to unlock it now, then connect again.");

// Two 60-character names that differ only at their end.
const QString LONG_1 = QStringLiteral("Downstage_Centre_Followspot_Balcony_Rail_Position_Unit_No_01");
const QString LONG_2 = QStringLiteral("Downstage_Centre_Followspot_Balcony_Rail_Position_Unit_No_02");

// Two more, both held by another operator whose name is long too.
const QString HELD_1 = QStringLiteral("Follow_spot_lead_downstage_centre_balcony_rails_left_line_01");
const QString HELD_2 = QStringLiteral("Follow_spot_lead_downstage_centre_balcony_rails_left_line_02");
const QString HOLDER = QStringLiteral("Konstantinos Papadopoulos");

QStringList spots(int n)
{
    QStringList names;
    for (int i = 1; i <= n; ++i)
        names << QStringLiteral("Spot %1").arg(i, 2, 10, QLatin1Char('0'));
    return names;
}

QRectF scene_rect(const QQuickItem* item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

QPoint centre_of(const QQuickItem* item)
{
    return scene_rect(item).center().toPoint();
}

// Whether the operator sees a vertical scroll bar on a view or scroll view:
// a handle shorter than its track, drawn without waiting for the view to
// move.
bool shows_scroll_bar(QQuickItem* view)
{
    for (QQuickItem* bar : view->findChildren<QQuickItem*>()) {
        if (!bar->inherits("QQuickScrollBar") || bar->property("orientation").toInt() != Qt::Vertical
            || !bar->isVisible() || bar->property("size").toReal() >= 1.0)
            continue;
        const auto* handle = bar->property("contentItem").value<QQuickItem*>();
        if (handle && handle->isVisible() && handle->opacity() > 0.0)
            return true;
    }
    return false;
}

}  // namespace

class TstClientWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<support::QmlWarnings> warnings;
    std::unique_ptr<support::FakeTrackingServer> server;
    std::unique_ptr<ClientWorkspace> workspace;

    QQuickWindow* window() const { return qobject_cast<QQuickWindow*>(workspace->window()); }
    ui::qml_shell::ClientCanvasBridge* canvas() const { return workspace->canvas_bridge(); }

    QQuickItem* item(const QString& name) const
    {
        QQuickItem* found = support::find_item(window()->contentItem(), name);
        if (!found)
            qWarning("no item %s", qPrintable(name));
        return found;
    }
    void click(const QQuickItem* it)
    {
        QVERIFY(it);
        QTest::mouseClick(window(), Qt::LeftButton, {}, centre_of(it));
    }

    // One frame drawn after the last change: its layouts have placed their
    // items by then.
    [[nodiscard]] bool drawn()
    {
        QSignalSpy swapped(window(), &QQuickWindow::frameSwapped);
        window()->update();
        return swapped.wait(5000);
    }

    [[nodiscard]] bool resized(QSize size)
    {
        window()->resize(size);
        return QTest::qWaitFor([&] { return window()->size() == size; }) && drawn();
    }

    void log_in()
    {
        auto* connection = workspace->connection_bridge();
        connection->setHost(server->host());
        connection->setOperatorName(QStringLiteral("Ana"));
        connection->connectToSystem();
    }

    // On the canvas page, with these trackers in the chooser and none
    // chosen; `holders` names the other operators that hold some of them.
    void on_the_canvas_with(const QStringList& names, const QMap<QString, QString>& holders = {})
    {
        log_in();
        QTRY_COMPARE(workspace->bridge()->currentPage(), QStringLiteral("canvas"));
        core::Value list = core::Value::array();
        core::Value locks = core::Value::object();
        QStringList labels;
        for (const QString& name : names) {
            list.push_back(name.toStdString());
            if (holders.contains(name))
                locks[name.toStdString()] = holders[name].toStdString();
            labels << (holders.contains(name) ? name + QStringLiteral(" - locked by ") + holders[name] : name);
        }
        QVERIFY(server->send_message(remote::make_server_state_message(list, core::Value::object(), core::Value::object(),
                                                                       core::Value::object(), locks)));
        QTRY_COMPARE(canvas()->trackerOptions(), labels);
        QVERIFY(drawn());
    }

    // The list of the chooser's popup.
    QQuickItem* options() const
    {
        QObject* popup = item(QStringLiteral("trackerChooser"))->property("popup").value<QObject*>();
        return popup ? popup->property("contentItem").value<QQuickItem*>() : nullptr;
    }
    QQuickItem* option(int index) const
    {
        QQuickItem* found = nullptr;
        if (QQuickItem* list = options())
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, found), Q_ARG(int, index));
        return found;
    }

    [[nodiscard]] bool open_chooser()
    {
        click(item(QStringLiteral("trackerChooser")));
        return QTest::qWaitFor([&] { return option(0) && option(0)->isVisible(); }) && drawn();
    }

    QStringList selections() const
    {
        QStringList names;
        for (const core::Value& m : server->messages())
            if (core::text_form(m.value("type", core::Value(""))) == QLatin1String("select_tracker"))
                names << core::text_form(m.value("tracker", core::Value("")));
        return names;
    }

    // The text of the tool tip that is shown, or none.
    QString shown_tool_tip() const
    {
        for (QObject* o : qmlEngine(window())->findChildren<QObject*>())
            if (o->inherits("QQuickToolTip") && o->property("visible").toBool())
                return o->property("text").toString();
        return QString();
    }

    // Another window of the same document, opened on `screen`.
    std::unique_ptr<QQuickWindow> open_on(QScreen* screen)
    {
        QQmlEngine* engine = qmlEngine(window());
        QQmlComponent component(engine, QUrl::fromLocalFile(ui::qml_shell::QmlAppEngine::pages_dir()
                                                            + QStringLiteral("/ClientWindow.qml")));
        std::unique_ptr<QQuickWindow> opened(qobject_cast<QQuickWindow*>(component.beginCreate(engine->rootContext())));
        if (!opened)
            return nullptr;
        // The offscreen platform gives a window the screen where it opens.
        opened->setScreen(screen);
        opened->setPosition(screen->availableGeometry().topLeft());
        component.completeCreate();
        return opened;
    }

private slots:
    void initTestCase()
    {
        if (const QString why = support::why_no_scanner_binds(); !why.isEmpty())
            QSKIP(qPrintable(why));
        ui::qml_shell::registry::setup();
        // As on a desktop, where the pointer's hover shows tool tips.
        QGuiApplication::styleHints()->setUseHoverEffects(true);
    }

    void init()
    {
        warnings = std::make_unique<support::QmlWarnings>();
        server = std::make_unique<support::FakeTrackingServer>();
        QVERIFY2(server->start(), qPrintable(server->last_error()));
        workspace = std::make_unique<ClientWorkspace>(qApp);
        workspace->build_engine();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
    }

    // The window's whole life, its loading and its end included.
    void cleanup()
    {
        workspace.reset();
        server.reset();
        const QStringList seen = warnings->seen();
        warnings.reset();
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join('\n')));
    }

    // 1280x800 where the screen holds it with a window manager's title bar
    // and borders, else what the screen holds, never below the minimum.
    void firstSizeFitsTheScreen_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QSize>("size");
        QTest::newRow("laptop, 1366x768") << "laptop" << QSize(1280, 720);
        QTest::newRow("large, 1920x1080") << "large" << QSize(1280, 800);
        QTest::newRow("small, 800x600") << "small" << QSize(820, 560);
    }

    void firstSizeFitsTheScreen()
    {
        QFETCH(QString, screen);
        QFETCH(QSize, size);
        QScreen* on = nullptr;
        for (QScreen* s : QGuiApplication::screens())
            if (s->name() == screen)
                on = s;
        if (!on)
            QSKIP("the offscreen platform runs without its screens here");
        // The workspace's own window opens on the first screen.
        QCOMPARE(window()->screen(), QGuiApplication::screens().first());
        std::unique_ptr<QQuickWindow> other;
        QQuickWindow* opened = window();
        if (on != window()->screen()) {
            other = open_on(on);
            QVERIFY(other);
            opened = other.get();
        }
        QCOMPARE(opened->screen(), on);
        QVERIFY(opened->isVisible());
        QCOMPARE(opened->size(), size);
    }

    // A pick with the mouse leaves no focus for the arrow keys: a stray Down
    // with the pointer on the canvas picks nothing. Tab still reaches the
    // chooser, and a press on the canvas takes the keys from it again.
    void aPickWithTheMouseLeavesTheArrowKeysAlone()
    {
        on_the_canvas_with(spots(4));
        QQuickItem* chooser = item(QStringLiteral("trackerChooser"));
        QVERIFY(open_chooser());
        click(option(1));
        QTRY_COMPARE(canvas()->selectedTrackerName(), QStringLiteral("Spot 02"));
        QVERIFY(!chooser->hasActiveFocus());

        QQuickItem* tile = item(QStringLiteral("videoTile"));
        const QPoint on_canvas = tile->mapToScene(QPointF(tile->width() / 5, tile->height() / 5)).toPoint();
        QTest::mouseMove(window(), on_canvas);
        QTest::keyClick(window(), Qt::Key_Down);
        QCOMPARE(canvas()->selectedTrackerName(), QStringLiteral("Spot 02"));

        for (int i = 0; i < 10 && !chooser->hasActiveFocus(); ++i)
            QTest::keyClick(window(), Qt::Key_Tab);
        QVERIFY(chooser->hasActiveFocus());
        QTest::keyClick(window(), Qt::Key_Down);
        QCOMPARE(canvas()->selectedTrackerName(), QStringLiteral("Spot 03"));

        QTest::mouseClick(window(), Qt::LeftButton, {}, on_canvas);
        QVERIFY(!chooser->hasActiveFocus());
        QTest::keyClick(window(), Qt::Key_Down);
        QCOMPARE(canvas()->selectedTrackerName(), QStringLiteral("Spot 03"));
        QTRY_COMPARE(selections(), QStringList({QStringLiteral("Spot 02"), QStringLiteral("Spot 03")}));
    }

    // However the chooser got its focus, a pick with the mouse leaves none
    // for the arrow keys. A chooser that Tab reached and that the keyboard
    // opens and uses keeps the keyboard.
    void aPickWithTheMouseAfterTabLeavesTheArrowKeysAlone()
    {
        on_the_canvas_with(spots(4));
        QQuickItem* chooser = item(QStringLiteral("trackerChooser"));
        QObject* popup = chooser->property("popup").value<QObject*>();
        QVERIFY(popup);
        const auto tab_to_chooser = [&] {
            for (int i = 0; i < 10 && !chooser->hasActiveFocus(); ++i)
                QTest::keyClick(window(), Qt::Key_Tab);
            return chooser->hasActiveFocus();
        };
        QVERIFY(tab_to_chooser());
        QVERIFY(open_chooser());
        click(option(1));
        QTRY_VERIFY(!popup->property("visible").toBool());
        QCOMPARE(canvas()->selectedTrackerName(), QStringLiteral("Spot 02"));
        QVERIFY(!chooser->hasActiveFocus());

        QQuickItem* tile = item(QStringLiteral("videoTile"));
        QTest::mouseMove(window(), tile->mapToScene(QPointF(tile->width() / 5, tile->height() / 5)).toPoint());
        QTest::keyClick(window(), Qt::Key_Down);
        QCOMPARE(canvas()->selectedTrackerName(), QStringLiteral("Spot 02"));

        // Tab, then the keyboard alone: Space opens, Down and Return pick,
        // and the next Down still reaches the chooser.
        QVERIFY(tab_to_chooser());
        QTest::keyClick(window(), Qt::Key_Space);
        QTRY_VERIFY(popup->property("visible").toBool());
        QTest::keyClick(window(), Qt::Key_Down);
        QTest::keyClick(window(), Qt::Key_Return);
        QTRY_VERIFY(!popup->property("visible").toBool());
        QCOMPARE(canvas()->selectedTrackerName(), QStringLiteral("Spot 03"));
        QVERIFY(chooser->hasActiveFocus());
        QTest::keyClick(window(), Qt::Key_Down);
        QCOMPARE(canvas()->selectedTrackerName(), QStringLiteral("Spot 04"));
        // Lines arrive in order, so no other pick went out between these.
        QTRY_COMPARE(selections(),
                     QStringList({QStringLiteral("Spot 02"), QStringLiteral("Spot 03"), QStringLiteral("Spot 04")}));
    }

    // A list that the mouse opened still answers the keyboard while open:
    // Escape closes it unpicked, Down and Return pick. Once it has closed,
    // the arrow keys reach nothing again.
    void aListOpenedWithTheMouseAnswersTheKeyboard()
    {
        on_the_canvas_with(spots(4));
        QObject* popup = item(QStringLiteral("trackerChooser"))->property("popup").value<QObject*>();
        QVERIFY(popup);

        QVERIFY(open_chooser());
        QTest::keyClick(window(), Qt::Key_Escape);
        QTRY_VERIFY(!popup->property("visible").toBool());
        QCOMPARE(canvas()->selectedTrackerName(), QString());

        QVERIFY(open_chooser());
        QTest::keyClick(window(), Qt::Key_Down);  // the first entry
        QTest::keyClick(window(), Qt::Key_Down);
        QTest::keyClick(window(), Qt::Key_Return);
        QTRY_VERIFY(!popup->property("visible").toBool());
        QTRY_COMPARE(canvas()->selectedTrackerName(), QStringLiteral("Spot 02"));

        QTest::keyClick(window(), Qt::Key_Down);
        QCOMPARE(canvas()->selectedTrackerName(), QStringLiteral("Spot 02"));
        QTRY_COMPARE(selections(), QStringList({QStringLiteral("Spot 02")}));
    }

    // A rejection that wraps to four lines, shown as the status and as the
    // error, keeps "Check for updates…" inside the login panel, and what
    // the panel cannot show at once it scrolls.
    void loginPanelKeepsALongRejectionInside_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("smallest, 820x560") << QSize(820, 560);
        QTest::newRow("usual, 1280x800") << QSize(1280, 800);
    }

    void loginPanelKeepsALongRejectionInside()
    {
        QFETCH(QSize, size);
        QVERIFY(resized(size));
        server->set_hello_reply(support::HelloReply::Silent);
        log_in();
        QTRY_COMPARE(server->lines(1).size(), 2);  // the hello and the tracker-list request
        QVERIFY(server->send_error(QStringLiteral("session_refused"), REJECTION));
        QTRY_COMPARE(workspace->connection_bridge()->errorText(), REJECTION);
        QCOMPARE(workspace->connection_bridge()->statusText(), REJECTION);
        QCOMPARE(workspace->bridge()->currentPage(), QStringLiteral("login"));
        QQuickItem* error = item(QStringLiteral("connectionErrorText"));
        QTRY_VERIFY(error->isVisible() && error->property("lineCount").toInt() >= 4);
        QVERIFY(drawn());

        QQuickItem* panel = item(QStringLiteral("loginPanel"));
        QQuickItem* updates = item(QStringLiteral("updateCenterButton"));
        QVERIFY(panel && updates);
        const QRectF inside = scene_rect(panel).adjusted(1, 1, -1, -1);  // within the border
        const auto where = [](const QRectF& r) {
            return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        };
        QVERIFY2(QRectF(QPointF(0, 0), QSizeF(size)).contains(scene_rect(panel)), qPrintable(where(scene_rect(panel))));
        QVERIFY2(inside.contains(scene_rect(updates)),
                 qPrintable(where(scene_rect(updates)) + QStringLiteral(" in ") + where(inside)));
        QQuickItem* messages = item(QStringLiteral("connectionMessages"));
        QVERIFY(messages);
        QVERIFY2(inside.contains(scene_rect(messages)),
                 qPrintable(where(scene_rect(messages)) + QStringLiteral(" in ") + where(inside)));
        QVERIFY(scene_rect(messages).bottom() <= scene_rect(updates).top());
        // Where the texts do not fit, a scroll bar says so.
        const double content = messages->property("contentHeight").toReal();
        QVERIFY(content >= scene_rect(error).bottom() - scene_rect(item(QStringLiteral("connectionStatusText"))).top());
        QCOMPARE(shows_scroll_bar(messages), content > messages->height());
    }

    // The closed chooser and its list shorten a long name in the middle, so
    // two names that differ only at their end stay apart, and each shows its
    // whole name on hovering.
    void longTrackerNamesKeepTheirEnd()
    {
        QVERIFY(resized(QSize(1280, 800)));
        on_the_canvas_with({LONG_1, LONG_2, QStringLiteral("Spot 03")});
        QVERIFY(open_chooser());
        QQuickItem* first = option(0);
        QQuickItem* second = option(1);
        QVERIFY(first && second);
        const auto* first_text = first->property("contentItem").value<QQuickItem*>();
        const auto* second_text = second->property("contentItem").value<QQuickItem*>();
        const QImage drawn_window = window()->grabWindow();
        const QImage first_drawn = drawn_window.copy(scene_rect(first_text).toAlignedRect());
        QVERIFY(!first_drawn.isNull());
        QVERIFY2(first_drawn != drawn_window.copy(scene_rect(second_text).toAlignedRect()),
                 "the two names are drawn alike");
        QTest::mouseMove(window(), centre_of(first));
        QTRY_COMPARE(shown_tool_tip(), LONG_1);
        click(first);
        QTRY_COMPARE(canvas()->selectedTrackerName(), LONG_1);

        QQuickItem* chooser = item(QStringLiteral("trackerChooser"));
        QTRY_VERIFY(!chooser->property("popup").value<QObject*>()->property("visible").toBool());
        const QString shown = chooser->property("displayText").toString();
        QVERIFY2(shown.contains(QChar(0x2026)) && shown.endsWith(QLatin1String("_01")), qPrintable(shown));
        QTest::mouseMove(window(), centre_of(chooser) + QPoint(4, 0));
        QTRY_COMPARE(shown_tool_tip(), LONG_1);
        // A short name is shown whole, without a tip.
        canvas()->selectTrackerIndex(2);
        QCOMPARE(chooser->property("displayText").toString(), QStringLiteral("Spot 03"));
        QTRY_COMPARE(shown_tool_tip(), QString());
    }

    // A tracker that another operator holds keeps, in the list, the end of
    // its name, which tells it from the others, and the lock text: its name
    // is cut in the middle, the holder's name at its end. A label that fits
    // is shown whole; a free one is cut in the middle as before. Hovering
    // shows the whole label.
    void heldLongNamesKeepTheirEndAndTheirHolder()
    {
        const QString held_short = QStringLiteral("Spot 03");
        on_the_canvas_with({HELD_1, HELD_2, held_short, LONG_1},
                           {{HELD_1, HOLDER}, {HELD_2, HOLDER}, {held_short, QStringLiteral("bo")}});
        QVERIFY(open_chooser());
        const QStringList labels = canvas()->trackerOptions();
        QList<QQuickItem*> texts;
        QStringList shown;
        for (int i = 0; i < labels.size(); ++i) {
            QQuickItem* entry = option(i);
            QVERIFY(entry);
            QCOMPARE(entry->property("text").toString(), labels[i]);
            auto* text = entry->property("contentItem").value<QQuickItem*>();
            QVERIFY(text);
            // What the entry holds is what it draws: nothing cut off beyond.
            QVERIFY2(text->implicitWidth() <= text->width() && !text->property("truncated").toBool(),
                     qPrintable(labels[i]));
            texts << text;
            shown << text->property("text").toString();
        }

        const QString ellipsis(QChar(0x2026));
        const QString lock_words = QStringLiteral(" - locked by ");
        for (int i : {0, 1}) {
            const qsizetype at = shown[i].indexOf(lock_words);
            QVERIFY2(at > 0, qPrintable(shown[i]));
            const QString name = shown[i].left(at);
            const QString holder = shown[i].mid(at + lock_words.size());
            QVERIFY2(name.contains(ellipsis) && name.startsWith(QLatin1String("Follow_"))
                         && name.endsWith(i == 0 ? QLatin1String("_01") : QLatin1String("_02")),
                     qPrintable(shown[i]));
            QVERIFY2(holder == HOLDER
                         || (holder.size() > 1 && holder.endsWith(ellipsis) && HOLDER.startsWith(holder.chopped(1))),
                     qPrintable(shown[i]));
        }
        QCOMPARE(shown[2], labels[2]);
        QVERIFY2(shown[3].contains(ellipsis) && shown[3].endsWith(QLatin1String("_01")), qPrintable(shown[3]));

        const QImage drawn_window = window()->grabWindow();
        QVERIFY2(drawn_window.copy(scene_rect(texts[0]).toAlignedRect())
                     != drawn_window.copy(scene_rect(texts[1]).toAlignedRect()),
                 "the two held names are drawn alike");

        QTest::mouseMove(window(), centre_of(option(0)));
        QTRY_COMPARE(shown_tool_tip(), labels[0]);
        QTest::mouseMove(window(), centre_of(option(2)));
        QTRY_COMPARE(shown_tool_tip(), QString());
    }

    void chooserListShowsAScrollBarWhenItOverflows_data()
    {
        QTest::addColumn<int>("trackers");
        QTest::addColumn<bool>("scroll_bar");
        QTest::newRow("3 trackers") << 3 << false;
        QTest::newRow("40 trackers") << 40 << true;
    }

    void chooserListShowsAScrollBarWhenItOverflows()
    {
        QFETCH(int, trackers);
        QFETCH(bool, scroll_bar);
        QVERIFY(resized(QSize(1280, 800)));
        on_the_canvas_with(spots(trackers));
        QVERIFY(open_chooser());
        QQuickItem* list = options();
        QVERIFY(list);
        QCOMPARE(list->property("contentHeight").toReal() > list->height(), scroll_bar);
        QCOMPARE(shows_scroll_bar(list), scroll_bar);
    }

    // Twelve discovered systems do not fit the list at 1280x800.
    void discoveredSystemsShowAScrollBarWhenTheyOverflow()
    {
        QVERIFY(resized(QSize(1280, 800)));
        std::vector<std::unique_ptr<remote::LanDiscoveryBroadcaster>> adverts;
        for (int i = 1; i <= 12; ++i) {
            adverts.push_back(std::make_unique<remote::LanDiscoveryBroadcaster>(
                remote::ServerAdvert(QStringLiteral("10.77.0.%1").arg(i), QStringLiteral("Stage %1").arg(i)), 0.2,
                QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1")));
            adverts.back()->start();
        }
        QTRY_VERIFY_WITH_TIMEOUT(workspace->connection_bridge()->discoveredSystems().size() >= 12, 10000);
        QVERIFY(drawn());
        QQuickItem* list = item(QStringLiteral("discoveredSystemsList"));
        QVERIFY(list->property("contentHeight").toReal() > list->height());
        QVERIFY(shows_scroll_bar(list));
    }
};

int main(int argc, char* argv[])
{
    support::OffscreenScreens screens(SCREENS);
    // Set up as QTEST_MAIN would.
    QApplication app(argc, argv);
    screens.return_to_start();
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TstClientWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_client_window.moc"
