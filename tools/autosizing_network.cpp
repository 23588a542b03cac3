/*
 * Grows a one-hidden-layer network of thermal perceptrons, for two classes (AutoSizingNN) or more
 * (AutoSizingNNMulti). Each round trains a fresh unit on the rows the previous round left
 * unlearned, and keeps it only if its accuracy on those rows clears a threshold. Growth stops
 * after a kept unit that learned every row it was shown, or once one more unit would exceed
 * Upper_Bound_MEC. With two or more kept units, transform_arr turns each training row into the
 * hidden decisions and an output unit is trained on that table. forward and validate then route
 * rows through both layers, or through the lone hidden unit.
 */
#include "tools/autosizing_network.hpp"

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "log/logging.hpp"

namespace orvellan::tools::autosizing {
namespace {

const log::Logger& logger() { return log::get_logger(""); }

// Formats through a Python-style format spec, so "33.0f" puts the value in a 33-character field
// with no decimals.
std::string fixed(double value, std::string_view spec) {
  return core::py_format(core::Value(value), spec);
}

// Scales to a percentage and rounds to two places before formatting: 0.98765 becomes 98.77.
std::string percent_field(double accuracy, std::string_view spec) {
  return fixed(core::py_round(accuracy * 100.0, 2), spec);
}

// Every column but the last, which holds the class.
std::span<const double> attributes_of(const Table& t, std::size_t r) {
  return {t.row(r), t.cols() - 1};
}

// Builds h + 1 columns: each unit's decision in list order, then the row's class copied unchanged.
template <typename Unit>
Table transform_with(const std::vector<Unit>& units, const Table& arr) {
  const std::size_t h = units.size();
  Table out(arr.rows(), h + 1);
  for (std::size_t r = 0; r < arr.rows(); ++r) {
    const std::span<const double> x = attributes_of(arr, r);
    double* o = out.row(r);
    for (std::size_t j = 0; j < h; ++j) o[j] = static_cast<double>(units[j].forward(x));
    o[h] = arr.label(r);
  }
  return out;
}

// The hidden units' decisions on one row, into buffer.
template <typename Unit>
std::span<const double> hidden_decisions(const std::vector<Unit>& units, std::span<const double> x,
                                         std::vector<double>& buffer) {
  // The returned span aliases buffer, so it is valid only until the next call with the same
  // buffer; forward consumes it at once.
  buffer.resize(units.size());
  for (std::size_t j = 0; j < units.size(); ++j)
    buffer[j] = static_cast<double>(units[j].forward(x));
  return buffer;
}

// Trains the output unit on the hidden-feature table with its budget;
// returns the rows it left unlearned.
template <typename Unit>
std::int64_t train_output_unit(Unit& output, Table& transformed_train_arr, UnitTrainOptions options,
                               bool stop_cond) {
  // options arrives by value, so setting the output flag and stop condition leaves the caller's
  // hidden-unit options untouched.
  options.is_output = true;
  options.stop_cond = stop_cond;
  // For 10 transformed rows the budget is int(10 ln 10) = 23 tries.
  const auto num_to_run = static_cast<double>(output_try_budget(transformed_train_arr.rows()));
  return static_cast<std::int64_t>(
      output.train(transformed_train_arr, num_to_run, options).unlearned.rows());
}

// Mirrors indexing an empty list, so both forward methods fail the same way when growth kept no
// unit.
void require_hidden_unit(bool empty) {
  if (empty) throw core::IndexError("list index out of range");
}

}  // namespace

Table transform_arr(const std::vector<Perceptron>& units, const Table& arr) {
  return transform_with(units, arr);
}

Table transform_arr(const std::vector<MultiPerceptron>& units, const Table& arr) {
  return transform_with(units, arr);
}

std::string progress_row(std::size_t kept, double shown_acc, double train_acc, double val_acc,
                         std::size_t unlearned) {
  return fixed(static_cast<double>(kept), "33.0f") + "  |  " + percent_field(shown_acc, "24.2f") +
         "%   |  " + percent_field(train_acc, "24.2f") + "%  |  " +
         percent_field(val_acc, "10.2f") + "%  |  " +
         fixed(static_cast<double>(unlearned), "23.0f");
}

double hidden_try_budget(std::size_t n) {
  // A table without rows has no n ln n; the error matches taking the log of zero.
  if (n == 0) throw core::ValueError("math domain error");
  const double rows = static_cast<double>(n);
  // The floor of 1 matters at n = 1, where n ln n is 0; n = 10 gives about 23.03 tries.
  return std::max(1.0, rows * std::log(rows));
}

std::int64_t output_try_budget(std::size_t n) {
  if (n == 0) throw core::ValueError("math domain error");
  const double rows = static_cast<double>(n);
  // Truncates toward zero, so one row gives 0 and 10 rows give 23.
  return static_cast<std::int64_t>(rows * std::log(rows));
}

// ------------------------------------------------------------- AutoSizingNN

AutoSizingNN::AutoSizingNN(std::int64_t d) : input_dimensionality(d) {}

// h counts units already kept; with d = 4 and h = 2, one more unit would need 3 * 5 + 4 = 19
// parameters.
double AutoSizingNN::MEC_if_add_neuron() const {
  const double h = static_cast<double>(input_layer_perceptrons.size());
  const double d = static_cast<double>(input_dimensionality);
  return (h + 1) * (d + 1) + (h + 2);
}

std::pair<std::int64_t, double> AutoSizingNN::progessive_train(Table& data_arr,
                                                               const Table& val_arr, bool stop_cond,
                                                               bool verbose,
                                                               std::int64_t bias_class) {
  const double since = core::epoch_seconds();
  logger().info(kProgressHeader);
  UnitTrainOptions unit_options;
  unit_options.verbose = verbose;
  unit_options.bias_class = bias_class;
  Table owned;
  // The first unit trains on data_arr in place, which is why its rows come back reordered; later
  // rounds train on owned, the previous round's leftover rows.
  Table* unlearned = &data_arr;  // the first unit trains on the table itself
  for (;;) {
    // Recomputed each round from the rows still unlearned, so the budget shrinks as units solve
    // rows.
    const double max_tries = hidden_try_budget(unlearned->rows());
    Perceptron unit(input_dimensionality);
    UnitTrainResult trained_unit = unit.train(*unlearned, max_tries, unit_options);
    // Must run before owned is overwritten, because on later rounds unlearned points into owned.
    const double shown_acc = unit.validate(*unlearned);
    // The leftover rows advance even when this unit is then dropped, so the next unit sees only
    // the rows this one failed on.
    owned = std::move(trained_unit.unlearned);
    unlearned = &owned;
    // A unit right on at most 1% of its rows is dropped; the stop test below runs only after a
    // kept unit.
    if (shown_acc <= 0.01) continue;
    input_layer_perceptrons.push_back(std::move(unit));
    const Perceptron& kept = input_layer_perceptrons.back();
    // Accuracy of this single unit on the whole training and validation tables, used only for the
    // progress row.
    const double train_acc = kept.validate(data_arr);
    const double val_acc = kept.validate(val_arr);
    logger().info(progress_row(input_layer_perceptrons.size(), shown_acc, train_acc, val_acc,
                               unlearned->rows()));
    if (trained_unit.learned || MEC_if_add_neuron() > Upper_Bound_MEC) break;
  }
  // With one hidden unit no output unit is made and trained stays false; forward then answers with
  // that unit alone.
  if (input_layer_perceptrons.size() <= 1) return {0, since};

  Table transformed_train_arr = transform_arr(input_layer_perceptrons, data_arr);
  const Table transformed_val_arr = transform_arr(input_layer_perceptrons, val_arr);
  (void)transformed_val_arr;  // handed to the output unit's training, which ignores it
  // One input per hidden unit, matching the h decision columns of the transformed table.
  output_perceptron.emplace(static_cast<std::int64_t>(input_layer_perceptrons.size()));
  const std::int64_t left =
      train_output_unit(*output_perceptron, transformed_train_arr, unit_options, stop_cond);
  trained = true;
  return {left, since};
}

bool AutoSizingNN::forward(std::span<const double> x) const {
  require_hidden_unit(input_layer_perceptrons.empty());
  if (!output_perceptron) return input_layer_perceptrons.front().forward(x);
  // Reused per thread so repeated calls do not reallocate the decision vector.
  thread_local std::vector<double> buffer;
  return output_perceptron->forward(hidden_decisions(input_layer_perceptrons, x, buffer));
}

AutoSizingNN::Validation AutoSizingNN::validate(const Table& data_arr) const {
  Validation v;
  v.flags.reserve(data_arr.rows());
  double correct = 0;
  double rows = 0;
  for (std::size_t r = 0; r < data_arr.rows(); ++r) {
    // The boolean decision is compared with the class column as 1.0 or 0.0, so any other label
    // counts as wrong.
    const double decision = forward(attributes_of(data_arr, r)) ? 1.0 : 0.0;
    rows += 1;
    const bool right = decision == data_arr.label(r);
    if (right) correct += 1;
    v.flags.push_back(right ? 1.0 : 0.0);
  }
  if (rows == 0) throw core::ZeroDivisionError("float division by zero");
  v.accuracy = correct / rows;
  return v;
}

// -------------------------------------------------------- AutoSizingNNMulti

AutoSizingNNMulti::AutoSizingNNMulti(std::int64_t classes, std::int64_t d)
    : n_classes(classes), input_dimensionality(d) {}

double AutoSizingNNMulti::MEC_if_add_neuron() const {
  const double h = static_cast<double>(input_layer_perceptrons.size());
  const double d = static_cast<double>(input_dimensionality);
  // Each of the C output units needs h + 2 weights; with d = 4, h = 2 and C = 3 the next size is
  // 15 + 12 = 27.
  return (h + 1) * (d + 1) + (h + 2) * static_cast<double>(n_classes);
}

std::pair<std::int64_t, double> AutoSizingNNMulti::progessive_train(Table& data_arr,
                                                                    const Table& val_arr,
                                                                    bool stop_cond, bool verbose,
                                                                    std::int64_t bias_class,
                                                                    bool dont_log) {
  const double since = core::epoch_seconds();
  auto note = [dont_log](const std::string& message) {
    if (!dont_log) logger().info(message);
  };
  note(kProgressHeader);
  UnitTrainOptions unit_options;
  unit_options.verbose = verbose;
  unit_options.bias_class = bias_class;
  // A dropped unit is at most 1% accurate, or at most chance (1/C) once C exceeds 100.
  const double drop_threshold = std::min(0.01, 1.0 / static_cast<double>(n_classes));
  std::vector<double> unsolved_values;  // rows of every unit's unlearned table, stacked
  Table owned;
  Table* unlearned = &data_arr;
  // Counts consecutive dropped units; reset to 0 whenever a unit is kept.
  int fail_counter = 0;
  for (;;) {
    const std::string h = std::to_string(input_layer_perceptrons.size());
    const double max_tries = hidden_try_budget(unlearned->rows());
    MultiPerceptron unit(n_classes, input_dimensionality);
    // After two dropped units in a row, every further try starts from all-zero weights until a
    // unit is kept.
    if (fail_counter >= 2) {
      note("Tried too many times... switching from xavier init to zero init.");
      unit.zero_weights();
    }
    note("Starting Training of Perceptron " + h);
    UnitTrainResult trained_unit = unit.train(*unlearned, max_tries, unit_options);
    note("Done Training Perceptron " + h);
    const Table& fresh = trained_unit.unlearned;
    // Copied before the table is moved into owned below; dropped units' leftovers are stacked as
    // well.
    unsolved_values.insert(unsolved_values.end(), fresh.data().begin(), fresh.data().end());
    note("Starting Validation of Perceptron " + h);
    const double shown_acc = unit.validate(*unlearned);
    owned = std::move(trained_unit.unlearned);
    unlearned = &owned;
    if (!dont_log) {
      logger().info("Done Validating Perceptron " + h);
      // Measured on the full training table each round, not on the rows the unit was shown.
      const CapacityMeasurement measured = multiclasscapreq_np_fast(data_arr, n_classes);
      const double smallest =
          *std::min_element(measured.classbalance.begin(), measured.classbalance.end());
      logger().info("Worst Guess Accuracy" + core::py_repr(100.0 * smallest) + "%");
    }
    // A drop still leaves unlearned advanced to this unit's leftovers.
    if (shown_acc <= drop_threshold) {
      ++fail_counter;
      note("Neuron Creation Failed!");
      note("Accuracy on Data Shown to Perceptron:" + core::py_repr(100.0 * shown_acc) + "%");
      note("Retrying...");
      continue;
    }
    input_layer_perceptrons.push_back(std::move(unit));
    fail_counter = 0;
    const MultiPerceptron& kept = input_layer_perceptrons.back();
    const double train_acc = kept.validate(data_arr);
    const double val_acc = kept.validate(val_arr);
    note(progress_row(input_layer_perceptrons.size(), shown_acc, train_acc, val_acc,
                      unlearned->rows()));
    if (trained_unit.learned || MEC_if_add_neuron() > Upper_Bound_MEC) break;
  }
  if (input_layer_perceptrons.size() <= 1) return {0, since};

  const std::size_t cols = data_arr.cols();
  // Assumes every stacked table has data_arr's column count; the distinct count is only logged.
  const std::size_t unsolved_rows = unsolved_values.size() / cols;
  const Table distinct_unsolved =
      distinct_rows(Table(unsolved_rows, cols, std::move(unsolved_values)));
  Table transformed_train_arr = transform_arr(input_layer_perceptrons, data_arr);
  note("Number of Unsolved Examples Passed to the ONueron: " +
       fixed(static_cast<double>(distinct_unsolved.rows()), ".0f"));
  const Table transformed_val_arr = transform_arr(input_layer_perceptrons, val_arr);
  (void)transformed_val_arr;  // handed to the output unit's training, which ignores it
  note("Finished Transforming into Hidden Feature Space");
  // The output unit takes h inputs and chooses among n_classes.
  output_perceptron.emplace(n_classes, static_cast<std::int64_t>(input_layer_perceptrons.size()));
  const std::int64_t left =
      train_output_unit(*output_perceptron, transformed_train_arr, unit_options, stop_cond);
  trained = true;
  return {left, since};
}

std::int64_t AutoSizingNNMulti::forward(std::span<const double> x) const {
  require_hidden_unit(input_layer_perceptrons.empty());
  // Returns a class index, which validate compares with the label as a real.
  if (!output_perceptron) return input_layer_perceptrons.front().forward(x);
  thread_local std::vector<double> buffer;
  return output_perceptron->forward(hidden_decisions(input_layer_perceptrons, x, buffer));
}

double AutoSizingNNMulti::validate(const Table& data_arr) const {
  double correct = 0;
  double rows = 0;
  for (std::size_t r = 0; r < data_arr.rows(); ++r) {
    rows += 1;
    if (static_cast<double>(forward(attributes_of(data_arr, r))) == data_arr.label(r)) correct += 1;
  }
  if (rows == 0) throw core::ZeroDivisionError("float division by zero");
  return correct / rows;
}

}  // namespace orvellan::tools::autosizing
