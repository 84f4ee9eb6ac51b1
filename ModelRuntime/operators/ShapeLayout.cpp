#include "ModelRuntime/operators/ShapeLayout.h"

#include <algorithm>
#include <array>

#include "ModelRuntime/operators/Reductions.h"

namespace modelruntime {

std::vector<std::int64_t> denseStridesOf(const Shape& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  for (std::size_t k = shape.size(); k-- > 1;) {
    strides[k - 1] = strides[k] * shape[k];
  }
  return strides;
}

void stridedCopy(const Tensor& x, std::int64_t start, const std::vector<std::int64_t>& strides,
                 const Shape& shape, Tensor& y) {
  y.resize(x.isFloat() ? DType::Fp32 : DType::Int32, shape);
  const std::int64_t n = elementCount(shape);
  if (n == 0) {
    return;
  }
  const std::size_t rank = shape.size();
  std::vector<std::int64_t> coordinate(rank, 0);
  std::int64_t offset = start;
  const std::int64_t inner = rank ? shape.back() : 1;
  const std::int64_t step = rank ? strides.back() : 0;
  for (std::int64_t o = 0; o < n; o += inner) {
    if (x.isFloat()) {
      for (std::int64_t k = 0; k < inner; ++k) {
        y.f[o + k] = x.f[offset + k * step];
      }
    } else {
      for (std::int64_t k = 0; k < inner; ++k) {
        y.i[o + k] = x.i[offset + k * step];
      }
    }
    for (std::size_t axis = rank >= 1 ? rank - 1 : 0; axis-- > 0;) {
      offset += strides[axis];
      if (++coordinate[axis] < shape[axis]) {
        break;
      }
      offset -= strides[axis] * shape[axis];
      coordinate[axis] = 0;
    }
  }
}

std::vector<SliceAxis> resolveSlice(const Shape& shape, const SliceSpec& spec) {
  const std::size_t rank = shape.size();
  if (spec.begin.size() != rank || spec.end.size() != rank) {
    kernelFail("slice", "begin and end must have one entry per axis");
  }
  std::vector<SliceAxis> axes(rank);
  for (std::size_t k = 0; k < rank; ++k) {
    const std::int64_t dim = shape[k];
    const std::int64_t stride = k < spec.stride.size() ? spec.stride[k] : 1;
    if (stride == 0) {
      kernelFail("slice", "stride 0");
    }
    const bool bm = k < spec.beginMask.size() && spec.beginMask[k];
    const bool em = k < spec.endMask.size() && spec.endMask[k];
    SliceAxis& a = axes[k];
    a.stride = stride;
    if (k < spec.squeezeMask.size() && spec.squeezeMask[k]) {
      std::int64_t b = spec.begin[k] < 0 ? spec.begin[k] + dim : spec.begin[k];
      if (b < 0 || b >= dim) {
        kernelFail("slice", "squeezed index out of range");
      }
      a.begin = b;
      a.count = 1;
      a.squeeze = true;
      continue;
    }
    std::int64_t b = spec.begin[k];
    std::int64_t e = spec.end[k];
    if (stride > 0) {
      b = bm ? 0 : (b < 0 ? b + dim : b);
      e = em ? dim : (e < 0 ? e + dim : e);
      b = std::clamp<std::int64_t>(b, 0, dim);
      e = std::clamp<std::int64_t>(e, 0, dim);
      a.count = e > b ? (e - b + stride - 1) / stride : 0;
    } else {
      b = bm ? dim - 1 : (b < 0 ? b + dim : b);
      e = em ? -1 : (e < 0 ? e + dim : e);
      b = std::clamp<std::int64_t>(b, -1, dim - 1);
      e = std::clamp<std::int64_t>(e, -1, dim - 1);
      a.count = b > e ? (b - e + (-stride) - 1) / (-stride) : 0;
    }
    a.begin = a.count > 0 ? b : 0;
  }
  return axes;
}

namespace {

struct AxisAttributes : Attributes {
  std::int64_t axis = 0;
  std::vector<std::int64_t> values;  // axes, perm, sizes or reps
  bool flag = false;                 // interleave / all-axes
  std::int64_t count = 0;            // variadic input count, num_splits or size
  std::int64_t stride = 1;
};

std::unique_ptr<Attributes> parseReshape(NodeBuilder& node) {
  node.input("x");
  node.input("shape");
  auto a = std::make_unique<AxisAttributes>();
  a->flag = node.opsetVersion() >= 17;
  return a;
}

void reshapeKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const bool rightAligned = static_cast<const AxisAttributes&>(attributes).flag;
  const Tensor& x = *in[0];
  const std::vector<std::int64_t> request = in[1]->ints();
  Shape shape(request.size());
  const auto rank = static_cast<std::int64_t>(x.shape.size());
  const auto length = static_cast<std::int64_t>(request.size());
  if (!rightAligned && std::count(request.begin(), request.end(), 0) > 0 && length != rank) {
    kernelFail("reshape", "zero entries need a shape of the input's rank");
  }
  std::int64_t inferred = -1;
  std::int64_t known = 1;
  for (std::int64_t k = 0; k < length; ++k) {
    std::int64_t d = request[k];
    if (d == 0) {
      const std::int64_t source = rightAligned ? rank - (length - k) : k;
      d = source >= 0 ? x.shape[source] : 1;
    }
    if (d == -1) {
      if (inferred >= 0) {
        kernelFail("reshape", "more than one -1");
      }
      inferred = k;
      continue;
    }
    if (d < 0) {
      kernelFail("reshape", "negative size");
    }
    shape[k] = d;
    known *= d;
  }
  if (inferred >= 0) {
    if (known == 0 || x.count() % known != 0) {
      kernelFail("reshape", "cannot infer the -1 size");
    }
    shape[inferred] = x.count() / known;
  }
  if (elementCount(shape) != x.count()) {
    kernelFail("reshape", "cannot reshape " + shapeText(x.shape) + " to " + shapeText(shape));
  }
  Tensor& y = *out[0];
  y.resize(x.isFloat() ? DType::Fp32 : DType::Int32, shape);
  if (x.isFloat()) {
    std::copy(x.f.begin(), x.f.end(), y.f.begin());
  } else {
    std::copy(x.i.begin(), x.i.end(), y.i.begin());
  }
}

void copyWithShape(const Tensor& x, Shape shape, Tensor& y) {
  y.resize(x.isFloat() ? DType::Fp32 : DType::Int32, std::move(shape));
  if (x.isFloat()) {
    std::copy(x.f.begin(), x.f.end(), y.f.begin());
  } else {
    std::copy(x.i.begin(), x.i.end(), y.i.begin());
  }
}

std::unique_ptr<Attributes> parseAxesList(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<AxisAttributes>();
  a->flag = !node.has("axes");
  if (!a->flag) {
    a->values = node.intsParam("axes");
  }
  return a;
}

void expandDimsKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                      ExecContext&) {
  const auto& a = static_cast<const AxisAttributes&>(attributes);
  const Tensor& x = *in[0];
  const auto outRank = static_cast<std::int64_t>(x.shape.size() + a.values.size());
  const auto axes = normalizeAxes(a.values, outRank);
  Shape shape;
  std::size_t source = 0;
  for (std::int64_t k = 0; k < outRank; ++k) {
    if (std::binary_search(axes.begin(), axes.end(), k)) {
      shape.push_back(1);
    } else if (source < x.shape.size()) {
      shape.push_back(x.shape[source++]);
    }
  }
  if (static_cast<std::int64_t>(shape.size()) != outRank) {
    kernelFail("expand_dims", "repeated axes");
  }
  copyWithShape(x, shape, *out[0]);
}

void squeezeKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const AxisAttributes&>(attributes);
  const Tensor& x = *in[0];
  const auto axes = normalizeAxes(a.values, static_cast<std::int64_t>(x.shape.size()));
  Shape shape;
  for (std::size_t k = 0; k < x.shape.size(); ++k) {
    const bool listed = a.flag || std::binary_search(axes.begin(), axes.end(), k);
    if (!(listed && x.shape[k] == 1)) {
      shape.push_back(x.shape[k]);
    }
  }
  copyWithShape(x, shape, *out[0]);
}

std::unique_ptr<Attributes> parseTranspose(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<AxisAttributes>();
  a->values = node.intsParam("perm");
  return a;
}

void transposeKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                     ExecContext&) {
  const auto& perm = static_cast<const AxisAttributes&>(attributes).values;
  const Tensor& x = *in[0];
  const auto rank = static_cast<std::int64_t>(x.shape.size());
  if (static_cast<std::int64_t>(perm.size()) != rank) {
    kernelFail("transpose", "perm length differs from the rank");
  }
  const auto strides = denseStridesOf(x.shape);
  Shape shape(perm.size());
  std::vector<std::int64_t> permuted(perm.size());
  std::vector<bool> used(perm.size(), false);
  for (std::size_t k = 0; k < perm.size(); ++k) {
    const std::int64_t axis = normalizeAxis(perm[k], rank);
    if (used[axis]) {
      kernelFail("transpose", "perm repeats an axis");
    }
    used[axis] = true;
    shape[k] = x.shape[axis];
    permuted[k] = strides[axis];
  }
  stridedCopy(x, 0, permuted, shape, *out[0]);
}

