// Golden texts of the "Predictor:" and "Model bias:" sections, rendered by
// the program's renderer from run reports shaped as the driver records them.
// Every rendering is also compared with python3's Jinja2 rendering the same
// template with the report filters written from their rules
// (tests/fixtures/meters/render_meter_section.py).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/python_oracle.hpp"
#include "core/value.hpp"
#include "jinja/environment.hpp"
#include "reporting/reporting.hpp"

namespace orvellan::reporting {
namespace {

using core::Value;

// Builds a run of n blanks, so the expected texts can give column padding as counts, e.g. sp(24)
// between the Predictor heading and the output file name.
std::string sp(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// Puts the parsed session JSON under the "session" key, the shape the print methods and the Jinja2
// script both receive, so one document feeds both renderings.
Value document(const std::string& session_json) {
  core::Dict data;
  data.set("session", core::json_loads(session_json));
  return Value(std::move(data));
}

// Packs the templates folder, template name, data and verbosity into one JSON request and hands it
// to run_python with a script that runs the fixture file, returning its standard output. A
// non-zero status is recorded as a failure, but the output is still returned, so the comparison
// that follows also fails and shows what was printed.
std::string render_with_jinja2(const std::string& name, const Value& data, int verbosity) {
  core::Dict request;
  request.set("templates", std::string(ORV_SOURCE_DIR) + "/templates");
  request.set("template", name);
  request.set("data", data);
  request.set("verbosity_level", verbosity);
  // The fixture path is spliced into a single-quoted Python literal, so it must hold no single
  // quote.
  const std::string script = "import runpy; runpy.run_path('" + std::string(ORV_FIXTURES) +
                             "/meters/render_meter_section.py')";
  const testing::PythonRun run = testing::run_python(script, core::json_dumps(Value(request)));
  EXPECT_EQ(run.status, 0) << "python3 with jinja2 is required for this test: " << run.err;
  return run.out;
}

// SetUp points the renderer's template loader at the same source templates folder the Jinja2
// script reads. TearDown puts the verbosity level back to 1 because it is set through the
// Reporting class itself and would otherwise carry into the next test.
class MeterSections : public ::testing::Test {
 protected:
  void SetUp() override {
    set_template_loader(jinja::directory_loader(std::string(ORV_SOURCE_DIR) + "/templates"));
  }
  void TearDown() override { Reporting::set_verbosity_level(1); }

  // The section's text; at verbosity above 0 it also reaches the console.
  static std::string system_meter(const Value& doc, int verbosity) {
    // Set before rendering because the section's content depends on it: level 2 adds the runtime
    // line and the combined matrix and stats.
    Reporting::set_verbosity_level(verbosity);
    ::testing::internal::CaptureStdout();
    // The result is optional: an absent result is a failure here, while an empty string is a valid
    // "nothing to show".
    const std::optional<std::string> text = Reporting().print_system_meter(&doc);
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(text.has_value());
    // Compared with value_or(""), so a missing result is checked against empty Jinja2 output.
    EXPECT_EQ(render_with_jinja2("system_meter.txt.jinja", doc, verbosity), text.value_or(""));
    // The console is searched rather than matched in full, since it may carry more than the
    // section; an empty section is not searched because the empty string is always found.
    if (verbosity > 0 && text && !text->empty()) {
      EXPECT_NE(console.find(*text), std::string::npos);
    }
    return text.value_or("<none>");
  }
  // Always renders at level 1, and the console must hold exactly the text plus one line end; even
  // an empty result prints a lone line end, as the second case of ModelBiasLine expects.
  static std::string bias_meter(const Value& doc) {
    Reporting::set_verbosity_level(1);
    ::testing::internal::CaptureStdout();
    const std::optional<std::string> text = Reporting().print_bias_meter(&doc);
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, text.value_or("<none>") + "\n");
    EXPECT_EQ(render_with_jinja2("bias_meter.txt.jinja", doc, 1), text.value_or(""));
    return text.value_or("<none>");
  }
};

// The worked example of the summary block: a split two-class boosted-tree run.
const char* kSummaryExample = R"({"output_filename": "a.py", "system_meter": {
  "instance_count": 1000, "classifier_type": "RF", "classes": 2, "number_correct": 890,
  "accuracy": {"best_guess": 62.5, "improvement": 26.5, "model_accuracy": 89.0},
  "model_capacity": 57, "generalization_ratio": 12.34,
  "train_accuracy": 90.0, "validation_accuracy": 85.0, "validation_number_correct": 170,
  "train_number_correct": 720, "train_instance_count": 800, "val_instance_count": 200,
  "split_train": 0.8, "split_val": 0.2, "resilience_to_noise": 1.02,
  "percent_data_memorized": 0.0523, "system_type": "Binary classifier"}})";

