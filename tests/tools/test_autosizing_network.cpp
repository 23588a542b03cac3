// The autosizing networks: capacities and try budgets, the progress rows,
// growth against the bound (below, at and above it), the states growth
// leaves, the hidden-feature table and both networks' decisions.
#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.hpp"
#include "core/random.hpp"
#include "tools/autosizing_network.hpp"
#include "tools/autosizing_test_support.hpp"

namespace orvellan::tools::autosizing {
namespace {

using autosizing_testing::rows;
using autosizing_testing::sorted_rows;
using autosizing_testing::take_log;
using state::DType;

// Capturing the log globally is what lets take_log see the training progress lines.
const auto* const capture = ::testing::AddGlobalTestEnvironment(new autosizing_testing::CaptureLog);

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search restarts one past each match, so overlapping occurrences are counted too.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The last column is the class. No single threshold unit separates XOR.
Table xor_table() { return rows({{0, 0, 0}, {1, 1, 0}, {0, 1, 1}, {1, 0, 1}}); }

// A random table of n rows, d attributes in [0, 1) and classes 0 .. c-1 in turn.
Table random_table(std::size_t n, std::size_t d, int c, std::uint32_t seed) {
  // A fixed seed gives the same table for the same arguments, which later checks rely on to
  // compare row sets.
  core::LegacyRandomState rng(seed);
  Table t(n, d + 1);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < d; ++j) t(r, j) = rng.random_sample();
    // The class cycles through 0 .. c-1, so for 60 rows and 3 classes each class has exactly 20
    // rows.
    t(r, d) = static_cast<double>(r % static_cast<std::size_t>(c));
  }
  return t;
}

TEST(AutosizingNetwork, CapacitiesAndBudgets) {
  seed_tensor_generator(0);
  AutoSizingNN two(10);
  for (int i = 0; i < 3; ++i) two.input_layer_perceptrons.emplace_back(10);
  // Adding a fourth unit over d = 10 costs 4 * (10 + 1) + (4 + 1) = 49 for two classes. The
  // multi-class case costs 4 * 11 + 5 * 4 = 64.
  EXPECT_EQ(two.MEC_if_add_neuron(), 49);
  AutoSizingNNMulti multi(4, 10);
  for (int i = 0; i < 3; ++i) multi.input_layer_perceptrons.emplace_back(4, 10);
  EXPECT_EQ(multi.MEC_if_add_neuron(), 64);
  // By default the bound is 2^100 and the best guess is 0.5.
  EXPECT_EQ(two.Upper_Bound_MEC, std::ldexp(1.0, 100));
  EXPECT_EQ(two.best_guess_accuracy, 0.5);

  // The results fit n * ln n, with 2 ln 2 = 1.386294 and 100 ln 100 = 460.517019, while n = 1
  // gives 1. The output budget is the same value floored: 0, 1, floor(3.296) = 3 and 460.
  EXPECT_EQ(hidden_try_budget(1), 1.0);
  EXPECT_NEAR(hidden_try_budget(2), 1.386294, 1e-6);
  EXPECT_NEAR(hidden_try_budget(100), 460.517019, 1e-6);
  EXPECT_THROW(hidden_try_budget(0), core::ValueError);
  const std::vector<std::pair<std::size_t, std::int64_t>> output_cases = {
      {1, 0}, {2, 1}, {3, 3}, {100, 460}};
  for (const auto& [n, budget] : output_cases) EXPECT_EQ(output_try_budget(n), budget) << n;
}

TEST(AutosizingNetwork, ProgressRowLayout) {
  // Each accuracy is printed as a percentage with two decimals, so 0.987654 becomes 98.77%. Each
  // field is right-aligned and separated by pipes.
  const std::string row = progress_row(2, 0.987654, 0.5, 1.0, 7);
  EXPECT_EQ(row.substr(0, 33), std::string(32, ' ') + "2");
  EXPECT_EQ(row.substr(33, 5 + 24 + 1), "  |  " + std::string(19, ' ') + "98.77%");
  EXPECT_EQ(row, std::string(32, ' ') + "2  |  " + std::string(19, ' ') + "98.77%   |  " +
                     std::string(19, ' ') + "50.00%  |  " + std::string(4, ' ') + "100.00%  |  " +
                     std::string(22, ' ') + "7");
}

