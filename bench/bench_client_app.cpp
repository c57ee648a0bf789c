// The client's network road against plain baselines measured in the same
// run: video reception against plain JPEG decoding of the same bytes, a drag
// update from the sender call (and from the canvas bridge's slot) to the line
// read by the server, a frame through the canvas bridge's relay to the
// video surface, and the canvas bridge's tracker model built from a server
// state against the parse of its line.
//
// Run by hand: build/bin/bench_client_app

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "client_app/session.h"
#include "client_app/video_receiver.h"
#include "core/os_socket.h"
#include "remote/protocol.h"
#include "support/fake_tracking_server.h"
#include "support/server_states.h"
#include "support/video_sender.h"
#include "ui/qml_shell/client_canvas_bridge.h"

namespace {

using bench::Clock;
using bench::ms_between;
using bench::percentile;
using bench::spin_until;
using client_app::UdpVideoReceiver;
using support::VideoSender;

const QString LOOPBACK = QStringLiteral("127.0.0.1");

double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}



// Distinct frames of one size, as the server's camera would give them.
std::vector<QByteArray> make_frames(int width, int height, int count)
{
    std::vector<QByteArray> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(VideoSender::encode_jpeg(VideoSender::test_image(width, height, i), 75));
    return frames;
}

// Frames decoded per CPU-second by plain QImage decoding.
double plain_decode_rate(const std::vector<QByteArray>& frames, int rounds, std::vector<double>* decode_ms = nullptr)
{
    const double start = thread_cpu_seconds();
    int decoded = 0;
    for (int r = 0; r < rounds; ++r) {
        for (const QByteArray& jpeg : frames) {
            const auto t0 = Clock::now();
            const QImage image = QImage::fromData(jpeg, "JPG");
            if (decode_ms)
                decode_ms->push_back(ms_between(t0, Clock::now()));
            benchmark::DoNotOptimize(image.constBits());
            ++decoded;
        }
    }
    return decoded / (thread_cpu_seconds() - start);
}

double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Counts frames as this thread takes them in, and keeps the receive
// thread's CPU time at the latest one: the process's less this thread's,
// the receive thread being the only other one at work.
struct ReceiveCounter {
    std::mutex mutex;
    int frames = 0;
    double first_cpu = 0.0;
    double last_cpu = 0.0;

    void attach(UdpVideoReceiver& receiver)
    {
        QObject::connect(&receiver, &UdpVideoReceiver::frame_available, &receiver,
                         [this](const QImage&) {
                             const double cpu = process_cpu_seconds() - thread_cpu_seconds();
                             std::lock_guard guard(mutex);
                             if (frames++ == 0)
                                 first_cpu = cpu;
                             last_cpu = cpu;
                         },
                         Qt::DirectConnection);
    }

    // Runs the event loop meanwhile: the receiver hands frames over only
    // as its own thread takes them in.
    bool wait_for(int count, std::chrono::milliseconds timeout)
    {
        const auto reached = [&] {
            std::lock_guard guard(mutex);
            return frames >= count;
        };
        QEventLoop loop;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
        guard.start(timeout);
        while (!reached() && guard.isActive())
            loop.processEvents(QEventLoop::WaitForMoreEvents);
        return reached();
    }
};

