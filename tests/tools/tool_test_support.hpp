// Shared pieces of the tool tests: running a tool's run function with captured
// streams, and a private folder per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "quandrivel/tool.hpp"

namespace orvellan::tools::testing_support {

struct ToolOutcome {
  int status = 0;
  std::string out, err;
};

// Runs a tool in this thread; ToolExit becomes its status.
template <typename Run>
ToolOutcome run_captured(Run run, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  quandrivel::ToolIO io{out, err};
  ToolOutcome o;
  try {
    o.status = run(args, io);
  } catch (const core::ToolExit& e) {
    o.status = e.code;
  }
  o.out = out.str();
  o.err = err.str();
  return o;
}

// A fresh folder of its own (mkdtemp) named after the prefix and the running
// test, removed after it: suites that run at the same time never share one.
class ToolTempDir : public ::testing::Test {
 protected:
  explicit ToolTempDir(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() /
         (prefix_ + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
          "-XXXXXX"))
            .string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path dir_;

 private:
  std::string prefix_;
};

}  // namespace orvellan::tools::testing_support
