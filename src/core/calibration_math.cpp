/*
 * Fits piecewise linear maps from screen points to pan and tilt, and evaluates them. Reading a
 * calibration record pairs mesh points with the recorded values of each completed fixture;
 * _delaunay_fit triangulates them and keeps the outer edges. The DelaunayTransform constructor
 * checks the indices and precomputes the corner terms that apply_transform later tests in blocks
 * of eight. A point inside a triangle is interpolated from its corners, and one outside takes its
 * value from the nearest outer edge. Triangle and edge order matters throughout, because the first
 * match wins where several fit.
 */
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
        // The smaller index goes first, so that 5-2 and 2-5 count as one edge.
        const Edge key = a < b ? Edge{a, b} : Edge{b, a};
        // Maps the edge to its position in entries_. For a known edge nothing is inserted and the
        // stored position leads to its count.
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
            // In a triangle mesh an inner edge belongs to two triangles and is counted twice; a
            // count of one marks the rim.
            if (n == 1)
                out.push_back(edge);
        }
        return out;
    }

    void clear()
    {
        // Both go together, since places_ holds positions in entries_.
        places_.clear();
        entries_.clear();
    }

private:
    // Distinct edges get distinct keys as long as both indices are below 2^32; the edge 1-2
    // becomes 4294967298.
    static std::uint64_t pack(const Edge& e) { return (std::uint64_t(e[0]) << 32) | std::uint64_t(e[1]); }

    std::unordered_map<std::uint64_t, std::size_t> places_;
    std::vector<std::pair<Edge, int>> entries_;
};

Triangle sorted(Index a, Index b, Index c)
{
    Triangle t{a, b, c};
    // Ascending corners let the triangulation recognise a helper corner by looking at the last
    // index alone.
    std::sort(t.begin(), t.end());
    return t;
}

// The barycentric test, split at the query point: the terms of the corners
// alone, computed once per triangle, and then the very arithmetic of the
// test in its order, so that the split changes no answer by a single bit.
struct CornerTerms {
    double ax, ay;
    double v0x, v0y, v1x, v1y;
    double dot00, dot01, dot11;
    double inv;  // NaN for a degenerate triangle, which then contains no point
    bool degenerate;
};

const CornerTerms NO_TRIANGLE{0, 0, 0, 0, 0, 0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN(), true};

CornerTerms corner_terms(double ax, double ay, double bx, double by, double cx, double cy)
{
    CornerTerms t{};
    t.ax = ax;
    t.ay = ay;
    // v0 is the side from a to c and v1 the side from a to b; coordinates and weights depend on
    // this assignment.
    t.v0x = cx - ax;
    t.v0y = cy - ay;
    t.v1x = bx - ax;
    t.v1y = by - ay;
    t.dot00 = t.v0x * t.v0x + t.v0y * t.v0y;
    t.dot01 = t.v0x * t.v1x + t.v0y * t.v1y;
    t.dot11 = t.v1x * t.v1x + t.v1y * t.v1y;
    // Equals the square of twice the triangle's area. The limit below therefore rejects triangles
    // whose doubled area is under about 3.2e-8, before the division could blow up.
    const double denom = t.dot00 * t.dot11 - t.dot01 * t.dot01;
    t.degenerate = std::fabs(denom) < 1e-15;
    t.inv = t.degenerate ? NO_TRIANGLE.inv : 1.0 / denom;
    return t;
}

// u runs towards corner c, v towards corner b.
struct UV {
    double u;
    double v;
};

inline UV coordinates(double ax, double ay, double v0x, double v0y, double v1x, double v1y, double dot00,
                      double dot01, double dot11, double inv, double px, double py)
{
    const double v2x = px - ax;
    const double v2y = py - ay;
    // Solves p - a = u * v0 + v * v1 through dot products. For a (0,0), b (1,0), c (0,1) and p
    // (0.25,0.5), dot02 is 0.5 and dot12 is 0.25, which gives u = 0.5 and v = 0.25.
    const double dot02 = v0x * v2x + v0y * v2y;
    const double dot12 = v1x * v2x + v1y * v2y;
    return {(dot11 * dot02 - dot01 * dot12) * inv, (dot00 * dot12 - dot01 * dot02) * inv};
}

