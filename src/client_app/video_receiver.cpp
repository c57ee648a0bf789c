/*
 * Receives relayed video over UDP and emits it as pictures. Each start() creates a Run with its
 * own socket and a detached thread, which drops datagrams from other hosts, joins chunks into JPEG
 * frames, decodes them and passes the pictures to the receiver's thread. The Run is shared by the
 * receiver, the thread and the posted calls, so a thread that outlives stop() works only on its
 * own Run. Stopping clears the run's flag first, then shuts the socket down, cuts the link to the
 * owner and waits for a bounded time.
 */
#include "client_app/video_receiver.h"

#include <QAbstractEventDispatcher>
#include <QBuffer>
#include <QImageReader>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "core/logging.h"
#include "core/os_socket.h"
#include "core/value_rules.h"

namespace client_app {

namespace {

auto& log = core::logging::Logger::get(QStringLiteral("client_app.video_receiver"));

constexpr double RECEIVE_TIMEOUT_S = 0.2;
constexpr int RECEIVE_BUFFER_BYTES = 1048576;
// start() runs on the GUI thread: a silent resolver may hold it no longer
// than a connect may.
constexpr double SERVER_LOOKUP_TIMEOUT_S = 2.0;
constexpr auto STOP_WAIT = std::chrono::milliseconds(500);

// Seconds on the steady clock, so that setting the system time neither expires pending frames nor
// keeps them alive.
double monotonic_now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: 00 00 01 02
// gives 258.
std::uint32_t read_be32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8)
           | std::uint32_t(p[3]);
}

std::uint16_t read_be16(const unsigned char* p)
{
    return std::uint16_t((p[0] << 8) | p[1]);
}

core::logging::ErrorDetails os_error_details(const core::net::SocketError& error)
{
    return {QStringLiteral("OSError"), error.text};
}

// Without an image plugin for JPEG every frame would vanish without a word.
void warn_once_without_jpeg_support()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const QList<QByteArray> formats = QImageReader::supportedImageFormats();
        if (!formats.contains(QByteArray("jpg")) && !formats.contains(QByteArray("jpeg")))
            log.warning(QStringLiteral("No JPEG image plugin is available; video frames cannot be decoded."));
    });
}

// Decodes JPEG frames into pictures that the listeners have let go of.
// A fresh 1080p picture is an 8 MB allocation that the system hands out
// page by page; reusing one spares that on every frame. A picture that
// anyone else still holds is never written to.
class FrameDecoder {
public:
    // The decoded picture, valid until the next call; null when the bytes
    // are no JPEG.
    const QImage* decode(const QByteArray& jpeg)
    {
        QImage* slot = nullptr;
        for (QImage& image : pool_) {
            // Detached means that the pool holds the only reference. A listener's or a queue's
            // copy of the picture shares its pixels and so keeps the slot out of use.
            if (image.isNull() || image.isDetached()) {
                slot = &image;
                break;
            }
        }
        // The last holder let go on another thread; its reads of the pixels
        // happen before the writes below.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!slot) {
            // Every picture is still held: let the oldest go to its holder.
            slot = &pool_[next_];
            *slot = QImage();
        }
        // This counts only when all four slots are held, because the search above starts at slot 0
        // each time. After slot 3 it wraps: (3 + 1) % 4 is 0.
        next_ = (std::size_t(slot - pool_.data()) + 1) % pool_.size();

        QBuffer buffer;
        buffer.setData(jpeg);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "JPG");
        // The reader can decode into the slot's existing pixels when size and format match, which
        // is the point of the pool. After a failure the slot is emptied, so a half-decoded picture
        // is not kept and the slot counts as free.
        if (!reader.read(slot) || slot->isNull()) {
            *slot = QImage();
            return nullptr;
        }
        return slot;
    }

private:
    std::array<QImage, 4> pool_;
    std::size_t next_ = 0;
};

}  // namespace

