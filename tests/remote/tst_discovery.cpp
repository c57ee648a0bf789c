/*
 * Runs the discovery scanner and broadcaster against real UDP sockets on the loopback network.
 * Scanner tests push hand-made datagrams through send_raw and look at what poll returns;
 * broadcaster tests run the sender and listen with an AdvertReceiver, or with a scanner. Since
 * other programs may advertise on the same port, the tests put a run tag in the host or name and
 * filter results by it. A scanner or receiver has to be bound before anything is sent, as UDP
 * keeps nothing for a socket that does not exist yet. Expiry is tested on a hand-set clock, send
 * rates on the real monotonic clock.
 */
#include <QtTest>
#include <QUdpSocket>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "core/os_socket.h"
#include "remote/discovery.h"
#include "support/discovery_port.h"
#include "support/log_capture.h"

using remote::LanDiscoveryBroadcaster;
using support::LogCapture;
using support::own;
using remote::LanDiscoveryScanner;
using remote::ServerAdvert;

namespace {

const QString LOOPBACK = QStringLiteral("127.0.0.1");
// The log checks look records up by these names. A logger renamed in the code under test would
// make counts drop to 0, which tests that expect no records would not notice.
const QString DISCOVERY_LOGGER = QStringLiteral("remote.discovery");
const QString PROTOCOL_LOGGER = QStringLiteral("remote.protocol");

// Ours by the tag in its host, or in its name where the host is what a
// test is about.
bool is_own(const ServerAdvert& advert)
{
    return support::is_own(advert.host()) || support::is_own(advert.name());
}

std::vector<ServerAdvert> own_of(const std::vector<ServerAdvert>& adverts)
{
    std::vector<ServerAdvert> out;
    std::copy_if(adverts.begin(), adverts.end(), std::back_inserter(out), is_own);
    return out;
}

// The scanner's result, in its order, without what others advertised.
std::vector<ServerAdvert> poll_own(LanDiscoveryScanner& scanner, double timeout_s = 0.0)
{
    // With the default of 0 a poll takes in at most one datagram, so a caller that expects several
    // adverts has to poll repeatedly or pass a budget.
    return own_of(scanner.poll(timeout_s));
}

// One of our adverts, for the host as the test names it.
QByteArray advert_datagram(const QString& host, const QString& name = QStringLiteral("Stage"))
{
    return remote::encode_json(ServerAdvert(own(host), name).to_dict());
}

// An advert datagram of exactly that many bytes, padded in its name.
QByteArray advert_of_size(const QString& host, int size)
{
    // Measured with an empty name; each 'n' then adds exactly one byte, since it needs neither
    // escaping nor a second UTF-8 byte. With a bare advert of 150 bytes, a wanted size of 2048
    // takes 1898 letters.
    const int bare = int(advert_datagram(host, QString()).size());
    const QByteArray datagram = advert_datagram(host, QString(size - bare, QLatin1Char('n')));
    // Also catches a size below that of the bare advert. It aborts because the boundary test on
    // 2048 and 2049 bytes would prove nothing with a datagram of another length.
    if (datagram.size() != size)
        qFatal("advert of %d bytes came out at %d", size, int(datagram.size()));
    return datagram;
}

// A plain UDP sender with nothing of ours in between.
void send_raw(const QByteArray& datagram, const QHostAddress& from = QHostAddress::LocalHost)
{
    QUdpSocket socket;
    QVERIFY(socket.bind(from, 0));
    QCOMPARE(socket.writeDatagram(datagram, QHostAddress::LocalHost, remote::DISCOVERY_PORT), qint64(datagram.size()));
}

// The hosts of our own adverts, as the test named them.
QStringList hosts_of(const std::vector<ServerAdvert>& adverts)
{
    QStringList hosts;
    for (const auto& a : adverts) {
        // Filters again because some tests pass in the plain result of scanner.poll, which may
        // hold adverts from other programs.
        if (is_own(a))
            hosts << support::as_named(a.host());
    }
    return hosts;
}

// A clock that the test sets by hand.
struct ManualClock {
    // Shared with the function that clock() returns, so set() also reaches a scanner that was
    // built earlier. Nothing locks it: set it on the thread that polls.
    std::shared_ptr<double> now = std::make_shared<double>(100.0);
    LanDiscoveryScanner::Clock clock() const
    {
        // Captures a copy of the pointer, not of the number, so the function stays valid even if
        // it outlives this struct.
        return [now = now] { return *now; };
    }
    void set(double t) { *now = t; }
};

// Polls with budget 0 until the hosts reach the wanted count; loopback
// delivery is quick but not promised to be instant.
std::vector<ServerAdvert> poll_until_count(LanDiscoveryScanner& scanner, int count)
{
    // Gives back the last poll's result even when the five seconds run out, so the caller has to
    // check the size or the hosts itself. It polls at least once, whatever the count.
    std::vector<ServerAdvert> result;
    QDeadlineTimer deadline(5000);
    do {
        result = poll_own(scanner);
        // A surplus also ends the wait and is returned whole, so that the caller's comparison
        // shows the extra entry.
        if (int(result.size()) >= count)
            break;
        QTest::qWait(1);
    } while (!deadline.hasExpired());
    return result;
}

// Reads the adverts that reach the discovery port, as a server's peer would.
class AdvertReceiver {
public:
    // The peer is the sender's address as the socket saw it, not what the advert states. Tests
    // read the bound address from its host and tell sockets apart by its port.
    struct Heard {
        ServerAdvert advert;
        core::net::Peer peer;
    };

