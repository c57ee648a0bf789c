/*
 * Carries server adverts over UDP as JSON objects, one per datagram. The scanner reads them on the
 * caller's thread during poll, keeps the latest one per host with its time of receipt, and drops
 * those older than the time-to-live. The broadcaster gives each start a fresh socket and a sender
 * thread that encodes the current advert, sends it and sleeps until the interval ends or stop
 * wakes it. Advert and per-start state sit in shared pointers, so a sender that outlasts the wait
 * in stop still has valid data.
 */
#include "remote/discovery.h"

#include <QList>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <system_error>

#include "core/logging.h"
#include "core/value_rules.h"

namespace remote {

namespace {

auto& log = core::logging::Logger::get(QStringLiteral("remote.discovery"));

constexpr std::size_t DATAGRAM_CAPACITY = 2048;
constexpr double SCANNER_RECEIVE_TIMEOUT_S = 0.001;
constexpr double STOP_JOIN_TIMEOUT_S = 0.2;
const QString DEFAULT_BROADCAST_ADDR = QStringLiteral("255.255.255.255");

core::logging::ErrorDetails details_of(const core::net::SocketError& error)
{
    return {QStringLiteral("SocketError"), error.text};
}

[[noreturn]] void throw_socket_error(const core::net::SocketError& error)
{
    throw std::system_error(error.code, std::generic_category(), error.text.toStdString());
}

// Host order of the result: by code point, not by UTF-16 unit.
bool host_less(const ServerAdvert& a, const ServerAdvert& b)
{
    // The two orders differ above U+FFFF: U+10000 is stored as units starting with 0xD800, so a
    // unit comparison puts it before U+FF5E, while code points put it after.
    const QList<uint> x = a.host().toUcs4();
    const QList<uint> y = b.host().toUcs4();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

}  // namespace

double monotonic_seconds()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set. Only differences between two
    // readings mean anything.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- Scanner ---------------------------------------------------------------

LanDiscoveryScanner::LanDiscoveryScanner(double ttl_s, Clock clock)
    : ttl_s_(ttl_s > 1.0 ? ttl_s : 1.0),  // NaN gives 1.0 too
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds))
{
    // The socket is set up in a local and reaches sock_ only after every step has succeeded. The
    // chain stops at the first failing step, so error describes that one. Address reuse has to be
    // set before the bind to have an effect on it.
    core::net::SocketError error;
    core::net::Socket sock = core::net::Socket::open_udp4(&error);
    if (!sock.is_open() || !sock.set_reuse_address(true, &error)
        || !sock.bind_ipv4(QStringLiteral("0.0.0.0"), DISCOVERY_PORT, &error)
        || !sock.set_receive_timeout(SCANNER_RECEIVE_TIMEOUT_S, &error))
        throw_socket_error(error);
    sock_ = std::move(sock);
}

std::vector<ServerAdvert> LanDiscoveryScanner::poll(double timeout_s)
{
    // A negative or NaN timeout counts as zero. The deadline is tested only after a receive, so
    // with the default clock poll(0) takes at most one datagram and leaves others queued for the
    // next call.
    const double deadline = clock_() + (timeout_s > 0.0 ? timeout_s : 0.0);
    char buffer[DATAGRAM_CAPACITY];
    while (sock_.is_open()) {
        core::net::SocketError error;
        // A longer datagram is cut to the buffer; the cut advert then fails
        // to decode like any other damaged one.
        const std::int64_t n = sock_.receive_from(buffer, sizeof buffer, nullptr, nullptr, &error);
        // A failed receive ends the loop even when the deadline is still ahead, so poll may return
        // earlier than timeout_s.
        if (n < 0)
            break;
        if (const std::optional<core::Value> data = decode_json(QByteArrayView(buffer, qsizetype(n)))) {
            if (std::optional<ServerAdvert> advert = ServerAdvert::from_dict(*data)) {
                // The key is copied out before the advert is moved. A later advert from the same
                // host replaces the earlier one and renews its time.
                const QString host = advert->host();
                cache_.insert_or_assign(host, std::make_pair(std::move(*advert), clock_()));
            }
        }
        if (clock_() >= deadline)
            break;
    }

    const double now = clock_();
    std::vector<ServerAdvert> alive;
    for (auto it = cache_.begin(); it != cache_.end();) {
        // With a time-to-live of 3.0, an advert received at 10.0 is still returned at 13.0 and
        // erased by a poll at 13.1. This part runs with a closed socket too.
        if (now - it->second.second <= ttl_s_) {
            alive.push_back(it->second.first);
            ++it;
        } else {
            it = cache_.erase(it);
        }
    }
    // The map is already ordered, but by UTF-16 unit, so the result needs its own sort.
    std::sort(alive.begin(), alive.end(), host_less);
    return alive;
}

