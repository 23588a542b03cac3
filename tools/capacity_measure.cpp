/*
 * Measures how much capacity a labelled table needs: each row's "energy" is the sum of its chosen
 * attribute columns, rows are sorted by descending energy and cut into groups of equal energy, and
 * each change of majority class between neighbouring groups counts as one decision. The collision
 * tallies and the class shares then give the entropy, the parameter counts, the generalization and
 * risk figures, and the 38-slot CapacityMeasurement. Optional variants (a network, two forests and
 * a weighted projection) run beside the main pass. They draw from the shared generator in a fixed
 * order, and their log lines are held and replayed in definition order. Per-thread state includes
 * the held log list and the scratch row buffers; when no generator is passed, the process-wide one
 * is used.
 */
#include "tools/capacity_measure.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/cpu.hpp"
#include "core/errors.hpp"
#include "core/huge_pages.hpp"
#include "core/pytext.hpp"
#include "log/logging.hpp"
#include "tools/extra_trees.hpp"
#include "tools/mlp.hpp"

namespace orvellan::tools {

namespace {

// Every function that takes an optional generator goes through here, so passing null means drawing
// from, and reseeding, the process-wide state.
core::LegacyRandomState& generator(core::LegacyRandomState* rng) {
  return rng != nullptr ? *rng : core::global_random_state();
}

const log::Logger& logger() { return log::get_logger(""); }

// A measured variant running beside others keeps its log lines here; they
// are logged after it, in the order the variants are defined in.
thread_local std::vector<std::string>* held_lines = nullptr;

// Because held_lines is thread_local, a line is held only while a HeldMeasurementLog::run is
// active on this thread. Lines from the network thread therefore never land in the forest's list,
// and lines outside any run are logged at once.
void info(const std::string& text) {
  if (held_lines != nullptr)
    held_lines->push_back(text);
  else
    logger().info(text);
}

// Python's math.ceil of a float: an int, ValueError / OverflowError when the
// value has none.
std::int64_t py_ceil(double x) {
  if (std::isnan(x)) throw core::ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw core::OverflowError("cannot convert float infinity to integer");
  const double c = std::ceil(x);
  // The bound is 2^63 as a double: a ceiling at or above it, or below -2^63, has no int64. -2^63
  // itself is accepted.
  if (c >= 9.2233720368547758e18 || c < -9.2233720368547758e18)
    throw core::OverflowError("ceiling does not fit a 64-bit integer");
  return static_cast<std::int64_t>(c);
}

// math.log(x) / math.log(2), with Python's domain error for x <= 0.
double log2_py(double x) {
  // The negated test also refuses NaN, not only zero and negatives.
  if (!(x > 0.0)) throw core::ValueError("math domain error");
  return std::log(x) / std::log(2.0);
}

core::Value real_list(const std::vector<double>& v) {
  core::List out;
  out.reserve(v.size());
  for (double d : v) out.emplace_back(d);
  return core::Value(std::move(out));
}

core::Value int_list(const std::vector<std::int64_t>& v) {
  core::List out;
  out.reserve(v.size());
  for (std::int64_t i : v) out.emplace_back(i);
  return core::Value(std::move(out));
}

// Every from_value reading error names its slot, for example "capacity measurement slot 4:
// expected a real".
[[noreturn]] void bad_slot(std::size_t slot, const std::string& why) {
  throw core::ValueError("capacity measurement slot " + std::to_string(slot) + ": " + why);
}

// Both ints and floats are accepted and read as double; a single item of any other kind fails the
// whole slot.
std::vector<double> read_reals(const core::Value& v, std::size_t slot) {
  if (!v.is_sequence()) bad_slot(slot, "expected a list of reals");
  std::vector<double> out;
  for (const auto& item : v.items()) {
    if (!item.is_float() && !item.is_int()) bad_slot(slot, "expected a list of reals");
    out.push_back(item.as_double());
  }
  return out;
}

// Only ints are accepted, so a float such as 2.0 fails the slot.
std::vector<std::int64_t> read_ints(const core::Value& v, std::size_t slot) {
  if (!v.is_sequence()) bad_slot(slot, "expected a list of integers");
  std::vector<std::int64_t> out;
  for (const auto& item : v.items()) {
    if (!item.is_int()) bad_slot(slot, "expected a list of integers");
    out.push_back(item.as_int());
  }
  return out;
}

std::int64_t read_int(const core::Value& v, std::size_t slot) {
  if (!v.is_int()) bad_slot(slot, "expected an integer");
  return v.as_int();
}

// Strict: an int is refused here, so a Real slot round-trips only when it was written as a float,
// which to_value does for the double fields.
double read_real(const core::Value& v, std::size_t slot) {
  if (!v.is_float()) bad_slot(slot, "expected a real");
  return v.as_double();
}

// The value is returned unchanged, so whether the number was an int or a float survives a round
// trip through an IntOrReal slot.
core::Value read_number(const core::Value& v, std::size_t slot) {
  if (!v.is_int() && !v.is_float()) bad_slot(slot, "expected a number");
  return v;
}

// The distinct labels of a table in ascending order, the class index of
// every row and the row count of every class. NaN labels are refused: they
// have no place in an order.
struct Census {
  std::vector<double> labels;        // ascending distinct labels
  std::vector<std::uint32_t> index;  // class index per row
  std::vector<std::int64_t> counts;  // rows per class
};

// The census has two paths. The direct path counts labels in an array of size top+1 and emits them
// in ascending order. For example, labels {3,1,3} give count [0,1,0,2], labels [1,3], counts [1,2]
// and index [1,0,1]. Any other labels go through a sorted distinct list and a binary search per
// row.
Census class_census(const Table& arr) {
  const std::size_t n = arr.rows();
  // This requires at least one column; callers check rows and columns before calling.
  const std::size_t last = arr.cols() - 1;
  Census census;
  census.index.resize(n);
  // Small whole-number labels (the usual case) are counted directly.
  constexpr double kDirectLimit = 1 << 20;
  bool direct = true;
  double top = -1.0;
  for (std::size_t r = 0; r < n; ++r) {
    const double v = arr(r, last);
    if (std::isnan(v))
      throw core::ValueError("class label of row " + std::to_string(r) + " is NaN");
    // The negated test catches negative, too large and fractional labels alike. Once direct is
    // false, top is no longer needed, but the loop continues so that every row is still checked
    // for NaN.
    if (!(v >= 0.0 && v < kDirectLimit && v == std::floor(v)))
      direct = false;
    else
      top = std::max(top, v);
  }
  if (direct) {
    std::vector<std::int64_t> count(static_cast<std::size_t>(top) + 1, 0);
    for (std::size_t r = 0; r < n; ++r) ++count[static_cast<std::size_t>(arr(r, last))];
    std::vector<std::uint32_t> position(count.size(), 0);
    for (std::size_t v = 0; v < count.size(); ++v) {
      if (count[v] == 0) continue;
      position[v] = static_cast<std::uint32_t>(census.labels.size());
      census.labels.push_back(static_cast<double>(v));
      census.counts.push_back(count[v]);
    }
    for (std::size_t r = 0; r < n; ++r)
      census.index[r] = position[static_cast<std::size_t>(arr(r, last))];
    return census;
  }
  std::vector<double> sorted(n);
  // -0.0 is written as +0.0 so that std::unique keeps one entry for both zeros.
  for (std::size_t r = 0; r < n; ++r) sorted[r] = arr(r, last) == 0.0 ? 0.0 : arr(r, last);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  census.labels = sorted;
  census.counts.assign(sorted.size(), 0);
  for (std::size_t r = 0; r < n; ++r) {
    // Every row's label is in `sorted`, so lower_bound lands on its exact entry; -0.0 compares
    // equal to 0.0 and finds the same entry.
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), arr(r, last));
    const auto c = static_cast<std::uint32_t>(it - sorted.begin());
    census.index[r] = c;
    ++census.counts[c];
  }
  return census;
}

// The labels come in ascending distinct order, so this holds only when they are exactly 0..k-1.
// For example, [0,1,3] fails at position 2, and such a table needs remapping.
bool labels_are_positions(const std::vector<double>& labels) {
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] != static_cast<double>(i)) return false;
  return true;
}

// Ascending sort key of a double (the sign bit flipped for positives, all
// bits for negatives); -0.0 maps to +0.0 so that equal energies share a key.
std::uint64_t ascending_key(double d) {
  // The test is true for -0.0 as well, which is rewritten to +0.0.
  if (d == 0.0) d = 0.0;
  const auto u = std::bit_cast<std::uint64_t>(d);
  // Positives get the top bit set, so they order above every negative. Negatives are fully
  // inverted, so a larger magnitude gives a smaller key. The unsigned order thus matches the
  // numeric order for the finite energies this is given.
  return (u & 0x8000000000000000ULL) != 0 ? ~u : (u | 0x8000000000000000ULL);
}

