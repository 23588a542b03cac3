// The training module's program side: the sampler's batch shapes and draw
// order, early stopping, the plateau schedule, and the settings that follow
// from the measured risk and the class balance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "core/errors.hpp"
#include "core/random.hpp"
#include "tools/nn_train.hpp"
#include "tools/train_pytorch_sigmoid.hpp"

namespace orvellan::tools::nn_train {
namespace {

// A table whose rows 0..per-1 are class 0, the next `per` class 1, ...
struct ClassTable {
  std::vector<float> labels;
  ClassIndices indices;
};

ClassTable class_table(std::int64_t n_classes, std::int64_t per_class) {
  ClassTable t;
  t.indices.resize(static_cast<std::size_t>(n_classes));
  for (std::int64_t c = 0; c < n_classes; ++c)
    for (std::int64_t i = 0; i < per_class; ++i) {
      t.indices[static_cast<std::size_t>(c)].push_back(static_cast<std::int64_t>(t.labels.size()));
      t.labels.push_back(static_cast<float>(c));
    }
  return t;
}

// The class of each row of the batch, in batch order.
std::vector<std::int64_t> classes_of(const std::vector<std::int64_t>& rows, const ClassTable& t) {
  std::vector<std::int64_t> classes;
  for (std::int64_t r : rows) classes.push_back(static_cast<std::int64_t>(t.labels.at(r)));
  return classes;
}

TEST(MakeBatch, BlockSizesFollowTheModeAndTheTruncatedShares) {
  constexpr std::int64_t kAny = -1;  // leftover rows: drawn from the whole table
  struct Case {
    std::int64_t batch, n_classes, favor;
    bool balance;
    std::vector<std::pair<std::int64_t, std::int64_t>> blocks;  // (class, rows) in batch order
  };
  const std::vector<Case> cases = {
      {64, 3, -1, true, {{0, 21}, {1, 21}, {2, 21}, {kAny, 1}}},
      {2, 3, -1, true, {{kAny, 2}}},                     // fewer rows than classes
      {64, 2, 1, false, {{0, 21}, {kAny, 1}, {1, 42}}},  // shares 1/3 and 2/3
      {65, 2, 0, false, {{1, 21}, {kAny, 2}, {0, 43}}},  // 66 rows for 65
      {64, 4, 3, false, {{0, 12}, {1, 12}, {2, 12}, {kAny, 4}, {3, 25}}},  // 65 rows
      {49, 48, 0, false, {{0, 1}}},             // truncated products: 1 row
      {65, 1, 0, false, {{kAny, 1}, {0, 65}}},  // one class: 66 rows
      {64, 2, 0, true, {{0, 32}, {1, 32}}},     // balance wins over a favoured class
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "B=" << c.batch << " n=" << c.n_classes << " f=" << c.favor
                                      << " balance=" << c.balance);
    const ClassTable t = class_table(c.n_classes, 5);
    core::global_random_state().seed(0);
    const std::vector<std::int64_t> classes =
        classes_of(make_batch(c.batch, static_cast<std::int64_t>(t.labels.size()), t.labels,
                              c.balance, &t.indices, c.favor),
                   t);
    std::size_t at = 0;
    for (const auto& [cls, count] : c.blocks)
      for (std::int64_t i = 0; i < count; ++i, ++at) {
        ASSERT_LT(at, classes.size());
        if (cls != kAny) {
          EXPECT_EQ(classes[at], cls) << "row " << at;
        }
      }
    EXPECT_EQ(at, classes.size());
  }
}

TEST(MakeBatch, DrawsComeFromTheGlobalGeneratorInTheDocumentedOrder) {
  const ClassTable t = class_table(2, 10);
  // Regular: B uniform table draws.
  core::global_random_state().seed(0);
  const std::vector<std::int64_t> regular = make_batch(7, 20, t.labels);
  core::LegacyRandomState reference(0);
  EXPECT_EQ(regular, reference.randint(0, 20, 7));

  // Favoured, f = 0, n = 2, B = 7: 4 of class 0 first, 2 of class 1, then 1
  // leftover; batch order is class 1, leftover, class 0.
  core::global_random_state().seed(0);
  const std::vector<std::int64_t> favored = make_batch(7, 20, t.labels, false, &t.indices, 0);
  reference.seed(0);
  const auto f0 = reference.choice(10, 4, true);
  const auto f1 = reference.choice(10, 2, true);
  const auto left = reference.randint(0, 20, 1);
  std::vector<std::int64_t> expected;
  for (auto p : f1) expected.push_back(10 + p);
  expected.push_back(left[0]);
  for (auto p : f0) expected.push_back(p);
  EXPECT_EQ(favored, expected);
}

TEST(MakeBatch, RefusesWhatItCannotDraw) {
  ClassTable t = class_table(2, 3);
  EXPECT_THROW(make_batch(4, 6, t.labels, true, nullptr), core::TypeError);
  EXPECT_THROW(make_batch(4, 6, t.labels, false, &t.indices, 2), core::IndexError);
  t.indices[1].clear();  // a class without rows cannot give one
  EXPECT_THROW(make_batch(4, 6, t.labels, true, &t.indices), core::ValueError);
  EXPECT_THROW(make_batch(4, 0, {}, false, nullptr), core::ValueError);
  // A class without rows that is asked for none is no failure.
  EXPECT_EQ(make_batch(1, 6, t.labels, true, &t.indices).size(), 1u);
}

TEST(EarlyStopping, Sequences) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::int64_t patience;
    double delta;
    std::vector<double> steps;
    std::int64_t counter;
    double best;
    bool stop;
  };
  const std::vector<Case> cases = {
      {50, 0, {70.0}, 0, 70.0, false},
      {50, 0, {70.0, 70.0}, 1, 70.0, false},  // equal counts against patience
      {50, 0, {70.0, 70.01}, 0, 70.01, false},
      {50, 0, {70.0, 69.0}, 1, 70.0, false},
      {3, 0, {50, 40, 40, 40}, 3, 50, true},
      {3, 0, {50, 40, 40, 40, 60}, 0, 60, true},  // the flag stays raised
      {0, 0, {50}, 0, 50, false},                 // the first step only sets the best
      {0, 0, {50, 49}, 1, 50, true},
      {50, 1, {70, 71}, 1, 70, false},
      {50, 1, {70, 71.5}, 0, 71.5, false},
      {50, -1, {70, 69.5}, 0, 69.5, false},  // a negative delta lowers the best
      {50, 0, {70, nan, 20}, 0, 20, false},  // nan takes the improvement branch
  };
  for (const Case& c : cases) {
    EarlyStopping monitor(c.patience, c.delta);
    for (double v : c.steps) monitor.step(v);
    SCOPED_TRACE(::testing::Message() << "patience " << c.patience << " steps " << c.steps.size());
    EXPECT_EQ(monitor.counter, c.counter);
    ASSERT_TRUE(monitor.best_score.has_value());
    EXPECT_EQ(*monitor.best_score, c.best);
    EXPECT_EQ(monitor.early_stop, c.stop);
  }
  EarlyStopping defaults;
  EXPECT_EQ(defaults.patience, 50);
  EXPECT_FALSE(defaults.best_score.has_value());
  defaults.step(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(*defaults.best_score));
  EXPECT_EQ(defaults.counter, 0);
}

