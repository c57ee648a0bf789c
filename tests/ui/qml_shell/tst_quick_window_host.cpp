/*
 * Tests a host that loads a QML page with a window as its root and turns the ways of closing that
 * window into accepted or rejected results. Most tests put one small dialog page into a recording
 * subclass, which writes signals and hook calls into a single string list, so one comparison
 * checks both what happened and in which order. Emptying that list between steps keeps a
 * comparison to the events of its own step. The expected order is the contract here: a close
 * requested through the host raises closeDirect first, the window hides, the flag drops, and the
 * result is reported last.
 */
#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>
#include <functional>
#include <memory>
#include <stdexcept>

#include "core/logging.h"
#include "ui/qml_shell/pages/quick_window_host.h"
#include "ui/qml_shell/registry.h"
#include "ui/qml_shell/shell_fixtures.h"

using namespace ui::qml_shell;
using ui::qml_shell::pages::QmlQuickWindowHost;
using core::logging::Level;
using namespace shell_fixtures;

namespace {

// The page starts hidden so that the test decides when it shows. closeDirectSeen gets one entry
// per closing event, taken while the window is still deciding, which is the moment when the flag
// matters to a page. Setting refuse vetoes the close. pageExtra is supplied by one test alone,
// hence the typeof guard: reading an undeclared name in QML raises a ReferenceError.
const char* const DIALOG_PAGE = R"(
import QtQuick
import QtQuick.Window

Window {
    width: 120; height: 80; visible: false
    property bool refuse: false
    property var closeDirectSeen: []
    readonly property var typography: uiTypography
    readonly property var extra: typeof pageExtra === "undefined" ? null : pageExtra

    onClosing: (close) => {
        closeDirectSeen.push(quickDialogHost.closeDirect)
        if (refuse)
            close.accepted = false
    }
    function acceptDialog() { dialogController.acceptDialog() }
    function rejectDialog() { dialogController.rejectDialog() }
    function requestClose() { quickDialogHost.requestClose() }
}
)";

// Records the host's signals, with closeDirect as each change leaves it, and
// the hooks it runs.
class RecordingHost : public QmlQuickWindowHost {
public:
    using QmlQuickWindowHost::QmlQuickWindowHost;

    // Expected when the page goes through dialogController, but not when it calls requestClose()
    // or when C++ calls accept() or reject() on the host.
    void prepare_direct_close() override { events << "prepare_direct_close"; }
    // Answer given by _can_accept(). It starts true, so a test has to clear it to see accept()
    // refused.
    bool can_accept = true;
    QStringList events;

    // Call once, after construction: a second call would connect everything again and list each
    // signal twice. The lambdas read isVisible() and closeDirect() at the moment of emission, so
    // an entry shows the state a listener would find, not just that something changed. The two
    // hooks append to the list whether or not this has run.
    void record()
    {
        connect(this, &QmlQuickWindowHost::accepted, this, [this] { events << "accepted"; });
        connect(this, &QmlQuickWindowHost::rejected, this, [this] { events << "rejected"; });
        connect(this, &QmlQuickWindowHost::finished, this,
                [this](int r) { events << QStringLiteral("finished(%1)").arg(r); });
        connect(this, &QmlQuickWindowHost::visibleChanged, this,
                [this] { events << (isVisible() ? "visibleChanged(shown)" : "visibleChanged(hidden)"); });
        connect(this, &QmlQuickWindowHost::_closeDirectChanged, this,
                [this] { events << (closeDirect() ? "closeDirect=true" : "closeDirect=false"); });
    }
    // Hands over the events so far and leaves the list empty, so the next comparison starts from
    // nothing.
    QStringList take() { return std::exchange(events, {}); }

protected:
    bool _can_accept() override { return can_accept; }
    void _before_close() override { events << "_before_close"; }
};

// Gives the message of a std::runtime_error, or a null string if the action returns normally, so a
// missing exception shows up as a mismatch with the expected text. Exceptions of other types pass
// through and are not turned into a message.
QString error_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& e) {
        return QString::fromStdString(e.what());
    }
    return QString();
}

// Delivers a close event straight to the window, as the platform does when the user closes it,
// without going through the host. sendEvent() is synchronous and does not take ownership, so the
// event can live on the stack and its effects are complete on return.
void window_system_close(QWindow* window)
{
    QCloseEvent event;
    QGuiApplication::sendEvent(window, &event);
}

}  // namespace

