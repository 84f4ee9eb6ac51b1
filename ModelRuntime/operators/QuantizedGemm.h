#pragma once
// Products of float activations with constant 8-bit weights, computed in integers: the
// activations are quantized per tensor as a network's quantize step does (round half to even,
// add the zero point, clamp to int8 or uint8), multiplied with the weights in int32, and the sums
// dequantized with both scales as they are written, then bias, activation, scale and residual as
// `ProductOutput` says. The same result as dequantizing both operands and multiplying in float,
// up to the float rounding of that longer way.
//
// Kernels, all exact in int32 for the depths a product may have here: oneDNN's u8·s8 product
// where it runs VNNI (AVX-512 VNNI or AVX-VNNI within ONEDNN_MAX_CPU_ISA; without VNNI its 16-bit
// pair sums saturate), an AVX2 int16 pair kernel of our own (QuantizedPairKernel.h), which also
// stands back where ONEDNN_MAX_CPU_ISA holds oneDNN below VNNI, and a portable one in plain C++.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ModelRuntime/ThreadPool.h"
#include "ModelRuntime/operators/Gemm.h"

namespace modelruntime {

// How a network quantizes the activations of one product: q = clamp(round(x / scale) +
// zeroPoint) to int8 (isSigned) or uint8.
struct ActivationQuantization {
  float scale = 1;
  std::int32_t zeroPoint = 0;
  bool isSigned = true;
};

// The deepest product whose int32 sums cannot overflow (255 · 128 · depth < 2^31).
inline constexpr std::int64_t kMaxQuantizedDepth = 65536;

enum class QuantizedKernel { oneDnn, pairs, portable };

// The kernel this CPU runs best: oneDNN's with VNNI, else the pair kernel with AVX2; none where
// only the portable one runs, which is slower than multiplying in float.
// MERVANE_RUNTIME_INT8_KERNEL
// ("onednn", "pairs", "portable") picks one instead.
std::optional<QuantizedKernel> quantizedKernel();
// Whether this CPU runs `kernel` exactly.
bool cpuRunsQuantizedKernel(QuantizedKernel kernel);

// A product prepared once at load, for one kernel, from its weight: n rows of k int8 values
// (B's transpose, as linear weights are stored), each row with its scale and zero point 0.
struct QuantizedProduct {
  QuantizedKernel kernel = QuantizedKernel::portable;
  ActivationQuantization activation;
  std::int64_t k = 0;
  std::int64_t n = 0;
  std::vector<std::int8_t> weights;  // n×k
  std::vector<std::int16_t> panels;  // for the pair kernel
  std::vector<float> outputScales;   // per column: activation scale × weight scale
  // Per column, what the kernel's sums hold beyond Σ (q − zero point) · w: the unsigned zero
  // point × Σ w for the u8 kernels, 0 for the pair kernel, which subtracts the zero point first.
  std::vector<std::int32_t> corrections;
};

// `weights`: n·k values in [-128, 127]; `weightScales`: n values, or one for all columns.
QuantizedProduct prepareQuantizedProduct(QuantizedKernel kernel,
                                         const ActivationQuantization& activation,
                                         std::span<const std::int32_t> weights, std::int64_t n,
                                         std::int64_t k, std::span<const float> weightScales);

// Where A and C lie: rows of A and C (A m×k, row stride lda; C m×n, row stride ldc), or, with
// `channelsFirst`, their transposes (A k×m with row stride lda, C n×m with row stride ldc), as
// a 1×1 convolution reads and writes channels × positions.
struct QuantizedLayout {
  std::int64_t lda = 0;
  std::int64_t ldc = 0;
  bool channelsFirst = false;
};

// C = the output of (quantized A)·B for m rows, split across the pool. The residual, when given,
// lies as C does.
void quantizedGemm(std::int64_t m, const float* a, const QuantizedProduct& b, float* c,
                   const QuantizedLayout& layout, const ProductOutput& output, ThreadPool& pool);

}  // namespace modelruntime