struct KeyedRow {
  // This is the complement of ascending_key, so an ascending sort on it yields descending energy.
  std::uint64_t key;    // descending order of energy
  std::uint32_t label;  // class index
};

// LSD radix sort by key, 11 bits a pass, through a buffer of the same size;
// passes whose digit never varies are skipped.
void radix_sort(KeyedRow* rows, KeyedRow* buffer, std::size_t n) {
  if (n < 2) return;
  // Small inputs use std::sort. Order within a run of equal keys does not matter, because each run
  // is tallied as a whole.
  if (n < 2048) {
    std::sort(rows, rows + n, [](const KeyedRow& a, const KeyedRow& b) { return a.key < b.key; });
    return;
  }
  constexpr int kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  // Six passes of 11 bits cover all 64 bits, the last pass taking the top 9.
  constexpr int kPasses = (64 + kBits - 1) / kBits;
  std::vector<std::array<std::uint32_t, kBuckets>> hist(kPasses);
  for (auto& h : hist) h.fill(0);
  // All six histograms are filled in a single read of the rows.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = rows[i].key;
    for (int p = 0; p < kPasses; ++p) ++hist[p][(key >> (p * kBits)) & (kBuckets - 1)];
  }
  KeyedRow* src = rows;
  KeyedRow* dst = buffer;
  for (int p = 0; p < kPasses; ++p) {
    auto& h = hist[p];
    const std::size_t digit0 = (src[0].key >> (p * kBits)) & (kBuckets - 1);
    // If the first row's bucket holds all n rows, every row shares this digit, so the pass would
    // only copy the rows and is skipped.
    if (h[digit0] == n) continue;
    // An exclusive prefix sum turns each bucket's count into its starting offset in dst.
    std::uint32_t sum = 0;
    for (auto& c : h) {
      const std::uint32_t t = c;
      c = sum;
      sum += t;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t d = (src[i].key >> (p * kBits)) & (kBuckets - 1);
      // The scatter is stable and keeps the order of earlier passes, which LSD sorting relies on.
      dst[h[d]++] = src[i];
    }
    std::swap(src, dst);
  }
  // After an odd number of passes that were not skipped, the result sits in the buffer and is
  // copied back.
  if (src != rows) std::memcpy(rows, src, n * sizeof(KeyedRow));
}

// Per-thread working rows of the measurement, kept between calls so that
// repeated measurements (the ranker's) do not pay for fresh pages. Large
// buffers ask for huge pages, as the array library does for its arrays.
struct PageFree {
  void operator()(KeyedRow* p) const { std::free(p); }
};
using RowBuffer = std::unique_ptr<KeyedRow[], PageFree>;

RowBuffer allocate_rows(std::size_t n) {
  return RowBuffer(static_cast<KeyedRow*>(core::allocate_on_huge_pages(
      n * sizeof(KeyedRow), "cannot allocate the measurement's working rows")));
}

struct Scratch {
  RowBuffer rows;
  RowBuffer buffer;
  std::size_t capacity = 0;
  // Buffers only grow, and the old contents are not kept; each measurement writes all n rows
  // before reading them.
  void ensure(std::size_t n) {
    if (n <= capacity) return;
    rows = allocate_rows(n);
    buffer = allocate_rows(n);
    capacity = n;
  }
};

Scratch& scratch() {
  // Each thread has its own scratch, so the projection thread's inner measurements never overwrite
  // this thread's rows.
  thread_local Scratch s;
  return s;
}

// Per-group tallies, accumulated group by group so that no group-by-class
// matrix is ever held.
struct GroupTally {
  // Counts of the current group are cleared through `touched`, so closing a group costs its number
  // of distinct classes rather than the total number of classes.
  explicit GroupTally(std::size_t classes)
      : counts(classes, 0.0), incorrect(classes, 0.0), param_count(classes, 0.0) {}
  std::vector<double> counts;  // of the current group
  std::vector<std::uint32_t> touched;
  std::vector<double> incorrect;
  std::vector<double> param_count;
  double collisions = 0.0;
  double non_majority = 0.0;

  // Ends the current group; returns its majority class (first largest).
  std::uint32_t close_group() {
    // Sorting makes the tie-break independent of row order, because only a strictly larger count
    // replaces the majority. For example, a group with three rows each of classes 2 and 0 gets
    // majority 0.
    std::sort(touched.begin(), touched.end());
    std::uint32_t majority = touched.front();
    double largest = counts[majority];
    double total = 0.0;
    for (std::uint32_t c : touched) {
      total += counts[c];
      if (counts[c] > largest) {
        largest = counts[c];
        majority = c;
      }
    }
    // A single-class group is no collision. A group {class 0: 3, class 1: 2} adds 5 collisions and
    // 2 non-majority rows, and adds 2 to incorrect[1].
    if (touched.size() >= 2) {
      collisions += total;
      non_majority += total - largest;
      for (std::uint32_t c : touched)
        if (c != majority) incorrect[c] += counts[c];
    }
    // Only the entries this group used are reset, leaving counts all zero for the next group.
    for (std::uint32_t c : touched) counts[c] = 0.0;
    touched.clear();
    return majority;
  }
  void add(std::uint32_t c) {
    // The first row of a class in the group records that class in `touched`.
    if (counts[c] == 0.0) touched.push_back(c);
    counts[c] += 1.0;
  }
};

// Without collist, every column but the last is used. With collist, negative indexes count from
// the end, so -2 in a 5-column table is column 3; an index outside the table raises IndexError.
std::vector<std::size_t> resolve_columns(const Table& arr, const MeasureOptions& options) {
  std::vector<std::size_t> columns;
  const auto cols = static_cast<std::int64_t>(arr.cols());
  if (!options.collist) {
    for (std::int64_t c = 0; c + 1 < cols; ++c) columns.push_back(static_cast<std::size_t>(c));
    return columns;
  }
  for (std::int64_t c : *options.collist) {
    const std::int64_t resolved = c < 0 ? c + cols : c;
    if (resolved < 0 || resolved >= cols)
      throw core::IndexError("index " + std::to_string(c) +
                             " is out of bounds for axis 1 with size " + std::to_string(cols));
    columns.push_back(static_cast<std::size_t>(resolved));
  }
  return columns;
}

// numpy's abbreviated text of a boolean mask of a 2-D table.
std::string mask_text(const Table& t, bool (*test)(double)) {
  // Above 1000 cells, only the first and last three rows, and the first and last three columns of
  // wide rows, are shown around "...". Each cell is five characters wide (" True" or "False").
  const bool summarise = t.rows() * t.cols() > 1000;
  auto row_text = [&](std::size_t r) {
    std::string s = "[";
    auto cell = [&](std::size_t c) {
      return test(t(r, c)) ? std::string(" True") : std::string("False");
    };
    if (summarise && t.cols() > 6) {
      for (std::size_t c = 0; c < 3; ++c) s += (c ? " " : "") + cell(c);
      s += " ...";
      for (std::size_t c = t.cols() - 3; c < t.cols(); ++c) s += " " + cell(c);
    } else {
      for (std::size_t c = 0; c < t.cols(); ++c) s += (c ? " " : "") + cell(c);
    }
    return s + "]";
  };
  std::string out = "[";
  if (summarise && t.rows() > 6) {
    for (std::size_t r = 0; r < 3; ++r) out += (r ? "\n " : "") + row_text(r);
    out += "\n ...";
    for (std::size_t r = t.rows() - 3; r < t.rows(); ++r) out += "\n " + row_text(r);
  } else {
    for (std::size_t r = 0; r < t.rows(); ++r) out += (r ? "\n " : "") + row_text(r);
  }
  return out + "]";
}

bool is_nan(double d) { return std::isnan(d); }
bool is_inf(double d) { return std::isinf(d); }

// Min-max scaling of the attribute columns to [0, 1], fitted on `whole`,
// written as the scaler computes it (x * scale + min); NaN is ignored by the
// fit and kept, an infinite value is refused.
struct MinMax {
  std::vector<double> scale, shift;
};

