// One orvellan run in a private folder with its own temporary folder, and
// what it left: exit status, output, the JSON run report, the files.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/value.hpp"
#include "tests/driver/driver_support.hpp"

namespace driver_test {

// Starts orvellan (or `exe` of build/bin) in cwd with TMPDIR tmp and the
// `extra` variables, its standard output on stdout_fd (the standard error
// discarded); returns its process id.
inline pid_t start_orvellan(const std::filesystem::path& cwd, const std::filesystem::path& tmp,
                            const std::vector<std::string>& args, int stdout_fd,
                            const std::string& exe = "orvellan",
                            const std::map<std::string, std::string>& extra = {}) {
  std::vector<std::string> argv_text = {bin(exe)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : argv_text) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "TMPDIR=" + tmp.string(),
                                       "HOME=" + cwd.string()};
  for (const auto& [k, v] : extra) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Starts `exe` on `args` in cwd (as start_orvellan does), sends SIGINT once
// `marker` is on its standard output, and returns the exit status and the
// output.
inline std::pair<int, std::string> interrupt_at(
    const std::filesystem::path& cwd, const std::filesystem::path& tmp,
    const std::vector<std::string>& args, const std::string& marker,
    const std::string& exe = "orvellan", const std::map<std::string, std::string>& extra = {}) {
  const std::string out = (cwd / ".out").string();
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = start_orvellan(cwd, tmp, args, fd, exe, extra);
  ::close(fd);
  if (pid < 0) return {-1, ""};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (slurp(out).find(marker) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out)};
}

struct CommandRun {
  std::string exe = "orvellan";  // a program of build/bin
  TempDir cwd;
  TempDir tmp;  // TMPDIR of the run: must be empty afterwards
  Proc proc;
  orvellan::core::Value report;

  void go(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.push_back("-json");
    args.push_back("r.json");
    env["TMPDIR"] = tmp.path.string();
    proc = driver_test::run(driver_test::bin(exe), args, cwd.path, env);
    const std::filesystem::path rj = cwd.path / "r.json";
    if (std::filesystem::exists(rj)) report = orvellan::core::json_loads(driver_test::slurp(rj));
  }
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(cwd.path))
      names.insert(e.path().filename());
    return names;
  }
  bool tmp_empty() const { return std::filesystem::is_empty(tmp.path); }
  const orvellan::core::Value& session(const char* key) const {
    return report[orvellan::core::Value("session")][orvellan::core::Value(key)];
  }
  bool has_session(const char* key) const {
    return report.is_dict() &&
           report[orvellan::core::Value("session")].get(orvellan::core::Value(key)) != nullptr;
  }
  std::string critical_text() const {
    std::string all;
    for (const auto& m : report[orvellan::core::Value("messages")].as_list())
      if (m[orvellan::core::Value("mtype")].as_str() == "CRITICAL")
        all += m[orvellan::core::Value("blurb")].as_str() + "\n";
    return all;
  }
  std::string messages_of(const char* type) const {
    std::string all;
    for (const auto& m : report[orvellan::core::Value("messages")].as_list())
      if (m[orvellan::core::Value("mtype")].as_str() == type)
        all += m[orvellan::core::Value("blurb")].as_str() + "\n";
    return all;
  }
};

}  // namespace driver_test
