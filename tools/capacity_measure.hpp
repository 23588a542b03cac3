// The capacity measurement: how much a labelled numeric table asks of a
// learner. Rows are projected onto the sum of their attributes (the energy),
// sorted by energy and walked group by group in descending order; class
// changes and collisions along the groups give the decision points, the
// memory-equivalent capacity (MEC) of a threshold learner and a network, and
// the generalization and overfit-risk figures. On request the measured
// variants are added: an extra-trees forest on the table and on random data
// of the same class balance, a fitted one-hidden-layer network and the
// risk-weighted projection.
//
// The result is a fixed 38-slot record read by position. CapacityMeasurement
// holds it with typed fields; slot(i) and to_value() give the positional
// form, from_value() reads it back with every kind unchanged (the splitter
// keeps it in the experiment state as train_capacity_result).
//
// Reentrancy: the measurement reads its table and never writes it (labels
// are renumbered in a local copy; remap_labels / clean_labels do it on the
// caller's table when that is wanted). Its only shared state is the random
// generator it reseeds: the process-wide one unless MeasureOptions::rng
// names another, so callers measuring in parallel give each thread its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/random.hpp"
#include "core/value.hpp"

namespace orvellan::tools {

// A two-dimensional table of doubles in row-major order: rows × cols, the
// class label in the last column, attributes in all the others.
class Table {
 public:
  Table() = default;
  Table(std::size_t rows, std::size_t cols, double fill = 0.0)
      : rows_(rows), cols_(cols), data_(rows * cols, fill) {}
  Table(std::size_t rows, std::size_t cols, std::vector<double> data);
  static Table from_rows(const std::vector<std::vector<double>>& rows);  // ValueError when ragged
  std::vector<std::vector<double>> to_rows() const;

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  double& operator()(std::size_t r, std::size_t c) { return data_[r * cols_ + c]; }
  double operator()(std::size_t r, std::size_t c) const { return data_[r * cols_ + c]; }
  double* row(std::size_t r) { return data_.data() + r * cols_; }
  const double* row(std::size_t r) const { return data_.data() + r * cols_; }
  double label(std::size_t r) const { return data_[r * cols_ + cols_ - 1]; }
  std::vector<double>& data() { return data_; }
  const std::vector<double>& data() const { return data_; }
  // The rows at the given positions, in that order (a copy).
  Table take_rows(std::span<const std::size_t> positions) const;
  bool operator==(const Table& other) const = default;

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<double> data_;
};

// Rows of a table handed to a learner in place: the first `attributes`
// columns of the rows at `positions`, in that order, or of every row when
// `positions` is null.
struct TableRows {
  const Table* table = nullptr;
  const std::vector<std::size_t>* positions = nullptr;
  std::size_t attributes = 0;

  // Every row and column of a table.
  static TableRows all(const Table& table) { return {&table, nullptr, table.cols()}; }

  std::size_t rows() const { return positions != nullptr ? positions->size() : table->rows(); }
  const double* row(std::size_t i) const {
    return table->row(positions != nullptr ? (*positions)[i] : i);
  }
};

// A forest or network run record (slots 35 and 36). The forest's carries
// features_importance, the network's does not.
struct RunRecord {
  double true_generalization = 0.0;
  std::int64_t train_n_correct = 0;
  std::int64_t val_n_correct = 0;
  double train_accuracy = 0.0;
  double val_accuracy = 0.0;
  std::optional<std::vector<double>> features_importance;

  // {"true_generalization", "train_n_correct", "val_n_correct",
  //  "train_accuracy", "val_accuracy"[, "features_importance"]} in this order.
  core::Value to_value() const;
  static RunRecord from_value(const core::Value& v);  // ValueError on a wrong shape
  bool operator==(const RunRecord&) const = default;
};

// The kind each slot holds.
enum class SlotKind {
  Int,          // integer
  Real,         // double
  RealVector,   // C doubles
  IntVector,    // C integers
  Bool,         // slot 14, always false
  None,         // slot 18, always null
  IntOrReal,    // measured value (int or real) or the integer -1
  RunRecordOr,  // a run record or the integer -1
};
SlotKind slot_kind(std::size_t slot);

// The capacity measurement record, one field per slot (numbers in brackets).
struct CapacityMeasurement {
  static constexpr std::size_t kSlots = 38;

