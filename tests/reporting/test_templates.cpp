// The framing templates byte for byte: the shared macros, the header, the
// messages section and the basic and standard reports; and every template
// that needs none of the system's own filters renders as the reference
// engine (python3-jinja2) renders it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "jinja/errors.hpp"
#include "log_capture.hpp"
#include "reporting/filters.hpp"
#include "reporting/reporting.hpp"
#include "run_process.hpp"
#include "template_files.hpp"

namespace orvellan::reporting {
namespace {

using core::Value;
namespace fs = std::filesystem;

// The bold-on and bold-off sequences, seven and four characters long, that the templates put
// around titles.
const std::string B = "\x1b[01;1m";
const std::string E = "\x1b[0m";

class Templates : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::log_stream();
    testing::clear_log();
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    set_template_loader(jinja::directory_loader(testing::templates_folder()));
  }
  // Renders a template file by name with the two variables the renderer passes: the document as
  // data and the verbosity level.
  static std::string render(const std::string& name, const Value& doc, int verbosity = 1) {
    jinja::Vars vars = {{"data", jinja::Val::borrow(doc)},
                        {"verbosity_level", jinja::Val(verbosity)}};
    return environment().get_template(name).render(vars);
  }
  static std::string render_source(const std::string& source, const Value& vars) {
    return environment().from_string(source).render(vars.as_dict());
  }
};

// Builds a run document from a session and a command given as JSON; the command defaults to two
// words.
Value doc(const std::string& session_json, const std::string& command_json = R"(["t.csv", "-v"])") {
  return core::json_loads(R"({"command": )" + command_json + R"(, "session": )" + session_json +
                          R"(, "messages": []})");
}

// ------------------------------------------------------------------ macros

TEST_F(Templates, MacrosFormatPercentagesAndBold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // percent multiplies by 100 and pads to a minimum width, so 0.1234 gives "12.34%" in eight
  // characters and 123.456 overflows to nine; at precision 0 ties go to the even digit, 12.5 to 12
  // and 37.5 to 38; percent100 takes a value already in percent, so 99.999 rounds to 100.00.
  const struct {
    const char* call;
    Value x;
    const char* expected;
  } cases[] = {
      {"percent(x)", 0.1234, "  12.34%"},
      {"percent(x)", 1, " 100.00%"},
      {"percent(x)", 0, "   0.00%"},
      {"percent(x)", 12.5, "1250.00%"},
      {"percent(x)", 123.456, "12345.60%"},
      {"percent(x)", -0.05, "  -5.00%"},
      {"percent(x)", nan, "    nan%"},
      {"percent(x, '1', '6')", 0.1234, " 12.3%"},
      {"percent(x, precision='1', width='6')", 0.1234, " 12.3%"},
      {"percent(x, '0')", 0.1234, "     12%"},
      {"percent(x, '0')", 0.125, "     12%"},
      {"percent(x, '0')", 0.375, "     38%"},
      {"percent100(x)", 12.34, "  12.34%"},
      {"percent100(x)", 50, "  50.00%"},
      {"percent100(x)", 99.999, " 100.00%"},
  };
  for (const auto& c : cases) {
    Value vars = Value::dict({{"x", c.x}});
    EXPECT_EQ(render_source(std::string("{% from 'macros.jinja' import percent, percent100 %}{{ ") +
                                c.call + " }}",
                            vars),
              c.expected)
        << c.call << " " << core::json_dumps(c.x);
  }
  std::string bold =
      render_source("{% from 'macros.jinja' import bold %}{% call bold() %}Messages:{% endcall %}",
                    Value::dict({}));
  EXPECT_EQ(bold, B + "Messages:" + E);
  // 7 + 9 + 4 = 20 characters.
  EXPECT_EQ(bold.size(), 20u);
  EXPECT_EQ(render_source("{% from 'macros.jinja' import bold %}{% call bold() %}{% endcall %}",
                          Value::dict({})),
            B + E);
  EXPECT_EQ(render("macros.jinja", Value::dict({})), "\n\n\n");
  // Importing renders nothing, while the include adds the file's three line ends.
  EXPECT_EQ(render_source("{% import 'macros.jinja' as m %}[{% include 'macros.jinja' %}]",
                          Value::dict({})),
            "[\n\n\n]");
}

