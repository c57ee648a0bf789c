/*
 * Checks how calibration points are cut into Delaunay triangles and how a position is then carried
 * through them to pan and tilt. Small hand-written tables pin exact triangles, hull edges,
 * tolerances and the order of results, while seeded random and grid sets check general properties
 * against arithmetic written out again in the helpers. A second group of tests starts from JSON
 * records and follows them through reading, number conversion and fitting, up to the failures that
 * must throw and the one that is only logged. A single log capture serves the whole run and is
 * emptied before each test, so a test may count records from zero.
 */
#include <QtTest>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "core/calibration_math.h"
#include "core/json_codec.h"
#include "core/logging.h"
#include "core/unit_clamp.h"
#include "core/value_rules.h"
#include "support/log_capture.h"

using core::Value;
using core::logging::Level;
using namespace core::calibration_math;

// Both types are used as columns of test tables, and QtTest stores such values in QVariant, so
// they have to be declared before the first addColumn that names them.
Q_DECLARE_METATYPE(Points)
Q_DECLARE_METATYPE(Value)

namespace {

// Ordered comparisons with NaN are false, so a NaN coordinate or target shows which way a check
// falls when neither side of it holds.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Writes index tuples as text, so {{0, 1, 2}, {1, 2, 3}} becomes "(0, 1, 2) (1, 2, 3)" and an
// empty list becomes an empty string. The order of the tuples and of the indices within them is
// kept, so a comparison of two such texts also checks order.
template <class Indices>
QString show(const std::vector<Indices>& list)
{
    QStringList out;
    for (const auto& item : list) {
        QStringList parts;
        for (Index i : item)
            parts << QString::number(i);
        out << QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    return out.join(QLatin1Char(' '));
}

// Stops the whole run on text that does not parse. A throw here would look like the
// std::invalid_argument that some tests expect from the code they check, and a typing error in a
// record would then pass as a success.
Value json(const char* text)
{
    auto v = core::json::parse(text);
    if (!v)
        qFatal("bad JSON in test: %s", text);
    return *v;
}

// Twice the signed area of a, b, c in long double: positive counter-clockwise.
long double orient(const Point& a, const Point& b, const Point& c)
{
    // The cast comes before the subtraction so that the difference itself is taken in long double;
    // casting the result would keep the rounding of a double subtraction. For (0, 0), (1, 0), (0,
    // 1) the value is 1 * 1 - 0 * 0 = 1.
    return ((long double)b[0] - a[0]) * ((long double)c[1] - a[1])
         - ((long double)b[1] - a[1]) * ((long double)c[0] - a[0]);
}

// How far d lies inside the circle through a, b, c (counter-clockwise), as
// the incircle determinant in long double; positive inside.
long double incircle(const Point& a, const Point& b, const Point& c, const Point& d)
{
    // Everything is taken relative to d, which keeps the numbers small. With corners (0, 0), (1,
    // 0), (0, 1), the point (0.5, 0.5) gives 0.25 + 0.25 + 0 = 0.5, and (1, 1), which is on the
    // circle, gives 1 + 1 - 2 = 0. Clockwise corners turn the sign round, so the caller has to
    // order them first.
    const long double adx = (long double)a[0] - d[0], ady = (long double)a[1] - d[1];
    const long double bdx = (long double)b[0] - d[0], bdy = (long double)b[1] - d[1];
    const long double cdx = (long double)c[0] - d[0], cdy = (long double)c[1] - d[1];
    const long double ad = adx * adx + ady * ady, bd = bdx * bdx + bdy * bdy, cd = cdx * cdx + cdy * cdy;
    return adx * (bdy * cd - bd * cdy) - ady * (bdx * cd - bd * cdx) + ad * (bdx * cdy - bdy * cdx);
}

// Distance from p to the nearest point of the segment, not of the endless line. For p = (2, 1) and
// the segment (0, 0) to (1, 0), t comes out as 2, is cut to 1, and the distance is measured to (1,
// 0).
double segment_distance(const Point& p, const Point& a, const Point& b)
{
    const double abx = b[0] - a[0], aby = b[1] - a[1];
    const double len2 = abx * abx + aby * aby;
    // A segment of no length has len2 = 0; taking t = 0 then measures to a and avoids dividing
    // zero by zero.
    double t = len2 > 0 ? ((p[0] - a[0]) * abx + (p[1] - a[1]) * aby) / len2 : 0.0;
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    return std::hypot(p[0] - (a[0] + t * abx), p[1] - (a[1] + t * aby));
}

// Inside the region that the hull edges bound, by counting crossings of a
// ray towards +x: independent of the triangles themselves.
bool inside_hull(const Points& pts, const std::vector<Edge>& hull, const Point& p)
{
    // Each crossing flips the answer, so the edges may come in any order and direction, and the
    // outline need not be convex.
    bool inside = false;
    for (const auto& [i, j] : hull) {
        const Point& a = pts[i];
        const Point& b = pts[j];
        // An end exactly level with p counts as not above it. A corner where the outline passes
        // through that level is therefore counted once and not twice, and level edges are left
        // out, which also keeps the divisor below from being zero.
        if ((a[1] > p[1]) != (b[1] > p[1])) {
            const double x = a[0] + (p[1] - a[1]) * (b[0] - a[0]) / (b[1] - a[1]);
            if (x > p[0])
                inside = !inside;
        }
    }
    return inside;
}

// The barycentric test written out from its steps, independent of the
// module's own code; this file, too, is compiled without contraction.
Barycentric barycentric_steps(double px, double py, double ax, double ay, double bx, double by, double cx, double cy)
{
    // v0 runs from a to c and v1 from a to b, so u below is the weight of c and v the weight of b.
    const double v0x = cx - ax, v0y = cy - ay;
    const double v1x = bx - ax, v1y = by - ay;
    const double v2x = px - ax, v2y = py - ay;
    const double dot00 = v0x * v0x + v0y * v0y;
    const double dot01 = v0x * v1x + v0y * v1y;
    const double dot02 = v0x * v2x + v0y * v2y;
    const double dot11 = v1x * v1x + v1y * v1y;
    const double dot12 = v1x * v2x + v1y * v2y;
    // This equals the square of twice the triangle's area: 1 for the corners (0, 0), (1, 0), (0,
    // 1). The limit of 1e-15 thus refuses triangles whose doubled area is below about 3.2e-8, and
    // those answer with all weights zero.
    const double denom = dot00 * dot11 - dot01 * dot01;
    if (std::fabs(denom) < 1e-15)
        return {false, 0.0, 0.0, 0.0};
    const double inv = 1.0 / denom;
    const double u = (dot11 * dot02 - dot01 * dot12) * inv;
    const double v = (dot00 * dot12 - dot01 * dot02) * inv;
    // The three limits let a point lie about 1e-10 outside an edge and still count, so rounding
    // does not open gaps between neighbouring triangles.
    const bool inside = u >= -1e-10 && v >= -1e-10 && u + v <= 1.0000000001;
    // The brackets fix the order of the subtractions. The results are compared bit for bit, and
    // 1.0 - (u + v) can round differently. The weights go out in the order a, b, c, hence v before
    // u.
    return {inside, (1.0 - u) - v, v, u};
}

struct PointSet {
    const char* name;
    Points points;
};

// Seeded point sets: uniform ones, and the regular and jittered grids that
// calibration meshes are, full of points on one circle.
std::vector<PointSet> point_sets()
{
    // The sets are the same on every run with a given standard library. The generator's output is
    // fixed by the C++ standard but that of the distributions is not, so another library may yield
    // other points, and tests must not rely on particular coordinates.
    std::vector<PointSet> sets;
    for (unsigned seed : {1u, 2u, 3u}) {
        for (int n : {12, 60, 250}) {
            // Each pair of seed and size gets its own stream, from 1012 for the first to 3250 for
            // the last, so a smaller set is not just the beginning of a larger one.
            std::mt19937_64 rng(seed * 1000 + unsigned(n));
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            Points pts;
            for (int i = 0; i < n; ++i)
                pts.push_back({unit(rng), unit(rng)});
            sets.push_back({"uniform", pts});
        }
    }
    for (int side : {3, 5, 8}) {
        Points grid;
        Points jittered;
        std::mt19937_64 rng{unsigned(side)};
        // The closest grid lines, those of side 8, are 0.8 / 7, or about 0.114, apart. A shift of
        // at most 0.01 breaks the exact circles but cannot make neighbouring points change places.
        std::uniform_real_distribution<double> jitter(-0.01, 0.01);
        for (int r = 0; r < side; ++r) {
            for (int c = 0; c < side; ++c) {
                // Spreads the points from 0.1 to 0.9 with both ends included: side 3 gives 0.1,
                // 0.5 and 0.9. A side of 1 would divide by zero.
                const double x = 0.1 + 0.8 * c / (side - 1);
                const double y = 0.1 + 0.8 * r / (side - 1);
                grid.push_back({x, y});
                jittered.push_back({x + jitter(rng), y + jitter(rng)});
            }
        }
        sets.push_back({"grid", grid});
        sets.push_back({"jittered grid", jittered});
    }
    return sets;
}

}  // namespace

class TstCalibrationMath : public QObject {
    Q_OBJECT

