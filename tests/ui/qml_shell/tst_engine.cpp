/*
 * Loads small QML documents through QmlAppEngine and checks the result, the log lines and what the
 * documents can see. Context properties have to be set before a load, because bindings read them
 * while the root object is created. The bridge registry is tested from both sides, by C++ lookups
 * and by a QML function that asks it for a key. Each test builds its own engine, while the
 * captured log and the document store are renewed by init().
 */
#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTest>
#include <memory>

#include "core/logging.h"
#include "ui/qml_shell/engine.h"
#include "ui/qml_shell/painted_frames.h"
#include "ui/qml_shell/registry.h"
#include "ui/qml_shell/shell_fixtures.h"

using namespace ui::qml_shell;
using core::logging::Level;
using namespace painted_frames;
using namespace shell_fixtures;

namespace {

// Stands in for the canvas bridge: QML hands it the item that is to show
// the video.
class SurfaceSink : public QObject {
    Q_OBJECT
public slots:
    // QPointer does not own the item and turns null when the engine destroys it, so a stale
    // surface cannot be used.
    void registerVideoSurface(QObject* surface) { this->surface = surface; }

public:
    QPointer<QObject> surface;
};

// The registry's log line contains this class name, so renaming the class changes an expected
// message.
class Bridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString label MEMBER label CONSTANT)
public:
    explicit Bridge(QString label, QObject* parent = nullptr) : QObject(parent), label(std::move(label)) {}
    QString label;
};

// Uses the engine's own context properties and those the test adds; a name not set before loading
// would be a reference error. The preview item on the right never gets a frame, so it has to stay
// in the background colour.
const char* const VIDEO_PAGE = R"(
import QtQuick
import QtQuick.Window
import Skelvardyn 1.0

Window {
    width: 200; height: 100; visible: true
    readonly property string familyUI: uiTypography.familyUI
    readonly property bool hasRegistry: registry !== null
    readonly property string tag: pageTag
    readonly property int answer: pageAnswer

    HomeVideoTile {
        id: tile
        width: 100; height: 100
        Component.onCompleted: surfaceSink.registerVideoSurface(tile)
    }
    VideoPreviewItem { x: 100; width: 100; height: 100; flipH: true }
}
)";

// The root is no window, so nothing is shown. A null result from the registry becomes "none",
// which lets the caller tell a miss from a label.
const char* const LOOKUP_PAGE = R"(
import QtQml
QtObject {
    function label(key) { var b = registry.objectFor(key); return b ? b.label : "none" }
}
)";

}  // namespace

class TestEngine : public QObject {
    Q_OBJECT

private slots:
    // Tests destroy their windows along with their engines; without this, losing the last one
    // could ask the application to quit during the run.
    void initTestCase() { QGuiApplication::setQuitOnLastWindowClosed(false); }
    void init()
    {
        // Runs before every data row too, so messages from one row never count in the next.
        log.clear();
        docs = std::make_unique<Documents>();
    }

    void missing_page_is_reported_false();
    void document_without_root_is_reported_false_data();
    void document_without_root_is_reported_false();
    void loads_a_page_with_both_types_and_the_context_properties();
    void earlier_roots_count_in_later_loads();
    void loads_the_shell_document();
    void registry_keeps_the_latest_object_per_key();
    void registry_forgets_destroyed_objects_and_keeps_live_ones();

private:
    QString write(const QString& name, const QByteArray& text) { return docs->write(name, text); }
    QStringList messages(Level level) const { return log.messages(level); }

    // QmlAppEngine and BridgeRegistry both log under this name, so one capture serves all the
    // tests.
    CapturedLog log{QStringLiteral("ui.qml_shell.engine")};
    std::unique_ptr<Documents> docs;
};

void TestEngine::missing_page_is_reported_false()
{
    QmlAppEngine shell(QCoreApplication::instance());
    QVERIFY(!shell.load_page(QStringLiteral("NoSuchPage.qml")));
    const QString path = QDir(registry::pages_dir()).filePath(QStringLiteral("NoSuchPage.qml"));
    // Compared as a whole list: exactly one error is expected, with the path in the platform's own
    // separators.
    QCOMPARE(messages(Level::Error), QStringList{"QML root not found: " + QDir::toNativeSeparators(path)});
    QVERIFY(shell.engine()->rootObjects().isEmpty());
}

