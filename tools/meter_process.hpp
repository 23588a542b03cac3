// Child processes of the meters: a program looked up on PATH, started with
// an argument vector (never a shell), its standard output read to the end
// before the wait. Standard input is the process's own, standard error too
// unless it is captured.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvellan::tools::meter {

struct ChildOutput {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out;  // everything the child wrote on its standard output
  std::string err;  // its standard error, when captured
};

// Where the child's standard error goes: the process's own, or into
// ChildOutput::err (for a child whose messages are shown later, or never).
enum class ChildErrors { Inherit, Capture };

// Runs argv[0] (found on PATH) with the other words as its arguments and
// waits for it without a time limit. The child starts with the default
// handling of SIGINT, SIGTERM and SIGPIPE and no blocked signals, whatever
// the calling thread blocks. FileNotFoundError when the program is not
// found, OSError when it cannot be started.
ChildOutput run_child(const std::vector<std::string>& argv,
                      ChildErrors errors = ChildErrors::Inherit);

// The pieces of run_child, for other ways of starting a child.
struct DescriptorMove {
  int from;
  int to;
};
// Starts argv[0] (found on PATH) with the descriptors moved into place, the
// default handling of SIGINT, SIGTERM and SIGPIPE and no blocked signals.
// FileNotFoundError when the program is not found, OSError otherwise.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<DescriptorMove>& moves);
// Waits for the child: its exit status, 128 + signal number when killed.
int wait_status(pid_t pid);
// A child's standard output pipe, and its standard error pipe when captured
// (err[0] < 0 otherwise); every end still open is closed on destruction.
struct OutputPipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  explicit OutputPipes(ChildErrors errors);
  ~OutputPipes();
  OutputPipes(const OutputPipes&) = delete;
  OutputPipes& operator=(const OutputPipes&) = delete;
  // Once the child holds its ends.
  void close_child_ends();
  // Reads both pipes to their ends (status left at -1).
  ChildOutput read_to_end();

 private:
  void close_all();
};

// Writes a captured standard error to the process's own (file descriptor 2),
// where the child would have written it.
void write_own_stderr(const std::string& text);

// The program name of argv as the user would type it, for messages.
std::string describe(const std::vector<std::string>& argv);

}  // namespace orvellan::tools::meter
