/*
 * Implements creation, sorting and selection operators, each registered as a name with a parse
 * function and a kernel in the table that creationOperators returns. At load, a parse function
 * declares the node's inputs on the NodeBuilder and returns an Attributes subclass; at run time,
 * the paired kernel static_casts that object back, so each table row must pair a parser with the
 * kernel expecting its type. Kernels resize their outputs to Fp32 or Int32 and write the matching
 * f or i buffer. topk and argsort share sortLines, which keeps its index permutation in the
 * context's indexScratch.
 */
#include "ModelRuntime/operators/Creation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "ModelRuntime/operators/ShapeLayout.h"

namespace modelruntime {

namespace {

// isFloat comes from the node's declared output type, not from the fill value.
struct FillAttributes : Attributes {
  bool isFloat = true;
  double value = 0;
};

std::unique_ptr<Attributes> parseFill(NodeBuilder& node) {
  // fill reads its sizes from "shape"; fill_like reads only the shape of "ref_tensor".
  node.input(node.opType() == "fill" ? "shape" : "ref_tensor");
  auto a = std::make_unique<FillAttributes>();
  a->isFloat = isFloatType(node.outputType(0).dtype);
  // Without "value" the fill is 0.
  if (node.has("value")) {
    const Tensor& v = node.constant("value");
    if (v.count() != 1) {
      node.fail("value must be a scalar");
    }
    a->value = v.valueAt(0);
  }
  return a;
}

// in[0] lists the output sizes. A negative size fails, while a zero size gives an empty tensor.
void fillKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const FillAttributes&>(attributes);
  Shape shape;
  for (std::int64_t d : in[0]->intList()) {
    if (d < 0) {
      kernelFail("fill", "negative size");
    }
    shape.push_back(d);
  }
  Tensor& y = *out[0];
  y.resize(a.isFloat ? DType::Fp32 : DType::Int32, shape);
  // Both buffers are filled so the code need not branch on dtype; for Int32, static_cast truncates
  // toward zero, so 2.7 becomes 2.
  std::fill(y.f.begin(), y.f.end(), static_cast<float>(a.value));
  std::fill(y.i.begin(), y.i.end(), static_cast<std::int32_t>(a.value));
}

void fillLikeKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                    ExecContext&) {
  // Takes only the reference tensor's shape; the dtype still follows the declared output.
  const auto& a = static_cast<const FillAttributes&>(attributes);
  Tensor& y = *out[0];
  y.resize(a.isFloat ? DType::Fp32 : DType::Int32, in[0]->shape);
  std::fill(y.f.begin(), y.f.end(), static_cast<float>(a.value));
  std::fill(y.i.begin(), y.i.end(), static_cast<std::int32_t>(a.value));
}

std::unique_ptr<Attributes> parseRange(NodeBuilder& node) {
  node.input("start");
  node.input("end");
  node.input("step");
  return std::make_unique<NoAttributes>();
}

void rangeKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  // The output dtype follows start's dtype.
  const bool isFloat = in[0]->isFloat();
  const double start = in[0]->valueAt(0);
  const double end = in[1]->valueAt(0);
  const double step = in[2]->valueAt(0);
  if (step == 0) {
    kernelFail("range_1d", "step 0");
  }
  // Element count; start 0, end 5, step 2 gives ceil(2.5) = 3, so 0, 2, 4. A negative result, as
  // with end below start and a positive step, is clamped to 0 below and gives an empty tensor.
  const double length = std::ceil((end - start) / step);
  // Written as a negation so that a NaN length also fails.
  if (!(length < 1e9)) {
    kernelFail("range_1d", "range too long");
  }
  const auto n = static_cast<std::int64_t>(std::max(0.0, length));
  Tensor& y = *out[0];
  y.resize(isFloat ? DType::Fp32 : DType::Int32, {n});
  for (std::int64_t k = 0; k < n; ++k) {
    if (isFloat) {
      y.f[k] = static_cast<float>(start + k * step);
    } else {
      // Integers are computed with intAt, not from the doubles.
      y.i[k] = static_cast<std::int32_t>(in[0]->intAt(0) + k * in[2]->intAt(0));
    }
  }
}

// A negative bound leaves that side of the diagonal unlimited.
struct BandAttributes : Attributes {
  std::int64_t lower = -1;
  std::int64_t upper = -1;
};

std::unique_ptr<Attributes> parseBandPart(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<BandAttributes>();
  a->lower = node.intParam("lower", -1);
  a->upper = node.intParam("upper", -1);
  return a;
}

void bandPartKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                    ExecContext&) {
  const auto& a = static_cast<const BandAttributes&>(attributes);
  const Tensor& x = *in[0];
  if (x.shape.size() < 2) {
    kernelFail("band_part", "x must have rank 2 or more");
  }
  Tensor& y = *out[0];
  // Copies x whole, then zeros the elements outside the band.
  y = x;
  const std::int64_t rows = x.shape[x.shape.size() - 2];
  const std::int64_t cols = x.shape.back();
  for (std::int64_t k = 0; k < x.count(); ++k) {
    // n is the column and m the row within the last two axes. With lower 0 and upper −1, only
    // entries where n ≥ m are kept: the upper triangle and the diagonal.
    const std::int64_t n = k % cols;
    const std::int64_t m = (k / cols) % rows;
    const bool keep = (a.lower < 0 || m - n <= a.lower) && (a.upper < 0 || n - m <= a.upper);
    if (!keep) {
      if (y.isFloat()) {
        y.f[k] = 0;
      } else {
        y.i[k] = 0;
      }
    }
  }
}

struct CumsumAttributes : Attributes {
  std::int64_t axis = 0;
  bool exclusive = false;
  bool reverse = false;
};

std::unique_ptr<Attributes> parseCumsum(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<CumsumAttributes>();
  a->axis = node.intParam("axis", 0);
  a->exclusive = node.boolParam("exclusive", false);
  a->reverse = node.boolParam("reverse", false);
  return a;
}

void cumsumKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const CumsumAttributes&>(attributes);
  const Tensor& x = *in[0];
  const std::int64_t axis = normalizeAxis(a.axis, static_cast<std::int64_t>(x.shape.size()));
  Tensor& y = *out[0];
  y.resize(x.isFloat() ? DType::Fp32 : DType::Int32, x.shape);
  // A scalar counts as one line of length 1.
  const std::int64_t length = x.shape.empty() ? 1 : x.shape[axis];
  const std::int64_t inner = elementCount(Shape(x.shape.begin() + axis + 1, x.shape.end()));
  // An empty axis or an empty inner block leaves no lines to walk.
  const std::int64_t outer = (length > 0 && inner > 0) ? x.count() / (length * inner) : 0;
  for (std::int64_t o = 0; o < outer; ++o) {
    for (std::int64_t i = 0; i < inner; ++i) {
      double sum = 0;
      for (std::int64_t s = 0; s < length; ++s) {
        // reverse walks each line from its end: x [1, 2, 3] gives [6, 5, 3].
        const std::int64_t k = a.reverse ? length - 1 - s : s;
        const std::int64_t at = (o * length + k) * inner + i;
        const double v = x.valueAt(at);
        // exclusive writes the sum before adding the current value: [1, 2, 3] gives [0, 1, 3].
        const double value = a.exclusive ? sum : sum + v;
        sum += v;
        if (y.isFloat()) {
          y.f[at] = static_cast<float>(value);
        } else {
          // Integer sums pass through int64 before narrowing to int32.
          y.i[at] = static_cast<std::int32_t>(static_cast<std::int64_t>(value));
        }
      }
    }
  }
}

struct SortAttributes : Attributes {
  // k −1 means the whole axis; argsort sets it so.
  std::int64_t k = 1;
  std::int64_t axis = -1;
  bool ascending = false;
  bool sort = true;
};

std::unique_ptr<Attributes> parseTopk(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<SortAttributes>();
  a->k = node.intParam("k", 1);
  a->axis = node.intParam("axis", -1);
  a->ascending = node.boolParam("ascending", false);
  a->sort = node.boolParam("sort", true);
  return a;
}

std::unique_ptr<Attributes> parseArgsort(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<SortAttributes>();
  a->k = -1;
  a->axis = node.intParam("axis", -1);
  a->ascending = node.boolParam("ascending", false);
  return a;
}