TEST_F(Templates, MacroCallsOfTheWrongKindFail) {
  Value vars = Value::dict({{"x", 0.5}, {"t", "0.5"}});
  // A width given as a number, a text value, a fourth argument, an unknown keyword, a missing
  // value and bold called without call each throw.
  for (const char* call : {"percent(x, '2', 8)", "percent(t)", "percent(x, '2', '8', '9')",
                           "percent(x, size='8')", "percent()", "bold()"}) {
    EXPECT_THROW(
        render_source(
            std::string("{% from 'macros.jinja' import percent, bold %}{{ ") + call + " }}", vars),
        core::PyError)
        << call;
  }
}

// ------------------------------------------------------------------ header

const std::string kLocal =
    R"~({"server": "api.example", "compiled_as": " (local execution)", "qmx_version": "0.9.1",
        "start_time": 0.0)~";

// Expected header: the title, the given connection line, the command words after "qmx ", and a
// start time of 0 shown in UTC.
std::string header_lines(const std::string& line2, const std::string& words) {
  return B + "Orvellan Table Compiler 0.9.1" + E + "\n" + line2 + "\n\n" + B + "Command:" + E +
         "\n    qmx " + words + "\n\nStart Time:                 01/01/1970, 00:00 UTC\n";
}

TEST_F(Templates, HeaderOfALiveAndOfASavedRun) {
  const std::string line2 = "Connected to:                api.example  (local execution)";
  std::string live = render("header.txt.jinja", doc(kLocal + "}"));
  EXPECT_EQ(live, header_lines(line2, "t.csv -v"));
  // Seven line ends whether or not there is an end time, because a saved run's duration line has
  // no final line end.
  EXPECT_EQ(std::count(live.begin(), live.end(), '\n'), 7);
  // The server name begins after the 29 characters of its label.
  std::size_t second_line = live.find('\n') + 1;
  // "Connected to:" is 13 characters, padded with 16 spaces to 29.
  EXPECT_EQ(live.find("api.example"), second_line + 29);
  std::string saved = render("header.txt.jinja", doc(kLocal + R"(, "end_time": 3725.9})"));
  // 3725.9 seconds is 3600 + 120 + 5.9, shown as 1h 2m 5s with the fraction dropped and a trailing
  // space.
  EXPECT_EQ(saved, header_lines(line2, "t.csv -v") + "Runtime duration:           1h 2m 5s ");
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 7);
  std::string cloud = render(
      "header.txt.jinja",
      doc(R"~({"server": "<s&>", "compiled_as": " (cloud)", "qmx_version": "0.9.1", "start_time": 0})~",
          R"(["a b", "<x>"])"));
  // Server names and command words are not escaped.
  EXPECT_EQ(cloud, header_lines("Connected to:                <s&>  (cloud)", "a b <x>"));
  // A run shorter than one second shows "< 1s".
  EXPECT_EQ(render("header.txt.jinja", doc(kLocal + R"(, "end_time": 0.5})")),
            header_lines(line2, "t.csv -v") + "Runtime duration:           < 1s ");
}

