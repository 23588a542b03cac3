/*
 * Runs a fixed self-check of the capacity measurement, the network and energy-threshold builders,
 * attribute ranking, the train/validation split and the boosted-tree builder, and profiles the
 * ranking's time and memory over grids of table sizes. run seeds the global generator with 0 and
 * runs the checks in kChecks order; each check builds its table from that shared generator, times
 * its call and hands the result to a verdict that raises AssertionError on a mismatch.
 * program_status turns an escaping std::exception into an error line and status 1. The profiler
 * fills one time and one memory matrix per class count through a ProfilerEnvironment's hooks.
 */
#include "tools/unit_tests.hpp"

#ifdef ORV_HAVE_XGBOOST  // the self-check builds boosted trees

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <thread>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "log/logme.hpp"
#include "state/file_io.hpp"
#include "tools/autosizing_network.hpp"
#include "tools/measured_xgboost.hpp"
#include "tools/split_trainval.hpp"

namespace orvellan::tools::unit_tests {
namespace {

const log::Logger& logger() { return log::get_logger(""); }

// The label is directly followed by the elapsed seconds, now minus since, in Python's repr.
void log_runtime(std::string_view label, double since) {
  logger().info(std::string(label) + core::py_repr(core::epoch_seconds() - since));
}

// The attribute positions 0 .. m-1 of a table, class column excluded.
std::vector<std::int64_t> column_names_of(const Table& table) {
  // One position per column but the last; a three-column table gives {0, 1}.
  std::vector<std::int64_t> names(table.cols() - 1);
  std::iota(names.begin(), names.end(), 0);
  return names;
}

// Distinct class ids of the last column, read as integers.
std::int64_t class_count(const Table& table) {
  // Labels are truncated to integers before counting, so 1.9 and 1.0 are one class; fixed_table's
  // labels 1, 1, 0, 0, 2, 2 give 3.
  std::vector<std::int64_t> ids(table.rows());
  for (std::size_t r = 0; r < table.rows(); ++r) ids[r] = static_cast<std::int64_t>(table.label(r));
  std::sort(ids.begin(), ids.end());
  return std::unique(ids.begin(), ids.end()) - ids.begin();
}

// The ranking runs in its test-accuracy mode with the given class to optimize for, or -1 as the
// plain ranking uses.
attribute_select::RankResult rank(const Table& table, std::int64_t optimize_class) {
  attribute_select::RankSettings settings;
  settings.column_names = column_names_of(table);
  settings.optimize_test_accuracy = true;
  settings.optimize_class = optimize_class;
  return attribute_select::Attribute_rank(table, class_count(table), settings);
}

// A folder of its own (mode 0700) in the system temporary directory, removed
// with everything in it however the check ends.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "unit_tests.XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in pattern in place and creates the folder with mode 0700, so
    // path_ is taken from pattern only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) state::raise_os_error(errno, pattern);
    path_ = pattern;
  }
  ~PrivateFolder() {
    // The error_code overload keeps the destructor from throwing while a failed check is
    // unwinding.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copies are deleted so the folder is removed exactly once.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A new, uniquely named empty file in folder.
std::string named_temporary_file(const std::string& folder) {
  std::string pattern = folder + "/tmpXXXXXX";
  // mkstemp creates and opens the file under a fresh name; the descriptor is closed at once and
  // only the name is handed back.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) state::raise_os_error(errno, pattern);
  ::close(fd);
  return pattern;
}

// os.remove: the file system's error when the file is not there.
void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) state::raise_os_error(errno, path);
}

struct Check {
  const char* opening;
  void (*check)();
  const char* separator;
};

constexpr const char* kShortSeparator = "#########################";
constexpr const char* kLongSeparator = "#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*";

}  // namespace

// ---- Data ----

Table fixed_table() {
  // Six rows of two attributes and a class; the verdicts below are fixed to these values.
  return Table::from_rows({{1, 2, 1}, {1, 3, 1}, {2, 6, 0}, {5, 3, 0}, {4, 4, 2}, {9, 10, 2}});
}

Table uniform_table(core::LegacyRandomState& rng, std::size_t rows, std::size_t features,
                    std::int64_t low, std::int64_t high) {
  // All attributes are drawn row by row before any label, so this order decides every value the
  // seeded generator yields here and in later checks.
  Table t(rows, features + 1);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < features; ++c) t(r, c) = rng.random_sample();
  for (std::size_t r = 0; r < rows; ++r)
    t(r, features) = static_cast<double>(rng.randint(low, high));
  return t;
}

