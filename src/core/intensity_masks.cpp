/*
 * Works out how strongly a point on the video frame is dimmed by a set of rotated, feathered
 * rectangles, and carries those rectangles to and from JSON values. Reading goes from
 * masks_from_json through from_dict for each map entry; writing goes back through to_dict. For a
 * point, compute_mask_attenuation asks _single_mask_attenuation about one mask after another and
 * keeps the largest answer. Nothing is shared between calls.
 */
#include "core/intensity_masks.h"

#include <QUuid>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "core/unit_clamp.h"
#include "core/value_rules.h"

namespace core::intensity_masks {

QString new_mask_id()
{
    // Id128 prints the UUID without braces or hyphens, so the first eight characters are all
    // hexadecimal digits.
    return QUuid::createUuid().toString(QUuid::Id128).left(8);
}

Value IntensityMask::to_dict() const
{
    Value d = Value::object();
    d["id"] = id.toStdString();
    d["name"] = name.toStdString();
    d["cx"] = cx;
    d["cy"] = cy;
    d["width"] = width;
    d["height"] = height;
    d["rotation"] = rotation;
    d["feather"] = feather;
    return d;
}

IntensityMask IntensityMask::from_dict(const Value& d)
{
    if (!d.is_object())
        throw std::invalid_argument("mask " + printable(d).toStdString() + " is not a map");
    const auto real = [&d](const char* key, double fallback) {
        const auto it = d.find(key);
        return it == d.end() ? fallback : to_real(*it);
    };
    // The new record already holds the defaults and a fresh id, so a missing key leaves its field
    // as it is.
    IntensityMask mask;
    if (const auto it = d.find("id"); it != d.end())
        mask.id = text_form(*it);
    if (const auto it = d.find("name"); it != d.end())
        mask.name = text_form(*it);
    mask.cx = real("cx", mask.cx);
    mask.cy = real("cy", mask.cy);
    mask.width = real("width", mask.width);
    mask.height = real("height", mask.height);
    mask.rotation = real("rotation", mask.rotation);
    mask.feather = clamp_unit(real("feather", mask.feather));
    return mask;
}

Value masks_to_json(const std::vector<IntensityMask>& masks)
{
    Value list = Value::array();
    for (const IntensityMask& mask : masks)
        list.push_back(mask.to_dict());
    return list;
}

std::vector<IntensityMask> masks_from_json(const Value& data)
{
    std::vector<IntensityMask> masks;
    if (!truth_value(data))
        return masks;
    if (!data.is_array())
        throw std::invalid_argument("masks " + printable(data).toStdString() + " are not a list");
    for (const Value& entry : data) {
        if (entry.is_object())
            masks.push_back(IntensityMask::from_dict(entry));
    }
    return masks;
}

// Turns the point's offset back by the mask's rotation, then scales it so that d is 1 on the
// border. With the default size and feather and no rotation, an x offset of 0.06 gives d = 0.06 /
// 0.075 = 0.8; full strength ends at 0.7, so the result is 1 - 0.1 / 0.3, about 0.67.
double _single_mask_attenuation(const IntensityMask& mask, double nx, double ny)
{
    const double dx = nx - mask.cx;
    const double dy = ny - mask.cy;
    const double a = -(mask.rotation * (std::numbers::pi / 180.0));
    const double lx = dx * std::cos(a) - dy * std::sin(a);
    const double ly = dx * std::sin(a) + dy * std::cos(a);
    const double hw = mask.width / 2.0;
    const double hh = mask.height / 2.0;
    // Negated so that a size that is not a number is turned away along with zero and negative
    // ones, before the divisions below.
    if (!(hw > 0.0 && hh > 0.0))
        return 0.0;
    const double rx = std::fabs(lx) / hw;
    const double ry = std::fabs(ly) / hh;
    const double d = ry > rx ? ry : rx;
    // Written so that a point that is not a number lies in no mask.
    if (!(d <= 1.0))
        return 0.0;
    const double f = clamp_unit(mask.feather);
    // A hard edge; returning here also keeps the later division by f away from zero.
    if (f <= 0.0)
        return 1.0;
    const double e = 1.0 - f;
    if (d <= e)
        return 1.0;
    const double t = (d - e) / f;
    return clamp_unit(1.0 - t);
}

double compute_mask_attenuation(const std::vector<IntensityMask>& masks, double nx, double ny)
{
    double best = 0.0;
    for (const IntensityMask& mask : masks) {
        const double att = _single_mask_attenuation(mask, nx, ny);
        if (att > best) {
            best = att;
            // Nothing can dim more than a blackout.
            if (best >= 1.0)
                return 1.0;
        }
    }
    return best;
}

}  // namespace core::intensity_masks
