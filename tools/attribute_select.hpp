// The tool `attribute_select`: the greedy attribute ranker. It chooses, one
// column at a time, the attribute columns of a cleaned table that carry the
// class information (each step measures every free column together with the
// chosen ones and keeps the best while the gain does not look like chance),
// prints the attribute-rank report as one JSON line, rewrites the table with
// the columns it keeps plus the class, and records the order of importance
// in the experiment state beside the table.
//
//   attribute_select CLEANDATA ATTRIB_SELECTED_DATA [-json] [-k K] [-O CLASS]
//                    [-keep I,J,...] [-just_rank] [-accuracy_aware]
//                    [-optimize_test_accuracy]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quandrivel/tool.hpp"
#include "tools/capacity_measure.hpp"

namespace orvellan::tools::attribute_select {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

// ---- Candidate scoring and the stopping rule ----

// Estimated accuracy on unseen rows: the training accuracy discounted by the
// capacity, in general (optimize_class < 0) or for one class.
double predict_test_acc(const CapacityMeasurement& result, std::int64_t optimize_class = -1);

bool is_valid_candidate(const CapacityMeasurement& result,
                        std::optional<double> gen_to_beat = std::nullopt,
                        bool optimize_test_accuracy = false);

// A measured column and its position; the empty candidate has neither.
struct Candidate {
  const CapacityMeasurement* measurement = nullptr;
  std::optional<std::int64_t> column;
};

bool is_best_candidate(const Candidate& candidate, const Candidate& best_candidate,
                       bool favor_gen = false, bool optimize_test_accuracy = false,
                       std::int64_t optimize_class = -1);

struct Verdict {
  double risk = 0.0;
  double accuracy = 0.0;
  bool proceed = false;  // the column is good enough to add
};

// The verdict on the best column of a step; column_list is the chosen columns
// plus that one (forced columns not included).
Verdict continue_criterion(double risk_to_beat, double accuracy_to_beat,
                           const CapacityMeasurement& result, std::size_t column_list_size,
                           bool dont_consider_risk = false, bool optimize_test_accuracy = false,
                           std::int64_t optimize_class = -1);

// ---- The search ----

struct RankSettings {
  bool just_rank = false;  // consulted by nothing
  std::int64_t k = 0;      // 0: no limit
  std::vector<std::int64_t> column_names;
  std::optional<double> gen_to_beat;
  bool optimize_test_accuracy = false;
  std::int64_t optimize_class = -1;
  std::vector<std::int64_t> idxs_to_keep;
  unsigned threads = 0;  // candidate measurement threads; 0: all cores
};

// The nine results, in their fixed order.
struct RankResult {
  std::vector<std::int64_t> min_cap_col_idx_list;
  double risk_to_beat = 200.0;
  std::vector<std::int64_t> already_tried;
  std::vector<std::int64_t> increase_risk_idxs;
  std::int64_t count = 0;
  double accuracy_to_beat = 0.0;
  std::vector<double> risk_progression;
  std::vector<std::pair<std::int64_t, double>> accuracy_progression;
  double baseline_acc = 0.0;
};

// The greedy search over a labelled table (class ids 0 .. n_classes-1 last).
// Candidates of a step are measured in parallel and judged in ascending
// column order, so the result does not depend on the thread count. Leaves
// the process-wide generator freshly seeded with 0, as the measurement does.
RankResult Attribute_rank(const Table& data_arr, std::int64_t n_classes,
                          const RankSettings& settings);

// ---- The report ----

// Shortest round-trip decimal text of a double (1.0, 1e-05); non-finite
// values as NaN, Infinity and -Infinity, which JSON readers of the report
// accept.
std::string number_text(double value);

struct RankReport {
  std::vector<std::int64_t> to_select_idxs;
  std::vector<std::int64_t> to_ignore_idxs;
  std::vector<std::int64_t> noncontributing_idxs;
  double overfit_risk = 0.0;
  std::vector<double> risk_progression;
  std::vector<std::pair<std::int64_t, double>> test_accuracy_progression;
  std::vector<std::int64_t> forced_idxs;
  double baseline_acc = 0.0;
};

// The one-line report (without its line feed), members in fixed order.
std::string report_line(const RankReport& report);

// The output columns: the chosen and noncontributing columns ascending
// without repeats, then the forced ones in their order.
std::vector<std::int64_t> chosen_columns(const std::vector<std::int64_t>& chosen,
                                         const std::vector<std::int64_t>& noncontributing,
                                         const std::vector<std::int64_t>& forced);

// Whether the search judges by estimated test accuracy: false only for very
// wide tables (more than 30000 columns and more than twice as many columns
// as rows, the class column counted).
bool test_accuracy_flag(std::size_t columns, std::size_t rows);

}  // namespace orvellan::tools::attribute_select
