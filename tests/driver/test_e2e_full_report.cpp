// The full text report of real runs: orvellan writes its JSON run report and
// generate_report turns it into the report, in a zone with a half-hour
// offset so that the duration cannot borrow the zone's minutes.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "core/value.hpp"
#include "tests/driver/e2e_support.hpp"

using driver_test::CommandRun;
using orvellan::core::Value;

namespace {

// Fixture root with a trailing slash, so a relative fixture path can be appended directly.
const std::string kFix = std::string(ORV_FIXTURES) + "/";
const std::map<std::string, std::string> kZone = {{"TZ", "Asia/Kolkata"}};

// Runs generate_report in the run's own working folder on the r.json the run left there, under the
// same zone as the run. The status check does not stop the test, so the returned text is still
// examined.
std::string full_report(const CommandRun& r, int expected_status = 0) {
  driver_test::Proc p = driver_test::run(driver_test::bin("generate_report"),
                                         {"-i", "r.json", "-t", "full_report"}, r.cwd.path, kZone);
  EXPECT_EQ(p.status, expected_status) << p.err;
  return p.out;
}

// "MM:SS" of end - start, as the report must show it.
std::string minutes_and_seconds(const CommandRun& r) {
  // Worked example: a difference of 125.7 seconds truncates to 125 and gives "02:05". A difference
  // of 3725 seconds also gives "02:05", because the final % 60 drops the hours.
  const double d = r.session("end_time").as_double() - r.session("start_time").as_double();
  const long whole = static_cast<long>(d);
  char text[8];
  // For a non-negative duration both fields are below 60, so the text is five characters plus the
  // terminator and fits the eight-byte buffer.
  std::snprintf(text, sizeof text, "%02ld:%02ld", whole / 60 % 60, whole % 60);
  return text;
}

TEST(E2EFullReport, DecisionTreeRunWithBiasMeter) {
  CommandRun r;
  r.go({kFix + "driver/mixed.csv", "-f", "DT", "-biasmeter"}, kZone);
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  const std::string text = full_report(r);
  EXPECT_TRUE(text.starts_with("\n\n\n\n\n\nthis is a full report\n")) << text;
  EXPECT_NE(text.find("    Duration:       " + minutes_and_seconds(r) + "\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("    Algorithm:      DT\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex("\nModel bias:[0-9.]+ towards class [01] away "
                                                 "from class [01]\n")))
      << text;
  EXPECT_NE(text.find("System Meter \n------------\n"), std::string::npos);
  EXPECT_NE(text.find("    System Type:    Binary classifier\n"), std::string::npos);
  // The label is read from the run's JSON report and placed into the pattern as is. Its row must
  // hold exactly two count cells, each made of digits or commas followed by two blanks.
  const std::string first_label =
      r.session("system_meter")[Value("confusion_matrix_labels")].as_list().at(0).as_str();
  EXPECT_TRUE(std::regex_search(text, std::regex("\nConfusion Matrix \\(count\\):\n +" +
                                                 first_label + ":( +[0-9,]+  ){2}\n")))
      << text;
}

TEST(E2EFullReport, ThreeClassForest) {
  CommandRun r;
  r.go({kFix + "reporting/three_class.csv", "-f", "RF", "-o", "rf.py"}, kZone);
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  const std::string text = full_report(r);
  // The system type, the class count and the start of the split section must sit on consecutive
  // lines.
  EXPECT_NE(text.find("    System Type:    3-way classifier\n    Classes:        3\n"
                      "Training/Validation Split:"),
            std::string::npos)
      << text;
  // One matrix row per class label, three cells each.
  for (const Value& label : r.session("system_meter")[Value("confusion_matrix_labels")].as_list())
    EXPECT_TRUE(
        std::regex_search(text, std::regex("\n +" + label.as_str() + ":( +[0-9,]+  ){3}\n")))
        << label.as_str() << "\n"
        << text;
}

TEST(E2EFullReport, MeasureOnlyRunHasNoSystemMeter) {
  CommandRun r;
  r.go({kFix + "driver/mixed.csv", "-measureonly"}, kZone);
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  const std::string text = full_report(r);
  EXPECT_NE(text.find("    Duration:       " + minutes_and_seconds(r) + "\n"), std::string::npos)
      << text;
  // A measure-only run writes no system meter, so its heading must be absent anywhere in the text.
  EXPECT_EQ(text.find("System Meter"), std::string::npos);
  // The report then ends with two blank indented lines, four empty lines and an empty Messages
  // section.
  EXPECT_TRUE(text.ends_with("    \n    \n\n\n\n\nMessages\n--------\n\n")) << text;
}

}  // namespace
