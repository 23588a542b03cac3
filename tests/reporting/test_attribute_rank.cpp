// Golden texts of the "Attribute Ranking:" section, rendered two ways: by
// python3's Jinja2 with the report filters written from their rules
// (tests/fixtures/jobservice/render_attribute_rank.py), which checks the
// template's own layout byte for byte, and by the program's renderer with
// its engine and filters, as `-rank` runs print the section.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/python_oracle.hpp"
#include "core/value.hpp"
#include "jinja/environment.hpp"
#include "reporting/reporting.hpp"

namespace orvellan::reporting {
namespace {

using core::Value;

// Spells out the template's space padding in the golden texts; sp(3) is "   ".
std::string sp(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// Sends the request as JSON on the script's standard input and returns whatever it prints. The
// fallback folder supplies macros from the fixtures. A nonzero exit fails the test and shows
// python's standard error.
std::string render_with_jinja2(const Value& data, int verbosity) {
  core::Dict request;
  request.set("templates", std::string(ORV_SOURCE_DIR) + "/templates");
  request.set("fallback", std::string(ORV_FIXTURES) + "/jobservice/macros");
  request.set("data", data);
  request.set("verbosity_level", verbosity);
  const std::string script = "import runpy; runpy.run_path('" + std::string(ORV_FIXTURES) +
                             "/jobservice/render_attribute_rank.py')";
  const testing::PythonRun run = testing::run_python(script, core::json_dumps(Value(request)));
  EXPECT_EQ(run.status, 0) << "python3 with jinja2 is required for this test: " << run.err;
  return run.out;
}

// The heading is wrapped in ANSI bold-on and reset codes and preceded by a newline.
const std::string kTitle = "\n\x1b[01;1mAttribute Ranking:\x1b[0m\n";
const std::string kSelected = "    Columns selected:" + sp(11);
const std::string kRisk = "    Risk of coincidental column correlation:";
const std::string kIgnoring = "Ignoring columns:" + sp(11);
const std::string kProgression = "    Test Accuracy Progression:\n" + sp(9);

// The template reads the ranking from data.session, so the parsed session is placed under that
// key.
Value document(const std::string& session_json) {
  core::Dict data;
  data.set("session", core::json_loads(session_json));
  return Value(std::move(data));
}

// The worked example: the input table's columns age, sex, fare, class,
// embarked; fare and sex chosen, class kept as non-contributing.
const char* kExample = R"({"header": ["age", "sex", "fare", "class", "embarked"],
  "attributerank": {"to_select_idxs": [2, 1], "to_ignore_idxs": [0],
    "noncontributing_idxs": [3], "overfit_risk": 0.5,
    "risk_progression": [0.1, 0.5], "test_accuracy_progression": [[2, 0.71], [1, 0.785]],
    "forced_idxs": [], "baseline_acc": 0.6}})";

// A report with n ignored columns c00, c01, ... and a short progression.
std::string ignoring_session(int n) {
  // The header always has 30 columns, c00 to c29, and column 29 is the one selected. The first n
  // indices are ignored, so n = 3 gives to_ignore_idxs "0, 1, 2".
  std::string header, ignored;
  for (int i = 0; i < 30; ++i) {
    header += (i ? ", \"c" : "\"c") + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\"";
    if (i < n) ignored += (i ? ", " : "") + std::to_string(i);
  }
  return R"({"header": [)" + header + R"(], "attributerank": {"to_select_idxs": [29],
    "noncontributing_idxs": [], "to_ignore_idxs": [)" +
         ignored + R"(], "overfit_risk": 12.0,
    "test_accuracy_progression": [[29, 0.5]]}})";
}

// Builds the names as the header spells them: names(0, 3) is "c00, c01, c02".
std::string names(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i)
    out += (i > from ? ", c" : "c") + std::string(i < 10 ? "0" : "") + std::to_string(i);
  return out;
}

struct Golden {
  std::string name;
  Value data;
  int verbosity;
  std::string text;
};

