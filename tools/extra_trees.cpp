#include "tools/extra_trees.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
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

// Column-major float32 copy of the attributes, checked as the classifier's
// input check does.
std::vector<float> float_columns(const Table& X, const char* what) {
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
      out[c * n + r] = fv;
    }
  return out;
}

}  // namespace

struct ExtraTreesClassifier::Tree {
  std::vector<std::int64_t> left, right, feature;
  std::vector<double> threshold;
  std::vector<double> impurity;
  std::vector<double> n_node;
  std::vector<double> value;  // per node: class counts (classes entries)
  std::size_t classes = 0;

  // The compact form that prediction walks: one record a node, and the class
  // shares of every node.
  struct Node {
    std::int32_t left;
    std::int32_t right;
    std::int32_t feature;
    double threshold;
  };
  std::vector<Node> nodes;
  std::vector<double> proba;

  void finish() {
    nodes.resize(left.size());
    proba.resize(value.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      nodes[i] = {static_cast<std::int32_t>(left[i]), static_cast<std::int32_t>(right[i]),
                  static_cast<std::int32_t>(feature[i]), threshold[i]};
      double norm = 0.0;
      for (std::size_t k = 0; k < classes; ++k) norm += value[i * classes + k];
      if (norm == 0.0) norm = 1.0;
      for (std::size_t k = 0; k < classes; ++k)
        proba[i * classes + k] = value[i * classes + k] / norm;
    }
  }

  // The leaf of a row given as its float values.
  std::size_t leaf_of(const float* row) const {
    const Node* node = nodes.data();
    while (node->left >= 0) {
      const double v = static_cast<double>(row[node->feature]);
      node = nodes.data() + (v <= node->threshold ? node->left : node->right);
    }
    return static_cast<std::size_t>(node - nodes.data());
  }
};

namespace {

struct Builder {
  const std::vector<float>& X;  // column-major, n rows
  std::size_t n;
  std::size_t n_features;
  std::size_t classes;
  const std::vector<std::uint32_t>& y;  // class index per row
  std::size_t max_features;
  std::uint32_t seed;

  std::vector<std::size_t> samples;
  std::vector<float> Xf;
  std::vector<std::size_t> features;
  std::vector<std::size_t> constant_features;
  std::vector<double> count_node, count_left;

  float x(std::size_t row, std::size_t f) const { return X[f * n + row]; }

  void node_counts(std::size_t start, std::size_t end) {
    std::fill(count_node.begin(), count_node.end(), 0.0);
    for (std::size_t p = start; p < end; ++p) count_node[y[samples[p]]] += 1.0;
  }

  static double gini(const std::vector<double>& counts, double total) {
    double sq = 0.0;
    for (double c : counts) sq += c * c;
    return 1.0 - sq / (total * total);
  }