    AdvertReceiver()
    {
        core::net::SocketError error;
        // The order matters: address reuse has an effect on this socket's bind only if it is set
        // beforehand. A constructor cannot fail a test through QVERIFY, so trouble here aborts the
        // whole run with the socket's error text.
        sock_ = core::net::Socket::open_udp4(&error);
        if (!sock_.is_open() || !sock_.set_reuse_address(true, &error)
            || !sock_.bind_ipv4(QStringLiteral("0.0.0.0"), remote::DISCOVERY_PORT, &error))
            qFatal("receiver: %s", qPrintable(error.text));
    }

    // Returns the next advert of this test run, skipping anything else that arrives, or nothing
    // once the time is up. Datagrams wait in the socket's queue between calls, so it may return
    // one that was sent long before the call.
    std::optional<Heard> next(double timeout_s)
    {
        // Fixed once for the whole call, so unrelated traffic cannot stretch the wait: with a
        // timeout of 5 s and a foreign datagram after 2 s, the next receive gets 3 s.
        const double deadline = remote::monotonic_seconds() + timeout_s;
        for (;;) {
            const double left = deadline - remote::monotonic_seconds();
            // A timeout of zero or less returns here without reading, even if datagrams are
            // queued. This is what ends the loop in collect.
            if (left <= 0)
                return std::nullopt;
            core::net::SocketError error;
            sock_.set_receive_timeout(left, &error);
            char buffer[4096];
            core::net::Peer peer;
            const std::int64_t n = sock_.receive_from(buffer, sizeof buffer, &peer, nullptr, &error);
            // A timeout ends the call, while other receive errors are retried until the deadline
            // passes.
            if (n < 0) {
                if (error.timed_out)
                    return std::nullopt;
                continue;
            }
            // Just the n bytes received are decoded; the rest of the buffer is uninitialised.
            const auto data = remote::decode_json(QByteArrayView(buffer, qsizetype(n)));
            if (!data)
                continue;
            // Two filters in one: from_dict yields nothing for a record that is no valid advert,
            // and is_own drops valid ones from other programs.
            if (auto advert = ServerAdvert::from_dict(*data); advert && is_own(*advert))
                return Heard{*advert, peer};
        }
    }

