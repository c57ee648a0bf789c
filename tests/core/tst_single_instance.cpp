/*
 * Checks how SingleInstanceGuard lets one process hold a lock file and lets later starts send it
 * an activation over a local socket. Tests build guards in this process or start a helper program,
 * call acquire_or_notify(), then look at the lock, the socket's path, the activationRequested
 * signals and the captured log. Several tests move the channel by changing XDG_DATA_HOME and
 * XDG_RUNTIME_DIR, which belong to the whole process, so cleanup() must restore what
 * initTestCase() recorded. The primary reads its socket in this process's event loop, so a signal
 * is awaited with the QTRY macros or after the events have been run.
 */
#include <QtTest>
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QScopeGuard>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "app_paths.h"
#include "core/logging.h"
#include "core/single_instance.h"
#include "support/log_capture.h"

using core::SingleInstanceGuard;
using core::logging::Level;

class TstSingleInstance : public QObject {
    Q_OBJECT

    support::LogCapture log_;
    // The data home the run started with. Besides being restored after a test, its length is used
    // to cut the prefix off the lock directory in use_data_home_for_channel_path().
    QString data_home_;
    // Kept as raw bytes so that cleanup() puts back exactly what was there, with no decoding and
    // encoding in between.
    QByteArray runtime_dir_;

    // Narrowed to one category and one level, so tests can compare the whole list without other
    // categories' output getting in.
    QStringList messages(Level level) const { return log_.messages(QStringLiteral("core.single_instance"), level); }

    // Ends in "client", so it matches server_name() only for guards built with that id; a test
    // using another id needs another name.
    static QString channel_name() { return QStringLiteral("skelvardyn.instance.client"); }
    // Where Qt puts a local server of the bare name: one place for every
    // user of the machine.
    static QString shared_place() { return QDir::tempPath() + QLatin1Char('/') + channel_name(); }
    // Where a channel goes when the one beside the lock is too long for a
    // socket and there is no runtime directory.
    static QString short_dir_place() { return app_paths::temp_root() + "/skelvardyn-" + QString::number(::geteuid()); }

    // Takes the runtime directory away, so that the short directory is the
    // last place left; false where the machine's temporary directory is too
    // long even for that.
    [[nodiscard]] static bool without_runtime_dir()
    {
        // Stays unset for the rest of the test, even when the function returns false; cleanup()
        // sets it again.
        qunsetenv("XDG_RUNTIME_DIR");
        // The limit counts encoded bytes, not characters, and covers directory, slash and name
        // together: 106 still fits, 107 does not. The same bound picks the blocked place in
        // primaryThatCannotListen().
        return QFile::encodeName(short_dir_place() + '/' + channel_name()).size() <= 106;
    }

