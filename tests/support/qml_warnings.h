#pragma once

#include <QMessageLogContext>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace support {

// Qt's warnings (QML errors among them) for as long as it lives, from any
// thread.
class QmlWarnings {
public:
    QmlWarnings()
    {
        const QMutexLocker lock(&mutex());
        list().clear();
        previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
            if (type == QtDebugMsg || type == QtInfoMsg)
                return;
            const QMutexLocker lock(&mutex());
            list() << message;
        });
    }
    ~QmlWarnings() { qInstallMessageHandler(previous_); }
    QmlWarnings(const QmlWarnings&) = delete;
    QmlWarnings& operator=(const QmlWarnings&) = delete;

    // Without the offscreen platform's note that it cannot raise windows.
    QStringList seen() const
    {
        QStringList out;
        {
            const QMutexLocker lock(&mutex());
            out = list();
        }
        out.removeIf([](const QString& m) { return m.contains(QLatin1String("does not support raise()")); });
        return out;
    }

private:
    static QStringList& list()
    {
        static QStringList warnings;
        return warnings;
    }
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    QtMessageHandler previous_;
};

}  // namespace support
