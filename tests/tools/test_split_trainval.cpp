// The splitter: the share choice and its tie rule, the balanced split on
// random data, the fixed-fraction counts of the worked example, whole-table
// mode, relabelling, the rewritten input, the state fields and the failure
// paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/random.hpp"
#include "state/qdvstate.hpp"
#include "tools/split_trainval.hpp"
#include "tools/tool_test_support.hpp"

namespace orvellan::tools::split_trainval {
namespace {

namespace fs = std::filesystem;

// The five differences stand for shares 5 to 9 in order, and the share with the smallest
// difference wins, the larger share on a tie: {3, 1, 1, 4, 6} has its minimum 1 at shares 6 and 7,
// so 7; all zeros give 9; a strictly rising list gives 5.
TEST(ChooseShare, SmallestDifferenceTiesGoToTheLargerShare) {
  EXPECT_EQ(choose_share({3, 1, 1, 4, 6}), 7);
  EXPECT_EQ(choose_share({0, 0, 0, 0, 0}), 9);
  EXPECT_EQ(choose_share({2, 5, 7, 9, 11}), 5);
  EXPECT_EQ(choose_share({9, 8, 7, 6, 1}), 9);
}

// Ten attribute columns of uniform samples and a last column of labels from randint(0, 5); every
// attribute cell is drawn before any label, so reordering the loops changes the table a given seed
// produces.
Table uniform_table(std::size_t rows, core::LegacyRandomState& rng) {
  Table t(rows, 11);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < 10; ++c) t(r, c) = rng.random_sample();
  for (std::size_t r = 0; r < rows; ++r) t(r, 10) = static_cast<double>(rng.randint(0, 5));
  return t;
}

// Labels are drawn apart from the attributes, and on these 10000 rows share 5 is chosen and about
// half of them train.
TEST(BalancedSplit, RandomDataTakesHalfAndIsRepeatable) {
  core::LegacyRandomState rng(0);
  const Table t = uniform_table(10000, rng);
  // The split draws from the process-wide generator, not from rng, so that generator is reseeded
  // to 0 before each of the two calls that must agree.
  core::global_random_state().seed(0);
  const SplitResult a = multicapacity_based_train_val_split(t, 5);
  EXPECT_EQ(a.chosen_j, 5);
  EXPECT_GE(a.train.rows(), 4900u);
  EXPECT_LE(a.train.rows(), 5100u);
  EXPECT_EQ(a.train.rows() + a.val.rows(), t.rows());
  // The returned measurement is that of the returned training rows.
  EXPECT_EQ(a.train_measurement, multiclasscapreq_np_fast(a.train, 5));
  core::global_random_state().seed(0);
  const SplitResult b = multicapacity_based_train_val_split(t, 5);
  EXPECT_EQ(a.train, b.train);
  EXPECT_EQ(a.val, b.val);
}

// The shares measured side by side give what measuring them one after the
// other with the process-wide generator gives: the same choice and
// measurement, the generator left in the same state.
TEST(BalancedSplit, SharesSideBySideAsOneAfterTheOther) {
  core::LegacyRandomState rng(3);
  Table t = uniform_table(3000, rng);
  // Labels now follow the first two attributes (1 when their sum passes 1.0), so the capacities,
  // and with them the choice, depend on the share.
  for (std::size_t r = 0; r < t.rows(); ++r) t(r, 10) = t(r, 0) + t(r, 1) > 1.0 ? 1.0 : 0.0;
  // Seeded before the split and copied after it, so the reference path below starts from the same
  // seed and can be compared with the generator state the split leaves.
  core::global_random_state().seed(4);
  const SplitResult parallel = multicapacity_based_train_val_split(t, 2);
  const core::LegacyRandomState after = core::global_random_state();

  core::global_random_state().seed(4);
  Table mixed = t;
  core::global_random_state().shuffle_rows(mixed.data().data(), mixed.rows(), mixed.cols());
  std::vector<std::int64_t> differences;
  std::vector<CapacityMeasurement> measured;
  // One shuffle of the whole table, then every share from 5 to 9 cut from that same shuffled
  // table, measured with two classes and scored by the absolute gap between training and
  // validation capacity.
  for (int j = 5; j <= 9; ++j) {
    const auto [train, val] = safe_class_split(mixed, j);
    measured.push_back(multiclasscapreq_np_fast(train, 2));
    differences.push_back(
        std::llabs(measured.back().capacity - multiclasscapreq_np_fast(val, 2).capacity));
  }
  const int j = choose_share(differences);
  const auto [train, val] = safe_class_split(mixed, j);
  EXPECT_EQ(parallel.chosen_j, j);
  EXPECT_EQ(parallel.train, train);
  EXPECT_EQ(parallel.val, val);
  // measured holds shares 5 to 9 at positions 0 to 4, hence j - 5.
  EXPECT_EQ(parallel.train_measurement, measured[static_cast<std::size_t>(j - 5)]);
  // Equal next samples show both paths took the same number of draws from the generator.
  EXPECT_EQ(core::global_random_state().random_sample(),
            core::LegacyRandomState(after).random_sample());
}

TEST(SplitFileText, PiecesJoinAsOneText) {
  core::LegacyRandomState rng(5);
  const Table t = uniform_table(70000, rng);  // more than one piece of rows
  std::string expected;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    // Each cell in py_repr form, commas between cells and a newline after every row, the last one
    // included.
    for (std::size_t c = 0; c < t.cols(); ++c) expected += (c ? "," : "") + core::py_repr(t(r, c));
    expected += "\n";
  }
  EXPECT_EQ(split_file_text(t), expected);
}

