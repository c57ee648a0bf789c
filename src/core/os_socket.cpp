#include "core/os_socket.h"

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace core::net {

namespace {

#if defined(MSG_NOSIGNAL)
// Sending to a peer that has closed raises SIGPIPE, which ends the process by default. With this
// flag the call fails with EPIPE instead; platforms without it may have the socket option set in
// prevent_sigpipe().
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

// Returns false in every case so that callers can report and leave in one statement. The code must
// be an errno value, read before another system call can overwrite it.
bool set_error(SocketError* error, int code)
{
    if (error) {
        error->code = code;
        // A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO expires fails with EAGAIN or
        // EWOULDBLOCK, so these count as time-outs along with ETIMEDOUT.
        error->timed_out = code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT;
        error->text = QString::fromStdString(std::system_category().message(code));
    }
    return false;
}

// For failures whose text does not come from errno, such as a bad argument or a getaddrinfo()
// code. They never count as time-outs.
bool set_error_text(SocketError* error, int code, const QString& text)
{
    if (error) {
        error->code = code;
        error->timed_out = false;
        error->text = text;
    }
    return false;
}

bool set_timeout_text(SocketError* error, const QString& text)
{
    if (error) {
        error->code = ETIMEDOUT;
        error->timed_out = true;
        error->text = text;
    }
    return false;
}

// The per-socket counterpart of SEND_FLAGS; does nothing where the option does not exist.
void prevent_sigpipe(int fd)
{
#if defined(SO_NOSIGPIPE)
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
    (void)fd;
#endif
}

// A new socket descriptor, not inherited by child processes; -1 on failure.
int open_descriptor(int family, int type, int protocol, SocketError* error)
{
    const int fd = ::socket(family, type, protocol);
    if (fd < 0) {
        set_error(error, errno);
        return -1;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    prevent_sigpipe(fd);
    return fd;
}

// A time-out of zero or less, or NaN, has run out before it starts.
bool has_run_out(double seconds)
{
    // The comparison is negated on purpose: NaN fails every comparison, so "seconds <= 0" would
    // let it through.
    return !(seconds > 0);
}

// Longer than anything waits for; keeps the conversions below in range.
constexpr double LONGEST_WAIT_S = 1e9;

// For poll(): -1 without a limit, 0 once it has run out, else at least 1 ms
// for any time left.
int poll_timeout_ms(double seconds)
{
    if (std::isinf(seconds) && seconds > 0)
        return -1;
    if (has_run_out(seconds))
        return 0;
    return int(std::min(std::ceil(seconds * 1000.0), 2147483647.0));
}

// No limit is all zeros; a time-out that has run out is the shortest one
// there is, since zero would mean none.
timeval to_timeval(double seconds)
{
    timeval tv{};
    if (std::isinf(seconds) && seconds > 0)
        return tv;
    if (has_run_out(seconds)) {
        tv.tv_usec = 1;
        return tv;
    }
    seconds = std::min(seconds, LONGEST_WAIT_S);
    // The whole seconds are cut off and the rest becomes microseconds: 2.5 gives 2 and 500000.
    tv.tv_sec = time_t(seconds);
    tv.tv_usec = suseconds_t((seconds - double(tv.tv_sec)) * 1e6);
    // A time-out below one microsecond has been cut to all zeros, which the socket options would
    // read as no limit at all.
    if (tv.tv_sec == 0 && tv.tv_usec == 0)
        tv.tv_usec = 1;
    return tv;
}

bool set_int_option(int fd, int level, int name, int value, SocketError* error)
{
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
        return set_error(error, errno);
    return true;
}

// One resolved address, its port left for the caller to set.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// getaddrinfo() into a list of addresses; returns its result code.
int look_up(const char* host, int family, int flags, std::vector<Address>* found)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0)
        return rc;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Address address;
        std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
        address.length = ai->ai_addrlen;
        found->push_back(address);
    }
    ::freeaddrinfo(list);
    return 0;
}