// Per column, the minimum and maximum over non-NaN values give scale 1/range and shift -lo*scale.
// For example, a column {2,6} gets scale 0.25 and shift -0.5, mapping 2 to 0 and 6 to 1. A
// constant column gets range 1, so every value maps to 0; an all-NaN column gets scale 1 and shift
// 0.
MinMax fit_min_max(const Table& whole) {
  const std::size_t f = whole.cols() - 1;
  MinMax mm;
  mm.scale.assign(f, 1.0);
  mm.shift.assign(f, 0.0);
  for (std::size_t c = 0; c < f; ++c) {
    double lo = std::numeric_limits<double>::quiet_NaN();
    double hi = lo;
    for (std::size_t r = 0; r < whole.rows(); ++r) {
      const double v = whole(r, c);
      // A single infinite value anywhere in an attribute column refuses the whole fit.
      if (std::isinf(v))
        throw core::ValueError(
            "Input contains infinity or a value too large for dtype('float64').");
      if (std::isnan(v)) continue;
      if (std::isnan(lo) || v < lo) lo = v;
      if (std::isnan(hi) || v > hi) hi = v;
    }
    double range = hi - lo;
    if (range == 0.0 || std::isnan(range)) range = 1.0;
    if (std::isnan(lo)) lo = 0.0;
    mm.scale[c] = 1.0 / range;
    // Written as 0.0 minus the product, so a zero product gives +0.0 rather than -0.0.
    mm.shift[c] = 0.0 - lo * mm.scale[c];
  }
  return mm;
}

// Scales an attribute table (no label column) with mm.
void apply_min_max(Table& attributes, const MinMax& mm) {
  for (std::size_t r = 0; r < attributes.rows(); ++r)
    for (std::size_t c = 0; c < attributes.cols(); ++c) {
      // The multiply and the add are kept as two steps, in the order the scaler computes them.
      double v = attributes(r, c) * mm.scale[c];
      attributes(r, c) = v + mm.shift[c];
    }
}

// max(ceil(n_correct * (1.0 - val / train)), 1.0): the integer when it is at
// least 1, else the real 1.0.
core::Value measured_mec(double train_n_correct, double val_accuracy, double train_accuracy) {
  if (train_accuracy == 0.0) throw core::ZeroDivisionError("float division by zero");
  // Example: 80 correct, val 0.6, train 0.8 gives ceil(80 * 0.25) = 20, an int. When val accuracy
  // is at least train accuracy, the ceiling is at most 0 and the real 1.0 is returned. Int versus
  // real carries through to slot 30.
  const std::int64_t c = py_ceil(train_n_correct * (1.0 - val_accuracy / train_accuracy));
  if (c >= 1) return core::Value(c);
  return core::Value(1.0);
}

// Counts against labels truncated toward zero, while exact_accuracy compares against the labels as
// they are; the two differ only for fractional labels.
double correct_count(const std::vector<double>& predicted, const std::vector<double>& labels) {
  double n = 0.0;
  for (std::size_t r = 0; r < labels.size(); ++r)
    if (predicted[r] == std::trunc(labels[r])) n += 1.0;
  return n;
}

double exact_accuracy(const std::vector<double>& predicted, const std::vector<double>& labels) {
  // No labels gives 0.0 instead of a division by zero.
  if (labels.empty()) return 0.0;
  double n = 0.0;
  for (std::size_t r = 0; r < labels.size(); ++r)
    if (predicted[r] == labels[r]) n += 1.0;
  return n / static_cast<double>(labels.size());
}

}  // namespace

// ---------------------------------------------------------------- Table

Table::Table(std::size_t rows, std::size_t cols, std::vector<double> data)
    : rows_(rows), cols_(cols), data_(std::move(data)) {
  if (data_.size() != rows * cols) throw core::ValueError("table data does not match its shape");
}

Table Table::from_rows(const std::vector<std::vector<double>>& rows) {
  // An empty row list gives a default-constructed table.
  if (rows.empty()) return Table();
  // The first row sets the width; a longer or shorter later row throws, and the partly filled
  // table is discarded.
  const std::size_t cols = rows.front().size();
  Table t(rows.size(), cols);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != cols) throw core::ValueError("rows of different lengths");
    std::copy(rows[r].begin(), rows[r].end(), t.row(r));
  }
  return t;
}

std::vector<std::vector<double>> Table::to_rows() const {
  std::vector<std::vector<double>> out(rows_);
  for (std::size_t r = 0; r < rows_; ++r) out[r].assign(row(r), row(r) + cols_);
  return out;
}

Table Table::take_rows(std::span<const std::size_t> positions) const {
  Table out(positions.size(), cols_);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // Each position is checked before its row is copied.
    if (positions[i] >= rows_) throw core::IndexError("row position outside the table");
    std::copy(row(positions[i]), row(positions[i]) + cols_, out.row(i));
  }
  return out;
}

// ---------------------------------------------------------------- records

core::Value RunRecord::to_value() const {
  // features_importance is written only when present; from_value reads its absence as no
  // importances.
  core::Dict d;
  d.set("true_generalization", true_generalization);
  d.set("train_n_correct", train_n_correct);
  d.set("val_n_correct", val_n_correct);
  d.set("train_accuracy", train_accuracy);
  d.set("val_accuracy", val_accuracy);
  if (features_importance) d.set("features_importance", real_list(*features_importance));
  return core::Value(std::move(d));
}

RunRecord RunRecord::from_value(const core::Value& v) {
  if (!v.is_dict()) throw core::ValueError("run record: expected a map");
  RunRecord r;
  // Any numeric value is accepted for each field; the field is then read as double or int.
  auto number = [&](const char* key) {
    const core::Value* item = v.get(key);
    if (item == nullptr || !item->is_number())
      throw core::ValueError(std::string("run record: missing or non-numeric ") + key);
    return *item;
  };
  r.true_generalization = number("true_generalization").as_double();
  r.train_n_correct = number("train_n_correct").as_int();
  r.val_n_correct = number("val_n_correct").as_int();
  r.train_accuracy = number("train_accuracy").as_double();
  r.val_accuracy = number("val_accuracy").as_double();
  if (const core::Value* fi = v.get("features_importance"))
    r.features_importance = read_reals(*fi, 35);
  return r;
}

// Gives the kind of value to_value writes in each slot. Slots 26, 33 and 34 are Int because they
// always hold -1. Slot 14 is always False and slot 18 always None; 35 and 36 hold a run record or
// -1.
SlotKind slot_kind(std::size_t slot) {
  switch (slot) {
    case 0:
    case 1:
    case 3:
    case 5:
    case 6:
    case 23:
    case 26:
    case 27:
    case 32:
    case 33:
    case 34:
      return SlotKind::Int;
    case 2:
    case 19:
    case 20:
    case 22:
      return SlotKind::RealVector;
    case 11:
      return SlotKind::IntVector;
    case 14:
      return SlotKind::Bool;
    case 18:
      return SlotKind::None;
    case 24:
    case 28:
    case 29:
    case 30:
    case 31:
    case 37:
      return SlotKind::IntOrReal;
    case 35:
    case 36:
      return SlotKind::RunRecordOr;
    default:
      // Any other index below kSlots holds a real; indexes from kSlots on raise IndexError.
      if (slot < CapacityMeasurement::kSlots) return SlotKind::Real;
      throw core::IndexError("capacity measurement has 38 slots");
  }
}

// Slots 14, 18, 26, 33 and 34 are constants with no field behind them. Slots 35 and 36 give -1
// when their run record is absent.
core::Value CapacityMeasurement::slot(std::size_t i) const {
  switch (i) {
    case 0:
      return numfeats;
    case 1:
      return numpoints;
    case 2:
      return real_list(classbalance);
    case 3:
      return changes;
    case 4:
      return risk_clustering;
    case 5:
      return numclasses;
    case 6:
      return capacity;
    case 7:
      return G_clustering;
    case 8:
      return bestguess;
    case 9:
      return G_best_NN;
    case 10:
      return chancetoguess;
    case 11:
      return int_list(num_of_each_class);
    case 12:
      return risk_NN;
    case 13:
      return collisions;
    case 14:
      return false;
    case 15:
      return non_majority_collisions;
    case 16:
      return accuracy;
    case 17:
      return ncorrect;
    case 18:
      return core::Value();
    case 19:
      return real_list(TPR_per_class);
    case 20:
      return real_list(num_corrects_per_class);
    case 21:
      return H;
    case 22:
      return real_list(param_count_per_class);
    case 23:
      return RF_MEC;
    case 24:
      return RF_gen;
    case 25:
      return RF_risk;
    case 26:
      return -1;
    case 27:
      return RWDT_MEC;
    case 28:
      return RWDT_Risk;
    case 29:
      return RWDT_Gen;
    case 30:
      return post_training_capacity;
    case 31:
      return post_training_G_best_NN;
    case 32:
      return expcuts;
    case 33:
      return -1;
    case 34:
      return -1;
    case 35:
      return sk_run_dict ? sk_run_dict->to_value() : core::Value(-1);
    case 36:
      return sk_run_dict_nn ? sk_run_dict_nn->to_value() : core::Value(-1);
    case 37:
      return RWDT_acc;
    default:
      throw core::IndexError("capacity measurement has 38 slots");
  }
}

