// The renderer: where sections go by verbosity and destination, the shared
// document, template lookup failures, escaping by name, the compiled-template
// loader and report loading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "jinja/errors.hpp"
#include "log/report.hpp"
#include "log_capture.hpp"
#include "reporting/compiled_templates.hpp"
#include "reporting/filters.hpp"
#include "reporting/reporting.hpp"
#include "template_files.hpp"

namespace orvellan::reporting {
namespace {

using core::Value;
using testing::clear_log;
using testing::log_lines;

namespace fs = std::filesystem;

// Builds a minimal run document whose qmx_version is the given text, so a test can tell which
// document a header came from; the text is pasted into the JSON as it is, so it must hold no
// quote.
Value run_doc(const std::string& version) {
  return core::json_loads(R"({"command": ["t.csv"], "session": {"warnings": 0, "errors": 0,
      "notes": 0, "messages": [], "qmx_version": ")" +
                          version + R"(", "start_time": 0}, "messages": []})");
}

// A scratch folder that is the current folder while the test runs.
class InTempDir : public ::testing::Test {
 protected:
  // The log is captured and emptied so each test sees only its own lines; TZ=UTC with tzset makes
  // times render the same on every machine.
  void SetUp() override {
    testing::log_stream();
    clear_log();
    old_ = fs::current_path();
    char tmpl[] = "/tmp/orv-render-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::current_path(dir_);
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // The template loader and the verbosity level are process-wide, so they are put back for the
  // tests that change them; the working folder is restored before the scratch folder is removed.
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
    set_template_loader(jinja::directory_loader(testing::templates_folder()));
    Reporting::set_verbosity_level(1);
  }
  fs::path old_, dir_;
};

// Rendering to /dev/null keeps the text off the console at any verbosity, giving the exact text a
// console print should show.
std::string header_text(const Value& doc) {
  return *Reporting().print_template("header", &doc, "/dev/null");
}

TEST_F(InTempDir, VerbosityDecidesTheConsole) {
  Value doc = run_doc("9.9");
  Reporting r(own_document(doc));
  std::string expected = header_text(doc);
  ASSERT_NE(expected.find("Orvellan Table Compiler 9.9"), std::string::npos);

  // At verbosity 0 the header is still rendered and returned; only a debug line records that it
  // was held back.
  Reporting::set_verbosity_level(0);
  clear_log();
  ::testing::internal::CaptureStdout();
  auto quiet = r.print_header();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(quiet, expected);
  auto debug = log_lines("DEBUG");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "verbose level prevents output header"),
            debug.end());

  Reporting::set_verbosity_level(1);
  ::testing::internal::CaptureStdout();
  auto loud = r.print_header();
  // A console print adds one line end after the rendered text.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected + "\n");
  EXPECT_EQ(loud, expected);
}

TEST_F(InTempDir, DestinationFilesTakeTheTextAndNothingGoesToTheConsole) {
  Value doc = run_doc("1");
  Reporting r(own_document(doc));
  // With a destination file even verbosity 3 prints nothing, and the file holds the text plus one
  // line end.
  Reporting::set_verbosity_level(3);
  ::testing::internal::CaptureStdout();
  auto text = r.print_template("header", &doc, "head.txt");
  // Without a destination the standard report goes to report.txt in the current folder.
  auto standard = r.print_standard_report();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::read_file("head.txt"), *text + "\n");
  EXPECT_EQ(testing::read_file("report.txt"), *standard + "\n");
  fs::remove("report.txt");
  // The file is written at verbosity 0 too: the level governs only the console.
  Reporting::set_verbosity_level(0);
  r.print_standard_report(nullptr, std::string());
  EXPECT_TRUE(fs::exists("report.txt"));
  EXPECT_EQ(r.print_standard_report(&doc, std::string("mine.txt")), standard);
  EXPECT_EQ(testing::read_file("mine.txt"), *standard + "\n");
  // An existing file is replaced whole.
  std::ofstream("head.txt") << std::string(10000, 'x');
  r.print_template("header", &doc, "head.txt");
  EXPECT_EQ(testing::read_file("head.txt"), *text + "\n");
  // An empty destination name counts as a missing file; a path into a missing folder is an OS
  // error.
  EXPECT_THROW(r.print_template("header", &doc, std::string()), core::FileNotFoundError);
  EXPECT_THROW(r.print_template("header", &doc, "no/such/dir/x.txt"), core::OSError);
}

