// Child processes of the front end: argument vectors through posix_spawnp,
// never a shell.
#pragma once

#include <string>
#include <vector>

namespace orvellan::driver {

struct ChildResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;  // captured standard output
};

// A started child whose standard output is read by finish_capture.
struct CapturingChild {
  int pid = -1;
  int out_fd = -1;  // read end of its standard output
};

// Starts argv[0] found on PATH with standard output going to a pipe;
// standard error is the process's own, or discarded. Throws
// core::FileNotFoundError / core::OSError when the program cannot be started.
CapturingChild start_capture(const std::vector<std::string>& argv, bool discard_stderr);
// Reads the child's output to its end and waits for it, without a time limit.
ChildResult finish_capture(CapturingChild child);
// Both: start_capture, then finish_capture.
ChildResult run_capture(const std::vector<std::string>& argv, bool discard_stderr);

}  // namespace orvellan::driver
