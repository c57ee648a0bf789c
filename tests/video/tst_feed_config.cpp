/*
 * Pins down how a feed record in JSON is read into settings: defaults, trimming, letter case and
 * what counts as set. Each JSON text is turned into a VideoFeedConfig by config(), and the tests
 * compare what its accessors return. The rules differ between fields, so rows that look alike can
 * expect different results.
 */
#include <QtTest>

#include "core/json_codec.h"
#include "video/feed_config.h"

using video::VideoFeedConfig;

namespace {

// JSON written with single quotes, so that the tables stay readable.
VideoFeedConfig config(const QString& json)
{
    // Every single quote becomes a double one, so a test text cannot hold an apostrophe. Bad JSON
    // aborts the program at once, since it would be a mistake in the table and not in the code
    // tested.
    const auto v = core::json::parse(QString(json).replace('\'', '"').toStdString());
    if (!v)
        qFatal("bad test JSON: %s", qPrintable(json));
    return VideoFeedConfig(*v);
}

}  // namespace

class TstFeedConfig : public QObject {
    Q_OBJECT

private slots:
    void record_and_protocol_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("empty");
        QTest::addColumn<QString>("protocol");
        QTest::newRow("null record") << "null" << true << "";
        QTest::newRow("not a map") << "[1,2]" << true << "";
        QTest::newRow("no keys") << "{}" << true << "";
        // One key is enough to make the record non-empty, even when its value is blank.
        QTest::newRow("only an empty protocol") << "{'protocol':''}" << false << "";
        QTest::newRow("absent protocol") << "{'flip_vertical':true}" << false << "";
        // A null protocol reads as the word none, unlike an absent one, which reads as empty text.
        QTest::newRow("null protocol") << "{'protocol':null}" << false << "none";
        QTest::newRow("upper case") << "{'protocol':'RTSP'}" << false << "rtsp";
        QTest::newRow("blanks kept") << "{'protocol':' Ndi '}" << false << " ndi ";
        QTest::newRow("number") << "{'protocol':5}" << false << "5";
    }
    void record_and_protocol()
    {
        QFETCH(QString, json);
        QFETCH(bool, empty);
        QFETCH(QString, protocol);
        const auto cfg = config(json);
        QCOMPARE(cfg.is_empty(), empty);
        QCOMPARE(cfg.active_protocol(), protocol);
    }

    void mirror_flags_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("h");
        QTest::addColumn<bool>("v");
        QTest::newRow("empty") << "{}" << false << false;
        QTest::newRow("numbers") << "{'flip_horizontal':1,'flip_vertical':0}" << true << false;
        // Values count by truth, not by type: empty text is false, while a list with one element
        // is true even though that element is 0.
        QTest::newRow("texts and lists") << "{'flip_horizontal':'','flip_vertical':[0]}" << false << true;
        QTest::newRow("null") << "{'flip_horizontal':null,'flip_vertical':true}" << false << true;
        QTest::newRow("only top level") << "{'ndi':{'flip_horizontal':true}}" << false << false;
    }
    void mirror_flags()
    {
        QFETCH(QString, json);
        QFETCH(bool, h);
        QFETCH(bool, v);
        QCOMPARE(config(json).mirror_flags(), std::make_pair(h, v));
    }

    void srt_settings_data()
    {
        QTest::addColumn<QString>("srt");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("listener");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("defaults") << "{}" << "9000" << "caller" << false << ":9000" << true;
        // Zero, null and empty text all fall back to the default port. Blanks do not: they are
        // trimmed to nothing and leave the address cam: without a port.
        QTest::newRow("port zero") << "{'port':0}" << "9000" << "caller" << false << ":9000" << true;
        QTest::newRow("port null") << "{'port':null}" << "9000" << "caller" << false << ":9000" << true;
        QTest::newRow("port empty") << "{'port':''}" << "9000" << "caller" << false << ":9000" << true;
        QTest::newRow("port blanks") << "{'port':'  ','host':'cam'}" << "" << "caller" << false << "cam:" << true;
        QTest::newRow("integer port") << "{'port':7001,'host':' 10.0.0.5 '}"
                                      << "7001" << "caller" << false << "10.0.0.5:7001" << true;
        QTest::newRow("listener") << "{'mode':' listener ','port':'7002','host':'x'}"
                                  << "7002" << "listener" << true << "0.0.0.0:7002" << true;
        QTest::newRow("mode null") << "{'mode':null}" << "9000" << "caller" << false << ":9000" << true;
        // A blank mode is trimmed to empty text and not replaced by caller, though null is.
        QTest::newRow("mode empty") << "{'mode':' '}" << "9000" << "" << false << ":9000" << true;
        // The mode is compared with its case kept: Listener is not listener, so the address is
        // built from the host as for a caller.
        QTest::newRow("capital listener") << "{'mode':'Listener','host':'h'}"
                                          << "9000" << "Listener" << false << "h:9000" << true;
        QTest::newRow("disabled") << "{'enabled':false}" << "9000" << "caller" << false << ":9000" << false;
        QTest::newRow("enabled zero") << "{'enabled':0}" << "9000" << "caller" << false << ":9000" << false;
    }
    void srt_settings()
    {
        QFETCH(QString, srt);
        QFETCH(QString, port);
        QFETCH(QString, mode);
        QFETCH(bool, listener);
        QFETCH(QString, address);
        QFETCH(bool, enabled);
        const auto s = config("{'srt':" + srt + "}").srt();
        QCOMPARE(s.port, port);
        QCOMPARE(s.mode, mode);
        QCOMPARE(s.listener(), listener);
        QCOMPARE(s.address(), address);
        QCOMPARE(s.enabled, enabled);
    }

    void sub_maps_are_read_by_fixed_rules()
    {
        // Blanks around the ndi and rtsp texts are trimmed, and bandwidth is lower-cased as well;
        // a null camera name gives empty text.
        const auto cfg = config("{'ndi':{'source_name':' Stage ','stream_name':'Main','bandwidth':' LOW '},"
                                "'rtsp':{'url':' rtsp://cam/1 '},"
                                "'camera':{'device_id':'/dev/video0','name':null}}");
        QCOMPARE(cfg.ndi().source_name, QString("Stage"));
        QCOMPARE(cfg.ndi().stream_name, QString("Main"));
        QCOMPARE(cfg.ndi().bandwidth, QString("low"));
        QCOMPARE(cfg.rtsp().url, QString("rtsp://cam/1"));
        // enabled is absent from this rtsp map and defaults to true.
        QVERIFY(cfg.rtsp().enabled);
        QCOMPARE(cfg.camera().device_id, QString("/dev/video0"));
        QCOMPARE(cfg.camera().name, QString());

        // Unset and malformed sub-maps read as empty maps.
        for (const char* json : {"{'ndi':'Stage'}", "{'ndi':[1]}", "{'ndi':null}", "{}"}) {
            const auto ndi = config(json).ndi();
            QCOMPARE(ndi.source_name, QString());
            // Bandwidth defaults to high, whatever kept the map from being read.
            QCOMPARE(ndi.bandwidth, QString("high"));
        }
        QVERIFY(!config("{'rtsp':{'url':'u','enabled':false}}").rtsp().enabled);
    }
};

// No widgets or windows are involved, so a plain QCoreApplication is enough.
QTEST_GUILESS_MAIN(TstFeedConfig)
#include "tst_feed_config.moc"