    support::LogCapture log_;

private slots:
    // QtTest calls this before every test function and every data row. Without it, messages from
    // earlier rows would spoil the tests that expect no record or exactly one.
    void init() { log_.clear(); }

    // The expected hulls follow from the expected triangles: go through the list taking the edges
    // of (a, b, c) as (a, b), (b, c), (a, c), and keep those that occur once, in the order they
    // are first met. In "order of results" this drops (1, 3) and (0, 1), which two triangles
    // share, and leaves (0, 3) (1, 2) (2, 3) (1, 4) (0, 4).
    void triangulation_data()
    {
        QTest::addColumn<Points>("points");
        QTest::addColumn<QString>("triangles");
        QTest::addColumn<QString>("hull");
        QTest::newRow("one point") << Points{{0.5, 0.5}} << "" << "";
        QTest::newRow("two points") << Points{{0.1, 0.2}, {0.8, 0.9}} << "" << "";
        QTest::newRow("copies of one point") << Points{{0.3, 0.3}, {0.3, 0.3}, {0.3, 0.3}} << "" << "";
        QTest::newRow("one line") << Points{{0.0, 0.0}, {0.5, 0.5}, {1.0, 1.0}, {0.25, 0.25}} << "" << "";
        QTest::newRow("triangle") << Points{{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.9}} << "(0, 1, 2)"
                                  << "(0, 1) (1, 2) (0, 2)";
        // Either diagonal would be a valid Delaunay answer here. The row pins the one from point 1
        // to point 3, since the choice changes how values are interpolated inside the square.
        QTest::newRow("square, four points on one circle")
            << Points{{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}} << "(0, 1, 3) (1, 2, 3)"
            << "(0, 1) (0, 3) (1, 2) (2, 3)";
        QTest::newRow("inner point") << Points{{0.0, 0.0}, {1.0, 0.0}, {0.5, 1.0}, {0.5, 0.4}}
                                     << "(0, 1, 3) (0, 2, 3) (1, 2, 3)" << "(0, 1) (0, 2) (1, 2)";
        QTest::newRow("order of results")
            << Points{{0.0, 0.5}, {0.75, 0.5}, {0.75, 0.25}, {0.5, 0.0}, {0.5, 1.0}}
            << "(0, 1, 3) (1, 2, 3) (0, 1, 4)" << "(0, 3) (1, 2) (2, 3) (1, 4) (0, 4)";
        // Point 3 lies just inside the line from point 0 to point 2, at y = 0.3 where the line is
        // at about 0.286. The thin triangle (0, 2, 3) is left out, so the hull bends in through
        // point 3; it is the border of the triangles and not always the convex outline.
        QTest::newRow("short of the convex hull") << Points{{0.0, 0.0}, {0.4, 1.0}, {0.7, 1.0}, {0.2, 0.3}}
                                                  << "(0, 1, 3) (1, 2, 3)" << "(0, 1) (0, 3) (1, 2) (2, 3)";
        // The super vertices lie 20 extents from the centre, one extent below
        // it: a flat triangle stays while its circle misses them.
        QTest::newRow("flat triangle, circle clear of the super vertices")
            << Points{{0.0, 0.0}, {1.0, 0.0}, {0.5, 0.0007}} << "(0, 1, 2)" << "(0, 1) (1, 2) (0, 2)";
        // With the super vertices placed as described above, a height of 0.0007 gives a circle
        // centred near y = -178.6 with a radius of about 178.6, and the vertices lie about 178.7
        // from that centre. At 0.00055 the radius is about 227.3 and the distance about 227.1, so
        // they fall inside the circle and the triangle is lost.
        QTest::newRow("flatter triangle, circle round a super vertex")
            << Points{{0.0, 0.0}, {1.0, 0.0}, {0.5, 0.00055}} << "" << "";
        QTest::newRow("extent of the taller side") << Points{{0.0, 0.0}, {0.0, 1.0}, {0.03, 0.5}} << "(0, 1, 2)"
                                                   << "(0, 1) (1, 2) (0, 2)";
        // Row 0 then belongs to no triangle, yet it stays in the stored points, because triangles
        // and hull refer to points by row number.
        QTest::newRow("a repeated point takes the place of the first")
            << Points{{0.1, 0.1}, {0.1, 0.1}, {0.9, 0.1}, {0.5, 0.9}} << "(1, 2, 3)" << "(1, 2) (2, 3) (1, 3)";
    }
    // Runs the triangulation alone and again through the fit, so the fit is shown to keep the
    // triangles as they come and to store both arrays unchanged, with repeated points included.
    void triangulation()
    {
        QFETCH(Points, points);
        QFETCH(QString, triangles);
        QFETCH(QString, hull);
        QCOMPARE(show(_bowyer_watson(points)), triangles);
        const DelaunayTransform tr = _delaunay_fit(points, points);
        QCOMPARE(show(tr.triangles()), triangles);
        QCOMPARE(show(tr.hull()), hull);
        QCOMPARE(tr.src(), points);
        QCOMPARE(tr.dst(), points);
    }