TEST(PlateauScheduler, CutsAfterMoreThanPatienceWorseSteps) {
  state::PlateauScheduler s(0.5, 2);
  double lr = 0.1;
  lr = s.step(1.0, lr);  // first loss is the best
  EXPECT_EQ(lr, 0.1);
  lr = s.step(1.0, lr);
  lr = s.step(0.99995, lr);  // within the relative threshold: no better
  EXPECT_EQ(lr, 0.1);
  EXPECT_EQ(s.num_bad_epochs(), 2);
  lr = s.step(2.0, lr);  // third bad step exceeds patience 2
  EXPECT_DOUBLE_EQ(lr, 0.05);
  EXPECT_EQ(s.num_bad_epochs(), 0);  // the count restarts
  lr = s.step(0.5, lr);              // better: 0.5 < 1.0 * (1 - 1e-4)
  EXPECT_EQ(s.best(), 0.5);
  lr = s.step(std::numeric_limits<double>::quiet_NaN(), lr);  // nan is worse
  EXPECT_EQ(s.num_bad_epochs(), 1);

  // Patience 0: every worse step cuts; a cut of 1e-8 or less is skipped.
  state::PlateauScheduler eager(0.1, 0);
  double small = 1e-8;
  small = eager.step(1.0, small);
  small = eager.step(1.0, small);
  EXPECT_EQ(small, 1e-8);
  double big = 1.0;
  big = eager.step(1.0, big);
  EXPECT_DOUBLE_EQ(big, 0.1);

  EXPECT_THROW(state::PlateauScheduler(1.0, 2), core::ValueError);
}

