#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

namespace support {

// Screens of a test's own for the offscreen platform, made before the
// application object, which reads them. Qt reads the platform's arguments as
// Latin-1 and splits them at colons, so the file is named relative to a
// working directory of its own, whatever the temporary directory's path holds.
class OffscreenScreens {
public:
    explicit OffscreenScreens(const QByteArray& config) : start_dir_(QDir::currentPath())
    {
        if (qgetenv("QT_QPA_PLATFORM") != "offscreen" || !dir_.isValid())
            return;
        QFile file(dir_.filePath(QStringLiteral("screens.json")));
        if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
            return;
        file.close();
        moved_ = QDir::setCurrent(dir_.path());
        if (moved_)
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=screens.json");
    }

    // Once the application object stands: the test runs from where it started.
    void return_to_start()
    {
        if (moved_ && !QDir::setCurrent(start_dir_))
            qFatal("Could not return to %s", qPrintable(start_dir_));
        moved_ = false;
    }

private:
    QTemporaryDir dir_;
    QString start_dir_;
    bool moved_ = false;
};

}  // namespace support
