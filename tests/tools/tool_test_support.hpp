// Shared pieces of the tool tests: running a tool's run function with captured
// streams, a private folder per test, one booster thread.
#pragma once

#include <dlfcn.h>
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

// A fresh folder named after the prefix and the running test, removed after it.
class ToolTempDir : public ::testing::Test {
 protected:
  explicit ToolTempDir(std::string prefix) : prefix_(std::move(prefix)) {}
  // A folder of its own (mkdtemp): other test runs on the machine may run the
  // same test at the same time.
  void SetUp() override {
    std::string templ =
        (std::filesystem::temp_directory_path() /
         (prefix_ + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
          "-XXXXXX"))
            .string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr) << templ;
    dir_ = templ;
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

// The boosted-tree library's OpenMP workers spin while they wait; on a busy
// test machine tiny boosters then take seconds per iteration. One worker
// grows the same trees. The OpenMP runtime comes with the boosted-tree module
// and reads its environment when the module is loaded; a runtime loaded
// already is told through its call.
inline void use_one_booster_thread() {
  ::setenv("OMP_NUM_THREADS", "1", 1);
  if (void* runtime = ::dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD)) {
    if (void* f = ::dlsym(runtime, "omp_set_num_threads")) reinterpret_cast<void (*)(int)>(f)(1);
    ::dlclose(runtime);
  }
}

}  // namespace orvellan::tools::testing_support