// Qt Test runs the private slots in declaration order and calls init() before each test function
// and each data row. A slot ending in _data supplies the rows for the test of the same name.
class TestQuickWindowHost : public QObject {
    Q_OBJECT

private slots:
    // The tests hide and close windows over and over. With the default setting, closing the last
    // one would ask the application to quit while later tests still need its event loop.
    void initTestCase() { QGuiApplication::setQuitOnLastWindowClosed(false); }
    void init()
    {
        log.clear();
        docs = std::make_unique<Documents>(registry::pages_dir());
    }

    void host_without_page_does_nothing();
    void load_errors_data();
    void load_errors();
    void second_load_is_refused();
    void page_sees_its_context_objects();
    void closes_report_in_order_data();
    void closes_report_in_order();
    void refused_accept_leaves_everything();
    void close_refused_by_the_page_ends_when_the_window_hides();
    void result_without_a_shown_window_is_dropped();
    void transient_parent_is_resolved_at_each_show();

private:
    // Pages are named relative to the pages directory, as the client names
    // them; errors quote the name as given.
    QString write(const QString& name, const QByteArray& text)
    {
        // An empty result from docs->write() counts as a failed write and is passed on as a null
        // name.
        return docs->write(name, text).isEmpty() ? QString() : docs->page_name(name);
    }
    // Recording starts before show(), and take() then drops the events of that first show, so
    // callers begin with an empty list and an exposed window. QVERIFY cannot be used in a function
    // that returns a value, so a timeout gives nullptr and callers have to check for it.
    std::unique_ptr<RecordingHost> shown_host()
    {
        auto host = std::make_unique<RecordingHost>(write("Dialog.qml", DIALOG_PAGE));
        host->record();
        host->show();
        if (!QTest::qWaitForWindowExposed(host->window()))
            return nullptr;
        host->take();
        return host;
    }
    CapturedLog log{QStringLiteral("ui.qml_shell.pages.quick_window_host")};
    std::unique_ptr<Documents> docs;
};

// With no window to act on, showing, raising and activating must be silent: no visibility signal
// and no debug message.
void TestQuickWindowHost::host_without_page_does_nothing()
{
    RecordingHost host;
    host.record();
    QCOMPARE(host.window(), nullptr);
    QVERIFY(!host.isVisible());
    host.show();
    host.raise_();
    host.activateWindow();
    QVERIFY(host.take().isEmpty());
    QVERIFY(log.messages(Level::Debug).isEmpty());
}

// An empty text means that no file is written. An empty suffix selects the "Failed to load <name>"
// message, while a filled one is appended to the name, so the "item root" row expects "<name> root
// is not a QQuickWindow".
void TestQuickWindowHost::load_errors_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("missing") << QByteArray() << QString();
    QTest::newRow("broken") << QByteArray("import QtQuick\nWindow { width: }\n") << QString();
    QTest::newRow("item root") << QByteArray("import QtQuick\nItem {}\n") << " root is not a QQuickWindow";
}

void TestQuickWindowHost::load_errors()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, suffix);
    const QString name = text.isEmpty() ? docs->page_name("Missing.qml") : write("Page.qml", text);
    QVERIFY(QDir::isRelativePath(name));
    const QString expected = suffix.isEmpty() ? "Failed to load " + name : name + suffix;

    // The constructor that takes a page must fail with the same text as load_window() on an empty
    // host, which is tried next.
    QCOMPARE(error_of([&] { QmlQuickWindowHost host(name); }), expected);

    // The host stays usable, and a first root that is not a window stays
    // first, so loading again fails the same way.
    QmlQuickWindowHost host;
    QCOMPARE(error_of([&] { host.load_window(name, {}); }), expected);
    QCOMPARE(host.window(), nullptr);
    QCOMPARE(error_of([&] { host.load_window(name, {}); }), expected);
}

void TestQuickWindowHost::second_load_is_refused()
{
    const QString page = write("Dialog.qml", DIALOG_PAGE);
    QmlQuickWindowHost host(page);
    QQuickWindow* first = host.window();
    QVERIFY(first);
    // Even the same page is refused, and the first window must survive the attempt unchanged.
    QCOMPARE(error_of([&] { host.load_window(page, {}); }), QStringLiteral("Quick window already loaded"));
    QCOMPARE(host.window(), first);
}

