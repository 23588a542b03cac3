// Runs independent jobs on a few threads side by side.
#pragma once

#include <cstddef>
#include <memory>

namespace orvellan::core {

namespace detail {
// job(context, i, w) for i in [0, count) on up to `threads` threads.
void run_parallel(std::size_t count, unsigned threads,
                  void (*job)(void* context, std::size_t i, unsigned w), void* context);
}  // namespace detail

// Runs job(i, w) for i in [0, count) on up to `threads` threads (the calling
// one alone for 1 or fewer), w being the number of the thread running it,
// below `threads` and distinct among the threads running at once; jobs are
// taken in increasing order. After an error no further job starts, and the
// first error is rethrown once every job begun has finished.
//
// The calling thread runs jobs itself, helped by the idle threads of a
// process-wide pool, which grows when too few are idle: a thread is started
// once, not for every call (starting and ending threads cost more than many
// a job), and a job may call parallel_for in turn.
template <typename Job>
void parallel_for(std::size_t count, unsigned threads, Job job) {
  detail::run_parallel(
      count, threads,
      [](void* context, std::size_t i, unsigned w) { (*static_cast<Job*>(context))(i, w); },
      static_cast<void*>(std::addressof(job)));
}

}  // namespace orvellan::core