core::Value CapacityMeasurement::to_value() const {
  core::List out;
  out.reserve(kSlots);
  for (std::size_t i = 0; i < kSlots; ++i) out.push_back(slot(i));
  return core::Value(std::move(out));
}

CapacityMeasurement CapacityMeasurement::from_value(const core::Value& v) {
  // Exactly kSlots values are required; a shorter or longer list is refused before any slot is
  // read.
  if (!v.is_sequence() || v.items().size() != kSlots)
    throw core::ValueError("capacity measurement: expected a sequence of 38 values");
  const auto& s = v.items();
  CapacityMeasurement m;
  m.numfeats = read_int(s[0], 0);
  m.numpoints = read_int(s[1], 1);
  m.classbalance = read_reals(s[2], 2);
  m.changes = read_int(s[3], 3);
  m.risk_clustering = read_real(s[4], 4);
  m.numclasses = read_int(s[5], 5);
  m.capacity = read_int(s[6], 6);
  m.G_clustering = read_real(s[7], 7);
  m.bestguess = read_real(s[8], 8);
  m.G_best_NN = read_real(s[9], 9);
  m.chancetoguess = read_real(s[10], 10);
  m.num_of_each_class = read_ints(s[11], 11);
  m.risk_NN = read_real(s[12], 12);
  m.collisions = read_real(s[13], 13);
  // Slot 14 must be the bool False; a true value or an int 0 is refused.
  if (!s[14].is_bool() || s[14].as_bool()) bad_slot(14, "expected False");
  m.non_majority_collisions = read_real(s[15], 15);
  m.accuracy = read_real(s[16], 16);
  m.ncorrect = read_real(s[17], 17);
  if (!s[18].is_none()) bad_slot(18, "expected None");
  m.TPR_per_class = read_reals(s[19], 19);
  m.num_corrects_per_class = read_reals(s[20], 20);
  m.H = read_real(s[21], 21);
  m.param_count_per_class = read_reals(s[22], 22);
  m.RF_MEC = read_int(s[23], 23);
  m.RF_gen = read_number(s[24], 24);
  m.RF_risk = read_real(s[25], 25);
  // The constant slots are checked, so a list round-trips only when they hold exactly what slot()
  // writes.
  if (read_int(s[26], 26) != -1) bad_slot(26, "expected -1");
  m.RWDT_MEC = read_int(s[27], 27);
  m.RWDT_Risk = read_number(s[28], 28);
  m.RWDT_Gen = read_number(s[29], 29);
  m.post_training_capacity = read_number(s[30], 30);
  m.post_training_G_best_NN = read_number(s[31], 31);
  m.expcuts = read_int(s[32], 32);
  if (read_int(s[33], 33) != -1) bad_slot(33, "expected -1");
  if (read_int(s[34], 34) != -1) bad_slot(34, "expected -1");
  // A map is parsed as a run record; anything else must be the int -1, and read_int refuses
  // non-ints with its own message.
  if (s[35].is_dict())
    m.sk_run_dict = RunRecord::from_value(s[35]);
  else if (read_int(s[35], 35) != -1)
    bad_slot(35, "expected a run record or -1");
  if (s[36].is_dict())
    m.sk_run_dict_nn = RunRecord::from_value(s[36]);
  else if (read_int(s[36], 36) != -1)
    bad_slot(36, "expected a run record or -1");
  m.RWDT_acc = read_number(s[37], 37);
  return m;
}

// ---------------------------------------------------------------- helpers

double pairwise_sum(const double* a, std::size_t n, std::size_t stride) {
  // Summation order fixes rounding. Under 8 terms the sum is serial; up to 128 it uses eight
  // interleaved accumulators; above that the terms are split at half, rounded down to a multiple
  // of 8. For example, 300 terms split as 144 + 156, then 72 + 72 and 72 + 84.
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i * stride];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j * stride];
    std::size_t i = 8;
    // Only whole blocks of eight after the first are folded into the accumulators; the remainder
    // is added serially after they are combined.
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[(i + j) * stride];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i * stride];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

// Rewrites labels to their class index when they are not already 0..k-1, and returns whether
// anything changed. For example, labels {2,5} become {0,1}.
bool remap_labels(Table& arr) {
  if (arr.rows() == 0 || arr.cols() == 0) return false;
  const Census census = class_census(arr);
  if (labels_are_positions(census.labels)) return false;
  const std::size_t last = arr.cols() - 1;
  for (std::size_t r = 0; r < arr.rows(); ++r) arr(r, last) = static_cast<double>(census.index[r]);
  return true;
}

// Distinct labels, truncated toward zero, must read 0,1,2,... in ascending order. For example,
// [0.0, 0.5] fails because both truncate to 0, while [0.5, 1.2] passes. `rows` restricts the check
// to those positions.
bool labels_are_clean(const Table& arr, std::optional<std::span<const std::size_t>> rows) {
  if (arr.rows() == 0 || arr.cols() == 0) return true;
  std::vector<double> labels;
  if (rows) {
    labels.reserve(rows->size());
    for (std::size_t r : *rows) labels.push_back(arr.label(r));
  } else {
    labels.reserve(arr.rows());
    for (std::size_t r = 0; r < arr.rows(); ++r) labels.push_back(arr.label(r));
  }
  for (double& v : labels) {
    if (std::isnan(v)) return false;  // clean_labels refuses it
    // -0.0 becomes +0.0 so that both zeros collapse into one label in unique.
    if (v == 0.0) v = 0.0;
  }
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const double t = std::trunc(labels[i]);
    // The magnitude test keeps the cast within int64; larger values fail the check instead of
    // being cast.
    if (!(std::fabs(t) < 9.2e18) || static_cast<std::int64_t>(t) != static_cast<std::int64_t>(i))
      return false;
  }
  return true;
}

// Uses the same truncation rule as labels_are_clean over all rows. When it fails, labels are
// replaced by their exact-value class index, so 0.5 and 0.7 become two classes. The table is
// returned for chaining.
Table& clean_labels(Table& arr) {
  if (arr.rows() == 0 || arr.cols() == 0) return arr;
  const Census census = class_census(arr);
  bool contiguous = true;
  for (std::size_t i = 0; i < census.labels.size(); ++i) {
    const double t = std::trunc(census.labels[i]);
    if (!(std::fabs(t) < 9.2e18) || static_cast<std::int64_t>(t) != static_cast<std::int64_t>(i)) {
      contiguous = false;
      break;
    }
  }
  if (contiguous) return arr;
  const std::size_t last = arr.cols() - 1;
  for (std::size_t r = 0; r < arr.rows(); ++r) arr(r, last) = static_cast<double>(census.index[r]);
  return arr;
}

// Works from an explicit group-by-class matrix. As in close_group, the majority is the first
// largest class, so the lowest index wins ties. Groups with fewer than two non-zero classes add no
// collisions, though their non-majority entries still add to `incorrect`.
CollisionCounts count_collisions(const std::vector<std::vector<double>>& energy_class_counter,
                                 std::span<const std::int64_t> num_of_each_class) {
  const std::size_t classes = num_of_each_class.size();
  std::vector<double> incorrect(classes, 0.0);
  CollisionCounts out;
  for (const auto& group : energy_class_counter) {
    if (group.size() != classes)
      throw core::ValueError("group counts and class counts have different lengths");
    double total = 0.0;
    // Starting at -infinity lets an all-zero group pick class 0.
    double largest = -std::numeric_limits<double>::infinity();
    std::size_t majority = 0;
    std::size_t present = 0;
    for (std::size_t c = 0; c < classes; ++c) {
      total += group[c];
      if (group[c] != 0.0) ++present;
      if (group[c] > largest) {
        largest = group[c];
        majority = c;
      }
    }
    if (present >= 2) {
      out.collisions += total;
      out.non_majority_collisions += total - largest;
    }
    for (std::size_t c = 0; c < classes; ++c)
      if (c != majority) incorrect[c] += group[c];
  }
  out.num_corrects_per_class.resize(classes);
  out.TPR_per_class.resize(classes);
  for (std::size_t c = 0; c < classes; ++c) {
    out.num_corrects_per_class[c] = static_cast<double>(num_of_each_class[c]) - incorrect[c];
    out.TPR_per_class[c] =
        out.num_corrects_per_class[c] / static_cast<double>(num_of_each_class[c]);
  }
  return out;
}

