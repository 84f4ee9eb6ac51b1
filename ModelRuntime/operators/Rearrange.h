#pragma once
// Rearranging and resampling operators: depth_to_space, space_to_depth, pixel_shuffle,
// pixel_unshuffle, space_to_batch, batch_to_space, reverse_sequence, crop,
// upsample_nearest_neighbor, upsample_bilinear, resize_nearest_neighbor, resize_bilinear, resize.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> rearrangeOperators();

}  // namespace modelruntime
