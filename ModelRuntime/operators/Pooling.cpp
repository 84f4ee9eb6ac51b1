/*
 * Max, average and L2 pooling over 1 to 3 spatial axes, done by a direct window loop. parsePool
 * checks x's rank and the kernel sizes and reads the shared window attributes. poolKernel,
 * instantiated once per pool kind, does the rest: it resolves padding, derives output sizes,
 * right-aligns the spatial axes into three slots so that one triple loop serves every rank, and
 * reduces each window's in-range values. The three operators share the parser through the table
 * that poolingOperators returns.
 */
#include "ModelRuntime/operators/Pooling.h"

#include <array>
#include <cmath>
#include <limits>

#include "ModelRuntime/operators/Convolution.h"

namespace modelruntime {

namespace {

enum class Pool { max, avg, l2 };

struct PoolAttributes : WindowAttributes {
  std::vector<std::int64_t> kernel;
  bool ceilMode = false;
  bool excludePadding = false;
};

std::unique_ptr<Attributes> parsePool(NodeBuilder& node) {
  node.input("x");
  const TypeSpec& x = node.typeOf("x");
  if (x.dims.size() < 3 || x.dims.size() > 5) {
    node.fail("x must have 1 to 3 spatial dimensions");
  }
  auto a = std::make_unique<PoolAttributes>();
  // Only the WindowAttributes base is assigned here. The pooling fields are filled just below.
  static_cast<WindowAttributes&>(*a) = parseWindow(node, x.dims.size() - 2);
  a->kernel = node.intsParam("kernel_sizes");
  if (a->kernel.size() != x.dims.size() - 2) {
    node.fail("kernel_sizes must match the spatial dimensions");
  }
  for (std::int64_t k : a->kernel) {
    if (k < 1) {
      node.fail("kernel sizes must be positive");
    }
  }
  a->ceilMode = node.boolParam("ceil_mode", false);
  a->excludePadding = node.boolParam("exclude_padding_from_average", false);
  return a;
}

template <Pool P>
void poolKernel(KernelInputs in, const Attributes& attributes, KernelOutputs out,
                ExecContext& context) {
  const auto& a = static_cast<const PoolAttributes&>(attributes);
  const Tensor& x = *in[0];
  const std::size_t s = a.kernel.size();
  if (x.shape.size() != s + 2) {
    kernelFail("pool", "x rank does not match the kernel");
  }
  const Shape spatial(x.shape.begin() + 2, x.shape.end());
  const SpatialPadding pad =
      resolvePadding(a.padType, a.pad, spatial, a.kernel, a.strides, Dims(s, 1));
  std::array<std::int64_t, 3> in3{1, 1, 1}, out3{1, 1, 1}, k3{1, 1, 1}, st3{1, 1, 1},
      before3{0, 0, 0}, limit3{1, 1, 1};
  Shape shape{x.shape[0], x.shape[1]};
  for (std::size_t i = 0; i < s; ++i) {
    // The axes are right-aligned. A 1-D input (s = 1) fills slot 2, and slots 0 and 1 keep size 1,
    // stride 1 and no padding, so their loops run once.
    const std::size_t slot = 3 - s + i;
    in3[slot] = spatial[i];
    k3[slot] = a.kernel[i];
    st3[slot] = a.strides[i];
    before3[slot] = pad.before[i];
    const std::int64_t padded = spatial[i] + pad.before[i] + pad.after[i];
    if (padded < a.kernel[i]) {
      kernelFail("pool", "kernel larger than the padded input");
    }
    // Floor mode, e.g. padded 8, kernel 3, stride 2: (8 − 3) / 2 + 1 = 3. Ceil mode rounds the
    // division up instead: (5 + 1) / 2 + 1 = 4.
    std::int64_t size = (padded - a.kernel[i]) / a.strides[i] + 1;
    if (a.ceilMode) {
      size = (padded - a.kernel[i] + a.strides[i] - 1) / a.strides[i] + 1;
      // A ceil-mode window that would start in the after-padding is dropped. Example: input 5,
      // padding 1 and 1, kernel 2, stride 2 gives ceil size 4; (4 − 1) · 2 = 6 ≥ 5 + 1, so the
      // size becomes 3.
      if ((pad.before[i] > 0 || pad.after[i] > 0) &&
          (size - 1) * a.strides[i] >= spatial[i] + pad.before[i]) {
        --size;
      }
    }
    out3[slot] = size;
    // Positions from limit on lie past the explicit after-padding, which only ceil mode reaches.
    // They are left out of the average's divisor.
    limit3[slot] = spatial[i] + pad.after[i];
    shape.push_back(size);
  }
  Tensor& y = *out[0];
  y.resize(DType::Fp32, shape);
  const std::int64_t planes = x.shape[0] * x.shape[1];
  const std::int64_t inSize = in3[0] * in3[1] * in3[2];
  const std::int64_t outSize = out3[0] * out3[1] * out3[2];
  // Planes are independent: each range of them on a worker.
  context.pool.parallelFor(planes, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t p = begin; p < end; ++p) {
      const float* plane = x.f.data() + p * inSize;
      std::int64_t o = p * outSize;
      for (std::int64_t o0 = 0; o0 < out3[0]; ++o0) {
        for (std::int64_t o1 = 0; o1 < out3[1]; ++o1) {
          for (std::int64_t o2 = 0; o2 < out3[2]; ++o2, ++o) {
            // fmax ignores NaN inputs, so a window with no non-NaN value yields −∞.
            double acc = P == Pool::max ? -std::numeric_limits<double>::infinity() : 0.0;
            std::int64_t real = 0;
            std::int64_t counted = 0;
            const std::array<std::int64_t, 3> origin{
                o0 * st3[0] - before3[0], o1 * st3[1] - before3[1], o2 * st3[2] - before3[2]};
            for (std::int64_t k0 = 0; k0 < k3[0]; ++k0) {
              for (std::int64_t k1 = 0; k1 < k3[1]; ++k1) {
                for (std::int64_t k2 = 0; k2 < k3[2]; ++k2) {
                  const std::array<std::int64_t, 3> c{origin[0] + k0, origin[1] + k1,
                                                      origin[2] + k2};
                  bool inPadding = false;
                  bool beyond = false;
                  for (int d = 0; d < 3; ++d) {
                    // inPadding covers anything outside the input, on either side. beyond covers
                    // only what lies past the after-padding, so before- and after-padding
                    // positions still add to counted.
                    inPadding = inPadding || c[d] < 0 || c[d] >= in3[d];
                    beyond = beyond || c[d] >= limit3[d];
                  }
                  if (!beyond) {
                    ++counted;
                  }
                  if (inPadding) {
                    continue;
                  }
                  const double v = plane[(c[0] * in3[1] + c[1]) * in3[2] + c[2]];
                  ++real;
                  if constexpr (P == Pool::max) {
                    acc = std::fmax(acc, v);
                  } else if constexpr (P == Pool::avg) {
                    acc += v;
                  } else {
                    acc += v * v;
                  }
                }
              }
            }
            if constexpr (P == Pool::avg) {
              // excludePadding divides by the real input values only; otherwise the divisor is the
              // window positions inside the padded extent. A 3-wide window with one padded
              // position gives sum / 2 against sum / 3. A zero divisor gives 0.
              const std::int64_t divisor = a.excludePadding ? real : counted;
              acc = divisor ? acc / static_cast<double>(divisor) : 0.0;
            } else if constexpr (P == Pool::l2) {
              // L2 is the square root of the sum of squares of the real values. Padding adds
              // nothing.
              acc = std::sqrt(acc);
            }
            y.f[o] = static_cast<float>(acc);
          }
        }
      }
    }
  });
}

// All three operators share parsePool and differ only in the kernel instantiation.
constexpr auto kTable = std::to_array<OperatorEntry>({
    {"max_pool", parsePool, poolKernel<Pool::max>},
    {"avg_pool", parsePool, poolKernel<Pool::avg>},
    {"l2_pool", parsePool, poolKernel<Pool::l2>},
});

}  // namespace

std::span<const OperatorEntry> poolingOperators() {
  return kTable;
}

}  // namespace modelruntime