    // Every advert heard within the window.
    std::vector<Heard> collect(double window_s)
    {
        std::vector<Heard> heard;
        // Each call of next gets what is left of the window, so the total stays near window_s
        // however many adverts come in. Those queued before the call are included, which is why
        // tests tell phases apart by the advert's name.
        const double end = remote::monotonic_seconds() + window_s;
        while (auto h = next(end - remote::monotonic_seconds()))
            heard.push_back(*h);
        return heard;
    }

private:
    core::net::Socket sock_;
};

int count_named(const std::vector<AdvertReceiver::Heard>& heard, const QString& name)
{
    return int(std::count_if(heard.begin(), heard.end(), [&](const auto& h) { return h.advert.name() == name; }));
}

// The most datagrams that one sender, started after `started`, can have sent
// by `ended`: its cycles are at least one interval apart.
int sends_possible(double started, double ended, double interval_s)
{
    // The 1 stands for the send right at the start, and the division is cut down to whole
    // intervals. Over 1.05 s at 0.2 s that is 5 + 1 = 6. Take `started` before start() and `ended`
    // after the last possible send, or the bound comes out too low.
    return int((ended - started) / interval_s) + 1;
}

int count_messages(const LogCapture& capture, const QString& logger, const QString& message)
{
    // Compares the whole message, so a changed wording in the code under test counts as no record
    // at all.
    int n = 0;
    for (const auto& r : capture.debug_records(logger))
        n += r.message == message ? 1 : 0;
    return n;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once per row; the names in QFETCH must
// match those given to addColumn.
class TstDiscovery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Qt Test calls this slot before the others, and a skip here skips all of them. Without a
        // scanner that can bind, failures would speak of the machine and not of the code.
        if (const QString why = support::why_no_scanner_binds(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    // ---- scanner -------------------------------------------------------------

    void scannerTimeToLiveIsAtLeastOneSecond_data()
    {
        QTest::addColumn<double>("given");
        QTest::addColumn<double>("ttl");
        QTest::newRow("negative") << -100.0 << 1.0;
        QTest::newRow("0.5") << 0.5 << 1.0;
        // NaN compares false with everything, so a lower limit can let it through depending on how
        // its comparison is written. It therefore gets a row of its own.
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << 1.0;
        QTest::newRow("5") << 5.0 << 5.0;
    }

    void scannerTimeToLiveIsAtLeastOneSecond()
    {
        QFETCH(double, given);
        QFETCH(double, ttl);
        LanDiscoveryScanner scanner(given);
        QCOMPARE(scanner.ttl_s(), ttl);
        // Gives the port back before the next line builds a second scanner, whose default
        // time-to-live is the thing checked there.
        scanner.close();
        QCOMPARE(LanDiscoveryScanner().ttl_s(), 3.0);
    }

    void scannerConstructionFailsWhenThePortIsTaken()
    {
        // Lives until the end of the test, so the port is still taken when the scanner tries to
        // bind it.
        const support::DiscoveryPortHolder holder;
        if (holder.shared())
            QSKIP("Another program here holds the discovery port with address reuse, so a scanner binds beside it "
                  "and the port cannot be taken from one");
        QVERIFY2(holder.held(), qPrintable(holder.error()));
        LogCapture capture;
        QVERIFY_THROWS_EXCEPTION(std::system_error, LanDiscoveryScanner());
        // The exception is the whole report: a failed construction must not leave a log record as
        // well.
        QVERIFY(capture.records().empty());
    }

    void scannerListsAdvertsSortedByCodePoint()
    {
        LanDiscoveryScanner scanner;
        const QStringList hosts = {"10.0.0.9", "b", "10.0.0.10", "\U0001F600", "\uff21", "a"};
        for (const QString& h : hosts)
            send_raw(advert_datagram(h));
        // Six hosts need at least six polls here, as each poll without a budget adds one entry at
        // most.
        const auto result = poll_until_count(scanner, int(hosts.size()));
        // A character beyond U+FFFF sorts after U+FF21 by code point, although
        // its first UTF-16 unit is smaller.
        QCOMPARE(hosts_of(result), QStringList({"10.0.0.10", "10.0.0.9", "a", "b", "\uff21", "\U0001F600"}));
        scanner.close();
    }

    void scannerKeepsOneEntryPerStatedHost()
    {
        LanDiscoveryScanner scanner;
        send_raw(advert_datagram("10.1.1.1", "First"));
        send_raw(advert_datagram("10.2.2.2", "Other"));
        auto result = poll_until_count(scanner, 2);
        QCOMPARE(hosts_of(result), QStringList({"10.1.1.1", "10.2.2.2"}));
        QCOMPARE(result[0].name(), QStringLiteral("First"));
        // The same stated host from another sender address replaces the entry.
        send_raw(advert_datagram(" 10.1.1.1 ", "Second"), QHostAddress(QStringLiteral("127.0.0.2")));
        // Waits for the new name, since the count is already 2 before the replacement arrives. The
        // comma expression stores the poll first, so `result` holds the latest list after the
        // macro; the test for empty protects result[0].
        QTRY_VERIFY_WITH_TIMEOUT((result = poll_own(scanner), !result.empty() && result[0].name() == "Second"), 5000);
        // Still two entries: neither the blanks around the host nor the other sender address made
        // a new one.
        QCOMPARE(hosts_of(result), QStringList({"10.1.1.1", "10.2.2.2"}));
        scanner.close();
    }

    void scannerExpiresAfterTimeToLive()
    {
        ManualClock clock;
        // Traced: the advert is sent while the clock reads 0 and read at 100, so it is stamped
        // 100. At 102 its age is 2.0, equal to the time-to-live, and it is listed; at 102.001 it
        // is gone. A stamp of 0 would already have expired it at 100.
        LanDiscoveryScanner scanner(2.0, clock.clock());
        clock.set(0.0);
        send_raw(advert_datagram("10.0.0.1"));
        // Handled, and so stamped, only when a poll reads it.
        clock.set(100.0);
        QCOMPARE(poll_until_count(scanner, 1).size(), std::size_t(1));
        clock.set(102.0);
        QCOMPARE(poll_own(scanner).size(), std::size_t(1));  // exactly the time-to-live: alive
        clock.set(102.001);
        QVERIFY(poll_own(scanner).empty());
        // Back at 100.5 the entry would be half a second old and alive again if the scanner had
        // just filtered it out of the result.
        clock.set(100.5);
        QVERIFY(poll_own(scanner).empty());  // removed, not merely hidden
        scanner.close();
    }

    void scannerHandlesOneDatagramPerPollWithoutBudget_data()
    {
        QTest::addColumn<double>("budget");
        QTest::newRow("zero") << 0.0;
        QTest::newRow("negative") << -1.0;
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN();
    }

    void scannerHandlesOneDatagramPerPollWithoutBudget()
    {
        QFETCH(double, budget);
        ManualClock clock;
        // The hand-set clock stands still, so no entry can expire while the loop gathers all
        // three.
        LanDiscoveryScanner scanner(3.0, clock.clock());
        for (const char* h : {"h1", "h2", "h3"})
            send_raw(advert_datagram(h));
        std::size_t seen = 0;
        QDeadlineTimer deadline(5000);
        while (seen < 3 && !deadline.hasExpired()) {
            const std::size_t now_seen = poll_own(scanner, budget).size();
            // The count may stay the same when a datagram has not arrived yet or a foreign one was
            // read, but a rise by two means that one poll handled two datagrams.
            QVERIFY(now_seen <= seen + 1);
            seen = now_seen;
        }
        QCOMPARE(seen, std::size_t(3));
        scanner.close();
    }

    void scannerBudgetCountsEveryDatagram()
    {
        // Every clock reading moves a second on: the budget of half a second
        // is spent after the first datagram, advert or not.
        auto now = std::make_shared<double>(0.0);
        // The huge time-to-live keeps the advert alive although this clock leaps ahead with each
        // reading.
        LanDiscoveryScanner scanner(1e9, [now] { return *now += 1.0; });
        send_raw("not json");
        send_raw(advert_datagram("10.0.0.1"));
        std::vector<std::size_t> sizes;
        QDeadlineTimer deadline(5000);
        while ((sizes.empty() || sizes.back() == 0) && !deadline.hasExpired())
            sizes.push_back(poll_own(scanner, 0.5).size());
        // The junk datagram has to use up a poll of its own, giving sizes such as 0, 1. If it did
        // not count against the budget, the first poll could go on to the advert and the list
        // would be just 1.
        QVERIFY(sizes.size() >= 2);
        QCOMPARE(sizes.back(), std::size_t(1));
        scanner.close();
    }

    void scannerBudgetHandlesAQueueInOnePoll()
    {
        LanDiscoveryScanner scanner;
        send_raw(advert_datagram("10.0.0.1"));
        // Starts from a known count of one, so that the steps measured below come from the queued
        // adverts alone.
        QCOMPARE(poll_until_count(scanner, 1).size(), std::size_t(1));
        for (int i = 2; i <= 20; ++i)
            send_raw(advert_datagram(QStringLiteral("10.0.0.%1").arg(i)));
        // A scanner that read one datagram per poll whatever its budget would
        // only ever grow by one; loopback delivery is quick but not promised to
        // be instant, so the queue may take more than one poll.
        int seen = 1;
        // The biggest rise between two polls. Counts of 1, 12, 20 give steps of 11 and 8, so 11; a
        // scanner that took one datagram per poll would reach 20 with a largest step of 1 and
        // fail.
        int largest_step = 0;
        QDeadlineTimer deadline(5000);
        while (seen < 20 && !deadline.hasExpired()) {
            const int now_seen = int(poll_own(scanner, 1.0).size());
            largest_step = std::max(largest_step, now_seen - seen);
            seen = now_seen;
        }
        QCOMPARE(seen, 20);
        QVERIFY2(largest_step > 1, qPrintable(QString::number(largest_step)));
        scanner.close();
    }

    void scannerStaysWithinItsBudgetUnderAFlood()
    {
        LanDiscoveryScanner scanner;
        // The flood ends by itself after a while, so a poll that ignored its
        // budget fails here instead of hanging the test.
        const double flood_limit_s = 10.0;
        // Atomic because the flood thread reads it while the test thread clears it.
        std::atomic<bool> flooding{true};
        std::thread flood([&] {
            // Created inside the thread that uses it, because a Qt socket belongs to the thread it
            // was made in.
            QUdpSocket socket;
            const QByteArray junk(512, 'j');
            const QByteArray advert = advert_datagram("10.9.9.9");
            const double end = remote::monotonic_seconds() + flood_limit_s;
            // Alternates adverts with junk, so the budget is tried against both kinds of datagram.
            for (int i = 0; flooding.load() && remote::monotonic_seconds() < end; ++i)
                socket.writeDatagram(i % 2 ? junk : advert, QHostAddress::LocalHost, remote::DISCOVERY_PORT);
        });
        // Makes sure that the flood is really arriving before the timed poll starts; otherwise a
        // quiet socket could pass for a kept budget.
        QTRY_VERIFY_WITH_TIMEOUT(!poll_own(scanner).empty(), 5000);
        const double start = remote::monotonic_seconds();
        const auto result = scanner.poll(0.2);
        const double elapsed = remote::monotonic_seconds() - start;
        // Ends and joins the flood before the checks: a failing check returns from the method, and
        // destroying a std::thread that is still joinable terminates the program.
        flooding = false;
        flood.join();
        QCOMPARE(hosts_of(result), QStringList({"10.9.9.9"}));
        // The budget plus one datagram is the real bound; the wide one holds
        // on a loaded machine and still tells a poll that ran with the flood.
        QVERIFY2(elapsed < flood_limit_s / 2, qPrintable(QString::number(elapsed)));
        scanner.close();
    }

    void scannerReadsTheFirst2048BytesOfADatagram()
    {
        LogCapture capture;
        LanDiscoveryScanner scanner;
        // One byte too long: cut to 2048 bytes it loses its closing brace and is no longer JSON.
        // The next one fits exactly and must be listed.
        send_raw(advert_of_size(QStringLiteral("10.8.8.1"), 2049));
        send_raw(advert_of_size(QStringLiteral("10.8.8.2"), 2048));
        send_raw(advert_datagram("10.8.8.3"));
        std::vector<ServerAdvert> result;
        // The short third advert marks the end of the queue. Once it is listed, the two sent
        // before it have been dealt with, so the exact comparisons below can be made.
        QTRY_VERIFY_WITH_TIMEOUT((result = scanner.poll(0.05), hosts_of(result).contains("10.8.8.3")), 5000);
        QCOMPARE(hosts_of(result), QStringList({"10.8.8.2", "10.8.8.3"}));
        // Exactly one failure, from the advert of 2049 bytes.
        QCOMPARE(count_messages(capture, PROTOCOL_LOGGER, "Failed to decode JSON payload"), 1);
        scanner.close();
    }

    void scannerSurvivesMalformedDatagrams_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<int>("decodeRecords");  // "Failed to decode JSON payload"
        const QByteArray magic = "\"magic\":\"skelvardyn-discovery-v1\"";
        const QByteArray own_host = "\"host\":\"" + support::run_tag().toUtf8();  // the quoted value goes on
        // Where the host is what is wrong, the tag goes in the name, so a
        // datagram wrongly accepted shows among the test's own.
        const QByteArray own_name = ",\"name\":\"" + support::run_tag().toUtf8() + "Stage\"";
        QTest::newRow("empty datagram") << QByteArray() << 1;
        // The length is given because the data starts with a zero byte, at which a plain C string
        // would end.
        QTest::newRow("binary") << QByteArray("\x00\x01\x02\xff\xfe", 5) << 1;
        QTest::newRow("unfinished JSON") << QByteArray("{\"magic\":") << 1;
        QTest::newRow("3000 bytes of junk") << QByteArray(3000, 'x') << 1;
        QTest::newRow("deep nesting") << QByteArray(20000, '{') << 1;
        // Well-formed if read whole. The cut falls inside the long name, so the string never
        // closes and decoding fails.
        QTest::newRow("advert cut at 2048")
            << "{" + magic + "," + own_host + "10.7.7.7\",\"name\":\"" + QByteArray(3000, 'n') + "\"}" << 1;
        // Nothing is wrong but the three bytes in front, and they alone must make the decoding
        // fail.
        QTest::newRow("byte order mark") << "\xef\xbb\xbf{" + magic + "," + own_host + "10.7.7.8\"}" << 1;
        // From this row on the text is valid JSON, hence 0 decode records: first values that are
        // not objects, then objects with a wrong magic, then ones without a usable host.
        QTest::newRow("array") << QByteArray("[1,2,3]") << 0;
        QTest::newRow("string") << QByteArray("\"skelvardyn-discovery-v1\"") << 0;
        QTest::newRow("number") << QByteArray("42") << 0;
        QTest::newRow("null") << QByteArray("null") << 0;
        QTest::newRow("magic a number") << "{\"magic\":123," + own_host + "10.7.7.9\"}" << 0;
        QTest::newRow("magic of another version")
            << "{\"magic\":\"skelvardyn-discovery-v2\"," + own_host + "10.7.7.10\"}" << 0;
        QTest::newRow("magic in capitals") << "{\"magic\":\"SKELVARDYN-DISCOVERY-V1\"," + own_host + "10.7.7.11\"}"
                                           << 0;
        QTest::newRow("empty host") << "{" + magic + ",\"host\":\"\"" + own_name + "}" << 0;
        // The doubled backslash puts the JSON escape \t into the datagram. A raw tab inside a
        // string would be invalid JSON and would test the decoder instead of the host rule.
        QTest::newRow("blank host") << "{" + magic + ",\"host\":\" \\t \"" + own_name + "}" << 0;
        QTest::newRow("no host") << "{" + magic + own_name + "}" << 0;
    }

    // Each malformed datagram is dropped, and the advert after it is still
    // read.
    void scannerSurvivesMalformedDatagrams()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(int, decodeRecords);
        LogCapture capture;
        LanDiscoveryScanner scanner;
        // The malformed datagram goes first, so when the good advert shows up, the bad one has
        // already been handled and its effects can be checked.
        send_raw(datagram);
        send_raw(advert_datagram("10.0.0.1"));
        std::vector<ServerAdvert> result;
        QTRY_VERIFY_WITH_TIMEOUT((result = poll_own(scanner, 0.05), hosts_of(result).contains("10.0.0.1")), 5000);
        QCOMPARE(hosts_of(result), QStringList({"10.0.0.1"}));
        QCOMPARE(count_messages(capture, PROTOCOL_LOGGER, "Failed to decode JSON payload"), decodeRecords);
        // The scanner itself logs nothing about a dropped datagram; the one possible record comes
        // from the protocol logger.
        QVERIFY(capture.debug_records(DISCOVERY_LOGGER).empty());
        scanner.close();
    }

    // Wrongly typed fields fall back to their defaults; the advert stays.
    void scannerRepairsWronglyTypedFields()
    {
        LogCapture capture;
        LanDiscoveryScanner scanner;
        // The unknown field holds the byte 0xFF, which is not valid UTF-8. The check for zero
        // decode failures below shows that such a byte does not cost the advert.
        send_raw("{\"magic\":\"skelvardyn-discovery-v1\",\"host\":\"" + support::run_tag().toUtf8()
                 + "10.0.0.1\",\"name\":[1],\"control_port\":\"x\",\"protocol_version\":{},"
                   "\"remote_enabled\":\"no\",\"app_version\":7,\"junk\":\"\xff\"}");
        std::vector<ServerAdvert> result;
        QTRY_VERIFY_WITH_TIMEOUT((result = poll_own(scanner, 0.05), !result.empty()), 5000);
        QCOMPARE(hosts_of(result), QStringList({"10.0.0.1"}));
        QCOMPARE(result[0].control_port(), qint64(remote::CONTROL_PORT));
        QCOMPARE(result[0].protocol_version(), qint64(remote::PROTOCOL_VERSION));
        // A number is turned into text here, not replaced by a default.
        QCOMPARE(result[0].app_version(), QStringLiteral("7"));
        // The text "no" is not a boolean and does not switch the flag off.
        QVERIFY(result[0].remote_enabled());
        QCOMPARE(count_messages(capture, PROTOCOL_LOGGER, "Failed to decode JSON payload"), 0);
        // One record per unusable number field. The exact count also holds the parser to a single
        // report for this one datagram.
        QCOMPARE(count_messages(capture, PROTOCOL_LOGGER, "Could not parse control_port, using default"), 1);
        QCOMPARE(count_messages(capture, PROTOCOL_LOGGER, "Could not parse protocol_version, using default"), 1);
        QVERIFY(capture.debug_records(DISCOVERY_LOGGER).empty());
        scanner.close();
    }

    // The scanner lists whatever the record accepts: it filters on no field.
    void scannerListsEveryAcceptedAdvert_data()
    {
        QTest::addColumn<QByteArray>("fields");  // after the magic and the host
        QTest::addColumn<qint64>("port");
        QTest::addColumn<qint64>("version");
        QTest::addColumn<bool>("remoteEnabled");
        QTest::addColumn<QString>("appVersion");
        // What a row expects when its fields leave out the port or the protocol version.
        const qint64 port = remote::CONTROL_PORT;
        const qint64 version = remote::PROTOCOL_VERSION;
        QTest::newRow("newer protocol") << QByteArray(",\"protocol_version\":3,\"app_version\":\"2.0.0\"") << port
                                        << qint64(3) << true << "2.0.0";
        QTest::newRow("older protocol") << QByteArray(",\"protocol_version\":1,\"app_version\":\"0.9\"") << port
                                        << qint64(1) << true << "0.9";
        QTest::newRow("protocol 0") << QByteArray(",\"protocol_version\":0,\"app_version\":\"1.0.0\"") << port
                                    << qint64(0) << true << "1.0.0";
        QTest::newRow("negative protocol") << QByteArray(",\"protocol_version\":-2,\"app_version\":\"1.0.0\"") << port
                                           << qint64(-2) << true << "1.0.0";
        QTest::newRow("empty app version") << QByteArray(",\"app_version\":\"\"") << port << version << true << "";
        // Blanks are trimmed away, so this row expects the same empty text as the one before and
        // the one after it.
        QTest::newRow("blank app version") << QByteArray(",\"app_version\":\" \\t \"") << port << version << true << "";
        QTest::newRow("no app version") << QByteArray() << port << version << true << "";
        QTest::newRow("port 0") << QByteArray(",\"control_port\":0,\"app_version\":\"1.0.0\"") << qint64(0) << version
                                << true << "1.0.0";
        QTest::newRow("negative port") << QByteArray(",\"control_port\":-1,\"app_version\":\"1.0.0\"") << qint64(-1)
                                       << version << true << "1.0.0";
        // One above the largest real port. The value is kept as stated in a 64-bit number, neither
        // clamped nor wrapped around to 0.
        QTest::newRow("port 65536") << QByteArray(",\"control_port\":65536,\"app_version\":\"1.0.0\"") << qint64(65536)
                                    << version << true << "1.0.0";
        // A number given as text is parsed, unlike the "x" in the repair test, which falls back to
        // the default.
        QTest::newRow("port 70000 as text") << QByteArray(",\"control_port\":\"70000\",\"app_version\":\"1.0.0\"")
                                            << qint64(70000) << version << true << "1.0.0";
        QTest::newRow("port 65535") << QByteArray(",\"control_port\":65535,\"app_version\":\"1.0.0\"") << qint64(65535)
                                    << version << true << "1.0.0";
        QTest::newRow("remote control off") << QByteArray(",\"remote_enabled\":false,\"app_version\":\"1.0.0\"") << port
                                            << version << false << "1.0.0";
    }

    void scannerListsEveryAcceptedAdvert()
    {
        QFETCH(QByteArray, fields);
        QFETCH(qint64, port);
        QFETCH(qint64, version);
        QFETCH(bool, remoteEnabled);
        QFETCH(QString, appVersion);
        LanDiscoveryScanner scanner;
        send_raw("{\"magic\":\"skelvardyn-discovery-v1\",\"host\":\"" + own("10.6.6.6").toUtf8()
                 + "\",\"name\":\"Booth\"" + fields + "}");
        const auto result = poll_until_count(scanner, 1);
        QCOMPARE(result.size(), std::size_t(1));
        // Compares the entire record, so a field changed by mistake shows up even in a row that is
        // about another one.
        QCOMPARE(result[0], ServerAdvert(own("10.6.6.6"), "Booth", port, version, remoteEnabled, appVersion));
        scanner.close();
    }

    void scannerAfterCloseServesTheCacheUntilItExpires()
    {
        ManualClock clock;
        LanDiscoveryScanner scanner(1.0, clock.clock());
        send_raw(advert_datagram("10.0.0.1"));
        QCOMPARE(poll_until_count(scanner, 1).size(), std::size_t(1));
        // Created after the advert was received, so that it sees what the two close calls log and
        // nothing earlier.
        LogCapture capture;
        scanner.close();
        scanner.close();
        QVERIFY(capture.records().empty());
        // The clock still reads 100, so the entry has age 0 and is served although the socket is
        // closed.
        QCOMPARE(hosts_of(scanner.poll(0.5)), QStringList({"10.0.0.1"}));
        // Age 1.5 against a time-to-live of 1.0: entries go on expiring after close.
        clock.set(101.5);
        QVERIFY(poll_own(scanner, 0.5).empty());
    }

    // ---- broadcaster ---------------------------------------------------------

    void broadcasterSettings()
    {
        const ServerAdvert advert(LOOPBACK);
        QCOMPARE(LanDiscoveryBroadcaster(advert).interval_s(), 1.0);
        // 0.2 s is the shortest interval. Smaller values are raised to it, and so is NaN in the
        // next line.
        QCOMPARE(LanDiscoveryBroadcaster(advert, 0.1).interval_s(), 0.2);
        QCOMPARE(LanDiscoveryBroadcaster(advert, std::nan("")).interval_s(), 0.2);
        QCOMPARE(LanDiscoveryBroadcaster(advert, 2.5).interval_s(), 2.5);
        // The no-break space has to be trimmed like ordinary blanks. Its escape takes exactly four
        // hex digits, so the 127 after it is part of the address.
        const LanDiscoveryBroadcaster trimmed(advert, 1.0, " 127.0.0.2\t", "\u00a0127.255.255.255 ");
        QCOMPARE(trimmed.bind_ip(), QStringLiteral("127.0.0.2"));
        QCOMPARE(trimmed.broadcast_addr(), QStringLiteral("127.255.255.255"));
        QVERIFY(!trimmed.is_running());
    }

    void broadcasterAndScannerOverLoopback_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::newRow("loopback address") << LOOPBACK;
        QTest::newRow("loopback subnet broadcast") << QStringLiteral("127.255.255.255");
    }

