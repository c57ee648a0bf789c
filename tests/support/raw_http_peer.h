/*
 * Runs a small blocking server on a thread of its own, so a test can exchange raw bytes with a
 * client without an event loop. The constructor opens the listener and starts the thread, which
 * takes connections one after another, and the destructor stops it through a flag that the short
 * waits keep checking. The reply is shared with the test's thread under a mutex.
 */
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/os_socket.h"

namespace support {

// A peer on 127.0.0.1 that answers every request, read up to the end of its
// SOAP envelope, with the same bytes sent at once, then closes the
// connection, or keeps it open when told to.
class RawHttpPeer {
public:
    explicit RawHttpPeer(QByteArray reply = QByteArray(), bool keep_open = false)
        : reply_(std::move(reply)), keep_open_(keep_open)
    {
        core::net::SocketError error;
        listener_ = core::net::Socket::open_tcp4(&error);
        listener_.bind_ipv4(QStringLiteral("127.0.0.1"), 0, &error);
        listener_.listen(4, &error);
        port_ = listener_.local_port();
        // Started last, so the thread finds the listener and port ready; clients may connect as
        // soon as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHttpPeer()
    {
        // Set before joining, or the join would wait on a loop that never ends.
        done_ = true;
        thread_.join();
    }
    // The thread holds this object's address, so it must not be copied.
    RawHttpPeer(const RawHttpPeer&) = delete;
    RawHttpPeer& operator=(const RawHttpPeer&) = delete;

    int port() const { return port_; }
    void set_reply(QByteArray reply)
    {
        std::lock_guard guard(mutex_);
        reply_ = std::move(reply);
    }

private:
    void serve()
    {
        core::net::SocketError error;
        // Owned by the loop, so these connections last until the thread ends.
        std::vector<core::net::Socket> kept_open;
        while (!done_) {
            if (listener_.wait_readable(0.02, &error) != 1)
                continue;
            core::net::Socket peer = listener_.accept(nullptr, &error);
            QByteArray request;
            char buffer[4096];
            while (!done_ && !request.contains("</s:Envelope>")) {
                if (peer.wait_readable(0.02, &error) != 1)
                    continue;
                const std::int64_t n = peer.receive(buffer, sizeof buffer, &error);
                if (n <= 0)
                    break;
                request.append(buffer, qsizetype(n));
            }
            // Held while sending, so set_reply() waits and a reply is never swapped halfway.
            std::lock_guard guard(mutex_);
            peer.send_all(reply_.constData(), std::size_t(reply_.size()), &error);
            if (keep_open_)
                kept_open.push_back(std::move(peer));
        }
    }

    std::mutex mutex_;
    QByteArray reply_;
    bool keep_open_;
    core::net::Socket listener_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false};
};

}  // namespace support