TEST(AutosizingNetwork, TransformArrMapsEveryRowThroughEveryUnit) {
  const std::vector<Perceptron> units = {Perceptron({0.0, 1.0}, DType::Float64),
                                         Perceptron({-2.0, 1.0}, DType::Float64)};
  // Each input row becomes one 0/1 column per unit, followed by the original class column. For the
  // row {3, 1}, unit 1 gives 0 + 3 > 0 and unit 2 gives -2 + 3 > 0, so the result is {1, 1, 1}.
  const Table mapped = transform_arr(units, rows({{3, 1}, {-1, 0}, {1, 5}}));
  EXPECT_EQ(mapped.to_rows(), (std::vector<std::vector<double>>{{1, 1, 1}, {0, 0, 0}, {1, 0, 5}}));
  // An empty table still keeps its width: one column per unit plus the class column.
  const Table none = transform_arr(units, Table(0, 2));
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_EQ(none.cols(), 3u);
}

TEST(AutosizingNetwork, TwoClassBoundDecidesTheHiddenWidth) {
  // XOR over d = 2: one unit never learns it. One more unit costs 9
  // parameters with one kept: a bound of 9 lets growth go on to exactly two
  // units (13 would be next), a bound of 8 or below stops after the first.
  struct Case {
    double bound;
    std::size_t hidden;
  };
  for (const Case c : {Case{0, 1}, Case{8, 1}, Case{9, 2}}) {
    // Both the global random state and the tensor generator are reseeded, so each bound starts
    // from the same initial weights.
    core::global_random_state().seed(0);
    seed_tensor_generator(0);
    AutoSizingNN net(2);
    net.Upper_Bound_MEC = c.bound;
    Table train = xor_table();
    const Table val = xor_table();
    take_log();
    // Training may reorder the training table in place, which is why only its sorted rows are
    // compared below.
    const auto [left, since] = net.progessive_train(train, val);
    const std::string log = take_log();
    ASSERT_EQ(net.input_layer_perceptrons.size(), c.hidden) << c.bound;
    EXPECT_GT(since, 1.7e9);
    EXPECT_EQ(count_of(log, kProgressHeader), 1u);
    EXPECT_EQ(count_of(log, "%   |  "), c.hidden);  // one progress row per kept unit
    EXPECT_EQ(sorted_rows(train), sorted_rows(xor_table()));
    if (c.hidden == 1) {
      EXPECT_EQ(left, 0);
      EXPECT_FALSE(net.output_perceptron.has_value());
      EXPECT_FALSE(net.trained);
      for (std::size_t r = 0; r < 4; ++r) {
        const std::vector<double> x = {val(r, 0), val(r, 1)};
        // Without an output unit the network's decision is the single hidden unit's decision.
        EXPECT_EQ(net.forward(x), net.input_layer_perceptrons[0].forward(x));
      }
    } else {
      ASSERT_TRUE(net.output_perceptron.has_value());
      EXPECT_TRUE(net.trained);
      EXPECT_EQ(net.output_perceptron->weights.size(), 3u);
      // Two units over d = 2 cost 2 * 3 + 2 + 1 = 9, within the bound.
      EXPECT_LE(2 * 3 + 2 + 1, net.Upper_Bound_MEC);
      EXPECT_GE(left, 0);
      // left is at most the 4 rows of the table.
      EXPECT_LE(left, 4);
    }
    const AutoSizingNN::Validation v = net.validate(val);
    ASSERT_EQ(v.flags.size(), 4u);
    double correct = 0;
    for (double f : v.flags) correct += f;
    // The accuracy is the mean of the per-row 0/1 flags.
    EXPECT_DOUBLE_EQ(v.accuracy, correct / 4);
  }
}

TEST(AutosizingNetwork, ForwardAndValidateNeedAHiddenUnit) {
  AutoSizingNN two(1);
  EXPECT_THROW(two.forward(std::vector<double>{1.0}), core::IndexError);
  two.input_layer_perceptrons.emplace_back(std::vector<double>{0.0, 1.0}, DType::Float64);
  // With a bias of 0 and a weight of 1, input 1 falls on the positive side and -1 on the negative
  // side, matching classes 1 and 0.
  EXPECT_EQ(two.validate(rows({{1, 1}, {-1, 0}})).accuracy, 1.0);
  EXPECT_EQ(two.validate(rows({{1, 1}, {-1, 0}})).flags, (std::vector<double>{1, 1}));
  // An empty validation table divides by zero rows.
  EXPECT_THROW(two.validate(Table(0, 2)), core::ZeroDivisionError);
  AutoSizingNNMulti multi(3, 1);
  EXPECT_THROW(multi.forward(std::vector<double>{1.0}), core::IndexError);
  Table empty(0, 3);  // the try budget needs the logarithm of the row count
  EXPECT_THROW(AutoSizingNN(2).progessive_train(empty, Table(0, 3)), core::ValueError);
}

