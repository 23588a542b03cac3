// Ctrl-C while a run samples and cleans its input ends with -3 and leaves
// neither the cleaned table nor the temporary files nor the workspace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/driver/driver_support.hpp"

namespace fs = std::filesystem;

TEST(E2EInterrupt, CtrlCDuringCleaningRemovesTheRunsFiles) {
  driver_test::TempDir cwd, tmp;
  {
    std::ofstream t(cwd.path / "big.csv");
    t << "a,b,c,label\n";
    for (int i = 0; i < 400000; ++i)
      t << i % 97 << ",w" << i % 13 << "," << (i * 7) % 1000 << "," << (i % 3 ? "x" : "y") << "\n";
  }
  const std::string exe = driver_test::bin("orvellan");
  const std::string tmpdir = "TMPDIR=" + tmp.path.string();
  std::vector<std::string> argv_text = {exe, "big.csv", "-cleanonly", "-nsamples", "390000"};
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", tmpdir, "HOME=" + cwd.path.string()};
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string out = (cwd.path / ".out").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.path.c_str());
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Interrupt once the sampling step has begun.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (driver_test::slurp(out).find("Sampling...") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << driver_test::slurp(out);
  EXPECT_EQ(WEXITSTATUS(status), 253) << driver_test::slurp(out);
  EXPECT_NE(driver_test::slurp(out).find("CTRL-C: aborting."), std::string::npos)
      << driver_test::slurp(out);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(cwd.path)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{".out", "big.csv"}));
  EXPECT_TRUE(fs::is_empty(tmp.path));
}