inline bool inside(const UV& c)
{
    // The small slack lets a point on a shared side pass for both neighbours, so that rounding
    // opens no gap between them. Comparisons with NaN are false, which is how degenerate triangles
    // and padding fail.
    return c.u >= -1e-10 && c.v >= -1e-10 && c.u + c.v <= 1.0000000001;
}

// The weights of corners a, b and c.
inline Barycentric weights(bool in, const UV& c)
{
    // The three weights add up to 1 apart from rounding; u = 0.5 and v = 0.25 give 0.25, 0.25 and
    // 0.5. They are filled in for a point outside as well, so callers have to look at the flag.
    return {in, (1.0 - c.u) - c.v, c.v, c.u};
}

}  // namespace

namespace detail {

// The corner terms of eight triangles at a time, each term in a row of its
// own, so that the search tests a whole block in vector registers. Padding
// after the last triangle takes NO_TRIANGLE.
struct TermBlock {
    static constexpr std::size_t SIZE = 8;
    double ax[SIZE], ay[SIZE];
    double v0x[SIZE], v0y[SIZE], v1x[SIZE], v1y[SIZE];
    double dot00[SIZE], dot01[SIZE], dot11[SIZE];
    double inv[SIZE];

    // Fills column l of every row; l must be below SIZE.
    void set(std::size_t l, const CornerTerms& t)
    {
        ax[l] = t.ax;
        ay[l] = t.ay;
        v0x[l] = t.v0x;
        v0y[l] = t.v0y;
        v1x[l] = t.v1x;
        v1y[l] = t.v1y;
        dot00[l] = t.dot00;
        dot01[l] = t.dot01;
        dot11[l] = t.dot11;
        inv[l] = t.inv;
    }
};

struct TriangleTerms {
    std::vector<TermBlock> blocks;
};

}  // namespace detail

using detail::TermBlock;

DelaunayTransform::DelaunayTransform(std::vector<Triangle> triangles, Points src, Points dst, std::vector<Edge> hull)
    : triangles_(std::move(triangles)), src_(std::move(src)), dst_(std::move(dst)), hull_(std::move(hull))
{
    // An index has to be valid in both lists, so the shorter one sets the limit.
    const std::size_t rows = std::min(src_.size(), dst_.size());
    const auto valid = [rows](const auto& indices) {
        return std::all_of(indices.begin(), indices.end(), [rows](Index i) { return i < rows; });
    };
    // Checked once here, because the term computation below and apply_transform index the points
    // without further checks.
    if (!std::all_of(triangles_.begin(), triangles_.end(), valid) || !std::all_of(hull_.begin(), hull_.end(), valid))
        throw std::invalid_argument("transform index beyond the rows of its points");
    auto terms = std::make_shared<detail::TriangleTerms>();
    // Rounds up to whole blocks: 9 triangles take (9 + 7) / 8 = 2 blocks, which leaves 7 columns
    // of padding.
    terms->blocks.resize((triangles_.size() + TermBlock::SIZE - 1) / TermBlock::SIZE);
    // Runs over the padding too. A column left at zero would yield u = v = 0 and so seem to
    // contain every point.
    for (std::size_t k = 0; k < terms->blocks.size() * TermBlock::SIZE; ++k) {
        CornerTerms t = NO_TRIANGLE;
        if (k < triangles_.size()) {
            const auto [i0, i1, i2] = triangles_[k];
            t = corner_terms(src_[i0][0], src_[i0][1], src_[i1][0], src_[i1][1], src_[i2][0], src_[i2][1]);
        }
        terms->blocks[k / TermBlock::SIZE].set(k % TermBlock::SIZE, t);
    }
    terms_ = std::move(terms);
}

bool DelaunayTransform::operator==(const DelaunayTransform& other) const
{
    // The terms are left out because they follow from the triangles and source points; comparing
    // the pointers would make separately built but equal transforms differ.
    return triangles_ == other.triangles_ && src_ == other.src_ && dst_ == other.dst_ && hull_ == other.hull_;
}