TEST(RiskSettings, OptimizerRateFactorAndPatience) {
  struct Case {
    double risk;
    state::OptimizerKind kind;
    double lr, factor;
    std::int64_t patience;
  };
  const auto adam = state::OptimizerKind::Adam;
  const std::vector<Case> cases = {
      {0, adam, 0.1, 0.1, 2},
      {35, adam, (1 - 0.35) * 0.1, 0.35 * 0.9, 3},
      {50, adam, 0.05, 0.45, 5},
      {75, adam, (1 - 0.75) * 0.1, 0.675, 7},
      {90, adam, 0.009999999999999998, 0.81, 9},
      {100, adam, 0.001, 0.9, 10},
      {101, state::OptimizerKind::SGD, 0.001, 101 / 100.0 * 0.9, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.risk);
    const RiskSettings s = settings_for_risk(c.risk);
    EXPECT_EQ(s.optimizer.kind, c.kind);
    EXPECT_EQ(s.optimizer.lr, c.lr);
    EXPECT_EQ(s.factor, c.factor);
    EXPECT_EQ(s.patience, c.patience);
  }
}

TEST(TrainingSettings, PatienceEpochLimitAndDevicePlacement) {
  const auto entropy = [](std::vector<double> p) {
    double h = 0;
    for (double x : p) h += x * (std::log(x) / std::log(2.0));
    return -1.0 * h;
  };
  EXPECT_EQ(early_stopping_patience(1.0, 2), 20);
  EXPECT_EQ(early_stopping_patience(entropy({0.9, 0.1}), 2), 10);
  EXPECT_EQ(early_stopping_patience(entropy({0.7, 0.3}), 2), 17);
  EXPECT_EQ(early_stopping_patience(entropy(std::vector<double>(5, 0.2)), 5), 25);
  EXPECT_THROW(early_stopping_patience(0.0, 1), core::ZeroDivisionError);

  EXPECT_EQ(epoch_limit(50, 2), 69);
  EXPECT_EQ(epoch_limit(50, 3), 164);
  EXPECT_EQ(epoch_limit(50, 4), 277);
  EXPECT_EQ(epoch_limit(50, 10), 1151);

  // R * C + C * U * 66 < 20000000: equality stays on the host.
  EXPECT_FALSE(fits_on_device(1999868, 10, 2));  // 19998680 + 1320 = 20000000
  EXPECT_TRUE(fits_on_device(1999867, 10, 2));
}

TEST(ProgressText, DurationsAndShortForms) {
  EXPECT_EQ(duration_text(93784.4), "Priming completed in 1d 2h 3m 4s");
  EXPECT_EQ(duration_text(59.6), "Priming completed in 0d 0h 0m 60s");
  EXPECT_EQ(short_percent(0.9735), "97.35");
  EXPECT_EQ(short_percent(0.95), "95.0");
  EXPECT_EQ(short_form(100.0 * 3 / 49), "6.12");
  EXPECT_EQ(short_percent(1.0), "100.0");
}

TEST(MeasuredCapacity, FollowsDoubleArithmeticInTheDocumentedOrder) {
  using train_pytorch_sigmoid::measured_capacity;
  EXPECT_EQ(measured_capacity(0.90, 0.95, 1000), 50);
  EXPECT_EQ(measured_capacity(0.6, 0.8, 200), 41);  // 40.00000000000002, not 40
  EXPECT_EQ(measured_capacity(0.9, 0.9, 500), 1);
  EXPECT_EQ(measured_capacity(0.95, 0.9, 500), 1);
}

}  // namespace
}  // namespace orvellan::tools::nn_train
