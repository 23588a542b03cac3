// The attribute ranker: scoring and stopping rules, the greedy search (the
// planted-column outcomes, the row rule, constant and forced columns, the
// column limit), identical results on one thread and on many, the report
// layout, and the tool end to end with its files and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "state/qdvstate.hpp"
#include "tools/attribute_select.hpp"
#include "tools/rank_columns.hpp"
#include "tools/rank_risk.hpp"
#include "tools/tool_test_support.hpp"

namespace orvellan::tools::attribute_select {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- scoring

CapacityMeasurement record(double risk, double accuracy, double gen = 1.0) {
  // Fixed counts so the scoring tests can work their expected values by hand: class 0 has no
  // correct rows and three parameters, class 1 has 40 correct rows and none, so each of the two
  // floors in predict_test_acc is reached by one class.
  CapacityMeasurement m;
  m.numfeats = 10;
  m.numpoints = 100;
  m.numclasses = 2;
  m.changes = 4;
  m.non_majority_collisions = 20;
  m.risk_clustering = risk;
  m.accuracy = accuracy;
  m.G_clustering = gen;
  m.TPR_per_class = {0.5, 0.8};
  m.num_corrects_per_class = {0.0, 40.0};
  m.param_count_per_class = {3.0, 0.0};
  return m;
}

TEST(Scoring, PredictTestAccuracy) {
  const CapacityMeasurement m = record(10.0, 0.8);
  // The whole-table estimate reads as accuracy times one minus changes over correct rows: 0.8 of
  // 100 points gives 80 correct rows, so 0.8 × (1 − 4/80) = 0.76.
  EXPECT_DOUBLE_EQ(predict_test_acc(m), 0.8 * (1.0 - 4.0 / 80.0));
  // A class whose rows are all misplaced divides by 1, not 0.
  EXPECT_DOUBLE_EQ(predict_test_acc(m, 0), 0.5 * (1.0 - 3.0 / 1.0));
  // Counts floored at 1.
  EXPECT_DOUBLE_EQ(predict_test_acc(m, 1), 0.8 * (1.0 - 1.0 / 40.0));
  // Only two classes exist in the record, so index 2 is out of range and must throw rather than
  // read past the per-class vectors.
  EXPECT_THROW(predict_test_acc(m, 2), core::IndexError);
}

TEST(Scoring, BestCandidateKeys) {
  const CapacityMeasurement a = record(10, 0.8, 2.0), b = record(10, 0.9, 2.0),
                            c = record(10, 0.7, 3.0);
  // A default Candidate stands for "no best yet"; the first measured candidate always beats it.
  const Candidate none, ca{&a, 0}, cb{&b, 1}, cc{&c, 2};
  EXPECT_TRUE(is_best_candidate(ca, none, true, false));
  EXPECT_TRUE(is_best_candidate(cb, ca, true, false));  // equal gen, better accuracy
  EXPECT_TRUE(is_best_candidate(cc, cb, true, false));  // generalization first
  EXPECT_FALSE(is_best_candidate(cb, cc, true, false));
  EXPECT_FALSE(is_best_candidate(ca, ca, true, false));  // ties keep the earlier
  EXPECT_TRUE(is_best_candidate(cb, cc, false, false));  // accuracy first
  EXPECT_TRUE(is_best_candidate(cb, ca, true, true));    // estimated test accuracy
  EXPECT_FALSE(is_best_candidate(ca, ca, true, true));
  // Each record has a generalization of 2.0 from its third argument: with the flag false a
  // threshold of 5.0 refuses it and 1.5 admits it, while the flag true admits it even at 5.0.
  EXPECT_TRUE(is_valid_candidate(a));
  EXPECT_FALSE(is_valid_candidate(a, 5.0, false));
  EXPECT_TRUE(is_valid_candidate(a, 1.5, false));
  EXPECT_TRUE(is_valid_candidate(a, 5.0, true));
}

TEST(Scoring, ContinueCriterion) {
  struct Row {
    double risk_to_beat, accuracy_to_beat, risk, accuracy;
    bool proceed;
  };
  // Risk and accuracy judgement.
  const Row rows[] = {
      {200.0, 0.0, 150.0, 0.3, true},  // first step: any accuracy beats 0
      {50.0, 0.9, 50.0, 0.9, false},   // same risk, same accuracy
      {50.0, 0.9, 50.0, 0.95, true},   // same risk, better accuracy
      {50.0, 0.9, 40.0, 0.9, true},    // lower risk, same accuracy
      {50.0, 0.9, 40.0, 0.85, false},  // lower risk, worse accuracy
      {50.0, 0.9, 60.0, 0.99, false},  // higher risk
  };
  for (const Row& r : rows) {
    CapacityMeasurement m = record(r.risk, r.accuracy);
    m.accuracy = r.accuracy;
    m.numfeats = 0;  // no set of one column to choose: no spurious risk
    // The last argument is the number of columns chosen; each row only checks the decision, and
    // the verdict must echo the measured risk and accuracy unchanged.
    const Verdict v = continue_criterion(r.risk_to_beat, r.accuracy_to_beat, m, 1);
    EXPECT_EQ(v.proceed, r.proceed) << r.risk << " " << r.accuracy;
    EXPECT_EQ(v.risk, r.risk);
    EXPECT_EQ(v.accuracy, r.accuracy);
  }
  // Veto at a spurious risk of 0.9 and above: 100 columns, 2 chosen, 0.5.
  CapacityMeasurement spurious = record(10.0, 0.5);
  spurious.numfeats = 100;
  // The veto holds in both judgements, whether or not the test-accuracy estimate is used.
  EXPECT_FALSE(continue_criterion(200.0, 0.0, spurious, 2).proceed);
  EXPECT_FALSE(continue_criterion(200.0, 0.0, spurious, 2, false, true).proceed);
  // Test-accuracy judgement: risk 0.0, the estimate as accuracy.
  const CapacityMeasurement m = record(10.0, 1.0);
  // Worked: accuracy 1.0 on 100 points gives 100 correct rows and 4 changes, so the estimate is
  // 1.0 × (1 − 4/100) = 0.96, which beats 0.5, and the verdict carries risk 0 instead of 10.
  const Verdict v = continue_criterion(5.0, 0.5, m, 1, false, true);
  EXPECT_EQ(v.risk, 0.0);
  EXPECT_DOUBLE_EQ(v.accuracy, predict_test_acc(m));
  EXPECT_TRUE(v.proceed);
}

// ---------------------------------------------------------------- search

// Uniform noise attributes, classes 0..4, one column planted as twice the class.
Table planted_table(std::size_t rows, std::size_t attrs, std::size_t planted,
                    core::LegacyRandomState& rng) {
  // Column `attrs` holds the class; the planted column is overwritten last, after the noise and
  // the labels, so it is exactly twice the class in every row.
  Table t(rows, attrs + 1);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < attrs; ++c) t(r, c) = rng.random_sample();
  for (std::size_t r = 0; r < rows; ++r) t(r, attrs) = static_cast<double>(rng.randint(0, 5));
  for (std::size_t r = 0; r < rows; ++r) t(r, planted) = 2 * t(r, attrs);
  return t;
}

