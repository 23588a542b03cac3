// The measured variants: the extra-trees forest, the MLP, the forest and
// network capacities and the risk-weighted projection.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <sstream>

#include "core/errors.hpp"
#include "core/random.hpp"
#include "log/logging.hpp"
#include "tools/capacity_measure.hpp"
#include "tools/extra_trees.hpp"
#include "tools/mlp.hpp"

namespace orvellan::tools {
namespace {

// Built once on first call and shared by every test in this file: the INFO sink writes bare
// messages into one string stream. Tests that read it first clear it with str("") so earlier
// tests' lines do not count.
std::shared_ptr<std::ostringstream> log_text() {
  static std::shared_ptr<std::ostringstream> text = [] {
    auto s = std::make_shared<std::ostringstream>();
    log::configure({"INFO", log::Sink::to_stream(s), "%(message)s", ""});
    return s;
  }();
  return text;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search restarts one character past each hit, so overlapping occurrences are each counted.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Rows of `feats` uniform attributes; the label is 1 when attribute 0 is
// above 0.5 (so only attribute 0 carries information), or a noisy label.
Table labelled(std::size_t rows, std::size_t feats, std::uint32_t seed, double noise = 0.0,
               int classes = 2) {
  // The table depends only on the arguments. With noise 0.0 the label is never replaced, because
  // random_sample() is below 1 but never below 0. With classes 3, an attribute 0 of 0.7 gives
  // floor(2.1) = 2.
  core::LegacyRandomState rng(seed);
  Table t(rows, feats + 1);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < feats; ++c) t(r, c) = rng.random_sample();
    double label = std::floor(t(r, 0) * classes);
    // The comparison draw is taken for every row, but randint is drawn only when it fires.
    // Changing noise therefore shifts all later attribute values.
    if (rng.random_sample() < noise) label = static_cast<double>(rng.randint(0, classes));
    t(r, feats) = label;
  }
  return t;
}

// Copies every column but the last, which holds the label, into a new table of the same rows.
Table attributes(const Table& t) {
  Table x(t.rows(), t.cols() - 1);
  for (std::size_t r = 0; r < t.rows(); ++r)
    for (std::size_t c = 0; c + 1 < t.cols(); ++c) x(r, c) = t(r, c);
  return x;
}

// Reads the label of each row, in row order, so positions match attributes(t).
std::vector<double> labels(const Table& t) {
  std::vector<double> y;
  for (std::size_t r = 0; r < t.rows(); ++r) y.push_back(t.label(r));
  return y;
}

// Counts exact equality of each predicted label with y. predicted must have at least y.size()
// entries, and an empty y gives 0/0, which is NaN.
double share_right(const std::vector<double>& predicted, const std::vector<double>& y) {
  double right = 0;
  for (std::size_t i = 0; i < y.size(); ++i) right += predicted[i] == y[i] ? 1 : 0;
  return right / static_cast<double>(y.size());
}

TEST(ExtraTrees, FitsItsTrainingRowsAndFindsTheInformativeColumn) {
  // The training labels carry 10% noise while the fresh rows are clean. Full accuracy on the
  // training rows therefore shows memorisation, not a correct rule.
  const Table t = labelled(600, 5, 1, 0.1);
  const Table fresh = labelled(400, 5, 2);
  const Table train_x = attributes(t), fresh_x = attributes(fresh);
  // fit_predict returns one prediction vector for each table listed here, in this order.
  const Table* const to_classify[] = {&train_x, &fresh_x};
  ExtraTreesClassifier forest;
  const auto predicted = forest.fit_predict(train_x, labels(t), to_classify);
  ASSERT_EQ(predicted.size(), 2U);
  EXPECT_EQ(share_right(predicted[0], labels(t)), 1.0);  // fully grown, distinct rows
  const auto& imp = forest.feature_importances();
  ASSERT_EQ(imp.size(), 5U);
  // The importances are normalised to sum to one within 1e-12.
  EXPECT_NEAR(std::accumulate(imp.begin(), imp.end(), 0.0), 1.0, 1e-12);
  // Only attribute 0 decides the clean label, so it must outrank each of the four noise
  // attributes.
  for (std::size_t f = 1; f < 5; ++f) EXPECT_GT(imp[0], imp[f]);
  EXPECT_GT(share_right(predicted[1], labels(fresh)), 0.85);
}

TEST(ExtraTrees, SameForestWhateverTheThreadCount) {
  // 13 trees: batches of 1, 4 and 7 trees end at different places.
  const Table t = labelled(500, 6, 3, 0.3, 3);
  const Table x = attributes(t), probe = attributes(labelled(300, 6, 4));
  const Table copy = x;  // rides along as rows to classify; x's leaves come from growing
  const Table* const to_classify[] = {&probe, &x, &copy};
  struct Run {
    std::size_t nodes;
    std::vector<double> importances, predicted;
    // Defaulted equality compares node count, importances and probe predictions together, so any
    // of them differing fails the comparison.
    bool operator==(const Run&) const = default;
  };
  auto run = [&](unsigned threads, std::uint32_t seed) {
    ExtraTreesOptions o;
    o.n_estimators = 13;
    o.threads = threads;
    o.random_state = seed;
    ExtraTreesClassifier forest(o);
    const auto predicted = forest.fit_predict(x, labels(t), to_classify);
    // x and its copy hold the same values, so their predictions must agree even though x was also
    // the training input.
    EXPECT_EQ(predicted[1], predicted[2]);
    return Run{forest.node_count(), forest.feature_importances(), predicted[0]};
  };
  const Run one = run(1, 0);
  EXPECT_EQ(one, run(4, 0));
  EXPECT_EQ(one, run(7, 0));
  // Repeating the single-thread run checks that a forest gives the same result when rebuilt, not
  // just across thread counts.
  EXPECT_EQ(one, run(1, 0));
  // A different random_state must change the forest, so the equalities above are not trivially
  // true.
  EXPECT_NE(one.importances, run(1, 5).importances);
}

TEST(ExtraTrees, InputChecks) {
  ExtraTreesClassifier forest;
  Table x(3, 1);
  x(0, 0) = 1;
  x(1, 0) = std::nan("");
  x(2, 0) = 2;
  const std::vector<double> y = {0, 1, 0};
  // A NaN attribute in the training table is rejected before anything is classified, even with no
  // tables to classify.
  EXPECT_THROW(forest.fit_predict(x, y, {}), core::ValueError);
  x(1, 0) = 1e300;  // beyond float32
  EXPECT_THROW(forest.fit_predict(x, y, {}), core::ValueError);
  x(1, 0) = 3;
  const Table no_rows(0, 1), two_columns(2, 2);
  const Table* const empty[] = {&no_rows};
  const Table* const wide[] = {&two_columns};
  // A table to classify with zero rows is rejected, as is one whose column count differs from the
  // single training column.
  EXPECT_THROW(forest.fit_predict(x, y, empty), core::ValueError);
  EXPECT_THROW(forest.fit_predict(x, y, wide), core::ValueError);
  // Constant attributes: no tree can split, importances stay zero.
  Table flat(4, 2, 1.0);
  const Table* const same[] = {&flat};
  ExtraTreesClassifier constant;
  // Labels 0 and 1 are tied in the single leaf, and every prediction is 0.
  EXPECT_EQ(constant.fit_predict(flat, std::vector<double>{0, 1, 0, 1}, same)[0],
            (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(constant.feature_importances(), (std::vector<double>{0.0, 0.0}));
  // The test pins the forest's total node count at 100 for a forest that cannot split.
  EXPECT_EQ(constant.node_count(), 100U);
}

TEST(Mlp, LearnsSeparableClassesRepeatably) {
  const Table t = labelled(400, 3, 6);
  MLPOptions o;
  o.hidden_units = 4;
  o.batch_size = 32;
  MLPClassifier a(o), b(o);
  // Two classifiers with the same options fit the same data. Equal loss curves and predictions
  // show the training has no hidden randomness beyond the options.
  a.fit(attributes(t), labels(t));
  b.fit(attributes(t), labels(t));
  EXPECT_GT(a.score(attributes(t), labels(t)), 0.95);
  EXPECT_EQ(a.loss_curve(), b.loss_curve());
  EXPECT_EQ(a.predict(attributes(t)), b.predict(attributes(t)));
  // The epoch count stays within 200.
  EXPECT_LE(a.n_iter(), 200);
  // The loss falls over the epochs.
  EXPECT_LT(a.loss_curve().back(), a.loss_curve().front());
}

TEST(Mlp, ThreeClassesUseAllOutputs) {
  const Table t = labelled(600, 2, 7, 0.0, 3);
  MLPOptions o;
  o.hidden_units = 6;
  o.batch_size = 32;
  MLPClassifier net(o);
  net.fit(attributes(t), labels(t));
  EXPECT_GT(net.score(attributes(t), labels(t)), 0.85);
  // classes() lists the distinct labels in ascending order.
  EXPECT_EQ(net.classes(), (std::vector<double>{0, 1, 2}));
  Table bad = attributes(t);
  bad(0, 0) = INFINITY;
  // An infinite attribute is rejected by fit, just as NaN is by the forest.
  EXPECT_THROW(net.fit(bad, labels(t)), core::ValueError);
  MLPOptions none = o;
  none.hidden_units = 0;
  // A zero hidden_units option ends in ValueError by the time fit returns.
  EXPECT_THROW(MLPClassifier(none).fit(attributes(t), labels(t)), core::ValueError);
}

TEST(ForestCapacity, RunRecordAndFormula) {
  const Table t = labelled(400, 4, 8, 0.2);
  core::LegacyRandomState rng(0);
  // The measurement draws its split from rng, so seeding it at 0 makes the record repeatable.
  const ForestMeasurement m = measure_for_RF(t, &rng);
  const core::Value record = m.record.to_value();
  std::vector<std::string> keys;
  // Keys are gathered in the dict's own order, so the check also fixes the order in which the
  // record is written.
  for (const auto& [k, v] : record.as_dict()) keys.push_back(k.as_str());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"true_generalization", "train_n_correct", "val_n_correct",
                                      "train_accuracy", "val_accuracy", "features_importance"}));
  EXPECT_EQ(m.record.train_accuracy, 1.0);
  EXPECT_LT(m.record.val_accuracy, 1.0);
  // For example, train_n_correct 200 and val_accuracy 0.75 give ceil(200 × 0.25) = 50. true_MEC is
  // then 50 (never below 1), and true_generalization is 200 / 50 = 4.
  const double expected = std::ceil(static_cast<double>(m.record.train_n_correct) *
                                    (1.0 - m.record.val_accuracy / 1.0));
  ASSERT_TRUE(m.true_MEC.is_int());
  EXPECT_EQ(static_cast<double>(m.true_MEC.as_int()), std::max(expected, 1.0));
  EXPECT_DOUBLE_EQ(m.record.true_generalization, static_cast<double>(m.record.train_n_correct) /
                                                     static_cast<double>(m.true_MEC.as_int()));
  EXPECT_EQ(m.record.features_importance->size(), 4U);
  // A fixed function of the table and the generator state, whatever the threads.
  core::LegacyRandomState again(0);
  // A fresh generator in the same state, with 1 as the third argument, must give an identical
  // record and true_MEC.
  const ForestMeasurement same = measure_for_RF(t, &again, 1);
  EXPECT_EQ(same.record, m.record);
  EXPECT_EQ(same.true_MEC, m.true_MEC);
}

