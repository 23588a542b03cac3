#include "tools/extra_trees.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "core/errors.hpp"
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

// A float32 copy of the attributes, checked as the classifier's input check
// does: column-major (for growing) or row-major (for classifying).
std::vector<float> float_copy(const Table& X, const char* what, bool column_major) {
  const std::size_t n = X.rows();
  const std::size_t f = X.cols();
  std::vector<float> out(n * f);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < f; ++c) {
      const double v = X(r, c);
      if (std::isnan(v)) throw core::ValueError(std::string("Input ") + what + " contains NaN.");
      const auto fv = static_cast<float>(v);
      if (std::isinf(fv))
        throw core::ValueError(std::string("Input ") + what +
                               " contains infinity or a value too large for dtype('float32').");
      out[column_major ? c * n + r : r * f + c] = fv;
    }
  return out;
}

// The largest float not above t: for a float v, double(v) <= t exactly when
// v <= float_floor(t), so trees compare in float.
float float_floor(double t) {
  float f = static_cast<float>(t);
  if (static_cast<double>(f) > t) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

// One grown tree, as far as classifying and the importances need it.
struct GrownTree {
  // A split node, or a leaf (left < 0) whose class shares start at
  // proba[right].
  struct Node {
    std::int32_t left;
    std::int32_t right;
    std::int32_t feature;
    float threshold;
  };
  std::vector<Node> nodes;
  std::vector<double> proba;
  std::vector<double> importances;  // normalised; empty for a single node

  const double* shares(const float* row) const {
    const Node* node = nodes.data();
    while (node->left >= 0)
      node = nodes.data() + (row[node->feature] <= node->threshold ? node->left : node->right);
    return proba.data() + node->right;
  }
};

struct Builder {
  const std::vector<float>& X;  // column-major, n rows
  std::size_t n;
  std::size_t n_features;
  std::size_t classes;
  const std::vector<std::uint32_t>& y;  // class index per row
  std::size_t max_features;
  std::uint32_t seed;

  std::vector<std::uint32_t> samples;
  std::vector<float> Xf;
  std::vector<std::size_t> features;
  std::vector<std::size_t> constant_features;
  std::vector<double> count_node, count_left, best_left;
  // Per training row, the offset of its leaf's class shares: the leaf its
  // growth ended in is the leaf classifying it would reach.
  std::vector<std::uint32_t> train_leaf;

  float x(std::size_t row, std::size_t f) const { return X[f * n + row]; }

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
      const double l = count_left[k];
      const double r = count_node[k] - l;
      sq_left += l * l;
      sq_right += r * r;
    }
    imp_left = 1.0 - sq_left / (n_left * n_left);
    imp_right = 1.0 - sq_right / (n_right * n_right);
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
  // counts); best_left gets the class counts of its left part.
  Split node_split(std::size_t start, std::size_t end, double impurity,
                   std::size_t& n_constant_features, double weighted_total) {
    Split best;
    best.pos = end;
    Split current;
    bool current_set = false;
    double best_proxy = -std::numeric_limits<double>::infinity();
    std::size_t f_i = n_features;
    std::size_t n_found_constants = 0;
    std::size_t n_drawn_constants = 0;
    const std::size_t n_known_constants = n_constant_features;
    std::size_t n_total_constants = n_known_constants;
    std::size_t n_visited_features = 0;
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
      current_set = true;
      const float* column = X.data() + current.feature * n;
      float min_v = column[samples[start]];
      float max_v = min_v;
      Xf[start] = min_v;
      for (std::size_t p = start + 1; p < end; ++p) {
        const float v = column[samples[p]];
        Xf[p] = v;
        if (v < min_v)
          min_v = v;
        else if (v > max_v)
          max_v = v;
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
      // Partition, counting the classes of the left part on the way.
      const float cut = float_floor(current.threshold);
      std::fill(count_left.begin(), count_left.end(), 0.0);
      std::size_t p = start;
      std::size_t partition_end = end;
      while (p < partition_end) {
        if (Xf[p] <= cut) {
          count_left[y[samples[p]]] += 1.0;
          ++p;
        } else {
          --partition_end;
          std::swap(Xf[p], Xf[partition_end]);
          std::swap(samples[p], samples[partition_end]);
        }
      }
      current.pos = partition_end;
      if (current.pos - start < 1 || end - current.pos < 1) continue;
      double il = 0.0, ir = 0.0;
      impurities(start, current.pos, end, il, ir);
      const double proxy = -static_cast<double>(end - current.pos) * ir -
                           static_cast<double>(current.pos - start) * il;
      if (proxy > best_proxy) {
        best_proxy = proxy;
        best = current;
        best_left = count_left;
      }
    }
    if (best.pos < end) {
      if (!current_set || current.feature != best.feature) {
        const float* column = X.data() + best.feature * n;
        const float cut = float_floor(best.threshold);
        std::size_t p = start;
        std::size_t partition_end = end;
        while (p < partition_end) {
          if (column[samples[p]] <= cut) {
            ++p;
          } else {
            --partition_end;
            std::swap(samples[p], samples[partition_end]);
          }
        }
      }
      count_left = best_left;
      impurities(start, best.pos, end, best.impurity_left, best.impurity_right);
      const double n_node = static_cast<double>(end - start);
      const double n_left = static_cast<double>(best.pos - start);
      const double n_right = static_cast<double>(end - best.pos);
      best.improvement =
          (n_node / weighted_total) * (impurity - (n_right / n_node * best.impurity_right) -
                                       (n_left / n_node * best.impurity_left));
    }
    std::copy(constant_features.begin(), constant_features.begin() + n_known_constants,
              features.begin());
    std::copy(features.begin() + n_known_constants,
              features.begin() + n_known_constants + n_found_constants,
              constant_features.begin() + n_known_constants);
    n_constant_features = n_total_constants;
    return best;
  }

  // Grows the tree depth first, left child first; node ids follow the order
  // nodes are taken from the stack, and so does the importance sum.
  GrownTree build() {
    GrownTree tree;
    samples.resize(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<std::uint32_t>(i);
    Xf.assign(n, 0.0F);
    features.resize(n_features);
    for (std::size_t f = 0; f < n_features; ++f) features[f] = f;
    constant_features.assign(n_features, 0);
    count_node.assign(classes, 0.0);
    count_left.assign(classes, 0.0);
    best_left.assign(classes, 0.0);
    train_leaf.resize(n);
    std::vector<double> importances(n_features, 0.0);
    struct Record {
      std::size_t start, end;
      std::int64_t parent;
      bool is_left;
      double impurity;
      std::size_t n_constant;
    };
    std::vector<Record> stack;
    std::vector<double> stack_counts;  // the class counts of each record, stacked alike
    stack.push_back({0, n, -1, false, std::numeric_limits<double>::infinity(), 0});
    for (std::size_t p = 0; p < n; ++p) count_node[y[p]] += 1.0;
    stack_counts = count_node;
    bool first = true;
    const double total = static_cast<double>(n);
    while (!stack.empty()) {
      Record rec = stack.back();
      stack.pop_back();
      std::copy(stack_counts.end() - static_cast<std::ptrdiff_t>(classes), stack_counts.end(),
                count_node.begin());
      stack_counts.resize(stack_counts.size() - classes);
      const std::size_t n_node = rec.end - rec.start;
      bool is_leaf = n_node < 2;
      if (first) {
        rec.impurity = gini(count_node, static_cast<double>(n_node));
        first = false;
      }
      is_leaf = is_leaf || rec.impurity <= kEpsilon;
      Split split;
      split.pos = rec.end;
      std::size_t n_constant = rec.n_constant;
      if (!is_leaf) {
        split = node_split(rec.start, rec.end, rec.impurity, n_constant, total);
        is_leaf = split.pos >= rec.end || split.improvement + kEpsilon < 0.0;
      }
      const auto id = static_cast<std::int32_t>(tree.nodes.size());
      if (rec.parent >= 0) {
        GrownTree::Node& parent = tree.nodes[static_cast<std::size_t>(rec.parent)];
        (rec.is_left ? parent.left : parent.right) = id;
      }
      if (is_leaf) {
        const auto offset = static_cast<std::uint32_t>(tree.proba.size());
        for (std::size_t p = rec.start; p < rec.end; ++p) train_leaf[samples[p]] = offset;
        tree.nodes.push_back({-1, static_cast<std::int32_t>(offset), -1, 0.0F});
        double norm = 0.0;
        for (std::size_t k = 0; k < classes; ++k) norm += count_node[k];
        if (norm == 0.0) norm = 1.0;
        for (std::size_t k = 0; k < classes; ++k) tree.proba.push_back(count_node[k] / norm);
        continue;
      }
      tree.nodes.push_back(
          {-1, -1, static_cast<std::int32_t>(split.feature), float_floor(split.threshold)});
      const double n_left = static_cast<double>(split.pos - rec.start);
      const double n_right = static_cast<double>(rec.end - split.pos);
      importances[split.feature] += static_cast<double>(n_node) * rec.impurity -
                                    n_left * split.impurity_left - n_right * split.impurity_right;
      stack.push_back({split.pos, rec.end, id, false, split.impurity_right, n_constant});
      for (std::size_t k = 0; k < classes; ++k)
        stack_counts.push_back(count_node[k] - count_left[k]);
      stack.push_back({rec.start, split.pos, id, true, split.impurity_left, n_constant});
      stack_counts.insert(stack_counts.end(), count_left.begin(), count_left.end());
    }
    if (tree.nodes.size() > 1) {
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
  unsigned t = requested != 0 ? requested : std::max(1U, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::size_t>(t, std::max<std::size_t>(jobs, 1)));
}

// Runs job(i) for i in [0, count) on `threads` threads; the first error is
// rethrown after every thread has finished.
template <typename Job>
void parallel_for(std::size_t count, unsigned threads, Job job) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto worker = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        job(i);
      } catch (...) {
        const std::lock_guard<std::mutex> hold(failure_lock);
        if (!failure) failure = std::current_exception();
        next.store(count);
      }
    }
  };
  if (threads <= 1) {
    worker();
  } else {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (auto& th : pool) th.join();
  }
  if (failure) std::rethrow_exception(failure);
}

