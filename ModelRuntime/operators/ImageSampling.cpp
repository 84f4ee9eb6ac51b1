#include "ModelRuntime/operators/ImageSampling.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "ModelRuntime/operators/PlaneSampling.h"

namespace modelruntime {

namespace {

template <typename Enum, std::size_t N>
Enum choice(const NodeBuilder& node, std::string_view param, const std::string& fallback,
            const std::array<std::pair<std::string_view, Enum>, N>& options) {
  const std::string value = node.stringParam(param, fallback);
  for (const auto& [name, option] : options) {
    if (name == value) {
      return option;
    }
  }
  node.fail("unsupported " + std::string(param) + " '" + value + "'");
}

// Box layouts of crop_resize's roi rows, by the order of their four numbers.
enum class BoxLayout { cornersHeightFirst, cornersWidthFirst, centerHeightFirst, centerWidthFirst };

constexpr std::array<std::pair<std::string_view, BoxLayout>, 5> kBoxLayouts{{
    {"CORNERS_HEIGHT_FIRST", BoxLayout::cornersHeightFirst},
    // The misspelt default some converters write out.
    {"CONRNERS_HEIGHT_FIRST", BoxLayout::cornersHeightFirst},
    {"CORNERS_WIDTH_FIRST", BoxLayout::cornersWidthFirst},
    {"CENTER_SIZE_HEIGHT_FIRST", BoxLayout::centerHeightFirst},
    {"CENTER_SIZE_WIDTH_FIRST", BoxLayout::centerWidthFirst},
}};

struct Box {
  double top, left, bottom, right;
};

Box boxOf(BoxLayout layout, const float* v) {
  switch (layout) {
    case BoxLayout::cornersHeightFirst:
      return {v[0], v[1], v[2], v[3]};
    case BoxLayout::cornersWidthFirst:
      return {v[1], v[0], v[3], v[2]};
    case BoxLayout::centerHeightFirst:
      return {v[0] - v[2] / 2.0, v[1] - v[3] / 2.0, v[0] + v[2] / 2.0, v[1] + v[3] / 2.0};
    case BoxLayout::centerWidthFirst:
      return {v[1] - v[3] / 2.0, v[0] - v[2] / 2.0, v[1] + v[3] / 2.0, v[0] + v[2] / 2.0};
  }
  return {};
}

// crop_resize(x [B, C, H, W], roi [N, 1, 4 or 5, 1, 1]) → [N, B, C, target_height,
// target_width]; with a leading batch index in each roi row, [N, 1, C, ...] from that image.
// Normalized coordinates span the pixel centres (0 → first, 1 → last); spatial_scale then
// multiplies them. A sample inside the area the pixels cover ([-0.5, size - 0.5]) is interpolated
// with the border pixels extended; a sample beyond it takes pad_value.
struct CropResizeAttributes : Attributes {
  std::int64_t targetHeight = 1;
  std::int64_t targetWidth = 1;
  bool normalized = false;
  double spatialScale = 1;
  BoxLayout layout = BoxLayout::cornersHeightFirst;
  SpanSampling sampling = SpanSampling::defaultMode;
  float padValue = 0;
};

std::unique_ptr<Attributes> parseCropResize(NodeBuilder& node) {
  node.input("x");
  node.input("roi");
  auto a = std::make_unique<CropResizeAttributes>();
  a->targetHeight = node.intParam("target_height", 1);
  a->targetWidth = node.intParam("target_width", 1);
  if (a->targetHeight < 1 || a->targetWidth < 1) {
    node.fail("target_height and target_width must be positive");
  }
  a->normalized = node.boolParam("normalized_coordinates", false);
  a->spatialScale = node.floatParam("spatial_scale", 1.0f);
  a->layout = choice(node, "box_coordinate_mode", "CORNERS_HEIGHT_FIRST", kBoxLayouts);
  a->sampling = choice(node, "sampling_mode", "DEFAULT", kSpanSamplingNames);
  a->padValue = node.floatParam("pad_value", 0.0f);
  return a;
}

void requireImage(std::string_view op, const Tensor& x) {
  if (!x.isFloat() || x.shape.size() != 4 || x.shape[2] < 1 || x.shape[3] < 1) {
    kernelFail(op, "x must be a floating-point [B, C, H, W] tensor with H and W above 0");
  }
}

bool coversPosition(double position, std::int64_t size) {
  return position >= -0.5 && position <= static_cast<double>(size) - 0.5;
}

// The image a roi row crops from (0 without a batch index), checked against x's batch.
std::int64_t roiImage(const Tensor& roi, std::int64_t n, std::int64_t batches) {
  if (roi.shape[2] == 4) {
    return 0;
  }
  const double index = roi.f[n * 5];
  if (!(index >= 0 && index < static_cast<double>(batches) && index == std::floor(index))) {
    kernelFail("crop_resize", "roi " + std::to_string(n) + " has batch index " +
                                  std::to_string(index) + ", not a whole number in [0, " +
                                  std::to_string(batches) + ")");
  }
  return static_cast<std::int64_t>(index);
}

void cropResizeKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                      ExecContext& context) {
  const auto& a = static_cast<const CropResizeAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& roi = *in[1];
  requireImage("crop_resize", x);
  if (!roi.isFloat() || roi.shape.size() != 5 || (roi.shape[2] != 4 && roi.shape[2] != 5) ||
      roi.shape[1] != 1 || roi.shape[3] != 1 || roi.shape[4] != 1) {
    kernelFail("crop_resize", "roi must have shape [N, 1, 4, 1, 1] or [N, 1, 5, 1, 1]");
  }
  const std::int64_t batches = x.shape[0];
  const std::int64_t channels = x.shape[1];
  const std::int64_t height = x.shape[2];
  const std::int64_t width = x.shape[3];
  const std::int64_t boxes = roi.shape[0];
  const std::int64_t columns = roi.shape[2];
  const std::int64_t images = columns == 5 ? 1 : batches;
  for (std::int64_t n = 0; n < boxes; ++n) {
    roiImage(roi, n, batches);
  }
  Tensor& y = *out[0];
  y.resize(DType::Fp32, {boxes, images, channels, a.targetHeight, a.targetWidth});
  const double rowScale = (a.normalized ? static_cast<double>(height - 1) : 1.0) * a.spatialScale;
  const double columnScale = (a.normalized ? static_cast<double>(width - 1) : 1.0) * a.spatialScale;
  // One output row per item: (box, image, channel, row) in output order.
  const std::int64_t rows = boxes * images * channels * a.targetHeight;
  context.pool.parallelFor(rows, 16, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t i = r % a.targetHeight;
      const std::int64_t c = r / a.targetHeight % channels;
      const std::int64_t image = r / (a.targetHeight * channels) % images;
      const std::int64_t n = r / (a.targetHeight * channels * images);
      const Box box = boxOf(a.layout, roi.f.data() + n * columns + (columns - 4));
      const Plane plane = planeOf(x, (roiImage(roi, n, batches) + image) * channels + c);
      const double py =
          spanPosition(a.sampling, box.top * rowScale, box.bottom * rowScale, i, a.targetHeight);
      float* o = y.f.data() + r * a.targetWidth;
      for (std::int64_t j = 0; j < a.targetWidth; ++j) {
        const double px = spanPosition(a.sampling, box.left * columnScale, box.right * columnScale,
                                       j, a.targetWidth);
        o[j] = coversPosition(py, height) && coversPosition(px, width)
                   ? bilinear(plane, std::clamp(py, 0.0, static_cast<double>(height - 1)),
                              std::clamp(px, 0.0, static_cast<double>(width - 1)), a.padValue)
                   : a.padValue;
      }
    }
  });
}