    void broadcasterAndScannerOverLoopback()
    {
        QFETCH(QString, destination);
        // Long enough to bridge several of the 0.2 s sends, short enough for the entry to vanish
        // soon after the broadcaster stops.
        LanDiscoveryScanner scanner(1.0);
        const ServerAdvert first(own(LOOPBACK), "Stage left", 43992, 2, true, "1.0.3");
        LanDiscoveryBroadcaster broadcaster(first, 0.2, QString(), destination);
        broadcaster.start();
        QVERIFY(broadcaster.is_running());

        std::vector<ServerAdvert> result;
        QTRY_VERIFY_WITH_TIMEOUT((result = poll_own(scanner, 0.01), !result.empty()), 5000);
        QCOMPARE(result.size(), std::size_t(1));
        QCOMPARE(result[0], first);

        const ServerAdvert second(own(LOOPBACK), "Stage right", 43992, 2, false, "1.1.0");
        broadcaster.update_advert(second);
        // The second advert states the same host, so it must replace the entry while the sender
        // runs; a list of two would never satisfy this condition.
        QTRY_VERIFY_WITH_TIMEOUT((result = poll_own(scanner, 0.01), result.size() == 1 && result[0] == second), 5000);

        broadcaster.stop();
        QVERIFY(!broadcaster.is_running());
        // No more adverts refresh the entry, so it should expire after about a second; the ten
        // seconds leave room for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(poll_own(scanner, 0.01).empty(), 10000);
        scanner.close();
    }

