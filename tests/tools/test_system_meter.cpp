// The system meter: quality figures from the predictor's validation JSON,
// the text report, and whole tool runs against a stand-in predictor program
// (tests/fixtures/meters/fake_predictor.py) that prints the JSON kept beside
// each data file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/value.hpp"
#include "quandrivel/tool.hpp"
#include "state/qdvstate.hpp"
#include "tools/system_meter.hpp"

namespace orvellan::tools::system_meter {
namespace {

using core::Dict;
using core::Value;
namespace fs = std::filesystem;

// Built from the ORV_FIXTURES definition, so these tests need that macro set to the fixtures
// folder at compile time.
const std::string kPredictor = std::string(ORV_FIXTURES) + "/meters/fake_predictor.py";

// A two-class validation JSON with the given counts and figures.
std::string binary_json(int count, int correct, double best, double acc, double genratio,
                        double entropy, const std::string& balance, const std::string& cm) {
  // The improvement is written as acc - best so the two figures always agree; the instance counts
  // and per-class stats are fixed whatever count is given, so report lines that divide them by
  // count read as shares of 100 only when count is 100.
  std::ostringstream s;
  s << R"({"instance_count": )" << count << R"(, "classifier_type": "DT", "classes": 2, )"
    << R"("number_correct": )" << correct << R"(, "accuracy": {"best_guess": )" << best
    << R"(, "improvement": )" << acc - best << R"(, "model_accuracy": )" << acc << "}, "
    << R"("false_negative_instances": 5, "false_positive_instances": 6, )"
    << R"("true_positive_instances": 40, "true_negative_instances": 49, )"
    << R"("false_negatives": 5.0, "false_positives": 6.0, "true_negatives": 49.0, )"
    << R"("true_positives": 40.0, "model_capacity": 10, "generalization_ratio": )" << genratio
    << R"(, "model_efficiency": 3.9, "shannon_entropy_of_labels": )" << entropy
    << R"(, "classbalance": )" << balance << R"(, "confusion_matrix": )" << cm
    << R"(, "multiclass_stats": {"0": {"TP": 49, "FP": 5, "FN": 6, "TN": 40}, )"
    << R"("1": {"TP": 40, "FP": 6, "FN": 5, "TN": 49}}})";
  return s.str();
}

// The ratio is stored beside the parsed JSON: complete_result bounds and uses rec.genratio while
// the JSON's own generalization_ratio stays as written.
RunRecord record_of(const std::string& json, double genratio) {
  RunRecord rec;
  rec.result = core::json_loads(json).as_dict();
  rec.genratio = genratio;
  return rec;
}

// Keys in the dict's own order, which the tests below check as the order in which figures were
// added.
std::vector<std::string> keys(const Dict& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d) out.push_back(k.as_str());
  return out;
}

TEST(SystemMeterFigures, WholeDataFiguresWithoutFavouredClass) {
  state::QDVModel fresh("unused.qdv");
  RunRecord rec = record_of(
      binary_json(100, 89, 50.0, 89.0, 1.5, 1.0, "[0.5, 0.5]", "[[49, 6], [5, 40]]"), 1.5);
  // -1 means no favoured class; the returned ratio is the record's 1.5.
  const double g = complete_result(rec, -1, fresh);
  EXPECT_EQ(g, 1.5);
  const Dict& r = rec.result;
  EXPECT_EQ(r.at("split_train"), Value(1.0));
  EXPECT_EQ(r.at("split_val"), Value(1.0));
  // Noise resilience is log10 of the label entropy over the ratio: 1.0 / 1.5 here.
  EXPECT_DOUBLE_EQ(r.at("resilience_to_noise").as_double(), std::log10(1.0 / 1.5));
  EXPECT_EQ(r.at("overfitting"), Value(true));
  // With ratio 1.5 the index is 0.75, and the memorized share is its reciprocal, 1.333..., left
  // above 1 on this path.
  EXPECT_EQ(r.at("generalization_index").as_double(), 0.75);
  EXPECT_EQ(r.at("percent_data_memorized").as_double(), 1.3333333333333333);
  EXPECT_EQ(r.at("below_best_guess"), Value(false));
  EXPECT_FALSE(r.contains("RF_attribute_ranking"));
  const std::vector<std::string> all = keys(r);
  // The seven figures are appended after every key of the predictor's JSON, in this order.
  const std::vector<std::string> tail(all.end() - 7, all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"split_train", "split_val", "resilience_to_noise",
                                            "overfitting", "generalization_index",
                                            "percent_data_memorized", "below_best_guess"}));
}

