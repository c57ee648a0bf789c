#pragma once

// Intensity masks: rotated rectangles on the normalised video frame that dim
// a fixture whose tracker lies inside, with a feathered border. Several masks
// combine by their maximum. Stateless functions over plain records.

#include <QString>
#include <vector>

#include "core/value.h"

namespace core::intensity_masks {

// Eight random lower-case hexadecimal digits, from a new random UUID.
QString new_mask_id();

struct IntensityMask {
    QString id = new_mask_id();
    QString name{};  // braces: designated initializers may leave it out without a warning
    double cx = 0.5;
    double cy = 0.5;
    double width = 0.15;
    double height = 0.1;
    double rotation = 0.0;  // degrees, turning the mask's x axis toward the frame's y axis
    double feather = 0.3;   // soft border as a fraction of the half extents

    // The JSON form: the eight fields in order, as they are held.
    Value to_dict() const;
    // Missing keys take the defaults (a fresh id); the feather is clamped to
    // 0..1. Throws core::InvalidValueError for a value that does not convert,
    // std::invalid_argument when d is not a map.
    static IntensityMask from_dict(const Value& d);

    bool operator==(const IntensityMask&) const = default;
};

Value masks_to_json(const std::vector<IntensityMask>& masks);
// The masks of the map entries of a list; other entries are skipped, and null
// or an empty value gives none. Throws as from_dict does, and
// std::invalid_argument for anything else in place of the list.
std::vector<IntensityMask> masks_from_json(const Value& data);

// The strongest attenuation at the point, 0.0 (none) to 1.0 (blackout).
double compute_mask_attenuation(const std::vector<IntensityMask>& masks, double nx, double ny);

// Internal step, under its own name for the module's tests.
double _single_mask_attenuation(const IntensityMask& mask, double nx, double ny);

}  // namespace core::intensity_masks
