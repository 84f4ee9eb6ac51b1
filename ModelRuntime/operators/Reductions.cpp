/*
 * Provides the reduce_* operators and reduce_argmax/reduce_argmin. Each parser records the axes
 * and keep_dims, and each kernel uses layoutOf to split the input into kept and reduced index
 * spaces, then visits every reduced element of each output through offsetOf. reduceKernel is one
 * template instance per Reduce kind, with its start, accumulate and finish steps chosen at compile
 * time, and it runs ranges of outputs on the thread pool. argKernel reduces a single axis serially
 * and writes Int32 indices.
 */
#include "ModelRuntime/operators/Reductions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace modelruntime {

// Negative axes are normalised against rank, then sorted and deduplicated, so {-1, 2} at rank 3
// becomes {2}.
Dims normalizeAxes(const std::vector<std::int64_t>& axes, std::int64_t rank) {
  Dims result;
  for (std::int64_t axis : axes) {
    result.push_back(normalizeAxis(axis, rank));
  }
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

namespace {

enum class Reduce { sum, mean, max, min, prod, sumSquare, l1, l2, logSum, logSumExp };

struct ReduceAttributes : Attributes {
  std::vector<std::int64_t> axes;
  // allAxes stays true unless the node has an axes parameter, so a missing axes parameter reduces
  // every axis.
  bool allAxes = true;
  bool keepDims = false;
};

std::unique_ptr<Attributes> parseReduce(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<ReduceAttributes>();
  if (node.has("axes")) {
    a->axes = node.intsParam("axes");
    a->allAxes = false;
  }
  a->keepDims = node.boolParam("keep_dims", false);
  return a;
}

// Splits `x` into (outer, reduced, inner) index spaces for the given axes and calls
// `fn(outputIndex, inputOffsets)` with the reduced elements' offsets gathered via a lambda.
struct ReductionLayout {
  Shape outShape;
  Shape keptDims, reducedDims;
  Strides keptStrides, reducedStrides;
};

// Strides are dense row-major. E.g. shape {2, 3, 4} with axes {1} gives strides {12, 4, 1}, kept
// dims {2, 4} with strides {12, 1}, reduced dims {3} with stride 4, and output shape {2, 4}, or
// {2, 1, 4} with keepDims.
ReductionLayout layoutOf(const Shape& shape, const Dims& axes, bool all, bool keepDims) {
  ReductionLayout layout;
  Strides strides(shape.size(), 1);
  for (std::size_t k = shape.size(); k-- > 1;) {
    strides[k - 1] = strides[k] * shape[k];
  }
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const bool reduced = all || std::find(axes.begin(), axes.end(), k) != axes.end();
    if (reduced) {
      layout.reducedDims.push_back(shape[k]);
      layout.reducedStrides.push_back(strides[k]);
      if (keepDims) {
        layout.outShape.push_back(1);
      }
    } else {
      layout.keptDims.push_back(shape[k]);
      layout.keptStrides.push_back(strides[k]);
      layout.outShape.push_back(shape[k]);
    }
  }
  return layout;
}

// Reads index as a mixed-radix number over dims, last dim fastest, and sums each digit times its
// stride. E.g. dims {2, 4}, strides {12, 1}, index 5: 5 % 4 = 1, then 1 % 2 = 1, so the offset is
// 1 + 12 = 13.
std::int64_t offsetOf(std::int64_t index, const Shape& dims, const Strides& st) {
  std::int64_t offset = 0;
  for (std::size_t k = dims.size(); k-- > 0;) {
    offset += (index % dims[k]) * st[k];
    index /= dims[k];
  }
  return offset;
}

template <Reduce R>
void reduceKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                  ExecContext& context) {
  const auto& a = static_cast<const ReduceAttributes&>(attributes);
  const Tensor& x = *in[0];
  const auto axes = normalizeAxes(a.axes, static_cast<std::int64_t>(x.shape.size()));
  const ReductionLayout layout = layoutOf(x.shape, axes, a.allAxes, a.keepDims);
  Tensor& y = *out[0];
  // Integer inputs give Int32 outputs and float inputs give Fp32; both accumulate in double.
  const bool integer = !x.isFloat();
  y.resize(integer ? DType::Int32 : DType::Fp32, layout.outShape);
  const std::int64_t outCount = elementCount(layout.keptDims);
  const std::int64_t reducedCount = elementCount(layout.reducedDims);
  // Each range writes only its own entries of y, so concurrent ranges never write the same
  // element.
  context.pool.parallelFor(outCount, 16, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t o = begin; o < end; ++o) {
      const std::int64_t base = offsetOf(o, layout.keptDims, layout.keptStrides);
      double acc = 0;
      if constexpr (R == Reduce::max) {
        acc = -std::numeric_limits<double>::infinity();
      } else if constexpr (R == Reduce::min) {
        acc = std::numeric_limits<double>::infinity();
      } else if constexpr (R == Reduce::prod) {
        acc = 1;
      }
      // For logSumExp, top is the largest reduced value. It falls back to 0 when it is not finite,
      // e.g. when every value is -inf or nothing is reduced.
      double top = -std::numeric_limits<double>::infinity();
      if constexpr (R == Reduce::logSumExp) {
        for (std::int64_t r = 0; r < reducedCount; ++r) {
          top = std::max(top, static_cast<double>(x.floatAt(
                                  base + offsetOf(r, layout.reducedDims, layout.reducedStrides))));
        }
        if (!std::isfinite(top)) {
          top = 0;
        }
      }
      for (std::int64_t r = 0; r < reducedCount; ++r) {
        const std::int64_t at = base + offsetOf(r, layout.reducedDims, layout.reducedStrides);
        const double v = integer ? static_cast<double>(x.i[at]) : static_cast<double>(x.f[at]);
        if constexpr (R == Reduce::sum || R == Reduce::mean || R == Reduce::logSum) {
          acc += v;
        } else if constexpr (R == Reduce::max) {
          // Once acc is NaN, later comparisons against it are false, so a NaN carries through to
          // the result.
          acc = (std::isnan(v) || v > acc) ? v : acc;
        } else if constexpr (R == Reduce::min) {
          acc = (std::isnan(v) || v < acc) ? v : acc;
        } else if constexpr (R == Reduce::prod) {
          acc *= v;
        } else if constexpr (R == Reduce::sumSquare || R == Reduce::l2) {
          acc += v * v;
        } else if constexpr (R == Reduce::l1) {
          acc += std::fabs(v);
        } else {
          // logSumExp adds exp(v - top). E.g. values {1000, 1000} give top 1000, a sum of 2 and a
          // result of log 2 + 1000, without overflowing.
          acc += std::exp(v - top);
        }
      }
      if constexpr (R == Reduce::mean) {
        // A mean over zero elements gives 0. Integer means truncate toward zero, e.g. {1, 2} gives
        // 1.
        acc = reducedCount ? acc / static_cast<double>(reducedCount) : 0;
        if (integer) {
          acc = std::trunc(acc);
        }
      } else if constexpr (R == Reduce::l2) {
        acc = std::sqrt(acc);
      } else if constexpr (R == Reduce::logSum) {
        acc = std::log(acc);
      } else if constexpr (R == Reduce::logSumExp) {
        acc = std::log(acc) + top;
      }
      if (integer) {
        y.i[o] = static_cast<std::int32_t>(static_cast<std::int64_t>(acc));
      } else {
        y.f[o] = static_cast<float>(acc);
      }
    }
  });
}