// Each row of the marked class gets twice its label in column; with marked 2 that value is 4.
void plant_class_marker(Table& table, std::size_t column, std::int64_t marked) {
  std::vector<std::size_t> positions;
  for (std::size_t r = 0; r < table.rows(); ++r)
    if (table.label(r) == static_cast<double>(marked)) {
      positions.push_back(r);
      positions.push_back(0);
    }
  for (std::size_t r : positions) table(r, column) = table.label(r) * 2;
}

// ---- Verdicts ----

void capacity_verdict(const CapacityMeasurement& result) {
  // Exact comparisons: one non-majority collision, two changes and an accuracy of exactly 5/6 as a
  // double, five of the six rows.
  if (!(result.non_majority_collisions == 1 && result.changes == 2 &&
        result.accuracy == 0.8333333333333334))
    throw core::AssertionError("Pre-training Measurements Incorrect!");
}

std::int64_t network_capacity(std::int64_t hidden_units, std::int64_t dimensions,
                              std::int64_t classes) {
  // Each hidden unit has d weights plus a bias and the output has h + 1 per class; 2 hidden units
  // on 100 dimensions with 3 classes give 2 * 101 + 3 * 3 = 211.
  return hidden_units * (dimensions + 1) + (hidden_units + 1) * classes;
}

void nn_build_verdict(std::int64_t network_mec, std::int64_t measured_mec) {
  // The grown network may use at most the capacity measured for the same table.
  if (!(network_mec <= measured_mec))
    throw core::AssertionError(
        "Nueral Network built on random data uses more capacity than the measured upper bound "
        "MEC needed for NNs!");
}

void cuts_verdict(const std::vector<EnergyCut>& cuts) {
  if (cuts.size() != 2)
    throw core::AssertionError("Decision Tree doesn't have the expected number of cuts");
  // The cuts are checked in this order; 6.0 lies midway between fixed_table's attribute sums 4 and
  // 8, and 13.5 between 8 and 19.
  if (!(cuts[0].energy == 13.5 && cuts[1].energy == 6.0))
    throw core::AssertionError("The threshold's locations in energy space are not as expected");
  if (!(cuts[0].label == 2 && cuts[1].label == 0))
    throw core::AssertionError("The labels for the energy bins are not as expected");
}

void rank_verdict(const std::vector<std::int64_t>& chosen, std::int64_t planted) {
  // The emptiness test comes first so front() is never read on an empty list; exactly the planted
  // column must be chosen.
  if (chosen.empty() || chosen.front() != planted || chosen.size() != 1)
    throw core::AssertionError("Attribute Ranking selected a column that is entirely random!");
}

void split_verdict(std::size_t train_rows, std::size_t val_rows) {
  // Zero rows in both give 0/0, a NaN, which fails the negated test below and raises.
  const double f = static_cast<double>(train_rows) / static_cast<double>(train_rows + val_rows);
  // The training share must lie within 0.01 of one half; 5050 of 10000 rows (0.505) passes, 5200
  // (0.52) fails.
  if (!(std::fabs(f - 0.5) <= 0.01))
    throw core::AssertionError(
        "Split trainval doesn't choose a 50/50 split for random data. Split chosen:" +
        core::py_repr(f));
}

// ---- The checks ----

void capacity_unit_tests() {
  const Table arr = fixed_table();
  const double since = core::epoch_seconds();
  const CapacityMeasurement result = multiclasscapreq_np_fast(arr, 3);
  log_runtime("Capacity Runtime:", since);
  capacity_verdict(result);
}

void nn_build_unit_tests() {
  core::LegacyRandomState& rng = core::global_random_state();
  // 100 rows of 100 integer attributes and a class column, drawn attributes first and labels
  // after.
  Table random_data(100, 101);
  for (std::size_t r = 0; r < 100; ++r)
    for (std::size_t c = 0; c < 100; ++c)
      random_data(r, c) = static_cast<double>(rng.randint(-1000, 1000));
  for (std::size_t r = 0; r < 100; ++r)
    random_data(r, 100) = static_cast<double>(rng.randint(0, 3));
  const CapacityMeasurement result = multiclasscapreq_np_fast(random_data, 3);
  const std::int64_t random_data_NN_MEC = result.capacity;
  autosizing::AutoSizingNNMulti random_NN(3, 100);
  // The measured capacity becomes the network's upper bound, and the verdict compares against the
  // same number.
  random_NN.Upper_Bound_MEC = static_cast<double>(random_data_NN_MEC);
  // The same table serves as training and validation data; the start time for the runtime log is
  // the second value training hands back.
  const double since = random_NN.progessive_train(random_data, random_data, false, false).second;
  const std::int64_t MEC_of_random_NN =
      network_capacity(static_cast<std::int64_t>(random_NN.input_layer_perceptrons.size()),
                       random_NN.input_dimensionality, random_NN.n_classes);
  log_runtime("NN Build Runtime:", since);
  nn_build_verdict(MEC_of_random_NN, random_data_NN_MEC);
}