// The end of a time-out that started at construction; none for NO_TIME_LIMIT.
class Deadline {
public:
    explicit Deadline(double timeout_s)
        : limited_(std::isfinite(timeout_s)),
          end_(limited_ ? std::chrono::steady_clock::now()
                              + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(std::min(timeout_s, LONGEST_WAIT_S)))
                        : std::chrono::steady_clock::time_point::max())
    {
    }

    // Seconds left, at most 0 once it has passed.
    double left() const
    {
        if (!limited_)
            return NO_TIME_LIMIT;
        return std::chrono::duration<double>(end_ - std::chrono::steady_clock::now()).count();
    }

private:
    bool limited_;
    std::chrono::steady_clock::time_point end_;
};

// poll() until a descriptor is ready or timeout_s has passed, however often
// signals cut it short: above 0 when ready, 0 when the time ran out, -1 with
// errno set.
int poll_within(pollfd* fds, nfds_t count, double timeout_s)
{
    const Deadline deadline(timeout_s);
    int ready = 0;
    do {
        ready = ::poll(fds, count, poll_timeout_ms(deadline.left()));
    } while (ready < 0 && errno == EINTR);
    return ready;
}

int poll_one(int fd, short events, double timeout_s)
{
    pollfd pfd{fd, events, 0};
    return poll_within(&pfd, 1, timeout_s);
}

