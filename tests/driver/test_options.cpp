// The option record, the consistency checks and the -O resolution, in process.
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "driver/options.hpp"
#include "gtest/gtest.h"
#include "log/report.hpp"

namespace drv = orvellan::driver;
namespace lg = orvellan::log;
namespace core = orvellan::core;
using core::Value;

namespace {

// Words are split on single blanks, and empty pieces from repeated blanks are dropped. Then ''
// becomes an empty word and _ becomes a blank. For example, "-o ''" gives "-o" and "", and
// "1,_2_,3_" gives "1, 2 ,3 ".
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::string w;
  for (char c : line) {
    if (c == ' ') {
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) out.push_back(w);
  // '' stands for an empty word, _ for a blank inside a word.
  for (auto& word : out) {
    if (word == "''") word.clear();
    for (char& c : word) {
      if (c == '_') c = ' ';
    }
  }
  return out;
}

// The critical levels are kept in the order they were recorded. So a case can check every error
// the checker noted, not only the one it ended with.
struct CheckRun {
  std::vector<int> critical_codes;
  std::vector<std::string> warnings;
  int status = 0;  // 0 when the checks passed
  core::Namespace record;
};

CheckRun check(const std::vector<std::string>& words) {
  lg::reset_report_output();
  CheckRun run;
  // Parsing happens outside the try. A line given to check must therefore parse, since a parse
  // error's ExitRequest would escape check.
  run.record = drv::gauzix_argparse(words);
  try {
    // The checker returns true when it lets the run go on. When it ends the run it throws
    // ExitRequest, whose code becomes status.
    EXPECT_TRUE(drv::gauzix_argparse_checker(run.record));
  } catch (const core::ExitRequest& e) {
    run.status = e.code;
  }
  for (const auto& m : lg::report_output()["messages"].as_list()) {
    if (m["mtype"] == Value("CRITICAL")) run.critical_codes.push_back(m["level"].as_int());
    if (m["mtype"] == Value("WARNING")) run.warnings.push_back(m["blurb"].as_str());
  }
  return run;
}

int parse_status(const std::vector<std::string>& words) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  int status = -1;
  try {
    drv::gauzix_argparse(words);
    status = 0;
  } catch (const core::ExitRequest& e) {
    status = e.code;
  }
  // The captured usage and help text is thrown away. Ending both captures lets later tests print
  // normally.
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return status;
}

}  // namespace

// The record has 37 fields: the 35 listed here, plus server and runlocalonly, whose defaults are
// checked only for their kind.
TEST(OptionRecord, DefaultsOfEveryField) {
  core::Namespace a = drv::gauzix_argparse({"data.csv"});
  const std::vector<std::pair<std::string, Value>> expected = {
      {"input", Value::list({"data.csv"})},
      {"headerless", false},
      {"target", ""},
      {"ignorecolumns", ""},
      {"attributerank", -1},
      {"measureonly", false},
      {"forcemodel", Value()},
      {"riskoverfit", false},
      {"forcesplit", -1},
      {"nsamples", 0},
      {"ignorelabels", ""},
      {"importantcolumns", ""},
      {"output", "a.py"},
      {"verbosity", 1},
      {"quiet", false},
      {"yes", false},
      {"effort", 1},
      {"biasmeter", false},
      {"novalidation", false},
      {"balance", false},
      {"optimize", "all"},
      {"nofun", false},
      {"modelonly", false},
      {"json", Value()},
      {"language", "py"},
      {"port", Value()},
      {"nclasses", 0},
      {"stopat", 100},
      {"onnx", false},
      {"cleanonly", false},
      {"classmapping", "{}"},
      {"nopriming", false},
      {"Wall", false},
      {"pedantic", false},
      {"magic", ""},
  };
  for (const auto& [dest, value] : expected) {
    ASSERT_TRUE(a.contains(dest)) << dest;
    EXPECT_EQ(a.get(dest), value) << dest;
    // Equality is checked together with kind. An integer default such as -1 must stay an integer
    // and must not become a float of equal value.
    EXPECT_EQ(a.get(dest).kind(), value.kind()) << dest;  // defaults kept as given
  }
  EXPECT_TRUE(a.get("server").is_str());
  EXPECT_TRUE(a.get("runlocalonly").is_bool());
  EXPECT_EQ(a.items().size(), 37u);
}

