#include "tools/extra_trees.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "core/cpu.hpp"
#include "core/errors.hpp"
#include "core/huge_pages.hpp"
#include "core/parallel.hpp"
#include "core/random.hpp"

namespace orvellan::tools {

namespace {

constexpr std::uint32_t kRandRMax = 0x7FFFFFFF;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kFeatureThreshold = 1e-7;
constexpr std::int64_t kLeaf = -1;

// The trees' own small generator (xorshift, reduced to 31 bits).
std::uint32_t rand_r(std::uint32_t& seed) {
  if (seed == 0) seed = 1;
  seed ^= seed << 13;
  seed ^= seed >> 17;
  seed ^= seed << 5;
  return seed % (kRandRMax + 1U);
}

std::size_t rand_int(std::size_t low, std::size_t high, std::uint32_t& seed) {
  return low + rand_r(seed) % (high - low);
}

double rand_uniform(double low, double high, std::uint32_t& seed) {
  return ((high - low) * static_cast<double>(rand_r(seed)) / static_cast<double>(kRandRMax)) + low;
}

// Float32 copies of a table's attributes, checked as the classifier's input
// check does: row r goes to row offset + r of the column-major `columns`
// (columns of `stride` rows) and of the row-major `rows`.
void float_copy(const TableRows& X, const char* what, float* columns, std::size_t stride,
                std::size_t offset, float* rows) {
  const std::size_t f = X.attributes;
  for (std::size_t r = 0; r < X.rows(); ++r) {
    const double* in = X.row(r);
    float* row = rows == nullptr ? nullptr : rows + (offset + r) * f;
    for (std::size_t c = 0; c < f; ++c) {
      const double v = in[c];
      if (std::isnan(v)) throw core::ValueError(std::string("Input ") + what + " contains NaN.");
      const auto fv = static_cast<float>(v);
      if (std::isinf(fv))
        throw core::ValueError(std::string("Input ") + what +
                               " contains infinity or a value too large for dtype('float32').");
      columns[c * stride + offset + r] = fv;
      if (rows != nullptr) row[c] = fv;
    }
  }
}

// The attributes of n rows on huge pages, column-major, and for a large
// table row-major as well: nodes read a column at a time, the copies of a
// subtree (Builder::localize) a row at a time, both from all over the block.
// A training table of up to 16 MiB (and its rows to classify) gathers from
// its columns: there the row-major copy made the forest no faster (the
// 200,000-row data meter's halves) and only added its memory; at 300,000
// x 20 rows and above it pays.
bool row_major_pays(std::size_t n, std::size_t f) {
  return n * f * sizeof(float) > (std::size_t{16} << 20);
}

struct FloatTable {
  core::HugePageArray<float> columns, rows;
  FloatTable(std::size_t n, std::size_t f, bool row_major)
      : columns(core::huge_page_array<float>(n * f, "the forest's attribute columns")) {
    if (row_major) rows = core::huge_page_array<float>(n * f, "the forest's attribute rows");
  }
};

// The largest float not above t: for a float v, double(v) <= t exactly when
// v <= float_floor(t), so trees compare in float.
float float_floor(double t) {
  float f = static_cast<float>(t);
  if (static_cast<double>(f) > t) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

// What a grown tree leaves behind: the leaves' class shares, the leaf of
// every row it was asked about, its node count and importances.
struct GrownTree {
  std::vector<double> proba;
  std::size_t nodes = 0;
  std::vector<double> importances;  // normalised; empty for a single node
};

// A thread's working arrays, kept from tree to tree.
struct Scratch {
  std::vector<std::uint32_t> samples, labels, spare, spare_labels;
  // A node's values of the attribute being tried, and of the best so far.
  std::vector<float> Xf, best_Xf;
  std::vector<std::uint32_t> passengers, spare_passengers;
  std::vector<std::size_t> features, constant_features;
  std::vector<double> count_node, count_left, best_left, stack_counts;
  std::vector<std::uint32_t> class_tally;
  // The copied columns of a subtree's rows and rows to classify, and the
  // row each copy stands for (see Builder::localize).
  std::vector<float> local_X, local_passenger_X;
  std::vector<std::uint32_t> local_rows, local_passengers;
};

// Splits [begin, end) of ids (and, when given, the labels alongside) into
// the ids whose value is <= cut, then the others, each side in its former
// order; returns the end of the first side. The values are those of the
// ids (values[id]) or, kByPosition, those of the positions (values[p]).
// Branch-free: which side a row goes to is not predictable.
template <bool kWithLabels, bool kByPosition = kWithLabels>
std::size_t stable_partition(const float* values, float cut, std::uint32_t* ids,
                             std::uint32_t* labels, std::size_t begin, std::size_t end,
                             std::uint32_t* spare, std::uint32_t* spare_labels) {
  std::size_t left = begin;
  std::size_t right = 0;
  for (std::size_t p = begin; p < end; ++p) {
    const std::uint32_t id = ids[p];
    const bool goes_left = values[kByPosition ? p : id] <= cut;
    ids[left] = id;
    spare[right] = id;
    if constexpr (kWithLabels) {
      const std::uint32_t label = labels[p];
      labels[left] = label;
      spare_labels[right] = label;
    }
    left += goes_left ? 1 : 0;
    right += goes_left ? 0 : 1;
  }
  std::copy(spare, spare + right, ids + left);
  if constexpr (kWithLabels) std::copy(spare_labels, spare_labels + right, labels + left);
  return left;
}

// Grows one tree on all training rows. The rows of a node are kept in
// increasing row order (every partition is stable), so the per-node reads
// of a column go forward through memory. The order of rows within a node
// changes no result: every figure depends only on which rows a node holds.
// The rows to classify ride along: each split sends them to the side their
// value falls on, so no tree is kept to walk afterwards.
struct Builder {
  const float* X;       // column-major, n rows
  const float* X_rows;  // the same values, row-major
  std::size_t n;
  std::size_t n_features;
  std::size_t classes;
  const std::uint32_t* y;  // class index per row
  std::size_t max_features;
  std::uint32_t seed;
  const float* passenger_X;  // column-major, m rows to classify
  const float* passenger_rows;
  std::size_t m;
  Scratch& s;
  // Per training row and per row to classify, the offset of its leaf's
  // class shares.
  std::uint32_t* train_leaf;
  std::uint32_t* passenger_leaf;
  // The columns nodes read: X and passenger_X, or a subtree's copies, whose
  // row ids then stand for the rows in row_of and passenger_of.
  const float* node_X = nullptr;
  std::size_t node_n = 0;
  const float* node_passenger_X = nullptr;
  std::size_t node_m = 0;
  const std::uint32_t* row_of = nullptr;
  const std::uint32_t* passenger_of = nullptr;

  // Deep in a tree a node's rows lie far apart in the columns, and every
  // value read is a cache miss. A node small enough has its rows' values
  // (and those of its rows to classify) copied into columns of its own,
  // which its whole subtree then reads from cache; ids become positions in
  // the copies, in the same order, so every value is read in the same order
  // as from the full columns. Worth it while a subtree's nodes read more
  // values per row than the copy does. A large table's copies are taken
  // from its row-major copy, where a row's values share two cache lines,
  // not from the columns, where each is a miss of its own; there copies of
  // up to 1 MiB used the least time, elsewhere 256 KiB spare memory.
  std::size_t local_limit() const {
    const std::size_t local_bytes = (X_rows != nullptr ? std::size_t{1024} : 256) << 10;
    if (n_features > 16 * max_features) return 0;
    return std::min(n / 2, local_bytes / (sizeof(float) * n_features));
  }

  // A subtree's copy of its rows' values, from the column-major block.
  static void copy_columns(const float* columns, std::size_t stride, std::size_t n_columns,
                           std::uint32_t* ids, std::size_t begin, std::size_t end,
                           std::vector<std::uint32_t>& originals, std::vector<float>& copy) {
    const std::size_t k = end - begin;
    originals.assign(ids + begin, ids + end);
    copy.resize(k * n_columns);
    for (std::size_t c = 0; c < n_columns; ++c) {
      const float* column = columns + c * stride;
      float* out = copy.data() + c * k;
      for (std::size_t i = 0; i < k; ++i) out[i] = column[originals[i]];
    }
    for (std::size_t i = 0; i < k; ++i) ids[begin + i] = static_cast<std::uint32_t>(i);
  }

  // The same copy from the row-major block.
  static void copy_rows(const float* rows, std::size_t n_columns, std::uint32_t* ids,
                        std::size_t begin, std::size_t end, std::vector<std::uint32_t>& originals,
                        std::vector<float>& copy) {
    const std::size_t k = end - begin;
    originals.assign(ids + begin, ids + end);
    copy.resize(k * n_columns);
    constexpr std::size_t kAhead = 16;
    constexpr std::size_t kFloatsPerLine = 64 / sizeof(float);
    for (std::size_t i = 0; i < k; ++i) {
      if (i + kAhead < k) {
        const float* later = rows + originals[i + kAhead] * n_columns;
        for (std::size_t c = 0; c < n_columns; c += kFloatsPerLine) __builtin_prefetch(later + c);
        __builtin_prefetch(later + n_columns - 1);
      }
      const float* row = rows + originals[i] * n_columns;
      for (std::size_t c = 0; c < n_columns; ++c) copy[c * k + i] = row[c];
    }
    for (std::size_t i = 0; i < k; ++i) ids[begin + i] = static_cast<std::uint32_t>(i);
  }

  void localize(std::size_t start, std::size_t end, std::size_t passengers_start,
                std::size_t passengers_end) {
    if (X_rows != nullptr)
      copy_rows(X_rows, n_features, s.samples.data(), start, end, s.local_rows, s.local_X);
    else
      copy_columns(X, n, n_features, s.samples.data(), start, end, s.local_rows, s.local_X);
    if (passenger_rows != nullptr)
      copy_rows(passenger_rows, n_features, s.passengers.data(), passengers_start, passengers_end,
                s.local_passengers, s.local_passenger_X);
    else
      copy_columns(passenger_X, m, n_features, s.passengers.data(), passengers_start,
                   passengers_end, s.local_passengers, s.local_passenger_X);
    node_X = s.local_X.data();
    node_n = end - start;
    node_passenger_X = s.local_passenger_X.data();
    node_m = passengers_end - passengers_start;
    row_of = s.local_rows.data();
    passenger_of = s.local_passengers.data();
  }

  void use_full_columns() {
    node_X = X;
    node_n = n;
    node_passenger_X = passenger_X;
    node_m = m;
    row_of = nullptr;
    passenger_of = nullptr;
  }

  static double gini(const std::vector<double>& counts, double total) {
    double sq = 0.0;
    for (double c : counts) sq += c * c;
    return 1.0 - sq / (total * total);
  }

  // Impurities of the two parts from count_left and count_node.
  void impurities(std::size_t start, std::size_t pos, std::size_t end, double& imp_left,
                  double& imp_right) const {
    const double n_left = static_cast<double>(pos - start);
    const double n_right = static_cast<double>(end - pos);
    double sq_left = 0.0, sq_right = 0.0;
    for (std::size_t k = 0; k < classes; ++k) {
      const double l = s.count_left[k];
      const double r = s.count_node[k] - l;
      sq_left += l * l;
      sq_right += r * r;
    }
    imp_left = 1.0 - sq_left / (n_left * n_left);
    imp_right = 1.0 - sq_right / (n_right * n_right);
  }

  // count_left: the class counts of the node's rows whose value (v[p]) is
  // at most cut; returns their number.
  std::size_t count_left_of(const float* v, std::size_t start, std::size_t end, float cut) {
    const std::uint32_t* label = s.labels.data();
    if (classes == 2) {
      std::size_t left = 0, left_second = 0;
      for (std::size_t p = start; p < end; ++p) {
        const std::size_t goes_left = v[p] <= cut ? 1 : 0;
        left += goes_left;
        left_second += goes_left & label[p];
      }
      s.count_left[0] = static_cast<double>(left - left_second);
      s.count_left[1] = static_cast<double>(left_second);
      return left;
    }
    // Four tallies taken in turn, so that consecutive rows of one class do
    // not wait on each other's additions.
    std::uint32_t* tally = s.class_tally.data();
    std::fill(tally, tally + 4 * classes, 0U);
    std::size_t p = start;
    for (; p + 4 <= end; p += 4)
      for (std::size_t lane = 0; lane < 4; ++lane)
        tally[lane * classes + label[p + lane]] += v[p + lane] <= cut ? 1U : 0U;
    for (; p < end; ++p) tally[label[p]] += v[p] <= cut ? 1U : 0U;
    std::size_t left = 0;
    for (std::size_t k = 0; k < classes; ++k) {
      const std::size_t c = std::size_t{tally[k]} + tally[classes + k] + tally[2 * classes + k] +
                            tally[3 * classes + k];
      s.count_left[k] = static_cast<double>(c);
      left += c;
    }
    return left;
  }

  struct Split {
    std::size_t pos;
    std::size_t feature = 0;
    double threshold = 0.0;
    double improvement = -std::numeric_limits<double>::infinity();
    double impurity_left = std::numeric_limits<double>::infinity();
    double impurity_right = std::numeric_limits<double>::infinity();
  };

  // The best split of samples[start:end) (count_node holds its class
  // counts); the rows are left partitioned by it, count_left holding the
  // class counts of its left part.
  Split node_split(std::size_t start, std::size_t end, double impurity,
                   std::size_t& n_constant_features, double weighted_total) {
    Split best;
    best.pos = end;
    Split current;
    double best_proxy = -std::numeric_limits<double>::infinity();
    std::size_t f_i = n_features;
    std::size_t n_found_constants = 0;
    std::size_t n_drawn_constants = 0;
    const std::size_t n_known_constants = n_constant_features;
    std::size_t n_total_constants = n_known_constants;
    std::size_t n_visited_features = 0;
    std::vector<std::size_t>& features = s.features;
    const std::uint32_t* samples = s.samples.data();
    // The best attribute's values are kept, so the partition reads them in
    // order instead of from all over its column again.
    float* Xf = s.Xf.data();
    float* best_Xf = s.best_Xf.data();
    while (f_i > n_total_constants &&
           (n_visited_features < max_features ||
            n_visited_features <= n_found_constants + n_drawn_constants)) {
      ++n_visited_features;
      std::size_t f_j = rand_int(n_drawn_constants, f_i - n_found_constants, seed);
      if (f_j < n_known_constants) {
        std::swap(features[n_drawn_constants], features[f_j]);
        ++n_drawn_constants;
        continue;
      }
      f_j += n_found_constants;
      current.feature = features[f_j];
      const float* column = node_X + current.feature * node_n;
      float min_v = column[samples[start]];
      float max_v = min_v;
      for (std::size_t p = start; p < end; ++p) {
        const float v = column[samples[p]];
        Xf[p] = v;
        min_v = std::min(min_v, v);
        max_v = std::max(max_v, v);
      }
      if (static_cast<double>(max_v) <= static_cast<double>(min_v) + kFeatureThreshold) {
        features[f_j] = features[n_total_constants];
        features[n_total_constants] = current.feature;
        ++n_found_constants;
        ++n_total_constants;
        continue;
      }
      --f_i;
      std::swap(features[f_i], features[f_j]);
      current.threshold = rand_uniform(min_v, max_v, seed);
      if (current.threshold == static_cast<double>(max_v)) current.threshold = min_v;
      current.pos = start + count_left_of(Xf, start, end, float_floor(current.threshold));
      if (current.pos - start < 1 || end - current.pos < 1) continue;
      double il = 0.0, ir = 0.0;
      impurities(start, current.pos, end, il, ir);
      const double proxy = -static_cast<double>(end - current.pos) * ir -
                           static_cast<double>(current.pos - start) * il;
      if (proxy > best_proxy) {
        best_proxy = proxy;
        best = current;
        std::copy(s.count_left.begin(), s.count_left.end(), s.best_left.begin());
        std::swap(Xf, best_Xf);
      }
    }
    if (best.pos < end) {
      stable_partition<true>(best_Xf, float_floor(best.threshold), s.samples.data(),
                             s.labels.data(), start, end, s.spare.data(), s.spare_labels.data());
      std::copy(s.best_left.begin(), s.best_left.end(), s.count_left.begin());
      impurities(start, best.pos, end, best.impurity_left, best.impurity_right);
      const double n_node = static_cast<double>(end - start);
      const double n_left = static_cast<double>(best.pos - start);
      const double n_right = static_cast<double>(end - best.pos);
      best.improvement =
          (n_node / weighted_total) * (impurity - (n_right / n_node * best.impurity_right) -
                                       (n_left / n_node * best.impurity_left));
    }
    std::copy(s.constant_features.begin(), s.constant_features.begin() + n_known_constants,
              features.begin());
    std::copy(features.begin() + n_known_constants,
              features.begin() + n_known_constants + n_found_constants,
              s.constant_features.begin() + n_known_constants);
    n_constant_features = n_total_constants;
    return best;
  }

  // Grows the tree depth first, left child first; leaves are numbered and
  // importances summed in the order nodes are taken from the stack.
  GrownTree build(std::vector<double> proba) {
    GrownTree tree;
    tree.proba = std::move(proba);
    tree.proba.clear();
    s.samples.resize(n);
    s.labels.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      s.samples[i] = static_cast<std::uint32_t>(i);
      s.labels[i] = y[i];
    }
    s.spare.resize(n);
    s.spare_labels.resize(n);
    s.Xf.resize(n);
    s.best_Xf.resize(n);
    s.passengers.resize(m);
    for (std::size_t i = 0; i < m; ++i) s.passengers[i] = static_cast<std::uint32_t>(i);
    s.spare_passengers.resize(m);
    s.features.resize(n_features);
    for (std::size_t f = 0; f < n_features; ++f) s.features[f] = f;
    s.constant_features.assign(n_features, 0);
    s.count_node.assign(classes, 0.0);
    s.count_left.assign(classes, 0.0);
    s.best_left.assign(classes, 0.0);
    s.class_tally.resize(4 * classes);
    std::vector<double> importances(n_features, 0.0);
    struct Record {
      std::size_t start, end;
      std::size_t passengers_start, passengers_end;
      double impurity;
      std::size_t n_constant;
    };
    std::vector<Record> stack;
    std::vector<double>& stack_counts = s.stack_counts;  // each record's class counts
    stack_counts.clear();
    stack.push_back({0, n, 0, m, std::numeric_limits<double>::infinity(), 0});
    for (std::size_t p = 0; p < n; ++p) s.count_node[y[p]] += 1.0;
    stack_counts = s.count_node;
    bool first = true;
    const double total = static_cast<double>(n);
    use_full_columns();
    const std::size_t copy_at = local_limit();
    // While a subtree reads copies, the stack holds more than local_depth
    // records: its nodes are taken before anything below them.
    bool local = false;
    std::size_t local_depth = 0;
    while (!stack.empty()) {
      if (local && stack.size() <= local_depth) {
        use_full_columns();
        local = false;
      }
      Record rec = stack.back();
      stack.pop_back();
      std::copy(stack_counts.end() - static_cast<std::ptrdiff_t>(classes), stack_counts.end(),
                s.count_node.begin());
      stack_counts.resize(stack_counts.size() - classes);
      const std::size_t n_node = rec.end - rec.start;
      bool is_leaf = n_node < 2;
      if (first) {
        rec.impurity = gini(s.count_node, static_cast<double>(n_node));
        first = false;
      }
      is_leaf = is_leaf || rec.impurity <= kEpsilon;
      Split split;
      split.pos = rec.end;
      std::size_t n_constant = rec.n_constant;
      if (!is_leaf) {
        if (!local && n_node <= copy_at) {
          localize(rec.start, rec.end, rec.passengers_start, rec.passengers_end);
          local = true;
          local_depth = stack.size();
        }
        split = node_split(rec.start, rec.end, rec.impurity, n_constant, total);
        is_leaf = split.pos >= rec.end || split.improvement + kEpsilon < 0.0;
      }
      ++tree.nodes;
      if (is_leaf) {
        // A rejected split has partitioned the rows; they stay this leaf's.
        const auto offset = static_cast<std::uint32_t>(tree.proba.size());
        for (std::size_t p = rec.start; p < rec.end; ++p)
          train_leaf[row_of != nullptr ? row_of[s.samples[p]] : s.samples[p]] = offset;
        for (std::size_t q = rec.passengers_start; q < rec.passengers_end; ++q)
          passenger_leaf[passenger_of != nullptr ? passenger_of[s.passengers[q]]
                                                 : s.passengers[q]] = offset;
        double norm = 0.0;
        for (std::size_t k = 0; k < classes; ++k) norm += s.count_node[k];
        if (norm == 0.0) norm = 1.0;
        for (std::size_t k = 0; k < classes; ++k) tree.proba.push_back(s.count_node[k] / norm);
        continue;
      }
      const std::size_t passengers_pos = stable_partition<false>(
          node_passenger_X + split.feature * node_m, float_floor(split.threshold),
          s.passengers.data(), nullptr, rec.passengers_start, rec.passengers_end,
          s.spare_passengers.data(), nullptr);
      const double n_left = static_cast<double>(split.pos - rec.start);
      const double n_right = static_cast<double>(rec.end - split.pos);
      importances[split.feature] += static_cast<double>(n_node) * rec.impurity -
                                    n_left * split.impurity_left - n_right * split.impurity_right;
      stack.push_back({split.pos, rec.end, passengers_pos, rec.passengers_end, split.impurity_right,
                       n_constant});
      for (std::size_t k = 0; k < classes; ++k)
        stack_counts.push_back(s.count_node[k] - s.count_left[k]);
      stack.push_back({rec.start, split.pos, rec.passengers_start, passengers_pos,
                       split.impurity_left, n_constant});
      stack_counts.insert(stack_counts.end(), s.count_left.begin(), s.count_left.end());
    }
    if (tree.nodes > 1) {
      for (double& v : importances) v /= total;
      double sum = 0.0;
      for (double v : importances) sum += v;
      if (sum > 0.0)
        for (double& v : importances) v /= sum;
      tree.importances = std::move(importances);
    }
    return tree;
  }
};

unsigned thread_count(unsigned requested, std::size_t jobs) {
  unsigned t = requested != 0 ? requested : core::usable_cores();
  return static_cast<unsigned>(std::min<std::size_t>(t, std::max<std::size_t>(jobs, 1)));
}

std::string no_rows(const TableRows& X) {
  return "Found array with 0 sample(s) (shape=(0, " + std::to_string(X.attributes) +
         ")) while a minimum of 1 is required by ExtraTreesClassifier.";
}

}  // namespace

ExtraTreesClassifier::ExtraTreesClassifier(ExtraTreesOptions options) : options_(options) {}

std::vector<std::vector<double>> ExtraTreesClassifier::fit_predict(
    const Table& X, std::span<const double> y, std::span<const Table* const> to_classify) {
  const TableRows training = TableRows::all(X);
  std::vector<TableRows> views;
  views.reserve(to_classify.size());
  for (const Table* table : to_classify)
    if (table != &X) views.push_back(TableRows::all(*table));
  std::vector<const TableRows*> classify;
  auto view = views.begin();
  for (const Table* table : to_classify) classify.push_back(table == &X ? &training : &*view++);
  return fit_predict(training, y, classify);
}

std::vector<std::vector<double>> ExtraTreesClassifier::fit_predict(
    const TableRows& X, std::span<const double> y, std::span<const TableRows* const> to_classify,
    const std::function<void()>& rows_read) {
  const std::size_t n = X.rows();
  if (n == 0) throw core::ValueError(no_rows(X));
  if (X.attributes == 0)
    throw core::ValueError("Found array with 0 feature(s) (shape=(" + std::to_string(n) +
                           ", 0)) while a minimum of 1 is required by ExtraTreesClassifier.");
  if (y.size() != n)
    throw core::ValueError("Found input variables with inconsistent numbers of samples: [" +
                           std::to_string(n) + ", " + std::to_string(y.size()) + "]");
  if (options_.n_estimators < 1) throw core::ValueError("n_estimators must be at least 1");
  const std::size_t n_features = X.attributes;
  const FloatTable attributes(n, n_features, row_major_pays(n, n_features));
  float_copy(X, "X", attributes.columns.get(), n, 0, attributes.rows.get());
  for (double v : y)
    if (std::isnan(v)) throw core::ValueError("Input y contains NaN.");
  // The rows to classify other than the training rows (whose leaves come
  // from growing), all tables in one float table.
  struct ToClassify {
    bool training;
    std::size_t offset;  // into the rows that ride along
    std::size_t count;
  };
  std::size_t m = 0;
  for (const TableRows* table : to_classify)
    if (table != &X) m += table->rows();
  const FloatTable passengers(m, n_features, attributes.rows != nullptr);
  std::vector<ToClassify> tables;
  std::size_t offset = 0;
  for (const TableRows* table : to_classify) {
    if (table->rows() == 0) throw core::ValueError(no_rows(*table));
    if (table->attributes != n_features)
      throw core::ValueError("X has " + std::to_string(table->attributes) +
                             " features, but ExtraTreesClassifier is expecting " +
                             std::to_string(n_features) + " features as input.");
    const bool training = table == &X;
    tables.push_back({training, offset, table->rows()});
    if (training) continue;
    float_copy(*table, "X", passengers.columns.get(), m, offset, passengers.rows.get());
    offset += table->rows();
  }
  if (rows_read) rows_read();
  classes_.assign(y.begin(), y.end());
  std::sort(classes_.begin(), classes_.end());
  classes_.erase(std::unique(classes_.begin(), classes_.end()), classes_.end());
  const std::size_t classes = classes_.size();
  std::vector<std::uint32_t> encoded(n);
  for (std::size_t i = 0; i < n; ++i)
    encoded[i] = static_cast<std::uint32_t>(
        std::lower_bound(classes_.begin(), classes_.end(), y[i]) - classes_.begin());
  const std::size_t max_features = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::sqrt(static_cast<double>(n_features))));
  // Per-tree seeds, drawn in tree order before any tree is built.
  core::LegacyRandomState forest_rng(options_.random_state);
  const auto count = static_cast<std::size_t>(options_.n_estimators);
  std::vector<std::uint32_t> seeds(count);
  for (auto& s : seeds) {
    const auto tree_seed = static_cast<std::uint32_t>(forest_rng.randint(0, 2147483647));
    core::LegacyRandomState tree_rng(tree_seed);
    s = static_cast<std::uint32_t>(tree_rng.randint(0, kRandRMax));
  }
  // Trees are grown on all threads, each tree by one thread, which keeps
  // only the leaves of the rows to classify, their class shares and the
  // importances. Tree t is added once trees 0 .. t-1 are; a thread runs at
  // most `ahead` trees ahead of the last one added, so memory stays bounded
  // when one tree is slow. Added trees hand their arrays to later ones.
  struct Grown {
    std::vector<std::uint32_t> train_leaf, passenger_leaf;  // into proba
    GrownTree tree;
    bool ready = false;
  };
  std::size_t total_rows = 0;
  for (const ToClassify& table : tables) total_rows += table.count;
  std::vector<double> sums(total_rows * classes, 0.0);
  std::vector<double> total(n_features, 0.0);
  std::size_t used = 0;
  node_count_ = 0;
  const unsigned threads = thread_count(options_.threads, count);
  const std::size_t ahead = 2 * static_cast<std::size_t>(threads);
  std::vector<Grown> grown(count);
  std::vector<Grown> spare;
  std::vector<Scratch> scratch(threads);
  std::size_t added = 0;  // trees 0 .. added-1 are in the sums
  std::mutex lock;
  std::condition_variable turn;
  bool stopped = false;
  auto add_in_order = [&] {
    for (; added < count && grown[added].ready; ++added) {
      Grown& g = grown[added];
      double* acc = sums.data();
      for (const ToClassify& table : tables) {
        const std::uint32_t* leaf =
            table.training ? g.train_leaf.data() : g.passenger_leaf.data() + table.offset;
        for (std::size_t r = 0; r < table.count; ++r, acc += classes) {
          const double* v = g.tree.proba.data() + leaf[r];
          for (std::size_t k = 0; k < classes; ++k) acc[k] += v[k];
        }
      }
      node_count_ += g.tree.nodes;
      if (!g.tree.importances.empty()) {
        for (std::size_t f = 0; f < n_features; ++f) total[f] += g.tree.importances[f];
        ++used;
      }
      g.ready = false;
      spare.push_back(std::move(g));
    }
  };
  core::parallel_for(count, threads, [&](std::size_t t, unsigned w) {
    try {
      Grown g;
      {
        std::unique_lock<std::mutex> hold(lock);
        turn.wait(hold, [&] { return stopped || t < added + ahead; });
        if (stopped) return;
        if (!spare.empty()) {
          g = std::move(spare.back());
          spare.pop_back();
        }
      }
      g.train_leaf.resize(n);
      g.passenger_leaf.resize(m);
      g.tree.proba.clear();
      Builder builder{attributes.columns.get(),
                      attributes.rows.get(),
                      n,
                      n_features,
                      classes,
                      encoded.data(),
                      max_features,
                      seeds[t],
                      passengers.columns.get(),
                      passengers.rows.get(),
                      m,
                      scratch[w],
                      g.train_leaf.data(),
                      g.passenger_leaf.data()};
      std::vector<double> proba = std::move(g.tree.proba);
      g.tree = builder.build(std::move(proba));
      g.ready = true;
      const std::lock_guard<std::mutex> hold(lock);
      grown[t] = std::move(g);
      add_in_order();
      turn.notify_all();
    } catch (...) {
      {
        const std::lock_guard<std::mutex> hold(lock);
        stopped = true;
      }
      turn.notify_all();
      throw;
    }
  });
  importances_.assign(n_features, 0.0);
  if (used > 0) {
    double sum = 0.0;
    for (std::size_t f = 0; f < n_features; ++f) {
      total[f] /= static_cast<double>(used);
      sum += total[f];
    }
    for (std::size_t f = 0; f < n_features; ++f) importances_[f] = total[f] / sum;
  }
  std::vector<std::vector<double>> predicted;
  const double* acc = sums.data();
  for (const ToClassify& table : tables) {
    std::vector<double> out(table.count);
    for (std::size_t r = 0; r < table.count; ++r, acc += classes) {
      std::size_t best = 0;
      for (std::size_t k = 1; k < classes; ++k)
        if (acc[k] > acc[best]) best = k;
      out[r] = classes_[best];
    }
    predicted.push_back(std::move(out));
  }
  // The trees' arrays went back to the heaps of the threads that grew them,
  // where they would stay resident; the measurement that follows (a second
  // forest, the network's predictions) has no use for them.
  ::malloc_trim(0);
  return predicted;
}

}  // namespace orvellan::tools
