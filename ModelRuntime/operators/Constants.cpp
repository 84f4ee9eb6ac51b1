/*
 * Kernels that build constant tensors from compressed forms (affine dequantization, lookup-table
 * palettization, sparse masks, blockwise shift and scale), plus quantize and dequantize,
 * registered in a table of operator name, input parser and kernel. Each parser declares named
 * inputs in order, and that order fixes the kernel's in[0], in[1] and so on; optional inputs the
 * kernels test for null. The two sparse variants expand their mask and nonzero values to a dense
 * tensor, run the dense kernel on it, then return the mask and the values at its set positions as
 * two outputs. affineAxisOf and quantizesToSigned read parsed attributes back for callers.
 */
#include "ModelRuntime/operators/Constants.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "ModelRuntime/WeightFile.h"
#include "ModelRuntime/operators/ShapeLayout.h"

namespace modelruntime {

namespace {

// Values of a packed uint8 byte tensor read as an n-bit stream of `count` elements.
std::vector<std::int32_t> unpackBits(const Tensor& bytes, int bits, std::int64_t count) {
  // Only the low byte of each int32 element is kept, since decodePacked reads a byte stream.
  std::vector<std::byte> raw(bytes.i.size());
  for (std::size_t k = 0; k < raw.size(); ++k) {
    raw[k] = static_cast<std::byte>(bytes.i[k] & 0xff);
  }
  // Widths 1, 2, 3, 4 and 6 select their packed type; every other width selects UInt8.
  const DType type = bits == 1   ? DType::UInt1
                     : bits == 2 ? DType::UInt2
                     : bits == 3 ? DType::UInt3
                     : bits == 4 ? DType::UInt4
                     : bits == 6 ? DType::UInt6
                                 : DType::UInt8;
  return decodePacked(raw, type, {count}, "packed constant").i;
}

// Converts an integer shape tensor to a Shape, rejecting negative sizes.
Shape shapeOf(const Tensor& t) {
  Shape shape;
  for (std::int64_t d : t.ints()) {
    if (d < 0) {
      kernelFail("constexpr", "negative size");
    }
    shape.push_back(d);
  }
  return shape;
}

// Finds the smallest bits with 2^bits >= n and returns it only when equal: n = 16 gives 4, n = 12
// stops at 4 but 16 != 12 gives -1, n = 1 gives 0, and n <= 0 gives -1.
int log2Exact(std::int64_t n) {
  int bits = 0;
  while ((std::int64_t{1} << bits) < n) {
    ++bits;
  }
  return (std::int64_t{1} << bits) == n ? bits : -1;
}

// The destination's dtype decides whether the element goes through the float or the integer
// reading of `source`.
void setValue(Tensor& y, std::int64_t at, const Tensor& source, std::int64_t from) {
  if (y.isFloat()) {
    y.f[at] = source.floatAt(from);
  } else {
    y.i[at] = static_cast<std::int32_t>(source.intAt(from));
  }
}

// Flat offset into a per-block parameter tensor of shape `blocks` for data position `flat`.
std::int64_t blockOffset(std::int64_t flat, const Shape& data, const Shape& blocks) {
  // Walks data axes from last to first; each coordinate divided by its block size (data size /
  // block count) is that axis's block coordinate, combined with row-major strides of `blocks`. For
  // data [4, 6], blocks [2, 3], flat 9 (row 1, column 3): column block 3/2 = 1, row block 1/2 = 0,
  // offset 0·3 + 1 = 1. Callers check that every data size divides by its block count.
  std::int64_t offset = 0;
  std::int64_t stride = 1;
  for (std::size_t k = data.size(); k-- > 0;) {
    const std::int64_t c = flat % data[k];
    flat /= data[k];
    const std::int64_t blockSize = data[k] / blocks[k];
    offset += (c / blockSize) * stride;
    stride *= blocks[k];
  }
  return offset;
}

// The order of node.input calls fixes each kernel's input indices. Types not matched in either
// group declare no inputs here, and every type must pass the output count check between the
// groups.
std::unique_ptr<Attributes> parseInputs(NodeBuilder& node) {
  const std::string& type = node.opType();
  if (type == "constexpr_affine_dequantize") {
    node.input("quantized_data");
    node.input("zero_point");
    node.input("scale");
  } else if (type == "constexpr_cast") {
    node.input("source_val");
  } else if (type == "constexpr_lut_to_dense") {
    node.input("indices");
    node.input("lut");
    node.input("shape", false);
    node.input("vector_axis", false);
  } else if (type == "constexpr_sparse_to_dense") {
    node.input("nonzero_data");
    node.input("mask");
    node.input("shape", false);
  } else if (type == "constexpr_blockwise_shift_scale") {
    node.input("data");
    node.input("scale");
    node.input("offset", false);
  }
  // Only the two sparse variants return two outputs, the mask and the values.
  const bool twoOutputs =
      type == "constexpr_lut_to_sparse" || type == "constexpr_sparse_blockwise_shift_scale";
  if (node.outputCount() != (twoOutputs ? 2u : 1u)) {
    node.fail(twoOutputs ? "declares two outputs: mask and values" : "declares one output");
  }
  if (type == "constexpr_lut_to_sparse") {
    node.input("indices_mask");
    node.input("indices_nonzero_data");
    node.input("lut");
    node.input("vector_axis", false);
  } else if (type == "constexpr_sparse_blockwise_shift_scale") {
    node.input("data_mask");
    node.input("nonzero_data");
    node.input("scale");
    node.input("offset", false);
  } else if (type == "dequantize") {
    node.input("input");
    node.input("zero_point", false);
    node.input("scale");
  }
  return std::make_unique<NoAttributes>();
}

// hasAxis tells an axis given as 0 from no axis given, since intParam defaults to 0.
struct AxisOnly : Attributes {
  std::int64_t axis = 0;
  bool hasAxis = false;
};

// The result of parseInputs is dropped; only its input declarations and output check are wanted
// here.
std::unique_ptr<Attributes> parseAxisInputs(NodeBuilder& node) {
  parseInputs(node);
  auto a = std::make_unique<AxisOnly>();
  a->hasAxis = node.has("axis");
  a->axis = node.intParam("axis", 0);
  return a;
}

// Per-axis scale and zero point of quantize and dequantize: one value for all elements, or one
// per index along the axis.
class AxisScale {
 public:
  // length_ is x's size along the axis and inner_ the product of the sizes after it; both stay 1
  // for a scalar x. Without an axis, axis 0 is used. Each parameter must hold one element or
  // length_ elements.
  AxisScale(const Tensor& x, bool hasAxis, std::int64_t axis, const Tensor* zero,
            const Tensor& scale, std::string_view op)
      : zero_(zero), scale_(scale) {
    const auto rank = static_cast<std::int64_t>(x.shape.size());
    const std::int64_t a = hasAxis ? normalizeAxis(axis, rank) : 0;
    length_ = rank ? x.shape[a] : 1;
    inner_ = rank ? elementCount(Shape(x.shape.begin() + a + 1, x.shape.end())) : 1;
    for (const Tensor* p : {zero, &scale}) {
      if (p && p->count() != 1 && p->count() != length_) {
        kernelFail(op, "scale or zero point does not match the axis");
      }
    }
  }
  double scale(std::int64_t k) const { return scale_.floatAt(index(scale_, k)); }
  double zero(std::int64_t k) const { return zero_ ? zero_->floatAt(index(*zero_, k)) : 0.0; }

