// The ranking profiler on the small grid (files, their order, the summary,
// a failing ranking and a cell refused by the memory guard), without a
// sampler, and the memory sampler itself: its readings around the call,
// its errors, and the cell estimate against the measured peak.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/random.hpp"
#include "state/file_io.hpp"
#include "tools/test_predictor_support.hpp"  // TempDir, read_file
#include "tools/unit_tests.hpp"

#ifdef ORV_HAVE_XGBOOST  // the profiler lives beside the self-check

namespace orvellan::tools::unit_tests {
namespace {

namespace fs = std::filesystem;
using predictor_testing::read_file;
using predictor_testing::TempDir;

// Splits on every occurrence of `at` with getline, so a trailing separator adds no empty last
// part: "h\nr1\nr2\nr3\n" gives four parts and empty text gives none.
std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, at)) parts.push_back(part);
  return parts;
}

// The rank hook checks the settings the profiler passes and throws for exactly one cell, 5 classes
// on 200 rows by 101 columns (100 attributes plus the class column). The memory hook reports one
// byte less than the 300 by 500 estimate, so only that largest cell is refused, once for each
// class count.
TEST(Profiler, SmallGridWithACrashAndARefusedCell) {
  TempDir dir;
  std::ostringstream out;
  std::vector<std::string> writes;
  ProfilerEnvironment env;
  env.out = &out;
  env.folder = dir.path;
  env.rank = [](const Table& t, std::int64_t n, const attribute_select::RankSettings& s) {
    EXPECT_TRUE(s.optimize_test_accuracy);
    EXPECT_EQ(s.optimize_class, -1);
    EXPECT_EQ(s.column_names.size() + 1, t.cols());
    // 101 columns is 100 attributes plus the class column, which is why the expected message names
    // (200, 100).
    if (n == 5 && t.rows() == 200 && t.cols() == 101) throw core::ValueError("injected");
    attribute_select::Attribute_rank(t, n, s);
  };
  // Room for every cell but the largest.
  env.memory_available = [] { return std::optional(cell_bytes_estimate(300, 500) - 1); };
  // Keeps each written file's base name in order so the write sequence can be checked, while still
  // writing the file for real through the replacing write.
  env.write_file = [&](const std::string& path, std::string_view text) {
    writes.push_back(fs::path(path).filename().string());
    state::write_file_replacing(path, text);
  };
  rank_mem_and_time_profiler(true, env);

  const std::vector<std::string> names = {
      "time_profile_2_classes.csv", "mem_profile_2_classes.csv",   "time_profile_5_classes.csv",
      "mem_profile_5_classes.csv",  "time_profile_10_classes.csv", "mem_profile_10_classes.csv"};
  // The six files are written nine times over, one round for each cell of the 3 by 3 grid. The
  // modulo check requires the same time-then-memory order, by class count, in every round.
  ASSERT_EQ(writes.size(), 9 * names.size());
  for (std::size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i], names[i % names.size()]);

  // Built from the files as read back, because the console output must end with exactly this block
  // for each class count.
  std::string summary;
  for (std::size_t k = 0; k < 3; ++k) {
    // k picks class counts 2, 5 and 10; names[2k] is that count's time file and names[2k+1] its
    // memory file.
    const std::int64_t n = std::vector<std::int64_t>{2, 5, 10}[k];
    const std::string time_text = read_file(dir.file(names[2 * k]));
    const std::string mem_text = read_file(dir.file(names[2 * k + 1]));
    summary += "N_classes: " + std::to_string(n) + "\nTimes(seconds):\n" + time_text +
               "Memory Use(Mb):\n" + mem_text + std::string(25, '-') + "\n";
    for (const std::string* text : {&time_text, &mem_text}) {
      const std::vector<std::string> lines = split(*text, '\n');
      // One header line plus rows 100, 200 and 300; split drops the empty part after the final
      // line break.
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0], "0.0,10_cols,100_cols,500_cols");
      for (std::size_t i = 1; i <= 3; ++i) {
        const std::vector<std::string> cells = split(lines[i], ',');
        ASSERT_EQ(cells.size(), 4u);
        EXPECT_EQ(cells[0], std::to_string(100 * i) + "_rows");
        for (std::size_t j = 1; j <= 3; ++j) {
          // Crashed only for n = 5 at 200 rows by 100 columns, which matches the injected throw.
          // Refused for every n at 300 rows by 500 columns. Both kinds of cell are written as
          // "0.0".
          const bool crashed = n == 5 && i == 2 && j == 2;
          const bool refused = i == 3 && j == 3;
          if (crashed || refused) {
            EXPECT_EQ(cells[j], "0.0") << n << " " << i << " " << j;
          } else {
            // A measured cell: a positive number in the shortest form.
            EXPECT_GT(std::stod(cells[j]), 0.0) << n << " " << i << " " << j;
            // The text must equal the Python repr of its own value, so "0.5" passes and "0.500000"
            // fails.
            EXPECT_EQ(core::py_repr(std::stod(cells[j])), cells[j]);
          }
        }
      }
    }
  }
  // Crash lines sit between the "Trying" and "Done" lines of their row count. A refused cell is
  // reported with the same crash wording as a thrown one.
  std::string expected = "Beginning Profiling...\n";
  for (int rows : {100, 200, 300}) {
    expected += "Trying all datasets with " + std::to_string(rows) + " rows...\n";
    if (rows == 200)
      expected += "Ranking crashed with 5 classes, and (rows, columns) of (200, 100)\n";
    if (rows == 300)
      for (int n : {2, 5, 10})
        expected += "Ranking crashed with " + std::to_string(n) +
                    " classes, and (rows, columns) of (300, 500)\n";
    expected += "Done with all datasets with " + std::to_string(rows) + " rows!!!\n";
  }
  expected +=
      "Profiling Done!!!\nNote:The x axis is number of columns and y axis is number of "
      "rows.\n" +
      summary;
  EXPECT_EQ(out.str(), expected);
}

