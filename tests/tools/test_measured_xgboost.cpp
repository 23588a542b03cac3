// The boosted-tree builder: the sizing from the two capacities, the gain
// ranking, the progress lines and early stopping with a scripted evaluator,
// the dump parser and the state record on hand-written dumps, a booster
// trained by the real library whose stored record, walked by Python as the
// predictor walks it, gives the library's own predictions, and the tool end
// to end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/cpu.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "log/logme.hpp"
#include "quandrivel/tool.hpp"
#include "state/qdvstate.hpp"
#include "state/state_test_util.hpp"
#include "tests/tools/log_capture.hpp"
#include "tools/measured_xgboost.hpp"
#include "tools/tool_test_support.hpp"
#include "tools/xgb_dump.hpp"
#include "tools/xgb_train.hpp"

namespace orvellan::core {
// Lets gtest print a Value in failure messages as its Python repr. gtest finds it by
// argument-dependent lookup in core's namespace.
void PrintTo(const Value& v, std::ostream* os) { *os << py_repr(v); }
}  // namespace orvellan::core

namespace orvellan::tools {
namespace {

using core::Value;
using testing::TempDir;
namespace mx = measured_xgboost;

using testing_support::records;
// Registers a global gtest environment that captures log records with the bare message format.
// Holding the result in a namespace-scope constant makes registration happen before any test runs.
// Tests clear records() with str("") before the run they inspect.
const auto* const capture_log =
    ::testing::AddGlobalTestEnvironment(new testing_support::CaptureLog("%(message)s"));

// Each text is searched from the end of the previous match, so the texts must appear in this order
// without overlapping. ASSERT_NE returns from this helper only: after a miss, the later texts go
// unchecked while the calling test continues.
void expect_in_order(const std::string& log, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& t : texts) {
    const auto found = log.find(t, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << t << "\n" << log;
    at = found + t.size();
  }
}

// The search restarts one character after each hit, so overlapping hits count; for example "aa" in
// "aaa" counts 2.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// --- sizing ---

TEST(BoosterSizing, Table) {
  // Rows are compared with exact double equality, so each expected value must come out bit for
  // bit.
  struct Case {
    std::size_t rows;
    double mec, random_mec;
    std::int64_t classes;
    double risk;
    int estimators, depth;
    double rate;
  };
  // Risk is 100 * mec / random_mec, rounded to two places in these rows: 40 / 160 gives 25.0, and
  // 14 / 1e6 gives 0.0. The rate is 1 - risk / 100 with a floor of 0.02. Estimators are 100 per
  // class, and depth follows mec / classes as the row notes show.
  const std::vector<Case> cases = {
      {1000, 40, 160, 2, 25.0, 200, 3, 0.75},  // the worked example
      {1000, 123, 456, 2, 26.97, 200, 5, 1.0 - 26.97 / 100.0},
      {1000, 14, 1e6, 2, 0.0, 200, 2, 1.0},  // quotient 7.0: depth 2; risk 0: rate 1.0
      {1000, 15, 1e6, 2, 0.0, 200, 3, 1.0},  // quotient 7.5: depth 3
      {1000, 1, 1e6, 3, 0.0, 300, 2, 1.0},   // quotient below 1: depth 2
      {1000, 3, 8, 2, 37.5, 200, 2, 0.625},
      {1000, 3, 2, 2, 150.0, 200, 2, 0.02},     // risk above 100: the floor
      {1000, 55, 55.5, 1, 99.1, 100, 5, 0.02},  // rate 0.009 below the floor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mec) + " / " + std::to_string(c.random_mec));
    const mx::BoosterSizing s = mx::size_booster(c.rows, c.mec, c.random_mec, c.classes);
    EXPECT_EQ(s.RF_risk, c.risk);
    EXPECT_EQ(s.n_estimators, c.estimators);
    EXPECT_EQ(s.max_depth, c.depth);
    EXPECT_EQ(s.learning_rate, c.rate);
  }
  // The worked example's parts: 1000 / 40 = 25, 1000 / 160 = 6.25, and 6.25 / 25 = 0.25.
  const mx::BoosterSizing w = mx::size_booster(1000, 40, 160, 2);
  EXPECT_EQ(w.gen_ratio_rf, 25.0);
  EXPECT_EQ(w.random_ratio, 6.25);
  EXPECT_EQ(w.raw_risk, 0.25);
}

TEST(BoosterSizing, ParametersInOrderWithEtaAsRepr) {
  // The parameters go to the library in this order. eta is written as Python's repr of the rate,
  // so 1.0 stays "1.0" and 1 - 0.2697 prints as "0.7303".
  const auto params = training_params(3, 4, 0.625);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"verbosity", "0"}, {"objective", "multi:softprob"}, {"num_class", "3"}, {"max_depth", "4"},
      {"eta", "0.625"},   {"eval_metric", "merror"},       {"seed", "0"}};
  EXPECT_EQ(params, expected);
  EXPECT_EQ(training_params(2, 2, 1.0 - 26.97 / 100.0)[4].second, "0.7303");
  EXPECT_EQ(training_params(2, 2, 1.0)[4].second, "1.0");
}

TEST(BoosterSizing, ClassBalance) {
  // The label 0.9 counts as class 0, so classes 0 and 2 each hold two of the four labels and class
  // 1 holds none.
  EXPECT_EQ(mx::class_balance({0, 2, 2, 0.9}), (std::vector<double>{0.5, 0.0, 0.5}));
}

// --- gain ranking ---