void TestQuickWindowHost::page_sees_its_context_objects()
{
    const QString page = write("Dialog.qml", DIALOG_PAGE);
    // Declared before the host that is given its address, so it is destroyed after it. The same
    // holds for typography below.
    QObject extra;
    QmlQuickWindowHost host(page, {{QStringLiteral("pageExtra"), &extra}});
    QCOMPARE(host.window()->property("typography").value<QObject*>(), registry::typography_bridge());
    QCOMPARE(host.window()->property("extra").value<QObject*>(), &extra);
    QVERIFY(!host.isVisible());

    // A caller's entry under one of the host's names wins.
    QObject typography;
    QmlQuickWindowHost replaced(page, {{QStringLiteral("uiTypography"), &typography}});
    QCOMPARE(replaced.window()->property("typography").value<QObject*>(), &typography);
}

void TestQuickWindowHost::closes_report_in_order_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<bool>("close_direct_seen");

    // The middle part shared by the closes that go through the host. closeDirect drops after the
    // window hides but before the result is reported, so a listener to accepted, rejected or
    // finished finds a hidden window and a cleared flag.
    const QStringList hidden = {"visibleChanged(hidden)", "closeDirect=false"};
    QTest::newRow("controller accepts")
        << "acceptDialog"
        << QStringList{"prepare_direct_close", "_before_close", "closeDirect=true"} + hidden
               + QStringList{"accepted", "finished(1)"}
        << true;
    QTest::newRow("controller rejects")
        << "rejectDialog"
        << QStringList{"prepare_direct_close", "_before_close", "closeDirect=true"} + hidden
               + QStringList{"rejected", "finished(0)"}
        << true;
    QTest::newRow("page asks to close")
        << "requestClose"
        << QStringList{"_before_close", "closeDirect=true"} + hidden + QStringList{"rejected", "finished(0)"}
        << true;
    // The host did not start this close, so closeDirect never changes and no hook runs. With no
    // result asked for, the close counts as a rejection, finished(0).
    QTest::newRow("window system closes")
        << "windowSystem" << QStringList{"visibleChanged(hidden)", "rejected", "finished(0)"} << false;
}

void TestQuickWindowHost::closes_report_in_order()
{
    QFETCH(QString, how);
    QFETCH(QStringList, events);
    QFETCH(bool, close_direct_seen);

    auto host = shown_host();
    QVERIFY(host);
    QQuickWindow* window = host->window();
    // The second round shows that nothing from the first close, neither the flag nor the result,
    // leaks into the next one.
    for (int round = 0; round < 2; ++round) {  // the same window shows again
        // Apart from "windowSystem", the value names a function of the page. QML functions are
        // invokable through the meta-object, so the close starts inside the page as a button would
        // start it.
        if (how == "windowSystem")
            window_system_close(window);
        else
            QVERIFY(QMetaObject::invokeMethod(window, how.toLatin1().constData()));
        QCOMPARE(host->take(), events);
        QVERIFY(!host->isVisible());
        QVERIFY(!host->closeDirect());
        // The page adds one entry per close, so round 0 reads index 0 and round 1 reads index 1 of
        // the same list.
        QCOMPARE(window->property("closeDirectSeen").toList().value(round).toBool(), close_direct_seen);

        host->show();
        QCOMPARE(host->take(), QStringList{"visibleChanged(shown)"});
        QCOMPARE(host->window(), window);
    }
}

void TestQuickWindowHost::refused_accept_leaves_everything()
{
    auto host = shown_host();
    QVERIFY(host);
    // The refusal must come before anything else in accept(): _before_close() is not run,
    // closeDirect stays false and the window stays open.
    host->can_accept = false;
    host->accept();
    QVERIFY(host->take().isEmpty());
    QVERIFY(host->isVisible());
    QVERIFY(!host->closeDirect());

    // Its result is not held over for the next close either.
    window_system_close(host->window());
    QCOMPARE(host->take(), (QStringList{"visibleChanged(hidden)", "rejected", "finished(0)"}));
}

void TestQuickWindowHost::close_refused_by_the_page_ends_when_the_window_hides()
{
    auto host = shown_host();
    QVERIFY(host);
    QQuickWindow* window = host->window();
    window->setProperty("refuse", true);

    // The page vetoes this close, so the rejection stays pending: the hook has run and closeDirect
    // is up, but neither rejected nor finished is emitted while the window is visible.
    host->reject();
    QCOMPARE(host->take(), (QStringList{"_before_close", "closeDirect=true"}));
    QVERIFY(host->isVisible());
    QVERIFY(host->closeDirect());

    // Asked again: the result is replaced, closeDirect stays without a signal.
    host->accept();
    QCOMPARE(host->take(), QStringList{"_before_close"});

    // hide() sends no close event, so the page cannot refuse it. The pending close ends here and
    // reports the latest request: accept() replaced the earlier reject(), giving finished(1) and
    // not finished(0).
    window->hide();
    QCOMPARE(host->take(), (QStringList{"visibleChanged(hidden)", "closeDirect=false", "accepted", "finished(1)"}));
}

