#pragma once

// LAN discovery: the scanner that the client polls for server adverts, and
// the broadcaster that a server runs to send its own.

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/os_socket.h"
#include "remote/protocol.h"

namespace remote {

// Seconds on the monotonic clock.
double monotonic_seconds();

// Listens on DISCOVERY_PORT and keeps the adverts heard within the
// time-to-live. No thread of its own; used from one thread.
class LanDiscoveryScanner {
public:
    using Clock = std::function<double()>;
    static constexpr double DEFAULT_TTL_S = 3.0;

    // Binds every local IPv4 address on DISCOVERY_PORT; throws
    // std::system_error when the socket cannot be set up. The clock is the
    // monotonic clock unless a caller supplies another.
    explicit LanDiscoveryScanner(double ttl_s = DEFAULT_TTL_S, Clock clock = {});
    LanDiscoveryScanner(const LanDiscoveryScanner&) = delete;
    LanDiscoveryScanner& operator=(const LanDiscoveryScanner&) = delete;

    double ttl_s() const { return ttl_s_; }

    // Handles queued adverts for up to timeout_s seconds (at least one
    // receive attempt), then returns the live adverts sorted by host. Never
    // throws.
    std::vector<ServerAdvert> poll(double timeout_s = 0.0);
    // Idempotent; the cache still ages out through later polls.
    void close();

private:
    core::net::Socket sock_;
    double ttl_s_;
    Clock clock_;
    std::map<QString, std::pair<ServerAdvert, double>> cache_;
};

// Sends a server's advert to the broadcast address once at start and then
// every interval_s from its own thread, until stopped. update_advert and stop
// may be called from any thread.
class LanDiscoveryBroadcaster {
public:
    explicit LanDiscoveryBroadcaster(ServerAdvert advert, double interval_s = 1.0, const QString& bind_ip = {},
                                     const QString& broadcast_addr = {});
    ~LanDiscoveryBroadcaster();
    LanDiscoveryBroadcaster(const LanDiscoveryBroadcaster&) = delete;
    LanDiscoveryBroadcaster& operator=(const LanDiscoveryBroadcaster&) = delete;

    double interval_s() const { return interval_s_; }
    const QString& bind_ip() const { return bind_ip_; }
    const QString& broadcast_addr() const { return broadcast_addr_; }
    bool is_running() const;

    // The next cycle sends the new advert; no extra send.
    void update_advert(ServerAdvert advert);
    // Does nothing while running. Throws std::system_error when the socket
    // cannot be opened or set up.
    void start();
    // Closes the socket and waits at most 0.2 s for the sender thread. No
    // datagram leaves after it returns.
    void stop();

private:
    struct AdvertSlot;
    struct Run;
    static void run_cycles(std::shared_ptr<AdvertSlot> slot, std::shared_ptr<Run> run, double interval_s,
                           QString destination);

    const double interval_s_;
    const QString bind_ip_;
    const QString broadcast_addr_;
    // Shared with sender threads, which may outlive this object by a cycle.
    std::shared_ptr<AdvertSlot> slot_;

    mutable std::mutex control_mutex_;  // start and stop against each other
    std::shared_ptr<Run> run_;          // state of the current start
    std::thread thread_;
};

}  // namespace remote