TEST(SystemMeterFigures, GeneralizationRatioBoundedBelowButKeptInResult) {
  state::QDVModel fresh("unused.qdv");
  // Zero, tiny, negative and NaN ratios all come back as the floor 0.0001, so resilience is
  // log10(1.0 / 0.0001) = 4, while the JSON keeps its 0.0.
  for (double genratio : {0.0, 0.0001, -3.0, std::nan("")}) {
    RunRecord rec =
        record_of(binary_json(100, 89, 50.0, 89.0, 0.0, 1.0, "[0.5, 0.5]", "[]"), genratio);
    EXPECT_EQ(complete_result(rec, -1, fresh), 0.0001) << genratio;
    EXPECT_DOUBLE_EQ(rec.result.at("resilience_to_noise").as_double(), 4.0);
    EXPECT_EQ(rec.result.at("generalization_ratio"), Value(0.0));
  }
}

// The favoured-class figures of an energy-threshold predictor, with the
// training part's per-class correct rows (position 20) and decision points
// (position 22) as the splitter stores them.
struct FavouredCase {
  double correct, points;
  bool overfitting;
  double index, memorized;
};

TEST(SystemMeterFigures, FavouredClassOfAnEnergyThresholdPredictor) {
  // From the first case to the second only the decision points change, 3 to 0, and the index
  // triples to 2343.75; no correct rows give index and memorized share 0 without a division error;
  // in the last case the reciprocal of 0.15625 would be 6.4, and the memorized share is held at
  // 1.0.
  for (const FavouredCase& c :
       {FavouredCase{150, 3, false, 781.25, 0.00128},
        FavouredCase{150, 0, false, 2343.75, 1.0 / 2343.75}, FavouredCase{0, 3, false, 0.0, 0.0},
        FavouredCase{1, 100, true, 0.01 / 0.064, 1.0}}) {
    state::QDVModel qdv("unused.qdv");
    // 38 positions of zero; only positions 20 and 22 are set, each a two-entry list per class, and
    // favoured class 1 reads the second entries.
    core::List measurement(38, Value(0));
    measurement[20] = Value::list({Value(850.0), Value(c.correct)});
    measurement[22] = Value::list({Value(1.0), Value(c.points)});
    qdv.train_capacity_result = Value(measurement);
    RunRecord rec = record_of(
        binary_json(1000, 890, 80.0, 89.0, 2.0, 0.72, "[0.8, 0.2]", "[[1, 2], [3, 4]]"), 2.0);
    complete_result(rec, 1, qdv);
    const Dict& r = rec.result;
    EXPECT_EQ(r.at("overfitting"), Value(c.overfitting)) << c.correct << "/" << c.points;
    EXPECT_DOUBLE_EQ(r.at("generalization_index").as_double(), c.index);
    EXPECT_DOUBLE_EQ(r.at("percent_data_memorized").as_double(), c.memorized);
  }
}

