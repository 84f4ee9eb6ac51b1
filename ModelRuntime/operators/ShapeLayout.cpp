/*
 * Implements the layout operators. reshape, reshape_like, expand_dims, squeeze and flatten2d keep
 * the flat data and only give it a new shape, through copyWithShape. transpose and reverse
 * describe the output as a strided view of the input and materialise it with stridedCopy, which
 * splits the output into rows along the last axis and gives row ranges to copyRows, optionally on
 * a thread pool. resolveSlice and parseSliceAttributes turn slice bounds and masks into a begin,
 * count and stride for each axis. Outputs are Fp32 for float inputs and Int32 otherwise.
 */
#include "ModelRuntime/operators/ShapeLayout.h"

#include <algorithm>
#include <array>

#include "ModelRuntime/operators/Reductions.h"

namespace modelruntime {

// Dense row-major strides, e.g. {2, 3, 4} gives {12, 4, 1}; an empty shape gives no strides.
Strides denseStridesOf(const Shape& shape) {
  Strides strides(shape.size(), 1);
  for (std::size_t k = shape.size(); k-- > 1;) {
    strides[k - 1] = strides[k] * shape[k];
  }
  return strides;
}

namespace {

// Rows [rowBegin, rowEnd) of the strided copy (a row runs along the last axis of `shape`).
template <typename T>
void copyRows(const std::vector<T>& from, std::int64_t start, const Strides& strides,
              const Shape& shape, std::vector<T>& to, std::int64_t rowBegin, std::int64_t rowEnd) {
  // start and strides are counted in elements of `from` and may be negative. `to` is written
  // densely, with row r at r * inner.
  const std::size_t rank = shape.size();
  const std::int64_t inner = rank ? shape.back() : 1;
  const std::int64_t step = rank ? strides.back() : 0;
  Dims coordinate(rank, 0);
  std::int64_t offset = start;
  std::int64_t rest = rowBegin;
  // Turns rowBegin into coordinates for every axis but the last, read as a mixed-radix number.
  // E.g. shape {2, 3, 4} with rowBegin 4 gives coordinate {1, 1} and offset start + strides[0] +
  // strides[1]. At rank 0 or 1 no axis is visited, and the offset stays at start.
  for (std::size_t axis = rank >= 1 ? rank - 1 : 0; axis-- > 0;) {
    coordinate[axis] = rest % shape[axis];
    rest /= shape[axis];
    offset += coordinate[axis] * strides[axis];
  }
  for (std::int64_t row = rowBegin; row < rowEnd; ++row) {
    T* out = to.data() + row * inner;
    // Unit-stride rows are copied as one block. Other strides, including negative ones from
    // reverse and the 0 used at rank 0, are copied element by element.
    if (step == 1) {
      std::copy_n(from.data() + offset, inner, out);
    } else {
      for (std::int64_t k = 0; k < inner; ++k) {
        out[k] = from[offset + k * step];
      }
    }
    // Advances the coordinate like an odometer: it bumps the innermost leading axis and, when that
    // axis wraps, removes its whole span from the offset and carries into the next axis out.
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

}  // namespace

void stridedCopy(const Tensor& x, std::int64_t start, const Strides& strides, const Shape& shape,
                 Tensor& y, ThreadPool* pool) {
  y.resize(x.isFloat() ? DType::Fp32 : DType::Int32, shape);
  const std::int64_t n = elementCount(shape);
  // An empty output returns before rows = n / inner, which would otherwise divide by a zero last
  // dimension.
  if (n == 0) {
    return;
  }
  const std::int64_t inner = shape.empty() ? 1 : shape.back();
  const std::int64_t rows = n / inner;
  auto copy = [&](std::int64_t begin, std::int64_t end) {
    if (x.isFloat()) {
      copyRows(x.f, start, strides, shape, y.f, begin, end);
    } else {
      copyRows(x.i, start, strides, shape, y.i, begin, end);
    }
  };
  if (pool) {
    // A grain of max(1, 16384 / inner) rows keeps each chunk near 16384 elements; e.g. inner 100
    // gives 163 rows.
    pool->parallelFor(rows, std::max<std::int64_t>(1, 16384 / inner),
                      [&](std::int64_t begin, std::int64_t end) { copy(begin, end); });
  } else {
    // Without a pool, every row is copied on the calling thread.
    copy(0, rows);
  }
}

// begin and end must cover every axis. Shorter stride and mask lists default to stride 1 and unset
// masks.
SliceAxes resolveSlice(const Shape& shape, const SliceSpec& bounds) {
  const std::size_t rank = shape.size();
  if (bounds.begin.size() != rank || bounds.end.size() != rank) {
    kernelFail("slice", "begin and end must have one entry per axis");
  }
  SliceAxes axes(rank);
  for (std::size_t k = 0; k < rank; ++k) {
    const std::int64_t dim = shape[k];
    const std::int64_t stride = k < bounds.stride.size() ? bounds.stride[k] : 1;
    if (stride == 0) {
      kernelFail("slice", "stride 0");
    }
    const bool bm = k < bounds.beginMask.size() && bounds.beginMask[k];
    const bool em = k < bounds.endMask.size() && bounds.endMask[k];
    SliceAxis& a = axes[k];
    a.stride = stride;
    // A squeezed axis takes exactly the element at begin, after one wrap of a negative index, and
    // ignores end and stride.
    if (k < bounds.squeezeMask.size() && bounds.squeezeMask[k]) {
      std::int64_t b = bounds.begin[k] < 0 ? bounds.begin[k] + dim : bounds.begin[k];
      if (b < 0 || b >= dim) {
        kernelFail("slice", "squeezed index out of range");
      }
      a.begin = b;
      a.count = 1;
      a.squeeze = true;
      continue;
    }
    std::int64_t b = bounds.begin[k];
    std::int64_t e = bounds.end[k];
    if (stride > 0) {
      // Positive strides wrap negative bounds once, clamp them to [0, dim] and count ceil((e - b)
      // / stride). E.g. dim 10, begin -3, end 10, stride 2 gives b = 7 and count 2, so indices 7
      // and 9.
      b = bm ? 0 : (b < 0 ? b + dim : b);
      e = em ? dim : (e < 0 ? e + dim : e);
      b = std::clamp<std::int64_t>(b, 0, dim);
      e = std::clamp<std::int64_t>(e, 0, dim);
      a.count = e > b ? (e - b + stride - 1) / stride : 0;
    } else {
      // Negative strides clamp to [-1, dim - 1]. End -1 is reachable only through the end mask,
      // because a literal -1 wraps to dim - 1. E.g. dim 5, both masks and stride -1 give b = 4, e
      // = -1 and count 5.
      b = bm ? dim - 1 : (b < 0 ? b + dim : b);
      e = em ? -1 : (e < 0 ? e + dim : e);
      b = std::clamp<std::int64_t>(b, -1, dim - 1);
      e = std::clamp<std::int64_t>(e, -1, dim - 1);
      a.count = b > e ? (b - e + (-stride) - 1) / (-stride) : 0;
    }
    // An axis that selects nothing reports begin 0.
    a.begin = a.count > 0 ? b : 0;
  }
  return axes;
}

std::unique_ptr<SliceAttributes> parseSliceAttributes(NodeBuilder& node) {
  auto a = std::make_unique<SliceAttributes>();
  // stride is set only when the parameter is present; otherwise it is left as constructed.
  if (node.has("stride")) {
    a->stride = node.intsParam("stride");
  }
  a->beginMask = node.boolsParam("begin_mask");
  a->endMask = node.boolsParam("end_mask");
  a->squeezeMask = node.boolsParam("squeeze_mask");
  return a;
}

namespace {

std::unique_ptr<Attributes> parseReshape(NodeBuilder& node) {
  node.input("x");
  node.input("shape");
  auto a = std::make_unique<LayoutAttributes>();
  // From opset 17 on, the flag makes reshapeKernel align zero entries to the right.
  a->flag = node.opsetVersion() >= 17;
  return a;
}

void reshapeKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const bool rightAligned = static_cast<const LayoutAttributes&>(attributes).flag;
  const Tensor& x = *in[0];
  const Dims request = in[1]->intList();
  Shape shape(request.size());
  const auto rank = static_cast<std::int64_t>(x.shape.size());
  const auto length = static_cast<std::int64_t>(request.size());
  // Without right alignment, a 0 copies the input dimension at the same index, so the request must
  // have the input's rank.
  if (!rightAligned && std::count(request.begin(), request.end(), 0) > 0 && length != rank) {
    kernelFail("reshape", "zero entries need a shape of the input's rank");
  }
  std::int64_t inferred = -1;
  std::int64_t known = 1;
  for (std::int64_t k = 0; k < length; ++k) {
    std::int64_t d = request[k];
    if (d == 0) {
      // Right-aligned zeros copy the input dimension at the same distance from the end, or 1 where
      // the request is longer than the input. E.g. x {2, 3, 4} with request {0, -1}: the 0 becomes
      // 3, and -1 infers 24 / 3 = 8, giving {3, 8}.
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
    // A known product of zero cannot determine the -1 size, so it is rejected before any division.
    if (known == 0 || x.count() % known != 0) {
      kernelFail("reshape", "cannot infer the -1 size");
    }
    shape[inferred] = x.count() / known;
  }
  // This also applies without a -1, so explicit sizes must match the element count exactly.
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

// Keeps the flat element order. Every caller here passes a shape with x.count() elements.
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
  auto a = std::make_unique<LayoutAttributes>();
  // flag marks a missing axes list: squeeze then drops every size-1 axis, and reverse flips every
  // axis.
  a->flag = !node.has("axes");
  if (!a->flag) {
    a->values = node.intsParam("axes");
  }
  return a;
}

void expandDimsKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                      ExecContext&) {
  const auto& a = static_cast<const LayoutAttributes&>(attributes);
  const Tensor& x = *in[0];
  // Axes are positions in the output, so they are normalised against the output rank. E.g. x {2,
  // 3} with axes {0, -1} gives rank 4, axes {0, 3} and shape {1, 2, 3, 1}.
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
  // Duplicate axes collapse in normalizeAxes, which leaves the shape short of outRank.
  if (static_cast<std::int64_t>(shape.size()) != outRank) {
    kernelFail("expand_dims", "repeated axes");
  }
  copyWithShape(x, shape, *out[0]);
}

void squeezeKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const LayoutAttributes&>(attributes);
  const Tensor& x = *in[0];
  const auto axes = normalizeAxes(a.values, static_cast<std::int64_t>(x.shape.size()));
  Shape shape;
  for (std::size_t k = 0; k < x.shape.size(); ++k) {
    const bool listed = a.flag || std::binary_search(axes.begin(), axes.end(), k);
    // Listed axes whose size is not 1 are kept rather than rejected. E.g. {1, 3, 1} with no axes
    // gives {3}.
    if (!(listed && x.shape[k] == 1)) {
      shape.push_back(x.shape[k]);
    }
  }
  copyWithShape(x, shape, *out[0]);
}

std::unique_ptr<Attributes> parseTranspose(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<LayoutAttributes>();
  a->values = node.intsParam("perm");
  return a;
}

void transposeKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                     ExecContext& context) {
  const auto& perm = static_cast<const LayoutAttributes&>(attributes).values;
  const Tensor& x = *in[0];
  const auto rank = static_cast<std::int64_t>(x.shape.size());
  if (static_cast<std::int64_t>(perm.size()) != rank) {
    kernelFail("transpose", "perm length differs from the rank");
  }
  const auto strides = denseStridesOf(x.shape);
  Shape shape(perm.size());
  Strides permuted(perm.size());
  AxisFlags used(perm.size(), false);
  // Output axis k takes input axis perm[k] with its size and dense stride. E.g. x {2, 3} with perm
  // {1, 0} gives shape {3, 2} and strides {1, 3}.
  for (std::size_t k = 0; k < perm.size(); ++k) {
    const std::int64_t axis = normalizeAxis(perm[k], rank);
    if (used[axis]) {
      kernelFail("transpose", "perm repeats an axis");
    }
    used[axis] = true;
    shape[k] = x.shape[axis];
    permuted[k] = strides[axis];
  }
  stridedCopy(x, 0, permuted, shape, *out[0], &context.pool);
}

std::unique_ptr<Attributes> parseTile(NodeBuilder& node) {
  node.input("x");
  node.input("reps");
  return std::make_unique<NoAttributes>();
}

void tileKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  const Tensor& x = *in[0];
  const auto reps = in[1]->intList();
  if (reps.size() != x.shape.size()) {
    kernelFail("tile", "reps must have one entry per axis");
  }
  Shape shape = x.shape;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (reps[k] < 0) {
      kernelFail("tile", "negative repetition");
    }
    // A repetition of 0 makes the output empty along that axis.
    shape[k] *= reps[k];
  }
  Tensor& y = *out[0];
  y.resize(x.isFloat() ? DType::Fp32 : DType::Int32, shape);
  const auto inStrides = denseStridesOf(x.shape);
  for (std::int64_t o = 0; o < y.count(); ++o) {
    std::int64_t rest = o;
    std::int64_t offset = 0;
    // Each output coordinate wraps by the input size along its axis. E.g. x {2} with reps {3}:
    // output 4 reads x[4 % 2] = x[0].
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
  // The output is a 1-D Int32 tensor with one entry per input axis.
  y.resize(DType::Int32, {static_cast<std::int64_t>(x.shape.size())});
  for (std::size_t k = 0; k < x.shape.size(); ++k) {
    y.i[k] = static_cast<std::int32_t>(x.shape[k]);
  }
}