 private:
  // Recovers the axis coordinate of flat element k: for x [2, 3, 4] on axis 1, inner_ 4 and
  // length_ 3, k = 17 gives 17/4 = 4, 4 % 3 = 1.
  std::int64_t index(const Tensor& t, std::int64_t k) const {
    return t.count() == 1 ? 0 : (k / inner_) % length_;
  }
  // Only a pointer and a reference are held, so the tensors must outlive this object; kernels use
  // it within one call.
  const Tensor* zero_;
  const Tensor& scale_;
  std::int64_t length_ = 1;
  std::int64_t inner_ = 1;
};

// Scale and zero point per index along `axis` (or one value for all).
void affineKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  // Computes y = scale · (q − zero) per element in double, stored as Fp32; a missing zero point
  // counts as 0.
  const auto& a = static_cast<const AxisOnly&>(attributes);
  const Tensor& q = *in[0];
  const AxisScale parameters(q, a.hasAxis, a.axis, in[1], *in[2], "dequantize");
  Tensor& y = *out[0];
  y.resize(DType::Fp32, q.shape);
  for (std::int64_t k = 0; k < q.count(); ++k) {
    y.f[k] = static_cast<float>(parameters.scale(k) * (q.floatAt(k) - parameters.zero(k)));
  }
}

// The result takes the source's contents with its dtype set to Fp32.
void castConstKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  *out[0] = *in[0];
  out[0]->dtype = DType::Fp32;
}

void lutKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  const Tensor& indices = *in[0];
  const Tensor& lut = *in[1];
  Tensor& y = *out[0];
  const DType type = lut.isFloat() ? DType::Fp32 : DType::Int32;
  // lut length fixes the index width: 16 entries give 4-bit indices, one per output element of the
  // given shape.
  if (in[2]) {  // packed form: 1-D lut, indices bytes, explicit shape
    const Shape shape = shapeOf(*in[2]);
    const int bits = log2Exact(lut.count());
    if (lut.shape.size() != 1 || bits < 1 || bits > 8) {
      kernelFail("constexpr_lut_to_dense", "lut length must be a power of two up to 256");
    }
    y.resize(type, shape);
    const auto values = unpackBits(indices, bits, y.count());
    for (std::int64_t k = 0; k < y.count(); ++k) {
      setValue(y, k, lut, values[k]);
    }
    return;
  }
  // Grouped form: lut shape is one group count per indices axis followed by [entries, vector
  // size], and each index picks an entry from its group's table.
  const std::size_t rank = indices.shape.size();
  if (lut.shape.size() != rank + 2) {
    kernelFail("constexpr_lut_to_dense", "lut rank must be the indices rank plus two");
  }
  const std::int64_t entries = lut.shape[rank];
  const std::int64_t vectorSize = lut.shape[rank + 1];
  const Shape groups(lut.shape.begin(), lut.shape.begin() + static_cast<std::ptrdiff_t>(rank));
  for (std::size_t d = 0; d < rank; ++d) {
    if (groups[d] < 1 || indices.shape[d] % groups[d] != 0) {
      kernelFail("constexpr_lut_to_dense", "indices shape not divisible by the lut groups");
    }
  }
  std::int64_t vectorAxis = 0;
  Shape shape = indices.shape;
  // With vectors longer than 1, each index expands to vectorSize consecutive outputs along
  // vector_axis, so that axis grows by that factor.
  if (vectorSize > 1) {
    if (!in[3]) {
      kernelFail("constexpr_lut_to_dense", "vector palettization needs vector_axis");
    }
    vectorAxis = normalizeAxis(in[3]->intAt(0), static_cast<std::int64_t>(rank));
    shape[vectorAxis] *= vectorSize;
  }
  y.resize(type, shape);
  const auto outStrides = denseStridesOf(shape);
  for (std::int64_t p = 0; p < indices.count(); ++p) {
    const std::int64_t entry = indices.intAt(p);
    if (entry < 0 || entry >= entries) {
      kernelFail("constexpr_lut_to_dense", "index outside the lut");
    }
    // The group is the block of the index position, with blocks of indices size / group count
    // along each axis.
    const std::int64_t group = blockOffset(p, indices.shape, groups);
    std::int64_t base = 0;
    std::int64_t rest = p;
    // Output offset of the first element this index writes; along the vector axis the coordinate
    // is scaled by vectorSize.
    for (std::size_t d = rank; d-- > 0;) {
      std::int64_t c = rest % indices.shape[d];
      rest /= indices.shape[d];
      if (vectorSize > 1 && static_cast<std::int64_t>(d) == vectorAxis) {
        c *= vectorSize;
      }
      base += c * outStrides[d];
    }
    // lut element (group·entries + entry)·vectorSize + v: for lut [2, 8, 1] over indices [4], p =
    // 3 lies in group 1 and entry e reads element 8 + e.
    for (std::int64_t v = 0; v < vectorSize; ++v) {
      setValue(y, base + v * (vectorSize > 1 ? outStrides[vectorAxis] : 0), lut,
               (group * entries + entry) * vectorSize + v);
    }
  }
}

void sparseKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  const Tensor& data = *in[0];
  const Tensor& mask = *in[1];
  Tensor& y = *out[0];
  // With an explicit shape the mask is a packed 1-bit stream; otherwise its integer elements are
  // used directly and its shape is the output's.
  const Shape shape = in[2] ? shapeOf(*in[2]) : mask.shape;
  y.resize(data.isFloat() ? DType::Fp32 : DType::Int32, shape);
  const std::vector<std::int32_t> bits = in[2] ? unpackBits(mask, 1, y.count()) : mask.i;
  if (static_cast<std::int64_t>(bits.size()) != y.count()) {
    kernelFail("constexpr_sparse_to_dense", "mask does not cover the output");
  }
  std::int64_t next = 0;
  // Values fill set mask positions in order; extra values beyond the set bits are ignored.
  for (std::int64_t k = 0; k < y.count(); ++k) {
    if (bits[k]) {
      if (next >= data.count()) {
        kernelFail("constexpr_sparse_to_dense", "fewer values than set mask bits");
      }
      setValue(y, k, data, next++);
    }
  }
}

void blockwiseKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  const Tensor& data = *in[0];
  const Tensor& scale = *in[1];
  const Tensor* offset = in[2];
  // scale.f is read directly below, which this float check allows.
  if (!scale.isFloat()) {
    kernelFail("constexpr_blockwise_shift_scale", "scale must be fp16 or fp32");
  }
  // Offset, when given, must have exactly the scale's shape, so both index with the same block
  // offset.
  if (scale.shape.size() != data.shape.size() || (offset && offset->shape != scale.shape)) {
    kernelFail("constexpr_blockwise_shift_scale", "scale/offset rank differs from data");
  }
  for (std::size_t d = 0; d < data.shape.size(); ++d) {
    if (scale.shape[d] < 1 || data.shape[d] % scale.shape[d] != 0) {
      kernelFail("constexpr_blockwise_shift_scale", "data shape not divisible by scale shape");
    }
  }
  Tensor& y = *out[0];
  y.resize(DType::Fp32, data.shape);
  for (std::int64_t k = 0; k < data.count(); ++k) {
    const std::int64_t b = blockOffset(k, data.shape, scale.shape);
    // y = scale · (data − offset) with the block's parameters; no offset counts as 0.
    y.f[k] = scale.f[b] * (data.floatAt(k) - (offset ? offset->floatAt(b) : 0.0f));
  }
}

// A mask is read through its integer storage: a floating one is malformed.
void requireIntegerMask(const Tensor& mask, std::string_view op) {
  if (mask.isFloat() || mask.dtype == DType::String) {
    kernelFail(op, "mask must hold integers");
  }
}

// The dense tensor of `mask`'s shape holding `values` at the set positions, zeros elsewhere.
Tensor densify(const Tensor& mask, const Tensor& values, std::string_view op) {
  requireIntegerMask(mask, op);
  Tensor dense;
  dense.resize(values.isFloat() ? DType::Fp32 : DType::Int32, mask.shape);
  std::int64_t next = 0;
  for (std::int64_t k = 0; k < mask.count(); ++k) {
    if (mask.i[k]) {
      if (next >= values.count()) {
        kernelFail(op, "fewer values than set mask bits");
      }
      setValue(dense, k, values, next++);
    }
  }
  return dense;
}

// Outputs (mask, values at its set positions) of a dense result and its mask.
void keepMasked(const Tensor& dense, const Tensor& mask, KernelOutputs out) {
  Tensor& maskOut = *out[0];
  Tensor& valuesOut = *out[1];
  maskOut = mask;
  std::int64_t count = 0;
  // The number of set bits sizes the values output.
  for (std::int32_t bit : mask.i) {
    count += bit != 0;
  }
  valuesOut.resize(dense.isFloat() ? DType::Fp32 : DType::Int32, {count});
  std::int64_t next = 0;
  for (std::int64_t k = 0; k < mask.count(); ++k) {
    if (mask.i[k]) {
      setValue(valuesOut, next++, dense, k);
    }
  }
}

void lutToSparseKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                       ExecContext& context) {
  const Tensor& mask = *in[0];
  // The sparse indices are expanded to a dense indices tensor first, so the dense lut kernel can
  // run on it.
  const Tensor indices = densify(mask, *in[1], "constexpr_lut_to_sparse");
  Tensor dense;
  // A null shape input sends lutKernel down the grouped path rather than the packed one.
  std::array<const Tensor*, 4> lutInputs{&indices, in[2], nullptr, in[3]};
  std::array<Tensor*, 1> lutOutputs{&dense};
  lutKernel(lutInputs, attributes, lutOutputs, context);
  // With vector palettization each mask bit covers VS consecutive entries along the axis.
  Tensor expanded;
  expanded.resize(DType::UInt1, dense.shape);
  const auto maskStrides = denseStridesOf(mask.shape);
  const auto denseStrides = denseStridesOf(dense.shape);
  for (std::int64_t k = 0; k < dense.count(); ++k) {
    std::int64_t offset = 0;
    for (std::size_t d = 0; d < dense.shape.size(); ++d) {
      const std::int64_t c = (k / denseStrides[d]) % dense.shape[d];
      // factor is vectorSize along the vector axis and 1 elsewhere: mask [2, 3] with dense [2, 6]
      // gives factor 2 on axis 1, so dense column 5 reads mask column 2.
      const std::int64_t factor = dense.shape[d] / mask.shape[d];
      offset += (c / factor) * maskStrides[d];
    }
    expanded.i[k] = mask.i[offset];
  }
  keepMasked(dense, expanded, out);
}

void sparseShiftScaleKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                            ExecContext& context) {
  const Tensor& mask = *in[0];
  const Tensor data = densify(mask, *in[1], "constexpr_sparse_blockwise_shift_scale");
  Tensor dense;
  // The three inputs here are data, scale and optional offset, the order blockwiseKernel reads.
  std::array<const Tensor*, 3> blockInputs{&data, in[2], in[3]};
  std::array<Tensor*, 1> blockOutputs{&dense};
  blockwiseKernel(blockInputs, attributes, blockOutputs, context);
  keepMasked(dense, mask, out);
}

struct QuantizeAttributes : Attributes {
  std::int64_t axis = 0;
  bool hasAxis = false;
  bool isSigned = true;
};

std::unique_ptr<Attributes> parseQuantize(NodeBuilder& node) {
  node.input("input");
  node.input("zero_point", false);
  node.input("scale");
  auto a = std::make_unique<QuantizeAttributes>();
  a->hasAxis = node.has("axis");
  a->axis = node.intParam("axis", 0);
  const std::string type = node.stringParam("output_dtype");
  // Only 8-bit outputs are accepted; isSigned then picks the clamp range.
  if (type != "int8" && type != "uint8") {
    node.fail("output_dtype must be int8 or uint8");
  }
  a->isSigned = type == "int8";
  return a;
}

void quantizeKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                    ExecContext&) {
  const auto& a = static_cast<const QuantizeAttributes&>(attributes);
  const Tensor& x = *in[0];
  const AxisScale parameters(x, a.hasAxis, a.axis, in[1], *in[2], "quantize");
  Tensor& y = *out[0];
  y.resize(a.isSigned ? DType::Int8 : DType::UInt8, x.shape);
  const double low = a.isSigned ? -128 : 0;
  const double high = a.isSigned ? 127 : 255;
  for (std::int64_t k = 0; k < x.count(); ++k) {
    const double s = parameters.scale(k);
    const double z = parameters.zero(k);
    // Rounds x/s in the current rounding mode (ties to even by default) before adding z: x = 2.5,
    // s = 1, z = 3 gives 2 + 3 = 5. The sum is clamped to the type's range and NaN becomes 0.
    const double q = std::nearbyint(x.floatAt(k) / s) + z;
    y.i[k] = static_cast<std::int32_t>(std::isnan(q) ? 0 : std::clamp(q, low, high));
  }
}

// dequantize and constexpr_affine_dequantize share affineKernel; dequantize may omit its zero
// point.
constexpr auto kTable = std::to_array<OperatorEntry>({
    {"constexpr_lut_to_sparse", parseInputs, lutToSparseKernel},
    {"constexpr_sparse_blockwise_shift_scale", parseInputs, sparseShiftScaleKernel},
    {"quantize", parseQuantize, quantizeKernel},
    {"constexpr_affine_dequantize", parseAxisInputs, affineKernel},
    {"constexpr_cast", parseInputs, castConstKernel},
    {"constexpr_lut_to_dense", parseInputs, lutKernel},
    {"constexpr_sparse_to_dense", parseInputs, sparseKernel},
    {"constexpr_blockwise_shift_scale", parseInputs, blockwiseKernel},
    {"dequantize", parseAxisInputs, affineKernel},
});

}  // namespace

// Operator entries of this file for the registry.
std::span<const OperatorEntry> constantOperators() {
  return kTable;
}

// Both attribute kinds that carry an axis report it; any other attributes give nullopt.
std::optional<AffineAxis> affineAxisOf(const Attributes& attributes) {
  if (const auto* a = dynamic_cast<const AxisOnly*>(&attributes)) {
    return AffineAxis{a->hasAxis, a->axis};
  }
  if (const auto* a = dynamic_cast<const QuantizeAttributes*>(&attributes)) {
    return AffineAxis{a->hasAxis, a->axis};
  }
  return std::nullopt;
}

// Only quantize attributes carry a signedness; others give nullopt.
std::optional<bool> quantizesToSigned(const Attributes& attributes) {
  const auto* a = dynamic_cast<const QuantizeAttributes*>(&attributes);
  return a ? std::optional(a->isSigned) : std::nullopt;
}

}  // namespace modelruntime