bool _circumcircle_contains(const Points& all_pts, const Triangle& tri_set, double px, double py)
{
    const auto [ax, ay] = all_pts[tri_set[0]];
    const auto [bx, by] = all_pts[tri_set[1]];
    const auto [cx, cy] = all_pts[tri_set[2]];
    // Four times the signed area. Its sign cancels in the divisions below, so the corners may run
    // either way round.
    const double d = 2.0 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
    // Corners on one line have no circumcircle; such a triangle contains nothing here and stays in
    // the mesh.
    if (std::fabs(d) < 1e-15)
        return false;
    const double a2 = ax * ax + ay * ay;
    const double b2 = bx * bx + by * by;
    const double c2 = cx * cx + cy * cy;
    const double ux = (a2 * (by - cy) + b2 * (cy - ay) + c2 * (ay - by)) / d;
    const double uy = (a2 * (cx - bx) + b2 * (ax - cx) + c2 * (bx - ax)) / d;
    const double r2 = (ax - ux) * (ax - ux) + (ay - uy) * (ay - uy);
    // The slack counts a point on the circle as inside. For (0,0), (1,0), (0,1) the centre is
    // (0.5,0.5) with r2 = 0.5, so (1,1) is contained.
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
    // The small addition keeps the enclosing triangle from collapsing when the points coincide or
    // there is just one.
    const double dx = (max_x - min_x) + 1e-06;
    const double dy = (max_y - min_y) + 1e-06;
    const double dmax = dy > dx ? dy : dx;
    const double mx = (min_x + max_x) / 2.0;
    const double my = (min_y + max_y) / 2.0;

    Points all_pts = points;
    // Three helper corners far outside the points, appended last so that the real indices stay
    // valid and the helpers are n to n + 2. For the unit square they lie near (-19.5,-0.5),
    // (0.5,20.5) and (20.5,-0.5).
    all_pts.push_back({mx - 20.0 * dmax, my - dmax});
    all_pts.push_back({mx, my + 20.0 * dmax});
    all_pts.push_back({mx + 20.0 * dmax, my - dmax});

    // Gives the first point a triangle to fall into; later points split what the earlier ones
    // left.
    std::vector<Triangle> triangles{{n, n + 1, n + 2}};
    std::vector<char> bad;
    EdgeCounter cavity;
    for (Index idx = 0; idx < n; ++idx) {
        const auto [px, py] = points[idx];
        // Sized anew for each point, since the number of triangles changes with every insertion.
        bad.assign(triangles.size(), 0);
        cavity.clear();
        for (std::size_t k = 0; k < triangles.size(); ++k) {
            if (!_circumcircle_contains(all_pts, triangles[k], px, py))
                continue;
            bad[k] = 1;
            const auto [s0, s1, s2] = triangles[k];
            // The sides of all removed triangles are counted together: a side between two of them
            // occurs twice and vanishes, and what remains is the rim of the hole.
            cavity.count(s0, s1);
            cavity.count(s0, s2);
            cavity.count(s1, s2);
        }
        std::size_t kept = 0;
        for (std::size_t k = 0; k < triangles.size(); ++k) {
            // Closes the gaps in place without reordering the survivors, whose order decides which
            // triangle is found first later.
            if (!bad[k])
                triangles[kept++] = triangles[k];
        }
        triangles.resize(kept);
        // Connects the new point with each rim edge. If no circle contained the point, nothing was
        // removed, the rim is empty and the point becomes no corner at this step.
        for (const auto& [e0, e1] : cavity.singles())
            triangles.push_back(sorted(e0, e1, idx));
    }
    // Fewer than three points leave an empty list, as every triangle then has a helper corner.
    std::erase_if(triangles, [n](const Triangle& t) { return t[2] >= n; });  // ascending: t[2] is the largest
    return triangles;
}

DelaunayTransform _delaunay_fit(const Points& src, const Points& dst)
{
    // Points are paired by index, so source i must have exactly target i.
    if (src.size() != dst.size())
        throw std::invalid_argument("screen points and targets differ in number");
    std::vector<Triangle> triangles = _bowyer_watson(src);
    EdgeCounter edges;
    for (const auto& [t0, t1, t2] : triangles) {
        edges.count(t0, t1);
        edges.count(t1, t2);
        edges.count(t0, t2);
    }
    // For the triangles 0-1-2 and 1-2-3 the edge 1-2 is counted twice and drops out; the other
    // four form the outer edge.
    std::vector<Edge> hull = edges.singles();
    return DelaunayTransform(std::move(triangles), src, dst, std::move(hull));
}

