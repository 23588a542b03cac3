// The diagnostic logging facility: named loggers writing records to the
// destinations of one process-wide root, switched by ZADIROVE.
//
// Behaviour the rest of the program relies on:
//  - the first configuration request that finds the root without a
//    destination takes effect; every later one changes nothing (its level
//    name is not even checked);
//  - destinations can be added at any time and are never removed;
//  - a process-wide off switch silences every logger for good;
//  - each record is written whole under its destination's lock, so records
//    of the main thread and of tool threads never interleave within a line.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>

namespace orvellan::log {

enum class Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG" ... "CRITICAL".
const char* level_name(Level level);
// The level named exactly (capitals only); nullopt for anything else.
std::optional<Level> parse_level(std::string_view name);

// The record format of the system and its date format.
inline constexpr const char* kRecordFormat =
    "%(asctime)s %(filename)s %(process)d %(levelname)s %(message)s";
inline constexpr const char* kDateFormat = "%Y-%m-%d %H:%M:%S";

// Where a destination writes.
struct Sink {
  enum class Kind { ProcessStderr, Stream, File };
  Kind kind = Kind::ProcessStderr;
  std::shared_ptr<std::ostream> stream;  // Kind::Stream
  std::string path;                      // Kind::File, opened for appending
  static Sink process_stderr() { return {}; }
  static Sink to_stream(std::shared_ptr<std::ostream> s) {
    return {Kind::Stream, std::move(s), {}};
  }
  static Sink to_file(std::string p) { return {Kind::File, nullptr, std::move(p)}; }
};

// One configuration request: threshold (a level name), one destination and
// its record format. An empty format selects the facility's default,
// "LEVEL:logger:message".
struct Config {
  std::string level;
  Sink sink;
  std::string format;
  std::string datefmt;
};

// Makes a configuration request. Returns true when it took effect (the root
// had no destination). Only then is the level name checked: a rejected name
// throws core::ValueError and leaves the root unconfigured.
bool configure(const Config& config);

// Adds one more destination to the root with its own threshold; an empty
// format selects the default format.
void add_destination(Sink sink, std::optional<Level> threshold, std::string format = {},
                     std::string datefmt = {});

// Throws the process-wide off switch; no record is written afterwards.
void disable_all();
bool disabled();

// True when the root has at least one destination.
bool configured();

class Logger;
// The logger of that name, created on first use; the reference stays valid.
// get_logger("") is the root logger.
Logger& get_logger(const std::string& name);
// Gives every logger that exists now a threshold above CRITICAL.
void silence_existing_loggers();

// A named logger.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // A threshold of the logger's own (nullopt: the root's threshold applies).
  void set_threshold(std::optional<int> level);
  std::optional<int> threshold() const;

  // Whether a record of that level would be written now.
  bool writes(Level level) const;
  // Writes one record; `error`, when set, follows on further lines.
  void log(Level level, std::string_view message, std::exception_ptr error = nullptr,
           std::source_location where = std::source_location::current()) const;
  void debug(std::string_view message,
             std::source_location where = std::source_location::current()) const {
    log(Level::DEBUG, message, nullptr, where);
  }
  void info(std::string_view message,
            std::source_location where = std::source_location::current()) const {
    log(Level::INFO, message, nullptr, where);
  }
  void warning(std::string_view message,
               std::source_location where = std::source_location::current()) const {
    log(Level::WARNING, message, nullptr, where);
  }
  void error(std::string_view message,
             std::source_location where = std::source_location::current()) const {
    log(Level::ERROR, message, nullptr, where);
  }
  void critical(std::string_view message,
                std::source_location where = std::source_location::current()) const {
    log(Level::CRITICAL, message, nullptr, where);
  }

 private:
  friend void silence_existing_loggers();
  std::string name_;
  mutable int threshold_ = 0;  // 0: none of its own (guarded by the facility lock)
};

// Kind name and text of an error: a core::PyError gives its Python kind name,
// other std::exception types their demangled C++ name.
std::string error_kind(std::exception_ptr error);
std::string error_text(std::exception_ptr error);

// Expands a record format for one record (exposed for tests).
std::string format_record(std::string_view format, std::string_view datefmt, Level level,
                          std::string_view logger, std::string_view message,
                          std::string_view file_name);

}  // namespace orvellan::log
