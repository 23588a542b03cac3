/*
 * Tests the run report: a process-wide JSON document of the command, session values and messages,
 * filled by calls such as command, note, critical and session, and written by reporter_main at
 * closing to the destination chosen with set_json_out. A fixture resets the report and makes a
 * per-process temporary folder before each test, so every case starts from an empty document.
 * Tables cover message counters, session merging, the exit codes that reject a destination, and
 * how reporter_main ends after a normal return or each kind of exception.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "gtest/gtest.h"
#include "log/report.hpp"

namespace lg = orvellan::log;
namespace core = orvellan::core;
namespace fs = std::filesystem;
using core::Value;

namespace {

struct ReportTest : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // The report is shared by the whole process, so it is reset before each test rather than
    // after.
    lg::reset_report_output();
    dir = fs::path(testing::TempDir()) / ("report_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // Owner permissions are added back first so remove_all can enter and empty the folder whatever
    // mode bits a test left.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }
  // Returns a reference into the live report, so it reflects later calls without being fetched
  // again.
  static const core::List& messages() { return lg::report_output()["messages"].as_list(); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Returns the code of an ExitRequest thrown by f; -1000 marks a normal return, which no caller
// expects, since each callback ends by throwing ExitRequest{0}.
int exit_code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::ExitRequest& e) {
    return e.code;
  }
  return -1000;
}

}  // namespace

// The layout uses two-space indentation, counters before messages, and no line end after the
// closing brace.
TEST_F(ReportTest, EmptyDocumentLayout) {
  EXPECT_EQ(lg::report_json(),
            "{\n"
            "  \"command\": [],\n"
            "  \"session\": {\n"
            "    \"warnings\": 0,\n"
            "    \"errors\": 0,\n"
            "    \"notes\": 0,\n"
            "    \"messages\": []\n"
            "  },\n"
            "  \"messages\": []\n"
            "}");
}

TEST_F(ReportTest, RecordedRunLayout) {
  lg::command({"data.csv", "-e", "0", "caf\xc3\xa9"});
  lg::note("a note  ");
  // A critical message counts as an error and sets exit_code to its level, 22, which shows up
  // after the session's messages.
  lg::critical(22, "Error: Effort must be > 0.");
  lg::session("ratio", 0.5);
  lg::session("big", 1e16);
  lg::session("small", 1e-05);
  lg::session("nan", std::numeric_limits<double>::quiet_NaN());
  // The expected "tab\there" shows that everything from the newline on is removed, including
  // U+00A0, U+001F and U+3000, while the inner tab stays.
  lg::session("text", "tab\there\n \xc2\xa0\x1f\xe3\x80\x80");  // U+00A0, U+001F, U+3000
  EXPECT_EQ(lg::report_json(),
            R"({
  "command": [
    "data.csv",
    "-e",
    "0",
    "caf\u00e9"
  ],
  "session": {
    "warnings": 0,
    "errors": 1,
    "notes": 1,
    "messages": [
      "a note  ",
      "Error: Effort must be > 0."
    ],
    "exit_code": 22,
    "ratio": 0.5,
    "big": 1e+16,
    "small": 1e-05,
    "nan": NaN,
    "text": "tab\there"
  },
  "messages": [
    {
      "mtype": "NOTE",
      "blurb": "a note  ",
      "level": 0,
      "err": "None"
    },
    {
      "mtype": "CRITICAL",
      "blurb": "Error: Effort must be > 0.",
      "level": 22,
      "err": "None"
    }
  ]
})");
}

TEST_F(ReportTest, MessageCallsAndExitCode) {
  EXPECT_EQ(lg::get_critical_exit_code(), std::nullopt);
  lg::critical(59, "first");
  // A later critical replaces exit_code, so 59 then 3 leaves 3; errors counts the two criticals
  // and the error, giving 3.
  lg::critical(3, "second");
  lg::warning("w", std::make_exception_ptr(core::ValueError("bad value")));
  lg::error("e");
  const core::Dict& s = lg::get_session();
  EXPECT_EQ(s.at("exit_code"), Value(3));
  EXPECT_EQ(s.at("errors"), Value(3));
  EXPECT_EQ(s.at("warnings"), Value(1));
  EXPECT_EQ(s.at("messages"), Value::list({"first", "second", "w", "e"}));
  ASSERT_EQ(messages().size(), 4u);
  // A warning keeps level 0, and its exception's message becomes err.
  EXPECT_EQ(messages()[2]["err"], Value("bad value"));
  EXPECT_EQ(messages()[2]["level"], Value(0));
  EXPECT_TRUE(lg::message_error(2) != nullptr);
  EXPECT_EQ(
      lg::message_state(2),
      Value::dict({{"mtype", "WARNING"}, {"blurb", "w"}, {"level", 0}, {"err", "bad value"}}));
  // message_state leaves out err when a message carries no exception, while the report writes
  // "None" there.
  EXPECT_FALSE(lg::message_state(3).as_dict().contains("err"));
  // set_exit_code changes the critical exit code but adds no message and no counter.
  lg::set_exit_code(0);
  EXPECT_EQ(lg::get_critical_exit_code(), 0);
  EXPECT_EQ(messages().size(), 4u);  // set_exit_code adds no message
  EXPECT_TRUE(lg::get_session_value("never").is_none());
}

TEST_F(ReportTest, SessionMergeTable) {
  struct Case {
    Value first, second, stored;
  };
  // Each case stores first, then second, under a fresh key: dicts merge key by key, lists inside
  // dicts are concatenated, the same scalar key in both becomes None, and a top-level list, a
  // scalar, or a dict over text follows the shown stored value.
  const std::vector<Case> cases = {
      {Value::dict({{"a", 1}}), Value::dict({{"b", 2}}), Value::dict({{"a", 1}, {"b", 2}})},
      {Value::dict({{"a", Value::list({1})}}), Value::dict({{"a", Value::list({2})}}),
       Value::dict({{"a", Value::list({1, 2})}})},
      {Value::dict({{"a", 1}}), Value::dict({{"a", 2}}), Value::dict({{"a", Value()}})},
      {Value::dict({}), Value::dict({{"b", 2}}), Value::dict({{"b", 2}})},
      {Value::list({1}), Value::list({2}), Value::list({2})},
      {Value("text"), Value::dict({{"b", 2}}), Value()},
      {Value(0), Value::dict({{"b", 2}}), Value::dict({{"b", 2}})},
      {Value::dict({{"a", 1}}), Value(5), Value(5)},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string key = "k" + std::to_string(i++);
    lg::session(key, c.first);
    lg::session(key, c.second);
    EXPECT_EQ(lg::get_session_value(key), c.stored) << key;
  }
  // Keys of both first, then x's own, then y's own.
  Value m = lg::deep_merge(Value::dict({{"x", 1}, {"both", Value::dict({{"p", 1}})}}),
                           Value::dict({{"y", 2}, {"both", Value::dict({{"q", 2}})}}));
  ASSERT_TRUE(m.is_dict());
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.as_dict()) keys.push_back(k.as_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"both", "x", "y"}));
  // An existing key keeps its place when replaced.
  lg::session("k0", 7);
  // The session begins with warnings, errors, notes and messages, so k0, the first key stored by
  // the table, sits at index 4.
  EXPECT_EQ(lg::get_session().items()[4].first, Value("k0"));
}

TEST_F(ReportTest, JsonDestinationTable) {
  fs::path existing = dir / "old.json";
  // The file exists beforehand so the case without overwrite meets an existing file.
  std::ofstream(existing) << "old";
  struct Case {
    std::optional<std::string> name;
    bool overwrite;
    int code;  // 0: accepted
    std::optional<std::string> after;
  };
  // Empty name gives 59, an existing file without overwrite 60, a folder 62 with or without
  // overwrite, and a missing parent folder 63; STDOUT and stderr are accepted in any case and kept
  // as given.
  std::vector<Case> cases = {
      {std::nullopt, false, 0, std::nullopt},
      {"", false, 59, ""},
      {"STDOUT", false, 0, "STDOUT"},
      {"stderr", false, 0, "stderr"},
      {(dir / "new.json").string(), false, 0, (dir / "new.json").string()},
      {existing.string(), false, 60, std::nullopt},
      {dir.string(), false, 62, std::nullopt},
      {dir.string(), true, 62, std::nullopt},
      {(dir / "missing" / "x.json").string(), true, 63, std::nullopt},
  };
  for (const auto& c : cases) {
    lg::reset_report_output();
    // On rejection set_json_out throws ExitRequest itself; on acceptance the lambda throws
    // ExitRequest{0}, so 0 marks acceptance.
    int code = exit_code_of([&] {
      lg::set_json_out(c.name, c.overwrite);
      throw core::ExitRequest{0};
    });
    EXPECT_EQ(code, c.code) << c.name.value_or("None");
    EXPECT_EQ(lg::json_output(), c.after) << c.name.value_or("None");
    // Each rejection also records a CRITICAL message whose level is the code and sets the critical
    // exit code to it.
    if (c.code != 0) {
      ASSERT_FALSE(messages().empty());
      EXPECT_EQ(messages().back()["mtype"], Value("CRITICAL"));
      EXPECT_EQ(messages().back()["level"], Value(c.code));
      EXPECT_EQ(lg::get_critical_exit_code(), c.code);
    }
  }
  // Accepting a file writes "pending\n" to it at once, before the run ends.
  EXPECT_EQ(slurp(dir / "new.json"), "pending\n");
  EXPECT_EQ(slurp(existing), "old");  // 60 leaves it untouched
  // STDOUT names the standard stream, so no file of that name is created.
  EXPECT_FALSE(fs::exists("STDOUT"));
  lg::reset_report_output();
  // With overwrite, the existing file is accepted and its content replaced.
  lg::set_json_out(existing.string(), true);
  EXPECT_EQ(slurp(existing), "pending\n");
}

// Code 61 needs a file the process may not write, which root always may:
// as root the case runs in a child that has become the unprivileged user
// nobody, and is skipped only when the child cannot change its user.
TEST_F(ReportTest, JsonDestinationWithoutPermission) {
  // Status the child uses to report it could not switch users; the parent skips the test on it.
  constexpr int kCannotDropPrivileges = 200;
  fs::path readonly = dir / "ro.json";
  std::ofstream(readonly) << "ro";
  fs::permissions(readonly, fs::perms::owner_read);
  auto code_for_readonly = [&] {
    lg::reset_report_output();
    return exit_code_of([&] {
      lg::set_json_out(readonly.string(), true);
      throw core::ExitRequest{0};
    });
  };
  if (geteuid() != 0) {
    EXPECT_EQ(code_for_readonly(), 61);
  } else {
    // nobody must reach the file to be refused by its permission bits.
    fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
    // Flushing before fork keeps the parent's buffered output from also being written by the
    // child.
    std::cout.flush();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Supplementary groups are cleared and the group set before the user, since after setuid the
      // process may no longer change them; the geteuid check catches a switch that left it root.
      constexpr uid_t kNobody = 65534;
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0 ||
          geteuid() == 0)
        _exit(kCannotDropPrivileges);
      // The child's exit status carries the code, and 61 fits in the eight bits waitpid reports.
      _exit(code_for_readonly());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotDropPrivileges)
      GTEST_SKIP() << "running as root and unable to become an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 61);
  }
  // A refused destination leaves the file's content untouched.
  EXPECT_EQ(slurp(readonly), "ro");
}

TEST_F(ReportTest, WrapperEndingsTable) {
  struct Case {
    std::function<void()> run;
    int status;
    std::optional<std::string> blurb;  // last message
    Value level, err;
    Value exit_code;
  };
  // Exit status keeps the code's low eight bits: -3 becomes 253 and 300 becomes 44, that is 300 -
  // 256.
  const std::vector<Case> cases = {
      {[] {}, 0, std::nullopt, {}, {}, {}},
      {[] { throw core::ExitRequest{0}; }, 0, lg::EXITING, 0, "0", {}},
      {[] {
         lg::critical(-3, "CTRL-C: aborting.");
         throw core::ExitRequest{-3};
       },
       253, lg::EXITING, -3, "-3", -3},
      {[] {
         lg::critical(3, "x");
         // The ExitRequest's 300 sets the status and the exit message's level, while exit_code
         // keeps the 3 set by critical.
         throw core::ExitRequest{300};
       },
       44, lg::EXITING, 300, "300", 3},
      {[] { throw core::KeyboardInterrupt{}; }, 130, lg::EXITING, 0, "", {}},
      {[] { throw std::runtime_error("it broke"); }, 1, lg::ABNORMAL_EXIT, 99, "it broke", 99},
      {[] { throw core::ValueError("bad"); }, 1, lg::ABNORMAL_EXIT, 99, "bad", 99},
  };
  for (const auto& c : cases) {
    lg::reset_report_output();
    // Verbosity 0 and captured standard error keep the wrapper's own output out of the test log.
    lg::set_how_verbose(0);
    testing::internal::CaptureStderr();
    int status = lg::reporter_main(c.run);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    const core::Dict& s = lg::get_session();
    // start_time and end_time are recorded as floats in every case, with end no earlier than
    // start.
    EXPECT_TRUE(s.at("start_time").is_float());
    EXPECT_TRUE(s.at("end_time").is_float());
    EXPECT_LE(s.at("start_time").as_double(), s.at("end_time").as_double());
    if (c.blurb) {
      ASSERT_FALSE(messages().empty());
      const Value& m = messages().back();
      EXPECT_EQ(m["mtype"], Value("INFO"));
      EXPECT_EQ(m["blurb"], Value(*c.blurb));
      EXPECT_EQ(m["level"], c.level);
      EXPECT_EQ(m["err"], c.err);
      // Exit messages change no counter.
      EXPECT_EQ(s.at("notes"), Value(0));
    } else {
      EXPECT_TRUE(messages().empty());
    }
    EXPECT_EQ(lg::get_session_value("exit_code"), c.exit_code);
  }
}

TEST_F(ReportTest, ClosingWritesReportAndMessages) {
  fs::path out = dir / "run.json";
  testing::internal::CaptureStdout();
  int status = lg::reporter_main([&] {
    lg::warning("Warning: careful");
    // The destination is chosen inside the run; the file is written when reporter_main closes.
    lg::set_json_out(out.string(), false);
  });
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  // At the default verbosity the warning is printed with its type, followed by a blank line.
  EXPECT_EQ(printed, "WARNING: Warning: careful\n\n");
  std::string text = slurp(out);
  EXPECT_EQ(text.back(), '}');  // no line end after the closing brace
  Value doc = core::json_loads(text);
  // The file parses back to the in-memory report, including end_time, which is set at closing.
  EXPECT_EQ(doc, lg::report_output());
  EXPECT_TRUE(doc["session"].as_dict().contains("end_time"));

  // "stdout" in any case: messages first, then the report.
  lg::reset_report_output();
  testing::internal::CaptureStdout();
  status = lg::reporter_main([] { lg::set_json_out("StdOut"); });
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  // StdOut is accepted in any case; the output is the messages section, here only a blank line,
  // then the report.
  EXPECT_EQ(printed, "\n" + lg::report_json());

  // Verbosity 0: no messages section, the report all the same.
  lg::reset_report_output();
  testing::internal::CaptureStdout();
  status = lg::reporter_main([] {
    lg::note("n");
    lg::set_how_verbose(0);
    lg::set_json_out("stdout");
  });
  printed = testing::internal::GetCapturedStdout();
  // After verbosity 0 no messages section or blank line precedes the report.
  EXPECT_EQ(printed, lg::report_json());
}

TEST_F(ReportTest, ClosingFailures) {
  // The destination's folder disappears during the run.
  fs::path sub = dir / "gone";
  fs::create_directories(sub);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = lg::reporter_main([&] {
    lg::set_json_out((sub / "r.json").string());
    // Removing the folder after acceptance makes the closing write fail; reporter_main returns 1
    // and prints the error with errno 2 on standard output.
    fs::remove_all(sub);
  });
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("Error writing json output [Errno 2]"), std::string::npos) << out;

  // A value with no JSON form: the file is left empty.
  lg::reset_report_output();
  fs::path bad = dir / "bad.json";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  status = lg::reporter_main([&] {
    lg::set_json_out(bad.string());
    core::Dict d;
    // A tuple key has no JSON form, so writing the report fails.
    d.set(Value::tuple({1, 2}), 3);
    lg::session("odd", Value(d));
  });
  out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("Error writing json output "), std::string::npos) << out;
  // The file held "pending\n" after acceptance and ends empty, so it is truncated before
  // serialization fails.
  EXPECT_EQ(slurp(bad), "");
}
