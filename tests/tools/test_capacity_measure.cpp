// The capacity measurement: worked examples, record invariants, the record's
// stored form, the stratified split and a numpy oracle of the basic record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/python_oracle.hpp"
#include "core/random.hpp"
#include "log/logging.hpp"
#include "state/qdvstate.hpp"
#include "tools/capacity_measure.hpp"

namespace orvellan::tools {
namespace {

// Every test of this file sees the INFO records of the measurement.
std::shared_ptr<std::ostringstream> log_text() {
  // Set up on first use for the whole file. The format keeps the level name, so captured lines
  // begin with "INFO ".
  static std::shared_ptr<std::ostringstream> text = [] {
    auto s = std::make_shared<std::ostringstream>();
    log::configure({"INFO", log::Sink::to_stream(s), "%(levelname)s %(message)s", ""});
    return s;
  }();
  return text;
}

// Clears the shared stream on construction. text() reads the same stream, so a later str("") by
// any caller also empties what this capture reports.
struct LogCapture {
  LogCapture() { log_text()->str(""); }
  std::string text() const { return log_text()->str(); }
};

Table table(std::initializer_list<std::vector<double>> rows) { return Table::from_rows(rows); }

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Overlapping hits are counted, because each search resumes one character past the last match.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A random table: `rows` rows of `feats` attributes drawn from [0, levels)
// (whole numbers, so energies collide) and labels 0..classes-1.
Table random_table(std::size_t rows, std::size_t feats, int classes, int levels,
                   std::uint32_t seed) {
  // Fully determined by seed. Attributes are whole numbers in [0, levels), so rows often share an
  // energy and collide.
  core::LegacyRandomState rng(seed);
  Table t(rows, feats + 1);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < feats; ++c) t(r, c) = static_cast<double>(rng.randint(0, levels));
    t(r, feats) = static_cast<double>(rng.randint(0, classes));
  }
  return t;
}

void expect_invariants(const CapacityMeasurement& m) {
  // Every per-class vector must have numclasses entries.
  const auto C = static_cast<std::size_t>(m.numclasses);
  EXPECT_EQ(m.classbalance.size(), C);
  EXPECT_EQ(m.num_of_each_class.size(), C);
  EXPECT_EQ(m.TPR_per_class.size(), C);
  EXPECT_EQ(m.num_corrects_per_class.size(), C);
  EXPECT_EQ(m.param_count_per_class.size(), C);
  // Collisions are ordered 0 ≤ non-majority ≤ all collisions ≤ row count.
  EXPECT_LE(0.0, m.non_majority_collisions);
  EXPECT_LE(m.non_majority_collisions, m.collisions);
  EXPECT_LE(m.collisions, static_cast<double>(m.numpoints));
  // For example, 10 points with 3 non-majority collisions give ncorrect 7 and accuracy 0.7.
  EXPECT_EQ(m.ncorrect, static_cast<double>(m.numpoints) - m.non_majority_collisions);
  EXPECT_EQ(m.accuracy, m.ncorrect / static_cast<double>(m.numpoints));
  double decision_points = 0.0;
  for (double v : m.param_count_per_class) decision_points += v;
  // Each decision point is credited to exactly one class, so the per-class counts add up to
  // changes.
  EXPECT_EQ(decision_points, static_cast<double>(m.changes));
  EXPECT_GE(m.capacity, 1);
  EXPECT_GE(m.expcuts, 1);
  EXPECT_LE(m.risk_NN, 100.0);
  const core::Value v = m.to_value();
  // Slot 0 is an int, slot 14 is false, slot 18 is none, and slots 26, 33 and 34 hold -1 for the
  // optional measurements that a call without flags leaves unset.
  EXPECT_EQ(v.items()[0].kind(), core::Value::Kind::Int);
  EXPECT_EQ(v.items()[14], core::Value(false));
  EXPECT_TRUE(v.items()[18].is_none());
  for (std::size_t s : {26, 33, 34}) EXPECT_EQ(v.items()[s], core::Value(-1)) << s;
}

