// What crosses the tensor boundary for the estimators' timed priming run
// (TensorBackend::time_priming_run): a short, real training of a network for
// a fixed number of epochs of random mini-batches, keeping the weights of the
// best epoch, and the seconds it took. Header-only plain data for both sides.
//
// The run draws nothing and logs nothing: every mini-batch's rows come from
// the caller (the process-wide generator stays on the program side), and the
// epoch figures go back through PrimingHooks.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "state/network.hpp"
#include "state/training.hpp"  // PlateauScheduler

namespace orvellan::state {

// A row-major table of doubles, the class id in the last column; the caller
// keeps the values alive for the call.
struct TableView {
  const double* values = nullptr;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
};

struct PrimingRunSetup {
  Network network;    // validate_network accepts it; trained in 32-bit floats
  double lr = 0.001;  // Adam over every parameter
  PlateauScheduler scheduler{0.5, 4};
  std::int64_t max_epochs = 4;   // at least one epoch runs
  std::int64_t batch_size = 32;  // >= 1
  std::int64_t b_per_e = 10000;  // >= 1
  // Both tables go to the compute device once (the caller's budget test);
  // otherwise they stay in host memory and each batch moves on its own.
  bool place_on_device = false;
  // Threads of the tensor library's pool during the run (0: as they are):
  // the trainer's setting, so the run is timed as priming runs.
  int threads = TrainingSetup{}.threads;
  // The tables as 64-bit tensors (else 32-bit); batches are 32-bit either way.
  bool double_tables = false;
};

// The figures of one finished epoch.
struct PrimingEpoch {
  std::int64_t epoch = 0;
  bool schedule_stepped = false;  // the plateau schedule was stepped at its start
  double schedule_loss = 0.0;     // with this loss (the previous epoch's sum)
  double lr = 0.0;                // the rate in force during the epoch
  double e_loss = 0.0;            // sum of the batch losses
  double epoch_acc = 0.0;         // mean of the per-batch training accuracies
  double val_acc = 0.0;
  bool selected = false;  // its weights became the best ones
};

struct PrimingHooks {
  // Fills `rows` with the row numbers of the next mini-batch.
  std::function<void(std::vector<std::int64_t>& rows)> draw_batch;
  std::function<void(std::int64_t epoch)> on_epoch_start;
  std::function<void(const PrimingEpoch&)> on_epoch;
  // The tables could not all be placed on the device; the rest stays on the host.
  std::function<void()> on_placement_failure;
};

struct PrimingResult {
  Network network;            // the kept (best) weights
  double best_acc = 0.0;      // the score that selected them
  double time_elapsed = 0.0;  // seconds from the start of the loop to its end
};

}  // namespace orvellan::state
