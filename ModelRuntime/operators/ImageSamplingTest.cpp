// crop_resize, affine and resample against interpolation loops in double precision: whole-image
// crops against the resize_bilinear position formulas, boxes in every layout, affine grids in every
// coordinate space, and resample's padding modes against index mirroring.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ModelRuntime/ModelRuntimeError.h"
#include "ModelRuntime/Testing/OperatorHarness.h"
#include "ModelRuntime/Testing/TestValues.h"

namespace modelruntime {
namespace {

// Holds `values` flat in [B, C, H, W] order, so a plane index is b * channels + c. For example,
// batch 1, channel 0 of a two-channel image is plane 2, and at() reads offset (plane * height +
// row) * width + column.
struct Image {
  std::int64_t batches, channels, height, width;
  std::vector<float> values;

  HarnessTensor tensor() const { return {"fp32", {batches, channels, height, width}, values}; }
  double at(std::int64_t plane, std::int64_t row, std::int64_t column) const {
    return values[(plane * height + row) * width + column];
  }
};

// The image gets b * c * h * w values drawn from `seed` in [-2, 2], so the same arguments always
// give the same image.
Image randomImage(std::int64_t b, std::int64_t c, std::int64_t h, std::int64_t w, unsigned seed) {
  return {b, c, h, w, randomValues(static_cast<std::size_t>(b * c * h * w), seed, -2, 2)};
}

// Bilinear interpolation where each of the four neighbours outside the image reads `pad`.
double interpolate(const Image& image, std::int64_t plane, double y, double x, double pad) {
  // Splits each position into its integer cell and the fraction within it. The four neighbour
  // weights are products of (1 - fraction) and fraction along each axis.
  const double top = std::floor(y);
  const double left = std::floor(x);
  double sum = 0;
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      const double weight = (dy ? y - top : 1 - (y - top)) * (dx ? x - left : 1 - (x - left));
      const auto row = static_cast<std::int64_t>(top) + dy;
      const auto column = static_cast<std::int64_t>(left) + dx;
      const bool inside = row >= 0 && row < image.height && column >= 0 && column < image.width;
      // A neighbour with zero weight is skipped, so a position lying exactly on the last row or
      // column never mixes in `pad`. For example, y = 4 in a 5-row image gives the row-5 neighbour
      // weight 0, and that neighbour is left out.
      if (weight != 0) {
        sum += weight * (inside ? image.at(plane, row, column) : pad);
      }
    }
  }
  return sum;
}

// resize_bilinear's source position of output index i, clamped into the image.
double resizePosition(const std::string& mode, std::int64_t i, std::int64_t in, std::int64_t out) {
  // Each branch computes the unclamped source position for its sampling mode. The final clamp
  // pulls positions before the first or past the last pixel centre onto the border pixels.
  double p = 0;
  if (mode == "STRICT_ALIGN_CORNERS" || mode == "ALIGN_CORNERS") {
    // With a single output, ALIGN_CORNERS samples the middle ((5 - 1) / 2 = 2 for 5 rows) and
    // STRICT_ALIGN_CORNERS samples the first pixel. Otherwise the ends map to pixel centres 0 and
    // in - 1.
    p = out == 1 ? (mode == "ALIGN_CORNERS" ? (in - 1) / 2.0 : 0.0) : i * (in - 1.0) / (out - 1.0);
  } else if (mode == "DEFAULT") {
    // For in = 5 and out = 9 the step is (5 - 5/9) / 8. The last output i = 8 therefore lands at
    // about 4.44 rather than 4.
    p = out == 1 ? 0.0 : i * (in - double(in) / out) / (out - 1.0);
  } else if (mode == "OFFSET_CORNERS") {
    // For in = 5 and out = 3 the step is 4/3, so the samples sit at 2/3, 2 and 10/3, each in the
    // middle of its step.
    const double delta = std::max(1.0, in - 1.0) / out;
    p = 0.5 * delta + i * delta;
  } else {
    // Any other mode, such as UNALIGN_CORNERS, uses half-pixel centres. For in = 5, out = 9 and i
    // = 0 this gives -0.22, which the clamp raises to 0.
    p = (i + 0.5) * in / out - 0.5;
  }
  return std::clamp(p, 0.0, in - 1.0);
}

