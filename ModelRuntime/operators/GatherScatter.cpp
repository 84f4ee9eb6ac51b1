/*
 * Gather, scatter, one-hot and slice-update kernels, plus the table that registers each op with a
 * parse function and a kernel. A parse function declares the node's inputs in the order the kernel
 * reads them from `in`. It also stores parameters in an attributes struct, which the kernel later
 * static_casts back, so each table row must pair a kernel with the parser that builds its struct.
 * Every index read from a tensor goes through resolveIndex. Gather kernels size a fresh Fp32 or
 * Int32 output; scatter and slice-update kernels start from a full copy of the data and then
 * overwrite or combine into it element by element.
 */
#include "ModelRuntime/operators/GatherScatter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "ModelRuntime/operators/ShapeLayout.h"

namespace modelruntime {

namespace {

// Shared by gather, gather_along_axis and gather_nd; gather_along_axis never reads batchDims.
struct GatherAttributes : Attributes {
  std::int64_t axis = 0;
  std::int64_t batchDims = 0;
  bool validate = false;
};

// Inputs are declared as x then indices, which the gather kernels read as in[0] and in[1].
std::unique_ptr<Attributes> parseGather(NodeBuilder& node) {
  node.input("x");
  node.input("indices");
  auto a = std::make_unique<GatherAttributes>();
  a->axis = node.intParam("axis", 0);
  a->batchDims = node.intParam("batch_dims", 0);
  a->validate = node.boolParam("validate_indices", false);
  return a;
}

// Negative indices wrap once; anything still out of range is clamped (or rejected on request).
std::int64_t resolveIndex(std::int64_t index, std::int64_t size, bool validate,
                          std::string_view op) {
  if (index < 0) {
    index += size;
  }
  // With size 5, -2 becomes 3; -7 becomes -2 and, when not validating, clamps to 0; 9 clamps to 4.
  if (index < 0 || index >= size) {
    // An empty axis fails even without validation, because there is no element to clamp to and
    // clamp(index, 0, -1) would break clamp's lo <= hi precondition.
    if (validate || size == 0) {
      kernelFail(op, "index out of range");
    }
    index = std::clamp<std::int64_t>(index, 0, size - 1);
  }
  return index;
}

// The output shape is x's axes before `axis`, then indices' axes after the batch axes, then x's
// axes after `axis`: x [2,5,3], axis 1, indices [4], batch_dims 0 gives [2,4,3].
void gatherKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const GatherAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& indices = *in[1];
  const auto rank = static_cast<std::int64_t>(x.shape.size());
  const std::int64_t axis = normalizeAxis(a.axis, rank);
  // A negative batch_dims counts back from the rank of indices.
  const std::int64_t b =
      a.batchDims < 0 ? a.batchDims + static_cast<std::int64_t>(indices.shape.size()) : a.batchDims;
  // Batch axes lead both tensors and must all lie before the gathered axis.
  if (b < 0 || b > axis || b > static_cast<std::int64_t>(indices.shape.size())) {
    kernelFail("gather", "batch_dims out of range");
  }
  for (std::int64_t k = 0; k < b; ++k) {
    if (x.shape[k] != indices.shape[k]) {
      kernelFail("gather", "batch dimensions differ");
    }
  }
  Shape shape(x.shape.begin(), x.shape.begin() + axis);
  shape.insert(shape.end(), indices.shape.begin() + b, indices.shape.end());
  shape.insert(shape.end(), x.shape.begin() + axis + 1, x.shape.end());
  Tensor& y = *out[0];
  y.resize(x.isFloat() ? DType::Fp32 : DType::Int32, shape);
  // x is viewed as [batch, outer, size, inner] and indices as [batch, perBatch], so each batch
  // uses only its own indices.
  const std::int64_t batch = elementCount(Shape(x.shape.begin(), x.shape.begin() + b));
  const std::int64_t outer =
      elementCount(Shape(x.shape.begin() + b, x.shape.begin() + axis));  // per batch
  const std::int64_t inner = elementCount(Shape(x.shape.begin() + axis + 1, x.shape.end()));
  // Guards the division when a batch axis has length zero.
  const std::int64_t perBatch = batch ? indices.count() / batch : 0;
  const std::int64_t size = x.shape[axis];
  // o advances by inner per copied slice, so y fills in the order of its shape: batch, outer,
  // index, inner.
  std::int64_t o = 0;
  for (std::int64_t bi = 0; bi < batch; ++bi) {
    for (std::int64_t oi = 0; oi < outer; ++oi) {
      for (std::int64_t q = 0; q < perBatch; ++q) {
        const std::int64_t index =
            resolveIndex(indices.intAt(bi * perBatch + q), size, a.validate, "gather");
        // Example: x [2,5,3], axis 1, no batch axes: outer 2, size 5, inner 3; oi 1 with index 4
        // reads from ((0*2+1)*5+4)*3 = 27.
        const std::int64_t src = ((bi * outer + oi) * size + index) * inner;
        if (x.isFloat()) {
          std::copy_n(x.f.data() + src, inner, y.f.data() + o);
        } else {
          std::copy_n(x.i.data() + src, inner, y.i.data() + o);
        }
        o += inner;
      }
    }
  }
}

// y takes indices' shape. Each output position keeps its own coordinates off the axis and replaces
// the axis coordinate with the index stored at the same position; for rank 2 and axis 1, y[i][j] =
// x[i][indices[i][j]].
void gatherAlongAxisKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                           ExecContext&) {
  const auto& a = static_cast<const GatherAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& indices = *in[1];
  const auto rank = static_cast<std::int64_t>(x.shape.size());
  const std::int64_t axis = normalizeAxis(a.axis, rank);
  if (indices.shape.size() != x.shape.size()) {
    kernelFail("gather_along_axis", "indices must have the rank of x");
  }
  for (std::int64_t k = 0; k < rank; ++k) {
    if (k != axis && indices.shape[k] != x.shape[k]) {
      kernelFail("gather_along_axis", "indices shape differs off the axis");
    }
  }
  Tensor& y = *out[0];
  y.resize(x.isFloat() ? DType::Fp32 : DType::Int32, indices.shape);
  const auto xStrides = denseStridesOf(x.shape);
  for (std::int64_t o = 0; o < y.count(); ++o) {
    std::int64_t rest = o;
    std::int64_t offset = 0;
    // Peels coordinates off starting from the last axis, which matches row-major order, and builds
    // the flat offset into x from its dense strides.
    for (std::int64_t k = rank; k-- > 0;) {
      const std::int64_t c = rest % indices.shape[k];
      rest /= indices.shape[k];
      const std::int64_t coordinate =
          k == axis ? resolveIndex(indices.intAt(o), x.shape[k], a.validate, "gather_along_axis")
                    : c;
      offset += coordinate * xStrides[k];
    }
    if (x.isFloat()) {
      y.f[o] = x.f[offset];
    } else {
      y.i[o] = x.i[offset];
    }
  }
}

