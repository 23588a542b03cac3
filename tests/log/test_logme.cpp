// The diagnostic log is process-wide and its first configuration wins, so
// every case runs in a forked child with its own environment and captured
// standard output / standard error.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "gtest/gtest.h"
#include "log/logme.hpp"

namespace lg = orvellan::log;
namespace core = orvellan::core;

namespace {

// Holds what a forked child wrote to its redirected standard output and standard error, plus its
// exit status as decoded by in_child.
struct ChildResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed
};

// Reads from the descriptor's current offset until read returns 0 or a negative value, appending
// exactly n bytes each time, then closes the descriptor; the caller must rewind first, as in_child
// does with lseek.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// Runs body in a child with ZADIROVE set (or unset when nullptr). The child's
// status is body's return value; an escaping ExitRequest gives its code.
ChildResult in_child(const char* zadirove, const std::function<int()>& body) {
  // mkstemp rewrites the six X's in place, so these arrays must be writable; they then hold the
  // real names passed to unlink.
  char out_path[] = "/tmp/logme_outXXXXXX";
  char err_path[] = "/tmp/logme_errXXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  // Flushing before fork keeps text still buffered in the parent from being copied into the child
  // and written twice.
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = fork();
  if (pid == 0) {
    // Points descriptors 1 and 2 at the temporary files, so everything the child and the log
    // library write lands there while the parent keeps its own streams.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // The environment is changed only in the child, so each case sees its own ZADIROVE and later
    // cases start from the parent's unchanged environment.
    if (zadirove)
      setenv("ZADIROVE", zadirove, 1);
    else
      unsetenv("ZADIROVE");
    int code = 0;
    try {
      code = body();
    } catch (const core::ExitRequest& e) {
      code = e.code;
    } catch (const std::exception& e) {
      std::cout << "EXCEPTION " << e.what() << std::endl;
      code = 100;
    }
    // These flushes are needed because _exit does no stdio flushing, so text still buffered would
    // be lost.
    std::cout.flush();
    std::cerr.flush();
    // _exit skips atexit handlers and static destructors inherited from the test binary, so the
    // child ends without running the parent's teardown.
    _exit(code);
  }
  int status = 0;
  // Waits for this child only; the files are read after it has ended, so all of its output is
  // present.
  waitpid(pid, &status, 0);
  ChildResult r;
  // The child's writes moved the file offset that the parent's descriptors share, so both must be
  // rewound before reading.
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  r.out = read_all(out_fd);
  r.err = read_all(err_fd);
  unlink(out_path);
  unlink(err_path);
  // A child ended by a signal yields -1, which no test expects, so a crash fails the status check.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Splits on '\n' with getline, dropping line ends; a final line end adds no empty element, so
// "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Sends one record per level through the "tool" logger; each message starts with its level's
// letter, so a test can tell from the text which levels passed.
void log_every_level() {
  const auto& l = lg::get_logger("tool");
  l.debug("d-record");
  l.info("i-record");
  l.warning("w-record");
  l.error("e-record");
  l.critical("c-record");
}

}  // namespace

