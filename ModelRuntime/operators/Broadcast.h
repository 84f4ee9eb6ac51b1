#pragma once
// The one broadcasting driver of the elementwise operators: NumPy shape rules, operand strides
// with zeros on broadcast axes, and a row walk split across the pool.

#include <array>
#include <cstdint>

#include "ModelRuntime/Tensor.h"
#include "ModelRuntime/ThreadPool.h"

namespace modelruntime {

// The broadcast shape of `a` and `b`; throws a prediction error for incompatible shapes.
Shape broadcastShapes(const Shape& a, const Shape& b);
// Strides (in elements) of a dense `shape` aligned to `out`, zero on broadcast axes.
Strides broadcastStrides(const Shape& shape, const Shape& out);

// Calls `row(outOffset, offsets, innerStrides, innerCount)` for every row (last axis) of `out`,
// where offsets/innerStrides hold each operand's start and step along the row.
template <std::size_t N, typename Row>
void broadcastRows(const Shape& out, const std::array<const Shape*, N>& operands, ThreadPool& pool,
                   Row&& row) {
  const std::int64_t inner = out.empty() ? 1 : out.back();
  const std::int64_t total = elementCount(out);
  if (total == 0) {
    return;
  }
  const std::int64_t rows = total / inner;
  std::array<Strides, N> strides;
  std::array<std::int64_t, N> innerStrides{};
  for (std::size_t k = 0; k < N; ++k) {
    strides[k] = broadcastStrides(*operands[k], out);
    innerStrides[k] = out.empty() ? 0 : strides[k].back();
  }
  const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(inner, 1));
  pool.parallelFor(rows, grain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      std::array<std::int64_t, N> offsets{};
      std::int64_t rest = r;
      for (std::size_t axis = out.size() - (out.empty() ? 0 : 1); axis-- > 0;) {
        const std::int64_t coordinate = rest % out[axis];
        rest /= out[axis];
        for (std::size_t k = 0; k < N; ++k) {
          offsets[k] += coordinate * strides[k][axis];
        }
      }
      row(r * inner, offsets, innerStrides, inner);
    }
  });
}

}  // namespace modelruntime
