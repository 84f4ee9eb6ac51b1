#pragma once
// Row-major single-precision matrix product C = A·B (+ beta·C) on oneDNN: in fp32 through its
// sgemm, or with both operands rounded to bf16 and fp32 accumulation through its matmul where
// the CPU computes bf16 natively (elsewhere bf16 operands are widened back and multiplied in
// fp32, with the same results). A plain reference version is what tests compare against.

#include <cstdint>
#include <vector>

#include "ModelRuntime/ThreadPool.h"

namespace modelruntime {

struct GemmShape {
  std::int64_t m = 0;
  std::int64_t n = 0;
  std::int64_t k = 0;
  bool transposeA = false;  // A is stored k×m
  bool transposeB = false;  // B is stored n×k
};

enum class ProductPrecision { fp32, bf16 };

void gemm(const GemmShape& shape, const float* a, std::int64_t lda, const float* b,
          std::int64_t ldb, float beta, float* c, std::int64_t ldc, bool reference,
          ProductPrecision precision = ProductPrecision::fp32);

// The same product split by output columns (or rows) across the pool, each slab one
// single-threaded oneDNN call; small products run in one call.
void parallelGemm(const GemmShape& shape, const float* a, std::int64_t lda, const float* b,
                  std::int64_t ldb, float beta, float* c, std::int64_t ldc, bool reference,
                  ThreadPool& pool, ProductPrecision precision = ProductPrecision::fp32);

// A matrix rounded to bf16 once, for products that use it again and again (constant weights).
struct Bf16Matrix {
  std::vector<std::uint16_t> values;  // rows × columns, compact
  std::int64_t rows = 0;
  std::int64_t columns = 0;
};

// Rounds rows × columns of `values` (row stride `ld`) to nearest even bf16.
void roundToBfloat16(const float* values, std::int64_t rows, std::int64_t columns, std::int64_t ld,
                     Bf16Matrix& to);

// The bf16 product with B given in bf16 (stored as the shape says: k×n, or n×k when transposed).
void parallelGemm(const GemmShape& shape, const float* a, std::int64_t lda, const Bf16Matrix& b,
                  float beta, float* c, std::int64_t ldc, ThreadPool& pool);

// A constant B (k×n), given as the n×k rows linear weights are stored in, packed once into
// panels of kPanelColumns output columns: each panel holds k rows of kPanelColumns contiguous
// values, the last one zero-padded. Products then read it as stored, with no repacking per call.
struct PackedMatrix {
  static constexpr std::int64_t kPanelColumns = 16;
  std::vector<float> values;
  std::int64_t k = 0;
  std::int64_t n = 0;
};

// Packed panels held elsewhere (a kernel's scratch), laid out as in PackedMatrix.
struct PackedView {
  const float* values = nullptr;
  std::int64_t k = 0;
  std::int64_t n = 0;
};

// Whether this CPU runs the packed fp32 product (AVX2 with FMA).
bool cpuHasPackedProducts();

// Floats that the panels of a k×n matrix take.
std::int64_t packedSize(std::int64_t k, std::int64_t n);

// Packs n rows of k values (row stride `ld`): B is their transpose.
void packColumns(const float* rows, std::int64_t n, std::int64_t k, std::int64_t ld,
                 PackedMatrix& to);
void packColumns(const float* rows, std::int64_t n, std::int64_t k, std::int64_t ld, float* to);
// Packs B given as k rows of n values (row stride `ld`).
void packRows(const float* rows, std::int64_t k, std::int64_t n, std::int64_t ld, float* to);

// What a packed product does to each value before writing it: C = activation(A·B + bias) ·
// scale + residual, each step rounded to fp32 as separate operations would round it.
enum class OutputActivation { none, relu, silu };
struct ProductOutput {
  const float* bias = nullptr;  // n values added to every row, or none
  OutputActivation activation = OutputActivation::none;
  float scale = 1;
  const float* residual = nullptr;  // m×n values with C's row stride, or none
};

// Applies the output's activation, scale and residual (which lies as C does) to `n` values of
// row `row` of C, from column `column`.
void finishProductRow(float* c, std::int64_t ldc, std::int64_t row, std::int64_t column,
                      std::int64_t n, const ProductOutput& output);

// C (m×n, stride ldc) = the output above of A (m×k, stride lda) · B, in fp32, split across the
// pool by rows and panels.
void parallelGemm(std::int64_t m, const float* a, std::int64_t lda, const PackedMatrix& b, float* c,
                  std::int64_t ldc, const ProductOutput& output, bool reference, ThreadPool& pool);
void parallelGemm(std::int64_t m, const float* a, std::int64_t lda, const PackedView& b, float* c,
                  std::int64_t ldc, const ProductOutput& output, bool reference, ThreadPool& pool);
// The same on the calling thread alone, for kernels that split their own work.
void packedGemm(std::int64_t m, const float* a, std::int64_t lda, const PackedView& b, float* c,
                std::int64_t ldc, const ProductOutput& output, bool reference);

// Whether oneDNN computes bf16 products natively on this CPU (within ONEDNN_MAX_CPU_ISA).
bool cpuHasBf16Products();

// Sets the thread count OpenBLAS uses (process-wide).
void setBlasThreads(int threads);

}  // namespace modelruntime
