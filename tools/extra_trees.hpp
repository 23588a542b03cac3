// An extremely randomized trees classifier: a forest of fully grown trees,
// each split chosen among sqrt(F) randomly drawn attributes at a threshold
// drawn uniformly between the attribute's smallest and largest value in the
// node, scored by Gini impurity; every tree sees all training rows. Inputs
// are held as float32, as the usual implementation does. Tree t gets its
// own seed, drawn in tree order from a generator seeded with random_state,
// so the fitted forest does not depend on how many threads build it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tools/capacity_measure.hpp"

namespace orvellan::tools {

struct ExtraTreesOptions {
  int n_estimators = 100;
  std::uint32_t random_state = 0;
  unsigned threads = 0;  // 0: all hardware threads
};

class ExtraTreesClassifier {
 public:
  explicit ExtraTreesClassifier(ExtraTreesOptions options = {});
  ~ExtraTreesClassifier();
  ExtraTreesClassifier(ExtraTreesClassifier&&) noexcept;
  ExtraTreesClassifier& operator=(ExtraTreesClassifier&&) noexcept;

  // X: every column an attribute; y: one label per row. ValueError for no
  // rows, a length mismatch, a NaN label, or attribute values that are NaN or
  // do not fit a float32.
  void fit(const Table& X, std::span<const double> y);
  // Labels (the fitted classes' values). ValueError before fit, for no rows,
  // a wrong column count or values that are not finite as float32.
  std::vector<double> predict(const Table& X) const;
  // Mean accuracy: the share of rows whose prediction equals the label.
  double score(const Table& X, std::span<const double> y) const;
  // Mean decrease in impurity per attribute, normalised to sum to 1 (all
  // zeros when no tree could split).
  const std::vector<double>& feature_importances() const { return importances_; }
  const std::vector<double>& classes() const { return classes_; }
  std::size_t node_count() const;  // over all trees

  struct Tree;  // one fitted tree (defined in the source file)

 private:
  ExtraTreesOptions options_;
  std::vector<double> classes_;
  std::size_t n_features_ = 0;
  std::vector<Tree> trees_;
  std::vector<double> importances_;
};

}  // namespace orvellan::tools
