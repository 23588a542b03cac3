// The thermal perceptrons: decisions at the boundary, the learning steps
// worked by hand, the stopping rules of both trainings, bias_class, the
// element types and the distinct unlearned rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/random.hpp"
#include "tools/autosizing_test_support.hpp"
#include "tools/thermal_units.hpp"

namespace orvellan::tools::autosizing {
namespace {

using autosizing_testing::rows;
using autosizing_testing::sorted_rows;
using state::DType;

const auto* const capture = ::testing::AddGlobalTestEnvironment(new autosizing_testing::CaptureLog);

bool exact_float(double v) { return static_cast<double>(static_cast<float>(v)) == v; }

TEST(ThermalDraws, XavierBoundsFloat32AndRepeatableAfterSeeding) {
  seed_tensor_generator(0);
  const Perceptron a(4);
  const MultiPerceptron m(3, 5);
  seed_tensor_generator(0);
  const Perceptron b(4);
  EXPECT_EQ(a.weights, b.weights);  // one draw per unit, from the seeded generator
  EXPECT_EQ(a.dtype, DType::Float32);
  ASSERT_EQ(a.weights.size(), 5u);
  for (double w : a.weights) {
    EXPECT_TRUE(exact_float(w));
    EXPECT_LE(std::abs(w), 1.0);  // sqrt(6 / (4 + 2))
  }
  ASSERT_EQ(m.weights.size(), 18u);
  const double bound = std::sqrt(6.0 / (6 + 3));
  for (double w : m.weights) EXPECT_LE(std::abs(w), bound);
  EXPECT_NE(m.weights.front(), m.weights.back());
}

TEST(Perceptron, ZeroSumIsClassOneEverywhere) {
  const Perceptron p({0.0, 1.0, -1.0}, DType::Float32);
  EXPECT_TRUE(p.forward(std::vector<double>{2.0, 2.0}));
  EXPECT_FALSE(p.forward(std::vector<double>{1.0, 2.0}));
  EXPECT_DOUBLE_EQ(p.validate(rows({{2, 2, 1}, {1, 2, 0}, {3, 1, 0}})), 2.0 / 3.0);
  // Training sees the same boundary: a class-1 row at sum 0 is already right.
  Perceptron q = p;
  Table t = rows({{2, 2, 1}});
  const UnitTrainResult r = q.train(t, 10);
  EXPECT_TRUE(r.learned);
  EXPECT_EQ(q.weights, p.weights);
  EXPECT_EQ(q.dtype, DType::Float32);
}

TEST(Perceptron, StepsAddTheDampedInputAndTurnFloat64) {
  // Row [1, 2] of class 0 at weights 0: sum 0 says class 1, so the whole
  // augmented input [1, 1, 2] is subtracted (exp(0) = 1); the second pass
  // (sum -6) is right and ends training.
  Perceptron p({0.0, 0.0, 0.0}, DType::Float32);
  Table t = rows({{1, 2, 0}});
  const UnitTrainResult r = p.train(t, 100);
  EXPECT_TRUE(r.learned);
  EXPECT_EQ(r.unlearned.rows(), 0u);
  EXPECT_EQ(p.weights, (std::vector<double>{-1, -1, -2}));
  EXPECT_EQ(p.dtype, DType::Float64);
  // A false negative at sum -0.75 adds the input scaled by exp(-0.5).
  Perceptron n({-0.75, 0.0}, DType::Float32);
  Table one = rows({{0.0, 1}});
  n.train(one, 0);
  EXPECT_DOUBLE_EQ(n.weights[0], -0.75 + std::exp(-0.5));
}

TEST(Perceptron, EdgeCasesOfTraining) {
  // No rows: at once (empty table, true), weights untouched; validate fails.
  Perceptron p({0.5, -0.5}, DType::Float32);
  Table empty(0, 2);
  const UnitTrainResult r = p.train(empty, 5);
  EXPECT_TRUE(r.learned);
  EXPECT_EQ(r.unlearned.cols(), 2u);
  EXPECT_EQ(p.weights, (std::vector<double>{0.5, -0.5}));
  EXPECT_THROW(p.validate(empty), core::ZeroDivisionError);

  // max_tries 0: one whole pass runs, then its listed rows come back.
  Perceptron q({0.0, 0.0}, DType::Float32);
  Table t = rows({{1, 0}, {2, 0}, {3, 0}});
  const UnitTrainResult first = q.train(t, 0);
  EXPECT_FALSE(first.learned);
  EXPECT_GE(first.unlearned.rows(), 1u);
  EXPECT_EQ(first.unlearned.cols(), 2u);

  // A class that is neither 0 nor 1 never steps and is never listed, but
  // validate counts it wrong.
  Perceptron odd({1.0, 0.0}, DType::Float32);
  Table strange = rows({{1, 2}, {2, 1}});
  const UnitTrainResult s = odd.train(strange, 10);
  EXPECT_TRUE(s.learned);
  EXPECT_EQ(odd.weights, (std::vector<double>{1.0, 0.0}));
  EXPECT_DOUBLE_EQ(odd.validate(strange), 0.5);
}

TEST(Perceptron, BiasClassSkipsTheOtherRows) {
  // Every class-0 row is wrong, but with bias_class 1 none is looked at.
  Perceptron p({1.0, 0.0}, DType::Float32);
  Table t = rows({{1, 0}, {2, 0}, {3, 1}});
  UnitTrainOptions o;
  o.bias_class = 1;
  const UnitTrainResult r = p.train(t, 0);
  EXPECT_FALSE(r.learned);  // without the option the class-0 rows are listed
  Perceptron q({1.0, 0.0}, DType::Float32);
  const UnitTrainResult b = q.train(t, 0, o);
  EXPECT_TRUE(b.learned);
  EXPECT_EQ(q.weights, (std::vector<double>{1.0, 0.0}));
  Perceptron none({1.0, 0.0}, DType::Float32);
  o.bias_class = 7;  // no row of the class: (empty, true) at once
  EXPECT_TRUE(none.train(t, 0, o).learned);
}

TEST(Perceptron, ThePassOrderIsLeftInTheCallersTable) {
  Table t = rows({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}});
  Table expected = t;
  core::global_random_state().seed(3);
  Perceptron p({1.0, 0.0}, DType::Float32);  // learns at once: one pass, one shuffle
  p.train(t, 10);
  core::global_random_state().seed(3);
  core::global_random_state().shuffle_rows(expected.data().data(), 5, 2);
  EXPECT_EQ(t, expected);
}

TEST(Perceptron, DeadOnlyWhenEveryWeightIsZero) {
  EXPECT_TRUE(Perceptron({0.0, 0.0, -0.0}, DType::Float64).is_Dead());
  EXPECT_FALSE(Perceptron({0.25, 0.0, 0.0}, DType::Float64).is_Dead());
}

MultiPerceptron multi_with(std::int64_t c, std::int64_t d, std::vector<double> w, DType dtype) {
  MultiPerceptron m(c, d);
  m.replace_weights(std::move(w), dtype);
  return m;
}

TEST(MultiPerceptron, TiesGoToTheLowestClass) {
  const MultiPerceptron zero = multi_with(3, 1, {0, 0, 0, 0, 0, 0}, DType::Float64);
  EXPECT_EQ(zero.forward(std::vector<double>{5.0}), 0);
  EXPECT_DOUBLE_EQ(zero.validate(rows({{1, 0}, {2, 1}, {3, 0}, {4, 2}})), 0.5);
  const MultiPerceptron tie = multi_with(3, 1, {0, 0, 1, 0, 1, 0}, DType::Float64);
  EXPECT_EQ(tie.forward(std::vector<double>{9.0}), 1);
  EXPECT_DOUBLE_EQ(tie.validate(rows({{9, 1}})), 1.0);
}

TEST(MultiPerceptron, UpdateMovesPredictedAndTrueRowsInTheMatrixType) {
  MultiPerceptron m = multi_with(3, 1, {0, 0, 0, 0, 0, 0}, DType::Float64);
  m.update(std::vector<double>{0.1}, 0, 2.0);
  EXPECT_EQ(m.weights, (std::vector<double>{-1, -0.1, 0, 0, 1, 0.1}));
  EXPECT_EQ(m.dtype, DType::Float64);
  // A float32 matrix stores the new rows as float32.
  MultiPerceptron f = multi_with(3, 1, {0, 0, 0, 0, 0, 0}, DType::Float32);
  f.update(std::vector<double>{0.1}, 0, 2.0);
  EXPECT_EQ(f.weights[5], static_cast<double>(0.1f));
  EXPECT_EQ(f.dtype, DType::Float32);
  // bias_class set and another label: nothing moves.
  MultiPerceptron b = multi_with(3, 1, {0, 0, 0, 0, 0, 0}, DType::Float64);
  b.update(std::vector<double>{0.1}, 0, 2.0, 1);
  EXPECT_EQ(b.weights, std::vector<double>(6, 0.0));
}

TEST(MultiPerceptron, NoGainEndsTrainingWithDistinctRows) {
  // bias_class 0 freezes the zero matrix (every row predicts 0): the first
  // pass has accuracy 0, which does not beat the initial best of 0, so the
  // distinct misclassified rows come back after one pass, the repeated row
  // once, every row counted and listed although none moved the weights.
  MultiPerceptron m = multi_with(3, 1, {0, 0, 0, 0, 0, 0}, DType::Float64);
  Table t = rows({{1, 1}, {1, 1}, {1, 1}, {2, 2}});
  UnitTrainOptions o;
  o.bias_class = 0;
  const UnitTrainResult r = m.train(t, 1000, o);
  EXPECT_FALSE(r.learned);
  EXPECT_EQ(r.unlearned.to_rows(), (std::vector<std::vector<double>>{{1, 1}, {2, 2}}));
  EXPECT_EQ(m.weights, std::vector<double>(6, 0.0));
}

TEST(MultiPerceptron, CleanPassAndBudgetEndTraining) {
  // A pass without misclassified rows returns (empty, true).
  MultiPerceptron right = multi_with(2, 1, {1, 0, 0, 0}, DType::Float64);
  Table t = rows({{1, 0}, {2, 0}});
  const UnitTrainResult r = right.train(t, 0);
  EXPECT_TRUE(r.learned);
  EXPECT_EQ(r.unlearned.rows(), 0u);
  // max_tries 0 with an improving first pass: ends after it all the same.
  MultiPerceptron zero = multi_with(2, 1, {0, 0, 0, 0}, DType::Float64);
  Table u = rows({{1, 1}, {1, 1}, {-1, 0}, {2, 1}});
  const UnitTrainResult z = zero.train(u, 0);
  EXPECT_FALSE(z.learned);  // the first class-1 row met is wrong at zero weights
  EXPECT_GE(z.unlearned.rows(), 1u);
  EXPECT_NE(zero.weights, std::vector<double>(4, 0.0));
  // No rows: the accuracy after the first pass divides by zero.
  Table empty(0, 2);
  EXPECT_THROW(zero.train(empty, 5), core::ZeroDivisionError);
}

TEST(MultiPerceptron, DeadWhenEveryInputColumnAveragesToZero) {
  EXPECT_TRUE(multi_with(2, 2, {5, 1, -2, 7, -1, 2}, DType::Float64).is_Dead());
  EXPECT_FALSE(multi_with(2, 2, {0, 1, 0, 0, 0, 0}, DType::Float64).is_Dead());
  EXPECT_TRUE(multi_with(2, 0, {3, 4}, DType::Float64).is_Dead());
}

TEST(DistinctRows, SortedAndSignedZerosAreOneValue) {
  const Table t = rows({{2, 1}, {0.0, 1}, {-0.0, 1}, {1, 0}, {2, 1}, {1, -3}});
  const Table d = distinct_rows(t);
  ASSERT_EQ(d.rows(), 4u);
  EXPECT_EQ(d.to_rows(), (std::vector<std::vector<double>>{{0, 1}, {1, -3}, {1, 0}, {2, 1}}));
  EXPECT_EQ(sorted_rows(distinct_rows(Table(0, 3))).size(), 0u);
}

}  // namespace
}  // namespace orvellan::tools::autosizing
