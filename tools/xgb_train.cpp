/*
 * Wraps the boosted-tree library's handles in move-only owners and runs training as a loop driven
 * from here rather than inside the library. fit_xgb_model_standard builds the training and
 * validation matrices, with the validation one on a second thread. It then makes a booster caching
 * both matrices, sets the parameters and thread count, and calls boost_with_early_stopping with an
 * update and an evaluate closure over that booster. Each iteration's evaluation text is parsed
 * into EvalEntry results and passed to log_evaluation for a progress line; the last result decides
 * early stopping. Every matrix and booster constructor routes the library's log messages into the
 * diagnostic log first, once per process.
 */
#include "tools/xgb_train.hpp"

#ifdef ORV_HAVE_XGBOOST  // the boosted-tree library is optional at build time

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "core/cpu.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "log/logging.hpp"
#include "tools/xgb_library.hpp"

namespace orvellan::tools {
namespace {

const log::Logger& logger() { return log::get_logger(""); }

// %g gives at most six significant digits and drops trailing zeros, so 0.25 stays "0.25" and
// 0.1234567 becomes "0.123457"; 64 bytes hold any %g text of a double.
std::string percent_g(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// Trailing newlines and carriage returns are stripped so each message becomes one warning line
// under the "xgboost" logger; a null message logs only the prefix.
void forward_xgboost_message(const char* message) {
  std::string text = message == nullptr ? "" : message;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  log::get_logger("xgboost").warning("XGBoost: " + text);
}

}  // namespace

// A one-value entry prints as name:value, and a two-value entry prints its mean, plus "+deviation"
// only with show_stdv; {"eval-merror", {0.25, 0.01}} gives "eval-merror:0.25+0.01".
std::string fmt_metric(const EvalEntry& entry, bool show_stdv) {
  if (entry.values.size() == 1) return entry.name + ":" + percent_g(entry.values[0]);
  if (entry.values.size() == 2) {
    if (show_stdv)
      return entry.name + ":" + percent_g(entry.values[0]) + "+" + percent_g(entry.values[1]);
    return entry.name + ":" + percent_g(entry.values[0]);
  }
  throw core::ValueError("wrong metric value");
}

// period and show_stdv are copied into the closure, so the callback outlives the arguments. A bool
// true means every iteration (period 1). Only rank 0 logs, and boost_with_early_stopping leaves
// rank at 0.
ProgressCallback log_evaluation(std::variant<bool, int> period, bool show_stdv) {
  return [period, show_stdv](const CallbackEnv& env) {
    if (env.rank != 0) return;
    if (env.evaluation_result_list.empty()) return;
    if (std::holds_alternative<bool>(period) && !std::get<bool>(period)) return;
    const int every = std::holds_alternative<int>(period) ? std::get<int>(period) : 1;
    const int i = env.iteration;
    if (every == 0) return;  // never passed; no line rather than a division by zero
    // With every 5 and end_iteration 12, lines appear at iterations 0, 5, 10 and 11, the last
    // because 11 + 1 == 12.
    if (i % every == 0 || i + 1 == env.end_iteration) {
      std::string joined;
      for (std::size_t k = 0; k < env.evaluation_result_list.size(); ++k) {
        if (k > 0) joined += '\t';
        joined += fmt_metric(env.evaluation_result_list[k], show_stdv);
      }
      logger().info("[" + std::to_string(i) + "]\t" + joined + "\n");
    }
  };
}

// Skips the first whitespace-separated word and splits each later word at its first colon.
// "[3]\teval-merror:0.1" gives {"eval-merror", {0.1}}. Text with only the head word gives an empty
// list, which the boosting loop rejects.
std::vector<EvalEntry> parse_eval_text(const std::string& text) {
  std::istringstream words(text);
  std::string word;
  std::vector<EvalEntry> out;
  bool first = true;
  while (words >> word) {
    if (first) {  // the "[i]" in front
      first = false;
      continue;
    }
    const std::size_t colon = word.find(':');
    if (colon == std::string::npos)
      throw core::ValueError("unexpected evaluation result: " + core::py_repr_str(word));
    const std::optional<double> value = core::parse_py_float(word.substr(colon + 1));
    if (!value)
      throw core::ValueError("could not convert string to float: " +
                             core::py_repr_str(word.substr(colon + 1)));
    out.push_back({word.substr(0, colon), {*value}});
  }
  return out;
}

// Update, evaluation and callbacks run in that order before the stopping test, so the stopping
// iteration still gets its progress line. iterations_run is set before evaluate, so it counts an
// iteration whose evaluation throws. With early_stopping_rounds 2 and scores 0.3, 0.2, 0.2, 0.25,
// the best is iteration 1 and the loop breaks after iteration 3 with iterations_run 4. A value of
// 0 or less stops after the first iteration.
TrainingOutcome boost_with_early_stopping(
    int n_estimators, int early_stopping_rounds, const std::function<void(int)>& update,
    const std::function<std::vector<EvalEntry>(int)>& evaluate,
    const std::vector<ProgressCallback>& callbacks) {
  TrainingOutcome outcome;
  int current_rounds = 0;
  bool have_best = false;
  for (int i = 0; i < n_estimators; ++i) {
    update(i);
    outcome.iterations_run = i + 1;
    CallbackEnv env;
    env.iteration = i;
    env.end_iteration = n_estimators;
    env.evaluation_result_list = evaluate(i);
    for (const auto& callback : callbacks) callback(env);
    if (env.evaluation_result_list.empty())
      throw core::ValueError("Must have at least 1 validation dataset for early stopping.");
    // Only the last entry's first value decides stopping, lower being better; at(0) throws if that
    // entry holds no value.
    const double score = env.evaluation_result_list.back().values.at(0);
    if (!have_best) {
      have_best = true;
      outcome.best_score = score;
      outcome.best_iteration = i;
      current_rounds = 0;
    } else if (outcome.best_score > score) {
      outcome.best_score = score;
      outcome.best_iteration = i;
      current_rounds = 0;
    } else {
      ++current_rounds;
    }
    if (current_rounds >= early_stopping_rounds) break;
  }
  return outcome;
}

// The message is the library's last error of the calling thread.
void xgb_check(int rc) {
  if (rc != 0) throw core::PyError("XGBoostError", booster_library().last_error());
}

// call_once registers the callback a single time even when threads build matrices at once, as
// fit_xgb_model_standard does.
void route_xgboost_log() {
  static std::once_flag once;
  std::call_once(once, [] { booster_library().set_log_callback(forward_xgboost_message); });
}

// --- data matrix ---

namespace {

// label_of maps a row index to its label, narrowed to float, the label type the library takes.
std::vector<float> float_labels(std::size_t rows, const auto& label_of) {
  std::vector<float> labels(rows);
  for (std::size_t r = 0; r < rows; ++r) labels[r] = static_cast<float>(label_of(r));
  return labels;
}

// y as the booster's labels of X, once the two agree.
std::vector<float> labels_of_rows(const Table& X, const std::vector<double>& y) {
  // Checked before the library sees the pointers, since create_dmatrix reads one label per row of
  // X.
  if (y.size() != X.rows())
    throw core::ValueError("a data matrix needs one label per row (" + std::to_string(X.rows()) +
                           " rows, " + std::to_string(y.size()) + " labels)");
  return float_labels(y.size(), [&](std::size_t r) { return y[r]; });
}

}  // namespace

XgbDMatrix::XgbDMatrix(const double* values, std::size_t rows, std::size_t cols,
                       std::size_t row_stride, const std::vector<float>& labels)
    : rows_(rows), cols_(cols) {
  // Routing comes first so messages raised while the matrix is built already reach the diagnostic
  // log.
  route_xgboost_log();
  handle_ = booster_library().create_dmatrix(values, rows, cols, row_stride, labels.data(),
                                             booster_threads(rows, cols));
}

XgbDMatrix::XgbDMatrix(const Table& X, const std::vector<double>& y)
    : XgbDMatrix(X.data().data(), X.rows(), X.cols(), X.cols(), labels_of_rows(X, y)) {}

XgbDMatrix XgbDMatrix::of_cleaned_table(const Table& table) {
  const std::size_t rows = table.rows();
  // The last column holds the labels, so the matrix takes cols - 1 columns while each row still
  // advances by the full width; a 5-column table gives 4 attribute columns with a stride of 5, and
  // a 0-column table gives 0 columns.
  const std::size_t cols = table.cols() == 0 ? 0 : table.cols() - 1;
  return XgbDMatrix(table.data().data(), rows, cols, table.cols(),
                    float_labels(rows, [&](std::size_t r) { return table.label(r); }));
}

XgbDMatrix::~XgbDMatrix() {
  // A moved-from matrix holds null and frees nothing.
  if (handle_ != nullptr) booster_library().free_dmatrix(handle_);
}

XgbDMatrix::XgbDMatrix(XgbDMatrix&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), rows_(other.rows_), cols_(other.cols_) {}

XgbDMatrix& XgbDMatrix::operator=(XgbDMatrix&& other) noexcept {
  if (this != &other) {
    // The current handle is freed before the other's is taken; the self-assignment test keeps a
    // handle from being freed while still held.
    if (handle_ != nullptr) booster_library().free_dmatrix(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    rows_ = other.rows_;
    cols_ = other.cols_;
  }
  return *this;
}

// --- booster ---

XgbBooster::XgbBooster(const std::vector<const XgbDMatrix*>& cache) {
  route_xgboost_log();
  std::vector<BoosterLibrary::Handle> handles;
  // Each cached matrix contributes only its handle.
  for (const XgbDMatrix* m : cache) handles.push_back(m->handle());
  handle_ = booster_library().create_booster(handles);
}

XgbBooster::~XgbBooster() {
  if (handle_ != nullptr) booster_library().free_booster(handle_);
}

XgbBooster::XgbBooster(XgbBooster&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

XgbBooster& XgbBooster::operator=(XgbBooster&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) booster_library().free_booster(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void XgbBooster::set_param(const std::string& name, const std::string& value) {
  booster_library().set_param(handle_, name, value);
}

void XgbBooster::update(int iteration, const XgbDMatrix& dtrain) {
  booster_library().update_one_iter(handle_, iteration, dtrain.handle());
}

std::string XgbBooster::eval(int iteration, const XgbDMatrix& data, const std::string& name) {
  return booster_library().eval_one_iter(handle_, iteration, data.handle(), name);
}

std::vector<float> XgbBooster::predict(const XgbDMatrix& data, int iteration_end) const {
  // iteration_end limits prediction to the first iterations, e.g. best_ntree_limit(); with
  // strict_shape false the result comes back flattened.
  const std::string config =
      "{\"type\": 0, \"training\": false, \"iteration_begin\": 0, \"iteration_end\": " +
      std::to_string(iteration_end) + ", \"strict_shape\": false}";
  return booster_library().predict(handle_, data.handle(), config);
}

std::string XgbBooster::dump_text() const {
  const std::vector<std::string> trees = booster_library().dump_text(handle_);
  std::string out;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    out += "booster[" + std::to_string(i) + "]:\n";
    // trees[i] is appended unchanged, so the next head line starts a new line only if trees[i]
    // ends with a newline.
    out += trees[i];
  }
  return out;
}

std::vector<std::pair<std::string, double>> XgbBooster::feature_score(
    const std::string& importance_type) const {
  // importance_type is placed between quotes without escaping, so a quote or backslash in it would
  // break the JSON.
  const std::string config =
      "{\"importance_type\": \"" + importance_type + "\", \"feature_map\": \"\"}";
  std::vector<std::pair<std::string, double>> out;
  for (auto& [name, score] : booster_library().feature_score(handle_, config))
    out.emplace_back(std::move(name), static_cast<double>(score));
  return out;
}

int XgbBooster::boosted_rounds() const { return booster_library().boosted_rounds(handle_); }

// --- training step ---

std::vector<std::pair<std::string, std::string>> training_params(std::int64_t n_classes,
                                                                 int max_depth,
                                                                 double learning_rate) {
  // eta uses Python's repr, so 0.1 is written "0.1" rather than a fixed count of digits.
  return {{"verbosity", "0"},
          {"objective", "multi:softprob"},
          {"num_class", std::to_string(n_classes)},
          {"max_depth", std::to_string(max_depth)},
          {"eta", core::py_repr(learning_rate)},
          {"eval_metric", "merror"},
          {"seed", "0"}};
}

int booster_threads(std::size_t rows, std::size_t cols) {
  // 2,000,000 rows by 3 columns is 6,000,000 cells, 12 threads wanted, then capped at the usable
  // cores; 100 by 10 gives 0 and is raised to 1.
  const std::size_t wanted = std::max<std::size_t>(1, rows * cols / kBoosterCellsPerThread);
  return static_cast<int>(std::min<std::size_t>(wanted, core::usable_cores()));
}

FittedBooster fit_xgb_model_standard(const Table& X_train, const std::vector<double>& y_train,
                                     const Table& X_val, const std::vector<double>& y_val,
                                     int n_early_stopping_rounds, int n_estimators, int max_depth,
                                     double learning_rate, int threads) {
  // The two matrices are made at the same time (when the first fails, the
  // future waits as it is destroyed).
  std::future<XgbDMatrix> validation =
      std::async(std::launch::async, [&] { return XgbDMatrix(X_val, y_val); });
  XgbDMatrix dtrain(X_train, y_train);
  // get() rethrows any error of the validation build on this thread.
  XgbDMatrix dval = validation.get();
  // The class count is the number of distinct training labels: labels {0, 2, 2, 5} give 3 classes,
  // and labels seen only in validation are not counted.
  const std::set<double> distinct(y_train.begin(), y_train.end());
  return fit_xgb_model_standard(std::move(dtrain), std::move(dval),
                                static_cast<std::int64_t>(distinct.size()), n_early_stopping_rounds,
                                n_estimators, max_depth, learning_rate, threads);
}

FittedBooster fit_xgb_model_standard(XgbDMatrix dtrain, XgbDMatrix dval, std::int64_t n_classes,
                                     int n_early_stopping_rounds, int n_estimators, int max_depth,
                                     double learning_rate, int threads) {
  // Both matrices go in the cache so the booster can evaluate dval each round; a threads value of
  // 0 or less falls back to booster_threads of the training matrix.
  XgbBooster booster({&dtrain, &dval});
  for (const auto& [name, value] : training_params(n_classes, max_depth, learning_rate))
    booster.set_param(name, value);
  booster.set_param(
      "nthread",
      std::to_string(threads > 0 ? threads : booster_threads(dtrain.rows(), dtrain.cols())));
  // The evaluation set is named "eval", so entries come out as "eval-merror", and with one set
  // that error is the stopping score.
  const TrainingOutcome outcome = boost_with_early_stopping(
      n_estimators, n_early_stopping_rounds, [&](int i) { booster.update(i, dtrain); },
      [&](int i) { return parse_eval_text(booster.eval(i, dval, "eval")); },
      {log_evaluation(1, true)});
  // The matrices are moved into the result with the booster, whose cache was made from their
  // handles.
  return {std::move(booster), std::move(dtrain), std::move(dval), outcome};
}

}  // namespace orvellan::tools

#endif  // ORV_HAVE_XGBOOST