using Outcome = testing_support::ToolOutcome;

// Runs the tool with its output and error streams captured, returning the status and both texts.
Outcome run_tool(const std::vector<std::string>& args) {
  return testing_support::run_captured(run, args);
}

class SplitTool : public testing_support::ToolTempDir {
 protected:
  SplitTool() : ToolTempDir("orv-split-") {}
  // Rows per class label text ("0.0" -> 3) of a split file.
  static std::map<std::string, int> class_rows(const std::string& text) {
    std::map<std::string, int> counts;
    std::istringstream in(text);
    // A line with no comma makes rfind return npos, and npos + 1 wraps to 0, so the whole line is
    // counted as its own label.
    for (std::string line; std::getline(in, line);) ++counts[line.substr(line.rfind(',') + 1)];
    return counts;
  }
  // Reads back the state the tool wrote to model.qdv in the test folder.
  state::QDVModel state() const {
    state::QDVModel qdv(path("model.qdv"));
    qdv.load();
    return qdv;
  }
  // The validation file comes first as the positional argument; extra options are appended after
  // -trainfile.
  Outcome split(const std::string& input, std::vector<std::string> extra) {
    std::vector<std::string> args = {path("val.csv"), "-inputfile", input, "-trainfile",
                                     path("train.csv")};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args);
  }
};

// Classes of the given sizes, labels 0, 1, 2 ..., two attributes.
std::string sized_classes(const std::vector<int>& sizes, int label_offset = 0) {
  // Rows are grouped by class in order; the first attribute is the row number and the second (row
  // * 7) % 5, so {3, 10, 1} gives rows 0-2 labelled 0, rows 3-12 labelled 1 and row 13 labelled 2.
  std::ostringstream s;
  int row = 0;
  for (std::size_t c = 0; c < sizes.size(); ++c)
    for (int i = 0; i < sizes[c]; ++i, ++row)
      s << row << "," << (row * 7) % 5 << "," << static_cast<int>(c) + label_offset << "\n";
  return s.str();
}

