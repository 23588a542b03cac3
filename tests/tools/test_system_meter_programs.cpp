// The meters on real generated predictor programs (rendered from fixture
// model records by the predictor template): the system meter validates a
// boosted-tree validation copy on a split table, its result renders as the
// "Predictor:" section, and the bias meter classifies its random rows with
// the program's __classify.
#include <gtest/gtest.h>

#include <sstream>

#include "core/json.hpp"
#include "jinja/environment.hpp"
#include "quandrivel/tool.hpp"
#include "reporting/reporting.hpp"
#include "tools/bias_meter.hpp"
#include "tools/system_meter.hpp"
#include "tools/test_predictor_support.hpp"

namespace orvellan::predictor_testing {
namespace {

// Each test gets a fresh TempDir, so files written by one test never reach another. out and err
// collect whatever the tool under test prints.
class MetersOnPrograms : public ::testing::Test {
 protected:
  TempDir dir;
  std::ostringstream out, err;

  // Both streams are emptied before every call, so out and err hold only the output of the latest
  // run. The return value is the tool's exit status.
  int run(const quandrivel::ToolInfo& tool, const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    quandrivel::ToolIO io{out, err};
    return quandrivel::run_tool(tool, args, io);
  }
  // Writes the model.qdv state the meters read back: the XGB model type, a 0.6 / 0.4 split and an
  // importance ranking keyed by attribute index. The split and the ranking come back unchanged as
  // split_train and RF_attribute_ranking.
  void write_split_state() {
    state::QDVModel q(dir.file("model.qdv"));
    q.modeltype = state::XGBMODEL;
    q.set_split(0.6, 0.4);
    q.RF_importance_ranking = core::json_loads(R"({"0": 0.9, "1": 0.1})");
    q.save();
  }
};

// Class 1 exactly when a < 5: on the table below rows 4 and 5 are right.
const char* kClean = "1.0,1.0,0\n2.0,2.0,0\n5.0,1.0,1\n4.0,4.0,1\n9.0,1.0,0\n";

// train.csv holds the first three rows of kClean and val.csv the last two. With class 1 exactly
// when a < 5, the training rows 1.0, 2.0 and 5.0 all come out wrong, so 0 correct. The validation
// rows 4.0 (class 1) and 9.0 (class 0) are both right, so 2 correct. That gives number_correct 2
// over the five rows.
TEST_F(MetersOnPrograms, SystemMeterValidatesABoostedTreeProgramAndTheSectionRenders) {
  const Value info = rf_model_info(dir.path);
  write_program(dir.file("stub_a.py"), vars_for(no_yes_run("RF"), info, true));
  write_split_state();
  write_file(dir.file("clean.csv"), kClean);
  write_file(dir.file("train.csv"), "1.0,1.0,0\n2.0,2.0,0\n5.0,1.0,1\n");
  write_file(dir.file("val.csv"), "4.0,4.0,1\n9.0,1.0,0\n");
  // The arguments are the program, the network file, the whole table and -json. ASSERT stops the
  // test here and prints err if the tool fails.
  ASSERT_EQ(run({"system_meter", tools::system_meter::run, false},
                {dir.file("stub_a.py"), dir.file("model.pt"), dir.file("clean.csv"), "-json"}),
            0)
      << err.str();
  // With -json the whole of stdout is parsed as one JSON value.
  Value result = core::json_loads(out.str());
  EXPECT_EQ(result["classifier_type"], Value("RF"));
  EXPECT_EQ(result["number_correct"], Value(2));
  EXPECT_EQ(result["train_number_correct"], Value(0));
  EXPECT_EQ(result["validation_number_correct"], Value(2));
  EXPECT_EQ(result["train_instance_count"], Value(3));
  EXPECT_EQ(result["val_instance_count"], Value(2));
  EXPECT_EQ(result["split_train"], Value(0.6));
  EXPECT_EQ(result["below_best_guess"], Value(true));
  EXPECT_EQ(result["RF_attribute_ranking"], core::json_loads(R"({"0": 0.9, "1": 0.1})"));

  // The section over a run report as the driver completes it.
  result["confusion_matrix_labels"] = Value::list({"no", "yes"});
  // The meter's result lacks these two fields, so they are added by hand before the section is
  // printed.
  result["system_type"] = Value("Binary classifier");
  core::Dict session;
  session.set("output_filename", "a.py");
  session.set("header", Value::list({"a", "b", "y"}));
  session.set("target", "y");
  session.set("system_meter", result);
  core::Dict doc;
  doc.set("session", Value(session));
  // The templates are read from the source tree. Verbosity is a static setting, so it is dropped
  // to 0 only for this print and then set back to 1.
  reporting::set_template_loader(
      jinja::directory_loader(std::string(ORV_SOURCE_DIR) + "/templates"));
  reporting::Reporting::set_verbosity_level(0);
  const Value document(doc);
  // print_system_meter gives an optional string. An empty fallback makes every find below fail
  // instead of throwing.
  const std::string text = reporting::Reporting().print_system_meter(&document).value_or("");
  reporting::Reporting::set_verbosity_level(1);
  // The result's classifier_type "RF" is printed as "Random Forest".
  EXPECT_NE(text.find("    Classifier Type:              Random Forest\n"), std::string::npos)
      << text;
  // split_train 0.6 is printed as a percentage pair.
  EXPECT_NE(text.find("    Training / Validation Split:  60% : 40%\n"), std::string::npos);
  EXPECT_NE(text.find("      Validation Accuracy:       100.00% (2/2 correct)\n"),
            std::string::npos)
      << text;
  // Attribute key "0" is printed under the header name "a", after 44 spaces, with its 0.9 shown to
  // four decimals.
  EXPECT_NE(text.find(std::string(9 + 35, ' ') + "a :   0.9000\n"), std::string::npos) << text;
}

TEST_F(MetersOnPrograms, BiasMeterCallsTheProgramsClassify) {
  const Value info = rf_model_info(dir.path);
  write_program(dir.file("stub_a.py"), vars_for(no_yes_run("RF"), info, true));
  write_split_state();
  write_file(dir.file("train.csv"), kClean);
  // The bias meter takes the same four kinds of argument as the system meter.
  ASSERT_EQ(run({"bias_meter", tools::bias_meter::run, false},
                {dir.file("a.py"), dir.file("model.pt"), dir.file("train.csv"), "-json"}),
            0)
      << err.str();
  // numpy: seed(0); uniform(1, 9, 10000) holds 5064 values below 5.
  const std::string answer = R"({"model_bias":1.28, "towards_class":1, "away_from_class":0})";
  // Guards the substr below, which would throw if stdout were shorter than the answer plus its
  // newline.
  ASSERT_GE(out.str().size(), answer.size() + 1);
  // Only the final line of stdout is compared, so any output printed before it does not matter.
  EXPECT_EQ(out.str().substr(out.str().size() - answer.size() - 1), answer + "\n") << out.str();
}

}  // namespace
}  // namespace orvellan::predictor_testing