TEST(ImportanceRanking, OrderSharesAndTies) {
  // Gains become shares of their total with the leading "f" dropped: 3 and 1 out of 4 give 0.75
  // and 0.25.
  EXPECT_EQ(mx::importance_ranking({{"f0", 3.0}, {"f2", 1.0}}),
            Value::dict({{"0", 0.75}, {"2", 0.25}}));
  // f12 comes first with 4 of the total 8 (0.5), then the tied f4 and f1 at 0.25 each.
  const Value tie = mx::importance_ranking({{"f1", 2.0}, {"f4", 2.0}, {"f12", 4.0}});
  const auto& items = tie.as_dict().items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].first, Value("12"));
  EXPECT_EQ(items[1].first, Value("4"));  // equal gains: the reverse of the library's order
  EXPECT_EQ(items[2].first, Value("1"));
  EXPECT_EQ(items[1].second, Value(0.25));
  // No gains give an empty dict rather than a failure.
  EXPECT_EQ(mx::importance_ranking({}), Value(core::Dict{}));
}

// --- progress lines and early stopping ---

TEST(ProgressLog, FmtMetric) {
  // Values print with six significant digits: 1/3 shows as 0.333333 and 0.00001 as 1e-05. A second
  // value follows a '+', and passing false drops it. No values or three values raise ValueError
  // with "wrong metric value".
  EXPECT_EQ(fmt_metric({"eval", {0.25}}), "eval:0.25");
  EXPECT_EQ(fmt_metric({"eval-merror", {1.0 / 3.0}}), "eval-merror:0.333333");
  EXPECT_EQ(fmt_metric({"cv", {0.5, 0.0001}}), "cv:0.5+0.0001");
  EXPECT_EQ(fmt_metric({"cv", {0.5, 0.00001}}), "cv:0.5+1e-05");
  EXPECT_EQ(fmt_metric({"cv", {0.5, 0.1}}, false), "cv:0.5");
  EXPECT_THROW(fmt_metric({"x", {}}), core::ValueError);
  try {
    fmt_metric({"x", {1, 2, 3}});
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "wrong metric value");
  }
}

// Clears the captured log, then calls a log_evaluation callback once per iteration as the trainer
// would. Each call carries one eval-merror entry unless `empty` is set, and the function returns
// what was logged.
std::string progress_lines(std::variant<bool, int> period, int end, int rank = 0,
                           bool empty = false) {
  records()->str("");
  const ProgressCallback cb = log_evaluation(period);
  for (int i = 0; i < end; ++i) {
    CallbackEnv env;
    env.rank = rank;
    env.iteration = i;
    env.end_iteration = end;
    if (!empty) env.evaluation_result_list = {{"eval-merror", {0.5}}};
    cb(env);
  }
  return records()->str();
}

TEST(ProgressLog, PeriodLastIterationAndSilence) {
  // Period 5 over 12 iterations logs 0, 5 and 10, plus the last iteration, 11. Each line is
  // followed by a blank line in the capture.
  EXPECT_EQ(progress_lines(5, 12),
            "[0]\teval-merror:0.5\n\n[5]\teval-merror:0.5\n\n[10]\teval-merror:0.5\n\n"
            "[11]\teval-merror:0.5\n\n");
  // A false period, a rank other than 0, and an empty evaluation list each log nothing.
  EXPECT_EQ(progress_lines(false, 12), "");
  EXPECT_EQ(progress_lines(1, 3, 1), "");
  EXPECT_EQ(progress_lines(1, 3, 0, true), "");
  EXPECT_EQ(count_of(progress_lines(1, 7), "eval-merror"), 7u);
}

TEST(ProgressLog, ParsesTheLibrarysEvaluationText) {
  // The bracketed iteration is skipped. Each tab-separated "name:value" becomes an entry.
  const auto entries = parse_eval_text("[3]\teval-merror:0.125\ttrain-merror:0.0");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "eval-merror");
  EXPECT_EQ(entries[0].values, std::vector<double>{0.125});
  EXPECT_EQ(entries[1].name, "train-merror");
}

// Drives boost_with_early_stopping with a scripted score per iteration. The update hook records
// which iterations trained, and the evaluation hook returns scores[i]. scores.at throws if
// training outlives the script, and 10 is the window of iterations without improvement.
struct Scripted {
  std::vector<double> scores;
  std::vector<int> updates;
  TrainingOutcome train(int n_estimators, std::vector<ProgressCallback> callbacks = {}) {
    return boost_with_early_stopping(
        n_estimators, 10, [this](int i) { updates.push_back(i); },
        [this](int i) {
          return std::vector<EvalEntry>{{"eval-merror", {scores.at(static_cast<std::size_t>(i))}}};
        },
        callbacks);
  }
};

TEST(EarlyStopping, StopsTenIterationsAfterTheBest) {
  Scripted s;
  // The best score is 0.2 at iteration 5. Ten more iterations (6 to 15) without a lower score end
  // training after 16 iterations, so best_ntree_limit is 5 + 1 = 6.
  s.scores = {0.5, 0.4, 0.4, 0.3, 0.35, 0.2};
  s.scores.resize(40, 0.2);  // equal is no improvement
  records()->str("");
  const TrainingOutcome o = s.train(300, {log_evaluation(1)});
  EXPECT_EQ(o.best_iteration, 5);
  EXPECT_EQ(o.best_ntree_limit(), 6);
  EXPECT_EQ(o.best_score, 0.2);
  EXPECT_EQ(o.iterations_run, 16);
  EXPECT_EQ(s.updates.size(), 16u);
  const std::string log = records()->str();
  EXPECT_EQ(log.rfind("[0]\teval-merror:0.5\n", 0), 0u);
  EXPECT_NE(log.find("[15]\teval-merror:0.2\n"), std::string::npos);
  // Iteration 16 never runs, so it is never logged.
  EXPECT_EQ(log.find("[16]"), std::string::npos);
}