// The roi {0, 0, 4, 3} names the corners of a 5×4 image at pixel centres, so the crop covers the
// whole image. crop_resize must then agree with resize_bilinear in every sampling mode. The sizes
// cover upsampling, downsampling, the single-output branches and the identity.
TEST(ImageSamplingTest, CropOfTheWholeImageAndResizeBilinearSampleAlike) {
  const Image image = randomImage(2, 2, 5, 4, 11);
  // The roi has four numbers and no batch index, so this one box is cropped from both images of
  // the batch.
  const HarnessTensor roi{"fp32", {1, 1, 4, 1, 1}, {0, 0, 4, 3}};
  const std::vector<std::pair<std::int64_t, std::int64_t>> sizes{{9, 7}, {3, 2}, {1, 1}, {5, 4}};
  for (const std::string mode :
       {"ALIGN_CORNERS", "STRICT_ALIGN_CORNERS", "UNALIGN_CORNERS", "DEFAULT", "OFFSET_CORNERS"}) {
    for (const auto& [th, tw] : sizes) {
      const auto out = OperatorHarness("crop_resize")
                           .input("x", image.tensor())
                           .input("roi", roi)
                           .intScalar("target_height", th)
                           .intScalar("target_width", tw)
                           .text("sampling_mode", mode)
                           .runOne("fp32", 5);
      std::vector<double> expected;
      // Four planes cover 2 batches × 2 channels. With one box, this plane order matches both
      // outputs' memory order.
      for (std::int64_t plane = 0; plane < 4; ++plane) {
        for (std::int64_t i = 0; i < th; ++i) {
          for (std::int64_t j = 0; j < tw; ++j) {
            expected.push_back(interpolate(image, plane, resizePosition(mode, i, 5, th),
                                           resizePosition(mode, j, 4, tw), 0));
          }
        }
      }
      // The dimensions are one box, both images (because there is no batch-index column), two
      // channels, then the target size.
      EXPECT_EQ(out.shape, (std::vector<std::int64_t>{1, 2, 2, th, tw})) << mode;
      expectClose(out.values, expected, 1e-5,
                  mode + " " + std::to_string(th) + "x" + std::to_string(tw));
      const auto resized = OperatorHarness("resize_bilinear")
                               .input("x", image.tensor())
                               .intScalar("target_size_height", th)
                               .intScalar("target_size_width", tw)
                               .text("sampling_mode", mode)
                               .runOne("fp32", 4);
      EXPECT_EQ(resized.shape, (std::vector<std::int64_t>{2, 2, th, tw})) << mode;
      expectClose(resized.values, expected, 1e-5,
                  "resize_bilinear " + mode + " " + std::to_string(th) + "x" + std::to_string(tw));
    }
  }
}

struct BoxCase {
  std::string layout;
  std::vector<float> box;
  bool normalized;
  float spatialScale;
};

// Every case below names rows 1..3 and columns 0.5..2.5, so all six outputs must be identical.
TEST(ImageSamplingTest, CropBoxLayoutsNormalizationAndScaleNameTheSameBox) {
  // Rows 1..3 and columns 0.5..2.5 of a 5×4 image, sampled at 4×3 with corners aligned.
  const Image image = randomImage(1, 3, 5, 4, 12);
  // The center cases give centre (2, 1.5) and size 2×2. The normalized case is scaled by (5 - 1) =
  // 4 for rows and (4 - 1) = 3 for columns. The last case doubles {0.5, 0.25, 1.5, 1.25} through
  // spatial_scale.
  const std::vector<BoxCase> cases{
      {"CORNERS_HEIGHT_FIRST", {1, 0.5f, 3, 2.5f}, false, 1},
      {"CORNERS_WIDTH_FIRST", {0.5f, 1, 2.5f, 3}, false, 1},
      {"CENTER_SIZE_HEIGHT_FIRST", {2, 1.5f, 2, 2}, false, 1},
      {"CENTER_SIZE_WIDTH_FIRST", {1.5f, 2, 2, 2}, false, 1},
      {"CORNERS_HEIGHT_FIRST", {0.25f, 0.5f / 3, 0.75f, 2.5f / 3}, true, 1},
      {"CORNERS_HEIGHT_FIRST", {0.5f, 0.25f, 1.5f, 1.25f}, false, 2},
  };
  std::vector<double> expected;
  for (std::int64_t c = 0; c < 3; ++c) {
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 3; ++j) {
        // ALIGN_CORNERS puts 4 rows over a span of 2, at 1 + i * 2/3, and 3 columns over a span of
        // 2, at 0.5 + j.
        expected.push_back(interpolate(image, c, 1 + i * 2.0 / 3, 0.5 + j * 1.0, 0));
      }
    }
  }
  for (const BoxCase& c : cases) {
    const auto out = OperatorHarness("crop_resize")
                         .input("x", image.tensor())
                         .input("roi", {"fp32", {1, 1, 4, 1, 1}, c.box})
                         .intScalar("target_height", 4)
                         .intScalar("target_width", 3)
                         .boolScalar("normalized_coordinates", c.normalized)
                         .floatScalar("spatial_scale", c.spatialScale)
                         .text("box_coordinate_mode", c.layout)
                         .text("sampling_mode", "ALIGN_CORNERS")
                         .runOne("fp32", 5);
    expectClose(out.values, expected, 1e-5,
                c.layout + (c.normalized ? " normalized" : "") + " scale " +
                    std::to_string(c.spatialScale));
  }
}