std::unique_ptr<Attributes> parseConcat(NodeBuilder& node) {
  auto a = std::make_unique<AxisAttributes>();
  a->count = static_cast<std::int64_t>(node.variadicInput("values"));
  a->axis = node.intParam("axis");
  a->flag = node.boolParam("interleave", false);
  return a;
}

void concatKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const AxisAttributes&>(attributes);
  const Tensor& first = *in[0];
  const auto rank = static_cast<std::int64_t>(first.shape.size());
  const std::int64_t axis = normalizeAxis(a.axis, rank);
  Shape shape = first.shape;
  shape[axis] = 0;
  for (const Tensor* t : in) {
    if (t->shape.size() != first.shape.size() || t->isFloat() != first.isFloat()) {
      kernelFail("concat", "values differ in rank or element type");
    }
    for (std::int64_t k = 0; k < rank; ++k) {
      if (k != axis && t->shape[k] != first.shape[k]) {
        kernelFail("concat", "shapes differ off the concatenation axis");
      }
    }
    if (a.flag && t->shape != first.shape) {
      kernelFail("concat", "interleave needs equal shapes");
    }
    shape[axis] += t->shape[axis];
  }
  Tensor& y = *out[0];
  y.resize(first.isFloat() ? DType::Fp32 : DType::Int32, shape);
  std::int64_t outer = 1;
  for (std::int64_t k = 0; k < axis; ++k) {
    outer *= shape[k];
  }
  const std::int64_t innerUnit = elementCount(Shape(shape.begin() + axis + 1, shape.end()));
  const std::int64_t outRow = shape[axis] * innerUnit;
  const auto n = static_cast<std::int64_t>(in.size());
  std::int64_t position = 0;
  for (std::int64_t v = 0; v < n; ++v) {
    const Tensor& t = *in[v];
    const std::int64_t row = t.shape[axis] * innerUnit;
    for (std::int64_t o = 0; o < outer; ++o) {
      if (a.flag) {
        for (std::int64_t s = 0; s < t.shape[axis]; ++s) {
          const std::int64_t dst = o * outRow + (s * n + v) * innerUnit;
          const std::int64_t src = o * row + s * innerUnit;
          for (std::int64_t k = 0; k < innerUnit; ++k) {
            if (t.isFloat()) {
              y.f[dst + k] = t.f[src + k];
            } else {
              y.i[dst + k] = t.i[src + k];
            }
          }
        }
      } else if (t.isFloat()) {
        std::copy_n(t.f.data() + o * row, row, y.f.data() + o * outRow + position);
      } else {
        std::copy_n(t.i.data() + o * row, row, y.i.data() + o * outRow + position);
      }
    }
    position += row;
  }
}

std::unique_ptr<Attributes> parseSplit(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<AxisAttributes>();
  a->axis = node.intParam("axis");
  if (node.has("split_sizes")) {
    a->values = node.intsParam("split_sizes");
    if (a->values.size() != node.outputCount()) {
      node.fail("split_sizes does not match the number of outputs");
    }
  }
  a->count = static_cast<std::int64_t>(node.outputCount());
  return a;
}

void splitKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const AxisAttributes&>(attributes);
  const Tensor& x = *in[0];
  const std::int64_t axis = normalizeAxis(a.axis, static_cast<std::int64_t>(x.shape.size()));
  std::vector<std::int64_t> sizes = a.values;
  if (sizes.empty()) {
    if (x.shape[axis] % a.count != 0) {
      kernelFail("split", "axis length not divisible by the number of splits");
    }
    sizes.assign(static_cast<std::size_t>(a.count), x.shape[axis] / a.count);
  }
  std::int64_t total = 0;
  for (std::int64_t s : sizes) {
    total += s;
  }
  if (total != x.shape[axis]) {
    kernelFail("split", "split sizes do not add up to the axis length");
  }
  const auto strides = denseStridesOf(x.shape);
  std::int64_t start = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    Shape shape = x.shape;
    shape[axis] = sizes[k];
    stridedCopy(x, start * strides[axis], strides, shape, *out[k]);
    start += sizes[k];
  }
}

