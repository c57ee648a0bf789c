#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/value.h"
#include "remote/protocol.h"

namespace client_app {

// The client's control channel to one tracking server: one TCP connection
// at a time, written on the caller's (GUI) thread and read by a reader
// thread of its own. Signals emitted on the caller's thread reach listeners
// there directly; what the reader thread reports arrives queued, in order,
// and is emitted on the session's thread.
//
// Each connection's socket, flags and reader thread live in one shared
// object, so a reader that outlives its connection can neither read the
// next connection's stream nor tear it down. Once listeners have been told
// that a connection ended, nothing more of it reaches them.
class RemoteClientSession : public QObject {
    Q_OBJECT

public:
    // Bounds on what a peer can do to the client: a line longer than this
    // ends the connection instead of filling memory, and a write that the
    // peer does not take up within the time-out fails instead of freezing
    // the GUI thread.
    static constexpr qsizetype MAX_LINE_BYTES = qsizetype(8) * 1024 * 1024;
    static constexpr double SEND_TIMEOUT_S = 2.0;
    // How long a teardown on another thread waits for the reader to end.
    static constexpr std::chrono::milliseconds READER_JOIN_WAIT{400};

    explicit RemoteClientSession(QObject* parent = nullptr);
    ~RemoteClientSession() override;

    // True once the connection is up (or was already up); authentication
    // follows on the reader thread.
    bool connect_to_server(const QString& host, const core::Value& port = remote::CONTROL_PORT,
                           double timeout_s = 2.0, const QString& password = QString(),
                           const QString& operator_name = QString());
    // Tears the connection down; from any thread, any number of times.
    void disconnect();
    bool is_connected() const;
    bool is_authenticated() const;
    // The host of the current connection as it was connected to (trimmed);
    // empty while none is up. The video relay accepts datagrams from it only.
    QString server_host() const;

    // The senders write nothing while disconnected. A value that the
    // message builder cannot convert throws core::InvalidValueError.
    void select_tracker(const core::Value& tracker_name);
    void send_tracker_move(const core::Value& nx, const core::Value& ny);
    void send_tracker_rise(const core::Value& delta_dmx);
    void set_video_subscribe(const core::Value& udp_port, const core::Value& enabled = true,
                             const core::Value& zone_id = "");

    // From the last server hello received, on any connection.
    std::int64_t server_protocol_version() const;
    QString server_app_version() const;

signals:
    void connected_changed(bool connected);
    void authenticated_changed(bool authenticated);
    void trackers_received(const QStringList& trackers);
    void server_state_received(const core::Value& state);
    // The code is empty for the session's own failures.
    void error(const QString& message, const QString& code);

private:
    struct Connection;
    struct Link;

    void _send(const core::Value& message);
    static void _reader_loop(std::shared_ptr<Link> link, std::shared_ptr<Connection> connection);
    void _handle_message(const std::shared_ptr<Connection>& connection, const core::Value& msg);
    // Tears down `only` when it is still the current connection, or the
    // current one when `only` is null.
    void _disconnect(const std::shared_ptr<Connection>& only, bool notify = true);

    // Emits for connection `serial`: at once on the session's thread, queued
    // to it from any other; dropped there once listeners know it ended.
    void _report(std::uint64_t serial, std::function<void()> emission);
    void _report_authenticated(std::uint64_t serial, bool authenticated);
    void _report_lost(std::uint64_t serial);
    void _report_error(std::uint64_t serial, const QString& message, const QString& code);
    // Tells listeners that the connection they know of has ended, when its
    // own report of that is still on its way.
    void _report_end_of_known();

    mutable std::mutex _lock;
    std::shared_ptr<Connection> _connection;
    bool _disconnecting = false;
    std::int64_t _server_protocol_version = 0;
    QString _server_app_version;
    std::shared_ptr<Link> _link;

    // The session's thread only: the connection that listeners know is up
    // (0: none), and whether they know it is authenticated.
    std::uint64_t _last_serial = 0;
    std::uint64_t _known = 0;
    bool _known_authenticated = false;
};

}  // namespace client_app
