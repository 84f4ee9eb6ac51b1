#include "ModelRuntime/operators/GatherScatter.h"

#include <algorithm>
#include <array>

#include "ModelRuntime/operators/ShapeLayout.h"

namespace modelruntime {

namespace {

struct GatherAttributes : Attributes {
  std::int64_t axis = 0;
  std::int64_t batchDims = 0;
  bool validate = false;
};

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
  if (index < 0 || index >= size) {
    if (validate || size == 0) {
      kernelFail(op, "index out of range");
    }
    index = std::clamp<std::int64_t>(index, 0, size - 1);
  }
  return index;
}

void gatherKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const GatherAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& indices = *in[1];
  const auto rank = static_cast<std::int64_t>(x.shape.size());
  const std::int64_t axis = normalizeAxis(a.axis, rank);
  const std::int64_t b =
      a.batchDims < 0 ? a.batchDims + static_cast<std::int64_t>(indices.shape.size()) : a.batchDims;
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
  const std::int64_t batch = elementCount(Shape(x.shape.begin(), x.shape.begin() + b));
  const std::int64_t outer =
      elementCount(Shape(x.shape.begin() + b, x.shape.begin() + axis));  // per batch
  const std::int64_t inner = elementCount(Shape(x.shape.begin() + axis + 1, x.shape.end()));
  const std::int64_t perBatch = batch ? indices.count() / batch : 0;
  const std::int64_t size = x.shape[axis];
  std::int64_t o = 0;
  for (std::int64_t bi = 0; bi < batch; ++bi) {
    for (std::int64_t oi = 0; oi < outer; ++oi) {
      for (std::int64_t q = 0; q < perBatch; ++q) {
        const std::int64_t index =
            resolveIndex(indices.intAt(bi * perBatch + q), size, a.validate, "gather");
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

struct SliceUpdateAttributes : Attributes {
  std::vector<std::int64_t> stride;
  std::vector<bool> beginMask, endMask, squeezeMask;
};

std::unique_ptr<Attributes> parseSliceUpdate(NodeBuilder& node) {
  node.input("x");
  node.input("update");
  node.input("begin");
  node.input("end");
  auto a = std::make_unique<SliceUpdateAttributes>();
  if (node.has("stride")) {
    a->stride = node.intsParam("stride");
  }
  a->beginMask = node.boolsParam("begin_mask");
  a->endMask = node.boolsParam("end_mask");
  a->squeezeMask = node.boolsParam("squeeze_mask");
  return a;
}

void sliceUpdateKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                       ExecContext&) {
  const auto& a = static_cast<const SliceUpdateAttributes&>(attributes);
  const Tensor& x = *in[0];
  const Tensor& update = *in[1];
  const SliceSpec spec{in[2]->ints(), in[3]->ints(), a.stride,
                       a.beginMask,   a.endMask,     a.squeezeMask};
  const auto axes = resolveSlice(x.shape, spec);
  Tensor& y = *out[0];
  y = x;
  const auto dense = denseStridesOf(x.shape);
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

constexpr auto kTable = std::to_array<OperatorEntry>({
    {"gather", parseGather, gatherKernel},
    {"gather_along_axis", parseGather, gatherAlongAxisKernel},
    {"slice_update", parseSliceUpdate, sliceUpdateKernel},
});

}  // namespace

std::span<const OperatorEntry> gatherScatterOperators() {
  return kTable;
}

}  // namespace modelruntime
