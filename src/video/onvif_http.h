#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace video::onvif_http {

inline const QString LOGGER_NAME = QStringLiteral("video.onvif_http");

// Bounds of one request. Every wait is cut into short slices, so a caller
// whose thread is asked to stop gets control back at once instead of after
// the time-out.
struct Limits {
    std::chrono::milliseconds connect_timeout{4000};
    // The whole exchange, connecting included.
    std::chrono::milliseconds request_timeout{8000};
    // Whether a stop request of the calling QThread ends the request.
    bool interruptible = true;
};

struct Reply {
    int status = 0;
    QByteArray reason;
    QByteArray content_type;
    QByteArray body;
};

class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// POSTs body to http://host:port/target over a connection of its own, on
// the calling thread, and returns the reply whatever its status. Replies
// framed by Content-Length, chunked or ended by the close are read, up to
// 64 KiB of headers and 16 MiB of body. Throws HttpError with a text for
// the user when no reply can be had.
Reply post(const QString& host, std::int64_t port, const QByteArray& target, const QByteArray& content_type,
           const QByteArray& body, const Limits& limits = {});

}  // namespace video::onvif_http