// The socket's own time-out for one direction (SO_RCVTIMEO, SO_SNDTIMEO);
// NO_TIME_LIMIT when it has none.
double own_timeout(int fd, int option)
{
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0 || (tv.tv_sec == 0 && tv.tv_usec == 0))
        return NO_TIME_LIMIT;
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// Runs call(flags), a socket call that waits for at most the socket's own
// time-out (option), so that signals cannot stretch that wait. Linux ends
// such a wait with EINTR even under SA_RESTART, and calling again would
// wait the whole time-out anew: after an interruption, poll() waits for
// what is left and the call is made again with MSG_DONTWAIT. A time-out
// fails with EAGAIN, as the socket's own does.
template <typename Call>
auto within_own_timeout(int fd, int option, short events, Call call) -> decltype(call(0))
{
    const auto started = std::chrono::steady_clock::now();
    auto result = call(0);
    if (result >= 0 || errno != EINTR)
        return result;
    const double limit = own_timeout(fd, option);
    if (std::isinf(limit)) {  // a wait without limit cannot be stretched
        do {
            result = call(0);
        } while (result < 0 && errno == EINTR);
        return result;
    }
    const Deadline deadline(limit - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    for (;;) {
        pollfd pfd{fd, events, 0};
        const int ready = poll_within(&pfd, 1, deadline.left());
        if (ready < 0)
            return decltype(result)(-1);
        if (ready > 0) {
            result = call(MSG_DONTWAIT);
            if (result >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return result;
        }
        if (has_run_out(deadline.left())) {
            errno = EAGAIN;
            return -1;
        }
    }
}

// How a connect that poll() reported done ended; errno-style result.
int connect_result(int fd)
{
    // A non-blocking connect leaves its outcome in SO_ERROR, since poll() also reports a failed
    // attempt as ready. Zero means connected; reading the option clears it.
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0)
        return errno;
    return so_error;
}

// A new socket whose connect to address has begun without waiting; -1 with
// *error when it could not begin, a refusal known at once included.
int begin_connect_to(const Address& address, SocketError* error)
{
    const int fd = open_descriptor(address.storage.ss_family, SOCK_STREAM, 0, error);
    if (fd < 0)
        return -1;
    const int flags = ::fcntl(fd, F_GETFL, 0);
    int rc = flags < 0 ? -1 : ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (rc == 0) {
        do {
            rc = ::connect(fd, address.sockaddr_ptr(), address.length);
        } while (rc != 0 && errno == EINTR);
    }
    if (rc != 0 && errno != EINPROGRESS) {
        set_error(error, errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Once poll() reported a connect begun by begin_connect_to done: 0 when it
// is up, with the descriptor blocking again, else errno-style result.
int finish_connect(int fd)
{
    if (const int failure = connect_result(fd); failure != 0)
        return failure;
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return errno;
    return 0;
}

// How long an attempt has before the next address is tried beside it.
constexpr double CONNECT_STAGGER_S = 0.25;

// Connects to the first of targets that answers. Attempts begin in their
// order, each once the one before has failed or CONNECT_STAGGER_S after it
// began, with the earlier ones still open (RFC 8305): an address that never
// answers neither hides the next nor holds it up for the whole bound. The
// first attempt up wins and the others are closed. Returns its descriptor,
// or -1 with *last_error: the last failure's, or ETIMEDOUT once the
// deadline passes with attempts under way or addresses untried.
int connect_first(const std::vector<Address>& targets, const Deadline& deadline, int* last_error)
{
    std::vector<pollfd> attempts;
    const auto close_attempts = [&attempts] {
        for (const pollfd& attempt : attempts)
            ::close(attempt.fd);
    };
    std::size_t next = 0;
    int latest = -1;  // the attempt begun last, while it is under way
    Deadline next_start(0.0);
    for (;;) {
        const bool more = next < targets.size();
        if (more && (latest < 0 || has_run_out(next_start.left()))) {
            if (has_run_out(deadline.left())) {
                *last_error = ETIMEDOUT;
                break;
            }
            SocketError error;
            latest = begin_connect_to(targets[next++], &error);
            if (latest < 0) {
                *last_error = error.code;
                continue;
            }
            attempts.push_back({latest, POLLOUT, 0});
            next_start = Deadline(CONNECT_STAGGER_S);
            continue;
        }
        if (attempts.empty())
            break;
        const double left = deadline.left();
        if (has_run_out(left)) {
            *last_error = ETIMEDOUT;
            break;
        }
        const int ready = poll_within(attempts.data(), nfds_t(attempts.size()),
                                      more ? std::min(left, next_start.left()) : left);
        if (ready < 0) {
            *last_error = errno;
            break;
        }
        for (auto attempt = attempts.begin(); attempt != attempts.end();) {
            if (attempt->revents == 0) {
                ++attempt;
                continue;
            }
            const int fd = attempt->fd;
            attempt = attempts.erase(attempt);
            if (const int result = finish_connect(fd); result != 0) {
                *last_error = result;
                ::close(fd);
                if (fd == latest)
                    latest = -1;
                continue;
            }
            close_attempts();
            return fd;
        }
    }
    close_attempts();
    return -1;
}

}  // namespace

// Shared by the caller and the lookup's thread; it holds nothing of Qt, so a
// thread that ends while the program is shutting down touches no Qt state.
struct NameLookup::Record {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int code = 0;             // getaddrinfo()'s result
    std::string failure;      // why the lookup could not start, if it could not
    std::vector<Address> addresses;
};

NameLookup::NameLookup(const QString& host, Family family) : record_(std::make_shared<Record>())
{
    const std::string name = host.toStdString();
    const int af = family == Family::IPv4 ? AF_INET : AF_UNSPEC;
    if (look_up(name.c_str(), af, AI_NUMERICHOST, &record_->addresses) == 0) {
        record_->done = true;
        return;
    }
    try {
        std::thread([record = record_, name, af] {
            std::vector<Address> found;
            const int code = look_up(name.c_str(), af, 0, &found);
            std::lock_guard guard(record->mutex);
            record->code = code;
            record->addresses = std::move(found);
            record->done = true;
            record->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        record_->code = EAI_SYSTEM;
        record_->failure = e.what();
        record_->done = true;
    }
}

bool NameLookup::wait(double timeout_s)
{
    std::unique_lock lock(record_->mutex);
    const auto ended = [this] { return record_->done; };
    if (has_run_out(timeout_s))
        return ended();
    if (std::isinf(timeout_s)) {
        record_->done_cv.wait(lock, ended);
        return true;
    }
    return record_->done_cv.wait_for(lock, std::chrono::duration<double>(std::min(timeout_s, LONGEST_WAIT_S)),
                                     ended);
}

bool NameLookup::failed(SocketError* error) const
{
    std::lock_guard guard(record_->mutex);
    if (!record_->failure.empty())
        set_error_text(error, record_->code, QString::fromStdString(record_->failure));
    else if (record_->code != 0)
        set_error_text(error, record_->code, QString::fromUtf8(::gai_strerror(record_->code)));
    return record_->code != 0;
}

QStringList NameLookup::addresses(SocketError* error) const
{
    if (failed(error))
        return {};
    std::lock_guard guard(record_->mutex);
    QStringList out;
    for (const Address& address : record_->addresses) {
        char text[NI_MAXHOST] = {};
        if (::getnameinfo(address.sockaddr_ptr(), address.length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        const QString numeric = QString::fromLatin1(text);
        if (!out.contains(numeric))
            out.append(numeric);
    }
    return out;
}

Socket::~Socket()
{
    close();
}

// The source is left at -1, the closed state, so that only one object ever closes the descriptor.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_)
{
    other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        // The descriptor held so far would leak if it were simply overwritten. The self-check
        // above keeps a self-assignment from closing its own socket.
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Socket Socket::open_udp4(SocketError* error)
{
    // On failure the descriptor is -1, so the result is a closed Socket and the error is already
    // filled in.
    return Socket(open_descriptor(AF_INET, SOCK_DGRAM, 0, error));
}

Socket Socket::open_tcp4(SocketError* error)
{
    return Socket(open_descriptor(AF_INET, SOCK_STREAM, 0, error));
}

Socket Socket::connect_tcp(const QString& host, int port, double timeout_s, SocketError* error)
{
    if (port < 0 || port > 65535) {
        set_error_text(error, EINVAL, QStringLiteral("port must be 0-65535."));
        return Socket();
    }
    if (has_run_out(timeout_s)) {
        set_error(error, ETIMEDOUT);
        return Socket();
    }
    const Deadline deadline(timeout_s);
    NameLookup lookup(host, NameLookup::Family::Any);
    // Starting the lookup's thread takes time of its own, which counts too.
    if (!lookup.wait(deadline.left())) {
        set_timeout_text(error, lookup_timeout_text(host, timeout_s));
        return Socket();
    }
    if (lookup.failed(error))
        return Socket();
    std::vector<Address> targets = lookup.record_->addresses;
    for (Address& target : targets) {
        if (target.storage.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&target.storage)->sin_port = htons(std::uint16_t(port));
        else if (target.storage.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&target.storage)->sin6_port = htons(std::uint16_t(port));
    }
    int last_error = EHOSTUNREACH;
    Socket socket(connect_first(targets, deadline, &last_error));
    if (!socket.is_open())
        set_error(error, last_error);
    return socket;
}

bool Socket::set_reuse_address(bool on, SocketError* error)
{
    return set_int_option(fd_, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0, error);
}

bool Socket::set_broadcast(bool on, SocketError* error)
{
    return set_int_option(fd_, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0, error);
}

bool Socket::set_no_delay(bool on, SocketError* error)
{
    // Turning this on disables Nagle's algorithm, so small writes go out at once instead of
    // waiting to be merged.
    return set_int_option(fd_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, error);
}

// Applies to later blocking receives, which then fail with timed_out set. Infinity removes the
// limit, and a value that has run out becomes one microsecond, because zero would mean waiting
// forever.
bool Socket::set_receive_timeout(double seconds, SocketError* error)
{
    const timeval tv = to_timeval(seconds);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return set_error(error, errno);
    return true;
}

bool Socket::set_send_timeout(double seconds, SocketError* error)
{
    const timeval tv = to_timeval(seconds);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return set_error(error, errno);
    return true;
}

bool Socket::set_receive_buffer(int bytes, SocketError* error)
{
    return set_int_option(fd_, SOL_SOCKET, SO_RCVBUF, bytes, error);
}

bool Socket::bind_ipv4(const QString& host, int port, SocketError* error)
{
    if (port < 0 || port > 65535)
        return set_error_text(error, EINVAL, QStringLiteral("port must be 0-65535."));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    if (host.isEmpty()) {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, host.toLatin1().constData(), &addr.sin_addr) != 1) {
        const QStringList resolved = resolve_ipv4(host, NO_TIME_LIMIT, error);
        if (resolved.isEmpty())
            return false;
        ::inet_pton(AF_INET, resolved.first().toLatin1().constData(), &addr.sin_addr);
    }
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return set_error(error, errno);
    return true;
}

int Socket::local_port(SocketError* error) const
{
    if (fd_ < 0) {
        set_error(error, EBADF);
        return 0;
    }
    // Large enough for either address family; the family found in it decides which structure to
    // read.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        set_error(error, errno);
        return 0;
    }
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    set_error(error, EAFNOSUPPORT);
    return 0;
}

std::int64_t Socket::receive_from(char* buffer, std::size_t capacity, Peer* peer, bool* truncated,
                                  SocketError* error)
{
    sockaddr_storage from{};
    iovec iov{buffer, capacity};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = within_own_timeout(fd_, SO_RCVTIMEO, POLLIN,
                                         [&](int flags) { return ::recvmsg(fd_, &msg, flags); });
    if (n < 0) {
        set_error(error, errno);
        return -1;
    }
    if (truncated)
        *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    if (peer) {
        char text[INET6_ADDRSTRLEN] = {};
        if (from.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            peer->port = ntohs(in->sin_port);
        } else if (from.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            peer->port = ntohs(in6->sin6_port);
        }
        peer->host = QString::fromLatin1(text);
    }
    return std::int64_t(n);
}

std::int64_t Socket::send_to(const char* data, std::size_t size, const QString& host, int port,
                             SocketError* error)
{
    if (port < 0 || port > 65535) {
        set_error_text(error, EINVAL, QStringLiteral("port must be 0-65535."));
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    if (::inet_pton(AF_INET, host.toLatin1().constData(), &addr.sin_addr) != 1) {
        set_error_text(error, EINVAL, QStringLiteral("Invalid IPv4 address: ") + host);
        return -1;
    }
    const ssize_t n = within_own_timeout(fd_, SO_SNDTIMEO, POLLOUT, [&](int flags) {
        return ::sendto(fd_, data, size, SEND_FLAGS | flags, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    });
    if (n < 0) {
        set_error(error, errno);
        return -1;
    }
    return std::int64_t(n);
}

bool Socket::send_all(const char* data, std::size_t size, SocketError* error)
{
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = within_own_timeout(fd_, SO_SNDTIMEO, POLLOUT, [&](int flags) {
            return ::send(fd_, data + sent, size - sent, SEND_FLAGS | flags);
        });
        if (n < 0)
            return set_error(error, errno);
        sent += std::size_t(n);
    }
    return true;
}

bool Socket::send_all_within(const char* data, std::size_t size, double timeout_s, SocketError* error)
{
    if (has_run_out(timeout_s))
        return set_error(error, ETIMEDOUT);
    const Deadline deadline(timeout_s);
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd_, data + sent, size - sent, SEND_FLAGS | MSG_DONTWAIT);
        if (n >= 0) {
            sent += std::size_t(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return set_error(error, errno);
        // Whole milliseconds left; NO_TIME_LIMIT leaves infinitely many.
        const double left_ms = std::floor(deadline.left() * 1000.0);
        if (left_ms <= 0)
            return set_error(error, ETIMEDOUT);
        // TCP reports writable only once a third of its buffer is free, while
        // a send takes any room there is: retry at short intervals.
        pollfd pfd{fd_, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, int(std::min(left_ms, 50.0)));
        if (ready < 0 && errno != EINTR)
            return set_error(error, errno);
    }
    return true;
}

std::int64_t Socket::receive(char* buffer, std::size_t capacity, SocketError* error)
{
    const ssize_t n = within_own_timeout(fd_, SO_RCVTIMEO, POLLIN,
                                         [&](int flags) { return ::recv(fd_, buffer, capacity, flags); });
    if (n < 0) {
        set_error(error, errno);
        return -1;
    }
    return std::int64_t(n);
}

bool Socket::listen(int backlog, SocketError* error)
{
    if (::listen(fd_, backlog) != 0)
        return set_error(error, errno);
    return true;
}

Socket Socket::accept(Peer* peer, SocketError* error)
{
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // accept() takes no MSG_DONTWAIT: once poll() has found a connection
    // waiting it returns at once, as long as no other thread accepts on the
    // same socket, which nothing here does.
    const int fd = within_own_timeout(fd_, SO_RCVTIMEO, POLLIN, [&](int) {
        len = sizeof from;
        return ::accept(fd_, reinterpret_cast<sockaddr*>(&from), &len);
    });
    if (fd < 0) {
        set_error(error, errno);
        return Socket();
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    prevent_sigpipe(fd);
    if (peer && from.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        peer->host = QString::fromLatin1(text);
        peer->port = ntohs(in->sin_port);
    }
    return Socket(fd);
}

// Lingering on with a time of zero makes a later close drop unsent data and reset the connection
// instead of ending it in the normal way. It has to be set before close().
bool Socket::set_abortive_close(SocketError* error)
{
    linger value{};
    value.l_onoff = 1;
    value.l_linger = 0;
    if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0)
        return set_error(error, errno);
    return true;
}

// Returns 1 when a receive would not block, 0 when the time ran out and -1 on failure. Ready does
// not promise data: an ended connection is ready too, and receive() then returns 0.
int Socket::wait_readable(double timeout_s, SocketError* error)
{
    if (has_run_out(timeout_s))
        return 0;
    const int ready = poll_one(fd_, POLLIN, timeout_s);
    if (ready < 0) {
        set_error(error, errno);
        return -1;
    }
    return ready > 0 ? 1 : 0;
}

// Ends traffic in both directions but keeps the descriptor, so its number cannot be reused before
// close().
void Socket::shutdown_both()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

bool Socket::close(SocketError* error)
{
    if (fd_ < 0)
        return true;
    const int fd = fd_;
    // Cleared before the system call, so the object counts as closed even if that call reports an
    // error. Closing again could hit a descriptor that another thread has just been given under
    // the same number.
    fd_ = -1;
    if (::close(fd) != 0)
        return set_error(error, errno);
    return true;
}

Socket Socket::begin_connect(const QString& address, int port, SocketError* error)
{
    if (port < 0 || port > 65535) {
        set_error_text(error, EINVAL, QStringLiteral("port must be 0-65535."));
        return Socket();
    }
    Address target;
    const QByteArray text = address.toLatin1();
    auto* in = reinterpret_cast<sockaddr_in*>(&target.storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&target.storage);
    if (::inet_pton(AF_INET, text.constData(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(std::uint16_t(port));
        target.length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, text.constData(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(std::uint16_t(port));
        target.length = sizeof(sockaddr_in6);
    } else {
        set_error_text(error, EINVAL, QStringLiteral("Invalid IP address: ") + address);
        return Socket();
    }
    return Socket(begin_connect_to(target, error));
}

int Socket::wait_connected(double timeout_s, SocketError* error)
{
    if (has_run_out(timeout_s))
        return 0;
    const int ready = poll_one(fd_, POLLOUT, timeout_s);
    if (ready < 0) {
        set_error(error, errno);
        return -1;
    }
    if (ready == 0)
        return 0;
    if (const int failure = finish_connect(fd_); failure != 0) {
        set_error(error, failure);
        return -1;
    }
    return 1;
}

QString lookup_timeout_text(const QString& host, double timeout_s)
{
    return QStringLiteral("could not resolve %1 within %2 s").arg(host, QString::number(timeout_s));
}

QStringList resolve_ipv4(const QString& host, double timeout_s, SocketError* error)
{
    NameLookup lookup(host, NameLookup::Family::IPv4);
    if (!lookup.wait(timeout_s)) {
        set_timeout_text(error, lookup_timeout_text(host, timeout_s));
        return {};
    }
    return lookup.addresses(error);
}

}  // namespace core::net
