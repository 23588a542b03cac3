// Child processes of the front end: argument vectors through posix_spawnp,
// never a shell.
#pragma once

#include <functional>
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
// Why a child could not be started: the error number, and whether it was the
// pipe's (else the spawn's).
struct StartFailure {
  int error = 0;
  bool of_pipe = false;
  explicit operator bool() const { return error != 0; }
};
// The same start without allocating or throwing, so that it can run before
// the C++ runtime is set up: argv ends with a null pointer. On a failure
// `child` is left as it was.
StartFailure spawn_capture(char* const argv[], bool discard_stderr, CapturingChild& child);
// The error start_capture throws for that failure.
[[noreturn]] void throw_start_failure(const StartFailure& failure, const std::string& program);
// Reads the child's output to its end and waits for it, without a time limit.
// `arrived`, when given, is called with the output so far each time more of
// it has come, while the child may still be running.
ChildResult finish_capture(CapturingChild child,
                           const std::function<void(const std::string&)>& arrived = nullptr);
// Both: start_capture, then finish_capture.
ChildResult run_capture(const std::vector<std::string>& argv, bool discard_stderr);

}  // namespace orvellan::driver