TEST(OptionRecord, ParsingTable) {
  struct Case {
    std::string line;
    std::string dest;
    Value value;
  };
  // A bare -rank gives 0 and no -rank gives -1. The last -o wins. Each -v adds to a start of 1, so
  // two of them give 3. -nsamples 1e3 is stored as the float 1000.0. Input words are gathered from
  // around the options, and -ignoreclasses is stored under ignorelabels.
  const std::vector<Case> cases = {
      {"data.csv -rank", "attributerank", 0},
      {"-rank 3 data.csv", "attributerank", 3},
      {"data.csv", "attributerank", -1},
      {"-o x.py --output y.py d.csv", "output", "y.py"},
      {"d.csv -v -v", "verbosity", 3},
      {"d.csv -vv", "verbosity", 3},
      {"d.csv -v --verbosity", "verbosity", 3},
      {"d.csv -e5", "effort", 5},
      {"d.csv -e=7", "effort", 7},
      {"d.csv -split -1", "forcesplit", -1},
      {"d.csv -nsamples 1e3", "nsamples", 1000.0},
      {"a.csv -e 2 b.csv", "input", Value::list({"a.csv", "b.csv"})},
      {"d.csv -riskoverfit", "riskoverfit", true},
      {"d.csv -importantcolumns A,B", "importantcolumns", "A,B"},
      {"d.csv --runlocalonly", "runlocalonly", true},
      {"d.csv -nopriming -json r.json -cm {} -nc 3", "json", "r.json"},
      {"d.csv --forcemodel NN", "forcemodel", "NN"},
      {"d.csv -ignoreclasses x,y", "ignorelabels", "x,y"},
  };
  for (const auto& c : cases) {
    core::Namespace a = drv::gauzix_argparse(words_of(c.line));
    EXPECT_EQ(a.get(c.dest), c.value) << c.line;
    EXPECT_EQ(a.get(c.dest).kind(), c.value.kind()) << c.line;
  }
}

TEST(OptionRecord, ParseErrorsEndWithTwo) {
  // These all end with 2: no input at all, a non-numeric effort, an unknown option, and -split
  // with no value.
  for (const char* line : {"", "-rank data.csv", "d.csv -e x", "d.csv -bogus", "d.csv -split"}) {
    EXPECT_EQ(parse_status(words_of(line)), 2) << line;
  }
  EXPECT_EQ(parse_status({"-h"}), 0);
  EXPECT_EQ(parse_status({"-version"}), 0);
  // Help ends parsing with 0 before -bogus is looked at.
  EXPECT_EQ(parse_status({"--help", "-bogus"}), 0);  // words after help are not examined
}

