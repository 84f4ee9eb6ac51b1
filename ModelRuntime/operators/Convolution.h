#pragma once
// Convolution operators: conv over 1 to 3 spatial dimensions (constant weights packed at load
// and multiplied by tiles of unfolded inputs; computed weights through im2col and sgemm;
// depthwise directly) and conv_transpose.

#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> convolutionOperators();

// Padding before and after each spatial axis for the given pad type ("valid", "custom",
// "same", "same_lower"), as conv and the pools resolve it.
struct SpatialPadding {
  Dims before;
  Dims after;
};
SpatialPadding resolvePadding(const std::string& padType, const std::vector<std::int64_t>& pad,
                              const Shape& input, const Dims& kernel, const Dims& strides,
                              const Dims& dilations);

// Attributes of conv-like operators, resolved at load against the spatial rank.
struct WindowAttributes : Attributes {
  std::string padType = "valid";
  std::vector<std::int64_t> pad;
  std::vector<std::int64_t> strides;
  std::vector<std::int64_t> dilations;
  std::int64_t groups = 1;
};
WindowAttributes parseWindow(NodeBuilder& node, std::size_t spatialRank);

}  // namespace modelruntime
