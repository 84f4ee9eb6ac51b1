#pragma once
// Shape and layout operators: reshape, reshape_like, expand_dims, squeeze, transpose, tile,
// shape, flatten2d, reverse; and the strided-copy and slice helpers the slicing family shares.

#include <memory>
#include <span>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

std::span<const OperatorEntry> shapeLayoutOperators();

// Attributes of the layout operators: an axis, an integer list (axes, perm, sizes) and flags.
struct LayoutAttributes : Attributes {
  std::int64_t axis = 0;
  std::vector<std::int64_t> values;  // axes, perm or split sizes
  bool flag = false;                 // interleave, or "all axes" when no list is given
  std::int64_t count = 0;            // variadic input count, number of splits or window size
  std::int64_t stride = 1;
};

// Copies the elements of `x` addressed by `start + Σ coordinate[k]·strides[k]` over `shape`
// into `y` (row-major), keeping the storage class of `x`; split by rows across `pool` if given.
void stridedCopy(const Tensor& x, std::int64_t start, const Strides& strides, const Shape& shape,
                 Tensor& y, ThreadPool* pool = nullptr);

// Dense row-major strides of `shape`.
Strides denseStridesOf(const Shape& shape);

// Begin and per-axis count/step of slice_by_index on one axis, after masks and clamping.
struct SliceAxis {
  std::int64_t begin = 0;
  std::int64_t count = 0;
  std::int64_t stride = 1;
  bool squeeze = false;
};
using SliceAxes = InlineVector<SliceAxis, kMaxRank>;
// Begin and end come from the running program; strides and masks are the operation's constants.
struct SliceSpec {
  Dims begin, end;
  const std::vector<std::int64_t>& stride;
  const std::vector<bool>&beginMask, &endMask, &squeezeMask;
};
SliceAxes resolveSlice(const Shape& shape, const SliceSpec& bounds);

// The constant part of slice_by_index and slice_update: strides and the three masks.
struct SliceAttributes : Attributes {
  std::vector<std::int64_t> stride;
  std::vector<bool> beginMask, endMask, squeezeMask;

  SliceSpec bounds(const Tensor& begin, const Tensor& end) const {
    return {begin.intList(), end.intList(), stride, beginMask, endMask, squeezeMask};
  }
};
std::unique_ptr<SliceAttributes> parseSliceAttributes(NodeBuilder& node);

}  // namespace modelruntime
