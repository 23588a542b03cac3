// Throughput of the Python text forms on the hot paths: repr of doubles (the
// cleaned table writer), float() of cell texts (the cleaner's reader) and the
// format() / str.format() fields of the reports.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/pytext.hpp"

namespace {

using orvellan::core::append_py_repr;
using orvellan::core::parse_py_float;
using orvellan::core::py_format;
using orvellan::core::py_round;
using orvellan::core::py_str_format;
using orvellan::core::Value;

// Values like those of a numeric table: measurements with a few decimals,
// full-precision results, integers and the odd large or tiny value.
std::vector<double> table_values(std::size_t n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0:
        // Case 0 keeps two decimals in [0, 100): for example, unit 0.12345 gives int(1234.5) =
        // 1234, and 1234 / 100 = 12.34.
        out.push_back(static_cast<double>(static_cast<int>(unit(rng) * 10000)) / 100);
        break;
      case 1:
        out.push_back(unit(rng) * 1000);
        break;
      case 2:
        // Case 2 gives whole numbers from 0 to 99,999, stored as doubles.
        out.push_back(static_cast<double>(rng() % 100000));
        break;
      default:
        // Case 3 gives magnitudes below 5e-8, with both signs.
        out.push_back((unit(rng) - 0.5) * 1e-7);
        break;
    }
  }
  return out;
}

// The values are built and the buffer reserved outside the timed loop, so each iteration times
// only the repr calls on 65,536 doubles, appended one after another into one string.
void BM_AppendPyRepr(benchmark::State& state) {
  std::vector<double> values = table_values(1 << 16);
  std::string out;
  out.reserve(values.size() * 24);
  for (auto _ : state) {
    out.clear();
    for (double d : values) append_py_repr(out, d);
    // Keeping the text's data observed stops the compiler from dropping the appends whose result
    // is never read.
    benchmark::DoNotOptimize(out.data());
  }
  // Items are iterations × 65,536, so the reported rate is values per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_AppendPyRepr);

// Random 64-bit patterns read as doubles reach every exponent and full-length digit strings,
// unlike the table-like values.
void BM_AppendPyReprRandomBits(benchmark::State& state) {
  std::mt19937_64 rng(7);
  std::vector<double> values(1 << 16);
  for (auto& v : values) {
    do {
      v = std::bit_cast<double>(rng());
    } while (!std::isfinite(v));
  }
  std::string out;
  // This reserves 26 bytes a value, two more than the table case, since these reprs run longer.
  out.reserve(values.size() * 26);
  for (auto _ : state) {
    out.clear();
    for (double d : values) append_py_repr(out, d);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_AppendPyReprRandomBits);

void BM_ParsePyFloat(benchmark::State& state) {
  std::vector<double> values = table_values(1 << 16);
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  // The texts come from the repr writer before timing, so the parser reads exactly what the writer
  // emits; their total length feeds the bytes-per-second rate.
  for (double d : values) {
    std::string t;
    append_py_repr(t, d);
    bytes += t.size();
    texts.push_back(std::move(t));
  }
  for (auto _ : state) {
    double sum = 0;
    // The sum is kept and passed to DoNotOptimize so the parse results count as used.
    for (const auto& t : texts) sum += *parse_py_float(t);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParsePyFloat);

void BM_PyRound(benchmark::State& state) {
  std::vector<double> values = table_values(1 << 12);
  for (auto _ : state) {
    double sum = 0;
    for (double d : values) sum += py_round(d, 3);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_PyRound);

void BM_PyFormatPercent(benchmark::State& state) {
  std::vector<double> values = table_values(1 << 12);
  for (auto _ : state) {
    std::size_t total = 0;
    // ">8.2%" means right-aligned, at least 8 wide, times 100 with two decimals: 0.1234 gives "
    // 12.34%". Summing the sizes keeps each result used.
    for (double d : values) total += py_format(Value(d), ">8.2%").size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_PyFormatPercent);

// Report columns: signed measurements with a fixed number of decimals, rates
// in [0, 1) as percentages and counts.
void BM_PyFormatFixed(benchmark::State& state) {
  std::vector<double> values;
  // The values run from -100.0 up to 4095 × 0.731 - 100 = 2893.445, so both signs appear.
  for (int i = 0; i < 4096; ++i) values.push_back(i * 0.731 - 100.0);
  for (auto _ : state) {
    std::size_t total = 0;
    // ">10.3f" pads to width 10 with three decimals: -100.0 gives "  -100.000".
    for (double d : values) total += py_format(Value(d), ">10.3f").size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_PyFormatFixed);

void BM_PyFormatRate(benchmark::State& state) {
  std::vector<double> values;
  // Rates take 97 steps in [0, 1): i = 50 gives 0.51546…, which formats as "  51.55%".
  for (int i = 0; i < 4096; ++i) values.push_back((i % 97) / 97.0);
  for (auto _ : state) {
    std::size_t total = 0;
    for (double d : values) total += py_format(Value(d), ">8.2%").size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_PyFormatRate);

void BM_PyFormatInt(benchmark::State& state) {
  std::vector<Value> values;
  // Integers run from 0 to 4095 × 13 = 53,235; ">6d" turns 13 into "    13".
  for (int i = 0; i < 4096; ++i) values.emplace_back(static_cast<std::int64_t>(i) * 13);
  for (auto _ : state) {
    std::size_t total = 0;
    for (const Value& v : values) total += py_format(v, ">6d").size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_PyFormatInt);

void BM_PyStrFormatField(benchmark::State& state) {
  std::vector<std::vector<Value>> args;
  for (int i = 0; i < 1024; ++i) {
    std::string name = "row name number " + std::to_string(i);
    // Taking the first 10 characters gives "row name n" for every i, so each call pads the same
    // 10-character text to width 12.
    args.push_back({Value(name.substr(0, 10))});
  }
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& a : args) total += py_str_format("{:>12}", a).size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * args.size()));
}
BENCHMARK(BM_PyStrFormatField);

}  // namespace
