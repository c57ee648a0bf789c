/*
 * Runs the client end of a line-based control connection. connect_to_server opens the socket,
 * starts a detached reader thread and sends the hello; the reader decodes each line, and the
 * outcome is emitted as a signal on the thread the session lives in. Link tells a reader whether
 * the session still exists, _lock guards which connection is current, and read failures, send
 * failures and end of stream all end in _disconnect. Reports carry the connection's serial and are
 * dropped once _known holds another, so late news of an old connection does not reach listeners.
 */
#include "client_app/session.h"

#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "app_paths.h"
#include "core/logging.h"
#include "core/os_socket.h"
#include "core/value_rules.h"

namespace client_app {

namespace {

auto& log = core::logging::Logger::get(QStringLiteral("client_app.session"));

using core::logging::Level;

core::logging::ErrorDetails os_error_details(const QString& text)
{
    return {QStringLiteral("OSError"), text};
}

QString failure_text(const core::net::SocketError& error)
{
    return error.timed_out ? QStringLiteral("timed out") : error.text;
}

// Splits the received bytes into lines, each at most MAX_LINE_BYTES long
// before its line feed.
class LineReader {
public:
    // End means the stream closed with no bytes left over. Failed covers read errors and overlong
    // lines, and fills in the failure text.
    enum class Result { Line, End, Failed };

    explicit LineReader(core::net::Socket& socket) : socket_(socket) {}

    // Blocks until a line, the end or a failure. The line keeps its line feed, except for a last
    // one that the peer left unterminated.
    Result read_line(QByteArray* line, QString* failure)
    {
        for (;;) {
            // The search resumes at scanned_, so a line arriving in many chunks is not searched
            // again from its start.
            const qsizetype end = buffer_.indexOf('\n', scanned_);
            if (end >= 0) {
                // The line feed is not counted, so a line of exactly MAX_LINE_BYTES passes.
                if (end - start_ > RemoteClientSession::MAX_LINE_BYTES)
                    return too_long(failure);
                *line = buffer_.mid(start_, end + 1 - start_);
                // With "ab\ncd\n" buffered, the first call finds end = 2 and moves both cursors to
                // 3; the next finds end = 5 without receiving.
                start_ = scanned_ = end + 1;
                return Result::Line;
            }
            scanned_ = buffer_.size();
            // Bounds the buffer against a peer that sends no line feed: it can exceed the limit by
            // at most one chunk.
            if (scanned_ - start_ > RemoteClientSession::MAX_LINE_BYTES)
                return too_long(failure);
            // Done just before receiving rather than for each line, so many lines from one chunk
            // cost a single shift.
            compact();

            core::net::SocketError error;
            const std::int64_t n = socket_.receive(chunk_, sizeof chunk_, &error);
            if (n < 0) {
                // A timeout is not a failure here; the partial line stays buffered and the read is
                // repeated.
                if (error.timed_out)
                    continue;
                *failure = error.text;
                return Result::Failed;
            }
            if (n == 0) {
                // Leftover bytes are handed out as a last line. The next call then finds nothing
                // buffered and returns End.
                if (start_ == buffer_.size())
                    return Result::End;
                *line = buffer_.mid(start_);
                start_ = scanned_ = buffer_.size();
                return Result::Line;
            }
            buffer_.append(chunk_, qsizetype(n));
        }
    }

private:
    Result too_long(QString* failure)
    {
        *failure = QStringLiteral("control line longer than %1 bytes").arg(RemoteClientSession::MAX_LINE_BYTES);
        return Result::Failed;
    }

    // Drops the bytes already handed out, keeping start_ <= scanned_ <= buffer size: start_ = 3
    // and scanned_ = 5 become 0 and 2.
    void compact()
    {
        if (start_ == 0)
            return;
        buffer_.remove(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }

    core::net::Socket& socket_;
    QByteArray buffer_;
    qsizetype start_ = 0;    // first byte not yet handed out
    qsizetype scanned_ = 0;  // searched for a line feed up to here
    char chunk_[64 * 1024];
};

}  // namespace

// One connection: its socket and flags, shared by the session and the
// connection's reader thread. The socket is closed when the last of them
// lets go, so a descriptor is never reused under a reader that still runs.
struct RemoteClientSession::Connection {
    explicit Connection(core::net::Socket s) : socket(std::move(s)) {}

