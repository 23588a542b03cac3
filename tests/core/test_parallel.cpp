// parallel_for over its thread pool: every job once, thread numbers distinct
// among the jobs running at once, the first error raised only after every
// begun job ended, nested calls, and the caller alone for one thread.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.hpp"

namespace orvellan::core {
namespace {

TEST(ParallelFor, EveryJobOnceOnDistinctThreadNumbers) {
  for (const unsigned threads : {2U, 3U, 8U, 40U}) {
    SCOPED_TRACE(threads);
    constexpr std::size_t kJobs = 2000;
    std::vector<std::atomic<int>> runs(kJobs);
    std::vector<std::atomic<bool>> busy(threads);
    std::atomic<bool> shared_number{false}, number_out_of_range{false};
    // Twice: the second call finds the pool's threads from the first.
    for (int call = 0; call < 2; ++call) {
      parallel_for(kJobs, threads, [&](std::size_t i, unsigned w) {
        if (w >= threads) {
          number_out_of_range = true;
          return;
        }
        if (busy[w].exchange(true)) shared_number = true;
        runs[i].fetch_add(1);
        busy[w].store(false);
      });
    }
    EXPECT_FALSE(number_out_of_range);
    EXPECT_FALSE(shared_number);
    for (std::size_t i = 0; i < kJobs; ++i) ASSERT_EQ(runs[i].load(), 2) << "job " << i;
  }
}

TEST(ParallelFor, OneThreadIsTheCallerInOrder) {
  const std::thread::id caller = std::this_thread::get_id();
  for (const unsigned threads : {0U, 1U}) {
    std::vector<std::size_t> order;
    bool elsewhere = false;
    parallel_for(5, threads, [&](std::size_t i, unsigned w) {
      elsewhere = elsewhere || std::this_thread::get_id() != caller || w != 0;
      order.push_back(i);
    });
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  }
  bool ran = false;
  parallel_for(0, 4, [&](std::size_t, unsigned) { ran = true; });
  EXPECT_FALSE(ran);
}

// Job 0 is still running when job 1 fails: the error comes out only once
// job 0 has ended, and no job starts after the failure but those begun.
TEST(ParallelFor, FirstErrorAfterEveryBegunJobEnded) {
  std::mutex lock;
  std::condition_variable changed;
  bool failed = false;
  std::atomic<bool> slow_job_ended{false};
  std::atomic<int> started{0}, ended{0};
  try {
    parallel_for(2, 2, [&](std::size_t i, unsigned) {
      ++started;
      if (i == 1) {
        {
          const std::lock_guard<std::mutex> hold(lock);
          failed = true;
        }
        changed.notify_all();
        ++ended;
        throw std::runtime_error("job 1 failed");
      }
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return failed; });
      slow_job_ended = true;
      ++ended;
    });
    ADD_FAILURE() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "job 1 failed");
    EXPECT_TRUE(slow_job_ended);
    EXPECT_EQ(started.load(), ended.load());
  }

  // Of many failing jobs one error comes out, and later jobs are skipped.
  std::atomic<int> ran{0};
  EXPECT_THROW(parallel_for(100000, 4,
                            [&](std::size_t, unsigned) {
                              ++ran;
                              throw std::logic_error("every job fails");
                            }),
               std::logic_error);
  EXPECT_LE(ran.load(), 4);  // each thread stops after its first failed job
}

// Jobs that call parallel_for themselves, more of them than the machine has
// cores, all end, with every inner job run once.
TEST(ParallelFor, NestedCallsEnd) {
  constexpr std::size_t kOuter = 16, kInner = 64;
  std::vector<std::array<std::atomic<int>, kInner>> runs(kOuter);
  parallel_for(kOuter, 16, [&](std::size_t i, unsigned) {
    parallel_for(kInner, 8, [&](std::size_t k, unsigned) {
      parallel_for(2, 2, [&](std::size_t, unsigned) { runs[i][k].fetch_add(1); });
    });
  });
  for (const auto& inner : runs)
    for (const auto& n : inner) ASSERT_EQ(n.load(), 2);
}

}  // namespace
}  // namespace orvellan::core
