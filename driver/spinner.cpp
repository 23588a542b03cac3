/*
 * Shows a message on the run's first standard output and, when that descriptor is a terminal,
 * turns a one-character bar after it on a detached worker thread until the Spinner is destroyed,
 * which then writes "done. " and a line end. The worker and the Spinner share one State through a
 * shared_ptr: screen_lock keeps screen writes from interleaving, and wake_lock guards the busy and
 * worker_done handshake. Verbosity and the output descriptor are process-wide atomics. Durations
 * are also formatted as unit lists and as clock text.
 */
#include "driver/spinner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "core/signals.hpp"
#include "log/logging.hpp"
#include "log/report.hpp"

namespace orvellan::driver {
namespace {

std::atomic<int> g_sysstdout{1};
// Spinners write nothing until set_verbose_level is given a level of 1 or more.
std::atomic<bool> g_silent{true};
std::atomic<int> g_verbose_level{0};

const log::Logger& qmx_logger() { return log::get_logger("qmx"); }

// Interrupted writes are retried and partial writes continue; any other error drops the rest of
// the text.
void write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the console went away: the step goes on
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Truncating to whole seconds means a step from 10.9s to 11.1s counts as a 1s span.
Spinner::TimePoint whole_seconds_now() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string time_text(Spinner::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

}  // namespace

struct Spinner::State {
  std::string msg;
  double delay = 0.1;
  TimePoint start_time;
  int next_char = 0;
  std::atomic<bool> busy{false};
  bool spinner_visible = false;
  std::string durationString;
  std::mutex screen_lock;
  std::mutex wake_lock;
  std::condition_variable wake;
  bool worker_done = true;
  int fd = 1;

  void write_next() {
    std::lock_guard guard(screen_lock);
    // Each shown character must be erased by remove_spinner before the next one is written.
    if (spinner_visible) return;
    static constexpr char kChars[] = {'-', '/', '|', '\\'};
    char c = kChars[next_char];
    next_char = (next_char + 1) % 4;
    write_all(fd, std::string_view(&c, 1));
    spinner_visible = true;
  }

  void remove_spinner() {
    std::lock_guard guard(screen_lock);
    if (!spinner_visible) return;
    write_all(fd, "\b");
    spinner_visible = false;
  }

