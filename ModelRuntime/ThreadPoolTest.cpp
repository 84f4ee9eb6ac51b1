// The runtime's worker pool: every index runs exactly once, across repeated jobs, with any
// thread count, and the pool shuts down cleanly.

#include "ModelRuntime/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace modelruntime {
namespace {

TEST(ThreadPoolTest, CoversEveryIndexExactlyOnce) {
  for (int threads : {1, 2, 3, 8}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.threadCount(), threads);
    for (std::int64_t count : {0, 1, 7, 1000, 100003}) {
      std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
      for (int round = 0; round < 3; ++round) {
        pool.parallelFor(count, 1, [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t k = begin; k < end; ++k) {
            hits[static_cast<std::size_t>(k)].fetch_add(1);
          }
        });
      }
      for (const auto& h : hits) {
        ASSERT_EQ(h.load(), 3) << threads << " threads, " << count << " items";
      }
    }
  }
}

TEST(ThreadPoolTest, ResultsWrittenByWorkersAreVisibleToTheCaller) {
  ThreadPool pool(4);
  std::vector<double> values(4096, 0);
  for (int round = 1; round <= 20; ++round) {
    pool.parallelFor(static_cast<std::int64_t>(values.size()), 16,
                     [&](std::int64_t begin, std::int64_t end) {
                       for (std::int64_t k = begin; k < end; ++k) {
                         values[static_cast<std::size_t>(k)] += k;
                       }
                     });
  }
  for (std::size_t k = 0; k < values.size(); ++k) {
    ASSERT_EQ(values[k], 20.0 * static_cast<double>(k));
  }
}

}  // namespace
}  // namespace modelruntime