struct ArgAttributes : Attributes {
  std::int64_t axis = -1;
  bool keepDims = false;
};

std::unique_ptr<Attributes> parseArg(NodeBuilder& node) {
  node.input("x");
  auto a = std::make_unique<ArgAttributes>();
  a->axis = node.intParam("axis", -1);
  a->keepDims = node.boolParam("keep_dims", false);
  return a;
}

template <bool Max>
void argKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out, ExecContext&) {
  const auto& a = static_cast<const ArgAttributes&>(attributes);
  const Tensor& x = *in[0];
  const std::int64_t axis = normalizeAxis(a.axis, static_cast<std::int64_t>(x.shape.size()));
  const ReductionLayout layout = layoutOf(x.shape, {axis}, false, a.keepDims);
  Tensor& y = *out[0];
  y.resize(DType::Int32, layout.outShape);
  // step is the stride of the reduced axis, so base + k * step walks along it. An axis of length 0
  // or 1 leaves best at 0.
  const std::int64_t length = x.shape[axis];
  const std::int64_t step = layout.reducedStrides[0];
  for (std::int64_t o = 0; o < elementCount(layout.keptDims); ++o) {
    const std::int64_t base = offsetOf(o, layout.keptDims, layout.keptStrides);
    std::int64_t best = 0;
    for (std::int64_t k = 1; k < length; ++k) {
      const double v = x.valueAt(base + k * step);
      const double b = x.valueAt(base + best * step);
      // NaN ranks above every number; the first of equal values wins.
      const bool better = Max ? (!std::isnan(b) && (std::isnan(v) || v > b))
                              : (!std::isnan(v) && (std::isnan(b) || v < b));
      if (better) {
        best = k;
      }
    }
    y.i[o] = static_cast<std::int32_t>(best);
  }
}

// Maps each operator name to its parser and kernel; all reduce_* sum-style names share
// parseReduce.
constexpr auto kTable = std::to_array<OperatorEntry>({
    {"reduce_sum", parseReduce, reduceKernel<Reduce::sum>},
    {"reduce_mean", parseReduce, reduceKernel<Reduce::mean>},
    {"reduce_max", parseReduce, reduceKernel<Reduce::max>},
    {"reduce_min", parseReduce, reduceKernel<Reduce::min>},
    {"reduce_prod", parseReduce, reduceKernel<Reduce::prod>},
    {"reduce_sum_square", parseReduce, reduceKernel<Reduce::sumSquare>},
    {"reduce_l1_norm", parseReduce, reduceKernel<Reduce::l1>},
    {"reduce_l2_norm", parseReduce, reduceKernel<Reduce::l2>},
    {"reduce_log_sum", parseReduce, reduceKernel<Reduce::logSum>},
    {"reduce_log_sum_exp", parseReduce, reduceKernel<Reduce::logSumExp>},
    {"reduce_argmax", parseArg, argKernel<true>},
    {"reduce_argmin", parseArg, argKernel<false>},
});

}  // namespace

std::span<const OperatorEntry> reductionOperators() {
  return kTable;
}

}  // namespace modelruntime