void buildME_unit_tests() {
  const Table arr = fixed_table();
  const double since = core::epoch_seconds();
  const EnergyThresholds found = compute_thresholds(arr, 3);
  const std::vector<EnergyCut> thresholds = found.thresholds;
  log_runtime("DT Build Runtime:", since);
  cuts_verdict(thresholds);
}

void basicrank_unit_tests() {
  core::LegacyRandomState& rng = core::global_random_state();
  Table data_arr = uniform_table(rng, 100, 100, 0, 5);
  // Column 32 becomes twice the label, so it alone carries the class and the ranking should keep
  // only it.
  for (std::size_t r = 0; r < data_arr.rows(); ++r) data_arr(r, 32) = data_arr.label(r) * 2;
  const double since = core::epoch_seconds();
  const attribute_select::RankResult found = rank(data_arr, -1);
  log_runtime("Basic Rank Runtime:", since);
  rank_verdict(found.min_cap_col_idx_list, 32);
}

void Orank_unit_tests() {
  core::LegacyRandomState& rng = core::global_random_state();
  Table data_arr = uniform_table(rng, 100, 10, 0, 5);
  // Column 3 is marked for class 2 and the ranking is asked to optimize for class 2.
  plant_class_marker(data_arr, 3, 2);
  const double since = core::epoch_seconds();
  const attribute_select::RankResult found = rank(data_arr, 2);
  log_runtime("-O Rank Runtime:", since);
  rank_verdict(found.min_cap_col_idx_list, 3);
}

void split_trainval_unit_tests() {
  // 10000 rows with random labels, so no split should favour training over validation.
  const Table table = uniform_table(core::global_random_state(), 10000, 10, 0, 5);
  const double since = core::epoch_seconds();
  const split_trainval::SplitResult split =
      split_trainval::multicapacity_based_train_val_split(table, class_count(table));
  log_runtime("Split Train/Val Runtime:", since);
  split_verdict(split.train.rows(), split.val.rows());
}

void xgboost_unit_tests() {
  const Table table = uniform_table(core::global_random_state(), 100, 5, 0, 10);
  // A folder of its own: the builder loads and rewrites model.qdv beside the
  // model file, which in a shared folder could be anyone's.
  const PrivateFolder folder;
  // A named file already exists when the builder runs, in the private folder.
  const std::string model_file = named_temporary_file(folder.path());
  const double since = core::epoch_seconds();
  measured_xgboost::run_xgboost(table, table, model_file);
  log_runtime("XGBoost Runtime:", since);
  remove_file(model_file);
  // The builder leaves model.qdv beside the model file; a missing one makes remove_file raise and
  // fails the check.
  remove_file(state::join_path(state::directory_part(model_file), "model.qdv"));
}

void run() {
  log::load_logme();
  // Every check draws from this one generator in turn, so reordering checks or adding a draw
  // changes the data of every later check.
  core::global_random_state().seed(0);
  static constexpr Check kChecks[] = {
      {"Running Capacity Unit Tests...", capacity_unit_tests, kShortSeparator},
      {"Running Build NN Unit Tests...", nn_build_unit_tests, kShortSeparator},
      {"Running Build DT Unit Tests...", buildME_unit_tests, kLongSeparator},
      {"Running Rank Unit Tests...", basicrank_unit_tests, kLongSeparator},
      {"Running -O Rank Unit Tests...", Orank_unit_tests, kLongSeparator},
      {"Running Split Train/Val Unit Tests...", split_trainval_unit_tests, kLongSeparator},
      {"Running XGBoost Unit Tests...", xgboost_unit_tests, kLongSeparator},
  };
  // A failing check throws out of run, so later checks do not run and "Passed!!!" is logged only
  // after a check returns.
  for (const Check& c : kChecks) {
    logger().info(c.opening);
    c.check();
    logger().info("Passed!!!");
    logger().info(c.separator);
  }
}

