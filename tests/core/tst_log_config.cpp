/*
 * Exercises log set-up, session marker and crash reporting against real directories, then reads
 * the results back from the log file, the marker file and captured standard error. Before each
 * test, init() resets the logging state and deletes both candidate directories, so a test builds
 * its starting situation on disk first and calls setup_logging() afterwards. The tests share just
 * the two base paths taken from the environment; log_config and the root logger hold state for the
 * whole process, which is why the reset matters. A test that checks console output creates a
 * StderrCapture and ends it by asking for its text.
 */
#include <QtTest>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <cstdio>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "app_paths.h"
#include "core/log_config.h"

namespace lc = core::log_config;
using core::logging::Level;
using core::logging::Logger;

namespace {

// Standard error redirected to a file for the life of the object.
class StderrCapture {
public:
    // The redirection works on descriptor 2 itself, so it catches output written through stdio as
    // well as output written directly to the descriptor.
    explicit StderrCapture(const QString& path) : path_(path)
    {
        // Text still buffered belongs to the old target and has to leave before descriptor 2
        // changes.
        std::fflush(stderr);
        // The duplicate keeps the original standard error open while descriptor 2 points at the
        // file; without it there would be nothing to go back to.
        saved_ = ::dup(2);
        // O_TRUNC matters because several tests reuse the same stderr.txt, and old text would show
        // up in exact comparisons.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // A failed check returns from the test early, so the destructor has to undo the redirection;
    // otherwise the rest of the run would report into the file.
    ~StderrCapture() { restore(); }
    // Ends the capture and returns what was written until then. Output after the first call goes
    // to the real standard error; a second call reads the same file again.
    QString text()
    {
        restore();
        QFile f(path_);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

private:
    void restore()
    {
        // Makes a repeated call harmless: text() restores first, and the destructor then finds
        // nothing left to do.
        if (saved_ < 0)
            return;
        // Flushing has to happen while descriptor 2 is still the file, or the last buffered text
        // would land on the real standard error and be missing from text().
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    QString path_;
    // Holds the duplicate of the original descriptor, or -1 once that has been put back and
    // closed.
    int saved_ = -1;
};

// An unreadable file gives a null string. Splitting that yields a single empty element, so the
// callers compare the line count before they index into the list.
QString read_all(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

// Creates missing parent directories, which lets tests place files under logs before set-up has
// run. A failed QVERIFY here marks the test as failed but returns just from this helper.
void write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Sets access and modification time in whole seconds, so entries whose order matters must differ
// by at least one second. It works on directories too.
void set_mtime(const QString& path, const QDateTime& when)
{
    timeval times[2] = {};
    times[0].tv_sec = times[1].tv_sec = time_t(when.toSecsSinceEpoch());
    QCOMPARE(::utimes(QFile::encodeName(path).constData(), times), 0);
}

}  // namespace

// QtTest runs the private slots in the order of declaration, with init() before each of them and
// before each row of a data-driven test.
class TstLogConfig : public QObject {
    Q_OBJECT

    QString data_;
    QString tmp_;

private slots:
    // Runs once before the tests. Both environment variables must name scratch directories,
    // because init() deletes the Skelvardyn entries beneath them.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Skelvardyn"));
        QCoreApplication::setApplicationName(QStringLiteral("Skelvardyn Client"));
        data_ = qEnvironmentVariable("XDG_DATA_HOME") + "/Skelvardyn";
        tmp_ = qEnvironmentVariable("TMPDIR");
    }

    void init()
    {
        lc::detail::reset_for_tests();
        QDir(data_).removeRecursively();
        // Some tests put a symbolic link here, and removing the file deletes the link itself. This
        // must come before the recursive removal, which would otherwise go through the link and
        // empty its target; one test links to the whole temporary directory.
        QFile::remove(tmp_ + "/Skelvardyn");
        QDir(tmp_ + "/Skelvardyn").removeRecursively();
    }

    // Before set-up the queries answer "nothing", while get_log_dir() has no empty answer to give
    // and throws instead.
    void beforeSetUp()
    {
        QVERIFY(!lc::session_crashed());
        QVERIFY(!lc::get_crashed_session_log());
        QVERIFY(!lc::get_log_file());
        try {
            lc::get_log_dir();
            QFAIL("get_log_dir did not fail");
        } catch (const lc::NotConfiguredError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("setup_logging() has not been called yet"));
        }
        // Both calls have to cope with a missing set-up: neither may throw, and no marker may be
        // left on disk.
        lc::write_session_marker();
        lc::remove_session_marker();
        QVERIFY(!QFileInfo::exists(data_ + "/logs/.session_active"));
    }

    // Without verbose, a record needs WARNING to reach the console and INFO to reach the file. The
    // debug record therefore appears in neither, and the info record in the file alone.
    void thresholdsAndLayoutsWithoutVerbose()
    {
        StderrCapture console(tmp_ + "/stderr.txt");
        const QString dir = lc::setup_logging(false);
        QCOMPARE(dir, data_ + "/logs");
        const auto file = lc::get_log_file();
        QVERIFY(file);
        QVERIFY(QRegularExpression("^skelvardyn-\\d{8}-\\d{6}\\.log$").match(QFileInfo(*file).fileName()).hasMatch());
        QCOMPARE(QFileInfo(*file).absolutePath(), dir);

        Logger& log = Logger::get(QStringLiteral("client_app.session"));
        log.debug(QStringLiteral("debug %s"), 1);
        // The arguments follow percent formatting: %s inserts the text as it is, %r puts quotes
        // around it, giving info x 'y'.
        log.info(QStringLiteral("info %s %r"), QStringLiteral("x"), QStringLiteral("y"));
        log.warning(QStringLiteral("warn %d"), 3);
        log.log_error(Level::Error, {QStringLiteral("std::runtime_error"), QStringLiteral("went wrong")},
                      QStringLiteral("with details"));
        // The second call changes nothing, verbose included.
        QCOMPARE(lc::setup_logging(true), dir);
        // Handlers added again by the second call would make this four and write each record
        // twice.
        QCOMPARE(int(Logger::root().handlers().size()), 2);
        log.debug(QStringLiteral("still hidden"));

        const QString err = console.text();
        // The level is padded to eight characters and followed by a space, so WARNING has two
        // spaces after it and ERROR has four. The error's type and text follow on a line of their
        // own.
        QCOMPARE(err, QStringLiteral("WARNING  client_app.session: warn 3\n"
                                     "ERROR    client_app.session: with details\n"
                                     "std::runtime_error: went wrong\n"));
        const QStringList lines = read_all(*file).split('\n');
        // Three records make four lines, since the error takes two; the newline at the end adds an
        // empty fifth element.
        QCOMPARE(lines.size(), 5);
        const QString stamp = "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ";
        QVERIFY2(QRegularExpression(stamp + "INFO     \\[client_app\\.session\\] info x 'y'$").match(lines[0]).hasMatch(),
                 qPrintable(lines[0]));
        QVERIFY(QRegularExpression(stamp + "WARNING  \\[client_app\\.session\\] warn 3$").match(lines[1]).hasMatch());
        QVERIFY(QRegularExpression(stamp + "ERROR    \\[client_app\\.session\\] with details$").match(lines[2]).hasMatch());
        QCOMPARE(lines[3], QStringLiteral("std::runtime_error: went wrong"));
    }

    // Verbose lets debug records through to both outputs, but the listed library loggers stay at
    // WARNING. Messages from qDebug() and qWarning() are held to the same threshold.
    void verboseShowsDebugButCapsLibraries()
    {
        StderrCapture console(tmp_ + "/stderr.txt");
        lc::setup_logging(true);
        Logger::get(QStringLiteral("remote.protocol")).debug(QStringLiteral("module debug"));
        for (const QString& name : lc::capped_library_loggers()) {
            Logger::get(name).debug(QStringLiteral("library debug"));
            // A child logger has to inherit the cap from its parent, since libraries log under
            // names below the listed ones.
            Logger::get(name + ".child").info(QStringLiteral("library info"));
        }
        Logger::get(QStringLiteral("qt.network")).warning(QStringLiteral("library warning"));
        qDebug("qt debug");
        qWarning("qt warning %d", 7);
        const QString err = console.text();
        const QString log = read_all(*lc::get_log_file());
        for (const QString& out : {err, log}) {
            QVERIFY(out.contains("module debug"));
            QVERIFY(!out.contains("library debug"));
            QVERIFY(!out.contains("library info"));
            QVERIFY(out.contains("library warning"));
            QVERIFY(!out.contains("qt debug"));
            QVERIFY(out.contains("qt warning 7"));
        }
        QVERIFY(err.contains("DEBUG    remote.protocol: module debug\n"));
    }

    // The 24 old logs and the one that set-up opens make 25, so the limit of 20 costs the five
    // oldest, i = 0 to 4.
    void twentyNewestSessionLogsRemain()
    {
        const QString logs = data_ + "/logs";
        const QDateTime base = QDateTime::currentDateTime().addDays(-30);
        for (int i = 0; i < 24; ++i) {
            // The digit i % 9 makes name order differ from age: i = 9 gets 20200100 again and
            // sorts before i = 1. Pruning by name would delete 0, 9, 18, 1 and 10 and fail the
            // check below.
            const QString path = QStringLiteral("%1/skelvardyn-2020010%2-0000%3.log").arg(logs).arg(i % 9).arg(i, 2, 10, QLatin1Char('0'));
            write_file(path, "old\n");
            // The times lie one minute apart and about 30 days back, so the log opened by set-up
            // is the newest.
            set_mtime(path, base.addSecs(i * 60));
        }
        write_file(logs + "/notes.txt", "keep");
        write_file(logs + "/.session_active", "pid=1\n");
        // Being older than all the logs, this file would be the first to go if pruning looked at
        // age without looking at the name.
        set_mtime(logs + "/notes.txt", base.addDays(-1));
        lc::setup_logging(false);
        QStringList kept = QDir(logs).entryList({QStringLiteral("skelvardyn-*.log")}, QDir::Files);
        QCOMPARE(kept.size(), 20);
        QVERIFY(kept.contains(QFileInfo(*lc::get_log_file()).fileName()));
        // The five oldest of the 24 are gone.
        for (int i = 0; i < 5; ++i)
            QVERIFY(!kept.contains(QStringLiteral("skelvardyn-2020010%1-0000%2.log").arg(i % 9).arg(i, 2, 10, QLatin1Char('0'))));
        QVERIFY(QFileInfo::exists(logs + "/notes.txt"));
        QVERIFY(QFileInfo::exists(logs + "/.session_active"));
    }

    // With one directory, 22 old logs and the new log there are 24 entries, four above the limit.
    // The oldest is tried first and cannot be removed, so the other three must survive as well.
    void pruningStopsAtTheFirstFailedDeletion()
    {
        const QString logs = data_ + "/logs";
        const QDateTime base = QDateTime::currentDateTime().addDays(-30);
        // The oldest matching entry is a directory, which cannot be deleted as a file.
        QVERIFY(QDir().mkpath(logs + "/skelvardyn-oldest.log/inside"));
        // The time is set after the inner directory exists, because creating an entry updates the
        // modification time of its parent.
        set_mtime(logs + "/skelvardyn-oldest.log", base.addDays(-1));
        for (int i = 0; i < 22; ++i) {
            const QString path = QStringLiteral("%1/skelvardyn-x%2.log").arg(logs).arg(i);
            write_file(path, "old\n");
            set_mtime(path, base.addSecs(i));
        }
        lc::setup_logging(false);
        // AllEntries is needed to count the directory along with the files.
        QCOMPARE(QDir(logs).entryList({QStringLiteral("skelvardyn-*.log")}, QDir::AllEntries | QDir::NoDotAndDotDot).size(), 24);
        QVERIFY(lc::get_log_file());
    }

    void secondStartInTheSameSecondAppends()
    {
        // Pre-create the files this second and the next would use.
        const QDateTime now = QDateTime::currentDateTime();
        // Three consecutive names leave room for the clock to move on between taking the time and
        // the call to setup_logging().
        for (int s = 0; s < 3; ++s) {
            write_file(QStringLiteral("%1/logs/skelvardyn-%2.log").arg(data_, now.addSecs(s).toString("yyyyMMdd-HHmmss")),
                       "earlier start\n");
        }
        lc::setup_logging(false);
        Logger::get(QStringLiteral("x")).info(QStringLiteral("this start"));
        const QString text = read_all(*lc::get_log_file());
        QVERIFY(text.startsWith("earlier start\n"));
        QVERIFY(text.contains("this start"));
    }

    // A plain file named logs keeps the primary directory from being created. Set-up then moves to
    // the temporary directory, and the log file, get_log_dir() and the marker must all follow it
    // there.
    void primaryDirectoryUnusableFallsBackSilently()
    {
        write_file(data_ + "/logs", "a file where the directory should be");
        StderrCapture console(tmp_ + "/stderr.txt");
        const QString dir = lc::setup_logging(false);
        QCOMPARE(dir, tmp_ + "/Skelvardyn/logs");
        QCOMPARE(lc::get_log_dir(), dir);
        QVERIFY(lc::get_log_file()->startsWith(dir + "/"));
        lc::write_session_marker();
        QVERIFY(QFileInfo::exists(dir + "/.session_active"));
        // The change of directory is not announced: nothing at all may reach standard error.
        QCOMPARE(console.text(), QString());
    }

    // Both candidates are blocked, the fallback by a symbolic link that must not be followed.
    // Set-up still succeeds and returns the primary path, though no log file exists.
    void noUsableDirectoryLogsToConsoleOnly()
    {
        write_file(data_ + "/logs", "in the way");
        QDir().mkpath(tmp_ + "/planted");
        // The first argument is the target and the second the link, so tmp_/Skelvardyn leads to
        // the planted directory. Anything written through it would make the isEmpty() check below
        // fail.
        QVERIFY(QFile::link(tmp_ + "/planted", tmp_ + "/Skelvardyn"));
        StderrCapture console(tmp_ + "/stderr.txt");
        QCOMPARE(lc::setup_logging(false), data_ + "/logs");
        QVERIFY(!lc::get_log_file());
        Logger::get(QStringLiteral("a.b")).warning(QStringLiteral("after"));
        QCOMPARE(console.text(), QStringLiteral("WARNING  root: Could not open a log file; logging to console only.\n"
                                                "WARNING  a.b: after\n"));
        QVERIFY(QDir(tmp_ + "/planted").isEmpty());
        lc::write_session_marker();  // fails silently
    }

    // The presence of the marker is what counts as a crash, so session_crashed() turns true as
    // soon as this very session writes one. A program therefore has to ask about the previous
    // session before it writes its own marker.
    void sessionMarker()
    {
        lc::setup_logging(false);
        const QString marker = data_ + "/logs/.session_active";
        QVERIFY(!lc::session_crashed());
        lc::write_session_marker();
        QVERIFY(lc::session_crashed());
        const QStringList lines = read_all(marker).split('\n');
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QStringLiteral("pid=%1").arg(QCoreApplication::applicationPid()));
        // The fraction is optional because it is left out when the microseconds happen to be zero.
        QVERIFY2(QRegularExpression("^started=\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{6})?\\+00:00$")
                     .match(lines[1]).hasMatch(), qPrintable(lines[1]));
        QCOMPARE(lines[2], "logfile=" + QFileInfo(*lc::get_log_file()).fileName());
        QCOMPARE(lines[3], QString());
        // The marker stores the bare file name, and the lookup turns it back into the full path in
        // the log directory.
        QCOMPARE(lc::get_crashed_session_log(), lc::get_log_file());

        lc::remove_session_marker();
        QVERIFY(!QFileInfo::exists(marker));
        QVERIFY(!lc::session_crashed());
        lc::remove_session_marker();  // nothing left: no error
    }