    // Used for receiving, sending and shutdown without the session's lock, so a blocked read does
    // not hold up the getters.
    core::net::Socket socket;
    QString host;  // as connected to, trimmed
    // Counting from 1 leaves 0 free to mean "no connection" in _known and _disconnect.
    std::uint64_t serial = 0;  // which connection of the session, from 1

    // Guarded by the session's lock.
    bool reader_running = true;
    bool authenticated = false;

    // Guards reader_id and reader_done, through which _disconnect waits for a detached thread it
    // cannot join.
    std::mutex done_mutex;
    std::condition_variable done_cv;
    std::thread::id reader_id;  // set by the reader as it starts
    bool reader_done = false;
};

// Lets reader threads reach the session only while it exists.
struct RemoteClientSession::Link {
    // Readers hold it shared while they use the session; the destructor takes it exclusively and
    // so waits for a message being handled.
    std::shared_mutex mutex;
    RemoteClientSession* session = nullptr;
};

RemoteClientSession::RemoteClientSession(QObject* parent) : QObject(parent), _link(std::make_shared<Link>())
{
    _link->session = this;
}

RemoteClientSession::~RemoteClientSession()
{
    {
        // Comes before the teardown: from here on readers find null and leave without touching
        // members. It is released before _disconnect, because a reader needing the shared lock
        // could not finish while that waits for it.
        std::unique_lock guard(_link->mutex);
        _link->session = nullptr;
    }
    // Emits no signals, but still shuts the socket down and gives the reader time to end.
    _disconnect(nullptr, false);
}

// Call it on the session's own thread, since it reads and writes _known without a lock. An open
// connection counts as success, whatever host is asked for.
bool RemoteClientSession::connect_to_server(const QString& host, const core::Value& port, double timeout_s,
                                            const QString& password, const QString& operator_name)
{
    const QString target = core::trimmed(host);
    if (target.isEmpty()) {
        emit error(QStringLiteral("Server host is required."), QString());
        return false;
    }
    if (is_connected())
        return true;
    // A reader may have ended the last connection while its reports are still queued. Delivering
    // that end now lets listeners see the loss before the next connected_changed(true).
    _report_end_of_known();
    if (is_connected())  // a listener of that end connected already
        return true;

    QString failure;
    core::net::Socket socket;
    try {
        const std::int64_t port_number = core::to_integer(port);
        core::net::SocketError err;
        // Clamping keeps a bad port bad: 4294967376 would narrow to 80 as a 32-bit int but becomes
        // 65536, just outside the valid range.
        socket = core::net::Socket::connect_tcp(
            target, int(std::clamp<std::int64_t>(port_number, -1, 65536)), timeout_s, &err);
        // Without a receive limit the reader sleeps in its read until data comes or _disconnect
        // shuts the socket down.
        if (!socket.is_open()
            || !socket.set_no_delay(true, &err)
            || !socket.set_receive_timeout(core::net::NO_TIME_LIMIT, &err))
            failure = err.text;
    } catch (const core::InvalidValueError& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure.isEmpty()) {
        socket.close();
        emit error(QStringLiteral("Connect failed: ") + failure, QString());
        return false;
    }

    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->host = target;
    connection->serial = ++_last_serial;
    {
        // Installed before the reader starts, because the reader's _disconnect and the handling of
        // the hello acknowledgement compare against _connection.
        std::lock_guard guard(_lock);
        _connection = connection;
    }
    try {
        // The thread gets shared ownership of link and connection but no direct pointer to the
        // session, which may be destroyed first.
        std::thread(&RemoteClientSession::_reader_loop, _link, connection).detach();
    } catch (const std::system_error& e) {
        // Silent, because connected_changed(true) has not been emitted yet and there is nothing to
        // take back.
        _disconnect(connection, false);
        emit error(QStringLiteral("Connect failed: ") + QString::fromUtf8(e.what()), QString());
        return false;
    }
    // The reader's reports are queued to this thread, so none is checked against _known before it
    // is set here.
    _known = connection->serial;
    _known_authenticated = false;
    emit connected_changed(true);

    // The hello goes out first. If a listener disconnected during the signal above, both sends
    // find no connection and do nothing.
    _send(remote::make_hello_message("client", core::text_value(password), core::text_value(operator_name)));
    _send(remote::make_list_trackers_message());
    return true;
}

bool RemoteClientSession::is_connected() const
{
    std::lock_guard guard(_lock);
    return _connection != nullptr;
}

bool RemoteClientSession::is_authenticated() const
{
    std::lock_guard guard(_lock);
    return _connection && _connection->authenticated;
}

QString RemoteClientSession::server_host() const
{
    std::lock_guard guard(_lock);
    return _connection ? _connection->host : QString();
}

// Value from the last HELLO; a disconnect does not reset it.
std::int64_t RemoteClientSession::server_protocol_version() const
{
    std::lock_guard guard(_lock);
    return _server_protocol_version;
}

QString RemoteClientSession::server_app_version() const
{
    std::lock_guard guard(_lock);
    return _server_app_version;
}

// Like the other commands below, it is dropped silently without a connection; a failed send
// surfaces as an error signal followed by a disconnect.
void RemoteClientSession::select_tracker(const core::Value& tracker_name)
{
    _send(remote::make_select_tracker_message(tracker_name));
}

void RemoteClientSession::send_tracker_move(const core::Value& nx, const core::Value& ny)
{
    _send(remote::make_tracker_move_message(nx, ny));
}

void RemoteClientSession::send_tracker_rise(const core::Value& delta_dmx)
{
    _send(remote::make_tracker_rise_message(delta_dmx));
}

void RemoteClientSession::set_video_subscribe(const core::Value& udp_port, const core::Value& enabled,
                                              const core::Value& zone_id)
{
    _send(remote::make_video_subscribe_message(udp_port, enabled, zone_id));
}

void RemoteClientSession::_send(const core::Value& message)
{
    const QByteArray line = remote::encode_line(message);
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard guard(_lock);
        // The copy keeps the socket alive while sending outside the lock, so a send lasting up to
        // SEND_TIMEOUT_S does not block the getters.
        connection = _connection;
    }
    if (!connection)
        return;
    core::net::SocketError err;
    if (connection->socket.send_all_within(line.constData(), std::size_t(line.size()), SEND_TIMEOUT_S, &err))
        return;
    const QString text = failure_text(err);
    log.log_error(Level::Debug, os_error_details(text), QStringLiteral("_send failed: %s"), text);
    // Reported before the teardown: the loss report clears _known, after which this error would be
    // dropped.
    _report_error(connection->serial, QStringLiteral("Send failed: ") + text, QString());
    _disconnect(connection);
}

void RemoteClientSession::disconnect()
{
    _disconnect(nullptr);
}

// A null argument means whichever connection is current; otherwise nothing happens unless that
// very connection still is. It runs on the session's thread or on a reader.
void RemoteClientSession::_disconnect(const std::shared_ptr<Connection>& only, bool notify)
{
    std::shared_ptr<Connection> connection;
    bool was_authenticated = false;
    {
        std::lock_guard guard(_lock);
        // A call made while another teardown is under way returns at once instead of waiting for
        // it.
        if (_disconnecting || (only && _connection != only))
            return;
        _disconnecting = true;
        // The move leaves _connection null, so is_connected() turns false before the reader has
        // stopped.
        connection = std::move(_connection);
        if (connection) {
            was_authenticated = connection->authenticated;
            connection->reader_running = false;
            connection->authenticated = false;
        }
    }
    if (connection) {
        // Wakes a reader blocked in its read: it sees the end of the stream.
        connection->socket.shutdown_both();
        std::unique_lock done(connection->done_mutex);
        // A reader tearing down its own connection must not wait for itself. For others the wait
        // is bounded.
        if (connection->reader_id != std::this_thread::get_id())
            connection->done_cv.wait_for(done, READER_JOIN_WAIT, [&] { return connection->reader_done; });
    }
    const std::uint64_t serial = connection ? connection->serial : 0;
    // A reader still running past the wait keeps the socket until it ends.
    connection.reset();
    {
        std::lock_guard guard(_lock);
        _disconnecting = false;
    }
    if (!notify || serial == 0)
        return;
    // Authentication is withdrawn first, because _report_lost clears _known and a later report
    // would no longer match.
    if (was_authenticated)
        _report_authenticated(serial, false);
    _report_lost(serial);
}

// The serial is compared at delivery, not when queued: an error of connection 1 still waiting when
// connection 2 becomes known is discarded.
void RemoteClientSession::_report(std::uint64_t serial, std::function<void()> emission)
{
    const auto deliver = [this, serial, emission = std::move(emission)] {
        if (serial == _known)
            emission();
    };
    // On the session's thread listeners run before this returns, so callers must not hold _lock: a
    // handler calling is_connected() would deadlock.
    if (QThread::currentThread() == thread())
        deliver();
    else
        QMetaObject::invokeMethod(this, deliver, Qt::QueuedConnection);
}

void RemoteClientSession::_report_authenticated(std::uint64_t serial, bool authenticated)
{
    _report(serial, [this, authenticated] {
        _known_authenticated = authenticated;
        emit authenticated_changed(authenticated);
    });
}

void RemoteClientSession::_report_lost(std::uint64_t serial)
{
    _report(serial, [this] {
        // Cleared before the signal, so a handler may connect again at once and a second loss
        // report for the same serial finds no match.
        _known = 0;
        _known_authenticated = false;
        emit connected_changed(false);
    });
}

void RemoteClientSession::_report_error(std::uint64_t serial, const QString& message, const QString& code)
{
    _report(serial, [this, message, code] { emit error(message, code); });
}

// Announces the end of the connection listeners still believe in. Queued reports of that same end
// arrive later and are dropped, so it is not announced twice.
void RemoteClientSession::_report_end_of_known()
{
    // Each step is checked afresh: a listener may begin the next connection
    // from its handler.
    const std::uint64_t ending = _known;
    if (ending == 0)
        return;
    if (_known_authenticated)
        _report_authenticated(ending, false);
    _report_lost(ending);
}

void RemoteClientSession::_reader_loop(std::shared_ptr<Link> link, std::shared_ptr<Connection> connection)
{
    {
        // Recorded before any call that could reach _disconnect, which relies on it to recognise
        // the reader.
        std::lock_guard done(connection->done_mutex);
        connection->reader_id = std::this_thread::get_id();
    }
    // Whether this is still the session's connection.
    auto still_ours = [&](RemoteClientSession* session) {
        // The caller must hold link->mutex, or the session could vanish under this access.
        std::lock_guard guard(session->_lock);
        return connection->reader_running;
    };
    try {
        LineReader reader(connection->socket);
        for (;;) {
            {
                // Released again before the read; holding it there would make the destructor wait
                // for the server's next line.
                std::shared_lock life(link->mutex);
                if (!link->session || !still_ours(link->session))
                    break;
            }
            QByteArray line;
            QString failure;
            const LineReader::Result result = reader.read_line(&line, &failure);

            // Held until the message is handled, so the session cannot be destroyed halfway
            // through.
            std::shared_lock life(link->mutex);
            RemoteClientSession* session = link->session;
            if (!session)
                break;
            if (result == LineReader::Result::Failed) {
                log.log_error(Level::Debug, os_error_details(failure),
                              QStringLiteral("_reader_loop readline raised: %s"), failure);
                // A read that fails because _disconnect shut the socket down is no error to the
                // user, and is only logged.
                if (still_ours(session))
                    session->_report_error(connection->serial, QStringLiteral("Read failed: ") + failure, QString());
                session->_disconnect(connection);
                break;
            }
            if (result == LineReader::Result::End) {
                log.debug(QStringLiteral("_reader_loop: EOF from server (readline returned empty)"));
                session->_disconnect(connection);
                break;
            }
            // A line read just before a teardown belongs to a connection
            // that is over.
            if (!still_ours(session))
                break;
            const std::optional<core::Value> message = remote::decode_line(line);
            // A line that does not decode is skipped and the connection stays up.
            if (!message)
                continue;
            // An exception from one message, such as a protocol version that is no number, is
            // logged and the next line is read.
            try {
                session->_handle_message(connection, *message);
            } catch (const std::exception& e) {
                log.log_error(Level::Error, core::logging::details_of(e),
                              QStringLiteral("_handle_message raised: %s"), e.what());
            }
        }
    } catch (...) {
        // Whatever escaped (memory running out while a line is buffered)
        // ends the connection like a failed read.
        const core::logging::ErrorDetails details = core::logging::current_error_details();
        const QString text = details.message.isEmpty() ? details.kind : details.message;
        log.log_error(Level::Error, details, QStringLiteral("Control reader failed: %s"), text);
        // Unwinding has already released any lock taken inside the try block, so it can be taken
        // afresh here.
        std::shared_lock life(link->mutex);
        if (RemoteClientSession* session = link->session) {
            if (still_ours(session))
                session->_report_error(connection->serial, QStringLiteral("Read failed: ") + text, QString());
            session->_disconnect(connection);
        }
    }
    // Reached from each way out of the loop, and touches just the connection since the session may
    // be gone. Without it _disconnect would sit out its full wait.
    std::lock_guard done(connection->done_mutex);
    connection->reader_done = true;
    connection->done_cv.notify_all();
}

// Runs on the reader thread with the link held, so signals go through _report. Unknown kinds are
// ignored.
void RemoteClientSession::_handle_message(const std::shared_ptr<Connection>& connection, const core::Value& msg)
{
    // Keeps a missing key apart from an empty text, so each caller can choose its own default.
    const auto text_of = [&](const char* key) -> std::optional<QString> {
        if (!msg.contains(key))
            return std::nullopt;
        return core::text_form(msg.at(key));
    };
    const QString kind = core::lower_cased(core::trimmed(text_of("type").value_or(QString())));

    if (kind == QLatin1String(remote::MessageType::HELLO)) {
        const core::Value version = msg.value("protocol_version", core::Value());
        // A missing or null version counts as 0. The conversion may throw, and does so before
        // anything is stored.
        const std::int64_t protocol_version = core::truth_value(version) ? core::to_integer(version) : 0;
        {
            std::lock_guard guard(_lock);
            _server_protocol_version = protocol_version;
        }
        const QString app_version = core::text_form(core::or_empty(msg.value("app_version", core::Value())));
        {
            std::lock_guard guard(_lock);
            _server_app_version = app_version;
        }
        log.info(QStringLiteral("Server HELLO received, protocol_version=%d app_version=%s"), protocol_version,
                 app_version.isEmpty() ? QStringLiteral("?") : app_version);
        // A server that states no version is not compared. On a mismatch the error goes out before
        // the disconnect, so it still matches _known.
        if (!app_version.isEmpty() && !remote::app_versions_compatible(app_version, app_paths::APP_VERSION)) {
            _report_error(connection->serial, remote::version_mismatch_message(app_paths::APP_VERSION, app_version),
                          QString::fromLatin1(remote::ErrorCode::VERSION_MISMATCH));
            _disconnect(connection);
        }
    } else if (kind == QLatin1String(remote::MessageType::TRACKER_LIST)) {
        QStringList names;
        const core::Value trackers = msg.value("trackers", core::Value());
        // Anything but an array is reported as an empty list; blank and null entries are left out.
        if (trackers.is_array()) {
            for (const core::Value& item : trackers) {
                const QString name = core::trimmed(core::text_form(core::or_empty(item)));
                if (!name.isEmpty())
                    names.append(name);
            }
        }
        _report(connection->serial, [this, names] { emit trackers_received(names); });
    } else if (kind == QLatin1String(remote::MessageType::SERVER_STATE)) {
        // The message is captured by value, because delivery happens after this call has returned.
        _report(connection->serial, [this, msg] { emit server_state_received(msg); });
    } else if (kind == QLatin1String(remote::MessageType::ACK)) {
        const QString message = core::lower_cased(core::trimmed(text_of("message").value_or(QString())));
        // Acknowledgements of other commands carry no state for the session; the one for the hello
        // marks it authenticated.
        if (message != QLatin1String("hello"))
            return;
        bool first = false;
        {
            std::lock_guard guard(_lock);
            // Another thread may have torn the connection down since the reader's check. Testing
            // the flag too makes a repeated acknowledgement raise no second signal.
            if (_connection == connection && !connection->authenticated) {
                connection->authenticated = true;
                first = true;
            }
        }
        if (first)
            _report_authenticated(connection->serial, true);
    } else if (kind == QLatin1String(remote::MessageType::ERROR)) {
        // An error from the server is passed on without ending the connection; a missing code
        // becomes empty text.
        const QString message = text_of("message").value_or(QStringLiteral("Remote host error"));
        const QString code = core::text_form(core::or_empty(msg.value("code", core::Value())));
        _report_error(connection->serial, message, code);
    }
}

}  // namespace client_app