// Distinct label values, so a small random table can report fewer classes than the five it draws
// from.
std::int64_t classes_of(const Table& t) {
  std::set<double> ids;
  for (std::size_t r = 0; r < t.rows(); ++r) ids.insert(t.label(r));
  return static_cast<std::int64_t>(ids.size());
}

// Names every column but the last (the class) by its own index; the `i + 1 < cols` form keeps an
// empty table from wrapping the unsigned bound.
RankSettings settings_for(const Table& t, bool test_accuracy = true) {
  RankSettings s;
  for (std::size_t i = 0; i + 1 < t.cols(); ++i) s.column_names.push_back(static_cast<int64_t>(i));
  s.optimize_test_accuracy = test_accuracy;
  return s;
}

TEST(Search, ChoosesThePlantedColumnAlone) {
  // Fixed seeds make each search deterministic, so exact column lists can be expected.
  core::LegacyRandomState rng(0);
  const Table basic = planted_table(100, 100, 32, rng);
  const RankResult r = Attribute_rank(basic, classes_of(basic), settings_for(basic));
  EXPECT_EQ(r.min_cap_col_idx_list, (std::vector<std::int64_t>{32}));
  // The planted column alone settles the search: no further column is recorded as noncontributing.
  EXPECT_TRUE(r.increase_risk_idxs.empty());

  // One class marked: class-2 rows carry 4 in column 3.
  Table marked(100, 11);
  for (std::size_t i = 0; i < 100; ++i)
    for (std::size_t c = 0; c < 10; ++c) marked(i, c) = rng.random_sample();
  for (std::size_t i = 0; i < 100; ++i) marked(i, 10) = static_cast<double>(rng.randint(0, 5));
  for (std::size_t i = 0; i < 100; ++i)
    if (marked(i, 10) == 2) marked(i, 3) = 4.0;
  RankSettings s = settings_for(marked);
  s.optimize_class = 2;
  EXPECT_EQ(Attribute_rank(marked, classes_of(marked), s).min_cap_col_idx_list,
            (std::vector<std::int64_t>{3}));
}

