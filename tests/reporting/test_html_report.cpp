// The HTML report as a browser reads it: the run reports of real runs and
// edited copies go through the report generator, and their DOM (html5lib),
// their Jinja2 rendering and their print in headless Chromium are checked
// by html_report_checks.py, one group of checks per test here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/json.hpp"
#include "reporting/qmx_parameters.hpp"
#include "run_process.hpp"
#include "template_files.hpp"

namespace orvellan::reporting {
namespace {

namespace fs = std::filesystem;

class HtmlReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/orv-html-reportXXXXXX";
    dir_ = mkdtemp(tmpl);
    // The Jinja2 reference reads the option table the renderer uses.
    std::ofstream(dir_ + "/parameters.json") << core::json_dumps(core::Value(parameters()));
    std::ofstream(dir_ + "/empty");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Runs one group of checks; their report is the failure message.
  static void check(const std::string& group) {
    setenv("ORV_GENERATE_REPORT", (std::string(ORV_BIN_DIR) + "/generate_report").c_str(), 1);
    setenv("ORV_TEMPLATES", testing::templates_folder().c_str(), 1);
    setenv("ORV_PARAMETERS", (dir_ + "/parameters.json").c_str(), 1);
    const std::string checks = std::string(ORV_FIXTURES) + "/reporting";
    auto run = testing::run_process(
        {"/usr/bin/python3", "-m", "unittest", "-v", "html_report_checks." + group},
        dir_ + "/empty", checks);
    ASSERT_NE(run.status, -1) << "/usr/bin/python3 did not start";
    EXPECT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_NE(run.err.find("OK"), std::string::npos) << run.err;
  }

  static inline std::string dir_;
};

TEST_F(HtmlReport, PagesFollowTheRecordsOfTheRun) { check("Pages"); }
TEST_F(HtmlReport, HeaderFooterAndDetails) { check("Frame"); }
TEST_F(HtmlReport, SummaryPage) { check("Summary"); }
TEST_F(HtmlReport, PerformancePages) { check("Performance"); }
TEST_F(HtmlReport, MeasurementPages) { check("Measurements"); }
TEST_F(HtmlReport, RankingAndProgressionPages) { check("Ranking"); }
TEST_F(HtmlReport, RunValuesAreEscapedText) { check("Escaping"); }
TEST_F(HtmlReport, Jinja2RendersTheSameBytes) { check("Reference"); }
TEST_F(HtmlReport, PrintsOnePageToASheetOffline) { check("Print"); }

}  // namespace
}  // namespace orvellan::reporting
