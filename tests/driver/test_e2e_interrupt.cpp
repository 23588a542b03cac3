// Ctrl-C while a run samples and cleans its input, or while it builds its
// model, ends with -3 and leaves neither the cleaned table nor the temporary
// files nor the workspace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/driver/e2e_support.hpp"

namespace fs = std::filesystem;

TEST(E2EInterrupt, CtrlCRemovesTheRunsFiles) {
  struct Case {
    std::vector<std::string> args;
    std::string marker;
  };
  const std::vector<Case> cases = {
      {{"big.csv", "-cleanonly", "-nsamples", "390000"}, "Sampling..."},
      {{"big.csv", "-f", "DT", "-nsamples", "2000", "-modelonly"}, "Building classifier..."},
  };
  for (const auto& c : cases) {
    driver_test::TempDir cwd, tmp;
    {
      std::ofstream t(cwd.path / "big.csv");
      t << "a,b,c,label\n";
      for (int i = 0; i < 400000; ++i)
        t << i % 97 << ",w" << i % 13 << "," << (i * 7) % 1000 << "," << (i % 3 ? "x" : "y")
          << "\n";
    }
    const auto [status, out] = driver_test::interrupt_at(cwd.path, tmp.path, c.args, c.marker);
    EXPECT_EQ(status, 253) << c.marker << "\n" << out;
    EXPECT_NE(out.find("CTRL-C: aborting."), std::string::npos) << out;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(cwd.path)) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{".out", "big.csv"})) << c.marker;
    std::string left;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path))
      left += e.path().string() + "\n";
    EXPECT_EQ(left, "") << c.marker;
  }
}

// Ctrl-C while the rigor search runs ends only the wait: the search finishes,
// and the run goes on to deliver and validate its predictor; the report
// keeps the interrupt's code.
TEST(E2EInterrupt, CtrlCDuringTrainingEndsOnlyTheWait) {
  driver_test::TempDir cwd, tmp;
  {
    std::ofstream t(cwd.path / "big.csv");
    t << "a,b,label\n";
    for (int i = 0; i < 3000; ++i)
      t << (i * 7) % 20 << "," << (i * 13) % 19 << ",c" << ((i * 7) % 20 + i % 4) % 3 << "\n";
  }
  const auto [status, out] = driver_test::interrupt_at(
      cwd.path, tmp.path, {"big.csv", "-f", "DT", "-e", "60", "-json", "r.json"}, "Training...");
  EXPECT_EQ(status, 0) << out;
  const auto report = orvellan::core::json_loads(
      driver_test::slurp(cwd.path / "r.json"))[orvellan::core::Value("session")];
  EXPECT_EQ(report[orvellan::core::Value("exit_code")], orvellan::core::Value(-3));
  const auto training = out.find("Training...");
  ASSERT_NE(training, std::string::npos) << out;
  EXPECT_NE(out.find("Validating predictor...", training), std::string::npos) << out;
  EXPECT_NE(out.find("CTRL-C: interrupt training."), std::string::npos) << out;
  EXPECT_EQ(out.find("CTRL-C: aborting."), std::string::npos) << out;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(cwd.path)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{".out", "big.csv", "a.py", "r.json"}));
  EXPECT_TRUE(fs::is_empty(tmp.path));
}
