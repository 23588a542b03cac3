// Golden texts of the "Pre-training Measurements" section, rendered twice:
// by the report renderer of the program, and by python3's Jinja2 with the
// report filters written from their rules
// (tests/fixtures/capacity/render_data_meter.py), so the template and the
// renderer are both checked byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/python_oracle.hpp"
#include "core/value.hpp"
#include "reporting/reporting.hpp"

namespace orvellan::tools {
namespace {

using core::Value;

// Returns n spaces and is used to spell out the column padding of the expected texts; for example
// sp(22) after "    Input:" puts the file name at column 32.
std::string sp(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// Packs the template directory, the fallback macro directory, the report data and the verbosity
// into one dict, serializes it with json_dumps, and hands that JSON text to run_python together
// with a one-line script.
std::string render_python(const Value& data, int verbosity) {
  core::Dict request;
  request.set("templates", std::string(ORV_SOURCE_DIR) + "/templates");
  request.set("fallback", std::string(ORV_FIXTURES) + "/capacity/macros");
  request.set("data", data);
  request.set("verbosity_level", verbosity);
  // The script only runs the fixture file through runpy.run_path, so the fixture reads the request
  // and does all the Jinja2 rendering.
  const std::string script = "import runpy; runpy.run_path('" + std::string(ORV_FIXTURES) +
                             "/capacity/render_data_meter.py')";
  const testing::PythonRun run = testing::run_python(script, core::json_dumps(Value(request)));
  // A non-zero status fails the test, with python's standard error in the message, but whatever it
  // printed is still returned and compared.
  EXPECT_EQ(run.status, 0) << "python3 with jinja2 is required for this test: " << run.err;
  return run.out;
}

// The program's renderer; the section goes to a file so that no console
// output depends on the verbosity.
std::string render_ours(const Value& data, int verbosity) {
  // The verbosity is set through a static call before each render, so one test's level cannot leak
  // into the next render.
  reporting::Reporting::set_verbosity_level(verbosity);
  // The process id is part of the temporary file name, so test processes running side by side do
  // not write the same file.
  const std::string dest = (std::filesystem::temp_directory_path() /
                            ("orv-capacity-section-" + std::to_string(::getpid()) + ".txt"))
                               .string();
  // print_template returns the rendered text as an optional, and the file copy is deleted right
  // after because only the returned text is checked.
  const std::optional<std::string> text =
      reporting::Reporting().print_template("data_meter", &data, dest);
  std::filesystem::remove(dest);
  EXPECT_TRUE(text.has_value());
  // When nothing was rendered, a marker string is returned that no golden text contains, so the
  // later comparison fails as well and shows the marker.
  return text.value_or("<nothing rendered>");
}

// Both renderers agree with each other; the result is what the tests check.
std::string render(const Value& data, int verbosity) {
  // The result checked by the tests is this renderer's output; the python output only has to match
  // it.
  const std::string ours = render_ours(data, verbosity);
  EXPECT_EQ(ours, render_python(data, verbosity)) << "the two renderers differ";
  return ours;
}

Value full_report() {
  return core::json_loads(R"({
    "instances": 1000, "attributes": 10, "class_balance": [0.6, 0.4],
    "learnability": {"capacity_utilized_by_nn": 5,
      "parameters_count": {"decision_tree": 123, "neural_network": 57, "random_forest": 1500},
      "expected_generalization": {"decision_tree": 1.23456, "neural_network": 10, "random_forest": 2.675},
      "expected_train_accuracy": {"decision_tree": 0.95, "random_forest": 1.0},
      "expected_val_accuracy": {"decision_tree": 0.9, "random_forest": 0.9333}},
    "classes": 2, "best_guess": 62.5,
    "overfit_risk": {"decision_tree": 37.5, "neural_network": 100, "random_forest": 0},
    "capacity_progression": {"value": [1.5, 2.0, 3.75, 5.0, 8.2, 10.0]},
    "recommended": {"model": "RF", "rank_attributes": "True",
      "try_dash_O_to_improve_tpr_minority_class": "False",
      "balance_to_improve_tpr_of_all_classes": "False"},
    "data_sufficiency": "Enough data to generalize. [green]",
    "recommendations": {"notes": ["n1"], "warnings": ["w1", "w2"]}})");
}

// Wraps a report as the session's "datameter" entry among the session fields the section also
// reads. The header has 11 names including the target, and the expected text shows "10 out of 10";
// with the header removed it shows "out of -1".
Value run_report(Value datameter) {
  Value session = core::json_loads(R"({
    "warnings": 0, "errors": 0, "notes": 0, "messages": [],
    "input_files": ["data.csv"], "target": "label",
    "header": ["a","b","c","d","e","f","g","h","i","j","label"],
    "class_mapping": {"cat": 0, "dog": 1},
    "estimate_decision_tree": {"prime_time_estimate": "a few seconds"}})");
  session.as_dict().set("datameter", std::move(datameter));
  core::Dict data;
  data.set("command", Value::list({"data.csv", "-f", "RF"}));
  data.set("session", std::move(session));
  data.set("messages", Value(core::List{}));
  return Value(std::move(data));
}

// The title carries terminal bold and reset escape codes, and the expected texts include them even
// though the section goes to a file.
const std::string kTitle = "\x1b[01;1mPre-training Measurements\x1b[0m";

// Expected text of the section up to the progression. The 0.6 and 0.4 shares are shown under the
// mapped names as 60.00% and 40.00%, and best_guess 62.5 is right-aligned in eight characters as "
// 62.50%".
std::string head_of_full() {
  return "\n\n" + kTitle + "\n" + "Data:\n" + "    Input:" + sp(22) + "data.csv\n" +
         "    Target Column:" + sp(14) + "label\n" + "    Number of instances:" + sp(3) +
         "    1000\n" + "    Number of attributes:" + sp(2) + "      10 out of 10\n" +
         "    Number of classes:" + sp(5) + "       2\n" + "\n" + "Class Balance:" + sp(16) + "\n" +
         sp(12) + sp(17) + "cat: 60.00%\n" + sp(12) + sp(17) + "dog: 40.00%\n" + "\n" +
         "Learnability:\n" + "    Best guess accuracy:" + sp(8) + "  62.50%\n" +
         "    Data Sufficiency:" + sp(13) + "Enough data to generalize. [green]\n" + "\n" +
         "Capacity Progression:" + sp(13) + "at [ 5%, 10%, 20%, 40%, 80%, 100% ]\n" +
         "    Ideal Machine Learner:" + sp(12) + "  1,   2,   3,   5,   8,  10" + "\n\n";
}

// Expected text from the generalization block to the end. 2.675 prints as 2.67, warnings come
// before notes, and the note line keeps a trailing space.
std::string tail_of_full() {
  return "\nExpected Generalization:\n"
         "    Decision Tree:" +
         sp(13) + "    1.23 bits/bit\n" + "    Neural Network:" + sp(12) + "   10.00 bits/bit\n" +
         "    Random Forest:" + sp(13) + "    2.67 bits/bit\n" + "\n" +
         "Expected Accuracy:" + sp(14) + "Training" + sp(12) + "Validation\n" +
         "    Decision Tree:" + sp(14) + "  95.00%" + sp(14) + "  90.00%\n" +
         "    Neural Network:" + sp(17) + "----" + sp(18) + "----\n" +
         "    Random Forest:" + sp(14) + " 100.00%" + sp(14) + "  93.33%\n" + "\n" +
         "Recommendations:\n"
         "    w1\n"
         "    w2\n"
         "    n1 \n" +
         "\nTime to Build Estimates:\n" + "    Decision Tree:" + sp(16) + "a few seconds\n" + "\n";
}

TEST(DataMeterSection, VerbosityOne) {
  // At verbosity 1 the capacity and memorization blocks are left out, and only two blank lines
  // remain between the head and the tail.
  EXPECT_EQ(render(run_report(full_report()), 1), head_of_full() + "\n" + "\n" + tail_of_full());
}

TEST(DataMeterSection, VerbosityTwoAddsCapacityAndMemorization) {
  // Verbosity 2 adds the parameter counts as bits and the overfit_risk values as the percent
  // memorized, each right-aligned in eight characters.
  const std::string middle =
      "Estimated Memory Equivalent Capacity:\n"
      "    Decision Tree:" +
      sp(10) + "     123 bits\n" + "    Neural Networks:" + sp(8) + "      57 bits\n" +
      "    Random Forest:" + sp(10) + "    1500 bits\n" + "\n" +
      "\nPercent of data that would be memorized:\n" + "    Decision Tree:" + sp(14) +
      "  37.50%\n" + "    Neural Networks:" + sp(12) + " 100.00%\n" +
      "    Random Forest:" + sp(14) + "   0.00%\n" + "\n";
  EXPECT_EQ(render(run_report(full_report()), 2), head_of_full() + middle + tail_of_full());
}

TEST(DataMeterSection, NothingWithoutAReport) {
  // The first case starts from a null datameter and then erases the key, so the section is
  // rendered with no report at all.
  Value data = run_report(Value());
  Value no_report = data;
  no_report["session"].as_dict().erase("datameter");
  EXPECT_EQ(render(no_report, 1), "");
  // A report that holds only "instances" also renders as an empty string.
  Value one_key = run_report(Value::dict({{"instances", 3}}));
  EXPECT_EQ(render(one_key, 1), "");
}

TEST(DataMeterSection, MissingValuesAndPlaceholders) {
  // No class balance, a progression text, the network estimate only, no
  // class mapping, headerless inputs, no accuracy values.
  Value report = full_report();
  report.as_dict().erase("class_balance");
  // A text progression is printed as it stands, in place of the percent header and the learner
  // row.
  report["capacity_progression"] = Value::dict({{"value", "Dataset too small"}});
  report["learnability"].as_dict().erase("expected_val_accuracy");
  report["recommendations"] = Value::dict({});
  Value data = run_report(report);
  // With two input files and "-headerless" in the command, the input line lists both names and
  // adds "(headerless csv)".
  data["command"] = Value::list({"a.csv", "b.csv", "-headerless"});
  data["session"]["input_files"] = Value::list({"a.csv", "b.csv"});
  data["session"].as_dict().erase("estimate_decision_tree");
  data["session"].as_dict().erase("header");
  // Only the network has a time estimate here; its priming and build seconds appear in the
  // expected text as "2 minutes".
  data["session"].as_dict().set(
      "estimates_neural_network",
      Value::dict({{"estimate_priming_sec", 120}, {"estimate_build_secs", 30}}));
  const std::string expected =
      "\n\n" + kTitle + "\n" + "Data:\n" + "    Input:" + sp(22) +
      "a.csv b.csv (headerless csv)\n" + "    Target Column:" + sp(14) + "label\n" +
      "    Number of instances:" + sp(3) + "    1000\n" + "    Number of attributes:" + sp(2) +
      "      10 out of -1\n" + "    Number of classes:" + sp(5) + "       2\n" + "\n" +
      "\n\nLearnability:\n" + "    Best guess accuracy:" + sp(8) + "  62.50%\n" +
      "    Data Sufficiency:" + sp(13) + "Enough data to generalize. [green]\n" + "\n" +
      "Capacity Progression:" + sp(13) + "Dataset too small" + "\n\n" + "\n" + "\n" +
      "\nExpected Generalization:\n" + "    Decision Tree:" + sp(13) + "    1.23 bits/bit\n" +
      "    Neural Network:" + sp(12) + "   10.00 bits/bit\n" + "    Random Forest:" + sp(13) +
      "    2.67 bits/bit\n" + "\n" + "\n" + "Recommendations:\n" + " \n" +
      "\nTime to Build Estimates:\n" + "\n" + "    Neural Network:" + sp(17) + "2 minutes" + "\n";
  EXPECT_EQ(render(data, 1), expected);
}

TEST(DataMeterSection, NumberedClassesAndAnEmptyNetworkEstimate) {
  Value report = full_report();
  // Three classes with no class mapping: the rows are labelled 0, 1 and 2.
  report["class_balance"] = Value::list({0.5, 0.25, 0.25});
  report["classes"] = 3;
  Value data = run_report(report);
  data["session"].as_dict().erase("class_mapping");
  data["session"].as_dict().set("estimates_neural_network", Value::dict({}));
  const std::string text = render(data, 1);
  // The numbered labels get 19 spaces after the indent where "cat" and "dog" got 17, so with the
  // one-character labels the colon still lands in the same column.
  EXPECT_NE(text.find(sp(12) + sp(19) + "0: 50.00%\n" + sp(12) + sp(19) + "1: 25.00%\n" + sp(12) +
                      sp(19) + "2: 25.00%\n\nLearnability:"),
            std::string::npos)
      << text;
  // The driver records the map empty: the network line keeps its label.
  EXPECT_NE(text.find("    Decision Tree:" + sp(16) +
                      "a few seconds\n    Neural Network:" + sp(17) + sp(10) + "\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace orvellan::tools