int program_status(const std::function<void()>& body, std::ostream& err) {
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    // Standard output is flushed first so earlier output appears before the error line; only
    // std::exception is caught here.
    std::cout.flush();
    err << log::error_kind(std::current_exception()) << ": " << e.what() << std::endl;
    return 1;
  }
}

// ---- The ranking profiler ----

namespace {

// One time matrix and one memory matrix, and one pair of CSV files, per class count.
constexpr std::int64_t kClassCounts[] = {2, 5, 10};

using Matrix = std::vector<std::vector<std::string>>;

Matrix labelled_matrix(const std::vector<std::size_t>& rows, const std::vector<std::size_t>& cols) {
  // Every cell starts as "0.0" and stays so when its measurement fails; rows {100, 200} and cols
  // {10} give a header row "0.0,10_cols" above "100_rows,0.0" and "200_rows,0.0".
  Matrix m(rows.size() + 1, std::vector<std::string>(cols.size() + 1, "0.0"));
  for (std::size_t i = 0; i < rows.size(); ++i) m[i + 1][0] = std::to_string(rows[i]) + "_rows";
  for (std::size_t j = 0; j < cols.size(); ++j) m[0][j + 1] = std::to_string(cols[j]) + "_cols";
  return m;
}

// Cells are joined by commas with no quoting, one line per matrix row.
std::string matrix_text(const Matrix& m) {
  std::string text;
  for (const auto& row : m) {
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (j > 0) text += ',';
      text += row[j];
    }
    text += '\n';
  }
  return text;
}

// Frees what the allocator still holds from released blocks, so that memory
// of earlier cells does not count in the next one.
void full_collection_pass() { ::malloc_trim(0); }

// One cell; every failure inside it is the caller's to catch.
void measure_cell(std::size_t rows, std::size_t cols, std::int64_t classes,
                  const ProfilerEnvironment& env, std::string& time_cell, std::string& mem_cell) {
  // When the hook reports an amount, a cell estimated above it raises MemoryError before the table
  // is allocated; with no report the check is skipped.
  if (const auto available = env.memory_available()) {
    if (cell_bytes_estimate(rows, cols) > *available)
      throw core::MemoryError("the cell needs more memory than is available");
  }
  // Table and settings live on the heap so they can be released before the closing trim below.
  auto table =
      std::make_unique<Table>(uniform_table(core::global_random_state(), rows, cols, 0, classes));
  // The clock starts after the table is drawn, so the time covers the settings, the trim and the
  // sampled ranking.
  const double since = core::epoch_seconds();
  auto settings = std::make_unique<attribute_select::RankSettings>();
  settings->column_names = column_names_of(*table);
  settings->optimize_test_accuracy = true;
  settings->optimize_class = -1;
  // Trimming before sampling keeps freed memory of earlier cells out of this cell's reading.
  full_collection_pass();
  const std::vector<double> samples =
      memory_usage([&] { env.rank(*table, classes, *settings); }, env.resident);
  const double mean =
      std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  // Both cells are written only after the ranking returns, so a throw leaves them at "0.0".
  time_cell = core::py_repr(core::py_round(core::epoch_seconds() - since, 6));
  mem_cell = core::py_repr(core::py_round(mean, 2));
  // Releasing these before the trim lets the allocator give their pages back ahead of the next
  // cell.
  table.reset();
  settings.reset();
  full_collection_pass();
}

// Each unset hook gets the real one, so a caller may replace any of them alone.
ProfilerEnvironment with_defaults(ProfilerEnvironment env) {
  if (env.out == nullptr) env.out = &std::cout;
  if (!env.rank)
    env.rank = [](const Table& t, std::int64_t n, const attribute_select::RankSettings& s) {
      attribute_select::Attribute_rank(t, n, s);
    };
  if (!env.resident) env.resident = resident_mib;
  if (!env.memory_available) env.memory_available = available_memory_bytes;
  if (!env.write_file)
    env.write_file = [](const std::string& path, std::string_view text) {
      state::write_file_replacing(path, text);
    };
  return env;
}

}  // namespace