    void sessionMarkerText_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("log_file");  // empty: none
        QTest::addColumn<QString>("expected");
        // 2024-02-29T23:59:58 UTC
        const qint64 at = 1709251198LL * 1000000;
        QTest::newRow("whole second: no fraction") << at << "skelvardyn-20240229-235958.log"
                                                   << "pid=42\nstarted=2024-02-29T23:59:58+00:00\n"
                                                      "logfile=skelvardyn-20240229-235958.log\n";
        QTest::newRow("one microsecond") << at + 1 << "" << "pid=42\nstarted=2024-02-29T23:59:58.000001+00:00\n";
        QTest::newRow("fraction padded to six") << at + 1500 << ""
                                                << "pid=42\nstarted=2024-02-29T23:59:58.001500+00:00\n";
        // Needs rounding down rather than towards zero: -1 microsecond is second -1 plus 999999
        // microseconds, which is 23:59:59.999999 on the last day of 1969.
        QTest::newRow("before 1970") << qint64(-1) << "" << "pid=42\nstarted=1969-12-31T23:59:59.999999+00:00\n";
    }
    void sessionMarkerText()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, log_file);
        QFETCH(QString, expected);
        // The data column holds a plain string, so an empty one is turned into "no log file", for
        // which the logfile line is left out.
        const auto name = log_file.isEmpty() ? std::nullopt : std::optional<QString>(log_file);
        QCOMPARE(lc::detail::session_marker_text(42, micros, name), expected);
    }

    // Each row is the raw content of a marker with the file name it should lead to. The name is
    // trimmed, must belong to an existing file and may not lead out of the log directory.
    void crashedSessionLogNames_data()
    {
        QTest::addColumn<QByteArray>("marker");
        QTest::addColumn<QString>("expected");  // empty: none
        QTest::newRow("plain name") << QByteArray("pid=1\nlogfile= old.log \n") << "old.log";
        // The first line names a file that does not exist. The search must end there and not move
        // on to the second line, whose file does exist.
        QTest::newRow("first logfile line wins") << QByteArray("logfile=missing.log\nlogfile=old.log\n") << "";
        QTest::newRow("no logfile line") << QByteArray("pid=1\nstarted=x\n") << "";
        QTest::newRow("case counts") << QByteArray("LOGFILE=old.log\n") << "";
        QTest::newRow("not at line start") << QByteArray(" logfile=old.log\n") << "";
        QTest::newRow("parent directory") << QByteArray("logfile=../outside.log\n") << "";
        QTest::newRow("absolute path") << QByteArray("logfile=/etc/passwd\n") << "";
        QTest::newRow("empty name") << QByteArray("logfile=\n") << "";
        // The byte order mark is kept as part of the line, so the line does not begin with
        // logfile=.
        QTest::newRow("U+FEFF before the first line") << QByteArray("\xef\xbb\xbflogfile=old.log\n") << "";
        // Trimming the name also takes off the carriage return.
        QTest::newRow("CRLF lines") << QByteArray("pid=1\r\nlogfile=old.log\r\n") << "old.log";
    }
    void crashedSessionLogNames()
    {
        QFETCH(QByteArray, marker);
        QFETCH(QString, expected);
        // Set-up has to come first, since without it the lookup finds nothing whatever the marker
        // says.
        lc::setup_logging(false);
        write_file(data_ + "/logs/old.log", "x");
        // This file really exists, so the parent directory row shows that the name itself is
        // rejected and not merely a missing file.
        write_file(data_ + "/outside.log", "x");
        write_file(data_ + "/logs/.session_active", marker);
        const auto found = lc::get_crashed_session_log();
        if (expected.isEmpty())
            QVERIFY(!found);
        else
            QCOMPARE(*found, data_ + "/logs/" + expected);
    }

    // The byte 0xff cannot occur in UTF-8. Such a marker raises an error, unlike a readable marker
    // without a usable name, which gives an empty result.
    void markerThatIsNotUtf8IsAnError()
    {
        lc::setup_logging(false);
        write_file(data_ + "/logs/.session_active", "logfile=\xff\n");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, lc::get_crashed_session_log());
    }

    void markerWithoutLogFileHasTwoLines()
    {
        // Neither candidate opens a file: the primary is blocked by a file,
        // the fallback is a planted link.
        write_file(data_ + "/logs", "in the way");
        QVERIFY(QFile::link(tmp_, tmp_ + "/Skelvardyn"));
        StderrCapture console(tmp_ + "/stderr.txt");
        lc::setup_logging(false);
        // Ends the capture and drops the text; it had merely to keep the expected warning out of
        // the test output.
        console.text();
        QVERIFY(!lc::get_log_file());
        // The marker goes to the primary directory once it becomes usable.
        QFile::remove(data_ + "/logs");
        QDir().mkpath(data_ + "/logs");
        lc::write_session_marker();
        const QStringList lines = read_all(data_ + "/logs/.session_active").split('\n');
        // Two lines and the empty element after the last newline: with no log file there is no
        // logfile line.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].startsWith("pid="));
        QVERIFY(lines[1].startsWith("started="));
    }

    // The error ends the process, so it is raised in a helper program. That program inherits the
    // environment and thus logs below the same data_, where init() left no other log. The later
    // indexOf() comparison also fails if the runtime's own message is absent, since that gives -1.
    void unhandledErrorIsLoggedThenHandedOn()
    {
        QProcess proc;
        proc.start(QCoreApplication::applicationDirPath() + "/sv_foundation_helper", {QStringLiteral("crash")});
        QVERIFY(proc.waitForFinished(20000));
        QVERIFY(proc.exitStatus() == QProcess::CrashExit || proc.exitCode() != 0);
        const QString err = QString::fromUtf8(proc.readAllStandardError());
        QVERIFY2(err.contains("CRITICAL skelvardyn.crash: Unhandled exception\nstd::runtime_error: boom from a worker"),
                 qPrintable(err));
        // The handler that was in place before still speaks after ours.
        QVERIFY(err.indexOf("terminate called") > err.indexOf("Unhandled exception"));
        const QStringList logs = QDir(data_ + "/logs").entryList({QStringLiteral("skelvardyn-*.log")});
        QCOMPARE(logs.size(), 1);
        const QString log = read_all(data_ + "/logs/" + logs.first());
        QVERIFY(log.contains("CRITICAL [skelvardyn.crash] Unhandled exception\nstd::runtime_error: boom from a worker"));
    }

    // An error caught during start-up can be reported without ending the process. The full record
    // comes first and the one-line summary last on standard error.
    void reportUnhandledErrorFromStartUp()
    {
        lc::setup_logging(false);
        lc::install_excepthook();
        StderrCapture console(tmp_ + "/stderr.txt");
        lc::report_unhandled_error(std::make_exception_ptr(std::runtime_error("Failed to load ClientWindow.qml")));
        const QString err = console.text();
        QVERIFY(err.startsWith("CRITICAL skelvardyn.crash: Unhandled exception\nstd::runtime_error: Failed to load ClientWindow.qml\n"));
        QVERIFY(err.endsWith("Unhandled exception: std::runtime_error: Failed to load ClientWindow.qml\n"));
    }

    // Eight threads write 200 records each, so 1600 lines must come out. The long run of x makes
    // mixed-up writes likely to show, and the anchored pattern rejects any line that was split or
    // joined.
    void recordsFromManyThreadsStayWhole()
    {
        lc::setup_logging(false);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // The thread number is captured by value, because the loop changes t while the threads
            // are running.
            threads.emplace_back([t] {
                Logger& log = Logger::get(QStringLiteral("worker.%1").arg(t));
                for (int i = 0; i < 200; ++i)
                    log.info(QStringLiteral("record %d of thread %d %s"), i, t, QString(200, QLatin1Char('x')));
            });
        }
        for (auto& th : threads)
            th.join();
        const QStringList lines = read_all(*lc::get_log_file()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1600);
        const QRegularExpression whole("^\\S+ \\S+ INFO     \\[worker\\.\\d\\] record \\d+ of thread \\d x{200}$");
        for (const QString& line : lines)
            QVERIFY2(whole.match(line).hasMatch(), qPrintable(line));
    }
};

// Provides a QCoreApplication without a GUI, which the calls to applicationDirPath() and
// applicationPid() rely on.
QTEST_GUILESS_MAIN(TstLogConfig)
#include "tst_log_config.moc"
