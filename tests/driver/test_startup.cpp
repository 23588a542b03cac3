// Start-up: the search-path probe, the single-file self-installation, the
// boosted-tree probe and the run's temporary names.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/errors.hpp"
#include "driver/driver_support.hpp"
#include "driver/probes.hpp"
#include "driver/startup.hpp"
#include "gtest/gtest.h"
#include "log/report.hpp"

namespace drv = orvellan::driver;
namespace lg = orvellan::log;
namespace core = orvellan::core;
namespace fs = std::filesystem;
namespace dt = driver_test;

namespace {

std::vector<std::string> recorded(const char* mtype) {
  std::vector<std::string> out;
  for (const auto& m : lg::report_output()["messages"].as_list()) {
    if (m["mtype"] == core::Value(mtype)) out.push_back(m["blurb"].as_str());
  }
  return out;
}

drv::StartupEnvironment printing(const std::string& text) {
  drv::StartupEnvironment env;
  env.python_probe = {"/usr/bin/printf", "%s", text};
  return env;
}

const char* kPythonWarning = "Warning: We recommend to have Python3 installed and in your path.";

struct StartupTest : ::testing::Test {
  void SetUp() override {
    unsetenv("ZADIROVE");
    lg::reset_report_output();
    drv::globals().search_path.clear();
  }
  // A probe left running by start-up lands before the next test's report.
  void TearDown() override { drv::await_search_path_probe(); }
};

}  // namespace

TEST(SearchPath, ParseTable) {
  using V = std::vector<std::string>;
  EXPECT_EQ(drv::parse_search_path("['', '/a', '/b']\n"), (V{"", "/a", "/b"}));
  EXPECT_EQ(drv::parse_search_path(" \t[\"/x\", '/y\\'s']\t\n"), (V{"/x", "/y's"}));
  EXPECT_EQ(drv::parse_search_path("[]"), V{});
  for (const char* bad : {"", "\n", "__import__('os').system('id')", "[1, 2]", "['a'] + ['b']",
                          "('a',)", "['a'", "sys.path", "['a']\n['b']\n"}) {
    EXPECT_ANY_THROW(drv::parse_search_path(bad)) << bad;
  }
}

TEST(SearchPath, RunTimestamp) {
  EXPECT_EQ(drv::run_timestamp(9, 30, 15, 42137), "093015042137");
  EXPECT_EQ(drv::run_timestamp(23, 59, 59, 999999), "235959999999");
}

TEST_F(StartupTest, ProbeAppendsTheListedEntries) {
  drv::globals().search_path = {"/a"};
  drv::startup("orvellan", printing("['', '/a', '/b']\n"));
  drv::await_search_path_probe();
  EXPECT_EQ(drv::globals().search_path, (std::vector<std::string>{"/a", "", "/a", "/b"}));
  EXPECT_TRUE(lg::report_output()["messages"].as_list().empty());
  EXPECT_EQ(drv::globals().DEFAULTMODEL, "RF");
  // The temporary names carry the twelve-digit timestamp.
  EXPECT_TRUE(std::regex_match(drv::globals().cleanfile, std::regex(R"(clean\d{12}\.csv)")));
  EXPECT_EQ(drv::globals().stubfile, "stub" + drv::globals().timestamp + ".py");
}

// Start-up leaves the interpreters running and nothing of its own waiting
// for them: the library probe's answer is read where it is first needed.
TEST_F(StartupTest, LeavesNoThreadWaitingForTheInterpreters) {
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::size_t before = threads();
  drv::startup("orvellan", printing("['']"));
  EXPECT_EQ(threads(), before);
  EXPECT_TRUE(drv::hasNumpy());  // the test machine's python3 finds numpy
}

TEST_F(StartupTest, ProbeFailuresWarnOnce) {
  struct Case {
    drv::StartupEnvironment env;
    std::size_t appended;
  };
  drv::StartupEnvironment missing;
  missing.python_probe = {"no-such-interpreter-for-orvellan", "-c", "x"};
  drv::StartupEnvironment failing;  // prints a list, then fails: still used
  failing.python_probe = {"/bin/sh", "-c", "printf \"['/p']\"; exit 3"};
  const std::vector<Case> cases = {
      {missing, 0},
      {printing("os.getcwd()"), 0},
      {printing(""), 0},
      {failing, 1},
  };
  for (const auto& c : cases) {
    lg::reset_report_output();
    drv::globals().search_path.clear();
    drv::startup("orvellan", c.env);
    drv::await_search_path_probe();
    EXPECT_EQ(drv::globals().search_path.size(), c.appended);
    EXPECT_EQ(recorded("WARNING"),
              c.appended ? std::vector<std::string>{} : std::vector<std::string>{kPythonWarning});
  }
}

