// The client's network road against plain baselines measured in the same
// run: video reception against plain JPEG decoding of the same bytes, and a
// drag update from the sender call to the line read by the server.
//
// Run by hand: build/bin/bench_client_app

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "client_app/session.h"
#include "client_app/video_receiver.h"
#include "core/os_socket.h"
#include "remote/protocol.h"
#include "support/fake_tracking_server.h"
#include "support/video_sender.h"

namespace {

using Clock = std::chrono::steady_clock;
using client_app::UdpVideoReceiver;
using support::VideoSender;

const QString LOOPBACK = QStringLiteral("127.0.0.1");

double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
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

// Counts frames on the receive thread itself and keeps that thread's CPU
// time at the latest one.
struct ReceiveCounter {
    std::mutex mutex;
    int frames = 0;
    double first_cpu = 0.0;
    double last_cpu = 0.0;

    void attach(UdpVideoReceiver& receiver)
    {
        QObject::connect(&receiver, &UdpVideoReceiver::frame_available, &receiver,
                         [this](const QImage&) {
                             const double cpu = thread_cpu_seconds();
                             std::lock_guard guard(mutex);
                             if (frames++ == 0)
                                 first_cpu = cpu;
                             last_cpu = cpu;
                         },
                         Qt::DirectConnection);
    }

    // Runs the event loop meanwhile: the receiver holds frames back while
    // its own thread does not take them in.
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
// emitted on the receive thread, and delivered on the GUI thread (queued,
// as the canvas receives it). After each frame the same bytes are decoded
// plainly, so that both are measured under the same conditions.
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
    auto measure = [&](auto&& write) {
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
    };
    for (auto _ : state) {
        core::net::SocketError error;
        core::net::Socket plain = core::net::Socket::connect_tcp(server.host(), server.port(), 2.0, &error);
        plain.set_no_delay(true, &error);
        const QByteArray line = remote::encode_line(remote::make_tracker_move_message(0.5, 0.5));
        const std::vector<double> baseline =
            measure([&](double) { plain.send_all(line.constData(), std::size_t(line.size()), &error); });
        plain.close();

        client_app::RemoteClientSession session;
        session.connect_to_server(server.host(), server.port());
        server.wait_for_lines(int(server.received().size()) + 2, 2000);
        const std::vector<double> latency_ms = measure([&](double x) { session.send_tracker_move(x, 0.5); });
        session.disconnect();

        state.counters["plain_socket_median_ms"] = percentile(baseline, 0.5);
        state.counters["plain_socket_p99_ms"] = percentile(baseline, 0.99);
        state.counters["median_ms"] = percentile(latency_ms, 0.5);
        state.counters["p99_ms"] = percentile(latency_ms, 0.99);
        state.counters["updates"] = double(latency_ms.size());
    }
}

// CPU time on a shared machine drifts between runs: the median of five counts.
BENCHMARK(BM_ReceiverThroughput)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiverLatency)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paced1080p60)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DragUpdateLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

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
