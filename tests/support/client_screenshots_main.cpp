// Pictures of the client for the README: runs the real client window in
// this process (offscreen), lets it find a tracking server through discovery,
// logs in through the window's own fields and saves the login page and the
// canvas page as PNG files.
//
//   sv_client_screenshots --password PW --out DIR

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "main.h"
#include "support/quick_items.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"

namespace {


// Polls condition about every 20 ms. It is tested before the clock, so one that already holds
// succeeds even with a zero timeout. The pause is QTest::qWait because that keeps the event loop
// running; a plain sleep would stop the client that lives on this same thread.
bool wait_for(const std::function<bool()>& condition, int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QTest::qWait(20);
    }
    return true;
}

int fail(const char* what)
{
    std::fprintf(stderr, "sv_client_screenshots: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption password(QStringLiteral("password"), QStringLiteral("Server password."),
                                      QStringLiteral("text"));
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("Directory for the pictures."),
                                 QStringLiteral("dir"), QStringLiteral("docs"));
    parser.addOptions({password, out});
    parser.process(app);

    // The client gets just the program path as its arguments, so --password and --out stay with
    // this tool.
    client_main::main({QCoreApplication::applicationFilePath()});
    auto* workspace = client_main::workspace();
    auto* window = workspace ? qobject_cast<QQuickWindow*>(workspace->window()) : nullptr;
    if (!window)
        return fail("the client window did not load");
    window->resize(1280, 800);
    auto* connection = workspace->connection_bridge();
    auto* canvas = workspace->canvas_bridge();
    const auto find = [&](const char* name) {
        return support::find_item(window->contentItem(), QString::fromLatin1(name));
    };
    // The click goes to the middle of the item, turned into window coordinates: for an item 100 by
    // 40 that is the local point (50, 20), moved by the item's place in the scene.
    const auto click = [&](QQuickItem* item) {
        QTest::mouseClick(window, Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    };

    if (!wait_for([&] { return !connection->property("discoveredSystems").toStringList().isEmpty(); }, 15000))
        return fail("no tracking server was discovered");
    QQuickItem* first = nullptr;
    // The property can fill before the list has built its entry, so the item is awaited
    // separately; the condition also stores it in first.
    if (!wait_for([&] { return (first = find("discoveredSystem_0")) != nullptr; }, 5000))
        return fail("the discovered system is not listed");
    click(first);
    click(find("passwordField"));
    // Key events go to the item with focus, which is why the field is clicked first.
    for (const QChar c : parser.value(password))
        QTest::keyClick(window, c.toLatin1());
    click(find("operatorField"));
    for (const char c : {'A', 'n', 'a'})
        QTest::keyClick(window, c);
    QTest::qWait(200);
    const QString dir = parser.value(out);
    QDir().mkpath(dir);
    if (!window->grabWindow().save(dir + QStringLiteral("/client-login.png")))
        return fail("could not save the login picture");

    click(find("connectButton"));
    if (!wait_for([&] { return canvas->property("hasFrame").toBool(); }, 15000))
        return fail("no video arrived");
    if (!wait_for([&] { return !canvas->property("trackerOptions").toStringList().isEmpty(); }, 5000))
        return fail("no trackers arrived");
    // Focus has to be on the chooser before the Down key is sent, or the key would go to another
    // item.
    find("trackerChooser")->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Down);
    QTest::qWait(1500);
    if (!window->grabWindow().save(dir + QStringLiteral("/client-canvas.jpg"), "JPG", 90))
        return fail("could not save the canvas picture");

    // Queued because quit has no effect before exec is running: the loop starts, takes this call
    // and ends.
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    QCoreApplication::exec();
    std::printf("Saved %s/client-login.png and %s/client-canvas.jpg\n", qPrintable(dir), qPrintable(dir));
    return 0;
}
