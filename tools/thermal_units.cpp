/*
 * Trains and scores linear threshold units on a table whose last column is the class label.
 * Perceptron has one weight row for labels 0 and 1, and MultiPerceptron has one weight row per
 * class. Each training pass first shuffles the table in place with the process-wide generator,
 * then moves weights by steps of size exp(-|sum|/T), and training returns the rows the last pass
 * got wrong. Initial weights come from the tensor backend's Xavier-uniform draw, so results depend
 * on both seed_tensor_generator and the global generator's state.
 */
#include "tools/thermal_units.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/random.hpp"
#include "log/logging.hpp"
#include "state/tensor_backend.hpp"

namespace orvellan::tools::autosizing {
namespace {

const log::Logger& logger() { return log::get_logger(""); }

// An empty table throws, so validating an empty table fails rather than giving a ratio.
double accuracy_of(std::size_t correct, std::size_t rows) {
  if (rows == 0) throw core::ZeroDivisionError("division by zero");
  return static_cast<double>(correct) / static_cast<double>(rows);
}

// Moves whole rows, labels included, in place; each training pass calls it first, so callers see
// their table reordered afterwards.
void shuffle_table(Table& t) {
  core::global_random_state().shuffle_rows(t.data().data(), t.rows(), t.cols());
}

// The change vector of a verbose step, as a bracketed list of values.
std::string change_text(const double* x, std::size_t n, double scale) {
  std::string out = "[";
  for (std::size_t j = 0; j < n; ++j) {
    if (j > 0) out += ' ';
    core::append_py_repr(out, x[j] * scale);
  }
  return out + "]";
}

// Lexicographic order over all columns; equal rows compare as neither less, so the stable sort
// keeps their original order.
bool row_less(const double* a, const double* b, std::size_t cols) {
  for (std::size_t j = 0; j < cols; ++j) {
    if (a[j] < b[j]) return true;
    if (b[j] < a[j]) return false;
  }
  return false;
}

float to_float32(double v) { return static_cast<float>(v); }

}  // namespace

// The backend draws rows x cols values in single precision, and they are widened to double without
// change.
std::vector<double> xavier_uniform_draw(std::int64_t rows, std::int64_t cols) {
  const std::vector<float> drawn = state::tensor_backend().xavier_uniform(rows, cols);
  return {drawn.begin(), drawn.end()};
}

void seed_tensor_generator(std::uint64_t seed) { state::tensor_backend().manual_seed(seed); }

// Sorts row positions lexicographically, keeps the first of each run of equal rows and returns the
// rows in sorted order, so [[1,0],[0,1],[1,0]] gives [[0,1],[1,0]].
Table distinct_rows(const Table& rows) {
  const std::size_t cols = rows.cols();
  std::vector<std::size_t> order(rows.rows());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return row_less(rows.row(a), rows.row(b), cols);
  });
  std::vector<std::size_t> kept;
  kept.reserve(order.size());
  for (std::size_t i : order) {
    if (!kept.empty() && std::equal(rows.row(i), rows.row(i) + cols, rows.row(kept.back())))
      continue;
    kept.push_back(i);
  }
  return rows.take_rows(kept);
}

// ---------------------------------------------------------------- Perceptron

Perceptron::Perceptron(std::int64_t d)
    : input_dimensionality(d), weights(xavier_uniform_draw(1, d + 1)) {}

// w[0] is the bias and the rest are feature weights, so a w of size d+1 serves d inputs.
Perceptron::Perceptron(std::vector<double> w, state::DType type)
    : input_dimensionality(static_cast<std::int64_t>(w.size()) - 1),
      weights(std::move(w)),
      dtype(type) {
  if (weights.empty()) throw core::ValueError("a perceptron needs at least its bias weight");
}

// True only when the bias and every feature weight are exactly zero.
bool Perceptron::is_Dead() const {
  return std::all_of(weights.begin(), weights.end(), [](double w) { return w == 0.0; });
}