TEST(CapacityMeasure, TwoRowsOfTwoClasses) {
  // Summing both attributes gives energies 3 and 6 for different labels, hence one change and no
  // collision. Capacity 3 is F + 1 with two attributes.
  const Table t = table({{1.0, 2.0, 0.0}, {5.0, 1.0, 1.0}});
  const CapacityMeasurement m = multiclasscapreq_np_fast(t, 2);
  EXPECT_EQ(m.numpoints, 2);
  EXPECT_EQ(m.changes, 1);
  EXPECT_EQ(m.non_majority_collisions, 0.0);
  EXPECT_EQ(m.expcuts, 1);
  EXPECT_EQ(m.capacity, 3);         // F + 1
  EXPECT_EQ(m.chancetoguess, 0.0);  // A = 0
  expect_invariants(m);
}

TEST(CapacityMeasure, DecisionPointsGoToTheLowerGroupsMajority) {
  // Energies 30, 20, 10 with majorities 0, 1, 0 from the top down.
  const CapacityMeasurement a =
      multiclasscapreq_np_fast(table({{30, 0}, {30, 0}, {20, 1}, {20, 1}, {10, 0}, {10, 0}}), 2);
  EXPECT_EQ(a.changes, 2);
  EXPECT_EQ(a.param_count_per_class, (std::vector<double>{1.0, 1.0}));
  // Majorities 1, 0, 0 from the top down.
  const CapacityMeasurement b =
      multiclasscapreq_np_fast(table({{10, 0}, {30, 1}, {20, 0}, {30, 1}, {20, 0}, {10, 0}}), 2);
  EXPECT_EQ(b.changes, 1);
  EXPECT_EQ(b.param_count_per_class, (std::vector<double>{1.0, 0.0}));
}

