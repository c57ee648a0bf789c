#include "support/fake_tracking_server.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app_paths.h"
#include "core/value_rules.h"
#include "remote/protocol.h"

namespace support {

namespace {

constexpr int FIRST_N = 2;
constexpr int LAST_N = 251;
constexpr double POLL_S = 0.02;
constexpr double WRITE_LIMIT_S = 10.0;
// Generous: the waits end as soon as the system has done its part.
constexpr double HANDSHAKE_LIMIT_S = 5.0;
constexpr int HELD_BACKLOG = 1;
constexpr int MOST_FILLERS = 16;

// Shared by all servers of the process, so that two of them begin their search at different
// addresses.
std::atomic<int> servers_started{0};

core::Value map_of(std::initializer_list<std::pair<const char*, core::Value>> items)
{
    core::Value out = core::Value::object();
    for (const auto& [key, value] : items)
        out[key] = value;
    return out;
}

}  // namespace

// Held by shared pointer in the list, by its serving thread and by callers of latest(), so it
// stays valid after the connection ends. Where both locks are needed, state_mutex is taken first
// and write_mutex second; the opposite order could deadlock with the reset in serve().
struct FakeTrackingServer::Connection {
    // Set before the serving thread starts and not changed afterwards, so that thread reads it
    // without a lock.
    int id = 0;
    core::net::Peer peer;
    std::thread thread;

    // Writers (the test's thread, the automatic answers) take the write
    // lock; the serving thread closes the socket under it when it ends.
    std::mutex write_mutex;
    core::net::Socket socket;

    std::mutex state_mutex;
    std::condition_variable state_cv;
    bool paused = false;
    bool reset_requested = false;
    // Set once the socket is closed, which lets reset() return before the serving thread has fully
    // wound up.
    bool reset_done = false;
    bool stopping = false;
    // Set by the serving thread after its socket is closed, and never cleared.
    bool ended = false;
    int video_port = 0;  // of the latest "video_subscribe"
};

// A listener that never accepts, and the connections that fill its queue.
struct FakeTrackingServer::HeldConnects {
    int listener = -1;
    std::vector<core::net::Socket> fillers;

    HeldConnects() = default;
    HeldConnects(const HeldConnects&) = delete;
    HeldConnects& operator=(const HeldConnects&) = delete;
    ~HeldConnects()
    {
        if (listener >= 0)
            ::close(listener);
    }
};

// By default the server reports the project's own versions, so a mismatch has to be scripted.
FakeTrackingServer::FakeTrackingServer(QObject* parent) : QObject(parent)
{
    script_.server_app_version = core::text_value(app_paths::APP_VERSION);
    script_.server_protocol_version = remote::PROTOCOL_VERSION;
}

FakeTrackingServer::~FakeTrackingServer()
{
    stop();
    release_claim();
}

bool FakeTrackingServer::start()
{
    if (is_listening())
        return true;
    const int span = LAST_N - FIRST_N + 1;
    const int seed = int((QCoreApplication::applicationPid() * 7 + servers_started.fetch_add(1)) % span);
    release_claim();
    core::net::SocketError error;
    for (int k = 0; k < span; ++k) {
        const QString host = QStringLiteral("127.0.0.%1").arg(FIRST_N + (seed + k) % span);
        if (!claim(host))
            continue;
        if (listen_on(host, &error))
            return true;
        release_claim();
    }
    last_error_ = error.text.isEmpty() ? QStringLiteral("every address is taken") : error.text;
    return false;
}

// A test that stops its server and restarts it at the same address would
// otherwise find it taken, now and then, by a server that another test
// process started meanwhile.
bool FakeTrackingServer::claim(const QString& host)
{
    const QByteArray path = "/tmp/skelvardyn-test-server-" + host.toLatin1() + ".lock";
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true;  // nowhere to claim it: the listener alone decides
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    address_claim_ = fd;
    return true;
}

void FakeTrackingServer::release_claim()
{
    if (address_claim_ >= 0)
        ::close(address_claim_);
    address_claim_ = -1;
}

bool FakeTrackingServer::restart()
{
    if (is_listening())
        return true;
    held_.reset();
    core::net::SocketError error;
    if (!host_.isEmpty() && listen_on(host_, &error))
        return true;
    last_error_ = host_.isEmpty() ? QStringLiteral("never started") : error.text;
    return false;
}

bool FakeTrackingServer::listen_on(const QString& host, core::net::SocketError* error)
{
    core::net::Socket socket = core::net::Socket::open_tcp4(error);
    if (!socket.is_open())
        return false;
    // The reuse option must come before the bind to have effect; it lets restart() take the
    // address while old connections linger in TIME_WAIT.
    if (!socket.set_reuse_address(true, error) || !socket.bind_ipv4(host, remote::CONTROL_PORT, error)
        || !socket.listen(16, error))
        return false;
    host_ = host;
    listener_ = std::make_shared<core::net::Socket>(std::move(socket));
    // Cleared before the thread starts, or accept_loop() would return at once after an earlier
    // stop().
    stopping_ = false;
    accept_thread_ = std::thread(&FakeTrackingServer::accept_loop, this);
    return true;
}

void FakeTrackingServer::stop()
{
    held_.reset();
    if (!listener_)
        return;
    stopping_ = true;
    listener_->shutdown_both();
    if (accept_thread_.joinable())
        accept_thread_.join();
    listener_.reset();

    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard guard(mutex_);
        connections = connections_;
    }
    for (const auto& c : connections) {
        {
            std::lock_guard guard(c->state_mutex);
            c->stopping = true;
        }
        c->state_cv.notify_all();
        if (c->thread.joinable())
            c->thread.join();
    }
}

