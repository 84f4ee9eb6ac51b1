// The runtime's worker pool: every index runs exactly once, across repeated jobs, with any
// thread count; pools used from several threads at once share one set of workers and keep to
// their own thread counts; a range that throws reaches the caller.

#include "ModelRuntime/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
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

// Two callers at once, with pools of 3 and 5 threads: their jobs keep to their own thread
// counts, and between them use at most 4 workers.
TEST(ThreadPoolTest, PoolsOnSeveralThreadsShareOneSetOfWorkers) {
  std::mutex mutex;
  std::set<std::thread::id> everyThread;
  std::atomic<bool> ok{true};
  auto use = [&](int threads) {
    ThreadPool pool(threads);
    std::vector<std::int64_t> values(1000);
    for (int round = 1; round <= 200; ++round) {
      std::set<std::thread::id> ran;
      pool.parallelFor(static_cast<std::int64_t>(values.size()), 1,
                       [&](std::int64_t begin, std::int64_t end) {
                         {
                           const std::scoped_lock lock(mutex);
                           ran.insert(std::this_thread::get_id());
                           everyThread.insert(std::this_thread::get_id());
                         }
                         for (std::int64_t k = begin; k < end; ++k) {
                           values[static_cast<std::size_t>(k)] += k;
                         }
                       });
      if (static_cast<int>(ran.size()) > threads) {
        ok = false;
      }
    }
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (values[k] != 200 * static_cast<std::int64_t>(k)) {
        ok = false;
      }
    }
  };
  std::thread first(use, 3);
  std::thread second(use, 5);
  const std::set<std::thread::id> callers{first.get_id(), second.get_id()};
  first.join();
  second.join();
  EXPECT_TRUE(ok) << "a job ran on more threads than its pool has, or lost or repeated an index";
  std::size_t workers = 0;
  for (const std::thread::id& id : everyThread) {
    workers += callers.count(id) == 0 ? 1 : 0;
  }
  EXPECT_LE(workers, 4u) << "the pools ran on workers of their own";
}

// The caller runs the first range, the workers the others: a throw on either side reaches the
// caller once every range has finished, and the pool stays usable.
TEST(ThreadPoolTest, ARangeThatThrowsReachesTheCaller) {
  ThreadPool pool(4);
  for (std::int64_t throwing : {0, 3}) {
    std::atomic<int> ranges{0};
    EXPECT_THROW(pool.parallelFor(4, 1,
                                  [&](std::int64_t begin, std::int64_t) {
                                    ++ranges;
                                    if (begin == throwing) {
                                      throw std::runtime_error("range");
                                    }
                                  }),
                 std::runtime_error)
        << "range " << throwing;
    EXPECT_EQ(ranges.load(), 4) << "the caller returned before the workers finished";
  }
  std::atomic<int> after{0};
  pool.parallelFor(4, 1, [&](std::int64_t begin, std::int64_t end) { after += end - begin; });
  EXPECT_EQ(after.load(), 4);
}

}  // namespace
}  // namespace modelruntime