TEST(CapacityMeasure, OneGroupWhenNoColumnIsSummed) {
  const Table t = table({{1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 1}});
  MeasureOptions o;
  // An empty column list gives every row the same energy, so all five rows form one group with
  // class counts {1, 3, 1}.
  o.collist = std::vector<std::int64_t>{};
  const CapacityMeasurement m = multiclasscapreq_np_fast(t, 3, o);
  EXPECT_EQ(m.changes, 0);
  EXPECT_EQ(m.param_count_per_class, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(m.collisions, 5.0);
  // Class 1 holds the majority with 3 rows, leaving 2 non-majority rows. bestguess is a
  // percentage: 3 of 5 gives 60, so accuracy is 0.6.
  EXPECT_EQ(m.non_majority_collisions, 2.0);
  EXPECT_DOUBLE_EQ(m.accuracy, m.bestguess / 100.0);
  EXPECT_EQ(m.num_corrects_per_class, (std::vector<double>{0.0, 3.0, 0.0}));
  EXPECT_EQ(m.numfeats, 1);  // F counts every attribute column
}

TEST(CapacityMeasure, SeparableClasses) {
  // The energies are 2, 3, 4 for class 0 and 9, 18, 14 for class 1. All are distinct and split by
  // class at a single point.
  const Table t = table({{1, 1, 0}, {2, 1, 0}, {2, 2, 0}, {8, 1, 1}, {9, 9, 1}, {7, 7, 1}});
  const CapacityMeasurement m = multiclasscapreq_np_fast(t, 2);
  EXPECT_EQ(m.changes, 1);
  EXPECT_EQ(m.non_majority_collisions, 0.0);
  EXPECT_EQ(m.collisions, 0.0);
  EXPECT_EQ(m.expcuts, 1);
  EXPECT_EQ(m.capacity, 3);
  EXPECT_EQ(m.accuracy, 1.0);
  EXPECT_EQ(m.TPR_per_class, (std::vector<double>{1.0, 1.0}));
  expect_invariants(m);
}

TEST(CapacityMeasure, TieInAGroupGoesToTheSmallerClass) {
  // One group of energy 5 with one row of each class, above a pure group of 1s.
  const Table t = table({{5, 1}, {5, 0}, {1, 1}, {1, 1}});
  const CapacityMeasurement m = multiclasscapreq_np_fast(t, 2);
  // Top group majority 0 (tie), bottom group majority 1: one change credited to 1.
  EXPECT_EQ(m.changes, 1);
  EXPECT_EQ(m.param_count_per_class, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(m.num_corrects_per_class, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(m.non_majority_collisions, 1.0);
  // Only the mixed group of energy 5 counts its two rows as collisions. The pure group of two 1s
  // shares an energy without colliding.
  EXPECT_EQ(m.collisions, 2.0);
}

TEST(CapacityMeasure, LabelsAreRemappedOnlyWhenNeeded) {
  LogCapture log;
  // Labels already 0..C-1 are used as they are, and nothing about remapping is logged.
  Table plain = table({{1, 0.0}, {2, 1.0}, {3, 1.0}});
  multiclasscapreq_np_fast(plain, 2);
  EXPECT_EQ(count_of(log.text(), "Remapping labels"), 0U);

  Table shifted = table({{1, 1.0}, {2, 2.0}, {3, 2.0}});
  const Table before = shifted;
  const CapacityMeasurement m = multiclasscapreq_np_fast(shifted, 2);
  EXPECT_EQ(count_of(log.text(), "Remapping labels inside multiclasscapreq_np_fast."), 1U);
  // Labels 1 and 2 are remapped on a copy, so the caller's table compares equal afterwards.
  EXPECT_EQ(shifted, before);  // the plain call leaves the caller's table alone
  EXPECT_EQ(m.num_of_each_class, (std::vector<std::int64_t>{1, 2}));

  // The in-place variant rewrites labels 1 and 2 as 0 and 1 in the caller's table, yet yields the
  // same record.
  const CapacityMeasurement again = multiclasscapreq_np_fast_inplace(shifted, 2);
  EXPECT_EQ(shifted(0, 1), 0.0);
  EXPECT_EQ(shifted(1, 1), 1.0);
  EXPECT_EQ(again, m);
}

// Rows measured in place read as the copy of those rows: labels that are
// positions, labels a subset leaves gapped (renumbered and logged as for the
// copy), labels that are not small whole numbers (measured on a copy), and
// rows repeated or out of order.
TEST(CapacityMeasure, RowsInPlaceMeasureAsTheirCopy) {
  const Table gapped = table({{1, 0.0}, {2, 2.0}, {3, 1.0}, {4, 2.0}, {5, 0.0}, {9, 2.0}});
  const Table halves = table({{1, 0.5}, {2, 2.5}, {3, 2.5}, {4, 0.5}, {6, 7.25}});
  struct Case {
    const Table* table;
    std::vector<std::size_t> rows;
  };
  const Table whole = random_table(500, 6, 3, 4, 9);
  const std::vector<Case> cases = {
      {&gapped, {0, 1, 3, 4, 5}},  // labels 0 and 2
      {&gapped, {5, 0, 2, 2}},
      {&halves, {4, 1, 0, 2}},
      {&whole, {}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    std::vector<std::size_t> rows = cases[k].rows;
    // An empty row list stands for every third row of whole: rows 0, 3, …, 498, or 167 rows in
    // all.
    if (rows.empty())
      for (std::size_t r = 0; r < whole.rows(); r += 3) rows.push_back(r);
    const Table copy = cases[k].table->take_rows(rows);
    std::vector<double> labels;
    for (std::size_t r = 0; r < copy.rows(); ++r) labels.push_back(copy.label(r));
    std::sort(labels.begin(), labels.end());
    // The class count is the number of distinct labels in the selected rows, after sorting.
    const auto classes = std::unique(labels.begin(), labels.end()) - labels.begin();
    LogCapture log;
    const CapacityMeasurement expected = multiclasscapreq_np_fast(copy, classes);
    const std::string expected_log = log.text();
    // The stream is cleared between the two calls so each log is compared on its own.
    log_text()->str("");
    MeasureOptions options;
    options.rows = rows;
    EXPECT_EQ(multiclasscapreq_np_fast(*cases[k].table, classes, options), expected) << k;
    EXPECT_EQ(log.text(), expected_log) << k;
    Table cleaned = copy;
    // Labels count as clean exactly when cleaning a copy of the selected rows leaves it unchanged.
    EXPECT_EQ(labels_are_clean(*cases[k].table, std::span<const std::size_t>(rows)),
              clean_labels(cleaned) == copy)
        << k;
  }
  MeasureOptions variants;
  const std::vector<std::size_t> some = {0, 1, 2};
  variants.rows = some;
  variants.measure_RF = true;
  // Selecting rows is rejected when a learner-based measurement is also requested.
  EXPECT_THROW(multiclasscapreq_np_fast(gapped, 2, variants), core::ValueError);
  const std::vector<std::size_t> outside = {0, 6};
  MeasureOptions beyond;
  beyond.rows = outside;
  // Row 6 lies beyond the six rows 0–5, which is an index error rather than a value error.
  EXPECT_THROW(multiclasscapreq_np_fast(gapped, 2, beyond), core::IndexError);
  // A NaN label makes the table's labels not clean.
  EXPECT_FALSE(labels_are_clean(table({{1, 0.0}, {2, std::nan("")}})));
}

TEST(CapacityMeasure, ProgressGoesToTheDiagnosticLog) {
  LogCapture log;
  multiclasscapreq_np_fast(random_table(50, 3, 2, 4, 1), 2);
  const std::string text = log.text();
  // The naive capacity step is logged before collision counting.
  EXPECT_LT(text.find("INFO Getting naive capacity."), text.find("INFO Counting collisions."));
}

TEST(CapacityMeasure, FailuresAreClearErrors) {
  // A single class: the logarithm's domain error.
  try {
    multiclasscapreq_np_fast(table({{1, 0}, {2, 0}}), 1);
    FAIL() << "no error";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "math domain error");
  }
  // A class count that does not match the labels.
  EXPECT_THROW(multiclasscapreq_np_fast(table({{1, 0}, {2, 1}}), 3), core::ValueError);
  EXPECT_THROW(multiclasscapreq_np_fast(table({{1, 0}, {2, 1}, {3, 2}}), 2), core::ValueError);
  // Energies that are not finite, and an empty table.
  const double nan = std::nan("");
  // A NaN or infinite attribute makes the energy non-finite, which is rejected, and so is a table
  // without rows.
  EXPECT_THROW(multiclasscapreq_np_fast(table({{nan, 0}, {2, 1}}), 2), core::ValueError);
  EXPECT_THROW(multiclasscapreq_np_fast(table({{INFINITY, 0}, {2, 1}}), 2), core::ValueError);
  EXPECT_THROW(multiclasscapreq_np_fast(Table(0, 3), 2), core::ValueError);
  // A column outside the table.
  MeasureOptions o;
  o.collist = std::vector<std::int64_t>{5};
  // Column 5 does not exist in a table with one attribute column.
  EXPECT_THROW(multiclasscapreq_np_fast(table({{1, 0}, {2, 1}}), 2, o), core::IndexError);
}

TEST(CapacityMeasure, RowOrderDoesNotMatter) {
  Table t = random_table(400, 4, 3, 3, 7);
  const CapacityMeasurement reference = multiclasscapreq_np_fast(t, 3);
  core::LegacyRandomState rng(99);
  for (int round = 0; round < 3; ++round) {
    // shuffle_rows permutes whole rows of the row-major buffer in place. The record must stay
    // identical after each of three shuffles.
    rng.shuffle_rows(t.data().data(), t.rows(), t.cols());
    EXPECT_EQ(multiclasscapreq_np_fast(t, 3), reference) << round;
  }
  expect_invariants(reference);
}

TEST(CapacityMeasure, ReentrantWithAGeneratorPerThread) {
  std::vector<Table> tables;
  std::vector<CapacityMeasurement> serial;
  for (std::uint32_t i = 0; i < 6; ++i) {
    // Tables of 3000 to 5500 rows with 2, 3, 4, 2, 3, 4 classes. The serial reference uses the
    // default generator.
    tables.push_back(random_table(3000 + 500 * i, 5, 2 + static_cast<int>(i % 3), 4, 20 + i));
    serial.push_back(multiclasscapreq_np_fast(tables.back(), 2 + (i % 3)));
  }
  std::vector<CapacityMeasurement> parallel(tables.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < tables.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread owns its generator, with a seed different from the serial run's. Five repeated
      // rounds must still match, so the basic record never depends on generator state or on other
      // threads.
      core::LegacyRandomState rng(7);
      MeasureOptions o;
      o.rng = &rng;
      for (int round = 0; round < 5; ++round)
        parallel[i] =
            multiclasscapreq_np_fast(tables[i], static_cast<std::int64_t>(2 + (i % 3)), o);
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(parallel[i], serial[i]) << i;
}

TEST(CapacityMeasure, OptionalSlotsWithoutFlags) {
  const core::Value v = multiclasscapreq_np_fast(random_table(60, 2, 2, 5, 3), 2).to_value();
  // A call without flags still produces all 38 slots. The optional ones are the int -1, and slot
  // 25 is the float 100.0.
  ASSERT_EQ(v.items().size(), 38U);
  for (std::size_t s : {23, 24, 26, 27, 28, 29, 30, 31, 33, 34, 35, 36, 37}) {
    EXPECT_EQ(v.items()[s].kind(), core::Value::Kind::Int) << s;
    EXPECT_EQ(v.items()[s].as_int(), -1) << s;
  }
  EXPECT_EQ(v.items()[25], core::Value(100.0));
  // The first check compares values, and this one fixes the float kind of slot 25.
  EXPECT_TRUE(v.items()[25].is_float());
}

TEST(CapacityMeasure, CollisionCountOverAMatrix) {
  // Rows are groups and columns are classes. Only the mixed groups 2 and 3 count as collisions,
  // giving 2 + 4 = 6. Their non-majority rows number 1 + 1.
  const std::vector<std::vector<double>> groups = {{2, 0, 0}, {1, 1, 0}, {0, 3, 1}, {0, 0, 2}};
  const std::vector<std::int64_t> counts = {3, 4, 3};
  const CollisionCounts c = count_collisions(groups, counts);
  EXPECT_EQ(c.collisions, 6.0);
  EXPECT_EQ(c.non_majority_collisions, 2.0);
  // A tie goes to the smaller class, so group 2 credits class 0. Class 1 gets 3 correct of its 4
  // rows, a rate of 0.75.
  EXPECT_EQ(c.num_corrects_per_class, (std::vector<double>{3.0, 3.0, 2.0}));
  EXPECT_DOUBLE_EQ(c.TPR_per_class[1], 0.75);
  // A count vector of the wrong length for the matrix's classes is rejected.
  EXPECT_THROW(count_collisions(groups, std::vector<std::int64_t>{3, 4}), core::ValueError);
}

TEST(CapacityRecord, SurvivesTheValueFormAndTheStateFile) {
  MeasureOptions all;
  all.measure_RF = all.post_training_NN = all.RWDT = true;
  const CapacityMeasurement plain = multiclasscapreq_np_fast(random_table(80, 3, 2, 6, 5), 2);
  const CapacityMeasurement full = multiclasscapreq_np_fast(random_table(80, 3, 2, 6, 5), 2, all);
  for (const auto* m : {&plain, &full}) {
    // The record must read back equal both from its value form and after a JSON round trip.
    EXPECT_EQ(CapacityMeasurement::from_value(m->to_value()), *m);
    const core::Value reread = core::json_loads(core::json_dumps(m->to_value()));
    EXPECT_EQ(CapacityMeasurement::from_value(reread), *m);
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("orv-capacity-record-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "model.qdv").string();
  {
    state::QDVModel qdv(path);
    qdv.train_capacity_result = full.to_value();
    qdv.save();
  }
  state::QDVModel loaded(path);
  loaded.load();
  const core::Value& stored = loaded.train_capacity_result;
  ASSERT_EQ(stored.items().size(), 38U);
  // Saving and loading keeps each slot's kind, so a float such as 100.0 does not come back as an
  // int.
  for (std::size_t s = 0; s < 38; ++s)
    EXPECT_EQ(stored.items()[s].kind(), full.slot(s).kind()) << "slot " << s;
  EXPECT_EQ(CapacityMeasurement::from_value(stored), full);
  std::filesystem::remove_all(dir);
}

TEST(CapacityRecord, RejectsAWrongShape) {
  core::Value v = multiclasscapreq_np_fast(random_table(30, 2, 2, 4, 2), 2).to_value();
  core::Value shorter = v;
  // A list one slot short is rejected, as is a float 2.5 placed where slot 3 expects another kind.
  shorter.as_list().pop_back();
  EXPECT_THROW(CapacityMeasurement::from_value(shorter), core::ValueError);
  core::Value wrong = v;
  wrong.as_list()[3] = core::Value(2.5);
  EXPECT_THROW(CapacityMeasurement::from_value(wrong), core::ValueError);
}

TEST(ClassSplit, CasesOfTheFraction) {
  // Classes of 5 and 7 rows with j = 5: 2 and 3 training rows.
  Table t(12, 2);
  for (std::size_t r = 0; r < 12; ++r) {
    t(r, 0) = static_cast<double>(r);
    t(r, 1) = r < 5 ? 0.0 : 1.0;
  }
  auto [train, val] = safe_class_split(t, 5);
  EXPECT_EQ(train.rows(), 5U);
  EXPECT_EQ(val.rows(), 7U);
  // Training rows come class by class in ascending label order, so class 0's two rows come first.
  EXPECT_EQ(train.label(0), 0.0);
  EXPECT_EQ(train.label(1), 0.0);
  EXPECT_EQ(train.label(2), 1.0);
  // Every row lands in exactly one part.
  std::vector<double> seen;
  for (const Table* part : {&train, &val})
    for (std::size_t r = 0; r < part->rows(); ++r) seen.push_back((*part)(r, 0));
  std::sort(seen.begin(), seen.end());
  for (std::size_t r = 0; r < 12; ++r) EXPECT_EQ(seen[r], static_cast<double>(r));

  const struct {
    double j;
    std::size_t train_rows;
  } cases[] = {{10, 12}, {12, 12}, {0, 2}, {-3, 2}, {7.5, 3 + 5}, {1, 2}};
  for (const auto& c : cases) {
    auto [tr, va] = safe_class_split(t, c.j);
    EXPECT_EQ(tr.rows(), c.train_rows) << c.j;
    EXPECT_EQ(va.rows(), 12 - c.train_rows) << c.j;
    // The validation part keeps both columns even when it has no rows.
    EXPECT_EQ(va.cols(), 2U);
  }
}

TEST(ClassSplit, RepeatableAndInAscendingLabelOrder) {
  Table t = table({{1, 5.0}, {2, 2.0}, {3, 5.0}, {4, 2.0}, {5, 5.0}, {6, 9.0}});
  auto first = safe_class_split(t, 5);
  // Global draws in between do not change the split, so the split takes its draws from its own
  // generator rather than the global one.
  core::global_random_state().random_sample(17);  // other draws in between
  auto second = safe_class_split(t, 5);
  EXPECT_EQ(first.first, second.first);
  EXPECT_EQ(first.second, second.second);
  // Labels 2.0, then 5.0, then the single-row class 9.0 (training only).
  ASSERT_EQ(first.first.rows(), 3U);
  EXPECT_EQ(first.first.label(0), 2.0);
  EXPECT_EQ(first.first.label(1), 5.0);
  EXPECT_EQ(first.first.label(2), 9.0);
  // A class of one row goes to training only and never appears among the validation rows.
  for (std::size_t r = 0; r < first.second.rows(); ++r) EXPECT_NE(first.second.label(r), 9.0);
  // The same permutations as numpy's legacy generator draws: seed 0, one
  // permutation per class.
  core::LegacyRandomState rng(0);
  // Class 2.0 holds the rows with attributes 2 and 4. The first of them in training is the one a
  // seed-0 permutation of two puts first.
  const auto p2 = rng.permutation(2);
  EXPECT_EQ(first.first(0, 0), p2[0] == 0 ? 2.0 : 4.0);
}

TEST(RandomData, ShapeAndValues) {
  const Table t = random_table(100, 4, 2, 3, 1);
  const std::vector<double> shares = {0.25, 0.75};
  const Table r = generate_random_data_of_same_classbalance(t, shares);
  // The output keeps the row count and has one column more than the input. Columns 0–4 are uniform
  // in [0, 1), and labels are drawn from the two shares.
  EXPECT_EQ(r.rows(), 100U);
  EXPECT_EQ(r.cols(), 6U);
  for (std::size_t i = 0; i < r.rows(); ++i) {
    for (std::size_t c = 0; c < 5; ++c) {
      EXPECT_GE(r(i, c), 0.0);
      EXPECT_LT(r(i, c), 1.0);
    }
    EXPECT_TRUE(r.label(i) == 0.0 || r.label(i) == 1.0);
  }
  const std::vector<double> bad = {0.5, 0.6};
  // Shares that sum to 1.1 are rejected.
  EXPECT_THROW(generate_random_data_of_same_classbalance(t, bad), core::ValueError);
}

TEST(RandomData, ForestConversion) {
  // Fixed points of the conversion: 3 gives 6.25, 1 gives 1.5 and 0 gives 0.
  EXPECT_DOUBLE_EQ(RF_MEC_given_sk_DT_MEC(3), 6.25);
  EXPECT_DOUBLE_EQ(RF_MEC_given_sk_DT_MEC(1), 1.5);
  EXPECT_EQ(RF_MEC_given_sk_DT_MEC(0), 0.0);
}

TEST(PairwiseSum, FollowsTheBlockedOrder) {
  // 1e16 + 1 + ... loses the ones in a plain left-to-right sum; the blocked
  // order adds them among themselves first (numpy: 1.0000000000000014e+16).
  std::vector<double> v(16, 1.0);
  v[0] = 1e16;
  double plain = 0.0;
  for (double d : v) plain += d;
  EXPECT_EQ(plain, 1e16);
  EXPECT_EQ(pairwise_sum(v.data(), v.size()), 1.0000000000000014e+16);
  // With only three elements, both ones are lost against 1e16, as in the plain sum.
  EXPECT_EQ(pairwise_sum(v.data(), 3), 1e16);
  std::vector<double> many(1000, 0.5);
  // A thousand halves sum exactly to 500.
  EXPECT_EQ(pairwise_sum(many.data(), many.size()), 500.0);
}

// ------------------------------------------------------------ numpy oracle

core::Value rows_value(const Table& t) {
  core::List rows;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    core::List row;
    for (std::size_t c = 0; c < t.cols(); ++c) row.emplace_back(t(r, c));
    rows.emplace_back(std::move(row));
  }
  return core::Value(std::move(rows));
}

void expect_same(const core::Value& ours, const core::Value& theirs, const std::string& where) {
  // Sequences are compared element by element with an indexed path in the message. Kinds must
  // match exactly, so an int against a float fails.
  if (ours.is_sequence()) {
    ASSERT_TRUE(theirs.is_sequence()) << where;
    ASSERT_EQ(ours.items().size(), theirs.items().size()) << where;
    for (std::size_t i = 0; i < ours.items().size(); ++i)
      expect_same(ours.items()[i], theirs.items()[i], where + "[" + std::to_string(i) + "]");
    return;
  }
  ASSERT_EQ(ours.kind(), theirs.kind()) << where;
  if (ours.is_float()) {
    const double a = ours.as_double();
    const double b = theirs.as_double();
    // Floats may differ by 1e-12 relative to the reference, with an absolute floor. For b = 1e6
    // the allowed gap is 1e-6.
    EXPECT_LE(std::fabs(a - b), 1e-12 * std::max(1.0, std::fabs(b)))
        << where << ": " << a << " vs " << b;
  } else {
    EXPECT_EQ(ours, theirs) << where;
  }
}

TEST(CapacityOracle, BasicRecordAgreesWithNumpy) {
  struct Case {
    Table table;
    std::int64_t classes;
    std::optional<std::vector<std::int64_t>> collist;
  };
  std::vector<Case> cases;
  cases.push_back({random_table(300, 4, 2, 3, 11), 2, std::nullopt});
  cases.push_back({random_table(2000, 6, 4, 4, 12), 4, std::nullopt});
  // An explicit column order: only columns 3, 1 and 0 are summed, leaving column 2 out.
  cases.push_back({random_table(500, 5, 3, 2, 13), 3, std::vector<std::int64_t>{3, 1, 0}});
  // A hundred levels over twelve attributes make most energies distinct.
  cases.push_back({random_table(5000, 12, 2, 100, 14), 2, std::nullopt});
  // Reals with one decimal: energies depend on the summation order.
  {
    core::LegacyRandomState rng(15);
    Table t(1500, 11);
    for (std::size_t r = 0; r < t.rows(); ++r) {
      // Values 0.0 to 3.0 in steps of 0.1. Such sums are inexact, so the energy order depends on
      // matching the reference summation.
      for (std::size_t c = 0; c < 10; ++c) t(r, c) = std::round(rng.random_sample() * 30.0) / 10.0;
      t(r, 10) = static_cast<double>(rng.randint(0, 3));
    }
    cases.push_back({t, 3, std::nullopt});
  }
  // Labels 1, 4, 9 are remapped; twelve classes.
  {
    Table t = random_table(800, 3, 3, 5, 16);
    for (std::size_t r = 0; r < t.rows(); ++r)
      t(r, 3) = t(r, 3) == 0 ? 1.0 : (t(r, 3) == 1 ? 4.0 : 9.0);
    cases.push_back({t, 3, std::nullopt});
    cases.push_back({random_table(3000, 3, 12, 6, 17), 12, std::nullopt});
  }
  core::List input;
  for (const auto& c : cases) {
    core::Dict d;
    d.set("rows", rows_value(c.table));
    d.set("numclasses", c.classes);
    if (c.collist) {
      core::List cols;
      for (auto i : *c.collist) cols.emplace_back(i);
      d.set("collist", core::Value(std::move(cols)));
    } else {
      // A missing column list is sent as JSON null so the script uses its default.
      d.set("collist", core::Value());
    }
    input.emplace_back(std::move(d));
  }
  const std::string script =
      "exec(open('" + std::string(ORV_FIXTURES) + "/capacity/oracle_measure.py').read())";
  const testing::PythonRun run =
      testing::run_python(script, core::json_dumps(core::Value(std::move(input))));
  // A nonzero status means the script could not run, and its error output is shown.
  ASSERT_EQ(run.status, 0) << "python3 with numpy is required for this test: " << run.err;
  const core::Value expected = core::json_loads(run.out);
  ASSERT_EQ(expected.items().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MeasureOptions o;
    o.collist = cases[i].collist;
    const CapacityMeasurement m = multiclasscapreq_np_fast(cases[i].table, cases[i].classes, o);
    // The whole stored record is compared with the script's result, slot by slot.
    expect_same(m.to_value(), expected.items()[i], "case " + std::to_string(i));
  }
}

}  // namespace
}  // namespace orvellan::tools