// Worked numbers: split 0.8 and 0.2 print as "80% : 20%", type "RF" prints as "Random Forest",
// percent_data_memorized 0.0523 prints as " 5.23%" (scaled by 100, width 5), and 57 is padded to
// the width of the ratio column.
const std::string kSummaryText = "\n\x1b[01;1mPredictor:\x1b[0m" + sp(24) + "a.py\n" +
                                 "    Classifier Type:              Random Forest\n"
                                 "    System Type:                  Binary classifier\n"
                                 "    Training / Validation Split:  80% : 20%\n"
                                 "    Accuracy:\n"
                                 "      Best-guess accuracy:        62.50%\n"
                                 "      Training accuracy:          90.00% (720/800 correct)\n"
                                 "      Validation Accuracy:        85.00% (170/200 correct)\n"
                                 "      Combined Model Accuracy:    89.00% (890/1000 correct)\n"
                                 "\n"
                                 "    Model Capacity (MEC):         57    bits\n"
                                 "\n"
                                 "    Generalization Ratio:         12.34 bits/bit\n"
                                 "    Percent of Data Memorized:     5.23%\n"
                                 "    Resilience to Noise:           1.02 dB\n"
                                 "\n"
                                 "\n";

TEST_F(MeterSections, SummaryBlockOfTheWorkedExample) {
  // No matrices, no per-class counts, no ranking: the later stretches are
  // their line ends alone (three of the accuracy tables, one closing).
  EXPECT_EQ(system_meter(document(kSummaryExample), 1), kSummaryText + "\n\n\n" + "\n");
}

// Without a system_meter key, or with an empty one, the section is an empty string at levels 1 and
// 2 alike.
TEST_F(MeterSections, NothingWithoutAResult) {
  EXPECT_EQ(system_meter(document(R"({"output_filename": "a.py"})"), 1), "");
  EXPECT_EQ(system_meter(document(R"({"system_meter": {}})"), 2), "");
}

