// The orvellan command end to end: help, version, usage errors, option-check
// endings, the JSON run report and the diagnostic log switch.
#include <sys/stat.h>

#include <regex>

#include "core/json.hpp"
#include "driver/build_settings.hpp"
#include "driver/driver_support.hpp"
#include "driver/qmx.hpp"
#include "driver/version_identity.hpp"
#include "gtest/gtest.h"

namespace dt = driver_test;
namespace core = orvellan::core;
using core::Value;

namespace {

// The built binary under test; kPython is the system interpreter used as a reference.
const std::string kOrvellan = dt::bin("orvellan");
const std::string kPython = "/usr/bin/python3";

// Runs the help script with the version and the URLs, under the given COLUMNS, and returns its
// stdout as the expected help. A non-zero status fails the test, but the output is still returned.
std::string oracle_help(const dt::TempDir& dir, const std::string& columns) {
  dt::Proc p = dt::run(kPython,
                       {std::string(ORV_FIXTURES) + "/driver/help_oracle.py",
                        orvellan::driver::QmxVersion::get_version(), ORV_SAMPLE_TITANIC_URL,
                        ORV_SAMPLE_BANK_URL, ORV_DOCS_URL},
                       dir.path, {{"COLUMNS", columns}});
  EXPECT_EQ(p.status, 0) << p.err;
  return p.out;
}

// python3's json.dumps(indent=2) of the parsed text.
std::string python_dumps(const dt::TempDir& dir, const std::string& file) {
  // Loads the file and writes it back with indent 2. sys.stdout.write adds no final line end.
  dt::Proc p = dt::run(kPython,
                       {"-c",
                        "import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])),"
                        " indent=2))",
                        file},
                       dir.path);
  EXPECT_EQ(p.status, 0) << p.err;
  return p.out;
}

}  // namespace

TEST(Command, HelpMatchesArgparseLayout) {
  dt::TempDir dir;
  // Three widths, because the layout wraps by COLUMNS.
  for (const std::string columns : {"100", "70", "200"}) {
    std::string expected = oracle_help(dir, columns);
    ASSERT_FALSE(expected.empty());
    dt::Proc p = dt::run(kOrvellan, {"-h"}, dir.path, {{"COLUMNS", columns}});
    EXPECT_EQ(p.status, 0);
    // Only the prefix is compared. The next check requires that only newlines follow it.
    EXPECT_EQ(p.out.substr(0, expected.size()), expected) << "COLUMNS=" << columns;
    // Then the messages section of a run that recorded nothing: blank lines.
    EXPECT_EQ(p.out.find_first_not_of('\n', expected.size()), std::string::npos) << columns;
    EXPECT_EQ(p.err, "");
  }
  // Hidden options are neither in the usage nor in the groups.
  dt::Proc p = dt::run(kOrvellan, {"--help"}, dir.path, {{"COLUMNS", "100"}});
  for (const char* hidden : {"-json", "-nopriming", "-server", "--runlocalonly", "-Wall", "-cm"}) {
    // Spaces on both sides match the option only as a word of its own, so "-server" does not match
    // inside "--server".
    EXPECT_EQ(p.out.find(std::string(" ") + hidden + " "), std::string::npos) << hidden;
  }
}

TEST(Command, HelpGoldenText) {
  dt::TempDir dir;
  std::string golden = dt::slurp(std::string(ORV_FIXTURES) + "/driver/help_columns100.txt");
  ASSERT_FALSE(golden.empty());
  // "{VERSION}" is 9 characters long. Only its first occurrence in the golden text is replaced
  // with the binary's version.
  golden.replace(golden.find("{VERSION}"), 9, orvellan::driver::QmxVersion::get_version());
  dt::Proc p = dt::run(kOrvellan, {"-h"}, dir.path, {{"COLUMNS", "100"}});
  ASSERT_TRUE(p.out.starts_with(golden)) << p.out;
  EXPECT_EQ(p.out.find_first_not_of('\n', golden.size()), std::string::npos);
}

