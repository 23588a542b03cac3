// Rendering speed of the full text report over a run report of 100 classes:
// three 100 x 100 confusion matrices, 100 labels, 200 messages, the whole
// data-meter, bias-meter and system-meter records.
//
// Set BENCH_REPORTING_DUMP=DIR to write the templates the report uses, the
// context (context.json) and this engine's rendering (full_report.rendered.txt)
// there. bench/bench_reporting_reference.py runs this benchmark that way,
// times python3-jinja2 on the same files, checks it renders the same bytes and
// prints the ratio of the two fastest renderings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/json.hpp"
#include "core/value.hpp"
#include "reporting/compiled_templates.hpp"
#include "reporting/reporting.hpp"

namespace {

using orvellan::core::Dict;
using orvellan::core::List;
using orvellan::core::Value;
namespace reporting = orvellan::reporting;

constexpr int kClasses = 100;
constexpr int kMessages = 200;

// The diagonal holds 900 + i × seed and the rest (i × 7 + j × seed) % 13, from 0 to 12: with seed
// 3, cell (2,2) is 906 and cell (1,2) is (7 + 6) % 13 = 0. Seeds 1, 2 and 3 give three different
// matrices.
Value matrix(int seed) {
  List rows;
  for (int i = 0; i < kClasses; ++i) {
    List row;
    for (int j = 0; j < kClasses; ++j)
      row.emplace_back(i == j ? 900 + i * seed : (i * 7 + j * seed) % 13);
    rows.emplace_back(std::move(row));
  }
  return Value(std::move(rows));
}

Value make_run_report() {
  List shares, labels, progression, texts, messages;
  Dict mapping;
  for (int i = 0; i < kClasses; ++i) {
    // Each class's share is 1/100 = 0.01, so the balance sums to one.
    shares.emplace_back(1.0 / kClasses);
    std::string label = "class label number " + std::to_string(i);
    // Every third label, 34 of the 100 (i = 0, 3, …, 99), gets a longer tail, so the label widths
    // vary.
    if (i % 3 == 0) label += " with a longer tail";
    labels.emplace_back(label);
    mapping.set(Value("c" + std::to_string(i)), Value(i));
  }
  // The capacity progression is 10.5, 21, 31.5, 42, 52.5 and 63.
  for (int i = 0; i < 6; ++i) progression.emplace_back(10.5 * (i + 1));
  for (int i = 0; i < kMessages; ++i) {
    std::string text = "Message " + std::to_string(i) + ": a recorded note of the run";
    texts.emplace_back(text);
    // Odd messages are NOTE with level 0; even ones are CRITICAL with level i % 7 (i = 4 gives 4,
    // i = 14 gives 0), so the two types split 100 and 100.
    messages.emplace_back(Value::dict({{"mtype", i % 2 ? "NOTE" : "CRITICAL"},
                                       {"blurb", text},
                                       {"level", i % 2 ? 0 : i % 7},
                                       {"err", ""}}));
  }
  Dict datameter = {
      {"instances", 100000},
      {"attributes", 40},
      {"classes", kClasses},
      {"class_balance", Value(std::move(shares))},
      {"best_guess", 1.0},
      {"capacity_progression", Value::dict({{"value", Value(std::move(progression))}})},
      {"learnability",
       Value::dict(
           {{"parameters_count", Value::dict({{"decision_tree", 4321}, {"neural_network", 8765}})},
            {"expected_generalization",
             Value::dict({{"decision_tree", 23.14}, {"neural_network", 11.4}})}})},
      {"overfit_risk", Value::dict({{"decision_tree", 4.32}, {"neural_network", 8.77}})},
      {"recommendations", Value::dict({{"notes", Value::list({"a note", "another note"})},
                                       {"warnings", Value::list({"a warning"})}})},
  };
  Dict system_meter = {
      {"instance_count", 100000},
      {"classifier_type", "RF"},
      {"system_type", "100-way classifier"},
      {"classes", kClasses},
      {"number_correct", 91234},
      {"accuracy",
       Value::dict({{"best_guess", 1.0}, {"model_accuracy", 91.23}, {"improvement", 90.23}})},
      {"train_accuracy", 95.5},
      {"validation_accuracy", 80.25},
      {"train_number_correct", 76400},
      {"train_instance_count", 80000},
      {"validation_number_correct", 16050},
      {"val_instance_count", 20000},
      {"model_capacity", 54321},
      {"generalization_ratio", 12.3456},
      {"shannon_entropy_of_labels", 6.64},
      {"overfitting", false},
      {"below_best_guess", false},
      {"confusion_matrix", matrix(3)},
      {"train_confusion_matrix", matrix(2)},
      {"validation_confusion_matrix", matrix(1)},
      {"confusion_matrix_labels", Value(std::move(labels))},
  };
  // The session record nests the data-meter, bias-meter and system-meter records, so the report's
  // fields are reached through it.
  Dict session = {
      {"warnings", 3},
      {"errors", 100},
      {"notes", 97},
      {"messages", Value(std::move(texts))},
      {"qmx_version", "1.0.3"},
      {"compiled_as", " (local execution)"},
      {"server", "server.example"},
      {"input_files", Value::list({"big.csv"})},
      {"start_time", 1700000000.25},
      {"end_time", 1700004125.75},
      {"class_mapping", Value(std::move(mapping))},
      {"algorithm", "RF"},
      {"estimate_decision_tree", Value::dict({{"prime_time_estimate", "less than a minute"}})},
      {"datameter", Value(std::move(datameter))},
      {"bias_meter",
       Value::dict({{"model_bias", 3.5}, {"towards_class", 7}, {"away_from_class", 42}})},
      {"system_meter", Value(std::move(system_meter))},
  };
  return Value::dict({{"command", Value::list({"big.csv", "-f", "RF", "-biasmeter"})},
                      {"session", Value(std::move(session))},
                      {"messages", Value(std::move(messages))}});
}

void dump_if_asked(const Value& report, const std::string& out) {
  // Without the variable nothing is written and the benchmark only times.
  const char* dir = std::getenv("BENCH_REPORTING_DUMP");
  if (dir == nullptr) return;
  const reporting::CompiledTemplateLoader templates;
  for (const char* name : {"full_report.txt.jinja", "macros.jinja"})
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << templates.load(name);
  std::ofstream(std::string(dir) + "/context.json", std::ios::binary)
      << orvellan::core::json_dumps(Value::dict({{"data", report}, {"verbosity_level", 0}}));
  std::ofstream(std::string(dir) + "/full_report.rendered.txt", std::ios::binary) << out;
}

void BM_FullReport(benchmark::State& state) {
  // The report is built once, outside timing, so the loop measures rendering alone.
  const Value report = make_run_report();
  reporting::Reporting::set_verbosity_level(0);  // the text comes back, nothing is printed
  const reporting::Reporting renderer;
  // One untimed rendering gives the text for the dump and the line count; if no text comes back,
  // an empty string stands in and the count is 0.
  const std::string out = renderer.print_full_report(&report).value_or("");
  dump_if_asked(report, out);
  // Each iteration renders the same report afresh; DoNotOptimize keeps the returned text from
  // being discarded unread.
  for (auto _ : state) benchmark::DoNotOptimize(renderer.print_full_report(&report));
  // output_lines counts the newlines in the rendered text, so a change in the report's size shows
  // beside its time.
  state.counters["output_lines"] = static_cast<double>(std::count(out.begin(), out.end(), '\n'));
}
BENCHMARK(BM_FullReport)->Unit(benchmark::kMillisecond);

}  // namespace