// split_train and split_val both 1.0 select the "Unable to split" line, the training and
// validation accuracy lines become empty lines, and a null capacity_utilized_by_nn prints the
// "------" placeholder with a trailing blank.
TEST_F(MeterSections, UnsplitRunAndVerbosity) {
  const char* unsplit = R"({"output_filename": "b.py", "target": "k", "system_meter": {
    "instance_count": 100, "classifier_type": "DT", "number_correct": 100,
    "accuracy": {"best_guess": 50.0, "model_accuracy": 100.0}, "model_capacity": 2,
    "generalization_ratio": 50.0, "split_train": 1.0, "split_val": 1.0,
    "capacity_utilized_by_nn": null, "confusion_matrix": [[50, 0], [0, 50]],
    "multiclass_stats": {"0": {"TP": 50, "FP": 0, "FN": 0, "TN": 50}},
    "confusion_matrix_labels": ["no", "yes"], "system_type": "Binary classifier",
    "start_time": 1000.5, "end_time": 1065.9}})";
  const std::string head =
      "\n\x1b[01;1mPredictor:\x1b[0m" + sp(24) + "b.py\n" +
      "    Classifier Type:              Decision Tree\n"
      "    System Type:                  Binary classifier\n"
      "    Training / Validation Split:    Unable to split dataset. The predictor was trained "
      "and evaluated on the same data.\n"
      "    Accuracy:\n"
      "      Best-guess accuracy:        50.00%\n"
      "\n\n"
      "      Combined Model Accuracy:   100.00% (100/100 correct)\n"
      "\n"
      "    Model Capacity (MEC):          2    bits\n"
      "    Model Capacity Utilized:  ------    bits \n"
      "    Generalization Ratio:         50.00 bits/bit\n"
      "\n\n";
  // At level 1 the given matrix and per-class counts still show only as line ends. At level 2 the
  // runtime is 1065.9 − 1000.5 = 65.4 s, printed as "1m 5s" with the fraction dropped.
  EXPECT_EQ(system_meter(document(unsplit), 1), head + "\n\n" + "\n\n\n" + "\n");
  // count_width: 100 has two digits by countDigits, plus one.
  const std::string combined =
      "    Combined Confusion Matrix:\n"
      "              Actual | Predicted\n"
      "              ------ | ---------\n" +
      sp(18) + "no |  50   0 \n" + sp(17) + "yes |   0  50 \n\n";
  // Only class "0" has counts, so only the "no" row appears; labels are right-aligned to 20
  // columns (18 blanks + "no"). TPR = TP/(TP+FN) = 50/50 = 100.00%.
  const std::string combined_stats =
      "    Combined Accuracy by Class:\n" + sp(19) +
      "k |  TP  FP  TN  FN     TPR      TNR      PPV      NPV       F1       TS \n" + sp(19) +
      "- | --- --- --- --- -------- -------- -------- -------- -------- --------\n" + sp(18) +
      "no |  50   0  50   0  100.00%  100.00%  100.00%  100.00%  100.00%  100.00%\n";
  const std::string verbose_head = head + "    System Meter Runtime Duration:    1m 5s\n\n";
  EXPECT_EQ(system_meter(document(unsplit), 2),
            verbose_head + combined + "\n\n" + combined_stats + "\n" + "\n");
}

// The matrix and accuracy-by-class examples, in one split three-class run.
const char* kThreeClasses = R"({"target": "kind", "system_meter": {
  "instance_count": 120, "classifier_type": "DT", "number_correct": 112,
  "accuracy": {"best_guess": 33.33, "model_accuracy": 93.33},
  "model_capacity": 5, "generalization_ratio": 3.1, "split_train": 0.8, "split_val": 0.2,
  "train_accuracy": 93.33, "validation_accuracy": 95.0,
  "confusion_matrix": [[40, 0, 0], [0, 35, 5], [1, 2, 37]],
  "train_confusion_matrix": [[40, 0, 0], [0, 35, 5], [1, 2, 37]],
  "validation_confusion_matrix": [[1000, 0], [0, 1], [2, 3], [4, 5]],
  "train_multiclass_stats": {"0": {"TP": 40, "FP": 0, "FN": 0, "TN": 80},
    "1": {"TP": 35, "FP": 5, "FN": 5, "TN": 75}, "2": {"TP": 0, "FP": 0, "FN": 0, "TN": 120}},
  "val_multiclass_stats": {},
  "confusion_matrix_labels": LABELS, "system_type": "3-way classifier"}})";

// Swaps the six-character LABELS placeholder for a JSON array of labels; the placeholder occurs
// once in kThreeClasses.
std::string three_classes(const std::string& labels) {
  std::string text = kThreeClasses;
  text.replace(text.find("LABELS"), 6, labels);
  return text;
}

// Labels over 20 characters are cut to 17 plus "...", e.g. "a-very-long-class..."; counts take
// width 4 because the validation matrix holds 1000. The validation matrix has four rows for three
// labels.
TEST_F(MeterSections, ConfusionMatricesOfTheWorkedExample) {
  const std::string text = system_meter(
      document(three_classes(R"(["alpha", "beta", "a-very-long-class-label-name"])")), 1);
  const std::string training =
      "    Training Confusion Matrix:\n"
      "              Actual | Predicted\n"
      "              ------ | ---------\n"
      "               alpha |   40    0    0 \n"
      "                beta |    0   35    5 \n"
      "a-very-long-class... |    1    2   37 \n"
      "\n";
  // Rows past the labels get 20 blanks; a wider count shifts its row.
  const std::string validation =
      "    Validation Confusion Matrix:\n"
      "              Actual | Predicted\n"
      "              ------ | ---------\n"
      "               alpha | 1000    0 \n"
      "                beta |    0    1 \n"
      "a-very-long-class... |    2    3 \n" +
      sp(20) + " |    4    5 \n\n";
  // The block starts after two line ends and runs straight into the training accuracy table.
  EXPECT_NE(text.find("\n\n" + training + validation + "    Training Accuracy by Class:\n"),
            std::string::npos)
      << text;
  // At level 1 the combined matrix is not shown, even though confusion_matrix is given.
  EXPECT_EQ(text.find("Combined Confusion Matrix"), std::string::npos);
}

