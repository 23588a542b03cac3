// The CSV reader on a 1M-row x 21-column numeric table: reading alone, the
// cleaner's hot path (read, float() per cell, repr() per cell written back
// through CsvWriter), and a read + CsvWriter copy as the subsampler does. The table is
// generated once per process in a private temporary folder.
//
// The tools' table loader (capacity::load_table) on the rigor benchmark's
// 20,000 x 17 cleaned table and on the two 1M-row tables, alternating with
// a line-at-a-time reference loader (getline, a string per cell, the same
// float() per cell) in the same run. Counters: ref_ms (the reference's best
// time), ratio (ours / reference, best times); the two tables must be equal.
//
//   bench_csv
//   bench_csv --benchmark_filter=RoundTrip
//   bench_csv --benchmark_filter=LoadTable
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "tools/capacity.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kRows = 1000000;
constexpr int kColumns = 21;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "orv-bench-csv-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  return dir;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
  }
};

// Cells as measured tables hold them: decimals of a few digits, small and
// large integers, an occasional exponent form; the class id last.
void append_cell(std::string& line, std::mt19937_64& rng) {
  char text[64];
  const std::uint64_t kind = rng() % 10;
  const double u = static_cast<double>(rng() >> 11) / 9007199254740992.0;
  char* end = text;
  if (kind < 5) {
    end = std::to_chars(text, text + sizeof text, std::round(u * 1e6) / 1e4).ptr;
  } else if (kind < 7) {
    end = std::to_chars(text, text + sizeof text, static_cast<long long>(rng() % 100000)).ptr;
  } else if (kind < 9) {
    end = std::to_chars(text, text + sizeof text, (u - 0.5) * 1000.0).ptr;
  } else {
    end = std::to_chars(text, text + sizeof text, u * 1e-7, std::chars_format::scientific).ptr;
  }
  line.append(text, end);
}

// Writes kRows rows of kColumns - 1 cells from make_cell and a class id.
template <typename MakeCell>
std::string write_table(const std::string& name, MakeCell make_cell) {
  const std::string p = (work_dir() / name).string();
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create the table");
  std::mt19937_64 rng(7);
  std::string line;
  for (std::int64_t r = 0; r < kRows; ++r) {
    line.clear();
    for (int c = 0; c < kColumns - 1; ++c) {
      make_cell(line, rng);
      line += ',';
    }
    line += std::to_string(rng() % 5);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
  return p;
}

// The mixed table: about 10 bytes a cell.
const std::string& table_path() {
  static const std::string path = write_table("numeric.csv", append_cell);
  return path;
}

// Uniform doubles in [0, 1) at full precision, as the cleaned tables of
// random data hold them: about 19 bytes a cell.
const std::string& full_precision_path() {
  static const std::string path =
      write_table("full.csv", [](std::string& line, std::mt19937_64& rng) {
        char text[32];
        const double u = static_cast<double>(rng() >> 11) / 9007199254740992.0;
        line.append(text, std::to_chars(text, text + sizeof text, u).ptr);
      });
  return path;
}

std::int64_t table_bytes() { return static_cast<std::int64_t>(fs::file_size(table_path())); }

void BM_CsvRead(benchmark::State& state) {
  static Cleanup cleanup;
  const std::string& input = table_path();
  std::int64_t cells = 0;
  for (auto _ : state) {
    orvellan::core::CsvReader reader(input);
    std::vector<std::string_view> fields;
    while (reader.read_row(fields)) cells += static_cast<std::int64_t>(fields.size());
    benchmark::DoNotOptimize(cells);
  }
  state.SetBytesProcessed(state.iterations() * table_bytes());
}

// read_row into views, then float() and repr() of every cell
// (append_py_float_repr) written in place into CsvWriter's row (minimal
// quoting, "\n" line ends as the cleaned tables have them).
void round_trip(benchmark::State& state, const std::string& input) {
  static Cleanup cleanup;
  const std::string output = (work_dir() / "out.csv").string();
  for (auto _ : state) {
    // The output is written as a new file, as the cleaner writes it: the
    // previous round's file is removed outside the timing, so its pages
    // are not freed inside it.
    state.PauseTiming();
    std::error_code ec;
    fs::remove(output, ec);
    state.ResumeTiming();
    orvellan::core::CsvReader reader(input);
    orvellan::core::CsvWriter writer(output, "\n");
    std::vector<std::string_view> fields;
    std::int64_t bad = 0;
    while (reader.read_row(fields)) {
      for (const std::string_view field : fields) {
        writer.add_field_with([&](std::string& out) {
          if (!orvellan::core::append_py_float_repr(out, field)) ++bad;
        });
      }
      writer.end_row();
    }
    writer.close();
    if (bad != 0) state.SkipWithError("a cell did not parse");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(input)));
}

void BM_CsvRoundTrip(benchmark::State& state) { round_trip(state, table_path()); }
void BM_CsvRoundTripFullPrecision(benchmark::State& state) {
  round_trip(state, full_precision_path());
}

// The cells of the table's first 100,000 rows held in memory, for the
// conversion benchmarks below.
const std::vector<std::string>& sample_cells() {
  static const std::vector<std::string> cells = [] {
    std::vector<std::string> out;
    orvellan::core::CsvReader reader(table_path());
    std::vector<std::string> fields;
    for (int r = 0; r < 100000 && reader.read_row(fields); ++r) {
      out.insert(out.end(), fields.begin(), fields.end());
    }
    return out;
  }();
  return cells;
}

