// The tool `system_meter`: validates a generated predictor program on the
// cleaned table and, after a split, on the training and validation parts,
// derives the predictor's quality figures and prints them as one JSON line
// (-json) or as a text report; the result is kept in the experiment state
// beside the cleaned table as system_meter_dict.
//
//   system_meter PYTHONPREDICTOR PYTORCHMODEL CLEANDATA [-json] [-O CLASS]
//
// The predictor runs as `python3 PREDICTOR DATA -validate -headerless
// -cleanfile -json` (python3 looked up on PATH). A predictor that ends with
// a non-zero status or prints no JSON document fails the run: nothing goes
// to standard output, the reason goes to standard error and the tool ends
// with status -1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "quandrivel/tool.hpp"
#include "state/qdvstate.hpp"

namespace orvellan::tools::system_meter {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

// What the predictor runs hand on to the figures and the text report.
struct RunRecord {
  core::Dict result;      // the whole-data run's JSON, with the split runs' keys
  double genratio = 0.0;  // training run's generalization ratio after a split
  bool split = false;
  double trainacc = 0.0, valacc = 0.0;
  std::int64_t train_num_correct = 0, train_count = 0;
  std::int64_t val_num_correct = 0, val_count = 0;
};

// The figures of one run: completes `record.result` (split shares, noise
// resilience, overfitting figures, ranking, below_best_guess) and returns the
// generalization ratio after its lower bound of 0.0001. `optimize_class` is
// the -O value (-1: none).
double complete_result(RunRecord& record, std::int64_t optimize_class,
                       const state::QDVModel& state);

// The text report of a completed record (lines ended by "\n").
std::string text_report(const RunRecord& record, double genratio, std::int64_t optimize_class,
                        const state::QDVModel& state);

// The confusion matrix in percent of all its cells, as the text report shows
// it: one line per row, " [a% b% ...]", long rows wrapped, big matrices
// summarised; an empty matrix gives a single blank.
std::string matrix_text(const core::Value& confusion_matrix);

}  // namespace orvellan::tools::system_meter