    void broadcasterBindsTheGivenAddress_data()
    {
        QTest::addColumn<QString>("bindIp");
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("bindRecords");
        QTest::newRow("trimmed address") << " 127.0.0.2 " << "127.0.0.2" << 0;
        QTest::newRow("empty") << "" << "127.0.0.1" << 0;
        QTest::newRow("blanks") << " \t " << "127.0.0.1" << 0;
        QTest::newRow("any IPv4") << "0.0.0.0" << "127.0.0.1" << 0;
        QTest::newRow("any IPv6") << "::" << "127.0.0.1" << 0;
        // An address from a range reserved for documentation, so no interface here should have it.
        // The bind is refused, one record is made, and sending goes on from the default source
        // address.
        QTest::newRow("refused: not ours") << "203.0.113.7" << "127.0.0.1" << 1;
    }

    void broadcasterBindsTheGivenAddress()
    {
        QFETCH(QString, bindIp);
        QFETCH(QString, source);
        QFETCH(int, bindRecords);
        LogCapture capture;
        AdvertReceiver receiver;
        // With five seconds between sends, the first datagram is normally the one that is judged.
        LanDiscoveryBroadcaster broadcaster(ServerAdvert(own(LOOPBACK)), 5.0, bindIp, LOOPBACK);
        broadcaster.start();
        const auto heard = receiver.next(5.0);
        broadcaster.stop();
        QVERIFY(heard);
        QCOMPARE(heard->peer.host, source);
        const auto records = capture.debug_records(DISCOVERY_LOGGER);
        QCOMPARE(int(records.size()), bindRecords);
        if (bindRecords) {
            // Just the refused row expects a record, which is why its address can stand in the
            // text.
            QCOMPARE(records[0].message, QStringLiteral("Discovery broadcaster could not bind 203.0.113.7"));
            QVERIFY(records[0].error.has_value());
        }
    }

