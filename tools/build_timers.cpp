#include "tools/build_timers.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <vector>

namespace orvellan::tools::build_timers {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double update_time(std::int64_t m, const Clock& clock) {
  const auto size = static_cast<std::size_t>(m);
  const double start = clock();
  std::vector<double> x = core::global_random_state().random_sample(size);
  for (int i = 0; i < kUpdateSteps; ++i) {
    std::vector<double> with_bias(size + 1);
    with_bias[0] = 1.0;
    std::copy(x.begin(), x.end(), with_bias.begin() + 1);
    detail::keep(with_bias.data());
    std::vector<double> next(size);
    for (std::size_t j = 0; j < size; ++j) next[j] = x[j] + 1.0;
    x = std::move(next);
    detail::keep(x.data());
  }
  const double end = clock();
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

Table sort(const Table& data) {
  std::vector<double> energy(data.rows());
  for (std::size_t r = 0; r < data.rows(); ++r)
    energy[r] = pairwise_sum(data.row(r), data.cols() == 0 ? 0 : data.cols() - 1);
  std::vector<std::size_t> order(data.rows());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&energy](std::size_t a, std::size_t b) {
    // NaN energies last, as numpy sorts them; a strict weak order either way.
    return std::isnan(energy[b]) ? !std::isnan(energy[a]) : energy[a] < energy[b];
  });
  return data.take_rows(order);
}

}  // namespace orvellan::tools::build_timers