// Fourteen rows in classes of 3, 10 and 1. At 70 the classes keep 2, 7 and 1 training rows: the
// single-row class stays in training although 70% of it is 0.7. Fractions of 100 and 250 leave
// validation empty, while 0 and -5 keep one training row per class.
TEST_F(SplitTool, FixedFractionCountsPerClass) {
  struct Case {
    std::string forcesplit;
    std::map<std::string, int> train, val;
  };
  const Case cases[] = {
      {"70", {{"0.0", 2}, {"1.0", 7}, {"2.0", 1}}, {{"0.0", 1}, {"1.0", 3}}},
      {"50", {{"0.0", 1}, {"1.0", 5}, {"2.0", 1}}, {{"0.0", 2}, {"1.0", 5}}},
      {"100", {{"0.0", 3}, {"1.0", 10}, {"2.0", 1}}, {}},
      {"250", {{"0.0", 3}, {"1.0", 10}, {"2.0", 1}}, {}},
      {"0", {{"0.0", 1}, {"1.0", 1}, {"2.0", 1}}, {{"0.0", 2}, {"1.0", 9}}},
      {"-5", {{"0.0", 1}, {"1.0", 1}, {"2.0", 1}}, {{"0.0", 2}, {"1.0", 9}}},
  };
  for (const Case& c : cases) {
    // Written anew each time because the tool rewrites its input, and the old state is removed so
    // every case starts with no state.
    const std::string input = write("clean.csv", sized_classes({3, 10, 1}));
    fs::remove(path("model.qdv"));
    const Outcome o = split(input, {"-forcesplit", c.forcesplit});
    ASSERT_EQ(o.status, 0) << c.forcesplit << o.err;
    // With -trainfile given, the training rows go to that file and nothing reaches standard
    // output.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(class_rows(read(path("train.csv"))), c.train) << c.forcesplit;
    EXPECT_EQ(class_rows(read(path("val.csv"))), c.val) << c.forcesplit;
    int train_rows = 0;
    for (const auto& [k, n] : c.train) train_rows += n;
    const state::QDVModel qdv = state();
    // At 70, 10 of 14 rows train, so train_perc is 10/14 and test_perc 4/14.
    EXPECT_EQ(qdv.train_perc, train_rows / 14.0) << c.forcesplit;
    EXPECT_EQ(qdv.test_perc, (14 - train_rows) / 14.0) << c.forcesplit;
  }
}

