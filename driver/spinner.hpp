// The console spinner around long steps, and the two duration texts.
//
//   { Spinner s("Cleaning...", verbosity < 2);  ...step... }
//
// Construction shows the message (unless silent); on a terminal a worker
// thread turns a bar after it until the scope ends, which replaces the bar by
// "done. " (+ the duration at verbosity > 1) and a line end. Spinners write
// to sysstdout, the standard output the run began with.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace orvellan::driver {

// Keeps a duplicate of the current standard output as sysstdout (the run's
// first step); later redirections of descriptor 1 do not reach it.
void set_sysstdout();
// Uses fd as sysstdout (tests: a pseudo-terminal or a pipe).
void set_sysstdout_fd(int fd);
int sysstdout_fd();

class Spinner {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Class-wide: silent while level < 1. Called once per run, before any spinner.
  static void set_verbose_level(int level);
  static bool silent();
  static int verbose_level();

  Spinner(std::string message, bool ignore_this, double delay = 0.1);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // "1h 1m 1s" for the span from then_time to now_time; "< 1s" below a second.
  static std::string formatDurationExact(TimePoint now_time, TimePoint then_time);
  // The same for a span in seconds (the check of the table).
  static std::string formatDurationSeconds(double seconds);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Elapsed seconds as clock text: "0:00:03.50", "1 day, 1:00:00".
std::string secondsToStr(double elapsed);

}  // namespace orvellan::driver
