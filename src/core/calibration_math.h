#pragma once

// Canvas-to-pan/tilt calibration: a Delaunay triangulation of a fixture's
// calibration points, barycentric interpolation of its targets inside the
// mesh and projection onto the nearest boundary edge outside it. Stateless;
// every function may run on any thread. Built with floating-point
// contraction off, so that results do not depend on the compiler's flags.

#include <QString>
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/value.h"

namespace core::calibration_math {

// Screen points are (x, y); targets are (pan, tilt); both normalised 0..1.
using Point = std::array<double, 2>;
using Points = std::vector<Point>;
using Index = std::size_t;
using Triangle = std::array<Index, 3>;  // ascending point indices
using Edge = std::array<Index, 2>;      // lower index first

struct PanTilt {
    double pan = 0.0;
    double tilt = 0.0;
    bool operator==(const PanTilt&) const = default;
};

namespace detail {
struct TriangleTerms;
}

// The transform of one fixture. Immutable: it owns copies of its arrays.
class DelaunayTransform {
public:
    // Throws std::invalid_argument when an index of triangles or hull is not
    // a row of both src and dst, so that every transform can be applied.
    DelaunayTransform(std::vector<Triangle> triangles, Points src, Points dst, std::vector<Edge> hull);

    const std::vector<Triangle>& triangles() const { return triangles_; }
    const Points& src() const { return src_; }
    const Points& dst() const { return dst_; }
    // Every edge that belongs to exactly one triangle, in order of first
    // appearance; a set of edges, not a walk along the boundary.
    const std::vector<Edge>& hull() const { return hull_; }

    bool operator==(const DelaunayTransform& other) const;

private:
    friend PanTilt apply_transform(const DelaunayTransform& tr, double x, double y);

    std::vector<Triangle> triangles_;
    Points src_;
    Points dst_;
    std::vector<Edge> hull_;
    // What each triangle's barycentric test takes from its corners alone,
    // worked out once; shared by copies, as nothing changes a record.
    std::shared_ptr<const detail::TriangleTerms> terms_;
};

// (pan, tilt) of the canvas point (x, y): interpolated in the first triangle
// that holds it, else along the nearest hull edge (the earlier of equally
// near ones), clamped to 0..1; with neither, row 0 of dst as stored. Throws
// std::out_of_range for a transform over no points.
PanTilt apply_transform(const DelaunayTransform& tr, double x, double y);
// The same function under its second name.
inline constexpr PanTilt (&apply_homography)(const DelaunayTransform&, double, double) = apply_transform;

// One transform per completed fixture of a zone's calibration record
// ("mesh_points", "calib_data", "completed_fixtures"), keyed by fixture id.
// Throws std::invalid_argument (core::InvalidValueError for a failed
// conversion) for a malformed record; a failed fit is logged and skipped.
std::map<QString, DelaunayTransform> compute_transforms_from_calib_data(const Value& calib_data);

// ---- Internal steps, under their own names for the module's tests ----------

// Bowyer-Watson over a super-triangle of 20 times the points' extent. Throws
// std::invalid_argument for an empty point set.
std::vector<Triangle> _bowyer_watson(const Points& points);

// Whether (px, py) lies within the circumcircle of the triangle of vertex
// indices into all_pts, inclusive with an allowance of 1e-10 on the squared
// distance; a degenerate triangle contains nothing.
bool _circumcircle_contains(const Points& all_pts, const Triangle& tri_set, double px, double py);

// Triangulates src and derives the hull. Throws std::invalid_argument for an
// empty src or arrays of different lengths.
DelaunayTransform _delaunay_fit(const Points& src, const Points& dst);

struct Barycentric {
    bool inside = false;
    double wa = 0.0;
    double wb = 0.0;
    double wc = 0.0;
    bool operator==(const Barycentric&) const = default;
};
Barycentric _point_in_triangle(double px, double py, double ax, double ay, double bx, double by, double cx,
                               double cy);

namespace detail {
using FitFunction = std::function<DelaunayTransform(const Points& src, const Points& dst)>;
// compute_transforms_from_calib_data with another fit in place of _delaunay_fit.
std::map<QString, DelaunayTransform> compute_transforms_with(const Value& calib_data, const FitFunction& fit);
}  // namespace detail

}  // namespace core::calibration_math