TEST(SystemMeterFigures, FavouredClassFailuresAndOtherKinds) {
  state::QDVModel fresh("unused.qdv");
  const std::string json =
      binary_json(10, 9, 90.0, 90.0, 2.0, 0.47, "[0.9, 0.1]", "[[9, 0], [1, 0]]");
  // A fresh state holds no capacity measurement.
  RunRecord no_measurement = record_of(json, 2.0);
  // A fresh state has no list to index into, so the call throws a type error instead of producing
  // a figure.
  EXPECT_THROW(complete_result(no_measurement, 1, fresh), core::TypeError);
  RunRecord past_the_classes = record_of(json, 2.0);
  // Favoured class 2 in a two-class record lies past the per-class lists.
  EXPECT_THROW(complete_result(past_the_classes, 2, fresh), core::IndexError);
  // 10 rows at 0.9 / 0.1: the class-specific random capacity is 0.
  state::QDVModel qdv("unused.qdv");
  core::List measurement(38, Value(0));
  measurement[20] = Value::list({Value(9.0), Value(1.0)});
  measurement[22] = Value::list({Value(1.0), Value(1.0)});
  qdv.train_capacity_result = Value(measurement);
  RunRecord zero_limit = record_of(json, 2.0);
  // A zero limit ends in a division error instead of an infinite index.
  EXPECT_THROW(complete_result(zero_limit, 1, qdv), core::ZeroDivisionError);

  // Other kinds with a favoured class, and -O below -1: no overfitting keys.
  for (const char* kind : {"RF", "NN"}) {
    std::string j = json;
    // Four characters: DT together with its quotes.
    j.replace(j.find("\"DT\""), 4, std::string("\"") + kind + "\"");
    RunRecord rec = record_of(j, 2.0);
    // Favoured class 0 with RF or NN adds no overfitting figures; only RF adds its ranking key.
    complete_result(rec, 0, fresh);
    EXPECT_FALSE(rec.result.contains("overfitting")) << kind;
    EXPECT_FALSE(rec.result.contains("percent_data_memorized")) << kind;
    EXPECT_EQ(rec.result.contains("RF_attribute_ranking"), std::string(kind) == "RF");
  }
  RunRecord below = record_of(json, 2.0);
  // -2 skips even the generalization index.
  complete_result(below, -2, fresh);
  EXPECT_FALSE(below.result.contains("generalization_index"));
}

TEST(SystemMeterFigures, RankingOfBoostedTreesAndBestGuessComparison) {
  state::QDVModel qdv("unused.qdv");
  // The ranking is taken from the state as it stands, keyed by attribute position as text.
  qdv.RF_importance_ranking = core::json_loads(R"({"2": 0.75, "0": 0.25})");
  std::string json = binary_json(100, 50, 50.0, 49.99, 1.0, 1.0, "[0.5, 0.5]", "[]");
  json.replace(json.find("\"DT\""), 4, "\"RF\"");
  RunRecord rec = record_of(json, 1.0);
  // For RF the ranking sits between percent_data_memorized and below_best_guess, which stays last.
  complete_result(rec, -1, qdv);
  const std::vector<std::string> k = keys(rec.result);
  EXPECT_EQ(k[k.size() - 3], "percent_data_memorized");
  EXPECT_EQ(k[k.size() - 2], "RF_attribute_ranking");
  EXPECT_EQ(rec.result.at("RF_attribute_ranking"), qdv.RF_importance_ranking);
  // 49.99 against a best guess of 50.0 counts as below it.
  EXPECT_EQ(rec.result.at("below_best_guess"), Value(true));

  state::QDVModel fresh("unused.qdv");
  RunRecord no_ranking = record_of(json, 1.0);
  complete_result(no_ranking, -1, fresh);
  // A state without a ranking still gets the key, holding None.
  EXPECT_TRUE(no_ranking.result.at("RF_attribute_ranking").is_none());

  // One class holds every row: the noise resilience has no logarithm.
  RunRecord single = record_of(binary_json(10, 10, 100.0, 100.0, 1.0, 0.0, "[1.0]", "[]"), 1.0);
  // Label entropy 0.0 puts zero inside the logarithm, which ends in a ValueError.
  EXPECT_THROW(complete_result(single, -1, fresh), core::ValueError);
}