TEST(EarlyStopping, RunsAllIterationsWhileImproving) {
  Scripted s;
  // Scores 1.0 - 0.05 * i fall on every step, so all 12 iterations run and the best is 11.
  for (int i = 0; i < 12; ++i) s.scores.push_back(1.0 - 0.05 * i);
  records()->str("");
  const TrainingOutcome o = s.train(12, {log_evaluation(1)});
  EXPECT_EQ(o.iterations_run, 12);
  EXPECT_EQ(o.best_iteration, 11);
  EXPECT_NE(records()->str().find("[11]\t"), std::string::npos);

  // A late improvement inside the window resets it.
  Scripted late;
  // Scores are 0.3 for iterations 0 to 8, then 0.1 at 9 moves the best there. The following 0.2s
  // never beat it, so iterations 10 to 19 fill the window and 9 + 10 + 1 = 20 iterations run.
  late.scores = {0.3};
  late.scores.resize(9, 0.3);
  late.scores.push_back(0.1);  // iteration 9
  late.scores.resize(40, 0.2);
  const TrainingOutcome l = late.train(100);
  EXPECT_EQ(l.best_iteration, 9);
  EXPECT_EQ(l.iterations_run, 20);
}

// --- dump parser ---

TEST(DumpParser, Lines) {
  // The leading tabs are skipped, and the threshold is read in exponent form. no_child is
  // yes_child + 1, the layout the Python walk in the real-library test relies on.
  const BranchLine b = parse_branch("\t\t0:[f12<-1.5e-3] yes=1,no=7,missing=1");
  EXPECT_EQ(b.node_id, 0);
  EXPECT_EQ(b.split_feat, 12);
  EXPECT_EQ(b.split_val, -0.0015);
  EXPECT_EQ(b.yes_child, 1);
  EXPECT_EQ(b.no_child, 2);  // never read from the text
  // A tab inside "leaf" and an exponent "E+2" are accepted. A trailing ",cover=" is refused.
  const LeafLine l = parse_leaf("\t3:le\taf=-2.5E+2");
  EXPECT_EQ(l.node_id, 3);
  EXPECT_EQ(l.logit, -250.0);
  EXPECT_THROW(parse_leaf("3:leaf=0.5,cover=2"), core::ValueError);
  // A feature that is not "f" plus a number, and a line with no bracket, are refused with
  // ValueError.
  EXPECT_THROW(parse_branch("0:[fx<1] yes=1,no=2,missing=1"), core::ValueError);
  EXPECT_THROW(parse_branch("0 leafless"), core::ValueError);
}

// Returns lines without their newlines. A last line without '\n' is still returned.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// make_tree's first argument is the index of the head line in `lines`, not the booster number: 0
// is booster[0], 2 is booster[1], and 3 is booster[2].
TEST(DumpParser, Trees) {
  const auto lines = split(
      "booster[0]:\n0:leaf=0.25\nbooster[1]:\nbooster[2]:\n"
      "\t1:leaf=-0.5\n0:[f3<2.5] yes=1,no=9,missing=2\n\t2:leaf=0.75\n");
  const DumpTree single = make_tree(0, lines);
  // Arrays are indexed by node id. A leaf holds yes child -1, split value 0.0 and feature 0; a
  // branch holds logit 0.0.
  EXPECT_EQ(single.yes_children, std::vector<std::int64_t>{-1});
  EXPECT_EQ(single.logits, std::vector<double>{0.25});
  EXPECT_EQ(single.split_vals, std::vector<double>{0.0});
  EXPECT_EQ(single.split_feats, std::vector<std::int64_t>{0});
  EXPECT_EQ(single.n_leaves, 1);

  const DumpTree empty = make_tree(2, lines);  // head followed by a head
  EXPECT_TRUE(empty.logits.empty());
  EXPECT_EQ(empty.n_leaves, 0);

  // The node lines come in the order 1, 0, 2 but land at their ids. n_leaves counts the leaf
  // lines.
  const DumpTree last = make_tree(3, lines);  // runs to the end, lines in any order
  EXPECT_EQ(last.yes_children, (std::vector<std::int64_t>{1, -1, -1}));
  EXPECT_EQ(last.split_feats, (std::vector<std::int64_t>{3, 0, 0}));
  EXPECT_EQ(last.split_vals, (std::vector<double>{2.5, 0.0, 0.0}));
  EXPECT_EQ(last.logits, (std::vector<double>{0.0, -0.5, 0.75}));
  EXPECT_EQ(last.n_leaves, 2);

  // Ids beyond the tree's node lines are refused, never written elsewhere.
  EXPECT_THROW(
      make_tree(0, split("booster[0]:\n0:[f0<1] yes=1,no=2,missing=1\n1:leaf=1\n5:leaf=2")),
      core::IndexError);
  // With yes=2 the implied no child is 3, one past the three node lines, so the tree is refused.
  EXPECT_THROW(
      make_tree(0, split("booster[0]:\n0:[f0<1] yes=2,no=3,missing=2\n1:leaf=1\n2:leaf=2")),
      core::IndexError);
  // A negative node id is refused the same way.
  EXPECT_THROW(make_tree(0, split("booster[0]:\n-1:leaf=1")), core::IndexError);
}