bool FakeTrackingServer::hold_connects()
{
    if (is_listening() || host_.isEmpty()) {
        last_error_ = QStringLiteral("hold_connects() comes after stop()");
        return false;
    }
    held_.reset();
#ifndef __linux__
    last_error_ = QStringLiteral("a full accept queue is known to hold connects pending only on Linux");
    return false;
#else
    // errno is read before anything else can change it.
    const auto failed = [this](const char* what) {
        const int code = errno;
        last_error_ = QLatin1String(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code));
        return false;
    };
    auto held = std::make_unique<HeldConnects>();
    held->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (held->listener < 0)
        return failed("socket");
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(remote::CONTROL_PORT));
    ::inet_pton(AF_INET, host_.toLatin1().constData(), &address.sin_addr);
    if (::setsockopt(held->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(held->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(held->listener, HELD_BACKLOG) != 0)
        return failed("listen");

    // The system's own count of the queue.
    unsigned queued = 0;
    unsigned backlog = 0;
    const auto read_queue = [&] {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(held->listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
            return false;
        queued = info.tcpi_unacked;
        backlog = info.tcpi_sacked;
        return true;
    };
    // Linux drops a SYN that finds the accept queue over its backlog,
    // whatever tcp_syncookies and tcp_abort_on_overflow say: those concern
    // handshakes that were answered. Each filler is waited for until the
    // queue holds it, so that none finds the queue still filling.
    for (;;) {
        if (!read_queue())
            return failed("reading the accept queue");
        if (queued > backlog)
            break;
        if (held->fillers.size() >= MOST_FILLERS) {
            last_error_ = QStringLiteral("the accept queue takes more connections than its backlog");
            return false;
        }
        core::net::SocketError error;
        core::net::Socket filler = core::net::Socket::begin_connect(host_, remote::CONTROL_PORT, &error);
        const int state = filler.is_open() ? filler.wait_connected(HANDSHAKE_LIMIT_S, &error) : -1;
        if (state != 1) {
            last_error_ = state == 0 ? QStringLiteral("a connect was held before the accept queue was full")
                                     : QStringLiteral("a connect to fill the accept queue failed: ") + error.text;
            return false;
        }
        held->fillers.push_back(std::move(filler));
        const unsigned before = queued;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(HANDSHAKE_LIMIT_S);
        while (read_queue() && queued == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (queued == before) {
            last_error_ = QStringLiteral("a connection that was made never reached the accept queue");
            return false;
        }
    }

    // A connect now must stay pending.
    core::net::SocketError error;
    core::net::Socket probe = core::net::Socket::begin_connect(host_, remote::CONTROL_PORT, &error);
    const int state = probe.is_open() ? probe.wait_connected(0.2, &error) : -1;
    if (state != 0) {
        last_error_ = state > 0 ? QStringLiteral("this system answers a connect that finds the accept queue full")
                                : QStringLiteral("this system refuses a connect that finds the accept queue full: ")
                                      + error.text;
        return false;
    }
    held_ = std::move(held);
    return true;
#endif
}

bool FakeTrackingServer::is_listening() const
{
    return listener_ != nullptr;
}

QString FakeTrackingServer::host() const
{
    return host_;
}

int FakeTrackingServer::port() const
{
    return remote::CONTROL_PORT;
}

QString FakeTrackingServer::foreign_host() const
{
    // 127.0.3.N is as much this machine as 127.0.0.N, but another sender.
    return host_.isEmpty() ? QStringLiteral("127.0.3.1") : QString(host_).replace(QStringLiteral("127.0.0."), QStringLiteral("127.0.3."));
}

// --- Script -----------------------------------------------------------------------

void FakeTrackingServer::set_password(const QString& password)
{
    // answer() copies the script under this lock, so a change counts from the next line it
    // handles, on open connections too.
    std::lock_guard guard(mutex_);
    script_.password = password;
}

void FakeTrackingServer::set_hello_reply(HelloReply reply)
{
    std::lock_guard guard(mutex_);
    script_.hello_reply = reply;
}

void FakeTrackingServer::set_drop_after_refusal(bool drop)
{
    std::lock_guard guard(mutex_);
    script_.drop_after_refusal = drop;
}

// The versions are values rather than strings, so a test can also send a number or null in their
// place.
void FakeTrackingServer::set_server_hello(bool send, const core::Value& app_version,
                                          const core::Value& protocol_version)
{
    std::lock_guard guard(mutex_);
    script_.send_server_hello = send;
    script_.server_app_version = app_version;
    script_.server_protocol_version = protocol_version;
}

void FakeTrackingServer::set_trackers(const QStringList& trackers)
{
    std::lock_guard guard(mutex_);
    // An empty list counts as set: the request is then answered with no names.
    script_.trackers = trackers;
}

// --- Record -----------------------------------------------------------------------

int FakeTrackingServer::connection_count() const
{
    std::lock_guard guard(mutex_);
    return int(connections_.size());
}

// A paused connection still counts as connected after the client has left, because its thread does
// not read and so cannot see the end.
bool FakeTrackingServer::is_client_connected() const
{
    const auto c = latest();
    if (!c)
        return false;
    std::lock_guard guard(c->state_mutex);
    return !c->ended;
}

QString FakeTrackingServer::client_host() const
{
    const auto c = latest();
    // The peer is filled in before the connection enters the list, so it needs no lock here.
    return c ? c->peer.host : QString();
}

QList<ReceivedLine> FakeTrackingServer::received() const
{
    std::lock_guard guard(mutex_);
    return received_;
}

// A last piece without a line feed, left when a connection ended, is among the lines too.
QList<QByteArray> FakeTrackingServer::lines(int connection) const
{
    QList<QByteArray> out;
    std::lock_guard guard(mutex_);
    for (const ReceivedLine& line : received_) {
        if (connection == 0 || line.connection == connection)
            out.append(line.bytes);
    }
    return out;
}

QList<core::Value> FakeTrackingServer::messages(int connection) const
{
    QList<core::Value> out;
    for (const QByteArray& line : lines(connection)) {
        if (auto message = remote::decode_line(line))
            out.append(std::move(*message));
    }
    return out;
}

int FakeTrackingServer::video_port() const
{
    const auto c = latest();
    if (!c)
        return 0;
    std::lock_guard guard(c->state_mutex);
    return c->video_port;
}

// Counts from the creation of the server and over all connections, so to wait for one more line
// pass the present number plus one. Lines already there satisfy it at once.
bool FakeTrackingServer::wait_for_lines(int count, int timeout_ms) const
{
    std::unique_lock lock(mutex_);
    return lines_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return received_.size() >= count; });
}

// --- Actions ----------------------------------------------------------------------

std::shared_ptr<FakeTrackingServer::Connection> FakeTrackingServer::latest() const
{
    std::lock_guard guard(mutex_);
    return connections_.empty() ? nullptr : connections_.back();
}

// One lock over the whole send keeps a test's message and an automatic answer from mixing within a
// line. The socket is checked under it because the serving thread may have closed it.
bool FakeTrackingServer::write(Connection& connection, const QByteArray& bytes)
{
    std::lock_guard guard(connection.write_mutex);
    if (!connection.socket.is_open())
        return false;
    // Bounded, so that a client that stops reading cannot hang the server.
    core::net::SocketError error;
    return connection.socket.send_all_within(bytes.constData(), std::size_t(bytes.size()), WRITE_LIMIT_S, &error);
}

bool FakeTrackingServer::send_line(const QByteArray& bytes)
{
    const auto c = latest();
    return c && write(*c, bytes);
}

bool FakeTrackingServer::send_message(const core::Value& message)
{
    return send_line(remote::encode_line(message));
}

// Returns the message instead of sending it, since answer() must write it to the connection that
// asked, which need not be the latest.
core::Value FakeTrackingServer::server_hello_message() const
{
    std::lock_guard guard(mutex_);
    return map_of({{"type", remote::MessageType::HELLO},
                   {"protocol_version", script_.server_protocol_version},
                   {"app_version", script_.server_app_version}});
}

bool FakeTrackingServer::send_server_hello()
{
    return send_message(server_hello_message());
}

bool FakeTrackingServer::send_ack(const QString& message)
{
    return send_message(map_of({{"type", remote::MessageType::ACK}, {"message", core::text_value(message)}}));
}

bool FakeTrackingServer::send_error(const QString& code, const QString& message)
{
    return send_message(map_of({{"type", remote::MessageType::ERROR},
                                {"code", core::text_value(code)},
                                {"message", core::text_value(message)}}));
}

bool FakeTrackingServer::send_tracker_list(const QStringList& trackers)
{
    core::Value names = core::Value::array();
    for (const QString& name : trackers)
        names.push_back(core::text_value(name));
    return send_message(map_of({{"type", remote::MessageType::TRACKER_LIST}, {"trackers", names}}));
}

// Shuts the stream down but leaves the close to the serving thread, whose read then ends.
void FakeTrackingServer::drop()
{
    if (const auto c = latest()) {
        std::lock_guard guard(c->write_mutex);
        c->socket.shutdown_both();
    }
}

void FakeTrackingServer::reset()
{
    const auto c = latest();
    if (!c)
        return;
    // The serving thread owns the reads, so it closes the socket; a close
    // here would wait for its read to return before the reset goes out.
    std::unique_lock lock(c->state_mutex);
    if (c->ended)
        return;
    c->reset_requested = true;
    c->state_cv.notify_all();
    // Returning only after the close means the caller can rely on the reset having been issued.
    // The check of ended covers a connection that finishes by itself before its thread sees the
    // request; the wait would otherwise never end.
    c->state_cv.wait(lock, [&] { return c->reset_done || c->ended; });
}

void FakeTrackingServer::stop_reading()
{
    if (const auto c = latest()) {
        std::lock_guard guard(c->state_mutex);
        // A read already under way still completes, so up to one more chunk may be recorded. No
        // wake-up is needed, as a reading thread checks the flag before its next read.
        c->paused = true;
    }
}

void FakeTrackingServer::resume_reading()
{
    if (const auto c = latest()) {
        {
            std::lock_guard guard(c->state_mutex);
            c->paused = false;
        }
        c->state_cv.notify_all();
    }
}

// --- Video ------------------------------------------------------------------------

VideoSender& FakeTrackingServer::video()
{
    // Made at the first use with the host known then and kept, so the server should be started
    // before the first call.
    if (!video_)
        video_ = std::make_unique<VideoSender>(host_.isEmpty() ? QStringLiteral("127.0.0.1") : host_);
    return *video_;
}

VideoSender& FakeTrackingServer::foreign_video()
{
    if (!foreign_video_)
        foreign_video_ = std::make_unique<VideoSender>(foreign_host());
    return *foreign_video_;
}

bool FakeTrackingServer::send_video_frame(std::uint32_t frame_id, const QByteArray& jpeg)
{
    const int port = video_port();
    const QString client = client_host();
    // Without a subscription the port is 0 and the chain stops before a sender is made.
    return port > 0 && !client.isEmpty() && video().send_frame(frame_id, jpeg, client, port);
}

// --- Serving ----------------------------------------------------------------------

void FakeTrackingServer::post(std::function<void()> emission)
{
    // Queued, so the signal is emitted on the server object's thread and only while that thread
    // runs its event loop. Slots can thus use that thread's data without locks.
    QMetaObject::invokeMethod(this, std::move(emission), Qt::QueuedConnection);
}

void FakeTrackingServer::accept_loop()
{
    while (!stopping_) {
        core::net::SocketError error;
        // The wait has a limit so that stopping_ is looked at again even when nobody connects.
        const int ready = listener_->wait_readable(POLL_S * 5, &error);
        if (stopping_ || ready < 0)
            return;
        if (ready == 0)
            continue;
        auto connection = std::make_shared<Connection>();
        connection->socket = listener_->accept(&connection->peer, &error);
        if (!connection->socket.is_open())
            continue;
        // Each line goes out at once, as the client's do: a line written
        // right after another would otherwise wait for the client's delayed
        // acknowledgement.
        connection->socket.set_no_delay(true, &error);
        {
            std::lock_guard guard(mutex_);
            connections_.push_back(connection);
            // The id is the size after the push, so connection 1 sits at index 0. Both happen
            // under one lock, which keeps number and place in step.
            connection->id = int(connections_.size());
        }
        const int id = connection->id;
        connection->thread = std::thread(&FakeTrackingServer::serve, this, connection);
        post([this, id] { emit client_connected(id); });
    }
}

void FakeTrackingServer::serve(const std::shared_ptr<Connection>& connection)
{
    Connection& c = *connection;
    QByteArray pending;
    char chunk[64 * 1024];
    for (;;) {
        {
            std::unique_lock lock(c.state_mutex);
            // This is where a thread rests while paused; stop and reset also wake it, so both work
            // on a stalled connection.
            c.state_cv.wait(lock, [&] { return !c.paused || c.stopping || c.reset_requested; });
            if (c.stopping)
                break;
            if (c.reset_requested) {
                std::lock_guard write_guard(c.write_mutex);
                // Must be set before the close: it makes the close send a reset instead of an
                // orderly end.
                c.socket.set_abortive_close(nullptr);
                c.socket.close();
                c.reset_done = true;
                break;
            }
        }
        core::net::SocketError error;
        const int ready = c.socket.wait_readable(POLL_S, &error);
        if (ready == 0)
            continue;
        const std::int64_t n = ready < 0 ? -1 : c.socket.receive(chunk, sizeof chunk, &error);
        // Zero is the client's orderly end and a negative count a failure; both lead to the same
        // winding up.
        if (n <= 0)
            break;
        // Chunks need not match lines. After "ab\ncd" the line "ab\n" is handled and "cd" waits; a
        // following "e\n" completes it to "cde\n".
        pending.append(chunk, qsizetype(n));
        qsizetype start = 0;
        for (qsizetype end; (end = pending.indexOf('\n', start)) >= 0; start = end + 1) {
            const QByteArray line = pending.mid(start, end + 1 - start);
            {
                // The line is recorded before it is answered, so a test that has seen the answer
                // finds the line in the record. The lock must be released before answer(), which
                // takes it again.
                std::lock_guard guard(mutex_);
                received_.append({c.id, line, std::chrono::steady_clock::now()});
            }
            lines_cv_.notify_all();
            post([this, id = c.id, line] { emit line_received(id, line); });
            answer(c, line);
        }
        // start is just past the last line feed, or 0 if there was none, in which case all is
        // kept.
        pending.remove(0, start);
    }
    // An unfinished last line is recorded, but neither signalled nor answered.
    if (!pending.isEmpty()) {
        std::lock_guard guard(mutex_);
        received_.append({c.id, pending, std::chrono::steady_clock::now()});
    }
    {
        std::lock_guard write_guard(c.write_mutex);
        c.socket.close();
    }
    {
        // Set after the close, so whoever sees ended knows that the socket is closed.
        std::lock_guard guard(c.state_mutex);
        c.ended = true;
    }
    // Releases a reset() that is still waiting.
    c.state_cv.notify_all();
    lines_cv_.notify_all();
    post([this, id = c.id] { emit client_disconnected(id); });
}

// Runs on the connection's serving thread, so while an answer is being written nothing more is
// read from that client.
void FakeTrackingServer::answer(Connection& c, const QByteArray& line)
{
    const std::optional<core::Value> message = remote::decode_line(line);
    if (!message)
        return;
    // Letter case and outer spaces do not matter: " List_Trackers " is answered like
    // "list_trackers".
    const QString type = core::lower_cased(core::trimmed(message->value("type", core::Value(""))));
    Script script;
    {
        std::lock_guard guard(mutex_);
        // Copied so that mutex_ is free during the writes, which can take seconds.
        script = script_;
    }
    if (type == QLatin1String(remote::MessageType::LIST_TRACKERS)) {
        if (!script.trackers)
            return;
        core::Value names = core::Value::array();
        for (const QString& name : *script.trackers)
            names.push_back(core::text_value(name));
        write(c, remote::encode_line(map_of({{"type", remote::MessageType::TRACKER_LIST}, {"trackers", names}})));
        return;
    }
    if (type == QLatin1String(remote::MessageType::VIDEO_SUBSCRIBE)) {
        const core::Value port = message->value("udp_port", core::Value(0));
        const bool enabled = core::truth_value(message->value("enabled", core::Value(false)));
        std::lock_guard guard(c.state_mutex);
        // A withdrawal, or a port that is not an integer, such as the text "5000", stores 0 and so
        // stops the video. No reply is sent.
        c.video_port = enabled && port.is_number_integer() ? int(port.get<std::int64_t>()) : 0;
        return;
    }
    if (type != QLatin1String(remote::MessageType::HELLO))
        return;

    // Goes out before any reply, even when the scripted reply is Silent.
    if (script.send_server_hello)
        write(c, remote::encode_line(server_hello_message()));
    const QString password = core::text_form(core::or_empty(message->value("password", core::Value(""))));
    HelloReply reply = script.hello_reply;
    // The password decides only when Ack is scripted; a scripted refusal or silence applies
    // whatever the client sent.
    if (reply == HelloReply::Ack && !script.password.isEmpty() && password != script.password)
        reply = HelloReply::AuthFailed;

    auto error = [](const char* code, const QString& text) {
        return remote::encode_line(map_of({{"type", remote::MessageType::ERROR},
                                           {"code", code},
                                           {"message", core::text_value(text)}}));
    };
    // Ack and Silent return and leave the connection open; the refusals break out to the common
    // drop below.
    switch (reply) {
    case HelloReply::Ack:
        write(c, remote::encode_line(map_of({{"type", remote::MessageType::ACK}, {"message", "hello"}})));
        return;
    case HelloReply::Silent:
        return;
    case HelloReply::AuthFailed:
        write(c, error(remote::ErrorCode::AUTH_FAILED, QStringLiteral("Invalid password")));
        break;
    case HelloReply::VersionMismatch:
        write(c, error(remote::ErrorCode::VERSION_MISMATCH,
                       remote::version_mismatch_message(
                           core::text_form(script.server_app_version),
                           core::text_form(core::or_empty(message->value("app_version", core::Value("")))))));
        break;
    case HelloReply::ProtocolMismatch:
        write(c, error(remote::ErrorCode::PROTOCOL_MISMATCH, QStringLiteral("Protocol version mismatch")));
        break;
    }
    // The error is written first, so it precedes the end of the stream. The shutdown also ends
    // this thread's next read, after which serve() closes the socket.
    if (script.drop_after_refusal) {
        std::lock_guard guard(c.write_mutex);
        c.socket.shutdown_both();
    }
}

}  // namespace support
