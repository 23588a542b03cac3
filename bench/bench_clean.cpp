// The streaming cleaner on large tables: a numeric table of 1M rows x 21
// columns (about 60 MB), the same table with every other column text, and
// with half its cells text drawn at random (the worst case for the branch
// between the two conversions), and a numeric table five times larger to
// show that peak memory does not grow with the input (peak_rss_MB against
// rss_before_MB). Tables are generated once per process in a private
// temporary folder, removed at exit.
//
//   bench_clean                          all benchmarks
//   bench_clean --benchmark_filter=Numeric1M
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "quandrivel/cleaning.hpp"

namespace {

namespace fs = std::filesystem;

struct WorkDir {
  fs::path path;
  WorkDir() {
    std::string pattern = (fs::temp_directory_path() / "orv-bench-clean-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& work_dir() {
  static const WorkDir dir;
  return dir.path;
}

enum class Text { None, HalfTheColumns, HalfTheCellsAtRandom };

// rows x (20 attributes + label): numbers 0..99, and words in every other
// column (as typed columns hold them) or in half the cells drawn at random.
std::string make_table(std::int64_t rows, Text text) {
  static std::map<std::pair<std::int64_t, Text>, std::string> made;
  const auto key = std::make_pair(rows, text);
  if (auto it = made.find(key); it != made.end()) return it->second;
  const std::string path = (work_dir() / ("t" + std::to_string(rows) + "_" +
                                          std::to_string(static_cast<int>(text)) + ".csv"))
                               .string();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  std::mt19937_64 rng(42);
  static const char* kWords[] = {"red", "green", "blue", "cyan", "low", "high", "north", "south"};
  std::string line;
  for (int c = 0; c < 20; ++c) line += "a" + std::to_string(c) + ",";
  line += "label\n";
  std::fputs(line.c_str(), f);
  for (std::int64_t r = 0; r < rows; ++r) {
    line.clear();
    for (int c = 0; c < 20; ++c) {
      const bool word = text == Text::HalfTheColumns         ? c % 2 == 0
                        : text == Text::HalfTheCellsAtRandom ? (rng() & 1) != 0
                                                             : false;
      if (word) {
        line += kWords[rng() % 8];
      } else {
        line += std::to_string(rng() % 100);
      }
      line += ',';
    }
    line += (rng() & 1) ? "1\n" : "0\n";
    std::fputs(line.c_str(), f);
  }
  std::fclose(f);
  made[key] = path;
  return path;
}

long peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

void run_clean(benchmark::State& state, std::int64_t rows, Text text) {
  const std::string input = make_table(rows, text);
  const std::string output = (work_dir() / "out.csv").string();
  const auto bytes = static_cast<std::int64_t>(fs::file_size(input));
  const long rss_before = peak_rss_mb();
  for (auto _ : state) {
    const auto result = orvellan::quandrivel::clean(input, output);
    benchmark::DoNotOptimize(result.n_instances);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["input_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_mb());
  state.counters["rss_before_MB"] = static_cast<double>(rss_before);
}

void BM_CleanNumeric1M(benchmark::State& state) { run_clean(state, 1000000, Text::None); }
void BM_CleanHalfTextColumns1M(benchmark::State& state) {
  run_clean(state, 1000000, Text::HalfTheColumns);
}
void BM_CleanHalfTextCells1M(benchmark::State& state) {
  run_clean(state, 1000000, Text::HalfTheCellsAtRandom);
}
void BM_CleanNumeric5M(benchmark::State& state) { run_clean(state, 5000000, Text::None); }

}  // namespace

BENCHMARK(BM_CleanNumeric1M)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CleanHalfTextColumns1M)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CleanHalfTextCells1M)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CleanNumeric5M)->Unit(benchmark::kMillisecond)->Iterations(2);