std::optional<VideoChunkHeader> parse_video_datagram(const char* data, std::size_t size)
{
    // The length is checked before any byte is read, since the fields below reach up to byte 11.
    if (size < VIDEO_HEADER_SIZE)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (std::memcmp(bytes, VIDEO_MAGIC, sizeof VIDEO_MAGIC) != 0)
        return std::nullopt;
    VideoChunkHeader header;
    header.frame_id = read_be32(bytes + 4);
    header.chunk_idx = read_be16(bytes + 8);
    header.chunks_total = read_be16(bytes + 10);
    // Indices run from 0 to chunks_total - 1, so a total of 3 admits 0, 1 and 2. The assembler
    // counts on this to tell when a frame is complete. A datagram with a header but no payload is
    // refused as well.
    if (header.chunks_total == 0 || header.chunk_idx >= header.chunks_total || size == VIDEO_HEADER_SIZE)
        return std::nullopt;
    return header;
}

// --- VideoFrameAssembler -------------------------------------------------------

std::optional<QByteArray> VideoFrameAssembler::store(std::uint32_t frame_id, int idx, int total,
                                                     QByteArray payload, double now)
{
    auto it = frames_.find(frame_id);
    // Chunks that disagree on the total cannot belong to one picture. What was gathered under this
    // id is dropped and gathering starts again with the present chunk.
    if (it != frames_.end() && it->second.total != total) {
        erase(it);
        it = frames_.end();
    }
    if (it == frames_.end()) {
        PendingFrame fresh;
        fresh.total = total;
        it = frames_.emplace(frame_id, std::move(fresh)).first;
    }
    PendingFrame& frame = it->second;
    const qsizetype before = frame.held();
    // A repeated index finds its old slot, and only the difference in size is added: 1200 bytes
    // replacing 1000 add 200. The total in held_ follows by the change in held() across the
    // update.
    const auto slot = frame.chunks.try_emplace(idx).first;
    frame.payload += payload.size() - slot->second.size();
    slot->second = std::move(payload);
    held_ += frame.held() - before;
    frame.ts = now;
    // Expiry goes by the time stamp, eviction by this counter, which still orders chunks that
    // arrive within one clock reading.
    frame.fed = ++feed_count_;

    // Keys are unique and below the total, so an equal count means that no chunk is missing. The
    // join takes the chunks in iteration order, which has to be index order.
    if (int(frame.chunks.size()) == frame.total) {
        QByteArray joined;
        joined.reserve(frame.payload);
        for (const auto& [index, chunk] : frame.chunks)
            joined.append(chunk);
        erase(it);
        return joined;
    }
    // Runs only for incomplete frames, so a frame is never evicted by the chunk that completes it.
    // The frame just fed is the last candidate, and goes only if it breaks the byte limit alone.
    enforce_bounds();
    return std::nullopt;
}

void VideoFrameAssembler::expire(double now)
{
    for (auto it = frames_.begin(); it != frames_.end();) {
        // The successor is taken first because erasing invalidates the iterator of the erased
        // entry, while those of the others stay valid.
        auto next = std::next(it);
        if (now - it->second.ts > EXPIRY_S)
            erase(it);
        it = next;
    }
}

void VideoFrameAssembler::clear()
{
    frames_.clear();
    held_ = 0;
}

// Single frames are removed through here so that held_ stays the sum over all pending frames. The
// subtraction comes first, as the entry is gone afterwards.
void VideoFrameAssembler::erase(std::unordered_map<std::uint32_t, PendingFrame>::iterator it)
{
    held_ -= it->second.held();
    frames_.erase(it);
}

void VideoFrameAssembler::enforce_bounds()
{
    while (!frames_.empty()
           && (int(frames_.size()) > MAX_PENDING_FRAMES || held_ > MAX_PENDING_BYTES)) {
        auto stalest = std::min_element(frames_.begin(), frames_.end(), [](const auto& a, const auto& b) {
            return a.second.fed < b.second.fed;
        });
        erase(stalest);
    }
}

// --- UdpVideoReceiver ----------------------------------------------------------

UdpVideoReceiver::UdpVideoReceiver(QObject* parent) : QObject(parent) {}