  void close_line() {
    std::lock_guard guard(screen_lock);
    if (spinner_visible) {
      write_all(fd, "\b");
      spinner_visible = false;
    }
    // durationString is filled in by the destructor before close_line runs.
    if (g_verbose_level.load() > 1) {
      write_all(fd, "done. " + durationString + "\n");
    } else {
      write_all(fd, "done. \n");
    }
  }
};

void set_sysstdout() {
  // A copy numbered 3 or above with close-on-exec is not inherited by children and is unaffected
  // by later redirection of descriptor 1; it falls back to 1 on failure.
  int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  g_sysstdout.store(fd >= 0 ? fd : 1);
}

void set_sysstdout_fd(int fd) { g_sysstdout.store(fd); }
int sysstdout_fd() { return g_sysstdout.load(); }

void Spinner::set_verbose_level(int level) {
  g_verbose_level.store(level);
  g_silent.store(level < 1);
}
bool Spinner::silent() { return g_silent.load(); }
int Spinner::verbose_level() { return g_verbose_level.load(); }

Spinner::Spinner(std::string message, bool, double delay) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.start_time = whole_seconds_now();
  log::report(message, -1);
  s.msg = std::move(message);
  // A silent spinner keeps fd 1, so the destructor's terminal check tests that descriptor.
  if (silent()) return;
  s.delay = delay;
  s.fd = sysstdout_fd();
  std::fflush(stdout);
  write_all(s.fd, s.msg);
  // On a pipe or file only the message is written; busy stays false, so the destructor writes no
  // closing text.
  if (!::isatty(s.fd)) return;
  // Entering: the worker turns the bar until leaving clears busy.
  s.busy.store(true);
  s.worker_done = false;
  // The captured shared_ptr keeps State alive if the destructor stops waiting first.
  std::thread([state = state_] {
    core::block_signals_in_this_thread();
    try {
      auto period = std::chrono::duration<double>(state->delay);
      while (state->busy.load()) {
        state->write_next();
        std::unique_lock lock(state->wake_lock);
        // The wait ends after delay seconds or as soon as busy is cleared; the character is then
        // erased.
        state->wake.wait_for(lock, period, [&] { return !state->busy.load(); });
        lock.unlock();
        state->remove_spinner();
      }
    } catch (...) {
      // a failing worker ends alone; the step goes on
    }
    std::lock_guard lock(state->wake_lock);
    state->worker_done = true;
    state->wake.notify_all();
  }).detach();
}

Spinner::~Spinner() {
  State& s = *state_;
  log::report(s.msg + " done", -1);
  s.durationString = formatDurationExact(whole_seconds_now(), s.start_time);
  if (silent() || !::isatty(s.fd) || !s.busy.load()) return;
  {
    // Leaving: stop the worker and let it finish its cycle, so the closing
    // text comes once, after its last character.
    std::unique_lock lock(s.wake_lock);
    s.busy.store(false);
    s.wake.notify_all();
    // If the wait times out, close_line still runs, and screen_lock keeps its text from
    // interleaving with the worker's writes.
    s.wake.wait_for(lock, std::chrono::duration<double>(s.delay * 2 + 1.0),
                    [&] { return s.worker_done; });
  }
  s.close_line();
}

std::string Spinner::formatDurationExact(TimePoint now_time, TimePoint then_time) {
  try {
    double seconds = std::chrono::duration<double>(now_time - then_time).count();
    return formatDurationSeconds(seconds);
  } catch (...) {
    qmx_logger().warning("formatTime timestamp error '" + time_text(now_time) + "' '" +
                         time_text(then_time) + "'");
    return "--------";
  }
}

std::string Spinner::formatDurationSeconds(double seconds) {
  // The negated comparison also sends NaN to "< 1s".
  if (!(seconds >= 1)) return "< 1s";
  static const std::pair<const char*, long long> kPeriods[] = {
      {"y", 31536000}, {"m", 2592000}, {"d", 86400}, {"h", 3600}, {"m", 60}, {"s", 1}};
  // For example, 3725.7 seconds gives 3725, then 1h with 125 left, then 2m with 5 left: "1h 2m
  // 5s". Months and minutes both use "m".
  long long whole = static_cast<long long>(seconds);  // the fraction goes at the first period
  std::vector<std::string> parts;
  for (const auto& [name, length] : kPeriods) {
    if (length > whole) continue;
    long long value = whole / length;
    whole %= length;
    parts.push_back(std::to_string(value) + name);
  }
  std::string list = "[";
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    list += (i ? ", '" : "'") + parts[i] + "'";
    text += (i ? " " : "") + parts[i];
  }
  qmx_logger().debug(list + "]");
  return text;
}

std::string secondsToStr(double elapsed) {
  // timedelta(seconds=elapsed): whole microseconds, halves to even.
  long long us = static_cast<long long>(std::nearbyint(elapsed * 1e6));
  const long long day = 86400LL * 1000000LL;
  // Floor division keeps rest non-negative: -1 microsecond gives days -1 and rest 86399999999.
  long long days = us >= 0 ? us / day : -((-us + day - 1) / day);
  long long rest = us - days * day;
  long long secs = rest / 1000000, micro = rest % 1000000;
  char clock[64];
  std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
  std::string text;
  if (days != 0) {
    text = std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ");
  }
  // Takes the "SS" field after the last colon plus any ".ffffff"; substr(0, 5) keeps two
  // fractional digits, so 3.5 becomes "0:00:03.50".
  std::string seconds_field = clock + std::string(clock).rfind(':') + 1;
  if (micro != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", micro);
    seconds_field += frac;
  }
  std::string head(clock, std::string(clock).rfind(':') + 1);
  return text + head + seconds_field.substr(0, 5);
}

}  // namespace orvellan::driver