    void badInputToTheFit()
    {
        // No points at all is an error, unlike one or two points, which simply give no triangles.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, _bowyer_watson({}));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, _delaunay_fit({}, {}));
        const Points three{{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.9}};
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, _delaunay_fit(three, {{0.0, 0.0}, {1.0, 1.0}}));
        // A record can only hold indices that are rows of both arrays.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 DelaunayTransform({{0, 1, 2}}, three, {{0.0, 0.0}, {1.0, 1.0}}, {}));
        // Three rows allow the indices 0 to 2, so a hull edge that names 3 is refused when the
        // record is built, before a lookup could read past the arrays.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, DelaunayTransform({}, three, three, {{1, 3}}));
        // The record as a whole has to be an object. Even an empty array throws here, while an
        // empty array under one of the object's keys only yields an empty result.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, compute_transforms_from_calib_data(Value::array()));
    }

    void circumcircle_data()
    {
        QTest::addColumn<Points>("corners");
        QTest::addColumn<double>("px");
        QTest::addColumn<double>("py");
        QTest::addColumn<bool>("inside");
        // Circumcentre (0.5, 0.5), squared radius 0.5.
        const Points right{{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}};
        QTest::newRow("centre") << right << 0.5 << 0.5 << true;
        QTest::newRow("on the circle") << right << 1.0 << 1.0 << true;
        QTest::newRow("a vertex") << right << 1.0 << 0.0 << true;
        // The squared distance from the centre is 0.25 + (0.5 + 4e-11)^2, about 4e-11 above the
        // squared radius, and still counts as inside. The next row exceeds it by about 1e-9 and
        // does not, so the allowance lies between the two.
        QTest::newRow("within the allowance") << right << 1.0 << 1.0 + 4e-11 << true;
        QTest::newRow("beyond the allowance") << right << 1.0 << 1.0 + 1e-9 << false;
        QTest::newRow("far away") << right << 3.0 << 3.0 << false;
        QTest::newRow("NaN") << right << NaN << 0.5 << false;
        // Corners on one line have no circle, so the answer is false even though the point asked
        // for is itself a corner.
        QTest::newRow("degenerate") << Points{{0.0, 0.0}, {1.0, 1.0}, {2.0, 2.0}} << 1.0 << 1.0 << false;
    }
    void circumcircle()
    {
        QFETCH(Points, corners);
        QFETCH(double, px);
        QFETCH(double, py);
        QFETCH(bool, inside);
        QCOMPARE(_circumcircle_contains(corners, {0, 1, 2}, px, py), inside);
        // Asks again with the corners rotated, since the answer must not depend on which corner is
        // named first.
        QCOMPARE(_circumcircle_contains(corners, {2, 0, 1}, px, py), inside);
    }

