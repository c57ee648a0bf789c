// The program skelvardyn-client as a process: offscreen, with per-user
// directories of its own for every start.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "support/discovery_port.h"

namespace {

const QString MARKER = QStringLiteral(".session_active");

// Copies what lies below `from`, hidden entries included, to the same relative place below `to`. A
// file named skip_file is left out in whatever directory it turns up. The first copy that fails
// ends the walk with false and leaves a partial tree behind.
bool copy_tree(const QString& from, const QString& to, const QString& skip_file)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The part below `from` is carried over: with from /a/assets and to /b/assets,
        // /a/assets/qml/X.qml becomes /b/assets/qml/X.qml.
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            // mkpath succeeds on a directory that is already there, so it may be called for any
            // directory met.
            QDir().mkpath(target);
        } else if (it.fileName() != skip_file && !QFile::copy(path, target)) {
            return false;
        }
    }
    return true;
}

// One user's machine: home, XDG and temporary directories.
class UserDirs {
public:
    UserDirs()
    {
        // The directories have to exist before the program starts. The names are those that path()
        // is given below.
        for (const char* sub : {"home", "data", "config", "cache", "tmp"})
            QDir(dir_.path()).mkpath(QString::fromLatin1(sub));
    }

    QString path(const char* sub) const { return dir_.filePath(QString::fromLatin1(sub)); }
    // Lies below XDG_DATA_HOME as environment() sets it; the two must agree, or the tests would
    // look for logs and marker in another place than the program.
    QString logs_dir() const { return path("data") + QStringLiteral("/Skelvardyn/logs"); }
    QString marker_path() const { return logs_dir() + QLatin1Char('/') + MARKER; }

    QProcessEnvironment environment() const
    {
        // The runner's environment is the base, so library and search paths stay usable; the
        // entries below replace its per-user directories.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), path("home"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
        // XDG_RUNTIME_DIR stays the runner's: short, as a desktop's is, so
        // that a socket's path fits in it however long TMPDIR is.
        env.insert(QStringLiteral("TMPDIR"), path("tmp"));
        // The offscreen platform needs no display server, and the software backend below needs no
        // graphics hardware.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        return env;
    }

    // The session logs, oldest first.
    QStringList log_files() const
    {
        QStringList out;
        // QDir::Time puts the newest first; Reversed turns that round. A logs directory that does
        // not exist yet gives an empty list.
        const auto entries = QDir(logs_dir()).entryInfoList({QStringLiteral("skelvardyn-*.log")}, QDir::Files,
                                                            QDir::Time | QDir::Reversed);
        for (const QFileInfo& info : entries)
            out << info.filePath();
        return out;
    }
    // Joins the logs of all starts in these directories. They are read anew on each call, so a
    // test can poll this while the program is still writing; a file that cannot be opened adds
    // nothing.
    QString all_logs() const
    {
        QString text;
        for (const QString& file : log_files()) {
            QFile f(file);
            if (f.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(f.readAll());
        }
        return text;
    }

private:
    // Removes the whole tree when it goes. Tests declare their UserDirs before the Client, so the
    // process is killed before its directories disappear.
    QTemporaryDir dir_;
};

// An unreadable file and an empty one both give an empty string; a test that must tell them apart
// has to check for existence first.
QString read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A process that is killed when the test lets go of it.
struct Client {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();

    // Environment and channel mode only take effect if set before QProcess::start. The call
    // returns without waiting; a failed start shows in waitForStarted or waitForFinished.
    void start(const QString& program, const UserDirs& dirs, const QStringList& arguments = {})
    {
        process->setProcessEnvironment(dirs.environment());
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(program, arguments);
    }
    // A test that fails half way returns early, so the running program is ended here. The wait
    // reaps it before the QProcess itself is destroyed.
    ~Client()
    {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
};

// The log line taken as proof that start-up got as far as a loaded window. Tests wait for it, and
// count it to see how many starts opened one.
const QString WINDOW_LOADED = QStringLiteral("QmlAppEngine: root loaded from ClientWindow.qml");

}  // namespace

class TstSkelvardynClient : public QObject {
    Q_OBJECT

