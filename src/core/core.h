#pragma once

// What the core library offers the tracking product's programs at its top
// level: the calibration transforms, the intensity masks and the fixture
// catalogue.

#include "core/calibration_math.h"
#include "core/fixture_catalog.h"
#include "core/intensity_masks.h"

namespace core {

using fixture_catalog::build_fixture_catalog;
using fixture_catalog::fixture_label;

using calibration_math::apply_homography;
using calibration_math::apply_transform;
using calibration_math::compute_transforms_from_calib_data;

using intensity_masks::compute_mask_attenuation;
using intensity_masks::IntensityMask;
using intensity_masks::masks_from_json;
using intensity_masks::masks_to_json;

}  // namespace core