// Each roi row starts with a batch index: the first row reads image 1 and the second reads image
// 0. Samples that leave the covered area must come out as pad_value.
TEST(ImageSamplingTest, CropBatchIndicesPickImagesAndSamplesBeyondThemArePadded) {
  const Image image = randomImage(2, 1, 5, 4, 13);
  // Rows -2, 0, 2, 4, 6 and columns -1, 0.5, 2, 3.5: beyond [-0.5, size - 0.5] reads pad_value.
  const HarnessTensor roi{"fp32", {2, 1, 5, 1, 1}, {1, -2, -1, 6, 3.5f, 0, -2, -1, 6, 3.5f}};
  // STRICT_ALIGN_CORNERS spreads 5 rows over -2..6 in steps of 2, and 4 columns over -1..3.5 in
  // steps of 1.5.
  const auto out = OperatorHarness("crop_resize", "ios16")
                       .input("x", image.tensor())
                       .input("roi", roi)
                       .intScalar("target_height", 5)
                       .intScalar("target_width", 4)
                       .text("sampling_mode", "STRICT_ALIGN_CORNERS")
                       .floatScalar("pad_value", 7)
                       .runOne("fp32", 5);
  std::vector<double> expected;
  for (const std::int64_t source : {1, 0}) {
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 4; ++j) {
        const double y = -2 + 2.0 * i;
        const double x = -1 + 1.5 * j;
        // The kernel's coverage test keeps samples within half a pixel beyond the border centres.
        // Those samples are clamped onto the border before interpolation, which is why they read
        // edge pixels rather than padding.
        const bool inside = y >= -0.5 && y <= 4.5 && x >= -0.5 && x <= 3.5;
        expected.push_back(
            inside ? interpolate(image, source, std::clamp(y, 0.0, 4.0), std::clamp(x, 0.0, 3.0), 0)
                   : 7.0);
      }
    }
  }
  // With a batch index, each box contributes a single image, so the second dimension is 1.
  EXPECT_EQ(out.shape, (std::vector<std::int64_t>{2, 1, 1, 5, 4}));
  expectClose(out.values, expected, 1e-5, "indexed crops");

  // Index 2 equals the batch size, -1 is negative and 0.5 is not whole. NaN fails every
  // comparison, so the negated range check rejects it too. The check runs in the kernel, so the
  // error is a prediction failure.
  for (const float index : {2.0f, -1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN()}) {
    const auto error = thrownBy([&] {
      OperatorHarness("crop_resize")
          .input("x", image.tensor())
          .input("roi", {"fp32", {1, 1, 5, 1, 1}, {index, 0, 0, 1, 1}})
          .runOne("fp32", 5);
    });
    ASSERT_TRUE(error) << index;
    EXPECT_EQ(error->code, ModelRuntimeErrorCase::predictionFailed) << error->message;
  }
}

