/*
 * Keeps one process-wide Facility holding the root threshold, destinations, logger table and an
 * off switch under one mutex. Logger::log gets from admits() a decision and a snapshot of the
 * destinations, then formats the record with format_record for each destination that takes it and
 * writes it under that destination's own lock. With no destination, admitted records go raw to
 * file descriptor 2. configure() acts only while no destination exists.
 */
#include "log/logging.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "core/errors.hpp"

namespace orvellan::log {
namespace {

constexpr const char* kDefaultFormat = "%(levelname)s:%(name)s:%(message)s";

struct Destination {
  Sink sink;
  std::optional<Level> threshold;
  std::string format;
  std::string datefmt;
  std::mutex lock;  // one record at a time, whole
  std::FILE* file = nullptr;

  // Flushes after each record so nothing waits in a buffer; the guard covers both the write and
  // the flush.
  void write(const std::string& text) {
    std::lock_guard guard(lock);
    switch (sink.kind) {
      case Sink::Kind::ProcessStderr:
        write_fd(2, text);
        break;
      case Sink::Kind::Stream:
        if (sink.stream) {
          *sink.stream << text;
          sink.stream->flush();
        }
        break;
      case Sink::Kind::File:
        if (file != nullptr) {
          std::fwrite(text.data(), 1, text.size(), file);
          std::fflush(file);
        }
        break;
    }
  }

  // Loops because ::write may write only part of the text, retrying on EINTR; static so log() can
  // use it with no Destination.
  static void write_fd(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // writing a record never fails the caller
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
};

struct Facility {
  std::mutex lock;  // root configuration, destinations, logger table
  int root_threshold = static_cast<int>(Level::WARNING);
  std::vector<std::shared_ptr<Destination>> destinations;
  std::map<std::string, std::unique_ptr<Logger>> loggers;
  // Atomic so disable_all() and the first check in admits() need not take the lock.
  std::atomic<bool> off{false};
};

Facility& facility() {
  // Never deleted, so references handed out by get_logger stay valid even in code run during
  // static destruction.
  static Facility* f = new Facility;  // lives to the very end of the process
  return *f;
}

// Opening the file here throws core::OSError with the errno before the destination joins any list.
std::shared_ptr<Destination> make_destination(Sink sink, std::optional<Level> threshold,
                                              std::string format, std::string datefmt) {
  auto d = std::make_shared<Destination>();
  d->sink = std::move(sink);
  d->threshold = threshold;
  d->format = format.empty() ? kDefaultFormat : std::move(format);
  d->datefmt = std::move(datefmt);
  if (d->sink.kind == Sink::Kind::File) {
    d->file = std::fopen(d->sink.path.c_str(), "a+");
    if (d->file == nullptr) {
      throw core::OSError("[Errno " + std::to_string(errno) + "] cannot open log file: '" +
                          d->sink.path + "'");
    }
  }
  return d;
}

// The part after the last '/', or the whole path: "src/a.cpp" gives "a.cpp".
std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Without datefmt, milliseconds follow the seconds: tv_nsec 123456789 gives ",123". A custom
// format yields "" when the result does not fit in 128 bytes, since strftime then returns 0.
std::string asctime_text(std::string_view datefmt) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  localtime_r(&ts.tv_sec, &local);
  char buf[128];
  if (datefmt.empty()) {
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(buf + n, sizeof buf - n, ",%03ld", ts.tv_nsec / 1000000);
    return buf;
  }
  std::string fmt(datefmt);
  std::size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &local);
  return std::string(buf, n);
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::DEBUG:
      return "DEBUG";
    case Level::INFO:
      return "INFO";
    case Level::WARNING:
      return "WARNING";
    case Level::ERROR:
      return "ERROR";
    case Level::CRITICAL:
      return "CRITICAL";
  }
  return "Level";
}

std::optional<Level> parse_level(std::string_view name) {
  for (Level l : {Level::DEBUG, Level::INFO, Level::WARNING, Level::ERROR, Level::CRITICAL}) {
    if (name == level_name(l)) return l;
  }
  return std::nullopt;
}