    // The first advert leaves as soon as the sender runs, and again after a
    // restart: with an interval that outlasts the test, any wait before the
    // first send would leave the receiver with nothing.
    void broadcasterSendsTheFirstAdvertAtOnce()
    {
        AdvertReceiver receiver;
        LanDiscoveryBroadcaster broadcaster(ServerAdvert(own(LOOPBACK), "first"), 1e6, QString(), LOOPBACK);
        broadcaster.start();
        const auto first = receiver.next(5.0);
        QVERIFY(first);
        QCOMPARE(first->advert.name(), QStringLiteral("first"));
        // The sender is by now in a wait of a million seconds, so stop has to break into it for
        // the test to go on.
        broadcaster.stop();
        // The new name proves that the second datagram comes from the restart and is not a
        // leftover of the first run.
        broadcaster.update_advert(ServerAdvert(own(LOOPBACK), "restarted"));
        broadcaster.start();
        const auto again = receiver.next(5.0);
        broadcaster.stop();
        QVERIFY(again);
        QCOMPARE(again->advert.name(), QStringLiteral("restarted"));
    }

    void broadcasterSendsTheAdvertCurrentAtEachCycle()
    {
        AdvertReceiver receiver;
        const double interval = 0.6;
        LanDiscoveryBroadcaster broadcaster(ServerAdvert(own(LOOPBACK), "Before start"), interval, QString(), LOOPBACK);
        // Replaced before the sender runs: the first datagram must already carry this advert, not
        // the one given to the constructor.
        broadcaster.update_advert(ServerAdvert(own(LOOPBACK), "At start"));
        // Taken before start, so the time measured below can come out longer than the real gap but
        // not shorter.
        const double started = remote::monotonic_seconds();
        broadcaster.start();
        const auto first = receiver.next(5.0);
        QVERIFY(first);
        QCOMPARE(first->advert.name(), QStringLiteral("At start"));

        broadcaster.update_advert(ServerAdvert(own(LOOPBACK), "In the wait"));
        // A test thread that lagged behind a whole interval may still hear the
        // old advert once more; that is no fault.
        std::optional<AdvertReceiver::Heard> next;
        // Ends in any case: next gives up after five seconds without an advert.
        do
            next = receiver.next(5.0);
        while (next && next->advert.name() == QStringLiteral("At start"));
        const double heard_at = remote::monotonic_seconds();
        broadcaster.stop();
        QVERIFY(next);
        QCOMPARE(next->advert.name(), QStringLiteral("In the wait"));
        // The first send follows start, so no later cycle leaves before one
        // interval has passed since start; an earlier datagram would be an
        // extra send caused by the replacement.
        QVERIFY2(heard_at - started >= interval - 0.001, qPrintable(QString::number(heard_at - started)));
    }