// box_coordinate_mode and every padding or coordinate mode are checked while the node is parsed.
// An unknown value fails the load, and the message contains the parameter's name.
TEST(ImageSamplingTest, UnsupportedModesFailTheLoadNamingTheParameter) {
  const Image image = randomImage(1, 1, 3, 3, 14);
  struct Case {
    std::string op, parameter, value;
  };
  // affine accepts only bilinear sampling and constant padding, so values that resample would
  // allow, such as nearest and border, are rejected for affine.
  for (const Case& c : std::vector<Case>{{"crop_resize", "sampling_mode", "BICUBIC"},
                                         {"crop_resize", "box_coordinate_mode", "CORNERS"},
                                         {"affine", "sampling_mode", "nearest"},
                                         {"affine", "padding_mode", "border"},
                                         {"resample", "coordinates_mode", "normalized_one_to_two"},
                                         {"resample", "padding_mode", "wrap"}}) {
    const auto error = thrownBy([&] {
      OperatorHarness harness(c.op);
      harness.input("x", image.tensor());
      // Each operator gets well-formed inputs and required parameters here, so the only possible
      // failure is the bad parameter under test.
      if (c.op == "crop_resize") {
        harness.input("roi", {"fp32", {1, 1, 4, 1, 1}, {0, 0, 2, 2}});
      } else if (c.op == "affine") {
        harness.input("transform_matrix", {"fp32", {1, 6}, {1, 0, 0, 0, 1, 0}})
            .intScalar("output_height", 2)
            .intScalar("output_width", 2);
      } else {
        harness.input("coordinates", {"fp32", {1, 1, 1, 2}, {0, 0}});
      }
      harness.text(c.parameter, c.value).runOne("fp32", c.op == "crop_resize" ? 5 : 4);
    });
    ASSERT_TRUE(error) << c.op << " " << c.parameter;
    EXPECT_EQ(error->code, ModelRuntimeErrorCase::loadFailed) << error->message;
    EXPECT_NE(error->message.find(c.parameter), std::string::npos) << error->message;
  }
}

// Grid coordinate of output pixel k of n, and input pixel position of coordinate v over n pixels.
double gridCoordinate(const std::string& space, bool align, std::int64_t k, std::int64_t n) {
  // This reference is kept independent of the kernel's fromPixel so that the test checks the
  // kernel's arithmetic.
  if (space == "unnormalized") {
    return static_cast<double>(k);
  }
  // The normalized range runs from lo to 1, so its width is 2 for minus-one-to-one and 1 for
  // zero-to-one.
  const double lo = space == "normalized_zero_to_one" ? 0 : -1;
  const double width = 1 - lo;
  if (align) {
    // For example, minus-one-to-one with n = 6 and no alignment gives -1 + 2 * 0.5 / 6 ≈ -0.83 for
    // k = 0. Aligned with n = 1, the single pixel sits at the middle of the range.
    return n == 1 ? lo + width / 2 : lo + width * k / (n - 1.0);
  }
  return lo + width * (k + 0.5) / n;
}

double inputPosition(const std::string& space, bool align, double v, std::int64_t n) {
  if (space == "unnormalized") {
    return v;
  }
  const double lo = space == "normalized_zero_to_one" ? 0 : -1;
  // The fraction runs from 0 at lo to 1 at the top of the range. Aligned, 0 and 1 land on pixel
  // centres 0 and n - 1. Unaligned, they land on the outer edges -0.5 and n - 0.5.
  const double fraction = (v - lo) / (1 - lo);
  return align ? fraction * (n - 1) : fraction * n - 0.5;
}

struct AffineCase {
  std::string space;
  bool align;
  // count below is half this size, because the vector holds the rows for two batches back to back.
  std::vector<float> matrix;  // per batch, 6 or 8 numbers
};

