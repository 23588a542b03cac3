// The build-time estimator `predict_build_time`: how long the autosizing
// network builder would take here on a training and a validation table.
// It runs the builder's own preprocessing (on a throw-away state in a
// private folder), times a hidden and an output unit's steps with the build
// micro-benchmarks and extrapolates with the preprocessed tables' sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log/logging.hpp"
#include "quandrivel/tool.hpp"
#include "tools/capacity_measure.hpp"  // Table

namespace orvellan::tools::predict_build_time {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

// One network build extrapolated from the micro-benchmarks.
struct BuildExtrapolation {
  double hidden = 0.0;     // E_h: h hidden units, each trained over N x 1.1 steps
  double per_build = 0.0;  // E: E_h plus the output unit
};

// The extrapolation of the measured steps, evaluated left to right as the
// estimate is defined: n training rows (N = n ln n steps per unit), v
// validation rows, h hidden units.
double hidden_estimate(std::int64_t n, std::int64_t v, std::int64_t h, double forward_hidden,
                       double update_hidden, double shuffle);
double per_build_estimate(double hidden, std::int64_t n, std::int64_t v, double forward_output,
                          double update_output, double shuffle);
// (P + L) x 1.1 + num_seeds x E x 1.1.
double build_estimate(double preprocess_time, double load_time, std::int64_t num_seeds,
                      double per_build);

// Times the steps of a build on the preprocessed training table (its rows
// are left shuffled) with val_rows validation rows, h hidden units and
// n_classes classes, reseeding the process-wide generator before each
// group of benchmarks. With timing_log the benchmark lines are logged.
BuildExtrapolation extrapolate_build(Table& train, std::int64_t val_rows, std::int64_t h,
                                     std::int64_t n_classes,
                                     const log::Logger* timing_log = nullptr);

}  // namespace orvellan::tools::predict_build_time
