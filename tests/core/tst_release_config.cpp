/*
 * Checks how release settings are put together from build-time values, a JSON settings file and
 * environment variables. Tests write the file and set variables, call the loader, then compare the
 * resulting fields and the warnings caught in log_. The file path and the environment are shared
 * by the whole process, so init() wipes both before every test. For the three built-in addresses a
 * non-empty embedded value beats both sources; for the other settings a variable beats the file
 * and the file beats the default.
 */
#include <QtTest>
#include <QCoreApplication>
#include <QFile>

#include "app_paths.h"
#include "core/logging.h"
#include "core/release_config.h"
#include "support/log_capture.h"

using core::ReleaseConfig;
using core::Value;
using core::logging::Level;

// Test tables hold their cells as meta-types, so Value is declared as one before boolValue uses it
// as a column. The macro specialises a Qt template and therefore stands at global scope, outside
// the namespace below.
Q_DECLARE_METATYPE(Value)

namespace {

// init() unsets exactly these names. A test that sets a further variable needs it added here, or
// the value stays in the process and reaches the tests that run afterwards.
const char* const VARIABLES[] = {"SKELVARDYN_WEBSITE_URL", "SKELVARDYN_DOWNLOADS_URL", "SKELVARDYN_UPDATE_MANIFEST_URL",
                                 "SKELVARDYN_SUPPORT_URL", "SKELVARDYN_AUTOMATIC_UPDATE_CHECKS", "SKELVARDYN_API_BASE_URL"};

}  // namespace

class TstReleaseConfig : public QObject {
    Q_OBJECT

    support::LogCapture log_;

