#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/os_socket.h"
#include "core/value.h"

class TstVideoReceiver;

namespace client_app {

// A video datagram: a 12-byte header of unsigned big-endian integers (magic
// "SVV1", 32-bit frame id, 16-bit chunk index, 16-bit chunk count) and one
// chunk of a JPEG file.
inline constexpr std::size_t VIDEO_HEADER_SIZE = 12;
inline constexpr std::size_t VIDEO_DATAGRAM_MAX = 2048;
inline constexpr char VIDEO_MAGIC[4] = {'S', 'V', 'V', '1'};

struct VideoChunkHeader {
    std::uint32_t frame_id = 0;
    std::uint16_t chunk_idx = 0;
    std::uint16_t chunks_total = 0;
};

// The header of a datagram that carries a usable chunk: none when it is
// shorter than the header, has another magic, a chunk count of 0, an index
// outside the count or an empty payload.
std::optional<VideoChunkHeader> parse_video_datagram(const char* data, std::size_t size);

// Joins the chunks of frames under reassembly. A sender can announce frames
// of up to 65535 chunks and never finish them, so the records are bounded:
// when either bound is passed, the record that was fed least recently gives
// way first. The byte bound counts what the chunks really hold, so tiny
// chunks cannot multiply it.
class VideoFrameAssembler {
public:
    static constexpr double EXPIRY_S = 0.5;
    static constexpr int MAX_PENDING_FRAMES = 16;
    static constexpr qsizetype MAX_PENDING_BYTES = qsizetype(32) * 1024 * 1024;
    // What a stored chunk holds besides its payload: its node in the frame's
    // map, its byte array's header and the allocator's own words (112 bytes
    // with 64-bit glibc), rounded up.
    static constexpr qsizetype CHUNK_BOOKKEEPING = 128;

    // Stores one chunk at the monotonic time now; returns the whole frame
    // when this chunk completes it.
    std::optional<QByteArray> store(std::uint32_t frame_id, int idx, int total, QByteArray payload,
                                    double now);
    // Drops every record whose latest chunk is more than EXPIRY_S old.
    void expire(double now);
    void clear();

    int pending_frames() const { return int(frames_.size()); }
    // Payload and bookkeeping of every stored chunk.
    qsizetype pending_bytes() const { return held_; }
    bool is_pending(std::uint32_t frame_id) const { return frames_.count(frame_id) != 0; }

private:
    struct PendingFrame {
        int total = 0;
        std::map<int, QByteArray> chunks;
        double ts = 0.0;
        std::uint64_t fed = 0;  // order of the latest chunk, for eviction
        qsizetype payload = 0;
        qsizetype held() const { return payload + qsizetype(chunks.size()) * CHUNK_BOOKKEEPING; }
    };
    void erase(std::unordered_map<std::uint32_t, PendingFrame>::iterator it);
    void enforce_bounds();

    std::unordered_map<std::uint32_t, PendingFrame> frames_;
    qsizetype held_ = 0;
    std::uint64_t feed_count_ = 0;
};

// Receives the server's video datagrams on one IPv4 UDP socket and a
// background thread, and hands every complete frame over as an image.
//
// Frames are decoded on the receive thread and wait there for the
// receiver's own thread, which emits them as it takes them in. At most
// MAX_WAITING_FRAMES wait at any time, and a frame completed while that many
// wait takes the oldest one's place: a busy GUI thread costs frames, not
// memory, and is shown the newest frames once it runs again. A frame posted
// through the event queue could not give way like that. On a thread without
// an event loop nothing can wait: every frame is emitted on the receive
// thread as it completes.
class UdpVideoReceiver : public QObject {
    Q_OBJECT

public:
    static constexpr int MAX_WAITING_FRAMES = 3;

    explicit UdpVideoReceiver(QObject* parent = nullptr);
    ~UdpVideoReceiver() override;

    // Binds host:port (empty host: every local address; port 0: any free
    // port) and accepts datagrams only from the IPv4 addresses of
    // server_host. Returns the bound port, or 0 on failure.
    int start(const QString& host = QStringLiteral("0.0.0.0"), const core::Value& port = 0,
              const QString& server_host = QString());
    void stop();
    int local_port() const;
    // True from a successful start until stop, unless the receive thread
    // has ended on its own.
    bool is_running() const;

signals:
    void frame_available(const QImage& image);
    void status_changed(const QString& text);

private:
    friend class ::TstVideoReceiver;

    // Everything one run owns. The receive thread holds it as long as it
    // lives, so a thread that outlasts stop() neither touches a later run's
    // socket nor a receiver that has been destroyed.
    struct Run {
        std::mutex mutex;
        std::shared_ptr<core::net::Socket> socket;  // none once the run is stopped
        QStringList server_addresses;
        bool keep_going = true;
        std::thread::id thread_id;

        // Frames are handed to the receiver while it is attached; detaching
        // waits for an emission in progress. Recursive, so that a listener
        // on the receive thread may stop the receiver.
        std::recursive_mutex owner_mutex;
        UdpVideoReceiver* owner = nullptr;
        // Decoded frames that the receiver's thread has not taken in yet,
        // oldest first, and whether a call to take them in is on its way.
        std::mutex waiting_mutex;
        std::deque<QImage> waiting;
        bool take_in_posted = false;

        std::atomic<bool> died{false};
        std::mutex done_mutex;
        std::condition_variable done_cv;
        bool done = false;

        void detach_owner()
        {
            std::lock_guard guard(owner_mutex);
            owner = nullptr;
        }
    };

    static void _run(const std::shared_ptr<Run>& run);
    static void _receive_loop(const std::shared_ptr<Run>& run);
    static void _hand_over(const std::shared_ptr<Run>& run, const QImage& image);
    static void _take_in_waiting(const std::shared_ptr<Run>& run);
    void end_run(bool* was_running);

    mutable std::mutex _lock;
    std::shared_ptr<Run> _current;  // socket, server addresses and thread of the current run
    bool _running = false;
};

}  // namespace client_app
