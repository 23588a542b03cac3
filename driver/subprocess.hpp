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

// Runs argv[0] found on PATH with standard output captured; standard error is
// the process's own, or discarded. Waits without a time limit. Throws
// core::FileNotFoundError / core::OSError when the program cannot be started.
ChildResult run_capture(const std::vector<std::string>& argv, bool discard_stderr);

}  // namespace orvellan::driver