// Module names are case-sensitive in QML. The last row imports "skelvardyn", not "Skelvardyn", and
// so does not get HomeVideoTile.
void TestEngine::document_without_root_is_reported_false_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("syntax error") << QByteArray("import QtQuick\nItem { width: }\n");
    QTest::newRow("unknown import") << QByteArray("import NoSuchModule 1.0\nItem {}\n");
    QTest::newRow("type of the other module")
        << QByteArray("import QtQuick\nimport skelvardyn 1.0\nItem { HomeVideoTile {} }\n");
}

void TestEngine::document_without_root_is_reported_false()
{
    QFETCH(QByteArray, text);
    QmlAppEngine shell(QCoreApplication::instance());
    QVERIFY(!shell.load_path(write(QStringLiteral("Broken.qml"), text)));
    // The file exists here, so the message differs from the one for a missing page; it speaks of
    // the absent root object.
    QCOMPARE(messages(Level::Error), QStringList{"QmlAppEngine: root failed to load (no root objects)"});
    QVERIFY(messages(Level::Info).isEmpty());
}

void TestEngine::loads_a_page_with_both_types_and_the_context_properties()
{
    QmlAppEngine shell(QCoreApplication::instance());
    SurfaceSink sink;
    // Set in order: the later of two entries with one name wins.
    shell.set_context_properties({});
    shell.set_context_properties({
        {QStringLiteral("pageTag"), QVariant(QStringLiteral("first"))},
        {QStringLiteral("surfaceSink"), &sink},
        {QStringLiteral("pageTag"), QVariant(QStringLiteral("second"))},
    });
    shell.set_context_property(QStringLiteral("pageAnswer"), QVariant(42));
    // Written into the pages directory because load_page() looks names up there, unlike
    // load_path(), which takes the path as given.
    Documents pages(registry::pages_dir());
    pages.write(QStringLiteral("VideoPage.qml"), VIDEO_PAGE);
    QVERIFY(shell.load_page(pages.page_name(QStringLiteral("VideoPage.qml"))));
    QCOMPARE(messages(Level::Info), QStringList{"QmlAppEngine: root loaded from VideoPage.qml - 1 root object(s)"});

    // value(0) gives null for an empty list, where at(0) would assert, so a failed load ends in
    // the check below.
    auto* window = qobject_cast<QQuickWindow*>(shell.engine()->rootObjects().value(0));
    QVERIFY(window);
    QCOMPARE(window->property("tag").toString(), QStringLiteral("second"));
    QCOMPARE(window->property("answer").toInt(), 42);
    QCOMPARE(window->property("familyUI").toString(), registry::family_ui());
    QVERIFY(window->property("hasRegistry").toBool());
    // The window has to be shown and rendered before its pixels can be grabbed.
    QVERIFY(QTest::qWaitForWindowExposed(window));

    // Fed like the canvas bridge feeds it: by slot name, through the
    // meta-object.
    QVERIFY(sink.surface);
    // The 100x50 frame fits the 100x100 tile at full size, which leaves bars of 25 rows above and
    // below. The point (25, 40) is therefore (25, 15) in the frame, its top left quarter, and (75,
    // 60) is (75, 35), its bottom right. Rows 10 and 90 lie in the bars, and (150, 50) lies in the
    // preview item.
    QVERIFY(QMetaObject::invokeMethod(sink.surface, "pushFrame", Q_ARG(QImage, quadrant_frame(100, 50))));
    QCOMPARE(mismatch(window->grabWindow(), {{{25, 40}, RED}, {{75, 60}, YELLOW}, {{50, 10}, BG}, {{50, 90}, BG},
                                              {{150, 50}, BG}}),
             QString());
    QVERIFY(QMetaObject::invokeMethod(sink.surface, "clearFrame"));
    // The same two points as before, now back to the background; an empty text from mismatch()
    // means that all points agree.
    QCOMPARE(mismatch(window->grabWindow(), {{{25, 40}, BG}, {{75, 60}, BG}}), QString());
}

void TestEngine::earlier_roots_count_in_later_loads()
{
    QmlAppEngine shell(QCoreApplication::instance());
    QVERIFY(shell.load_path(write(QStringLiteral("One.qml"), "import QtQml\nQtObject {}\n")));
    QVERIFY(shell.load_path(write(QStringLiteral("Two.qml"), "import QtQml\nQtObject {}\n")));
    // The result depends on whether the engine holds any root at all, not on what this load added.
    // The broken document adds none, but the two earlier roots remain, so the load reports true
    // and the count stays at 2.
    QVERIFY(shell.load_path(write(QStringLiteral("Broken.qml"), "import QtQml\nQtObject { x: }\n")));
    const QStringList expected = {
        "QmlAppEngine: root loaded from One.qml - 1 root object(s)",
        "QmlAppEngine: root loaded from Two.qml - 2 root object(s)",
        "QmlAppEngine: root loaded from Broken.qml - 2 root object(s)",
    };
    QCOMPARE(messages(Level::Info), expected);
    QVERIFY(messages(Level::Error).isEmpty());
}