TEST_F(Templates, HeaderWithValuesMissing) {
  // Without a server the second line is empty; an empty server leaves the padded label, a space
  // and compiled_as; with no compiled_as the name is followed by one space; with no command the
  // word list is empty.
  EXPECT_EQ(render("header.txt.jinja", doc(R"({"qmx_version": "0.9.1", "start_time": 0})")),
            header_lines("", "t.csv -v"));
  EXPECT_EQ(render("header.txt.jinja",
                   doc(R"~({"server": "", "compiled_as": " (cloud)", "qmx_version": "0.9.1",
                           "start_time": 0})~",
                       "[]")),
            header_lines("Connected to:                  (cloud)", ""));
  EXPECT_EQ(render("header.txt.jinja",
                   core::json_loads(R"({"session": {"server": "s", "qmx_version": "0.9.1",
                                        "start_time": 0}})")),
            header_lines("Connected to:                s ", ""));
  testing::clear_log();
  // Without a version the title ends after its space; without a start time both time columns are
  // ten spaces and one warning is logged.
  EXPECT_EQ(render("header.txt.jinja", doc(R"({"end_time": 10})")),
            B + "Orvellan Table Compiler " + E + "\n\n\n" + B + "Command:" + E +
                "\n    qmx t.csv -v\n\nStart Time:                 " + std::string(10, ' ') +
                "\nRuntime duration:           " + std::string(10, ' ') + " ");
  EXPECT_EQ(testing::log_lines("WARNING"),
            std::vector<std::string>{"undefined then timestamp encountered."});
  // A start time that is not a number prints as eight dashes.
  EXPECT_EQ(render("header.txt.jinja", doc(R"({"qmx_version": "0.9.1", "start_time": "x"})")),
            B + "Orvellan Table Compiler 0.9.1" + E + "\n\n\n" + B + "Command:" + E +
                "\n    qmx t.csv -v\n\nStart Time:                 --------\n");
}

// ------------------------------------------------------------------ messages

TEST_F(Templates, MessagesSection) {
  // 369 seconds after 0 is 00:06 and a duration of 6m 9s.
  const std::string end_line = "End Time:           01/01/1970, 00:06 UTC\n";
  // End and duration lines appear only when the run lasted more than three seconds (3 does not,
  // 3.01 does); a nonzero exit code shows at verbosity 1, except -3, which, like 0, shows only
  // from verbosity 2; messages are neither escaped nor indented after an inner line end, and
  // repeats are kept.
  const struct {
    const char* what;
    std::string session;
    int verbosity;
    std::string expected;
  } cases[] = {
      {"nothing", R"({"messages": [], "start_time": 0, "end_time": 2})", 1, "\n\n\n"},
      {"no session keys", R"({})", 2, "\n\n\n"},
      {"short run", R"({"messages": ["W", "N"], "start_time": 0, "end_time": 3})", 1,
       B + "Messages:" + E + "\n    W\n    N\n\n\n"},
      {"long run", R"({"messages": [], "start_time": 0, "end_time": 369})", 1,
       "\n\n" + end_line + "Runtime Duration:   6m 9s\n"},
      {"just over 3 s", R"({"messages": [], "start_time": 0, "end_time": 3.01})", 1,
       "\n\nEnd Time:           01/01/1970, 00:00 UTC\nRuntime Duration:   3s\n"},
      {"worked example", R"({"messages": ["W", "N"], "start_time": 0, "end_time": 369})", 2,
       B + "Messages:" + E + "\n    W\n    N\n\n" + end_line + "Runtime Duration:   6m 9s\n"},
      {"critical 24",
       R"({"messages": ["W", "N", "C"], "start_time": 0, "end_time": 369, "exit_code": 24})", 1,
       B + "Messages:" + E + "\n    W\n    N\n    C\n\n" + end_line +
           "Runtime Duration:   6m 9s\nExit code:            24"},
      {"uncaught error", R"({"messages": [], "start_time": 0, "end_time": 1, "exit_code": 99})", 1,
       "\n\n\nExit code:            99"},
      {"exit 0 at 1", R"({"start_time": 0, "end_time": 1, "exit_code": 0})", 1, "\n\n\n"},
      {"exit 0 at 2", R"({"start_time": 0, "end_time": 1, "exit_code": 0})", 2,
       "\n\n\nExit code:            0"},
      {"ctrl-c at 1", R"({"messages": ["CTRL-C: aborting."], "start_time": 0, "end_time": 1,
                          "exit_code": -3})",
       1, B + "Messages:" + E + "\n    CTRL-C: aborting.\n\n\n"},
      {"ctrl-c at 2", R"({"messages": ["CTRL-C: aborting."], "start_time": 0, "end_time": 1,
                          "exit_code": -3})",
       2, B + "Messages:" + E + "\n    CTRL-C: aborting.\n\n\nExit code:            -3"},
      {"markup, line ends, repeats", R"({"messages": ["a & <b>", "one\ntwo", "x", "x"]})", 1,
       B + "Messages:" + E + "\n    a & <b>\n    one\ntwo\n    x\n    x\n\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render("messages.txt.jinja", doc(c.session), c.verbosity), c.expected) << c.what;
  }
  // An end time without a start time and a document without a session both fail.
  EXPECT_THROW(render("messages.txt.jinja", doc(R"({"end_time": 5})")), jinja::UndefinedError);
  EXPECT_THROW(render("messages.txt.jinja", core::json_loads(R"({"command": []})")), core::PyError);
}