TEST(OptionChecks, RecordedCodesAndFinalStatus) {
  struct Case {
    std::string line;
    std::vector<int> codes;
    int status;
    std::vector<std::string> warnings = {};
  };
  const std::string qc =
      "Warning: --forcemodel QC is deprecated in favor of --forcemodel DT. Please update your "
      "scripting.";
  const std::string effort_warning =
      "Warning: Effort parameter is mutually exclusive with -measureonly and -nopriming. Ignoring "
      "effort.";
  // The status is the code recorded last. For example, "-e 0 -magic x" records 22 and then 30.
  // With -headerless, each ignored column must be a number, with blanks allowed around it:
  // "1,x,,2" has two bad pieces and gets two 104s, while "1,2 3" fails once. -split accepts 10 to
  // 100. -balance fails with 25 unless -f NN is given. -O passes only with -f RF or DT plus -rank.
  // VERSION ends with 56 only when it stands alone.
  const std::vector<Case> cases = {
      {"d.csv", {}, 0},
      {"d.csv -o ''", {20}, 20},
      {"d.csv -rank -ignorecolumns a -headerless", {21, 104}, 104},
      {"d.csv -e 0", {22}, 22},
      {"d.csv -e 0 -magic x", {22, 30}, 30},
      {"d.csv -headerless -ignorecolumns 1,x,,2", {104, 104}, 104},
      {"d.csv -headerless -ignorecolumns 1,_2_,3_", {}, 0},
      {"d.csv -headerless -ignorecolumns 1,2_3", {104}, 104},
      {"d.csv -headerless -target Age", {105}, 105},
      {"d.csv -headerless -target 3", {}, 0},
      {"d.csv -stopat 0", {23}, 23},
      {"d.csv -stopat 100", {}, 0},
      {"d.csv -stopat 100.5", {24}, 24},
      {"d.csv -f NN -e 150", {25, 26}, 26},
      {"d.csv -f RF -e 50", {}, 0},
      {"d.csv -e 50", {}, 0},
      {"d.csv -e 200 -f DT", {26}, 26},
      {"d.csv -f QC -balance", {25}, 25, {qc}},
      {"d.csv -balance", {25}, 25},
      {"d.csv -f NN -balance", {}, 0},
      {"d.csv -O yes", {27}, 27},
      {"d.csv -O yes -f RF -rank", {}, 0},
      {"d.csv -O yes -f DT -rank 2", {}, 0},
      {"d.csv -O yes -f NN -balance", {27}, 27},
      {"d.csv -l exe", {28}, 28},
      {"d.csv -f XX", {29}, 29},
      {"d.csv -f ''", {}, 0},
      {"d.csv -nosplit -e 2", {31}, 31},
      {"d.csv -riskoverfit -e 2", {31}, 31},
      {"d.csv -usecolumns a -ignorecolumns b", {33}, 33},
      {"d.csv -usecolumns a -ignorecolumns b -rank", {}, 0},
      {"d.csv -e 3 -measureonly", {}, 0, {effort_warning}},
      {"d.csv -split 100", {}, 0},
      {"d.csv -split 10", {}, 0},
      {"d.csv -split 9", {102}, 102},
      {"d.csv -split 101", {102}, 102},
      {"d.csv -split 5", {102}, 102},
      {"d.csv -cm {'T':1}", {34}, 34},
      {"d.csv -cm {\"T\":1}", {}, 0},
      {"VERSION", {56}, 56},
      {"d.csv VERSION", {}, 0},
      {"d.csv -nosplit -split 80", {57}, 57},
      {"d.csv -target Age -ignorecolumns Name,Age", {54}, 54},
      {"d.csv -target Survived -usecolumns Survived,Age -rank", {54}, 54},
      {"d.csv -e 0 -split 5 -nosplit -e 0", {22, 102, 57}, 57},
  };
  for (const auto& c : cases) {
    CheckRun r = check(words_of(c.line));
    EXPECT_EQ(r.critical_codes, c.codes) << c.line;
    EXPECT_EQ(r.status, c.status) << c.line;
    EXPECT_EQ(r.warnings, c.warnings) << c.line;
    // The critical exit code that is kept follows the last CRITICAL recorded, so it equals the
    // final status.
    if (!c.codes.empty()) EXPECT_EQ(lg::get_critical_exit_code(), c.status) << c.line;
  }
}

TEST(OptionChecks, MessagesAsRecorded) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"d.csv", "-target", "Survived", "-usecolumns", "Survived,Age", "-rank"},
       "The target Survived cannot be in the set of columns to use as features ['Survived', "
       "'Age']."},
      {{"d.csv", "-target", "Age", "-ignorecolumns", "Name,Age"},
       "The target Age cannot be in the set of columns to ignore ['Name', 'Age']."},
      {{"d.csv", "-cm", "{'T':1}"},
       R"(Error: Class mapping needs to be in JSON syntax. For example: -cm {\"T\":1, \"F\":0})"},
      {{"d.csv", "-f", "NN", "-e", "101"},
       "Error: Max value for effort is 100. Recommendation is 10."},
  };
  for (const auto& c : cases) {
    check(c.words);
    const auto& messages = lg::report_output()["messages"].as_list();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["blurb"], Value(c.message));
  }
  // The JSON syntax error travels with code 34.
  check({"d.csv", "-cm", "{'T':1}"});
  // The parser's error is carried in the message's err field, so that field is not the string
  // "None".
  EXPECT_NE(lg::report_output()["messages"].as_list().back()["err"], Value("None"));
  // "QC" becomes "DT" in the record.
  CheckRun r = check({"d.csv", "-f", "QC"});
  EXPECT_EQ(r.record.get("forcemodel"), Value("DT"));
  // A target written with a blank after the comma is another piece.
  EXPECT_EQ(check({"d.csv", "-target", "Age", "-ignorecolumns", "Name, Age"}).status, 0);
}

