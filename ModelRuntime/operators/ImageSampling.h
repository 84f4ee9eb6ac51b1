#pragma once
// Image-sampling operators: crop_resize, affine and resample over [B, C, H, W] images.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> imageSamplingOperators();

}  // namespace modelruntime
