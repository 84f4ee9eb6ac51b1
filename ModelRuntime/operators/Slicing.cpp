/*
 * Registers seven tensor layout operators, each as a parse function that reads a node's inputs and
 * parameters into an attributes object, paired with a kernel that checks the tensors, sizes the
 * output and copies elements. Concat, stack and pad work out flat output offsets themselves.
 * Split, both slices and sliding windows instead describe the result as a start offset, shape and
 * strides over the input and hand that to stridedCopy. Each kernel casts the attributes back to
 * the type its own parse function built, so each table row must pair matching functions.
 */
#include "ModelRuntime/operators/Slicing.h"

#include <algorithm>
#include <array>

#include "ModelRuntime/operators/ShapeLayout.h"

namespace modelruntime {

namespace {

// The count is the number of variadic values; interleave defaults to false.
std::unique_ptr<Attributes> parseConcat(NodeBuilder& node) {
  auto a = std::make_unique<LayoutAttributes>();
  a->count = static_cast<std::int64_t>(node.variadicInput("values"));
  a->axis = node.intParam("axis");
  a->flag = node.boolParam("interleave", false);
  return a;
}

// For inputs [2,3] and [2,5] on axis 1 the output is [2,8]. Each of the 2 outer rows takes 3
// elements from the first input at offset 0, then 5 from the second at offset 3.
void concatKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const LayoutAttributes&>(attributes);
  const Tensor& first = *in[0];
  const auto rank = static_cast<std::int64_t>(first.shape.size());
  const std::int64_t axis = normalizeAxis(a.axis, rank);
  Shape shape = first.shape;
  // Zeroed so the loop can sum every input's length along the axis.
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
    // Interleaving takes one slice from each input in turn, so every input must have the same
    // length on the axis.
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
  // Elements per unit step along the axis, the product of the trailing dimensions.
  const std::int64_t innerUnit = elementCount(Shape(shape.begin() + axis + 1, shape.end()));
  const std::int64_t outRow = shape[axis] * innerUnit;
  const auto n = static_cast<std::int64_t>(in.size());
  std::int64_t position = 0;
  for (std::int64_t v = 0; v < n; ++v) {
    const Tensor& t = *in[v];
    const std::int64_t row = t.shape[axis] * innerUnit;
    for (std::int64_t o = 0; o < outer; ++o) {
      // For two [2,3] inputs on axis 1, slice s of input v lands at (s*2+v), so the output row
      // alternates a0 b0 a1 b1 a2 b2.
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
        // Plain concat copies each input's whole contiguous row into the output row after the rows
        // of the inputs before it.
        std::copy_n(t.f.data() + o * row, row, y.f.data() + o * outRow + position);
      } else {
        std::copy_n(t.i.data() + o * row, row, y.i.data() + o * outRow + position);
      }
    }
    // Only the plain branch reads position; it advances by this input's row length.
    position += row;
  }
}

// With no split_sizes, values stays empty, and the kernel splits evenly into as many parts as the
// node has outputs.
std::unique_ptr<Attributes> parseSplit(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<LayoutAttributes>();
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
  const auto& a = static_cast<const LayoutAttributes&>(attributes);
  const Tensor& x = *in[0];
  const std::int64_t axis = normalizeAxis(a.axis, static_cast<std::int64_t>(x.shape.size()));
  const bool even = a.values.empty();
  // An even split of length 6 into 3 outputs gives 2 each; length 7 fails here.
  if (even && x.shape[axis] % a.count != 0) {
    kernelFail("split", "axis length not divisible by the number of splits");
  }
  auto sizeOf = [&](std::int64_t k) { return even ? x.shape[axis] / a.count : a.values[k]; };
  std::int64_t total = 0;
  for (std::int64_t k = 0; k < a.count; ++k) {
    total += sizeOf(k);
  }
  // Explicit sizes must cover the axis exactly. Sizes {2,3} over a length-4 axis fail.
  if (total != x.shape[axis]) {
    kernelFail("split", "split sizes do not add up to the axis length");
  }
  const auto strides = denseStridesOf(x.shape);
  std::int64_t start = 0;
  for (std::int64_t k = 0; k < a.count; ++k) {
    Shape shape = x.shape;
    shape[axis] = sizeOf(k);
    // Each part starts where the previous one ended, as an element offset of start times the axis
    // stride.
    stridedCopy(x, start * strides[axis], strides, shape, *out[k]);
    start += shape[axis];
  }
}

