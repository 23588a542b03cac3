// Mini-batch training of a network, program side: the sampler (its draws
// come from core::global_random_state()), early stopping, the settings that
// follow from the measured overfit risk, and train_model, which runs the
// loop in the tensor module (state/training.hpp) and writes its progress
// lines to the diagnostic log and, with `json`, to the caller's stream.
// The trainer `train_pytorch_sigmoid` and the estimators share it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "state/training.hpp"

namespace orvellan::tools::nn_train {

// Row numbers of the training table per class id 0 .. n-1, ascending.
using ClassIndices = std::vector<std::vector<std::int64_t>>;

// The row numbers of one mini-batch of batch_size rows from a table of
// `rows` rows (class id last in `labels`), drawn with replacement from
// core::global_random_state():
// - regular (balance false, favor_class -1): batch_size table draws;
// - balanced: batch_size / n rows of each class in class order, then
//   batch_size mod n rows of the whole table;
// - favoured: trunc(B * 1/(n+1)) rows of each other class in ascending
//   order, B mod (n+1) rows of the whole table, then trunc(B * 2/(n+1))
//   rows of the favoured class (the count can differ from B).
// With first_batch the mode and the drawn blocks are logged at INFO.
// ValueError for a draw from an empty class or table, for balanced or
// favoured batches without class lists, or a favoured class outside them.
std::vector<std::int64_t> make_batch(std::int64_t batch_size, std::int64_t rows,
                                     const std::vector<float>& labels, bool balance = false,
                                     const ClassIndices* class_indices = nullptr,
                                     std::int64_t favor_class = -1, bool first_batch = false);

// Stops training once the validation figure fails to exceed the best one
// by more than delta `patience` times in a row.
class EarlyStopping {
 public:
  explicit EarlyStopping(std::int64_t patience = 50, double delta = 0.0)
      : patience(patience), delta(delta) {}
  void step(double val_acc);

  std::int64_t patience;
  std::int64_t counter = 0;
  std::optional<double> best_score;
  bool early_stop = false;
  double delta;
};

// The learning rate of the first parameter group an optimiser would have:
// the optimiser's rate as built (the loop reports the rate in force).
inline double get_lr(const state::OptimizerSpec& optimizer) { return optimizer.lr; }

// Settings that follow from the network overfit risk (percent).
struct RiskSettings {
  state::OptimizerSpec optimizer;  // Adam below risk 101, else SGD
  double factor = 0.1;             // plateau factor
  std::int64_t patience = 2;       // plateau patience
};
RiskSettings settings_for_risk(double nn_risk);

// max(trunc(20 * H / L), 5 * n_classes), L = log2(n_classes).
// ZeroDivisionError with one class.
std::int64_t early_stopping_patience(double entropy, std::int64_t n_classes);

// trunc(max_epochs * n * ln n).
std::int64_t epoch_limit(std::int64_t max_epochs, std::int64_t n_classes);

// Whether the tables go to the compute device whole:
// R * C + C * U * 66 < 20000000 (R, C: training rows and columns with the
// class, U: hidden units).
bool fits_on_device(std::int64_t rows, std::int64_t cols, std::int64_t units);

// "Priming completed in 1d 2h 3m 4s" for a duration in seconds.
std::string duration_text(double seconds);

// The short form: round(x, 2) in its shortest repr (97.35, 95.0).
std::string short_form(double value);
// 100 * fraction in the short form.
std::string short_percent(double fraction);

// The compute device of training ("cuda:0" or "cpu"), chosen once per
// process by the tensor module.
std::string compute_device();

// What train_model needs beyond the loop's settings.
struct TrainingRun {
  // The training table's class column, for the first batch's log lines
  // (balanced and favoured batches).
  const std::vector<float>* labels = nullptr;
  const ClassIndices* class_indices = nullptr;
  EarlyStopping* early_stopping = nullptr;  // none: the loop ends by its other rules
  bool json = false;                        // one JSON progress line per epoch on `out`
  std::ostream* out = nullptr;              // the closing lines and JSON lines
};

// The training loop with its progress lines and closing lines. A restart
// result comes back with restart set and nothing printed at its end.
state::TrainingResult train_model(const state::TrainingSetup& setup, const state::FloatTable& train,
                                  const state::FloatTable& val, const TrainingRun& run);

}  // namespace orvellan::tools::nn_train
