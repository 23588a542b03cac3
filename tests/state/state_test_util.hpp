// Small helpers shared by the experiment-state and model-tool tests: a
// private temporary folder, whole-file text access and a child process run
// through an argument vector with its standard output captured.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "state/network.hpp"

// Declared here so run_process can hand the test's own environment to the spawned child.
extern char** environ;

namespace orvellan::testing {

// Owns a fresh directory made from an mkdtemp pattern under the system temporary path. The
// destructor deletes it with everything inside, and copying is deleted so two objects never remove
// the same folder.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-state-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside the buffer, which is why the pattern is built in
    // a mutable string before path_ is set.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_text(const std::string& path, const std::string& text) {
  // Binary mode writes the bytes unchanged. A path that cannot be opened leaves nothing written
  // and raises nothing.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

struct ProcessResult {
  int status = -1;
  std::string out;
};

// Runs argv[0] (looked up on PATH) with argv; standard output is captured,
// standard error passes through.
inline ProcessResult run_process(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, and the child's copy of the read end
  // is closed.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // After spawning, the parent drops its own write end too, so once the child exits read returns
  // zero and the loop below ends.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  ProcessResult result;
  // When the spawn fails no child exists, so status stays -1 and out stays empty.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  // All output is drained before waitpid, so a child writing more than the pipe holds cannot block
  // forever.
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal also reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The small networks of the worked examples, with distinct parameter values.
inline state::Network example_network(std::int64_t in, std::int64_t hidden, std::int64_t out) {
  // Gives n values cycling through 17 steps of 0.125 from start - 1.0. With start 0.25 they run
  // -0.75, -0.625, ... up to 1.25 at i = 16, then return to -0.75.
  auto values = [](std::int64_t n, double start) {
    std::vector<double> v;
    for (std::int64_t i = 0; i < n; ++i)
      v.push_back(start + 0.125 * static_cast<double>(i % 17) - 1.0);
    return v;
  };
  state::Network network;
  network.layers.emplace_back(
      state::make_linear(in, hidden, values(in * hidden, 0.25), values(hidden, 0.5)));
  network.layers.emplace_back(state::ReLULayer{});
  network.layers.emplace_back(
      state::make_linear(hidden, out, values(hidden * out, -0.75), values(out, 0.0)));
  return network;
}

}  // namespace orvellan::testing