// Expands "%%" to '%' and "%(key)X" to the field, skipping the letter X whatever it is;
// "%(levelname)s:%(name)s" at WARNING with logger "" gives "WARNING:root". An unknown key, or a
// ')' with no letter after it, is copied unchanged.
std::string format_record(std::string_view format, std::string_view datefmt, Level level,
                          std::string_view logger, std::string_view message,
                          std::string_view file_name) {
  std::string out;
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    if (c == '%' && i + 1 < format.size() && format[i + 1] == '(') {
      auto close = format.find(')', i + 2);
      if (close != std::string_view::npos && close + 1 < format.size()) {
        std::string_view key = format.substr(i + 2, close - i - 2);
        if (key == "asctime") {
          out += asctime_text(datefmt);
        } else if (key == "filename") {
          out += base_name(file_name);
        } else if (key == "pathname") {
          out += file_name;
        } else if (key == "process") {
          out += std::to_string(::getpid());
        } else if (key == "levelname") {
          out += level_name(level);
        } else if (key == "levelno") {
          out += std::to_string(static_cast<int>(level));
        } else if (key == "name") {
          out += logger.empty() ? std::string_view("root") : logger;
        } else if (key == "message") {
          out += message;
        } else {
          out += format.substr(i, close + 2 - i);
        }
        i = close + 2;  // skip the conversion letter
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// An existing destination returns false before the level is parsed; a bad level or a failing file
// open throws before anything is added, and the new destination has no threshold of its own.
bool configure(const Config& config) {
  Facility& f = facility();
  std::lock_guard guard(f.lock);
  if (!f.destinations.empty()) return false;
  auto level = parse_level(config.level);
  if (!level) throw core::ValueError("Unknown level: '" + config.level + "'");
  f.destinations.push_back(
      make_destination(config.sink, std::nullopt, config.format, config.datefmt));
  f.root_threshold = static_cast<int>(*level);
  return true;
}

void add_destination(Sink sink, std::optional<Level> threshold, std::string format,
                     std::string datefmt) {
  Facility& f = facility();
  // Built before taking the lock, so opening a file does not hold up other loggers, and a failure
  // adds nothing.
  auto d = make_destination(std::move(sink), threshold, std::move(format), std::move(datefmt));
  std::lock_guard guard(f.lock);
  f.destinations.push_back(std::move(d));
}

void disable_all() { facility().off.store(true); }
bool disabled() { return facility().off.load(); }

bool configured() {
  Facility& f = facility();
  std::lock_guard guard(f.lock);
  return !f.destinations.empty();
}

Logger& get_logger(const std::string& name) {
  Facility& f = facility();
  std::lock_guard guard(f.lock);
  // operator[] inserts an empty slot for a new name; loggers are never erased, so the returned
  // reference stays valid.
  auto& slot = f.loggers[name];
  if (!slot) slot = std::make_unique<Logger>(name);
  return *slot;
}

void silence_existing_loggers() {
  Facility& f = facility();
  std::lock_guard guard(f.lock);
  // 51 is above every level, so nothing passes these loggers; loggers made later still start with
  // threshold 0.
  for (auto& [name, logger] : f.loggers) logger->threshold_ = static_cast<int>(Level::CRITICAL) + 1;
}

void Logger::set_threshold(std::optional<int> level) {
  std::lock_guard guard(facility().lock);
  // nullopt is stored as 0, the value meaning "none of its own", so set_threshold(0) also falls
  // back to the root.
  threshold_ = level.value_or(0);
}

std::optional<int> Logger::threshold() const {
  std::lock_guard guard(facility().lock);
  if (threshold_ == 0) return std::nullopt;
  return threshold_;
}

// Rethrows to learn the dynamic type; core::PyError is caught first so its kind() wins, and failed
// demangling falls back to the mangled typeid name.
std::string error_kind(std::exception_ptr error) {
  if (!error) return "None";
  try {
    std::rethrow_exception(error);
  } catch (const core::PyError& e) {
    return e.kind();
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name != nullptr ? name : typeid(e).name();
    std::free(name);
    return out;
  } catch (const core::ExitRequest&) {
    return "SystemExit";
  } catch (const core::KeyboardInterrupt&) {
    return "KeyboardInterrupt";
  } catch (...) {
    return "Exception";
  }
}

// e.what() for standard exceptions, the exit code for exit requests, and "" for anything else.
std::string error_text(std::exception_ptr error) {
  if (!error) return "None";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const core::ExitRequest& e) {
    return std::to_string(e.code);
  } catch (const core::ToolExit& e) {
    return std::to_string(e.code);
  } catch (...) {
    return "";
  }
}

namespace {
// No destination at all: the last-resort writer shows warnings and above.
bool last_resort_writes(Level level) { return level >= Level::WARNING; }
bool destination_takes(const Destination& d, Level level) {
  return !d.threshold || level >= *d.threshold;
}

// Whether a record of this level from a logger with that threshold of its own
// is written anywhere; with targets, the destinations to offer it to.
bool admits(const int& own_threshold, Level level,
            std::vector<std::shared_ptr<Destination>>* targets) {
  Facility& f = facility();
  if (f.off.load()) return false;
  std::lock_guard guard(f.lock);
  // Reading `own_threshold` here, under the lock that guards threshold_, is why it is passed by
  // reference; 0 defers to the root, so root 30 drops INFO 20.
  int threshold = own_threshold != 0 ? own_threshold : f.root_threshold;
  if (static_cast<int>(level) < threshold) return false;
  // A snapshot of shared pointers, so the caller writes without the facility lock and later
  // additions do not affect this record.
  if (targets != nullptr) *targets = f.destinations;
  if (f.destinations.empty()) return last_resort_writes(level);
  for (const auto& d : f.destinations) {
    if (destination_takes(*d, level)) return true;
  }
  return false;
}
}  // namespace

bool Logger::writes(Level level) const { return admits(threshold_, level, nullptr); }

void Logger::log(Level level, std::string_view message, std::exception_ptr error,
                 std::source_location where) const {
  std::vector<std::shared_ptr<Destination>> targets;
  if (!admits(threshold_, level, &targets)) return;
  std::string text(message);
  // The error follows on a second line as "Kind: text".
  if (error) text += "\n" + error_kind(error) + ": " + error_text(error);
  if (targets.empty()) {
    // The last-resort write skips format_record: just the text and a newline.
    Destination::write_fd(2, text + "\n");
    return;
  }
  try {
    for (auto& d : targets) {
      if (!destination_takes(*d, level)) continue;
      // Each destination formats with its own format and date format, so one record can look
      // different per destination.
      d->write(format_record(d->format, d->datefmt, level, name_, text, where.file_name()) + "\n");
    }
  } catch (...) {
    // writing a record never fails the caller
  }
}

}  // namespace orvellan::log