// A complete binary tree of `leaves` leaves in heap order (children 2i+1, 2i+2).
std::string tree_text(int index, int leaves, double value) {
  // Branch i tests f(i % 3) < value + i and points to 2i+1 and 2i+2. Leaves take ids leaves-1 to
  // 2*leaves-2 with logit value - i. For example, tree_text(0, 2, 0.5) gives 0:[f0<0.5] and leaves
  // 1 and 2 with -0.5 and -1.5.
  std::string out = "booster[" + std::to_string(index) + "]:\n";
  for (int i = 0; i < leaves - 1; ++i)
    out += std::to_string(i) + ":[f" + std::to_string(i % 3) + "<" + core::py_repr(value + i) +
           "] yes=" + std::to_string(2 * i + 1) + ",no=" + std::to_string(2 * i + 2) +
           ",missing=" + std::to_string(2 * i + 1) + "\n";
  for (int i = leaves - 1; i < 2 * leaves - 1; ++i)
    out += "\t" + std::to_string(i) + ":leaf=" + core::py_repr(value - i) + "\n";
  return out;
}

// Finds each ": np.array(" and walks back over digits to take the key before it, so "{0:
// np.array(.., 12: np.array(" gives "0" and "12".
std::vector<std::string> keys_of(const std::string& one_line) {
  std::vector<std::string> keys;
  std::size_t at = 0;
  while ((at = one_line.find(": np.array(", at)) != std::string::npos) {
    std::size_t k = at;
    while (k > 0 && std::isdigit(static_cast<unsigned char>(one_line[k - 1]))) --k;
    keys.push_back(one_line.substr(k, at - k));
    at += 1;
  }
  return keys;
}

TEST(StateRecord, OneLineTexts) {
  // Writes a Python dict literal of np.array calls, with floats as Python repr. The second
  // argument is the entry count that decides the separators.
  const BoosterArrays vals = {{0, {0.5, 0.0, 0.0}}, {1, {-1.25, 0.0, 0.0}}};
  EXPECT_EQ(write_dict_on_one_line(vals, 2),
            "{0: np.array([0.5, 0.0, 0.0]), 1: np.array([-1.25, 0.0, 0.0])}");
  const BoosterIntArrays yes = {{0, {1, -1, -1}}, {1, {1, -1, -1}}};
  EXPECT_EQ(write_dict_on_one_line(yes, 2), "{0: np.array([1, -1, -1]), 1: np.array([1, -1, -1])}");
  // The separator follows the count passed in, not the entries.
  EXPECT_EQ(write_dict_on_one_line(BoosterArrays{{0, {1e-05, 1e16}}}, 2),
            "{0: np.array([1e-05, 1e+16]), }");
}

// With a limit of 5 and three classes, 5 * 3 = 15 trees are kept, so the three 30-leaf trees after
// them never reach the record.
TEST(StateRecord, KeepsTheTreesOfTheBestIterations) {
  TempDir dir;
  std::string dump;
  for (int k = 0; k < 15; ++k) dump += tree_text(k, 8, 0.5 * k);
  for (int k = 15; k < 18; ++k) dump += tree_text(k, 30, 1.0);  // trained after the best
  state::QDVModel qdv(dir.file("model.qdv"));
  qdv.n_classes = 3;
  records()->str("");
  update_qdvstate(qdv, 5, dump);
  EXPECT_EQ(qdv.n_boosters, Value(15));
  EXPECT_EQ(qdv.MEC, Value(31));  // 8 * log2(15) = 31.26
  std::vector<std::string> expected_keys;
  for (int k = 0; k < 15; ++k) expected_keys.push_back(std::to_string(k));
  for (const std::string* text :
       {&qdv.split_vals_dict, &qdv.split_feats_dict, &qdv.yes_children_dict, &qdv.logits_dict}) {
    EXPECT_EQ(keys_of(*text), expected_keys);
    // Each text ends right after its last entry, with no separator left over.
    EXPECT_EQ(text->substr(text->size() - 2), ")}");
    // No entry for tree 15 appears in any of the four texts.
    EXPECT_EQ(count_of(*text, ", 15:"), 0u);
  }
  // Saving logs exactly this one line.
  EXPECT_EQ(records()->str(), "Saving QDVState with filename: " + dir.file("model.qdv") + "\n");
  // Reloading from the file gives back the same texts and MEC.
  state::QDVModel saved(dir.file("model.qdv"));
  saved.load();
  EXPECT_EQ(saved.logits_dict, qdv.logits_dict);
  EXPECT_EQ(saved.MEC, Value(31));
}