// x must hold at least d values; a table row's trailing label lies past them and is not read.
double Perceptron::weighted_sum(const double* x) const {
  double s = weights[0];
  const std::size_t d = weights.size() - 1;
  for (std::size_t j = 0; j < d; ++j) s += weights[j + 1] * x[j];
  return s;
}

bool Perceptron::forward(std::span<const double> x) const {
  if (x.size() + 1 != weights.size())
    throw core::ValueError("shapes (" + std::to_string(x.size() + 1) + ",) and (" +
                           std::to_string(weights.size()) + ",) not aligned");
  // A sum of exactly 0 counts as the positive decision.
  return weighted_sum(x.data()) >= 0.0;
}

// Repeats passes until one misses nothing, returning an empty table and true. Otherwise it stops
// once the running count of examined rows exceeds max_tries and returns the last pass's missed
// rows and false. Only labels 0 and 1 can be missed, and no other label ever moves the weights.
UnitTrainResult Perceptron::train(Table& data_arr, double max_tries,
                                  const UnitTrainOptions& options) {
  const std::size_t cols = data_arr.cols();
  const std::size_t d = weights.size() - 1;
  // The column check is skipped for an empty table, which then succeeds on its first pass.
  if (data_arr.rows() > 0 && cols != d + 1)
    throw core::ValueError("shapes (" + std::to_string(cols) + ",) and (" +
                           std::to_string(weights.size()) + ",) not aligned");
  const bool biased = options.bias_class != -1;
  const double bias_class = static_cast<double>(options.bias_class);
  std::vector<std::size_t> missed;  // positions in the pass's order
  double count = 0;
  for (;;) {
    missed.clear();
    shuffle_table(data_arr);
    for (std::size_t r = 0; r < data_arr.rows(); ++r) {
      const double* row = data_arr.row(r);
      const double y = row[d];
      // With bias_class set, rows of other labels are skipped entirely and not counted toward
      // max_tries; if no row has that label, the first pass succeeds.
      if (biased && y != bias_class) continue;
      const double s = weighted_sum(row);
      const bool p = s >= 0.0;
      double sign = 0.0;
      if (p && y == 0.0)
        sign = -1.0;
      else if (!p && y == 1.0)
        sign = 1.0;
      if (sign != 0.0) {
        // The step shrinks with distance from the threshold: a sum of 0 gives a step of 1, and a
        // sum of ±kTemperature gives about 0.368.
        const double step = sign * std::exp(-std::abs(s) / kTemperature);
        if (options.verbose) {
          std::vector<double> x(d + 1, 1.0);
          std::copy(row, row + d, x.begin() + 1);
          logger().info("Amount w changed" + change_text(x.data(), x.size(), step));
        }
        weights[0] += step;
        for (std::size_t j = 0; j < d; ++j) weights[j + 1] += row[j] * step;
        // Any update marks the weights as double precision.
        dtype = state::DType::Float64;
        missed.push_back(r);
      }
      count += 1;
    }
    if (missed.empty()) return {Table(0, cols), true};
    // missed holds positions in this pass's shuffled order, and the table is not reshuffled before
    // take_rows, so they name exactly the rows that were missed.
    if (count > max_tries) return {data_arr.take_rows(missed), false};
  }
}

double Perceptron::validate(const Table& data_arr) const {
  const std::size_t d = weights.size() - 1;
  if (data_arr.rows() > 0 && data_arr.cols() != d + 1)
    throw core::ValueError("shapes (" + std::to_string(data_arr.rows()) + "," +
                           std::to_string(data_arr.cols()) + ") and (" +
                           std::to_string(weights.size()) + ",) not aligned");
  std::size_t correct = 0;
  for (std::size_t r = 0; r < data_arr.rows(); ++r) {
    const double decision = weighted_sum(data_arr.row(r)) >= 0.0 ? 1.0 : 0.0;
    if (decision == data_arr.label(r)) ++correct;
  }
  return accuracy_of(correct, data_arr.rows());
}

