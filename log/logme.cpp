/*
 * Sets up the process's diagnostic logging from the ZADIROVE environment variable and provides the
 * few logging helpers the tools call. setup_diagnostic_log switches everything off when the
 * variable is unset or "NONE"; otherwise it passes the level to configure and turns a rejected
 * name into an exit request. load_logme and logme issue further configure calls, and logme adds
 * console destinations, guarded by a process-wide set of thresholds. printException turns the
 * exception being handled into two INFO records on the root logger.
 */
#include "log/logme.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>

#include "core/errors.hpp"

namespace orvellan::log {
namespace {

// Keeps unset apart from empty: an empty variable gives an empty string, not nullopt, so
// setup_diagnostic_log hands it to configure rather than switching logging off.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Logger& run_logger() { return get_logger("log"); }

void setup_diagnostic_log() {
  auto level = env("ZADIROVE");
  if (!level || *level == "NONE") {
    // The run logger is obtained first, so it already exists when existing loggers are silenced.
    run_logger();
    disable_all();
    silence_existing_loggers();
    return;
  }
  // The flag moves the output and the throw out of the catch block, so the ExitRequest is not
  // raised while the ValueError is still being handled.
  bool rejected = false;
  try {
    configure({*level, Sink::process_stderr(), kRecordFormat, kDateFormat});
  } catch (const core::ValueError&) {
    rejected = true;
  }
  if (rejected) {
    std::cout << kBadLevelMessage << std::endl;
    throw core::ExitRequest{kBadLevelExit};
  }
  run_logger();
}

void load_logme() {
  auto level = env("ZADIROVE");
  std::string name = level.value_or("ERROR");
  // Upper-cases through unsigned char, because std::toupper on a negative char is undefined; for
  // example "debug" becomes "DEBUG".
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  configure({name, Sink::process_stderr(), {}, {}});
  get_logger("logme");
}

void logme(bool verbose, const std::optional<std::string>& logfile, const std::ostream* console) {
  configure({"DEBUG", logfile ? Sink::to_file(*logfile) : Sink::process_stderr(), kRecordFormat,
             kDateFormat});
  // One console destination per threshold: a tool that calls logme on every
  // run would otherwise repeat each record once more per run.
  static std::mutex lock;
  // Thresholds that already have a console destination; insert's second member is false on a
  // repeat, which ends the call before anything is added.
  static std::set<Level> added;
  Level threshold = verbose ? Level::INFO : Level::ERROR;
  std::lock_guard guard(lock);
  if (!added.insert(threshold).second) return;
  // A null console and std::cerr both mean the process's standard error; any other stream gets a
  // private ostringstream that nothing prints.
  const bool process_console = console == nullptr || console == &std::cerr;
  add_destination(process_console ? Sink::process_stderr()
                                  : Sink::to_stream(std::make_shared<std::ostringstream>()),
                  threshold);
}

void eprint(std::string_view text) {
  std::string line(text);
  line += '\n';
  // Flushing C stdout first lets text already printed appear before this line when both reach the
  // same terminal.
  std::fflush(stdout);
  std::cerr << line << std::flush;
}

void printException(std::source_location where) { printException(std::current_exception(), where); }

void printException(std::exception_ptr error, std::source_location where) {
  // std::current_exception is null outside a handler, so calling this there does nothing.
  if (!error) return;  // only meaningful inside a handler
  if (disabled()) return;
  // The place where the error was raised when it carries one, else the
  // handler's. The source text is not at hand in an installed program (and
  // the build tree is never read), so the quoted line is empty.
  try {
    // Rethrowing is the only way to test the exception's type: a PyError supplies its own raise
    // position, and anything else keeps the handler's.
    std::rethrow_exception(error);
  } catch (const core::PyError& e) {
    where = e.where();
  } catch (...) {
  }
  const Logger& root = get_logger("");
  const std::string file = where.file_name();
  const std::string line = std::to_string(where.line());
  const std::string text = error_text(error);
  root.log(Level::INFO, "EXCEPTION in (" + file + ", line " + line + " \"\"): " + text, nullptr,
           where);
  root.log(Level::INFO,
           "Traceback:\n  File \"" + file + "\", line " + line + ", in " + where.function_name() +
               "\n" + error_kind(error) + ": " + text,
           nullptr, where);
}

// Both banner pieces have fixed widths: 100 '#' characters, and 50 spaces before the title.
std::string banner_line() { return std::string(100, '#'); }

std::string banner_title(std::string_view title) {
  return std::string(50, ' ') + std::string(title);
}

void log_banner(const Logger& logger, std::string_view title, std::source_location where) {
  logger.log(Level::INFO, banner_line(), nullptr, where);
  logger.log(Level::INFO, banner_title(title), nullptr, where);
  logger.log(Level::INFO, banner_line(), nullptr, where);
}

std::string program_name() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  // The file holds the argument words separated by NUL bytes, so reading up to the first NUL gives
  // argv[0]; if the file cannot be opened, the result is empty.
  if (in) std::getline(in, first, '\0');
  return first;
}

}  // namespace orvellan::log
