#include <QtTest>
#include <QImageReader>

#include "client_app/video_receiver.h"
#include "support/log_capture.h"

// A machine without Qt's JPEG plugin: the receiver says so once instead of
// dropping every frame without a word.
class TstVideoReceiverNoJpeg : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Before anything has loaded an image plugin.
        QCoreApplication::setLibraryPaths({QDir::tempPath()});
        if (QImageReader::supportedImageFormats().contains("jpeg"))
            QSKIP("JPEG support is built into this Qt");
    }

    void warnsOnceWithoutJpegSupport()
    {
        support::LogCapture logs;
        client_app::UdpVideoReceiver rx;
        QVERIFY(rx.start(QStringLiteral("127.0.0.1"), 0, QStringLiteral("127.0.0.1")) > 0);
        QVERIFY(rx.start(QStringLiteral("127.0.0.1"), 0, QStringLiteral("127.0.0.1")) > 0);
        client_app::UdpVideoReceiver other;
        QVERIFY(other.start(QStringLiteral("127.0.0.1"), 0, QStringLiteral("127.0.0.1")) > 0);
        QCOMPARE(logs.count(QStringLiteral("No JPEG image plugin is available; video frames cannot be decoded."),
                            core::logging::Level::Warning),
                 1);
    }
};

QTEST_GUILESS_MAIN(TstVideoReceiverNoJpeg)
#include "tst_video_receiver_no_jpeg.moc"