TEST(StateRecord, TwoClassesSingleLeavesAndRefusals) {
  TempDir dir;
  state::QDVModel qdv(dir.file("model.qdv"));
  qdv.n_classes = 2;
  // substr(12) drops tree_text's own "booster[1]:\n" (12 characters), since the text already
  // supplies that head. A limit of 1 with two classes keeps 2 trees.
  update_qdvstate(qdv, 1,
                  "booster[0]:\n0:leaf=-0.125\nbooster[1]:\n" + tree_text(1, 4, 2.0).substr(12));
  EXPECT_EQ(qdv.n_boosters, Value(2));
  EXPECT_EQ(qdv.MEC, Value(2));  // (1 + 4) / 2 * log2 2, truncated
  // Tree 1's branches 0, 1 and 2 point to 1, 3 and 5, and its leaves hold -1.
  EXPECT_EQ(qdv.yes_children_dict.rfind("{0: np.array([-1]), 1: np.array([1, 3, 5, -1", 0), 0u)
      << qdv.yes_children_dict;
  EXPECT_EQ(qdv.logits_dict.rfind("{0: np.array([-0.125]), ", 0), 0u);
  EXPECT_EQ(qdv.split_vals_dict.rfind("{0: np.array([0.0]), ", 0), 0u);
  EXPECT_EQ(qdv.split_feats_dict.rfind("{0: np.array([0]), ", 0), 0u);

  state::QDVModel lone(dir.file("lone.qdv"));
  lone.n_classes = 1;
  // One class is refused before anything is saved, so no file appears.
  EXPECT_THROW(update_qdvstate(lone, 1, "booster[0]:\n0:leaf=1\n"), core::ValueError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("lone.qdv")));
  // Three classes with a limit of 1 need three trees, so a dump with two is refused.
  qdv.n_classes = 3;
  EXPECT_THROW(update_qdvstate(qdv, 1, "booster[0]:\n0:leaf=1\nbooster[1]:\n0:leaf=1\n"),
               core::ValueError);
}

// --- the real library ---

// Float32-exact rows: quarters in 0 .. 4, three classes by a rule with a
// little noise.
Table exact_table(int rows, int offset) {
  // Values step in quarters and halves, which float32 holds exactly, so the library's matrix keeps
  // the same numbers. Every 23rd row's label moves to the next class as noise. The offset gives
  // the validation rows (starting at 1000) different values.
  Table t(static_cast<std::size_t>(rows), 4);
  for (int i = 0; i < rows; ++i) {
    const int j = i + offset;
    const double a = ((j * 7) % 17) * 0.25;
    const double b = ((j * 5 + 3) % 13) * 0.25;
    const double c = ((j * 11 + 1) % 7) * 0.5;
    double label = a + b < 3.0 ? 0 : (a - c > 0.5 ? 1 : 2);
    if (j % 23 == 0) label = static_cast<double>((static_cast<int>(label) + 1) % 3);
    const auto r = static_cast<std::size_t>(i);
    t(r, 0) = a;
    t(r, 1) = b;
    t(r, 2) = c;
    t(r, 3) = label;
  }
  return t;
}

struct XY {
  Table X;
  std::vector<double> y;
};
// The last column becomes y through t.label(r), and the other columns become X.
XY split_xy(const Table& t) {
  XY s{Table(t.rows(), t.cols() - 1), {}};
  for (std::size_t r = 0; r < t.rows(); ++r) {
    for (std::size_t c = 0; c + 1 < t.cols(); ++c) s.X(r, c) = t(r, c);
    s.y.push_back(t.label(r));
  }
  return s;
}

TEST(RealBooster, StoredRecordReproducesTheLibrarysPredictions) {
  const XY train = split_xy(exact_table(150, 0));
  const XY val = split_xy(exact_table(60, 1000));
  records()->str("");
  // Trains on 150 rows and validates on 60 other rows, with the progress log captured.
  FittedBooster fit = fit_xgb_model_standard(train.X, train.y, val.X, val.y, 10, 60, 3, 0.3);
  const std::string progress = records()->str();
  EXPECT_EQ(progress.rfind("[0]\teval-merror:", 0), 0u) << progress;
  // There is one progress line per iteration run.
  EXPECT_EQ(count_of(progress, "eval-merror:"),
            static_cast<std::size_t>(fit.outcome.iterations_run));
  // The library keeps every round trained, including those after the best one, which is why only
  // the limit is recorded below.
  EXPECT_EQ(fit.xgb_model.boosted_rounds(), fit.outcome.iterations_run);
  const int max_iter = fit.outcome.best_ntree_limit();

  TempDir dir;
  state::QDVModel qdv(dir.file("model.qdv"));
  qdv.n_classes = 3;
  const std::string dump = fit.xgb_model.dump_text();
  EXPECT_EQ(dump.rfind("booster[0]:\n0:[f", 0), 0u) << dump.substr(0, 200);
  // Only best_ntree_limit iterations are recorded, three trees each.
  update_qdvstate(qdv, max_iter, dump);
  EXPECT_EQ(qdv.n_boosters, Value(3 * max_iter));

  // The library's own predictions with the same limit give three probabilities per validation row.
  const std::vector<float> probs = fit.xgb_model.predict(fit.dval, max_iter);
  ASSERT_EQ(probs.size(), val.X.rows() * 3);

  std::string script = "import numpy as np\n";
  script += "split_vals = " + qdv.split_vals_dict + "\n";
  script += "split_feats = " + qdv.split_feats_dict + "\n";
  script += "yes = " + qdv.yes_children_dict + "\n";
  script += "logits = " + qdv.logits_dict + "\n";
  script += "n_boosters = " + std::to_string(3 * max_iter) + "\nX = np.array([";
  for (std::size_t r = 0; r < val.X.rows(); ++r) {
    script += "[";
    for (std::size_t c = 0; c < val.X.cols(); ++c) script += core::py_repr(val.X(r, c)) + ",";
    script += "],";
  }
  // The script walks each kept tree as the predictor does. It goes to yes when the feature is
  // below the split and to yes + 1 otherwise, until yes is -1. Tree b adds its leaf to class b %
  // 3, and a softmax turns the sums into probabilities.
  script +=
      "])\n"
      "for row in X:\n"
      "    s = np.zeros(3)\n"
      "    for b in range(n_boosters):\n"
      "        node = 0\n"
      "        while yes[b][node] != -1:\n"
      "            node = yes[b][node] if row[split_feats[b][node]] < split_vals[b][node] "
      "else yes[b][node] + 1\n"
      "        s[b % 3] += logits[b][node]\n"
      "    p = np.exp(s - s.max()); p /= p.sum()\n"
      "    print(int(np.argmax(s)), ' '.join(repr(float(v)) for v in p))\n";
  testing::write_text(dir.file("walk.py"), script);
  const auto result = testing::run_process({"/usr/bin/python3", dir.file("walk.py")});
  // A non-zero status here means python3 or numpy is not available.
  ASSERT_EQ(result.status, 0) << "python3 with numpy is needed for this test";
  std::istringstream in(result.out);
  for (std::size_t r = 0; r < val.X.rows(); ++r) {
    int cls = -1;
    double p[3];
    ASSERT_TRUE(in >> cls >> p[0] >> p[1] >> p[2]) << "row " << r;
    const float* lib = probs.data() + r * 3;
    const int lib_cls = static_cast<int>(std::max_element(lib, lib + 3) - lib);
    EXPECT_EQ(cls, lib_cls) << "row " << r;
    // The library answers in float, the walk in Python floats, hence the small tolerance.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], lib[c], 2e-6) << "row " << r;
  }

  // Gain names carry the "f" prefix that importance_ranking strips.
  const auto score = fit.xgb_model.feature_score("gain");
  ASSERT_FALSE(score.empty());
  EXPECT_EQ(score.front().first.rfind("f", 0), 0u);
}

