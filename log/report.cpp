/*
 * Keeps one process-wide run report: a document with the command words, session values and
 * messages, a parallel list of the exception attached to each message, the JSON destination and
 * the verbosity. note, warning, error and critical each append a message, log it and bump a
 * session counter. set_json_out checks a file destination at once by writing a placeholder. One
 * piece of held work runs before any later message and before closing. reporter_main wraps a
 * tool's run, and close_run prints the messages section and writes the JSON report.
 */
#include "log/report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/pytext.hpp"
#include "log/logging.hpp"
#include "log/logme.hpp"

namespace orvellan::log {
namespace {

using core::Dict;
using core::List;
using core::Value;

// errors[i] is the exception of messages[i], or nullptr when there is none; json_output starts as
// "" (no destination), while nullopt means disabled, and verbosity starts at 1.
struct RunReport {
  Value document;
  std::vector<std::exception_ptr> errors;  // one per message, parallel to "messages"
  std::optional<std::string> json_output = std::string();
  int verbosity = 1;
};

Value initial_document() {
  return Value::dict({
      {"command", List{}},
      {"session",
       Value::dict({{"warnings", 0}, {"errors", 0}, {"notes", 0}, {"messages", List{}}})},
      {"messages", List{}},
  });
}

// The renderer's hooks (see set_messages_printer).
std::function<void()>& messages_printer() {
  // Empty until the renderer installs one, so every caller tests it before calling.
  static std::function<void()> printer;
  return printer;
}

std::function<void(int)>& verbosity_listener() {
  static std::function<void(int)> listener;
  return listener;
}

RunReport& state() {
  // The report is allocated once and never destroyed, so it stays usable during static destruction
  // at exit.
  static RunReport* r = new RunReport{initial_document(), {}, std::string(), 1};
  return *r;
}

struct HeldWork {
  // The mutex is recursive so the work may add messages itself: add_message calls
  // release_held_work on the same thread, which re-locks and finds no work left.
  std::recursive_mutex doing;  // held while the work runs: its own messages pass
  std::function<void()> work;
  // Lets callers skip locking when nothing is held; it stays true until the work has finished
  // running.
  std::atomic<bool> pending{false};
};

HeldWork& held() {
  static HeldWork* h = new HeldWork;
  return *h;
}

bool zadirove_set() {
  const char* v = std::getenv("ZADIROVE");
  // An empty value counts as unset here.
  return v != nullptr && *v != '\0';
}

// The message calls' shared steps.
void record(const char* mtype, Level level, int code, std::string_view msg, std::exception_ptr exc,
            const char* counter, std::source_location where) {
  // The message is appended before it is logged. The exception is passed to the log only when
  // ZADIROVE is set and non-empty. CRITICAL also sets exit_code, so the last critical's code is
  // the one pending. The counter is created on first use: two warnings leave session.warnings at
  // 2. session.messages receives only the text.
  add_message(mtype, msg, code, exc);
  run_logger().log(level, msg, zadirove_set() ? exc : nullptr, where);
  Dict& s = get_session();
  if (std::strcmp(mtype, "CRITICAL") == 0) s.set("exit_code", code);
  Value* count = s.find(counter);
  s.set(counter, (count ? count->as_int() : 0) + 1);
  s["messages"].as_list().emplace_back(msg);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Writes to a standard descriptor after flushing the C++ stream in front of
// it, so the closing reaches the real console whatever a stream holds.
void write_fd(int fd, const std::string& text) {
  std::cout.flush();
  std::cerr.flush();
  // fflush(nullptr) flushes every C output stream as well, so nothing buffered appears after the
  // direct write.
  std::fflush(nullptr);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // write may take only part of the buffer, so the loop advances by n and retries on EINTR; any
    // other failure becomes an OSError carrying errno's text.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::OSError(std::string("[Errno ") + std::to_string(errno) + "] " +
                          std::strerror(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

core::OSError os_error(int err, const std::string& name) {
  std::string text =
      "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + name + "'";
  // Picks the subclass from errno: EACCES or EPERM gives PermissionError and ENOENT gives
  // FileNotFoundError, for example "[Errno 2] No such file or directory: 'out.json'".
  if (err == EACCES || err == EPERM) return core::PermissionError(text);
  if (err == ENOENT) return core::FileNotFoundError(text);
  return core::OSError(text);
}

// Writes text to the file, emptying it first. Opening failures give the
// operating-system error of the opening.
void write_file(const std::string& name, const std::string& text) {
  std::FILE* f = std::fopen(name.c_str(), "w");
  if (f == nullptr) throw os_error(errno, name);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is saved right after fwrite because fclose may change it; a close failure counts only if
  // the write succeeded, so the first error is the one reported.
  int werr = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    werr = errno;
  }
  if (!ok) throw os_error(werr, name);
}

}  // namespace

Value& report_output() { return state().document; }

void reset_report_output() {
  RunReport& r = state();
  r.document = initial_document();
  r.errors.clear();
  r.json_output = std::string();
  r.verbosity = 1;
  if (verbosity_listener()) verbosity_listener()(1);
}

void command(const std::vector<std::string>& args) {
  List& words = report_output()["command"].as_list();
  for (const auto& a : args) words.emplace_back(a);
}

Dict& get_session() { return report_output()["session"].as_dict(); }

const List& get_command() { return report_output()["command"].as_list(); }

void session(const std::string& key, Value value, std::source_location where) {
  // Strings lose their trailing white space before the log text is formed, so the stored and the
  // logged value agree.
  if (value.is_str()) value = Value(std::string(core::py_rstrip(value.as_str())));
  std::string text = core::py_str(value);
  Dict& s = get_session();
  const Value* old = s.find(key);
  // Only a dict recorded over an existing truthy value is merged; a dict over a missing or empty
  // value, and any non-dict, replaces the old value outright.
  if (value.is_dict() && old != nullptr && old->truthy()) {
    Value merged = deep_merge(*old, value);
    s.set(key, std::move(merged));
  } else {
    s.set(key, std::move(value));
  }
  run_logger().log(Level::DEBUG, "session info - " + key + ": " + text, nullptr, where);
}

// The int parameter is ignored, and nothing is written to the document.
void report(std::string_view msg, int, std::source_location where) {
  run_logger().log(Level::DEBUG, msg, nullptr, where);
}

void note(std::string_view msg, std::exception_ptr exc, std::source_location where) {
  record("NOTE", Level::DEBUG, 0, msg, exc, "notes", where);
}

void warning(std::string_view msg, std::exception_ptr exc, std::source_location where) {
  record("WARNING", Level::WARNING, 0, msg, exc, "warnings", where);
}

void error(std::string_view msg, std::exception_ptr exc, std::source_location where) {
  record("ERROR", Level::ERROR, 0, msg, exc, "errors", where);
}

void critical(int level, std::string_view msg, std::exception_ptr exc, std::source_location where) {
  // Criticals share the "errors" counter with error().
  record("CRITICAL", Level::CRITICAL, level, msg, exc, "errors", where);
}

Value get_session_value(const std::string& key) {
  const Value* v = get_session().find(key);
  // A missing key gives a default-constructed Value, which the header calls None.
  return v ? *v : Value();
}

std::optional<std::int64_t> get_critical_exit_code() {
  const Value* v = get_session().find("exit_code");
  // A stored None counts as no pending code.
  if (v == nullptr || v->is_none()) return std::nullopt;
  return v->as_int();
}

void set_exit_code(int level) { get_session().set("exit_code", level); }

Value deep_merge(const Value& x, const Value& y) {
  if (x.is_dict() && y.is_dict()) {
    Dict out;
    const Dict& a = x.as_dict();
    const Dict& b = y.as_dict();
    // Keys present in both maps come first, merged recursively, then x-only keys, then y-only
    // keys: x={a:[1],b:2} and y={c:3,a:[4]} give {a:[1,4], b:2, c:3}.
    for (const auto& [k, v] : a) {
      if (const Value* w = b.find(k)) out.set(k, deep_merge(v, *w));
    }
    for (const auto& [k, v] : a) {
      if (!b.contains(k)) out.set(k, v);
    }
    for (const auto& [k, v] : b) {
      if (!a.contains(k)) out.set(k, v);
    }
    return Value(std::move(out));
  }
  if (x.is_list() && y.is_list()) {
    // Lists are joined x first, then y; any other pair of types logs an error and gives None.
    List out = x.as_list();
    out.insert(out.end(), y.as_list().begin(), y.as_list().end());
    return Value(std::move(out));
  }
  run_logger().error("merging two things.. " + std::string(x.type_name()) + " " +
                     std::string(y.type_name()));
  return Value();
}

void hold_until_messages(std::function<void()> work) {
  // Any earlier work is run first, so at most one piece is ever held.
  release_held_work();
  HeldWork& h = held();
  std::lock_guard lock(h.doing);
  h.work = std::move(work);
  h.pending.store(true, std::memory_order_release);
}

void release_held_work() {
  HeldWork& h = held();
  // The acquire pairs with the release stores, so a thread that sees pending also sees the stored
  // work.
  if (!h.pending.load(std::memory_order_acquire)) return;
  std::lock_guard lock(h.doing);
  // Inside the work, the recursive lock is re-entered and work has already been moved out, so the
  // nested call returns at once; another thread blocks on the lock until the work is done.
  if (!h.work) return;  // done meanwhile, or being done by this thread
  // Moving the work out before running it makes it run only once.
  std::function<void()> work = std::move(h.work);
  h.work = nullptr;
  struct Done {
    HeldWork& h;
    ~Done() { h.pending.store(false, std::memory_order_release); }
  } done{h};
  work();
}

void add_message(std::string_view mtype, std::string_view blurb, Value level,
                 std::exception_ptr err) {
  // Held work runs first, so its messages come before this one.
  release_held_work();
  RunReport& r = state();
  r.document["messages"].as_list().push_back(Value::dict({
      {"mtype", mtype},
      {"blurb", blurb},
      {"level", std::move(level)},
      {"err", err ? error_text(err) : std::string("None")},
  }));
  r.errors.push_back(err);
}

std::exception_ptr message_error(std::size_t index) {
  const auto& errors = state().errors;
  // An index past the end gives nullptr instead of throwing.
  return index < errors.size() ? errors[index] : nullptr;
}

Value message_state(std::size_t index) {
  // at() throws for an index past the end; err is copied only when an exception is attached, so a
  // message whose err is "None" leaves it out.
  const Value& m = report_output()["messages"].as_list().at(index);
  Dict out{{"mtype", m["mtype"]}, {"blurb", m["blurb"]}, {"level", m["level"]}};
  if (message_error(index)) out.set("err", m["err"]);
  return Value(std::move(out));
}

const std::optional<std::string>& json_output() { return state().json_output; }

void set_json_out(const std::optional<std::string>& json_filename, bool overwrite_ok) {
  RunReport& r = state();
  // Stored before checking, so each failure below that throws code 60 or above resets it to
  // nullopt.
  r.json_output = json_filename;
  run_logger().info("json filename is " + json_filename.value_or("None"));
  if (!json_filename) {
    report("json output disabled");
    return;
  }
  const std::string& name = *json_filename;
  // An empty name gives code 59, and json_output stays "", which close_run treats as no
  // destination.
  if (name.empty()) {
    critical(59, "json parameter missing required filename. Exiting.");
    throw core::ExitRequest{59};
  }
  std::string low = lower(name);
  // Compared without regard to case, so "STDOUT" selects standard output as well, and no file is
  // touched.
  if (low == "stdout" || low == "stderr") {
    report("json to be directed to " + name);
    return;
  }
  struct stat st {};
  // Only an existing regular file is protected; a directory falls through to the open, which fails
  // with code 62.
  if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !overwrite_ok) {
    critical(60, "json file " + name +
                     " exists and cannot be overwritten. Specify -y to overwrite file.");
    r.json_output = std::nullopt;
    throw core::ExitRequest{60};
  }
  // Opening with "w" truncates the file, so a problem shows up now rather than when the run
  // closes.
  std::FILE* f = std::fopen(name.c_str(), "w");
  int err = errno;
  if (f != nullptr) {
    bool ok = std::fwrite("pending\n", 1, 8, f) == 8;
    err = errno;
    if (std::fclose(f) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (ok) {
      run_logger().info("write to json_output works");
      return;
    }
  }
  // The codes are 61 for EACCES or EPERM, 62 for EISDIR, and 63 for anything else, including a
  // short write or a failed close.
  int code = 63;
  std::string message = "json file <" + name + "> cannot be written.";
  if (err == EACCES || err == EPERM) {
    code = 61;
    message = "json file <" + name + "> cannot be written, no permission.";
  } else if (err == EISDIR) {
    code = 62;
    message = "json file cannot be written, " + name + " is directory.";
  }
  std::exception_ptr exc = std::make_exception_ptr(os_error(err, name));
  // A directory gets a fixed "Is a directory" error text instead of os_error's.
  if (code == 62)
    exc = std::make_exception_ptr(core::OSError("[Errno 21] Is a directory: '" + name + "'"));
  critical(code, message, exc);
  r.json_output = std::nullopt;
  throw core::ExitRequest{code};
}

void set_messages_printer(std::function<void()> printer) {
  messages_printer() = std::move(printer);
}

void set_verbosity_listener(std::function<void(int)> listener) {
  verbosity_listener() = std::move(listener);
}

void set_how_verbose(int verbose_level) {
  state().verbosity = verbose_level;
  // The listener is told of every change, including the reset to 1.
  if (verbosity_listener()) verbosity_listener()(verbose_level);
}

int how_verbose() { return state().verbosity; }

std::string report_json() {
  core::JsonDumpOptions options;
  options.indent = 2;
  return core::json_dumps(report_output(), options);
}

std::string print_messages_standin() {
  std::string text;
  // Each message becomes one "MTYPE: blurb" line. The text plus a blank line is written straight
  // to descriptor 1 only at verbosity above 0, but it is returned either way.
  for (const auto& m : report_output()["messages"].as_list()) {
    text += m["mtype"].as_str() + ": " + m["blurb"].as_str() + "\n";
  }
  if (how_verbose() > 0) {
    write_fd(1, text + "\n");
  } else {
    report("messages section not printed at verbosity 0");
  }
  return text;
}

namespace {

// The closing of a run: end time, messages section, JSON run report.
void close_run() {
  // Held work runs before end_time is set, so its messages reach both the messages section and the
  // JSON report.
  release_held_work();
  session("end_time", core::epoch_seconds());
  if (messages_printer()) {
    messages_printer()();
  } else {
    print_messages_standin();
  }
  const auto& dest = json_output();
  // nullopt (disabled) and "" (never set) both skip the dump.
  if (!dest || dest->empty()) {
    report("skipping report dump");
    return;
  }
  run_logger().info("writing json output dump to " + *dest);
  std::string low = lower(*dest);
  // "stdout" and "stderr" in any case go to descriptor 1 or 2, after the C++ and C streams are
  // flushed.
  if (low == "stdout" || low == "stderr") {
    write_fd(low == "stdout" ? 1 : 2, report_json());
    return;
  }
  try {
    std::string text;
    try {
      text = report_json();
    } catch (...) {
      // A value with no JSON form: the file ends up empty, never stale.
      write_file(*dest, "");
      throw;
    }
    write_file(*dest, text);
  } catch (const core::PyError& e) {
    // Operating-system, type and overflow errors are reported; anything
    // else (a document nested too deeply) goes on without the text.
    bool reported = dynamic_cast<const core::OSError*>(&e) != nullptr ||
                    dynamic_cast<const core::TypeError*>(&e) != nullptr ||
                    dynamic_cast<const core::OverflowError*>(&e) != nullptr;
    // Every PyError is still rethrown, so reporter_main treats the closing as failed and returns
    // 1.
    if (reported) write_fd(1, "Error writing json output " + std::string(e.what()) + "\n");
    throw;
  }
}

void describe_failure(std::exception_ptr error) {
  try {
    // A failure while describing is dropped, so the status chosen by reporter_main stands.
    write_fd(2, error_kind(error) + ": " + error_text(error) + "\n");
  } catch (...) {
  }
}

}  // namespace

int reporter_main(const std::function<void()>& func) {
  run_logger().info("initializing reporter_main");
  enum class Ending { Return, Exit, Interrupt, Error } ending = Ending::Return;
  int exit_code = 0;
  std::exception_ptr failure;
  try {
    // The start time is set inside the try, so a failure there is caught like any failure in func.
    session("start_time", core::epoch_seconds());
    func();
  } catch (const core::ExitRequest& e) {
    ending = Ending::Exit;
    exit_code = e.code;
    // The request's code becomes both the message level and the exit status, and the exception is
    // attached, so err holds its text.
    add_message("INFO", EXITING, e.code, std::current_exception());
    run_logger().info(EXITING);
  } catch (const core::KeyboardInterrupt&) {
    ending = Ending::Interrupt;
    add_message("INFO", EXITING, 0, nullptr);
    // An interrupt carries no text: err is empty, not "None".
    report_output()["messages"].as_list().back().as_dict().set("err", "");
    run_logger().info(EXITING);
  } catch (...) {
    ending = Ending::Error;
    failure = std::current_exception();
    // Any other error gets message level 99, is logged at ERROR with the exception, and leaves
    // exit_code 99 in the session.
    add_message("INFO", ABNORMAL_EXIT, 99, failure);
    run_logger().log(Level::ERROR, "qmx exiting abnormally with uncaught exception", failure);
    get_session().set("exit_code", 99);
  }
  try {
    // Closing runs for every ending; a failure in it replaces that ending's status with 1.
    close_run();
  } catch (...) {
    describe_failure(std::current_exception());
    return 1;
  }
  switch (ending) {
    case Ending::Return:
      return 0;
    case Ending::Exit:
      // Only the low byte survives as a process status: 300 gives 44 and -1 gives 255.
      return static_cast<unsigned char>(exit_code);
    case Ending::Interrupt:
      describe_failure(std::make_exception_ptr(core::KeyboardInterrupt{}));
      return 130;
    case Ending::Error:
      describe_failure(failure);
      return 1;
  }
  // Not reached for the four endings above; it gives every path a return value.
  return 1;
}

}  // namespace orvellan::log
