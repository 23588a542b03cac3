// The data meter's network fit (one hidden layer, batches of 32, two
// classes: the measurement's shape) on 500,000 x 20 integer rows with 19
// hidden units (the half of a 1M-row table), eight epochs, against the same
// fit on Eigen's own kernels (`wide_kernels` off) and the same fit written as
// the plain whole-matrix expressions, in the same run. All three must give
// the same loss curve bit for bit; the counters are the seconds of each and
// the ratios (theirs / ours).
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "core/random.hpp"
#include "tools/mlp.hpp"

namespace {

using orvellan::tools::Table;
using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

double seconds_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Integers 0-49, the label c0 + c1 > 50.
void sum_table(std::size_t rows, std::size_t cols, Table& x, std::vector<double>& y) {
  // The fixed seed makes every call produce the same table, so all three fits see identical data;
  // a row with c0 = 30 and c1 = 21 gets label 1, and one with 25 and 25 gets 0.
  orvellan::core::LegacyRandomState rng(0);
  x = Table(rows, cols);
  y.assign(rows, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) x(r, c) = static_cast<double>(rng.randint(0, 50));
    y[r] = x(r, 0) + x(r, 1) > 50.0 ? 1.0 : 0.0;
  }
}

// The reference: the fit of one logistic output as whole-matrix expressions,
// a fresh evaluation of each per batch.
std::vector<double> reference_fit(const Table& X, const std::vector<double>& y,
                                  const orvellan::tools::MLPOptions& o) {
  // The maps view the table's buffer and the labels as n x F and n x 1 row-major matrices, which
  // requires X.data() to hold the rows contiguously.
  const auto n = static_cast<Eigen::Index>(X.rows());
  const auto F = static_cast<Eigen::Index>(X.cols());
  const Eigen::Index H = o.hidden_units;
  const Eigen::Map<const Matrix> data(X.data().data(), n, F);
  const Eigen::Map<const Matrix> target(y.data(), n, 1);
  orvellan::core::LegacyRandomState rng(o.random_state);
  // Draws each layer's weights and then its biases uniformly in ±sqrt(6 / (in + out)) from one
  // generator; with F = 20 and H = 19 the first bound is about 0.392. This draw order fixes every
  // starting value that the bitwise curve check depends on.
  auto init = [&rng](Eigen::Index in, Eigen::Index out, Matrix& coef, Matrix& bias) {
    const double bound = std::sqrt(6.0 / static_cast<double>(in + out));
    coef.resize(in, out);
    for (Eigen::Index i = 0; i < in; ++i)
      for (Eigen::Index j = 0; j < out; ++j) coef(i, j) = rng.uniform(-bound, bound);
    bias.resize(1, out);
    for (Eigen::Index j = 0; j < out; ++j) bias(0, j) = rng.uniform(-bound, bound);
  };
  Matrix w1, b1, w2, b2;
  init(F, H, w1, b1);
  init(H, 1, w2, b2);
  // params, the moment vectors m and v, and grads below share the order w1, w2, b1, b2, so index i
  // always pairs a parameter with its own gradient and moments.
  Matrix* params[] = {&w1, &w2, &b1, &b2};
  std::vector<Matrix> m, v;
  for (const Matrix* p : params) {
    m.push_back(Matrix::Zero(p->rows(), p->cols()));
    v.push_back(Matrix::Zero(p->rows(), p->cols()));
  }
  const double eps = std::numeric_limits<double>::epsilon();
  // sample_idx is the running sample order: each epoch draws a fresh shuffle `order` and composes
  // it with the previous one, next[i] = sample_idx[order[i]], so the permutations accumulate
  // across epochs.
  std::vector<std::int64_t> sample_idx(static_cast<std::size_t>(n)), order(sample_idx.size()),
      next(sample_idx.size());
  std::iota(sample_idx.begin(), sample_idx.end(), 0);
  std::vector<double> curve;
  long t = 0;
  // A batch never exceeds n; here 500,000 / 32 gives exactly 15,625 full batches, and otherwise
  // the last batch would be shorter.
  const Eigen::Index batch = std::min<Eigen::Index>(o.batch_size, n);
  for (int it = 0; it < o.max_iter; ++it) {
    std::iota(order.begin(), order.end(), 0);
    rng.shuffle(order);
    for (std::size_t i = 0; i < order.size(); ++i)
      next[i] = sample_idx[static_cast<std::size_t>(order[i])];
    sample_idx.swap(next);
    double accumulated = 0.0;
    for (Eigen::Index start = 0; start < n; start += batch) {
      const Eigen::Index rows = std::min(n, start + batch) - start;
      Matrix xb(rows, F), yb(rows, 1);
      for (Eigen::Index r = 0; r < rows; ++r) {
        xb.row(r) = data.row(sample_idx[static_cast<std::size_t>(start + r)]);
        yb.row(r) = target.row(sample_idx[static_cast<std::size_t>(start + r)]);
      }
      Matrix hidden = xb * w1;
      hidden.rowwise() += b1.row(0);
      hidden = hidden.cwiseMax(0.0);
      Matrix out = hidden * w2;
      out.rowwise() += b2.row(0);
      for (Eigen::Index r = 0; r < rows; ++r) out(r, 0) = 1.0 / (1.0 + std::exp(-out(r, 0)));
      double total = 0.0;
      for (Eigen::Index r = 0; r < rows; ++r) {
        // Probabilities are clamped to [eps, 1 - eps] so the log stays finite, and a term whose
        // factor is zero is taken as 0 without evaluating its log.
        const double p = std::clamp(out(r, 0), eps, 1.0 - eps);
        const double a = yb(r, 0) == 0.0 ? 0.0 : yb(r, 0) * std::log(p);
        const double b = 1.0 - yb(r, 0) == 0.0 ? 0.0 : (1.0 - yb(r, 0)) * std::log(1.0 - p);
        total += a + b;
      }
      double loss = -total / static_cast<double>(rows);
      // The L2 penalty, alpha / 2 times the squared norms of the weights but not the biases, is
      // scaled by the batch size like the gradient terms below.
      loss += (0.5 * o.alpha) * (w1.squaredNorm() + w2.squaredNorm()) / static_cast<double>(rows);
      const Matrix delta_out = out - yb;
      Matrix g_w2 = hidden.transpose() * delta_out;
      g_w2 += o.alpha * w2;
      g_w2 /= static_cast<double>(rows);
      const Matrix g_b2 = delta_out.colwise().mean();
      Matrix delta_hidden = delta_out * w2.transpose();
      // ReLU's derivative: the error is dropped wherever the hidden activation was clipped to 0.
      delta_hidden = (hidden.array() == 0.0).select(0.0, delta_hidden);
      Matrix g_w1 = xb.transpose() * delta_hidden;
      g_w1 += o.alpha * w1;
      g_w1 /= static_cast<double>(rows);
      const Matrix g_b1 = delta_hidden.colwise().mean();
      // Weighting by rows makes the epoch's curve entry the mean loss per sample, even if the last
      // batch is short.
      accumulated += loss * static_cast<double>(rows);
      ++t;
      // Adam's bias corrections are folded into the step size; at t = 1 it is about 0.316 times
      // learning_rate_init, and it tends to learning_rate_init as t grows.
      const double lr = o.learning_rate_init * std::sqrt(1.0 - std::pow(0.999, double(t))) /
                        (1.0 - std::pow(0.9, double(t)));
      const Matrix* grads[] = {&g_w1, &g_w2, &g_b1, &g_b2};
      for (std::size_t i = 0; i < 4; ++i) {
        // The first and second moments decay by 0.9 and 0.999, and the parameter then moves by -lr
        // * m / (sqrt(v) + 1e-8) elementwise.
        m[i] = 0.9 * m[i] + (1.0 - 0.9) * *grads[i];
        v[i] = 0.999 * v[i] + (1.0 - 0.999) * grads[i]->cwiseProduct(*grads[i]);
        *params[i] += (-lr * m[i].array() / (v[i].array().sqrt() + 1e-8)).matrix();
      }
    }
    curve.push_back(accumulated / static_cast<double>(n));
  }
  return curve;
}

