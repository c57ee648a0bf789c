/*
 * Checks how app_paths picks, creates and refuses directories, and how it reads optional JSON
 * files, by running it on real directories. The process must start with XDG_DATA_HOME and TMPDIR
 * set; initTestCase() stops the run otherwise. init() then clears the application's places below
 * both before every case and data row, so a case can block one of them with a file, link or open
 * directory and watch where the lookup goes. Other names below the temporary root survive from
 * case to case.
 */
#include <QtTest>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "app_paths.h"
#include "core/json_codec.h"
#include "support/log_capture.h"

using core::Value;

namespace {

// Makes the parent directories too, since init() leaves none below the data directory. A failed
// open marks the running test as failed but returns only from this helper, so the caller goes on.
void write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

}  // namespace

class TstAppPaths : public QObject {
    Q_OBJECT

    QString xdg_data_;
    QString tmp_root_;

private slots:
    void initTestCase()
    {
        // Qt builds its per-application locations from these two names, as in
        // ".../Skelvardyn/Skelvardyn Client", so they are set before the first path is asked for.
        QCoreApplication::setOrganizationName(QStringLiteral("Skelvardyn"));
        QCoreApplication::setApplicationName(QStringLiteral("Skelvardyn Client"));
        xdg_data_ = qEnvironmentVariable("XDG_DATA_HOME");
        tmp_root_ = qEnvironmentVariable("TMPDIR");
        // init() deletes below both paths, and a QDir of an empty path means the working
        // directory, so an unset variable has to end the run here.
        QVERIFY(!xdg_data_.isEmpty());
        QVERIFY(!tmp_root_.isEmpty());
    }

    void init()
    {
        // Each case starts from empty per-user and temporary directories.
        QDir(xdg_data_).removeRecursively();
        QDir().mkpath(xdg_data_);
        // A link left by an earlier case must go first: the recursive removal would otherwise work
        // through it on the directory it points to. On a real directory this call fails harmlessly
        // and the next line does the work.
        QFile::remove(tmp_root_ + "/Skelvardyn");
        QDir(tmp_root_ + "/Skelvardyn").removeRecursively();
        qputenv("XDG_DATA_HOME", xdg_data_.toUtf8());
    }

    void constants()
    {
        QCOMPARE(app_paths::APP_NAME, QStringLiteral("Skelvardyn"));
        QCOMPARE(app_paths::APP_VERSION, QStringLiteral("1.0.0"));
    }