UdpVideoReceiver::~UdpVideoReceiver()
{
    // Ends the run without going through stop(), so that no status signal is emitted from a
    // half-destroyed object.
    bool was_running = false;
    end_run(&was_running);
}

int UdpVideoReceiver::start(const QString& host, const core::Value& port, const QString& server_host)
{
    // An earlier run is ended first, and its listeners hear that it stopped before anything about
    // the new one. The return value is the bound port, or 0 on failure.
    stop();

    QString bind_host = core::trimmed(host);
    if (bind_host.isEmpty())
        bind_host = QStringLiteral("0.0.0.0");

    std::int64_t port_number = 0;
    try {
        port_number = core::to_integer(port);
    } catch (const core::InvalidValueError& e) {
        log.log_error(core::logging::Level::Debug, core::logging::details_of(e),
                      QStringLiteral("Invalid port value %r; using 0"), port);
        port_number = 0;
    }
    // Port 0 lets the system choose a free port, which is why the real one is read back after the
    // bind.
    if (port_number < 0)
        port_number = 0;
    // Out of range stays out of range, so that the bind reports it.
    const int bind_port = int(std::min<std::int64_t>(port_number, 65536));

    // The receive loop accepts only senders on this list. With a blank or unresolved host it stays
    // empty, so the receiver starts but lets no datagram through.
    QStringList server_addresses;
    const QString server_name = core::trimmed(server_host);
    if (!server_name.isEmpty()) {
        core::net::SocketError error;
        server_addresses = core::net::resolve_ipv4(server_name, SERVER_LOOKUP_TIMEOUT_S, &error);
        if (server_addresses.isEmpty())
            log.warning(QStringLiteral("Video server host %r did not resolve (%s); no video will be accepted"),
                        core::text_value(server_name), error.text);
    }

    core::net::SocketError error;
    auto socket = std::make_shared<core::net::Socket>(core::net::Socket::open_udp4(&error));
    // The chain ends at the first step that fails, leaving that step's text in error. Address
    // reuse must be set before the bind to have an effect on it.
    const bool bound = socket->is_open() && socket->set_reuse_address(true, &error)
                       && socket->set_receive_buffer(RECEIVE_BUFFER_BYTES, &error)
                       && socket->bind_ipv4(bind_host, bind_port, &error)
                       && socket->set_receive_timeout(RECEIVE_TIMEOUT_S, &error);
    const int bound_port = bound ? socket->local_port() : 0;
    if (!bound || bound_port <= 0) {
        if (bound)
            error.text = QStringLiteral("the bound port could not be read");
        socket->close();
        emit status_changed(QStringLiteral("Video UDP bind failed: ") + error.text);
        return 0;
    }

    auto run = std::make_shared<Run>();
    run->socket = std::move(socket);
    run->server_addresses = std::move(server_addresses);
    run->owner = this;
    try {
        std::thread thread(&UdpVideoReceiver::_run, run);
        // The new thread needs this mutex before its first receive, so it cannot get there until
        // its id is stored. It is detached because a stop waits for the done flag with a limit,
        // which a join could not do.
        std::lock_guard guard(run->mutex);
        run->thread_id = thread.get_id();
        thread.detach();
    } catch (const std::system_error& e) {
        log.log_error(core::logging::Level::Warning, core::logging::details_of(e),
                      QStringLiteral("Video receive thread could not start: %s"), e.what());
        return 0;
    }
    {
        // The run is published only once its thread exists, so a stop never finds a run that has
        // no thread to wait for.
        std::lock_guard guard(_lock);
        _current = run;
        _running = true;
    }
    warn_once_without_jpeg_support();
    emit status_changed(QStringLiteral("Video relay listening on UDP ") + QString::number(bound_port));
    return bound_port;
}