TEST(Search, ConstantAndForcedColumnsAreNeverCandidates) {
  core::LegacyRandomState rng(4);
  Table t = planted_table(80, 6, 1, rng);
  // Column 4 holds one value in every row, and column 5 is forced twice to check that repeats are
  // kept as given.
  for (std::size_t r = 0; r < t.rows(); ++r) t(r, 4) = 7.0;  // constant
  RankSettings s = settings_for(t, false);
  s.idxs_to_keep = {5, 5};
  const RankResult r = Attribute_rank(t, classes_of(t), s);
  // Constant columns come first in the tried list, then the forced ones with their repeat, so none
  // of them is offered as a candidate.
  EXPECT_EQ(r.already_tried, (std::vector<std::int64_t>{4, 5, 5}));
  for (std::int64_t c : r.min_cap_col_idx_list) {
    EXPECT_NE(c, 4);
    EXPECT_NE(c, 5);
  }
  // Forced columns set the baseline, measured with their repeat.
  const RankColumns columns(t);
  const std::vector<std::int64_t> forced = {5, 5};
  EXPECT_EQ(r.baseline_acc, columns.measure(forced, classes_of(t)).accuracy);
  EXPECT_GT(r.baseline_acc, 0.0);
}

TEST(Search, NeverChoosesAsManyColumnsAsRows) {
  // Three rows, four attributes and three classes: a list as long as the row count must never be
  // chosen, yet at least one column is.
  Table t = Table::from_rows({{1, 0, 5, 2, 0}, {0, 1, 3, 3, 1}, {1, 1, 4, 9, 2}});
  const RankResult r = Attribute_rank(t, 3, settings_for(t, false));
  EXPECT_LE(r.min_cap_col_idx_list.size(), 2u);
  EXPECT_FALSE(r.min_cap_col_idx_list.empty());
}

// Spurious risk of column 0 measured alone over two classes, with one column chosen.
double attrselect_overfitrisk_for_test(const Table& t) {
  const RankColumns columns(t);
  const std::vector<std::int64_t> one = {0};
  return risk_overfit(columns.measure(one, 2), 1);
}

TEST(Search, FirstColumnOfAPlainSearchIsKeptEvenWhenRefused) {
  // Ten copies of a weak column (6 of 10 rows right): ten ways to reach it
  // by chance put the spurious risk above the limit.
  Table t(10, 11);
  const double weak[] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 1};
  for (std::size_t r = 0; r < 10; ++r) {
    for (std::size_t c = 0; c < 10; ++c) t(r, c) = weak[r];
    t(r, 10) = static_cast<double>(r % 2);
  }
  ASSERT_GE(attrselect_overfitrisk_for_test(t), 0.9);
  // The first-column rule holds in both judgements: column 0, the earliest of ten identical
  // copies, stays after a single step with nothing recorded in either progression.
  for (bool test_accuracy : {true, false}) {
    const RankResult r = Attribute_rank(t, 2, settings_for(t, test_accuracy));
    EXPECT_EQ(r.min_cap_col_idx_list, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(r.count, 1);
    EXPECT_TRUE(r.risk_progression.empty());
    EXPECT_TRUE(r.accuracy_progression.empty());
  }
}

TEST(Search, ColumnLimitRecordsNoncontributingColumns) {
  // 200 rows and a limit of three columns; the planted column 2 must still come first.
  core::LegacyRandomState rng(3);
  const Table t = planted_table(200, 8, 2, rng);
  RankSettings s = settings_for(t);
  s.k = 3;
  const RankResult r = Attribute_rank(t, classes_of(t), s);
  EXPECT_GE(r.count, 3);
  EXPECT_LE(r.min_cap_col_idx_list.size(), 3u);
  EXPECT_EQ(r.min_cap_col_idx_list.front(), 2);
  EXPECT_FALSE(r.increase_risk_idxs.empty());
  EXPECT_EQ(r.risk_progression.size(), r.accuracy_progression.size());
  EXPECT_GE(r.risk_progression.size(), 3u);
  // The last accuracy-progression entry names the last column recorded as noncontributing, so the
  // two lists stay in step.
  EXPECT_EQ(r.accuracy_progression.back().first, r.increase_risk_idxs.back());
  // A negative limit ends the search after one unrecorded step.
  s.k = -1;
  const RankResult n = Attribute_rank(t, classes_of(t), s);
  EXPECT_EQ(n.count, 1);
  EXPECT_TRUE(n.risk_progression.empty());
}

