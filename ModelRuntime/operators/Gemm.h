#pragma once
// Row-major single-precision matrix product C = A·B (+ beta·C) on oneDNN's sgemm, with a plain
// reference version that tests compare it against.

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

void gemm(const GemmShape& shape, const float* a, std::int64_t lda, const float* b,
          std::int64_t ldb, float beta, float* c, std::int64_t ldc, bool reference);

// The same product split by output columns across the pool, each slab one single-threaded
// oneDNN call; small products run in one call.
void parallelGemm(const GemmShape& shape, const float* a, std::int64_t lda, const float* b,
                  std::int64_t ldb, float beta, float* c, std::int64_t ldc, bool reference,
                  ThreadPool& pool);

// Sets the thread count OpenBLAS uses (process-wide).
void setBlasThreads(int threads);

}  // namespace modelruntime