std::unique_ptr<Attributes> parseStack(NodeBuilder& node) {
  auto a = std::make_unique<LayoutAttributes>();
  a->count = static_cast<std::int64_t>(node.variadicInput("values"));
  a->axis = node.intParam("axis");
  return a;
}

void stackKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const LayoutAttributes&>(attributes);
  const Tensor& first = *in[0];
  // The new axis can sit after the last one, so it is normalised against rank plus one.
  const std::int64_t axis =
      normalizeAxis(a.axis, static_cast<std::int64_t>(first.shape.size()) + 1);
  Shape shape = first.shape;
  shape.insert(shape.begin() + axis, static_cast<std::int64_t>(in.size()));
  Tensor& y = *out[0];
  y.resize(first.isFloat() ? DType::Fp32 : DType::Int32, shape);
  // Stacking two [2,3] tensors on axis 1 gives [2,2,3] with inner 3 and outer 2. Block o of input
  // v goes to (o*2+v)*3.
  const std::int64_t inner = elementCount(Shape(first.shape.begin() + axis, first.shape.end()));
  // An empty trailing dimension makes inner 0, and then nothing is copied.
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

// Begin and end are tensors read at run time; parseSliceAttributes reads the remaining parameters.
std::unique_ptr<Attributes> parseSliceByIndex(NodeBuilder& node) {
  node.input("x");
  node.input("begin");
  node.input("end");
  return parseSliceAttributes(node);
}

void sliceByIndexKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                        ExecContext& context) {
  const auto& a = static_cast<const SliceAttributes&>(attributes);
  const Tensor& x = *in[0];
  const SliceSpec bounds = a.bounds(*in[1], *in[2]);
  const auto axes = resolveSlice(x.shape, bounds);
  const auto dense = denseStridesOf(x.shape);
  std::int64_t start = 0;
  Shape shape;
  Strides strides;
  // Each axis adds its begin to the start offset. A squeezed axis leaves the output shape, while
  // the others keep their count, with the step scaled by the dense stride.
  for (std::size_t k = 0; k < axes.size(); ++k) {
    start += axes[k].begin * dense[k];
    if (!axes[k].squeeze) {
      shape.push_back(axes[k].count);
      strides.push_back(axes[k].stride * dense[k]);
    }
  }
  // Unlike the other strided copies in this table, this one is given the context's pool.
  stridedCopy(x, start, strides, shape, *out[0], &context.pool);
}

std::unique_ptr<Attributes> parseSliceBySize(NodeBuilder& node) {
  node.input("x");
  node.input("begin");
  node.input("size");
  return std::make_unique<NoAttributes>();
}

void sliceBySizeKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  const Tensor& x = *in[0];
  const auto begin = in[1]->intList();
  const auto size = in[2]->intList();
  if (begin.size() != x.shape.size() || size.size() != x.shape.size()) {
    kernelFail("slice_by_size", "begin and size must have one entry per axis");
  }
  const auto dense = denseStridesOf(x.shape);
  std::int64_t start = 0;
  Shape shape(x.shape.size());
  for (std::size_t k = 0; k < x.shape.size(); ++k) {
    // A negative begin counts from the end: begin -3 on a length-10 axis is 7, and size -1 then
    // takes the remaining 3.
    const std::int64_t b = begin[k] < 0 ? begin[k] + x.shape[k] : begin[k];
    const std::int64_t s = size[k] == -1 ? x.shape[k] - b : size[k];
    // Checked after resolving, so an out-of-range begin or size fails rather than reading past the
    // axis.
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
  // Fill used only in constant mode; integer outputs take it truncated to int32.
  float value = 0;
};