TEST(Command, VersionAndUsageErrors) {
  dt::TempDir dir;
  std::string version = orvellan::driver::QmxVersion::get_version();
  // Expected form: v1.006-, a build tag of letters, digits or ._+-, then -prod, -beta or -alpha.
  EXPECT_TRUE(
      std::regex_match(version, std::regex(R"(v1\.006-[A-Za-z0-9._+-]*-(prod|beta|alpha))")))
      << version;
  for (const char* word : {"-version", "--version"}) {
    dt::Proc p = dt::run(kOrvellan, {word}, dir.path);
    EXPECT_EQ(p.status, 0);
    std::string line = "orvellan " + version + "\n";
    EXPECT_TRUE(p.out.starts_with(line)) << p.out;
    // After the version line, only line ends may follow.
    EXPECT_EQ(p.out.find_first_not_of('\n', line.size()), std::string::npos) << p.out;
  }
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "orvellan: error: the following arguments are required: input"},
      {{"d.csv", "-e", "x"}, "orvellan: error: argument -e: invalid int value: 'x'"},
      {{"d.csv", "-nosuch"}, "orvellan: error: unrecognized arguments: -nosuch"},
  };
  for (const auto& c : cases) {
    dt::Proc p = dt::run(kOrvellan, c.words, dir.path);
    // Usage errors exit 2, with the usage line first on stderr and the error line after it.
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.starts_with("usage: orvellan ")) << p.err;
    EXPECT_NE(p.err.find(c.error + "\n"), std::string::npos) << p.err;
  }
}

TEST(Command, OptionCheckEndings) {
  dt::TempDir dir;
  struct Case {
    std::vector<std::string> words;
    int status;
    std::vector<std::string> messages;  // the messages section
  };
  // A failed check ends with its own code. The last case records two errors and still ends with
  // 30, even with -q.
  const std::vector<Case> cases = {
      {{"d.csv", "-e", "0"}, 22, {"Error: Effort must be > 0."}},
      {{"d.csv", "-split", "5"},
       102,
       {"Error: Please provide a split for the training set that is at least 10% and at most "
        "100%."}},
      {{"d.csv", "-e", "200", "-f", "DT"},
       26,
       {"Error: Max value for effort is 100. Recommendation is 10."}},
      {{"d.csv", "-e", "0", "-magic", "x", "-q"},
       30,
       {"Error: Effort must be > 0.", "Error: Magic not yet supported."}},
  };
  for (const auto& c : cases) {
    dt::Proc p = dt::run(kOrvellan, c.words, dir.path);
    EXPECT_EQ(p.status, c.status) << c.words[1];
    // -q does not silence it: the run ended before the verbosity was set.
    EXPECT_NE(p.out.find("\n    " + c.messages.back() + "\n"), std::string::npos) << p.out;
    std::string listed;
    for (const auto& m : c.messages) listed += "\n    " + m;
    // "\x1b[0m" is the ANSI reset that closes the heading. The listed messages must follow in
    // their recorded order.
    EXPECT_NE(p.out.find("Messages:\x1b[0m" + listed + "\n"), std::string::npos) << p.out;
    // The label is padded so the code starts in a fixed column.
    EXPECT_NE(p.out.find("Exit code:            " + std::to_string(c.status) + "\n"),
              std::string::npos)
        << p.out;
  }
  // A run that gets past the checks goes on to fetch its input.
  dt::Proc p = dt::run(kOrvellan, {"d.csv"}, dir.path);
  EXPECT_EQ(p.status, 49);
  EXPECT_NE(p.out.find("    Error: File not found: d.csv\n"), std::string::npos) << p.out;
  p = dt::run(kOrvellan, {"d.csv", "-q"}, dir.path);
  // Verbosity 0: no header, no messages section; only the job service's
  // start-up warning remains.
  EXPECT_EQ(p.out, "WARNING: Could not detect a GPU. Neural Network generation will be slow.\n\n");
}