Barycentric _point_in_triangle(double px, double py, double ax, double ay, double bx, double by, double cx,
                               double cy)
{
    // Built from the same functions as the block search, so both judge a point alike.
    const CornerTerms t = corner_terms(ax, ay, bx, by, cx, cy);
    // Returns zeros here, where the general path would hand out NaN weights.
    if (t.degenerate)
        return {false, 0.0, 0.0, 0.0};
    const UV c = coordinates(t.ax, t.ay, t.v0x, t.v0y, t.v1x, t.v1y, t.dot00, t.dot01, t.dot11, t.inv, px, py);
    return weights(inside(c), c);
}

PanTilt apply_transform(const DelaunayTransform& tr, double x, double y)
{
    const Points& src = tr.src();
    const Points& dst = tr.dst();
    const std::vector<Triangle>& triangles = tr.triangles();
    // The triangles in list order, a block at a time: the first that holds
    // the point serves. A record moved from has no terms, and no points.
    static const std::vector<TermBlock> no_blocks;
    const std::vector<TermBlock>& blocks = tr.terms_ ? tr.terms_->blocks : no_blocks;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const TermBlock& t = blocks[b];
        double u[TermBlock::SIZE];
        double v[TermBlock::SIZE];
        // Computes the whole block before testing any of it: a loop of fixed length without an
        // exit suits vector registers.
        for (std::size_t l = 0; l < TermBlock::SIZE; ++l) {
            const UV c = coordinates(t.ax[l], t.ay[l], t.v0x[l], t.v0y[l], t.v1x[l], t.v1y[l], t.dot00[l],
                                     t.dot01[l], t.dot11[l], t.inv[l], x, y);
            u[l] = c.u;
            v[l] = c.v;
        }
        std::size_t l = 0;
        // The lowest matching column is the earliest triangle in the list, which settles points on
        // a shared side.
        while (l < TermBlock::SIZE && !inside({u[l], v[l]}))
            ++l;
        if (l == TermBlock::SIZE)
            continue;
        // Turns block and column back into the list position: block 1, column 1 is triangle 9.
        // Padding cannot get here because its NaN terms fail the test.
        const auto [i0, i1, i2] = triangles[b * TermBlock::SIZE + l];
        const Barycentric w = weights(true, {u[l], v[l]});
        // Corner pans of 0.2, 0.4 and 0.6 with weights 0.25, 0.25 and 0.5 give 0.05 + 0.1 + 0.3 =
        // 0.45.
        const double pan = dst[i0][0] * w.wa + dst[i1][0] * w.wb + dst[i2][0] * w.wc;
        const double tilt = dst[i0][1] * w.wa + dst[i1][1] * w.wb + dst[i2][1] * w.wc;
        // The slack of the inside test admits slightly negative weights, which can carry the
        // result just past the range of the corners.
        return {clamp_unit(pan), clamp_unit(tilt)};
    }

    if (dst.empty())
        throw std::out_of_range("transform over no points");
    double best_dist = std::numeric_limits<double>::infinity();
    // What is returned when there is no hull edge to measure, as with fewer than three points: the
    // first target as stored.
    PanTilt best{dst[0][0], dst[0][1]};
    for (const auto& [i0, i1] : tr.hull()) {
        const auto [ax, ay] = src[i0];
        const auto [bx, by] = src[i1];
        const double abx = bx - ax;
        const double aby = by - ay;
        const double ab_len2 = abx * abx + aby * aby;
        // Position of the perpendicular foot along the edge, kept between its ends; an edge
        // without length uses its start. For (0,0) to (2,0) and the point (1,3), t = 2 / 4 = 0.5,
        // and end pans of 0.2 and 0.6 give 0.4.
        const double t = ab_len2 < 1e-15 ? 0.0 : clamp_unit(((x - ax) * abx + (y - ay) * aby) / ab_len2);
        const double proj_x = ax + t * abx;
        const double proj_y = ay + t * aby;
        const double dist = (x - proj_x) * (x - proj_x) + (y - proj_y) * (y - proj_y);
        // Squared distances order the edges just as well as true ones. The strict comparison keeps
        // the earlier of two equally near edges.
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

[[noreturn]] void malformed(const QString& what)
{
    throw std::invalid_argument(("malformed calibration record: " + what).toStdString());
}

// The list or map under key, or none when the value counts as empty
// (missing, null, false, zero or empty); any other kind is malformed.
const Value* non_empty(const Value& record, const char* key, Value::value_t kind)
{
    const auto it = record.find(key);
    // Absent and empty values look the same to callers, which then return an empty result instead
    // of failing.
    if (it == record.end() || !truth_value(*it))
        return nullptr;
    if (it->type() != kind) {
        malformed(QStringLiteral("\"%1\" is %2, not a %3")
                      .arg(QLatin1String(key), printable(*it),
                           kind == Value::value_t::array ? QStringLiteral("list") : QStringLiteral("map")));
    }
    // Points into the record itself, so it is usable only while the record lives unchanged.
    return &*it;
}

std::vector<Point> read_mesh_points(const Value& record)
{
    std::vector<Point> mesh;
    const Value* list = non_empty(record, "mesh_points", Value::value_t::array);
    if (!list)
        return mesh;
    for (const Value& entry : *list) {
        if (!entry.is_array())
            malformed(QStringLiteral("mesh point %1 is not a list").arg(printable(entry)));
        // A list with fewer than two entries is passed over and takes no place, so mesh indices
        // count the kept points.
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
        // Keys are texts, and different ones may convert to the same index. A key or value that
        // does not convert throws and ends the reading of the whole record.
        const std::int64_t index = to_integer(Value(key));
        if (!value.is_array() || value.size() < 2)
            malformed(QStringLiteral("point %1 of fixture %2 is not a [pan, tilt] pair")
                          .arg(printable(Value(key)), printable(text_value(fixture))));
        const CalibPoint point{index, to_integer(value[0]), to_integer(value[1])};
        // Remembers where an index sits in out: the indices 3, 5, 3 yield two points, the first
        // holding the values read last.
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
    const Value* map = non_empty(record, "calib_data", Value::value_t::object);
    if (!map)
        return out;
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
    const Value* list = non_empty(record, "completed_fixtures", Value::value_t::array);
    if (!list)
        return out;
    // Ids are brought to text because the fixture map is keyed by text; the set also drops
    // repeated ids.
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
    // Returns before the fixtures are read, so their data is not checked when there is no mesh to
    // refer to.
    if (mesh.empty())
        return transforms;
    const auto calibration = read_calibration_map(calib_data);
    const std::set<QString> completed = read_completed(calib_data);

    for (const QString& fixture : completed) {
        const auto found = calibration.find(fixture);
        // A fixture marked as completed but without recorded points is skipped and gets no
        // transform.
        if (found == calibration.end())
            continue;
        Points src;
        Points dst;
        for (const CalibPoint& p : found->second) {
            // Drops points whose index names no mesh point. The sign is tested before the cast,
            // which would turn a negative index into a huge one.
            if (p.index < 0 || std::uint64_t(p.index) >= mesh.size())
                continue;
            src.push_back(mesh[std::size_t(p.index)]);
            // Scales the 16-bit range to 0 to 1: 13107 becomes 0.2 and 65535 becomes 1.0.
            dst.push_back({double(p.pan) / 65535.0, double(p.tilt) / 65535.0});
        }
        // Counted after the drop above; fewer than three points cannot form a triangle.
        if (src.size() < 3)
            continue;
        try {
            transforms.insert_or_assign(fixture, fit(src, dst));
        } catch (...) {
            // A failed fit costs this fixture its entry in the result, while the remaining ones
            // are still fitted.
            log.log_error(core::logging::Level::Warning, core::logging::current_error_details(),
                          QStringLiteral("Delaunay fit failed for fixture %r"), fixture);
        }
    }
    return transforms;
}

}  // namespace detail

std::map<QString, DelaunayTransform> compute_transforms_from_calib_data(const Value& calib_data)
{
    // Supplies the real triangulation as the fit step. A malformed record throws through here,
    // unlike a failed fit.
    return detail::compute_transforms_with(calib_data, _delaunay_fit);
}

}  // namespace core::calibration_math
