// The tool runner: command-line splitting, tool lookup, capture into the
// job's own buffers, the ways a tool's run ends, terminate and kill, and jobs
// started from inside a job. Fake tools are registered here directly and are
// held at gates, so no assertion depends on timing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/signals.hpp"
#include "quandrivel/test_virtualos_gates.hpp"
#include "quandrivel/tool.hpp"
#include "quandrivel/virtualos.hpp"

namespace orvellan::quandrivel {
namespace {

using testing::Gate;
using testing::GatePtr;
using testing::make_gate;
using virtualos::Popen;
using virtualos::Process;
using Words = std::vector<std::string>;

void add_tool(const std::string& name, ToolFunction run) {
  ToolRegistry::instance().add({name, std::move(run)});
}

// Prints each word it received in brackets, one per line.
int print_words(const Words& args, ToolIO& io) {
  for (const auto& w : args) io.out << '[' << w << "]\n";
  return 0;
}

std::string bracketed(const Words& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]\n";
  return out;
}

TEST(SplitCommand, CutsAtBlanksOutsideQuotesAndStripsOuterQuotes) {
  struct Case {
    std::string cmd;
    Words words;
  };
  const std::vector<Case> cases = {
      {"capacity -inputfile \"/tmp/local4242/clean.csv\" -json",
       {"capacity", "-inputfile", "/tmp/local4242/clean.csv", "-json"}},
      {"capacity -inputfile \"/tmp/my data/clean.csv\"",
       {"capacity", "-inputfile", "/tmp/my data/clean.csv"}},
      {"tool a ", {"tool", "a", ""}},
      {"tool a  b", {"tool", "a", "", "b"}},
      {"tool", {"tool"}},
      {"", {""}},
      {" tool", {"", "tool"}},
      // Only outer quotes go; one inside a word stays.
      {"tool a\"b\"c", {"tool", "a\"b\"c"}},
      {"tool \"\"\"x\"\"\"", {"tool", "x"}},
      {"tool \"\"", {"tool", ""}},
      // A quoted stretch inside a word keeps its blanks in that word.
      {"tool -k=\"a b\" c", {"tool", "-k=\"a b", "c"}},
      // A quote without a partner protects no blank.
      {"tool \"a b", {"tool", "a", "b"}},
      {"tool \"a b\" \"c d", {"tool", "a b", "c", "d"}},
      {"get_model_info /tmp/my dir/model.qdv", {"get_model_info", "/tmp/my", "dir/model.qdv"}},
  };
  for (const auto& c : cases) EXPECT_EQ(virtualos::split_command(c.cmd), c.words) << c.cmd;
}

// A program that ends normally while a tool still runs waits for the tool
// at exit instead of tearing the process down under a half-ended thread.
// First of the jobs here, so the child forks from a process without tools.
TEST(Process, AProgramThatEndsJoinsItsToolThreads) {
  const std::string marker = ::testing::TempDir() + "vos_joined_" + std::to_string(getpid());
  std::remove(marker.c_str());
  add_tool("vos_slow_writer", [marker](const Words&, ToolIO&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(marker) << "ended\n";
    return 0;
  });
  std::cout.flush();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Popen("vos_slow_writer");
    std::exit(0);  // the static objects go, as when main returns
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(marker);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "ended");
  std::remove(marker.c_str());
}

TEST(Popen, HandsTheToolTheWordsAfterItsName) {
  add_tool("vos_words", print_words);
  struct Case {
    std::string cmd;
    Words args;
  };
  const std::vector<Case> cases = {
      {"vos_words -inputfile \"/tmp/local4242/clean.csv\" -json",
       {"-inputfile", "/tmp/local4242/clean.csv", "-json"}},
      {"vos_words \"/tmp/with blank/x.csv\"", {"/tmp/with blank/x.csv"}},
      {"vos_words", {}},
      {"vos_words a ", {"a", ""}},
      // The rigor search puts its back-end folder in front of the name.
      {"./vos_words x", {"x"}},
      {"~/backend/dir/vos_words y", {"y"}},
  };
  for (const auto& c : cases) {
    Process p = Popen(c.cmd);
    EXPECT_EQ(p.tool_name(), "vos_words");
    EXPECT_EQ(p.args(), c.args) << c.cmd;
    EXPECT_EQ(p.communicate(), Words{bracketed(c.args)}) << c.cmd;
    EXPECT_EQ(p.exit_status(), 0);
  }
}

