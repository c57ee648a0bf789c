#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>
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
    // The most a reply's body may hold; a larger one is refused as too large.
    qsizetype max_body_bytes = 16 * 1024 * 1024;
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
// 64 KiB of headers and the limits' body size. Throws HttpError with a text
// for the user when no reply can be had.
Reply post(const QString& host, std::int64_t port, const QByteArray& target, const QByteArray& content_type,
           const QByteArray& body, const Limits& limits = {});

namespace detail {

// Reads one reply from the bytes of a connection as they arrive: each head
// is searched and read once, then only the new bytes of the body or of the
// chunk stream are looked at, so the cost is linear in the reply's size.
// Throws HttpError for a reply that is not HTTP, unreadable or too large.
class ReplyReader {
public:
    explicit ReplyReader(qsizetype max_body_bytes = Limits().max_body_bytes) : max_body_bytes_(max_body_bytes) {}

    // The reply once these bytes complete it; bytes after it are ignored.
    std::optional<Reply> feed(const char* data, qsizetype size);
    // The peer has closed: the reply that this ends, or HttpError.
    Reply finish();

private:
    enum class Phase { Head, Length, Chunked, UntilClose, Done };
    enum class ChunkState { Size, Data, DataEnd, Trailer };

    std::optional<Reply> read_heads();
    std::optional<Reply> read_chunks();
    std::optional<Reply> finished();

    qsizetype max_body_bytes_;
    Phase phase_ = Phase::Head;
    ChunkState chunk_state_ = ChunkState::Size;
    bool received_any_ = false;
    // Bytes not yet taken: of the head, or of the chunk stream.
    QByteArray pending_;
    // How far the head has been searched for its blank line.
    qsizetype searched_ = 0;
    // What is left of the body's length or of the current chunk.
    qint64 left_ = 0;
    qsizetype trailer_bytes_ = 0;
    Reply reply_;
};

}  // namespace detail

}  // namespace video::onvif_http
