#include "ModelRuntime/operators/Gemm.h"

#include <cblas.h>
#include <omp.h>
#include <oneapi/dnnl/dnnl.h>

#include <string>

#include "ModelRuntime/operators/Operator.h"

namespace modelruntime {

namespace {

void referenceGemm(const GemmShape& s, const float* a, std::int64_t lda, const float* b,
                   std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
  for (std::int64_t i = 0; i < s.m; ++i) {
    for (std::int64_t j = 0; j < s.n; ++j) {
      double sum = 0;
      for (std::int64_t p = 0; p < s.k; ++p) {
        const float av = s.transposeA ? a[p * lda + i] : a[i * lda + p];
        const float bv = s.transposeB ? b[j * ldb + p] : b[p * ldb + j];
        sum += static_cast<double>(av) * bv;
      }
      float& out = c[i * ldc + j];
      out = static_cast<float>(sum + (beta == 0 ? 0.0 : static_cast<double>(beta) * out));
    }
  }
}

// oneDNN threads through OpenMP; products run on the runtime's own pool instead, one
// single-threaded call per slab, so no OpenMP team is ever started to spin beside it.
void keepOneDnnOnThisThread() {
  thread_local const bool configured = [] {
    omp_set_num_threads(1);
    return true;
  }();
  (void)configured;
}

}  // namespace

void gemm(const GemmShape& s, const float* a, std::int64_t lda, const float* b, std::int64_t ldb,
          float beta, float* c, std::int64_t ldc, bool reference) {
  if (s.m == 0 || s.n == 0) {
    return;
  }
  if (reference || s.k == 0) {
    referenceGemm(s, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  keepOneDnnOnThisThread();
  const dnnl_status_t status = dnnl_sgemm(s.transposeA ? 'T' : 'N', s.transposeB ? 'T' : 'N', s.m,
                                          s.n, s.k, 1.0f, a, lda, b, ldb, beta, c, ldc);
  if (status != dnnl_success) {
    kernelFail("matrix product", "oneDNN refused the product (status " +
                                     std::to_string(static_cast<int>(status)) + ")");
  }
}

void parallelGemm(const GemmShape& s, const float* a, std::int64_t lda, const float* b,
                  std::int64_t ldb, float beta, float* c, std::int64_t ldc, bool reference,
                  ThreadPool& pool) {
  constexpr std::int64_t kMinimumWork = std::int64_t{1} << 18;
  constexpr std::int64_t kMinimumColumns = 64;
  constexpr std::int64_t kMinimumRows = 16;
  const bool byColumns = s.n >= 2 * kMinimumColumns;
  const bool byRows = !byColumns && s.m >= 2 * kMinimumRows;
  if (reference || pool.threadCount() == 1 || s.m * s.n * s.k < kMinimumWork ||
      (!byColumns && !byRows)) {
    gemm(s, a, lda, b, ldb, beta, c, ldc, reference);
    return;
  }
  if (byColumns) {
    pool.parallelFor(s.n, kMinimumColumns, [&](std::int64_t begin, std::int64_t end) {
      GemmShape slab = s;
      slab.n = end - begin;
      const float* bSlab = s.transposeB ? b + begin * ldb : b + begin;
      gemm(slab, a, lda, bSlab, ldb, beta, c + begin, ldc, false);
    });
    return;
  }
  pool.parallelFor(s.m, kMinimumRows, [&](std::int64_t begin, std::int64_t end) {
    GemmShape slab = s;
    slab.m = end - begin;
    const float* aSlab = s.transposeA ? a + begin : a + begin * lda;
    gemm(slab, aSlab, lda, b, ldb, beta, c + begin * ldc, ldc, false);
  });
}

void setBlasThreads(int threads) {
  openblas_set_num_threads(threads);
}

}  // namespace modelruntime
