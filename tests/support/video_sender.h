#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <cstdint>

#include "core/os_socket.h"

namespace support {

// Sends video the way the tracking server does: each JPEG frame cut into
// UDP datagrams of a 12-byte header (magic "SVV1", 32-bit frame id, 16-bit
// chunk index, 16-bit chunk count, big-endian) and one chunk of the file.
class VideoSender {
public:
    static constexpr int MAX_PAYLOAD = 2036;

    // Sends from source_host, a numeric IPv4 address of this machine.
    explicit VideoSender(const QString& source_host = QStringLiteral("127.0.0.1"));

    bool is_open() const { return socket_.is_open(); }
    const QString& source_host() const { return source_host_; }
    const QString& last_error() const { return last_error_; }

    // One datagram of the wire format; the magic is a parameter so that
    // tests can send wrong ones.
    static QByteArray datagram(std::uint32_t frame_id, int chunk_idx, int chunks_total,
                               const QByteArray& payload, const QByteArray& magic = "SVV1");
    // The datagrams of one frame, chunk 0 first.
    static QList<QByteArray> cut_frame(std::uint32_t frame_id, const QByteArray& jpeg,
                                       int chunk_size = MAX_PAYLOAD);
    static QByteArray encode_jpeg(const QImage& image, int quality = 75);
    // A picture with gradients, shapes and noise, different for each seed,
    // so that its JPEG has a realistic size.
    static QImage test_image(int width, int height, int seed);

    bool send_datagram(const QByteArray& datagram, const QString& host, int port);
    bool send_frame(std::uint32_t frame_id, const QByteArray& jpeg, const QString& host, int port,
                    int chunk_size = MAX_PAYLOAD);

private:
    core::net::Socket socket_;
    QString source_host_;
    QString last_error_;
};

}  // namespace support
