#pragma once

#include <QDesktopServices>
#include <QObject>
#include <QStringList>
#include <QUrl>

namespace support {

// Stands in for the desktop while it lives: records every web address that
// the program asks it to open, HTTPS or plain HTTP.
class OpenedLinks : public QObject {
    Q_OBJECT

public:
    OpenedLinks()
    {
        for (const QString& scheme : schemes())
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~OpenedLinks() override
    {
        for (const QString& scheme : schemes())
            QDesktopServices::unsetUrlHandler(scheme);
    }

    QStringList urls;

public slots:
    void open(const QUrl& url) { urls << url.toString(); }

private:
    static QStringList schemes() { return {QStringLiteral("https"), QStringLiteral("http")}; }
};

}  // namespace support