// How affine and resample coordinates name positions: normalized over the image (corner pixel
// centres at the ends with align_corners, the outer pixel edges without) or in pixels.
enum class CoordinateSpace { minusOneToOne, zeroToOne, pixels };

constexpr std::array<std::pair<std::string_view, CoordinateSpace>, 3> kCoordinateSpaces{{
    {"normalized_minus_one_to_one", CoordinateSpace::minusOneToOne},
    {"normalized_zero_to_one", CoordinateSpace::zeroToOne},
    {"unnormalized", CoordinateSpace::pixels},
}};

struct CoordinateAttributes : Attributes {
  CoordinateSpace space = CoordinateSpace::minusOneToOne;
  bool alignCorners = false;
  float paddingValue = 0;
};

void parseCoordinates(NodeBuilder& node, CoordinateAttributes& a) {
  a.space = choice(node, "coordinates_mode", "normalized_minus_one_to_one", kCoordinateSpaces);
  a.alignCorners = node.boolParam("align_corners", false);
  a.paddingValue = node.floatParam("padding_value", 0.0f);
}

// Pixel position of coordinate `v` along an axis of `size` pixels.
double toPixel(const CoordinateAttributes& a, double v, std::int64_t size) {
  if (a.space == CoordinateSpace::pixels) {
    return v;
  }
  const auto n = static_cast<double>(size);
  const double unit = a.space == CoordinateSpace::minusOneToOne ? (v + 1) / 2 : v;
  return a.alignCorners ? unit * (n - 1) : unit * n - 0.5;
}