// Integers 0 .. 49 in cols - 1 attributes, class (c0 + c1 > 50) with every
// seventh label flipped: deep trees with many near-equal gains.
Table generated_table(int rows, int cols) {
  // A fixed seed and a 64-bit linear congruential step, taking the high bits mod 50, build the
  // same table on every run.
  Table t(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
  std::uint64_t state = 12345;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    for (std::size_t c = 0; c + 1 < t.cols(); ++c) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      t(r, c) = static_cast<double>((state >> 33) % 50);
    }
    const bool above = t(r, 0) + t(r, 1) > 50;
    // The label is flipped when r % 7 == 0.
    t(r, t.cols() - 1) = (above != (r % 7 == 0)) ? 1.0 : 0.0;
  }
  return t;
}

// The booster's thread count is chosen per table: trees, progress,
// predictions and gains must not depend on it.
TEST(RealBooster, ResultsDoNotDependOnTheThreadCount) {
  struct Case {
    const char* what;
    XY train, val;
    int depth;
  };
  const std::vector<Case> cases = {
      {"fixture rows", split_xy(exact_table(150, 0)), split_xy(exact_table(60, 1000)), 3},
      {"generated rows", split_xy(generated_table(6000, 9)), split_xy(generated_table(1500, 9)), 6},
  };
  for (const auto& c : cases) {
    struct Result {
      std::string progress, dump;
      std::vector<float> val_probs, train_probs;
      std::vector<std::pair<std::string, double>> gain;
      int best;
    };
    std::vector<Result> results;
    // Results for 2 and 8 threads are each compared with the single-thread result.
    for (int threads : {1, 2, 8}) {
      records()->str("");
      FittedBooster fit = fit_xgb_model_standard(c.train.X, c.train.y, c.val.X, c.val.y, 10, 40,
                                                 c.depth, 0.3, threads);
      const int best = fit.outcome.best_ntree_limit();
      results.push_back(
          {records()->str(), fit.xgb_model.dump_text(), fit.xgb_model.predict(fit.dval, best),
           fit.xgb_model.predict(fit.dtrain, best), fit.xgb_model.feature_score("gain"), best});
    }
    // Small dumps could match by chance, so the first dump must be over 1000 characters.
    ASSERT_GT(results[0].dump.size(), 1000u) << c.what << ": trees too small to tell";
    for (std::size_t i = 1; i < results.size(); ++i) {
      EXPECT_EQ(results[i].progress, results[0].progress) << c.what;
      EXPECT_EQ(results[i].dump, results[0].dump) << c.what;
      EXPECT_EQ(results[i].val_probs, results[0].val_probs) << c.what;
      EXPECT_EQ(results[i].train_probs, results[0].train_probs) << c.what;
      EXPECT_EQ(results[i].gain, results[0].gain) << c.what;
      EXPECT_EQ(results[i].best, results[0].best) << c.what;
    }
  }
}

