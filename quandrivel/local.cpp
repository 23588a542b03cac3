/*
 * Runs short python3 programs as child processes under a deadline to probe the interpreter and its
 * modules, makes private temporary folders, and implements LocalMeter, a workspace folder per
 * process that stands in for a remote file store. start_python3 spawns the interpreter with its
 * output piped, and finish_python3 must follow it: it reads until end of output or the deadline,
 * reaps the child and clears the run. LocalMeter keeps the workspace path, its templates folder
 * and the current folder at construction. prepareTemplates enters the workspace and
 * finishTemplates returns to that folder, so they are called in that order.
 */
#include "quandrivel/local.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "core/errors.hpp"

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace orvellan::quandrivel {
namespace {

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

bool entry_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);  // follows links, like the checks of the callers
}

// Removes every entry directly in dir; failures are ignored. A folder that
// exists but cannot be listed raises its error.
void remove_entries(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    fs::remove(entry.path(), ec);
  }
}

}  // namespace

// The deadline is set before the spawn, so spawn time counts against the limit; on a pipe or spawn
// failure run comes back without pid or out_fd set.
Python3Run start_python3(const std::string& program, std::chrono::milliseconds time_limit) {
  Python3Run run;
  run.deadline = std::chrono::steady_clock::now() + time_limit;
  // The words are non-const strings because argv needs char*, and they must live until the spawn
  // returns.
  std::string words[] = {"python3", "-c", program};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin reads /dev/null and stderr is discarded, so the caller gets only stdout, through the
  // pipe's write end.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with an empty signal mask and default actions for SIGINT, SIGTERM and
  // SIGPIPE, so blocked or ignored signals of this process do not carry over into the interpreter.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  // The parent's write end is closed above even when the spawn failed; once the child exits, a
  // read then sees end of file.
  if (rc != 0) {
    ::close(out[0]);
    return run;
  }
  run.pid = pid;
  run.out_fd = out[0];
  return run;
}

