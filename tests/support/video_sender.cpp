/*
 * Cuts JPEG files into numbered UDP datagrams and sends them from one IPv4 socket. A frame goes
 * through cut_frame, which builds the datagrams, and then through send_datagram one by one; a
 * failure leaves its text in last_error_. The cutting and picture-making functions are static, so
 * they work without a socket.
 */
#include "support/video_sender.h"

#include <QBuffer>
#include <QLinearGradient>
#include <QPainter>
#include <QRandomGenerator>
#include <algorithm>

namespace support {

namespace {

void append_be(QByteArray& out, std::uint32_t value, int bytes)
{
    // Highest byte first: 0x1234 in two bytes goes out as 0x12, 0x34. Bits above the requested
    // width are dropped.
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.append(char((value >> shift) & 0xff));
}

}  // namespace

VideoSender::VideoSender(const QString& source_host) : source_host_(source_host)
{
    core::net::SocketError error;
    socket_ = core::net::Socket::open_udp4(&error);
    // Port 0 takes a free port. A failed bind closes the socket, so that is_open() covers both
    // steps and the error text survives from whichever failed.
    if (socket_.is_open() && !socket_.bind_ipv4(source_host, 0, &error))
        socket_.close();
    if (!socket_.is_open())
        last_error_ = error.text;
}

QByteArray VideoSender::datagram(std::uint32_t frame_id, int chunk_idx, int chunks_total,
                                 const QByteArray& payload, const QByteArray& magic)
{
    QByteArray out;
    out.reserve(12 + payload.size());
    out.append(magic);
    append_be(out, frame_id, 4);
    append_be(out, std::uint32_t(chunk_idx), 2);
    append_be(out, std::uint32_t(chunks_total), 2);
    out.append(payload);
    return out;
}

QList<QByteArray> VideoSender::cut_frame(std::uint32_t frame_id, const QByteArray& jpeg, int chunk_size)
{
    // Rounds up: 5000 bytes in chunks of 2036 make 7035 / 2036 = 3 datagrams, the last with 928
    // bytes. An empty file still gives one datagram, with no payload. The chunk size must be above
    // zero.
    const int total = std::max<int>(1, int((jpeg.size() + chunk_size - 1) / chunk_size));
    QList<QByteArray> out;
    out.reserve(total);
    for (int i = 0; i < total; ++i)
        out.append(datagram(frame_id, i, total, jpeg.mid(qsizetype(i) * chunk_size, chunk_size)));
    return out;
}

QByteArray VideoSender::encode_jpeg(const QImage& image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", quality);
    return bytes;
}

QImage VideoSender::test_image(int width, int height, int seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    {
        // The inner block ends the painter before the grain below writes to the pixels directly.
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, width, height);
        // The two hues lie half a circle apart: seed 1 gives 37 and 217.
        gradient.setColorAt(0, QColor::fromHsv((seed * 37) % 360, 200, 230));
        gradient.setColorAt(1, QColor::fromHsv((seed * 37 + 180) % 360, 160, 60));
        painter.fillRect(image.rect(), gradient);
        // Seeded generators make the same seed give the same picture.
        QRandomGenerator shapes(quint32(seed) * 7919u + 1u);
        for (int i = 0; i < 24; ++i) {
            painter.setBrush(QColor::fromRgb(shapes.generate()));
            painter.setPen(Qt::NoPen);
            const int w = 20 + int(shapes.bounded(width / 4));
            const int h = 20 + int(shapes.bounded(height / 4));
            painter.drawEllipse(int(shapes.bounded(width)), int(shapes.bounded(height)), w, h);
        }
    }
    // Fine grain, as a camera picture has, so that the JPEG is not tiny.
    QRandomGenerator grain(quint32(seed) + 17u);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // One offset from -8 to 8 for the three channels changes brightness rather than hue;
            // the clamp keeps 250 + 8 at 255 instead of wrapping round.
            const int n = int(grain.bounded(17)) - 8;
            const QRgb p = line[x];
            line[x] = qRgb(std::clamp(qRed(p) + n, 0, 255), std::clamp(qGreen(p) + n, 0, 255),
                           std::clamp(qBlue(p) + n, 0, 255));
        }
    }
    return image;
}

bool VideoSender::send_datagram(const QByteArray& datagram, const QString& host, int port)
{
    core::net::SocketError error;
    if (socket_.send_to(datagram.constData(), std::size_t(datagram.size()), host, port, &error) < 0) {
        last_error_ = error.text;
        return false;
    }
    return true;
}

bool VideoSender::send_frame(std::uint32_t frame_id, const QByteArray& jpeg, const QString& host, int port,
                             int chunk_size)
{
    // Stops at the first failure; chunks sent before it are already on their way.
    for (const QByteArray& d : cut_frame(frame_id, jpeg, chunk_size)) {
        if (!send_datagram(d, host, port))
            return false;
    }
    return true;
}

}  // namespace support