std::unique_ptr<Attributes> parseStack(NodeBuilder& node) {
  auto a = std::make_unique<AxisAttributes>();
  a->count = static_cast<std::int64_t>(node.variadicInput("values"));
  a->axis = node.intParam("axis");
  return a;
}

void stackKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const AxisAttributes&>(attributes);
  const Tensor& first = *in[0];
  const std::int64_t axis =
      normalizeAxis(a.axis, static_cast<std::int64_t>(first.shape.size()) + 1);
  Shape shape = first.shape;
  shape.insert(shape.begin() + axis, static_cast<std::int64_t>(in.size()));
  Tensor& y = *out[0];
  y.resize(first.isFloat() ? DType::Fp32 : DType::Int32, shape);
  const std::int64_t inner = elementCount(Shape(first.shape.begin() + axis, first.shape.end()));
  const std::int64_t outer = inner ? first.count() / inner : 0;
  for (std::size_t v = 0; v < in.size(); ++v) {
    const Tensor& t = *in[v];
    if (t.shape != first.shape || t.isFloat() != first.isFloat()) {
      kernelFail("stack", "values differ in shape or element type");
    }
    for (std::int64_t o = 0; o < outer; ++o) {
      const std::int64_t dst =
          (o * static_cast<std::int64_t>(in.size()) + static_cast<std::int64_t>(v)) * inner;
      if (t.isFloat()) {
        std::copy_n(t.f.data() + o * inner, inner, y.f.data() + dst);
      } else {
        std::copy_n(t.i.data() + o * inner, inner, y.i.data() + dst);
      }
    }
  }
}

struct SliceAttributes : Attributes {
  std::vector<std::int64_t> stride;
  std::vector<bool> beginMask, endMask, squeezeMask;
};

std::vector<bool> boolsOf(const NodeBuilder& node, std::string_view name) {
  std::vector<bool> values;
  if (node.has(name)) {
    for (std::int64_t v : node.intsParam(name)) {
      values.push_back(v != 0);
    }
  }
  return values;
}

std::unique_ptr<Attributes> parseSliceByIndex(NodeBuilder& node) {
  node.input("x");
  node.input("begin");
  node.input("end");
  auto a = std::make_unique<SliceAttributes>();
  if (node.has("stride")) {
    a->stride = node.intsParam("stride");
  }
  a->beginMask = boolsOf(node, "begin_mask");
  a->endMask = boolsOf(node, "end_mask");
  a->squeezeMask = boolsOf(node, "squeeze_mask");
  return a;
}

void sliceByIndexKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                        ExecContext&) {
  const auto& a = static_cast<const SliceAttributes&>(attributes);
  const Tensor& x = *in[0];
  const SliceSpec spec{in[1]->ints(), in[2]->ints(), a.stride,
                       a.beginMask,   a.endMask,     a.squeezeMask};
  const auto axes = resolveSlice(x.shape, spec);
  const auto dense = denseStridesOf(x.shape);
  std::int64_t start = 0;
  Shape shape;
  std::vector<std::int64_t> strides;
  for (std::size_t k = 0; k < axes.size(); ++k) {
    start += axes[k].begin * dense[k];
    if (!axes[k].squeeze) {
      shape.push_back(axes[k].count);
      strides.push_back(axes[k].stride * dense[k]);
    }
  }
  stridedCopy(x, start, strides, shape, *out[0]);
}

std::unique_ptr<Attributes> parseSliceBySize(NodeBuilder& node) {
  node.input("x");
  node.input("begin");
  node.input("size");
  return std::make_unique<NoAttributes>();
}

void sliceBySizeKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  const Tensor& x = *in[0];
  const auto begin = in[1]->ints();
  const auto size = in[2]->ints();
  if (begin.size() != x.shape.size() || size.size() != x.shape.size()) {
    kernelFail("slice_by_size", "begin and size must have one entry per axis");
  }
  const auto dense = denseStridesOf(x.shape);
  std::int64_t start = 0;
  Shape shape(x.shape.size());
  for (std::size_t k = 0; k < x.shape.size(); ++k) {
    const std::int64_t b = begin[k] < 0 ? begin[k] + x.shape[k] : begin[k];
    const std::int64_t s = size[k] == -1 ? x.shape[k] - b : size[k];
    if (b < 0 || s < 0 || b + s > x.shape[k]) {
      kernelFail("slice_by_size", "slice outside " + shapeText(x.shape));
    }
    start += b * dense[k];
    shape[k] = s;
  }
  stridedCopy(x, start, dense, shape, *out[0]);
}