void LanDiscoveryScanner::close()
{
    core::net::SocketError error;
    if (!sock_.close(&error))
        log.log_error(core::logging::Level::Debug, details_of(error), QStringLiteral("Failed to close scanner socket"));
}

// ---- Broadcaster -----------------------------------------------------------

struct LanDiscoveryBroadcaster::AdvertSlot {
    std::mutex mutex;
    ServerAdvert advert;

    explicit AdvertSlot(ServerAdvert a) : advert(std::move(a)) {}
    ServerAdvert get()
    {
        // Returns a copy, so the sender encodes it without holding the lock and update_advert is
        // not kept waiting.
        std::lock_guard lock(mutex);
        return advert;
    }
};

// Everything one start shares with its sender thread. A later start gets a
// new Run, so an old thread can only ever see its own closed socket.
struct LanDiscoveryBroadcaster::Run {
    // Held across the sender's check-and-send and across stop's close, so no
    // send can follow the close.
    std::mutex sock_mutex;
    core::net::Socket sock;

    // Guards both flags below. The one condition variable works in both directions: stop wakes the
    // sender through stop_requested, and the sender answers through finished.
    std::mutex signal_mutex;
    std::condition_variable signal;
    bool stop_requested = false;
    bool finished = false;

    explicit Run(core::net::Socket s) : sock(std::move(s)) {}

    bool is_stopped()
    {
        std::lock_guard lock(signal_mutex);
        return stop_requested;
    }
};

LanDiscoveryBroadcaster::LanDiscoveryBroadcaster(ServerAdvert advert, double interval_s, const QString& bind_ip,
                                                 const QString& broadcast_addr)
    : interval_s_(interval_s > 0.2 ? interval_s : 0.2),  // NaN gives 0.2 too
      bind_ip_(core::trimmed(bind_ip)),
      broadcast_addr_(core::trimmed(broadcast_addr)),
      slot_(std::make_shared<AdvertSlot>(std::move(advert)))
{
}

LanDiscoveryBroadcaster::~LanDiscoveryBroadcaster()
{
    // Destroying a joinable std::thread ends the process; stop leaves it joined or detached.
    stop();
}

bool LanDiscoveryBroadcaster::is_running() const
{
    std::lock_guard lock(control_mutex_);
    return run_ != nullptr;
}

void LanDiscoveryBroadcaster::update_advert(ServerAdvert advert)
{
    std::lock_guard lock(slot_->mutex);
    slot_->advert = std::move(advert);
}