    void broadcasterRecordsEachRefusedSend()
    {
        LogCapture capture;
        const double interval = 0.2;
        // Text that is no address makes each send fail, without depending on how the network is
        // set up.
        LanDiscoveryBroadcaster broadcaster(ServerAdvert(own(LOOPBACK)), interval, QString(), "not-an-address");
        const double started = remote::monotonic_seconds();
        broadcaster.start();
        const QString failed = QStringLiteral("Failed to send discovery broadcast");
        // Three failures show that the sender carries on after an error instead of giving up at
        // the first one.
        QTRY_VERIFY_WITH_TIMEOUT(count_messages(capture, DISCOVERY_LOGGER, failed) >= 3, 10000);
        QVERIFY(broadcaster.is_running());
        broadcaster.stop();
        // Taken after stop, so the span covers all the sends. A run of 0.65 s at 0.2 s allows 3 +
        // 1 = 4 records.
        const double stopped = remote::monotonic_seconds();
        // One record per cycle, not more.
        QVERIFY(count_messages(capture, DISCOVERY_LOGGER, failed) <= sends_possible(started, stopped, interval));
        for (const auto& r : capture.debug_records(DISCOVERY_LOGGER))
            QVERIFY(r.error.has_value() && !r.error->message.isEmpty());
    }