std::uint64_t cell_bytes_estimate(std::size_t rows, std::size_t columns) {
  constexpr std::uint64_t kDouble = sizeof(double);
  // 2 MiB; the copy is rounded up to whole pages of this size.
  constexpr std::uint64_t kHugePage = std::uint64_t{2} << 20;
  constexpr std::uint64_t kPrefixBound = kDouble << 25;  // the ranking's running sums
  constexpr std::uint64_t kSlack = std::uint64_t{64} << 20;
  const std::uint64_t r = rows, c = columns;
  // hardware_concurrency may report 0, which is counted as one thread.
  const std::uint64_t threads = std::max(1u, std::thread::hardware_concurrency());
  const std::uint64_t table = kDouble * r * (c + 1);
  // 100 rows by 10 columns give 8000 bytes, rounded up to 2097152.
  const std::uint64_t copy = (kDouble * r * c + kHugePage - 1) / kHugePage * kHugePage;
  const std::uint64_t labels = kDouble * r * 2;  // labels and row magnitudes
  // The running sums grow with the table but never past 8 << 25 bytes, 256 MiB.
  const std::uint64_t prefix = std::min(kDouble * r * c, kPrefixBound);
  // Per worker: the projection, its energies and the measurement's buffers.
  const std::uint64_t workers = threads * kDouble * r * 16;
  // For 100 rows, 10 columns and 8 threads: 8800 + 2097152 + 1600 + 8000 + 102400 + 67108864 =
  // 69326816 bytes.
  return table + copy + labels + prefix + workers + kSlack;
}

// Every hook takes its default.
void rank_mem_and_time_profiler(bool small) { rank_mem_and_time_profiler(small, {}); }

void rank_mem_and_time_profiler(bool small, const ProfilerEnvironment& environment) {
  const ProfilerEnvironment env = with_defaults(environment);
  std::ostream& out = *env.out;
  const std::vector<std::size_t> rows =
      small ? std::vector<std::size_t>{100, 200, 300}
            : std::vector<std::size_t>{100, 500, 1000, 5000, 10000, 20000, 50000, 100000, 250000};
  const std::vector<std::size_t> cols =
      small ? std::vector<std::size_t>{10, 100, 500}
            : std::vector<std::size_t>{10,    100,   1000,  10000,  20000,   30000,
                                       40000, 50000, 80000, 100000, 1000000, 2000000};
  std::vector<Matrix> times, memory;
  for (std::size_t k = 0; k < std::size(kClassCounts); ++k) {
    times.push_back(labelled_matrix(rows, cols));
    memory.push_back(labelled_matrix(rows, cols));
  }
  out << "Beginning Profiling..." << std::endl;
  // The sampler is read once before any cell; with no reading the whole run stops before any file
  // is written.
  if (!env.resident())
    throw core::OSError("no memory sampler: the resident set of the process cannot be read");

  // For example "time_profile_5_classes.csv" inside env.folder.
  auto file = [&](const char* kind, std::int64_t n) {
    return state::join_path(env.folder,
                            std::string(kind) + "_profile_" + std::to_string(n) + "_classes.csv");
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out << "Trying all datasets with " << rows[i] << " rows..." << std::endl;
    for (std::size_t j = 0; j < cols.size(); ++j) {
      for (std::size_t k = 0; k < std::size(kClassCounts); ++k) {
        const std::int64_t n = kClassCounts[k];
        try {
          measure_cell(rows[i], cols[j], n, env, times[k][i + 1][j + 1], memory[k][i + 1][j + 1]);
        } catch (...) {
          out << "Ranking crashed with " << n << " classes, and (rows, columns) of (" << rows[i]
              << ", " << cols[j] << ")" << std::endl;
        }
      }
      // All files are rewritten after each (rows, columns) pair, so results measured so far
      // survive a later stop of the run.
      for (std::size_t k = 0; k < std::size(kClassCounts); ++k) {
        env.write_file(file("time", kClassCounts[k]), matrix_text(times[k]));
        env.write_file(file("mem", kClassCounts[k]), matrix_text(memory[k]));
      }
    }
    out << "Done with all datasets with " << rows[i] << " rows!!!" << std::endl;
  }
  out << "Profiling Done!!!\n"
      << "Note:The x axis is number of columns and y axis is number of rows." << std::endl;
  // The final report repeats every matrix, times in seconds and memory in MiB as sampled.
  for (std::size_t k = 0; k < std::size(kClassCounts); ++k) {
    out << "N_classes: " << kClassCounts[k] << '\n'
        << "Times(seconds):\n"
        << matrix_text(times[k]) << "Memory Use(Mb):\n"
        << matrix_text(memory[k]) << std::string(25, '-') << std::endl;
  }
}

}  // namespace orvellan::tools::unit_tests

#endif  // ORV_HAVE_XGBOOST
