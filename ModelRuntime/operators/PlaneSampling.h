#pragma once
// Sampling one H×W image plane at fractional pixel positions, shared by the image-sampling and
// resizing operators. Positions are in pixels: y down, x right, pixel centres at whole numbers.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "ModelRuntime/Tensor.h"

namespace modelruntime {

struct Plane {
  const float* data;
  std::int64_t height;
  std::int64_t width;
};

// Plane `index` of a float tensor of rank 2 or more, whose last two axes are H and W.
Plane planeOf(const Tensor& x, std::int64_t index);

// Bilinear value at (y, x). Neighbours outside the plane count as `outside`, and so does any
// position too far out to touch the plane or not a number.
float bilinear(const Plane& p, double y, double x, float outside);

// The nearest pixel's value (halves round up); `outside` when that pixel is not in the plane.
float nearest(const Plane& p, double y, double x, float outside);

// How an output axis of `count` samples spreads over a span of pixel positions [start, end], in
// the sense of resize_bilinear's sampling modes: the span [0, size - 1] of a whole axis gives
// resize_bilinear's source positions (before their clamping into the axis).
enum class SpanSampling { alignCorners, strictAlignCorners, unalignCorners, defaultMode, offset };

inline constexpr std::array<std::pair<std::string_view, SpanSampling>, 5> kSpanSamplingNames{{
    {"ALIGN_CORNERS", SpanSampling::alignCorners},
    {"STRICT_ALIGN_CORNERS", SpanSampling::strictAlignCorners},
    {"UNALIGN_CORNERS", SpanSampling::unalignCorners},
    {"DEFAULT", SpanSampling::defaultMode},
    {"OFFSET_CORNERS", SpanSampling::offset},
}};

double spanPosition(SpanSampling mode, double start, double end, std::int64_t i,
                    std::int64_t count);

}  // namespace modelruntime