// ----------------------------------------------------------- MultiPerceptron

MultiPerceptron::MultiPerceptron(std::int64_t classes, std::int64_t d)
    : n_classes(classes), input_dimensionality(d), weights(xavier_uniform_draw(classes, d + 1)) {}

// The flat vector is class-major: class c's bias sits at c*(d+1), followed by its feature weights.
// Float32 rounds every value to single precision.
void MultiPerceptron::replace_weights(std::vector<double> new_weights, state::DType new_dtype) {
  if (static_cast<std::int64_t>(new_weights.size()) != n_classes * (input_dimensionality + 1))
    throw core::ValueError("a weight matrix of " + std::to_string(n_classes) + " x " +
                           std::to_string(input_dimensionality + 1) + " values is needed, not " +
                           std::to_string(new_weights.size()));
  weights = std::move(new_weights);
  dtype = new_dtype;
  if (dtype == state::DType::Float32)
    for (double& w : weights) w = to_float32(w);
}

void MultiPerceptron::zero_weights() {
  replace_weights(std::vector<double>(weights.size(), 0.0), state::DType::Float64);
}

// Ignores the bias column: the unit is dead when every feature column averages to exactly zero
// across classes, so a unit with only bias weights counts as dead.
bool MultiPerceptron::is_Dead() const {
  for (std::int64_t j = 1; j <= input_dimensionality; ++j) {
    double sum = 0.0;
    for (std::int64_t c = 0; c < n_classes; ++c) sum += weight(c, j);
    if (sum / static_cast<double>(n_classes) != 0.0) return false;
  }
  return true;
}

void MultiPerceptron::sums(const double* x, std::vector<double>& out) const {
  const auto width = static_cast<std::size_t>(input_dimensionality + 1);
  out.resize(static_cast<std::size_t>(n_classes));
  for (std::size_t c = 0; c < out.size(); ++c) {
    const double* w = weights.data() + c * width;
    double s = w[0];
    for (std::size_t j = 1; j < width; ++j) s += w[j] * x[j - 1];
    out[c] = s;
  }
}

// Ties go to the lowest class index, and an empty vector gives 0.
std::int64_t MultiPerceptron::argmax(const std::vector<double>& s) const {
  std::size_t best = 0;
  for (std::size_t c = 1; c < s.size(); ++c)
    if (s[c] > s[best]) best = c;
  return static_cast<std::int64_t>(best);
}

std::int64_t MultiPerceptron::forward(std::span<const double> x) const {
  if (static_cast<std::int64_t>(x.size()) != input_dimensionality)
    throw core::ValueError("shapes (" + std::to_string(n_classes) + "," +
                           std::to_string(input_dimensionality + 1) + ") and (" +
                           std::to_string(x.size() + 1) + ",) not aligned");
  // One buffer per thread, reused across calls instead of being allocated each time.
  thread_local std::vector<double> s;
  sums(x.data(), s);
  return argmax(s);
}

namespace {

// The learning step given the sums the prediction came from.
void apply_update(MultiPerceptron& unit, const double* a, const std::vector<double>& s,
                  std::int64_t prediction, double label) {
  const auto width = static_cast<std::size_t>(unit.input_dimensionality + 1);
  const bool single = unit.dtype == state::DType::Float32;
  auto move_row = [&](std::size_t c, double sign) {
    double* w = unit.weights.data() + c * width;
    const double step = sign * std::exp(-std::abs(s[c]) / unit.T);
    w[0] += step;
    for (std::size_t j = 1; j < width; ++j) w[j] += a[j - 1] * step;
    if (single)
      for (std::size_t j = 0; j < width; ++j) w[j] = to_float32(w[j]);
  };
  for (std::int64_t i = 0; i < unit.n_classes; ++i) {
    if (i == prediction) move_row(static_cast<std::size_t>(i), -1.0);
    if (static_cast<double>(i) == label) move_row(static_cast<std::size_t>(i), 1.0);
  }
}

}  // namespace

