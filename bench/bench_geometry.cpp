// Calibration geometry: triangulating 100, 1,000 and 5,000 points, and
// 10^6 apply_transform calls on a 100-point and a 1,000-point transform, each
// beside a plain barycentric evaluation of one known triangle measured in the
// same run.

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/calibration_math.h"

namespace {

using namespace core::calibration_math;

// Serves both as the number of query points in one benchmark iteration and as the divisor Finalize
// uses to get a per-call time, so the two must stay equal.
constexpr int CALLS = 1000000;

// The generator is seeded by the caller, so the same n, seed and range give the same points on
// every run.
Points random_points(std::size_t n, unsigned seed, double lo, double hi)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> coord(lo, hi);
    Points pts;
    for (std::size_t i = 0; i < n; ++i)
        pts.push_back({coord(rng), coord(rng)});
    return pts;
}

// A smooth, non-affine aim: what a fixture's pan and tilt look like.
Points targets(const Points& src)
{
    // The order of src is kept, so dst[i] is the target of src[i]; for example (1, 0) maps to
    // (0.8, 0.35).
    Points dst;
    for (const auto& [x, y] : src)
        dst.push_back({0.2 + 0.6 * x + 0.05 * std::sin(3.0 * y), 0.3 + 0.4 * y + 0.05 * x * x});
    return dst;
}

// Two thirds of the queries fall inside the calibrated area, the rest around it.
const Points& queries()
{
    // Built on the first call and then shared, so both per-call benchmarks walk the same points;
    // callers fetch it before their timed loop.
    static const Points q = random_points(CALLS, 99, -0.1, 1.1);
    return q;
}

DelaunayTransform transform_of(std::size_t n)
{
    // Seeding with n gives the same points that BM_Triangulate uses for that size.
    const Points src = random_points(n, unsigned(n), 0.0, 1.0);
    return _delaunay_fit(src, targets(src));
}

void BM_Barycentric(benchmark::State& state)
{
    const Points& q = queries();
    const Point a{0.1, 0.1}, b{0.9, 0.2}, c{0.4, 0.9};
    const Point ta{0.2, 0.3}, tb{0.8, 0.35}, tc{0.45, 0.7};
    for (auto _ : state) {
        double sum = 0.0;
        for (const auto& [x, y] : q) {
            const Barycentric w = _point_in_triangle(x, y, a[0], a[1], b[0], b[1], c[0], c[1]);
            // Both output coordinates are interpolated and added to the sum, so neither the
            // weights nor the products can be optimised away.
            sum += ta[0] * w.wa + tb[0] * w.wb + tc[0] * w.wc + ta[1] * w.wa + tb[1] * w.wb + tc[1] * w.wc;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * CALLS);
}
BENCHMARK(BM_Barycentric)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Triangulate(benchmark::State& state)
{
    // Generated outside the loop, so only the triangulation is timed.
    const Points pts = random_points(std::size_t(state.range(0)), unsigned(state.range(0)), 0.0, 1.0);
    for (auto _ : state)
        benchmark::DoNotOptimize(_bowyer_watson(pts));
}
BENCHMARK(BM_Triangulate)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ApplyTransform(benchmark::State& state)
{
    const DelaunayTransform tr = transform_of(std::size_t(state.range(0)));
    const Points& q = queries();
    for (auto _ : state) {
        double sum = 0.0;
        for (const auto& [x, y] : q) {
            const PanTilt r = apply_transform(tr, x, y);
            sum += r.pan + r.tilt;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * CALLS);
    state.counters["triangles"] = double(tr.triangles().size());
}
// One iteration is already a full pass over CALLS queries; the repetitions supply the median that
// RatioReporter needs.
BENCHMARK(BM_ApplyTransform)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Prints each median time against the median barycentric evaluation: per
// call for the transforms, per triangulation for the triangulations.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // The mean and the other aggregates are skipped. The key joins name and arguments, as
            // in "BM_Triangulate/100"; a benchmark without arguments keeps the trailing slash.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                // Seconds per iteration.
                times_[run.run_name.function_name + "/" + run.run_name.args] =
                    run.real_accumulated_time / double(run.iterations);
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto base = times_.find("BM_Barycentric/");
        // A filter on the command line can leave out the baseline, and then there is nothing to
        // divide by.
        if (base == times_.end())
            return;
        // An iteration covers CALLS evaluations: 5 ms would give 5 ns for one.
        const double one = base->second / CALLS;
        std::printf("one barycentric evaluation: %.2f ns\n", one * 1e9);
        for (const char* n : {"100", "1000", "5000"}) {
            const auto it = times_.find(std::string("BM_Triangulate/") + n);
            if (it != times_.end())
                std::printf("triangulating %5s points: %10.3f ms = %12.0f evaluations\n", n, it->second * 1e3,
                            it->second / one);
        }
        for (const char* n : {"100", "1000"}) {
            const auto it = times_.find(std::string("BM_ApplyTransform/") + n);
            if (it != times_.end()) {
                // With 0.2 s per iteration this is 0.2 us, or 40 evaluations at 5 ns each.
                const double per_call = it->second / CALLS;
                std::printf("apply_transform, %4s points: %8.3f us per call = %8.1f evaluations\n", n,
                            per_call * 1e6, per_call / one);
            }
        }
    }

private:
    // Median seconds per iteration, gathered over the ReportRuns calls and read once in Finalize.
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // The reporter passed here takes the place of the default console one, so it must forward to
    // ConsoleReporter to keep the usual table.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
