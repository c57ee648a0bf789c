#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace core::net {

// The platform's own description of a failed socket call.
struct SocketError {
    int code = 0;
    bool timed_out = false;
    QString text;
};

// Time-outs are in seconds. One that is zero or less, or NaN, has run out
// before it starts: the call reports a time-out at once without waiting.
// NO_TIME_LIMIT waits as long as it takes.
inline constexpr double NO_TIME_LIMIT = std::numeric_limits<double>::infinity();

struct Peer {
    QString host;  // numeric address
    std::uint16_t port = 0;
};

// Owner of one operating-system socket; move-only, closed on destruction.
// Writes never raise SIGPIPE. One thread may block in a receive while
// another calls shutdown_both(); closing stays with the owner. A wait bounded
// in time, by a call's time-out or the socket's own, keeps its bound however
// often signals interrupt it.
class Socket {
public:
    Socket() = default;
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool is_open() const { return fd_ >= 0; }

    static Socket open_udp4(SocketError* error);
    static Socket open_tcp4(SocketError* error);

    // Resolves host (name or numeric IPv4/IPv6) and tries its addresses in
    // the resolver's order, each once the one before has failed or a quarter
    // of a second after it began, the earlier ones staying open; the first
    // that connects is used. timeout_s bounds the whole call, the name lookup
    // and every attempt included. The socket is left blocking with no
    // time-outs.
    static Socket connect_tcp(const QString& host, int port, double timeout_s, SocketError* error);

    bool set_reuse_address(bool on, SocketError* error);
    bool set_broadcast(bool on, SocketError* error);
    bool set_no_delay(bool on, SocketError* error);
    // NO_TIME_LIMIT removes the time-out; one that has run out makes a
    // call that would wait fail at once.
    bool set_receive_timeout(double seconds, SocketError* error);
    bool set_send_timeout(double seconds, SocketError* error);
    bool set_receive_buffer(int bytes, SocketError* error);

    // IPv4 only; an empty host binds every local address.
    bool bind_ipv4(const QString& host, int port, SocketError* error);
    int local_port(SocketError* error = nullptr) const;  // 0, with *error, when unknown

    // One datagram into buffer. Returns the bytes stored, or -1 with *error
    // set (timed_out on a receive time-out). *truncated tells that the
    // datagram was longer than capacity and its tail was discarded.
    std::int64_t receive_from(char* buffer, std::size_t capacity, Peer* peer, bool* truncated,
                              SocketError* error);
    // host must be a numeric IPv4 address.
    std::int64_t send_to(const char* data, std::size_t size, const QString& host, int port,
                         SocketError* error);

    // Writes everything; false with *error on failure or send time-out.
    bool send_all(const char* data, std::size_t size, SocketError* error);
    // The same within timeout_s for the whole write, however the peer
    // takes it in pieces (timed_out when it does not).
    bool send_all_within(const char* data, std::size_t size, double timeout_s, SocketError* error);
    // Bytes read, 0 at the end of the stream, -1 with *error.
    std::int64_t receive(char* buffer, std::size_t capacity, SocketError* error);

    // Server side of TCP: listen after bind_ipv4, then accept connections.
    bool listen(int backlog, SocketError* error);
    Socket accept(Peer* peer, SocketError* error);
    // Closing then resets the connection instead of ending it in order.
    bool set_abortive_close(SocketError* error);
    // 1 when a receive (or an accept) would not block, 0 after timeout_s,
    // -1 with *error.
    int wait_readable(double timeout_s, SocketError* error);

    // A TCP connection to a numeric IPv4 or IPv6 address, begun without
    // waiting, so that a caller who must stay responsive can wait for it in
    // slices with wait_connected.
    static Socket begin_connect(const QString& address, int port, SocketError* error);
    // 1 once the connection that begin_connect began is up (the socket is
    // blocking again), 0 while it is still under way after timeout_s
    // (NO_TIME_LIMIT: as long as it takes; one that has run out returns 0
    // at once), -1 with *error when it failed.
    int wait_connected(double timeout_s, SocketError* error);

    // Ends both directions; a receive blocked on another thread returns.
    void shutdown_both();
    bool close(SocketError* error = nullptr);

private:
    explicit Socket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The addresses of a host, looked up on a thread of its own so that the
// caller can bound its wait. A lookup cannot be cut short: one that outlives
// every wait ends by itself later, touching nothing but its own record, and
// never holds up the end of the program. A numeric address needs no thread.
class NameLookup {
public:
    enum class Family { Any, IPv4 };

    NameLookup(const QString& host, Family family);

    // True once the lookup has ended, after waiting at most timeout_s for it
    // (NO_TIME_LIMIT: as long as it takes).
    bool wait(double timeout_s);
    // Once ended: the numeric addresses in resolver order without repeats,
    // or none with *error.
    QStringList addresses(SocketError* error) const;

private:
    friend class Socket;
    struct Record;
    // Once ended: whether it failed, with *error.
    bool failed(SocketError* error) const;
    std::shared_ptr<Record> record_;
};

// The text of a lookup that did not end within timeout_s.
QString lookup_timeout_text(const QString& host, double timeout_s);

// The IPv4 addresses of a host name or numeric address, in resolver order;
// a lookup that takes longer than timeout_s fails as timed out.
QStringList resolve_ipv4(const QString& host, double timeout_s, SocketError* error);

}  // namespace core::net