TEST_F(InTempDir, HtmlReportGoesToItsFileAndEscapesAsHtmlNamesDo) {
  auto files = testing::source_templates();
  // Names ending in ".html.jinja", ".HTML" or ".xml" are escaped, turning the apostrophe into
  // &#39; and the other three marks into entities; ".HTML" shows that the ending is matched
  // regardless of letter case.
  files["html_report.html.jinja"] = "<b>{{ data.command[0] }}</b>";
  files["block.HTML"] = "<b>{{ data.command[0] }}</b>";
  files["block.xml"] = "{{ data.command[0] }}";
  set_template_loader(jinja::memory_loader(files));
  Value doc = core::json_loads(R"({"command": ["a<&>'b"], "session": {"x": 1}})");
  Reporting r;
  const std::string escaped = "<b>a&lt;&amp;&gt;&#39;b</b>";
  EXPECT_EQ(r.print_html_report(&doc, std::string("out.html")), escaped);
  EXPECT_EQ(testing::read_file("out.html"), escaped + "\n");
  // With no file name the HTML report goes to report.html.
  r.print_html_report(&doc);
  EXPECT_EQ(testing::read_file("report.html"), escaped + "\n");
  // Any other name ending in ".jinja" is not escaped.
  files["plain.txt.jinja"] = "{{ data.command[0] }}";
  set_template_loader(jinja::memory_loader(files));
  jinja::Vars vars = {{"data", jinja::Val::borrow(doc)}};
  EXPECT_EQ(environment().get_template("block.HTML").render(vars), "<b>a&lt;&amp;&gt;&#39;b</b>");
  EXPECT_EQ(environment().get_template("block.xml").render(vars), "a&lt;&amp;&gt;&#39;b");
  EXPECT_EQ(environment().get_template("plain.txt.jinja").render(vars), "a<&>'b");
}

TEST_F(InTempDir, ObjectsShareOneDocumentAndVerbosity) {
  Value first = run_doc("first");
  Value second = run_doc("second");
  // Each object built with a document replaces the one shared document, so a renders the second
  // document; an object built without arguments leaves both the document and the level as they
  // are.
  Reporting a(own_document(first));
  Reporting b(own_document(second));
  Reporting::set_verbosity_level(0);
  EXPECT_NE(a.print_header()->find("second"), std::string::npos);
  Reporting c;  // no arguments: nothing changes
  EXPECT_NE(a.print_header()->find("second"), std::string::npos);
  Reporting::set_verbosity_level(1);
  // The second argument sets the shared verbosity, here 0, so a's next header prints nothing.
  Reporting silence(nullptr, 0);
  ::testing::internal::CaptureStdout();
  a.print_header();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // One object renders any number of documents passed to it.
  EXPECT_NE(c.print_basic(&first)->find("first"), std::string::npos);
  EXPECT_NE(c.print_basic(&second)->find("second"), std::string::npos);
}

TEST_F(InTempDir, RunReportingFollowsTheLogAndItsVerbosity) {
  log::reset_report_output();
  // run_reporting follows the log: the level set through the log is the renderer's level, and
  // session values and warnings recorded after it was made show up in what it renders.
  Reporting& run = run_reporting();
  log::set_how_verbose(0);
  EXPECT_EQ(Reporting::verbosity_level(), 0);
  log::session("qmx_version", "live");
  EXPECT_NE(run.print_header()->find("live"), std::string::npos);
  log::warning("recorded later");
  EXPECT_NE(run.print_messages()->find("    recorded later"), std::string::npos);
  // Another object with a document takes over the shared one.
  Value other = run_doc("other");
  // takeover replaces the shared document with its own, so the logged warning no longer shows;
  // back borrows the log's report again, so later tests find it in place.
  Reporting takeover(own_document(other));
  EXPECT_EQ(run.print_messages()->find("recorded later"), std::string::npos);
  Reporting back(borrow_document(log::report_output()));
  log::set_how_verbose(2);
  EXPECT_EQ(Reporting::verbosity_level(), 2);
  log::reset_report_output();
}

TEST_F(InTempDir, UnknownIdFailsBeforeAnyLogLine) {
  Value doc = run_doc("1");
  clear_log();
  try {
    // The id is looked up before anything is logged, so an unknown one fails with a KeyError whose
    // text is the quoted id and leaves the log empty.
    Reporting().print_template("no_such_id", &doc);
    FAIL() << "no failure";
  } catch (const core::KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "'no_such_id'");
  }
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(InTempDir, MissingImportedTemplateIsReportedUnderTheRequestedName) {
  auto files = testing::source_templates();
  // The header imports macros.jinja; with it gone the failure is logged and thrown under the
  // header's file name, with the loader's TemplateNotFound nested inside, and nothing is printed.
  files.erase("macros.jinja");
  set_template_loader(jinja::memory_loader(files));
  Value doc = run_doc("1");
  clear_log();
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(Reporting().print_header(&doc), core::FileNotFoundError);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  auto errors = log_lines("ERROR");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "Template FILE header.txt.jinja NOT FOUND");
  // The cause is kept.
  try {
    Reporting().print_header(&doc);
  } catch (const core::FileNotFoundError& e) {
    EXPECT_THROW(std::rethrow_if_nested(e), jinja::TemplateNotFound);
  }
}