TEST(Popen, UnknownToolFailsBeforeAnythingStarts) {
  const int before = virtualos::running_tool_threads();
  try {
    Popen("no_such_tool -json");
    FAIL() << "no error";
  } catch (const core::PyError& e) {
    EXPECT_EQ(e.kind(), "ModuleNotFoundError");
    EXPECT_STREQ(e.what(), "No module named 'no_such_tool'");
  }
  EXPECT_EQ(virtualos::running_tool_threads(), before);
  // The directory part is never taken as a place to load code from.
  EXPECT_THROW(Popen("./quandrivel/no_such_tool"), core::PyError);
}

TEST(Process, ResultIsExactlyWhatTheToolWroteToStandardOutput) {
  add_tool("vos_silent", [](const Words&, ToolIO&) { return 0; });
  add_tool("vos_json", [](const Words&, ToolIO& io) {
    io.err << "diagnostics go elsewhere\n";
    io.out << "{\"a\": 1}\n";
    return 0;
  });
  EXPECT_EQ(Popen("vos_silent").communicate(), Words{""});
  Process json = Popen("vos_json");
  EXPECT_EQ(json.communicate(), Words{"{\"a\": 1}\n"});
  EXPECT_EQ(json.captured_stderr(), "diagnostics go elsewhere\n");
}

TEST(Process, EveryWayARunEndsEndsOnlyTheToolThread) {
  add_tool("vos_end", [](const Words& args, ToolIO& io) -> int {
    io.out << "before\n";
    const std::string how = args.at(0);
    if (how == "toolexit") throw core::ToolExit{-1};
    if (how == "exitrequest") throw core::ExitRequest{3};
    if (how == "error") throw core::ValueError("bad table");
    if (how == "foreign") throw 42;
    if (how == "usage") throw core::ToolExit{2};
    return 7;
  });
  struct Case {
    std::string how;
    int status;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {"toolexit", -1, ""},       {"exitrequest", 3, ""},
      {"error", -1, "bad table"}, {"foreign", -1, "unknown error"},
      {"usage", 2, ""},           {"returns", 7, ""},
  };
  for (const auto& c : cases) {
    Process communicated = Popen("vos_end " + c.how);
    EXPECT_EQ(communicated.communicate(), Words{"before\n"}) << c.how;
    EXPECT_EQ(communicated.exit_status(), c.status) << c.how;
    EXPECT_NE(communicated.captured_stderr().find(c.err_part), std::string::npos) << c.how;

    // Followed by poll instead: 0 whatever the tool's own status.
    Process polled = Popen("vos_end " + c.how);
    polled.communicate();
    EXPECT_EQ(polled.poll(), 0) << c.how;
    EXPECT_EQ(polled.exit_status(), c.status) << c.how;
  }
}

// A tool that writes, tells the test it is running, and waits at a gate.
struct HeldTool {
  GatePtr started = make_gate();
  GatePtr release = make_gate();
  void install(const std::string& name) const {
    add_tool(name, [started = started, release = release](const Words&, ToolIO& io) {
      io.out << "partial\n";
      started->open();
      release->wait();
      io.out << "rest\n";
      return 0;
    });
  }
};

TEST(Process, PollReportsRunningUntilTheToolEnds) {
  HeldTool held;
  held.install("vos_held_poll");
  Process p = Popen("vos_held_poll");
  ASSERT_TRUE(held.started->wait());
  EXPECT_EQ(p.poll(), std::nullopt);
  EXPECT_TRUE(p.running());
  EXPECT_GE(virtualos::running_tool_threads(), 1);
  EXPECT_EQ(p.exit_status(), std::nullopt);
  held.release->open();
  EXPECT_EQ(p.communicate(), Words{"partial\nrest\n"});
  EXPECT_EQ(p.poll(), 0);
  EXPECT_FALSE(p.running());
}