    // The expected rule: cut the path after the first component that equals the application name
    // exactly, and append the name where none does. "Skelvardyn Client" is no match, as whole
    // components are compared. The location is passed in as text, so the Windows and macOS rows
    // run on any platform.
    void cutRule_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("expected");
        QTest::newRow("windows") << "C:/Users/user/AppData/Roaming/Skelvardyn/Skelvardyn Client"
                                 << "C:/Users/user/AppData/Roaming/Skelvardyn";
        QTest::newRow("linux") << "/home/user/.local/share/Skelvardyn/Skelvardyn Client"
                               << "/home/user/.local/share/Skelvardyn";
        QTest::newRow("macos") << "/Users/user/Library/Application Support/Skelvardyn/Skelvardyn Client"
                               << "/Users/user/Library/Application Support/Skelvardyn";
        QTest::newRow("no component matches") << "/home/user/.local/share/other"
                                              << "/home/user/.local/share/other/Skelvardyn";
        QTest::newRow("first match wins") << "C:/Users/Skelvardyn/AppData/Roaming/Skelvardyn/Skelvardyn Client"
                                          << "C:/Users/Skelvardyn";
        QTest::newRow("letter case counts") << "C:/Users/user/AppData/Roaming/skelvardyn/Skelvardyn Client"
                                            << "C:/Users/user/AppData/Roaming/skelvardyn/Skelvardyn Client/Skelvardyn";
        QTest::newRow("root component") << "/Skelvardyn/x" << "/Skelvardyn";
        // With nothing to append to, the result is the bare relative name, without a leading
        // slash.
        QTest::newRow("empty") << "" << "Skelvardyn";
    }
    void cutRule()
    {
        QFETCH(QString, location);
        QFETCH(QString, expected);
        QCOMPARE(app_paths::detail::data_dir_candidate(location), expected);
    }

    void directoriesAreCreatedOnEveryCall()
    {
        const QString data = app_paths::get_user_data_dir();
        QCOMPARE(data, xdg_data_ + "/Skelvardyn");
        QVERIFY(QFileInfo(data).isDir());
        QCOMPARE(app_paths::get_runtime_state_dir(), data + "/runtime");
        QCOMPARE(app_paths::get_instance_lock_dir(), data + "/runtime/locks");
        QVERIFY(QFileInfo(data + "/runtime/locks").isDir());
        const QString fixtures = app_paths::get_user_fixtures_dir();
        QCOMPARE(fixtures, data + "/fixtures");
        // Removing the directory between two calls shows that the second one creates it again
        // instead of returning a remembered path.
        QVERIFY(QDir(fixtures).removeRecursively());
        QCOMPARE(app_paths::get_user_fixtures_dir(), fixtures);
        QVERIFY(QFileInfo(fixtures).isDir());
    }

    // A file's getter prepares the directory, so that a caller can write at once, but leaves the
    // file itself absent; its absence still means that nothing was saved.
    void filePathsCreateOnlyTheirParent()
    {
        const QString release = app_paths::get_release_config_path();
        QCOMPARE(release, xdg_data_ + "/Skelvardyn/release_config.json");
        QVERIFY(!QFileInfo::exists(release));
        const QString state = app_paths::get_update_state_path();
        QCOMPARE(state, xdg_data_ + "/Skelvardyn/runtime/update_state.json");
        QVERIFY(QFileInfo(xdg_data_ + "/Skelvardyn/runtime").isDir());
        QVERIFY(!QFileInfo::exists(state));
    }

    void fileInPlaceOfRuntimeFallsBackToTemp()
    {
        // Only the runtime directory is blocked here. The state file and the locks move to the
        // temporary root with it, while the fixtures stay below the data directory.
        write_file(xdg_data_ + "/Skelvardyn/runtime", "not a directory");
        const QString fallback = tmp_root_ + "/Skelvardyn/runtime";
        QCOMPARE(app_paths::get_runtime_state_dir(), fallback);
        QCOMPARE(app_paths::get_update_state_path(), fallback + "/update_state.json");
        QCOMPARE(app_paths::get_instance_lock_dir(), fallback + "/locks");
        QCOMPARE(app_paths::get_user_fixtures_dir(), xdg_data_ + "/Skelvardyn/fixtures");
    }

    void unwritableDataDirFallsBackToPrivateTemp()
    {
        // A plain file in the directory's place makes creation fail for the superuser too, whom
        // permission bits would not stop.
        write_file(xdg_data_ + "/Skelvardyn", "in the way");
        const QString fallback = tmp_root_ + "/Skelvardyn";
        QCOMPARE(app_paths::get_user_data_dir(), fallback);
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(fallback).constData(), &st), 0);
        // The mask drops the file type and keeps the permission bits: the owner has full access,
        // group and others none.
        QCOMPARE(int(st.st_mode & 0777), 0700);
        QCOMPARE(app_paths::get_runtime_state_dir(), fallback + "/runtime");
    }

    void sharedTempFallbackIsRefusedWhenNotOurs()
    {
        write_file(xdg_data_ + "/Skelvardyn", "in the way");
        // Someone planted a link where the fallback goes.
        const QString target = tmp_root_ + "/elsewhere";
        QDir().mkpath(target);
        // The target is a directory of this very user, so a check of the owner that followed the
        // link would pass. The refusal has to come from the link itself, and nothing may be
        // created through it.
        QVERIFY(QFile::link(target, tmp_root_ + "/Skelvardyn"));
        QVERIFY_THROWS_EXCEPTION(app_paths::FileSystemError, app_paths::get_user_data_dir());
        QVERIFY(QDir(target).isEmpty());
    }

    void sharedTempFallbackOfAnotherUserIsRefused()
    {
        if (::geteuid() != 0)
            QSKIP("only the superuser can give a directory to another user");
        QVERIFY(QDir().mkpath(tmp_root_ + "/Skelvardyn"));
        // Even user id 0 can lack this right, for instance in a restricted container, so a failure
        // skips the case.
        if (::chown(QFile::encodeName(tmp_root_ + "/Skelvardyn").constData(), 65534, 65534) != 0)
            QSKIP(qPrintable(QStringLiteral("this superuser cannot give a directory away: ")
                             + QString::fromLocal8Bit(std::strerror(errno))));
        QVERIFY_THROWS_EXCEPTION(app_paths::FileSystemError, app_paths::private_temp_app_dir());
    }

    // A directory of another user's, whoever runs the test: the root
    // directory where it is not this user's, else one that the superuser
    // gives away; empty, with *why, where neither can be had.
    QString foreign_dir(QString* why)
    {
        struct stat st {};
        if (::stat("/", &st) == 0 && st.st_uid != ::geteuid())
            return QDir::rootPath();
        const QString dir = tmp_root_ + "/foreign";
        // mkpath() also succeeds on an existing directory, so the second row that needs one reuses
        // what the first made.
        if (!QDir().mkpath(dir) || ::chown(QFile::encodeName(dir).constData(), 65534, 65534) != 0) {
            *why = QStringLiteral("no directory of another user's here: ") + QString::fromLocal8Bit(std::strerror(errno));
            return QString();
        }
        return dir;
    }

    // Three kinds run through both functions and two more through existing_private_dir() alone,
    // eight rows in all. made_here selects private_dir().
    void directoriesNotPrivatelyOursAreRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("made_here");
        for (const bool made_here : {true, false}) {
            const char* which = made_here ? "made here" : "as it is";
            QTest::addRow("another user's, %s", which) << "foreign" << made_here;
            QTest::addRow("a link, %s", which) << "link" << made_here;
            QTest::addRow("a file, %s", which) << "file" << made_here;
        }
        QTest::addRow("open to others, as it is") << "open" << false;
        QTest::addRow("missing, as it is") << "missing" << false;
    }
    // Refused, and left as it was.
    void directoriesNotPrivatelyOursAreRefused()
    {
        QFETCH(QString, kind);
        QFETCH(bool, made_here);
        QString path = tmp_root_ + "/candidate";
        // init() does not clear this name, so what the previous row left is removed here, again
        // with the link or file first.
        QFile::remove(path);
        QDir(path).removeRecursively();
        if (kind == "foreign") {
            QString why;
            path = foreign_dir(&why);
            if (path.isEmpty())
                QSKIP(qPrintable(why));
        } else if (kind == "link") {
            QVERIFY(QDir().mkpath(tmp_root_ + "/target"));
            QVERIFY(QFile::link(tmp_root_ + "/target", path));
        } else if (kind == "file") {
            write_file(path, "not a directory");
        } else if (kind == "open") {
            QVERIFY(QDir().mkpath(path));
            // chmod sets the bits exactly, whatever the umask took away when the directory was
            // made.
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), 01777), 0);
        }
        // stat follows links, so in the link rows both snapshots describe the target, which must
        // stay unchanged as well.
        struct stat before {};
        const bool existed = ::stat(QFile::encodeName(path).constData(), &before) == 0;
        QVERIFY(existed || kind == "missing");

        if (made_here)
            QVERIFY_THROWS_EXCEPTION(app_paths::FileSystemError, app_paths::private_dir(path));
        else
            QVERIFY_THROWS_EXCEPTION(app_paths::FileSystemError, app_paths::existing_private_dir(path));

        struct stat after {};
        // A missing directory must still be missing afterwards: the refusal may not create it.
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &after) == 0, existed);
        // The whole mode is compared, file type included, so a file replaced by a directory would
        // show up too.
        if (existed)
            QCOMPARE(int(after.st_mode), int(before.st_mode));
    }

    void privateDirAsItIsIsTakenUnchanged()
    {
        const QString path = tmp_root_ + "/private";
        QVERIFY(QDir().mkpath(path));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0700), 0);
        QCOMPARE(app_paths::existing_private_dir(path), path);
        // Fewer rights than 0700 are also accepted, and they are not widened: the mode read back
        // below is still 0500.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0500), 0);
        QCOMPARE(app_paths::existing_private_dir(path), path);
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0500);
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0700), 0);
    }

    void privateTempDirIsTightened()
    {
        QVERIFY(QDir().mkpath(tmp_root_ + "/Skelvardyn"));
        // 0x7777 sets Qt's read, write and execute flags for owner, user, group and others, which
        // gives mode 0777 on disk.
        QVERIFY(QFile::setPermissions(tmp_root_ + "/Skelvardyn", QFile::Permissions(0x7777)));
        QCOMPARE(app_paths::private_temp_app_dir(), tmp_root_ + "/Skelvardyn");
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(tmp_root_ + "/Skelvardyn").constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0700);
    }

    void tempRootSkipsUnusableVariables()
    {
        const QByteArray saved = qgetenv("TMPDIR");
        // TMPDIR names a directory that does not exist and TEMP one that does, so the search has
        // to pass over the first and take the second.
        qputenv("TMPDIR", QByteArray(tmp_root_.toUtf8() + "/missing"));
        qputenv("TEMP", tmp_root_.toUtf8());
        QCOMPARE(app_paths::temp_root(), tmp_root_);
        // With nothing usable named, the platform's own directory, not the
        // unusable TMPDIR that Qt would report.
        qunsetenv("TEMP");
        const QString fallback = app_paths::temp_root();
        QVERIFY(fallback != tmp_root_ + "/missing");
        QVERIFY(QFileInfo(fallback).isDir());
        // temp_root() follows the environment at each call, as the two results above show, so the
        // cases after this one need the variable back.
        qputenv("TMPDIR", saved);
    }

    // An object at the top level is kept; lists, other values and unreadable content all give an
    // empty object. For a repeated key the last value counts, so 1 and then 2 under "k" leaves 2.
    void loadOptionalJson_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("object") << QByteArray(" {\"a\": 1, \"b\": [true]}\n") << QByteArray("{\"a\":1,\"b\":[true]}");
        QTest::newRow("repeated key") << QByteArray("{\"k\": 1, \"k\": 2}") << QByteArray("{\"k\":2}");
        QTest::newRow("number words") << QByteArray("{\"x\": NaN}") << QByteArray("{\"x\":NaN}");
        QTest::newRow("empty object") << QByteArray("{}") << QByteArray("{}");
        QTest::newRow("list") << QByteArray("[1, 2]") << QByteArray("{}");
        QTest::newRow("null") << QByteArray("null") << QByteArray("{}");
        QTest::newRow("text") << QByteArray("\"x\"") << QByteArray("{}");
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf{\"a\": 1}") << QByteArray("{}");
        QTest::newRow("not UTF-8") << QByteArray("{\"a\": \"\xff\"}") << QByteArray("{}");
        QTest::newRow("not JSON") << QByteArray("a = 1") << QByteArray("{}");
        QTest::newRow("empty file") << QByteArray("") << QByteArray("{}");
    }
    void loadOptionalJson()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, expected);
        const QString path = tmp_root_ + "/optional.json";
        write_file(path, content);
        // The capture has to exist before the load, or a record written during it would be missed.
        // Even malformed content must be passed over silently.
        support::LogCapture log;
        const Value v = app_paths::load_optional_json(path);
        QCOMPARE(QByteArray::fromStdString(core::json::encode_compact(v)), expected);
        QVERIFY(log.records().empty());
    }

    // A path that cannot be read as a file gives the same empty object as bad content, and no
    // exception.
    void loadOptionalJsonOfMissingOrDirectory()
    {
        QCOMPARE(app_paths::load_optional_json(tmp_root_ + "/nope.json"), Value::object());
        QCOMPARE(app_paths::load_optional_json(tmp_root_), Value::object());
    }
};

// Runs on a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TstAppPaths)
#include "tst_app_paths.moc"
