// The run report: one process-wide document that records the command words,
// session values and messages of a run, the calls that record into it, the
// JSON destination, and the wrapper that closes every run.
//
// Nothing here prints while recording: recorded messages reach the user in
// the messages section printed once at exit and in the JSON run report.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace orvellan::log {

inline constexpr const char* ABNORMAL_EXIT = "abnormal exit";
inline constexpr const char* EXITING = "orvellan exiting";

// The document {"command": [], "session": {...}, "messages": []}.
core::Value& report_output();
// Replaces the document by a fresh initial one and forgets the JSON
// destination and the verbosity (a new process starts so; tests use it).
void reset_report_output();

// Appends each word to report_output.command.
void command(const std::vector<std::string>& args);
// Records one session value: text loses its trailing white space; a map
// recorded over a true value is deep-merged into it; anything else replaces.
void session(const std::string& key, core::Value value,
             std::source_location where = std::source_location::current());
// One DEBUG diagnostic record; nothing recorded.
void report(std::string_view msg, int verbose_level = 0,
            std::source_location where = std::source_location::current());

void note(std::string_view msg, std::exception_ptr exc = nullptr,
          std::source_location where = std::source_location::current());
void warning(std::string_view msg, std::exception_ptr exc = nullptr,
             std::source_location where = std::source_location::current());
void error(std::string_view msg, std::exception_ptr exc = nullptr,
           std::source_location where = std::source_location::current());
// Records a CRITICAL message and makes level the pending exit code; it does
// not end the run (the caller throws core::ExitRequest{level}).
void critical(int level, std::string_view msg, std::exception_ptr exc = nullptr,
              std::source_location where = std::source_location::current());

// The session value under key; None when absent.
core::Value get_session_value(const std::string& key);
// session.exit_code, or nullopt when no code is pending.
std::optional<std::int64_t> get_critical_exit_code();
// Sets session.exit_code; no message, no counter.
void set_exit_code(int level);
const core::List& get_command();
core::Dict& get_session();

// Merge of two maps (keys of both merged, then x's own, then y's own, copied)
// or concatenation of two lists; None with an ERROR record otherwise.
core::Value deep_merge(const core::Value& x, const core::Value& y);

// Work that can add the run's first messages but need not hold up the run
// (a start-up probe still running): it is done before the next message is
// added and before the run closes, so the messages keep their order. One
// piece of work is held at a time; holding another does the first one now.
void hold_until_messages(std::function<void()> work);
// Does the held work now, if any. Safe from any thread and from inside the
// work itself; other threads wait until it is done.
void release_held_work();

// Builds a message {mtype, blurb, level, err} and appends it to
// report_output.messages; err is the error's text form or "None". Held work
// is done first.
void add_message(std::string_view mtype, std::string_view blurb, core::Value level,
                 std::exception_ptr err = nullptr);
// The error attached to message i (nullptr when none).
std::exception_ptr message_error(std::size_t index);
// The saved-state form of message i: err only when an error is attached.
core::Value message_state(std::size_t index);

// The JSON destination: nullopt = disabled, "" = none (initial), "stdout",
// "stderr" (any case) or a file name.
const std::optional<std::string>& json_output();
// Chooses the destination; a file is checked at once by writing "pending\n"
// into it. Unusable destinations record a CRITICAL message and throw
// core::ExitRequest with codes 59 to 63.
void set_json_out(const std::optional<std::string>& json_filename, bool overwrite_ok = false);
// The renderer's verbosity for every section, the messages section included.
void set_how_verbose(int verbose_level);
int how_verbose();

// The JSON run report text: json.dumps(report_output, indent=2).
std::string report_json();

// Runs func inside the run wrapper and returns the process exit status:
// start time, the run, the exit message, end time, messages section, JSON
// run report. An exit request c gives c modulo 256; an interrupt 130 (the
// SIGINT status); any other error or a failed closing 1, with the error's
// description on standard error.
int reporter_main(const std::function<void()>& func);

// Until the report renderer exists: prints every recorded message, one per
// line as "MTYPE: text", when the verbosity is above 0, and returns the text.
std::string print_messages_standin();

// The report renderer sits above this layer and hooks itself in: the
// printer of the messages section that closes every run (in place of the
// stand-in) and a listener told of every verbosity change.
void set_messages_printer(std::function<void()> printer);
void set_verbosity_listener(std::function<void(int)> listener);

}  // namespace orvellan::log