TEST(AutosizingNetworkMulti, BoundAndLogLines) {
  // Three classes over d = 2 on a table no single unit separates: one more
  // unit with one kept costs 2 * 3 + 3 * 3 = 15.
  for (const auto& [bound, hidden] :
       std::vector<std::pair<double, std::size_t>>{{14, 1}, {15, 2}}) {
    core::global_random_state().seed(0);
    seed_tensor_generator(0);
    AutoSizingNNMulti net(3, 2);
    net.Upper_Bound_MEC = bound;
    Table train = random_table(60, 2, 3, 7);
    // The validation table is copied first so the test can show that training leaves it unchanged.
    const Table val = random_table(30, 2, 3, 8);
    const Table val_before = val;
    take_log();
    const auto [left, since] = net.progessive_train(train, val);
    const std::string log = take_log();
    ASSERT_EQ(net.input_layer_perceptrons.size(), hidden) << bound;
    EXPECT_EQ(val, val_before);
    EXPECT_EQ(sorted_rows(train), sorted_rows(random_table(60, 2, 3, 7)));
    // Every round measures the table: its smallest class is 20 of 60 rows.
    EXPECT_GE(count_of(log, "Worst Guess Accuracy33.33333333333333%"), hidden);
    EXPECT_EQ(count_of(log, "Starting Training of Perceptron 0") >= 1, true);
    if (hidden == 2) {
      EXPECT_TRUE(net.trained);
      // The output unit's input width equals the number of hidden units.
      EXPECT_EQ(net.output_perceptron->input_dimensionality, 2);
      EXPECT_NE(log.find("Number of Unsolved Examples Passed to the ONueron: "), std::string::npos);
      EXPECT_NE(log.find("Finished Transforming into Hidden Feature Space"), std::string::npos);
      EXPECT_LE(static_cast<double>(2 * 3 + 3 * 3), net.Upper_Bound_MEC);
    } else {
      EXPECT_EQ(left, 0);
      EXPECT_FALSE(net.output_perceptron.has_value());
      EXPECT_EQ(net.forward(std::vector<double>{0.5, 0.5}),
                net.input_layer_perceptrons[0].forward(std::vector<double>{0.5, 0.5}));
    }
    const double acc = net.validate(val);
    EXPECT_GE(acc, 0.0);
    EXPECT_LE(acc, 1.0);
  }
}

TEST(AutosizingNetworkMulti, DontLogSilencesAndSkipsTheMeasurement) {
  core::global_random_state().seed(0);
  seed_tensor_generator(0);
  AutoSizingNNMulti net(3, 2);
  net.Upper_Bound_MEC = 15;
  Table train = random_table(60, 2, 3, 7);
  take_log();
  // With the last flag true, the log stays empty, yet growth still reaches the same two units as
  // the logged run under bound 15.
  net.progessive_train(train, random_table(30, 2, 3, 8), false, false, -1, true);
  EXPECT_EQ(take_log(), "");
  EXPECT_EQ(net.input_layer_perceptrons.size(), 2u);
}

TEST(AutosizingNetworkMulti, GrowthStaysWithinTheMeasuredCapacity) {
  // The developer unit tests' use: bound and best guess from the
  // measurement of a random table that serves as both parts.
  core::global_random_state().seed(0);
  seed_tensor_generator(0);
  Table data = random_table(100, 20, 3, 11);
  // The capacity and best guess come from a measurement of the same table. The best guess is a
  // percentage, hence the division by 100.
  const CapacityMeasurement m = multiclasscapreq_np_fast(data, 3);
  AutoSizingNNMulti net(3, 20);
  net.Upper_Bound_MEC = static_cast<double>(m.capacity);
  net.best_guess_accuracy = m.bestguess / 100.0;
  const Table val = data;
  const auto [left, since] = net.progessive_train(data, val, false, false);
  const auto h = static_cast<std::int64_t>(net.input_layer_perceptrons.size());
  ASSERT_GE(h, 2) << "the fixture must grow past one unit (capacity " << m.capacity << ")";
  // The final network's cost, h * (d + 1) + (h + 1) * c with d = 20 and c = 3, must not exceed the
  // measured capacity.
  EXPECT_LE(h * (20 + 1) + (h + 1) * 3, m.capacity);
  EXPECT_GE(left, 0);
  EXPECT_GT(since, 0);
}

}  // namespace
}  // namespace orvellan::tools::autosizing
