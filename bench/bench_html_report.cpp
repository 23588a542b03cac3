// HTML report rendering speed: the report template parsed once and rendered
// many times over a large synthetic run report (30 classes, so three 30 x 30
// matrices and 30 rate rows; 300 columns, 200 of them ignored; 60
// progression pairs).
//
// Set BENCH_REPORTING_DUMP=DIR to write the run report (report.json), the
// option table (parameters.json) and this renderer's output (rendered.html)
// there; tests/reporting/bench_html_report_reference.py times Jinja2 with the
// filter mirror on the same files and checks it renders the same bytes.
// BENCH_REPORTING_TEMPLATES=DIR renders the templates of DIR instead of the
// embedded ones (for trying a change to a template).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/json.hpp"
#include "core/value.hpp"
#include "reporting/qmx_parameters.hpp"
#include "reporting/reporting.hpp"

namespace {

using orvellan::core::Dict;
using orvellan::core::List;
using orvellan::core::Value;
namespace jinja = orvellan::jinja;
namespace reporting = orvellan::reporting;

// kClasses fixes the side of all three confusion matrices and the lengths of the label, balance
// and per-class stats entries; kColumns is the header width before the trailing "class" column,
// and kIgnored and kProgression are the lengths of the ignored-column list and the rank
// progression.
constexpr int kClasses = 30;
constexpr int kColumns = 300;
constexpr int kIgnored = 200;
constexpr int kProgression = 60;

// Builds a kClasses x kClasses list of rows and leaves the sum of its cells in `total`, which
// make_report stores as an instance count. Diagonal cells are 40 + (i * seed) % 17 and the others
// (i + j * seed) % 4, so the diagonal dominates: with seed 3, row 2 has 46 on the diagonal and 1
// in column 1.
Value matrix(int seed, int& total) {
  List rows;
  total = 0;
  for (int i = 0; i < kClasses; ++i) {
    List row;
    for (int j = 0; j < kClasses; ++j) {
      int count = i == j ? 40 + (i * seed) % 17 : (i + j * seed) % 4;
      total += count;
      row.emplace_back(count);
    }
    rows.emplace_back(std::move(row));
  }
  return Value(std::move(rows));
}

Value make_report() {
  List header, labels, ignored, progression, selected, balance;
  for (int c = 0; c < kColumns; ++c) header.emplace_back("column <" + std::to_string(c) + ">");
  header.emplace_back("class");
  // Every index divisible by 3 becomes the string "col<c>" and every other one stays an integer,
  // so of the 200 entries 67 are strings and 133 are integers.
  for (int c = 0; c < kIgnored; ++c)
    ignored.emplace_back(c % 3 ? Value(c) : Value("col" + std::to_string(c)));
  // Each pair is [column, accuracy], with the column p * 5 % kColumns and the accuracy rising from
  // 0.5 to 0.913 at p = 59; the columns run from 0 to 295 without wrapping, and `selected` repeats
  // the same indices.
  for (int p = 0; p < kProgression; ++p) {
    progression.emplace_back(Value::list({Value(p * 5 % kColumns), Value(0.5 + p * 0.007)}));
    selected.emplace_back(p * 5 % kColumns);
  }
  Dict stats;
  // The stats are keyed by the class number as decimal text, and every class gets an equal balance
  // share of 1/30.
  for (int k = 0; k < kClasses; ++k) {
    labels.emplace_back("label & " + std::to_string(k));
    balance.emplace_back(1.0 / kClasses);
    stats.set(std::to_string(k),
              Value::dict({{"TP", 40 + k}, {"FP", k % 5}, {"TN", 1000 - k}, {"FN", k % 7}}));
  }
  // The three matrix calls below set these totals, so they must run before the count fields that
  // read them; number_correct and validation_number_correct are then derived as full - 100 and val
  // - 50.
  int full = 0, train = 0, val = 0;
  Dict sm;
  sm.set("classifier_type", "DT");
  sm.set("system_type", std::to_string(kClasses) + "-way classifier");
  sm.set("accuracy", Value::dict({{"best_guess", 3.33}, {"model_accuracy", 91.5}}));
  sm.set("confusion_matrix", matrix(3, full));
  sm.set("train_confusion_matrix", matrix(5, train));
  sm.set("validation_confusion_matrix", matrix(7, val));
  sm.set("instance_count", full);
  sm.set("train_instance_count", train);
  sm.set("val_instance_count", val);
  sm.set("number_correct", full - 100);
  sm.set("validation_accuracy", 88.0);
  sm.set("validation_number_correct", val - 50);
  sm.set("split_train", 0.8);
  sm.set("split_val", 0.2);
  sm.set("model_capacity", 412.0);
  sm.set("generalization_ratio", 3.4);
  sm.set("model_efficiency", 12.5);
  sm.set("generalization_index", 3.4);
  sm.set("percent_data_memorized", 0.29);
  sm.set("confusion_matrix_labels", Value(labels));
  sm.set("multiclass_stats", Value(std::move(stats)));
  Dict dm;
  dm.set("instances", full);
  dm.set("attributes", kColumns);
  dm.set("classes", kClasses);
  dm.set("class_balance", Value(std::move(balance)));
  dm.set("best_guess", 3.33);
  dm.set("data_sufficiency", "Enough data to generalize. [green]");
  dm.set("learnability",
         Value::dict({{"parameters_count", Value::dict({{"decision_tree", 120},
                                                        {"neural_network", 310.5},
                                                        {"random_forest", 90}})},
                      {"expected_val_accuracy",
                       Value::dict({{"decision_tree", 0.81}, {"random_forest", 0.86}})}}));
  dm.set("overfit_risk",
         Value::dict({{"decision_tree", 4.08}, {"neural_network", 12.5}, {"random_forest", 7.25}}));
  dm.set("capacity_progression",
         Value::dict({{"value", Value::list({3.0, 12.5, 40.99, 80.0, 150.2, 1234.0})}}));
  dm.set("recommendations",
         Value::dict({{"warnings", Value::list({"Warning: Measurements restricted due to limited "
                                                "number of instances."})},
                      {"notes", Value::list({"Note: Classes are imbalanced.",
                                             "We recommend using Decision Tree -f DT."})}}));
  Dict session;
  session.set("qmx_version", "1.0.0");
  session.set("compiled_as", " (local execution)");
  session.set("server", "api.orvellan.example");
  session.set("start_time", 1700000000.5);
  session.set("end_time", 1700003725.9);
  session.set("input_files", Value::list({"big<1>.csv", "big&2.csv"}));
  session.set("target", "class");
  session.set("header", Value(std::move(header)));
  session.set("datameter", Value(std::move(dm)));
  session.set("system_meter", Value(std::move(sm)));
  session.set("attributerank",
              Value::dict({{"to_select_idxs", Value(std::move(selected))},
                           {"overfit_risk", 0.42},
                           {"test_accuracy_progression", Value(std::move(progression))}}));
  session.set("ignorecolumns", Value(std::move(ignored)));
  session.set("estimate_decision_tree", Value::dict({{"prime_time_estimate", "a few seconds"}}));
  session.set("estimates_neural_network", Value::dict({}));
  return Value::dict(
      {{"command", Value::list({"big<1>.csv", "big&2.csv", "-rank", "-o", "a.py", "-v"})},
       {"session", Value(std::move(session))}});
}

// Does nothing unless BENCH_REPORTING_DUMP is set; each file is written in binary mode so that the
// bytes compared against the reference renderer are exactly the bytes produced here.
void dump_if_asked(const Value& report, const std::string& out) {
  const char* dir = std::getenv("BENCH_REPORTING_DUMP");
  if (dir == nullptr) return;
  std::ofstream(std::string(dir) + "/report.json", std::ios::binary)
      << orvellan::core::json_dumps(report);
  std::ofstream(std::string(dir) + "/parameters.json", std::ios::binary)
      << orvellan::core::json_dumps(Value(reporting::parameters()));
  std::ofstream(std::string(dir) + "/rendered.html", std::ios::binary) << out;
}

void BM_RenderHtmlReport(benchmark::State& state) {
  // TZ is fixed before the report is built or rendered, so any time formatting in the render does
  // not depend on the machine's zone.
  setenv("TZ", "UTC", 1);
  Value report = make_report();
  // The loader is replaced before get_template, so the template parsed below comes from that
  // directory.
  if (const char* dir = std::getenv("BENCH_REPORTING_TEMPLATES")) {
    reporting::set_template_loader(jinja::directory_loader(dir));
  }
  jinja::Template tmpl = reporting::environment().get_template("html_report.html.jinja");
  jinja::Vars vars = {{"data", jinja::Val::borrow(report)}};
  // The template is parsed once and rendered once outside the timed loop; that first output is
  // what the dump writes.
  std::string out = tmpl.render(vars);
  dump_if_asked(report, out);
  std::size_t bytes = 0;
  // Only rendering is timed; the byte count summed over every iteration feeds the throughput
  // figure.
  for (auto _ : state) {
    std::string r = tmpl.render(vars);
    bytes += r.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RenderHtmlReport)->Unit(benchmark::kMillisecond);

}  // namespace
