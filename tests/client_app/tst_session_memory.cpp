#include <QtTest>
#include <QFile>

#include <sys/resource.h>
#include <unistd.h>

#include "client_app/session.h"
#include "support/fake_tracking_server.h"
#include "support/log_capture.h"

// The control reader when memory runs out under it. A process of its own,
// since the limit holds for the whole process.

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator takes no notice of the data limit; it refuses
// every allocation above 1 MiB instead.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=1";
}
#endif

using client_app::RemoteClientSession;

namespace {

// Lets the process take little more memory for its data than it has now,
// until destroyed. The limit counts the heap however the allocator grows it.
class DataLimit {
public:
    explicit DataLimit(rlim_t headroom)
    {
#if !defined(__SANITIZE_ADDRESS__)
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly) || getrlimit(RLIMIT_DATA, &old_) != 0)
            return;
        rlim_t data = 0;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmData:"))
                data = rlim_t(line.mid(7).trimmed().split(' ').value(0).toULongLong()) * 1024;
        }
        rlimit limit = old_;
        limit.rlim_cur = data + headroom;
        active_ = data > 0 && setrlimit(RLIMIT_DATA, &limit) == 0;
#else
        (void)headroom;  // the sanitizer's own limit above stands in
        active_ = true;
#endif
    }
    ~DataLimit()
    {
#if !defined(__SANITIZE_ADDRESS__)
        if (active_)
            setrlimit(RLIMIT_DATA, &old_);
#endif
    }
    bool active() const { return active_; }

private:
    rlimit old_{};
    bool active_ = false;
};

}  // namespace

class TstSessionMemory : public QObject {
    Q_OBJECT

private slots:
    // A line that cannot be buffered ends the connection like a failed read,
    // in the order the bridges rely on.
    void lineThatCannotBeBufferedEndsTheConnection()
    {
        support::LogCapture logs;
        support::FakeTrackingServer server;
        QVERIFY2(server.start(), qPrintable(server.last_error()));
        RemoteClientSession session;
        QStringList events;
        connect(&session, &RemoteClientSession::connected_changed, this,
                [&](bool on) { events.append(QStringLiteral("connected:%1").arg(on)); });
        connect(&session, &RemoteClientSession::authenticated_changed, this,
                [&](bool on) { events.append(QStringLiteral("authenticated:%1").arg(on)); });
        connect(&session, &RemoteClientSession::error, this,
                [&](const QString& message, const QString& code) { events.append(message + '|' + code); });
        QVERIFY(session.connect_to_server(server.host(), server.port()));
        QTRY_COMPARE(events, QStringList({"connected:1", "authenticated:1"}));

        const QByteArray piece(256 * 1024, ' ');
        {
            DataLimit limit(2 * 1024 * 1024);
            QVERIFY(limit.active());
            // One unfinished line that stays below the line limit: only
            // memory can stop it.
            for (qsizetype sent = 0; sent + piece.size() < RemoteClientSession::MAX_LINE_BYTES
                                     && !events.contains(QStringLiteral("connected:0"));
                 sent += piece.size()) {
                if (!server.send_line(piece))
                    break;
                QCoreApplication::processEvents();
            }
            QTRY_VERIFY(events.contains(QStringLiteral("connected:0")));
        }
        QCOMPARE(events, QStringList({"connected:1", "authenticated:1", "Read failed: std::bad_alloc|",
                                      "authenticated:0", "connected:0"}));
        QVERIFY(!session.is_connected());
        QVERIFY(logs.contains(QStringLiteral("Control reader failed: std::bad_alloc"), core::logging::Level::Error));

        // The session serves the next connection as ever.
        QVERIFY(session.connect_to_server(server.host(), server.port()));
        QTRY_COMPARE(events.last(), QStringLiteral("authenticated:1"));
    }
};

QTEST_GUILESS_MAIN(TstSessionMemory)
#include "tst_session_memory.moc"
