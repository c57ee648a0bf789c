/*
 * Drives an UpdateManager through its public interface and compares the outcome in the places it
 * shows: the snapshot, the QML-facing getters, the two signals, the log and the JSON state file. A
 * typical test serves a reply on a fresh HTTPS server, builds a manager on that server's address,
 * starts a check and spins the event loop until busy is off and the reply object is gone. Many
 * tests then build a second manager, which reads the state file the first one wrote, so that
 * persistence is checked along with behaviour. All tests share the one state file path, the server
 * and the captured log, and init resets these before each data row. Dates, version numbers and
 * link trust are tested without network traffic, through table-driven rows.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <algorithm>
#include <ctime>
#include <memory>

#include "app_paths.h"
#include "core/logging.h"
#include "core/update_manager.h"
#include "support/https_manifest_server.h"
#include "support/log_capture.h"
#include "support/opened_links.h"
#include "support/update_manager_test_peer.h"

using core::ReleaseConfig;
using core::UpdateManager;
using core::UpdateManagerTestPeer;
using core::UpdateSnapshot;
using core::logging::Level;
using support::HttpRequest;
using support::HttpResponse;
using support::HttpsManifestServer;

namespace {

// Website and downloads live on different hosts, so a test can tell which configured address made
// a link acceptable.
const QString WEBSITE = QStringLiteral("https://www.example.test");
const QString DOWNLOADS = QStringLiteral("https://downloads.example.test");
// The same path that a manager with channel client derives from an API base address, as the
// manifest_address rows show.
const QString MANIFEST_PATH = QStringLiteral("/update-manifest/client/stable");

// An empty manifest_url together with an empty api_base gives a manager that has no manifest
// address and so cannot check for updates. Website and downloads default to valid HTTPS addresses,
// so a test names them only when they matter.
ReleaseConfig release(const QString& manifest_url, const QString& api_base = QString(),
                      const QString& website = WEBSITE, const QString& downloads = DOWNLOADS)
{
    ReleaseConfig config;
    config.update_manifest_url = manifest_url;
    config.api_base_url = api_base;
    config.website_url = website;
    config.downloads_url = downloads;
    return config;
}

// A missing file and an empty one both give an empty array. Tests for which that matters ask
// QFileInfo::exists as well.
QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The QFile closes when the function returns, so the bytes can be read by a manager built on the
// next line. A short write counts as failure. The parent directory is not made here, and without
// it the open fails.
bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A check is over once its reply has been handled and released.
bool check_done(const UpdateManager& manager)
{
    // Busy alone is not enough: with two checks running, the first reply turns busy off while the
    // second is still out. Reply objects are children of the manager and may outlive their
    // handling until the event loop deletes them, so callers poll this with QTRY_VERIFY.
    return !manager.busy() && manager.findChildren<QNetworkReply*>().isEmpty();
}

using Notice = QStringList;  // title, message, severity

// QList::value gives an empty QVariant for a missing argument, so a signal with too few arguments
// shows up as a failed comparison and not as an out-of-range access.
Notice notice_of(const QList<QVariant>& arguments)
{
    return {arguments.value(0).toString(), arguments.value(1).toString(), arguments.value(2).toString()};
}

}  // namespace

// Lets a snapshot travel inside a QVariant, which the expected column of
// state_file_is_read_as_stored_data needs. The macro has to stand outside any namespace and before
// the first use of the type as a column.
Q_DECLARE_METATYPE(UpdateSnapshot)

class TstUpdateManager : public QObject {
    Q_OBJECT

    support::LogCapture log_;
    // Null until init runs, then replaced for each data row, so the request list a test looks at
    // holds nothing from the row before.
    std::unique_ptr<HttpsManifestServer> server_;

    QString state_path() const { return app_paths::get_update_state_path(); }
    // Usable only after init has made the server and started it listening, because the address
    // carries that server's port.
    QString manifest_url() const { return server_->url(MANIFEST_PATH); }

private slots:
    // Runs once, before the first init. If one of its checks fails, Qt Test runs none of the test
    // functions, which is right here since the date texts depend on the zone and the checks on
    // TLS.
    void initTestCase()
    {
        // Qt builds its per-application standard paths from these two names, so they are set
        // before a path is asked for.
        QCoreApplication::setOrganizationName(QStringLiteral("Skelvardyn"));
        QCoreApplication::setApplicationName(QStringLiteral("Skelvardyn Client"));
        // Two hours east of UTC, with no daylight saving time.
        qputenv("TZ", "XST-02:00");
        // Makes the C library read the changed TZ. POSIX counts offsets westward, so the minus
        // sign in -02:00 means two hours ahead of UTC: 10:15 UTC is 12:15 here. The shown column
        // of date_texts_data relies on exactly this offset.
        tzset();
        // HTTPS needs Qt's OpenSSL backend, which the set-up installs.
        QCOMPARE(QSslSocket::activeBackend(), QStringLiteral("openssl"));
        QVERIFY(QSslSocket::supportsSsl());
        support::trust_test_authority();
    }

    // Qt Test calls this before each data row, not just before each test function.
    void init()
    {
        // Two removals, because the path may hold either kind of entry: QFile::remove does not
        // delete a directory, and unwritable_state_file_is_reported_and_qml_still_told leaves one
        // there. A leftover of either kind would change what the next manager reads at its start.
        QFile::remove(state_path());
        QDir(state_path()).removeRecursively();
        server_ = std::make_unique<HttpsManifestServer>();
        QVERIFY(server_->listen());
        log_.clear();
    }

    // Qt Test runs the private slots in the order declared here. A slot whose name ends in _data
    // is not a test itself but fills the table for the slot of the same name without the ending,
    // so the two names must be changed together.
    void defaults_without_a_state_file_data();
    void defaults_without_a_state_file();
    void manifest_address_data();
    void manifest_address();
    void state_file_is_read_as_stored_data();
    void state_file_is_read_as_stored();
    void state_file_is_written_exactly();
    void date_texts_data();
    void date_texts();
    void version_rule_data();
    void version_rule();

    void manifest_outcomes_data();
    void manifest_outcomes();
    void manifest_body_is_capped_data();
    void manifest_body_is_capped();
    void failed_check_keeps_the_earlier_outcome();
    void startup_check_tells_only_qml();
    void untrusted_server_certificate_is_a_network_error();
    void stalled_reply_ends_after_the_time_out_data();
    void stalled_reply_ends_after_the_time_out();
    void refused_before_any_request_data();
    void refused_before_any_request();
    void overlapping_checks_each_finish();
    void unwritable_state_file_is_reported_and_qml_still_told();

    void trusted_links_data();
    void trusted_links();
    void trusted_hosts_come_from_three_addresses();
    void opening_pages_data();
    void opening_pages();
};

// --- State, properties and the state file ----------------------------------

void TstUpdateManager::defaults_without_a_state_file_data()
{
    // The message column is what the snapshot stores and the status column what statusText shows.
    // They differ when no manifest address is set.
    QTest::addColumn<QString>("manifest");
    QTest::addColumn<bool>("configured");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("status");
    QTest::newRow("configured") << "https://updates.example.test/m" << true << "No update check performed yet."
                                << "No update check performed yet.";
    QTest::newRow("not configured") << "" << false << "Update checks are not configured."
                                    << "Update manifest URL is not configured.";
}

void TstUpdateManager::defaults_without_a_state_file()
{
    QFETCH(QString, manifest);
    QFETCH(bool, configured);
    QFETCH(QString, message);
    QFETCH(QString, status);

    // Removes the whole directory, not just the file, so that its existence further down proves
    // the constructor made it.
    QDir(app_paths::get_runtime_state_dir()).removeRecursively();
    UpdateManager manager(release(manifest), QStringLiteral("client"));
    QSignalSpy changes(&manager, &UpdateManager::stateChanged);

    QCOMPARE(manager.backendConfigured(), configured);
    // With nothing stored, the latest version is reported as the client's own, 1.0.0. The other
    // tests compare against this same number.
    QCOMPARE(manager.currentVersion(), QStringLiteral("1.0.0"));
    QCOMPARE(manager.latestVersion(), QStringLiteral("1.0.0"));
    QCOMPARE(manager.lastCheckedText(), QStringLiteral("Never"));
    QCOMPARE(manager.releaseDateText(), QStringLiteral("Never"));
    QVERIFY(!manager.updateAvailable());
    QVERIFY(!manager.busy());
    QCOMPARE(manager.notesUrl(), QString());
    // The getter falls back to the configured downloads address, while the notes address has no
    // such fallback and stays empty.
    QCOMPARE(manager.downloadUrl(), DOWNLOADS);
    QCOMPARE(manager.snapshot().message, message);
    QCOMPARE(manager.statusText(), status);
    // The runtime directory is made, the file is not.
    QVERIFY(QFileInfo(manager.state_path()).dir().exists());
    QCOMPARE(QFileInfo(manager.state_path()).fileName(), QStringLiteral("update_state.json"));
    QVERIFY(!QFileInfo::exists(manager.state_path()));
    // The spy is attached after construction, so this shows that reading the properties emits
    // nothing.
    QCOMPARE(changes.count(), 0);
    // The normal time-out, in milliseconds. stalled_reply_ends_after_the_time_out shortens it
    // through the same test peer.
    QCOMPARE(UpdateManagerTestPeer::transfer_timeout_ms(manager), 15000);
}

void TstUpdateManager::manifest_address_data()
{
    QTest::addColumn<QString>("explicit_url");
    QTest::addColumn<QString>("api_base");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("expected_url");
    QTest::addColumn<QString>("expected_channel");

    const QString api = QStringLiteral("https://api.example.test/v1");
    QTest::newRow("from the API base") << "" << api << "client" << api + "/update-manifest/client/stable" << "client";
    QTest::newRow("base with trailing slashes")
        << "" << " " + api + "/// " << "client" << api + "/update-manifest/client/stable" << "client";
    // An explicit address is only trimmed. Its final slash stays, unlike that of an API base,
    // because nothing is appended to it.
    QTest::newRow("explicit wins, trimmed, slash kept")
        << "  https://m.example.test/manifest/ \t" << api << "client" << "https://m.example.test/manifest/"
        << "client";
    // Such a manager counts as configured even though the address is plain HTTP. The refusal comes
    // later, when a check starts; see refused_before_any_request.
    QTest::newRow("explicit scheme not examined") << "http://m.example.test/x" << "" << "client"
                                                  << "http://m.example.test/x" << "client";
    // The blank address trims to nothing and the base loses its lone slash, so no address is left
    // and backendConfigured is false.
    QTest::newRow("nothing set") << " " << "/" << "client" << "" << "client";
    // A channel that is empty after trimming becomes server, and that name also goes into the
    // derived address.
    QTest::newRow("blank channel") << "" << api << "  " << api + "/update-manifest/server/stable" << "server";
    QTest::newRow("empty channel") << "" << api << "" << api + "/update-manifest/server/stable" << "server";
    QTest::newRow("channel with blanks") << "" << api << " client " << api + "/update-manifest/client/stable"
                                         << "client";
}

void TstUpdateManager::manifest_address()
{
    QFETCH(QString, explicit_url);
    QFETCH(QString, api_base);
    QFETCH(QString, channel);
    QFETCH(QString, expected_url);
    QFETCH(QString, expected_channel);

    const UpdateManager manager(release(explicit_url, api_base), channel);
    QCOMPARE(manager.manifest_url(), expected_url);
    QCOMPARE(manager.channel(), expected_channel);
    // Being configured means no more than having a non-empty manifest address, whichever of the
    // two sources it came from.
    QCOMPARE(manager.backendConfigured(), !expected_url.isEmpty());

    // Leaving the channel argument out gives server too, whatever channel the row names.
    const UpdateManager by_default(release(explicit_url, api_base));
    QCOMPARE(by_default.channel(), QStringLiteral("server"));
}

void TstUpdateManager::state_file_is_read_as_stored_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<UpdateSnapshot>("expected");

    // What a manager with a manifest address holds when it could take nothing from the file. The
    // message is set by hand because the text depends on whether an address is configured.
    UpdateSnapshot defaults;
    defaults.message = QStringLiteral("No update check performed yet.");
    QTest::newRow("a list") << QByteArray("[1, 2]") << defaults;
    // A file that cannot be parsed is dropped as a whole, without an error. Nothing is salvaged
    // from the part before the break.
    QTest::newRow("invalid JSON") << QByteArray("{\"message\": ") << defaults;
    // The object after the mark is valid JSON, yet its message must not show up: the mark alone
    // makes the file unreadable.
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"message\": \"kept?\"}") << defaults;
    // Null, false, zero, an empty text, an empty list and an empty object all count as not set, so
    // each field takes its default and is not turned into a text such as 0 or [].
    QTest::newRow("empty-like values")
        << QByteArray(R"({"latest_version": null, "release_date": false, "download_url": 0, "notes_url": [],
                         "message": "", "severity": {}, "last_checked_at": "", "update_available": 0})")
        << defaults;
    // Nothing is checked on reading: the blanks in the version, the plain HTTP link, the foreign
    // notes host and the unknown severity all stay. The flag goes by emptiness, so the non-empty
    // text no reads as true. Links are examined when they are opened; see opening_pages.
    QTest::newRow("stored values as they stand")
        << QByteArray(R"({"latest_version": " 0.5 ", "release_date": "2024-05-01", "download_url": "http://x.test/",
                         "notes_url": "https://elsewhere.test/n", "message": "Earlier.", "severity": "fatal",
                         "last_checked_at": "2024-05-02T08:00:00+00:00", "update_available": "no",
                         "unknown": 1})")
        << UpdateSnapshot{" 0.5 ", "2024-05-01", "http://x.test/", "https://elsewhere.test/n", "Earlier.", "fatal",
                          "2024-05-02T08:00:00+00:00", true};
    // Non-empty values of other kinds become text: 2 gives 2, 1.5 gives 1.5, true gives True with
    // a capital, and a list gives its JSON form. The severity is absent here and becomes info.
    QTest::newRow("other kinds as text")
        << QByteArray(R"({"latest_version": 2, "release_date": 1.5, "message": true, "notes_url": ["a"]})")
        << UpdateSnapshot{"2", "1.5", "", "[\"a\"]", "True", "info", "", false};
}

void TstUpdateManager::state_file_is_read_as_stored()
{
    QFETCH(QByteArray, file);
    QFETCH(UpdateSnapshot, expected);

    // Has to come before the constructor, which is where the manager reads the file.
    QVERIFY(write_file(state_path(), file));
    const UpdateManager manager(release("https://updates.example.test/m"), QStringLiteral("client"));
    QCOMPARE(manager.snapshot(), expected);
    // A stored flag is not worked out again from the versions.
    QCOMPARE(manager.updateAvailable(), expected.update_available);
    // The snapshot keeps an empty download address as stored. Only the getter puts the configured
    // downloads address in its place.
    QCOMPARE(manager.downloadUrl(), expected.download_url.isEmpty() ? DOWNLOADS : expected.download_url);
    // Loading must not rewrite the file, not even one that was unreadable or held unknown keys.
    QCOMPARE(read_file(state_path()), file);
}

void TstUpdateManager::state_file_is_written_exactly()
{
    // A reply that is not JSON rewrites the file and changes only the
    // message and severity, so everything else reads back as stored,
    // through a second manager and the file's exact bytes alike.
    const QByteArray stored = QByteArray(R"({"latest_version": "2.0 \u00c5rsted \ud83c\udf9b",)")
                              + R"( "release_date": "tab\t quote\" backslash\\ \b\f\n\r \u007f end",)"
                              + R"( "download_url": "", "notes_url": "https://www.example.test/n\u00e9",)"
                              + R"( "last_checked_at": "2024-05-02T08:00:00.000001+00:00",)"
                              + R"( "update_available": true, "message": "x", "stale": "dropped"})";
    // The pieces above are raw strings, so the backslash sequences reach the file as written and
    // it is the JSON reader that decodes them.
    QVERIFY(write_file(state_path(), stored));
    server_->serve(MANIFEST_PATH, HttpResponse::json("not json"));
    UpdateManager manager(release(manifest_url()), QStringLiteral("client"));
    // Taken before the check, because the release date is compared with it at the end.
    const UpdateSnapshot before = manager.snapshot();
    manager.manualCheck();
    QTRY_VERIFY(check_done(manager));

    // Fixes the written form: keys in alphabetical order, two blanks of indentation, no line feed
    // at the end, and everything outside printable ASCII escaped in lower-case hex, DEL included.
    // A character beyond 16 bits becomes a surrogate pair: U+1F39B is written as d83c and df9b.
    // The unknown key stale is gone, and severity, absent from the stored text, is now there.
    const QByteArray golden = "{\n"
                              "  \"download_url\": \"\",\n"
                              "  \"last_checked_at\": \"2024-05-02T08:00:00.000001+00:00\",\n"
                              "  \"latest_version\": \"2.0 \\u00c5rsted \\ud83c\\udf9b\",\n"
                              "  \"message\": \"Update manifest returned invalid JSON.\",\n"
                              "  \"notes_url\": \"https://www.example.test/n\\u00e9\",\n"
                              "  \"release_date\": \"tab\\t quote\\\" backslash\\\\ \\b\\f\\n\\r \\u007f end\",\n"
                              "  \"severity\": \"warning\",\n"
                              "  \"update_available\": true\n"
                              "}";
    QCOMPARE(read_file(state_path()), golden);

    const UpdateManager again(release(manifest_url()), QStringLiteral("client"));
    // Shows that reading undoes the writing for all fields at once, while the two lines after it
    // pin single texts, so that a change that garbled both sides alike would still be noticed.
    QCOMPARE(again.snapshot(), manager.snapshot());
    QCOMPARE(again.snapshot().latest_version, QString::fromUtf8("2.0 \u00c5rsted \U0001F39B"));
    QCOMPARE(again.snapshot().release_date, before.release_date);
}

void TstUpdateManager::date_texts_data()
{
    // Stored is the text as found in the file or the manifest, shown is the local time at UTC+2. A
    // text that cannot be read gives Never, the same as an empty one.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");

    QTest::newRow("UTC with Z") << "2024-03-01T10:15:00Z" << "2024-03-01 12:15";
    QTest::newRow("UTC with offset") << "2024-03-01T10:15:00+00:00" << "2024-03-01 12:15";
    // Adding two hours to 23:59:59 crosses the day, the month and the year. The seconds are cut
    // off and not rounded, or the result would be 02:00.
    QTest::newRow("written by a check") << "2024-12-31T23:59:59.123456+00:00" << "2025-01-01 01:59";
    // A negative offset is added to reach UTC: 10:15 plus 1:30 is 11:45 UTC, which is 13:45 local.
    QTest::newRow("other offset") << "2024-03-01T10:15-01:30" << "2024-03-01 13:45";
    // Offsets may carry seconds and microseconds. 10:15:00 less 2:00:30.000001 is 08:14:29.999999
    // UTC, so the minute shown is 14 and not 15.
    QTest::newRow("offset with seconds") << "2024-03-01T10:15:00+02:00:30.000001" << "2024-03-01 10:14";
    // The longest offset accepted. Taking it away leaves 10:15:00.000001 on the day before, and
    // that day is 29 February because the year is a leap year.
    QTest::newRow("offset just under a day") << "2024-03-01T10:15+23:59:59.999999" << "2024-02-29 12:15";
    // The microseconds of the time and of the offset add up before the
    // minute is taken (10:59:59.999544 UTC, so rounding to milliseconds
    // would be wrong as well).
    QTest::newRow("sub-millisecond time and offset")
        << "2026-03-01T12:00:00.123+01:00:00.123456" << "2026-03-01 12:59";
    // One microsecond added to 12:00:59.999999 gives exactly 12:01:00 UTC. Dropping the fraction
    // of either part before the sum would show 14:00.
    QTest::newRow("sub-millisecond time carries the minute")
        << "2026-03-01T12:00:59.999999-00:00:00.000001" << "2026-03-01 14:01";
    // A text without an offset is taken as local time already, so this row and the next three are
    // not shifted by two hours.
    QTest::newRow("date alone") << "2024-05-01" << "2024-05-01 00:00";
    QTest::newRow("local time, hour only") << "2024-05-01T07" << "2024-05-01 07:00";
    QTest::newRow("local time, blank separator") << "2024-05-01 07:08:09.123" << "2024-05-01 07:08";
    // One arbitrary character may stand between date and time, here an x.
    QTest::newRow("any separator") << "2024-05-01x07:08" << "2024-05-01 07:08";
    // The year keeps its leading zero, so the text shown always has four digits there.
    QTest::newRow("early year") << "0999-01-01" << "0999-01-01 00:00";
    QTest::newRow("empty") << "" << "Never";
    // The zone letter must be a capital, although lower case is accepted by some other readers of
    // this format.
    QTest::newRow("lower-case z") << "2024-03-01T10:15:00z" << "Never";
    // A fraction has three or six digits. The lengths 1, 2, 4 and 5 are tried here, while .123 and
    // .123456 are accepted in other rows.
    for (const char* fraction : {".1", ".12", ".1234", ".12345"})
        QTest::newRow(fraction) << QStringLiteral("2024-03-01T10:15:00") + fraction << "Never";
    // The fraction follows whichever time field comes last.
    QTest::newRow("fraction after the minutes") << "2024-03-01T10:15.123" << "2024-03-01 10:15";
    // The fraction belongs to the seconds and not to the hour: 10:00:00.123456 at +01:00 is 09:00
    // UTC and 11:00 local. Read as a part of the hour it would add seven minutes.
    QTest::newRow("fraction after the hour, offset") << "2024-03-01T10.123456+01:00" << "2024-03-01 11:00";
    QTest::newRow("short fraction after the minutes") << "2024-03-01T10:15.12" << "Never";
    QTest::newRow("decimal comma") << "2024-03-01T10:15:00,123" << "Never";
    // From here the fields have the right shape but lie out of range. They are refused and not
    // carried over into the next day or month.
    QTest::newRow("hour 24") << "2024-03-01T24:00" << "Never";
    QTest::newRow("30 February") << "2024-02-30" << "Never";
    QTest::newRow("month 13") << "2024-13-01" << "Never";
    QTest::newRow("year 0") << "0000-01-01" << "Never";
    // Counterpart of the offset just under a day: the limit itself is already refused.
    QTest::newRow("offset of a day") << "2024-03-01T10:15+24:00" << "Never";
    // The sign is the separator, so what follows reads as a local time.
    QTest::newRow("date and offset") << "2024-03-01+01:00:00" << "2024-03-01 01:00";
    // Compact, week and ordinal forms are also valid ISO 8601, but only the form with year, month
    // and day joined by hyphens is read.
    QTest::newRow("basic form") << "20240301T101500" << "Never";
    QTest::newRow("week date") << "2024-W09-5" << "Never";
    QTest::newRow("ordinal date") << "2024-061" << "Never";
    // U+0661 is a decimal digit in Unicode, so a check that accepted any Unicode digit would let
    // it through. Only 0 to 9 count.
    QTest::newRow("other digits") << QString::fromUtf8("2024-03-0\u0661") << "Never";
    // The whole text must match. A pattern ending in a plain dollar sign would accept this one,
    // since that also matches before a final line feed.
    QTest::newRow("trailing line feed") << "2024-03-01\n" << "Never";
    // Five hours more give 04:00 UTC on the first day of year 10000, which has no four-digit form.
    // The conversion fails and the text counts as unreadable.
    QTest::newRow("beyond the last year") << "9999-12-31T23:00-05:00" << "Never";
}

void TstUpdateManager::date_texts()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QCOMPARE(core::_fmt_dt(core::_parse_dt(stored)), shown);

    // The two date properties read the stored texts the same way.
    const QByteArray file = "{\"release_date\": \"" + stored.toUtf8().replace("\n", "\\n")
                            + "\", \"last_checked_at\": \"" + stored.toUtf8().replace("\n", "\\n") + "\"}";
    // A raw line feed inside a JSON string would make the whole file unreadable, and both
    // properties would then show Never for the wrong reason. That is why the line feed is escaped
    // above.
    QVERIFY(write_file(state_path(), file));
    // No manifest address is needed, as the properties depend on the stored texts alone.
    const UpdateManager manager(release(QString()));
    QCOMPARE(manager.releaseDateText(), shown);
    QCOMPARE(manager.lastCheckedText(), shown);
}

void TstUpdateManager::version_rule_data()
{
    // The numbers are kept as texts because a piece may be larger than any built-in integer. The
    // newer column is the comparison with 1.0.0.
    QTest::addColumn<QString>("version");
    QTest::addColumn<QStringList>("numbers");
    QTest::addColumn<bool>("newer");

    // The text is split at the dots and each piece gives one number. The piece 0-rc1 gives 1, not
    // 0, so this version reads as 2, 0, 1.
    QTest::newRow("rc of the next major") << "2.0.0-rc1" << QStringList{"2", "0", "1"} << true;
    // Follows from the same rule: 1.0.0-rc1 reads as 1, 0, 1 and therefore ranks above 1.0.0. With
    // beta there is no digit to pick up, so the next row reads as 1, 0, 0 and is not newer.
    QTest::newRow("rc of this version") << "1.0.0-rc1" << QStringList{"1", "0", "1"} << true;
    QTest::newRow("beta of this version") << "1.0.0-beta" << QStringList{"1", "0", "0"} << false;
    QTest::newRow("empty") << "" << QStringList{"0"} << false;
    // When the common numbers are equal, length decides: 1, 0 is not above 1, 0, 0, while 1, 0, 0,
    // 0 in the next row is.
    QTest::newRow("shorter") << "1.0" << QStringList{"1", "0"} << false;
    QTest::newRow("longer") << "1.0.0.0" << QStringList{"1", "0", "0", "0"} << true;
    QTest::newRow("numbers, not letters") << "10.0.0" << QStringList{"10", "0", "0"} << true;
    QTest::newRow("prefix") << "release-1.0.1" << QStringList{"1", "0", "1"} << true;
    // A piece without digits counts as 0 and is not skipped, so 1..2 keeps three places and is
    // above 1.0.0 by its last one.
    QTest::newRow("empty piece") << "1..2" << QStringList{"1", "0", "2"} << true;
    QTest::newRow("letters") << "abc" << QStringList{"0"} << false;
    // Leading zeros are dropped but one zero stays, so 01 becomes 1 and 000 becomes 0.
    QTest::newRow("blanks and zeros") << " 01.000.0 " << QStringList{"1", "0", "0"} << false;
    // Reading this piece as a 64-bit integer would overflow, and the comparison could then come
    // out either way.
    QTest::newRow("beyond 64 bits") << "1.0.123456789012345678901234567890"
                                    << QStringList{"1", "0", "123456789012345678901234567890"} << true;
    QTest::newRow("other digits") << QString::fromUtf8("1.0.\u0661") << QStringList{"1", "0", "0"} << false;
}

void TstUpdateManager::version_rule()
{
    QFETCH(QString, version);
    QFETCH(QStringList, numbers);
    QFETCH(bool, newer);

    const core::VersionNumbers parsed = core::_parse_version(version);
    QCOMPARE(QStringList(parsed.begin(), parsed.end()), numbers);
    QCOMPARE(core::version_greater(parsed, core::_parse_version(QStringLiteral("1.0.0"))), newer);
    // The comparison is strict, so a version is never offered as an update to itself.
    QVERIFY(!core::version_greater(parsed, parsed));
}

// --- The manifest check ----------------------------------------------------

void TstUpdateManager::manifest_outcomes_data()
{
    // The two stored columns are the snapshot's own fields and not the getters, so they show the
    // difference between an empty download address and one that was replaced by the default.
    QTest::addColumn<QString>("answer");  // "json", "404", "redirect" or "redirect to http"
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");  // empty: a network error
    QTest::addColumn<QString>("latest");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("stored_download");
    QTest::addColumn<QString>("stored_notes");
    QTest::addColumn<QString>("release_date");

    const QString latest = QStringLiteral("You are running the latest version available to this channel.");
    const QString invalid = QStringLiteral("Update manifest returned invalid JSON.");
    const QByteArray newer = R"({"version": "2.0.0", "release_date": "2024-05-01",
        "download_url": "https://downloads.example.test/client-2.0.0.tar.gz",
        "notes_url": "  https://www.example.test/notes/2.0.0 \n", "extra": [1]})";

    QTest::newRow("newer") << "json" << newer << "Version 2.0.0 is available." << "2.0.0" << true
                           << "https://downloads.example.test/client-2.0.0.tar.gz"
                           << "https://www.example.test/notes/2.0.0" << "2024-05-01 00:00";
    // A good reply that names no download address stores the configured one. A failed check,
    // further down, leaves the field empty.
    QTest::newRow("same") << "json" << QByteArray(R"({"version": "1.0.0"})") << latest << "1.0.0" << false
                          << DOWNLOADS << "" << "Never";
    // The latest version is whatever the manifest says, even when it is lower than the client's
    // own. Only the flag depends on the comparison. A null link counts as absent.
    QTest::newRow("older") << "json" << QByteArray(R"({"version": "0.9.5", "download_url": null})") << latest
                           << "0.9.5" << false << DOWNLOADS << "" << "Never";
    // The version text is stored and shown untrimmed, hence the double blanks in the message. The
    // blanks play no part in the comparison.
    QTest::newRow("version with blanks") << "json" << QByteArray(R"({"version": " 2.0.0 "})")
                                         << "Version  2.0.0  is available." << " 2.0.0 " << true << DOWNLOADS << ""
                                         << "Never";
    // The number 2 becomes the text 2 and compares as newer than 1, 0, 0. The release date 0
    // counts as not set.
    QTest::newRow("version as a number") << "json" << QByteArray(R"({"version": 2, "release_date": 0})")
                                         << "Version 2 is available." << "2" << true << DOWNLOADS << "" << "Never";
    // A link that is present but refused is stored as empty, not replaced by the downloads
    // address. One fails by its host, the other by its scheme, and the check as a whole still
    // succeeds.
    QTest::newRow("untrusted links")
        << "json"
        << QByteArray(R"({"version": "1.0.0", "download_url": "https://evil.example.test/c",
                          "notes_url": "http://www.example.test/notes"})")
        << latest << "1.0.0" << false << "" << "" << "Never";
    // No bytes at all count as an empty manifest, so the client's own version is the latest. A
    // body of blanks is different: it is parsed and fails, as the white space row shows.
    QTest::newRow("empty body") << "json" << QByteArray() << latest << "1.0.0" << false << DOWNLOADS << ""
                                << "Never";
    // Valid JSON that is not an object also counts as an empty manifest, so the version inside the
    // list is not picked up.
    QTest::newRow("a list") << "json" << QByteArray("[{\"version\": \"2.0.0\"}]") << latest << "1.0.0" << false
                            << DOWNLOADS << "" << "Never";
    QTest::newRow("a bare version") << "json" << QByteArray("\"2.0.0\"") << latest << "1.0.0" << false << DOWNLOADS
                                    << "" << "Never";
    QTest::newRow("white space only") << "json" << QByteArray(" \n") << invalid << "1.0.0" << false << "" << ""
                                      << "Never";
    QTest::newRow("byte-order mark") << "json" << QByteArray("\xEF\xBB\xBF{}") << invalid << "1.0.0" << false << ""
                                     << "" << "Never";
    // One wrong byte spoils the whole reply. It is not replaced by a substitute character, which
    // would let the version through.
    QTest::newRow("not UTF-8") << "json" << QByteArray("{\"version\": \"2.0\xff\"}") << invalid << "1.0.0" << false
                               << "" << "" << "Never";
    QTest::newRow("cut short") << "json" << QByteArray("{\"version\": ") << invalid << "1.0.0" << false << "" << ""
                               << "Never";
    QTest::newRow("HTTP 404") << "404" << QByteArray() << "" << "1.0.0" << false << "" << "" << "Never";
    QTest::newRow("redirect") << "redirect" << newer << "Version 2.0.0 is available." << "2.0.0" << true
                              << "https://downloads.example.test/client-2.0.0.tar.gz"
                              << "https://www.example.test/notes/2.0.0" << "2024-05-01 00:00";
    // Going from HTTPS to plain HTTP must end the check as a network error, although the reply at
    // the other end would be a good one.
    QTest::newRow("redirect to plain HTTP") << "redirect to http" << newer << "" << "1.0.0" << false << "" << ""
                                            << "Never";
}

void TstUpdateManager::manifest_outcomes()
{
    QFETCH(QString, answer);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    QFETCH(QString, latest);
    QFETCH(bool, available);
    QFETCH(QString, stored_download);
    QFETCH(QString, stored_notes);
    QFETCH(QString, release_date);

    // The answer 404 matches none of the branches. Nothing is served for the path then, and the
    // server's own reply to an unknown path is what is tested.
    if (answer == "json") {
        server_->serve(MANIFEST_PATH, HttpResponse::json(body));
    } else if (answer == "redirect") {
        server_->serve(MANIFEST_PATH, HttpResponse::redirect(server_->url("/moved")));
        server_->serve("/moved", HttpResponse::json(body));
    } else if (answer == "redirect to http") {
        // Points at the same port, so that following it would still reach this server. The request
        // count near the end would not be 1 if it were served.
        server_->serve(MANIFEST_PATH,
                       HttpResponse::redirect(QStringLiteral("http://127.0.0.1:%1/moved").arg(server_->port())));
    }
    // The text of a network error comes from Qt and is not fixed in the table. An empty message
    // column stands for it.
    const bool network_error = message.isEmpty();
    const bool not_json = message == QLatin1String("Update manifest returned invalid JSON.");

    UpdateManager manager(release(manifest_url()), QStringLiteral("client"));
    QSignalSpy notices(&manager, &UpdateManager::operationFinished);
    QSignalSpy changes(&manager, &UpdateManager::stateChanged);
    manager.manualCheck();
    // Busy is set and announced before manualCheck returns, so QML can react before the first byte
    // is sent.
    QVERIFY(manager.busy());
    QCOMPARE(changes.count(), 1);
    QTRY_VERIFY(check_done(manager));

    const UpdateSnapshot& s = manager.snapshot();
    const QStringList warnings = log_.messages(QStringLiteral("core.update_manager"), Level::Warning);
    if (network_error) {
        // The fixed prefix is 21 characters long, blank included. A longer text means that a
        // reason follows it, and mid(21) takes out that reason to compare it with the log.
        QVERIFY2(s.message.startsWith("Update check failed: ") && s.message.size() > 21, qPrintable(s.message));
        QCOMPARE(warnings, QStringList{"Update check network error: " + s.message.mid(21)});
    } else {
        QCOMPARE(s.message, message);
        QVERIFY(warnings.isEmpty());
    }
    // Both failures give a warning, but only the network error is logged and only it records the
    // time of the check.
    const bool failed = network_error || not_json;
    QCOMPARE(s.severity, failed ? QStringLiteral("warning") : QStringLiteral("info"));
    QCOMPARE(manager.latestVersion(), latest);
    QCOMPARE(manager.updateAvailable(), available);
    QCOMPARE(s.download_url, stored_download);
    QCOMPARE(s.notes_url, stored_notes);
    QCOMPARE(manager.releaseDateText(), release_date);
    // While an update is known, the status names it even if the last message says something else.
    // Otherwise it repeats the message.
    QCOMPARE(manager.statusText(), available ? "Version " + s.latest_version + " is available." : s.message);
    // A reply that is not JSON leaves the time of the last check alone.
    QCOMPARE(s.last_checked_at.isEmpty(), not_json);
    if (!not_json) {
        // The fraction may be missing, but if present it has six digits, a form date_texts
        // accepts. The anchors take in the whole text, so a line feed at the end would be noticed.
        static const QRegularExpression iso(
            QStringLiteral("\\A\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00\\z"));
        QVERIFY2(iso.match(s.last_checked_at).hasMatch(), qPrintable(s.last_checked_at));
        QVERIFY(manager.lastCheckedText() != QLatin1String("Never"));
    }

    QCOMPARE(notices.count(), 1);
    // The parentheses around the braces in this comparison keep the preprocessor from taking the
    // commas inside as separators between macro arguments.
    QCOMPARE(notice_of(notices.first()),
             (Notice{failed ? "Update check failed" : "Updates", s.message, s.severity}));
    // busy on, busy off, the outcome.
    QCOMPARE(changes.count(), 3);

    const HttpRequest& request = server_->requests().value(0);
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.path, MANIFEST_PATH.toUtf8());
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    // The redirect takes a second request, for the new path. In the other rows one check makes
    // exactly one request.
    QCOMPARE(server_->requests().size(), answer == "redirect" ? 2 : 1);

    // The outcome is in the state file, for the next start.
    const UpdateManager next_start(release(manifest_url()), QStringLiteral("client"));
    QCOMPARE(next_start.snapshot(), s);
}

void TstUpdateManager::manifest_body_is_capped_data()
{
    // With chunked false the server announces the length, so the size can be known before the
    // body. Chunked, it shows only as the bytes arrive. Both ways must end with the same message.
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<bool>("accepted");

    const qint64 cap = core::MANIFEST_MAX_BYTES;
    // The limit itself is still allowed, and one byte more is refused.
    QTest::newRow("at the cap, with its length") << cap << false << true;
    QTest::newRow("at the cap, chunked") << cap << true << true;
    QTest::newRow("a byte over, with its length") << cap + 1 << false << false;
    QTest::newRow("a byte over, chunked") << cap + 1 << true << false;
    // The one row long enough to show that reading stops early: at 16 times the cap, fewer than 8
    // caps may leave the server.
    QTest::newRow("far over, chunked") << 16 * cap << true << false;
}

void TstUpdateManager::manifest_body_is_capped()
{
    QFETCH(qint64, size);
    QFETCH(bool, chunked);
    QFETCH(bool, accepted);

    // A valid manifest padded with blanks: only its size can refuse it.
    server_->serve(MANIFEST_PATH, HttpResponse::streamed_json(R"({"version": "2.0.0"})", size, chunked));
    UpdateManager manager(release(manifest_url()), QStringLiteral("client"));
    QSignalSpy notices(&manager, &UpdateManager::operationFinished);
    QSignalSpy changes(&manager, &UpdateManager::stateChanged);
    manager.manualCheck();
    // Longer than the usual five seconds, as the rows send several megabytes over TLS.
    QTRY_VERIFY_WITH_TIMEOUT(check_done(manager), 20000);

    const UpdateSnapshot& s = manager.snapshot();
    QCOMPARE(changes.count(), 3);
    QCOMPARE(notices.count(), 1);
    // An oversized reply records the time of the check, as other network errors do and as invalid
    // JSON does not.
    QVERIFY(!s.last_checked_at.isEmpty());
    if (accepted) {
        QCOMPARE(s.message, QStringLiteral("Version 2.0.0 is available."));
        QCOMPARE(notice_of(notices.first()), (Notice{"Updates", s.message, "info"}));
    } else {
        const QString reason = QStringLiteral("Manifest is larger than 4 MiB");
        QCOMPARE(s.message, "Update check failed: " + reason);
        QCOMPARE(notice_of(notices.first()), (Notice{"Update check failed", s.message, "warning"}));
        // The refusal takes the same path as a failed connection, so it gets the same log line,
        // with the manager's own reason in place of Qt's.
        QCOMPARE(log_.messages(QStringLiteral("core.update_manager"), Level::Warning),
                 QStringList{"Update check network error: " + reason});
        QVERIFY(!manager.updateAvailable());
        QCOMPARE(manager.latestVersion(), QStringLiteral("1.0.0"));
        // Reading stops near the cap, not at the end of a long body (what
        // the server got rid of includes the sockets' buffers).
        if (size > 4 * core::MANIFEST_MAX_BYTES)
            QVERIFY2(server_->streamed_bytes() < size / 2, qPrintable(QString::number(server_->streamed_bytes())));
    }
    // Recorded for the next start like any other outcome.
    const UpdateManager next_start(release(manifest_url()), QStringLiteral("client"));
    QCOMPARE(next_start.snapshot(), s);
}

void TstUpdateManager::failed_check_keeps_the_earlier_outcome()
{
    server_->serve(MANIFEST_PATH, HttpResponse::json(R"({"version": "2.0.0", "release_date": "2024-05-01",
        "notes_url": "https://www.example.test/notes"})"));
    UpdateManager manager(release(manifest_url()), QStringLiteral("client"));
    QSignalSpy notices(&manager, &UpdateManager::operationFinished);
    manager.manualCheck();
    QTRY_VERIFY(check_done(manager));
    // A copy, because the next check changes the manager's snapshot in place of starting a new
    // one.
    const UpdateSnapshot found = manager.snapshot();

    server_->serve(MANIFEST_PATH, HttpResponse::error(500, "Internal Server Error"));
    manager.manualCheck();
    QTRY_VERIFY(check_done(manager));
    const UpdateSnapshot failed = manager.snapshot();
    QVERIFY(failed.message.startsWith("Update check failed: "));
    QCOMPARE(notices.last().value(1).toString(), failed.message);
    // The update found earlier stays on offer: the failure went into the message and the notice,
    // while the status still goes by the flag.
    QCOMPARE(manager.statusText(), QStringLiteral("Version 2.0.0 is available."));
    QVERIFY(failed.last_checked_at != found.last_checked_at);
    // Puts the message, severity and time of the first check back into the failed snapshot. If the
    // result equals the first snapshot, the other five fields were left alone.
    QCOMPARE((UpdateSnapshot{failed.latest_version, failed.release_date, failed.download_url, failed.notes_url,
                             found.message, found.severity, found.last_checked_at, failed.update_available}),
             found);

    server_->serve(MANIFEST_PATH, HttpResponse::json("{"));
    manager.manualCheck();
    QTRY_VERIFY(check_done(manager));
    // Invalid JSON does not count as a check that took place, so the time is still that of the
    // HTTP 500 before it.
    QCOMPARE(manager.snapshot().last_checked_at, failed.last_checked_at);
    QCOMPARE(manager.statusText(), QStringLiteral("Version 2.0.0 is available."));

    server_->serve(MANIFEST_PATH, HttpResponse::json(R"({"version": "1.0.0"})"));
    manager.manualCheck();
    QTRY_VERIFY(check_done(manager));
    // Only a good reply withdraws the offer. It replaces the earlier result completely: this
    // manifest names no notes, so the old notes address goes too.
    QCOMPARE(manager.statusText(), QStringLiteral("You are running the latest version available to this channel."));
    QCOMPARE(manager.notesUrl(), QString());
    // Four manual checks, four notices, whether they failed or not.
    QCOMPARE(notices.count(), 4);
}

void TstUpdateManager::startup_check_tells_only_qml()
{
    // One good reply and one failure, since a startup check must stay quiet in both cases. The
    // version 3.1 reads as newer than 1.0.0.
    for (const HttpResponse& response : {HttpResponse::json(R"({"version": "3.1"})"), HttpResponse::error(404, "Not Found")}) {
        // The first round stores a found update. Left in place, it would be loaded by the second
        // manager and keep updateAvailable true after the 404.
        QFile::remove(state_path());
        server_->serve(MANIFEST_PATH, response);
        UpdateManager manager(release(manifest_url()), QStringLiteral("client"));
        // A runtime directory that went away meanwhile is made again.
        QVERIFY(QDir(QFileInfo(manager.state_path()).path()).removeRecursively());
        QSignalSpy notices(&manager, &UpdateManager::operationFinished);
        QSignalSpy changes(&manager, &UpdateManager::stateChanged);
        manager.startupCheck();
        QTRY_VERIFY(check_done(manager));
        // The same three signals as in a manual check, so QML is kept up to date, while
        // operationFinished, which carries the notice, stays silent.
        QCOMPARE(changes.count(), 3);
        QCOMPARE(notices.count(), 0);
        QCOMPARE(manager.updateAvailable(), response.status == 200);
        QVERIFY(QFileInfo::exists(manager.state_path()));
    }
}

void TstUpdateManager::untrusted_server_certificate_is_a_network_error()
{
    // A second server beside the shared one, with a certificate that does not lead back to the
    // authority set up in initTestCase.
    HttpsManifestServer untrusted(HttpsManifestServer::Certificate::Untrusted);
    QVERIFY(untrusted.listen());
    untrusted.serve(MANIFEST_PATH, HttpResponse::json(R"({"version": "2.0.0"})"));
    UpdateManager manager(release(untrusted.url(MANIFEST_PATH)), QStringLiteral("client"));
    QSignalSpy notices(&manager, &UpdateManager::operationFinished);
    manager.manualCheck();
    QTRY_VERIFY(check_done(manager));

    QVERIFY2(manager.snapshot().message.startsWith("Update check failed: "), qPrintable(manager.snapshot().message));
    QCOMPARE(manager.snapshot().severity, QStringLiteral("warning"));
    QVERIFY(!manager.updateAvailable());
    QCOMPARE(notices.count(), 1);
    // The client gives up during the handshake, so not even the request line has been sent.
    QVERIFY(untrusted.requests().isEmpty());
    // The server learns of the failure in its own turn of the event loop, which may come after the
    // client is done, hence the waiting form.
    QTRY_VERIFY(untrusted.handshake_failures() > 0);
}

void TstUpdateManager::stalled_reply_ends_after_the_time_out_data()
{
    QTest::addColumn<bool>("handshake_answered");
    QTest::newRow("request unanswered") << true;
    QTest::newRow("TLS handshake unanswered") << false;
}

void TstUpdateManager::stalled_reply_ends_after_the_time_out()
{
    QFETCH(bool, handshake_answered);

    // The request is taken in but not answered. This matters for the first row only, as the second
    // connects to the silent server.
    server_->hold(MANIFEST_PATH);
    QTcpServer silent;  // takes the connection and says nothing at all
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    // The second row stops one layer lower: TCP connects, but the TLS handshake gets no answer, so
    // the time-out must cover the time before the request as well.
    const QString url = handshake_answered
        ? manifest_url()
        : QStringLiteral("https://127.0.0.1:%1%2").arg(silent.serverPort()).arg(MANIFEST_PATH);
    UpdateManager manager(release(url), QStringLiteral("client"));
    // Set before the check starts, so that the request is made with it. With the normal 15 seconds
    // the wait below would run out first.
    UpdateManagerTestPeer::set_transfer_timeout_ms(manager, 300);
    QSignalSpy notices(&manager, &UpdateManager::operationFinished);
    manager.manualCheck();
    // Waiting for the connection first makes sure that the check really is stalled when busy is
    // looked at, and has not failed to connect.
    if (handshake_answered)
        QTRY_COMPARE(server_->held_count(), 1);
    else
        QTRY_VERIFY(silent.hasPendingConnections());
    QVERIFY(manager.busy());

    // Ten seconds is generous for a slow machine but less than the normal time-out, so the test
    // also notices if the shortened value has no effect.
    QTRY_COMPARE_WITH_TIMEOUT(notices.count(), 1, 10000);
    QVERIFY(!manager.busy());
    const QString message = manager.snapshot().message;
    QVERIFY2(message.startsWith("Update check failed: ") && message.size() > 21, qPrintable(message));
    QCOMPARE(notice_of(notices.first()), (Notice{"Update check failed", message, "warning"}));
    // A time-out counts as a check that took place.
    QVERIFY(!manager.snapshot().last_checked_at.isEmpty());
}

void TstUpdateManager::refused_before_any_request_data()
{
    QTest::addColumn<QString>("manifest");
    QTest::addColumn<QString>("message");  // stored; empty: the snapshot stays
    QTest::addColumn<Notice>("notice");

    const QString https = QStringLiteral("Update manifest URL must use HTTPS.");
    // The placeholder takes the port of the running server, so a request sent by mistake would
    // arrive there and be counted.
    QTest::newRow("plain HTTP") << "http://127.0.0.1:%1" + MANIFEST_PATH << https
                                << Notice{"Update check failed", https, "warning"};
    // The scheme test for the manifest address goes by exact lower case. Links are more lenient:
    // trusted_links accepts one that starts with HTTPS in capitals.
    QTest::newRow("scheme in capitals") << "HTTPS://127.0.0.1:%1" + MANIFEST_PATH << https
                                        << Notice{"Update check failed", https, "warning"};
    // Here only the notice speaks. Its text differs from the message that the snapshot has held
    // since the start, and that one stays.
    QTest::newRow("not configured") << "" << ""
                                    << Notice{"Updates", "Update checks are not configured yet.", "warning"};
}

void TstUpdateManager::refused_before_any_request()
{
    QFETCH(QString, manifest);
    QFETCH(QString, message);
    QFETCH(Notice, notice);

    // QString::arg warns when there is no placeholder to fill, so the empty address is passed on
    // as it is.
    UpdateManager manager(release(manifest.isEmpty() ? manifest : manifest.arg(server_->port())),
                          QStringLiteral("client"));
    const UpdateSnapshot before = manager.snapshot();
    QSignalSpy notices(&manager, &UpdateManager::operationFinished);
    QList<bool> busy_seen;
    // Records busy at the moment of each signal, which counting the signals with a spy would not
    // show.
    connect(&manager, &UpdateManager::stateChanged, this, [&] { busy_seen << manager.busy(); });

    for (int round = 1; round <= 2; ++round) {  // the same on every check
        manager.manualCheck();
        // The refusal happens inside manualCheck itself. No reply object is made and no waiting is
        // needed.
        QVERIFY(manager.findChildren<QNetworkReply*>().isEmpty());
        // One signal for each round, with busy false throughout: a refused check never appears as
        // running.
        QCOMPARE(busy_seen, QList<bool>(round, false));
        QCOMPARE(notices.count(), round);
        QCOMPARE(notice_of(notices.last()), notice);
    }
    UpdateSnapshot expected = before;
    if (!message.isEmpty()) {
        expected.message = message;
        expected.severity = QStringLiteral("warning");
    }
    QCOMPARE(manager.snapshot(), expected);
    // A startup check is refused as well and announces the state a third time, but adds no notice
    // to the two there are.
    manager.startupCheck();
    QCOMPARE(notices.count(), 2);
    QCOMPARE(busy_seen.size(), 3);
    // The refusal changes the snapshot in memory only. Nothing is written, so the next start does
    // not show it.
    QVERIFY(!QFileInfo::exists(state_path()));
    QVERIFY(server_->requests().isEmpty());
}

void TstUpdateManager::overlapping_checks_each_finish()
{
    server_->hold(MANIFEST_PATH);
    UpdateManager manager(release(manifest_url()), QStringLiteral("client"));
    QSignalSpy notices(&manager, &UpdateManager::operationFinished);
    QList<bool> busy_seen;
    connect(&manager, &UpdateManager::stateChanged, this, [&] { busy_seen << manager.busy(); });

    manager.startupCheck();
    manager.manualCheck();
    // The second check starts while busy is already true, so there is no second signal.
    QCOMPARE(busy_seen, QList<bool>{true});
    // The checks are neither merged nor refused: each sends its own request.
    QTRY_COMPARE(server_->held_count(), 2);

    // The first reply turns busy off though the other check is still out.
    // Both requests are alike, so which check each belongs to shows only
    // in the one notice, that of the manual check.
    server_->answer_held(0, HttpResponse::json(R"({"version": "2.0.0"})"));
    QTRY_VERIFY(!manager.busy());
    // One notice at this point means that the first reply belonged to the manual check, so the
    // text expected below is that of version 2.0.0. With none yet, the notice comes with the
    // second reply.
    const bool manual_first = notices.count() == 1;
    QCOMPARE(manager.findChildren<QNetworkReply*>().size(), 1);

    // The reply that ends last decides the outcome.
    server_->answer_held(1, HttpResponse::json(R"({"version": "1.0.0"})"));
    QTRY_VERIFY(check_done(manager));
    QCOMPARE(notices.count(), 1);
    QCOMPARE(notice_of(notices.first()),
             (Notice{"Updates",
                     manual_first ? "Version 2.0.0 is available."
                                  : "You are running the latest version available to this channel.",
                     "info"}));
    // Busy on, then busy off and the outcome of the first reply, then the outcome of the second.
    // The second finds busy already off and so does not announce that again.
    QCOMPARE(busy_seen, (QList<bool>{true, false, false, false}));
    QVERIFY(!manager.updateAvailable());
    QCOMPARE(manager.latestVersion(), QStringLiteral("1.0.0"));
    const UpdateManager next_start(release(manifest_url()), QStringLiteral("client"));
    QCOMPARE(next_start.snapshot(), manager.snapshot());
}

void TstUpdateManager::unwritable_state_file_is_reported_and_qml_still_told()
{
    // Opening the path for writing fails whatever rights the user running the tests has, which a
    // read-only file would not ensure for root. The next init clears the directory away.
    QVERIFY(QDir().mkpath(state_path()));  // a directory where the file belongs
    server_->serve(MANIFEST_PATH, HttpResponse::json(R"({"version": "2.0.0"})"));
    UpdateManager manager(release(manifest_url()), QStringLiteral("client"));
    QSignalSpy notices(&manager, &UpdateManager::operationFinished);
    QList<bool> busy_seen;
    connect(&manager, &UpdateManager::stateChanged, this, [&] { busy_seen << manager.busy(); });

    manager.manualCheck();
    QTRY_VERIFY(check_done(manager));

    // The same three signals as after a successful write, so a failure to store does not keep the
    // result from QML.
    QCOMPARE(busy_seen, (QList<bool>{true, false, false}));
    QCOMPARE(notices.count(), 1);
    QCOMPARE(notice_of(notices.first()), (Notice{"Updates", "Version 2.0.0 is available.", "info"}));
    QVERIFY(manager.updateAvailable());
    // The failed write is reported through the log alone. The notice above says nothing of it.
    QCOMPARE(log_.messages(QStringLiteral("skelvardyn.crash"), Level::Critical),
             QStringList{"Unhandled exception"});
    const auto records = log_.records();
    // The iterator is read without a test against end. The comparison before it has already shown
    // that such a record exists, and it leaves the function on failure.
    const auto record = *std::find_if(records.begin(), records.end(),
                                      [](const auto& r) { return r.logger_name == "skelvardyn.crash"; });
    QVERIFY(record.error);
    QVERIFY2(record.error->kind.contains("FileSystemError"), qPrintable(record.error->kind));
    QVERIFY2(record.error->message.contains(state_path()), qPrintable(record.error->message));
    // The directory is still there, so the failed write did not put a file in its place.
    QVERIFY(QFileInfo(state_path()).isDir());
}

// --- Trusted links ---------------------------------------------------------

void TstUpdateManager::trusted_links_data()
{
    QTest::addColumn<QString>("raw");
    // Empty means refused. Otherwise the link comes back as given apart from trimming, so it can
    // be opened as it stands.
    QTest::addColumn<QString>("validated");

    QTest::newRow("website host") << "https://www.example.test/notes/1" << "https://www.example.test/notes/1";
    QTest::newRow("downloads host") << "https://downloads.example.test/c.tar.gz"
                                    << "https://downloads.example.test/c.tar.gz";
    QTest::newRow("manifest host") << "https://api.example.test/x" << "https://api.example.test/x";
    QTest::newRow("trimmed, otherwise unchanged")
        << " \tHTTPS://User:Pw@WWW.Example.Test:8443/A?b=C#D\n" << "HTTPS://User:Pw@WWW.Example.Test:8443/A?b=C#D";
    QTest::newRow("plain HTTP") << "http://www.example.test/notes" << "";
    // Hosts must match in full. Neither a name below a trusted one nor, in the next row, the name
    // above it is accepted.
    QTest::newRow("sub-domain") << "https://cdn.www.example.test/x" << "";
    QTest::newRow("parent domain") << "https://example.test/x" << "";
    QTest::newRow("foreign host") << "https://evil.example/x" << "";
    // Without the two slashes there is no host to compare, even though some programs would open
    // this as a normal address.
    QTest::newRow("no // before the host") << "https:www.example.test/x" << "";
    // Everything before the at sign is user information, so the host is evil.example. Looking for
    // the trusted name anywhere in the text would accept it.
    QTest::newRow("trusted name as user") << "https://www.example.test@evil.example/x" << "";
    // Programs disagree on where the host ends in this text: some take the backslash for a slash
    // and see evil.example, others see the name after the at sign. It is refused outright.
    QTest::newRow("backslash before at") << "https://evil.example\\@www.example.test/" << "";
    QTest::newRow("unbalanced bracket") << "https://[::1/x" << "";
    QTest::newRow("other scheme") << "ftp://www.example.test/x" << "";
    QTest::newRow("empty") << "  " << "";
}

void TstUpdateManager::trusted_links()
{
    QFETCH(QString, raw);
    QFETCH(QString, validated);
    // No manifest address is given, so api.example.test is trusted only because the manifest
    // address is derived from this API base.
    const UpdateManager manager(release(QString(), QStringLiteral("https://api.example.test/v1"), WEBSITE + "/",
                                        DOWNLOADS));
    QCOMPARE(manager._validated_external_url(raw), validated);
}

void TstUpdateManager::trusted_hosts_come_from_three_addresses()
{
    // The three addresses test the clean-up: the manifest host loses blanks, capitals and port,
    // the downloads host loses user and port, and the website has an open bracket, so it yields no
    // host and is passed over without spoiling the others.
    const UpdateManager manager(release(QStringLiteral(" https://Manifest.Example.test:8443/m "), QString(),
                                        QStringLiteral("https://[::1"),
                                        QStringLiteral("http://user@DL.example.test:80/")));
    QCOMPARE(manager._allowed_hosts(), (QSet<QString>{"manifest.example.test", "dl.example.test"}));
    // A host named by a plain HTTP address is trusted, for HTTPS only.
    QCOMPARE(manager._validated_external_url("https://dl.example.test/c"), QStringLiteral("https://dl.example.test/c"));
    // The website meant this host but could not be read, so nothing vouches for it.
    QCOMPARE(manager._validated_external_url("https://[::1]/"), QString());

    // An IPv6 host goes into the set without its brackets, and a link that writes it with brackets
    // and no port still matches.
    const UpdateManager ipv6(release(QStringLiteral("https://[::1]:9/m"), QString(), QString(), QString()));
    QCOMPARE(ipv6._allowed_hosts(), QSet<QString>{"::1"});
    QCOMPARE(ipv6._validated_external_url("https://[::1]/notes"), QStringLiteral("https://[::1]/notes"));
}

void TstUpdateManager::opening_pages_data()
{
    QTest::addColumn<QString>("website");
    QTest::addColumn<QByteArray>("stored_notes");
    QTest::addColumn<QString>("slot");
    QTest::addColumn<QString>("opened");  // empty: refused with a notice

    // Stands for no state file at all; opening_pages then writes none.
    const QByteArray no_notes;
    QTest::newRow("download page") << WEBSITE << no_notes << "openDownloadPage" << WEBSITE + "/download";
    // Trimmed and stripped of slashes like the API base, so exactly one slash comes before
    // download.
    QTest::newRow("download page, trailing slashes")
        << " " + WEBSITE + "/// " << no_notes << "openDownloadPage" << WEBSITE + "/download";
    // Without a website nothing is left but the bare path, which has no host and cannot be opened.
    QTest::newRow("no website") << "" << no_notes << "openDownloadPage" << "";
    QTest::newRow("plain HTTP website") << "http://www.example.test" << no_notes << "openDownloadPage" << "";
    QTest::newRow("stored notes") << WEBSITE << QByteArray("https://www.example.test/notes/2") << "openReleaseNotes"
                                  << "https://www.example.test/notes/2";
    // The address is loaded from the file as it stands and tested when it is to be opened, against
    // the hosts configured now. A link stored under an earlier configuration is thus refused.
    QTest::newRow("stored notes on a host no longer trusted")
        << WEBSITE << QByteArray("https://old.example.test/notes/2") << "openReleaseNotes" << "";
    QTest::newRow("no notes") << WEBSITE << no_notes << "openReleaseNotes" << "";
}

void TstUpdateManager::opening_pages()
{
    QFETCH(QString, website);
    QFETCH(QByteArray, stored_notes);
    QFETCH(QString, slot);
    QFETCH(QString, opened);

    // Written before the manager is built, since the file is read in the constructor. The other
    // fields are left out and take their defaults.
    if (!stored_notes.isEmpty())
        QVERIFY(write_file(state_path(), "{\"notes_url\": \"" + stored_notes + "\"}"));
    const QByteArray file_before = read_file(state_path());
    // Has to exist before the slot is called, so that the address is recorded here and not handed
    // to the desktop.
    support::OpenedLinks desktop;
    UpdateManager manager(release(QString(), QString(), website, DOWNLOADS), QStringLiteral("client"));
    QSignalSpy notices(&manager, &UpdateManager::operationFinished);
    QSignalSpy changes(&manager, &UpdateManager::stateChanged);

    // Called by name, as QML does, so the test also fails if the method is no longer a slot or
    // invokable.
    QVERIFY(QMetaObject::invokeMethod(&manager, slot.toLatin1().constData()));

    QCOMPARE(desktop.urls, opened.isEmpty() ? QStringList() : QStringList{opened});
    if (opened.isEmpty()) {
        // The two slots refuse with texts of their own. The one for the notes is the same whether
        // there are none or their host is not trusted.
        const QString refusal = slot == "openDownloadPage"
            ? QStringLiteral("Download page is not available.")
            : QStringLiteral("Release notes URL is not trusted for this release channel.");
        QCOMPARE(notices.count(), 1);
        QCOMPARE(notice_of(notices.first()), (Notice{"Updates", refusal, "warning"}));
    } else {
        QCOMPARE(notices.count(), 0);
    }
    // Opening a page is not a check: it changes neither the snapshot nor the file. Where no file
    // was written, both reads are empty.
    QCOMPARE(changes.count(), 0);
    QCOMPARE(read_file(state_path()), file_before);
}

// Builds the application object and runs the slots. The include after it brings in the code that
// moc makes for the class, which is needed because the Q_OBJECT class is defined in a source file
// and not in a header.
QTEST_MAIN(TstUpdateManager)

#include "tst_update_manager.moc"