// The projection gives every slot the ranker reads, as measuring the table.
TEST(Search, ProjectionMeasuresAsTheWholeTable) {
  core::LegacyRandomState rng(11);
  for (bool whole : {false, true}) {
    Table t(300, 7);
    for (std::size_t r = 0; r < 300; ++r) {
      // One pass with integer attributes and one with fractions, so both kinds of table pass
      // through the projection.
      for (std::size_t c = 0; c < 6; ++c)
        t(r, c) = whole ? static_cast<double>(rng.randint(-3, 4)) : rng.random_sample() * 3 - 1;
      t(r, 6) = static_cast<double>(rng.randint(0, 3));
    }
    const RankColumns columns(t);
    // Lists are given unsorted and with a repeat; the reference measure gets the sorted list, so
    // the projection must give the same measurement regardless of order.
    for (const std::vector<std::int64_t>& list :
         {std::vector<std::int64_t>{}, {4}, {5, 0, 2}, {1, 3, 3}, {0, 1, 2, 3, 4, 5}}) {
      MeasureOptions o;
      std::vector<std::int64_t> sorted = list;
      std::sort(sorted.begin(), sorted.end());
      o.collist = sorted;
      const CapacityMeasurement want = multiclasscapreq_np_fast(t, 3, o);
      const CapacityMeasurement got = columns.measure(list, 3);
      EXPECT_EQ(got.numfeats, want.numfeats);
      EXPECT_EQ(got.numpoints, want.numpoints);
      EXPECT_EQ(got.changes, want.changes);
      EXPECT_EQ(got.risk_clustering, want.risk_clustering);
      EXPECT_EQ(got.numclasses, want.numclasses);
      EXPECT_EQ(got.G_clustering, want.G_clustering);
      EXPECT_EQ(got.non_majority_collisions, want.non_majority_collisions);
      EXPECT_EQ(got.accuracy, want.accuracy);
      EXPECT_EQ(got.TPR_per_class, want.TPR_per_class);
      EXPECT_EQ(got.num_corrects_per_class, want.num_corrects_per_class);
      EXPECT_EQ(got.param_count_per_class, want.param_count_per_class);
    }
  }
}

// Every candidate's measurement, in either energy path, matches measuring
// the whole table over the same columns.
TEST(Search, CandidateMeasurementsMatchTheWholeTable) {
  core::LegacyRandomState rng(13);
  for (bool whole : {false, true}) {
    Table t(500, 9);
    for (std::size_t r = 0; r < 500; ++r) {
      for (std::size_t c = 0; c < 8; ++c)
        t(r, c) = whole ? static_cast<double>(rng.randint(-50, 50)) : rng.random_sample() - 0.3;
      t(r, 8) = static_cast<double>(rng.randint(0, 3));
    }
    const RankColumns columns(t);
    const std::vector<std::int64_t> forced = {6, 6};
    const std::vector<std::int64_t> fixed = {4, 1, 6, 6};
    const std::vector<std::int64_t> candidates = {0, 2, 3, 5, 7};
    // exact_sums is expected exactly when every attribute is an integer, which is what separates
    // the two energy paths.
    EXPECT_EQ(columns.exact_sums(forced), whole);
    // One and three threads must both return one outcome per candidate, in candidate order.
    for (unsigned threads : {1u, 3u}) {
      const auto outcomes = measure_candidates(columns, fixed, forced, candidates, 3, threads);
      ASSERT_EQ(outcomes.size(), candidates.size());
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        ASSERT_FALSE(outcomes[i].error);
        // The reference list is the fixed columns (which already carry the forced repeat 6, 6)
        // plus the candidate, sorted.
        std::vector<std::int64_t> list = fixed;
        list.push_back(candidates[i]);
        std::sort(list.begin(), list.end());
        MeasureOptions o;
        o.collist = list;
        const CapacityMeasurement want = multiclasscapreq_np_fast(t, 3, o);
        const CapacityMeasurement& got = *outcomes[i].measurement;
        EXPECT_EQ(got.numfeats, want.numfeats);
        EXPECT_EQ(got.changes, want.changes) << whole << " " << candidates[i];
        EXPECT_EQ(got.risk_clustering, want.risk_clustering);
        EXPECT_EQ(got.G_clustering, want.G_clustering);
        EXPECT_EQ(got.accuracy, want.accuracy);
        EXPECT_EQ(got.non_majority_collisions, want.non_majority_collisions);
        EXPECT_EQ(got.TPR_per_class, want.TPR_per_class);
        EXPECT_EQ(got.num_corrects_per_class, want.num_corrects_per_class);
        EXPECT_EQ(got.param_count_per_class, want.param_count_per_class);
      }
    }
  }
}

