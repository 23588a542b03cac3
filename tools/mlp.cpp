#include "tools/mlp.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/errors.hpp"
#include "core/random.hpp"

namespace orvellan::tools {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowVector = Eigen::Matrix<double, 1, Eigen::Dynamic>;

struct MLPClassifier::Weights {
  Matrix w1;  // features × hidden
  RowVector b1;
  Matrix w2;  // hidden × outputs
  RowVector b2;
};

namespace {

constexpr Eigen::Index kDoublesPerLine = 8;  // of a 64-byte cache line

void check_finite(const Table& X, std::span<const double> y, const char* who) {
  for (double v : X.data())
    if (!std::isfinite(v))
      throw core::ValueError(std::isnan(v) ? "Input X contains NaN."
                                           : "Input X contains infinity or a value too large for "
                                             "dtype('float64').");
  (void)who;
  for (double v : y)
    if (!std::isfinite(v)) throw core::ValueError("Input y contains NaN or infinity.");
}

double logistic(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// Output activation in place: logistic for one output, softmax otherwise.
void output_activation(Matrix& out) {
  if (out.cols() == 1) {
    for (Eigen::Index r = 0; r < out.rows(); ++r) out(r, 0) = logistic(out(r, 0));
    return;
  }
  for (Eigen::Index r = 0; r < out.rows(); ++r) {
    const double top = out.row(r).maxCoeff();
    double sum = 0.0;
    for (Eigen::Index c = 0; c < out.cols(); ++c) {
      out(r, c) = std::exp(out(r, c) - top);
      sum += out(r, c);
    }
    out.row(r) /= sum;
  }
}

double xlogy(double x, double y) { return x == 0.0 ? 0.0 : x * std::log(y); }

double batch_loss(const Matrix& target, const Matrix& prob) {
  const double eps = std::numeric_limits<double>::epsilon();
  double total = 0.0;
  if (prob.cols() == 1) {
    for (Eigen::Index r = 0; r < prob.rows(); ++r) {
      const double p = std::clamp(prob(r, 0), eps, 1.0 - eps);
      total += xlogy(target(r, 0), p) + xlogy(1.0 - target(r, 0), 1.0 - p);
    }
  } else {
    for (Eigen::Index r = 0; r < prob.rows(); ++r)
      for (Eigen::Index c = 0; c < prob.cols(); ++c)
        total += xlogy(target(r, c), std::clamp(prob(r, c), eps, 1.0 - eps));
  }
  return -total / static_cast<double>(prob.rows());
}

struct Adam {
  double lr_init = 1e-3, beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
  long t = 0;
  double lr = 0.0;
  std::vector<Matrix> m, v;

  void init(std::initializer_list<const Matrix*> shapes) {
    for (const Matrix* s : shapes) {
      m.push_back(Matrix::Zero(s->rows(), s->cols()));
      v.push_back(Matrix::Zero(s->rows(), s->cols()));
    }
  }
  // Starts a step: the step's learning rate.
  void next_step() {
    ++t;
    lr = lr_init * std::sqrt(1.0 - std::pow(beta2, static_cast<double>(t))) /
         (1.0 - std::pow(beta1, static_cast<double>(t)));
  }
  // Moves parameter i by its gradient.
  void update(std::size_t i, Matrix& param, const Matrix& grad) {
    m[i] = beta1 * m[i] + (1.0 - beta1) * grad;
    v[i] = beta2 * v[i] + (1.0 - beta2) * grad.cwiseProduct(grad);
    param += (-lr * m[i].array() / (v[i].array().sqrt() + eps)).matrix();
  }
};

}  // namespace

MLPClassifier::MLPClassifier(MLPOptions options) : options_(options) {}
MLPClassifier::~MLPClassifier() = default;
MLPClassifier::MLPClassifier(MLPClassifier&&) noexcept = default;
MLPClassifier& MLPClassifier::operator=(MLPClassifier&&) noexcept = default;

void MLPClassifier::fit(const Table& X, std::span<const double> y) {
  const std::size_t n = X.rows();
  if (n == 0)
    throw core::ValueError("Found array with 0 sample(s) (shape=(0, " + std::to_string(X.cols()) +
                           ")) while a minimum of 1 is required by MLPClassifier.");
  if (y.size() != n)
    throw core::ValueError("Found input variables with inconsistent numbers of samples: [" +
                           std::to_string(n) + ", " + std::to_string(y.size()) + "]");
  if (options_.hidden_units < 1)
    throw core::ValueError("hidden_layer_sizes must be > 0, got [" +
                           std::to_string(options_.hidden_units) + "].");
  check_finite(X, y, "MLPClassifier");
  classes_.assign(y.begin(), y.end());
  std::sort(classes_.begin(), classes_.end());
  classes_.erase(std::unique(classes_.begin(), classes_.end()), classes_.end());
  n_features_ = X.cols();
  const auto F = static_cast<Eigen::Index>(n_features_);
  const auto Hn = static_cast<Eigen::Index>(options_.hidden_units);
  const Eigen::Index outputs =
      classes_.size() <= 2 ? 1 : static_cast<Eigen::Index>(classes_.size());
  // Targets: one column (the second class) for two classes, one-hot otherwise.
  Matrix target = Matrix::Zero(static_cast<Eigen::Index>(n), outputs);
  for (std::size_t r = 0; r < n; ++r) {
    const auto k = static_cast<Eigen::Index>(
        std::lower_bound(classes_.begin(), classes_.end(), y[r]) - classes_.begin());
    if (outputs == 1)
      target(static_cast<Eigen::Index>(r), 0) = k == 1 ? 1.0 : 0.0;
    else
      target(static_cast<Eigen::Index>(r), k) = 1.0;
  }
  // The table's own rows, read in place (row-major doubles, as a Matrix).
  const Eigen::Map<const Matrix> data(X.data().data(), static_cast<Eigen::Index>(n), F);

  core::LegacyRandomState rng(options_.random_state);
  Weights w;
  auto init_layer = [&rng](Eigen::Index fan_in, Eigen::Index fan_out, Matrix& coef,
                           RowVector& bias) {
    const double bound = std::sqrt(6.0 / static_cast<double>(fan_in + fan_out));
    coef.resize(fan_in, fan_out);
    for (Eigen::Index i = 0; i < fan_in; ++i)
      for (Eigen::Index j = 0; j < fan_out; ++j) coef(i, j) = rng.uniform(-bound, bound);
    bias.resize(fan_out);
    for (Eigen::Index j = 0; j < fan_out; ++j) bias(j) = rng.uniform(-bound, bound);
  };
  init_layer(F, Hn, w.w1, w.b1);
  init_layer(Hn, outputs, w.w2, w.b2);

  // Biases are kept as 1-row matrices for the optimiser.
  Matrix b1 = w.b1, b2 = w.b2;
  Adam adam;
  adam.lr_init = options_.learning_rate_init;
  adam.init({&w.w1, &w.w2, &b1, &b2});

  const auto batch_size = static_cast<std::size_t>(
      std::clamp<std::int64_t>(options_.batch_size, 1, static_cast<std::int64_t>(n)));
  std::vector<std::int64_t> sample_idx(n);
  std::iota(sample_idx.begin(), sample_idx.end(), 0);
  std::vector<std::int64_t> order(n), next(n);
  double best_loss = std::numeric_limits<double>::infinity();
  int no_improvement = 0;
  loss_curve_.clear();
  n_iter_ = 0;
  Matrix xb, yb, hidden, out, delta_out, delta_hidden, g_w1, g_w2, g_b1, g_b2;
  for (int it = 0; it < options_.max_iter; ++it) {
    // Reshuffle: a shuffled arange indexes the previous order.
    std::iota(order.begin(), order.end(), 0);
    rng.shuffle(order);
    for (std::size_t i = 0; i < n; ++i) next[i] = sample_idx[static_cast<std::size_t>(order[i])];
    sample_idx.swap(next);
    double accumulated = 0.0;
    for (std::size_t start = 0; start < n; start += batch_size) {
      const std::size_t stop = std::min(n, start + batch_size);
      const auto rows = static_cast<Eigen::Index>(stop - start);
      xb.resize(rows, F);
      yb.resize(rows, outputs);
      // The rows come from all over the table: fetch the next batch's
      // while this one is copied and computed.
      const std::size_t ahead_end = std::min(n, stop + batch_size);
      for (Eigen::Index r = 0; r < rows; ++r) {
        const std::size_t at = start + static_cast<std::size_t>(r);
        if (at + batch_size < ahead_end) {
          const auto later = static_cast<Eigen::Index>(sample_idx[at + batch_size]);
          const double* row = data.data() + later * F;
          for (Eigen::Index c = 0; c < F; c += kDoublesPerLine) __builtin_prefetch(row + c);
          __builtin_prefetch(row + F - 1);
          __builtin_prefetch(target.data() + later * outputs);
        }
        const auto src = static_cast<Eigen::Index>(sample_idx[at]);
        xb.row(r) = data.row(src);
        yb.row(r) = target.row(src);
      }
      hidden.noalias() = xb * w.w1;
      hidden.rowwise() += b1.row(0);
      hidden = hidden.cwiseMax(0.0);
      out.noalias() = hidden * w.w2;
      out.rowwise() += b2.row(0);
      output_activation(out);
      double loss = batch_loss(yb, out);
      const double squares = w.w1.squaredNorm() + w.w2.squaredNorm();
      loss += (0.5 * options_.alpha) * squares / static_cast<double>(rows);
      delta_out = out - yb;
      g_w2.noalias() = hidden.transpose() * delta_out;
      g_w2 += options_.alpha * w.w2;
      g_w2 /= static_cast<double>(rows);
      g_b2 = delta_out.colwise().mean();
      delta_hidden.noalias() = delta_out * w.w2.transpose();
      delta_hidden = (hidden.array() == 0.0).select(0.0, delta_hidden);
      g_w1.noalias() = xb.transpose() * delta_hidden;
      g_w1 += options_.alpha * w.w1;
      g_w1 /= static_cast<double>(rows);
      g_b1 = delta_hidden.colwise().mean();
      accumulated += loss * static_cast<double>(rows);
      adam.next_step();
      adam.update(0, w.w1, g_w1);
      adam.update(1, w.w2, g_w2);
      adam.update(2, b1, g_b1);
      adam.update(3, b2, g_b2);
    }
    ++n_iter_;
    const double epoch_loss = accumulated / static_cast<double>(n);
    loss_curve_.push_back(epoch_loss);
    if (epoch_loss > best_loss - options_.tol)
      ++no_improvement;
    else
      no_improvement = 0;
    if (epoch_loss < best_loss) best_loss = epoch_loss;
    if (no_improvement > options_.n_iter_no_change) break;
  }
  w.b1 = b1.row(0);
  w.b2 = b2.row(0);
  weights_.clear();
  weights_.push_back(std::move(w));
}

std::vector<double> MLPClassifier::predict(const Table& X) const {
  if (weights_.empty()) throw core::ValueError("This MLPClassifier instance is not fitted yet.");
  if (X.rows() == 0)
    throw core::ValueError("Found array with 0 sample(s) (shape=(0, " + std::to_string(X.cols()) +
                           ")) while a minimum of 1 is required by MLPClassifier.");
  if (X.cols() != n_features_)
    throw core::ValueError("X has " + std::to_string(X.cols()) +
                           " features, but MLPClassifier is expecting " +
                           std::to_string(n_features_) + " features as input.");
  check_finite(X, {}, "MLPClassifier");
  const Weights& w = weights_.front();
  // Read in place: a map of the row-major table is the same operand.
  const Eigen::Map<const Matrix> data(X.data().data(), static_cast<Eigen::Index>(X.rows()),
                                      static_cast<Eigen::Index>(X.cols()));
  Matrix hidden = data * w.w1;
  hidden.rowwise() += w.b1;
  hidden = hidden.cwiseMax(0.0);
  Matrix out = hidden * w.w2;
  out.rowwise() += w.b2;
  output_activation(out);
  std::vector<double> labels(X.rows());
  for (Eigen::Index r = 0; r < out.rows(); ++r) {
    std::size_t k = 0;
    if (out.cols() == 1) {
      k = out(r, 0) > 0.5 ? 1 : 0;
      if (classes_.size() == 1) k = 0;
    } else {
      Eigen::Index best = 0;
      for (Eigen::Index c = 1; c < out.cols(); ++c)
        if (out(r, c) > out(r, best)) best = c;
      k = static_cast<std::size_t>(best);
    }
    labels[static_cast<std::size_t>(r)] = classes_[k];
  }
  return labels;
}

double MLPClassifier::score(const Table& X, std::span<const double> y) const {
  const std::vector<double> predicted = predict(X);
  if (y.size() != predicted.size()) throw core::ValueError("score: label count differs from rows");
  double right = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i)
    if (predicted[i] == y[i]) right += 1.0;
  return right / static_cast<double>(y.size());
}

}  // namespace orvellan::tools