TEST(ForestCapacity, HeldOutAsGoodAsTrainingGivesTheRealOne) {
  // Two clusters far apart: both accuracies are 1.0.
  Table t(200, 2);
  for (std::size_t r = 0; r < 200; ++r) {
    // Rows 0–99 sit at 0–99 with label 0, and rows 100–199 sit at 10000–10099 with label 1.
    t(r, 0) = static_cast<double>(r % 100) + (r < 100 ? 0.0 : 10000.0);
    t(r, 1) = r < 100 ? 0.0 : 1.0;
  }
  const ForestMeasurement m = measure_for_RF(t);
  EXPECT_EQ(m.record.train_accuracy, 1.0);
  EXPECT_EQ(m.record.val_accuracy, 1.0);
  // The formula would give ceil(n × 0) = 0 here. Instead true_MEC is the float 1.0, so
  // true_generalization equals train_n_correct.
  EXPECT_TRUE(m.true_MEC.is_float());
  EXPECT_EQ(m.true_MEC.as_double(), 1.0);
  EXPECT_EQ(m.record.true_generalization, static_cast<double>(m.record.train_n_correct));
}

TEST(ForestCapacity, RescalesWhenTheFitFailsAndLogsSmallParts) {
  log_text()->str("");
  // Values beyond float32: the first fit fails, the rescaled one succeeds.
  Table t(12, 2);
  for (std::size_t r = 0; r < 12; ++r) {
    // Magnitudes from 1e300 upward, alternating in sign, with labels alternating 0 and 1. This
    // gives two classes of six rows, which the split divides into six training and six validation
    // rows.
    t(r, 0) = (r % 2 == 0 ? 1e300 : -1e300) * static_cast<double>(r + 1);
    t(r, 1) = static_cast<double>(r % 2);
  }
  const ForestMeasurement m = measure_for_RF(t);
  EXPECT_EQ(m.record.train_accuracy, 1.0);
  const std::string text = log_text()->str();
  EXPECT_NE(text.find("Size of trainset used to measure RF:(6, 2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Size of valset used to measure RF:(6, 2)"), std::string::npos) << text;
  // When the rescaled retry succeeds, no diagnostic line about NaN indices is written.
  EXPECT_EQ(text.find("Indices with NaN"), std::string::npos);

  // An infinite value: both diagnostic lines, then the retry's error.
  log_text()->str("");
  Table inf = t;
  for (std::size_t r = 0; r < 12; ++r) inf(r, 0) = INFINITY;
  EXPECT_THROW(measure_for_RF(inf), core::ValueError);
  // The logged masks, one entry per column, mark no NaN in either column, while the second mask
  // marks only column 0.
  EXPECT_NE(log_text()->str().find("Indices with NaN[[False False]"), std::string::npos)
      << log_text()->str();
  EXPECT_NE(log_text()->str().find("Indices with indices[[ True False]"), std::string::npos);

  // Every class a single row: no validation rows, the measurement fails.
  EXPECT_THROW(measure_for_RF(Table::from_rows({{1, 0}, {2, 1}})), core::ValueError);
}