    // Over seeded point sets: every triangle is Delaunay, the triangles tile
    // the region bounded by the hull edges without overlap, each hull edge
    // lies in one triangle and each inner edge in two, and an affine map of
    // the points is reproduced inside.
    void triangulationProperties()
    {
        for (const PointSet& set : point_sets()) {
            const Points& pts = set.points;
            const QByteArray label = QByteArray(set.name) + " of " + QByteArray::number(qsizetype(pts.size()));
            // Linear interpolation reproduces an affine map whichever triangle is used, so the
            // expected value is known without finding the triangle. The factors keep results
            // between 0.1 and 0.9 for points of the unit square, so clamping to 0..1 cannot hide
            // an error.
            const auto affine = [](const Point& p) {
                return Point{0.3 * p[0] + 0.2 * p[1] + 0.1, -0.2 * p[0] + 0.5 * p[1] + 0.4};
            };
            Points dst;
            for (const Point& p : pts)
                dst.push_back(affine(p));
            const DelaunayTransform tr = _delaunay_fit(pts, dst);
            QVERIFY2(!tr.triangles().empty(), label.constData());

            std::map<Edge, int> uses;
            for (const auto& [a, b, c] : tr.triangles()) {
                // Rising indices give an edge the same key from both of its triangles, which the
                // counting below depends on; (1, 3) and (3, 1) would be counted apart.
                QVERIFY2(a < b && b < c && c < pts.size(), label.constData());
                for (const Edge& e : {Edge{a, b}, Edge{b, c}, Edge{a, c}})
                    ++uses[e];
                Point pa = pts[a], pb = pts[b], pc = pts[c];
                // Works on copies, because incircle needs counter-clockwise corners while the
                // stored order follows the indices.
                if (orient(pa, pb, pc) < 0)
                    std::swap(pb, pc);
                for (std::size_t k = 0; k < pts.size(); ++k) {
                    if (k == a || k == b || k == c)
                        continue;
                    // Grid points that share a circle give zero up to rounding, so a small
                    // positive value has to be allowed.
                    QVERIFY2(incircle(pa, pb, pc, pts[k]) < 1e-9L,
                             (label + " point " + QByteArray::number(qulonglong(k))).constData());
                }
            }
            std::set<Edge> singles;
            for (const auto& [edge, n] : uses) {
                QVERIFY2(n <= 2, label.constData());
                if (n == 1)
                    singles.insert(edge);
            }
            QCOMPARE(std::set<Edge>(tr.hull().begin(), tr.hull().end()), singles);
            // Turning the hull into a set hides an edge listed twice; comparing the sizes brings
            // it to light.
            QCOMPARE(tr.hull().size(), singles.size());

            std::mt19937_64 rng(pts.size());
            // Reaches 0.1 beyond the unit square on each side, so that points outside the hull are
            // drawn as well.
            std::uniform_real_distribution<double> around(-0.1, 1.1);
            int inside_samples = 0;
            for (int s = 0; s < 400; ++s) {
                const Point q{around(rng), around(rng)};
                bool near_edge = false;
                for (const auto& [edge, n] : uses)
                    near_edge = near_edge || segment_distance(q, pts[edge[0]], pts[edge[1]]) < 1e-9;
                // Within 1e-9 of an edge, rounding may let the orientation test and the crossing
                // count disagree about the side, so such samples are skipped.
                if (near_edge)
                    continue;
                int holders = 0;
                for (const auto& [a, b, c] : tr.triangles()) {
                    const long double o1 = orient(pts[a], pts[b], q);
                    const long double o2 = orient(pts[b], pts[c], q);
                    const long double o3 = orient(pts[c], pts[a], q);
                    // Either sign will do, since triangles are stored by index and may run either
                    // way round.
                    if ((o1 > 0 && o2 > 0 && o3 > 0) || (o1 < 0 && o2 < 0 && o3 < 0))
                        ++holders;
                }
                // Inside the hull exactly one triangle must hold the point: none would be a gap
                // and two an overlap. Outside it there must be none.
                QCOMPARE(holders, inside_hull(pts, tr.hull(), q) ? 1 : 0);
                if (holders == 1) {
                    ++inside_samples;
                    const PanTilt got = apply_transform(tr, q[0], q[1]);
                    const Point want = affine(q);
                    QVERIFY2(std::fabs(got.pan - want[0]) < 1e-12 && std::fabs(got.tilt - want[1]) < 1e-12,
                             label.constData());
                }
            }
            // Guards against a run that checks nothing because nearly all samples were outside or
            // skipped.
            QVERIFY2(inside_samples > 50, label.constData());
        }
    }

