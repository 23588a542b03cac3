/*
 * Turns SIGINT and SIGTERM into two atomic flags plus one byte written to a non-blocking
 * self-pipe, so the handler does only async-signal-safe work. install_signal_handlers creates the
 * pipe and records its calling thread as the main thread. Waiters watch the pipe's read end
 * through interruptible_wait or interrupt_fd. check_interrupt, on the main thread, consumes the
 * flags and runs a registered handler or throws. The raise functions go through the same flags and
 * pipe as a real signal.
 */
#include "core/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "core/errors.hpp"

namespace orvellan::core {
namespace {

std::atomic<bool> g_pending{false};
// Set only by SIGTERM and cleared only by clear_interrupt, so a SIGINT after a SIGTERM still ends
// as a termination.
std::atomic<bool> g_terminate{false};
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};
std::once_flag g_install_once;
// Stays default-constructed until install, and on_main_thread then accepts every thread.
std::thread::id g_main_thread;
// Guards only the two handler objects; the signal handler never takes it.
std::mutex g_handler_lock;
InterruptHandler g_handler;
InterruptHandler g_termination_handler;

void poke_pipe() {
  int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  char byte = 1;
  // A full pipe already wakes every reader; the byte itself carries nothing.
  [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
}

extern "C" void on_signal(int signum) {
  // write inside the handler may change errno, and the interrupted code may be reading it.
  int saved = errno;
  if (signum == SIGTERM) g_terminate.store(true, std::memory_order_relaxed);
  g_pending.store(true, std::memory_order_relaxed);
  poke_pipe();
  errno = saved;
}

void drain_pipe() {
  int fd = g_read_fd.load();
  if (fd < 0) return;
  char buf[64];
  // The read end is non-blocking, so the loop stops with EAGAIN once the pipe is empty instead of
  // blocking.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

void install_signal_handlers() {
  std::call_once(g_install_once, [] {
    g_main_thread = std::this_thread::get_id();
    int fds[2];
    // If pipe2 fails, both descriptors stay -1: poke_pipe and drain_pipe return at once and
    // interruptible_wait falls back to 20 ms polling steps.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      g_read_fd.store(fds[0]);
      g_write_fd.store(fds[1]);
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls of the main thread return with EINTR
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  });
}

bool interrupt_pending() { return g_pending.load(); }

bool termination_pending() { return g_terminate.load(); }

void clear_interrupt() {
  g_pending.store(false);
  g_terminate.store(false);
  drain_pipe();
}

bool on_main_thread() {
  return g_main_thread == std::thread::id() || std::this_thread::get_id() == g_main_thread;
}

void check_interrupt() {
  if (!g_pending.load() || !on_main_thread()) return;
  const bool terminate = g_terminate.load();
  // Cleared before the handler runs, so a handler that throws leaves no stale interrupt behind,
  // and a signal arriving later is seen at the next check.
  clear_interrupt();
  InterruptHandler handler;
  {
    std::lock_guard guard(g_handler_lock);
    // Copied under the lock and called outside it, so the handler may itself call
    // set_interrupt_handler or set_termination_handler without deadlock.
    handler = terminate ? g_termination_handler : g_handler;
  }
  if (handler) {
    handler();
    return;
  }
  if (terminate) throw ExitRequest{TERMINATED_STATUS};
  throw KeyboardInterrupt{};
}

bool interruptible_sleep(std::chrono::milliseconds d) { return interruptible_wait(-1, d); }

bool interruptible_wait(int wake_fd, std::chrono::milliseconds d) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + d;
  while (true) {
    if (g_pending.load()) return true;
    auto now = clock::now();
    if (now >= deadline) return false;
    // Rounding up keeps a remainder such as 0.4 ms at 1 ms instead of 0, which would make poll
    // return at once and spin.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    int fd = g_read_fd.load();
    struct pollfd p[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    // Capped at 2^30 ms so a very long wait still fits poll's int timeout.
    int timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    // Not installed: wait in short steps so a simulated flag still ends the wait.
    if (fd < 0) timeout = std::min(timeout, 20);
    // EINTR or a byte: the loop head decides. A byte left over from an
    // interrupt that was already consumed is drained, not spun on.
    if (::poll(p, 2, timeout) > 0) {
      // wake_fd being readable ends the wait, yet an interrupt that is also pending still reports
      // true.
      if (p[0].revents != 0) return g_pending.load();
      if (!g_pending.load()) drain_pipe();
    }
  }
}

int interrupt_fd() { return g_read_fd.load(); }

void block_signals_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void raise_interrupt_flag() {
  g_pending.store(true);
  poke_pipe();
}

void raise_termination_flag() {
  g_terminate.store(true);
  raise_interrupt_flag();
}

InterruptHandler set_interrupt_handler(InterruptHandler handler) {
  std::lock_guard guard(g_handler_lock);
  return std::exchange(g_handler, std::move(handler));
}

InterruptHandler set_termination_handler(InterruptHandler handler) {
  std::lock_guard guard(g_handler_lock);
  return std::exchange(g_termination_handler, std::move(handler));
}

}  // namespace orvellan::core