// The cases cover both normalized spaces, pixel coordinates, both alignments, and 6- and 8-number
// (projective) matrices. Every neighbour outside the 4×5 image reads padding_value -5.
TEST(ImageSamplingTest, AffineReadsTheTransformedGridWithConstantPadding) {
  const Image image = randomImage(2, 2, 4, 5, 15);
  const std::vector<AffineCase> cases{
      {"normalized_minus_one_to_one",
       false,
       {1, 0, 0, 0, 1, 0, 0.8f, -0.3f, 0.1f, 0.2f, 0.9f, -0.2f}},
      {"normalized_minus_one_to_one",
       true,
       {0.8f, -0.3f, 0.1f, 0.2f, 0.9f, -0.2f, 1.3f, 0, 0.4f, 0, 1.3f, 0}},
      {"normalized_zero_to_one",
       false,
       {1, 0.2f, -0.1f, 0, 1, 0.15f, 0.5f, 0, 0.25f, 0, 0.5f, 0.25f}},
      {"normalized_zero_to_one",
       true,
       {1, 0.2f, -0.1f, 0, 1, 0.15f, 0.5f, 0, 0.25f, 0, 0.5f, 0.25f}},
      {"unnormalized", false, {1, 0, 0.5f, 0, 1, 0.25f, 0.6f, -0.5f, 1, 0.5f, 0.6f, -1}},
      {"normalized_minus_one_to_one",
       false,
       {1, 0, 0, 0, 1, 0, 0, 0, 0.9f, 0.1f, 0, -0.1f, 1, 0.05f, 0.2f, -0.1f}},
      {"unnormalized",
       true,
       {1, 0, 0, 0, 1, 0, 0.05f, 0.02f, 1, 0.1f, 0.5f, 0, 1, 0.2f, 0.01f, -0.03f}},
  };
  constexpr std::int64_t kOutHeight = 3, kOutWidth = 6;
  const double pad = -5;
  for (const AffineCase& c : cases) {
    const std::int64_t count = static_cast<std::int64_t>(c.matrix.size()) / 2;
    const auto out = OperatorHarness("affine")
                         .input("x", image.tensor())
                         .input("transform_matrix", {"fp32", {2, count}, c.matrix})
                         .intScalar("output_height", kOutHeight)
                         .intScalar("output_width", kOutWidth)
                         .text("sampling_mode", "bilinear")
                         .text("padding_mode", "constant")
                         .floatScalar("padding_value", static_cast<float>(pad))
                         .text("coordinates_mode", c.space)
                         .boolScalar("align_corners", c.align)
                         .runOne("fp32", 4);
    std::vector<double> expected;
    for (std::int64_t b = 0; b < 2; ++b) {
      const float* m = c.matrix.data() + b * count;
      for (std::int64_t ch = 0; ch < 2; ++ch) {
        for (std::int64_t i = 0; i < kOutHeight; ++i) {
          for (std::int64_t j = 0; j < kOutWidth; ++j) {
            const double u = gridCoordinate(c.space, c.align, j, kOutWidth);
            const double v = gridCoordinate(c.space, c.align, i, kOutHeight);
            const double w = count == 8 ? m[6] * u + m[7] * v + 1 : 1;
            // The input is 5 pixels wide and 4 high, so x is mapped over 5 and y over 4.
            const double x = inputPosition(c.space, c.align, (m[0] * u + m[1] * v + m[2]) / w, 5);
            const double y = inputPosition(c.space, c.align, (m[3] * u + m[4] * v + m[5]) / w, 4);
            // Outside (-1, size) on either axis, all four neighbours fall outside the image, so
            // the expected value is the padding itself.
            const bool reachable = y > -1 && y < 4 && x > -1 && x < 5;
            expected.push_back(reachable ? interpolate(image, b * 2 + ch, y, x, pad) : pad);
          }
        }
      }
    }
    EXPECT_EQ(out.shape, (std::vector<std::int64_t>{2, 2, kOutHeight, kOutWidth}));
    expectClose(out.values, expected, 1e-5,
                c.space + (c.align ? " aligned " : " ") + std::to_string(count));
  }
}