    // The search tests blocks of triangles with terms worked out in advance,
    // and the barycentric test shares those terms; both must answer as the
    // plain scan written out step by step here, bit for bit, ties between
    // triangles that share an edge or a corner included.
    void searchAnswersAsThePlainScan()
    {
        // The reference answer: the first triangle in list order that accepts the point decides,
        // even if later ones would accept it too. An empty result means that the hull has to
        // answer.
        const auto plain_scan = [](const DelaunayTransform& tr, double x, double y) -> std::optional<PanTilt> {
            const Points& s = tr.src();
            const Points& d = tr.dst();
            for (const auto& [i0, i1, i2] : tr.triangles()) {
                const Barycentric w = barycentric_steps(x, y, s[i0][0], s[i0][1], s[i1][0], s[i1][1], s[i2][0], s[i2][1]);
                if (w.inside)
                    return PanTilt{core::clamp_unit(d[i0][0] * w.wa + d[i1][0] * w.wb + d[i2][0] * w.wc),
                                   core::clamp_unit(d[i0][1] * w.wa + d[i1][1] * w.wb + d[i2][1] * w.wc)};
            }
            return std::nullopt;
        };
        // Comparing bits tells 0.0 from -0.0 and lets a NaN equal an identical NaN, neither of
        // which == on doubles does.
        const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
        const auto same = [&bits](const Barycentric& a, const Barycentric& b) {
            return a.inside == b.inside && bits(a.wa) == bits(b.wa) && bits(a.wb) == bits(b.wb) && bits(a.wc) == bits(b.wc);
        };
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> around(-0.2, 1.2);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<std::pair<DelaunayTransform, Points>> cases;
        for (const PointSet& set : point_sets()) {
            Points dst;
            // Pan targets run from -0.1 to 1.1 so that clamping takes part in the comparison; tilt
            // targets stay within 0..1.
            for (std::size_t i = 0; i < set.points.size(); ++i)
                dst.push_back({unit(rng) * 1.2 - 0.1, unit(rng)});
            DelaunayTransform tr = _delaunay_fit(set.points, dst);
            // Random points, the calibration points themselves and the
            // midpoints of every edge.
            Points queries = set.points;
            for (const auto& [a, b, c] : tr.triangles()) {
                for (const Edge& e : {Edge{a, b}, Edge{b, c}, Edge{a, c}})
                    queries.push_back({(set.points[e[0]][0] + set.points[e[1]][0]) / 2,
                                       (set.points[e[0]][1] + set.points[e[1]][1]) / 2});
            }
            for (int i = 0; i < 300; ++i)
                queries.push_back({around(rng), around(rng)});
            cases.emplace_back(std::move(tr), std::move(queries));
        }
        // Degenerate triangles, overlapping ones and a block's padding.
        std::vector<Triangle> tris(4, Triangle{0, 1, 2});
        for (const Triangle& t : {Triangle{0, 1, 3}, Triangle{1, 3, 5}, Triangle{0, 3, 4}, Triangle{3, 4, 5},
                                  Triangle{0, 1, 4}, Triangle{1, 4, 5}})
            tris.push_back(t);
        cases.emplace_back(DelaunayTransform(tris, {{0.0, 0.0}, {0.5, 0.5}, {1.0, 1.0}, {1.0, 0.0}, {0.0, 1.0}, {0.0, 0.0}},
                                             {{0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}, {0.4, 0.4}, {0.5, 0.5}, {0.9, 0.9}},
                                             {{0, 3}}),
                           Points{});
        for (int i = 0; i < 2000; ++i)
            cases.back().second.push_back({unit(rng), unit(rng)});

        int hits = 0;
        int differing_tests = 0;
        for (const auto& [tr, queries] : cases) {
            const Points& s = tr.src();
            // Where no triangle holds the point, the hull alone answers.
            const DelaunayTransform hull_only({}, s, tr.dst(), tr.hull());
            for (const auto& [x, y] : queries) {
                for (const auto& [i0, i1, i2] : tr.triangles()) {
                    const auto [ax, ay] = s[i0];
                    const auto [bx, by] = s[i1];
                    const auto [cx, cy] = s[i2];
                    // Adds one for each triangle and query whose inside flag or any weight differs
                    // in a single bit; the total must be zero at the end.
                    differing_tests += !same(_point_in_triangle(x, y, ax, ay, bx, by, cx, cy),
                                             barycentric_steps(x, y, ax, ay, bx, by, cx, cy));
                }
                const std::optional<PanTilt> hit = plain_scan(tr, x, y);
                hits += hit.has_value();
                const PanTilt want = hit ? *hit : apply_transform(hull_only, x, y);
                const PanTilt got = apply_transform(tr, x, y);
                QVERIFY(bits(got.pan) == bits(want.pan) && bits(got.tilt) == bits(want.tilt));
            }
        }
        QCOMPARE(differing_tests, 0);
        // Shows that the queries really reached the triangles and were not mostly answered by the
        // hull.
        QVERIFY(hits > 2000);
    }

    void pointInTriangle()
    {
        // Corners a, b, c; u runs towards c, v towards b.
        const Barycentric mid = _point_in_triangle(0.25, 0.25, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0);
        // The weights follow the corners a, b, c. The point (0.25, 0.25) is a quarter of the way
        // to b and a quarter to c, which leaves 0.5 for a.
        QCOMPARE(mid, (Barycentric{true, 0.5, 0.25, 0.25}));
        const Barycentric out = _point_in_triangle(1.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0);
        // A point outside still gets its true weights, here 1 - 1 - 1 = -1 for a; only the
        // degenerate case sets them to zero.
        QCOMPARE(out, (Barycentric{false, -1.0, 1.0, 1.0}));
        QVERIFY(_point_in_triangle(0.5, -5e-11, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0).inside);
        QVERIFY(!_point_in_triangle(0.5, -5e-10, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0).inside);
        // Here u + v is 1 + 8e-11, still under the limit of 1 + 1e-10.
        QVERIFY(_point_in_triangle(0.5 + 4e-11, 0.5 + 4e-11, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0).inside);
        // Twice the area is 1e-9 and its square 1e-18, below the 1e-15 limit, so the triangle is
        // refused although the point lies on one of its sides.
        QCOMPARE(_point_in_triangle(0.5, 0.5, 0.0, 0.0, 1.0, 1.0, 2.0, 2.0 + 1e-9), (Barycentric{false, 0.0, 0.0, 0.0}));
        QVERIFY(!_point_in_triangle(NaN, 0.5, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0).inside);
    }

    void applyInside()
    {
        const Points src{{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}};
        const Points dst{{0.1, 0.2}, {0.9, 0.2}, {0.7, 0.8}, {0.3, 0.6}};
        const DelaunayTransform tr = _delaunay_fit(src, dst);
        for (std::size_t k = 0; k < src.size(); ++k) {
            const PanTilt r = apply_transform(tr, src[k][0], src[k][1]);
            QVERIFY(std::fabs(r.pan - dst[k][0]) < 1e-15 && std::fabs(r.tilt - dst[k][1]) < 1e-15);
        }
        // The second name is the very same function.
        QVERIFY(&apply_homography == &apply_transform);
        QCOMPARE(apply_homography(tr, 0.5, 0.25), apply_transform(tr, 0.5, 0.25));

        // Where triangles overlap, the first in list order serves: here two
        // copies of corner 0 carry different targets.
        const DelaunayTransform overlap({{0, 1, 2}, {1, 2, 3}}, {{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {0.0, 0.0}},
                                        {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.8, 0.8}}, {});
        // The first triangle has zero targets throughout. In the swapped order, the corner at (0,
        // 0) has weight 0.5 and target 0.8, which gives 0.4.
        QCOMPARE(apply_transform(overlap, 0.25, 0.25), (PanTilt{0.0, 0.0}));
        const DelaunayTransform swapped({{1, 2, 3}, {0, 1, 2}}, overlap.src(), overlap.dst(), {});
        QCOMPARE(apply_transform(swapped, 0.25, 0.25), (PanTilt{0.4, 0.4}));

        // Just outside by the allowance still counts as inside; weights below
        // zero are clamped away.
        const DelaunayTransform edge({{0, 1, 2}}, {{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}},
                                     {{0.0, 0.0}, {0.0, 1.0}, {1.0, 0.0}}, {{0, 1}});
        // The weight of corner 2 is -5e-11, and only that corner has a pan target, so pan would be
        // -5e-11 without the clamp. Tilt is 0.5 * 1 from corner 1.
        const PanTilt r = apply_transform(edge, 0.5, -5e-11);
        QCOMPARE(r.tilt, 0.5);
        QCOMPARE(r.pan, 0.0);
    }