// Stable sort of every line along the axis; writes the first k values and/or indices.
void sortLines(const Tensor& x, const SortAttributes& a, Tensor* values, Tensor* indices,
               std::vector<std::int64_t>& order) {
  const std::int64_t axis = normalizeAxis(a.axis, static_cast<std::int64_t>(x.shape.size()));
  const std::int64_t length = x.shape[axis];
  // With k equal to the length, argsort can never reach the failure below.
  const std::int64_t k = a.k < 0 ? length : a.k;
  if (k > length) {
    kernelFail("topk", "k larger than the axis");
  }
  Shape shape = x.shape;
  shape[axis] = k;
  if (values) {
    values->resize(x.isFloat() ? DType::Fp32 : DType::Int32, shape);
  }
  if (indices) {
    indices->resize(DType::Int32, shape);
  }
  const std::int64_t inner = elementCount(Shape(x.shape.begin() + axis + 1, x.shape.end()));
  const std::int64_t outer = (length > 0 && inner > 0) ? x.count() / (length * inner) : 0;
  // One permutation buffer, reset for each line, so the scratch is sized once per call.
  order.resize(static_cast<std::size_t>(length));
  for (std::int64_t o = 0; o < outer; ++o) {
    for (std::int64_t i = 0; i < inner; ++i) {
      // Flat index of element s along the axis, within line (o, i).
      auto at = [&](std::int64_t s) { return (o * length + s) * inner + i; };
      std::iota(order.begin(), order.end(), 0);
      // Ties keep their original order (the index breaks them), without stable_sort's buffer.
      std::sort(order.begin(), order.end(), [&](std::int64_t l, std::int64_t r) {
        const double lv = x.valueAt(at(l));
        const double rv = x.valueAt(at(r));
        // NaN ranks above every number, so the comparison stays a strict weak order.
        auto below = [](double p, double q) {
          return std::isnan(q) ? !std::isnan(p) : (!std::isnan(p) && p < q);
        };
        const bool before = a.ascending ? below(lv, rv) : below(rv, lv);
        const bool after = a.ascending ? below(rv, lv) : below(lv, rv);
        // A strict order on the indices. Descending [3, NaN, 3] sorts to indices 1, 0, 2: NaN
        // first as the highest, then the tie kept in index order. Ascending puts NaN last.
        return before || (!after && l < r);
      });
      for (std::int64_t s = 0; s < k; ++s) {
        // The output's axis has length k, so its strides differ from x's.
        const std::int64_t dst = (o * k + s) * inner + i;
        if (values && values->isFloat()) {
          // Values are copied from x's own buffer, so no float round trip occurs.
          values->f[dst] = x.f[at(order[s])];
        } else if (values) {
          values->i[dst] = x.i[at(order[s])];
        }
        if (indices) {
          indices->i[dst] = static_cast<std::int32_t>(order[s]);
        }
      }
    }
  }
}

void topkKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                ExecContext& context) {
  // The indices output is optional for topk.
  sortLines(*in[0], static_cast<const SortAttributes&>(attributes), out[0],
            out.size() > 1 ? out[1] : nullptr, context.indexScratch);
}

void argsortKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                   ExecContext& context) {
  // argsort writes only the indices.
  sortLines(*in[0], static_cast<const SortAttributes&>(attributes), nullptr, out[0],
            context.indexScratch);
}

std::unique_ptr<Attributes> parseNonZero(NodeBuilder& node) {
  node.input("x");
  return std::make_unique<NoAttributes>();
}

// Coordinates [n, rank] of the non-zero elements in row-major order.
void nonZeroKernel(KernelInputs in, const Attributes&, KernelOutputs out, ExecContext&) {
  const Tensor& x = *in[0];
  const auto rank = static_cast<std::int64_t>(x.shape.size());
  std::int64_t count = 0;
  for (std::int64_t k = 0; k < x.count(); ++k) {
    // Counts first, to size the output before writing. A NaN compares unequal to 0, so it counts
    // as non-zero.
    count += x.floatAt(k) != 0;
  }
  Tensor& y = *out[0];
  y.resize(DType::Int32, {count, rank});
  std::int64_t row = 0;
  for (std::int64_t k = 0; k < x.count(); ++k) {
    if (x.floatAt(k) == 0) {
      continue;
    }
    std::int64_t rest = k;
    // Peels coordinates from the last axis: in shape [2, 3], flat index 5 gives 5 % 3 = 2 and then
    // 1, so the row is (1, 2).
    for (std::int64_t d = rank; d-- > 0;) {
      y.i[row * rank + d] = static_cast<std::int32_t>(rest % x.shape[d]);
      rest /= x.shape[d];
    }
    ++row;
  }
}

// Each parser is paired with the kernel that casts its Attributes type; fill and fill_like share
// parseFill and FillAttributes.
constexpr auto kTable = std::to_array<OperatorEntry>({
    {"non_zero", parseNonZero, nonZeroKernel},
    {"fill", parseFill, fillKernel},
    {"fill_like", parseFill, fillLikeKernel},
    {"range_1d", parseRange, rangeKernel},
    {"band_part", parseBandPart, bandPartKernel},
    {"cumsum", parseCumsum, cumsumKernel},
    {"topk", parseTopk, topkKernel},
    {"argsort", parseArgsort, argsortKernel},
});

}  // namespace

// The span points into the constant table, which lives for the whole program.
std::span<const OperatorEntry> creationOperators() {
  return kTable;
}

}  // namespace modelruntime
