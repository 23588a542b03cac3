// An extremely randomized trees classifier: a forest of fully grown trees,
// each split chosen among sqrt(F) randomly drawn attributes at a threshold
// drawn uniformly between the attribute's smallest and largest value in the
// node, scored by Gini impurity; every tree sees all training rows. Inputs
// are held as float32, as the usual implementation does. Tree t gets its
// own seed, drawn in tree order from a generator seeded with random_state,
// so the fitted forest does not depend on how many threads build it.
//
// The forest is not kept: the rows to classify are given with the training
// rows and ride along as each tree grows, each split sending them to their
// side; a grown tree adds its class shares for them and its importances and
// is dropped. Trees are grown on all threads and their votes added in tree
// order, so memory follows the thread count, not the forest, and the sums
// are those of the whole forest.
#pragma once

#include <cstdint>
#include <functional>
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

  // Fits on X (every column an attribute) and y (one label per row) and
  // returns the predicted labels of every table in `to_classify`, in order.
  // ValueError for no rows, a length mismatch, a NaN label, attribute values
  // that are NaN or do not fit a float32; then, for each table to classify,
  // no rows, a wrong column count or such values.
  std::vector<std::vector<double>> fit_predict(const Table& X, std::span<const double> y,
                                               std::span<const Table* const> to_classify);
  // The same on rows of tables (a table to classify that is X itself, the
  // same object, is the training rows), without copying them first.
  // `rows_read`, when given, is called once every row has been read into the
  // forest's own copies: from then on the tables may go.
  std::vector<std::vector<double>> fit_predict(const TableRows& X, std::span<const double> y,
                                               std::span<const TableRows* const> to_classify,
                                               const std::function<void()>& rows_read = {});
  // Mean decrease in impurity per attribute, normalised to sum to 1 (all
  // zeros when no tree could split).
  const std::vector<double>& feature_importances() const { return importances_; }
  const std::vector<double>& classes() const { return classes_; }
  std::size_t node_count() const { return node_count_; }  // over all trees

 private:
  ExtraTreesOptions options_;
  std::vector<double> classes_;
  std::vector<double> importances_;
  std::size_t node_count_ = 0;
};

}  // namespace orvellan::tools