TEST(Process, TerminateStopsTheWaitWithTheTextSoFar) {
  HeldTool held;
  held.install("vos_held_term");
  Process p = Popen("vos_held_term");
  ASSERT_TRUE(held.started->wait());
  p.terminate();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.communicate(), Words{"partial\n"});
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(p.poll(), 0);
  EXPECT_TRUE(p.running());  // the thread itself is not stopped
  EXPECT_NE(p.captured_stderr().find("virtualos.terminate()\n"), std::string::npos);
  held.release->open();
}

TEST(Process, KillMarksTheJobKilledWhileItsThreadRunsOn) {
  HeldTool held;
  held.install("vos_held_kill");
  Process p = Popen("vos_held_kill");
  ASSERT_TRUE(held.started->wait());
  p.kill();
  EXPECT_EQ(p.poll(), virtualos::KILLED_STATUS);
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.communicate(), Words{"killed"});
  EXPECT_EQ(p.poll(), -9);
  EXPECT_NE(p.captured_stderr().find("virtualos.kill()\n"), std::string::npos);
  held.release->open();
}

TEST(Process, CtrlCEndsTheWaitAndLeavesTheJobRunning) {
  HeldTool held;
  held.install("vos_held_interrupt");
  Process p = Popen("vos_held_interrupt");
  ASSERT_TRUE(held.started->wait());
  core::raise_interrupt_flag();
  EXPECT_THROW(p.communicate(), core::KeyboardInterrupt);
  EXPECT_FALSE(core::interrupt_pending());
  EXPECT_EQ(p.poll(), std::nullopt);
  held.release->open();
  EXPECT_EQ(p.communicate(), Words{"partial\nrest\n"});
}

TEST(Process, ConcurrentJobsKeepTheirOutputApart) {
  HeldTool first;
  first.install("vos_apart_1");
  add_tool("vos_apart_2", [](const Words&, ToolIO& io) {
    io.out << "second\n";
    return 0;
  });
  Process a = Popen("vos_apart_1");
  ASSERT_TRUE(first.started->wait());
  Process b = Popen("vos_apart_2");
  EXPECT_EQ(b.communicate(), Words{"second\n"});
  first.release->open();
  EXPECT_EQ(a.communicate(), Words{"partial\nrest\n"});
}

TEST(Process, NestedJobsCaptureIntoTheirOwnBuffers) {
  add_tool("vos_inner", [](const Words& args, ToolIO& io) {
    io.out << "inner got " << args.at(0) << "\n";
    io.err << "inner noise\n";
    return 0;
  });
  // Like the rigor search: runs a job from inside its own job and waits.
  add_tool("vos_outer", [](const Words&, ToolIO& io) {
    io.out << "outer starts\n";
    for (const char* seed : {"1", "2"}) {
      Process inner = Popen(std::string("./vos_inner \"seed ") + seed + "\"");
      io.out << "outer read: " << inner.communicate().at(0);
    }
    io.out << "outer ends\n";
    return 0;
  });
  Process outer = Popen("vos_outer");
  EXPECT_EQ(outer.communicate(), Words{"outer starts\nouter read: inner got seed 1\n"
                                       "outer read: inner got seed 2\nouter ends\n"});
  EXPECT_EQ(outer.captured_stderr(), "");
}

TEST(Process, ToolThreadsBlockTheTerminationSignals) {
  add_tool("vos_sigmask", [](const Words&, ToolIO& io) {
    sigset_t current;
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    io.out << sigismember(&current, SIGINT) << sigismember(&current, SIGTERM);
    return 0;
  });
  EXPECT_EQ(Popen("vos_sigmask").communicate(), Words{"11"});
}

TEST(Process, TheHandleMayGoFirst) {
  HeldTool held;
  held.install("vos_orphan");
  {
    Process p = Popen("vos_orphan");
    ASSERT_TRUE(held.started->wait());
  }  // handle gone while the tool runs; the thread keeps the job alive
  held.release->open();
  // A later job still runs normally.
  add_tool("vos_after", print_words);
  EXPECT_EQ(Popen("vos_after z").communicate(), Words{"[z]\n"});
}

}  // namespace
}  // namespace orvellan::quandrivel