// Sections parsed ahead are read from the loader once, and render as they
// would have; a section that cannot be parsed fails where it is printed.
TEST_F(InTempDir, PreloadedSectionsAreReadOnceAndFailLater) {
  auto files = testing::source_templates();
  std::map<std::string, int> reads;
  // Counts every read per file name and returns nothing for names it lacks, as for a missing file.
  set_template_loader([&files, &reads](const std::string& name) -> std::optional<std::string> {
    ++reads[name];
    auto found = files.find(name);
    if (found == files.end()) return std::nullopt;
    return found->second;
  });
  Value doc = run_doc("7.7");
  // The unknown id is passed over without failing; the header file is read once here and not again
  // when the header renders.
  preload_templates({"header", "no_such_id"});
  EXPECT_EQ(reads["header.txt.jinja"], 1);
  EXPECT_NE(header_text(doc).find("Orvellan Table Compiler 7.7"), std::string::npos);
  EXPECT_EQ(reads["header.txt.jinja"], 1);

  // Preloading only the header does not reach the missing import, so the failure comes when the
  // header is printed.
  files.erase("macros.jinja");
  set_template_loader(jinja::memory_loader(files));
  EXPECT_NO_THROW(preload_templates({"header"}));
  EXPECT_THROW(Reporting().print_header(&doc), core::FileNotFoundError);
}

TEST_F(InTempDir, PredictorTextIsOnlyReturned) {
  auto files = testing::source_templates();
  files["predictor.jinja"] = "P={{ data.x }} v={{ verbosity_level }}";
  set_template_loader(jinja::memory_loader(files));
  Value vars = Value::dict({{"x", "42"}});
  Reporting r;
  Reporting::set_verbosity_level(3);
  ::testing::internal::CaptureStdout();
  // print_predictor returns the text without printing it, even at verbosity 3, and does not pass
  // verbosity_level, so that renders empty; print_template passes it and prints.
  EXPECT_EQ(r.print_predictor(vars), "P=42 v=");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(r.print_template("predictor", &vars), "P=42 v=3");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "P=42 v=3\n");
  files.erase("predictor.jinja");
  set_template_loader(jinja::memory_loader(files));
  clear_log();
  // A missing predictor template throws the loader's own error and logs nothing, unlike the
  // header, whose failure is wrapped and logged.
  EXPECT_THROW(r.print_predictor(vars), jinja::TemplateNotFound);
  EXPECT_TRUE(log_lines("ERROR").empty());
}