TEST(NetworkCapacity, OneAttemptAndThreeResults) {
  log_text()->str("");
  const Table t = labelled(300, 3, 9, 0.1);
  core::LegacyRandomState rng(0);
  const NetworkMeasurement m = measure_SK_MLP(t, 3, &rng);
  // Exactly one attempt line appears, so the fit succeeded on its first try.
  EXPECT_EQ(count_of(log_text()->str(), "Fitting SKLearn MLP (Attempt "), 1U);
  EXPECT_NE(log_text()->str().find("Fitting SKLearn MLP (Attempt 1)"), std::string::npos);
  EXPECT_GT(m.record.train_accuracy, 0.8);
  EXPECT_FALSE(m.record.features_importance.has_value());
  // The network record has five entries against the forest record's six, matching the absent
  // features_importance.
  EXPECT_EQ(m.record.to_value().as_dict().size(), 5U);
  EXPECT_EQ(m.true_generalization, m.record.true_generalization);
  EXPECT_DOUBLE_EQ(m.true_generalization,
                   static_cast<double>(m.record.train_n_correct) / m.true_MEC.as_double());
  core::LegacyRandomState again(0);
  // Re-seeding a fresh generator at 0 reproduces the network record exactly.
  EXPECT_EQ(measure_SK_MLP(t, 3, &again).record, m.record);
}