std::unique_ptr<Attributes> parsePad(NodeBuilder& node) {
  node.input("x");
  node.input("pad");
  auto a = std::make_unique<PadAttributes>();
  // The mode defaults to constant; any other name is rejected at parse time.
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
  const auto pad = in[1]->intList<2 * kMaxRank>();
  const std::size_t rank = x.shape.size();
  if (pad.size() % 2 != 0 || pad.size() / 2 > rank) {
    kernelFail("pad", "pad must hold before/after pairs for at most every axis");
  }
  // Pairs cover the trailing axes: rank 4 with 4 entries pads axes 2 and 3, giving each a before
  // and an after amount in order.
  const std::size_t first = rank - pad.size() / 2;
  Dims before(rank, 0);
  Shape shape = x.shape;
  for (std::size_t k = first; k < rank; ++k) {
    const std::int64_t b = pad[2 * (k - first)];
    const std::int64_t e = pad[2 * (k - first) + 1];
    if (b < 0 || e < 0) {
      kernelFail("pad", "negative padding");
    }
    // Reflect mirrors without repeating the edge, so each side can add at most dim-1 elements.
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
  Dims coordinate(rank, 0);
  const std::int64_t n = elementCount(shape);
  // Each flat output index is split into coordinates from the last axis inward, shifted back by
  // the before padding, and mapped to an input offset.
  for (std::int64_t o = 0; o < n; ++o) {
    std::int64_t rest = o;
    std::int64_t offset = 0;
    bool inside = true;
    for (std::size_t k = rank; k-- > 0;) {
      std::int64_t c = rest % shape[k] - before[k];
      rest /= shape[k];
      const std::int64_t dim = x.shape[k];
      if (c < 0 || c >= dim) {
        // Constant mode stops at the first coordinate outside the input and writes the fill value.
        if (a.mode == 0) {
          inside = false;
          break;
        }
        if (a.mode == 1) {
          // Reflect with dim 4: -2 maps to 2 and 5 maps to 1. Replicate clamps, so 5 maps to 3.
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

std::unique_ptr<Attributes> parseSlidingWindows(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<LayoutAttributes>();
  a->axis = node.intParam("axis");
  // The window size is kept in count.
  a->count = node.intParam("size");
  a->stride = node.intParam("stride", 1);
  if (a->count < 1 || a->stride < 1) {
    node.fail("size and stride must be positive");
  }
  return a;
}

void slidingWindowsKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                          ExecContext&) {
  const auto& a = static_cast<const LayoutAttributes&>(attributes);
  const Tensor& x = *in[0];
  const std::int64_t axis = normalizeAxis(a.axis, static_cast<std::int64_t>(x.shape.size()));
  if (x.shape[axis] < a.count) {
    kernelFail("sliding_windows", "window larger than the axis");
  }
  // Length 10, window 4, stride 3 gives 3 windows starting at 0, 3 and 6.
  const std::int64_t windows = (x.shape[axis] - a.count) / a.stride + 1;
  const auto dense = denseStridesOf(x.shape);
  Shape shape;
  Strides strides;
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(x.shape.size()); ++k) {
    if (k == axis) {
      // The axis becomes two: window index, stepping by stride elements, and position within the
      // window, stepping by one, so windows may overlap in the input.
      shape.insert(shape.end(), {windows, a.count});
      strides.insert(strides.end(), {dense[k] * a.stride, dense[k]});
    } else {
      shape.push_back(x.shape[k]);
      strides.push_back(dense[k]);
    }
  }
  stridedCopy(x, 0, strides, shape, *out[0]);
}

// Each row holds the operator name, its parse function and its kernel.
constexpr auto kTable = std::to_array<OperatorEntry>({
    {"concat", parseConcat, concatKernel},
    {"split", parseSplit, splitKernel},
    {"stack", parseStack, stackKernel},
    {"slice_by_index", parseSliceByIndex, sliceByIndexKernel},
    {"slice_by_size", parseSliceBySize, sliceBySizeKernel},
    {"pad", parsePad, padKernel},
    {"sliding_windows", parseSlidingWindows, slidingWindowsKernel},
});

}  // namespace

std::span<const OperatorEntry> slicingOperators() {
  return kTable;
}

}  // namespace modelruntime
