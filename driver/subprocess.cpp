/*
 * Starts child programs through posix_spawnp with their standard output sent down a close-on-exec
 * pipe, then gathers that output and their exit status. spawn_capture does the start using only
 * stack data and error numbers, so it can run before the C++ runtime. start_capture builds the
 * null-terminated argument vector and turns any start failure into an exception through
 * throw_start_failure. finish_capture reads the pipe to its end, closes it and reaps the child,
 * and run_capture chains the two. Each CapturingChild must reach finish_capture once, since that
 * call owns closing its descriptor and waiting for it.
 */
#include "driver/subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.hpp"

extern char** environ;

namespace orvellan::driver {

StartFailure spawn_capture(char* const argv[], bool discard_stderr, CapturingChild& child) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child's other descriptors; the dup2 onto
  // descriptor 1 makes a copy without that flag, so the child still writes its standard output
  // into the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {errno, true};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (discard_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The run ignores SIGPIPE; the child starts with the default handling.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawnp reports its error as the return value, not through errno, so rc is the error
    // number.
    return {rc, false};
  }
  child = {pid, fds[0]};
  return {};
}

void throw_start_failure(const StartFailure& failure, const std::string& program) {
  const int error = failure.error;
  // A pipe failure has no program to name, so only the system's text is used.
  if (failure.of_pipe) throw core::OSError(std::strerror(error));
  std::string text =
      "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + program + "'";
  if (error == ENOENT) throw core::FileNotFoundError(text);
  throw core::OSError(text);
}

CapturingChild start_capture(const std::vector<std::string>& argv, bool discard_stderr) {
  if (argv.empty()) throw core::ValueError("empty command");
  std::vector<std::string> words = argv;
  std::vector<char*> cargv;
  // The copy gives non-const buffers for the char* vector; the words must outlive the spawn call.
  for (auto& w : words) cargv.push_back(w.data());
  cargv.push_back(nullptr);
  CapturingChild child;
  if (const StartFailure failed = spawn_capture(cargv.data(), discard_stderr, child)) {
    throw_start_failure(failed, argv[0]);
  }
  return child;
}

ChildResult finish_capture(CapturingChild child,
                           const std::function<void(const std::string&)>& arrived) {
  ChildResult result;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(child.out_fd, buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
      // The callback receives all output so far each time, not only the newly read bytes.
      if (arrived) arrived(result.out);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(child.out_fd);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal maps to 128 plus its number, so SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ChildResult run_capture(const std::vector<std::string>& argv, bool discard_stderr) {
  return finish_capture(start_capture(argv, discard_stderr));
}

}  // namespace orvellan::driver