  // Left counts for samples[start:pos]; returns the two impurities.
  void children(std::size_t start, std::size_t pos, std::size_t end, double& imp_left,
                double& imp_right) {
    std::fill(count_left.begin(), count_left.end(), 0.0);
    for (std::size_t p = start; p < pos; ++p) count_left[y[samples[p]]] += 1.0;
    impurities(start, pos, end, imp_left, imp_right);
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
      const std::size_t feat = current.feature;
      float min_v = x(samples[start], feat);
      float max_v = min_v;
      Xf[start] = min_v;
      for (std::size_t p = start + 1; p < end; ++p) {
        const float v = x(samples[p], feat);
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
      std::fill(count_left.begin(), count_left.end(), 0.0);
      std::size_t p = start;
      std::size_t partition_end = end;
      while (p < partition_end) {
        if (static_cast<double>(Xf[p]) <= current.threshold) {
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
      }
    }
    if (best.pos < end) {
      if (!current_set || current.feature != best.feature) {
        std::size_t p = start;
        std::size_t partition_end = end;
        while (p < partition_end) {
          if (static_cast<double>(x(samples[p], best.feature)) <= best.threshold) {
            ++p;
          } else {
            --partition_end;
            std::swap(samples[p], samples[partition_end]);
          }
        }
      }
      children(start, best.pos, end, best.impurity_left, best.impurity_right);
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

  ExtraTreesClassifier::Tree build() {
    ExtraTreesClassifier::Tree tree;
    tree.classes = classes;
    samples.resize(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = i;
    Xf.assign(n, 0.0F);
    features.resize(n_features);
    for (std::size_t f = 0; f < n_features; ++f) features[f] = f;
    constant_features.assign(n_features, 0);
    count_node.assign(classes, 0.0);
    count_left.assign(classes, 0.0);
    struct Record {
      std::size_t start, end, depth;
      std::int64_t parent;
      bool is_left;
      double impurity;
      std::size_t n_constant;
    };
    std::vector<Record> stack;
    stack.push_back({0, n, 0, -1, false, std::numeric_limits<double>::infinity(), 0});
    bool first = true;
    const double total = static_cast<double>(n);
    while (!stack.empty()) {
      Record rec = stack.back();
      stack.pop_back();
      const std::size_t n_node = rec.end - rec.start;
      node_counts(rec.start, rec.end);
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
      const auto id = static_cast<std::int64_t>(tree.left.size());
      tree.left.push_back(kLeaf);
      tree.right.push_back(kLeaf);
      tree.feature.push_back(is_leaf ? kLeaf : static_cast<std::int64_t>(split.feature));
      tree.threshold.push_back(is_leaf ? -2.0 : split.threshold);
      tree.impurity.push_back(rec.impurity);
      tree.n_node.push_back(static_cast<double>(n_node));
      tree.value.insert(tree.value.end(), count_node.begin(), count_node.end());
      if (rec.parent >= 0) {
        if (rec.is_left)
          tree.left[static_cast<std::size_t>(rec.parent)] = id;
        else
          tree.right[static_cast<std::size_t>(rec.parent)] = id;
      }
      if (!is_leaf) {
        stack.push_back(
            {split.pos, rec.end, rec.depth + 1, id, false, split.impurity_right, n_constant});
        stack.push_back(
            {rec.start, split.pos, rec.depth + 1, id, true, split.impurity_left, n_constant});
      }
    }
    tree.finish();
    return tree;
  }
};

std::vector<double> tree_importances(const ExtraTreesClassifier::Tree& tree,
                                     std::size_t n_features) {
  std::vector<double> imp(n_features, 0.0);
  for (std::size_t node = 0; node < tree.left.size(); ++node) {
    if (tree.left[node] == kLeaf) continue;
    const auto l = static_cast<std::size_t>(tree.left[node]);
    const auto r = static_cast<std::size_t>(tree.right[node]);
    imp[static_cast<std::size_t>(tree.feature[node])] += tree.n_node[node] * tree.impurity[node] -
                                                         tree.n_node[l] * tree.impurity[l] -
                                                         tree.n_node[r] * tree.impurity[r];
  }
  for (double& v : imp) v /= tree.n_node[0];
  double sum = 0.0;
  for (double v : imp) sum += v;
  if (sum > 0.0)
    for (double& v : imp) v /= sum;
  return imp;
}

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

}  // namespace

ExtraTreesClassifier::ExtraTreesClassifier(ExtraTreesOptions options) : options_(options) {}
ExtraTreesClassifier::~ExtraTreesClassifier() = default;
ExtraTreesClassifier::ExtraTreesClassifier(ExtraTreesClassifier&&) noexcept = default;
ExtraTreesClassifier& ExtraTreesClassifier::operator=(ExtraTreesClassifier&&) noexcept = default;

std::size_t ExtraTreesClassifier::node_count() const {
  std::size_t total = 0;
  for (const auto& t : trees_) total += t.left.size();
  return total;
}

void ExtraTreesClassifier::fit(const Table& X, std::span<const double> y) {
  const std::size_t n = X.rows();
  if (n == 0)
    throw core::ValueError("Found array with 0 sample(s) (shape=(0, " + std::to_string(X.cols()) +
                           ")) while a minimum of 1 is required by ExtraTreesClassifier.");
  if (X.cols() == 0)
    throw core::ValueError("Found array with 0 feature(s) (shape=(" + std::to_string(n) +
                           ", 0)) while a minimum of 1 is required by ExtraTreesClassifier.");
  if (y.size() != n)
    throw core::ValueError("Found input variables with inconsistent numbers of samples: [" +
                           std::to_string(n) + ", " + std::to_string(y.size()) + "]");
  if (options_.n_estimators < 1) throw core::ValueError("n_estimators must be at least 1");
  const std::vector<float> columns = float_columns(X, "X");
  for (double v : y)
    if (std::isnan(v)) throw core::ValueError("Input y contains NaN.");
  classes_.assign(y.begin(), y.end());
  std::sort(classes_.begin(), classes_.end());
  classes_.erase(std::unique(classes_.begin(), classes_.end()), classes_.end());
  std::vector<std::uint32_t> encoded(n);
  for (std::size_t i = 0; i < n; ++i)
    encoded[i] = static_cast<std::uint32_t>(
        std::lower_bound(classes_.begin(), classes_.end(), y[i]) - classes_.begin());
  n_features_ = X.cols();
  const std::size_t max_features = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::sqrt(static_cast<double>(n_features_))));
  // Per-tree seeds, drawn in tree order before any tree is built.
  core::LegacyRandomState forest_rng(options_.random_state);
  const auto count = static_cast<std::size_t>(options_.n_estimators);
  std::vector<std::uint32_t> seeds(count);
  for (auto& s : seeds) {
    const auto tree_seed = static_cast<std::uint32_t>(forest_rng.randint(0, 2147483647));
    core::LegacyRandomState tree_rng(tree_seed);
    s = static_cast<std::uint32_t>(tree_rng.randint(0, kRandRMax));
  }
  trees_.assign(count, Tree{});
  parallel_for(count, thread_count(options_.threads, count), [&](std::size_t t) {
    Builder builder{
        columns, n,  n_features_, classes_.size(), encoded, max_features, seeds[t], {}, {}, {},
        {},      {}, {}};
    trees_[t] = builder.build();
  });
  std::vector<double> total(n_features_, 0.0);
  std::size_t used = 0;
  for (const auto& tree : trees_) {
    if (tree.left.size() <= 1) continue;
    const std::vector<double> imp = tree_importances(tree, n_features_);
    for (std::size_t f = 0; f < n_features_; ++f) total[f] += imp[f];
    ++used;
  }
  importances_.assign(n_features_, 0.0);
  if (used > 0) {
    double sum = 0.0;
    for (std::size_t f = 0; f < n_features_; ++f) {
      total[f] /= static_cast<double>(used);
      sum += total[f];
    }
    for (std::size_t f = 0; f < n_features_; ++f) importances_[f] = total[f] / sum;
  }
}

std::vector<double> ExtraTreesClassifier::predict(const Table& X) const {
  if (trees_.empty())
    throw core::ValueError("This ExtraTreesClassifier instance is not fitted yet.");
  const std::size_t n = X.rows();
  if (n == 0)
    throw core::ValueError("Found array with 0 sample(s) (shape=(0, " + std::to_string(X.cols()) +
                           ")) while a minimum of 1 is required by ExtraTreesClassifier.");
  if (X.cols() != n_features_)
    throw core::ValueError("X has " + std::to_string(X.cols()) +
                           " features, but ExtraTreesClassifier is expecting " +
                           std::to_string(n_features_) + " features as input.");
  const std::vector<float> columns = float_columns(X, "X");
  // Row-major copy: a row's values stay in cache while every tree is walked.
  const std::size_t f = n_features_;
  std::vector<float> rows(n * f);
  for (std::size_t c = 0; c < f; ++c)
    for (std::size_t r = 0; r < n; ++r) rows[r * f + c] = columns[c * n + r];
  const std::size_t classes = classes_.size();
  std::vector<double> out(n);
  const std::size_t chunk = 512;
  const unsigned threads = thread_count(options_.threads, (n + chunk - 1) / chunk);
  parallel_for((n + chunk - 1) / chunk, threads, [&](std::size_t block) {
    const std::size_t begin = block * chunk;
    const std::size_t end = std::min(n, begin + chunk);
    std::vector<double> proba((end - begin) * classes, 0.0);
    // Tree by tree over the block (each row still sums the trees in order).
    for (const auto& tree : trees_) {
      for (std::size_t r = begin; r < end; ++r) {
        const double* v = tree.proba.data() + tree.leaf_of(rows.data() + r * f) * classes;
        double* acc = proba.data() + (r - begin) * classes;
        for (std::size_t k = 0; k < classes; ++k) acc[k] += v[k];
      }
    }
    for (std::size_t r = begin; r < end; ++r) {
      const double* acc = proba.data() + (r - begin) * classes;
      std::size_t best = 0;
      for (std::size_t k = 1; k < classes; ++k)
        if (acc[k] > acc[best]) best = k;
      out[r] = classes_[best];
    }
  });
  return out;
}

double ExtraTreesClassifier::score(const Table& X, std::span<const double> y) const {
  const std::vector<double> predicted = predict(X);
  if (y.size() != predicted.size()) throw core::ValueError("score: label count differs from rows");
  double right = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i)
    if (predicted[i] == y[i]) right += 1.0;
  return right / static_cast<double>(y.size());
}

}  // namespace orvellan::tools