TEST(SystemMeterText, MatrixTextInPercentOfAllCells) {
  // Cells are shares of the sum of all cells with two decimals, so 40 of 100 is 40.00%; an empty
  // matrix gives a single blank.
  EXPECT_EQ(matrix_text(core::json_loads("[[40, 10], [5, 45]]")),
            " [40.00% 10.00%]\n [5.00% 45.00%]");
  EXPECT_EQ(matrix_text(core::json_loads("[]")), " ");
  EXPECT_EQ(matrix_text(core::json_loads("[[1]]")), " [100.00%]");
  // Long rows wrap where a line would pass 73 characters (texts from numpy's
  // array2string with the same element formatter).
  core::List row20(20, Value(1));
  // Twenty cells of 1 are 5.00% each; twelve fit on the first line, the rest go to a second line
  // indented by two blanks.
  EXPECT_EQ(matrix_text(Value(core::List{Value(row20)})),
            " [5.00% 5.00% 5.00% 5.00% 5.00% 5.00% 5.00% 5.00% 5.00% 5.00% 5.00% 5.00%\n"
            "  5.00% 5.00% 5.00% 5.00% 5.00% 5.00% 5.00% 5.00%]");
  core::List first(13, Value(1)), second(13, Value(1));
  first[0] = Value(100);
  // Cells sum to 112 + 13 = 125, so 100 is 80.00% and each 1 is 0.80%; each row wraps on its own.
  EXPECT_EQ(matrix_text(Value(core::List{Value(first), Value(second)})),
            " [80.00% 0.80% 0.80% 0.80% 0.80% 0.80% 0.80% 0.80% 0.80% 0.80% 0.80%\n"
            "  0.80% 0.80%]\n"
            " [0.80% 0.80% 0.80% 0.80% 0.80% 0.80% 0.80% 0.80% 0.80% 0.80% 0.80% 0.80%\n"
            "  0.80%]");
  // Beyond 1000 cells only three edge rows and columns remain.
  core::List big_row(40, Value(1));
  // 40 by 40 is 1600 cells, each 1/1600 = 0.0625%, shown as 0.06%; rows and columns beyond the
  // first and last three become ellipses.
  core::List big(40, Value(big_row));
  const std::string summary = matrix_text(Value(big));
  EXPECT_EQ(summary,
            " [0.06% 0.06% 0.06% ... 0.06% 0.06% 0.06%]\n [0.06% 0.06% 0.06% ... 0.06% 0.06% "
            "0.06%]\n [0.06% 0.06% 0.06% ... 0.06% 0.06% 0.06%]\n ...\n [0.06% 0.06% 0.06% ... "
            "0.06% 0.06% 0.06%]\n [0.06% 0.06% 0.06% ... 0.06% 0.06% 0.06%]\n [0.06% 0.06% 0.06% "
            "... 0.06% 0.06% 0.06%]");
}