void LanDiscoveryBroadcaster::start()
{
    std::lock_guard control(control_mutex_);
    if (run_)
        return;
    core::net::SocketError error;
    core::net::Socket sock = core::net::Socket::open_udp4(&error);
    if (!sock.is_open() || !sock.set_broadcast(true, &error) || !sock.set_reuse_address(true, &error))
        throw_socket_error(error);  // the socket closes with its owner
    // Binding only picks the local address to send from, with a port chosen by the system. It is
    // optional: when it fails, the failure is logged and the broadcaster starts all the same.
    if (!bind_ip_.isEmpty() && bind_ip_ != QLatin1String("::") && bind_ip_ != QLatin1String("0.0.0.0")) {
        if (!sock.bind_ipv4(bind_ip_, 0, &error))
            log.log_error(core::logging::Level::Debug, details_of(error),
                          QStringLiteral("Discovery broadcaster could not bind %s"), bind_ip_);
    }
    auto run = std::make_shared<Run>(std::move(sock));
    const QString destination = broadcast_addr_.isEmpty() ? DEFAULT_BROADCAST_ADDR : broadcast_addr_;
    // The thread gets copies and shared pointers, not this object. run_ is set afterwards, so if
    // the thread cannot be created, the broadcaster still counts as stopped.
    thread_ = std::thread(run_cycles, slot_, run, interval_s_, destination);
    run_ = std::move(run);
}

void LanDiscoveryBroadcaster::stop()
{
    std::lock_guard control(control_mutex_);
    const std::shared_ptr<Run> run = std::move(run_);
    run_.reset();
    if (!run)
        return;
    {
        // The flag changes under the mutex the sender waits with; otherwise the wake-up could fall
        // between its check and its sleep and be missed for a whole interval.
        std::lock_guard lock(run->signal_mutex);
        run->stop_requested = true;
    }
    run->signal.notify_all();
    {
        std::lock_guard lock(run->sock_mutex);
        core::net::SocketError error;
        if (!run->sock.close(&error))
            log.log_error(core::logging::Level::Debug, details_of(error),
                          QStringLiteral("Failed to close broadcaster socket"));
    }
    if (thread_.joinable()) {
        std::unique_lock lock(run->signal_mutex);
        // std::thread has no timed join, so the finished flag stands in for one; the join
        // afterwards has only the thread's last few steps to wait for.
        const bool ended = run->signal.wait_for(lock, std::chrono::duration<double>(STOP_JOIN_TIMEOUT_S),
                                                [&] { return run->finished; });
        lock.unlock();
        // A thread that is late ends by itself at its next check; it holds
        // only its own Run and the advert slot.
        if (ended)
            thread_.join();
        else
            thread_.detach();
    }
}

void LanDiscoveryBroadcaster::run_cycles(std::shared_ptr<AdvertSlot> slot, std::shared_ptr<Run> run,
                                         double interval_s, QString destination)
{
    // Bounded so that a huge interval cannot overflow the clock arithmetic.
    const std::chrono::duration<double> wait(std::min(interval_s, 1e9));
    try {
        while (!run->is_stopped()) {
            const QByteArray payload = encode_json(slot->get().to_dict());
            core::net::SocketError error;
            bool failed = false;
            {
                std::lock_guard lock(run->sock_mutex);
                // stop may have closed the socket after the check at the top of the loop, so it is
                // tested again under the lock.
                if (run->sock.is_open())
                    failed = run->sock.send_to(payload.constData(), std::size_t(payload.size()), destination,
                                               DISCOVERY_PORT, &error) < 0;
            }
            // A failed send does not end the loop; the next cycle tries again.
            if (failed)
                log.log_error(core::logging::Level::Debug, details_of(error),
                              QStringLiteral("Failed to send discovery broadcast"));
            std::unique_lock lock(run->signal_mutex);
            if (run->signal.wait_for(lock, wait, [&] { return run->stop_requested; }))
                break;
        }
    } catch (const std::exception& e) {
        log.log_error(core::logging::Level::Error, core::logging::details_of(e),
                      QStringLiteral("Discovery broadcaster stopped"));
    } catch (...) {
        log.log_error(core::logging::Level::Error, core::logging::current_error_details(),
                      QStringLiteral("Discovery broadcaster stopped"));
    }
    {
        // Reached on every way out of the loop, errors included, so stop need not wait out its
        // full limit for a sender that has already ended.
        std::lock_guard lock(run->signal_mutex);
        run->finished = true;
    }
    run->signal.notify_all();
}

}  // namespace remote
