// The tool runner: runs a tool of this program as though it were a child
// process. Popen cuts a tool command line into words, finds the tool named by
// the first word and starts its run on a thread of its own; the
// Process it returns waits for it (communicate), checks on it (poll) and
// marks it terminated or killed.
//
// Output is captured without touching the process's file descriptors: every
// job writes into its own locked buffers through its ToolIO, so the console,
// the spinner and other jobs (a job started from inside a job, as the rigor
// search does) never see or swallow each other's text. The job's state is
// shared between the Process handle and its thread, so either may go first.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvellan::quandrivel::virtualos {

// The output destination callers pass; the runner always captures.
inline constexpr int PIPE = 1;
// Name of the folder under the working directory that once held loadable
// tool code. Tools are only ever taken from the program's own table, never
// from the current directory; the name stays for callers that print it.
inline constexpr const char* BACKEND = "quandrivel";

// poll()'s answer for a killed job.
inline constexpr int KILLED_STATUS = -9;

// The words of a tool command line: cut at every blank outside a pair of
// double quotes (two blanks give an empty word between them), then leading
// and trailing double quotes removed from each word. A quote without a
// partner pairs with nothing and protects no blank. Nothing else is undone.
std::vector<std::string> split_command(std::string_view cmd);

// Accepted for callers written against a process launcher. The runner looks
// at none of them: no shell is ever involved and output is always captured.
struct PopenOptions {
  bool shell = false;
  bool universal_newlines = false;
  int stdout_dest = PIPE;
  std::ostream* stderr_dest = nullptr;
};

struct JobState;

// One job. Copies share the job.
class Process {
 public:
  explicit Process(std::shared_ptr<JobState> state);

  // Waits for the tool (0.5 s steps) and returns a list of one text: the
  // captured standard output, or "killed" when the job is killed while being
  // waited for. After terminate it stops waiting and gives the text so far.
  // On the main thread a pending Ctrl-C ends the wait (core::check_interrupt)
  // and leaves the job running.
  std::vector<std::string> communicate();
  // -9 once killed, 0 once the tool has ended or the job is terminated,
  // nothing while the tool runs.
  std::optional<int> poll();
  // Mark the job; neither stops the tool's thread, which runs on until its
  // run returns. Each writes a note into the job's own error buffer.
  void terminate();
  void kill();

  // The tool's own exit status once its run has ended (ToolExit's code, run's
  // return value, -1 for an error that escaped it); nothing while it runs.
  std::optional<int> exit_status() const;
  // True while the tool's thread has not finished.
  bool running() const;
  // A descriptor that turns readable when the tool has ended or the job is
  // terminated or killed (poll()'s answer is then ready); -1 when none could
  // be made. Valid while a handle of the job exists.
  int ended_fd() const;
  // What the tool has written to its error stream so far (never part of the
  // job's result; for diagnostics and tests).
  std::string captured_stderr() const;
  // The words after the tool name, as the tool received them.
  const std::vector<std::string>& args() const;
  const std::string& tool_name() const;

 private:
  std::shared_ptr<JobState> state_;
};

// Starts the tool named by the text after the last "/" of the first word of
// cmd, with the remaining words, and returns once its thread has started.
// A name that no tool of the program has throws ModuleNotFoundError before
// anything starts.
Process Popen(std::string_view cmd, const PopenOptions& options = {});
// The same with the command line already cut into words: the words reach the
// tool as they are, so a word holding a blank or a quote stays one word.
Process Popen(std::vector<std::string> words, const PopenOptions& options = {});

// Number of tool threads still running in the process. The command leaves
// with _exit (after flushing), so a tool still running never holds it; any
// other program joins its tool threads when its static objects go (a tool
// that has not ended within a minute is left behind).
int running_tool_threads();

}  // namespace orvellan::quandrivel::virtualos