TEST(SystemMeterText, TwoClassReportOfASplitRun) {
  state::QDVModel qdv("unused.qdv");
  // 0.625 and 0.375 appear as 62:38, each half rounded to its even neighbour.
  qdv.set_split(0.625, 0.375);
  RunRecord rec = record_of(
      binary_json(100, 89, 50.0, 89.0, 0.0, 1.0, "[0.5, 0.5]", "[[40, 10], [5, 45]]"), 0.0);
  // Set by hand as a split run would set them; the whole-data figures stay those of the JSON.
  rec.split = true;
  rec.trainacc = 90.0;
  rec.train_num_correct = 56;
  rec.train_count = 62;
  rec.valacc = 87.5;
  rec.val_num_correct = 33;
  rec.val_count = 38;
  const double g = complete_result(rec, -1, qdv);
  // From TP 40, TN 49, FN 5, FP 6: recall 40/45 = 0.89, specificity 49/55 = 0.89, precision 40/46
  // = 0.87, F-1 80/91 = 0.88, miss rate 5/45 = 0.11, critical success 40/51 = 0.78; the possible
  // improvement is 100 - 50, and the ratio 0 is floored so that noise reads 4.00dB.
  const std::string expected =
      "Classifier Type:                    Decision Tree\n"
      "System Type:                         Binary classifier\n"
      "Training/Validation Split:           62:38%\n"
      "Best-guess accuracy:                 50.00%\n"
      "Training accuracy:                   90.00% (56/62 correct)\n"
      "Validation accuracy:                 87.50% (33/38 correct)\n"
      "Overall Model accuracy:              89.00% (89/100 correct)\n"
      "Overall Improvement over best guess: 39.00% (of possible 50.0%)\n"
      "Model capacity (MEC):                10 bits\n"
      "Generalization ratio:                0.00 bits/bit\n"
      "Model efficiency:                    3.90%/parameter\n"
      "System behavior\n"
      "True Negatives:                      49.00% (49/100)\n"
      "True Positives:                      40.00% (40/100)\n"
      "False Negatives:                     5.00% (5/100)\n"
      "False Positives:                     6.00% (6/100)\n"
      "True Pos. Rate/Sensitivity/Recall:   0.89\n"
      "True Neg. Rate/Specificity:          0.89\n"
      "Precision:                           0.87\n"
      "F-1 Measure:                         0.88\n"
      "False Negative Rate/Miss Rate:       0.11\n"
      "Critical Success Index:              0.78\n"
      "Confusion Matrix:\n"
      " [40.00% 10.00%]\n [5.00% 45.00%]\n"
      "Avg. noise resilience per instance:  4.00dB\n"
      "Percent of Data Memorized:           100.00%\n"
      "Warning: The prediction model overfits the training data.\n";
  // The text is built from the completed record and the ratio complete_result returned, so that
  // call comes first.
  EXPECT_EQ(text_report(rec, g, -1, qdv), expected);
}

TEST(SystemMeterText, MultiClassReportOfAnUnsplitRunBelowTheBestGuess) {
  state::QDVModel fresh("unused.qdv");
  RunRecord rec = record_of(
      R"({"instance_count": 30, "classifier_type": "RF", "classes": 3, "number_correct": 9,
          "accuracy": {"best_guess": 33.33, "improvement": -3.33, "model_accuracy": 30.0},
          "model_capacity": 4, "generalization_ratio": 3.0, "model_efficiency": -0.83,
          "shannon_entropy_of_labels": 1.58, "classbalance": [0.34, 0.33, 0.33],
          "confusion_matrix": [[3, 4, 3], [4, 3, 3], [3, 4, 3]], "multiclass_stats": {}})",
      3.0);
  // Favoured class 0 on an RF record adds no memorized share and no overfitting warning.
  const double g = complete_result(rec, 0, fresh);
  // Three classes, so no binary behaviour block. Cells are out of 30, so 3 is 10.00% and 4 is
  // 13.33%; noise is log10(1.58 / 3.0) = -0.28; the possible improvement is 100 - 33.33.
  const std::string expected =
      "Classifier Type:                    Random Forest\n"
      "System Type:                         3-way classifier\n"
      "Best-guess accuracy:                 33.33%\n"
      "Overall Model accuracy:              30.00% (9/30 correct)\n"
      "Overall Improvement over best guess: -3.33% (of possible 66.67%)\n"
      "Model capacity (MEC):                4 bits\n"
      "Generalization ratio:                3.00 bits/bit\n"
      "Model efficiency:                    -0.83%/parameter\n"
      "Confusion Matrix:\n"
      " [10.00% 13.33% 10.00%]\n [13.33% 10.00% 10.00%]\n [10.00% 13.33% 10.00%]\n"
      "Avg. noise resilience per instance:  -0.28dB\n"
      "Warning: The prediction model is less accurate overall than the best guess.\n"
      "Note: Unable to split dataset. The predictor was trained and evaluated on the same "
      "data.\n";
  EXPECT_EQ(text_report(rec, g, 0, fresh), expected);
}