TEST(RiskWeightedProjection, OneAttributeKeepsItsOwnFigures) {
  const Table t = labelled(300, 1, 10, 0.2);
  const CapacityMeasurement own = multiclasscapreq_np_fast(t, 2);
  // The plain measurement's risk must be below 100 before the projected figures are compared with
  // it.
  ASSERT_LT(own.risk_clustering, 100.0);
  const RwdtResult rw = RWDT_measure(t, 2);
  // With a single attribute, each projected figure must equal the one the plain measurement
  // reports.
  EXPECT_EQ(rw.changes, own.changes);
  EXPECT_EQ(rw.risk, own.risk_clustering);
  EXPECT_EQ(rw.generalization, own.G_clustering);
  EXPECT_EQ(rw.accuracy, own.accuracy);
}

TEST(RiskWeightedProjection, ZeroWeightsMakeOneGroup) {
  // Constant attributes: each one alone is a single group, and so is the
  // projected table, whatever the weights.
  Table t(40, 3, 2.0);
  // Labels alternate 0 and 1, so 20 rows fall in each class. With every energy equal, the single
  // group guesses one class and gets exactly half right.
  for (std::size_t r = 0; r < 40; ++r) t(r, 2) = static_cast<double>(r % 2);
  const RwdtResult rw = RWDT_measure(t, 2);
  EXPECT_EQ(rw.changes, 0);
  EXPECT_EQ(rw.accuracy, 0.5);
}