void UdpVideoReceiver::end_run(bool* was_running)
{
    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(_lock);
        *was_running = _running;
        _running = false;
        // Moving the run out under the lock leaves it to one caller: a second stop at the same
        // time finds none and returns at once.
        run = std::move(_current);
    }
    if (!run)
        return;
    std::shared_ptr<core::net::Socket> socket;
    std::thread::id thread_id;
    {
        std::lock_guard guard(run->mutex);
        // Cleared before the socket is shut down, because the thread woken by that checks the flag
        // to tell a requested stop from a failure.
        run->keep_going = false;
        socket = std::move(run->socket);
        thread_id = run->thread_id;
    }
    // Wakes a receive that waits on the socket; the descriptor itself is
    // closed only when the receive thread no longer holds it.
    if (socket)
        socket->shutdown_both();
    socket.reset();
    // Done before the wait, so that a thread still decoding when the wait runs out finds no owner
    // to emit through.
    run->detach_owner();
    // A listener called directly on the receive thread may stop the receiver. Waiting there for
    // the thread's own end would only use up the whole time-out.
    if (thread_id != std::this_thread::get_id()) {
        std::unique_lock done_lock(run->done_mutex);
        run->done_cv.wait_for(done_lock, STOP_WAIT, [&] { return run->done; });
    }
}

void UdpVideoReceiver::stop()
{
    bool was_running = false;
    end_run(&was_running);
    // A stop without a running receiver is silent, so repeated calls emit the message once.
    if (was_running)
        emit status_changed(QStringLiteral("Video relay stopped."));
}

int UdpVideoReceiver::local_port() const
{
    // The run and then the socket are copied under their locks and queried outside them. The copy
    // keeps the socket object alive if a stop comes in between.
    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(_lock);
        run = _current;
    }
    if (!run)
        return 0;
    std::shared_ptr<core::net::Socket> socket;
    {
        std::lock_guard guard(run->mutex);
        socket = run->socket;
    }
    core::net::SocketError error;
    int port = 0;
    if (socket)
        port = socket->local_port(&error);
    else
        error.text = QStringLiteral("the socket was closed");  // by a stop on another thread
    if (port == 0)
        log.log_error(core::logging::Level::Debug, os_error_details(error), QStringLiteral("Failed to get local port"));
    return port;
}

bool UdpVideoReceiver::is_running() const
{
    std::lock_guard guard(_lock);
    // A run whose thread died stays current until the next stop, so its died flag has to be asked
    // too.
    return _running && _current && !_current->died.load();
}

void UdpVideoReceiver::_run(const std::shared_ptr<Run>& run)
{
    bool stopped = false;
    try {
        _receive_loop(run);
        std::lock_guard guard(run->mutex);
        // The loop also returns on a socket error, with keep_going still true. That case and any
        // exception leave stopped false and mark the run as died.
        stopped = !run->keep_going;
    } catch (const std::exception& e) {
        log.log_error(core::logging::Level::Warning, core::logging::details_of(e),
                      QStringLiteral("Video receive thread failed: %s"), e.what());
    } catch (...) {
        log.warning(QStringLiteral("Video receive thread failed"));
    }
    if (!stopped) {
        run->died = true;
        log.warning(QStringLiteral("Video receive thread ended; no further frames will arrive"));
    }
    // The flag is set under the mutex that the waiting stop uses, so the wake-up cannot slip in
    // between its test and its sleep.
    std::lock_guard done_lock(run->done_mutex);
    run->done = true;
    run->done_cv.notify_all();
}

void UdpVideoReceiver::_hand_over(const std::shared_ptr<Run>& run, const QImage& image)
{
    // Held to the end of the call, so that the owner stays the same between the test and its use.
    std::lock_guard guard(run->owner_mutex);
    UdpVideoReceiver* owner = run->owner;
    if (!owner)
        return;
    // A thread without an event loop takes no queued call: nothing can
    // wait for it, and a call posted to it would never run.
    if (!QAbstractEventDispatcher::instance(owner->thread())) {
        emit owner->frame_available(image);
        return;
    }
    QImage given_way;  // released outside the lock
    bool post = false;
    {
        std::lock_guard waiting_guard(run->waiting_mutex);
        // When the listeners' thread falls behind, the oldest waiting picture gives way to the
        // newest, which bounds both memory and delay.
        if (run->waiting.size() >= std::size_t(MAX_WAITING_FRAMES)) {
            given_way = std::move(run->waiting.front());
            run->waiting.pop_front();
        }
        run->waiting.push_back(image);
        // Only the first picture after a take-in posts a call. If three arrive while the
        // receiver's thread is busy, one posted call delivers them all, provided the queue has
        // room for three.
        post = !std::exchange(run->take_in_posted, true);
    }
    if (post)
        QMetaObject::invokeMethod(owner, [run] { _take_in_waiting(run); }, Qt::QueuedConnection);
}