std::unique_ptr<Attributes> parseFlatten2d(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<LayoutAttributes>();
  a->axis = node.intParam("axis", 1);
  return a;
}

void flatten2dKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                     ExecContext&) {
  const Tensor& x = *in[0];
  const auto rank = static_cast<std::int64_t>(x.shape.size());
  std::int64_t axis = static_cast<const LayoutAttributes&>(attributes).axis;
  axis = axis < 0 ? axis + rank : axis;
  // axis may equal rank, which leaves the trailing part empty. E.g. x {2, 3, 4} with axis 1 gives
  // {2, 12}.
  if (axis < 0 || axis > rank) {
    kernelFail("flatten2d", "axis out of range");
  }
  const std::int64_t leading = elementCount(Shape(x.shape.begin(), x.shape.begin() + axis));
  // A zero leading product gives {0, 0} instead of dividing by zero.
  copyWithShape(x, {leading, leading ? x.count() / leading : 0}, *out[0]);
}

void reverseKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const LayoutAttributes&>(attributes);
  const Tensor& x = *in[0];
  const auto rank = static_cast<std::int64_t>(x.shape.size());
  auto strides = denseStridesOf(x.shape);
  std::int64_t start = 0;
  const auto axes = normalizeAxes(a.values, rank);
  for (std::int64_t k = 0; k < rank; ++k) {
    // Each flipped axis starts at its last element and walks back with a negated stride. E.g. x
    // {2, 3} flipped on axis 1 starts at offset 2 with strides {3, -1}. Zero-size axes are left
    // alone so start stays in range.
    if ((a.flag || std::binary_search(axes.begin(), axes.end(), k)) && x.shape[k] > 0) {
      start += (x.shape[k] - 1) * strides[k];
      strides[k] = -strides[k];
    }
  }
  // No pool is passed, so the copy runs on the calling thread.
  stridedCopy(x, start, strides, x.shape, *out[0]);
}