// A resident reader that returns nothing makes the profiler throw OSError after its first line,
// before any cell is ranked or any file is written.
TEST(Profiler, WithoutASamplerStopsAfterItsFirstLine) {
  TempDir dir;
  std::ostringstream out;
  ProfilerEnvironment env;
  env.out = &out;
  env.folder = dir.path;
  env.resident = [] { return std::optional<double>(); };
  env.rank = [](const Table&, std::int64_t, const attribute_select::RankSettings&) {
    ADD_FAILURE() << "no cell may run";
  };
  EXPECT_THROW(rank_mem_and_time_profiler(true, env), core::OSError);
  EXPECT_EQ(out.str(), "Beginning Profiling...\n");
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(MemorySampler, ReadsBeforeDuringAndAfterTheCall) {
  // Each reading notes where the call stood; the sampler's thread may read
  // at any moment, so only the first and the last reading have a fixed place.
  std::atomic<int> readings{0};
  std::atomic<bool> started{false}, finished{false};
  std::atomic<bool> first_before_call{false}, last_after_call{false};
  // Counts the readings and returns the count as the sample, so each sample's value shows its
  // position in the sequence.
  const ResidentReader count = [&] {
    const int reading = ++readings;
    if (reading == 1) first_before_call = !started.load();
    // Overwritten on every reading, so once memory_usage returns it tells whether the last reading
    // came after the call finished.
    last_after_call = finished.load();
    return std::optional<double>(reading);
  };
  const std::vector<double> samples = memory_usage(
      [&] {
        started = true;
        // Wait for two readings of the sampler's thread (bounded, not timed).
        for (int i = 0; i < 10000 && readings.load() < 3; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The loop leaves once readings reach 3: the one before the call plus two from the
        // sampler's thread. With the reading after the call, that makes at least four.
        finished = true;
      },
      count, std::chrono::milliseconds(1));
  EXPECT_TRUE(first_before_call);
  EXPECT_TRUE(last_after_call);
  ASSERT_GE(samples.size(), 4u);
  // Samples 1, 2, 3 and so on in order, so the sampler keeps every reading, drops none and
  // reorders none.
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i], i + 1.0);
  EXPECT_EQ(samples.back(), readings.load());
}