// A cleaned table's matrix is read in place, past its label column: it is
// the matrix of its attribute columns rounded to float32 once, so boosters
// trained on the two grow the same trees.
TEST(RealBooster, CleanedTableMatrixHoldsItsAttributesAsFloats) {
  // Column a steps in tenths, which float32 cannot hold exactly. The in-place matrix must round
  // these values once, as the copy below does.
  Table cleaned(90, 4);
  for (std::size_t r = 0; r < cleaned.rows(); ++r) {
    const double a = static_cast<double>(r % 17) * 0.1;  // not float32-exact
    const double b = static_cast<double>((r * 7) % 11) * 0.3;
    cleaned(r, 0) = a;
    cleaned(r, 1) = b;
    cleaned(r, 2) = static_cast<double>(r % 5) / 3.0;
    cleaned(r, 3) = a + b > 2.0 ? 1.0 : (b > 1.5 ? 2.0 : 0.0);
  }
  XY rounded = split_xy(cleaned);
  // Rounds each attribute to float and back, which is what the in-place matrix should hold.
  for (double& v : rounded.X.data()) v = static_cast<double>(static_cast<float>(v));
  // Three rounds with fixed parameters and no evaluation, so the dumps differ only if the matrices
  // do.
  auto trained_dump = [](const XgbDMatrix& d) {
    XgbBooster booster({&d});
    booster.set_param("objective", "multi:softprob");
    booster.set_param("num_class", "3");
    booster.set_param("max_depth", "4");
    for (int i = 0; i < 3; ++i) booster.update(i, d);
    return booster.dump_text();
  };
  const XgbDMatrix in_place = XgbDMatrix::of_cleaned_table(cleaned);
  const XgbDMatrix copied(rounded.X, rounded.y);
  EXPECT_EQ(in_place.rows(), 90u);
  EXPECT_EQ(in_place.cols(), 3u);
  const std::string dump = trained_dump(in_place);
  EXPECT_NE(dump.find("[f2<"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("[f3<"), std::string::npos) << dump;  // the label is no attribute
  // Equal dumps show the in-place matrix holds the same floats as the rounded copy.
  EXPECT_EQ(dump, trained_dump(copied));
}

// A small table gets one thread; a big one every usable core, no more.
TEST(RealBooster, ThreadsFollowTheWorkAndTheUsableCores) {
  // 120 rows of 4 columns and an empty table both get one thread. A million rows of 20 columns get
  // the usable cores, capped at 40.
  EXPECT_EQ(booster_threads(120, 4), 1);
  EXPECT_EQ(booster_threads(0, 20), 1);
  EXPECT_EQ(booster_threads(1'000'000, 20), std::min(40, static_cast<int>(core::usable_cores())));
}

TEST(RealBooster, LibraryMessagesGoToTheDiagnosticLog) {
  const XY train = split_xy(exact_table(30, 0));
  XgbDMatrix d(train.X, train.y);
  XgbBooster booster({&d});
  // verbosity 1 and validate_parameters make the library warn about the unknown parameter below.
  // The warning reaches the captured log with a "XGBoost: " prefix.
  booster.set_param("verbosity", "1");
  booster.set_param("validate_parameters", "1");
  booster.set_param("objective", "multi:softprob");
  booster.set_param("num_class", "3");
  booster.set_param("no_such_parameter", "1");
  records()->str("");
  booster.update(0, d);
  const std::string log = records()->str();
  EXPECT_NE(log.find("XGBoost: "), std::string::npos) << log;
  EXPECT_NE(log.find("no_such_parameter"), std::string::npos) << log;
  XgbBooster bad({&d});
  bad.set_param("objective", "multi:softprob");
  bad.set_param("num_class", "2");  // labels up to 2 need three
  // Library failures surface as PyError with kind "XGBoostError".
  try {
    bad.update(0, d);
    FAIL() << "labels beyond num_class were accepted";
  } catch (const core::PyError& e) {
    EXPECT_EQ(e.kind(), "XGBoostError");
  }
}

// --- the tool ---

struct ToolRun {
  // status is 0 on success, -1 when the tool fails, and 2 on a usage error, as the tests below
  // show.
  int status = 0;
  std::string out;
  std::string err;
  std::string log;
};

// Runs the tool in-process after clearing the log, and collects its stdout, stderr and captured
// log.
ToolRun run_tool(const std::vector<std::string>& args) {
  records()->str("");
  std::ostringstream out, err;
  quandrivel::ToolIO io{out, err};
  ToolRun r;
  r.status = quandrivel::run_tool({"measured_xgboost", mx::run}, args, io);
  r.out = out.str();
  r.err = err.str();
  r.log = records()->str();
  return r;
}

// Writes values as Python repr, with no header row.
std::string csv_of(const Table& t) {
  std::string out;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    for (std::size_t c = 0; c < t.cols(); ++c) out += (c ? "," : "") + core::py_repr(t(r, c));
    out += "\n";
  }
  return out;
}