    void clamps_data()
    {
        QTest::addColumn<double>("target");
        QTest::addColumn<double>("expected");
        QTest::newRow("above 1") << 1.25 << 1.0;
        QTest::newRow("below 0") << -0.5 << 0.0;
        // NaN comes out as 1.0, so a bad target still yields a value within 0..1.
        QTest::newRow("NaN") << NaN << 1.0;
        QTest::newRow("inside") << 0.25 << 0.25;
    }
    void clamps()
    {
        QFETCH(double, target);
        QFETCH(double, expected);
        const Points src{{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}};
        // All corners share one target, so the weights hardly matter and the clamp decides the
        // result, both inside the triangle and along a hull edge.
        const DelaunayTransform tr = _delaunay_fit(src, {{target, target}, {target, target}, {target, target}});
        QCOMPARE(apply_transform(tr, 0.2, 0.2), (PanTilt{expected, expected}));
        QCOMPARE(apply_transform(tr, 2.0, 2.0), (PanTilt{expected, expected}));  // along a hull edge
        // -0.0 leaves as 0.0.
        const DelaunayTransform zero = _delaunay_fit(src, {{-0.0, -0.0}, {-0.0, -0.0}, {-0.0, -0.0}});
        // Checks the sign bit because -0.0 == 0.0 is true and a plain comparison would miss the
        // difference.
        QVERIFY(!std::signbit(apply_transform(zero, 0.2, 0.2).pan));
    }

    void applyOutside()
    {
        const Points src{{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}};
        const Points dst{{0.1, 0.2}, {0.9, 0.2}, {0.7, 0.8}, {0.3, 0.6}};
        const DelaunayTransform tr = _delaunay_fit(src, dst);
        // Below the bottom edge (0, 1): halfway along it.
        const PanTilt below = apply_transform(tr, 0.5, -0.3);
        QVERIFY(std::fabs(below.pan - 0.5) < 1e-15 && std::fabs(below.tilt - 0.2) < 1e-15);
        // Beyond an end: that end's target.
        QCOMPARE(apply_transform(tr, -0.5, -0.5), (PanTilt{0.1, 0.2}));
        QCOMPARE(apply_transform(tr, 1.5, 1.7), (PanTilt{0.7, 0.8}));

        // Of two edges equally near, the earlier in hull wins.
        const Points bars{{0.0, 0.0}, {1.0, 0.0}, {0.0, 2.0}, {1.0, 2.0}};
        const Points ends{{0.0, 0.0}, {0.2, 0.2}, {0.6, 0.6}, {1.0, 1.0}};
        // The query is 1.0 away from both bars. Their midpoints map to 0.1 and 0.8, so the result
        // tells which bar was chosen.
        QCOMPARE(apply_transform(DelaunayTransform({}, bars, ends, {{0, 1}, {2, 3}}), 0.5, 1.0), (PanTilt{0.1, 0.1}));
        QCOMPARE(apply_transform(DelaunayTransform({}, bars, ends, {{2, 3}, {0, 1}}), 0.5, 1.0), (PanTilt{0.8, 0.8}));

        // An edge of no length acts as its first end.
        const DelaunayTransform point_edge({}, {{0.5, 0.5}, {0.5, 0.5}}, {{0.25, 0.75}, {1.0, 1.0}}, {{0, 1}});
        QCOMPARE(apply_transform(point_edge, 0.9, 0.1), (PanTilt{0.25, 0.75}));
    }

