// The autosizing networks: one hidden layer of thermal perceptrons grown one
// unit at a time, each new unit trained on the rows the one before it left
// unlearned, until a unit learns every row it is shown or one more unit
// would take the network's capacity (in parameters) past Upper_Bound_MEC;
// then an output unit is trained on the hidden-feature table. AutoSizingNN
// serves two classes (capacity h(d+1) + h + 1), AutoSizingNNMulti three or
// more (h(d+1) + C(h+1)).
//
// Growth writes its progress table (header and one row per kept unit) to the
// diagnostic log at INFO, never to standard output. The multi-class growth
// also measures the training table's capacity in every round for its
// "Worst Guess Accuracy" line; that measurement reseeds the process-wide
// generator, so it runs whether or not the line is shown (dont_log skips
// both).
//
// save() writes the network as a state::Network through
// state::write_network_file (tools/autosizing_export.hpp builds it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tools/capacity_measure.hpp"  // Table
#include "tools/thermal_units.hpp"

namespace orvellan::tools::autosizing {

// 2^100, the bound before the tool sets the measured one.
inline constexpr double kUnboundedMEC = 1267650600228229401496703205376.0;

// The progress table's header line.
inline constexpr const char* kProgressHeader =
    "# of Neurons     Trained Thus Far  |  Accuracy on Shown TrainSet  |  Accuracy on Full "
    "TrainSet  |  Val Accuracy |  # of unlearned examples";

// The hidden-feature table: per row, each unit's decision as a real (0/1
// for a two-class unit, the class index for a multi-class one), in list
// order, then the row's class. A table without rows gives one without rows.
Table transform_arr(const std::vector<Perceptron>& input_layer_perceptrons, const Table& arr);
Table transform_arr(const std::vector<MultiPerceptron>& input_layer_perceptrons, const Table& arr);

// One progress row: "{:33.0f}  |  {:24.2f}%   |  {:24.2f}%  |  {:10.2f}%  |  {:23.0f}".
std::string progress_row(std::size_t kept, double shown_acc, double train_acc, double val_acc,
                         std::size_t unlearned);

// The try budget of a hidden unit shown n rows: max(1, n ln n), a real.
// ValueError ("math domain error") for n = 0.
double hidden_try_budget(std::size_t n);
// The output unit's budget: int(N ln N), 0 for N <= 1.
std::int64_t output_try_budget(std::size_t n);

class AutoSizingNN {
 public:
  explicit AutoSizingNN(std::int64_t input_dimensionality);

  std::int64_t input_dimensionality = 0;
  bool trained = false;
  std::vector<Perceptron> input_layer_perceptrons;
  std::optional<Perceptron> output_perceptron;
  double Upper_Bound_MEC = kUnboundedMEC;
  double best_guess_accuracy = 0.5;

  // (h + 1)(d + 1) + (h + 2).
  double MEC_if_add_neuron() const;
  // Grows and trains on data_arr (whose rows come back reordered).
  // Result: (rows the output unit left unlearned, or 0 without one; the
  // wall-clock start in seconds since the epoch).
  std::pair<std::int64_t, double> progessive_train(Table& data_arr, const Table& val_arr,
                                                   bool stop_cond = false, bool verbose = false,
                                                   std::int64_t bias_class = -1);
  // The output unit's decision on the hidden decisions, or the first
  // hidden unit's without an output unit. IndexError without hidden units.
  bool forward(std::span<const double> x) const;
  struct Validation {
    double accuracy = 0.0;
    std::vector<double> flags;  // 1.0 per correct row, else 0.0
  };
  // ZeroDivisionError on a table without rows.
  Validation validate(const Table& data_arr) const;
  // Writes the network file (dead hidden units left out).
  void save(const std::string& filename) const;
};

class AutoSizingNNMulti {
 public:
  AutoSizingNNMulti(std::int64_t n_classes, std::int64_t input_dimensionality);

  std::int64_t n_classes = 0;
  std::int64_t input_dimensionality = 0;
  bool trained = false;
  std::vector<MultiPerceptron> input_layer_perceptrons;
  std::optional<MultiPerceptron> output_perceptron;
  double Upper_Bound_MEC = kUnboundedMEC;
  double best_guess_accuracy = 0.0;  // set by the caller; nothing here reads it

  // (h + 1)(d + 1) + (h + 2)C.
  double MEC_if_add_neuron() const;
  // As AutoSizingNN's; dont_log suppresses every log line and the
  // per-round capacity measurement. The first value counts distinct
  // hidden-feature rows.
  std::pair<std::int64_t, double> progessive_train(Table& data_arr, const Table& val_arr,
                                                   bool stop_cond = false, bool verbose = false,
                                                   std::int64_t bias_class = -1,
                                                   bool dont_log = false);
  std::int64_t forward(std::span<const double> x) const;
  // ZeroDivisionError on a table without rows.
  double validate(const Table& data_arr) const;
  // Writes the network file (hidden units collapsed to their class mean).
  void save(const std::string& filename) const;
};

}  // namespace orvellan::tools::autosizing
