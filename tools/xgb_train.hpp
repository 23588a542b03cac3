// Boosted-tree training on XGBoost's C API, reached through the boosted-tree
// module (tools/xgb_library.hpp): data matrices and booster as owning
// handles, our own boosting loop (one XGBoosterUpdateOneIter and one
// XGBoosterEvalOneIter per iteration) with early stopping on the validation
// error, the per-iteration progress lines of the diagnostic log, and the
// booster queries the build needs (prediction limited to the kept
// iterations, text dump, gain importances). XGBoost's own log messages go
// to the diagnostic log, never to a tool's output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tools/capacity_measure.hpp"  // Table

namespace orvellan::tools {

// One evaluation result: (name, value) or (name, mean, deviation).
struct EvalEntry {
  std::string name;
  std::vector<double> values;
};

// What a progress callback sees after each boosting iteration.
struct CallbackEnv {
  int rank = 0;
  int iteration = 0;
  int end_iteration = 0;
  std::vector<EvalEntry> evaluation_result_list;
};
using ProgressCallback = std::function<void(const CallbackEnv&)>;

// "eval-merror:0.25"; "%s:%g+%g" for a triple unless show_stdv is false.
// ValueError "wrong metric value" for any other entry length.
std::string fmt_metric(const EvalEntry& entry, bool show_stdv = true);
// A callback writing "[i]\t<results>\n" at INFO every period-th iteration
// and after the last scheduled one; period false writes nothing.
ProgressCallback log_evaluation(std::variant<bool, int> period = 1, bool show_stdv = true);

// The evaluation text of one iteration ("[3]\teval-merror:0.1") as results.
std::vector<EvalEntry> parse_eval_text(const std::string& text);

struct TrainingOutcome {
  int iterations_run = 0;
  int best_iteration = 0;  // 0-based
  double best_score = 0.0;
  int best_ntree_limit() const { return best_iteration + 1; }
};

// The boosting loop: at most n_estimators iterations; after each one the
// evaluation, every callback, then the early-stopping test on the last
// result (lower is better, strict improvement); training ends once
// early_stopping_rounds iterations in a row have not improved on the best.
TrainingOutcome boost_with_early_stopping(
    int n_estimators, int early_stopping_rounds, const std::function<void(int)>& update,
    const std::function<std::vector<EvalEntry>(int)>& evaluate,
    const std::vector<ProgressCallback>& callbacks);

// Throws the library's last error as an XGBoostError when rc is not 0.
void xgb_check(int rc);
// Sends XGBoost's log messages to the diagnostic log (once per process).
void route_xgboost_log();

class XgbDMatrix {
 public:
  // Every column of X (the attributes alone) as float32 values, one label per row.
  XgbDMatrix(const Table& X, const std::vector<double>& y);
  // The same for X and y split off a cleaned table (the attributes, then the
  // labels in the last column). Both read the table in place: no copy of the
  // values is made before the library's own.
  static XgbDMatrix of_cleaned_table(const Table& table);
  ~XgbDMatrix();
  XgbDMatrix(XgbDMatrix&&) noexcept;
  XgbDMatrix& operator=(XgbDMatrix&&) noexcept;
  XgbDMatrix(const XgbDMatrix&) = delete;
  XgbDMatrix& operator=(const XgbDMatrix&) = delete;
  void* handle() const { return handle_; }
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }

 private:
  // Row r of the matrix is the cols values at values + r * row_stride.
  XgbDMatrix(const double* values, std::size_t rows, std::size_t cols, std::size_t row_stride,
             const std::vector<float>& labels);
  void* handle_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
};

class XgbBooster {
 public:
  explicit XgbBooster(const std::vector<const XgbDMatrix*>& cache);
  ~XgbBooster();
  XgbBooster(XgbBooster&&) noexcept;
  XgbBooster& operator=(XgbBooster&&) noexcept;
  XgbBooster(const XgbBooster&) = delete;
  XgbBooster& operator=(const XgbBooster&) = delete;

  void set_param(const std::string& name, const std::string& value);
  void update(int iteration, const XgbDMatrix& dtrain);
  std::string eval(int iteration, const XgbDMatrix& data, const std::string& name);
  // Class probabilities of the first iteration_end iterations, row by row.
  std::vector<float> predict(const XgbDMatrix& data, int iteration_end) const;
  // The plain-text dump without statistics: "booster[i]:\n" before each tree.
  std::string dump_text() const;
  // (feature name, score) pairs in the library's order.
  std::vector<std::pair<std::string, double>> feature_score(
      const std::string& importance_type) const;
  int boosted_rounds() const;
  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

struct FittedBooster {
  XgbBooster xgb_model;
  XgbDMatrix dtrain;
  XgbDMatrix dval;
  TrainingOutcome outcome;
};

// The training step: matrices, the seven parameters (verbosity 0,
// multi:softprob, num_class, max_depth, eta as Python's repr, merror,
// seed 0), one evaluation set "eval", early stopping and progress lines.
// The booster (training and its predictions) runs on `threads` threads,
// 0 for booster_threads of the training table; the results do not depend
// on the count.
FittedBooster fit_xgb_model_standard(const Table& X_train, const std::vector<double>& y_train,
                                     const Table& X_val, const std::vector<double>& y_val,
                                     int n_early_stopping_rounds, int n_estimators, int max_depth,
                                     double learning_rate, int threads = 0);

// The same on matrices already made; n_classes is the count of distinct
// training labels.
FittedBooster fit_xgb_model_standard(XgbDMatrix dtrain, XgbDMatrix dval, std::int64_t n_classes,
                                     int n_early_stopping_rounds, int n_estimators, int max_depth,
                                     double learning_rate, int threads = 0);

// Threads for a booster over a training table of rows x cols: one per
// kBoosterCellsPerThread cells, at least 1, at most the cores this process
// may use. Below that much work a round's parallel parts are too short to
// share, and every extra thread only adds waiting at the library's barriers
// (on a busy machine, for a thread that is not running).
inline constexpr std::size_t kBoosterCellsPerThread = 500'000;
int booster_threads(std::size_t rows, std::size_t cols);

// The parameters in the order they are set.
std::vector<std::pair<std::string, std::string>> training_params(std::int64_t n_classes,
                                                                 int max_depth,
                                                                 double learning_rate);

}  // namespace orvellan::tools