TEST_F(InTempDir, DatetimeFacilityGivesLocalTimes) {
  auto files = testing::source_templates();
  files["predictor.jinja"] =
      "{{ datetime.fromtimestamp(data.t).strftime('%Y-%m-%d %H:%M:%S') }}|"
      "{{ datetime.fromtimestamp(data.t) }}";
  set_template_loader(jinja::memory_loader(files));
  // fromtimestamp gives local time, and its plain string form keeps six decimal places of the
  // fraction, here .250000; changing TZ and calling tzset moves the same instant by two hours.
  Value doc = Value::dict({{"t", 1720000000.25}});
  Reporting::set_verbosity_level(0);
  EXPECT_EQ(Reporting().print_template("predictor", &doc),
            "2024-07-03 09:46:40|2024-07-03 09:46:40.250000");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(Reporting().print_template("predictor", &doc),
            "2024-07-03 11:46:40|2024-07-03 11:46:40.250000");
}

// ------------------------------------------------------------------ compiled templates

TEST(CompiledTemplates, KeysAreTheSha1OfTheName) {
  // Each key is "tmpl_" followed by forty hex digits computed from the name alone, so any file
  // name, including one with non-ASCII letters, maps to one fixed file name.
  EXPECT_EQ(CompiledTemplateLoader::get_template_key("header.txt.jinja"),
            "tmpl_3b735a1f9226010774b841bff0ec2ef27cb406a7");
  EXPECT_EQ(CompiledTemplateLoader::get_template_key("messages.txt.jinja"),
            "tmpl_5ccc09508358e492445e3e1865ffcf3df2020a2f");
  EXPECT_EQ(CompiledTemplateLoader::get_template_key("titanic_train.csv"),
            "tmpl_d666a65858207e9622ad937e0bb72ac03ab4fbd8");
  EXPECT_EQ(CompiledTemplateLoader::get_template_key("größe.txt.jinja"),
            "tmpl_aaec46afc87d18af5887ccdba16b99db8b3c0e09");
}

TEST(CompiledTemplates, TheProgramCarriesEveryTemplateFile) {
  // Development builds read the templates folder instead of carrying the templates, so there is
  // nothing to compare.
  if (!carries_compiled_templates()) GTEST_SKIP() << "a development build reads templates/";
  CompiledTemplateLoader loader;
  auto files = testing::source_templates();
  ASSERT_FALSE(files.empty());
  for (const auto& [name, text] : files) EXPECT_EQ(loader.load(name), text) << name;
}

TEST(CompiledTemplates, AMissingNameIsLoggedAndNotFound) {
  testing::log_stream();
  clear_log();
  CompiledTemplateLoader loader;
  std::string key = CompiledTemplateLoader::get_template_key("nothing.jinja");
  // The same text serves as the exception's message, its name and the single ERROR log line.
  std::string message = "nothing.jinja as " + key + " not found.";
  try {
    loader.load("nothing.jinja");
    FAIL() << "no failure";
  } catch (const jinja::TemplateNotFound& e) {
    EXPECT_EQ(std::string(e.what()), message);
    EXPECT_EQ(e.name(), message);
  }
  auto errors = log_lines("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], message);
}

TEST(CompiledTemplates, RenderingAPrebuiltTemplateEqualsRenderingItsFile) {
  if (!carries_compiled_templates()) GTEST_SKIP() << "a development build reads templates/";
  jinja::Environment from_files, prebuilt;
  from_files.set_loader(jinja::directory_loader(testing::templates_folder()));
  // Both environments get the same filters, so any difference can come only from the loaders.
  prebuilt.set_loader(CompiledTemplateLoader().as_loader());
  for (auto* env : {&from_files, &prebuilt}) {
    for (const auto& [name, filter] : filter_registry()) env->add_filter(name, filter);
  }
  Value doc = core::json_loads(R"({"command": ["t.csv"], "session": {"messages": ["m"],
      "start_time": 0, "end_time": 100, "exit_code": 2, "qmx_version": "1"}})");
  jinja::Vars vars = {{"data", jinja::Val::borrow(doc)}, {"verbosity_level", jinja::Val(1)}};
  for (const char* name : {"macros.jinja", "header.txt.jinja", "messages.txt.jinja"}) {
    EXPECT_EQ(prebuilt.get_template(name).render(vars), from_files.get_template(name).render(vars))
        << name;
  }
  // Rendered on its own, the macros file yields only three line ends.
  EXPECT_EQ(prebuilt.get_template("macros.jinja").render(core::Dict{}), "\n\n\n");
}