TEST(Command, JsonRunReport) {
  dt::TempDir dir;
  // A file destination: the report in Python's json.dumps(indent=2) form.
  dt::Proc p = dt::run(kOrvellan, {"d.csv", "-json", "run.json"}, dir.path);
  EXPECT_EQ(p.status, 49);
  std::string text = dt::slurp(dir.path / "run.json");
  ASSERT_FALSE(text.empty());
  // The Python re-dump must be byte-identical, so key order, spacing and number formatting all
  // match json.dumps(indent=2).
  EXPECT_EQ(text, python_dumps(dir, (dir.path / "run.json").string()));
  Value doc = core::json_loads(text);
  EXPECT_EQ(doc["command"], Value::list({"d.csv", "-json", "run.json"}));
  const auto& session = doc["session"].as_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : session) keys.push_back(k.as_str());
  // The session keys must come in exactly this order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"warnings", "errors", "notes", "messages", "start_time",
                                      "server", "port", "qmx_version", "compiled_as",
                                      "quandrivel_version_min", "quandrivel_version_max",
                                      "output_filename", "input_files", "exit_code", "end_time"}));
  EXPECT_EQ(session.at("quandrivel_version_min"), Value("0.991"));
  EXPECT_EQ(session.at("quandrivel_version_max"), Value("1.0"));
  EXPECT_TRUE(session.at("port").is_none());
  // The last message is the exit record, with level 49 as a number and err "49" as text.
  const auto& last = doc["messages"].as_list().back();
  EXPECT_EQ(last,
            Value::dict(
                {{"mtype", "INFO"}, {"blurb", "orvellan exiting"}, {"level", 49}, {"err", "49"}}));

  // An existing file without -y: 60, untouched, no report.
  std::ofstream(dir.path / "old.json") << "old";
  p = dt::run(kOrvellan, {"d.csv", "-json", "old.json"}, dir.path);
  EXPECT_EQ(p.status, 60);
  EXPECT_EQ(dt::slurp(dir.path / "old.json"), "old");
  EXPECT_NE(p.out.find("    json file old.json exists and cannot be overwritten. Specify -y "
                       "to overwrite file.\n"),
            std::string::npos);
  // With -y it is replaced by this run's report.
  p = dt::run(kOrvellan, {"d.csv", "-json", "old.json", "-y"}, dir.path);
  // With -y, the old file now holds this run's report.
  EXPECT_EQ(core::json_loads(dt::slurp(dir.path / "old.json"))["session"]["exit_code"], Value(49));

  struct Case {
    std::vector<std::string> words;
    int status;
  };
  std::filesystem::create_directory(dir.path / "adir");
  // An empty name ends with 59. A directory ends with 62, with or without -y. A path whose folder
  // does not exist ends with 63, and that folder is not created.
  const std::vector<Case> cases = {
      {{"d.csv", "-json", ""}, 59},
      {{"d.csv", "-json", "adir"}, 62},
      {{"d.csv", "-json", "adir", "-y"}, 62},
      {{"d.csv", "-json", "missing/r.json"}, 63},
  };
  for (const auto& c : cases) {
    p = dt::run(kOrvellan, c.words, dir.path);
    EXPECT_EQ(p.status, c.status) << c.words[2];
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path / "missing"));

  // "stdout" in any case: the messages section first, then the report, no
  // line end after its closing brace; no file named STDOUT appears.
  p = dt::run(kOrvellan, {"d.csv", "-json", "STDOUT"}, dir.path);
  // The report starts at the first "\n{\n" after the messages section; substr(brace + 1) begins at
  // the brace.
  auto brace = p.out.find("\n{\n");
  ASSERT_NE(brace, std::string::npos) << p.out;
  EXPECT_TRUE(p.out.ends_with("\n}"));
  EXPECT_EQ(core::json_loads(p.out.substr(brace + 1))["command"].as_list()[2], Value("STDOUT"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "STDOUT"));
  p = dt::run(kOrvellan, {"d.csv", "-json", "stderr", "-q"}, dir.path);
  EXPECT_EQ(p.out.find("{"), std::string::npos) << p.out;
  // With stderr as destination and -q, nothing of the report reaches stdout, and stderr starts
  // with it.
  EXPECT_TRUE(p.err.starts_with("{\n")) << p.err;
}

