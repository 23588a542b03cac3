// Capacity measurement benchmarks: the basic measurement (every optional
// measurement off) on 1M rows x 20 columns, and the data meter's stages on
// 100k x 20 with two classes.
#include <benchmark/benchmark.h>

#include <cmath>

#include "core/random.hpp"
#include "tools/capacity.hpp"
#include "tools/capacity_measure.hpp"

namespace {

using orvellan::tools::Table;

// Attributes uniform in [0, 1) rounded to two decimals (so energies repeat
// now and then), the label from a noisy threshold on the first attributes.
Table make_table(std::size_t rows, std::size_t feats, std::uint32_t seed) {
  orvellan::core::LegacyRandomState rng(seed);
  // The one extra column, at index feats, holds the label.
  Table t(rows, feats + 1);
  for (std::size_t r = 0; r < rows; ++r) {
    double s = 0.0;
    for (std::size_t c = 0; c < feats; ++c) {
      // Rounding to two decimals: 0.4567 becomes 45.67, then 46, then 0.46. Each attribute can
      // therefore take at most 101 values.
      t(r, c) = std::round(rng.random_sample() * 100.0) / 100.0;
      // s sums the first three attributes only.
      if (c < 3) s += t(r, c);
    }
    // The noise is in [0, 0.3). For example, s = 1.5 gives label 1 only when the noise exceeds
    // 0.15.
    t(r, feats) = (s + 0.3 * rng.random_sample() > 1.65) ? 1.0 : 0.0;
  }
  return t;
}

const Table& big_table() {
  // A function-local static, so the table is built once per process, on the first call. That call
  // comes before the timed loop, so generating the table never counts in a timing.
  static const Table t = make_table(1000000, 20, 1);
  return t;
}

const Table& meter_table() {
  static const Table t = make_table(100000, 20, 2);
  return t;
}

void BM_BasicMeasurement_1M_x_20(benchmark::State& state) {
  const Table& t = big_table();
  // Created outside the loop and passed through o.rng by pointer. Later iterations continue the
  // same random sequence rather than restarting it.
  orvellan::core::LegacyRandomState rng(0);
  orvellan::tools::MeasureOptions o;
  o.rng = &rng;
  for (auto _ : state) {
    auto m = orvellan::tools::multiclasscapreq_np_fast(t, 2, o);
    benchmark::DoNotOptimize(m.changes);
  }
  // One item per table row, so the reported rate reads as rows per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.rows()));
}
BENCHMARK(BM_BasicMeasurement_1M_x_20)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Stages of the data meter on 100k x 20.
void BM_Meter_SubsetMeasurements(benchmark::State& state) {
  const Table& t = meter_table();
  for (auto _ : state) {
    for (double share : {0.1, 0.2, 0.4, 0.5, 0.8}) {
      // A share of 0.2 of 100,000 gives 20,000 rows. pos lists rows 0 to 19,999, the leading rows,
      // not a random draw.
      const auto rows = static_cast<std::size_t>(share * static_cast<double>(t.rows()));
      std::vector<std::size_t> pos(rows);
      for (std::size_t i = 0; i < rows; ++i) pos[i] = i;
      benchmark::DoNotOptimize(
          orvellan::tools::multiclasscapreq_np_fast(t.take_rows(pos), 2).changes);
    }
  }
}
BENCHMARK(BM_Meter_SubsetMeasurements)->Unit(benchmark::kMillisecond);

void BM_Meter_Network(benchmark::State& state) {
  const Table& t = meter_table();
  // The cuts come from one measurement taken before the loop, so only the network measurement is
  // timed.
  const auto e = orvellan::tools::multiclasscapreq_np_fast(t, 2).expcuts;
  for (auto _ : state) {
    // Reseeded inside the loop, so every iteration sees the same draws.
    orvellan::core::LegacyRandomState rng(0);
    benchmark::DoNotOptimize(orvellan::tools::measure_SK_MLP(t, e, &rng).true_generalization);
  }
}
BENCHMARK(BM_Meter_Network)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Meter_ForestOnTable(benchmark::State& state) {
  const Table& t = meter_table();
  for (auto _ : state) {
    orvellan::core::LegacyRandomState rng(0);
    benchmark::DoNotOptimize(orvellan::tools::measure_for_RF(t, &rng).record.val_accuracy);
  }
}
BENCHMARK(BM_Meter_ForestOnTable)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Meter_ForestOnRandomData(benchmark::State& state) {
  const Table& t = meter_table();
  orvellan::core::LegacyRandomState rng(0);
  // The class shares of the measured table set the balance of the random data. That data is
  // generated once, before timing starts.
  const std::vector<double> shares = orvellan::tools::multiclasscapreq_np_fast(t, 2).classbalance;
  const Table noise = orvellan::tools::generate_random_data_of_same_classbalance(t, shares, &rng);
  for (auto _ : state) {
    // A fresh seed each iteration, as in the forest benchmark on the table.
    orvellan::core::LegacyRandomState r(0);
    benchmark::DoNotOptimize(orvellan::tools::measure_for_RF(noise, &r).record.val_accuracy);
  }
}
BENCHMARK(BM_Meter_ForestOnRandomData)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Meter_RiskWeighted(benchmark::State& state) {
  const Table& t = meter_table();
  for (auto _ : state) benchmark::DoNotOptimize(orvellan::tools::RWDT_measure(t, 2).changes);
}
BENCHMARK(BM_Meter_RiskWeighted)->Unit(benchmark::kMillisecond);

void BM_Meter_WholeProgression(benchmark::State& state) {
  const Table& t = meter_table();
  for (auto _ : state)
    benchmark::DoNotOptimize(orvellan::tools::capacity::multi_gen_prog_np(t, 2).whole().changes);
}
BENCHMARK(BM_Meter_WholeProgression)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