void MultiPerceptron::update(std::span<const double> input, std::int64_t prediction, double label,
                             std::int64_t bias_class) {
  if (static_cast<std::int64_t>(input.size()) != input_dimensionality)
    throw core::ValueError("shapes (" + std::to_string(n_classes) + "," +
                           std::to_string(input_dimensionality + 1) + ") and (" +
                           std::to_string(input.size() + 1) + ",) not aligned");
  std::vector<double> s;
  sums(input.data(), s);
  // When bias_class is set, only rows of that label update.
  if (bias_class != -1 && label != static_cast<double>(bias_class)) return;
  apply_update(*this, input.data(), s, prediction, label);
}

// Each pass updates on every misclassified row, or only on the bias class's rows if one is set,
// then scores the whole table. Training stops as soon as a pass fails to beat the best accuracy so
// far, which starts at 0, so a first pass scoring 0 ends it at once.
UnitTrainResult MultiPerceptron::train(Table& data_arr, double max_tries,
                                       const UnitTrainOptions& options) {
  const auto d = static_cast<std::size_t>(input_dimensionality);
  if (data_arr.rows() > 0 && data_arr.cols() != d + 1)
    throw core::ValueError("shapes (" + std::to_string(n_classes) + "," + std::to_string(d + 1) +
                           ") and (" + std::to_string(data_arr.cols()) + ",) not aligned");
  const bool biased = options.bias_class != -1;
  const double bias_class = static_cast<double>(options.bias_class);
  std::vector<std::size_t> missed;
  std::vector<double> s;
  double count = 0;
  double best_accuracy = 0;
  for (;;) {
    missed.clear();
    shuffle_table(data_arr);
    for (std::size_t r = 0; r < data_arr.rows(); ++r) {
      const double* row = data_arr.row(r);
      const double y = row[d];
      sums(row, s);
      const std::int64_t p = argmax(s);
      if (static_cast<double>(p) != y) {
        // Missed rows of other labels are still recorded, so they come back as unlearned even
        // though they never moved the weights.
        if (!biased || y == bias_class) apply_update(*this, row, s, p, y);
        missed.push_back(r);
      }
      count += 1;
    }
    // An empty table throws ZeroDivisionError here, after a pass that did nothing.
    const double new_accuracy = validate(data_arr);
    const bool clean = missed.empty();
    // Unlearned rows come back deduplicated and sorted, unlike Perceptron's, which keep the pass's
    // order and duplicates.
    auto unlearned = [&] { return distinct_rows(data_arr.take_rows(missed)); };
    if (new_accuracy <= best_accuracy) {
      if (clean) return {Table(0, data_arr.cols()), true};
      return {unlearned(), false};
    }
    best_accuracy = new_accuracy;
    if (clean) return {Table(0, data_arr.cols()), true};
    if (count > max_tries) return {unlearned(), false};
  }
}

double MultiPerceptron::validate(const Table& data_arr) const {
  const auto d = static_cast<std::size_t>(input_dimensionality);
  if (data_arr.rows() > 0 && data_arr.cols() != d + 1)
    throw core::ValueError("shapes (" + std::to_string(data_arr.rows()) + "," +
                           std::to_string(data_arr.cols()) + ") and (" + std::to_string(d + 1) +
                           "," + std::to_string(n_classes) + ") not aligned");
  std::vector<double> s;
  std::size_t correct = 0;
  for (std::size_t r = 0; r < data_arr.rows(); ++r) {
    sums(data_arr.row(r), s);
    if (static_cast<double>(argmax(s)) == data_arr.label(r)) ++correct;
  }
  return accuracy_of(correct, data_arr.rows());
}

}  // namespace orvellan::tools::autosizing