// Declares x, update, begin and end; begin and end are tensors that the slice attributes read at
// run time.
std::unique_ptr<Attributes> parseSliceUpdate(NodeBuilder& node) {
  node.input("x");
  node.input("update");
  node.input("begin");
  node.input("end");
  return parseSliceAttributes(node);
}

// Copies x to y, then writes update's elements, taken in row-major order, into the strided
// positions the slice addresses. Only update's element count and float-ness are checked, not its
// shape.
void sliceUpdateKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                       ExecContext&) {
  const auto& a = static_cast<const SliceAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& update = *in[1];
  const SliceSpec bounds = a.bounds(*in[2], *in[3]);
  const auto axes = resolveSlice(x.shape, bounds);
  Tensor& y = *out[0];
  y = x;
  const auto dense = denseStridesOf(x.shape);
  // The number of addressed elements is the product of every axis's slice count.
  std::int64_t count = 1;
  for (const SliceAxis& axis : axes) {
    count *= axis.count;
  }
  if (update.count() != count || update.isFloat() != x.isFloat()) {
    kernelFail("slice_update", "update does not match the addressed slice");
  }
  for (std::int64_t u = 0; u < count; ++u) {
    std::int64_t rest = u;
    std::int64_t offset = 0;
    // Decodes u into one slice coordinate per axis, last axis fastest, pairing axes[k] with x's
    // axis k. Example: x [4,6], rows from 1 with count 2 and stride 1, columns from 0 with count 3
    // and stride 2; u 4 gives column slot 1 and row slot 1, so the offset is (1+1)*6+(0+1*2) = 14,
    // element [2][2].
    for (std::size_t k = axes.size(); k-- > 0;) {
      const std::int64_t c = rest % axes[k].count;
      rest /= axes[k].count;
      offset += (axes[k].begin + c * axes[k].stride) * dense[k];
    }
    if (x.isFloat()) {
      y.f[offset] = update.f[u];
    } else {
      y.i[offset] = update.i[u];
    }
  }
}

