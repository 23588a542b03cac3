/*
 * Spawns a child with posix_spawnp and collects its output through pipes. run_child makes the
 * pipes and sets up the file actions and signal attributes held by SpawnSetup. It then spawns the
 * child, closes the parent's write ends and polls the read ends until each reaches end of file.
 * Only then does it reap the child. describe and write_own_stderr let callers name a command and
 * replay captured error text.
 */
#include "tools/meter_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/errors.hpp"

extern char** environ;

namespace orvellan::tools::meter {
namespace {

// Frees the spawn attributes and file actions on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

ChildOutput run_child(const std::vector<std::string>& argv, ChildErrors errors) {
  if (argv.empty()) throw core::ValueError("empty command");
  const bool capture_err = errors == ChildErrors::Capture;
  int fds[2];
  // Both ends are close-on-exec; the child keeps only the dup2 copies on descriptors 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw core::OSError(std::strerror(errno));
  int err_fds[2] = {-1, -1};
  if (capture_err && ::pipe2(err_fds, O_CLOEXEC) != 0) {
    // errno is saved because the close calls may overwrite it.
    const int saved = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw core::OSError(std::strerror(saved));
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDOUT_FILENO);
  if (capture_err) posix_spawn_file_actions_adddup2(&setup.actions, err_fds[1], STDERR_FILENO);
  sigset_t none;
  sigemptyset(&none);
  // The empty mask and the default set take effect only through the flags set below.
  posix_spawnattr_setsigmask(&setup.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The copy gives mutable buffers, because posix_spawnp takes a non-const char* array ending in
  // nullptr.
  std::vector<std::string> words = argv;
  std::vector<char*> cargv;
  cargv.reserve(words.size() + 1);
  for (auto& w : words) cargv.push_back(w.data());
  cargv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, cargv[0], &setup.actions, &setup.attr, cargv.data(), environ);
  ::close(fds[1]);
  if (capture_err) ::close(err_fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (capture_err) ::close(err_fds[0]);
    const std::string text =
        "[Errno " + std::to_string(rc) + "] " + std::strerror(rc) + ": '" + argv[0] + "'";
    if (rc == ENOENT) throw core::FileNotFoundError(text);
    throw core::OSError(text);
  }

  // Both pipes are read as they fill, so a child that writes much to one
  // never waits for the other to be read.
  ChildOutput result;
  // When standard error is not captured, the second entry holds -1 and count is 1, so it is never
  // polled.
  pollfd open_ends[2] = {{fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  const nfds_t count = capture_err ? 2 : 1;
  std::vector<char> buf(65536);
  for (;;) {
    bool any = false;
    for (nfds_t i = 0; i < count; ++i) any = any || open_ends[i].fd >= 0;
    if (!any) break;
    // A poll failure other than EINTR stops reading; the ends still open are closed after the
    // loop.
    if (::poll(open_ends, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (open_ends[i].fd < 0 || open_ends[i].revents == 0) continue;
      const ssize_t n = ::read(open_ends[i].fd, buf.data(), buf.size());
      if (n > 0) {
        texts[i]->append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(open_ends[i].fd);
        open_ends[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }
  for (nfds_t i = 0; i < count; ++i)
    if (open_ends[i].fd >= 0) ::close(open_ends[i].fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw core::OSError(std::string("waitpid: ") + std::strerror(errno));
  }
  // For example, a child killed by SIGKILL (9) reports 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void write_own_stderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed console loses the text, as it would the child's
    done += static_cast<std::size_t>(n);
  }
}

// Joins the words with single spaces and no quoting, e.g. {"ls", "-l"} gives "ls -l"; an empty
// argv gives an empty string.
std::string describe(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& w : argv) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  return text;
}

}  // namespace orvellan::tools::meter
