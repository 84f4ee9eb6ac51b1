/*
 * Reads a single H×W float plane at fractional positions and spreads output samples over source
 * spans. planeOf gives a view of one plane, spanPosition gives the source position of sample i
 * along an axis, and bilinear or nearest read the plane there, with a caller-chosen value standing
 * in for pixels off the plane.
 */
#include "ModelRuntime/operators/PlaneSampling.h"

#include <cmath>

namespace modelruntime {

Plane planeOf(const Tensor& x, std::int64_t index) {
  const std::int64_t height = x.shape[x.shape.size() - 2];
  const std::int64_t width = x.shape.back();
  // Planes are stored back to back, so plane index starts at index × H × W. The index must be
  // below the product of the leading axes.
  return {x.f.data() + index * height * width, height, width};
}

float bilinear(const Plane& p, double y, double x, float outside) {
  // The test is written negated so that a NaN coordinate fails it and returns outside. Any
  // position in (−1, size) touches at least one pixel. For example, y = −0.5 gives row weights 0.5
  // and 0.5 for row −1 (outside) and row 0.
  if (!(y > -1 && y < static_cast<double>(p.height) && x > -1 &&
        x < static_cast<double>(p.width))) {
    return outside;
  }
  const double top = std::floor(y);
  const double left = std::floor(x);
  const std::array<double, 2> rowWeights{1 - (y - top), y - top};
  const std::array<double, 2> columnWeights{1 - (x - left), x - left};
  const auto row0 = static_cast<std::int64_t>(top);
  const auto column0 = static_cast<std::int64_t>(left);
  double value = 0;
  for (std::int64_t dy = 0; dy < 2; ++dy) {
    for (std::int64_t dx = 0; dx < 2; ++dx) {
      const double weight = rowWeights[dy] * columnWeights[dx];
      if (weight == 0) {
        continue;  // keeps an infinite `outside` from turning an exact hit into NaN
      }
      const std::int64_t row = row0 + dy;
      const std::int64_t column = column0 + dx;
      const bool inside = row >= 0 && row < p.height && column >= 0 && column < p.width;
      value += weight * (inside ? p.data[row * p.width + column] : outside);
    }
  }
  return static_cast<float>(value);
}

float nearest(const Plane& p, double y, double x, float outside) {
  // floor(v + 0.5) rounds halves up: 1.5 gives 2, and −0.5 gives 0.
  const double row = std::floor(y + 0.5);
  const double column = std::floor(x + 0.5);
  if (!(row >= 0 && row < static_cast<double>(p.height) && column >= 0 &&
        column < static_cast<double>(p.width))) {
    return outside;
  }
  return p.data[static_cast<std::int64_t>(row) * p.width + static_cast<std::int64_t>(column)];
}

double spanPosition(SpanSampling mode, double start, double end, std::int64_t i,
                    std::int64_t count) {
  const double span = end - start;
  const auto k = static_cast<double>(i);
  const auto n = static_cast<double>(count);
  // Worked for start 0 and end 3. alignCorners with count 4 gives 0, 1, 2, 3. With count 2,
  // defaultMode gives 0 and 2, unalignCorners gives 0.5 and 2.5, and offset gives 0.75 and 2.25.
  switch (mode) {
    case SpanSampling::alignCorners:
      // A single sample would divide by n − 1 = 0, so alignCorners takes the span's middle and
      // strictAlignCorners takes its start.
      return count == 1 ? start + span / 2 : start + k * span / (n - 1);
    case SpanSampling::strictAlignCorners:
      return count == 1 ? start : start + k * span / (n - 1);
    case SpanSampling::unalignCorners:
      return start - 0.5 + (k + 0.5) * (span + 1) / n;
    case SpanSampling::defaultMode:
      return start + k * (span + 1) / n;
    case SpanSampling::offset:
      return start + (k + 0.5) * span / n;
  }
  return start;
}

}  // namespace modelruntime