TEST_F(InTempDir, PrebuildSkipsTemplatesThatDoNotParse) {
  // The source folder mixes a good template, a plain file in a subfolder, one with a syntax error,
  // one using an unknown filter and a CMakeLists.txt that must not be written.
  fs::create_directories("src/sub");
  std::ofstream("src/good.txt.jinja") << "{{ 1 + 1 }}\n";
  std::ofstream("src/sub/nested.txt") << "plain text";
  std::ofstream("src/bad.txt.jinja") << "{% if %}";
  std::ofstream("src/unknown.txt.jinja") << "{{ 1|no_such_filter }}";
  std::ofstream("src/CMakeLists.txt") << "# not a template";
  fs::create_directories("out");
  std::ostringstream progress;
  compile_template_folder("src", "out", progress);
  std::string lines = progress.str();
  EXPECT_TRUE(lines.starts_with("Compiling into folder \"out\"\n")) << lines;
  EXPECT_TRUE(lines.ends_with("Finished compiling templates\n")) << lines;
  EXPECT_NE(lines.find("Could not compile \"bad.txt.jinja\": "), std::string::npos) << lines;
  EXPECT_NE(lines.find("Could not compile \"unknown.txt.jinja\": "), std::string::npos);
  std::string good = CompiledTemplateLoader::get_template_key("good.txt.jinja");
  std::string nested = CompiledTemplateLoader::get_template_key("sub/nested.txt");
  EXPECT_NE(lines.find("Compiled \"good.txt.jinja\" as " + good + "\n"), std::string::npos);
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator("out")) written.push_back(e.path().filename());
  std::sort(written.begin(), written.end());
  std::vector<std::string> expected = {good, nested};
  std::sort(expected.begin(), expected.end());
  // Only the good template and the nested plain file are written, the nested one keyed by its path
  // inside the source folder; the two that fail are reported and skipped.
  EXPECT_EQ(written, expected);
  // What was written loads and renders as the file does.
  EmbeddedTemplate table[] = {{good.c_str(), "{{ 1 + 1 }}\n", 12}, {nullptr, nullptr, 0}};
  EXPECT_EQ(testing::read_file("out/" + good), "{{ 1 + 1 }}\n");
  jinja::Environment env;
  env.set_loader(CompiledTemplateLoader(table).as_loader());
  EXPECT_EQ(env.get_template("good.txt.jinja").render(core::Dict{}), "2");
}

// ------------------------------------------------------------------ loading reports

class LoadData : public InTempDir {
 protected:
  // Writes the text to in.json in the scratch folder, which is the current folder, and loads it by
  // name.
  std::pair<std::string, std::optional<Value>> load_text(const std::string& text) {
    std::ofstream("in.json") << text;
    return Reporting::load_data(std::string("in.json"));
  }
};

TEST_F(LoadData, RunReportFromFileAndFromStandardInput) {
  const std::string text = R"({"command": [], "session": {"warnings": 0, "x": NaN}})";
  // A document with a command and a nonempty session is a run report, named by this word; the NaN
  // is kept as a double.
  auto [word, doc] = load_text(text);
  EXPECT_EQ(word, "gauzix");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(std::isnan((*doc)["session"]["x"].as_double()));
  std::istringstream in(text);
  // Swapping std::cin's buffer feeds the same text as standard input when no file name is given;
  // the old buffer is put back at once.
  std::streambuf* old = std::cin.rdbuf(in.rdbuf());
  auto from_stdin = Reporting::load_data(std::nullopt);
  std::cin.rdbuf(old);
  EXPECT_EQ(from_stdin.first, "gauzix");
  EXPECT_EQ(core::json_dumps(*from_stdin.second), core::json_dumps(*doc));
}