// Only the tail is checked. Worked row beta (TP 35, FP 5, TN 75, FN 5): TPR 35/40 = 87.50%, TNR
// 75/80 = 93.75%, PPV 35/40 = 87.50%, NPV 75/80 = 93.75%, F1 70/80 = 87.50%, TS 35/45 = 77.78%.
// The third class has TP and FN both zero and shows 0.00% rather than an error.
TEST_F(MeterSections, AccuracyByClassOfTheWorkedExample) {
  const std::string text = system_meter(
      document(three_classes(R"(["alpha", "beta", "gamma-with-a-very-long-name"])")), 1);
  const std::string expected =
      "    Training Accuracy by Class:\n"
      "                kind |   TP   FP   TN   FN     TPR      TNR      PPV      NPV       F1      "
      " TS \n"
      "                ---- | ---- ---- ---- ---- -------- -------- -------- -------- -------- "
      "--------\n"
      "               alpha |   40    0   80    0  100.00%  100.00%  100.00%  100.00%  100.00%  "
      "100.00%\n"
      "                beta |   35    5   75    5   87.50%   93.75%   87.50%   93.75%   87.50%   "
      "77.78%\n"
      "gamma-with-a-very... |    0    0  120    0    0.00%  100.00%    0.00%  100.00%    0.00%    "
      "0.00%\n"
      "\n"
      // An empty mapping: heading, head line and rule, no rows.
      "    Validation Accuracy by Class:\n"
      "                kind |   TP   FP   TN   FN     TPR      TNR      PPV      NPV       F1      "
      " TS \n"
      "                ---- | ---- ---- ---- ---- -------- -------- -------- -------- -------- "
      "--------\n"
      "\n"
      "\n"
      "\n";
  // Guards the substr below from throwing when the section is shorter than the expected tail.
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << text;
}

// Keys index the header, so "3" names petal_length; values print with four decimals (0.612345 →
// 0.6123). Names are right-aligned to 36 columns after nine blanks, and longer names are cut to 33
// characters plus "...".
TEST_F(MeterSections, AttributeRankingOfTheWorkedExample) {
  const std::string header =
      R"(["id", "sepal_length", "sepal_width", "petal_length", "petal_width",
          "width_of_the_petal_measured_in_millimetres", "species"])";
  const std::string expected =
      "    Attribute Ranking:\n" + sp(38) + "Feature | Relative Importance\n" + sp(9) + sp(24) +
      "petal_length :   0.6123\n" + sp(9) + sp(25) + "petal_width :   0.3012\n" + sp(9) +
      "width_of_the_petal_measured_in_mi... :   0.0731\n" + sp(9) + sp(24) +
      "sepal_length :   0.0133\n" + sp(9) + "\n";
  Value doc = document(kSummaryExample);
  doc["session"]["header"] = core::json_loads(header);
  // Decimal-text keys, as read back from a saved JSON report ...
  doc["session"]["system_meter"]["RF_attribute_ranking"] =
      core::json_loads(R"({"3": 0.612345, "4": 0.301204, "5": 0.073146, "1": 0.013305})");
  const std::string from_json = system_meter(doc, 1);
  EXPECT_EQ(from_json, kSummaryText + "\n\n\n" + expected);
  // ... and whole-number keys, as the driver records them during the run.
  core::Dict int_keys;
  // Rebuilds the ranking with integer keys parsed by stoll; the same text from both key forms
  // shows the renderer treats them alike.
  for (const auto& [k, v] : doc["session"]["system_meter"]["RF_attribute_ranking"].as_dict())
    int_keys.set(Value(std::stoll(k.as_str())), v);
  doc["session"]["system_meter"]["RF_attribute_ranking"] = Value(int_keys);
  EXPECT_EQ(system_meter(doc, 1), from_json);
}