struct PadAttributes : Attributes {
  int mode = 0;  // 0 constant, 1 reflect, 2 replicate
  float value = 0;
};

std::unique_ptr<Attributes> parsePad(NodeBuilder& node) {
  node.input("x");
  node.input("pad");
  auto a = std::make_unique<PadAttributes>();
  const std::string mode = node.stringParam("mode", std::string("constant"));
  if (mode == "constant") {
    a->mode = 0;
  } else if (mode == "reflect") {
    a->mode = 1;
  } else if (mode == "replicate") {
    a->mode = 2;
  } else {
    node.fail("unknown pad mode '" + mode + "'");
  }
  a->value = node.floatParam("constant_val", 0.0f);
  return a;
}

void padKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const PadAttributes&>(attributes);
  const Tensor& x = *in[0];
  const auto pad = in[1]->ints();
  const std::size_t rank = x.shape.size();
  if (pad.size() % 2 != 0 || pad.size() / 2 > rank) {
    kernelFail("pad", "pad must hold before/after pairs for at most every axis");
  }
  const std::size_t first = rank - pad.size() / 2;
  std::vector<std::int64_t> before(rank, 0);
  Shape shape = x.shape;
  for (std::size_t k = first; k < rank; ++k) {
    const std::int64_t b = pad[2 * (k - first)];
    const std::int64_t e = pad[2 * (k - first) + 1];
    if (b < 0 || e < 0) {
      kernelFail("pad", "negative padding");
    }
    if (a.mode == 1 && (b > x.shape[k] - 1 || e > x.shape[k] - 1)) {
      kernelFail("pad", "reflect padding larger than the axis allows");
    }
    if (a.mode == 2 && x.shape[k] == 0 && (b > 0 || e > 0)) {
      kernelFail("pad", "replicate padding of an empty axis");
    }
    before[k] = b;
    shape[k] = x.shape[k] + b + e;
  }
  Tensor& y = *out[0];
  y.resize(x.isFloat() ? DType::Fp32 : DType::Int32, shape);
  const auto inStrides = denseStridesOf(x.shape);
  std::vector<std::int64_t> coordinate(rank, 0);
  const std::int64_t n = elementCount(shape);
  for (std::int64_t o = 0; o < n; ++o) {
    std::int64_t rest = o;
    std::int64_t offset = 0;
    bool inside = true;
    for (std::size_t k = rank; k-- > 0;) {
      std::int64_t c = rest % shape[k] - before[k];
      rest /= shape[k];
      const std::int64_t dim = x.shape[k];
      if (c < 0 || c >= dim) {
        if (a.mode == 0) {
          inside = false;
          break;
        }
        if (a.mode == 1) {
          c = c < 0 ? -c : 2 * (dim - 1) - c;
        } else {
          c = c < 0 ? 0 : dim - 1;
        }
      }
      offset += c * inStrides[k];
    }
    if (x.isFloat()) {
      y.f[o] = inside ? x.f[offset] : a.value;
    } else {
      y.i[o] = inside ? x.i[offset] : static_cast<std::int32_t>(a.value);
    }
  }
}

std::unique_ptr<Attributes> parseTile(NodeBuilder& node) {
  node.input("x");
  node.input("reps");
  return std::make_unique<NoAttributes>();
}

void tileKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  const Tensor& x = *in[0];
  const auto reps = in[1]->ints();
  if (reps.size() != x.shape.size()) {
    kernelFail("tile", "reps must have one entry per axis");
  }
  Shape shape = x.shape;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (reps[k] < 0) {
      kernelFail("tile", "negative repetition");
    }
    shape[k] *= reps[k];
  }
  Tensor& y = *out[0];
  y.resize(x.isFloat() ? DType::Fp32 : DType::Int32, shape);
  const auto inStrides = denseStridesOf(x.shape);
  for (std::int64_t o = 0; o < y.count(); ++o) {
    std::int64_t rest = o;
    std::int64_t offset = 0;
    for (std::size_t k = shape.size(); k-- > 0;) {
      offset += (rest % shape[k]) % x.shape[k] * inStrides[k];
      rest /= shape[k];
    }
    if (x.isFloat()) {
      y.f[o] = x.f[offset];
    } else {
      y.i[o] = x.i[offset];
    }
  }
}