std::int64_t sample_bytes() {
  std::int64_t bytes = 0;
  for (const auto& cell : sample_cells()) bytes += static_cast<std::int64_t>(cell.size()) + 1;
  return bytes;
}

void set_cell_counters(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * sample_bytes());
  state.counters["cells_per_second"] = benchmark::Counter(
      static_cast<double>(sample_cells().size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

// float() and repr() of each cell without reading: the share of the round
// trip that is not the reader. Bytes are those of the cells' text.
void BM_CellConvert(benchmark::State& state) {
  static Cleanup cleanup;
  const auto& cells = sample_cells();
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    for (const auto& cell : cells) {
      orvellan::core::append_py_float_repr(buffer, cell);
      buffer.push_back(',');
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  set_cell_counters(state);
}

void BM_CellParse(benchmark::State& state) {
  static Cleanup cleanup;
  const auto& cells = sample_cells();
  for (auto _ : state) {
    double sum = 0;
    for (const auto& cell : cells) sum += orvellan::core::parse_py_float(cell).value_or(0.0);
    benchmark::DoNotOptimize(sum);
  }
  set_cell_counters(state);
}

void BM_CellRepr(benchmark::State& state) {
  static Cleanup cleanup;
  std::vector<double> values;
  for (const auto& cell : sample_cells()) {
    values.push_back(orvellan::core::parse_py_float(cell).value_or(0.0));
  }
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    for (double v : values) {
      orvellan::core::append_py_repr(buffer, v);
      buffer.push_back(',');
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  set_cell_counters(state);
}

// Rows copied through CsvWriter with "\r\n" line ends.
void BM_CsvCopy(benchmark::State& state) {
  static Cleanup cleanup;
  const std::string& input = table_path();
  const std::string output = (work_dir() / "copy.csv").string();
  for (auto _ : state) {
    orvellan::core::CsvReader reader(input);
    orvellan::core::CsvWriter writer(output);
    std::vector<std::string> fields;
    while (reader.read_row(fields)) writer.write_row(fields);
    writer.close();
  }
  state.SetBytesProcessed(state.iterations() * table_bytes());
}

// ---- the tools' table loader ----

// The line-at-a-time loader the tools used before: a string per line and per
// cell, the same float() and the same errors.
orvellan::tools::Table reference_load_table(std::istream& in) {
  const auto trim = [](std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t a = 0;
    std::size_t b = s.size();
    while (a < b && blank(s[a])) ++a;
    while (b > a && blank(s[b - 1])) --b;
    return std::string(s.substr(a, b - a));
  };
  std::vector<double> data;
  std::size_t cols = 0;
  std::size_t rows = 0;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    if (trim(line).empty()) continue;
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = line.find(',', start);
      const std::string field = trim(std::string_view(line).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      const std::optional<double> value = orvellan::core::parse_py_float(field);
      if (!value) throw orvellan::core::ValueError("could not convert string '" + field + "'");
      data.push_back(*value);
      ++count;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (rows == 0)
      cols = count;
    else if (count != cols)
      throw orvellan::core::ValueError("the number of columns changed");
    ++rows;
  }
  return orvellan::tools::Table(rows, cols, std::move(data));
}

// The rigor benchmark's cleaned table: 20,000 rows of 16 small whole
// numbers and a class id of 26, written as the splitter writes tables.
const std::string& search_table_path() {
  static const std::string path = [] {
    const std::string p = (work_dir() / "search.csv").string();
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create the table");
    std::mt19937_64 rng(11);
    std::string line;
    for (int r = 0; r < 20000; ++r) {
      line.clear();
      for (int c = 0; c < 16; ++c) {
        orvellan::core::append_py_repr(line, static_cast<double>(rng() % 10));
        line += ',';
      }
      orvellan::core::append_py_repr(line, static_cast<double>(rng() % 26));
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
    return p;
  }();
  return path;
}

double seconds_of(const auto& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration loads the file with the reference and with the tools'
// loader, one after the other, so a busy machine weighs on both alike.
void load_table_against_reference(benchmark::State& state, const std::string& input) {
  static Cleanup cleanup;
  double ours = 1e300;
  double reference = 1e300;
  orvellan::tools::Table expected;
  orvellan::tools::Table got;
  for (auto _ : state) {
    reference = std::min(reference, seconds_of([&] {
                           std::ifstream in(input, std::ios::binary);
                           expected = reference_load_table(in);
                         }));
    const double took =
        seconds_of([&] { got = orvellan::tools::capacity::read_table_file_any(input); });
    ours = std::min(ours, took);
    state.SetIterationTime(took);
  }
  if (!(got == expected)) state.SkipWithError("the loaders' tables differ");
  state.counters["ref_ms"] = reference * 1000;
  state.counters["ratio"] = ours / reference;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(input)));
}

void BM_LoadTable_Search(benchmark::State& state) {
  load_table_against_reference(state, search_table_path());
}
void BM_LoadTable_1M_Mixed(benchmark::State& state) {
  load_table_against_reference(state, table_path());
}
void BM_LoadTable_1M_FullPrecision(benchmark::State& state) {
  load_table_against_reference(state, full_precision_path());
}

}  // namespace

BENCHMARK(BM_LoadTable_Search)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_LoadTable_1M_Mixed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_LoadTable_1M_FullPrecision)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_CsvRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CsvRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CsvRoundTripFullPrecision)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CellConvert)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CellParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CellRepr)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CsvCopy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