// Compares every field of a result, so any difference between thread counts fails the test.
bool same(const RankResult& a, const RankResult& b) {
  return a.min_cap_col_idx_list == b.min_cap_col_idx_list && a.risk_to_beat == b.risk_to_beat &&
         a.already_tried == b.already_tried && a.increase_risk_idxs == b.increase_risk_idxs &&
         a.count == b.count && a.accuracy_to_beat == b.accuracy_to_beat &&
         a.risk_progression == b.risk_progression &&
         a.accuracy_progression == b.accuracy_progression && a.baseline_acc == b.baseline_acc;
}

TEST(Search, ThreadCountDoesNotChangeTheResult) {
  core::LegacyRandomState rng(5);
  for (bool whole : {false, true}) {
    // Rounded attributes (ties between columns), three informative ones.
    Table t(3000, 41);
    for (std::size_t r = 0; r < 3000; ++r) {
      double s = 0;
      for (std::size_t c = 0; c < 40; ++c) {
        const double u = rng.random_sample();
        t(r, c) = whole ? std::floor(u * 10) : std::round(u * 100) / 100;
        if (c == 3 || c == 17 || c == 29) s += u;
      }
      t(r, 40) = s + 0.2 * rng.random_sample() > 1.6 ? 1.0 : 0.0;
    }
    // k of 0 runs the test-accuracy judgement unforced; k of 4 runs the plain one with column 9
    // forced.
    for (std::int64_t k : {0, 4}) {
      RankSettings s = settings_for(t, k == 0);
      s.k = k;
      if (k != 0) s.idxs_to_keep = {9};
      s.threads = 1;
      const RankResult one = Attribute_rank(t, 2, s);
      s.threads = 8;
      const RankResult many = Attribute_rank(t, 2, s);
      EXPECT_TRUE(same(one, many)) << "whole=" << whole << " k=" << k;
      // At least two columns chosen or recorded, so the comparison covers more than one search
      // step.
      EXPECT_GE(one.min_cap_col_idx_list.size() + one.increase_risk_idxs.size(), 2u)
          << "whole=" << whole << " k=" << k;
    }
  }
}

// ---------------------------------------------------------------- report

TEST(Report, LayoutOfTheExample) {
  RankReport r;
  r.to_select_idxs = {3, 0};
  r.to_ignore_idxs = {1, 4};
  r.noncontributing_idxs = {2};
  r.overfit_risk = 0.0123;
  r.risk_progression = {12.5, 30.0, 30.0};
  r.test_accuracy_progression = {{3, 0.75}, {0, 0.8}, {2, 0.8}};
  r.baseline_acc = 0.0;
  EXPECT_EQ(report_line(r),
            "{\"to_select_idxs\":[3, 0], \"to_ignore_idxs\":[1, 4], \"noncontributing_idxs\":[2], "
            "\"overfit_risk\":0.0123, \"risk_progression\":[12.5, 30.0, 30.0], "
            "\"test_accuracy_progression\":[[3, 0.75], [0, 0.8], [2, 0.8]], \"forced_idxs\":[], "
            "\"baseline_acc\":0.0}");
  // A small risk prints with a two-digit exponent, and a NaN baseline prints as a bare NaN that
  // core::json_loads still reads as a float.
  r.overfit_risk = 1.5e-7;
  r.baseline_acc = std::nan("");
  const std::string line = report_line(r);
  EXPECT_NE(line.find("\"overfit_risk\":1.5e-07,"), std::string::npos);
  EXPECT_NE(line.find("\"baseline_acc\":NaN}"), std::string::npos);
  EXPECT_TRUE(core::json_loads(line)["baseline_acc"].is_float());
}