TEST(MeasuredXgboostTool, BuildsAndRecords) {
  TempDir dir;
  // A prior record with energy_thresholds shows that the tool keeps fields it does not set.
  state::QDVModel before(dir.file("model.qdv"));
  before.energy_thresholds = Value::list({1.5});
  before.save();
  testing::write_text(dir.file("train.csv"), csv_of(exact_table(120, 0)));
  testing::write_text(dir.file("val.csv"), csv_of(exact_table(50, 500)));
  // model.pt is only a name recorded in the state. The state itself goes to model.qdv beside it,
  // and no model.pt file is written.
  const ToolRun r = run_tool({dir.file("model.pt"), dir.file("train.csv"), dir.file("val.csv")});
  ASSERT_EQ(r.status, 0) << r.err << r.log;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("model.pt")));
  state::QDVModel qdv(dir.file("model.qdv"));
  qdv.load();
  EXPECT_EQ(qdv.modeltype, state::XGBMODEL);
  EXPECT_EQ(std::get<std::string>(qdv.model), dir.file("model.pt"));
  EXPECT_EQ(qdv.n_classes, 3);
  EXPECT_EQ(qdv.n_components, std::optional<std::int64_t>(3));
  EXPECT_TRUE(qdv.accuracy.is_float());
  EXPECT_TRUE(qdv.val_accuracy.is_float());
  EXPECT_GT(qdv.accuracy.as_double(), 0.5);
  ASSERT_TRUE(qdv.n_boosters.is_int());
  // The number of trees is a multiple of the three classes.
  EXPECT_EQ(qdv.n_boosters.as_int() % 3, 0);
  ASSERT_TRUE(qdv.MEC.is_int());
  EXPECT_GE(qdv.MEC.as_int(), 1);
  ASSERT_TRUE(qdv.RF_importance_ranking.is_dict());
  double total = 0;
  for (const auto& [k, v] : qdv.RF_importance_ranking.as_dict()) total += v.as_double();
  // The gain shares add up to 1.
  EXPECT_NEAR(total, 1.0, 1e-12);
  EXPECT_EQ(qdv.energy_thresholds, Value::list({1.5}));  // other kinds untouched

  const std::string bar(100, '#');
  // The log parts must appear in this order. The best tree limit logged equals the recorded trees
  // divided by three classes.
  expect_in_order(
      r.log,
      {"\n\n" + bar + "\n" + std::string(50, ' ') + "Starting Measured XGBoost.\n" + bar,
       " on " + dir.file("train.csv") + "\n",
       "Loading training file: " + dir.file("train.csv") + ".\n",
       "Loading validation file: " + dir.file("val.csv") + ".\n", "Done loading data files.\n",
       "[0]\teval-merror:", "Training Accuracy: ", "Validation Accuracy: ",
       "Max Tree Depth Allowed: ", "Max Ensemble Size Allowed: 300\n", "Learning Rate: ",
       "Actual Best Tree Limit: " + std::to_string(qdv.n_boosters.as_int() / 3) + "\n",
       "Loading QDVState with filename: ", "Saving QDVState with filename: ",
       bar + "\n" + std::string(50, ' ') + "Ending Measured XGBoost.\n" + bar + "\n"});
}

TEST(MeasuredXgboostTool, SameTableForBothParts) {
  TempDir dir;
  testing::write_text(dir.file("train.csv"), csv_of(exact_table(90, 7)));
  // The same file serves as both training and validation, so the two accuracies must be equal.
  const ToolRun r = run_tool({dir.file("model.pt"), dir.file("train.csv"), dir.file("train.csv")});
  ASSERT_EQ(r.status, 0) << r.log;
  state::QDVModel qdv(dir.file("model.qdv"));
  qdv.load();
  EXPECT_EQ(qdv.accuracy, qdv.val_accuracy);
}

TEST(MeasuredXgboostTool, Failures) {
  TempDir dir;
  // With no files at all, the tool fails while loading the training file, before the validation
  // file, and writes no state.
  ToolRun r = run_tool({dir.file("model.pt"), dir.file("train.csv"), dir.file("val.csv")});
  EXPECT_EQ(r.status, -1);
  expect_in_order(r.log, {"Loading training file: ", "EXCEPTION in (", "Traceback:\n"});
  EXPECT_EQ(r.log.find("Loading validation file"), std::string::npos);
  EXPECT_EQ(r.log.find("Ending Measured XGBoost."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("model.qdv")));

  testing::write_text(dir.file("train.csv"), csv_of(exact_table(40, 0)));
  // With only the training file present, the tool fails at the validation file, before "Done
  // loading".
  r = run_tool({dir.file("model.pt"), dir.file("train.csv"), dir.file("val.csv")});
  EXPECT_EQ(r.status, -1);
  expect_in_order(r.log, {"Loading validation file: ", "EXCEPTION in ("});
  EXPECT_EQ(r.log.find("Done loading"), std::string::npos);

  // A validation class the training part lacks is named before any work.
  testing::write_text(dir.file("val.csv"), "1,1,1,3\n");
  // The training rows hold labels 0 to 2, so class 3 appears only in the validation row.
  r = run_tool({dir.file("model.pt"), dir.file("train.csv"), dir.file("val.csv")});
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.log.find("The validation data hold the class ids [3]"), std::string::npos) << r.log;

  testing::write_text(dir.file("one.csv"), "1,0\n2,0\n3,0\n");
  // All three rows carry class 0.
  r = run_tool({dir.file("model.pt"), dir.file("one.csv"), dir.file("one.csv")});
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.log.find("needs at least two classes"), std::string::npos) << r.log;

  // An empty part is a failure with its reason, never a model judged on
  // no rows ("Validation Accuracy: nan").
  testing::write_text(dir.file("empty.csv"), "");
  // Both directions are run: an empty training table and an empty validation table.
  for (const bool empty_training : {false, true}) {
    SCOPED_TRACE(empty_training);
    const std::string train = dir.file(empty_training ? "empty.csv" : "train.csv");
    const std::string val = dir.file(empty_training ? "train.csv" : "empty.csv");
    r = run_tool({dir.file("model.pt"), train, val});
    EXPECT_EQ(r.status, -1);
    // failure_reason pulls the reason out of stderr, which must name the part and the file.
    EXPECT_EQ(quandrivel::failure_reason(r.err),
              std::string("The ") + (empty_training ? "training" : "validation") + " table '" +
                  dir.file("empty.csv") + "' holds no rows.");
    EXPECT_EQ(r.log.find("Validation Accuracy"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("model.qdv")));
  }

  r = run_tool({dir.file("model.pt"), dir.file("train.csv")});
  // With one file missing from the arguments, the tool exits with status 2 on a usage error and
  // logs nothing.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: measured_xgboost"), std::string::npos);
  EXPECT_EQ(r.log, "");
}

}  // namespace
}  // namespace orvellan::tools