TEST_F(LoadData, WhatEachDocumentIs) {
  // An empty session counts as none, and an instance_count of 0 does not mark a predictor. A
  // predictor document is wrapped as the single session key system_meter, any other is kept as it
  // is, and each load logs one INFO line naming its kind.
  const struct {
    const char* text;
    const char* word;
    bool wrapped;
  } cases[] = {
      {"{}", "unknown", false},
      {R"({"session": {}, "instance_count": 5})", "predictor", true},
      {R"({"session": {"a": 1}, "instance_count": 5})", "gauzix", false},
      {R"({"instance_count": 0})", "unknown", false},
      {R"({"instance_count": 3, "accuracy": 0.5})", "predictor", true},
  };
  for (const auto& c : cases) {
    clear_log();
    auto [word, doc] = load_text(c.text);
    EXPECT_EQ(word, c.word) << c.text;
    ASSERT_TRUE(doc) << c.text;
    Value loaded = core::json_loads(c.text);
    if (c.wrapped) {
      EXPECT_EQ(doc->as_dict().size(), 1u);
      EXPECT_EQ((*doc)["session"].as_dict().size(), 1u);
      EXPECT_EQ((*doc)["session"]["system_meter"], loaded);
    } else {
      EXPECT_EQ(*doc, loaded);
    }
    EXPECT_EQ(log_lines("INFO"), std::vector<std::string>{std::string("data loaded - ") + c.word});
  }
}

TEST_F(LoadData, FailuresGiveErrorAndNoDocument) {
  // Incomplete text, empty text and trailing data after a complete value all fail to parse, giving
  // "error" and no document.
  for (const char* bad : {"{", "", "{} {}"}) {
    clear_log();
    auto [word, doc] = load_text(bad);
    EXPECT_EQ(word, "error") << bad;
    EXPECT_FALSE(doc) << bad;
    auto errors = log_lines("ERROR");
    ASSERT_FALSE(errors.empty()) << bad;
    EXPECT_EQ(errors[0], "handled parsing json data error");
  }
  clear_log();
  // null parses, so there is no parse error, but it is not a document: the kind is "error" and the
  // INFO line says so.
  auto null_doc = load_text("null");
  EXPECT_EQ(null_doc.first, "error");
  EXPECT_FALSE(null_doc.second);
  EXPECT_EQ(log_lines("INFO"), std::vector<std::string>{"data loaded - error"});

  // A missing file and an empty name are only warnings.
  for (const std::string& missing : {std::string("absent.json"), std::string()}) {
    clear_log();
    auto [word, doc] = Reporting::load_data(missing);
    EXPECT_EQ(word, "error");
    EXPECT_FALSE(doc);
    auto warnings = log_lines("WARNING");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0], "handled load data file error " + missing);
  }
  // A top-level list and a folder name are not handled and throw.
  EXPECT_THROW(load_text("[1, 2]"), core::PyError);
  EXPECT_THROW(Reporting::load_data(dir_.string()), core::OSError);
}

TEST_F(LoadData, WrappedPredictorRendersThroughTheBasicReport) {
  auto [word, doc] = load_text(R"({"instance_count": 3, "accuracy": 0.5})");
  ASSERT_EQ(word, "predictor");
  Reporting::set_verbosity_level(0);
  auto text = Reporting().print_basic(&*doc);
  ASSERT_TRUE(text);
  // The wrapped document has no start_time, so the time column is ten spaces.
  EXPECT_NE(text->find("Start Time:                 " + std::string(10, ' ')), std::string::npos);
}

}  // namespace
}  // namespace orvellan::reporting