    // Covers positions that no triangle holds and no hull edge can serve: points on one line have
    // neither triangles nor hull, and a NaN or infinite coordinate finds no nearest edge.
    void rowZeroWhenNothingServes_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::addColumn<bool>("collinear");
        QTest::newRow("no triangles") << 0.5 << 0.5 << true;
        QTest::newRow("NaN") << NaN << 0.5 << false;
        QTest::newRow("infinite") << Inf << 0.5 << false;
        QTest::newRow("NaN, no triangles") << 0.5 << NaN << true;
    }
    void rowZeroWhenNothingServes()
    {
        QFETCH(double, x);
        QFETCH(double, y);
        QFETCH(bool, collinear);
        const Points src = collinear ? Points{{0.0, 0.0}, {0.5, 0.5}, {1.0, 1.0}}
                                     : Points{{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}};
        // Row 0 is given targets outside 0..1 so that the result shows both which row was used and
        // that it was not clamped.
        const DelaunayTransform tr = _delaunay_fit(src, {{1.5, -0.25}, {0.5, 0.5}, {0.5, 0.5}});
        QCOMPARE(tr.triangles().empty(), collinear);
        QCOMPARE(apply_transform(tr, x, y), (PanTilt{1.5, -0.25}));  // as stored, not clamped
    }

    void applyOverNoPointsFails()
    {
        // With no points there is no row 0 to fall back on, so the call throws instead.
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, apply_transform(DelaunayTransform({}, {}, {}, {}), 0.5, 0.5));
        // A record moved from is left without points and answers as one.
        const Points three{{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.9}};
        DelaunayTransform moved = _delaunay_fit(three, three);
        const DelaunayTransform taken = std::move(moved);
        QVERIFY(moved.triangles().empty() && moved.dst().empty());
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, apply_transform(moved, 0.5, 0.5));
        QCOMPARE(apply_transform(taken, 0.1, 0.1), (PanTilt{0.1, 0.1}));
    }

    void fromCalibrationRecord()
    {
        const Value record = json(R"({
            "mesh_points": [[0.1, 0.1], [0.5], [0.9, 0.1], [0.5, 0.9], [0.3, 0.3, "extra"]],
            "calib_data": {
                "A": {"0": [0, 0], "1": [65535, 0], "2": [32768, 65535], "3": [1, 1], "9": [5, 5]},
                "B": {"0": [0, 0], "1": [70000, 0], "2": [0, 65535]},
                "C": {"0": [0, 0], "1": [1, 1], "-1": [2, 2], "4": [3, 3]},
                "7": {"0": [0, 0], "1": [1, 1], "2": [2, 2]},
                "not completed": {"0": [0, 0], "1": [1, 1], "2": [2, 2]}
            },
            "completed_fixtures": ["A", "B", "C", 7, "7", "no data"]
        })");
        const auto transforms = compute_transforms_from_calib_data(record);
        QStringList ids;
        for (const auto& [id, tr] : transforms)
            ids << id;
        // C is missing because "-1" and "4" name no mesh point, which leaves two pairs where a fit
        // needs three. "no data" has no calibration entry, and "not completed" is not in the
        // completed list. The number 7 next to the text "7" adds no second entry.
        QCOMPARE(ids, (QStringList{"7", "A", "B"}));

        // [0.5] is dropped, so index 1 names [0.9, 0.1]; index 3 names
        // [0.3, 0.3]; index 9 is beyond the mesh.
        const DelaunayTransform& a = transforms.at("A");
        QCOMPARE(a.src(), (Points{{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.9}, {0.3, 0.3}}));
        QCOMPARE(a.dst(), (Points{{0.0, 0.0}, {1.0, 0.0}, {32768 / 65535.0, 1.0}, {1 / 65535.0, 1 / 65535.0}}));
        // The raw values are divided by 65535 and not 65536, so 32768 lands slightly above one
        // half.
        QVERIFY(a.dst()[2][0] != 0.5);
        QCOMPARE(transforms.at("B").dst()[1][0], 70000 / 65535.0);  // passed on above 1.0
        QCOMPARE(transforms.at("7").src().size(), std::size_t(3));
        // Dropped mesh entries, unknown indices and skipped fixtures are passed over in silence; a
        // warning is kept for a fit that fails.
        QVERIFY(log_.records().empty());
    }

    // The keys are taken in the record's own order, and that order makes the
    // triangles: the square's diagonal runs from the second point to the fourth.
    void keyOrderOfTheRecord()
    {
        const char* mesh = R"("mesh_points": [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]], "completed_fixtures": ["F"])";
        const auto fit = [mesh](const char* points) {
            const auto transforms = compute_transforms_from_calib_data(
                json((std::string("{") + mesh + R"(, "calib_data": {"F": )" + points + "}}").c_str()));
            // Returns a copy, as the map that holds the transform ends with this call.
            return transforms.at("F");
        };
        // One corner raised, so that the two diagonals interpolate apart.
        const DelaunayTransform in_order = fit(R"({"0": [0, 0], "1": [0, 0], "2": [65535, 65535], "3": [0, 0]})");
        const DelaunayTransform turned = fit(R"({"1": [0, 0], "2": [65535, 65535], "3": [0, 0], "0": [0, 0]})");
        QCOMPARE(turned.src(), (Points{{1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}, {0.0, 0.0}}));
        QCOMPARE(show(in_order.triangles()), QStringLiteral("(0, 1, 3) (1, 2, 3)"));  // diagonal (1,0)-(0,1)
        QCOMPARE(show(turned.triangles()), QStringLiteral("(0, 1, 3) (1, 2, 3)"));    // diagonal (1,1)-(0,0)
        // (0.6, 0.4) lies on the first diagonal, between two corners with zero targets, and gives
        // about 0. With the other diagonal, the raised corner (1, 1) has weight 0.4 and gives
        // about 0.4.
        QVERIFY(apply_transform(in_order, 0.6, 0.4) != apply_transform(turned, 0.6, 0.4));

        // A later key for the same index replaces the earlier one in its place.
        const DelaunayTransform repeated = fit(R"({"1": [1, 0], "2": [1, 1], "3": [0, 1], " 01": [9, 9], "0": [0, 0]})");
        QCOMPARE(repeated.src(), (Points{{1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}, {0.0, 0.0}}));
        // The text " 01" reads as index 1, so 9 replaces the earlier 1 while the point keeps its
        // first place in the order.
        QCOMPARE(repeated.dst()[0][0], 9 / 65535.0);
    }

    void conversions()
    {
        const auto transforms = compute_transforms_from_calib_data(json(R"({
            "mesh_points": [["0.25", 0.5], [1, 0], [0.5, true]],
            "calib_data": {"F": {"0": [100.7, "200"], "1": [-3.9, 0], "2": [0, 0]}},
            "completed_fixtures": ["F"]})"));
        const DelaunayTransform& f = transforms.at("F");
        // Numbers written as text are accepted, and true counts as 1.0.
        QCOMPARE(f.src(), (Points{{0.25, 0.5}, {1.0, 0.0}, {0.5, 1.0}}));
        QCOMPARE(f.dst()[0], (Point{100 / 65535.0, 200 / 65535.0}));
        // The fraction is cut off towards zero, so -3.9 becomes -3 and not -4, just as 100.7
        // becomes 100 above. Negative values are passed on as they are.
        QCOMPARE(f.dst()[1][0], -3 / 65535.0);

        // Points on one line are no failure: a transform without triangles.
        const auto collinear = compute_transforms_from_calib_data(json(R"({
            "mesh_points": [[0.1, 0.1], [0.5, 0.5], [0.9, 0.9]],
            "calib_data": {"F": {"0": [0, 0], "1": [1, 1], "2": [2, 2]}}, "completed_fixtures": ["F"]})"));
        QVERIFY(collinear.at("F").triangles().empty());
    }

    void emptyRecords_data()
    {
        QTest::addColumn<Value>("record");
        const char* full = R"({"mesh_points": [[0.1, 0.1], [0.9, 0.1], [0.5, 0.9]],
                               "calib_data": {"F": {"0": [0, 0], "1": [1, 1], "2": [2, 2]}},
                               "completed_fixtures": ["F"]})";
        const Value complete = json(full);
        // Makes sure that the full record does yield a transform; otherwise the rows below would
        // be empty for a reason other than the key they change.
        QVERIFY(!compute_transforms_from_calib_data(complete).empty());
        for (const char* key : {"mesh_points", "calib_data", "completed_fixtures"}) {
            // Each of these stands for "nothing there" and has to act like a missing key, although
            // some have the wrong type for it.
            for (const Value& empty : {Value(nullptr), Value(false), Value(0), Value::array(), Value::object(), Value("")}) {
                Value record = complete;
                record[key] = empty;
                QTest::addRow("%s %s", key, core::json::encode_compact(empty).c_str()) << record;
            }
            Value record = complete;
            record.erase(key);
            QTest::addRow("%s missing", key) << record;
        }
        QTest::newRow("mesh entries all short") << json(R"({"mesh_points": [[0.1], []],
            "calib_data": {"F": {"0": [0, 0], "1": [1, 1], "2": [2, 2]}}, "completed_fixtures": ["F"]})");
        // The other two values would be refused with a usable mesh, so an empty result shows that
        // reading stops once no mesh points remain.
        QTest::newRow("without mesh points the rest is not read")
            << json(R"({"mesh_points": [[0.1]], "calib_data": [1], "completed_fixtures": 5})");
    }
    void emptyRecords()
    {
        QFETCH(Value, record);
        QVERIFY(compute_transforms_from_calib_data(record).empty());
    }

    void malformedRecords_data()
    {
        QTest::addColumn<QByteArray>("record");
        // Builds a record from three raw JSON pieces. Apart from the last row, each row spoils one
        // piece and takes ordinary values for the rest, so the throw can be traced to that piece.
        const auto row = [](const char* name, const char* mesh, const char* calib, const char* completed) {
            QTest::newRow(name) << QByteArray("{\"mesh_points\": ") + mesh + ", \"calib_data\": " + calib
                                       + ", \"completed_fixtures\": " + completed + "}";
        };
        const char* mesh = "[[0.1, 0.1], [0.9, 0.1], [0.5, 0.9]]";
        const char* calib = R"({"F": {"0": [0, 0], "1": [1, 1], "2": [2, 2]}})";
        row("mesh is a number", "5", calib, "[\"F\"]");
        row("mesh is true", "true", calib, "[\"F\"]");
        row("mesh is a text", "\"0.1 0.1\"", calib, "[\"F\"]");
        row("mesh entry is a number", "[[0.1, 0.1], 3]", calib, "[\"F\"]");
        row("mesh item is no number, though unused", "[[0.1, 0.1], [0.9, 0.1], [0.5, 0.9], [\"a\", 0.5]]", calib,
            "[\"F\"]");
        row("mesh item is null", "[[0.1, null]]", calib, "[\"F\"]");
        row("calib_data is a list", mesh, "[1]", "[\"F\"]");
        row("points are a list", mesh, R"({"F": [[0, 0]]})", "[\"F\"]");
        // G is not in the completed list and would not be fitted, but its points are checked all
        // the same.
        row("points of an incomplete fixture are null", mesh, R"({"G": null})", "[\"F\"]");
        row("point value is a number", mesh, R"({"F": {"0": 5}})", "[\"F\"]");
        row("point value is short", mesh, R"({"F": {"0": [5]}})", "[\"F\"]");
        row("index is no integer", mesh, R"({"F": {"x": [0, 0]}})", "[\"F\"]");
        row("index is a real text", mesh, R"({"F": {"1.5": [0, 0]}})", "[\"F\"]");
        row("pan is no integer", mesh, R"({"F": {"0": ["abc", 0]}})", "[\"F\"]");
        row("tilt is null", mesh, R"({"F": {"0": [0, null]}})", "[\"F\"]");
        row("completed is a number", mesh, calib, "5");
        row("completed is true", mesh, calib, "true");
        // Empty calibration data does not end the reading the way an empty mesh does: the
        // completed list is still checked, and true is no list.
        row("even with no calibration data", mesh, "{}", "true");
    }
    void malformedRecords()
    {
        QFETCH(QByteArray, record);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, compute_transforms_from_calib_data(json(record)));
    }

    void failedFitIsLoggedAndSkipped()
    {
        const Value record = json(R"({"mesh_points": [[0.1, 0.1], [0.9, 0.1], [0.5, 0.9]],
            "calib_data": {"A": {"0": [0, 0], "1": [1, 1], "2": [2, 2]},
                           "B": {"0": [9, 0], "1": [1, 1], "2": [2, 2]},
                           "C": {"0": [0, 0], "1": [1, 1], "2": [2, 2]}},
            "completed_fixtures": ["A", "B", "C"]})");
        // Passes in a fit that fails on purpose. The first pan of B is 9, so its first target is 9
        // / 65535 and the fit throws; A and C start at 0 and go on to the real fit. C comes after
        // the failure, so its presence shows that the loop carried on.
        const auto transforms = detail::compute_transforms_with(record, [](const Points& src, const Points& dst) {
            if (dst[0][0] > 0.0)
                throw std::runtime_error("no fit today");
            return _delaunay_fit(src, dst);
        });
        QCOMPARE(transforms.size(), std::size_t(2));
        QVERIFY(transforms.count("A") && transforms.count("C"));
        const auto records = log_.records();
        QCOMPARE(records.size(), std::size_t(1));
        QCOMPARE(records[0].logger_name, QStringLiteral("core.calibration_math"));
        QCOMPARE(records[0].level, Level::Warning);
        QCOMPARE(records[0].message, QStringLiteral("Delaunay fit failed for fixture 'B'"));
        // A failed QVERIFY leaves the test function, so the next line does not reach through an
        // error that is not there.
        QVERIFY(records[0].error);
        QCOMPARE(records[0].error->message, QStringLiteral("no fit today"));
    }
};

// No window system is needed, so the test runs on a plain QCoreApplication. The class with
// Q_OBJECT is defined in this source file, so the moc output has to be included after it.
QTEST_GUILESS_MAIN(TstCalibrationMath)
#include "tst_calibration_math.moc"
