/*
 * Implements NumPy-style broadcasting helpers: the shape two operands broadcast to, and each
 * operand's element strides within that shape, with zero strides where it repeats.
 */
#include "ModelRuntime/operators/Broadcast.h"

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

Shape broadcastShapes(const Shape& a, const Shape& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  Shape out(rank);
  for (std::size_t k = 0; k < rank; ++k) {
    // Shorter shapes are aligned to the right, so their missing leading axes count as size 1.
    const std::int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
    const std::int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
    if (da != db && da != 1 && db != 1) {
      kernelFail("broadcast",
                 "shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
    }
    out[k] = da == 1 ? db : da;
  }
  return out;
}

Strides broadcastStrides(const Shape& shape, const Shape& out) {
  Strides strides(out.size(), 0);
  std::int64_t step = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    const std::size_t axis = k + (out.size() - shape.size());
    // A size-1 axis gets stride 0, so every output index along it reads the same element.
    strides[axis] = shape[k] == 1 ? 0 : step;
    step *= shape[k];
  }
  return strides;
}

}  // namespace modelruntime