// A private folder per test, removed afterwards.
class SystemMeterTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern is kept in a writable string.
    std::string pattern = (fs::temp_directory_path() / "orv-sm-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  // Removes the folder with everything the runs left in it, states and argument files included.
  void TearDown() override { fs::remove_all(dir); }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir + "/" + name) << text;
  }
  // A 75:25 split state of an energy-threshold model and its three tables.
  void split_energy_threshold_experiment() const {
    // The state names an energy-threshold model with a 75:25 split; each table holds one row,
    // since the predictor's answers come from the JSON files beside them.
    state::QDVModel qdv(dir + "/model.qdv");
    qdv.modeltype = state::ECMODEL;
    qdv.set_split(0.75, 0.25);
    qdv.save();
    for (const char* name : {"clean.csv", "train.csv", "val.csv"}) write(name, "1,0\n");
  }
  // Both streams are emptied first, so each run's texts stand alone.
  int run(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    quandrivel::ToolIO io{out, err};
    return quandrivel::run_tool({"system_meter", system_meter::run, false}, args, io);
  }

  std::string dir;
  std::ostringstream out, err;
};

TEST_F(SystemMeterTool, UnsplitRunPrintsOneJsonLineAndCreatesTheState) {
  write("clean.csv", "1,0\n");
  write("clean.csv.json",
        binary_json(100, 89, 50.0, 89.0, 1.5, 1.0, "[0.5, 0.5]", "[[49, 6], [5, 40]]"));
  const std::string clean = dir + "/clean.csv";
  // The predictor path and model come first, then the table; the folder holds no state yet.
  ASSERT_EQ(run({kPredictor, dir + "/model.pt", clean, "-json"}), 0) << err.str();
  const std::string text = out.str();
  ASSERT_FALSE(text.empty());
  // The only newline is the last character: the result is one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  const Value result = core::json_loads(text);
  EXPECT_EQ(keys(result.as_dict()).front(), "instance_count");
  // No split state, so no training or validation keys.
  EXPECT_FALSE(result.as_dict().contains("train_accuracy"));
  EXPECT_EQ(result["percent_data_memorized"].as_double(), 1.3333333333333333);
  // The predictor's command line.
  std::ifstream args_file(clean + ".args");
  std::stringstream args;
  args << args_file.rdbuf();
  // The predictor received the table path, -validate, -headerless, -cleanfile and -json, in that
  // order.
  EXPECT_EQ(core::json_loads(args.str()),
            core::json_loads(R"([")" + clean +
                             R"(", "-validate", "-headerless", "-cleanfile", "-json"])"));
  // The state beside the table now holds the result.
  state::QDVModel saved(dir + "/model.qdv");
  ASSERT_TRUE(fs::exists(saved.filename));
  saved.load();
  // The printed result is what the state now holds.
  EXPECT_EQ(saved.system_meter_dict, result);
}

