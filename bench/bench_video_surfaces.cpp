// Painting one 720p frame with the canvas video tile and the preview item,
// against a plain QPainter::drawImage of the same frame at the same size.

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <vector>
#include <string>

#include "ui/qml_shell/video_tile.h"
#include "video/preview_item.h"

namespace {

QImage make_frame()
{
    QImage frame(1280, 720, QImage::Format_RGB32);
    for (int y = 0; y < frame.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(frame.scanLine(y));
        for (int x = 0; x < frame.width(); ++x)
            line[x] = qRgb(x & 0xff, y & 0xff, (x ^ y) & 0xff);
    }
    return frame;
}

const QImage& frame()
{
    static const QImage f = make_frame();
    return f;
}

// The items paint into an opaque image, as their Image render target does.
QImage target(int scale_down)
{
    return QImage(1280 / scale_down, 720 / scale_down, QImage::Format_RGB32);
}

void BM_DrawImage(benchmark::State& state)
{
    const int down = int(state.range(0));
    QImage out = target(down);
    for (auto _ : state) {
        QPainter p(&out);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(QRectF(out.rect()), frame(), QRectF(frame().rect()));
        p.end();
        benchmark::DoNotOptimize(out.constBits());
    }
}

template <class Item>
void BM_Item(benchmark::State& state)
{
    const int down = int(state.range(0));
    QImage out = target(down);
    Item item;
    item.setSize(QSizeF(out.size()));
    item.pushFrame(frame());
    for (auto _ : state) {
        QPainter p(&out);
        item.paint(&p);
        p.end();
        benchmark::DoNotOptimize(out.constBits());
    }
}

// Smooth scaling runs on Qt's thread pool, so wall time is what counts, and
// it is noisy on a busy machine: medians of repeated runs are compared.
void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
}
BENCHMARK(BM_DrawImage)->Apply(sizes);
BENCHMARK(BM_Item<ui::qml_shell::HomeVideoTile>)->Name("BM_HomeVideoTile")->Apply(sizes);
BENCHMARK(BM_Item<video::VideoPreviewItem>)->Name("BM_VideoPreviewItem")->Apply(sizes);

// The three paints interleaved round by round, so drift of the machine's speed
// hits baseline and items alike; reports the median of the per-round ratios.
void BM_Interleaved(benchmark::State& state)
{
    const int down = int(state.range(0));
    QImage out = target(down);
    ui::qml_shell::HomeVideoTile tile;
    video::VideoPreviewItem preview;
    for (QQuickPaintedItem* item : {static_cast<QQuickPaintedItem*>(&tile), static_cast<QQuickPaintedItem*>(&preview)})
        item->setSize(QSizeF(out.size()));
    tile.pushFrame(frame());
    preview.pushFrame(frame());
    const auto time_one = [&out](auto&& paint) {
        const auto start = std::chrono::steady_clock::now();
        QPainter p(&out);
        paint(p);
        p.end();
        benchmark::DoNotOptimize(out.constBits());
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> tile_ratio;
    std::vector<double> preview_ratio;
    for (auto _ : state) {
        const double base = time_one([](QPainter& p) {
            p.setRenderHint(QPainter::SmoothPixmapTransform, true);
            p.drawImage(QRectF(0.0, 0.0, p.device()->width(), p.device()->height()), frame(),
                        QRectF(frame().rect()));
        });
        tile_ratio.push_back(time_one([&tile](QPainter& p) { tile.paint(&p); }) / base);
        preview_ratio.push_back(time_one([&preview](QPainter& p) { preview.paint(&p); }) / base);
    }
    const auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    state.counters["tile_ratio"] = median(tile_ratio);
    state.counters["preview_ratio"] = median(preview_ratio);
}
BENCHMARK(BM_Interleaved)->Arg(1)->Arg(2)->Iterations(500)->Unit(benchmark::kMicrosecond);

// Prints each item's median time per frame as a ratio of the plain drawImage
// at the same size, measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                times_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* size : {"1", "2"}) {
            const auto base = times_.find(std::string("BM_DrawImage/") + size);
            if (base == times_.end())
                continue;
            for (const char* item : {"BM_HomeVideoTile/", "BM_VideoPreviewItem/"}) {
                const auto it = times_.find(std::string(item) + size);
                if (it != times_.end())
                    std::printf("%s%s vs drawImage: %.2fx\n", item, size, it->second / base->second);
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
