/*
 * Implements operators that move elements without changing them (depth_to_space and its relatives,
 * space/batch block moves, reverse_sequence, crop), plus nearest and bilinear resampling. Each op
 * pairs a parser, which reads and checks parameters into an Attributes subclass at load, with a
 * kernel that casts those attributes back, validates the run-time input, resizes the output and
 * fills it by index arithmetic on dense row-major layouts. Several ops share one parser and one
 * kernel, told apart by op name at parse time or by a template argument in the table. The moving
 * kernels copy Fp32 or Int32 data, while resampling accepts only floats.
 */
#include "ModelRuntime/operators/Rearrange.h"

#include "ModelRuntime/operators/PlaneSampling.h"
#include "ModelRuntime/operators/ShapeLayout.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace modelruntime {

namespace {

struct BlockAttributes : Attributes {
  std::int64_t block = 1;
};

// One parser serves all four block ops. The parameter name depends on the op name and is read
// without a default.
std::unique_ptr<Attributes> parseBlock(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<BlockAttributes>();
  const std::string& op = node.opType();
  a->block = node.intParam(op == "pixel_shuffle"     ? "upscale_factor"
                           : op == "pixel_unshuffle" ? "downscale_factor"
                                                     : "block_size");
  if (a->block < 1) {
    node.fail("block size must be positive");
  }
  return a;
}

enum class Block { depthToSpace, spaceToDepth, pixelShuffle, pixelUnshuffle };

// Moves elements between channels and 2-D positions; `toSpace` ops grow H and W by b.
template <Block B>
void blockKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const std::int64_t b = static_cast<const BlockAttributes&>(attributes).block;
  const Tensor& x = *in[0];
  if (x.shape.size() != 4) {
    kernelFail("depth_to_space", "x must be [N, C, H, W]");
  }
  const std::int64_t N = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
  constexpr bool toSpace = B == Block::depthToSpace || B == Block::pixelShuffle;
  // The to-space direction needs C divisible by b squared; for example, C = 12 with b = 2 gives 3
  // channels at twice the H and W. The other direction needs H and W divisible by b.
  if (toSpace ? C % (b * b) != 0 : (H % b != 0 || W % b != 0)) {
    kernelFail("depth_to_space", "shape not divisible by the block size");
  }
  const Shape shape =
      toSpace ? Shape{N, C / (b * b), H * b, W * b} : Shape{N, C * b * b, H / b, W / b};
  Tensor& y = *out[0];
  y.resize(x.isFloat() ? DType::Fp32 : DType::Int32, shape);
  // Enumerate the space side [n, c, h, i, w, j] and the matching depth-side channel.
  const std::int64_t c0 = toSpace ? shape[1] : C;
  const std::int64_t h0 = toSpace ? H : shape[2];
  const std::int64_t w0 = toSpace ? W : shape[3];
  for (std::int64_t n = 0; n < N; ++n)
    for (std::int64_t c = 0; c < c0; ++c)
      for (std::int64_t h = 0; h < h0; ++h)
        for (std::int64_t i = 0; i < b; ++i)
          for (std::int64_t w = 0; w < w0; ++w)
            for (std::int64_t j = 0; j < b; ++j) {
              // depth_to_space and space_to_depth put the block offset outermost in the channel,
              // while the pixel ops put it innermost. With b = 2, c0 = 3, c = 1, i = 1 and j = 0,
              // the first order gives channel 7 and the second gives channel 6.
              const std::int64_t depthChannel =
                  (B == Block::depthToSpace || B == Block::spaceToDepth) ? (i * b + j) * c0 + c
                                                                         : c * b * b + i * b + j;
              // The space-side index is row h·b + i and column w·b + j of channel c, in a plane b
              // times larger on each side.
              const std::int64_t space = ((n * c0 + c) * h0 * b + h * b + i) * w0 * b + w * b + j;
              const std::int64_t depth = ((n * c0 * b * b + depthChannel) * h0 + h) * w0 + w;
              // Choosing from and to by direction lets one loop serve both an op and its inverse.
              const std::int64_t from = toSpace ? depth : space;
              const std::int64_t to = toSpace ? space : depth;
              if (x.isFloat()) {
                y.f[to] = x.f[from];
              } else {
                y.i[to] = x.i[from];
              }
            }
}

struct SequenceAttributes : Attributes {
  std::int64_t seqAxis = 0;
  std::int64_t batchAxis = 0;
};

