// The small set of logging calls the tools use, and the set-up of the
// diagnostic log that the command performs once at start-up.
//
// In the command's process setup_diagnostic_log() runs first, so it decides
// for the whole process: ZADIROVE unset means nothing is logged anywhere,
// ZADIROVE=LEVEL means every record at LEVEL or above goes to standard error
// as "2026-01-02 10:11:12 file.cpp 4711 INFO text".
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "log/logging.hpp"

namespace orvellan::log {

// Text printed (on standard output) when ZADIROVE names no level; the
// process then ends with status 69.
inline constexpr const char* kBadLevelMessage =
    "Error configuring logger. Likely ZADIROVE not 'DEBUG, INFO, WARNING, ERROR, CRITICAL, "
    "NONE'. Exiting.";
inline constexpr int kBadLevelExit = 69;

// The command's set-up, run once before any command-line word is looked at:
// unset ZADIROVE throws the off switch; a level name configures standard
// error in the system's record format; "NONE" switches logging off as well;
// any other text prints kBadLevelMessage and throws core::ExitRequest{69}.
void setup_diagnostic_log();
// The run-report log's own logger, named "log".
Logger& run_logger();

// What a tool does when it is loaded: a configuration request with the level
// of ZADIROVE in capitals (ERROR when unset) on standard error in the default
// format. Call it at the top of a tool's run; in the command's process it
// changes nothing. A rejected level name throws core::ValueError.
void load_logme();

// Configures file logging (a no-op once the root has a destination, which is
// always the case after load_logme) and adds a console destination with
// threshold INFO (verbose) or ERROR on the caller's error stream `console`:
// the process's standard error when that is std::cerr or none is given, else
// (a tool captured in the command's process) a stream of the destination's
// own, so the records do not reach the console a second time. Repeated calls
// with the same threshold add no duplicate destination.
void logme(bool verbose = false, const std::optional<std::string>& logfile = std::nullopt,
           const std::ostream* console = nullptr);

// Writes text and a line end to the process's standard error.
void eprint(std::string_view text);

// Inside a catch block: writes two INFO records through the root logger,
// "EXCEPTION in (FILE, line N \"\"): TEXT" and "Traceback:\n...", about the
// error being handled: FILE and N are where a core::PyError was raised, for
// other errors `where`, the handler's position (the default argument
// captures the caller's). No source text is read, so the quotes stay empty.
void printException(std::source_location where = std::source_location::current());
void printException(std::exception_ptr error,
                    std::source_location where = std::source_location::current());

// The tools' banner: 100 "#" and a title line of 50 blanks + title.
std::string banner_line();
std::string banner_title(std::string_view title);
// Logs the three banner records (line, title line, line) at INFO.
void log_banner(const Logger& logger, std::string_view title,
                std::source_location where = std::source_location::current());

// The first word of the process's own argument vector (the host program's
// name when a tool runs in-process).
std::string program_name();

}  // namespace orvellan::log