std::unique_ptr<Attributes> parseShape(NodeBuilder& node) {
  node.input("x");
  return std::make_unique<NoAttributes>();
}

void shapeKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  const Tensor& x = *in[0];
  Tensor& y = *out[0];
  y.resize(DType::Int32, {static_cast<std::int64_t>(x.shape.size())});
  for (std::size_t k = 0; k < x.shape.size(); ++k) {
    y.i[k] = static_cast<std::int32_t>(x.shape[k]);
  }
}

std::unique_ptr<Attributes> parseFlatten2d(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<AxisAttributes>();
  a->axis = node.intParam("axis", 1);
  return a;
}

void flatten2dKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                     ExecContext&) {
  const Tensor& x = *in[0];
  const auto rank = static_cast<std::int64_t>(x.shape.size());
  std::int64_t axis = static_cast<const AxisAttributes&>(attributes).axis;
  axis = axis < 0 ? axis + rank : axis;
  if (axis < 0 || axis > rank) {
    kernelFail("flatten2d", "axis out of range");
  }
  const std::int64_t leading = elementCount(Shape(x.shape.begin(), x.shape.begin() + axis));
  copyWithShape(x, {leading, leading ? x.count() / leading : 0}, *out[0]);
}

void reverseKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const AxisAttributes&>(attributes);
  const Tensor& x = *in[0];
  const auto rank = static_cast<std::int64_t>(x.shape.size());
  auto strides = denseStridesOf(x.shape);
  std::int64_t start = 0;
  const auto axes = normalizeAxes(a.values, rank);
  for (std::int64_t k = 0; k < rank; ++k) {
    if ((a.flag || std::binary_search(axes.begin(), axes.end(), k)) && x.shape[k] > 0) {
      start += (x.shape[k] - 1) * strides[k];
      strides[k] = -strides[k];
    }
  }
  stridedCopy(x, start, strides, x.shape, *out[0]);
}

std::unique_ptr<Attributes> parseSlidingWindows(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<AxisAttributes>();
  a->axis = node.intParam("axis");
  a->count = node.intParam("size");
  a->stride = node.intParam("stride", 1);
  if (a->count < 1 || a->stride < 1) {
    node.fail("size and stride must be positive");
  }
  return a;
}

void slidingWindowsKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                          ExecContext&) {
  const auto& a = static_cast<const AxisAttributes&>(attributes);
  const Tensor& x = *in[0];
  const std::int64_t axis = normalizeAxis(a.axis, static_cast<std::int64_t>(x.shape.size()));
  if (x.shape[axis] < a.count) {
    kernelFail("sliding_windows", "window larger than the axis");
  }
  const std::int64_t windows = (x.shape[axis] - a.count) / a.stride + 1;
  const auto dense = denseStridesOf(x.shape);
  Shape shape;
  std::vector<std::int64_t> strides;
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(x.shape.size()); ++k) {
    if (k == axis) {
      shape.insert(shape.end(), {windows, a.count});
      strides.insert(strides.end(), {dense[k] * a.stride, dense[k]});
    } else {
      shape.push_back(x.shape[k]);
      strides.push_back(dense[k]);
    }
  }
  stridedCopy(x, 0, strides, shape, *out[0]);
}

constexpr auto kTable = std::to_array<OperatorEntry>({
    {"reshape", parseReshape, reshapeKernel},
    {"expand_dims", parseAxesList, expandDimsKernel},
    {"squeeze", parseAxesList, squeezeKernel},
    {"transpose", parseTranspose, transposeKernel},
    {"concat", parseConcat, concatKernel},
    {"split", parseSplit, splitKernel},
    {"stack", parseStack, stackKernel},
    {"slice_by_index", parseSliceByIndex, sliceByIndexKernel},
    {"slice_by_size", parseSliceBySize, sliceBySizeKernel},
    {"pad", parsePad, padKernel},
    {"tile", parseTile, tileKernel},
    {"shape", parseShape, shapeKernel},
    {"flatten2d", parseFlatten2d, flatten2dKernel},
    {"reverse", parseAxesList, reverseKernel},
    {"sliding_windows", parseSlidingWindows, slidingWindowsKernel},
});

}  // namespace

std::span<const OperatorEntry> shapeLayoutOperators() {
  return kTable;
}

}  // namespace modelruntime