    // Moves the per-user data into a directory whose channel beside the lock
    // would take a socket path of `length` bytes, or more where the
    // temporary directory is itself too long for that.
    void use_data_home_for_channel_path(int length)
    {
        // What follows the data home in the channel's path. This holds only while XDG_DATA_HOME
        // still has its recorded value, so call the helper once per test and before anything else
        // moves the data home.
        const QString tail = app_paths::get_instance_lock_dir().mid(data_home_.size()) + '/' + channel_name();
        const QString base = QDir::tempPath() + "/h";
        // Pads one directory name with as many letters as are missing. For a length of 300, a tail
        // of 60 bytes and a base of 6, that is 234 more. Where tail and base already exceed the
        // length the count is held at 0. All padding sits in a single path component, so the file
        // system's limit on a name also limits the length that can be asked for.
        const QString home = base + QString(std::max<qsizetype>(0, length - tail.size() - base.size()), 'h');
        QVERIFY(QDir().mkpath(home));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home));
        // The path is built again from the new environment, which proves that the lock directory
        // really follows XDG_DATA_HOME; without that, the long-path tests would quietly exercise
        // the ordinary place.
        QVERIFY(QFile::encodeName(app_paths::get_instance_lock_dir() + '/' + channel_name()).size() >= length);
    }

    // Something of another user's that this user can neither remove nor
    // replace: a directory with content.
    static auto plant_foreign_entry(const QString& path)
    {
        // Creates the entry itself and a child in it. The child is what makes both a plain unlink
        // and an rmdir of the entry fail.
        QDir().mkpath(path + "/planted");
        // The caller must keep the returned guard in a named variable: the entry is removed as
        // soon as the guard goes out of scope.
        return qScopeGuard([path] { QDir(path).removeRecursively(); });
    }

    // The primary's socket lies in a directory that is this user's alone.
    static void verify_private_channel(SingleInstanceGuard& guard)
    {
        // Finds the server through the QObject tree, so it depends on the server being a
        // descendant of the guard.
        auto* server = guard.findChild<QLocalServer*>();
        QVERIFY(server);
        const QString path = server->fullServerName();
        QVERIFY2(path.endsWith('/' + channel_name()) && path != shared_place(), qPrintable(path));
        struct stat st {};
        // lstat does not follow a link in the last component, so a link standing where the
        // directory should be fails the S_ISDIR check instead of passing on its target's owner and
        // mode.
        QCOMPARE(::lstat(QFile::encodeName(QFileInfo(path).path()).constData(), &st), 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(st.st_uid, ::geteuid());
        QCOMPARE(int(st.st_mode & 0777), 0700);
    }

    // Sends raw bytes to the guard's channel as a later start would.
    static void send_raw(const QString& name, const QList<QByteArray>& parts, QLocalServer* server)
    {
        QLocalSocket socket;
        socket.connectToServer(name, QIODevice::WriteOnly);
        QVERIFY(socket.waitForConnected(1000));
        // The accepted end on the primary's side, to see each part read on its own.
        QTRY_VERIFY(server->findChild<QLocalSocket*>());
        QLocalSocket* accepted = server->findChild<QLocalSocket*>();
        QSignalSpy reads(accepted, &QLocalSocket::readyRead);
        // The next part is written only after the primary's end has signalled the previous one.
        // Written back to back, "act" and "ivate\n" could arrive as a single read, and the rows
        // that depend on the split would test something else.
        for (const QByteArray& part : parts) {
            const int before = int(reads.count());
            socket.write(part);
            QVERIFY(socket.waitForBytesWritten(1000));
            QTRY_VERIFY(reads.count() > before);
        }
        socket.disconnectFromServer();
        // Waits until the accepted socket is gone, so what was sent has been handled by the time
        // the caller counts signals. The pointer taken above is dangling from here on.
        QTRY_VERIFY(!server->findChild<QLocalSocket*>());
    }

private slots:
    // Both variables have to be set by whoever starts the test. If one is empty this fails, and
    // QtTest then runs none of the test functions.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Skelvardyn"));
        QCoreApplication::setApplicationName(QStringLiteral("Skelvardyn Client"));
        data_home_ = qEnvironmentVariable("XDG_DATA_HOME");
        QVERIFY(!data_home_.isEmpty());
        runtime_dir_ = qgetenv("XDG_RUNTIME_DIR");
        QVERIFY(!runtime_dir_.isEmpty());
    }

    // Tests compare complete message lists, so leftovers from the previous test or data row would
    // break them.
    void init() { log_.clear(); }
    void cleanup()
    {
        // Runs after failed and skipped tests too, which is why tests change the environment
        // without restoring it themselves.
        qputenv("XDG_DATA_HOME", QFile::encodeName(data_home_));
        qputenv("XDG_RUNTIME_DIR", runtime_dir_);
        const QString short_dir = short_dir_place();
        // A link has to be removed as a link: removeRecursively() would go through it and empty
        // the directory it points to. The check also holds for a link whose target a test has
        // already deleted.
        if (QFileInfo(short_dir).isSymLink())
            QFile::remove(short_dir);
        else
            QDir(short_dir).removeRecursively();
    }

    void names_data()
    {
        QTest::addColumn<QString>("app_id");
        QTest::addColumn<QString>("expected");
        QTest::newRow("client") << "client" << "client";
        QTest::newRow("blanks around") << "  client\t" << "client";
        QTest::newRow("empty") << "" << "skelvardyn";
        // U+3000 is the ideographic space, so trimming has to cover Unicode white space and not
        // just ASCII. Trimming comes before the fallback: a name that is blank after it gets the
        // default, just as an empty one does.
        QTest::newRow("white space only") << " \u3000 " << "skelvardyn";
    }
    // Only constructs the guard, since the three names are known before any lock is taken. "
    // client\t" gives the id "client", the file "client.lock" and the server name
    // "skelvardyn.instance.client".
    void names()
    {
        QFETCH(QString, app_id);
        QFETCH(QString, expected);
        SingleInstanceGuard guard(app_id);
        QCOMPARE(guard.app_id(), expected);
        QCOMPARE(guard.lock_file_path(), app_paths::get_instance_lock_dir() + "/" + expected + ".lock");
        QCOMPARE(guard.server_name(), "skelvardyn.instance." + expected);
    }

    // Both guards live in one process, so the lock must turn away a second holder there as well.
    // The refused guard can be asked again, and each attempt sends a new activation.
    void secondGuardNotifiesThePrimary()
    {
        SingleInstanceGuard first(QStringLiteral("client"));
        QSignalSpy activations(&first, &SingleInstanceGuard::activationRequested);
        QVERIFY(first.acquire_or_notify());
        QVERIFY(first.is_listening());
        QVERIFY(QFileInfo::exists(first.lock_file_path()));

        SingleInstanceGuard second(QStringLiteral("client"));
        QVERIFY(!second.acquire_or_notify());
        QVERIFY(!second.is_listening());
        // Has to come before the second attempt below, which may log again, because the whole list
        // is compared.
        QCOMPARE(messages(Level::Info), QStringList{"Another instance is already running for client"});
        QTRY_COMPARE(activations.count(), 1);
        QVERIFY(!second.acquire_or_notify());
        QTRY_COMPARE(activations.count(), 2);

        // Releasing must free the lock at once: the third guard acquires it while the first object
        // still exists.
        first.release();
        SingleInstanceGuard third(QStringLiteral("client"));
        QVERIFY(third.acquire_or_notify());
        third.release();
    }

    // Together the rows pin down the rule: each read is judged by itself, invalid bytes are
    // dropped, surrounding white space is trimmed, and the rest must begin with lower-case
    // "activate". A read that passes gives one signal, however often the word occurs in it.
    void activationTexts_data()
    {
        QTest::addColumn<QList<QByteArray>>("parts");
        QTest::addColumn<int>("expected");
        QTest::newRow("activate and line feed") << QList<QByteArray>{"activate\n"} << 1;
        QTest::newRow("no line feed") << QList<QByteArray>{"activate"} << 1;
        QTest::newRow("blanks and CRLF") << QList<QByteArray>{"  activate\r\n"} << 1;
        QTest::newRow("further letters") << QList<QByteArray>{"activatenow"} << 1;
        // The literal is in two pieces because a hex escape takes every hex digit that follows,
        // and the "a" of "activate" is one. The U+FEFF row is split for the same reason.
        QTest::newRow("invalid byte dropped") << QList<QByteArray>{"\xff" "activate\n"} << 1;
        QTest::newRow("U+FEFF is not white space") << QList<QByteArray>{"\xef\xbb\xbf" "activate\n"} << 0;
        QTest::newRow("two in one read") << QList<QByteArray>{"activate\nactivate\n"} << 1;
        QTest::newRow("capitals") << QList<QByteArray>{"ACTIVATE\n"} << 0;
        QTest::newRow("after another word") << QList<QByteArray>{"please activate\n"} << 0;
        // Neither "act" nor "ivate\n" begins with the word, and reads are not joined, so nothing
        // is signalled.
        QTest::newRow("split over two reads") << QList<QByteArray>{"act", "ivate\n"} << 0;
        QTest::newRow("two separate reads") << QList<QByteArray>{"activate\n", "activate\n"} << 2;
    }
    void activationTexts()
    {
        QFETCH(QList<QByteArray>, parts);
        QFETCH(int, expected);
        SingleInstanceGuard guard(QStringLiteral("client"));
        QVERIFY(guard.acquire_or_notify());
        QSignalSpy activations(&guard, &SingleInstanceGuard::activationRequested);
        auto* server = guard.findChild<QLocalServer*>();
        QVERIFY(server);
        send_raw(server->fullServerName(), parts, server);
        // A plain compare is enough, as send_raw() returns only once the primary's end of the
        // connection has gone. It also catches surplus signals, which a retrying compare could
        // stop too early to see.
        QCOMPARE(int(activations.count()), expected);
        guard.release();
    }

    void emptyConnectionGivesNoSignal()
    {
        SingleInstanceGuard guard(QStringLiteral("client"));
        QVERIFY(guard.acquire_or_notify());
        QSignalSpy activations(&guard, &SingleInstanceGuard::activationRequested);
        auto* server = guard.findChild<QLocalServer*>();
        QVERIFY(server);
        QLocalSocket socket;
        socket.connectToServer(server->fullServerName());
        QVERIFY(socket.waitForConnected(1000));
        QTRY_VERIFY(server->findChild<QLocalSocket*>());
        socket.disconnectFromServer();
        // The accepted connection deletes itself once its peer has gone.
        QTRY_VERIFY(!server->findChild<QLocalSocket*>());
        QCOMPARE(activations.count(), 0);
        guard.release();
    }

    void lockHeldWithoutChannel()
    {
        // Another holder of the lock that never listens: the later start
        // gives up after its bounded wait.
        QLockFile other(app_paths::get_instance_lock_dir() + "/client.lock");
        QVERIFY(other.tryLock(0));
        SingleInstanceGuard guard(QStringLiteral("client"));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!guard.acquire_or_notify());
        QVERIFY(timer.elapsed() < 2000);
        const QStringList debug = messages(Level::Debug);
        QCOMPARE(debug.size(), 1);
        QVERIFY(debug.first().startsWith("Single-instance activation notify failed: "));
        other.unlock();
    }

    void eachUserHasAChannelOfTheirOwn_data()
    {
        QTest::addColumn<int>("socket_path_length");
        QTest::addColumn<bool>("runtime_dir");
        // A length of 0 leaves the data home alone; other values are the wanted channel path
        // length in bytes.
        QTest::newRow("home as it is") << 0 << true;
        QTest::newRow("one byte past what a socket path holds") << 107 << true;
        QTest::newRow("long home") << 300 << true;
        QTest::newRow("long home, no runtime directory") << 300 << false;
    }
    // Something of another user's at the shared place: this user's first
    // start listens all the same, and this user's later start reaches it.
    void eachUserHasAChannelOfTheirOwn()
    {
        QFETCH(int, socket_path_length);
        QFETCH(bool, runtime_dir);
        if (socket_path_length)
            use_data_home_for_channel_path(socket_path_length);
        // The order of the operands matters: without_runtime_dir() unsets the variable as it
        // checks, so it must not run for rows that keep the runtime directory.
        if (!runtime_dir && !without_runtime_dir())
            QSKIP("the temporary directory is too long for a socket path");
        const auto foreign = plant_foreign_entry(shared_place());

        SingleInstanceGuard primary(QStringLiteral("client"));
        QSignalSpy activations(&primary, &SingleInstanceGuard::activationRequested);
        QVERIFY(primary.acquire_or_notify());
        QCOMPARE(messages(Level::Warning), QStringList());
        QVERIFY(primary.is_listening());
        verify_private_channel(primary);
        // Only the long rows fix the place. With the data home unchanged, the channel's directory
        // depends on how long the machine's own paths are. cleanPath() evens out things like a
        // trailing slash in the environment value.
        if (socket_path_length) {
            const QString dir = QFileInfo(primary.findChild<QLocalServer*>()->fullServerName()).path();
            QCOMPARE(dir, runtime_dir ? QDir::cleanPath(QString::fromLocal8Bit(runtime_dir_)) : short_dir_place());
        }

        SingleInstanceGuard later(QStringLiteral("client"));
        QVERIFY(!later.acquire_or_notify());
        QTRY_COMPARE(activations.count(), 1);
        QVERIFY(QFileInfo::exists(shared_place() + "/planted"));
        primary.release();
    }

    void runtimeDirOpenToOthersKeepsItsMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("shared, as /tmp is") << 01777;
        QTest::newRow("open to the group") << 0750;
    }
    // A runtime directory that is not private is not the program's to
    // tighten: the channel goes to the next place, and the log says why.
    void runtimeDirOpenToOthersKeepsItsMode()
    {
        QFETCH(int, mode);
        // Makes the place beside the lock too long, since otherwise the channel would go there and
        // the runtime directory's mode would never matter.
        use_data_home_for_channel_path(300);
        const QString open_dir = QString::fromLocal8Bit(runtime_dir_) + "/open";
        QVERIFY(QDir().mkpath(open_dir));
        const auto remove = qScopeGuard([&] { QDir(open_dir).removeRecursively(); });
        // Set with chmod because the mode of a newly made directory is cut by the umask, and the
        // sticky bit of 01777 has to be there as well.
        QCOMPARE(::chmod(QFile::encodeName(open_dir).constData(), mode_t(mode)), 0);
        if (!without_runtime_dir())
            QSKIP("the temporary directory is too long for a socket path");
        // Has to follow without_runtime_dir(), which is called here for its length check but also
        // unsets the variable.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(open_dir));

        SingleInstanceGuard primary(QStringLiteral("client"));
        QSignalSpy activations(&primary, &SingleInstanceGuard::activationRequested);
        QVERIFY(primary.acquire_or_notify());
        QVERIFY(primary.is_listening());
        verify_private_channel(primary);
        QCOMPARE(QFileInfo(primary.findChild<QLocalServer*>()->fullServerName()).path(), short_dir_place());
        QCOMPARE(messages(Level::Warning),
                 QStringList{"Not using a directory for single-instance activation: "
                             "Refusing directory open to group or others: " + open_dir});
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(open_dir).constData(), &st), 0);
        // The mask includes the sticky bit: with 0777 the first row would read back as 0777 and
        // not match 01777.
        QCOMPARE(int(st.st_mode & 07777), mode);
        QVERIFY(QDir(open_dir).isEmpty());

        SingleInstanceGuard later(QStringLiteral("client"));
        QVERIFY(!later.acquire_or_notify());
        QTRY_COMPARE(activations.count(), 1);
        primary.release();
    }

    void laterStartNeverReachesAnotherUsersChannel_data()
    {
        QTest::addColumn<bool>("long_home");
        QTest::newRow("at the shared name") << false;
        QTest::newRow("through a link at the short directory's place") << true;
    }
    void laterStartNeverReachesAnotherUsersChannel()
    {
        QFETCH(bool, long_home);
        QString foreign_path = shared_place();
        const QString foreign_dir = QDir::tempPath() + "/foreign";
        QVERIFY(QDir().mkpath(foreign_dir));
        const auto remove = qScopeGuard([&] { QDir(foreign_dir).removeRecursively(); });
        // Two ways to meet a foreign server: at the bare name in the temporary directory, or in a
        // directory reached through a link where the short directory belongs. The second needs a
        // long home and no runtime directory, so that the short directory is the one considered.
        if (long_home) {
            use_data_home_for_channel_path(300);
            if (!without_runtime_dir())
                QSKIP("the temporary directory is too long for a socket path");
            // The first argument is the target, the second the link to create. It needs the name
            // to be free, which cleanup() sees to after each test.
            QVERIFY(QFile::link(foreign_dir, short_dir_place()));
            foreign_path = foreign_dir + '/' + channel_name();
        }
        QLocalServer foreign;
        QVERIFY2(foreign.listen(foreign_path), qPrintable(foreign.errorString()));
        // This user's client holds the lock and has no channel.
        QLockFile held(app_paths::get_instance_lock_dir() + "/client.lock");
        QVERIFY(held.tryLock(0));

        SingleInstanceGuard later(QStringLiteral("client"));
        QVERIFY(!later.acquire_or_notify());
        const QStringList debug = messages(Level::Debug);
        QCOMPARE(debug.size(), 1);
        QVERIFY(debug.first().startsWith("Single-instance activation notify failed: "));
        // A connect to a local socket is queued before it returns.
        QVERIFY(!foreign.waitForNewConnection(0));
        held.unlock();
    }

    void primaryThatCannotListen_data()
    {
        QTest::addColumn<bool>("long_home");
        QTest::newRow("no socket at the channel's place") << false;
        QTest::newRow("a link at the short directory's place") << true;
    }
    // The primary keeps its lock without a channel and says so, and later
    // starts, which reach nobody, fail their notify at once.
    void primaryThatCannotListen()
    {
        QFETCH(bool, long_home);
        const QString elsewhere = QDir::tempPath() + "/elsewhere";
        QVERIFY(QDir().mkpath(elsewhere));
        QString blocked;
        // Captures by reference because the blocked path is chosen further down. In the row
        // without a link, keep that assignment ahead of any check that can return: QDir takes an
        // empty path as the current directory. The link itself is left to cleanup().
        const auto remove = qScopeGuard([&] {
            QDir(elsewhere).removeRecursively();
            if (!long_home)
                QDir(blocked).removeRecursively();
        });
        const QFile::Permissions elsewhere_permissions = QFileInfo(elsewhere).permissions();
        if (long_home) {
            use_data_home_for_channel_path(300);
            if (!without_runtime_dir())
                QSKIP("the temporary directory is too long for a socket path");
            QVERIFY(QFile::link(elsewhere, short_dir_place()));
            blocked = short_dir_place();
        } else {
            // Beside the lock, or in the runtime directory where the
            // temporary directory makes that path too long.
            blocked = app_paths::get_instance_lock_dir() + '/' + channel_name();
            // Follows the guard's own choice of place: a path of 106 bytes is blocked beside the
            // lock, one of 107 in the runtime directory. Blocking the wrong one would let the
            // primary listen.
            if (QFile::encodeName(blocked).size() > 106)
                blocked = QString::fromLocal8Bit(runtime_dir_) + '/' + channel_name();
            // A directory with content can be neither bound as a socket nor cleared away by a
            // simple remove.
            QVERIFY(QDir().mkpath(blocked + "/planted"));
        }

        SingleInstanceGuard primary(QStringLiteral("client"));
        QSignalSpy activations(&primary, &SingleInstanceGuard::activationRequested);
        QVERIFY(primary.acquire_or_notify());
        QVERIFY(!primary.is_listening());
        const QString prefix = QStringLiteral("Could not listen for single-instance activation: ");
        const QStringList warnings = messages(Level::Warning);
        QCOMPARE(warnings.size(), 1);
        // The size check demands a reason after the prefix, not just the prefix.
        QVERIFY2(warnings.first().startsWith(prefix) && warnings.first().size() > prefix.size(),
                 qPrintable(warnings.first()));

        // The quickest of a few counts, so that a loaded machine cannot fail
        // this while a notify that waits out its bound still does.
        qint64 quickest = std::numeric_limits<qint64>::max();
        for (int i = 0; i < 3; ++i) {
            // Drops the primary's warning and the previous round's messages, so the exact counts
            // below belong to this one later start.
            log_.clear();
            SingleInstanceGuard later(QStringLiteral("client"));
            QElapsedTimer timer;
            timer.start();
            QVERIFY(!later.acquire_or_notify());
            quickest = std::min(quickest, timer.elapsed());
            QCOMPARE(messages(Level::Info), QStringList{"Another instance is already running for client"});
            const QStringList debug = messages(Level::Debug);
            QCOMPARE(debug.size(), 1);
            QVERIFY(debug.first().startsWith("Single-instance activation notify failed: "));
        }
        QVERIFY2(quickest < 300, qPrintable(QString::number(quickest)));
        // An activation would arrive only through the event loop, so the zero below means
        // something only after pending events have been handled.
        QCoreApplication::processEvents();
        QCOMPARE(activations.count(), 0);
        // isDir() follows links, so this covers both rows: the planted directory is still in
        // place, or the link still leads to a directory.
        QVERIFY(QFileInfo(blocked).isDir());
        // Nothing was made or loosened behind the link.
        QVERIFY(QDir(elsewhere).isEmpty());
        QCOMPARE(QFileInfo(elsewhere).permissions(), elsewhere_permissions);
        primary.release();
    }

    // Covers a guard that never acquired anything and one released twice; neither may leave a
    // warning or a debug message.
    void releaseIsQuietAndRepeatable()
    {
        SingleInstanceGuard never(QStringLiteral("client"));
        never.release();
        never.release();
        SingleInstanceGuard primary(QStringLiteral("client"));
        QVERIFY(primary.acquire_or_notify());
        primary.release();
        primary.release();
        QVERIFY(!primary.is_listening());
        QCOMPARE(messages(Level::Warning), QStringList());
        QCOMPARE(messages(Level::Debug), QStringList());
    }

    void laterProcessNotifiesAndExits()
    {
        SingleInstanceGuard primary(QStringLiteral("client"));
        QVERIFY(primary.acquire_or_notify());
        QSignalSpy activations(&primary, &SingleInstanceGuard::activationRequested);
        QProcess later;
        later.start(QCoreApplication::applicationDirPath() + "/sv_foundation_helper", {QStringLiteral("notify")});
        // Polls with the event loop running instead of blocking in waitForFinished(), so the
        // primary in this process can accept and read while the helper is still at work.
        QTRY_COMPARE_WITH_TIMEOUT(later.state(), QProcess::NotRunning, 20000);
        QCOMPARE(later.exitStatus(), QProcess::NormalExit);
        QCOMPARE(later.exitCode(), 3);
        QVERIFY(QString::fromUtf8(later.readAllStandardError())
                    .contains("INFO     core.single_instance: Another instance is already running for client"));
        QTRY_COMPARE(activations.count(), 1);
        primary.release();
    }

    void staleLockOfAKilledProcessIsTakenOver()
    {
        QProcess holder;
        holder.start(QCoreApplication::applicationDirPath() + "/sv_foundation_helper", {QStringLiteral("hold")});
        QVERIFY(holder.waitForStarted());
        QByteArray out;
        // Output may come in pieces, such as "lo" and "cked", so it is gathered before searching.
        // The loop also ends on a timeout or when the helper exits, and the check after it tells
        // these apart from success.
        while (!out.contains("locked") && holder.waitForReadyRead(20000))
            out += holder.readAllStandardOutput();
        QVERIFY(out.contains("locked"));
        SingleInstanceGuard blocked(QStringLiteral("client"));
        // Shows that the helper really holds the lock; without this, the takeover below could
        // succeed for the wrong reason.
        QVERIFY(!blocked.acquire_or_notify());
        // On Unix this is SIGKILL, so the helper gets no chance to unlock or to remove its socket.
        holder.kill();
        // Also reaps the child. Until then its process id still exists, and a lock check that
        // looks up the id could take the holder for alive.
        QVERIFY(holder.waitForFinished(5000));

        SingleInstanceGuard next(QStringLiteral("client"));
        QVERIFY(next.acquire_or_notify());
        QVERIFY(next.is_listening());
        // A later start reaches the new primary, not the dead one's socket.
        QSignalSpy activations(&next, &SingleInstanceGuard::activationRequested);
        SingleInstanceGuard later(QStringLiteral("client"));
        QVERIFY(!later.acquire_or_notify());
        QTRY_COMPARE(activations.count(), 1);
        next.release();
    }
};

// Runs the tests under a QCoreApplication, which supplies the event loop without needing a
// display. The moc include after it is required because a class with Q_OBJECT is defined in this
// source file.
QTEST_GUILESS_MAIN(TstSingleInstance)
#include "tst_single_instance.moc"