std::string no_rows(const Table& X) {
  return "Found array with 0 sample(s) (shape=(0, " + std::to_string(X.cols()) +
         ")) while a minimum of 1 is required by ExtraTreesClassifier.";
}

}  // namespace

ExtraTreesClassifier::ExtraTreesClassifier(ExtraTreesOptions options) : options_(options) {}

std::vector<std::vector<double>> ExtraTreesClassifier::fit_predict(
    const Table& X, std::span<const double> y, std::span<const Table* const> to_classify) {
  const std::size_t n = X.rows();
  if (n == 0) throw core::ValueError(no_rows(X));
  if (X.cols() == 0)
    throw core::ValueError("Found array with 0 feature(s) (shape=(" + std::to_string(n) +
                           ", 0)) while a minimum of 1 is required by ExtraTreesClassifier.");
  if (y.size() != n)
    throw core::ValueError("Found input variables with inconsistent numbers of samples: [" +
                           std::to_string(n) + ", " + std::to_string(y.size()) + "]");
  if (options_.n_estimators < 1) throw core::ValueError("n_estimators must be at least 1");
  const std::vector<float> columns = float_copy(X, "X", true);
  for (double v : y)
    if (std::isnan(v)) throw core::ValueError("Input y contains NaN.");
  const std::size_t n_features = X.cols();
  // The tables to classify, row-major: a row's values stay in cache while
  // the trees are walked.
  std::vector<std::vector<float>> rows;
  for (const Table* table : to_classify) {
    if (table->rows() == 0) throw core::ValueError(no_rows(*table));
    if (table->cols() != n_features)
      throw core::ValueError("X has " + std::to_string(table->cols()) +
                             " features, but ExtraTreesClassifier is expecting " +
                             std::to_string(n_features) + " features as input.");
    // The training table needs no copy: its leaves come from growing.
    rows.push_back(table == &X ? std::vector<float>{} : float_copy(*table, "X", false));
  }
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
  // Trees are grown on all threads, each tree by one thread, which then
  // finds the leaf of every row to classify and drops the rest of the tree.
  // The leaves and importances of tree t are added once trees 0 .. t-1 are;
  // a thread runs at most kAhead trees ahead of the last one added, so
  // memory stays bounded when one tree is slow.
  struct Grown {
    std::vector<std::uint32_t> leaf;  // per row to classify, into proba
    std::vector<double> proba;
    std::vector<double> importances;
    std::size_t nodes = 0;
    bool ready = false;
  };
  struct ToClassify {
    const float* rows;
    std::size_t count;
    bool training;  // the training table itself: its leaves are known from growing
  };
  std::vector<ToClassify> tables;
  std::size_t total_rows = 0;
  for (std::size_t t = 0; t < rows.size(); ++t) {
    tables.push_back({rows[t].data(), to_classify[t]->rows(), to_classify[t] == &X});
    total_rows += to_classify[t]->rows();
  }
  std::vector<double> sums(total_rows * classes, 0.0);
  std::vector<double> total(n_features, 0.0);
  std::size_t used = 0;
  node_count_ = 0;
  const unsigned threads = thread_count(options_.threads, count);
  const std::size_t ahead = 2 * static_cast<std::size_t>(threads);
  std::vector<Grown> grown(count);
  std::size_t added = 0;  // trees 0 .. added-1 are in the sums
  std::mutex lock;
  std::condition_variable turn;
  bool stopped = false;
  auto add_in_order = [&] {
    for (; added < count && grown[added].ready; ++added) {
      Grown& g = grown[added];
      for (std::size_t r = 0; r < total_rows; ++r) {
        const double* v = g.proba.data() + g.leaf[r];
        double* acc = sums.data() + r * classes;
        for (std::size_t k = 0; k < classes; ++k) acc[k] += v[k];
      }
      node_count_ += g.nodes;
      if (!g.importances.empty()) {
        for (std::size_t f = 0; f < n_features; ++f) total[f] += g.importances[f];
        ++used;
      }
      g = Grown{};
    }
  };
  parallel_for(count, threads, [&](std::size_t t) {
    try {
      {
        std::unique_lock<std::mutex> hold(lock);
        turn.wait(hold, [&] { return stopped || t < added + ahead; });
        if (stopped) return;
      }
      Builder builder{columns, n,  n_features, classes, encoded, max_features, seeds[t], {},
                      {},      {}, {},         {},      {},      {},           {}};
      GrownTree tree = builder.build();
      Grown g;
      g.leaf.resize(total_rows);
      std::uint32_t* leaf = g.leaf.data();
      for (const ToClassify& table : tables) {
        if (table.training)
          std::copy(builder.train_leaf.begin(), builder.train_leaf.end(), leaf);
        else
          for (std::size_t r = 0; r < table.count; ++r)
            leaf[r] = static_cast<std::uint32_t>(tree.shares(table.rows + r * n_features) -
                                                 tree.proba.data());
        leaf += table.count;
      }
      g.nodes = tree.nodes.size();
      g.importances = std::move(tree.importances);
      g.proba = std::move(tree.proba);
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
  return predicted;
}

}  // namespace orvellan::tools