    void broadcasterStopBeforeStartAndTwice()
    {
        LogCapture capture;
        LanDiscoveryBroadcaster broadcaster(ServerAdvert(own(LOOPBACK)), 0.2, QString(), LOOPBACK);
        broadcaster.stop();
        broadcaster.stop();
        QVERIFY(!broadcaster.is_running());
        broadcaster.start();
        broadcaster.stop();
        broadcaster.stop();
        // Stopping a sender that is not running is silent, and so is a start followed at once by a
        // stop.
        QVERIFY(capture.records().empty());
    }

    // A second start while running, and quick restarts, leave exactly one
    // sender on the socket: one thread sends at most once per interval.
    void broadcasterRestartsLeaveOneSender()
    {
        // Open during the quick restarts as well, so their "cycle" adverts are in its queue too.
        // The counts below look at "final" alone.
        AdvertReceiver receiver;
        const double interval = 0.2;
        LanDiscoveryBroadcaster broadcaster(ServerAdvert(own(LOOPBACK), "cycle"), interval, QString(), LOOPBACK);
        for (int i = 0; i < 25; ++i) {
            broadcaster.start();
            broadcaster.stop();
        }
        broadcaster.update_advert(ServerAdvert(own(LOOPBACK), "final"));
        const double started = remote::monotonic_seconds();
        broadcaster.start();
        broadcaster.start();
        // Listens while the sender runs. In one second a single sender manages about 6 datagrams
        // at this interval, while two would send about 10 and break the bound.
        const auto heard = receiver.collect(1.0);
        const double ended = remote::monotonic_seconds();
        broadcaster.stop();

        const int finals = count_named(heard, "final");
        QVERIFY(finals >= 1);
        QVERIFY2(finals <= sends_possible(started, ended, interval), qPrintable(QString::number(finals)));
        // A second socket would send from a port of its own, so one distinct port means one
        // sending socket, even where the number of datagrams would still fit.
        std::set<int> ports;
        for (const auto& h : heard) {
            if (h.advert.name() == "final")
                ports.insert(h.peer.port);
        }
        QCOMPARE(ports.size(), std::size_t(1));
    }

    // Stops from another thread while the sender runs and the advert is being
    // replaced; afterwards nothing may leave, which the marker advert shows.
    void broadcasterStopFromAnotherThread()
    {
        AdvertReceiver receiver;
        LanDiscoveryBroadcaster broadcaster(ServerAdvert(own(LOOPBACK), "running"), 0.2, QString(), LOOPBACK);
        for (int round = 0; round < 16; ++round) {
            broadcaster.start();
            // Odd rounds stop while the first send may be under way, even
            // ones while the sender waits.
            if (round % 2 == 0)
                QVERIFY(receiver.next(5.0));
            std::atomic<bool> stopped{false};
            std::thread stopper([&] {
                broadcaster.stop();
                stopped = true;
            });
            // Two stops at the same time: both have to return, and neither may upset the other.
            std::thread second_stopper([&] { broadcaster.stop(); });
            // Keeps replacing the advert until the first stop has returned, so that update_advert
            // and stop really overlap. The changing names make each replacement a different advert
            // from the one before.
            for (int i = 0; !stopped.load(); ++i)
                broadcaster.update_advert(ServerAdvert(own(LOOPBACK), QStringLiteral("running %1").arg(i % 7)));
            stopper.join();
            second_stopper.join();
            QVERIFY(!broadcaster.is_running());
        }
        // The name is set once all senders are stopped. Queued "running" adverts may still be read
        // and do not matter, but one "after stop" would prove that a sender survived. The window
        // spans three intervals.
        broadcaster.update_advert(ServerAdvert(own(LOOPBACK), "after stop"));
        const auto heard = receiver.collect(0.6);
        QCOMPARE(count_named(heard, "after stop"), 0);
    }

    void broadcasterDestroyedWhileRunning()
    {
        AdvertReceiver receiver;
        const double interval = 0.2;
        const double started = remote::monotonic_seconds();
        {
            // The inner block ends with the sender still running, so its destructor has to do the
            // stopping.
            LanDiscoveryBroadcaster broadcaster(ServerAdvert(own(LOOPBACK), "short-lived"), interval, QString(), LOOPBACK);
            broadcaster.start();
            QVERIFY(receiver.next(5.0));
        }
        const double destroyed = remote::monotonic_seconds();
        // More than two intervals long, so a thread that outlived its broadcaster would be heard.
        const auto later = receiver.collect(0.5);
        // Whatever arrives later was sent before the destructor returned.
        const int heard = 1 + count_named(later, "short-lived");
        QVERIFY2(heard <= sends_possible(started, destroyed, interval), qPrintable(QString::number(heard)));
    }
};

// Supplies a main without a GUI, so the tests run on machines with no display. The moc output is
// included below because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TstDiscovery)
#include "tst_discovery.moc"