// reshape_like: the new shape joins slices [begin, end) of the reference tensors' shapes.
struct ReshapeLikeAttributes : Attributes {
  // One entry per reference tensor, in input order.
  std::vector<std::int64_t> begins, ends;
  std::vector<bool> endMasks;
};

std::unique_ptr<Attributes> parseReshapeLike(NodeBuilder& node) {
  node.input("x");
  // Each tuple constant contributes its first integer, and each list must match the number of
  // reference tensors.
  const std::size_t count = node.variadicInput("ref_tensors");
  auto a = std::make_unique<ReshapeLikeAttributes>();
  for (const Tensor* t : node.tupleConstants("begins")) {
    a->begins.push_back(t->intAt(0));
  }
  for (const Tensor* t : node.tupleConstants("ends")) {
    a->ends.push_back(t->intAt(0));
  }
  for (const Tensor* t : node.tupleConstants("end_masks")) {
    a->endMasks.push_back(t->intAt(0) != 0);
  }
  if (a->begins.size() != count || a->ends.size() != count || a->endMasks.size() != count) {
    node.fail("begins, ends and end_masks need one entry per reference tensor");
  }
  return a;
}

void reshapeLikeKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                       ExecContext&) {
  const auto& a = static_cast<const ReshapeLikeAttributes&>(attributes);
  const Tensor& x = *in[0];
  Shape shape;
  for (std::size_t k = 0; k < a.begins.size(); ++k) {
    const Shape& ref = in[k + 1]->shape;
    const auto rank = static_cast<std::int64_t>(ref.size());
    // An end mask takes the reference's full rank. E.g. refs {2, 5} with [0, 1) and {7, 3} with
    // [1, end) give {2, 3}.
    const std::int64_t end = a.endMasks[k] ? rank : a.ends[k];
    if (a.begins[k] < 0 || a.begins[k] > end || end > rank) {
      kernelFail("reshape_like", "begin/end outside a reference shape");
    }
    shape.insert(shape.end(), ref.begin() + a.begins[k], ref.begin() + end);
  }
  if (elementCount(shape) != x.count()) {
    kernelFail("reshape_like", "cannot reshape " + shapeText(x.shape) + " to " + shapeText(shape));
  }
  copyWithShape(x, shape, *out[0]);
}

// Maps each layout operator name to its parser and kernel; expand_dims, squeeze and reverse share
// parseAxesList.
constexpr auto kTable = std::to_array<OperatorEntry>({
    {"reshape_like", parseReshapeLike, reshapeLikeKernel},
    {"reshape", parseReshape, reshapeKernel},
    {"expand_dims", parseAxesList, expandDimsKernel},
    {"squeeze", parseAxesList, squeezeKernel},
    {"transpose", parseTranspose, transposeKernel},
    {"tile", parseTile, tileKernel},
    {"shape", parseShape, shapeKernel},
    {"flatten2d", parseFlatten2d, flatten2dKernel},
    {"reverse", parseAxesList, reverseKernel},
});

}  // namespace

std::span<const OperatorEntry> shapeLayoutOperators() {
  return kTable;
}

}  // namespace modelruntime