// With its records and warning unseen as they happen, the probe's outcome
// lands where it is first needed: before the run's next message, so a
// failed probe's warning still comes first. (Where they are written as they
// happen, start-up waits for it: E2E.InterpretersAskedByARun.)
TEST_F(StartupTest, ProbeOutcomeLandsBeforeTheNextMessage) {
  drv::StartupEnvironment failing;
  failing.python_probe = {"no-such-interpreter-for-orvellan", "-c", "x"};
  drv::startup("orvellan", printing("['/p']"));
  EXPECT_TRUE(drv::globals().search_path.empty());
  lg::note("first note");
  EXPECT_EQ(drv::globals().search_path, std::vector<std::string>{"/p"});

  lg::reset_report_output();
  drv::startup("orvellan", failing);
  EXPECT_TRUE(recorded("WARNING").empty());
  lg::error("first error");
  std::vector<std::string> blurbs;
  for (const auto& m : lg::report_output()["messages"].as_list()) {
    blurbs.push_back(m["blurb"].as_str());
  }
  EXPECT_EQ(blurbs, (std::vector<std::string>{kPythonWarning, "first error"}));
}

// The program starts the probe before start-up (its first act): start-up
// takes that child over as if it had started it, and a start that failed
// warns as start-up's own would.
TEST_F(StartupTest, ProbeStartedBeforeStartUpIsTakenOver) {
  auto started = [](std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    drv::StartedProbe probe;
    probe.failed = drv::spawn_capture(argv.data(), false, probe.child);
    return probe;
  };
  drv::StartupEnvironment env = printing("['/not-started']");
  env.started_probe = started({"/usr/bin/printf", "%s", "['/first']\n"});
  drv::startup("orvellan", env);
  drv::await_search_path_probe();
  EXPECT_EQ(drv::globals().search_path, std::vector<std::string>{"/first"});
  EXPECT_TRUE(recorded("WARNING").empty());

  lg::reset_report_output();
  drv::globals().search_path.clear();
  env.started_probe = started({"no-such-interpreter-for-orvellan"});
  ASSERT_TRUE(env.started_probe->failed);
  drv::startup("orvellan", env);
  drv::await_search_path_probe();
  EXPECT_TRUE(drv::globals().search_path.empty());
  EXPECT_EQ(recorded("WARNING"), std::vector<std::string>{kPythonWarning});
}

TEST_F(StartupTest, BoostedTreeProbe) {
  struct Case {
    bool have;
    std::string platform;
    std::string model;
    std::vector<std::string> warnings;
  };
  const std::string cannot =
      "Warning: Cannot load xgboost. Random Forest not available, defaulting to NN.";
  const std::vector<Case> cases = {
      {true, "linux", "RF", {}},
      {false, "linux", "NN", {cannot}},
      {false, "darwin", "NN", {cannot, "Try: brew install libomp"}},
  };
  for (const auto& c : cases) {
    lg::reset_report_output();
    auto env = printing("['']");
    env.have_xgboost = c.have;
    env.platform = c.platform;
    drv::startup("orvellan", env);
    EXPECT_EQ(drv::globals().DEFAULTMODEL, c.model);
    EXPECT_EQ(recorded("WARNING"), c.warnings);
  }
}

TEST_F(StartupTest, SingleFileSelfInstallation) {
  dt::TempDir dir;
  std::ofstream(dir.path / "meter.so") << "m";
  std::ofstream(dir.path / "rpcserver.so") << "r";
  std::string program = (dir.path / "orvellan.staticx").string();
  drv::startup(program, printing("['']"));
  EXPECT_TRUE(recorded("CRITICAL").empty());
  EXPECT_EQ(dt::slurp(dir.path / "quandrivel" / "meter.so"), "m");
  EXPECT_EQ(dt::slurp(dir.path / "quandrivel" / "rpcserver.so"), "r");
  EXPECT_FALSE(fs::exists(dir.path / "quandrivel" / "utils.so"));

  // The folder exists already: nothing copied, -42 pending.
  std::ofstream(dir.path / "utils.so") << "u";
  lg::reset_report_output();
  drv::startup(program, printing("['']"));
  EXPECT_EQ(recorded("CRITICAL"),
            (std::vector<std::string>{"Internal error. Please make sure the current directory "
                                      "exists and is writeable. Exiting!"}));
  EXPECT_EQ(lg::get_critical_exit_code(), -42);
  EXPECT_FALSE(fs::exists(dir.path / "quandrivel" / "utils.so"));

  // Without ".staticx" nothing happens.
  dt::TempDir other;
  lg::reset_report_output();
  drv::startup((other.path / "orvellan").string(), printing("['']"));
  EXPECT_FALSE(fs::exists(other.path / "quandrivel"));
  EXPECT_TRUE(lg::report_output()["messages"].as_list().empty());
}

TEST(StartupCommand, PendingSelfInstallFailureEndsAtTheChecks) {
  dt::TempDir dir;
  fs::create_symlink(dt::bin("orvellan"), dir.path / "orvellan.staticx");
  fs::create_directory(dir.path / "quandrivel");
  dt::Proc p = dt::run((dir.path / "orvellan.staticx").string(), {"d.csv"}, dir.path);
  EXPECT_EQ(p.status, 214);  // -42
  EXPECT_NE(p.out.find("    Internal error. Please make sure the current directory exists "
                       "and is writeable. Exiting!\n"),
            std::string::npos)
      << p.out;
  // A later check failure replaces the pending code.
  p = dt::run((dir.path / "orvellan.staticx").string(), {"d.csv", "-e", "0"}, dir.path);
  EXPECT_EQ(p.status, 22);
}