namespace {

// The rows safe_class_split puts in each part, by position in `arr` (only
// its last column, the labels, is read).
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> class_split_rows(
    const Table& arr, double j, core::LegacyRandomState& gen) {
  // Reseeding means every split of the same labels draws the same permutations. Classes are split
  // in ascending label order, one permutation each, so the draws depend on the class sizes.
  gen.seed(0);
  const double train_size = 0.1 * j;
  std::vector<std::size_t> train_idxs, val_idxs;
  if (arr.rows() > 0 && arr.cols() > 0) {
    const Census census = class_census(arr);
    std::vector<std::vector<std::size_t>> members(census.labels.size());
    for (std::size_t c = 0; c < members.size(); ++c)
      members[c].reserve(static_cast<std::size_t>(census.counts[c]));
    // Rows are pushed in table order, so each class's members are ascending positions before they
    // are permuted.
    for (std::size_t r = 0; r < arr.rows(); ++r) members[census.index[r]].push_back(r);
    for (auto& idx : members) {
      const std::vector<std::int64_t> perm = gen.permutation(static_cast<std::int64_t>(idx.size()));
      std::vector<std::size_t> permuted(idx.size());
      for (std::size_t k = 0; k < idx.size(); ++k)
        permuted[k] = idx[static_cast<std::size_t>(perm[k])];
      const double product = train_size * static_cast<double>(idx.size());
      // Train count is trunc(0.1*j*size) when that product is at least 2, else 1, and never more
      // than the class size. With j=5, a class of 7 gives 3 train and 4 val rows, a class of 3
      // gives 1 and 2, and a class of 1 goes wholly to train.
      std::size_t train_end = 1;
      if (product >= 2.0) train_end = static_cast<std::size_t>(std::trunc(product));
      train_end = std::min(train_end, idx.size());
      train_idxs.insert(train_idxs.end(), permuted.begin(), permuted.begin() + train_end);
      val_idxs.insert(val_idxs.end(), permuted.begin() + train_end, permuted.end());
    }
  }
  return {std::move(train_idxs), std::move(val_idxs)};
}

}  // namespace

// Installs this log as the thread's held list and restores the outer one afterwards, so runs can
// nest. An exception is kept instead of propagating, which lets work on another thread fail
// without ending the process. Lines accumulate over several runs; a later failure replaces a
// stored one.
void HeldMeasurementLog::run(const std::function<void()>& work) {
  std::vector<std::string>* const outer = held_lines;
  held_lines = &lines_;
  try {
    work();
  } catch (...) {
    error_ = std::current_exception();
  }
  held_lines = outer;
}

// Logs the held lines through info, so they are held again when replay happens inside another run.
// The stored error is then rethrown, which stops a caller looping over several logs before the
// later ones are replayed.
void HeldMeasurementLog::replay() const {
  for (const std::string& line : lines_) info(line);
  if (error_) std::rethrow_exception(error_);
}

std::pair<std::vector<std::size_t>, std::vector<std::size_t>> safe_class_split_rows(
    const Table& arr, double j, core::LegacyRandomState* rng) {
  return class_split_rows(arr, j, generator(rng));
}

// Copies the two parts; the rows come from the same stratified split as safe_class_split_rows.
std::pair<Table, Table> safe_class_split(const Table& arr, double j, core::LegacyRandomState* rng) {
  const auto [train_idxs, val_idxs] = class_split_rows(arr, j, generator(rng));
  Table train = arr.take_rows(train_idxs);
  Table val = arr.take_rows(val_idxs);
  if (train.cols() == 0) train = Table(0, arr.cols());
  if (val.cols() == 0) val = Table(0, arr.cols());
  return {std::move(train), std::move(val)};
}

// Every cell across arr's full width, label column included, gets a uniform sample, drawn row by
// row. Labels are then drawn with replacement by classbalance and put in one extra column, so the
// result is one column wider than arr.
Table generate_random_data_of_same_classbalance(const Table& arr,
                                                std::span<const double> classbalance,
                                                core::LegacyRandomState* rng) {
  core::LegacyRandomState& gen = generator(rng);
  const std::size_t n = arr.rows();
  const std::size_t width = arr.cols();
  Table out(n, width + 1);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < width; ++c) out(r, c) = gen.random_sample();
  const std::vector<std::int64_t> labels =
      gen.choice(static_cast<std::int64_t>(classbalance.size()), static_cast<std::int64_t>(n), true,
                 classbalance);
  for (std::size_t r = 0; r < n; ++r) out(r, width) = static_cast<double>(labels[r]);
  return out;
}

double RF_MEC_given_sk_DT_MEC(double sk_DT_MEC) {
  // sk_DT_MEC times the harmonic number up to trunc(sk_DT_MEC + 1). For example, 3 gives top 5,
  // terms 1, 1/2, 1/3 and 1/4 summing to 2.0833, and a result of 6.25.
  const double top = std::trunc(sk_DT_MEC + 2.0);
  std::vector<double> terms;
  for (double i = 1.0; i < top; i += 1.0) terms.push_back(1.0 / i);
  return sk_DT_MEC * pairwise_sum(terms.data(), terms.size());
}

// ---------------------------------------------------------------- forest