// Offsets of the slices gather_nd and scatter_nd address: each index vector (last axis of
// `indices`) picks a slice of `x` after `batchDims` matched leading axes.
struct NdLayout {
  std::int64_t vectors = 0;  // index vectors per batch
  std::int64_t batches = 1;
  // Elements in the slice one index vector selects: the product of x's axes after the batch and
  // addressed axes.
  std::int64_t sliceSize = 1;
  // Length of each index vector, which is the last axis of indices; it addresses that many x axes
  // after the batch axes.
  std::int64_t depth = 0;
  // The shape of indices without its last axis, followed by the slice axes.
  Shape outShape;
};

// Checks the shapes and derives the layout. Example: x [2,3,4], indices [5,2], batch_dims 0 gives
// depth 2, outShape [5,4], sliceSize 4, batches 1 and vectors 5.
NdLayout ndLayout(const Tensor& x, const Tensor& indices, std::int64_t batchDims,
                  std::string_view op) {
  NdLayout l;
  if (indices.shape.empty() || batchDims < 0 ||
      batchDims >= static_cast<std::int64_t>(indices.shape.size())) {
    kernelFail(op, "indices need a last axis after the batch axes");
  }
  l.depth = indices.shape.back();
  if (batchDims + l.depth > static_cast<std::int64_t>(x.shape.size())) {
    kernelFail(op, "index vectors longer than the data rank");
  }
  for (std::int64_t k = 0; k < batchDims; ++k) {
    if (x.shape[k] != indices.shape[k]) {
      kernelFail(op, "batch dimensions differ");
    }
    l.batches *= x.shape[k];
  }
  l.outShape.assign(indices.shape.begin(), indices.shape.end() - 1);
  for (std::size_t k = batchDims + l.depth; k < x.shape.size(); ++k) {
    l.sliceSize *= x.shape[k];
    l.outShape.push_back(x.shape[k]);
  }
  // A depth of zero yields no vectors instead of a division by zero; the max does the same for a
  // zero-length batch axis.
  l.vectors = l.depth ? indices.count() / l.depth / std::max<std::int64_t>(l.batches, 1) : 0;
  return l;
}

// Flattens (batch, index vector) into an x offset Horner-style, starting from the flat batch
// number so the batch axes act as the leading coordinates. Example: x [2,3,4], no batch axes,
// vector (1,2): (0*2+1)*3+2 = 5, and times sliceSize 4 that gives 20, the start of x[1][2].
std::int64_t ndOffset(const Tensor& x, const Tensor& indices, const NdLayout& l,
                      std::int64_t batchDims, std::int64_t batch, std::int64_t vector,
                      bool validate, std::string_view op) {
  std::int64_t offset = batch;
  for (std::int64_t d = 0; d < l.depth; ++d) {
    const std::int64_t size = x.shape[batchDims + d];
    offset = offset * size + resolveIndex(indices.intAt((batch * l.vectors + vector) * l.depth + d),
                                          size, validate, op);
  }
  return offset * l.sliceSize;
}

