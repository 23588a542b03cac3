/*
 * Measures the mean seconds of one forward pass, one synthetic update step and one row shuffle.
 * Each is timed with the given clock over a fixed count of repetitions, and the total is divided
 * by that count. The random inputs come from the process-wide generator, so every call advances
 * it.
 */
#include "tools/build_timers.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "tools/thermal_units.hpp"  // MultiPerceptron

namespace orvellan::tools::build_timers {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double forward_pass_time(std::int64_t m, std::int64_t n_classes, const Clock& clock) {
  const autosizing::MultiPerceptron perceptron(n_classes, m);
  return time_forward_passes(perceptron, m, clock);
}

double update_time(std::int64_t m, const Clock& clock) {
  const auto size = static_cast<std::size_t>(m);
  const double start = clock();
  std::vector<double> x = core::global_random_state().random_sample(size);
  for (int i = 0; i < kUpdateSteps; ++i) {
    std::vector<double> with_bias(size + 1);
    with_bias[0] = 1.0;
    std::copy(x.begin(), x.end(), with_bias.begin() + 1);
    // keep() on each new vector stops the optimiser from dropping the copies; without it the loop
    // could time nothing.
    detail::keep(with_bias.data());
    std::vector<double> next(size);
    for (std::size_t j = 0; j < size; ++j) next[j] = x[j] + 1.0;
    x = std::move(next);
    detail::keep(x.data());
  }
  const double end = clock();
  // For example, 0.5 s over 10,000 steps gives 5e-5 s per step.
  return (end - start) / kUpdateSteps;
}

double shuffle_time(Table& table, const Clock& clock) {
  core::LegacyRandomState& rng = core::global_random_state();
  const double start = clock();
  for (int i = 0; i < kShuffles; ++i)
    rng.shuffle_rows(table.data().data(), table.rows(), table.cols());
  const double end = clock();
  return (end - start) / kShuffles;
}

}  // namespace orvellan::tools::build_timers