  std::int64_t numfeats = 0;                    // [0] F
  std::int64_t numpoints = 0;                   // [1] N
  std::vector<double> classbalance;             // [2] p_c
  std::int64_t changes = 0;                     // [3] D, decision points
  double risk_clustering = 0.0;                 // [4] decision-tree overfit risk, percent
  std::int64_t numclasses = 0;                  // [5] C as passed
  std::int64_t capacity = 0;                    // [6] ceiling of the network capacity P
  double G_clustering = 0.0;                    // [7] decision-tree generalization
  double bestguess = 0.0;                       // [8] percent
  double G_best_NN = 0.0;                       // [9]
  double chancetoguess = 0.0;                   // [10]
  std::vector<std::int64_t> num_of_each_class;  // [11] n_c
  double risk_NN = 0.0;                         // [12] percent, at most 100
  double collisions = 0.0;                      // [13] rows in mixed groups
  // [14] always false
  double non_majority_collisions = 0.0;  // [15] Q
  double accuracy = 0.0;                 // [16] (N - Q) / N
  double ncorrect = 0.0;                 // [17] N - Q
  // [18] always null
  std::vector<double> TPR_per_class;           // [19]
  std::vector<double> num_corrects_per_class;  // [20]
  double H = 0.0;                              // [21] label entropy, bits
  std::vector<double> param_count_per_class;   // [22]
  std::int64_t RF_MEC = -1;                    // [23] integer part of the forest MEC, or -1
  core::Value RF_gen{-1};                      // [24] real, or -1
  double RF_risk = 100.0;                      // [25]
  // [26] always -1
  std::int64_t RWDT_MEC = -1;               // [27]
  core::Value RWDT_Risk{-1};                // [28] real, or -1
  core::Value RWDT_Gen{-1};                 // [29] real, or -1
  core::Value post_training_capacity{-1};   // [30] int, real 1.0, or -1
  core::Value post_training_G_best_NN{-1};  // [31] real, or -1
  std::int64_t expcuts = 0;                 // [32] E
  // [33], [34] always -1
  std::optional<RunRecord> sk_run_dict;     // [35] forest run record, or -1
  std::optional<RunRecord> sk_run_dict_nn;  // [36] network run record, or -1
  core::Value RWDT_acc{-1};                 // [37] real, or -1