void UdpVideoReceiver::_take_in_waiting(const std::shared_ptr<Run>& run)
{
    std::deque<QImage> frames;
    {
        std::lock_guard guard(run->waiting_mutex);
        // The queue is emptied and the flag cleared under one lock, so a picture that comes later
        // posts a call of its own and none is left lying.
        frames.swap(run->waiting);
        run->take_in_posted = false;
    }
    for (const QImage& frame : frames) {
        UdpVideoReceiver* owner = nullptr;
        {
            // The owner is looked up anew for each picture, and the lock is released before the
            // emission so that a listener can call stop().
            std::lock_guard guard(run->owner_mutex);
            owner = run->owner;
        }
        // A listener may have stopped or restarted the receiver meanwhile.
        if (!owner)
            return;
        emit owner->frame_available(frame);
    }
}

void UdpVideoReceiver::_receive_loop(const std::shared_ptr<Run>& run_ptr)
{
    Run& run = *run_ptr;
    VideoFrameAssembler assembler;
    FrameDecoder decoder;
    char buffer[VIDEO_DATAGRAM_MAX];
    for (;;) {
        std::shared_ptr<core::net::Socket> socket;
        QStringList server_addresses;
        {
            std::lock_guard guard(run.mutex);
            if (!run.keep_going || !run.socket)
                return;
            // This copy keeps the socket alive through a receive even when a stop takes the run's
            // own reference meanwhile.
            socket = run.socket;
            server_addresses = run.server_addresses;
        }

        core::net::Peer peer;
        bool truncated = false;
        core::net::SocketError error;
        const std::int64_t size = socket->receive_from(buffer, sizeof buffer, &peer, &truncated, &error);
        if (size < 0) {
            // A time-out is the regular way round the loop: it lets the thread notice a stop and
            // drop stale frames while nothing arrives. Any other error ends the thread, and is
            // logged only if no stop was asked for.
            if (!error.timed_out) {
                std::lock_guard guard(run.mutex);
                if (run.keep_going)
                    log.log_error(core::logging::Level::Debug, os_error_details(error),
                                  QStringLiteral("Video receive failed: %s"), error.text);
                return;
            }
            assembler.expire(monotonic_now());
            continue;
        }
        // A datagram cut short would put a damaged chunk into a frame. The sender is compared by
        // its address text, without its port.
        if (truncated || !server_addresses.contains(peer.host))
            continue;
        const auto header = parse_video_datagram(buffer, std::size_t(size));
        if (!header)
            continue;

        // One frame that cannot be stored or decoded (memory) costs that
        // frame, not the video.
        try {
            const double now = monotonic_now();
            std::optional<QByteArray> frame = assembler.store(
                header->frame_id, header->chunk_idx, header->chunks_total,
                QByteArray(buffer + VIDEO_HEADER_SIZE, qsizetype(size) - qsizetype(VIDEO_HEADER_SIZE)), now);
            if (frame) {
                // The pointer is good only until the next decode, but the hand-over stores a
                // QImage that shares the pixels, and that keeps the slot from being reused.
                if (const QImage* image = decoder.decode(*frame))
                    _hand_over(run_ptr, *image);
            }
            // Needed here too, since under steady traffic the receive may never time out. The
            // clock is read again because decoding takes time.
            assembler.expire(monotonic_now());
        } catch (const std::exception& e) {
            log.log_error(core::logging::Level::Debug, core::logging::details_of(e),
                          QStringLiteral("Unexpected error in video recv loop"));
        }
    }
}

}  // namespace client_app