TEST_F(SystemMeterTool, SplitRunAddsThePartsInOrder) {
  split_energy_threshold_experiment();
  write("clean.csv.json",
        binary_json(100, 89, 50.0, 89.0, 1.5, 1.0, "[0.5, 0.5]", "[[49, 6], [5, 40]]"));
  write("train.csv.json",
        binary_json(75, 70, 50.0, 93.33, 2.5, 1.0, "[0.5, 0.5]", "[[35, 2], [3, 35]]"));
  write("val.csv.json",
        binary_json(25, 19, 52.0, 76.0, 0.5, 1.0, "[0.52, 0.48]", "[[10, 3], [3, 9]]"));
  // A relative model path; the state is found beside the table.
  ASSERT_EQ(run({kPredictor, "model.pt", dir + "/clean.csv", "-json"}), 0) << err.str();
  const Value result = core::json_loads(out.str());
  const std::vector<std::string> k = keys(result.as_dict());
  const auto at = std::find(k.begin(), k.end(), "train_accuracy");
  ASSERT_NE(at, k.end());
  // Ten keys follow train_accuracy in this order, after the whole-data keys.
  EXPECT_EQ(std::vector<std::string>(at, at + 10),
            (std::vector<std::string>{"train_accuracy", "validation_accuracy",
                                      "validation_number_correct", "train_number_correct",
                                      "train_instance_count", "val_instance_count",
                                      "train_confusion_matrix", "validation_confusion_matrix",
                                      "train_multiclass_stats", "val_multiclass_stats"}));
  EXPECT_EQ(result["train_accuracy"], Value(93.33));
  EXPECT_EQ(result["validation_number_correct"], Value(19));
  EXPECT_EQ(result["validation_confusion_matrix"], core::json_loads("[[10, 3], [3, 9]]"));
  // The training run's ratio, in the whole-data run's place.
  EXPECT_EQ(result["generalization_ratio"], Value(2.5));
  // It keeps its place among the whole-data keys, ahead of train_accuracy.
  EXPECT_LT(std::find(k.begin(), k.end(), "generalization_ratio"), at);
  EXPECT_EQ(result["split_train"], Value(0.75));
  EXPECT_EQ(result["split_val"], Value(0.25));
}

TEST_F(SystemMeterTool, NetworkStatesValidateOnTheUnchangedCopies) {
  // A split state with no model type set; only the _unchanged tables and their JSON exist, so a
  // successful run shows the parts were read from them.
  state::QDVModel qdv(dir + "/model.qdv");
  qdv.set_split(0.8, 0.2);
  qdv.save();
  const std::string json = binary_json(10, 9, 50.0, 90.0, 1.5, 1.0, "[0.5, 0.5]", "[]");
  for (const char* name : {"clean.csv", "train_unchanged.csv", "val_unchanged.csv"}) {
    write(name, "1,0\n");
    write(std::string(name) + ".json", json);
  }
  EXPECT_EQ(run({kPredictor, "model.pt", dir + "/clean.csv"}), 0) << err.str();
  // Without -json: the text report.
  EXPECT_EQ(out.str().rfind("Classifier Type:", 0), 0u) << out.str();
  // Without -json the report is text, and the 0.8/0.2 split shows as 80:20.
  EXPECT_NE(out.str().find("Training/Validation Split:           80:20%\n"), std::string::npos);
}

TEST_F(SystemMeterTool, PathsWithBlanksReachThePredictorWhole) {
  fs::create_directory(dir + "/my data");
  // Blanks in both folder and file name; the predictor's answer shows it received the path as one
  // argument.
  const std::string clean = dir + "/my data/clean table.csv";
  std::ofstream(clean) << "1,0\n";
  std::ofstream(clean + ".json") << binary_json(10, 9, 50.0, 90.0, 1.5, 1.0, "[0.5, 0.5]", "[]");
  ASSERT_EQ(run({kPredictor, "model.pt", clean, "-json"}), 0) << err.str();
  EXPECT_EQ(core::json_loads(out.str())["number_correct"], Value(9));
  // The state goes into the table's folder, not the current one.
  EXPECT_TRUE(fs::exists(dir + "/my data/model.qdv"));
}

TEST_F(SystemMeterTool, FailingPredictorRunsEndTheToolWithoutOutput) {
  write("clean.csv", "1,0\n");
  for (const char* answer : {"FAIL", "TEXT"}) {
    // FAIL and TEXT stand for a failed run and an answer that is not JSON; both end the tool with
    // -1 before any output or state.
    write("clean.csv.json", answer);
    EXPECT_EQ(run({kPredictor, "model.pt", dir + "/clean.csv", "-json"}), -1) << answer;
    EXPECT_EQ(out.str(), "") << answer;
    EXPECT_NE(err.str().find("the predictor run"), std::string::npos) << err.str();
    EXPECT_FALSE(fs::exists(dir + "/model.qdv")) << answer;
  }
  // Checked on the error text of the last run only, the TEXT answer, since run empties err each
  // time.
  EXPECT_NE(err.str().find("Note: nothing to validate"), std::string::npos) << err.str();
  // A split state whose part files are missing.
  write("clean.csv.json", binary_json(10, 9, 50.0, 90.0, 1.5, 1.0, "[0.5, 0.5]", "[]"));
  state::QDVModel qdv(dir + "/model.qdv");
  // A split state whose train and val tables were never written; its error text names status 1.
  qdv.modeltype = state::XGBMODEL;
  qdv.set_split(0.8, 0.2);
  qdv.save();
  EXPECT_EQ(run({kPredictor, "model.pt", dir + "/clean.csv", "-json"}), -1);
  EXPECT_NE(err.str().find("status 1"), std::string::npos) << err.str();
}