  // Slot i as a Value (vectors as lists, run records as dicts, -1 as int).
  core::Value slot(std::size_t i) const;
  // The whole record: a list of 38 values.
  core::Value to_value() const;
  // Reads a stored record back (list or tuple of 38). ValueError when the
  // length or a slot's kind does not fit.
  static CapacityMeasurement from_value(const core::Value& v);
  bool operator==(const CapacityMeasurement&) const = default;
};

struct MeasureOptions {
  bool verbose = false;  // accepted, has no effect
  // Columns summed into the energy (used unchanged); absent: 0 .. F-1.
  std::optional<std::vector<std::int64_t>> collist;
  bool RWDT = false;
  bool post_training_NN = false;
  bool measure_RF = false;
  // Generator reseeded with 0 at the start and drawn from by the measured
  // variants; nullptr means core::global_random_state().
  core::LegacyRandomState* rng = nullptr;
  // Threads for the forest; 0 means all hardware threads. Results do not
  // depend on it.
  unsigned threads = 0;
  // When set, the table measured is arr.take_rows(*rows), read in place; the
  // measured variants are then refused (ValueError).
  std::optional<std::span<const std::size_t>> rows;
};

// The measurement. numclasses must equal the number of distinct labels.
// Errors: ValueError for an empty table, a column outside the table, a
// non-finite energy, a class count that does not match the labels, a single
// class ("math domain error"); errors of the measured variants pass through.
CapacityMeasurement multiclasscapreq_np_fast(const Table& arr, std::int64_t numclasses,
                                             const MeasureOptions& options = {});
// The same, renumbering the caller's label column first when the labels are
// not 0 .. C-1 (the in-place side effect some callers expect).
CapacityMeasurement multiclasscapreq_np_fast_inplace(Table& arr, std::int64_t numclasses,
                                                     const MeasureOptions& options = {});

// Renumbers the label column to positions in the ascending distinct labels
// when they are not already 0 .. C-1 compared as numbers; true when changed.
bool remap_labels(Table& arr);
// Relabels in place unless every distinct label, truncated to an integer,
// already reads as its position; returns arr.
Table& clean_labels(Table& arr);
// Whether clean_labels would leave arr (or arr.take_rows(*rows)) unchanged;
// false for a NaN label, which clean_labels refuses.
bool labels_are_clean(const Table& arr, std::optional<std::span<const std::size_t>> rows = {});

// Collision count over the group count matrix (G rows of C counts).
struct CollisionCounts {
  double collisions = 0.0;
  double non_majority_collisions = 0.0;
  std::vector<double> TPR_per_class;
  std::vector<double> num_corrects_per_class;
};
CollisionCounts count_collisions(const std::vector<std::vector<double>>& energy_class_counter,
                                 std::span<const std::int64_t> num_of_each_class);

// A measurement run beside others: its log lines and its error are held,
// then replayed in the order the measurements would have run one after the
// other.
class HeldMeasurementLog {
 public:
  // Runs work with the calling thread's measurement log lines held here; an
  // error is kept, not raised.
  void run(const std::function<void()>& work);
  bool failed() const { return error_ != nullptr; }
  // Logs the held lines (held in turn when the caller's are), then raises
  // the held error, if any.
  void replay() const;

 private:
  std::vector<std::string> lines_;
  std::exception_ptr error_;
};

// The row positions safe_class_split puts in each part, with its draws.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> safe_class_split_rows(
    const Table& arr, double j, core::LegacyRandomState* rng = nullptr);

// Stratified split: reseeds rng (default the process-wide generator) with 0,
// then per ascending label one permutation; max(1, int(0.1*j*n_c)) rows of
// each class go to training. Returns (training part, validation part).
std::pair<Table, Table> safe_class_split(const Table& arr, double j,
                                         core::LegacyRandomState* rng = nullptr);

// Measured forest capacity. true_MEC is an integer >= 1 or the real 1.0.
struct ForestMeasurement {
  core::Value true_MEC;
  RunRecord record;  // with features_importance
};
ForestMeasurement measure_for_RF(const Table& array, core::LegacyRandomState* rng = nullptr,
                                 unsigned threads = 0);

// N rows × (cols + 1): cols uniform reals in [0, 1), then a label drawn
// with the given class shares. Draws from rng without reseeding.
Table generate_random_data_of_same_classbalance(const Table& arr,
                                                std::span<const double> classbalance,
                                                core::LegacyRandomState* rng = nullptr);

// c × (1 + 1/2 + ... + 1/(int(c + 2) - 1)).
double RF_MEC_given_sk_DT_MEC(double sk_DT_MEC);

// Measured network capacity with num_neurons hidden units.
struct NetworkMeasurement {
  core::Value true_MEC;  // integer >= 1 or the real 1.0
  double true_generalization = 0.0;
  RunRecord record;  // without features_importance
};
NetworkMeasurement measure_SK_MLP(const Table& array, std::int64_t num_neurons,
                                  core::LegacyRandomState* rng = nullptr);

// Risk-weighted projection: slots 3, 4, 7 and 16 of the measurement of the
// table projected onto its risk-weighted attribute sum.
struct RwdtResult {
  std::int64_t changes = 0;
  double risk = 0.0;
  double generalization = 0.0;
  double accuracy = 0.0;
};
RwdtResult RWDT_measure(const Table& arr, std::int64_t numclasses,
                        core::LegacyRandomState* rng = nullptr);

// numpy's pairwise summation of n values (the order np.sum uses along a
// contiguous axis), exposed for callers that must reproduce it.
double pairwise_sum(const double* values, std::size_t n, std::size_t stride = 1);

}  // namespace orvellan::tools
