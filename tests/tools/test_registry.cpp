/*
 * Checks the tool registry and the tool runner in process, and checks the orvellan-tool executable
 * as a child process. Tools are found by the last component of a path. run_tool turns a tool's
 * return value, a usage error or an escaped exception into a status plus error-stream text, and
 * failure_reason takes the last non-blank line of that text as the reason. run_tool_process spawns
 * the executable without a shell, redirects its output and error streams to files in a fresh
 * temporary folder, and reads them back after waitpid.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quandrivel/tool.hpp"
#include "tools/echo_args_tool.hpp"
#include "tools/registry.hpp"

namespace q = orvellan::quandrivel;
namespace tools = orvellan::tools;

extern char** environ;

namespace {

// Status -1 means the spawn failed or the child did not exit normally.
struct ProcRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the tool executable with an argument vector, no shell.
ProcRun run_tool_process(const std::vector<std::string>& words) {
  std::string exe = std::string(ORV_BIN_DIR) + "/orvellan-tool";
  // A folder of its own: tests of this file may run at the same time.
  std::string dir = testing::TempDir() + "/orv-reg-XXXXXX";
  // mkdtemp replaces the XXXXXX in dir's own buffer. If it fails, the default ProcRun (status -1,
  // empty text) is returned.
  if (mkdtemp(dir.data()) == nullptr) return {};
  std::string out_path = dir + "/out.txt", err_path = dir + "/err.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // argv[0] is the executable path, followed by the words unchanged.
  std::vector<std::string> argv_text = {exe};
  argv_text.insert(argv_text.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& w : argv_text) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ProcRun r;
  // If the spawn fails, the result still holds status -1 and empty output.
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reads as -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  // The folder is removed only after both files have been read back.
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace

TEST(ToolRegistry, TableFillsTheRegistry) {
  tools::register_all_tools();
  tools::register_all_tools();  // twice is harmless
  auto names = q::ToolRegistry::instance().names();
  for (const auto& n : tools::tool_table_names()) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
  // The lookup ignores the directory part: "/some/path/backendversion" finds "backendversion".
  const q::ToolInfo* version = q::ToolRegistry::instance().find("/some/path/backendversion");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->name, "backendversion");
  EXPECT_FALSE(version->long_job);
  EXPECT_EQ(q::ToolRegistry::instance().find("no_such_tool"), nullptr);
  // The test tool is no tool of the product.
  const auto table = tools::tool_table_names();
  EXPECT_EQ(std::find(table.begin(), table.end(), "echo_args"), table.end());
}

TEST(ToolRegistry, EchoArgsInProcess) {
  // Added only to this process's registry; the executable case below shows it stays unknown there.
  q::ToolRegistry::instance().add({"echo_args", orvellan::testing::echo_args::run});
  const q::ToolInfo* echo = q::ToolRegistry::instance().find("/some/path/echo_args");
  ASSERT_NE(echo, nullptr);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // "-exit N" sets the status and is not echoed, an empty argument prints an empty line, -1 comes
  // back unchanged, and "-stderr e" writes to the error stream.
  const std::vector<Case> cases = {
      {{"a", "b c", ""}, 0, "a\nb c\n\n", ""}, {{}, 0, "", ""},
      {{"x", "-exit", "7"}, 7, "x\n", ""},     {{"-exit", "-1", "y"}, -1, "y\n", ""},
      {{"-stderr", "e"}, 0, "", "e\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    q::ToolIO io{out, err};
    EXPECT_EQ(q::run_tool(*echo, c.args, io), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  // A usage error ends the tool with status 2, text on its own error stream.
  std::ostringstream out, err;
  q::ToolIO io{out, err};
  EXPECT_EQ(q::run_tool(*echo, {"-exit", "seven"}, io), 2);
  EXPECT_NE(err.str().find("echo_args: error: argument -exit: invalid int value: 'seven'"),
            std::string::npos)
      << err.str();
}

// Unknown names, a missing name and an unrecognized option all end with status 2. echo_args is
// unknown to the executable even though it can be registered in process.
TEST(ToolRunnerExecutable, StatusesAndErrors) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {{"backendversion"}, 0, "0.991\n", ""},
      {{"backendversion", "ignored", "-x"}, 0, "0.991\n", ""},
      {{"get_model_info", "/nonexistent/model.qdv"},
       255,
       "{\"critical_error\": \"FileNotFoundError\"}\n",
       "Processing ended due to"},
      {{"no_such_tool", "a"}, 2, "", "orvellan-tool: unknown tool 'no_such_tool'"},
      {{"echo_args", "a"}, 2, "", "orvellan-tool: unknown tool 'echo_args'"},
      {{}, 2, "", "usage: orvellan-tool NAME"},
      {{"capacity", "-nosuch"}, 2, "", "unrecognized arguments: -nosuch"},
  };
  for (const auto& c : cases) {
    ProcRun r = run_tool_process(c.words);
    EXPECT_EQ(r.status, c.status) << (c.words.empty() ? "" : c.words[0]) << " " << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.err_part.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
  }
}

namespace {

// A failing tool's reason is the last line of its error stream holding more
// than blanks; an error that escapes a tool becomes that line.
TEST(FailureReason, LastLineOfTheErrorStream) {
  // Blank lines and \r endings at the end are dropped, and trailing spaces are trimmed while
  // leading ones are kept: "  indented reason  " becomes "  indented reason". Empty or all-blank
  // text gives "".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \n\t\r\n", ""},
      {"only line", "only line"},
      {"debug record\nthe reason\n", "the reason"},
      {"debug record\r\nthe reason\r\n\r\n  \n", "the reason"},
      {"a\n  indented reason  \n", "  indented reason"},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(q::failure_reason(text), reason) << text;

  const q::ToolInfo thrower{"thrower", [](const std::vector<std::string>&, q::ToolIO& io) -> int {
                              io.err << "a record\n";
                              throw std::runtime_error("two\nlines");
                            }};
  std::ostringstream out, err;
  q::ToolIO io{out, err};
  // An escaped exception gives status -1. Its message, with the line break turned into a space, is
  // appended as the last error line.
  EXPECT_EQ(q::run_tool(thrower, {}, io), -1);
  EXPECT_EQ(err.str(), "a record\ntwo lines\n");
  EXPECT_EQ(q::failure_reason(err.str()), "two lines");
}

// As a process of its own, a tool's uncaught error ends it with status 1.
TEST(ToolRunnerExecutable, UncaughtErrorEndsWithStatusOne) {
  // This path under the test temporary folder is never created.
  const std::string missing = testing::TempDir() + "/no_such_model.qdv";
  ProcRun r = run_tool_process({"capacity", "-inputfile", missing});
  EXPECT_EQ(r.status, 1) << r.err;
  // The reason is the final line of the child's error stream: the FileNotFoundError text naming
  // the missing path.
  EXPECT_EQ(q::failure_reason(r.err), "FileNotFoundError: " + missing + " not found.");
}

}  // namespace
