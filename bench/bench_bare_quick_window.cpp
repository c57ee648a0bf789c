// The start-up baseline of bench_client_window: a bare Qt Quick window,
// loaded from a document file by a QQmlApplicationEngine as the client loads
// its window. Prints "window loaded" once the engine holds it.

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QTemporaryDir>
#include <QFile>
#include <QUrl>
#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("BareWindow.qml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write("import QtQuick\nimport QtQuick.Window\nWindow { width: 1280; height: 800; visible: true; "
               "color: \"#0f1115\" }\n");
    file.close();
    QQmlApplicationEngine engine;
    engine.load(QUrl::fromLocalFile(path));
    if (engine.rootObjects().isEmpty())
        return 1;
    std::fprintf(stderr, "window loaded\n");
    std::fflush(stderr);
    return app.exec();
}
