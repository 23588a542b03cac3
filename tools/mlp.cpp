#include "tools/mlp.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>
#include <thread>

#include "core/errors.hpp"
#include "core/huge_pages.hpp"
#include "core/random.hpp"
#include "tools/mlp_kernels.hpp"

namespace orvellan::tools {

using Matrix = mlp_kernels::Matrix;
using RowVector = Eigen::Matrix<double, 1, Eigen::Dynamic>;

struct MLPClassifier::Weights {
  Matrix w1;  // features × hidden
  RowVector b1;
  Matrix w2;  // hidden × outputs
  RowVector b2;
};

namespace {

void check_finite(const TableRows& X, std::span<const double> y) {
  for (std::size_t r = 0; r < X.rows(); ++r) {
    const double* row = X.row(r);
    for (std::size_t c = 0; c < X.attributes; ++c)
      if (!std::isfinite(row[c]))
        throw core::ValueError(std::isnan(row[c]) ? "Input X contains NaN."
                                                  : "Input X contains infinity or a value too "
                                                    "large for dtype('float64').");
  }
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

constexpr std::size_t kDoublesPerLine = 8;  // of a 64-byte cache line

struct Adam {
  double lr_init = 1e-3, beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
  long t = 0;
  double lr = 0.0;
  mlp_kernels::Path path = mlp_kernels::Path::portable;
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
  // Moves parameter i by its gradient: a weight matrix's comes as the
  // batch's sum of products (`penalised`), a bias's finished.
  void update(std::size_t i, Matrix& param, const Matrix& grad, bool penalised, double alpha = 0.0,
              double rows = 1.0) {
    mlp_kernels::adam_update(path, penalised, {beta1, beta2, eps, lr, alpha, rows}, m[i].data(),
                             v[i].data(), param.data(), grad.data(),
                             static_cast<std::size_t>(param.size()));
  }
};

using Block = core::HugePageArray<double>;

// The training rows as the batches gather them from all over the table: a
// row's attributes and then its targets side by side, every row starting a
// new 32-byte step, in one block on huge pages (on ordinary pages nearly
// every row of a large table is a TLB miss of its own).
class PackedRows {
 public:
  PackedRows(const TableRows& data, const Matrix& target)
      : attributes_(data.attributes),
        stride_((attributes_ + static_cast<std::size_t>(target.cols()) + 3) / 4 * 4) {
    const std::size_t rows = data.rows();
    cells_.reset(static_cast<double*>(core::allocate_on_huge_pages(
        rows * stride_ * sizeof(double), "cannot hold the network's training rows")));
    for (std::size_t r = 0; r < rows; ++r) {
      double* out = cells_.get() + r * stride_;
      std::copy_n(data.row(r), attributes_, out);
      std::copy_n(target.data() + r * static_cast<std::size_t>(target.cols()),
                  static_cast<std::size_t>(target.cols()), out + attributes_);
    }
  }
  const double* attributes(std::size_t r) const { return cells_.get() + r * stride_; }
  const double* targets(std::size_t r) const { return attributes(r) + attributes_; }
  std::size_t stride() const { return stride_; }

 private:
  std::size_t attributes_;
  std::size_t stride_;
  Block cells_;
};

// Each epoch's rows in the epoch's order, gathered from the packed rows a
// slice at a time on a thread of its own into a ring of slices that the fit
// reads in turn, so the fit never waits on a row from all over the table.
// The epochs' orders come from the fit's generator, which nothing else draws
// from once the weights are drawn: the feeder takes it over and shuffles
// epoch after epoch as the fit did (a shuffled arange indexes the previous
// order). A slice holds whole batches, so no batch spans two. The ring
// holds up to 16 MiB: a 500,000-row epoch's shuffle and a pause of the
// feeder's thread on a busy machine are spent before the fit runs dry.
class BatchFeeder {
 public:
  struct Slice {
    const double* cells;  // rows of PackedRows::stride() doubles
    std::size_t rows;
  };

  BatchFeeder(const PackedRows& packed, std::size_t n, std::size_t batch_size, int epochs,
              core::LegacyRandomState rng)
      : packed_(packed),
        n_(n),
        slice_rows_(std::min(n, batch_size * std::max<std::size_t>(1, 1024 / batch_size))),
        slots_(std::clamp<std::size_t>(
            (std::size_t{16} << 20) / (slice_rows_ * packed.stride() * sizeof(double)), 2, 128)),
        ring_(static_cast<double*>(
            core::allocate_on_huge_pages(slots_ * slice_rows_ * packed.stride() * sizeof(double),
                                         "cannot hold the network's batches"))),
        counts_(slots_),
        sample_idx_(n),
        order_(n),
        next_(n),
        thread_([this, epochs, rng]() mutable { run(epochs, rng); }) {}
  BatchFeeder(const BatchFeeder&) = delete;
  BatchFeeder& operator=(const BatchFeeder&) = delete;
  ~BatchFeeder() {
    stop_.store(true);
    consumed_.fetch_add(slots_);  // frees every slot, so the feeder sees the stop
    consumed_.notify_all();
    thread_.join();
  }

  std::size_t slices_per_epoch() const { return (n_ + slice_rows_ - 1) / slice_rows_; }

  // The next slice; the one before it is given back.
  Slice next() {
    if (holding_) {
      consumed_.fetch_add(1, std::memory_order_release);
      consumed_.notify_one();
    }
    holding_ = true;
    const std::uint64_t at = consumed_.load(std::memory_order_relaxed);
    for (std::uint64_t made = produced_.load(std::memory_order_acquire); made == at;
         made = produced_.load(std::memory_order_acquire))
      produced_.wait(made);
    const std::size_t slot = at % slots_;
    return {ring_.get() + slot * slice_rows_ * packed_.stride(), counts_[slot]};
  }

 private:
  static constexpr std::size_t kAhead = 8;  // rows fetched ahead of the copy

  // Allocates nothing, so nothing it does can throw.
  void run(int epochs, core::LegacyRandomState& rng) {
    std::iota(sample_idx_.begin(), sample_idx_.end(), 0);
    const std::size_t stride = packed_.stride();
    std::uint64_t made = 0;
    for (int it = 0; it < epochs; ++it) {
      std::iota(order_.begin(), order_.end(), 0);
      rng.shuffle(order_);
      for (std::size_t i = 0; i < n_; ++i)
        next_[i] = sample_idx_[static_cast<std::size_t>(order_[i])];
      sample_idx_.swap(next_);
      for (std::size_t start = 0; start < n_; start += slice_rows_, ++made) {
        for (std::uint64_t freed = consumed_.load(std::memory_order_acquire);
             made >= freed + slots_; freed = consumed_.load(std::memory_order_acquire))
          consumed_.wait(freed);
        if (stop_.load()) return;
        const std::size_t slot = made % slots_;
        const std::size_t rows = std::min(n_ - start, slice_rows_);
        double* out = ring_.get() + slot * slice_rows_ * stride;
        const std::int64_t* rows_of_slice = sample_idx_.data() + start;
        for (std::size_t r = 0; r < rows; ++r) {
          if (r + kAhead < rows) {
            const double* later =
                packed_.attributes(static_cast<std::size_t>(rows_of_slice[r + kAhead]));
            for (std::size_t c = 0; c < stride; c += kDoublesPerLine) __builtin_prefetch(later + c);
          }
          std::copy_n(packed_.attributes(static_cast<std::size_t>(rows_of_slice[r])), stride,
                      out + r * stride);
        }
        counts_[slot] = rows;
        produced_.store(made + 1, std::memory_order_release);
        produced_.notify_one();
      }
    }
  }

  const PackedRows& packed_;
  const std::size_t n_;
  const std::size_t slice_rows_;
  const std::size_t slots_;
  Block ring_;  // on huge pages: 16 MiB of fresh small pages cost a fault each
  std::vector<std::size_t> counts_;
  std::vector<std::int64_t> sample_idx_, order_, next_;  // the feeder's own
  std::atomic<std::uint64_t> produced_{0}, consumed_{0};
  std::atomic<bool> stop_{false};
  bool holding_ = false;
  std::thread thread_;  // last: started once everything above is set
};

}  // namespace

MLPClassifier::MLPClassifier(MLPOptions options) : options_(options) {}
MLPClassifier::~MLPClassifier() = default;
MLPClassifier::MLPClassifier(MLPClassifier&&) noexcept = default;
MLPClassifier& MLPClassifier::operator=(MLPClassifier&&) noexcept = default;

void MLPClassifier::fit(const Table& X, std::span<const double> y) { fit(TableRows::all(X), y); }

void MLPClassifier::fit(const TableRows& X, std::span<const double> y) {
  const std::size_t n = X.rows();
  if (n == 0)
    throw core::ValueError("Found array with 0 sample(s) (shape=(0, " +
                           std::to_string(X.attributes) +
                           ")) while a minimum of 1 is required by MLPClassifier.");
  if (y.size() != n)
    throw core::ValueError("Found input variables with inconsistent numbers of samples: [" +
                           std::to_string(n) + ", " + std::to_string(y.size()) + "]");
  if (options_.hidden_units < 1)
    throw core::ValueError("hidden_layer_sizes must be > 0, got [" +
                           std::to_string(options_.hidden_units) + "].");
  check_finite(X, y);
  classes_.assign(y.begin(), y.end());
  std::sort(classes_.begin(), classes_.end());
  classes_.erase(std::unique(classes_.begin(), classes_.end()), classes_.end());
  n_features_ = X.attributes;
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
  const mlp_kernels::Path path =
      options_.wide_kernels ? mlp_kernels::fastest_path() : mlp_kernels::Path::portable;
  Adam adam;
  adam.lr_init = options_.learning_rate_init;
  adam.path = path;
  adam.init({&w.w1, &w.w2, &b1, &b2});

  const auto batch_size = static_cast<std::size_t>(
      std::clamp<std::int64_t>(options_.batch_size, 1, static_cast<std::int64_t>(n)));
  const PackedRows packed(X, target);
  BatchFeeder feeder(packed, n, batch_size, options_.max_iter, rng);
  double best_loss = std::numeric_limits<double>::infinity();
  int no_improvement = 0;
  loss_curve_.clear();
  n_iter_ = 0;
  const double eps = std::numeric_limits<double>::epsilon();
  Matrix xb, yb, hidden, out, delta_out, delta_hidden, g_w1, g_w2, g_b1, g_b2;
  for (int it = 0; it < options_.max_iter; ++it) {
    double accumulated = 0.0;
    for (std::size_t slice_no = 0; slice_no < feeder.slices_per_epoch(); ++slice_no) {
      const BatchFeeder::Slice slice = feeder.next();
      for (std::size_t start = 0; start < slice.rows; start += batch_size) {
        const std::size_t stop = std::min(slice.rows, start + batch_size);
        const auto rows = static_cast<Eigen::Index>(stop - start);
        const auto rows_d = static_cast<double>(rows);
        xb.resize(rows, F);
        yb.resize(rows, outputs);
        for (Eigen::Index r = 0; r < rows; ++r) {
          const double* row = slice.cells + (start + static_cast<std::size_t>(r)) * packed.stride();
          std::copy_n(row, F, xb.row(r).data());
          std::copy_n(row + F, outputs, yb.row(r).data());
        }
        // The next batch's cells come from the feeder's core: asked for now,
        // they arrive while this batch is computed.
        const double* next = slice.cells + stop * packed.stride();
        const double* slice_end = slice.cells + slice.rows * packed.stride();
        for (const double* at = next;
             at < std::min(slice_end, next + (stop - start) * packed.stride());
             at += kDoublesPerLine)
          __builtin_prefetch(at);
        mlp_kernels::times(path, xb, w.w1, hidden);
        mlp_kernels::add_bias_and_rectify(path, hidden, b1);
        mlp_kernels::times(path, hidden, w.w2, out);
        double loss = 0.0;
        delta_out.resize(rows, outputs);
        if (outputs == 1) {
          // Logistic output, its log loss and its error in one pass.
          double total = 0.0;
          const double bias = b2(0, 0);
          for (Eigen::Index r = 0; r < rows; ++r) {
            const double p = logistic(out(r, 0) + bias);
            const double y = yb(r, 0);
            const double q = std::clamp(p, eps, 1.0 - eps);
            total += xlogy(y, q) + xlogy(1.0 - y, 1.0 - q);
            delta_out(r, 0) = p - y;
          }
          loss = -total / rows_d;
        } else {
          out.rowwise() += b2.row(0);
          output_activation(out);
          loss = batch_loss(yb, out);
          delta_out = out - yb;
        }
        const double squares = w.w1.squaredNorm() + w.w2.squaredNorm();
        loss += (0.5 * options_.alpha) * squares / rows_d;
        mlp_kernels::transposed_times(path, hidden, delta_out, g_w2);
        g_b2 = delta_out.colwise().mean();
        if (outputs == 1) {
          mlp_kernels::hidden_error(path, hidden, delta_out, w.w2, delta_hidden);
        } else {
          delta_hidden.noalias() = delta_out * w.w2.transpose();
          delta_hidden = (hidden.array() == 0.0).select(0.0, delta_hidden);
        }
        mlp_kernels::transposed_times(path, xb, delta_hidden, g_w1);
        g_b1 = delta_hidden.colwise().mean();
        accumulated += loss * rows_d;
        adam.next_step();
        adam.update(0, w.w1, g_w1, true, options_.alpha, rows_d);
        adam.update(1, w.w2, g_w2, true, options_.alpha, rows_d);
        adam.update(2, b1, g_b1, false);
        adam.update(3, b2, g_b2, false);
      }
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
  return predict(TableRows::all(X));
}

std::vector<double> MLPClassifier::predict(const TableRows& X) const {
  if (weights_.empty()) throw core::ValueError("This MLPClassifier instance is not fitted yet.");
  if (X.rows() == 0)
    throw core::ValueError("Found array with 0 sample(s) (shape=(0, " +
                           std::to_string(X.attributes) +
                           ")) while a minimum of 1 is required by MLPClassifier.");
  if (X.attributes != n_features_)
    throw core::ValueError("X has " + std::to_string(X.attributes) +
                           " features, but MLPClassifier is expecting " +
                           std::to_string(n_features_) + " features as input.");
  check_finite(X, {});
  const Weights& w = weights_.front();
  // A whole table is read in place; other rows are gathered into the same
  // row-major operand first.
  const auto rows = static_cast<Eigen::Index>(X.rows());
  const auto F = static_cast<Eigen::Index>(X.attributes);
  Matrix gathered;
  const double* cells = nullptr;
  if (X.positions == nullptr && X.attributes == X.table->cols()) {
    cells = X.table->data().data();
  } else {
    gathered.resize(rows, F);
    for (Eigen::Index r = 0; r < rows; ++r)
      std::copy_n(X.row(static_cast<std::size_t>(r)), X.attributes, gathered.row(r).data());
    cells = gathered.data();
  }
  const Eigen::Map<const Matrix> data(cells, rows, F);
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