// The identity matrix with the default coordinate space and an output the size of the input is
// expected to reproduce the input exactly. A matrix whose batch differs from x, or one with 7
// numbers, fails at run time.
TEST(ImageSamplingTest, AffineIdentityCopiesAndMismatchedMatricesFail) {
  const Image image = randomImage(1, 2, 4, 5, 16);
  const auto copy = OperatorHarness("affine")
                        .input("x", image.tensor())
                        .input("transform_matrix", {"fp32", {1, 6}, {1, 0, 0, 0, 1, 0}})
                        .intScalar("output_height", 4)
                        .intScalar("output_width", 5)
                        .runOne("fp32", 4);
  // Here equality is exact rather than within a tolerance.
  EXPECT_EQ(copy.values, image.values);
  for (const HarnessTensor& matrix : {HarnessTensor{"fp32", {2, 6}, std::vector<float>(12, 0)},
                                      HarnessTensor{"fp32", {1, 7}, std::vector<float>(7, 0)}}) {
    const auto error = thrownBy([&] {
      OperatorHarness("affine")
          .input("x", image.tensor())
          .input("transform_matrix", matrix)
          .intScalar("output_height", 2)
          .intScalar("output_width", 2)
          .runOne("fp32", 4);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ModelRuntimeErrorCase::predictionFailed) << error->message;
  }
}

// Pixel index that a padding mode reads for integer position p of n pixels (-1: padding value).
std::int64_t paddedIndex(const std::string& mode, std::int64_t p, std::int64_t n) {
  // Constant padding marks any out-of-range integer position with -1.
  if (mode == "constant") {
    return p >= 0 && p < n ? p : -1;
  }
  if (mode == "border") {
    return std::clamp<std::int64_t>(p, 0, n - 1);
  }
  if (mode == "reflection") {
    // Reflection repeats every 2(n - 1) indices. For n = 5 and p = -1, m = 7 and the index read is
    // 8 - 7 = 1, so pixel 0 is not repeated.
    const std::int64_t period = 2 * (n - 1);
    // C++ % keeps the dividend's sign, so adding the period and taking % again gives a remainder
    // in [0, period). For example, -12 becomes 4 for a period of 8.
    const std::int64_t m = (p % period + period) % period;
    return m < n ? m : period - m;
  }
  // Symmetric padding repeats every 2n indices and also repeats the edge pixel. For n = 5 and p =
  // -1, m = 9 and the index read is 10 - 1 - 9 = 0.
  const std::int64_t period = 2 * n;
  const std::int64_t m = (p % period + period) % period;
  return m < n ? m : period - 1 - m;
}

// A single row holding 10..14 is sampled at every integer x from -12 to 16. At integer positions,
// nearest and bilinear read one pixel each, so both must match the integer index mirroring.
TEST(ImageSamplingTest, ResamplePaddingModesMirrorPixelIndices) {
  const Image image{1, 1, 1, 5, {10, 11, 12, 13, 14}};
  std::vector<float> grid;
  for (std::int64_t p = -12; p <= 16; ++p) {
    grid.insert(grid.end(), {static_cast<float>(p), 0});
  }
  // There are 29 points, so the grid has shape [1, 1, 29, 2].
  const auto points = static_cast<std::int64_t>(grid.size() / 2);
  for (const std::string mode : {"constant", "border", "reflection", "symmetric"}) {
    for (const std::string sampling : {"nearest", "bilinear"}) {
      const auto out = OperatorHarness("resample")
                           .input("x", image.tensor())
                           .input("coordinates", {"fp32", {1, 1, points, 2}, grid})
                           .text("sampling_mode", sampling)
                           .text("padding_mode", mode)
                           .floatScalar("padding_value", -1)
                           .text("coordinates_mode", "unnormalized")
                           .runOne("fp32", 4);
      std::vector<double> expected;
      for (std::int64_t p = -12; p <= 16; ++p) {
        const std::int64_t index = paddedIndex(mode, p, 5);
        expected.push_back(index < 0 ? -1.0 : image.values[index]);
      }
      expectClose(out.values, expected, 1e-6, mode + " " + sampling);
    }
  }
}

// Continuous mirroring by repeated reflection about `low` and `high`.
double reflectInto(double v, double low, double high) {
  // An empty or single-point span has nowhere to mirror to, so every position maps to low.
  if (high <= low) {
    return low;
  }
  // Each pass reflects about whichever end v has crossed. For example, on [0, 4], 10 becomes -2
  // and then 2.
  while (v < low || v > high) {
    v = v < low ? 2 * low - v : 2 * high - v;
  }
  return v;
}

// Random grids are mapped by a reference chain of coordinate mapping, padding and reflection. This
// is checked against the kernel's fmod-based mirroring in every coordinate space, alignment and
// padding mode.
TEST(ImageSamplingTest, ResampleBilinearInEveryCoordinateSpaceAndPaddingMode) {
  const Image image = randomImage(2, 3, 4, 5, 17);
  constexpr std::int64_t kOutHeight = 3, kOutWidth = 4;
  for (const std::string space :
       {"normalized_minus_one_to_one", "normalized_zero_to_one", "unnormalized"}) {
    // A spread of ±1.6 in normalized coordinates, or ±8 pixels, reaches past both ends of the
    // image, so every padding mode takes effect.
    const float spread = space == "unnormalized" ? 8 : 1.6f;
    const auto grid = randomValues(2 * kOutHeight * kOutWidth * 2, 18, -spread, spread);
    for (const bool align : {false, true}) {
      for (const std::string mode : {"constant", "border", "reflection", "symmetric"}) {
        const auto out = OperatorHarness("resample")
                             .input("x", image.tensor())
                             .input("coordinates", {"fp32", {2, kOutHeight, kOutWidth, 2}, grid})
                             .text("sampling_mode", "bilinear")
                             .text("padding_mode", mode)
                             .floatScalar("padding_value", 3)
                             .text("coordinates_mode", space)
                             .boolScalar("align_corners", align)
                             .runOne("fp32", 4);
        auto place = [&](double v, std::int64_t n) {
          const double p = inputPosition(space, align, v, n);
          if (mode == "border") {
            return std::clamp(p, 0.0, n - 1.0);
          }
          if (mode == "reflection") {
            return reflectInto(p, 0, n - 1.0);
          }
          if (mode == "symmetric") {
            // Symmetric mirroring about the outer edges yields positions in [-0.5, n - 0.5], which
            // are then clamped onto the pixel centres.
            return std::clamp(reflectInto(p, -0.5, n - 0.5), 0.0, n - 1.0);
          }
          return p;
        };
        std::vector<double> expected;
        for (std::int64_t b = 0; b < 2; ++b) {
          for (std::int64_t ch = 0; ch < 3; ++ch) {
            for (std::int64_t k = 0; k < kOutHeight * kOutWidth; ++k) {
              const float* point = grid.data() + (b * kOutHeight * kOutWidth + k) * 2;
              const double x = place(point[0], 5);
              const double y = place(point[1], 4);
              // Outside (-1, size), every neighbour reads padding_value 3, so the expected value
              // is 3 directly.
              const bool reachable = y > -1 && y < 4 && x > -1 && x < 5;
              expected.push_back(reachable ? interpolate(image, b * 3 + ch, y, x, 3) : 3.0);
            }
          }
        }
        expectClose(out.values, expected, 1e-5, space + (align ? " aligned " : " ") + mode);
      }
    }
  }
}

// A NaN in either coordinate is expected to give padding_value under every padding mode. Infinite
// coordinates are expected to clamp under border padding, and each malformed input pair fails at
// run time.
TEST(ImageSamplingTest, ResampleUndefinedCoordinatesAndMalformedInputs) {
  const Image image = randomImage(1, 1, 2, 3, 19);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const std::string mode : {"constant", "border", "reflection", "symmetric"}) {
    const auto out = OperatorHarness("resample")
                         .input("x", image.tensor())
                         .input("coordinates", {"fp32", {1, 1, 2, 2}, {nan, 0, 0, nan}})
                         .text("padding_mode", mode)
                         .floatScalar("padding_value", 9)
                         .runOne("fp32", 4);
    EXPECT_EQ(out.values, (std::vector<float>{9, 9})) << mode;
  }
  const auto border = OperatorHarness("resample")
                          .input("x", image.tensor())
                          .input("coordinates", {"fp32", {1, 1, 1, 2}, {inf, -inf}})
                          .text("padding_mode", "border")
                          .runOne("fp32", 4);
  // x = +inf clamps to column 2 and y = -inf clamps to row 0. In this 2×3 image that is value
  // index 0 * 3 + 2 = 2.
  EXPECT_EQ(border.values, std::vector<float>{image.values[2]}) << "clamped to the top-right pixel";
  // The four malformed cases are a grid batch of 2 against x's batch of 1, points with 3 numbers
  // instead of 2, a rank-3 x, and an x with zero height.
  const std::vector<std::pair<HarnessTensor, HarnessTensor>> malformed{
      {image.tensor(), {"fp32", {2, 1, 1, 2}, {0, 0, 0, 0}}},
      {image.tensor(), {"fp32", {1, 1, 1, 3}, {0, 0, 0}}},
      {{"fp32", {1, 2, 3}, image.values}, {"fp32", {1, 1, 1, 2}, {0, 0}}},
      {{"fp32", {1, 1, 0, 3}, {}}, {"fp32", {1, 1, 1, 2}, {0, 0}}},
  };
  for (const auto& [x, grid] : malformed) {
    const auto error = thrownBy([&] {
      OperatorHarness("resample").input("x", x).input("coordinates", grid).runOne("fp32", 4);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ModelRuntimeErrorCase::predictionFailed) << error->message;
  }
}

}  // namespace
}  // namespace modelruntime
