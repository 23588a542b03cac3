// The pieces of the run's second half that stand on their own: reading the
// model-info record, completing the system meter's result, the program's
// head comment and the packager's command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/value.hpp"
#include "driver/deliver.hpp"
#include "driver/options.hpp"
#include "driver/startup.hpp"
#include "quandrivel/meter.hpp"
#include "quandrivel/tool.hpp"
#include "tests/driver/driver_support.hpp"

namespace fs = std::filesystem;
using namespace orvellan;
using core::Value;

namespace {

// The record is Python literal text. Ints stay ints, 2e-07 is a float, None, tuples and integer
// keys keep their kinds, and a quoted string stays a string, not parsed.
TEST(ModelInfo, RecordValuesKeepTheirKinds) {
  const Value info = driver::read_model_info(
      "{'model_cap': 17, 'energy_thresholds': [-1.5, 2e-07, 3.0], 'leaf_labels': None, "
      "'pcatrue': False, 'whiten': True, 'column_mappings': {0: {'red': 1}}, 'w_h': ((1, 2),), "
      "'split_feats_dict': '{0: np.array([1, 2])}'}\n");
  EXPECT_EQ(info[Value("model_cap")], Value(17));
  EXPECT_TRUE(info[Value("energy_thresholds")].as_list()[1].is_float());
  EXPECT_TRUE(info[Value("leaf_labels")].is_none());
  EXPECT_EQ(info[Value("column_mappings")][Value(0)][Value("red")], Value(1));
  EXPECT_TRUE(info[Value("w_h")].is_tuple());
  EXPECT_EQ(info[Value("split_feats_dict")], Value("{0: np.array([1, 2])}"));
}

TEST(ModelInfo, ErrorAnswerEndsTheRunAndOtherTextIsRefused) {
  testing::internal::CaptureStdout();
  try {
    // A critical_error record prints the exception type and ends the run with code 1.
    driver::read_model_info("{'critical_error': 'FileNotFoundError'}\n");
    ADD_FAILURE() << "no exit";
  } catch (const core::ExitRequest& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "An exception of type FileNotFoundError occured.\n");
  // Data only: a name, a call or a second value is no record.
  for (const char* bad :
       {"{'model_cap': model_cap}", "{'a': __import__('os')}", "{} {}", "", "Traceback: {'a': 1}"})
    EXPECT_THROW(driver::read_model_info(bad), std::exception) << bad;
}

// An RF run: three classes mapped yes 1, no 0, maybe 2; the target d in column 3; column b
// ignored.
driver::Delivery boosted_tree_run() {
  driver::Delivery d;
  d.algorithm = "RF";
  d.classmap = "{'yes': 1, 'no': 0, 'maybe': 2}";
  d.target = "d";
  d.predictor.csv_header = {"a", "b", "c", "d"};
  d.predictor.target_column = 3;
  d.predictor.igncol = {"b"};
  d.predictor.n_classes = 3;
  return d;
}

TEST(SystemMeterResult, LabelsTypeTimesAndRankingByInputColumn) {
  const Value out = driver::complete_system_meter(
      core::json_loads(R"({"classes": 3, "RF_attribute_ranking": {"0": 0.25, "1": 0.75}})"),
      boosted_tree_run(), 100.5);
  // Labels follow the mapped index: no 0, yes 1, maybe 2.
  EXPECT_EQ(out[Value("confusion_matrix_labels")], Value::list({"no", "yes", "maybe"}));
  EXPECT_EQ(out[Value("system_type")], Value("3-way classifier"));
  EXPECT_EQ(out[Value("start_time")], Value(100.5));
  EXPECT_GE(out[Value("end_time")].as_double(), 100.5);
  // Cleaned-table positions 0 and 1 are the input columns a and c.
  EXPECT_EQ(core::json_dumps(out[Value("RF_attribute_ranking")]), R"({"0": 0.25, "2": 0.75})");
  EXPECT_TRUE(out[Value("RF_attribute_ranking")].as_dict().contains(Value(2)));
  EXPECT_EQ(core::json_dumps(out[Value("OLD_RF_attribute_ranking")]), R"({"0": 0.25, "1": 0.75})");
}

TEST(SystemMeterResult, AnAttributeNamedLikeTheClassColumnKeepsItsPlace) {
  // A first row of numbers taken as the header: the attribute at 1 bears
  // the class column's name "1", and the cleaner kept it.
  driver::Delivery d = boosted_tree_run();
  // Only column 3 is the target. Column 1 shares its name but stays, so cleaned 1 and 2 map to
  // input 1 and 2 unchanged.
  d.target = "1";
  d.predictor.csv_header = {"4", "1", "7", "1"};
  d.predictor.igncol = {};
  const Value out = driver::complete_system_meter(
      core::json_loads(R"({"classes": 3, "RF_attribute_ranking": {"1": 0.5, "2": 0.5}})"), d, 0.0);
  EXPECT_EQ(core::json_dumps(out[Value("RF_attribute_ranking")]), R"({"1": 0.5, "2": 0.5})");
}

TEST(SystemMeterResult, TwoClassesEmptyRankingAndFaults) {
  driver::Delivery d = boosted_tree_run();
  // With an empty classmap and two classes, the labels are "0" and "1". An empty ranking adds no
  // OLD_ key.
  d.classmap = "{}";
  d.predictor.n_classes = 2;
  const Value out = driver::complete_system_meter(
      core::json_loads(R"({"classes": 2, "RF_attribute_ranking": {}})"), d, 1.0);
  EXPECT_EQ(out[Value("system_type")], Value("Binary classifier"));
  EXPECT_EQ(out[Value("confusion_matrix_labels")], Value::list({"0", "1"}));
  EXPECT_EQ(out.get(Value("OLD_RF_attribute_ranking")), nullptr);

  // With b and d removed only a and c remain, so index 2 is past the end. A key that is no number
  // and a list instead of a dict are refused too.
  for (const char* bad : {R"({"RF_attribute_ranking": {}})",  // no class count
                          R"({"classes": 3, "RF_attribute_ranking": {"2": 1.0}})",  // past the end
                          R"({"classes": 3, "RF_attribute_ranking": {"x": 1.0}})", "[1, 2]"})
    EXPECT_THROW(driver::complete_system_meter(core::json_loads(bad), boosted_tree_run(), 0.0),
                 std::exception)
        << bad;
}

// The rigor step of a decision-tree build: run only with an effort above 1
// and without -nopriming, and a search that failed fails the run with the
// search's own reason.
TEST(RigorStep, RunsForEffortAboveOneAndAFailedSearchFailsTheRun) {
  using quandrivel::Meter;
  // Statics, because the tool callbacks are captureless lambdas and cannot reach locals.
  static std::atomic<int> searches{0};
  static std::atomic<int> search_status{0};
  auto& registry = quandrivel::ToolRegistry::instance();
  // The builder leaves its model file, as the real one does.
  registry.add({"buildMEClassifier",
                [](const std::vector<std::string>& args, quandrivel::ToolIO&) {
                  // Arguments may come wrapped in double quotes, which are stripped before
                  // checking for a model.pt path.
                  for (std::string path : args) {
                    if (path.size() > 1 && path.front() == '"')
                      path = path.substr(1, path.size() - 2);
                    if (path.ends_with("model.pt")) std::ofstream(path) << "cuts";
                  }
                  return 0;
                },
                true});
  registry.add({"train_rigor",
                [](const std::vector<std::string>&, quandrivel::ToolIO& io) {
                  ++searches;
                  // A non-zero status first writes its reason, which the run's JobFailed message
                  // then carries.
                  if (search_status != 0) quandrivel::write_failure_reason(io, "no state left");
                  return search_status.load();
                },
                true});
  // A 10 ms heartbeat here. The default of HEARTBEATFREQ seconds is restored at the end.
  Meter::set_heartbeat(std::chrono::milliseconds(10));
  Meter::dontconnect("server", std::nullopt, true);
  driver::globals().cleanfile = "clean000000000000.csv";
  driver::Delivery d;
  d.algorithm = "DT";
  // Each build gets d.csv first and -q last.
  auto build = [&d](std::vector<std::string> words) {
    words.insert(words.begin(), "d.csv");
    words.push_back("-q");
    driver::build_model(driver::gauzix_argparse(words), d);
  };
  build({"-f", "DT"});
  // Default effort and -nopriming both skip the search.
  build({"-f", "DT", "-e", "4", "-nopriming"});
  EXPECT_EQ(searches, 0);
  build({"-f", "DT", "-e", "4"});
  EXPECT_EQ(searches, 1);
  search_status = -1;
  try {
    build({"-f", "DT", "-e", "2"});
    ADD_FAILURE() << "a failed search went unnoticed";
  } catch (const quandrivel::JobFailed& e) {
    EXPECT_STREQ(e.what(), "The rigor search failed: no state left");
  }
  EXPECT_EQ(searches, 2);
  // The Meter is shared static state, so it is wiped and reset for the tests after this one.
  Meter::wipe();
  Meter::reset();
  Meter::set_heartbeat(std::chrono::seconds(quandrivel::HEARTBEATFREQ));
}

TEST(ProgramHeader, VersionInvocationAndTimeTaken) {
  // The last argument holds a newline. The header shows it escaped as \n, so the invocation stays
  // one comment line.
  driver::set_sysargs({"data.csv", "-o", "x.py", "evil\nimport os"});
  // A start 3.5 s ago allows a reported time of 0:00:03 or 0:00:04.
  driver::set_starttime(static_cast<double>(std::time(nullptr)) - 3.5);
  const std::string header = driver::getHeader();
  const std::regex form(
      "# Output of Orvellan [^\n]+\\.\n"
      "# Invocation: orvellan data\\.csv -o x\\.py evil\\\\nimport os\n"
      "# Total compiler execution time: 0:00:0[34]\\.\\d\\d\\. Finished on: "
      "[A-Z][a-z]{2}-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\.");
  EXPECT_TRUE(std::regex_match(header, form)) << header;
}

TEST(Packager, CommandLineAndTheOptionalFilesInOrder) {
  driver_test::TempDir dir;
  const fs::path old = fs::current_path();
  // The optional files are looked for in the current folder, so it moves to the temporary one and
  // returns at the end.
  fs::current_path(dir.path);
  const std::vector<std::string> base = {
      "--name=a.out", "--onefile",        "--workpath=/w", "--strip", "-y",
      "--clean",      "--log-level=WARN", "--distpath=./", "a.py"};
  EXPECT_EQ(driver::packager_commandline("a.out", "a.py", "/w"), base);
  std::ofstream("Manifest.xml") << "x";
  std::ofstream("icon.icns") << "x";
  // When both files exist, the icon option comes before the manifest option, after the base words.
  std::vector<std::string> with = base;
  with.push_back("-i=icon.icns");
  with.push_back("-m=Manifest.xml");
  EXPECT_EQ(driver::packager_commandline("a.out", "a.py", "/w"), with);
  fs::current_path(old);
}

}  // namespace