// An absent -O, or "all", gives -1. Matching is case-sensitive, so "All" fails. With numeric keys
// the label is read as a number and truncated toward zero before lookup: "1.7" and " 1e0 " find
// "1", and "-0.5" finds "0". With the keys "1.0" and "2", the label "1.0" becomes 1, which is no
// key, and fails.
TEST(ClassOption, ResolutionTable) {
  core::Dict yes_no{{"yes", 0}, {"no", 1}};
  core::Dict digits{{"0", 0}, {"1", 1}};
  core::Dict decimal{{"1.0", 0}, {"2", 1}};
  core::Dict none;
  struct Case {
    std::vector<std::string> words;
    core::Dict mapping;
    // A none value here means the call must throw ExitRequest with code 52 and record 52 as the
    // critical exit code.
    Value optimize;  // expected; None: ends with 52
  };
  const std::vector<Case> cases = {
      {{"d.csv"}, yes_no, -1},
      {{"d.csv", "-O", "all"}, yes_no, -1},
      {{"d.csv", "-O", "no"}, yes_no, 1},
      {{"d.csv", "-O", "maybe"}, yes_no, Value()},
      {{"d.csv", "-O", "1"}, yes_no, Value()},
      {{"d.csv", "-O", "All"}, yes_no, Value()},
      {{"d.csv", "-O", "1"}, digits, 1},
      {{"d.csv", "-O", "1.0"}, digits, 1},
      {{"d.csv", "-O", "1.7"}, digits, 1},
      {{"d.csv", "-O", " 1e0 "}, digits, 1},
      {{"d.csv", "-O", "-0.5"}, digits, 0},
      {{"d.csv", "-O", "1.0"}, decimal, Value()},
      {{"d.csv", "-O", "2"}, decimal, 1},
      // No mapping at all: the label as read.
      {{"d.csv", "-O", "1e2"}, none, 100},
      {{"d.csv", "-O", "cat"}, none, "cat"},
      // -cm is used only when the cleaner's mapping is empty.
      {{"d.csv", "-O", "T", "-cm", R"({"T": 1, "F": 0})"}, none, 1},
      {{"d.csv", "-O", "T", "-cm", R"({"T": 1, "F": 0})"}, yes_no, Value()},
  };
  for (const auto& c : cases) {
    lg::reset_report_output();
    core::Namespace a = drv::gauzix_argparse(c.words);
    try {
      core::Namespace out = drv::parse_dash_O(a, c.mapping);
      EXPECT_EQ(out.get("optimize"), c.optimize) << c.words.back();
      EXPECT_EQ(out.get("optimize").kind(), c.optimize.kind()) << c.words.back();
    } catch (const core::ExitRequest& e) {
      EXPECT_TRUE(c.optimize.is_none()) << c.words.back();
      EXPECT_EQ(e.code, 52);
      EXPECT_EQ(lg::get_critical_exit_code(), 52);
    }
  }
  lg::reset_report_output();
  try {
    drv::parse_dash_O(drv::gauzix_argparse({"d.csv", "-O", "maybe"}), yes_no);
  } catch (const core::ExitRequest&) {
  }
  // The message names the unmatched label and lists the mapping's keys in insertion order.
  EXPECT_EQ(lg::report_output()["messages"].as_list().back()["blurb"],
            Value("Error: -O received a label maybe that is not found in the mappings keys "
                  "['yes', 'no']"));
}
