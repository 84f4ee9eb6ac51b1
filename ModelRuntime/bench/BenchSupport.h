#pragma once
// What the runtime's benchmarks share: oneDNN's own speed at a network's matrix products (its
// OpenMP threads, the same shapes, measured in the same run), a prediction timer, and the
// resident memory and load peak of a model.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ModelRuntime/Model.h"
#include "ModelRuntime/operators/Gemm.h"

namespace modelruntime::bench {

// C (m×n) = A (m×k) · B, `count` times per prediction.
struct ProductShape {
  std::int64_t m = 0, k = 0, n = 0;
  int count = 1;
};

double productFlops(const std::vector<ProductShape>& shapes);

// oneDNN's best time for one round of the products, on `threads` OpenMP threads of its own.
double oneDnnProductSeconds(const std::vector<ProductShape>& shapes, int threads,
                            ProductPrecision precision, int repeats);

// Best wall time of `repeats` calls.
double bestSeconds(int repeats, const std::function<void()>& call);

// The thread counts to measure: 1, 2, 4 and all hardware threads.
std::vector<int> threadCounts();

struct LoadMemory {
  double residentMb = 0;  // growth of the resident set the loaded model keeps
  double peakMb = 0;      // growth of the resident set's high-water mark during the load
};

// Loads the first function of the folder with products in `precision` and measures memory.
LoadMemory measureLoad(const std::string& folder, ProductPrecision precision);

// One table row per thread count and precision: the prediction's time and GFLOP/s (counting the
// products only) beside oneDNN's at the same products.
void printSpeedTable(const std::string& folder, const NamedArrays& inputs,
                     const std::vector<ProductShape>& shapes, int repeats);

// On all threads: a prediction alone and right after a multi-threaded OpenBLAS sgemm and a
// multi-threaded oneDNN sgemm (its OpenMP threads), and those alone and right after a
// prediction; threads left spinning by one would slow the next.
void printBackToBack(const std::string& folder, const NamedArrays& inputs, int repeats);

}  // namespace modelruntime::bench