TEST(Report, OutputColumnsAndTestAccuracyFlag) {
  // The first case comes back sorted with its noncontributing column merged in; the second keeps
  // the forced columns after the selected one, in their given order and with their repeat.
  EXPECT_EQ(chosen_columns({3, 0}, {2}, {4}), (std::vector<std::int64_t>{0, 2, 3, 4}));
  EXPECT_EQ(chosen_columns({3}, {}, {4, 1, 4}), (std::vector<std::int64_t>{3, 4, 1, 4}));
  // 30000 and 30001 pin the boundary of the flag for a second argument of 100.
  EXPECT_FALSE(test_accuracy_flag(30001, 100));
  EXPECT_TRUE(test_accuracy_flag(30000, 100));
  EXPECT_TRUE(test_accuracy_flag(40000, 20000));
}

// ---------------------------------------------------------------- tool

using Outcome = testing_support::ToolOutcome;

Outcome run_tool(const std::vector<std::string>& args) {
  // Runs the tool in this process and captures its status, output and error text.
  return testing_support::run_captured(run, args);
}

class RankTool : public testing_support::ToolTempDir {
 protected:
  RankTool() : ToolTempDir("orv-rank-") {}
};

// Six attributes: column 2 = twice the class (3 or 7), the rest noise.
std::string six_attribute_table(std::size_t rows = 120) {
  // Fixed seed: every call gives the same text, which the tests rely on when they regenerate the
  // table to compare against the rewritten file.
  core::LegacyRandomState rng(2);
  std::ostringstream s;
  for (std::size_t r = 0; r < rows; ++r) {
    const int label = rng.randint(0, 2) == 0 ? 3 : 7;
    for (int c = 0; c < 6; ++c) s << (c == 2 ? 2 * label : rng.randint(0, 5)) << ",";
    s << label << "\n";
  }
  return s.str();
}

TEST_F(RankTool, RewritesTheTableInPlaceAndRecordsTheRank) {
  const std::string data = write("clean.csv", six_attribute_table());
  // Input and output are the same path, so the table is rewritten in place; -keep forces columns 4
  // and 1.
  const Outcome o = run_tool({data, data, "-json", "-keep", "4,1"});
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_FALSE(o.out.empty());
  EXPECT_EQ(o.out.back(), '\n');
  // The report is a single line: its only newline is the last character.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
  const core::Value report = core::json_loads(o.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.as_dict()) keys.push_back(k.as_str());
  // Keys must come out in the written order, not sorted.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"to_select_idxs", "to_ignore_idxs", "noncontributing_idxs",
                                      "overfit_risk", "risk_progression",
                                      "test_accuracy_progression", "forced_idxs", "baseline_acc"}));
  EXPECT_EQ(report["to_select_idxs"], core::json_loads("[2]"));
  EXPECT_EQ(report["forced_idxs"], core::json_loads("[4, 1]"));
  // Every attribute neither selected nor forced is listed as ignored, in ascending order.
  EXPECT_EQ(report["to_ignore_idxs"], core::json_loads("[0, 3, 5]"));
  // Columns 2, 4, 1 and the class relabelled 3 -> 0, 7 -> 1, all as doubles.
  std::istringstream table(read(data));
  std::istringstream source(six_attribute_table());
  std::string got, want;
  std::size_t rows = 0;
  while (std::getline(table, got) && std::getline(source, want)) {
    std::vector<std::string> cells;
    std::stringstream ws(want);
    for (std::string cell; std::getline(ws, cell, ',');) cells.push_back(cell);
    // Classes 3 and 7 become 0 and 1 in the rewritten table.
    const std::string label = cells[6] == "3" ? "0.0" : "1.0";
    EXPECT_EQ(got, cells[2] + ".0," + cells[4] + ".0," + cells[1] + ".0," + label);
    ++rows;
  }
  EXPECT_EQ(rows, 120u);
  state::QDVModel qdv(path("model.qdv"));
  qdv.load();
  // The model file records the rank as {0}, although the chosen source column is 2.
  EXPECT_EQ(qdv.attribute_rank, (std::vector<std::int64_t>{0}));
}