namespace {

// The attribute columns of the rows of `array` at `rows`, in that order: a
// half's copy, made only to rescale it.
Table attributes_of(const Table& array, std::span<const std::size_t> rows) {
  const std::size_t f = array.cols() - 1;
  Table x(rows.size(), f);
  for (std::size_t i = 0; i < rows.size(); ++i) std::copy_n(array.row(rows[i]), f, x.row(i));
  return x;
}

// A half's attributes scaled by mm.
Table scaled_attributes(const Table& array, std::span<const std::size_t> rows, const MinMax& mm) {
  // Only this scaled copy is made; the scaler comes from the caller, not from these rows.
  Table x = attributes_of(array, rows);
  apply_min_max(x, mm);
  return x;
}

// The rows of `array` in each half, by position: the draws of shuffled_copy
// and safe_class_split (j = 5) on it, without copying the shuffled table
// (only its labels are split).
struct RowHalves {
  std::vector<std::size_t> train, val;
};

RowHalves shuffled_rows(const Table& array, core::LegacyRandomState& gen) {
  // The permutation draws from the generator's current state. The split then reseeds to 0, so the
  // halves depend on the prior state only through this permutation.
  const std::vector<std::int64_t> perm = gen.permutation(static_cast<std::int64_t>(array.rows()));
  Table shuffled_labels(array.rows(), 1);
  for (std::size_t i = 0; i < perm.size(); ++i)
    shuffled_labels(i, 0) = array.label(static_cast<std::size_t>(perm[i]));
  // With j = 5, roughly half of each class goes to train. The split positions index the permuted
  // labels and are mapped back through perm to rows of `array`.
  auto [train_rows, val_rows] = class_split_rows(shuffled_labels, 5, gen);
  for (auto* rows : {&train_rows, &val_rows})
    for (std::size_t& r : *rows) r = static_cast<std::size_t>(perm[r]);
  return {std::move(train_rows), std::move(val_rows)};
}

std::vector<double> labels_of(const Table& array, std::span<const std::size_t> rows) {
  std::vector<double> y(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) y[i] = array.label(rows[i]);
  return y;
}

std::string shape_of(std::size_t rows, std::size_t cols) {
  return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

// The forest measurement on the halves of `array` at `rows`; draws nothing.
// The forest reads the rows in place; only the retry copies them, to scale
// them. fit_scaler gives the scaler of the shuffled table, for the retry.
// `release`, when given, is called once the forest has read the rows (the
// caller may drop `array` then), and `again` gives the table back for the
// retry.
ForestMeasurement forest_on(const Table& array, const RowHalves& rows,
                            const std::function<MinMax()>& fit_scaler, unsigned threads,
                            const std::function<void()>& release = {},
                            const std::function<const Table&()>& again = {}) {
  // The label column is the last one; the forest sees the first f columns of each row.
  const std::size_t f = array.cols() - 1;
  const std::vector<double> train_y = labels_of(array, rows.train);
  const std::vector<double> val_y = labels_of(array, rows.val);
  ExtraTreesOptions forest_options;
  forest_options.threads = threads;
  // Sizes are logged only when the train half has fewer than 10 rows.
  if (rows.train.size() < 10) {
    info("Size of trainset used to measure RF:" + shape_of(rows.train.size(), f + 1));
    info("Size of valset used to measure RF:" + shape_of(rows.val.size(), f + 1));
  }
  bool non_finite = false;
  // Scans the train rows, label included, for NaN or infinity. A hit only logs the masks; it does
  // not stop the fit.
  for (std::size_t r : rows.train) {
    const double* row = array.row(r);
    for (std::size_t c = 0; c <= f; ++c)
      if (!std::isfinite(row[c])) non_finite = true;
  }
  if (non_finite) {
    // The train rows are copied only to build the mask text.
    const Table whole = array.take_rows(rows.train);
    info("Indices with NaN" + mask_text(whole, is_nan));
    info("Indices with indices" + mask_text(whole, is_inf));
  }
  ExtraTreesClassifier forest(forest_options);
  std::vector<std::vector<double>> predicted;
  try {
    const TableRows train{&array, &rows.train, f};
    const TableRows val{&array, &rows.val, f};
    // Validation rows come first, so predicted[0] holds the validation predictions and
    // predicted[1] the training ones.
    const TableRows* const to_classify[] = {&val, &train};
    predicted = forest.fit_predict(train, train_y, to_classify, release);
  } catch (const std::exception&) {
    const Table& source = again ? again() : array;
    const MinMax mm = fit_scaler();
    const Table train = scaled_attributes(source, rows.train, mm);
    const Table val = scaled_attributes(source, rows.val, mm);
    const Table* const to_classify[] = {&val, &train};
    predicted = forest.fit_predict(train, train_y, to_classify);
  }
  const std::vector<double>& val_predicted = predicted[0];
  const std::vector<double>& train_predicted = predicted[1];
  const double train_n_correct = correct_count(train_predicted, train_y);
  const double val_n_correct = correct_count(val_predicted, val_y);
  const double train_accuracy = exact_accuracy(train_predicted, train_y);
  const double val_accuracy = exact_accuracy(val_predicted, val_y);
  ForestMeasurement out;
  // For example, 50 training rows correct, val 0.7 and train 1.0 give MEC ceil(15) = 15 and
  // generalization 50/15.
  out.true_MEC = measured_mec(train_n_correct, val_accuracy, train_accuracy);
  out.record.true_generalization = train_n_correct / out.true_MEC.as_double();
  out.record.train_n_correct = static_cast<std::int64_t>(train_n_correct);
  out.record.val_n_correct = static_cast<std::int64_t>(val_n_correct);
  out.record.train_accuracy = train_accuracy;
  out.record.val_accuracy = val_accuracy;
  // The importances come from whichever fit succeeded.
  out.record.features_importance = forest.feature_importances();
  return out;
}

// The network measurement: the first attempt on prepared halves, any further
// attempt shuffling and splitting anew with retry_gen, the generator as the
// first split left it. Every split reseeds and draws as the first one did,
// so the caller's generator ends where the first split left it whatever the
// number of attempts.
NetworkMeasurement network_on(RowHalves first, const Table& array, std::int64_t num_neurons,
                              core::LegacyRandomState retry_gen) {
  const std::size_t f = array.cols() - 1;
  double train_accuracy = 0.0;
  double val_accuracy = 0.0;
  double train_n_correct = 0.0;
  double val_n_correct = 0.0;
  int n_attempts = 0;
  // Retries while the training accuracy is exactly zero, for at most five attempts. If all five
  // reach zero, measured_mec raises ZeroDivisionError.
  while (train_accuracy == 0.0 && n_attempts < 5) {
    MLPOptions net_options;
    net_options.hidden_units = num_neurons;
    net_options.batch_size = 32;
    MLPClassifier net(net_options);
    ++n_attempts;
    info("Fitting SKLearn MLP (Attempt " + std::to_string(n_attempts) + ")");
    // Later attempts draw a new permutation from retry_gen, which is passed by value, so the
    // caller's generator is never advanced here.
    const RowHalves rows = n_attempts == 1 ? std::move(first) : shuffled_rows(array, retry_gen);
    const std::vector<double> train_y = labels_of(array, rows.train);
    const std::vector<double> val_y = labels_of(array, rows.val);
    // The rows are read in place; only a rescaling copies them.
    TableRows train{&array, &rows.train, f};
    TableRows val{&array, &rows.val, f};
    Table scaled_train, scaled_val;
    try {
      net.fit(train, train_y);
    } catch (const std::exception&) {
      info("Rescaling data (SKLearn error encountered in training NN).");
      // The scaler is fitted on every row of the table, not only on the train half.
      const MinMax mm = fit_min_max(array);  // the shuffled table's, in any row order
      scaled_train = scaled_attributes(array, rows.train, mm);
      scaled_val = scaled_attributes(array, rows.val, mm);
      train = {&scaled_train, nullptr, f};
      val = {&scaled_val, nullptr, f};
      // A new classifier is built so that nothing from the failed fit carries into the retry.
      net = MLPClassifier(net_options);
      net.fit(train, train_y);
    }
    const std::vector<double> val_predicted = net.predict(val);
    const std::vector<double> train_predicted = net.predict(train);
    train_n_correct = correct_count(train_predicted, train_y);
    train_accuracy = exact_accuracy(train_predicted, train_y);
    val_n_correct = correct_count(val_predicted, val_y);
    val_accuracy = exact_accuracy(val_predicted, val_y);
  }
  NetworkMeasurement out;
  out.true_MEC = measured_mec(train_n_correct, val_accuracy, train_accuracy);
  out.true_generalization = train_n_correct / out.true_MEC.as_double();
  out.record.true_generalization = out.true_generalization;
  out.record.train_n_correct = static_cast<std::int64_t>(train_n_correct);
  out.record.val_n_correct = static_cast<std::int64_t>(val_n_correct);
  out.record.train_accuracy = train_accuracy;
  out.record.val_accuracy = val_accuracy;
  return out;
}

// Each variant needs at least one attribute column besides the label.
void check_variant_table(const Table& array, const char* who) {
  if (array.cols() < 2)
    throw core::ValueError(std::string(who) + " needs an attribute column and a label");
}

}  // namespace

ForestMeasurement measure_for_RF(const Table& array, core::LegacyRandomState* rng,
                                 unsigned threads) {
  check_variant_table(array, "measure_for_RF");
  // The only draws are the shuffle and split; forest_on takes nothing further from the generator.
  return forest_on(
      array, shuffled_rows(array, generator(rng)), [&] { return fit_min_max(array); }, threads);
}

NetworkMeasurement measure_SK_MLP(const Table& array, std::int64_t num_neurons,
                                  core::LegacyRandomState* rng) {
  core::LegacyRandomState& gen = generator(rng);
  check_variant_table(array, "measure_SK_MLP");
  RowHalves first = shuffled_rows(array, gen);
  // retry_gen is a copy of gen after the first split, so gen ends where that split left it.
  return network_on(std::move(first), array, num_neurons, gen);
}

// ---------------------------------------------------------------- projection

RwdtResult RWDT_measure(const Table& arr, std::int64_t numclasses, core::LegacyRandomState* rng) {
  // With only a label column, f is 0: no weights are computed and every projected value is an
  // empty sum, 0.0.
  if (arr.cols() < 1) throw core::ValueError("RWDT_measure needs a label column");
  const std::size_t f = arr.cols() - 1;
  const std::size_t n = arr.rows();
  MeasureOptions inner;
  inner.rng = rng;
  std::vector<double> weights(f);
  // This one two-column table is refilled for each attribute and then reused for the projection.
  Table pair(n, 2);  // refilled per attribute: its pages are touched once
  for (std::size_t a = 0; a < f; ++a) {
    for (std::size_t r = 0; r < n; ++r) {
      pair(r, 0) = arr(r, a);
      pair(r, 1) = arr.label(r);
    }
    // Default options except rng, so no variants run: the attribute in column 0 is the whole
    // energy. A risk of 40 gives weight 0.6.
    const CapacityMeasurement m = multiclasscapreq_np_fast(pair, numclasses, inner);
    weights[a] = (100.0 - m.risk_clustering) / 100.0;
  }
  Table& projected = pair;
  std::vector<double> products(f);
  for (std::size_t r = 0; r < n; ++r) {
    const double* row = arr.row(r);
    for (std::size_t a = 0; a < f; ++a) products[a] = row[a] * weights[a];
    // pairwise_sum fixes the order in which the weighted products are added.
    projected(r, 0) = pairwise_sum(products.data(), f);
    projected(r, 1) = arr.label(r);
  }
  const CapacityMeasurement m = multiclasscapreq_np_fast(projected, numclasses, inner);
  return {m.changes, m.risk_clustering, m.G_clustering, m.accuracy};
}

// ---------------------------------------------------------------- measurement

CapacityMeasurement multiclasscapreq_np_fast_inplace(Table& arr, std::int64_t numclasses,
                                                     const MeasureOptions& options) {
  // The relabelling is written into arr and stays. The measurement then finds labels that already
  // are positions and does not log the notice a second time.
  if (arr.rows() > 0 && arr.cols() > 0) {
    const Census census = class_census(arr);
    if (!labels_are_positions(census.labels)) {
      info("Remapping labels inside multiclasscapreq_np_fast.");
      const std::size_t last = arr.cols() - 1;
      for (std::size_t r = 0; r < arr.rows(); ++r)
        arr(r, last) = static_cast<double>(census.index[r]);
    }
  }
  return multiclasscapreq_np_fast(arr, numclasses, options);
}

CapacityMeasurement multiclasscapreq_np_fast(const Table& arr, std::int64_t numclasses,
                                             const MeasureOptions& options) {
  core::LegacyRandomState& gen = generator(options.rng);
  const std::span<const std::size_t>* subset = options.rows ? &*options.rows : nullptr;
  // A row subset is allowed only for the plain pass; each variant needs a table of its own rows.
  if (subset != nullptr && (options.post_training_NN || options.measure_RF || options.RWDT))
    throw core::ValueError("the measured variants need the table itself, not a row subset");
  if (subset != nullptr)
    for (std::size_t r : *subset)
      if (r >= arr.rows()) throw core::IndexError("row position outside the table");
  if (arr.cols() == 0) throw core::ValueError("cannot measure a table without columns");
  if ((subset != nullptr ? subset->size() : arr.rows()) == 0)
    throw core::ValueError("cannot measure a table without rows");
  // 1. Columns.
  const std::vector<std::size_t> columns = resolve_columns(arr, options);
  // 2. and 6. Class census and energies, in one pass over the rows: each
  // row becomes (descending energy key, label); small whole-number labels are
  // counted directly, any other labels go through the general census.
  const std::size_t n = subset != nullptr ? subset->size() : arr.rows();
  const std::size_t cols = arr.cols();
  const std::size_t last = cols - 1;
  Scratch& work = scratch();
  work.ensure(n);
  KeyedRow* sorted = work.rows.get();
  constexpr double kDirectLimit = 1 << 20;
  bool direct = true;
  std::uint32_t top = 0;
  const double* data = arr.data().data();
  // Without collist the columns are always one run, and the pointer walk serves. Both branches add
  // left to right, so the energy is the same serial sum either way.
  const bool consecutive = [&] {
    for (std::size_t k = 0; k < columns.size(); ++k)
      if (columns[k] != columns[0] + k) return false;
    return true;
  }();
  for (std::size_t r = 0; r < n; ++r) {
    const double* row = data + (subset != nullptr ? (*subset)[r] : r) * cols;
    double e = 0.0;
    if (!columns.empty()) {
      if (consecutive) {
        const double* x = row + columns[0];
        e = x[0];
        for (std::size_t k = 1; k < columns.size(); ++k) e += x[k];
      } else {
        e = row[columns[0]];
        for (std::size_t k = 1; k < columns.size(); ++k) e += row[columns[k]];
      }
    }
    // Refuses NaN or infinite energies, including finite values whose sum overflows, such as 1e308
    // + 1e308.
    if (!std::isfinite(e))
      throw core::ValueError("energy of row " + std::to_string(r) + " is not finite (" +
                             core::py_repr(e) + "); attribute values must be finite");
    const double label = row[last];
    std::uint32_t raw = 0;
    // Once one label fails the test, direct stays false for every later row. Those rows keep raw 0
    // and get their class from the general census below.
    if (direct && label >= 0.0 && label < kDirectLimit && label == std::floor(label)) {
      raw = static_cast<std::uint32_t>(label);
      top = std::max(top, raw);
    } else {
      direct = false;
    }
    sorted[r] = {~ascending_key(e), raw};
  }
  Census census;
  if (direct) {
    // The same counting as class_census's direct path, but over the gathered labels, so a row
    // subset is respected.
    std::vector<std::int64_t> count(static_cast<std::size_t>(top) + 1, 0);
    for (std::size_t r = 0; r < n; ++r) ++count[sorted[r].label];
    std::vector<std::uint32_t> position(count.size(), 0);
    for (std::size_t v = 0; v < count.size(); ++v) {
      if (count[v] == 0) continue;
      position[v] = static_cast<std::uint32_t>(census.labels.size());
      census.labels.push_back(static_cast<double>(v));
      census.counts.push_back(count[v]);
    }
    // Raw labels are rewritten only when they are not already positions. For example, raw {0,2}
    // turns 2 into 1.
    if (!labels_are_positions(census.labels))
      for (std::size_t r = 0; r < n; ++r) sorted[r].label = position[sorted[r].label];
  } else if (subset != nullptr) {
    // Labels that are not small whole numbers: measured on the copy.
    MeasureOptions whole = options;
    whole.rows.reset();
    return multiclasscapreq_np_fast(arr.take_rows(*subset), numclasses, whole);
  } else {
    // Without a subset, r is the table row, so census.index[r] is the class of sorted[r].
    census = class_census(arr);
    for (std::size_t r = 0; r < n; ++r) sorted[r].label = census.index[r];
  }
  const std::size_t classes = census.labels.size();
  // 3. Label remapping: the grouping pass works on class indexes; the
  // measured variants get a relabelled copy below.
  const bool remapped = !labels_are_positions(census.labels);
  if (remapped) info("Remapping labels inside multiclasscapreq_np_fast.");
  // numclasses must equal the number of distinct labels actually present.
  if (numclasses != static_cast<std::int64_t>(classes))
    throw core::ValueError("numclasses (" + std::to_string(numclasses) + ") differs from the " +
                           std::to_string(classes) + " distinct labels of the table");
  // 4. Sizes.
  const auto N = static_cast<std::int64_t>(n);
  const auto F = static_cast<std::int64_t>(cols) - 1;
  const double Nd = static_cast<double>(N);
  std::vector<double> p(classes);
  for (std::size_t c = 0; c < classes; ++c) p[c] = static_cast<double>(census.counts[c]) / Nd;
  // 5. Label entropy.
  std::vector<double> plogp(classes);
  // Only classes that occur are listed, so every p is positive and its log finite.
  for (std::size_t c = 0; c < classes; ++c) plogp[c] = p[c] * (std::log(p[c]) / std::log(2.0));
  // For example, two balanced classes give H = 1 bit.
  const double H = -1.0 * pairwise_sum(plogp.data(), classes);
  // 7. Seed and sort (descending energy).
  gen.seed(0);
  radix_sort(sorted, work.buffer.get(), n);
  // 8. Grouping pass, with 9. the collision tallies, group by group.
  info("Getting naive capacity.");
  // Groups are runs of equal energy. Each change of majority class from one group to the next adds
  // a decision and a parameter to the new majority class. For example, majorities 0,0,1,0 give D =
  // 2, with param_count[1] = 1 and param_count[0] = 1.
  GroupTally tally(classes);
  std::int64_t D = 0;
  bool have_previous = false;
  std::uint32_t previous_class = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::uint64_t key = sorted[i].key;
    std::size_t k = i;
    while (k < n && sorted[k].key == key) tally.add(sorted[k++].label);
    const std::uint32_t majority = tally.close_group();
    if (have_previous && previous_class != majority) {
      ++D;
      tally.param_count[majority] += 1.0;
    }
    have_previous = true;
    previous_class = majority;
    i = k;
  }
  info("Counting collisions.");
  // Q counts the rows in collision groups that are not of their group's majority class.
  const double Q = tally.non_majority;
  std::vector<double> num_corrects(classes), tpr(classes);
  for (std::size_t c = 0; c < classes; ++c) {
    num_corrects[c] = static_cast<double>(census.counts[c]) - tally.incorrect[c];
    tpr[c] = num_corrects[c] / static_cast<double>(census.counts[c]);
  }
  // ncorrect is the number of rows a per-group majority vote gets right.
  const double ncorrect = Nd - Q;
  const double accuracy = ncorrect / Nd;
  // 10. Class impurity.
  std::vector<double> gini(classes);
  for (std::size_t c = 0; c < classes; ++c) gini[c] = p[c] * (1.0 - p[c]);
  // For example, two balanced classes give a Gini sum of 0.5, so M = 2.
  const double M = 1.0 / pairwise_sum(gini.data(), classes);
  // 11. Cuts.
  const std::int64_t clusters = D + 1;
  // For example, D = 3 and Q = 4 give ceil(log2 8) = 3. Then N = 100 and M = 2 give A = ceil(log2
  // 50) = 6.
  const std::int64_t E = py_ceil(log2_py(static_cast<double>(clusters) + Q));
  const std::int64_t A = py_ceil(log2_py(Nd / M));
  // 12. Best guess and parameter counts.
  const std::int64_t largest = *std::max_element(census.counts.begin(), census.counts.end());
  const double bestguess = 100.0 * (static_cast<double>(largest) / Nd);
  const auto C = numclasses;
  std::int64_t P = 0;
  std::int64_t W = 0;
  if (C > 2) {
    // For C > 2 the output layer has C units. For two classes it has one: with F = 4 and E = 3, P
    // = 3*5 + 4 = 19, and with A = 6, W = 6*5 + 7 = 37.
    P = E == 1 ? (F + 1) * C : E * (F + 1) + (E + 1) * C;
    W = A * (F + 1) + (A + 1) * C;
  } else {
    P = E == 1 ? F + 1 : E * (F + 1) + E + 1;
    W = A * (F + 1) + A + 1;
  }
  // 13. Network generalization and risk.
  const double G_best = Nd / static_cast<double>(P) * H;
  const double G_worst = Nd / static_cast<double>(W) * H;
  const double risk_ratio = (100.0 * G_worst) / G_best;
  const double risk_NN = 100.0 < risk_ratio ? 100.0 : risk_ratio;