std::optional<std::string> finish_python3(Python3Run& run) {
  // A run that never started gives nullopt without any wait.
  if (run.pid < 0) return std::nullopt;
  // The end of the output is the interpreter's end: the wait needs no
  // polling.
  std::string text;
  bool ended = false;
  char buffer[512];
  for (;;) {
    // The time left is recomputed on each pass, so the deadline bounds the whole read: with a 2000
    // ms limit and 1500 ms spent, the next poll waits at most 500 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        run.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{run.out_fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const ssize_t got = ::read(run.out_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is end of file and counts as a normal end; a read error ends the loop without
    // it.
    if (got <= 0) {
      ended = got == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(run.out_fd);
  // On a timeout or a read error the child is killed, so the waitpid below cannot block on a live
  // interpreter.
  if (!ended) ::kill(run.pid, SIGKILL);
  int status = 0;
  while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Cleared so that a second finish_python3 on the same run returns nullopt instead of waiting on
  // a reaped pid.
  run.pid = -1;
  run.out_fd = -1;
  // Output is returned only after end of file and exit status 0; a timeout, a death by signal or a
  // nonzero status all give nullopt.
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::optional<std::string> python3_output(const std::string& program,
                                          std::chrono::milliseconds time_limit) {
  Python3Run run = start_python3(program, time_limit);
  return finish_python3(run);
}

bool python3_imports(const std::string& module, std::chrono::milliseconds time_limit) {
  // The module name is ours, never the user's; it still goes in as one word.
  return python3_output("import " + module, time_limit).has_value();
}

bool python3_finds(const std::string& module, std::chrono::milliseconds time_limit) {
  // The module is looked up, not run: importing numpy costs many times the
  // interpreter's own start.
  return python3_output("import importlib.util, sys; sys.exit(importlib.util.find_spec('" + module +
                            "') is None)",
                        time_limit)
      .has_value();
}

// Directories are tried in order, and an empty entry stands for the current folder.
bool found_on_search_path(const std::string& module, const std::vector<std::string>& directories) {
  for (const std::string& directory : directories) {
    // The path finder lists a folder before it looks into it: one it cannot
    // read holds nothing for it.
    const int folder =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) continue;
    auto is = [folder](const std::string& name, mode_t type) {
      struct stat entry {};
      // Names are looked up relative to the opened folder, and flag 0 follows symbolic links.
      return ::fstatat(folder, name.c_str(), &entry, 0) == 0 && (entry.st_mode & S_IFMT) == type;
    };
    // A match is a folder of that name or a regular file with suffix .py, .pyc or .so.
    const bool found = is(module, S_IFDIR) || is(module + ".py", S_IFREG) ||
                       is(module + ".pyc", S_IFREG) || is(module + ".so", S_IFREG);
    ::close(folder);
    if (found) return true;
  }
  return false;
}

std::vector<std::string> checkLibraries(std::chrono::milliseconds time_limit) {
  return missing_libraries(python3_finds("numpy", time_limit));
}

std::vector<std::string> missing_libraries(bool numpy_found) {
  std::vector<std::string> missing;
  if (!numpy_found) missing.emplace_back("numpy");
  return missing;
}

bool hasPIP(std::chrono::milliseconds time_limit) { return python3_imports("pip", time_limit); }

std::string make_private_tempdir(const std::string& tempdir) {
  // Absolute, so that no change of the current folder (a relative TMPDIR,
  // a tool entering its workspace) can take the run's files out of reach.
  std::string templ = (fs::absolute(tempdir) / "orvellan-XXXXXX").string();
  // mkdtemp fills in the X's in place, so it needs a writable NUL-terminated copy; the filled-in
  // path is returned.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    throw core::OSError("cannot create a private folder in " + tempdir);
  return buf.data();
}

LocalMeter::LocalMeter(const std::string& directory, std::string token) : token_(std::move(token)) {
  // For pid 4242 the workspace is local4242 inside the absolute form of directory.
  workingdir_ = (fs::absolute(directory) / ("local" + std::to_string(::getpid()))).string();
  templatedir_ = workingdir_ + "/templates";
  std::error_code ec;
  // symlink_status counts even a dangling link as existing; an existing entry is reused as it is,
  // and its permissions are left unchanged.
  if (!fs::exists(fs::symlink_status(workingdir_, ec))) {
    if (!fs::create_directory(workingdir_, ec) || ec)
      throw core::FileNotFoundError("cannot create the local workspace " + workingdir_ + ": " +
                                    ec.message());
    // Owner-only access; a failure here is ignored.
    fs::permissions(workingdir_, fs::perms::owner_all, ec);
  }
  cwd_ = fs::current_path().string();
}

bool LocalMeter::change_passwd() {
  throw core::ConnectionError("Gauzix change_password: not available for local version.");
}

bool LocalMeter::terminate() {
  throw core::ConnectionError("Gauzix terminate: not available for local version.");
}

// The target defaults to the source's base name in the current folder; the equivalence check stops
// the truncating open below from emptying the source before it is read.
void LocalMeter::download(const std::string& remotefname, const std::string& localfname) {
  const std::string source = workingdir_ + "/" + remotefname;
  if (!entry_exists(source)) throw core::FileNotFoundError("Gauzix: File not found: " + source);
  const std::string target = localfname.empty() ? base_name(source) : localfname;
  std::error_code ec;
  if (fs::exists(target, ec) && fs::equivalent(source, target, ec))
    throw core::OSError("'" + source + "' and '" + target + "' are the same file");
  std::ifstream in(source, std::ios::binary);
  if (!in) throw core::OSError("cannot read " + source);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw core::OSError("cannot write " + target);
  out << in.rdbuf();
  if (!out) throw core::OSError("cannot write " + target);
}

std::string LocalMeter::remote_crc32(const std::string& remotefname) {
  const std::string path = workingdir_ + "/" + remotefname;
  // A missing file gets the fixed checksum text without reading anything.
  return entry_exists(path) ? file_crc32(path) : "00000000";
}

namespace {
// Whether copy holds what original holds. An unreadable or missing file
// has the "empty" checksum, so the copy must be a file to count.
bool same_file_content(const std::string& original, const std::string& copy) {
  std::error_code ec;
  return fs::is_regular_file(copy, ec) && file_crc32(original) == file_crc32(copy);
}
}  // namespace

bool LocalMeter::exists(const std::string& fname, const std::string& dirname) {
  std::error_code ec;
  if (!fs::is_regular_file(fname, ec)) return false;
  return same_file_content(fname, workingdir_ + "/" + dirname + "/" + base_name(fname));
}

// The dirname is ignored: the upload goes to the workspace root under the file's base name.
bool LocalMeter::upload(const std::string& fname, const std::string& /*dirname*/) {
  return upload_as(fname, base_name(fname));
}

bool LocalMeter::upload_as(const std::string& fname, const std::string& job_name) {
  std::error_code ec;
  if (!fs::is_regular_file(fname, ec))
    throw core::FileNotFoundError("Gauzix: file " + fname + " not found");
  const std::string dest = workingdir_ + "/" + job_name;
  // Unchanged content leaves the workspace alone and reports false.
  if (same_file_content(fname, dest)) return false;
  // create_symlink fails on an existing entry, so any entry there, a link included, is removed
  // first.
  if (fs::exists(fs::symlink_status(dest, ec))) fs::remove(dest);
  // The link target is absolute, so the link still resolves after a change of the current folder.
  fs::create_symlink(fs::absolute(fname), dest);
  // entry_exists follows the link, so true means the new link reaches a file.
  return entry_exists(dest);
}

void LocalMeter::prepareTemplates() {
  templatedir_ = workingdir_ + "/templates";
  fs::create_directories(templatedir_);
  fs::current_path(workingdir_);
}

void LocalMeter::finishTemplates() { fs::current_path(cwd_); }

// remove_entries cannot remove non-empty folders, so templates and __pycache__ are emptied and
// removed on their own before the workspace and its sibling .log file; the result is true whatever
// failed.
bool LocalMeter::wipe() {
  std::error_code ec;
  if (fs::is_directory(workingdir_, ec)) remove_entries(workingdir_);
  if (fs::is_directory(templatedir_, ec)) {
    remove_entries(templatedir_);
    fs::remove(templatedir_, ec);
  }
  const std::string cache = workingdir_ + "/__pycache__";
  if (fs::is_directory(cache, ec)) {
    remove_entries(cache);
    fs::remove(cache, ec);
  }
  fs::remove(workingdir_, ec);
  fs::remove(workingdir_ + ".log", ec);
  return true;
}

}  // namespace orvellan::quandrivel
