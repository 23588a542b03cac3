// The network fit's kernels against Eigen's own evaluation, bit for bit, on
// the shapes of its batches: 1 to 33 rows (a full batch of 32 and the short
// last one), 1 to 40 attributes and hidden units, 1 to 5 outputs; and a fit
// on each path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/random.hpp"
#include "tools/mlp.hpp"
#include "tools/mlp_kernels.hpp"

namespace orvellan::tools::mlp_kernels {
namespace {

const Path kPaths[] = {Path::portable, Path::wide};

bool wide_available() { return fastest_path() == Path::wide; }

// The NaN an invalid operation (inf - inf, 0 * inf) gives, computed at run
// time: the only NaN a fit can meet, since its inputs are finite. Which of two
// NaN operands a sum passes on is not part of an order of additions.
double default_nan() {
  volatile double inf = std::numeric_limits<double>::infinity();
  return inf - inf;
}

// Values of every kind a batch can hold: zeros of both signs (a rectified
// unit, a zero attribute), negatives, magnitudes far apart (so the order of
// additions shows in the last bits), subnormals; inf and NaN when asked.
Matrix values(Eigen::Index rows, Eigen::Index cols, std::mt19937_64& gen, bool non_finite) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> kind(0, 99), exponent(-30, 30);
  Matrix m(rows, cols);
  for (Eigen::Index i = 0; i < m.size(); ++i) {
    const int k = kind(gen);
    double x = std::ldexp(unit(gen), exponent(gen));
    if (k < 15) x = 0.0;
    if (k == 15) x = -0.0;
    if (k == 16) x = std::ldexp(unit(gen), -1060);  // subnormal
    if (k == 17) x = std::round(unit(gen) * 50.0);  // a table's integers
    if (non_finite && k == 18) x = std::numeric_limits<double>::infinity();
    if (non_finite && k == 19) x = -std::numeric_limits<double>::infinity();
    if (non_finite && k == 20) x = default_nan();
    m.data()[i] = x;
  }
  return m;
}

// The first coefficient whose bits differ, or "" when all agree.
std::string first_difference(const Matrix& got, const Matrix& want) {
  if (got.rows() != want.rows() || got.cols() != want.cols())
    return "shape " + std::to_string(got.rows()) + "x" + std::to_string(got.cols()) + " for " +
           std::to_string(want.rows()) + "x" + std::to_string(want.cols());
  for (Eigen::Index i = 0; i < got.size(); ++i) {
    if (std::memcmp(got.data() + i, want.data() + i, sizeof(double)) != 0)
      return "coefficient " + std::to_string(i) + ": " + std::to_string(got.data()[i]) + " for " +
             std::to_string(want.data()[i]);
  }
  return "";
}

struct Shape {
  Eigen::Index rows, features, units, outputs;
  std::string text() const {
    return std::to_string(rows) + " rows, " + std::to_string(features) + " features, " +
           std::to_string(units) + " units, " + std::to_string(outputs) + " outputs";
  }
};

// Every product of a batch, each path against Eigen's expression.
void expect_products_match(const Shape& s, std::mt19937_64& gen, bool non_finite) {
  const Matrix xb = values(s.rows, s.features, gen, non_finite);
  const Matrix w1 = values(s.features, s.units, gen, non_finite);
  const Matrix hidden = values(s.rows, s.units, gen, non_finite);
  const Matrix w2 = values(s.units, s.outputs, gen, non_finite);
  const Matrix delta_out = values(s.rows, s.outputs, gen, non_finite);
  const Matrix delta_hidden = values(s.rows, s.units, gen, non_finite);
  Matrix want, got;
  for (const Path path : kPaths) {
    const std::string on = (path == Path::wide ? "wide, " : "portable, ") + s.text();
    want.noalias() = xb * w1;
    times(path, xb, w1, got);
    EXPECT_EQ(first_difference(got, want), "") << "xb * w1, " << on;
    want.noalias() = hidden * w2;
    times(path, hidden, w2, got);
    EXPECT_EQ(first_difference(got, want), "") << "hidden * w2, " << on;
    want.noalias() = hidden.transpose() * delta_out;
    transposed_times(path, hidden, delta_out, got);
    EXPECT_EQ(first_difference(got, want), "") << "hidden^T * delta_out, " << on;
    want.noalias() = xb.transpose() * delta_hidden;
    transposed_times(path, xb, delta_hidden, got);
    EXPECT_EQ(first_difference(got, want), "") << "xb^T * delta_hidden, " << on;
  }
}

TEST(MlpKernels, ProductsGiveEigensBitsOnEveryBatchShape) {
  if (!wide_available()) GTEST_SKIP() << "no AVX2 here: only the portable path runs";
  std::mt19937_64 gen(7);
  // Every row count and unit count; the attribute count and outputs cycle,
  // and 20 attributes (the measurement's) come with every pair.
  for (Eigen::Index rows = 1; rows <= 33; ++rows)
    for (Eigen::Index units = 1; units <= 40; ++units) {
      const Eigen::Index cycled = (rows * 7 + units * 3) % 40 + 1;
      const Eigen::Index outputs = (rows + units) % 5 + 1;
      for (const Eigen::Index features : {cycled, Eigen::Index{20}})
        expect_products_match({rows, features, units, outputs}, gen, false);
      if (HasFailure()) return;
    }
}

TEST(MlpKernels, ProductsCarryInfAndNanAsEigenDoes) {
  if (!wide_available()) GTEST_SKIP() << "no AVX2 here: only the portable path runs";
  std::mt19937_64 gen(11);
  for (Eigen::Index rows : {1, 2, 3, 5, 31, 32, 33})
    for (Eigen::Index units = 1; units <= 23; ++units) {
      expect_products_match({rows, 20, units, 1}, gen, true);
      expect_products_match({rows, 9, units, 3}, gen, true);
      if (HasFailure()) return;
    }
}

TEST(MlpKernels, ElementwisePassesAndOptimiserStepAgreeOnBothPaths) {
  if (!wide_available()) GTEST_SKIP() << "no AVX2 here: only the portable path runs";
  std::mt19937_64 gen(5);
  for (Eigen::Index rows : {1, 7, 32})
    for (Eigen::Index units = 1; units <= 21; ++units) {
      const std::string shape = std::to_string(rows) + " rows, " + std::to_string(units) + " units";
      const Matrix hidden_in = values(rows, units, gen, true);
      const Matrix bias = values(1, units, gen, true);
      Matrix rectified[2] = {hidden_in, hidden_in};
      for (int p = 0; p < 2; ++p) add_bias_and_rectify(kPaths[p], rectified[p], bias);
      EXPECT_EQ(first_difference(rectified[1], rectified[0]), "") << "rectify, " << shape;

      const Matrix delta_out = values(rows, 1, gen, true);
      const Matrix w2 = values(units, 1, gen, true);
      Matrix error[2];
      for (int p = 0; p < 2; ++p) hidden_error(kPaths[p], rectified[0], delta_out, w2, error[p]);
      EXPECT_EQ(first_difference(error[1], error[0]), "") << "hidden error, " << shape;

      // Several steps, so the moments carry what earlier steps left.
      const Matrix start = values(rows, units, gen, false);
      Matrix w[2] = {start, start}, m[2], v[2];
      for (int p = 0; p < 2; ++p) {
        m[p] = Matrix::Zero(rows, units);
        v[p] = Matrix::Zero(rows, units);
      }
      for (int step = 0; step < 3; ++step) {
        const Matrix grad = values(rows, units, gen, false);
        const AdamStep s{0.9, 0.999, 1e-8, 1e-3 * (step + 1), 1e-4, static_cast<double>(rows)};
        for (int p = 0; p < 2; ++p)
          adam_update(kPaths[p], step != 1, s, m[p].data(), v[p].data(), w[p].data(), grad.data(),
                      static_cast<std::size_t>(grad.size()));
      }
      EXPECT_EQ(first_difference(w[1], w[0]), "") << "weights, " << shape;
      EXPECT_EQ(first_difference(m[1], m[0]), "") << "first moment, " << shape;
      EXPECT_EQ(first_difference(v[1], v[0]), "") << "second moment, " << shape;
    }
}

// Whole fits, the measurement's shape among them: the same curve and the
// same predictions on both paths.
TEST(MlpKernels, FitIsTheSameOnBothPaths) {
  if (!wide_available()) GTEST_SKIP() << "no AVX2 here: only the portable path runs";
  struct Fit {
    std::size_t rows, features;
    std::int64_t hidden;
    int classes;
  };
  for (const Fit f : {Fit{1000, 20, 19, 2}, Fit{301, 5, 6, 4}, Fit{77, 3, 1, 2}}) {
    SCOPED_TRACE(std::to_string(f.rows) + "x" + std::to_string(f.features));
    core::LegacyRandomState rng(3);
    Table x(f.rows, f.features);
    std::vector<double> y(f.rows);
    for (std::size_t r = 0; r < f.rows; ++r) {
      for (std::size_t c = 0; c < f.features; ++c) x(r, c) = rng.randint(0, 50);
      y[r] = static_cast<double>(static_cast<int>(x(r, 0) + x(r, 1)) % f.classes);
    }
    MLPOptions o;
    o.hidden_units = f.hidden;
    o.batch_size = 32;
    o.max_iter = 15;
    MLPClassifier wide(o);
    o.wide_kernels = false;
    MLPClassifier portable(o);
    wide.fit(x, y);
    portable.fit(x, y);
    ASSERT_EQ(wide.loss_curve().size(), portable.loss_curve().size());
    for (std::size_t i = 0; i < wide.loss_curve().size(); ++i)
      EXPECT_EQ(std::memcmp(&wide.loss_curve()[i], &portable.loss_curve()[i], sizeof(double)), 0)
          << "epoch " << i << ": " << wide.loss_curve()[i] << " for " << portable.loss_curve()[i];
    EXPECT_EQ(wide.predict(x), portable.predict(x));
  }
}

}  // namespace
}  // namespace orvellan::tools::mlp_kernels