    QString program() const { return QCoreApplication::applicationDirPath() + QStringLiteral("/skelvardyn-client"); }

private slots:
    // Every start of the client binds the discovery port.
    void initTestCase()
    {
        // A skip in initTestCase skips every test of the class, so the reason is given once.
        if (const QString why = support::why_no_scanner_binds(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    // The first start must survive an unusable entry in its temporary directory and keep running.
    // A second start with the same directories must then end by itself with code 0, leaving the
    // first one's process and marker as they were.
    void startsStaysUpAndHandsOverToALaterStart()
    {
        UserDirs dirs;
        // Something of another user's at the channel's bare name in the
        // temporary directory, which this user can neither remove nor replace.
        QVERIFY(QDir().mkpath(dirs.path("tmp") + QStringLiteral("/skelvardyn.instance.client/planted")));
        Client first;
        // Qt options on the command line reach nothing: an unknown platform
        // would end the program at once if Qt saw it.
        first.start(program(), dirs, {QStringLiteral("-platform"), QStringLiteral("nowhere")});
        QVERIFY(first.process->waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(dirs.all_logs().contains(WINDOW_LOADED), 30000);
        QTRY_VERIFY(QFile::exists(dirs.marker_path()));
        // Kept for the comparison after the later start, which must not have rewritten the marker
        // with its own process number.
        const QString marker = read_file(dirs.marker_path());
        QVERIFY(marker.contains(QString::number(first.process->processId())));

        Client later;
        later.start(program(), dirs, {QStringLiteral("-v")});
        QVERIFY(later.process->waitForFinished(30000));
        QCOMPARE(later.process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(later.process->exitCode(), 0);

        QCOMPARE(first.process->state(), QProcess::Running);
        QCOMPARE(read_file(dirs.marker_path()), marker);
        const QString all = dirs.all_logs();
        // Both starts log into the same directory: two starting lines but one loaded window show
        // that the later start gave up before opening its own.
        QCOMPARE(all.count(QStringLiteral("Skelvardyn client starting")), 2);
        QVERIFY(all.contains(QStringLiteral("Another instance is already running for client")));
        QCOMPARE(all.count(WINDOW_LOADED), 1);
        // The first start listened, and the later one reached it.
        QVERIFY2(!all.contains(QStringLiteral("Could not listen for single-instance activation")), qPrintable(all));
        QVERIFY2(!all.contains(QStringLiteral("Single-instance activation notify failed")), qPrintable(all));
    }

    void missingDocumentEndsStartUp_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("message");
        QTest::newRow("client window") << "ClientWindow.qml" << "Failed to load ClientWindow.qml";
        QTest::newRow("update centre") << "UpdateCenterWindow.qml" << "Failed to load UpdateCenterWindow.qml";
    }

    // Runs a copy of the program beside an assets tree that lacks one document. The installed tree
    // stays untouched, so the other tests are not affected.
    void missingDocumentEndsStartUp()
    {
        QFETCH(QString, document);
        QFETCH(QString, message);
        QTemporaryDir install;
        const QString bin = install.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(QFile::copy(program(), bin + QStringLiteral("/skelvardyn-client")));
        QVERIFY(copy_tree(QCoreApplication::applicationDirPath() + QStringLiteral("/assets"),
                          bin + QStringLiteral("/assets"), document));

        UserDirs dirs;
        Client client;
        client.start(bin + QStringLiteral("/skelvardyn-client"), dirs);
        QVERIFY(client.process->waitForFinished(30000));
        // A process killed by a signal would report CrashExit; the program has to catch the error,
        // log it and leave with code 1.
        QCOMPARE(client.process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.process->exitCode(), 1);
        const QString log = dirs.all_logs();
        QVERIFY2(log.contains(QStringLiteral("CRITICAL [skelvardyn.crash] Unhandled exception")), qPrintable(log));
        QVERIFY2(log.contains(message), qPrintable(log));
        // The error came after the marker was written and before any quit
        // action was wired, so the marker stays.
        QVERIFY(QFile::exists(dirs.marker_path()));
    }

    // Only the exact arguments -v and --verbose switch debug logging on, at any position. Other
    // case, a value after = or a repeated letter does not count.
    void verboseSwitchIsAWholeArgument_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("debug");
        QTest::newRow("none") << QStringList{} << false;
        QTest::newRow("-v") << QStringList{"-v"} << true;
        QTest::newRow("--verbose after others") << QStringList{"extra", "--verbose"} << true;
        QTest::newRow("-V") << QStringList{"-V"} << false;
        QTest::newRow("--verbose=1") << QStringList{"--verbose=1"} << false;
        QTest::newRow("-vv") << QStringList{"-vv"} << false;
        QTest::newRow("--Verbose") << QStringList{"--Verbose"} << false;
    }

    void verboseSwitchIsAWholeArgument()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, debug);
        UserDirs dirs;
        Client client;
        client.start(program(), dirs, arguments);
        QVERIFY(client.process->waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(dirs.all_logs().contains(WINDOW_LOADED), 30000);
        // The log is judged once the window has loaded, so a whole start-up has had its chance to
        // write a debug line. The padded level text keeps the word DEBUG inside a message from
        // matching.
        QCOMPARE(dirs.all_logs().contains(QStringLiteral(" DEBUG    [")), debug);
    }
};

// The test process needs no GUI application of its own; the windows belong to the child processes.
QTEST_GUILESS_MAIN(TstSkelvardynClient)
#include "tst_skelvardyn_client.moc"