// Axes are only stored here; the kernel normalizes them and checks them against the input rank.
std::unique_ptr<Attributes> parseReverseSequence(NodeBuilder& node) {
  node.input("x");
  node.input("lengths");
  auto a = std::make_unique<SequenceAttributes>();
  a->seqAxis = node.intParam("seq_axis", 0);
  a->batchAxis = node.intParam("batch_axis", 0);
  return a;
}

void reverseSequenceKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                           ExecContext&) {
  const auto& a = static_cast<const SequenceAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& lengths = *in[1];
  const auto rank = static_cast<std::int64_t>(x.shape.size());
  const std::int64_t seq = normalizeAxis(a.seqAxis, rank);
  const std::int64_t batch = normalizeAxis(a.batchAxis, rank);
  // Equal axes are refused, and lengths must have exactly as many entries as the batch axis has
  // indices.
  if (seq == batch || lengths.count() != x.shape[batch]) {
    kernelFail("reverse_sequence", "lengths must have one entry per batch index");
  }
  Tensor& y = *out[0];
  // The whole input is copied first, so positions at or beyond each sequence's length keep their
  // input values; only the first length positions along seq_axis are overwritten.
  y = x;
  const Strides strides = denseStridesOf(x.shape);
  for (std::int64_t o = 0; o < x.count(); ++o) {
    // Positions along the sequence and batch axes are recovered from the flat index using the
    // dense strides.
    const std::int64_t s = (o / strides[seq]) % x.shape[seq];
    const std::int64_t b = (o / strides[batch]) % x.shape[batch];
    // Clamping to [0, sequence size] means a negative length reverses nothing and an oversized one
    // reverses the whole axis.
    const std::int64_t length = std::clamp<std::int64_t>(lengths.intAt(b), 0, x.shape[seq]);
    if (s < length) {
      // Moving (length - 1 - 2s) strides mirrors s to length - 1 - s: with length 4, s = 0 reads
      // position 3 and s = 3 reads position 0.
      const std::int64_t from = o + (length - 1 - 2 * s) * strides[seq];
      if (x.isFloat()) {
        y.f[o] = x.f[from];
      } else {
        y.i[o] = x.i[from];
      }
    }
  }
}

struct ResampleAttributes : Attributes {
  bool nearest = true;
  SpanSampling sampling = SpanSampling::defaultMode;
  float scaleH = 1;
  float scaleW = 1;
  std::int64_t height = -1;  // target sizes; -1 = from the scales
  std::int64_t width = -1;
  std::int64_t resizedDims = 2;  // resize: the trailing axes it changes
};

// Looks up a mode by exact text in kSpanSamplingNames; an unknown name fails the load through
// node.fail.
SpanSampling samplingByName(const NodeBuilder& node, const std::string& name) {
  for (const auto& [text, mode] : kSpanSamplingNames) {
    if (text == name) {
      return mode;
    }
  }
  node.fail("unknown sampling mode '" + name + "'");
}

// Source coordinate of output index `i` of `out` on an axis of `in` pixels.
double sourceCoordinate(const ResampleAttributes& a, std::int64_t i, std::int64_t in,
                        std::int64_t out) {
  const auto last = static_cast<double>(in - 1);
  if (a.nearest) {
    // Nearest mode uses floor(i·in/out), always below in for i < out. With in = 3 and out = 5,
    // outputs 0 to 4 read sources 0, 0, 1, 1 and 2.
    return std::floor(static_cast<double>(i) * static_cast<double>(in) / static_cast<double>(out));
  }
  // Bilinear positions come from spanPosition over [0, in - 1] and are clamped to that range, so
  // both neighbouring taps stay inside the axis.
  return std::clamp(spanPosition(a.sampling, 0, last, i, out), 0.0, last);
}

