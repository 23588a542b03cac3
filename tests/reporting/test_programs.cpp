// The stand-alone report generator and the template pre-build, run as the
// programs they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "reporting/compiled_templates.hpp"
#include "run_process.hpp"
#include "template_files.hpp"

namespace orvellan::reporting {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;

// Both programs are run from the build's binary folder, whose path reaches this file at compile
// time through ORV_BIN_DIR.
const std::string kGenerator = std::string(ORV_BIN_DIR) + "/generate_report";
const std::string kCompile = std::string(ORV_BIN_DIR) + "/compile";

// A saved run with one message, exit code 0 and an end one second after its start; NaN is not
// standard JSON, so each generator run on this text also shows that the loader accepts it.
const char* kRun = R"({"command": ["t.csv"], "session": {"warnings": 0, "errors": 0, "notes": 0,
  "messages": ["a note"], "qmx_version": "0.9", "start_time": 0, "end_time": 1,
  "exit_code": 0, "odd": NaN}, "messages": []})";

class Programs : public ::testing::Test {
 protected:
  // Each test gets its own folder under /tmp, which is also the working folder of every program
  // run. "empty" is the standard input for runs that take their document from a file, and TZ=UTC
  // fixes how start and end times print.
  void SetUp() override {
    char tmpl[] = "/tmp/orv-render-progXXXXXX";
    dir_ = mkdtemp(tmpl);
    write("run.json", kRun);
    write("empty", "");
    setenv("TZ", "UTC", 1);
    setenv("COLUMNS", "80", 1);  // the help layout follows the terminal width
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  // Puts the program path first and runs it with the named scratch file on standard input; with
  // the default "empty", a run without -i has no document to read.
  Outcome generate(std::vector<std::string> args, const std::string& input = "empty") {
    args.insert(args.begin(), kGenerator);
    return testing::run_process(args, path(input), dir_);
  }
  std::string dir_;
};

TEST_F(Programs, GeneratorRendersFromStandardInputOrAFile) {
  Outcome from_stdin = generate({}, "run.json");
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  // Without -t the generator renders the standard report, which is why the -t standard_report run
  // below must give exactly the same text.
  EXPECT_TRUE(from_stdin.out.starts_with("\n\x1b[01;1mOrvellan Table Compiler 0.9"))
      << from_stdin.out;
  // The standard report at verbosity 1: no exit-code line for code 0.
  EXPECT_TRUE(from_stdin.out.ends_with("    a note\n\n\n\n")) << from_stdin.out;
  Outcome from_file = generate({"-i", path("run.json"), "-t", "standard_report"});
  EXPECT_EQ(from_file.out, from_stdin.out);
  Outcome basic = generate({"--input", path("run.json"), "--template", "basic_report"});
  EXPECT_EQ(basic.status, 0);
  // An end one second after the start prints as "1s"; the last line end is the one the program
  // adds after the rendered text.
  EXPECT_TRUE(basic.out.ends_with("Runtime duration:           1s \n")) << basic.out;
  // -o is accepted; the text still goes to standard output.
  Outcome with_o = generate({"-i", path("run.json"), "-t", "basic_report", "-o", "x.txt"});
  EXPECT_EQ(with_o.out, basic.out);
}

TEST_F(Programs, GeneratorCountsVerbosity) {
  // Each spelling must reach the same level. The exit-code line for code 0 appears only from
  // verbosity 2, so its presence proves the count, and the run without flags below shows it
  // absent.
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"-v", "-v"}, {"-vv"}, {"--verbosity", "-v"}}) {
    std::vector<std::string> args = {"-i", path("run.json"), "-t", "messages"};
    args.insert(args.end(), flags.begin(), flags.end());
    Outcome out = generate(args);
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(out.out.ends_with("Exit code:            0\n")) << flags[0] << out.out;
  }
  Outcome v1 = generate({"-i", path("run.json"), "-t", "messages"});
  EXPECT_TRUE(v1.out.ends_with("    a note\n\n\n\n")) << v1.out;
}

TEST_F(Programs, GeneratorWithoutADocumentPrintsNothingAndSucceeds) {
  // A missing input file and an unparsable one are both handled: the error goes to standard error,
  // nothing is rendered and the exit status is still 0.
  Outcome missing = generate({"-i", "nothere.json"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("handled load data file error nothere.json"), std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("Data not set, cannot render template"), std::string::npos);
  // Nothing was loaded, so the success line must not appear.
  EXPECT_EQ(missing.err.find("data loaded"), std::string::npos);
  write("brace.json", "{");
  Outcome broken = generate({"-i", path("brace.json")});
  EXPECT_EQ(broken.status, 0);
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find("handled parsing json data error"), std::string::npos);
}