  CapacityMeasurement m;
  // The measured variants see the table with labels 0 .. C-1.
  Table relabelled;
  const Table* table = &arr;
  // A relabelled copy is made only when some variant runs and the labels were not already
  // positions.
  if ((options.post_training_NN || options.measure_RF || options.RWDT) && remapped) {
    relabelled = arr;
    remap_labels(relabelled);
    table = &relabelled;
  }
  // 15. Decision-tree generalization and risk.
  const double G_clustering = ncorrect / std::max(static_cast<double>(D), 1.0) * H;
  const double risk_clustering = (100.0 * (M * H)) / G_clustering;
  // 14., 16. and 17. The measured variants. They draw from gen in a fixed
  // order (the network's split; the forest's; the random table and its
  // split), so the draws are taken first and the variants then run side by
  // side: the network and the projection on threads of their own, the
  // forests here. Log lines and errors are then taken variant by variant,
  // as if they had run one after the other.
  HeldMeasurementLog network, forest, projection;
  std::optional<NetworkMeasurement> net;
  std::jthread network_thread, projection_thread;
  if (options.post_training_NN) {
    // Runs on this thread first, so the network's split is the first draw from gen. The thread
    // then gets the halves through a shared_ptr, and a copy of gen as it stands, for any further
    // attempt. The inner run holds that thread's lines in the same log.
    network.run([&] {
      info("Measuring with SKLearn MLP.");
      check_variant_table(*table, "measure_SK_MLP");
      auto first = std::make_shared<RowHalves>(shuffled_rows(*table, gen));
      network_thread = std::jthread([&, first, retry_gen = gen] {
        network.run([&] { net = network_on(std::move(*first), *table, E, retry_gen); });
      });
    });
  }
  // The random table is drawn once the first forest is done, from a copy
  // of the generator as the forest's split leaves it, so the two forests'
  // tables are never held at once.
  std::optional<RowHalves> forest_rows;
  std::optional<core::LegacyRandomState> noise_gen;
  if (options.measure_RF) {
    // The forest's split is the second draw. noise_gen keeps gen as this split left it, so the
    // random table can be drawn later, after the first forest.
    forest.run([&] {
      info("Measuring with SKLearn RF.");
      check_variant_table(*table, "measure_for_RF");
      forest_rows = shuffled_rows(*table, gen);
      noise_gen = gen;
    });
  }
  std::optional<RwdtResult> rwdt;
  if (options.RWDT) {
    // Each of its measurements reseeds its generator first, so one of its
    // own serves; the shared one is left as it would have been.
    projection_thread = std::jthread([&] {
      projection.run([&] {
        core::LegacyRandomState own;
        rwdt = RWDT_measure(*table, numclasses, &own);
      });
    });
    gen.seed(0);
  }
  double rf_gen = -1.0;
  double random_gen = -1.0;
  std::optional<ForestMeasurement> rf;
  // The network is the longest variant: by default the forests leave it a
  // core of its own.
  unsigned forest_threads = options.threads;
  if (forest_threads == 0 && network_thread.joinable())
    forest_threads = std::max(2U, core::usable_cores()) - 1;
  // If the split step failed, neither forest runs; that error is rethrown at replay.
  if (options.measure_RF && !forest.failed())
    forest.run([&] {
      rf = forest_on(
          *table, *forest_rows, [&] { return fit_min_max(*table); }, forest_threads);
      // The halves are no longer needed once the forest has measured them.
      forest_rows.reset();
      // The random table goes once the forest has read it; the retry draws
      // it again, from the generator as it stood before.
      const core::LegacyRandomState noise_draws = *noise_gen;
      std::optional<Table> noise(generate_random_data_of_same_classbalance(*table, p, &*noise_gen));
      check_variant_table(*noise, "measure_for_RF");
      // The random table's split draws from noise_gen after the table itself, continuing the fixed
      // order.
      const RowHalves noise_rows = shuffled_rows(*noise, *noise_gen);
      auto noise_again = [&]() -> const Table& {
        // Regenerates only when `release` has dropped the table.
        if (!noise) {
          core::LegacyRandomState draws = noise_draws;
          noise.emplace(generate_random_data_of_same_classbalance(*table, p, &draws));
        }
        return *noise;
      };
      // random_gen is N divided by the MEC the forest needs on labels unrelated to the attributes.
      random_gen = Nd / forest_on(
                            *noise, noise_rows, [&] { return fit_min_max(*noise); }, forest_threads,
                            [&] { noise.reset(); }, noise_again)
                            .true_MEC.as_double();
    });
  // Both threads are joined before net or rwdt is read.
  if (network_thread.joinable()) network_thread.join();
  if (projection_thread.joinable()) projection_thread.join();
  // Without the projection's reseeding, the generator ends where the random
  // table's split left it.
  if (noise_gen && !options.RWDT) gen = *noise_gen;
  // Replay follows definition order; the first stored error thrown ends the loop and the
  // measurement.
  for (const HeldMeasurementLog* v : {&network, &forest, &projection}) v->replay();
  if (net) {
    m.post_training_capacity = net->true_MEC;
    m.post_training_G_best_NN = net->true_generalization;
    m.sk_run_dict_nn = std::move(net->record);
  }
  if (rf) {
    const double rf_mec = rf->true_MEC.as_double();
    rf_gen = Nd / rf_mec;
    // RF_MEC stores the forest MEC truncated to an int, while RF_gen keeps N divided by the
    // unrounded value.
    m.RF_MEC = static_cast<std::int64_t>(rf_mec);
    m.RF_gen = rf_gen;
    m.sk_run_dict = std::move(rf->record);
  }
  if (rwdt) {
    m.RWDT_MEC = rwdt->changes;
    m.RWDT_Risk = rwdt->risk;
    m.RWDT_Gen = rwdt->generalization;
    m.RWDT_acc = rwdt->accuracy;
  }
  // 18. Forest risk.
  m.RF_risk = core::py_round(random_gen / rf_gen * 100.0, 2);
  // 19. Chance to guess.
  double chance = 0.0;
  // For example, E = 3 and A = 6 give B = 1 and a chance of 100. A chance of zero stays when A is
  // 0 or when the power is infinite or zero.
  if (A != 0) {
    const double B = (static_cast<double>(E) / static_cast<double>(A)) * 2.0;
    // For example, P = 19 gives ceil(18.05) = 19.
    const std::int64_t exponent = py_ceil(0.95 * static_cast<double>(P));
    const double power = std::pow(B, static_cast<double>(exponent));
    if (std::isfinite(power) && power != 0.0) chance = 100.0 / power;
  }
  // 20. The record.
  m.numfeats = F;
  m.numpoints = N;
  m.classbalance = p;
  m.changes = D;
  m.risk_clustering = risk_clustering;
  m.numclasses = numclasses;
  m.capacity = P;
  m.G_clustering = G_clustering;
  m.bestguess = bestguess;
  m.G_best_NN = G_best;
  m.chancetoguess = chance;
  // Class counts are listed in ascending label order, the same order as classbalance and the
  // per-class vectors.
  m.num_of_each_class = census.counts;
  m.risk_NN = risk_NN;
  m.collisions = tally.collisions;
  m.non_majority_collisions = Q;
  m.accuracy = accuracy;
  m.ncorrect = ncorrect;
  m.TPR_per_class = std::move(tpr);
  m.num_corrects_per_class = std::move(num_corrects);
  m.H = H;
  m.param_count_per_class = std::move(tally.param_count);
  m.expcuts = E;
  return m;
}

}  // namespace orvellan::tools