// Key "2" with no header prints the number itself (35 blanks + "2"); 0.00004 rounds to 0.0000.
// With header ["a","b"], key 2 lies past its end and prints seven hyphens, while key 0 prints "a".
TEST_F(MeterSections, RankingEdgeCases) {
  Value doc = document(kSummaryExample);
  Value& sm = doc["session"]["system_meter"];
  // An empty ranking: the two heading lines and a line of nine blanks.
  sm["RF_attribute_ranking"] = Value(core::Dict{});
  const std::string empty = system_meter(doc, 1);
  EXPECT_EQ(
      empty.substr(kSummaryText.size()),
      "\n\n\n    Attribute Ranking:\n" + sp(38) + "Feature | Relative Importance\n" + sp(9) + "\n");
  // No header: the key's number; past the header: seven hyphens.
  sm["RF_attribute_ranking"] = core::json_loads(R"({"2": 1, "0": 0.00004})");
  const std::string no_header = system_meter(doc, 1);
  EXPECT_NE(no_header.find(sp(9) + sp(35) + "2 :   1.0000\n" + sp(9) + sp(35) + "0 :   0.0000\n"),
            std::string::npos)
      << no_header;
  doc["session"]["header"] = core::json_loads(R"(["a", "b"])");
  const std::string past = system_meter(doc, 1);
  EXPECT_NE(past.find(sp(9) + sp(29) + "------- :   1.0000\n" + sp(9) + sp(35) + "a :   0.0000\n"),
            std::string::npos)
      << past;
  // A ranking that is none shows no block.
  doc["session"]["system_meter"]["RF_attribute_ranking"] = Value();
  // A none ranking leaves only the four line ends after the summary.
  EXPECT_EQ(system_meter(doc, 1), kSummaryText + "\n\n\n\n");
}

// model_bias 12.5 prints as "  12.50%" (width 8), and classes are named by the class_mapping entry
// whose value is the id (1 → "yes"). With no bias_meter key the result is empty; a null meter
// prints blanks and ten-hyphen placeholders. 12345 overflows the width, and class 5, absent from
// the mapping, prints seven hyphens. Without a class mapping the ids are printed.
TEST_F(MeterSections, ModelBiasLine) {
  const std::string bold = "\x1b[01;1mModel bias:\x1b[0m ";
  EXPECT_EQ(bias_meter(document(R"({"bias_meter": {"model_bias": 12.5, "towards_class": 1,
      "away_from_class": 0}, "class_mapping": {"no": 0, "yes": 1}, "datameter": {"classes": 2}})")),
            "\n" + bold + "  12.50% towards class yes away from class no\n");
  EXPECT_EQ(bias_meter(document(R"({"class_mapping": {"no": 0}})")), "");
  EXPECT_EQ(bias_meter(document(R"({"bias_meter": null})")),
            "\n" + bold + sp(8) + " towards class ---------- away from class ----------\n");
  EXPECT_EQ(bias_meter(document(R"({"bias_meter": {"model_bias": 100, "towards_class": 2,
      "away_from_class": 0}, "datameter": {"classes": 3}})")),
            "\n" + bold + " 100.00% towards class 2 away from class 0\n");
  EXPECT_EQ(bias_meter(document(R"({"bias_meter": {"model_bias": 12345, "towards_class": 5,
      "away_from_class": 0}, "class_mapping": {"no": 0, "yes": 1}, "datameter": {"classes": 2}})")),
            "\n" + bold + "12345.00% towards class ------- away from class no\n");
  // A result without the data-meter report shows the class ids.
  EXPECT_EQ(bias_meter(document(R"({"bias_meter": {"model_bias": 0, "towards_class": 0,
      "away_from_class": 0}})")),
            "\n" + bold + "   0.00% towards class 0 away from class 0\n");
}

}  // namespace
}  // namespace orvellan::reporting
