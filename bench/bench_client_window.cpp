// The client window against baselines measured in the same run: a received
// frame from its first datagram to the window's paint of it, beside plain
// decoding of the same bytes; and start-up of the program to its window,
// beside a bare Qt Quick window loaded the same way.
//
// Run by hand, offscreen with the software back end:
//   QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software build/bin/bench_client_window

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QProcess>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <vector>

#include "bench_support.h"
#include "client_app/video_receiver.h"
#include "main.h"
#include "support/fake_tracking_server.h"
#include "support/video_sender.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"

namespace {

using bench::Clock;
using bench::ms_between;
using bench::percentile;
using bench::spin_until;




// One frame at a time: sent by the fake server's own sender, received,
// relayed to the window's tile and painted. The paint is the window's first
// frame swap after the relay handed the frame over.
void BM_FrameToPaint(benchmark::State& state)
{
    support::FakeTrackingServer server;
    if (!server.start()) {
        state.SkipWithError("the fake server could not listen");
        return;
    }
    client_main::main({QCoreApplication::applicationFilePath()});
    auto* workspace = client_main::workspace();
    auto* window = workspace ? qobject_cast<QQuickWindow*>(workspace->window()) : nullptr;
    if (!window) {
        state.SkipWithError("the client window did not load");
        return;
    }
    // Painted at its usual size, for which the offscreen screen is too small.
    window->resize(1280, 800);
    auto* connection = workspace->connection_bridge();
    QMetaObject::invokeMethod(connection, "setHost", Q_ARG(QString, server.host()));
    QMetaObject::invokeMethod(connection, "setOperatorName", Q_ARG(QString, QStringLiteral("Bench")));
    QMetaObject::invokeMethod(connection, "connectToSystem");
    auto* canvas = workspace->canvas_bridge();
    client_app::UdpVideoReceiver* receiver = nullptr;
    if (!spin_until([&] { return server.video_port() > 0
                             && (receiver = canvas->findChild<client_app::UdpVideoReceiver*>()) != nullptr; },
                    10000)) {
        state.SkipWithError("no video subscription");
        return;
    }

    bool pushed = false;
    bool painted = false;
    Clock::time_point painted_at;
    // Queued after the relay's own connection, so it runs right after the
    // frame went to the tile.
    QObject::connect(receiver, &client_app::UdpVideoReceiver::frame_available, window,
                     [&](const QImage&) { pushed = true; }, Qt::QueuedConnection);
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (pushed && !painted) {
            painted = true;
            painted_at = Clock::now();
        }
    }, Qt::DirectConnection);

    std::vector<QByteArray> frames;
    for (int i = 0; i < 16; ++i)
        frames.push_back(support::VideoSender::encode_jpeg(support::VideoSender::test_image(1280, 720, i), 75));
    const int total = 300;
    for (auto _ : state) {
        std::vector<double> latency_ms, decode_ms, over_ms;
        for (int i = 0; i < total; ++i) {
            const QByteArray& jpeg = frames[std::size_t(i) % frames.size()];
            pushed = painted = false;
            const auto sent = Clock::now();
            server.send_video_frame(std::uint32_t(i + 1), jpeg);
            if (!spin_until([&] { return painted; }, 1000))
                continue;
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(QImage::fromData(jpeg, "JPG").constBits());
            decode_ms.push_back(ms_between(t0, Clock::now()));
            latency_ms.push_back(ms_between(sent, painted_at));
            over_ms.push_back(latency_ms.back() - decode_ms.back());
        }
        state.counters["decode_median_ms"] = percentile(decode_ms, 0.5);
        state.counters["paint_median_ms"] = percentile(latency_ms, 0.5);
        state.counters["paint_p99_ms"] = percentile(latency_ms, 0.99);
        state.counters["over_decode_median_ms"] = percentile(over_ms, 0.5);
        state.counters["over_decode_p99_ms"] = percentile(over_ms, 0.99);
        state.counters["frames_lost"] = total - int(latency_ms.size());
    }
    workspace->shutdown();
}

// From the process start to the line that reports the loaded window; the
// client is run with -v so that its console shows that line.
double startup_ms(const QString& program, const QStringList& arguments, const QString& ready_line)
{
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR"})
        env.insert(QString::fromLatin1(name), home.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray output;
    const auto start = Clock::now();
    process.start(program, arguments);
    const bool ready = spin_until([&] {
        output += process.readAll();
        return output.contains(ready_line.toUtf8()) || process.state() == QProcess::NotRunning;
    }, 30000);
    const double elapsed = ms_between(start, Clock::now());
    process.kill();
    process.waitForFinished(5000);
    return ready && output.contains(ready_line.toUtf8()) ? elapsed : -1.0;
}

void BM_StartupToWindow(benchmark::State& state)
{
    const QString dir = QCoreApplication::applicationDirPath();
    for (auto _ : state) {
        std::vector<double> client, bare;
        for (int i = 0; i < 7; ++i) {
            const double c = startup_ms(dir + QStringLiteral("/skelvardyn-client"), {QStringLiteral("-v")},
                                        QStringLiteral("QmlAppEngine: root loaded from ClientWindow.qml"));
            const double b = startup_ms(dir + QStringLiteral("/bench_bare_quick_window"), {},
                                        QStringLiteral("window loaded"));
            if (c < 0 || b < 0) {
                state.SkipWithError("a program did not show its window");
                return;
            }
            client.push_back(c);
            bare.push_back(b);
        }
        state.counters["client_median_ms"] = percentile(client, 0.5);
        state.counters["bare_window_median_ms"] = percentile(bare, 0.5);
        state.counters["ratio"] = percentile(client, 0.5) / percentile(bare, 0.5);
    }
}

BENCHMARK(BM_FrameToPaint)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupToWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
