/*
 * Benchmark helpers that time the runtime's predictions against oneDNN products of the same shapes
 * at several thread counts, count heap allocations in a warm prediction, and measure resident and
 * peak memory while a plan is built. `printSpeedTable` drives the first three through
 * `productFlops`, `threadCounts`, `bestSeconds`, `oneDnnProductSeconds` and `measureLoad`.
 * `printBackToBack` times one library directly after another to show how each library's threads
 * slow the other. oneDNN calls always run on a std::thread of their own so their OpenMP thread
 * count is set there. Memory figures come from Linux's /proc and glibc's `malloc_trim`.
 */
#include "ModelRuntime/bench/BenchSupport.h"

#include <cblas.h>
#include <malloc.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <oneapi/dnnl/dnnl.hpp>
#include <sstream>
#include <thread>

#include "ModelRuntime/Plan.h"
#include "ModelRuntime/Testing/AllocationCounter.h"

namespace modelruntime::bench {

namespace {

// B is passed transposed, so `b` holds n rows of k. Constant operands are enough for timing.
double sgemmSeconds(const ProductShape& s, int repeats) {
  std::vector<float> a(static_cast<std::size_t>(s.m * s.k), 0.5f);
  std::vector<float> b(static_cast<std::size_t>(s.k * s.n), 0.25f);
  std::vector<float> c(static_cast<std::size_t>(s.m * s.n));
  return bestSeconds(repeats, [&] {
    dnnl_sgemm('N', 'T', s.m, s.n, s.k, 1.0f, a.data(), s.k, b.data(), s.k, 0.0f, c.data(), s.n);
  });
}

// bf16 operands, fp32 result, the weight in oneDNN's preferred layout.
double bf16MatmulSeconds(const ProductShape& s, int repeats) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  // The engine, descriptors and primitive are made outside the timed call, so only execution and
  // the stream wait are measured.
  dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  const dnnl::memory::desc a({s.m, s.k}, dt::bf16, tag::ab);
  // tag::any lets oneDNN choose the weight layout, and `bm` takes that chosen layout from the
  // primitive descriptor.
  const dnnl::memory::desc b({s.k, s.n}, dt::bf16, tag::any);
  const dnnl::memory::desc c({s.m, s.n}, dt::f32, tag::ab);
  const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), engine);
  dnnl::memory am(a, engine), bm(pd.weights_desc(), engine), cm(c, engine);
  const dnnl::matmul matmul(pd);
  return bestSeconds(repeats, [&] {
    matmul.execute(stream, {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, bm}, {DNNL_ARG_DST, cm}});
    stream.wait();
  });
}

// Returns the named /proc/self/status field converted from kB to MB, or 0 if the field is absent.
double statusValue(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 tests for a prefix. Including ':' keeps "VmRSS" from matching a longer
    // key.
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream fields(line.substr(key.size() + 1));
      double kb = 0;
      fields >> kb;
      return kb / 1024.0;
    }
  }
  return 0;
}

Program readProgram(const std::string& folder) {
  std::ifstream file(folder + "/model.mil");
  std::stringstream text;
  text << file.rdbuf();
  return parseProgram(text.str(), "model.mil");
}

const char* precisionName(ProductPrecision precision) {
  return precision == ProductPrecision::bf16 ? "bf16" : "fp32";
}

}  // namespace

// Two flops per multiply-add. For example, m = k = n = 1024 with count 3 gives 3 × 2^31, about
// 6.4e9.
double productFlops(const std::vector<ProductShape>& shapes) {
  double flops = 0;
  for (const ProductShape& s : shapes) {
    flops += 2.0 * static_cast<double>(s.m) * static_cast<double>(s.k) * static_cast<double>(s.n) *
             s.count;
  }
  return flops;
}

// Each shape's best time is weighted by its count. `total` is written on the helper thread and
// read only after join.
double oneDnnProductSeconds(const std::vector<ProductShape>& shapes, int threads,
                            ProductPrecision precision, int repeats) {
  double total = 0;
  // A thread of its own: its OpenMP setting leaves the runtime's threads alone.
  std::thread([&] {
    omp_set_num_threads(threads);
    for (const ProductShape& s : shapes) {
      const double seconds = precision == ProductPrecision::bf16 ? bf16MatmulSeconds(s, repeats)
                                                                 : sgemmSeconds(s, repeats);
      total += seconds * s.count;
    }
  }).join();
  return total;
}

