// The priming-time estimator `predict_sgd_time`: how long priming (the
// network's mini-batch training) would take here. It times a four-epoch run
// of the estimators' training loop on the stored network, or on a small
// network sized from the capacity measurement when there is none, and
// extrapolates. The loop itself runs in the tensor module
// (TensorBackend::time_priming_run); its mini-batches are drawn here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quandrivel/tool.hpp"
#include "state/network.hpp"
#include "state/priming_timing.hpp"
#include "tools/capacity_measure.hpp"  // Table

namespace orvellan::tools::predict_sgd_time {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

// The estimators' timed priming run (train_model): each mini-batch is
// setup.batch_size rows drawn with replacement from the process-wide
// generator, "Prediction Epoch N" is logged as each epoch starts. The
// figures of every epoch go to on_epoch when given.
state::PrimingResult train_model(
    const state::PrimingRunSetup& setup, const Table& train, const Table& val,
    const std::function<void(const state::PrimingEpoch&)>& on_epoch = nullptr);

// The first and last layers' output widths of a network whose first and
// last layers are linear, and the first one's input width (ValueError
// naming `what` otherwise).
struct LinearEnds {
  std::int64_t inputs = 0;
  std::int64_t first_width = 0;
  std::int64_t outputs = 0;
};
LinearEnds linear_ends(const state::Network& network, const std::string& what);

}  // namespace orvellan::tools::predict_sgd_time