TEST(FullMeasurement, EveryFlagFillsItsSlots) {
  const Table t = labelled(300, 4, 11, 0.15);
  MeasureOptions all;
  // All three optional measurements are switched on, so the forest, network and projection slots
  // each get a value.
  all.measure_RF = all.post_training_NN = all.RWDT = true;
  const CapacityMeasurement m = multiclasscapreq_np_fast(t, 2, all);
  EXPECT_GE(m.RF_MEC, 1);
  EXPECT_TRUE(m.RF_gen.is_float());
  EXPECT_TRUE(m.sk_run_dict.has_value());
  EXPECT_TRUE(m.sk_run_dict_nn.has_value());
  EXPECT_TRUE(m.post_training_G_best_NN.is_float());
  EXPECT_TRUE(m.RWDT_Risk.is_float());
  EXPECT_TRUE(m.RWDT_Gen.is_float());
  EXPECT_TRUE(m.RWDT_acc.is_float());
  // RF_risk is stored already rounded to two decimals, so rounding it again changes nothing.
  EXPECT_EQ(m.RF_risk, std::round(m.RF_risk * 100.0) / 100.0);
  // The same call again gives the same record: every draw starts from seed 0.
  core::global_random_state().random_sample(5);
  EXPECT_EQ(multiclasscapreq_np_fast(t, 2, all), m);
  // Remapped labels reach the measured variants as 0 and 1.
  Table shifted = t;
  // Column 4 is the label column: 0 and 1 become 3 and 4, which the measurement maps back to 0 and
  // 1.
  for (std::size_t r = 0; r < shifted.rows(); ++r) shifted(r, 4) += 3.0;
  EXPECT_EQ(multiclasscapreq_np_fast(shifted, 2, all), m);
}

TEST(FullMeasurement, ForestsLeaveTheGeneratorWhereTheirDrawsInTurnDo) {
  // The random table is drawn late, from a copy of the generator; without
  // the projection's reseeding the caller's generator must still end where
  // the draws taken one after the other leave it.
  const Table t = labelled(300, 4, 12, 0.15);
  core::LegacyRandomState measured(7);
  MeasureOptions forests;
  forests.measure_RF = true;
  forests.rng = &measured;
  multiclasscapreq_np_fast(t, 2, forests);

  core::LegacyRandomState expected(0);  // the measurement seeds before it draws
  // This reproduces, on its own generator, the draws the measurement takes for one table: a row
  // permutation, then a stratified split with j = 5 of the shuffled rows.
  auto shuffle_and_split = [&](const Table& table) {
    std::vector<std::size_t> order;
    for (std::int64_t r : expected.permutation(static_cast<std::int64_t>(table.rows())))
      order.push_back(static_cast<std::size_t>(r));
    safe_class_split(table.take_rows(order), 5, &expected);
  };
  shuffle_and_split(t);
  const std::vector<double> y = labels(t);
  const double ones = std::accumulate(y.begin(), y.end(), 0.0);
  // Class shares in label order. For example, 140 ones give {160/300, 140/300}.
  const std::vector<double> shares = {(300.0 - ones) / 300.0, ones / 300.0};
  shuffle_and_split(generate_random_data_of_same_classbalance(t, shares, &expected));
  // If the measurement consumed more or fewer draws than this sequence, the next three samples
  // would differ.
  for (int draw = 0; draw < 3; ++draw)
    EXPECT_EQ(measured.random_sample(), expected.random_sample());
}

}  // namespace
}  // namespace orvellan::tools