// Sleeps until t with the event loop running, for the same reason.
void process_events_until(Clock::time_point t)
{
    while (Clock::now() < t) {
        QEventLoop loop;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
        QTimer::singleShot(left, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// Frames sent as fast as the receiver takes them (two in flight), against
// plain decoding of the same bytes.
void BM_ReceiverThroughput(benchmark::State& state)
{
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    const std::vector<QByteArray> frames = make_frames(width, height, 16);
    const int total = 600;
    for (auto _ : state) {
        const double baseline = plain_decode_rate(frames, 10);

        UdpVideoReceiver receiver;
        ReceiveCounter counter;
        counter.attach(receiver);
        const int port = receiver.start(LOOPBACK, 0, LOOPBACK);
        VideoSender sender(LOOPBACK);
        int lost = 0;
        for (int i = 0; i < total; ++i) {
            if (!counter.wait_for(i - 1 - lost, std::chrono::milliseconds(500)))
                ++lost;
            sender.send_frame(std::uint32_t(i), frames[std::size_t(i) % frames.size()], LOOPBACK, port);
        }
        counter.wait_for(total - lost, std::chrono::milliseconds(1000));
        receiver.stop();

        std::lock_guard guard(counter.mutex);
        const double rate = (counter.frames - 1) / (counter.last_cpu - counter.first_cpu);
        state.counters["bytes_per_frame"] = double(frames.front().size());
        state.counters["decode_fps_per_cpu_s"] = baseline;
        state.counters["receiver_fps_per_cpu_s"] = rate;
        state.counters["ratio"] = rate / baseline;
        state.counters["frames_lost"] = total - counter.frames;
    }
}

// From the first datagram sent to frame_available, one frame at a time:
// emitted as the GUI thread takes the frame in, and delivered to a listener
// there (queued, as the canvas receives it). After each frame the same bytes
// are decoded plainly, so that both are measured under the same conditions.
void BM_ReceiverLatency(benchmark::State& state)
{
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    const std::vector<QByteArray> frames = make_frames(width, height, 16);
    const int total = 300;
    for (auto _ : state) {
        UdpVideoReceiver receiver;
        QEventLoop loop;
        std::atomic<Clock::rep> emitted{0};
        Clock::time_point delivered;
        int received = 0;
        QObject::connect(&receiver, &UdpVideoReceiver::frame_available, &receiver,
                         [&](const QImage&) { emitted = Clock::now().time_since_epoch().count(); },
                         Qt::DirectConnection);
        QObject::connect(&receiver, &UdpVideoReceiver::frame_available, &loop,
                         [&](const QImage&) {
                             delivered = Clock::now();
                             ++received;
                             loop.quit();
                         },
                         Qt::QueuedConnection);
        const int port = receiver.start(LOOPBACK, 0, LOOPBACK);
        VideoSender sender(LOOPBACK);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
        std::vector<double> decode_ms, sending_ms, emitted_ms, delivered_ms, over_decode_ms;
        for (int i = 0; i < total; ++i) {
            const QByteArray& jpeg = frames[std::size_t(i) % frames.size()];
            const int before = received;
            const auto sent = Clock::now();
            sender.send_frame(std::uint32_t(i), jpeg, LOOPBACK, port);
            const double sending = ms_between(sent, Clock::now());
            guard.start(1000);
            while (received == before && guard.isActive())
                loop.exec();
            if (received == before)
                continue;
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(QImage::fromData(jpeg, "JPG").constBits());
            const double decode = ms_between(t0, Clock::now());
            decode_ms.push_back(decode);
            sending_ms.push_back(sending);
            emitted_ms.push_back(ms_between(sent, Clock::time_point(Clock::duration(emitted.load()))));
            delivered_ms.push_back(ms_between(sent, delivered));
            over_decode_ms.push_back(delivered_ms.back() - decode);
        }
        receiver.stop();
        state.counters["decode_median_ms"] = percentile(decode_ms, 0.5);
        state.counters["sending_median_ms"] = percentile(sending_ms, 0.5);
        state.counters["emitted_median_ms"] = percentile(emitted_ms, 0.5);
        state.counters["emitted_p99_ms"] = percentile(emitted_ms, 0.99);
        state.counters["delivered_median_ms"] = percentile(delivered_ms, 0.5);
        state.counters["delivered_p99_ms"] = percentile(delivered_ms, 0.99);
        state.counters["delivered_over_decode_median_ms"] = percentile(over_decode_ms, 0.5);
        state.counters["frames_lost"] = total - int(decode_ms.size());
    }
}

// 1080p at 60 frames per second for 10 seconds.
void BM_Paced1080p60(benchmark::State& state)
{
    const std::vector<QByteArray> frames = make_frames(1920, 1080, 16);
    const int total = 600;
    for (auto _ : state) {
        UdpVideoReceiver receiver;
        ReceiveCounter counter;
        counter.attach(receiver);
        const int port = receiver.start(LOOPBACK, 0, LOOPBACK);
        VideoSender sender(LOOPBACK);
        const auto start = Clock::now();
        for (int i = 0; i < total; ++i) {
            process_events_until(start + std::chrono::microseconds(i * 1000000LL / 60));
            sender.send_frame(std::uint32_t(i), frames[std::size_t(i) % frames.size()], LOOPBACK, port);
        }
        counter.wait_for(total, std::chrono::milliseconds(1000));
        receiver.stop();
        std::lock_guard guard(counter.mutex);
        state.counters["frames_sent"] = total;
        state.counters["frames_lost"] = total - counter.frames;
        state.counters["seconds"] = ms_between(start, Clock::now()) / 1000.0;
    }
}

// From each write to the line read by the server, one line at a time.
std::vector<double> line_latencies_ms(support::FakeTrackingServer& server, int total,
                                      const std::function<void(double)>& write)
{
    std::vector<double> latency_ms;
    int lines = int(server.received().size());
    for (int i = 0; i < total; ++i) {
        const auto sent = Clock::now();
        write(double(i % 1000) / 1000.0);
        if (!server.wait_for_lines(++lines, 1000))
            break;
        latency_ms.push_back(ms_between(sent, server.received().back().at));
    }
    return latency_ms;
}

// A tracker move written on a plain socket to the server.
std::vector<double> plain_socket_latencies_ms(support::FakeTrackingServer& server, int total)
{
    core::net::SocketError error;
    core::net::Socket plain = core::net::Socket::connect_tcp(server.host(), server.port(), 2.0, &error);
    plain.set_no_delay(true, &error);
    const QByteArray line = remote::encode_line(remote::make_tracker_move_message(0.5, 0.5));
    return line_latencies_ms(server, total,
                             [&](double) { plain.send_all(line.constData(), std::size_t(line.size()), &error); });
}


// send_tracker_move on the GUI thread to the line read by the server,
// against the same line written on a plain socket to the same server.
void BM_DragUpdateLatency(benchmark::State& state)
{
    support::FakeTrackingServer server;
    if (!server.start()) {
        state.SkipWithError("the fake server could not listen");
        return;
    }
    const int total = 5000;
    for (auto _ : state) {
        const std::vector<double> baseline = plain_socket_latencies_ms(server, total);

        client_app::RemoteClientSession session;
        session.connect_to_server(server.host(), server.port());
        server.wait_for_lines(int(server.received().size()) + 2, 2000);
        const std::vector<double> latency_ms =
            line_latencies_ms(server, total, [&](double x) { session.send_tracker_move(x, 0.5); });
        session.disconnect();

        state.counters["plain_socket_median_ms"] = percentile(baseline, 0.5);
        state.counters["plain_socket_p99_ms"] = percentile(baseline, 0.99);
        state.counters["median_ms"] = percentile(latency_ms, 0.5);
        state.counters["p99_ms"] = percentile(latency_ms, 0.99);
        state.counters["updates"] = double(latency_ms.size());
    }
}

// A session authenticated with the fake server and a canvas bridge on it,
// the video relay running.
struct CanvasRig {
    support::FakeTrackingServer server;
    QObject owner;
    client_app::RemoteClientSession* session = new client_app::RemoteClientSession(&owner);
    ui::qml_shell::ClientCanvasBridge* bridge = new ui::qml_shell::ClientCanvasBridge(session, &owner);

    bool start()
    {
        return server.start() && session->connect_to_server(server.host(), server.port())
               && spin_until([&] { return session->is_authenticated() && server.video_port() > 0; }, 5000);
    }
};

// updateTrackerDrag (clamp, model, change signal, send) to the line read by
// the server, against a plain socket write of the same line in the same run.
void BM_CanvasDragStep(benchmark::State& state)
{
    CanvasRig rig;
    if (!rig.start()) {
        state.SkipWithError("no authenticated session with the fake server");
        return;
    }
    rig.server.send_line(R"({"type":"server_state","trackers":["A"]})" "\n");
    if (!spin_until([&] { return !rig.bridge->trackerOptions().isEmpty(); }, 5000)) {
        state.SkipWithError("the server state did not arrive");
        return;
    }
    rig.bridge->selectTrackerIndex(0);
    rig.bridge->startTrackerDrag(QStringLiteral("A"));
    const int total = 5000;
    for (auto _ : state) {
        const std::vector<double> baseline = plain_socket_latencies_ms(rig.server, total);
        const std::vector<double> latency_ms = line_latencies_ms(
            rig.server, total, [&](double x) { rig.bridge->updateTrackerDrag(QStringLiteral("A"), x, 0.5); });
        state.counters["plain_socket_median_ms"] = percentile(baseline, 0.5);
        state.counters["plain_socket_p99_ms"] = percentile(baseline, 0.99);
        state.counters["median_ms"] = percentile(latency_ms, 0.5);
        state.counters["p99_ms"] = percentile(latency_ms, 0.99);
        state.counters["updates"] = double(latency_ms.size());
    }
}

// Takes the canvas video and notes when each frame arrives.
class TimedSurface : public QObject {
    Q_OBJECT
public slots:
    void pushFrame(const QImage& image)
    {
        benchmark::DoNotOptimize(image.constBits());
        pushed = Clock::now();
        ++frames;
        if (loop)
            loop->quit();
    }
    void clearFrame() {}

public:
    Clock::time_point pushed;
    int frames = 0;
    QEventLoop* loop = nullptr;
};

// From the receiver's own frame_available (as the GUI thread takes the
// frame in) through the bridge's relay to the surface's pushFrame, against a
// plain receiver whose frame_available is queued to a listener on the GUI
// thread, in the same run.
void BM_CanvasFrameToSurface(benchmark::State& state)
{
    CanvasRig rig;
    if (!rig.start()) {
        state.SkipWithError("no authenticated session with the fake server");
        return;
    }
    // The GUI thread waits in its event loop, as in the client.
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);

    TimedSurface surface;
    surface.loop = &loop;
    rig.bridge->registerVideoSurface(QVariant::fromValue<QObject*>(&surface));
    auto* relay = rig.bridge->findChild<UdpVideoReceiver*>();
    const QString client = rig.server.client_host();

    UdpVideoReceiver plain;
    Clock::time_point delivered;
    int delivered_frames = 0;
    QObject::connect(&plain, &UdpVideoReceiver::frame_available, &loop,
                     [&](const QImage&) {
                         delivered = Clock::now();
                         ++delivered_frames;
                         loop.quit();
                     },
                     Qt::QueuedConnection);
    const int plain_port = plain.start(QStringLiteral("0.0.0.0"), 0, rig.server.host());

    const std::vector<QByteArray> frames = make_frames(1280, 720, 16);
    const int total = 300;
    // One frame at a time, sent from the server's address and waited for at
    // the far end; the time from the receiver's emission.
    auto run = [&](UdpVideoReceiver* receiver, int port, const Clock::time_point& arrived, const int& count) {
        std::atomic<Clock::rep> emitted{0};
        const QMetaObject::Connection stamp = QObject::connect(
            receiver, &UdpVideoReceiver::frame_available, receiver,
            [&](const QImage&) { emitted = Clock::now().time_since_epoch().count(); }, Qt::DirectConnection);
        std::vector<double> over_emit_ms;
        for (int i = 0; i < total; ++i) {
            const int before = count;
            rig.server.video().send_frame(std::uint32_t(i), frames[std::size_t(i) % frames.size()], client, port);
            guard.start(1000);
            while (count == before && guard.isActive())
                loop.exec();
            if (count == before)
                continue;
            over_emit_ms.push_back(ms_between(Clock::time_point(Clock::duration(emitted.load())), arrived));
        }
        QObject::disconnect(stamp);
        return over_emit_ms;
    };
    for (auto _ : state) {
        const std::vector<double> relay_ms = run(relay, rig.server.video_port(), surface.pushed, surface.frames);
        const std::vector<double> plain_ms = run(&plain, plain_port, delivered, delivered_frames);
        state.counters["relay_over_emit_median_ms"] = percentile(relay_ms, 0.5);
        state.counters["relay_over_emit_p99_ms"] = percentile(relay_ms, 0.99);
        state.counters["plain_queued_hop_median_ms"] = percentile(plain_ms, 0.5);
        state.counters["plain_queued_hop_p99_ms"] = percentile(plain_ms, 0.99);
        state.counters["frames_lost"] = 2 * total - int(relay_ms.size() + plain_ms.size());
    }
    plain.stop();
}

// The canvas bridge's tracker model built from one server state of 1,000
// and of 10,000 trackers (each state following one of the same names, as on
// a live connection), against the parse of the same line, on this thread's
// processor time. Each sample handles 10,000 trackers (ten of the smaller
// states, one of the larger) and the median sample counts. Linear work
// makes the larger build about ten times the smaller; the larger working set
// costs somewhat more in cache misses, as the parse shows.
void BM_CanvasModelBuild(benchmark::State& state)
{
    QObject owner;
    auto* session = new client_app::RemoteClientSession(&owner);
    new ui::qml_shell::ClientCanvasBridge(session, &owner);
    constexpr int per_sample = 10000;
    constexpr int samples = 15;
    const auto median_ms = [](int repeats, const std::function<void()>& work) {
        std::vector<double> ms;
        for (int i = 0; i < samples; ++i) {
            const double start = thread_cpu_seconds();
            for (int r = 0; r < repeats; ++r)
                work();
            ms.push_back((thread_cpu_seconds() - start) * 1000.0 / repeats);
        }
        return percentile(ms, 0.5);
    };
    struct Size {
        int trackers;
        double parse_ms = 0.0;
        double build_ms = 0.0;
    };
    std::vector<Size> sizes{{1000}, {10000}};
    for (auto _ : state) {
        for (Size& size : sizes) {
            const QByteArray line = remote::encode_line(support::server_state_of(size.trackers));
            const core::Value message = *remote::decode_line(line);
            const int repeats = per_sample / size.trackers;
            size.parse_ms = median_ms(repeats, [&] { benchmark::DoNotOptimize(remote::decode_line(line)); });
            // Delivered on this thread, the bridge's handler runs inside the emission.
            emit session->server_state_received(message);
            size.build_ms = median_ms(repeats, [&] { emit session->server_state_received(message); });
        }
    }
    for (const Size& size : sizes) {
        const std::string n = std::to_string(size.trackers);
        state.counters["parse_" + n + "_ms"] = size.parse_ms;
        state.counters["build_" + n + "_ms"] = size.build_ms;
    }
    state.counters["build_10000_over_1000"] = sizes[1].build_ms / sizes[0].build_ms;
    state.counters["parse_10000_over_1000"] = sizes[1].parse_ms / sizes[0].parse_ms;
    state.counters["build_over_parse_10000"] = sizes[1].build_ms / sizes[1].parse_ms;
}

// CPU time on a shared machine drifts between runs: the median of five counts.
BENCHMARK(BM_ReceiverThroughput)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiverLatency)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paced1080p60)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DragUpdateLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanvasDragStep)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanvasFrameToSurface)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanvasModelBuild)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "bench_client_app.moc"