TEST_F(RankTool, InformationalSwitchesChangeNothing) {
  const std::string data = write("clean.csv", six_attribute_table());
  const Outcome plain = run_tool({data, path("out1.csv")});
  // Positional arguments mixed among the flags must still be found, and the flags must change
  // neither the report nor the table.
  const Outcome flagged = run_tool({"-just_rank", data, "-accuracy_aware", path("out2.csv"),
                                    "-optimize_test_accuracy", "-json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(flagged.status, 0) << flagged.err;
  EXPECT_EQ(plain.out, flagged.out);
  EXPECT_EQ(read(path("out1.csv")), read(path("out2.csv")));
}

TEST_F(RankTool, RefusesBadPositionsAndClassesBeforeWriting) {
  const std::string text = six_attribute_table();
  const std::string data = write("clean.csv", text);
  struct Case {
    std::vector<std::string> options;
  };
  // A negative position, one past the six attributes, a trailing comma, a non-number, and -O 2, a
  // class beyond the two that remain after relabelling.
  for (const Case& c : {Case{{"-keep", "-1"}}, Case{{"-keep", "6"}}, Case{{"-keep", "1,"}},
                        Case{{"-keep", "x"}}, Case{{"-O", "2"}}}) {
    std::vector<std::string> args = {data, data};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome o = run_tool(args);
    // Refusals end with status −1, unlike the usage errors' 2, and happen before any output, table
    // rewrite or model file.
    EXPECT_EQ(o.status, -1) << c.options[1];
    EXPECT_EQ(o.out, "") << c.options[1];
    EXPECT_EQ(read(data), text) << c.options[1];
    EXPECT_FALSE(fs::exists(path("model.qdv")));
  }
  // -O 1 names an existing class and is accepted.
  EXPECT_EQ(run_tool({data, data, "-O", "1"}).status, 0);
}

TEST_F(RankTool, UsageAndInputFailures) {
  // A missing output path and a non-numeric -k are usage errors with status 2; -h prints help and
  // ends with 0.
  EXPECT_EQ(run_tool({path("clean.csv")}).status, 2);
  EXPECT_EQ(run_tool({path("a"), path("b"), "-k", "x"}).status, 2);
  const Outcome help = run_tool({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Measure a system of data with its trained model"), std::string::npos);
  EXPECT_EQ(run_tool({path("missing.csv"), path("out.csv")}).status, -1);
  const std::string one_row = write("one.csv", "1,2,0\n");
  // A one-row table is refused with −1 and left as it was.
  EXPECT_EQ(run_tool({one_row, one_row}).status, -1);
  EXPECT_EQ(read(one_row), "1,2,0\n");
}

TEST_F(RankTool, NoReportWhenTheTableCannotBeWritten) {
  const std::string text = six_attribute_table();
  const std::string data = write("clean.csv", text);
  // The output directory does not exist: no report, no model file and an untouched input show that
  // the report only follows a successful write.
  const Outcome o = run_tool({data, path("no/such/dir/out.csv")});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(path("model.qdv")));
  EXPECT_EQ(read(data), text);
}

TEST_F(RankTool, NoColumnChosenLeavesTheForcedOnes) {
  // The forced column already separates the classes: nothing beats it.
  std::ostringstream s;
  core::LegacyRandomState rng(9);
  // Column 0 is noise, column 1 equals the class (r % 2), and column 1 is forced.
  for (int r = 0; r < 60; ++r) s << rng.randint(0, 3) << "," << r % 2 << "," << r % 2 << "\n";
  const std::string data = write("clean.csv", s.str());
  const Outcome o = run_tool({data, data, "-keep", "1"});
  ASSERT_EQ(o.status, 0) << o.err;
  const core::Value report = core::json_loads(o.out);
  EXPECT_EQ(report["to_select_idxs"], core::json_loads("[]"));
  // With nothing selected, the noise column is the only one ignored.
  EXPECT_EQ(report["to_ignore_idxs"], core::json_loads("[0]"));
  // The forced column alone: 59 of 60 rows left after its one class change.
  EXPECT_DOUBLE_EQ(report["baseline_acc"].as_double(), 59.0 / 60.0);
  std::istringstream table(read(data));
  std::string line;
  std::getline(table, line);
  // Only the forced column and the class remain; row 0 has 0 in both.
  EXPECT_EQ(line, "0.0,0.0");
  state::QDVModel qdv(path("model.qdv"));
  qdv.load();
  // An empty selection leaves an empty rank in the model file.
  EXPECT_EQ(qdv.attribute_rank, std::vector<std::int64_t>{});
}

}  // namespace
}  // namespace orvellan::tools::attribute_select
