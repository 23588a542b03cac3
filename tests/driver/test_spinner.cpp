// Duration texts by table; the spinner on a pseudo-terminal, a pipe and silent.
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "driver/pty_support.hpp"
#include "driver/spinner.hpp"
#include "gtest/gtest.h"

namespace drv = orvellan::driver;
using namespace std::chrono_literals;

TEST(DurationText, FormatDurationExactTable) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "< 1s"},
      {0.5, "< 1s"},
      {-5, "< 1s"},
      {1, "1s"},
      {59, "59s"},
      {60, "1m"},
      {61, "1m 1s"},
      {61.9, "1m 1s"},
      {3600, "1h"},
      {3661, "1h 1m 1s"},
      {86400 - 1, "23h 59m 59s"},
      {86400 + 3600 + 60 + 1, "1d 1h 1m 1s"},
      {2592000, "1m"},
      {2592000 + 60, "1m 1m"},
      {31536000 + 1, "1y 1s"},
      {40000000, "1y 3m 7d 23h 6m 40s"},
  };
  for (const auto& [seconds, text] : cases) {
    // Fractions are cut, not rounded (61.9 gives 1m 1s). Negative and sub-second values give "<
    // 1s". Zero units are left out. A month (2592000 s, 30 days) and a minute are both written
    // "m". Trace of 40000000: after one 31536000 s year, 8464000 is left; that is 3 months with
    // 688000 left, then 7 days with 83200 left, then 23h with 400 left, which is 6m 40s.
    EXPECT_EQ(drv::Spinner::formatDurationSeconds(seconds), text) << seconds;
  }
  // A fixed instant keeps the result independent of the wall clock. The later time is the first
  // argument.
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(drv::Spinner::formatDurationExact(t0 + 3661s, t0), "1h 1m 1s");
  EXPECT_EQ(drv::Spinner::formatDurationExact(t0, t0 + 10s), "< 1s");  // clock set back
}

TEST(DurationText, SecondsToStrTable) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0:00:00"},
      {0.0000004, "0:00:00"},
      {0.004, "0:00:00.00"},
      {3, "0:00:03"},
      {3.5, "0:00:03.50"},
      {12.345678, "0:00:12.34"},
      {59.999, "0:00:59.99"},
      {3725.129, "1:02:05.12"},
      {90000, "1 day, 1:00:00"},
      {2 * 86400 + 0.5, "2 days, 0:00:00.50"},
      {-0.5, "-1 day, 23:59:59.50"},
      {-86400 * 2.0, "-2 days, 0:00:00"},
  };
  // The fraction is cut to two digits (12.345678 gives .34, 59.999 gives .99). It appears as soon
  // as a whole microsecond remains, so 0.004 shows ".00" but 0.0000004 shows nothing. Negative
  // values take a negative day count with a positive clock part: -0.5 is -1 day plus 23:59:59.50.
  for (const auto& [elapsed, text] : cases) EXPECT_EQ(drv::secondsToStr(elapsed), text) << elapsed;
}

namespace {

// Checks the turning bar: characters cycling - / | \ each stepped over
// with a backspace, then the closing text.
void expect_turning_bar(const std::string& shown, const std::string& message,
                        const std::string& closing) {
  ASSERT_TRUE(shown.starts_with(message)) << shown;
  ASSERT_TRUE(shown.ends_with(closing)) << shown;
  // The bar is whatever lies between the message and the closing text.
  std::string bar = shown.substr(message.size(), shown.size() - message.size() - closing.size());
  // Each tick is two bytes, a bar character followed by a backspace. Four bytes means at least two
  // ticks were seen.
  ASSERT_GE(bar.size(), 4u) << "at least two ticks: " << bar;
  ASSERT_EQ(bar.size() % 2, 0u) << bar;
  const char cycle[] = {'-', '/', '|', '\\'};
  for (std::size_t i = 0; i < bar.size(); i += 2) {
    // i / 2 is the tick index, and the four characters repeat every four ticks.
    EXPECT_EQ(bar[i], cycle[(i / 2) % 4]) << bar;
    EXPECT_EQ(bar[i + 1], '\b') << bar;
  }
}

}  // namespace

TEST(SpinnerConsole, TurnsOnATerminal) {
  driver_test::Pty pty;
  // Spinner output goes to the pseudo-terminal slave, so the spinner sees a terminal and animates.
  drv::set_sysstdout_fd(pty.slave);
  drv::Spinner::set_verbose_level(1);
  {
    // Ticks come every 0.03 s, so a 200 ms wait leaves room for several. Leaving the scope writes
    // the closing "done. \n".
    drv::Spinner s("Cleaning...", false, 0.03);
    std::this_thread::sleep_for(200ms);
  }
  expect_turning_bar(pty.read_until("done. \n", 2s), "Cleaning...", "done. \n");

  // Verbosity 2 adds the duration; an error leaving the step still closes the line.
  drv::Spinner::set_verbose_level(2);
  try {
    drv::Spinner s("Building classifier...", true, 0.03);
    std::this_thread::sleep_for(150ms);
    // The destructor runs during unwinding, so the line is still closed before the catch.
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  std::string shown = pty.read_until("\n", 2s);
  std::smatch m;
  // 150 ms normally reads "< 1s", but "1s" is also accepted to allow for a slow machine.
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("done\\. (< 1s|1s)\n$"))) << shown;
  expect_turning_bar(shown, "Building classifier...", m.str(0));
  // Restores standard output and verbosity 0 so later tests do not inherit this terminal.
  drv::set_sysstdout_fd(1);
  drv::Spinner::set_verbose_level(0);
}

TEST(SpinnerConsole, MessagesOnlyWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  drv::set_sysstdout_fd(fds[1]);
  // On a pipe only the messages are written: no bar, no backspaces and no closing text.
  drv::Spinner::set_verbose_level(3);
  { drv::Spinner s("Cleaning...", false, 0.02); }
  { drv::Spinner s("Splitting into training and validation...", false, 0.02); }
  // At verbosity 0 even the message is dropped, so "Silent..." must not appear.
  drv::Spinner::set_verbose_level(0);
  { drv::Spinner s("Silent...", false, 0.02); }
  drv::set_sysstdout_fd(1);
  // Closing the only write end lets read return 0 once the pipe is drained, which ends the loop
  // below.
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  EXPECT_EQ(text, "Cleaning...Splitting into training and validation...");
}

TEST(SpinnerConsole, SilentOnATerminalAtVerbosityZero) {
  driver_test::Pty pty;
  drv::set_sysstdout_fd(pty.slave);
  drv::Spinner::set_verbose_level(0);
  EXPECT_TRUE(drv::Spinner::silent());
  {
    drv::Spinner s("Cleaning...", false, 0.02);
    std::this_thread::sleep_for(80ms);
  }
  // With an empty terminator, the 200 ms read must collect nothing at all.
  EXPECT_EQ(pty.read_until("", 200ms), "");
  drv::set_sysstdout_fd(1);
}