// One untimed warm-up call, then the fastest of `repeats` timed calls. With `repeats` at 0 the
// result is 1e300.
double bestSeconds(int repeats, const std::function<void()>& call) {
  call();
  double best = 1e300;
  for (int k = 0; k < repeats; ++k) {
    const auto start = std::chrono::steady_clock::now();
    call();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// For example, 8 hardware threads give 1, 2, 4, 8, and 3 give 1, 2, 3. A reported count of 0 is
// treated as 1.
std::vector<int> threadCounts() {
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts;
  for (int t : {1, 2, 4}) {
    if (t < all) {
      counts.push_back(t);
    }
  }
  counts.push_back(all);
  return counts;
}

LoadMemory measureLoad(const std::string& folder, ProductPrecision precision) {
  // Freed heap is returned first so the baseline does not include earlier leftovers.
  malloc_trim(0);
  const double before = statusValue("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
  const Program program = readProgram(folder);
  const OperatorRegistry registry = initOperatorRegistry();
  ThreadPool pool(1);
  const Plan plan = buildPlan({program.functions.at(0), folder, "model.mil"}, registry, pool, false,
                              false, precision);
  // The plan is still alive here, so the resident difference includes what it keeps.
  malloc_trim(0);
  return {statusValue("VmRSS") - before, statusValue("VmHWM") - before};
}

void printSpeedTable(const std::string& folder, const NamedArrays& inputs,
                     const std::vector<ProductShape>& shapes, int repeats) {
  const double flops = productFlops(shapes);
  std::printf("%5s %8s %12s %14s %14s %7s %12s\n", "prec", "threads", "ms/predict", "GFLOP/s",
              "oneDNN GFLOP/s", "ratio", "allocations");
  for (ProductPrecision precision : {ProductPrecision::fp32, ProductPrecision::bf16}) {
    // bf16 rows are skipped on a CPU without bf16 products, since `all` would only repeat fp32.
    if (precision == ProductPrecision::bf16 && !cpuHasBf16Products()) {
      std::printf(" bf16: this CPU has no native bf16 products; `all` computes in fp32\n");
      continue;
    }
    for (int threads : threadCounts()) {
      ModelConfiguration config;
      config.threadCount = threads;
      config.computeUnits =
          precision == ProductPrecision::bf16 ? ComputeUnits::all : ComputeUnits::cpuOnly;
      auto model = Model::load(folder, config);
      // The first prediction warms the model. Only allocations in the second are counted.
      model->predict(inputs);
      const std::int64_t before = allocationCount();
      model->predict(inputs);
      const std::int64_t allocations = allocationCount() - before;
      const double seconds = bestSeconds(repeats, [&] { model->predict(inputs); });
      const double oneDnn = oneDnnProductSeconds(shapes, threads, precision, repeats);
      // The ratio is oneDNN time over prediction time, so above 1 means the runtime beat the bare
      // products.
      std::printf("%5s %8d %12.2f %14.1f %14.1f %7.2f %12lld\n", precisionName(precision), threads,
                  seconds * 1e3, flops / seconds / 1e9, flops / oneDnn / 1e9, oneDnn / seconds,
                  static_cast<long long>(allocations));
    }
  }
  for (ProductPrecision precision : {ProductPrecision::fp32, ProductPrecision::bf16}) {
    const LoadMemory memory = measureLoad(folder, precision);
    // The divisor is at least 1 MB, which avoids dividing by a tiny or zero resident size.
    std::printf("load, %s products: resident %.0f MB, peak during load %.0f MB (%.2f x)\n",
                precisionName(precision), memory.residentMb, memory.peakMb,
                memory.peakMb / std::max(memory.residentMb, 1.0));
  }
}

void printBackToBack(const std::string& folder, const NamedArrays& inputs, int repeats) {
  const int threads = threadCounts().back();
  ModelConfiguration config;
  config.threadCount = threads;
  config.computeUnits = ComputeUnits::cpuOnly;
  auto model = Model::load(folder, config);
  const int n = 1024;
  std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
  // Threads go back to 1 afterwards so OpenBLAS's pool does not stay busy between calls.
  auto openBlas = [&] {
    openblas_set_num_threads(threads);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n,
                0.0f, c.data(), n);
    openblas_set_num_threads(1);
  };
  // oneDNN on OpenMP threads of a thread of its own, kept for every call.
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false, stop = false;
  // This thread runs each oneDNN call on request and lives until `stop`, so its OpenMP threads
  // persist across calls. The caller sets `requested` and waits until the thread clears it.
  std::thread oneDnnThread([&] {
    omp_set_num_threads(threads);
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return requested || stop; });
      if (stop) {
        return;
      }
      dnnl_sgemm('N', 'N', n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
      requested = false;
      changed.notify_all();
    }
  });
  auto oneDnn = [&] {
    std::unique_lock lock(mutex);
    requested = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !requested; });
  };
  auto predict = [&] { model->predict(inputs); };
  // Runs `first` untimed and then times `second`. This measures the cost of following one
  // library's threads with the other's.
  auto after = [&](const std::function<void()>& first, const std::function<void()>& second) {
    double best = 1e300;
    for (int k = 0; k < repeats; ++k) {
      first();
      const auto start = std::chrono::steady_clock::now();
      second();
      best = std::min(
          best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best * 1e3;
  };
  std::printf("back to back on %d threads (ms, best of %d):\n", threads, repeats);
  const double alone = bestSeconds(repeats, predict) * 1e3;
  std::printf("  prediction alone %.2f, after OpenBLAS %.2f, after oneDNN %.2f\n", alone,
              after(openBlas, predict), after(oneDnn, predict));
  std::printf("  OpenBLAS 1024^3 alone %.2f, after a prediction %.2f\n",
              bestSeconds(repeats, openBlas) * 1e3, after(predict, openBlas));
  std::printf("  oneDNN 1024^3 alone %.2f, after a prediction %.2f\n",
              bestSeconds(repeats, oneDnn) * 1e3, after(predict, oneDnn));
  {
    // `stop` is set under the mutex so the waiting thread cannot miss it. Then the thread is woken
    // and joined.
    const std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  oneDnnThread.join();
}

}  // namespace modelruntime::bench
