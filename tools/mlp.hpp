// A classifier network with one hidden layer of ReLU units, trained the way
// the usual multi-layer-perceptron classifier does by default: Glorot-uniform
// start, Adam (learning rate 1e-3, betas 0.9/0.999, eps 1e-8), L2 penalty
// 1e-4, mini-batches of min(batch_size, n) rows reshuffled every epoch, at
// most 200 epochs, stopping after more than 10 epochs without the training
// loss improving by 1e-4. Two classes use one logistic output, more classes
// a softmax. All draws come from a generator of its own seeded with
// random_state, so a fit is a fixed function of its data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tools/capacity_measure.hpp"

namespace orvellan::tools {

struct MLPOptions {
  std::int64_t hidden_units = 100;
  std::int64_t batch_size = 200;
  std::uint32_t random_state = 0;
  double alpha = 1e-4;
  double learning_rate_init = 1e-3;
  int max_iter = 200;
  double tol = 1e-4;
  int n_iter_no_change = 10;
  // The fit's products and passes on AVX2 registers where the processor has
  // them; false keeps Eigen's own kernels. Both give the same bits.
  bool wide_kernels = true;
};

class MLPClassifier {
 public:
  explicit MLPClassifier(MLPOptions options = {});
  ~MLPClassifier();
  MLPClassifier(MLPClassifier&&) noexcept;
  MLPClassifier& operator=(MLPClassifier&&) noexcept;

  // ValueError for no rows, a length mismatch, non-finite values, fewer than
  // one hidden unit.
  void fit(const Table& X, std::span<const double> y);
  void fit(const TableRows& X, std::span<const double> y);  // the rows read in place
  std::vector<double> predict(const Table& X) const;
  std::vector<double> predict(const TableRows& X) const;
  double score(const Table& X, std::span<const double> y) const;
  const std::vector<double>& classes() const { return classes_; }
  int n_iter() const { return n_iter_; }
  const std::vector<double>& loss_curve() const { return loss_curve_; }

 private:
  struct Weights;
  MLPOptions options_;
  std::vector<double> classes_;
  std::size_t n_features_ = 0;
  int n_iter_ = 0;
  std::vector<double> loss_curve_;
  std::vector<Weights> weights_;  // empty before fit, one entry after
};

}  // namespace orvellan::tools
