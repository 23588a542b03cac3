// The forest measurement on large tables: 20 integer attributes 0-49 with
// the label (c0 + c1 > 50), and a random table of the same class balance,
// at 200,000 rows, 600,000 (the boosted-tree builder's training part of a
// million-row compile) and 1,000,000 (the data meter's whole table). Run a
// build of the previous forest with the same filter for a before/after.
#include <benchmark/benchmark.h>

#include <map>

#include "core/random.hpp"
#include "tools/capacity_measure.hpp"

namespace {

using orvellan::tools::Table;

Table sum_table(std::size_t rows) {
  constexpr std::size_t kAttributes = 20;
  orvellan::core::LegacyRandomState rng(0);
  Table t(rows, kAttributes + 1);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < kAttributes; ++c) t(r, c) = static_cast<double>(rng.randint(0, 50));
    t(r, kAttributes) = t(r, 0) + t(r, 1) > 50.0 ? 1.0 : 0.0;
  }
  return t;
}

// The table of `rows`, or with `noise` the random table of its class balance.
const Table& table_of(std::size_t rows, bool noise) {
  static std::map<std::pair<std::size_t, bool>, Table> made;
  auto found = made.find({rows, noise});
  if (found != made.end()) return found->second;
  Table t = sum_table(rows);
  if (noise) {
    double ones = 0.0;
    for (std::size_t r = 0; r < rows; ++r) ones += t.label(r);
    const double share = ones / static_cast<double>(rows);
    const std::vector<double> shares{1.0 - share, share};
    orvellan::core::LegacyRandomState rng(0);
    t = orvellan::tools::generate_random_data_of_same_classbalance(t, shares, &rng);
  }
  return made.emplace(std::pair{rows, noise}, std::move(t)).first->second;
}

void BM_Forest(benchmark::State& state) {
  const Table& t = table_of(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    orvellan::core::LegacyRandomState rng(0);
    benchmark::DoNotOptimize(orvellan::tools::measure_for_RF(t, &rng).record.val_accuracy);
  }
}
BENCHMARK(BM_Forest)
    ->ArgNames({"rows", "noise"})
    ->ArgsProduct({{200000, 600000, 1000000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