void TestEngine::loads_the_shell_document()
{
    QmlAppEngine shell(QCoreApplication::instance());
    QCOMPARE(QmlAppEngine::shell_qml_path(),
             QDir(registry::program_dir()).filePath(QStringLiteral("assets/qml/skelvardyn/shell/SVAppShell.qml")));
    QVERIFY(shell.load_shell());
    // The shell's root must itself be a window; any other root object would load but fail this
    // cast.
    QVERIFY(qobject_cast<QQuickWindow*>(shell.engine()->rootObjects().value(0)));
}

void TestEngine::registry_keeps_the_latest_object_per_key()
{
    QmlAppEngine shell(QCoreApplication::instance());
    Bridge first(QStringLiteral("first")), second(QStringLiteral("second"));
    shell.register_bridge(QStringLiteral("canvas"), &first);
    shell.register_bridge(QStringLiteral("canvas"), &second);
    // Replacing an entry is logged just like a first registration, with no warning.
    QCOMPARE(messages(Level::Debug),
             QStringList(2, QStringLiteral("BridgeRegistry: registered 'canvas' -> Bridge")));

    QVERIFY(shell.load_path(write(QStringLiteral("Lookup.qml"), LOOKUP_PAGE)));
    QObject* page = shell.engine()->rootObjects().value(0);
    QVariant label;
    // A QML function without type annotations takes and returns QVariant, so both the argument and
    // the result have to be passed as one.
    QVERIFY(QMetaObject::invokeMethod(page, "label", Q_RETURN_ARG(QVariant, label), Q_ARG(QVariant, "canvas")));
    QCOMPARE(label.toString(), QStringLiteral("second"));
    QVERIFY(messages(Level::Warning).isEmpty());

    // An unknown key gives null and one warning. The log was checked to be free of warnings just
    // before, so this one comes from this lookup.
    QVERIFY(QMetaObject::invokeMethod(page, "label", Q_RETURN_ARG(QVariant, label), Q_ARG(QVariant, "nope")));
    QCOMPARE(label.toString(), QStringLiteral("none"));
    QCOMPARE(messages(Level::Warning), QStringList{"BridgeRegistry: no bridge for key 'nope'"});
    QCOMPARE(shell.bridge_registry()->objectFor(QStringLiteral("canvas")), &second);
}

void TestEngine::registry_forgets_destroyed_objects_and_keeps_live_ones()
{
    QmlAppEngine shell(QCoreApplication::instance());
    auto* gone = new Bridge(QStringLiteral("gone"));
    QPointer<Bridge> kept = new Bridge(QStringLiteral("kept"));
    shell.register_bridge(QStringLiteral("gone"), gone);
    shell.register_bridge(QStringLiteral("kept"), kept);
    // Deleted while still registered: the entry must turn into a miss, with the same warning as a
    // key never registered, and not a dangling pointer.
    delete gone;
    QCOMPARE(shell.bridge_registry()->objectFor(QStringLiteral("gone")), nullptr);
    QCOMPARE(messages(Level::Warning), QStringList{"BridgeRegistry: no bridge for key 'gone'"});

    // An object without a Qt parent handed to QML is still the caller's.
    QVERIFY(shell.load_path(write(QStringLiteral("Lookup.qml"), LOOKUP_PAGE)));
    QObject* page = shell.engine()->rootObjects().value(0);
    QVariant label;
    // This lookup has to come before the collection, since it is what hands the object to the QML
    // engine.
    QVERIFY(QMetaObject::invokeMethod(page, "label", Q_RETURN_ARG(QVariant, label), Q_ARG(QVariant, "kept")));
    QCOMPARE(label.toString(), QStringLiteral("kept"));
    shell.engine()->collectGarbage();
    // The collector would delete an object it owns through a deferred deletion, which needs an
    // event loop. Sending those events by hand makes a wrong deletion happen now, where `kept`
    // shows it as null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(kept);
    // It has no parent, so the test deletes it itself.
    delete kept.data();
}

QTEST_MAIN(TestEngine)
#include "tst_engine.moc"
