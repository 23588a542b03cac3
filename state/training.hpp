// What crosses the tensor boundary for training a network: the settings of
// one training call, the figures it reports on the way and its result, and
// the plateau schedule of the learning rate, which the loop applies inside
// the tensor module. Header-only plain data: both sides include it.
//
// The loop itself (state/torch/training.cpp) draws nothing and logs nothing:
// it asks its caller for every mini-batch's rows and hands every epoch's
// figures back through TrainingHooks, so the generators, the log and the
// output stay on the program side (tools/nn_train.hpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "core/errors.hpp"
#include "state/network.hpp"

namespace orvellan::state {

// A table of 32-bit floats, row-major, the class id in the last column.
struct FloatTable {
  std::vector<float> values;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
};

enum class OptimizerKind { Adam, SGD };

// An optimiser over every parameter of the network, with the library's
// defaults but for the learning rate (no momentum, no weight decay).
struct OptimizerSpec {
  OptimizerKind kind = OptimizerKind::Adam;
  double lr = 0.001;
};

// Lowers a learning rate when a watched loss stops falling ("min" mode with
// a relative threshold, the tensor library's documented defaults): a loss
// is better when below best * (1 - threshold); after more than `patience`
// worse steps in a row the rate is multiplied by `factor` (not below
// min_lr; a change of eps or less is skipped) and the count restarts.
class PlateauScheduler {
 public:
  explicit PlateauScheduler(double factor = 0.1, std::int64_t patience = 10,
                            double threshold = 1e-4, std::int64_t cooldown = 0, double min_lr = 0.0,
                            double eps = 1e-8)
      : factor_(factor),
        patience_(patience),
        threshold_(threshold),
        cooldown_(cooldown),
        min_lr_(min_lr),
        eps_(eps) {
    if (!(factor < 1.0)) throw core::ValueError("Factor should be < 1.0.");
  }

  // One step with the epoch's loss; returns the rate in force afterwards.
  double step(double loss, double lr) {
    if (loss < best_ * (1.0 - threshold_)) {
      best_ = loss;
      num_bad_epochs_ = 0;
    } else {
      ++num_bad_epochs_;
    }
    if (cooldown_counter_ > 0) {
      --cooldown_counter_;
      num_bad_epochs_ = 0;
    }
    if (num_bad_epochs_ > patience_) {
      const double lowered = std::max(lr * factor_, min_lr_);
      if (lr - lowered > eps_) lr = lowered;
      cooldown_counter_ = cooldown_;
      num_bad_epochs_ = 0;
    }
    return lr;
  }

  double factor() const { return factor_; }
  std::int64_t patience() const { return patience_; }
  std::int64_t num_bad_epochs() const { return num_bad_epochs_; }
  double best() const { return best_; }

 private:
  double factor_;
  std::int64_t patience_;
  double threshold_;
  std::int64_t cooldown_;
  double min_lr_;
  double eps_;
  double best_ = std::numeric_limits<double>::infinity();
  std::int64_t num_bad_epochs_ = 0;
  std::int64_t cooldown_counter_ = 0;
};

// Which figure decides the kept weights: the validation accuracy (Plain),
// or the validation true-positive rate of the favoured class or of the
// minority class, the accuracy breaking ties.
enum class TrainingMode { Plain, FavoredClass, MinorityClass };

inline TrainingMode training_mode(std::int64_t favor_class, bool balance) {
  if (favor_class == -1 && !balance) return TrainingMode::Plain;
  if (favor_class >= 0) return TrainingMode::FavoredClass;
  return TrainingMode::MinorityClass;
}

// One call of the training loop.
struct TrainingSetup {
  Network network;  // the working network (validate_network accepts it)
  OptimizerSpec optimizer;
  PlateauScheduler scheduler = PlateauScheduler();
  std::int64_t max_epochs = 1;  // the last epoch is max_epochs - 1
  double min_train_acc = 0.999;
  std::int64_t batch_size = 32;
  std::int64_t b_per_e = 10000;
  bool balance = false;
  std::int64_t favor_class = -1;
  std::int64_t minority_class = 0;
  std::int64_t num_restarts = 0;  // the restart test applies while above 0
  double best_guess = 0.5;
  // Both tables go to the compute device once when true (the caller's size
  // test); otherwise they stay in host memory.
  bool place_on_device = false;
  // Threads of the tensor library's pool during the call (0: as they are).
  // One is the faster: these batches are too small to share, and a pool
  // started from a job's thread on a busy machine slowed every step tenfold
  // and more.
  int threads = 1;
};

// The figures of the evaluation before the first epoch.
struct StartReport {
  std::vector<std::int64_t> val_shape, train_shape, trainpreds_shape, valpreds_shape;
  double lr = 0.0;
  double val_acc = 0.0;
  float val_tpr_favored = std::numeric_limits<float>::quiet_NaN();
  float val_tpr_minority = std::numeric_limits<float>::quiet_NaN();
};

// The figures of one finished epoch.
struct EpochReport {
  std::int64_t epoch = 0;
  double lr = 0.0;         // the rate in force when the epoch ended
  double epoch_acc = 0.0;  // training accuracy, a fraction
  double val_acc = 0.0;
  double e_loss = 0.0;                                          // sum of the batch mean losses
  double train_tpr = std::numeric_limits<double>::quiet_NaN();  // tracked class, training
  float val_tpr_favored = std::numeric_limits<float>::quiet_NaN();
  float val_tpr_minority = std::numeric_limits<float>::quiet_NaN();
};

struct TrainingHooks {
  // Fills `rows` with the row numbers of the next mini-batch into the
  // training table; `first_batch` is true for the call's first one only.
  std::function<void(bool first_batch, std::vector<std::int64_t>& rows)> draw_batch;
  std::function<void(const StartReport&)> on_start;
  // After every finished epoch; returns true to stop (early stopping).
  std::function<bool(const EpochReport&)> on_epoch;
  // The tables could not be moved to the device whole; they stay on the host.
  std::function<void()> on_placement_failure;
};

// What a training call gives back.
struct TrainingResult {
  bool restart = false;  // the attempt was abandoned: nothing else is set
  Network network;       // the working network with the kept weights
  double best_acc_to_report = 0.0;
  double best_train_acc = 0.0;
  double best_acc = 0.0;  // validation accuracy of the kept epoch
  double time_elapsed = 0.0;
};

}  // namespace orvellan::state