// Coordinate of pixel `index` along an axis of `size` pixels (the inverse of toPixel; a single
// pixel sits at the middle of the axis).
double fromPixel(const CoordinateAttributes& a, std::int64_t index, std::int64_t size) {
  const auto n = static_cast<double>(size);
  const auto k = static_cast<double>(index);
  if (a.space == CoordinateSpace::pixels) {
    return k;
  }
  const double unit = a.alignCorners ? (size == 1 ? 0.5 : k / (n - 1)) : (k + 0.5) / n;
  return a.space == CoordinateSpace::minusOneToOne ? unit * 2 - 1 : unit;
}

// affine(x, transform_matrix [B, 6 or 8]) → [B, C, output_height, output_width]: each output
// position (u, v) reads the input at ((m0 u + m1 v + m2) / d, (m3 u + m4 v + m5) / d), with
// d = m6 u + m7 v + 1 for 8 numbers and 1 for 6, all in the coordinate space.
struct AffineAttributes : CoordinateAttributes {
  std::int64_t outputHeight = 1;
  std::int64_t outputWidth = 1;
};

void requireOnly(const NodeBuilder& node, std::string_view param, const std::string& supported) {
  const std::string value = node.stringParam(param, supported);
  if (value != supported) {
    node.fail("unsupported " + std::string(param) + " '" + value + "' (only '" + supported + "')");
  }
}

std::unique_ptr<Attributes> parseAffine(NodeBuilder& node) {
  node.input("x");
  node.input("transform_matrix");
  auto a = std::make_unique<AffineAttributes>();
  a->outputHeight = node.intParam("output_height");
  a->outputWidth = node.intParam("output_width");
  if (a->outputHeight < 1 || a->outputWidth < 1) {
    node.fail("output_height and output_width must be positive");
  }
  requireOnly(node, "sampling_mode", "bilinear");
  requireOnly(node, "padding_mode", "constant");
  parseCoordinates(node, *a);
  return a;
}

void affineKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                  ExecContext& context) {
  const auto& a = static_cast<const AffineAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& m = *in[1];
  requireImage("affine", x);
  const std::int64_t batches = x.shape[0];
  const std::int64_t channels = x.shape[1];
  if (!m.isFloat() || m.shape.size() != 2 || m.shape[0] != batches ||
      (m.shape[1] != 6 && m.shape[1] != 8)) {
    kernelFail("affine", "transform_matrix must have shape [B, 6] or [B, 8] with x's batch");
  }
  Tensor& y = *out[0];
  y.resize(DType::Fp32, {batches, channels, a.outputHeight, a.outputWidth});
  const std::int64_t planeSize = a.outputHeight * a.outputWidth;
  const bool projective = m.shape[1] == 8;
  context.pool.parallelFor(batches * a.outputHeight, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t b = r / a.outputHeight;
      const std::int64_t i = r % a.outputHeight;
      const float* t = m.f.data() + b * m.shape[1];
      const double v = fromPixel(a, i, a.outputHeight);
      for (std::int64_t j = 0; j < a.outputWidth; ++j) {
        const double u = fromPixel(a, j, a.outputWidth);
        const double d = projective ? t[6] * u + t[7] * v + 1 : 1;
        const double px = toPixel(a, (t[0] * u + t[1] * v + t[2]) / d, x.shape[3]);
        const double py = toPixel(a, (t[3] * u + t[4] * v + t[5]) / d, x.shape[2]);
        for (std::int64_t c = 0; c < channels; ++c) {
          y.f[(b * channels + c) * planeSize + i * a.outputWidth + j] =
              bilinear(planeOf(x, b * channels + c), py, px, a.paddingValue);
        }
      }
    }
  });
}