TEST_F(Programs, GeneratorFailures) {
  // Status 1 marks a failure while loading or rendering, such as an unknown template name or a
  // top-level list, which the loader does not handle; status 2 marks a bad command line and comes
  // with the usage text.
  Outcome unknown = generate({"-i", path("run.json"), "-t", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("nope"), std::string::npos);
  write("list.json", "[1, 2]");
  EXPECT_EQ(generate({"-i", path("list.json")}).status, 1);
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"-x"}, {"extra"}, {"-i"}, {"-t"}}) {
    Outcome out = generate(bad);
    EXPECT_EQ(out.status, 2) << bad[0];
    EXPECT_NE(out.err.find("usage: generate_report"), std::string::npos) << bad[0];
  }
  Outcome help = generate({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("json input"), std::string::npos);
  // The help text is wrapped to the terminal width as argparse wraps it.
  EXPECT_NE(help.out.find("template name e.g. standard_report, full_report,"), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("basic_report, html_report"), std::string::npos);
  EXPECT_NE(help.out.find("output file name"), std::string::npos);
}

TEST_F(Programs, GeneratorWrapsAPredictorsOwnOutput) {
  // A document with instance_count and no session is a predictor's own output. The loader wraps
  // it, so the basic report still has its start-time label and the messages section is only its
  // three line ends plus the program's own.
  write("pred.json", R"({"instance_count": 4, "accuracy": 0.75})");
  Outcome basic = generate({"-i", path("pred.json"), "-t", "basic_report"});
  EXPECT_EQ(basic.status, 0) << basic.err;
  EXPECT_NE(basic.out.find("Start Time:"), std::string::npos);
  Outcome messages = generate({"-i", path("pred.json"), "-t", "messages"});
  EXPECT_EQ(messages.out, "\n\n\n\n");
  EXPECT_EQ(generate({"-i", path("pred.json"), "-t", "system_meter"}).status, 0);
}

TEST_F(Programs, PrebuildWritesOneFilePerTemplateNamedByItsKey) {
  // With no argument the pre-build writes into the current folder, here the scratch folder: one
  // file per source template, named by that template's key and holding its text unchanged.
  Outcome out = testing::run_process({kCompile}, path("empty"), dir_);
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(out.out.starts_with("Compiling into folder \".\"\n")) << out.out;
  EXPECT_NE(out.out.find("Compiled \"header.txt.jinja\" as "
                         "tmpl_3b735a1f9226010774b841bff0ec2ef27cb406a7\n"),
            std::string::npos);
  auto files = testing::source_templates();
  for (const auto& [name, text] : files) {
    std::string key = CompiledTemplateLoader::get_template_key(name);
    EXPECT_EQ(testing::read_file(path(key)), text) << name;
  }
  // Counting the tmpl_ files checks that nothing beyond the source templates was written.
  std::size_t written = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    written += entry.path().filename().string().starts_with("tmpl_");
  }
  EXPECT_EQ(written, files.size());
  // Any extra argument is a usage error.
  EXPECT_EQ(testing::run_process({kCompile, "extra"}, path("empty"), dir_).status, 2);
}

TEST_F(Programs, ARunOpensWithTheHeaderAndClosesWithTheMessages) {
  const std::string orvellan = std::string(ORV_BIN_DIR) + "/orvellan";
  // Skipped where the build produced no orvellan command.
  if (!fs::exists(orvellan)) GTEST_SKIP() << "this build has no orvellan command";
  // The input file does not exist, so the run fails, yet its output must still open with the
  // header and close with the messages section.
  Outcome run = testing::run_process({orvellan, "absent.csv"}, path("empty"), dir_);
  // Bold on and off, as regular-expression text.
  const std::string B = R"(\x1b\[01;1m)", E = R"(\x1b\[0m)";
  // The job service's start-up warning may come first.
  std::regex header(
      R"((?:WARNING: [^\n]*\n\n)?)" + B + "Orvellan Table Compiler [^\n]*" + E + R"(\nConnected to: {16}[^\n]* \(\w[^\n]*\)\n\n)" +
      B + "Command:" + E +
      R"(\n    qmx absent\.csv\n\nStart Time: {17}\d\d/\d\d/\d{4}, \d\d:\d\d UTC\n\n)");
  std::smatch m;
  // match_continuous anchors the header pattern at the first byte of the output, after the
  // optional warning.
  ASSERT_TRUE(std::regex_search(run.out, m, header, std::regex_constants::match_continuous))
      << run.out;
  std::string rest = m.suffix();
  // The messages section, printed once at exit, with the exit code of the failed run.
  EXPECT_TRUE(rest.starts_with("\x1b[01;1mMessages:\x1b[0m\n    ")) << rest;
  // The exit-code line must be the last one and show a nonzero code, matching the nonzero status
  // checked next.
  EXPECT_TRUE(std::regex_search(rest, std::regex("\n\nExit code: {12}[1-9]\\d*\n$"))) << rest;
  EXPECT_NE(run.status, 0);
}

}  // namespace
}  // namespace orvellan::reporting