// Copies one slice per index vector; slices are packed in (batch, vector) order, so dst needs no
// lookup.
void gatherNdKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                    ExecContext&) {
  const auto& a = static_cast<const GatherAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& indices = *in[1];
  const NdLayout l = ndLayout(x, indices, a.batchDims, "gather_nd");
  Tensor& y = *out[0];
  y.resize(x.isFloat() ? DType::Fp32 : DType::Int32, l.outShape);
  for (std::int64_t b = 0; b < l.batches; ++b) {
    for (std::int64_t v = 0; v < l.vectors; ++v) {
      const std::int64_t src = ndOffset(x, indices, l, a.batchDims, b, v, a.validate, "gather_nd");
      const std::int64_t dst = (b * l.vectors + v) * l.sliceSize;
      for (std::int64_t k = 0; k < l.sliceSize; ++k) {
        if (x.isFloat()) {
          y.f[dst + k] = x.f[src + k];
        } else {
          y.i[dst + k] = x.i[src + k];
        }
      }
    }
  }
}

// Selects how combine merges an update with the value already at its target.
enum class ScatterMode { update, add, sub, mul, div, max, min };

struct ScatterAttributes : Attributes {
  std::int64_t axis = 0;
  // Without a mode parameter, updates are added.
  ScatterMode mode = ScatterMode::add;
  bool validate = false;
};

std::unique_ptr<Attributes> parseScatter(NodeBuilder& node) {
  node.input("data");
  node.input("indices");
  node.input("updates");
  auto a = std::make_unique<ScatterAttributes>();
  a->axis = node.intParam("axis", 0);
  a->validate = node.boolParam("validate_indices", false);
  // Built once on first call and shared by every later parse.
  static const std::map<std::string, ScatterMode> kModes{
      {"update", ScatterMode::update}, {"add", ScatterMode::add}, {"sub", ScatterMode::sub},
      {"mul", ScatterMode::mul},       {"div", ScatterMode::div}, {"max", ScatterMode::max},
      {"min", ScatterMode::min}};
  const std::string mode = node.stringParam("mode", std::string("add"));
  const auto it = kModes.find(mode);
  if (it == kModes.end()) {
    node.fail("unknown scatter mode '" + mode + "'");
  }
  a->mode = it->second;
  return a;
}

// Combines one update into `y` at `at` (index order: "update" keeps the last one).
void combine(Tensor& y, std::int64_t at, double update, ScatterMode mode) {
  // The arithmetic runs in double for both element types; integer results are truncated through
  // int64 before they are narrowed to int32.
  const double current = y.valueAt(at);
  double v = update;
  switch (mode) {
    // With duplicate indices, "update" keeps the last one in index order, while the other modes
    // fold every duplicate in.
    case ScatterMode::update:
      break;
    case ScatterMode::add:
      v = current + update;
      break;
    case ScatterMode::sub:
      v = current - update;
      break;
    case ScatterMode::mul:
      v = current * update;
      break;
    case ScatterMode::div:
      // Integer division rounds toward zero (-7 by 2 gives -3) and a zero divisor yields 0; float
      // division follows IEEE rules.
      v = y.isFloat() ? current / update : (update == 0 ? 0 : std::trunc(current / update));
      break;
    case ScatterMode::max:
      v = std::max(current, update);
      break;
    case ScatterMode::min:
      v = std::min(current, update);
      break;
  }
  if (y.isFloat()) {
    y.f[at] = static_cast<float>(v);
  } else {
    y.i[at] = static_cast<std::int32_t>(static_cast<std::int64_t>(v));
  }
}

// Must run before any combine. y starts as a copy of data, so targets that are not addressed keep
// data's values, and combine reads each current value from y.
void prepareScatter(const Tensor& data, const Tensor& updates, Tensor& y, std::string_view op) {
  if (data.isFloat() != updates.isFloat()) {
    kernelFail(op, "data and updates differ in element type");
  }
  y = data;
}