// resample(x, coordinates [B, H_out, W_out, 2] holding (x, y)) → [B, C, H_out, W_out]. Padding
// modes place positions beyond the image: constant reads padding_value for every neighbour outside
// it, border clamps to the edge pixels, reflection mirrors about the edge pixel centres (d c b | a
// b c d | c b a) and symmetric about the outer pixel edges (c b a | a b c | c b a).
enum class Padding { constant, border, reflection, symmetric };

constexpr std::array<std::pair<std::string_view, Padding>, 4> kPaddings{{
    {"constant", Padding::constant},
    {"border", Padding::border},
    {"reflection", Padding::reflection},
    {"symmetric", Padding::symmetric},
}};

enum class Sampling { bilinear, nearest };

struct ResampleAttributes : CoordinateAttributes {
  Sampling sampling = Sampling::bilinear;
  Padding padding = Padding::constant;
};

std::unique_ptr<Attributes> parseResample(NodeBuilder& node) {
  node.input("x");
  node.input("coordinates");
  auto a = std::make_unique<ResampleAttributes>();
  a->sampling = choice(node, "sampling_mode", "bilinear",
                       std::array<std::pair<std::string_view, Sampling>, 2>{
                           {{"bilinear", Sampling::bilinear}, {"nearest", Sampling::nearest}}});
  a->padding = choice(node, "padding_mode", "constant", kPaddings);
  parseCoordinates(node, *a);
  return a;
}

double mirror(double v, double low, double high) {
  const double span = high - low;
  if (span <= 0) {
    return low;
  }
  double t = std::fmod(v - low, 2 * span);
  if (t < 0) {
    t += 2 * span;
  }
  return t <= span ? low + t : high - (t - span);
}

double padded(Padding mode, double v, std::int64_t size) {
  const double last = static_cast<double>(size - 1);
  switch (mode) {
    case Padding::constant:
      return v;
    case Padding::border:
      return std::clamp(v, 0.0, last);
    case Padding::reflection:
      return mirror(v, 0, last);
    case Padding::symmetric:
      return std::clamp(mirror(v, -0.5, last + 0.5), 0.0, last);
  }
  return v;
}

void resampleKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                    ExecContext& context) {
  const auto& a = static_cast<const ResampleAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& grid = *in[1];
  requireImage("resample", x);
  const std::int64_t batches = x.shape[0];
  const std::int64_t channels = x.shape[1];
  if (!grid.isFloat() || grid.shape.size() != 4 || grid.shape[0] != batches || grid.shape[3] != 2) {
    kernelFail("resample", "coordinates must have shape [B, H_out, W_out, 2] with x's batch");
  }
  const std::int64_t outHeight = grid.shape[1];
  const std::int64_t outWidth = grid.shape[2];
  Tensor& y = *out[0];
  y.resize(DType::Fp32, {batches, channels, outHeight, outWidth});
  const std::int64_t planeSize = outHeight * outWidth;
  context.pool.parallelFor(batches * outHeight, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t b = r / outHeight;
      for (std::int64_t k = r % outHeight * outWidth; k < (r % outHeight + 1) * outWidth; ++k) {
        const float* point = grid.f.data() + (b * planeSize + k) * 2;
        const double px = padded(a.padding, toPixel(a, point[0], x.shape[3]), x.shape[3]);
        const double py = padded(a.padding, toPixel(a, point[1], x.shape[2]), x.shape[2]);
        for (std::int64_t c = 0; c < channels; ++c) {
          const Plane plane = planeOf(x, b * channels + c);
          y.f[(b * channels + c) * planeSize + k] = a.sampling == Sampling::nearest
                                                        ? nearest(plane, py, px, a.paddingValue)
                                                        : bilinear(plane, py, px, a.paddingValue);
        }
      }
    }
  });
}

constexpr auto kTable = std::to_array<OperatorEntry>({
    {"crop_resize", parseCropResize, cropResizeKernel},
    {"affine", parseAffine, affineKernel},
    {"resample", parseResample, resampleKernel},
});

}  // namespace

std::span<const OperatorEntry> imageSamplingOperators() {
  return kTable;
}

}  // namespace modelruntime
