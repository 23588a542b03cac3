// Child processes of the meters: a program looked up on PATH, started with
// an argument vector (never a shell), its standard output read to the end
// before the wait. Standard input is the process's own, standard error too
// unless it is captured.
#pragma once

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

// Writes a captured standard error to the process's own (file descriptor 2),
// where the child would have written it.
void write_own_stderr(const std::string& text);

// The program name of argv as the user would type it, for messages.
std::string describe(const std::vector<std::string>& argv);

}  // namespace orvellan::tools::meter