// ------------------------------------------------------------------ basic and standard

TEST_F(Templates, BasicReportIsTheHeader) {
  // The basic report equals the header at each verbosity, including for a session holding only a
  // predictor's system_meter.
  for (const std::string& session :
       {kLocal + "}", kLocal + R"(, "end_time": 99})", std::string(R"({"system_meter": {}})")}) {
    for (int v : {0, 1, 3}) {
      EXPECT_EQ(render("basic_report.txt.jinja", doc(session), v),
                render("header.txt.jinja", doc(session), v));
    }
  }
}

TEST_F(Templates, StandardReportOrdersTheSections) {
  // The four section templates are replaced by markers, so the test sees only their order and the
  // blank lines between them.
  auto files = testing::source_templates();
  files["attribute_rank.txt.jinja"] = "[AR]";
  files["data_meter.txt.jinja"] = "[DM]";
  files["bias_meter.txt.jinja"] = "[BM]";
  files["system_meter.txt.jinja"] = "[SM]";
  set_template_loader(jinja::memory_loader(files));
  Value run = doc(kLocal + R"(, "end_time": 1, "exit_code": 0, "messages": []})");
  for (int v : {1, 2}) {
    // A leading line end, the header, a blank line, two sections, a blank line, two more, then the
    // messages section.
    EXPECT_EQ(render("standard_report.txt.jinja", run, v),
              "\n" + render("header.txt.jinja", run, v) + "\n[AR]\n[DM]\n\n[BM]\n[SM]\n" +
                  render("messages.txt.jinja", run, v));
  }
  EXPECT_TRUE(render("standard_report.txt.jinja", run, 2).ends_with("Exit code:            0"));
  EXPECT_TRUE(render("standard_report.txt.jinja", run, 1).ends_with("[SM]\n\n\n\n"));
  // A wrapped predictor document: the messages section adds its three line ends.
  Value predictor = core::json_loads(R"({"session": {"system_meter": {"instance_count": 3}}})");
  EXPECT_TRUE(render("standard_report.txt.jinja", predictor).ends_with("[SM]\n\n\n\n"));
}

TEST_F(Templates, StandardReportOfTheRealSectionsRenders) {
  Value run = doc(kLocal + R"(, "end_time": 1})");
  // The real section templates must render from a plain run document without failing.
  std::string text = render("standard_report.txt.jinja", run);
  EXPECT_TRUE(text.starts_with("\n" + B + "Orvellan Table Compiler 0.9.1"));
  EXPECT_TRUE(text.ends_with("\n\n\n"));
}

// ------------------------------------------------------------------ reference engine

// Names of the filters a template (or one it includes or imports) applies.
bool uses_own_filters(const std::string& name, const std::map<std::string, std::string>& files,
                      int depth = 0) {
  // Returns true when the named template, or any template it includes or imports, applies a
  // registered filter; names the files lack and chains deeper than eight count as no use, which
  // also ends import cycles.
  auto it = files.find(name);
  if (it == files.end() || depth > 8) return false;
  for (const auto& [filter, fn] : filter_registry()) {
    // A filter use is a pipe, optional space, then the filter's name as a whole word.
    std::regex use("\\|\\s*" + filter + "\\b");
    if (std::regex_search(it->second, use)) return true;
  }
  // Captures the quoted name after include, import or from, with or without the
  // whitespace-trimming dash.
  std::regex loads(R"(\{%-?\s*(include|import|from)\s+["']([^"']+)["'])");
  for (auto m = std::sregex_iterator(it->second.begin(), it->second.end(), loads);
       m != std::sregex_iterator(); ++m) {
    if (uses_own_filters((*m)[2].str(), files, depth + 1)) return true;
  }
  return false;
}