// indices is read flat, whatever its shape, and entry i sends update slice i along the axis to
// data slice indices[i]. Example: data [3,4], axis 0, indices [2,0], updates [2,4]: update row 0
// combines into data row 2 and update row 1 into data row 0.
void scatterKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const ScatterAttributes&>(attributes);
  const Tensor& data = *in[0];
  const Tensor& indices = *in[1];
  const Tensor& updates = *in[2];
  const std::int64_t axis = normalizeAxis(a.axis, static_cast<std::int64_t>(data.shape.size()));
  Shape expected = data.shape;
  // updates must match data except on the axis, which holds one entry per index.
  expected[axis] = indices.count();
  if (updates.shape != expected) {
    kernelFail("scatter", "updates do not match data and indices");
  }
  prepareScatter(data, updates, *out[0], "scatter");
  const std::int64_t inner = elementCount(Shape(data.shape.begin() + axis + 1, data.shape.end()));
  const std::int64_t outer = elementCount(Shape(data.shape.begin(), data.shape.begin() + axis));
  for (std::int64_t i = 0; i < indices.count(); ++i) {
    const std::int64_t index =
        resolveIndex(indices.intAt(i), data.shape[axis], a.validate, "scatter");
    for (std::int64_t o = 0; o < outer; ++o) {
      for (std::int64_t k = 0; k < inner; ++k) {
        // Both tensors are viewed as [outer, axis length, inner]; data's axis length is
        // data.shape[axis] and updates' axis length is the index count.
        combine(*out[0], (o * data.shape[axis] + index) * inner + k,
                updates.valueAt((o * indices.count() + i) * inner + k), a.mode);
      }
    }
  }
}

// Each element u of updates goes to data at u's own coordinates, with the axis coordinate replaced
// by the value of indices at u. Off the axis, indices may be smaller than data but not larger.
void scatterAlongAxisKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                            ExecContext&) {
  const auto& a = static_cast<const ScatterAttributes&>(attributes);
  const Tensor& data = *in[0];
  const Tensor& indices = *in[1];
  const Tensor& updates = *in[2];
  const auto rank = static_cast<std::int64_t>(data.shape.size());
  const std::int64_t axis = normalizeAxis(a.axis, rank);
  if (updates.shape != indices.shape || indices.shape.size() != data.shape.size()) {
    kernelFail("scatter_along_axis", "indices and updates must share the rank of data");
  }
  prepareScatter(data, updates, *out[0], "scatter_along_axis");
  const auto strides = denseStridesOf(data.shape);
  for (std::int64_t u = 0; u < indices.count(); ++u) {
    std::int64_t rest = u;
    std::int64_t offset = 0;
    for (std::int64_t k = rank; k-- > 0;) {
      std::int64_t c = rest % indices.shape[k];
      rest /= indices.shape[k];
      if (k == axis) {
        c = resolveIndex(indices.intAt(u), data.shape[k], a.validate, "scatter_along_axis");
      } else if (c >= data.shape[k]) {
        kernelFail("scatter_along_axis", "indices larger than data off the axis");
      }
      offset += c * strides[k];
    }
    combine(*out[0], offset, updates.valueAt(u), a.mode);
  }
}

// Uses gather_nd's layout with no batch axes: each index vector picks a slice of data, and the
// matching slice of updates, in vector order, combines into it.
void scatterNdKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                     ExecContext&) {
  const auto& a = static_cast<const ScatterAttributes&>(attributes);
  const Tensor& data = *in[0];
  const Tensor& indices = *in[1];
  const Tensor& updates = *in[2];
  const NdLayout l = ndLayout(data, indices, 0, "scatter_nd");
  if (updates.shape != l.outShape) {
    kernelFail("scatter_nd", "updates do not match data and indices");
  }
  prepareScatter(data, updates, *out[0], "scatter_nd");
  for (std::int64_t v = 0; v < l.vectors; ++v) {
    const std::int64_t dst = ndOffset(data, indices, l, 0, 0, v, a.validate, "scatter_nd");
    for (std::int64_t k = 0; k < l.sliceSize; ++k) {
      combine(*out[0], dst + k, updates.valueAt(v * l.sliceSize + k), a.mode);
    }
  }
}

