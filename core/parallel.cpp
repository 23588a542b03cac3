#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/signals.hpp"  // block_signals_in_this_thread

namespace orvellan::core::detail {
namespace {

// One call of parallel_for: its jobs, taken in order by the caller (thread
// 0) and the helpers that join it (threads 1 to slots).
struct Task {
  std::size_t count = 0;
  void (*job)(void*, std::size_t, unsigned) = nullptr;
  void* context = nullptr;
  std::atomic<std::size_t> next{0};
  unsigned slots = 0;   // helpers wanted (the pool's lock)
  unsigned joined = 0;  // helpers that took a slot (the pool's lock)
  std::mutex lock;      // the fields below
  std::condition_variable helper_done;
  unsigned finished = 0;
  std::exception_ptr failure;

  void work(unsigned w) {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        job(context, i, w);
      } catch (...) {
        const std::lock_guard<std::mutex> hold(lock);
        if (!failure) failure = std::current_exception();
        next.store(count);
      }
    }
  }
};

// Idle threads wait for tasks with open slots. The pool lives as long as the
// process: its threads are never torn down, so none is half gone while
// static objects are destroyed or the leak checker runs at exit, and a tool
// thread still running then finds it in place.
class Pool {
 public:
  static Pool& instance() {
    static Pool* const pool = new Pool;
    return *pool;
  }

  // Offers the task's slots to idle threads, starting threads for those
  // missing.
  void open(Task& task) {
    std::lock_guard<std::mutex> hold(lock_);
    open_.push_back(&task);
    const unsigned idle = idle_;
    for (unsigned k = idle; k < task.slots && threads_ < kMostThreads; ++k) {
      try {
        std::thread(&Pool::serve, this).detach();
      } catch (const std::system_error&) {
        break;  // the threads there are (or the caller alone) do the jobs
      }
      ++threads_;
      ++idle_;
    }
    if (task.slots == 1)
      wake_.notify_one();
    else
      wake_.notify_all();
  }

  // No helper joins the task after this; returns how many did.
  unsigned close(Task& task) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == &task) {
        open_.erase(it);
        break;
      }
    }
    return task.joined;
  }

 private:
  // Enough for every core and nested calls; past it callers get fewer helpers.
  static constexpr unsigned kMostThreads = 256;

  void serve() {
    block_signals_in_this_thread();
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return !open_.empty(); });
      Task* task = open_.front();
      const unsigned w = ++task->joined;
      if (task->joined == task->slots) open_.pop_front();
      --idle_;
      hold.unlock();
      task->work(w);
      {
        // The caller may end the task as soon as this lock is released.
        const std::lock_guard<std::mutex> done(task->lock);
        ++task->finished;
        task->helper_done.notify_all();
      }
      hold.lock();
      ++idle_;
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Task*> open_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

}  // namespace

void run_parallel(std::size_t count, unsigned threads,
                  void (*job)(void* context, std::size_t i, unsigned w), void* context) {
  Task task;
  task.count = count;
  task.job = job;
  task.context = context;
  const std::size_t helpers =
      threads <= 1 || count <= 1 ? 0 : std::min<std::size_t>(threads, count) - 1;
  task.slots = static_cast<unsigned>(helpers);
  if (helpers > 0) Pool::instance().open(task);
  task.work(0);
  if (helpers > 0) {
    const unsigned joined = Pool::instance().close(task);
    std::unique_lock<std::mutex> hold(task.lock);
    task.helper_done.wait(hold, [&] { return task.finished == joined; });
  }
  if (task.failure) std::rethrow_exception(task.failure);
}

}  // namespace orvellan::core::detail
