/*
 * Checks how the process turns signals into exceptions at check points. A SIGINT or SIGTERM only
 * sets pending flags. check_interrupt later consumes them and throws a KeyboardInterrupt, throws
 * an ExitRequest, or runs a handler set by set_interrupt_handler or set_termination_handler.
 * interruptible_sleep returns true early once a flag is pending. A SIGPIPE does not end the
 * process. Helper threads call block_signals_in_this_thread so that only other threads take the
 * signals.
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "core/errors.hpp"
#include "core/signals.hpp"
#include "gtest/gtest.h"

namespace core = orvellan::core;
using namespace std::chrono_literals;

namespace {

// Installs the handlers, then clears any pending flag and the interrupt handler both before and
// after each test, so a flag or handler left by one test cannot fire in the next.
struct SignalsTest : ::testing::Test {
  void SetUp() override {
    core::install_signal_handlers();
    core::clear_interrupt();
    core::set_interrupt_handler(nullptr);
  }
  void TearDown() override {
    core::clear_interrupt();
    core::set_interrupt_handler(nullptr);
  }
};

// Sends sig to this process from a thread that blocks it, so the main
// thread's handler takes it. The caller keeps the thread, which joins when
// it goes: no thread outlives its test.
[[nodiscard]] std::jthread send_later(int sig, std::chrono::milliseconds delay) {
  // sig and delay are captured by value because the thread runs after send_later has returned.
  return std::jthread([sig, delay] {
    // With SIGINT and SIGTERM blocked here, a kill aimed at the whole process is delivered to a
    // thread that does not block them.
    core::block_signals_in_this_thread();
    std::this_thread::sleep_for(delay);
    kill(getpid(), sig);
  });
}

}  // namespace

TEST_F(SignalsTest, SignalSetsFlagAndCheckPointRaisesOnce) {
  EXPECT_FALSE(core::interrupt_pending());
  // The test thread does not block SIGINT, so POSIX delivers the signal before kill returns, and
  // the flag can be checked on the next line without waiting.
  kill(getpid(), SIGINT);
  EXPECT_TRUE(core::interrupt_pending());
  EXPECT_FALSE(core::termination_pending());
  EXPECT_THROW(core::check_interrupt(), core::KeyboardInterrupt);
  EXPECT_FALSE(core::interrupt_pending());
  EXPECT_NO_THROW(core::check_interrupt());  // consumed
  // SIGTERM is no keyboard interrupt: by default it ends the run with 143.
  kill(getpid(), SIGTERM);
  // A SIGTERM sets both flags, so interrupt_pending alone cannot tell the two signals apart.
  EXPECT_TRUE(core::interrupt_pending());
  EXPECT_TRUE(core::termination_pending());
  try {
    core::check_interrupt();
    ADD_FAILURE() << "no exit request";
  } catch (const core::ExitRequest& e) {
    // 143 is 128 plus SIGTERM's number 15, the usual status for a run ended by that signal.
    EXPECT_EQ(e.code, 143);
  }
  EXPECT_FALSE(core::termination_pending());
  EXPECT_NO_THROW(core::check_interrupt());
}

// Trace: the first check runs the interrupt handler ("int "), the second runs the termination
// handler ("term "), the third sees both flags, runs only the termination handler and clears both,
// and the fourth runs nothing.
TEST_F(SignalsTest, EachSignalRunsItsOwnHandler) {
  std::string ran;
  core::set_interrupt_handler([&ran] { ran += "int "; });
  core::set_termination_handler([&ran] { ran += "term "; });
  core::raise_interrupt_flag();
  core::check_interrupt();
  core::raise_termination_flag();
  core::check_interrupt();
  // Both pending at once: the termination wins and both are consumed.
  core::raise_interrupt_flag();
  core::raise_termination_flag();
  core::check_interrupt();
  core::check_interrupt();
  EXPECT_EQ(ran, "int term term ");
  // The fixture resets only the interrupt handler, and this handler refers to a local string that
  // dies with the test.
  core::set_termination_handler(nullptr);
}

TEST_F(SignalsTest, AClosedPipeFailsTheWriteInsteadOfEndingTheProcess) {
  kill(getpid(), SIGPIPE);  // would end the process with its default handling
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end closed, a write to the pipe would raise SIGPIPE.
  close(fds[0]);
  // Zeroed first so that the EPIPE checked below can only have come from this write.
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

TEST_F(SignalsTest, SleepEndsEarlyOnSignal) {
  // The jthread joins when the test's scope ends, so the sender never outlives the test.
  const std::jthread sender = send_later(SIGINT, 100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(core::interruptible_sleep(10s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3s);
  // The lower bound is slightly under the 100 ms delay to allow for clock granularity.
  EXPECT_GE(took, 90ms);
  // The sleep reports the signal but leaves the flag pending, so the check point still throws.
  EXPECT_THROW(core::check_interrupt(), core::KeyboardInterrupt);
}

TEST_F(SignalsTest, SleepRunsItsTimeWithoutSignal) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(core::interruptible_sleep(150ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // A pending interrupt makes a sleep return at once.
  core::raise_interrupt_flag();
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(core::interruptible_sleep(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(SignalsTest, LeftoverPipeByteDoesNotEndLaterSleeps) {
  // Each raise can leave a wake-up byte behind. The sleep must go by the cleared flag, not by a
  // readable byte, so it runs its full time and returns false.
  core::raise_interrupt_flag();
  core::clear_interrupt();
  core::raise_interrupt_flag();
  // Flag cleared by hand but a byte may be left: the next sleep still lasts.
  core::clear_interrupt();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(core::interruptible_sleep(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(SignalsTest, InstalledHandlerRunsAtTheCheckPoint) {
  int calls = 0;
  core::set_interrupt_handler([&calls] {
    ++calls;
    throw core::ExitRequest{-3};
  });
  core::raise_interrupt_flag();
  try {
    core::check_interrupt();
    ADD_FAILURE() << "no exit request";
  } catch (const core::ExitRequest& e) {
    EXPECT_EQ(e.code, -3);
  }
  EXPECT_EQ(calls, 1);
  // Back to the default: a keyboard interrupt.
  auto previous = core::set_interrupt_handler(nullptr);
  // set_interrupt_handler returns the handler it replaced, here the lambda above, so it is
  // non-empty.
  EXPECT_TRUE(static_cast<bool>(previous));
  core::raise_interrupt_flag();
  EXPECT_THROW(core::check_interrupt(), core::KeyboardInterrupt);
}

TEST_F(SignalsTest, OtherThreadsNeitherRaiseNorConsume) {
  core::raise_interrupt_flag();
  bool threw = false;
  // The flag stays pending after this thread's call. Joining before reading threw makes the plain
  // bool safe to read.
  std::thread([&threw] {
    try {
      core::check_interrupt();
    } catch (const core::KeyboardInterrupt&) {
      threw = true;
    }
  }).join();
  EXPECT_FALSE(threw);
  EXPECT_TRUE(core::interrupt_pending());
  EXPECT_THROW(core::check_interrupt(), core::KeyboardInterrupt);
}

TEST_F(SignalsTest, ToolThreadsBlockSigintAndSigterm) {
  // hup_blocked starts true, so a thread that never ran or never read its mask still fails the
  // SIGHUP check.
  bool int_blocked = false, term_blocked = false, hup_blocked = true;
  std::thread([&] {
    core::block_signals_in_this_thread();
    sigset_t set;
    // With a null new set, pthread_sigmask only reads the calling thread's current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    int_blocked = sigismember(&set, SIGINT) == 1;
    term_blocked = sigismember(&set, SIGTERM) == 1;
    hup_blocked = sigismember(&set, SIGHUP) == 1;
  }).join();
  EXPECT_TRUE(int_blocked);
  EXPECT_TRUE(term_blocked);
  EXPECT_FALSE(hup_blocked);
  sigset_t main_set;
  pthread_sigmask(SIG_BLOCK, nullptr, &main_set);
  // Signal masks are per thread, so the blocking in the helper thread leaves this thread's mask
  // unchanged.
  EXPECT_EQ(sigismember(&main_set, SIGINT), 0);
  EXPECT_GE(core::interrupt_fd(), 0);
}
