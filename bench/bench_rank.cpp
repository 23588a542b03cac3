// Attribute-ranking benchmarks: the whole greedy search on 100k rows x 200
// attribute columns x 2 classes, on one thread and on every core, for whole
// number cells (energies built incrementally) and for real cells (energies
// summed afresh per candidate), and the search under the profiler's memory
// sampler against the same search without it. Each run checks that the
// result equals the one-thread result.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "core/random.hpp"
#include "tools/attribute_select.hpp"
#include "tools/capacity_measure.hpp"
#include "tools/memory_sampler.hpp"

namespace {

using orvellan::tools::Table;
namespace rank = orvellan::tools::attribute_select;

// Cells 0..9 (whole) or uniform reals rounded to 3 decimals; the class
// follows a noisy threshold on four of the columns, so the search takes
// several steps.
Table make_table(bool whole) {
  constexpr std::size_t kRows = 100000, kCols = 200;
  orvellan::core::LegacyRandomState rng(whole ? 1 : 2);
  Table t(kRows, kCols + 1);
  for (std::size_t r = 0; r < kRows; ++r) {
    double s = 0.0;
    for (std::size_t c = 0; c < kCols; ++c) {
      const double u = rng.random_sample();
      t(r, c) = whole ? std::floor(u * 10) : std::round(u * 1000) / 1000;
      if (c == 7 || c == 61 || c == 130 || c == 188) s += u;
    }
    t(r, kCols) = s + 0.6 * rng.random_sample() > 2.3 ? 1.0 : 0.0;
  }
  return t;
}

const Table& table(bool whole) {
  static const Table w = make_table(true);
  static const Table r = make_table(false);
  return whole ? w : r;
}

rank::RankSettings settings(const Table& t, unsigned threads) {
  rank::RankSettings s;
  for (std::size_t i = 0; i + 1 < t.cols(); ++i) s.column_names.push_back(static_cast<int64_t>(i));
  s.optimize_test_accuracy = rank::test_accuracy_flag(t.cols(), t.rows());
  s.threads = threads;
  return s;
}

std::string summary(const rank::RankResult& r) {
  std::string s;
  for (auto c : r.min_cap_col_idx_list) s += std::to_string(c) + " ";
  s += "| " + std::to_string(r.count) + " | " + std::to_string(r.accuracy_to_beat);
  for (double v : r.risk_progression) s += " " + std::to_string(v);
  return s;
}

const std::string& reference(bool whole) {
  static std::map<bool, std::string> done;
  auto it = done.find(whole);
  if (it == done.end())
    it = done.emplace(whole,
                      summary(rank::Attribute_rank(table(whole), 2, settings(table(whole), 1))))
             .first;
  return it->second;
}

void BM_Rank_100k_x_200(benchmark::State& state) {
  const bool whole = state.range(0) != 0;
  const auto threads = static_cast<unsigned>(state.range(1));
  const Table& t = table(whole);
  const std::string& want = reference(whole);
  std::string got;
  for (auto _ : state) {
    const rank::RankResult r = rank::Attribute_rank(t, 2, settings(t, threads));
    got = summary(r);
    benchmark::DoNotOptimize(r.count);
  }
  if (got != want) state.SkipWithError(("result differs from one thread: " + got).c_str());
  state.SetLabel(got);
}
BENCHMARK(BM_Rank_100k_x_200)
    ->ArgNames({"whole", "threads"})
    ->ArgsProduct({{1, 0}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// The profiler's memory sampler beside the search, on every core: each
// iteration runs the search without and with it (in alternating order) and
// the counter `ratio` is the sampled time over the plain time.
void BM_Rank_under_memory_sampler(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const Table& t = table(true);
  const std::string& want = reference(true);
  double plain_seconds = 0.0, sampled_seconds = 0.0;
  std::string plain, sampled;
  bool sampled_first = false;
  for (auto _ : state) {
    auto run_plain = [&] {
      const auto start = clock::now();
      plain = summary(rank::Attribute_rank(t, 2, settings(t, 0)));
      plain_seconds += std::chrono::duration<double>(clock::now() - start).count();
    };
    auto run_sampled = [&] {
      const auto start = clock::now();
      orvellan::tools::memory_usage(
          [&] { sampled = summary(rank::Attribute_rank(t, 2, settings(t, 0))); });
      sampled_seconds += std::chrono::duration<double>(clock::now() - start).count();
    };
    if (sampled_first) {
      run_sampled();
      run_plain();
    } else {
      run_plain();
      run_sampled();
    }
    sampled_first = !sampled_first;
  }
  if (plain != want || sampled != want)
    state.SkipWithError(("result differs: " + plain + " / " + sampled).c_str());
  state.counters["ratio"] = sampled_seconds / plain_seconds;
}
BENCHMARK(BM_Rank_under_memory_sampler)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();

}  // namespace
