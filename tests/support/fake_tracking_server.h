#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/os_socket.h"
#include "core/value.h"
#include "support/video_sender.h"

namespace support {

// How the server answers a client's hello (after its own hello, when that
// is enabled).
enum class HelloReply {
    Ack,               // "ack" of the hello, or "auth_failed" for a wrong password
    AuthFailed,        // "error" with "auth_failed"
    VersionMismatch,   // "error" with "version_mismatch"
    ProtocolMismatch,  // "error" with "protocol_mismatch"
    Silent,            // nothing
};

struct ReceivedLine {
    int connection = 0;  // 1 for the first connection accepted
    QByteArray bytes;    // as received, line feed included
    std::chrono::steady_clock::time_point at;
};

// A tracking server for tests and trials: a real TCP listener on a
// 127.0.0.N address of its own at the control port, speaking the control
// protocol with the project's protocol module. It answers hellos and
// tracker-list requests as scripted, records every line it receives, sends
// whatever a test asks for, can drop, reset or stall a connection, and sends
// video from its own address or from one that plays a foreign host.
//
// Connections are served on threads of their own; the signals are emitted
// on the thread of the server object. Actions concern the latest connection.
class FakeTrackingServer : public QObject {
    Q_OBJECT

public:
    explicit FakeTrackingServer(QObject* parent = nullptr);
    ~FakeTrackingServer() override;

    // Listens on the first free 127.0.0.N address (N from 2 to 251, the
    // first tried derived from the process id) at CONTROL_PORT. The address
    // stays this server's until it is destroyed, across stop() and
    // restart(), also against servers of other processes.
    bool start();
    void stop();
    // After stop(): listens again at the same address, as a server that
    // went away and came back. False when that address is taken meanwhile.
    bool restart();
    bool is_listening() const;
    const QString& last_error() const { return last_error_; }
    // After stop(): a server at the same address that takes no connection.
    // It listens but never accepts, and fills its accept queue with
    // connections of its own, so that the system leaves the handshake of a
    // client's connect unanswered and the connect pending until the client
    // gives up. False, with last_error(), when this system cannot be made to
    // hold a connect so; stop() and restart() end it.
    bool hold_connects();

    QString host() const;
    int port() const;
    // A loopback address of this machine that is not the server's.
    QString foreign_host() const;

    // --- Script ------------------------------------------------------------
    // Empty: every password passes.
    void set_password(const QString& password);
    void set_hello_reply(HelloReply reply);
    // Whether the server closes the connection after refusing a hello.
    void set_drop_after_refusal(bool drop);
    // The server's own hello, sent before the answer to the client's.
    void set_server_hello(bool send, const core::Value& app_version, const core::Value& protocol_version);
    // Answers "list_trackers" with these names; unset, the request goes
    // unanswered.
    void set_trackers(const QStringList& trackers);

    // --- Record ------------------------------------------------------------
    int connection_count() const;
    bool is_client_connected() const;  // the latest connection has not ended
    QString client_host() const;       // of the latest connection
    QList<ReceivedLine> received() const;
    // The lines of one connection (0: of all), line feeds included.
    QList<QByteArray> lines(int connection = 0) const;
    // The lines that hold a JSON object, decoded.
    QList<core::Value> messages(int connection = 0) const;
    // The UDP port of the latest enabled video subscription of the latest
    // connection; 0 when there is none or it was withdrawn.
    int video_port() const;
    // Blocks until `count` lines have arrived in all, for callers without
    // an event loop; false on time-out.
    bool wait_for_lines(int count, int timeout_ms) const;

    // --- Actions on the latest connection -------------------------------------
    // False when there is no open connection or the write fails.
    bool send_line(const QByteArray& bytes);  // sent as it is
    bool send_message(const core::Value& message);
    bool send_server_hello();
    bool send_ack(const QString& message = QStringLiteral("hello"));
    bool send_error(const QString& code, const QString& message);
    bool send_tracker_list(const QStringList& trackers);
    // Ends the connection in order (the client reads the end of the stream).
    void drop();
    // Ends it with a reset: the client's next read or write fails.
    void reset();
    // The server no longer reads, so the client's writes back up.
    void stop_reading();
    void resume_reading();

    // --- Video ---------------------------------------------------------------
    VideoSender& video();          // from the server's own address
    VideoSender& foreign_video();  // from foreign_host()
    // One frame to the client's host at video_port().
    bool send_video_frame(std::uint32_t frame_id, const QByteArray& jpeg);

signals:
    void client_connected(int connection);
    void line_received(int connection, const QByteArray& line);
    void client_disconnected(int connection);

private:
    struct Connection;
    struct HeldConnects;
    struct Script {
        QString password;
        HelloReply hello_reply = HelloReply::Ack;
        bool drop_after_refusal = false;
        bool send_server_hello = true;
        core::Value server_app_version;
        core::Value server_protocol_version;
        std::optional<QStringList> trackers;
    };

    bool listen_on(const QString& host, core::net::SocketError* error);
    bool claim(const QString& host);
    void release_claim();
    void accept_loop();
    void serve(const std::shared_ptr<Connection>& connection);
    void answer(Connection& connection, const QByteArray& line);
    std::shared_ptr<Connection> latest() const;
    static bool write(Connection& connection, const QByteArray& bytes);
    core::Value server_hello_message() const;
    void post(std::function<void()> emission);

    QString host_;
    QString last_error_;
    // A lock file of the address, held while the address is this server's.
    int address_claim_ = -1;
    std::shared_ptr<core::net::Socket> listener_;
    std::thread accept_thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable lines_cv_;
    Script script_;
    std::vector<std::shared_ptr<Connection>> connections_;
    QList<ReceivedLine> received_;

    std::unique_ptr<HeldConnects> held_;

    std::unique_ptr<VideoSender> video_;
    std::unique_ptr<VideoSender> foreign_video_;
};

}  // namespace support