// One parser serves five ops: upsample_* read scale factors, resize_* read fixed target sizes, and
// resize takes a run-time shape input plus resized_dims. Fields an op does not read keep their
// defaults: scales of 1, sizes of -1 and nearest sampling.
std::unique_ptr<Attributes> parseResample(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<ResampleAttributes>();
  const std::string& op = node.opType();
  if (op == "upsample_nearest_neighbor" || op == "upsample_bilinear") {
    a->scaleH = node.floatParam("scale_factor_height", 1.0f);
    a->scaleW = node.floatParam("scale_factor_width", 1.0f);
    if (op == "upsample_bilinear") {
      const bool align = node.boolParam("align_corners", true);
      // half_pixel_centers defaults to the opposite of align_corners, and a true align_corners
      // takes precedence over it.
      const bool half = node.boolParam("half_pixel_centers", !align);
      a->nearest = false;
      a->sampling = align ? SpanSampling::strictAlignCorners
                          : (half ? SpanSampling::unalignCorners : SpanSampling::defaultMode);
    }
  } else if (op == "resize_nearest_neighbor" || op == "resize_bilinear") {
    a->height = node.intParam("target_size_height", 1);
    a->width = node.intParam("target_size_width", 1);
    if (op == "resize_bilinear") {
      a->nearest = false;
      a->sampling = samplingByName(node, node.stringParam("sampling_mode", std::string("DEFAULT")));
    }
  } else {
    node.input("shape");
    a->resizedDims = node.intParam("resized_dims");
    if (a->resizedDims < 1 || a->resizedDims > 2) {
      node.fail("resized_dims must be 1 or 2");
    }
    const std::string mode = node.stringParam("interpolation_mode", std::string("LINEAR"));
    a->nearest = mode == "NEAREST_NEIGHBOR";
    if (!a->nearest) {
      a->sampling = samplingByName(node, node.stringParam("sampling_mode", std::string("DEFAULT")));
    }
  }
  // This check runs for every op, but only the upsample_* ops set the scales away from 1.
  if (a->scaleH <= 0 || a->scaleW <= 0) {
    node.fail("scale factors must be positive");
  }
  return a;
}

void resampleKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                    ExecContext&) {
  const auto& a = static_cast<const ResampleAttributes&>(attributes);
  const Tensor& x = *in[0];
  const std::size_t rank = x.shape.size();
  if (rank < 2 || !x.isFloat()) {
    kernelFail("resize", "x must be a float tensor of rank 2 or more");
  }
  const std::int64_t H = x.shape[rank - 2], W = x.shape[rank - 1];
  // A target size takes precedence; otherwise the size is floor(size × scale), so H = 5 with scale
  // 1.5 gives 7.
  std::int64_t outH =
      a.height >= 0 ? a.height : static_cast<std::int64_t>(std::floor(H * a.scaleH));
  std::int64_t outW = a.width >= 0 ? a.width : static_cast<std::int64_t>(std::floor(W * a.scaleW));
  bool resizeH = true;
  // With the resize op's shape input, the last entry sets the width and, when resized_dims is 2,
  // the entry before it sets the height. Entries of 0 or less keep the input size.
  if (in.size() > 1 && in[1]) {
    const auto target = in[1]->intList();
    if (target.size() < static_cast<std::size_t>(a.resizedDims)) {
      kernelFail("resize", "shape is shorter than resized_dims");
    }
    const std::int64_t w = target.back();
    outW = w > 0 ? w : W;
    // With resized_dims 1 the height is untouched, and below sy = i reads row i directly with fy =
    // 0.
    resizeH = a.resizedDims == 2;
    const std::int64_t h = resizeH ? target[target.size() - 2] : H;
    outH = h > 0 ? h : H;
  }
  // Each output side must lie between 1 and 2^20.
  if (outH < 1 || outW < 1 || outH > (1 << 20) || outW > (1 << 20)) {
    kernelFail("resize", "bad output size");
  }
  Shape shape = x.shape;
  shape[rank - 2] = outH;
  shape[rank - 1] = outW;
  Tensor& y = *out[0];
  y.resize(DType::Fp32, shape);
  // planes counts the H×W images across all leading axes. The max avoids dividing by zero when H·W
  // is 0, and in that case the loop condition skips all work.
  const std::int64_t planes = x.count() / std::max<std::int64_t>(H * W, 1);
  for (std::int64_t p = 0; p < planes && H * W > 0; ++p) {
    const float* src = x.f.data() + p * H * W;
    float* dst = y.f.data() + p * outH * outW;
    for (std::int64_t i = 0; i < outH; ++i) {
      const double sy = resizeH ? sourceCoordinate(a, i, H, outH) : static_cast<double>(i);
      // Nearest mode also goes through the bilinear formula. Its coordinates are whole numbers, so
      // fx and fy are 0 and only the (y0, x0) pixel contributes.
      const auto y0 = static_cast<std::int64_t>(std::floor(sy));
      // y1 (and x1 below) is clamped to the last index, so at the edge both taps read the same
      // pixel.
      const std::int64_t y1 = std::min(y0 + 1, H - 1);
      const double fy = sy - y0;
      for (std::int64_t j = 0; j < outW; ++j) {
        const double sx = sourceCoordinate(a, j, W, outW);
        const auto x0 = static_cast<std::int64_t>(std::floor(sx));
        const std::int64_t x1 = std::min(x0 + 1, W - 1);
        const double fx = sx - x0;
        const double top = src[y0 * W + x0] * (1 - fx) + src[y0 * W + x1] * fx;
        const double bottom = src[y1 * W + x0] * (1 - fx) + src[y1 * W + x1] * fx;
        dst[i * outW + j] = static_cast<float>(top * (1 - fy) + bottom * fy);
      }
    }
  }
}