TEST(Command, LoginPasswordIsNeverRecorded) {
  dt::TempDir dir;
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"LOGIN", "me@example.org", "pa55word", "-json", "stdout"},
           {"-e", "0", "login", "me@example.org", "pa55word", "-json", "stdout"},
           {"Login", "me@example.org", "pa55word", "-bogus"}}) {
    dt::Proc p = dt::run(kOrvellan, words, dir.path);
    EXPECT_EQ(p.out.find("pa55word"), std::string::npos) << p.out;
    // None of these runs ends with 0.
    EXPECT_NE(p.status, 0);
  }
  dt::Proc p =
      dt::run(kOrvellan, {"LOGIN", "me@example.org", "pa55word", "-json", "r.json"}, dir.path);
  std::string text = dt::slurp(dir.path / "r.json");
  EXPECT_EQ(text.find("pa55word"), std::string::npos);
  // The file report keeps the user word and drops the password.
  EXPECT_NE(text.find("me@example.org"), std::string::npos);
}

TEST(Command, LoginRecordKeepsTheUserWordThatEqualsThePassword) {
  namespace d = orvellan::driver;
  using W = std::vector<std::string>;
  const std::vector<std::pair<W, W>> cases = {
      {{"LOGIN", "me@x.org", "me@x.org"}, {"LOGIN", "me@x.org"}},
      {{"LOGIN", "me@x.org", "pw", "-o", "pw"}, {"LOGIN", "me@x.org", "-o"}},
      {{"-o", "pw", "login", "me", "pw"}, {"-o", "login", "me"}},
      {{"LOGIN", "me", "me", "-bogus"}, {"LOGIN", "me", "-bogus"}},
      {{"d.csv", "-o", "p.py"}, {"d.csv", "-o", "p.py"}},
  };
  for (const auto& [words, recorded] : cases) {
    EXPECT_EQ(d::recorded_command_words(words), recorded) << words.back();
  }
}

TEST(Command, DiagnosticLogSwitch) {
  dt::TempDir dir;
  // Lowercase "debug", an empty value and "10" are all rejected with 69, before any report is
  // written.
  for (const char* bad : {"debug", "", "10"}) {
    dt::Proc p = dt::run(kOrvellan, {"d.csv", "-json", "r.json"}, dir.path, {{"ZADIROVE", bad}});
    EXPECT_EQ(p.status, 69) << bad;
    EXPECT_EQ(p.out,
              "Error configuring logger. Likely ZADIROVE not 'DEBUG, INFO, WARNING, ERROR, "
              "CRITICAL, NONE'. Exiting.\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "r.json"));
  }
  dt::Proc quiet = dt::run(kOrvellan, {"d.csv", "-e", "0"}, dir.path);
  // Without ZADIROVE, nothing is written to stderr.
  EXPECT_EQ(quiet.err, "");
  dt::Proc p = dt::run(kOrvellan, {"d.csv", "-e", "0"}, dir.path, {{"ZADIROVE", "DEBUG"}});
  EXPECT_EQ(p.status, 22);
  // A log record: date, time, source file, line number, level, text.
  std::regex record(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Za-z_]+\.cpp \d+ (DEBUG|INFO|WARNING|ERROR|CRITICAL) .*)");
  std::istringstream lines(p.err);
  std::string line;
  int records = 0;
  bool critical = false;
  // Counts the lines that match the record form and looks for the critical line among all lines.
  while (std::getline(lines, line)) {
    if (std::regex_match(line, record)) ++records;
    critical = critical || line.ends_with(" CRITICAL Error: Effort must be > 0.");
  }
  EXPECT_GT(records, 3) << p.err;
  EXPECT_TRUE(critical) << p.err;
  // ERROR: the critical message is logged, notes and session values are not.
  p = dt::run(kOrvellan, {"d.csv", "-e", "0"}, dir.path, {{"ZADIROVE", "ERROR"}});
  EXPECT_NE(p.err.find(" CRITICAL Error: Effort must be > 0."), std::string::npos);
  EXPECT_EQ(p.err.find("session info"), std::string::npos);
}