TEST_F(SplitTool, WholeTableModeIgnoresTheFraction) {
  const std::string text = sized_classes({4, 6});
  const std::string input = write("clean.csv", text);
  // -riskoverfit makes both parts the whole rewritten table and overrides the 70.
  const Outcome o = split(input, {"-riskoverfit", "-forcesplit", "70"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string rewritten = read(input);
  EXPECT_EQ(read(path("train.csv")), rewritten);
  EXPECT_EQ(read(path("val.csv")), rewritten);
  // Row 0 holds 0, 0 and label 0, rewritten in float form.
  EXPECT_EQ(rewritten.substr(0, rewritten.find('\n')), "0.0,0.0,0.0");
  const state::QDVModel qdv = state();
  EXPECT_EQ(qdv.train_perc, 1.0);
  EXPECT_EQ(qdv.test_perc, 1.0);
  // All 4 + 6 rows were measured as training rows.
  EXPECT_EQ(CapacityMeasurement::from_value(qdv.train_capacity_result).numpoints, 10);
}

TEST_F(SplitTool, RelabelsUnlessTheFileIsClean) {
  const std::string text = sized_classes({5, 5}, 1);  // labels 1 and 2
  const std::string input = write("clean.csv", text);
  ASSERT_EQ(split(input, {"-forcesplit", "50"}).status, 0);
  // Without --cleanfile the labels 1 and 2 become 0 and 1 in the input itself; at 50 each class of
  // 5 puts 2 rows in training and 3 in validation.
  EXPECT_EQ(class_rows(read(input)), (std::map<std::string, int>{{"0.0", 5}, {"1.0", 5}}));
  EXPECT_EQ(class_rows(read(path("val.csv"))),
            (std::map<std::string, int>{{"0.0", 3}, {"1.0", 3}}));
  // The first run rewrote the input, so the original labels are restored before the --cleanfile
  // run.
  write("clean.csv", text);
  ASSERT_EQ(split(input, {"-forcesplit", "50", "--cleanfile"}).status, 0);
  EXPECT_EQ(class_rows(read(input)), (std::map<std::string, int>{{"1.0", 5}, {"2.0", 5}}));
  EXPECT_EQ(class_rows(read(path("train.csv"))),
            (std::map<std::string, int>{{"1.0", 2}, {"2.0", 2}}));
}

TEST_F(SplitTool, RewritesTheInputInShortestForm) {
  // The blank line is dropped, whole numbers gain .0 and 1e-5 becomes 1e-05.
  const std::string input = write("clean.csv", "5,2\n\n3,1\n7.25,0\n1e-5,2\n");
  ASSERT_EQ(split(input, {"-riskoverfit"}).status, 0);
  EXPECT_EQ(read(input), "5.0,2.0\n3.0,1.0\n7.25,0.0\n1e-05,2.0\n");
}

TEST_F(SplitTool, BalancedModeStoresTheTrainingMeasurement) {
  core::LegacyRandomState rng(3);
  std::ostringstream s;
  // 400 rows whose label leans on the first attribute, so the measured data are not pure noise.
  for (int r = 0; r < 400; ++r) {
    const int a = static_cast<int>(rng.randint(0, 10));
    s << a << "," << rng.randint(0, 10) << "," << (a + rng.randint(0, 4) > 7 ? 1 : 0) << "\n";
  }
  const std::string input = write("clean.csv", s.str());
  // No -trainfile at all.
  const Outcome first = run_tool({path("val.csv"), "-inputfile", input});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string val = read(path("val.csv"));
  // The training part went to standard output.
  std::istringstream train_text(first.out);
  std::vector<std::vector<double>> rows;
  for (std::string line; std::getline(train_text, line);) {
    std::vector<double> row;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) row.push_back(std::stod(cell));
    rows.push_back(row);
  }
  const Table train = Table::from_rows(rows);
  const state::QDVModel qdv = state();
  // The stored measurement must be that of exactly the rows printed.
  EXPECT_EQ(CapacityMeasurement::from_value(qdv.train_capacity_result),
            multiclasscapreq_np_fast(train, 2));
  EXPECT_EQ(qdv.train_perc, static_cast<double>(train.rows()) / 400.0);
  // Shares 5 to 9 put between half and nine tenths of the rows in training.
  EXPECT_GE(qdv.train_perc, 0.5);
  EXPECT_LE(qdv.train_perc, 0.9);
  // Second run over the rewritten input: the same bytes.
  const Outcome second = run_tool({path("val.csv"), "-inputfile", input, "-trainfile", ""});
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(read(path("val.csv")), val);
}

TEST_F(SplitTool, KeepsOtherStateFields) {
  state::QDVModel before(path("model.qdv"));
  // A field the splitter does not set, saved before the run, must survive the splitter's update of
  // the state.
  before.attribute_rank = std::vector<std::int64_t>{2, 0};
  before.save();
  const std::string input = write("clean.csv", sized_classes({6, 6}));
  ASSERT_EQ(split(input, {"-forcesplit", "50"}).status, 0);
  const state::QDVModel after = state();
  EXPECT_EQ(after.attribute_rank, (std::vector<std::int64_t>{2, 0}));
  // Classes of 6 and 6 at 50 give 3 + 3 training rows out of 12.
  EXPECT_EQ(after.train_perc, 0.5);
}

TEST_F(SplitTool, UsageErrorsAndFailures) {
  // Status 2 for command-line faults: no -inputfile, no validation file, a -forcesplit that is not
  // a number.
  EXPECT_EQ(run_tool({path("val.csv")}).status, 2);
  EXPECT_EQ(run_tool({"-inputfile", path("x.csv")}).status, 2);
  EXPECT_EQ(run_tool({path("val.csv"), "-inputfile", path("x.csv"), "-forcesplit", "a"}).status, 2);
  const Outcome help = run_tool({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("50 for 50% 60 for 60%..."), std::string::npos);
  // Status -1 for faults in the data: a missing file, a single row, a cell that is not a number.
  EXPECT_EQ(split(path("missing.csv"), {}).status, -1);
  const std::string one_row = write("one.csv", "1,2,0\n");
  EXPECT_EQ(split(one_row, {}).status, -1);
  // The one-row input is left as it was, not rewritten.
  EXPECT_EQ(read(one_row), "1,2,0\n");
  const std::string bad = write("bad.csv", "1,2,0\n1,x,1\n");
  EXPECT_EQ(split(bad, {}).status, -1);
  // None of the failed runs wrote a state or a validation file.
  EXPECT_FALSE(fs::exists(path("model.qdv")));
  EXPECT_FALSE(fs::exists(path("val.csv")));
}

}  // namespace
}  // namespace orvellan::tools::split_trainval