TEST(MemorySampler, TheCallsErrorComesBackAndAFailedReadingIsAnOSError) {
  EXPECT_THROW(memory_usage([] { throw core::ValueError("ranking failed"); }), core::ValueError);
  int calls = 0;
  // The first reading succeeds and every later one fails, so the failure shows up only after the
  // call has run.
  const ResidentReader fails_later = [&]() -> std::optional<double> {
    return ++calls == 1 ? std::optional(1.0) : std::nullopt;
  };
  bool ran = false;
  EXPECT_THROW(memory_usage([&] { ran = true; }, fails_later), core::OSError);
  EXPECT_TRUE(ran);
}

TEST(MemorySampler, ResidentSetFollowsTouchedMemory) {
  const std::optional<double> before = resident_mib();
  ASSERT_TRUE(before);
  // 128 MiB filled with 1 so every page is touched; the 120 MiB threshold leaves room for noise.
  std::vector<char> block(std::size_t{128} << 20, 1);
  const std::optional<double> after = resident_mib();
  ASSERT_TRUE(after);
  EXPECT_GE(*after - *before, 120.0);
  // Reading the block keeps it alive until after the second measurement.
  EXPECT_EQ(block[block.size() / 2], 1);
  const std::optional<std::uint64_t> available = available_memory_bytes();
  ASSERT_TRUE(available);
  EXPECT_GT(*available, 0u);
}

// VmHWM of procfs status in MiB, reset beforehand through clear_refs.
double peak_mib() {
  // VmHWM is given in kB. For example, "VmHWM:   204800 kB" parses as 204800 (stod skips the
  // spaces and stops at " kB"), and 204800 / 1024 gives 200 MiB.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  ADD_FAILURE() << "no VmHWM";
  return 0.0;
}

TEST(MemoryGuard, EstimateCoversACellsPeak) {
  // One tall shape and one wide shape, so the estimate is checked along both rows and columns.
  for (const auto& [rows, cols] :
       std::vector<std::pair<std::size_t, std::size_t>>{{20000, 300}, {200, 20000}}) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts at the resident set
    // Taken right after the reset, so peak minus baseline counts only the ranking block below.
    const double baseline = *resident_mib();
    {
      // The table lives in an inner scope, so its memory is released before the peak is read.
      core::LegacyRandomState rng(0);
      const Table t = uniform_table(rng, rows, cols, 0, 2);
      attribute_select::RankSettings s;
      for (std::size_t c = 0; c < cols; ++c) s.column_names.push_back(static_cast<std::int64_t>(c));
      s.optimize_test_accuracy = true;
      attribute_select::Attribute_rank(t, 2, s);
    }
    // Lower bound: 8 bytes per value of rows × (cols + 1). For 20000 × 301 that is about 45.9 MiB,
    // and 90% of it is about 41.3 MiB.
    const double peak = peak_mib() - baseline;
    const double estimate = static_cast<double>(cell_bytes_estimate(rows, cols)) / 1048576.0;
    // A reading that does not even show the table measured nothing.
    EXPECT_GT(peak, 8.0 * rows * (cols + 1) / 1048576.0 * 0.9) << rows << " x " << cols;
    // The estimate must be at least the measured peak, so that the memory guard refuses a cell
    // before the cell could exceed it.
    EXPECT_LE(peak, estimate) << rows << " x " << cols;
  }
}

}  // namespace
}  // namespace orvellan::tools::unit_tests

#endif  // ORV_HAVE_XGBOOST