struct CropAttributes : Attributes {
  std::array<std::int64_t, 4> amounts{};  // top, bottom, left, right
};

std::unique_ptr<Attributes> parseCrop(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<CropAttributes>();
  const auto h = node.intsParam("crop_height", std::vector<std::int64_t>{0, 0});
  const auto w = node.intsParam("crop_width", std::vector<std::int64_t>{0, 0});
  if (h.size() != 2 || w.size() != 2) {
    node.fail("crop_height and crop_width need two values");
  }
  // Stored in top, bottom, left, right order to match c[0] through c[3] in cropKernel.
  a->amounts = {h[0], h[1], w[0], w[1]};
  for (std::int64_t v : a->amounts) {
    if (v < 0) {
      node.fail("crop amounts must not be negative");
    }
  }
  return a;
}

void cropKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& c = static_cast<const CropAttributes&>(attributes).amounts;
  const Tensor& x = *in[0];
  const std::size_t rank = x.shape.size();
  if (rank < 2) {
    kernelFail("crop", "x must have rank 2 or more");
  }
  const std::int64_t H = x.shape[rank - 2], W = x.shape[rank - 1];
  // For example, H = 10 with crop_height [2, 3] keeps rows 2 to 6, so outH is 5. Crops that sum to
  // the full size are allowed and give an empty output.
  const std::int64_t outH = H - c[0] - c[1], outW = W - c[2] - c[3];
  if (outH < 0 || outW < 0) {
    kernelFail("crop", "crop larger than the input");
  }
  Shape shape = x.shape;
  shape[rank - 2] = outH;
  shape[rank - 1] = outW;
  Tensor& y = *out[0];
  y.resize(x.isFloat() ? DType::Fp32 : DType::Int32, shape);
  // When H or W is 0 there is nothing to copy, and skipping also keeps the division defined.
  const std::int64_t planes = (H > 0 && W > 0) ? x.count() / (H * W) : 0;
  std::int64_t o = 0;
  for (std::int64_t p = 0; p < planes; ++p)
    for (std::int64_t i = 0; i < outH; ++i)
      for (std::int64_t j = 0; j < outW; ++j, ++o) {
        // o advances through the output in row-major order, so the output side needs no index
        // arithmetic of its own.
        const std::int64_t from = (p * H + i + c[0]) * W + j + c[2];
        if (x.isFloat()) {
          y.f[o] = x.f[from];
        } else {
          y.i[o] = x.i[from];
        }
      }
}

struct BatchBlockAttributes : Attributes {
  std::int64_t bh = 1, bw = 1;
  std::array<std::int64_t, 4> margins{};  // paddings or crops: top, bottom, left, right
};

// One parser serves both directions: space_to_batch reads paddings and batch_to_space reads crops,
// and both are stored as margins.
std::unique_ptr<Attributes> parseBatchBlock(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<BatchBlockAttributes>();
  const auto block = node.intsParam("block_shape");
  const auto margins = node.intsParam(node.opType() == "space_to_batch" ? "paddings" : "crops");
  if (block.size() != 2 || margins.size() != 4 || block[0] < 1 || block[1] < 1) {
    node.fail("block_shape needs two positive sizes and the margins four values");
  }
  a->bh = block[0];
  a->bw = block[1];
  for (std::size_t k = 0; k < 4; ++k) {
    if (margins[k] < 0) {
      node.fail("margins must not be negative");
    }
    a->margins[k] = margins[k];
  }
  return a;
}