std::vector<Golden> goldens() {
  // Indices 2 and 1 resolve to fare and sex, and the non-contributing class follows them. The risk
  // 0.5 prints as "0.5%", right-aligned in eight columns.
  const std::string example_head = kTitle + kSelected + "fare, sex, class\n" + kRisk + "    0.5%\n";
  // Row names end at the same column after the nine-space indent: 32 spaces before "fare" and 33
  // before "sex". The first row shows no change; for sex the change is 0.785 - 0.71 = +7.50%.
  const std::string example_tail = kProgression + sp(32) + "fare :   71.00%\n" + sp(9) + sp(33) +
                                   "sex :   78.50% change   +7.50%\n" + sp(9);
  const std::string ignoring_head =
      kTitle + kSelected + "c29\n" + kRisk + "   12.0%\n    " + kIgnoring;
  const std::string ignoring_tail = "\n" + kProgression + sp(33) + "c29 :   50.00%\n" + sp(9);
  // These lengths sit around that 36-wide name column. The first row keeps its 41-character name
  // whole, while the later 42-character name is cut to 33 characters plus "...".
  const std::string name41(41, 'x'), name42 = std::string(33, 'y') + "zzzzzzzzz", name36(36, 'w');
  // At verbosity 1 the ignored-columns line shrinks to its indent. Beyond 19 ignored columns only
  // the first 19 are named and the rest are counted. A risk that is not a number shows dashes, and
  // a missing one shows blanks. An index of -1 shows asterisks and one past the header shows
  // dashes; without a header the raw indices print.
  return {
      {"example at verbosity 2", document(kExample), 2,
       example_head + "    " + kIgnoring + "age\n" + example_tail},
      {"example at verbosity 1", document(kExample), 1, example_head + "    \n" + example_tail},
      {"no ranking in the session", document(R"({"header": ["a"]})"), 2, ""},
      {"no session at all", Value(core::Dict{}), 2, ""},
      {"19 ignored columns", document(ignoring_session(19)), 2,
       ignoring_head + names(0, 19) + ignoring_tail},
      {"20 ignored columns", document(ignoring_session(20)), 2,
       ignoring_head + names(0, 19) + ",  and 1 more." + ignoring_tail},
      {"25 ignored columns", document(ignoring_session(25)), 2,
       ignoring_head + names(0, 19) + ",  and 6 more." + ignoring_tail},
      {"long names",
       document(R"({"header": [")" + name41 + R"(", ")" + name42 + R"(", ")" + name36 +
                R"("], "attributerank": {"to_select_idxs": [0, 1, 2],
          "overfit_risk": 1.5, "test_accuracy_progression": [[0, 0.5], [1, 0.25], [2, 0.25]]}})"),
       1,
       kTitle + kSelected + name41 + ", " + name42 + ", " + name36 + "\n" + kRisk + "    1.5%\n" +
           "    \n" + kProgression + name41 + " :   50.00%\n" + sp(9) + std::string(33, 'y') +
           "... :   25.00% change  -25.00%\n" + sp(9) + name36 + " :   25.00% change   +0.00%\n" +
           sp(9)},
      // Missing parts are left out; look-ups that find nothing give their marks.
      {"empty report", document(R"({"attributerank": {}})"), 2,
       kTitle + kSelected + "\n" + kRisk + sp(8) + "\n    \n"},
      {"no header, odd indices and risk", document(R"({"attributerank": {"to_select_idxs": [4, 0],
          "noncontributing_idxs": [], "to_ignore_idxs": [1, 2], "overfit_risk": "high"}})"),
       2, kTitle + kSelected + "4, 0\n" + kRisk + "--------\n    " + kIgnoring + "1, 2\n"},
      {"indices outside the header", document(R"({"header": ["a", "b"],
          "attributerank": {"to_select_idxs": [-1, 2, 1], "noncontributing_idxs": [0],
          "overfit_risk": 0, "test_accuracy_progression": [[5, 1], [-2, 0.5]]}})"),
       1,
       kTitle + kSelected + "*******, -------, b, a\n" + kRisk + "    0.0%\n    \n" + kProgression +
           sp(29) + "------- :  100.00%\n" + sp(9) + sp(29) +
           "******* :   50.00% change  -50.00%\n" + sp(9)},
  };
}

// Needs python3 with the jinja2 package; render_with_jinja2 reports their absence through its
// status check.
TEST(AttributeRankTemplate, GoldenTextsThroughJinja2) {
  for (const auto& g : goldens())
    EXPECT_EQ(render_with_jinja2(g.data, g.verbosity), g.text) << g.name;
}

TEST(AttributeRankTemplate, GoldenTextsThroughTheRenderer) {
  // Loads the same source templates folder that the Jinja2 script reads, so both tests render
  // identical template text.
  set_template_loader(jinja::directory_loader(std::string(ORV_SOURCE_DIR) + "/templates"));
  for (const auto& g : goldens()) {
    // The verbosity level is static, so it is set for each case and put back to 1 after the loop.
    // Otherwise the last case's level would carry into other tests.
    Reporting::set_verbosity_level(g.verbosity);
    ::testing::internal::CaptureStdout();
    // The empty goldens must come back as an engaged empty string, because a nullopt does not
    // compare equal to "".
    const std::optional<std::string> text = Reporting().print_attribute_rank(&g.data);
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, g.text) << g.name;
    // The section goes to the console followed by one newline.
    EXPECT_EQ(console, g.text + "\n") << g.name;
  }
  Reporting::set_verbosity_level(1);
}

}  // namespace
}  // namespace orvellan::reporting