    // Replaces the settings file with the given bytes. f closes when the function ends, so the
    // text is written out before the caller loads it. A failed QVERIFY marks the test as failed
    // but returns only from this helper, not from the test calling it.
    void write_settings(const QByteArray& text)
    {
        QFile f(app_paths::get_release_config_path());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    QStringList warnings() const { return log_.messages(QStringLiteral("core.release_config"), Level::Warning); }

private slots:
    void initTestCase()
    {
        // Both names are set once, ahead of the first init(), which already asks app_paths for the
        // settings path.
        QCoreApplication::setOrganizationName(QStringLiteral("Skelvardyn"));
        QCoreApplication::setApplicationName(QStringLiteral("Skelvardyn Client"));
    }

    // Qt Test calls this before each test function and, for data-driven ones, before each row, so
    // one row's file, variables and log lines cannot decide the next row's result.
    void init()
    {
        for (const char* v : VARIABLES)
            qunsetenv(v);
        QFile::remove(app_paths::get_release_config_path());
        log_.clear();
    }

    void defaultsWithoutFileOrVariables()
    {
        const ReleaseConfig c = core::load_release_config();
        QCOMPARE(c.website_url, core::EMBEDDED_WEBSITE_URL);
        QCOMPARE(c.downloads_url, core::EMBEDDED_DOWNLOADS_URL);
        QCOMPARE(c.api_base_url, core::EMBEDDED_API_BASE_URL);
        QVERIFY(c.website_url.startsWith("https://"));
        QVERIFY(c.downloads_url.startsWith("https://"));
        QVERIFY(c.api_base_url.startsWith("https://"));
        QVERIFY(c.api_base_url.endsWith("/v1"));
        // A null QString equals an empty one in Qt, so these two comparisons accept either.
        QCOMPARE(c.update_manifest_url, QString());
        QCOMPARE(c.support_url, QString());
        QVERIFY(c.automatic_update_checks);
        // Without a manifest address updates count as not configured, even though automatic checks
        // are on.
        QVERIFY(!c.updates_configured());
        QVERIFY(warnings().isEmpty());
        // A second load from unchanged sources must give an equal result.
        QCOMPARE(core::load_release_config(), c);
    }

    // One row per source combination: the settings file, the variables that
    // are set (name=value, an empty value still counts), and what results.
    void sources_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("support");
        QTest::addColumn<bool>("automatic");
        // The doubled backslash puts a JSON escape into the file; the parser turns it into a tab,
        // so the row covers trimming of blanks and a tab at once.
        QTest::newRow("manifest trimmed") << QByteArray("{\"update_manifest_url\": \"  https://u.example/m.json \\t\"}")
                                          << QStringList() << "https://u.example/m.json" << "" << true;
        QTest::newRow("manifest of blanks") << QByteArray("{\"update_manifest_url\": \"   \"}") << QStringList() << ""
                                            << "" << true;
        QTest::newRow("empty variable wins over file")
            << QByteArray("{\"update_manifest_url\": \"https://u.example/m.json\"}")
            << QStringList{"SKELVARDYN_UPDATE_MANIFEST_URL="} << "" << "" << true;
        QTest::newRow("variable trimmed") << QByteArray() << QStringList{"SKELVARDYN_SUPPORT_URL= https://s.example "}
                                          << "" << "https://s.example" << true;
        // Values that are not text: 42 becomes "42" and true becomes "True", while false and 0.0
        // give an empty address instead of their spelling.
        QTest::newRow("support 42") << QByteArray("{\"support_url\": 42}") << QStringList() << "" << "42" << true;
        QTest::newRow("support false") << QByteArray("{\"support_url\": false}") << QStringList() << "" << "" << true;
        QTest::newRow("support true") << QByteArray("{\"support_url\": true}") << QStringList() << "" << "True" << true;
        QTest::newRow("support zero real") << QByteArray("{\"support_url\": 0.0}") << QStringList() << "" << "" << true;
        // The top level must be an object. An array, a number, text that is not JSON, or a
        // byte-order mark before a good object makes the whole file count for nothing.
        QTest::newRow("array instead of object") << QByteArray("[{\"support_url\": \"x\"}]") << QStringList() << "" << ""
                                                 << true;
        QTest::newRow("number instead of object") << QByteArray("7") << QStringList() << "" << "" << true;
        QTest::newRow("not JSON") << QByteArray("support_url=x") << QStringList() << "" << "" << true;
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf{\"support_url\": \"x\"}") << QStringList() << ""
                                         << "" << true;
        // For the checks an empty variable means off, not the default of on. The words 0, off and
        // no, trimmed and without regard to case, switch them off too; other text such as yes or
        // enabled leaves them on.
        QTest::newRow("checks: empty variable") << QByteArray() << QStringList{"SKELVARDYN_AUTOMATIC_UPDATE_CHECKS="}
                                                << "" << "" << false;
        QTest::newRow("checks: 0") << QByteArray() << QStringList{"SKELVARDYN_AUTOMATIC_UPDATE_CHECKS=0"} << "" << ""
                                   << false;
        QTest::newRow("checks: Off with blanks") << QByteArray() << QStringList{"SKELVARDYN_AUTOMATIC_UPDATE_CHECKS= Off "}
                                                 << "" << "" << false;
        QTest::newRow("checks: NO") << QByteArray() << QStringList{"SKELVARDYN_AUTOMATIC_UPDATE_CHECKS=NO"} << "" << ""
                                    << false;
        // The file says false and the variable yes; the result true shows that the variable
        // decides.
        QTest::newRow("checks: yes") << QByteArray("{\"automatic_update_checks\": false}")
                                     << QStringList{"SKELVARDYN_AUTOMATIC_UPDATE_CHECKS=yes"} << "" << "" << true;
        QTest::newRow("checks: enabled") << QByteArray() << QStringList{"SKELVARDYN_AUTOMATIC_UPDATE_CHECKS=enabled"}
                                         << "" << "" << true;
        QTest::newRow("checks: file false") << QByteArray("{\"automatic_update_checks\": false}") << QStringList()
                                            << "" << "" << false;
        QTest::newRow("checks: file text false") << QByteArray("{\"automatic_update_checks\": \"false\"}")
                                                 << QStringList() << "" << "" << false;
        QTest::newRow("checks: file 0") << QByteArray("{\"automatic_update_checks\": 0}") << QStringList() << "" << ""
                                        << false;
        // null is treated as if the key were absent, so the default of on stays.
        QTest::newRow("checks: file null") << QByteArray("{\"automatic_update_checks\": null}") << QStringList() << ""
                                           << "" << true;
        // Whole 0 switches the checks off but real 0.0 does not, although support_url above treats
        // 0.0 as empty.
        QTest::newRow("checks: file 0.0") << QByteArray("{\"automatic_update_checks\": 0.0}") << QStringList() << ""
                                          << "" << true;
        QTest::newRow("checks: file maybe") << QByteArray("{\"automatic_update_checks\": \"maybe\"}") << QStringList()
                                            << "" << "" << true;
        QTest::newRow("checks: file empty list") << QByteArray("{\"automatic_update_checks\": []}") << QStringList()
                                                 << "" << "" << true;
    }
    void sources()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, env);
        QFETCH(QString, manifest);
        QFETCH(QString, support);
        QFETCH(bool, automatic);
        // QByteArray() is null, so such a row runs with no file at all; an empty but non-null
        // array would still write one.
        if (!file.isNull())
            write_settings(file);
        for (const QString& assignment : env) {
            const qsizetype eq = assignment.indexOf('=');
            qputenv(assignment.left(eq).toLatin1().constData(), assignment.mid(eq + 1).toUtf8());
        }
        const ReleaseConfig c = core::load_release_config();
        QCOMPARE(c.update_manifest_url, manifest);
        QCOMPARE(c.updates_configured(), !manifest.isEmpty());
        QCOMPARE(c.support_url, support);
        QCOMPARE(c.automatic_update_checks, automatic);
        QCOMPARE(c.website_url, core::EMBEDDED_WEBSITE_URL);
        // Rows with unusable files must pass here too: falling back to defaults raises no warning.
        QVERIFY(warnings().isEmpty());
    }

    void builtInAddressesWinWithAWarning()
    {
        // The file's downloads_url matches the build, and only the variable set below differs from
        // it. The downloads warning therefore shows that the variable had replaced the file's
        // value before the comparison.
        write_settings(QByteArray("{\"website_url\": \"https://other.example\", \"downloads_url\": \"")
                       + core::EMBEDDED_DOWNLOADS_URL.toUtf8() + "\", \"api_base_url\": \"https://api.other/v1\"}");
        qputenv("SKELVARDYN_DOWNLOADS_URL", "https://mirror.example");
        const ReleaseConfig c = core::load_release_config();
        QCOMPARE(c.website_url, core::EMBEDDED_WEBSITE_URL);
        QCOMPARE(c.downloads_url, core::EMBEDDED_DOWNLOADS_URL);
        QCOMPARE(c.api_base_url, core::EMBEDDED_API_BASE_URL);
        // Worked out in the order api, downloads, website; the label is the
        // file's key even when the value came from the environment.
        QCOMPARE(warnings(), QStringList({"Ignoring on-disk api_base_url; using embedded build value.",
                                          "Ignoring on-disk downloads_url; using embedded build value.",
                                          "Ignoring on-disk website_url; using embedded build value."}));
    }

    void equalOrEmptyValuesLogNothing()
    {
        // The blanks are trimmed before the comparison, so the website counts as equal; an empty
        // downloads_url counts as no value, and api_base_url is absent.
        write_settings(QByteArray("{\"website_url\": \" ") + core::EMBEDDED_WEBSITE_URL.toUtf8()
                       + " \", \"downloads_url\": \"\"}");
        core::load_release_config();
        QVERIFY(warnings().isEmpty());
    }

    void emptyBuildValuesLetTheSourcesThrough()
    {
        write_settings("{\"website_url\": \"https://file.example\", \"api_base_url\": \"https://api.file/v1\"}");
        qputenv("SKELVARDYN_WEBSITE_URL", "https://env.example");
        // With empty embedded values the sources decide: the website comes from the variable
        // although the file has one too, the API address from the file, and downloads, found in
        // neither, stays empty.
        const ReleaseConfig c = core::detail::load_release_config_with(QString(), QString(), QString());
        QCOMPARE(c.website_url, QStringLiteral("https://env.example"));
        QCOMPARE(c.api_base_url, QStringLiteral("https://api.file/v1"));
        QCOMPARE(c.downloads_url, QString());
        QVERIFY(warnings().isEmpty());
    }

    void boolValue_data()
    {
        QTest::addColumn<Value>("value");
        QTest::addColumn<bool>("expected");
        // boolValue() passes true as the default, so each expected false must come from the value
        // itself.
        QTest::newRow("null gives default") << Value(nullptr) << true;
        QTest::newRow("false") << Value(false) << false;
        QTest::newRow("true") << Value(true) << true;
        QTest::newRow("0") << Value(0) << false;
        QTest::newRow("1") << Value(1) << true;
        QTest::newRow("0.0") << Value(0.0) << true;
        QTest::newRow("text FALSE") << Value(" FALSE ") << false;
        QTest::newRow("text empty") << Value("") << false;
        QTest::newRow("empty object") << Value::object() << true;
    }
    void boolValue()
    {
        QFETCH(Value, value);
        QFETCH(bool, expected);
        QCOMPARE(core::bool_value(value, true), expected);
        // An absent value returns the default. Using false here, where the rows use true, shows
        // that it is the caller's default and not a fixed one.
        QCOMPARE(core::bool_value(std::nullopt, false), false);
    }
};

// Builds main() around a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TstReleaseConfig)
#include "tst_release_config.moc"