// With ZADIROVE unset, nothing below may reach either stream: not tool records, not the root
// logger's critical record, not printException.
TEST(DiagnosticLog, UnsetSilencesTheWholeProcess) {
  auto r = in_child(nullptr, [] {
    lg::setup_diagnostic_log();
    lg::load_logme();  // a tool loaded later changes nothing
    lg::logme(true);
    log_every_level();
    lg::get_logger("").critical("root-record");
    try {
      throw core::ValueError("boom");
    } catch (...) {
      lg::printException();
    }
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

// With ZADIROVE set to DEBUG, one debug record goes through run_logger, and the child then writes
// its own PID line so the two can be compared.
TEST(DiagnosticLog, DebugWritesTheRecordFormat) {
  auto r = in_child("DEBUG", [] {
    lg::setup_diagnostic_log();
    lg::run_logger().debug("session info - a: 1");
    // Printed after the record so the test can check that the number following the file name in
    // the record equals the child's PID.
    std::cerr << "PID " << getpid() << "\n";
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out;
  auto ls = lines(r.err);
  // Exactly two lines are expected: the debug record and the PID line.
  ASSERT_EQ(ls.size(), 2u) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      ls[0], m,
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d test_logme\.cpp (\d+) DEBUG session info - a: 1)")))
      << ls[0];
  EXPECT_EQ("PID " + m[1].str(), ls[1]);
}

TEST(DiagnosticLog, RejectedLevelNamesExit69BeforeAnything) {
  // The names differ from accepted ones by case, emptiness, being numeric, or not being a level;
  // each must end the child with status 69 and the fixed message on standard output before the
  // next line runs.
  for (const char* bad : {"debug", "", "10", "Warning", "TRACE"}) {
    auto r = in_child(bad, [] {
      lg::setup_diagnostic_log();
      std::cout << "not reached\n";
      return 0;
    });
    EXPECT_EQ(r.status, 69) << "ZADIROVE=" << bad;
    EXPECT_EQ(r.out, std::string(lg::kBadLevelMessage) + "\n") << "ZADIROVE=" << bad;
    EXPECT_EQ(r.err, "");
  }
}

// For each threshold, the expected records are that level and every level above it; NONE lets none
// through.
TEST(DiagnosticLog, ThresholdTable) {
  struct Case {
    const char* level;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"DEBUG", {"d-record", "i-record", "w-record", "e-record", "c-record"}},
      {"INFO", {"i-record", "w-record", "e-record", "c-record"}},
      {"WARNING", {"w-record", "e-record", "c-record"}},
      {"ERROR", {"e-record", "c-record"}},
      {"CRITICAL", {"c-record"}},
      {"NONE", {}},
  };
  for (const auto& c : cases) {
    auto r = in_child(c.level, [] {
      lg::setup_diagnostic_log();
      // What the logger says it would write, as the records' first letters.
      const auto& l = lg::get_logger("tool");
      // Asks writes() level by level and prints the letters that would pass, so the parent can
      // compare the prediction with the records that reached standard error.
      for (auto [level, letter] : {std::pair{lg::Level::DEBUG, 'd'},
                                   {lg::Level::INFO, 'i'},
                                   {lg::Level::WARNING, 'w'},
                                   {lg::Level::ERROR, 'e'},
                                   {lg::Level::CRITICAL, 'c'}})
        if (l.writes(level)) std::cout << letter;
      log_every_level();
      return 0;
    });
    ASSERT_EQ(r.status, 0) << c.level;
    std::vector<std::string> got;
    std::string first_letters;
    for (const auto& line : lines(r.err)) {
      // The text after a record's last space is its message, because the messages contain no
      // spaces; e.g. "... WARNING w-record" gives "w-record" and the letter 'w'.
      got.push_back(line.substr(line.rfind(' ') + 1));
      first_letters += got.back().front();
    }
    EXPECT_EQ(got, c.shown) << c.level;
    EXPECT_EQ(r.out, first_letters) << c.level << ": writes() agrees with what is written";
  }
}

TEST(DiagnosticLog, FirstConfigurationWins) {
  auto r = in_child("WARNING", [] {
    lg::setup_diagnostic_log();
    // Later requests change nothing; their level name is not even checked.
    bool took = lg::configure({"not-a-level", lg::Sink::process_stderr(), "X %(message)s", ""});
    bool took2 = lg::configure({"DEBUG", lg::Sink::process_stderr(), "Y %(message)s", ""});
    lg::load_logme();
    std::cerr << "took " << took << took2 << "\n";
    lg::get_logger("x").info("hidden");
    lg::get_logger("x").warning("shown");
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out;
  auto ls = lines(r.err);
  ASSERT_EQ(ls.size(), 2u) << r.err;
  EXPECT_EQ(ls[0], "took 00");
  // Only the WARNING record appears, in the setup's format rather than X or Y, so neither
  // configure nor load_logme changed the level or the format.
  EXPECT_TRUE(std::regex_match(ls[1], std::regex(R"(\d{4}-.* test_logme\.cpp \d+ WARNING shown)")))
      << ls[1];
}

// Without setup_diagnostic_log, load_logme configures the log itself; the table gives the
// resulting threshold and the short LEVEL:name:message format.
TEST(DiagnosticLog, ToolProcessWithoutCommandSetUp) {
  struct Case {
    const char* env;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      // Unset: default threshold ERROR and the default format.
      {nullptr, 0, "ERROR:tool:e-record\nCRITICAL:tool:c-record\n"},
      // A tool takes the level in any case.
      {"warning", 0, "WARNING:tool:w-record\nERROR:tool:e-record\nCRITICAL:tool:c-record\n"},
      // A rejected name makes the tool's loading fail.
      {"10", 100, ""},
  };
  for (const auto& c : cases) {
    // The lambda captures nothing, so each case reaches it only through the ZADIROVE that in_child
    // sets.
    auto r = in_child(c.env, [] {
      lg::load_logme();
      log_every_level();
      return 0;
    });
    EXPECT_EQ(r.status, c.status) << (c.env ? c.env : "unset");
    EXPECT_EQ(r.err, c.err) << (c.env ? c.env : "unset");
  }
}

TEST(DiagnosticLog, PrintExceptionNamesWhereTheErrorWasRaised) {
  static unsigned raised_at = 0;
  static unsigned handler_at = 0;
  auto r = in_child("INFO", [] {
    lg::setup_diagnostic_log();
    auto fail = [] {
      raised_at = std::source_location::current().line() + 1;
      throw core::FileNotFoundError("no such file: 'x.csv'");
    };
    try {
      fail();
    } catch (...) {
      lg::printException();
    }
    // An error that carries no place is named at the handler.
    try {
      throw std::runtime_error("plain");
    } catch (...) {
      handler_at = std::source_location::current().line() + 1;
      lg::printException();
    }
    std::fprintf(stderr, "%u %u\n", raised_at, handler_at);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out;
  auto ls = lines(r.err);
  // ls[0] to ls[3] belong to the first exception, ls[4] opens the second, and the last line holds
  // the two numbers printed by the child.
  ASSERT_GE(ls.size(), 7u) << r.err;
  unsigned raised = 0, handler = 0;
  ASSERT_EQ(std::sscanf(ls.back().c_str(), "%u %u", &raised, &handler), 2) << ls.back();
  EXPECT_TRUE(std::regex_search(
      ls[0], std::regex(R"( INFO EXCEPTION in \(.*test_logme\.cpp, line )" +
                        std::to_string(raised) + R"( ""\): no such file: 'x\.csv'$)")))
      << ls[0];
  EXPECT_TRUE(ls[1].ends_with(" INFO Traceback:")) << ls[1];
  EXPECT_NE(ls[2].find("test_logme.cpp\", line " + std::to_string(raised) + ", in "),
            std::string::npos)
      << ls[2];
  EXPECT_EQ(ls[3], "FileNotFoundError: no such file: 'x.csv'");
  // A std::runtime_error carries no raise position, so its header names the handler's line
  // instead.
  EXPECT_TRUE(std::regex_search(ls[4], std::regex(R"(EXCEPTION in \(.*test_logme\.cpp, line )" +
                                                  std::to_string(handler) + R"( ""\): plain$)")))
      << ls[4];
}

// printException's records fall below ERROR, so standard error stays empty both at ERROR and in a
// tool process at its default ERROR, even after logme(false).
TEST(DiagnosticLog, PrintExceptionStaysOutOfErrorLevelAndLogmeConsole) {
  for (const char* level : std::vector<const char*>{"ERROR", nullptr}) {
    // level is captured by value; nullptr skips setup, so load_logme configures the log as a tool
    // would.
    auto r = in_child(level, [level] {
      if (level) lg::setup_diagnostic_log();
      lg::load_logme();
      lg::logme(false);
      try {
        throw std::runtime_error("x");
      } catch (...) {
        lg::printException();
      }
      return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << (level ? level : "tool process");
  }
}

TEST(DiagnosticLog, LogmeAddsOneConsoleDestinationPerThreshold) {
  auto r = in_child("ERROR", [] {
    lg::setup_diagnostic_log();
    // Repeated logme(false) calls at the same threshold add one console destination in all, so the
    // error below prints one diagnostic record and one tool-format line.
    for (int i = 0; i < 3; ++i) lg::logme(false);  // three runs of a tool
    lg::get_logger("split_trainval").error("once more");
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out;
  auto ls = lines(r.err);
  ASSERT_EQ(ls.size(), 2u) << r.err;
  EXPECT_TRUE(ls[0].ends_with(" ERROR once more")) << ls[0];
  EXPECT_EQ(ls[1], "ERROR:split_trainval:once more");
}

TEST(DiagnosticLog, LogmeOfACapturedToolAddsNothingToTheConsole) {
  // A tool in the command's process writes to its captured stream: with
  // ZADIROVE set, its ERROR records reach standard error once, not twice.
  auto r = in_child("ERROR", [] {
    lg::setup_diagnostic_log();
    std::ostringstream captured;
    // With a stream given, the tool's console output goes there, so standard error gets only the
    // diagnostic record.
    lg::logme(false, std::nullopt, &captured);
    lg::get_logger("split_trainval").error("once");
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out;
  auto ls = lines(r.err);
  ASSERT_EQ(ls.size(), 1u) << r.err;
  EXPECT_TRUE(ls[0].ends_with(" ERROR once")) << ls[0];
}

TEST(DiagnosticLog, LogmeFileWhenFirst) {
  char path[] = "/tmp/logme_fileXXXXXX";
  int fd = mkstemp(path);
  // The file starts with "old" so the test can show logme appends rather than truncates.
  write(fd, "old\n", 4);
  close(fd);
  std::string file = path;
  auto r = in_child(nullptr, [&file] {
    // ZADIROVE is unset, so this is the first configuration and its file destination accepts the
    // DEBUG record.
    lg::logme(false, file);  // first request: the file, opened for appending
    lg::get_logger("x").debug("to the file");
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  auto ls = lines(text.str());
  ASSERT_EQ(ls.size(), 2u) << text.str();
  EXPECT_EQ(ls[0], "old");
  EXPECT_TRUE(ls[1].ends_with(" DEBUG to the file")) << ls[1];
  EXPECT_EQ(r.err, "");  // the console destination (ERROR) does not pass it
}

TEST(DiagnosticLog, RecordsOfThreadsDoNotInterleave) {
  auto r = in_child("INFO", [] {
    lg::setup_diagnostic_log();
    // Two threads each write 500 records of 300 identical letters; every line must be one whole
    // record of a single letter, so no record is split or mixed with another.
    auto work = [](char c) {
      std::string text(300, c);
      for (int i = 0; i < 500; ++i) lg::get_logger("t").info(text);
    };
    std::thread a(work, 'a'), b(work, 'b');
    a.join();
    b.join();
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  auto ls = lines(r.err);
  // 1000 is 2 threads times 500 records.
  ASSERT_EQ(ls.size(), 1000u);
  std::regex whole(R"(.* INFO (a{300}|b{300}))");
  for (const auto& line : ls) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(DiagnosticLog, StreamDestinationKeepsItsStream) {
  auto r = in_child("DEBUG", [] {
    lg::setup_diagnostic_log();
    auto captured = std::make_shared<std::ostringstream>();
    // The destination and the test share the stream through the shared_ptr; at WARNING with its
    // own format it receives only "both", while standard error at DEBUG gets both records.
    lg::add_destination(lg::Sink::to_stream(captured), lg::Level::WARNING, "%(name)s|%(message)s");
    lg::get_logger("m").info("only stderr");
    lg::get_logger("m").warning("both");
    // Copies what the destination captured to standard output so the parent can compare it.
    std::cout << captured->str();
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "m|both\n");
  EXPECT_EQ(lines(r.err).size(), 2u);
}

TEST(DiagnosticLog, EprintAndBanner) {
  // Only eprint needs a child to capture standard error; the banner and parse_level checks run in
  // the parent.
  auto r = in_child(nullptr, [] {
    lg::eprint("to stderr");
    return 0;
  });
  EXPECT_EQ(r.err, "to stderr\n");
  EXPECT_EQ(lg::banner_line(), std::string(100, '#'));
  EXPECT_EQ(lg::banner_title("Starting Data Splitting."),
            std::string(50, ' ') + "Starting Data Splitting.");
  // parse_level matches names case-sensitively and returns an empty optional for any other text.
  EXPECT_EQ(lg::parse_level("debug"), std::nullopt);
  EXPECT_EQ(lg::parse_level("CRITICAL"), lg::Level::CRITICAL);
}
