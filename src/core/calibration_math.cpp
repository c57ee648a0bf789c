#include "core/calibration_math.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/logging.h"
#include "core/unit_clamp.h"
#include "core/value_rules.h"

namespace core::calibration_math {

namespace {

auto& log = core::logging::Logger::get(QStringLiteral("core.calibration_math"));

// Counts edges and remembers the order in which each first appeared.
class EdgeCounter {
public:
    void count(Index a, Index b)
    {
        const Edge key = a < b ? Edge{a, b} : Edge{b, a};
        const auto [it, added] = places_.try_emplace(pack(key), entries_.size());
        if (added)
            entries_.push_back({key, 1});
        else
            ++entries_[it->second].second;
    }

    // The edges counted exactly once, in order of first appearance.
    std::vector<Edge> singles() const
    {
        std::vector<Edge> out;
        for (const auto& [edge, n] : entries_) {
            if (n == 1)
                out.push_back(edge);
        }
        return out;
    }

    void clear()
    {
        places_.clear();
        entries_.clear();
    }

private:
    static std::uint64_t pack(const Edge& e) { return (std::uint64_t(e[0]) << 32) | std::uint64_t(e[1]); }

    std::unordered_map<std::uint64_t, std::size_t> places_;
    std::vector<std::pair<Edge, int>> entries_;
};

Triangle sorted(Index a, Index b, Index c)
{
    Triangle t{a, b, c};
    std::sort(t.begin(), t.end());
    return t;
}

}  // namespace

DelaunayTransform::DelaunayTransform(std::vector<Triangle> triangles, Points src, Points dst, std::vector<Edge> hull)
    : triangles_(std::move(triangles)), src_(std::move(src)), dst_(std::move(dst)), hull_(std::move(hull))
{
    const std::size_t rows = std::min(src_.size(), dst_.size());
    const auto valid = [rows](const auto& indices) {
        return std::all_of(indices.begin(), indices.end(), [rows](Index i) { return i < rows; });
    };
    if (!std::all_of(triangles_.begin(), triangles_.end(), valid) || !std::all_of(hull_.begin(), hull_.end(), valid))
        throw std::invalid_argument("transform index beyond the rows of its points");
}

bool _circumcircle_contains(const Points& all_pts, const Triangle& tri_set, double px, double py)
{
    const auto [ax, ay] = all_pts[tri_set[0]];
    const auto [bx, by] = all_pts[tri_set[1]];
    const auto [cx, cy] = all_pts[tri_set[2]];
    const double d = 2.0 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
    if (std::fabs(d) < 1e-15)
        return false;
    const double a2 = ax * ax + ay * ay;
    const double b2 = bx * bx + by * by;
    const double c2 = cx * cx + cy * cy;
    const double ux = (a2 * (by - cy) + b2 * (cy - ay) + c2 * (ay - by)) / d;
    const double uy = (a2 * (cx - bx) + b2 * (ax - cx) + c2 * (bx - ax)) / d;
    const double r2 = (ax - ux) * (ax - ux) + (ay - uy) * (ay - uy);
    return (px - ux) * (px - ux) + (py - uy) * (py - uy) <= r2 + 1e-10;
}

std::vector<Triangle> _bowyer_watson(const Points& points)
{
    if (points.empty())
        throw std::invalid_argument("cannot triangulate an empty point set");
    const Index n = points.size();
    double min_x = points[0][0];
    double max_x = points[0][0];
    double min_y = points[0][1];
    double max_y = points[0][1];
    for (const auto& [x, y] : points) {
        if (x < min_x) min_x = x;
        if (x > max_x) max_x = x;
        if (y < min_y) min_y = y;
        if (y > max_y) max_y = y;
    }
    const double dx = (max_x - min_x) + 1e-06;
    const double dy = (max_y - min_y) + 1e-06;
    const double dmax = dy > dx ? dy : dx;
    const double mx = (min_x + max_x) / 2.0;
    const double my = (min_y + max_y) / 2.0;

    Points all_pts = points;
    all_pts.push_back({mx - 20.0 * dmax, my - dmax});
    all_pts.push_back({mx, my + 20.0 * dmax});
    all_pts.push_back({mx + 20.0 * dmax, my - dmax});

    std::vector<Triangle> triangles{{n, n + 1, n + 2}};
    std::vector<char> bad;
    EdgeCounter cavity;
    for (Index idx = 0; idx < n; ++idx) {
        const auto [px, py] = points[idx];
        bad.assign(triangles.size(), 0);
        cavity.clear();
        for (std::size_t k = 0; k < triangles.size(); ++k) {
            if (!_circumcircle_contains(all_pts, triangles[k], px, py))
                continue;
            bad[k] = 1;
            const auto [s0, s1, s2] = triangles[k];
            cavity.count(s0, s1);
            cavity.count(s0, s2);
            cavity.count(s1, s2);
        }
        std::size_t kept = 0;
        for (std::size_t k = 0; k < triangles.size(); ++k) {
            if (!bad[k])
                triangles[kept++] = triangles[k];
        }
        triangles.resize(kept);
        for (const auto& [e0, e1] : cavity.singles())
            triangles.push_back(sorted(e0, e1, idx));
    }
    std::erase_if(triangles, [n](const Triangle& t) { return t[2] >= n; });  // ascending: t[2] is the largest
    return triangles;
}

DelaunayTransform _delaunay_fit(const Points& src, const Points& dst)
{
    if (src.size() != dst.size())
        throw std::invalid_argument("screen points and targets differ in number");
    std::vector<Triangle> triangles = _bowyer_watson(src);
    EdgeCounter edges;
    for (const auto& [t0, t1, t2] : triangles) {
        edges.count(t0, t1);
        edges.count(t1, t2);
        edges.count(t0, t2);
    }
    std::vector<Edge> hull = edges.singles();
    return DelaunayTransform(std::move(triangles), src, dst, std::move(hull));
}

Barycentric _point_in_triangle(double px, double py, double ax, double ay, double bx, double by, double cx,
                               double cy)
{
    const double v0x = cx - ax;
    const double v0y = cy - ay;
    const double v1x = bx - ax;
    const double v1y = by - ay;
    const double v2x = px - ax;
    const double v2y = py - ay;
    const double dot00 = v0x * v0x + v0y * v0y;
    const double dot01 = v0x * v1x + v0y * v1y;
    const double dot02 = v0x * v2x + v0y * v2y;
    const double dot11 = v1x * v1x + v1y * v1y;
    const double dot12 = v1x * v2x + v1y * v2y;
    const double denom = dot00 * dot11 - dot01 * dot01;
    if (std::fabs(denom) < 1e-15)
        return {false, 0.0, 0.0, 0.0};
    const double inv = 1.0 / denom;
    const double u = (dot11 * dot02 - dot01 * dot12) * inv;
    const double v = (dot00 * dot12 - dot01 * dot02) * inv;
    const bool inside = u >= -1e-10 && v >= -1e-10 && u + v <= 1.0000000001;
    return {inside, (1.0 - u) - v, v, u};
}

PanTilt apply_transform(const DelaunayTransform& tr, double x, double y)
{
    const Points& src = tr.src();
    const Points& dst = tr.dst();
    for (const auto& [i0, i1, i2] : tr.triangles()) {
        const Barycentric w = _point_in_triangle(x, y, src[i0][0], src[i0][1], src[i1][0], src[i1][1], src[i2][0],
                                                 src[i2][1]);
        if (!w.inside)
            continue;
        const double pan = dst[i0][0] * w.wa + dst[i1][0] * w.wb + dst[i2][0] * w.wc;
        const double tilt = dst[i0][1] * w.wa + dst[i1][1] * w.wb + dst[i2][1] * w.wc;
        return {clamp_unit(pan), clamp_unit(tilt)};
    }

    if (dst.empty())
        throw std::out_of_range("transform over no points");
    double best_dist = std::numeric_limits<double>::infinity();
    PanTilt best{dst[0][0], dst[0][1]};
    for (const auto& [i0, i1] : tr.hull()) {
        const auto [ax, ay] = src[i0];
        const auto [bx, by] = src[i1];
        const double abx = bx - ax;
        const double aby = by - ay;
        const double ab_len2 = abx * abx + aby * aby;
        const double t = ab_len2 < 1e-15 ? 0.0 : clamp_unit(((x - ax) * abx + (y - ay) * aby) / ab_len2);
        const double proj_x = ax + t * abx;
        const double proj_y = ay + t * aby;
        const double dist = (x - proj_x) * (x - proj_x) + (y - proj_y) * (y - proj_y);
        if (dist < best_dist) {
            best_dist = dist;
            best = {clamp_unit(dst[i0][0] * (1.0 - t) + dst[i1][0] * t),
                    clamp_unit(dst[i0][1] * (1.0 - t) + dst[i1][1] * t)};
        }
    }
    return best;
}

namespace {

struct CalibPoint {
    std::int64_t index;
    std::int64_t pan;
    std::int64_t tilt;
};

// The value under key when its truth value is true, else none: a missing
// key, null, false, zero and empty all count as empty.
const Value* non_empty(const Value& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && truth_value(*it) ? &*it : nullptr;
}

[[noreturn]] void malformed(const QString& what)
{
    throw std::invalid_argument(("malformed calibration record: " + what).toStdString());
}

std::vector<Point> read_mesh_points(const Value& record)
{
    std::vector<Point> mesh;
    const Value* list = non_empty(record, "mesh_points");
    if (!list)
        return mesh;
    if (!list->is_array())
        malformed(QStringLiteral("\"mesh_points\" is %1, not a list").arg(printable(*list)));
    for (const Value& entry : *list) {
        if (!entry.is_array())
            malformed(QStringLiteral("mesh point %1 is not a list").arg(printable(entry)));
        if (entry.size() >= 2)
            mesh.push_back({to_real(entry[0]), to_real(entry[1])});
    }
    return mesh;
}

// Point index, pan and tilt; a later index replaces an earlier equal one in
// the earlier one's place.
std::vector<CalibPoint> read_fixture_points(const QString& fixture, const Value& points)
{
    if (!points.is_object())
        malformed(QStringLiteral("the points of fixture %1 are not a map").arg(printable(text_value(fixture))));
    std::vector<CalibPoint> out;
    std::unordered_map<std::int64_t, std::size_t> places;
    for (const auto& [key, value] : points.items()) {
        const std::int64_t index = to_integer(Value(key));
        if (!value.is_array() || value.size() < 2)
            malformed(QStringLiteral("point %1 of fixture %2 is not a [pan, tilt] pair")
                          .arg(printable(Value(key)), printable(text_value(fixture))));
        const CalibPoint point{index, to_integer(value[0]), to_integer(value[1])};
        const auto [it, added] = places.try_emplace(index, out.size());
        if (added)
            out.push_back(point);
        else
            out[it->second] = point;
    }
    return out;
}

std::map<QString, std::vector<CalibPoint>> read_calibration_map(const Value& record)
{
    std::map<QString, std::vector<CalibPoint>> out;
    const Value* map = non_empty(record, "calib_data");
    if (!map)
        return out;
    if (!map->is_object())
        malformed(QStringLiteral("\"calib_data\" is %1, not a map").arg(printable(*map)));
    // Object keys are texts already, so no two of them name one fixture.
    for (const auto& [key, points] : map->items()) {
        const QString fixture = from_utf8(key);
        out[fixture] = read_fixture_points(fixture, points);
    }
    return out;
}

std::set<QString> read_completed(const Value& record)
{
    std::set<QString> out;
    const Value* list = non_empty(record, "completed_fixtures");
    if (!list)
        return out;
    if (!list->is_array())
        malformed(QStringLiteral("\"completed_fixtures\" is %1, not a list").arg(printable(*list)));
    for (const Value& id : *list)
        out.insert(text_form(id));
    return out;
}

}  // namespace

namespace detail {

std::map<QString, DelaunayTransform> compute_transforms_with(const Value& calib_data, const FitFunction& fit)
{
    if (!calib_data.is_object())
        malformed(QStringLiteral("%1 is not a map").arg(printable(calib_data)));
    std::map<QString, DelaunayTransform> transforms;
    const std::vector<Point> mesh = read_mesh_points(calib_data);
    if (mesh.empty())
        return transforms;
    const auto calibration = read_calibration_map(calib_data);
    const std::set<QString> completed = read_completed(calib_data);

    for (const QString& fixture : completed) {
        const auto found = calibration.find(fixture);
        if (found == calibration.end())
            continue;
        Points src;
        Points dst;
        for (const CalibPoint& p : found->second) {
            if (p.index < 0 || std::uint64_t(p.index) >= mesh.size())
                continue;
            src.push_back(mesh[std::size_t(p.index)]);
            dst.push_back({double(p.pan) / 65535.0, double(p.tilt) / 65535.0});
        }
        if (src.size() < 3)
            continue;
        try {
            transforms.insert_or_assign(fixture, fit(src, dst));
        } catch (...) {
            log.log_error(core::logging::Level::Warning, core::logging::current_error_details(),
                          QStringLiteral("Delaunay fit failed for fixture %r"), fixture);
        }
    }
    return transforms;
}

}  // namespace detail

std::map<QString, DelaunayTransform> compute_transforms_from_calib_data(const Value& calib_data)
{
    return detail::compute_transforms_with(calib_data, _delaunay_fit);
}

}  // namespace core::calibration_math
