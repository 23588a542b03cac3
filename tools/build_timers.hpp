// The network build's micro-benchmarks: the mean seconds of one step of a
// thermal-perceptron build on this machine (a forward pass, a synthetic
// update step, a shuffle of the table), for the estimators to multiply by
// step counts. Every timed loop keeps what it computes alive, so the
// compiler cannot drop the repetitions; the random draws come from the
// process-wide generator, advanced as the build would advance it.
#pragma once

#include <cstdint>
#include <functional>

#include "core/random.hpp"
#include "tools/capacity_measure.hpp"  // Table

namespace orvellan::tools::build_timers {

// Seconds of a clock that never goes back (steady_clock).
double monotonic_seconds();
// The clock the timers read; tests give one of their own.
using Clock = std::function<double()>;

inline constexpr int kForwardPasses = 10'000;
inline constexpr int kUpdateSteps = 10'000;
inline constexpr int kShuffles = 10;

// Mean seconds of one forward pass of the builder's MultiPerceptron with m
// inputs and n_classes classes; its construction is not timed, the draw of
// the input vector (m uniforms) is.
double forward_pass_time(std::int64_t m, std::int64_t n_classes,
                         const Clock& clock = monotonic_seconds);

// The timed loop of forward_pass_time over any perceptron with
// forward(const std::vector<double>&) -> index.
template <typename Perceptron>
double time_forward_passes(const Perceptron& perceptron, std::int64_t m, const Clock& clock);

// Mean seconds of one synthetic update step of a unit with m inputs: the
// input with its bias 1 in front, then the input increased by 1, each a new
// vector (only the latest is kept). The draw of the m uniforms is timed.
double update_time(std::int64_t m, const Clock& clock = monotonic_seconds);

// Mean seconds of one shuffle of the table's rows (10 shuffles, left in
// place: the caller's table ends in the tenth shuffle's order).
double shuffle_time(Table& table, const Clock& clock = monotonic_seconds);

namespace detail {
// Keeps a value the optimiser would otherwise prove unused.
inline void keep(const void* p) { asm volatile("" : : "g"(p) : "memory"); }
}  // namespace detail

template <typename Perceptron>
double time_forward_passes(const Perceptron& perceptron, std::int64_t m, const Clock& clock) {
  const double start = clock();
  const std::vector<double> x =
      core::global_random_state().random_sample(static_cast<std::size_t>(m));
  std::int64_t sink = 0;
  for (int i = 0; i < kForwardPasses; ++i) {
    sink += static_cast<std::int64_t>(perceptron.forward(x));
    detail::keep(&sink);
  }
  const double end = clock();
  return (end - start) / kForwardPasses;
}

}  // namespace orvellan::tools::build_timers
