#pragma once

namespace core {

// Clamps to 0..1 in two steps, min(1.0, v) and then max(0.0, m), so that NaN
// becomes 1.0 and -0.0 becomes 0.0, where qBound and std::clamp differ.
inline double clamp_unit(double v)
{
    const double m = v < 1.0 ? v : 1.0;
    return m > 0.0 ? m : 0.0;
}

}  // namespace core
