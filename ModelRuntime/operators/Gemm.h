#pragma once
// Row-major single-precision matrix product C = A·B (+ beta·C) on oneDNN: in fp32 through its
// sgemm, or with both operands rounded to bf16 and fp32 accumulation through its matmul where
// the CPU computes bf16 natively. A plain reference version is what tests compare against.

#include <cstdint>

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

// Whether oneDNN computes bf16 products natively on this CPU (within ONEDNN_MAX_CPU_ISA).
bool cpuHasBf16Products();

// Sets the thread count OpenBLAS uses (process-wide).
void setBlasThreads(int threads);

}  // namespace modelruntime