void BM_NetworkFit_vs_Expressions(benchmark::State& state) {
  Table x;
  std::vector<double> y;
  sum_table(500000, 20, x, y);
  orvellan::tools::MLPOptions o;
  o.hidden_units = 19;
  o.batch_size = 32;
  o.max_iter = 8;
  o.n_iter_no_change = o.max_iter;  // every epoch runs
  for (auto _ : state) {
    // Rounds alternate between the sides; each keeps its fastest round,
    // so a load change on the machine shifts them alike.
    double ours_s = 1e9;
    double portable_s = 1e9;
    double reference_s = 1e9;
    std::vector<double> ours_curve, portable_curve, reference_curve;
    orvellan::tools::MLPOptions portable = o;
    portable.wide_kernels = false;
    // Each round times every side from before its construction, and only the last round's curves
    // are compared.
    for (int round = 0; round < 3; ++round) {
      auto since = std::chrono::steady_clock::now();
      orvellan::tools::MLPClassifier net(o);
      net.fit(x, y);
      ours_s = std::min(ours_s, seconds_since(since));
      ours_curve = net.loss_curve();
      since = std::chrono::steady_clock::now();
      orvellan::tools::MLPClassifier eigen_kernels(portable);
      eigen_kernels.fit(x, y);
      portable_s = std::min(portable_s, seconds_since(since));
      portable_curve = eigen_kernels.loss_curve();
      since = std::chrono::steady_clock::now();
      reference_curve = reference_fit(x, y, o);
      reference_s = std::min(reference_s, seconds_since(since));
    }
    // The curves are compared with exact double equality, so a single differing bit in any epoch's
    // loss stops the benchmark with an error.
    if (ours_curve != reference_curve || portable_curve != reference_curve) {
      state.SkipWithError("the fits differ");
      break;
    }
    state.counters["ours_s"] = ours_s;
    state.counters["portable_s"] = portable_s;
    state.counters["reference_s"] = reference_s;
    // Ratios above 1 mean ours is faster: portable at 12 s against ours at 8 s gives 1.5.
    state.counters["ratio_portable"] = portable_s / ours_s;
    state.counters["ratio_reference"] = reference_s / ours_s;
  }
}
BENCHMARK(BM_NetworkFit_vs_Expressions)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