// What the process's standard error (descriptor 2) receives meanwhile.
class OwnStderr {
 public:
  // Keeps a duplicate of descriptor 2 and points 2 at a temporary file, so anything the process or
  // the programs it starts write to standard error lands there.
  OwnStderr() : saved_(::dup(2)) {
    std::FILE* file = std::tmpfile();
    file_ = file;
    ::dup2(::fileno(file), 2);
  }
  // Puts descriptor 2 back before closing the file, so later writes to standard error reach the
  // console again.
  ~OwnStderr() {
    restore();
    std::fclose(file_);
  }
  // Restores first so no later writes enter the capture, then reads the file from its start.
  std::string text() {
    restore();
    std::rewind(file_);
    std::string all;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      all.append(buffer, n);
    return all;
  }

 private:
  // Acts once: saved_ becomes -1, so the destructor's call after text() does nothing.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_;
  std::FILE* file_;
};

// The parts' runs go beside the whole table's, but the console shows the
// runs that are read, in the order they are read.
TEST_F(SystemMeterTool, PartsRunBesideTheWholeTableAndSpeakInOrder) {
  split_energy_threshold_experiment();
  // A valid answer for every table except the one named to fail.
  const std::string good = binary_json(10, 9, 50.0, 90.0, 1.5, 1.0, "[0.5, 0.5]", "[]");
  struct Case {
    const char* failing;  // the run that fails, if any
    int status;
    std::string shown;
  };
  // The shown lines stop at the first failing run in reading order, clean, train, val, though the
  // parts run beside the clean one: a failed train run hides the val line.
  const std::vector<Case> cases = {
      {"", 0, "validating clean.csv\nvalidating train.csv\nvalidating val.csv\n"},
      {"clean.csv", -1, "validating clean.csv\n"},
      {"train.csv", -1, "validating clean.csv\nvalidating train.csv\n"},
      {"val.csv", -1, "validating clean.csv\nvalidating train.csv\nvalidating val.csv\n"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"clean.csv", "train.csv", "val.csv"})
      write(std::string(name) + ".json", std::string(name) == c.failing ? "FAIL" : good);
    // A fresh capture per case, so lines from earlier runs are not counted.
    OwnStderr console;
    EXPECT_EQ(run({kPredictor, "model.pt", dir + "/clean.csv", "-json"}), c.status) << c.failing;
    std::istringstream lines(console.text());
    std::string shown;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("validating ", 0) == 0) shown += line + "\n";  // not the diagnostic log
    EXPECT_EQ(shown, c.shown) << c.failing;
  }
}

TEST_F(SystemMeterTool, CommandLineErrorsEndWithStatusTwo) {
  // Status 2 when the table is missing or -O is not a number; -h returns 0 and prints the help on
  // standard output.
  EXPECT_EQ(run({kPredictor, "model.pt"}), 2);
  EXPECT_EQ(run({kPredictor, "model.pt", "clean.csv", "-O", "x"}), 2);
  EXPECT_EQ(run({"-h"}), 0);
  EXPECT_NE(out.str().find("Measure a system of data with its trained model"), std::string::npos);
}

}  // namespace
}  // namespace orvellan::tools::system_meter