TEST_F(Templates, TemplatesWithoutOwnFiltersAgreeWithTheReferenceEngine) {
  auto files = testing::source_templates();
  const std::string fixture = std::string(ORV_FIXTURES) + "/reporting/macro_calls.txt.jinja";
  files["macro_calls.txt.jinja"] = testing::read_file(fixture);
  ASSERT_FALSE(files["macro_calls.txt.jinja"].empty()) << fixture;
  // The reference engine reads templates from a folder, so every source template and the fixture
  // are written to a fresh one, along with the context as JSON.
  char tmpl[] = "/tmp/orv-render-diffXXXXXX";
  std::string dir = mkdtemp(tmpl);
  for (const auto& [name, text] : files) std::ofstream(dir + "/" + name, std::ios::binary) << text;
  const std::string context =
      R"({"data": {"command": ["t.csv"], "session": {"messages": ["m"], "x": 0.1234,
         "qmx_version": "1"}, "messages": []}, "verbosity_level": 1})";
  std::ofstream(dir + "/context.json") << context;
  set_template_loader(jinja::directory_loader(dir));
  Value vars = core::json_loads(context);
  std::set<std::string> compared_names;
  for (const auto& [name, text] : files) {
    if (uses_own_filters(name, files)) continue;
    compared_names.insert(name);
    // The script gets the folder and template name and reads the context on standard input; its
    // output or error text is what this engine must match.
    auto ref = testing::run_process(
        {"/usr/bin/python3", std::string(ORV_SOURCE_DIR) + "/tests/jinja/render_oracle.py", dir,
         name},
        dir + "/context.json");
    // A status of -1 means the interpreter did not start.
    ASSERT_NE(ref.status, -1) << "/usr/bin/python3 did not start";
    ASSERT_EQ(ref.err.find("ModuleNotFoundError"), std::string::npos)
        << "python3 with jinja2 is required: " << ref.err;
    std::string ours, our_error;
    try {
      ours = environment().get_template(name).render(vars.as_dict());
    } catch (const core::PyError& e) {
      // Errors are put as kind, colon, message and a line end, the form in which the script's
      // error text is compared.
      our_error = e.kind() + ": " + e.what() + "\n";
    }
    if (ref.status == 0) {
      EXPECT_EQ(our_error, "") << name;
      EXPECT_EQ(ours, ref.out) << name;
    } else {
      // A context the template cannot use fails the same way in both.
      EXPECT_EQ(our_error, ref.err) << name;
    }
  }
  fs::remove_all(dir);
  // At least the macros, the fixture of macro calls and the HTML report's
  // static parts: stylesheet, logo slot and explainer blocks.
  for (const char* name :
       {"macros.jinja", "macro_calls.txt.jinja", "html_report.css.jinja", "orvellan_logo.svg",
        "data_meter_explainer.html", "accuracy_explainer.html", "accuracy_by_class_explainer.html",
        "attribute_ranking_explainer.html", "overfit_risk_explainer.html",
        "learnability_explainer.html", "capacity_progression_explainer.html"}) {
    EXPECT_EQ(compared_names.count(name), 1u) << name;
  }
  // The scan sees filters through imports and includes too.
  EXPECT_TRUE(uses_own_filters("header.txt.jinja", files));
  EXPECT_TRUE(uses_own_filters("basic_report.txt.jinja", files));
  EXPECT_FALSE(uses_own_filters("macros.jinja", files));
}

}  // namespace
}  // namespace orvellan::reporting