// Batch-major block order: batch (i·bw + j)·N + n holds rows i, columns j of each block of n.
template <bool ToBatch>
void batchBlockKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                      ExecContext&) {
  const auto& a = static_cast<const BatchBlockAttributes&>(attributes);
  const Tensor& x = *in[0];
  if (x.shape.size() != 4) {
    kernelFail("space_to_batch", "x must be [N, C, H, W]");
  }
  const std::int64_t blocks = a.bh * a.bw;
  const std::int64_t C = x.shape[1];
  // The spatial (padded) side: N batches of H x W; the batch side: N * blocks of h x w.
  const std::int64_t N = ToBatch ? x.shape[0] : x.shape[0] / blocks;
  const std::int64_t H = ToBatch ? x.shape[2] + a.margins[0] + a.margins[1] : x.shape[2] * a.bh;
  const std::int64_t W = ToBatch ? x.shape[3] + a.margins[2] + a.margins[3] : x.shape[3] * a.bw;
  if ((!ToBatch && x.shape[0] % blocks != 0) || H % a.bh != 0 || W % a.bw != 0 ||
      (!ToBatch && (a.margins[0] + a.margins[1] > H || a.margins[2] + a.margins[3] > W))) {
    kernelFail(ToBatch ? "space_to_batch" : "batch_to_space", "shape does not fit the blocks");
  }
  const std::int64_t h = H / a.bh, w = W / a.bw;
  const Shape shape =
      ToBatch ? Shape{N * blocks, C, h, w}
              : Shape{N, C, H - a.margins[0] - a.margins[1], W - a.margins[2] - a.margins[3]};
  Tensor& y = *out[0];
  y.resize(x.isFloat() ? DType::Fp32 : DType::Int32, shape);
  // The loop never writes the padding cells on the batch side, so the to-batch output is zeroed
  // first. To-space needs no fill because every kept output position is written.
  if (ToBatch && y.isFloat()) {
    std::fill(y.f.begin(), y.f.end(), 0.0f);
  } else if (ToBatch) {
    std::fill(y.i.begin(), y.i.end(), 0);
  }
  for (std::int64_t n = 0; n < N; ++n)
    for (std::int64_t c = 0; c < C; ++c)
      for (std::int64_t row = 0; row < H; ++row)
        for (std::int64_t col = 0; col < W; ++col) {
          // r and q are positions on the unpadded input (to batch) or the cropped output (to
          // space).
          const std::int64_t r = row - a.margins[0], q = col - a.margins[2];
          const std::int64_t spaceH = ToBatch ? x.shape[2] : shape[2];
          const std::int64_t spaceW = ToBatch ? x.shape[3] : shape[3];
          if (r < 0 || q < 0 || r >= spaceH || q >= spaceW) {
            continue;  // padding (to batch) or cropped away (to space)
          }
          // The block offset (row mod bh, col mod bw) picks the batch group, which is outermost in
          // batch order. With bh = bw = 2, N = 3, row 1, col 0 and n = 2, the batch is (1·2 + 0)·3
          // + 2 = 8.
          const std::int64_t b = ((row % a.bh) * a.bw + col % a.bw) * N + n;
          const std::int64_t batchAt = ((b * C + c) * h + row / a.bh) * w + col / a.bw;
          const std::int64_t spaceAt = ((n * C + c) * spaceH + r) * spaceW + q;
          const std::int64_t from = ToBatch ? spaceAt : batchAt;
          const std::int64_t to = ToBatch ? batchAt : spaceAt;
          if (x.isFloat()) {
            y.f[to] = x.f[from];
          } else {
            y.i[to] = x.i[from];
          }
        }
}

// Both block-move directions share one parser, and the five resampling ops share parseResample and
// resampleKernel.
constexpr auto kTable = std::to_array<OperatorEntry>({
    {"space_to_batch", parseBatchBlock, batchBlockKernel<true>},
    {"batch_to_space", parseBatchBlock, batchBlockKernel<false>},
    {"depth_to_space", parseBlock, blockKernel<Block::depthToSpace>},
    {"space_to_depth", parseBlock, blockKernel<Block::spaceToDepth>},
    {"pixel_shuffle", parseBlock, blockKernel<Block::pixelShuffle>},
    {"pixel_unshuffle", parseBlock, blockKernel<Block::pixelUnshuffle>},
    {"reverse_sequence", parseReverseSequence, reverseSequenceKernel},
    {"crop", parseCrop, cropKernel},
    {"upsample_nearest_neighbor", parseResample, resampleKernel},
    {"upsample_bilinear", parseResample, resampleKernel},
    {"resize_nearest_neighbor", parseResample, resampleKernel},
    {"resize_bilinear", parseResample, resampleKernel},
    {"resize", parseResample, resampleKernel},
});

}  // namespace

// The span views the static table, so it stays valid for the whole program.
std::span<const OperatorEntry> rearrangeOperators() {
  return kTable;
}

}  // namespace modelruntime