// on and off default to 1 and 0; isFloat fixes the output type at parse time from the declared
// output dtype.
struct OneHotAttributes : Attributes {
  std::int64_t axis = -1;
  double on = 1;
  double off = 0;
  bool isFloat = false;
};

std::unique_ptr<Attributes> parseOneHot(NodeBuilder& node) {
  node.input("indices");
  node.input("one_hot_vector_size");
  auto a = std::make_unique<OneHotAttributes>();
  a->axis = node.intParam("axis", -1);
  a->isFloat = isFloatType(node.outputType(0).dtype);
  // on_value and off_value are honoured only when they are constants; otherwise the defaults stay.
  if (const Tensor* on = node.constantOrNull("on_value")) {
    a->on = on->valueAt(0);
  }
  if (const Tensor* off = node.constantOrNull("off_value")) {
    a->off = off->valueAt(0);
  }
  return a;
}

// The vector size comes from in[1] at run time. The output inserts a depth-long axis into indices'
// shape at axis, normalized against the output rank, so the default -1 appends it last.
void oneHotKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const OneHotAttributes&>(attributes);
  const Tensor& indices = *in[0];
  const std::int64_t depth = in[1]->intAt(0);
  if (depth < 0) {
    kernelFail("one_hot", "negative vector size");
  }
  const auto rank = static_cast<std::int64_t>(indices.shape.size()) + 1;
  const std::int64_t axis = normalizeAxis(a.axis, rank);
  Shape shape = indices.shape;
  shape.insert(shape.begin() + axis, depth);
  Tensor& y = *out[0];
  y.resize(a.isFloat ? DType::Fp32 : DType::Int32, shape);
  // Elements of indices from the insertion point on; the output is viewed as [before, depth,
  // inner].
  const std::int64_t inner = elementCount(Shape(indices.shape.begin() + axis, indices.shape.end()));
  for (std::int64_t o = 0; o < y.count(); ++o) {
    // Example: indices [2], depth 3, axis 0 gives y [3,2] and inner 2; o 3 has position 1 and
    // source 1, so y[1][1] is on only when indices[1] is 1. The max keeps the modulo defined when
    // depth is zero.
    const std::int64_t position = (o / inner) % std::max<std::int64_t>(depth, 1);
    const std::int64_t source = (o / (inner * depth)) * inner + o % inner;
    // Negative or out-of-range indices never equal a position in [0, depth), so their vectors are
    // entirely off_value.
    const bool hot = indices.intAt(source) == position;
    if (a.isFloat) {
      y.f[o] = static_cast<float>(hot ? a.on : a.off);
    } else {
      y.i[o] = static_cast<std::int32_t>(hot ? a.on : a.off);
    }
  }
}

// Each row names an op, the parser that builds its attributes and the kernel that casts them back.
constexpr auto kTable = std::to_array<OperatorEntry>({
    {"gather", parseGather, gatherKernel},
    {"gather_along_axis", parseGather, gatherAlongAxisKernel},
    {"gather_nd", parseGather, gatherNdKernel},
    {"scatter", parseScatter, scatterKernel},
    {"scatter_along_axis", parseScatter, scatterAlongAxisKernel},
    {"scatter_nd", parseScatter, scatterNdKernel},
    {"one_hot", parseOneHot, oneHotKernel},
    {"slice_update", parseSliceUpdate, sliceUpdateKernel},
});

}  // namespace

// A span over the static table, valid for the program's lifetime.
std::span<const OperatorEntry> gatherScatterOperators() {
  return kTable;
}

}  // namespace modelruntime