void TestQuickWindowHost::result_without_a_shown_window_is_dropped()
{
    // Before any page: nothing to close, so nothing is kept for a later one.
    RecordingHost host;
    host.record();
    // If this result were stored, the first real close below would report finished(1). It has to
    // report finished(0).
    host.accept();
    QVERIFY(host.take().isEmpty());
    host.load_window(write("Dialog.qml", DIALOG_PAGE), {});
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(host.window()));
    window_system_close(host.window());
    QCOMPARE(host.take(), (QStringList{"visibleChanged(shown)", "visibleChanged(hidden)", "rejected", "finished(0)"}));

    // While hidden: likewise, and closeDirect stays false.
    host.accept();
    QVERIFY(host.take().isEmpty());
    QVERIFY(!host.closeDirect());
    host.show();
    window_system_close(host.window());
    QCOMPARE(host.take(), (QStringList{"visibleChanged(shown)", "visibleChanged(hidden)", "rejected", "finished(0)"}));
}

// Pins the order in which a parent is chosen at show time: the window set explicitly, then the
// getter's result, then the window that has focus. The getter is not called while an explicit
// parent is set.
void TestQuickWindowHost::transient_parent_is_resolved_at_each_show()
{
    QWindow explicit_parent, from_getter, focused;
    // Each window has to be exposed before it can take part, since focused must be able to become
    // the active window later.
    for (QWindow* w : {&explicit_parent, &from_getter, &focused}) {
        w->resize(50, 50);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
    }
    QWindow* getter_result = nullptr;
    bool getter_throws = false;
    int getter_calls = 0;
    // The getter works on local variables by reference, so the steps below change its answer
    // without building a new host. Those variables are declared before the host and outlive it.
    QmlQuickWindowHost host(write("Dialog.qml", DIALOG_PAGE), {}, nullptr, [&]() -> QWindow* {
        ++getter_calls;
        if (getter_throws)
            throw std::runtime_error("no main window");
        return getter_result;
    });
    QQuickWindow* window = host.window();
    // Puts focus on a known window before showing, so the fallback has a predictable result.
    // Activation is asynchronous, hence the wait before show().
    const auto show_after_hiding = [&] {
        window->hide();
        focused.requestActivate();
        QTRY_COMPARE(QGuiApplication::focusWindow(), &focused);
        host.show();
    };

    host.set_parent_window(&explicit_parent);
    show_after_hiding();
    QCOMPARE(window->transientParent(), &explicit_parent);
    QCOMPARE(getter_calls, 0);

    host.set_parent_window(nullptr);
    getter_result = &from_getter;
    show_after_hiding();
    QCOMPARE(window->transientParent(), &from_getter);
    QCOMPARE(getter_calls, 1);

    // A choice made while shown waits for the next show.
    host.set_parent_window(&explicit_parent);
    QCOMPARE(window->transientParent(), &from_getter);
    host.set_parent_window(nullptr);

    getter_result = nullptr;
    show_after_hiding();
    QCOMPARE(window->transientParent(), &focused);

    getter_throws = true;
    // The previous show left focused as the parent. Setting a different one first makes it visible
    // that the show with a throwing getter really assigns the focus window again.
    window->setTransientParent(&explicit_parent);
    show_after_hiding();
    QCOMPARE(window->transientParent(), &focused);
    // The log was last cleared in init(), so the single entry also shows that the earlier shows
    // logged nothing at debug level.
    QCOMPARE(log.messages(Level::Debug), QStringList{"parent_window_getter failed"});
    // If the record carries no error, value_or() supplies empty details, and the comparison fails
    // instead of reading an empty optional.
    QCOMPARE(log.records().back().error.value_or(core::logging::ErrorDetails{}).message,
             QStringLiteral("no main window"));

    // The focus window may be the page's own window, which cannot be its own
    // transient parent: the one before stays.
    getter_throws = false;
    window->setTransientParent(&explicit_parent);
    window->requestActivate();
    QTRY_COMPARE(QGuiApplication::focusWindow(), window);
    // Called without hiding first, because a hidden window could not hold the focus that this case
    // needs.
    host.show();
    QCOMPARE(window->transientParent(), &explicit_parent);
}

// The test class has Q_OBJECT inside a .cpp, so the moc output is included below it; without that
// the meta-object would be undefined at link time.
QTEST_MAIN(TestQuickWindowHost)
#include "tst_quick_window_host.moc"
