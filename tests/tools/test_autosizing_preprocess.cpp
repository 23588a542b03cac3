// The builder's preprocessing: column codes and the remapping records, the
// PCA records and projections against scikit-learn's exact solver, the
// capacity-guided search against a fresh fit per candidate, and the class
// balancing against numpy's draws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/python_oracle.hpp"
#include "core/random.hpp"
#include "state/qdvstate.hpp"
#include "tools/autosizing_pca.hpp"
#include "tools/autosizing_preprocess.hpp"
#include "tools/autosizing_test_support.hpp"

namespace orvellan::tools::autosizing {
namespace {

using autosizing_testing::rows;
using autosizing_testing::take_log;

// Registers the log-capturing environment once for the whole test program, so take_log can hand
// back what preprocess writes; gtest takes ownership of the object, and the pointer exists only to
// run the registration at static initialization.
const auto* const capture = ::testing::AddGlobalTestEnvironment(new autosizing_testing::CaptureLog);

class Preprocess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory named after the test, so no two tests share a model.qdv;
    // remove_all first clears anything left by an earlier run of the same test.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("autosizing_pre_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string state_path() const { return (dir_ / "model.qdv").string(); }
  std::filesystem::path dir_;
};

// Copies one column out so it can be compared whole against an expected vector with EXPECT_EQ.
std::vector<double> column(const Table& t, std::size_t c) {
  std::vector<double> out;
  for (std::size_t r = 0; r < t.rows(); ++r) out.push_back(t(r, c));
  return out;
}

// Each cell is written as a hex float, one comma-separated row per line, so the Python side reads
// the exact bits back through float.fromhex and both sides work on identical inputs.
std::string csv_of(const Table& t) {
  std::string out;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    for (std::size_t c = 0; c < t.cols(); ++c) {
      out += (c ? "," : "") + orvellan::testing::hex_float(t(r, c));
    }
    out += "\n";
  }
  return out;
}

// Splits on whitespace and parses each word with strtod; a word strtod cannot read becomes 0.
std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(std::strtod(word.c_str(), nullptr));
  return out;
}

// A 0/1 table: n rows of d attributes, the class a noisy function of the
// first few.
Table binary_table(std::size_t n, std::size_t d, int classes, std::uint32_t seed) {
  // The fixed seed makes the same table on every run, which the search test relies on to make the
  // search choose a projection.
  core::LegacyRandomState rng(seed);
  Table t(n, d + 1);
  for (std::size_t r = 0; r < n; ++r) {
    double s = 0;
    for (std::size_t j = 0; j < d; ++j) {
      t(r, j) = rng.random_sample() < 0.5 ? 0.0 : 1.0;
      if (j < 4) s += t(r, j);
    }
    const double noisy = s + (rng.random_sample() < 0.2 ? 1.0 : 0.0);
    // The class is (sum of the first four attributes plus a 20% chance of 1), truncated, modulo
    // classes. For example, attributes 1,0,1,1 with the extra 1 give 4, and 4 % 3 = 1.
    t(r, d) = static_cast<double>(static_cast<int>(noisy) % classes);
  }
  return t;
}

TEST(ColumnNorm, RanksOfTheDistinctValues) {
  struct Case {
    std::vector<double> column;
    std::vector<std::int64_t> codes;
    std::size_t distinct;
  };
  // Codes are ranks among the distinct values sorted ascending. In the first case the distinct
  // values are 3, 5 and 70000, so 70000→2, 5→1 and 3→0, giving {2,1,2,0}.
  const std::vector<Case> cases = {
      {{70000, 5, 70000, 3}, {2, 1, 2, 0}, 3},
      {{4, 4, 4}, {0, 0, 0}, 1},
      {{0.0, -0.0, 1.0}, {0, 0, 1}, 2},  // signed zeros are one value
      {{-100000, 70000}, {0, 1}, 2},
  };
  for (const Case& c : cases) {
    const ColumnCodes coded = columnnorm(c.column);
    EXPECT_EQ(coded.codes, c.codes);
    EXPECT_EQ(coded.mapping.size(), c.distinct);
  }
  const ColumnCodes example = columnnorm(std::vector<double>{70000, 5, 70000, 3});
  // The mapping prints as a Python dict with float keys in ascending order, each key paired with
  // its code.
  EXPECT_EQ(core::py_repr(core::Value(example.mapping)), "{3.0: 0, 5.0: 1, 70000.0: 2}");
}

TEST_F(Preprocess, NormalizeRemapsWideColumnsAndSavesTheRecords) {
  // Columns: largest exactly 65536 (wide), 65535.9 (not), -100000 with 70000
  // (wide), -100000 with 5 (not), the class (not).
  Table t =
      rows({{65536, 65535.9, -100000, -100000, 0}, {3, 1, 70000, 5, 1}, {65536, 2, 70000, 5, 0}});
  // normalize both fills this model and saves it to state_path(); the reload further down checks
  // the saved copy.
  state::QDVModel s(state_path());
  normalize(t, s);
  // Column 0 reaches 65536, so it is remapped: distinct values 3 and 65536 give codes 0 and 1.
  // Column 1 stops at 65535.9 and keeps its values, as does column 3, whose largest value is 5
  // despite the -100000.
  EXPECT_EQ(column(t, 0), (std::vector<double>{1, 0, 1}));
  EXPECT_EQ(column(t, 1), (std::vector<double>{65535.9, 1, 2}));
  EXPECT_EQ(column(t, 2), (std::vector<double>{0, 1, 1}));
  EXPECT_EQ(column(t, 3), (std::vector<double>{-100000, 5, 5}));
  // Only remapped column indices are recorded, in column order, with one mapping per index in the
  // same order.
  EXPECT_EQ(s.list_of_cols_to_normalize, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(core::py_repr(s.mappings), "[{3.0: 0, 65536.0: 1}, {-100000.0: 0, 70000.0: 1}]");
  state::QDVModel saved(state_path());
  saved.load();
  EXPECT_EQ(saved.list_of_cols_to_normalize, s.list_of_cols_to_normalize);

  // Remapped again: no wide column is left, two empty lists replace the
  // records, and the file is written all the same.
  std::filesystem::remove(state_path());
  // After the first pass, columns 0 and 2 hold only 0 and 1, column 1 still tops out at 65535.9
  // and column 3 at 5, so nothing is wide.
  normalize(t, s);
  EXPECT_TRUE(s.list_of_cols_to_normalize.empty());
  EXPECT_EQ(core::py_repr(s.mappings), "[]");
  EXPECT_TRUE(std::filesystem::exists(state_path()));

  // The class column is tested like every other.
  Table big = rows({{1, 70000}, {2, 0}});
  // Column 1 holds 0 and 70000, so its codes are 1 and 0. The list holds only {1}: each call
  // replaces the records rather than adding to them.
  normalize(big, s);
  EXPECT_EQ(column(big, 1), (std::vector<double>{1, 0}));
  EXPECT_EQ(s.list_of_cols_to_normalize, (std::vector<std::int64_t>{1}));
}

TEST(Balance, UndersamplesToTheSmallestClassAsNumpyDraws) {
  // Classes 0, 1, 2 with 10, 4 and 7 rows (attribute = row number), and one
  // row of class 5, outside 0 .. 2, which balancing leaves out.
  std::vector<std::vector<double>> r;
  const std::vector<int> labels = {0, 0, 1, 2, 0, 2, 0, 1, 0, 2, 0,
                                   0, 2, 1, 0, 2, 2, 0, 1, 2, 0, 5};
  for (std::size_t i = 0; i < labels.size(); ++i)
    r.push_back({static_cast<double>(i), static_cast<double>(labels[i])});
  const Table t = rows(r);
  // Seeding the global state with the script's seed lets balance's draws line up with numpy's. The
  // script permutes and truncates each larger class in turn, keeps the minority class in order,
  // then permutes the stacked result.
  core::global_random_state().seed(5);
  const Table b = balance(t, 3);
  // The counts are 10, 4 and 7, so the minority is 4, and 4 rows for each of 3 classes make 12.
  ASSERT_EQ(b.rows(), 12u);
  const std::string script =
      "import numpy as np, sys\n"
      "t = np.array([[float.fromhex(v) for v in l.split(',')] for l in sys.stdin.read().split()])\n"
      "np.random.seed(5)\n"
      "idx = [np.where(t[:, -1] == i)[0] for i in range(3)]\n"
      "m = min(len(i) for i in idx)\n"
      "blocks = [t[i] if len(i) == m else np.random.permutation(t[i])[:m] for i in idx]\n"
      "out = np.random.permutation(np.vstack(blocks))\n"
      "print(' '.join(str(v) for v in out[:, 0]))\n";
  const auto oracle = orvellan::testing::run_python(script, csv_of(t));
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  // The attribute is the original row number, so equal columns mean the same rows in the same
  // order.
  EXPECT_EQ(column(b, 0), numbers(oracle.out));

  // Equal classes (or one class): the table itself, nothing drawn.
  const Table equal = rows({{1, 0}, {2, 1}, {3, 1}, {4, 0}});
  core::global_random_state().seed(1);
  EXPECT_EQ(balance(equal, 2), equal);
  // A fresh state seeded with 1 must give the same next draw as the global one, which proves
  // balance consumed no random numbers for equal classes.
  EXPECT_EQ(core::global_random_state().next_uint32(), core::LegacyRandomState(1).next_uint32());
  // A class without rows makes the minority 0: no rows at all.
  EXPECT_EQ(balance(rows({{1, 0}, {2, 0}, {3, 2}}), 3).rows(), 0u);
}

TEST(Pca, RecordsAndProjectionsMatchTheExactSolver) {
  // 40 rows of 5 attributes, plus a class column at index 5 that PCA must not use.
  Table t(40, 6);
  core::LegacyRandomState rng(3);
  for (std::size_t r = 0; r < 40; ++r) {
    for (std::size_t j = 0; j < 5; ++j) t(r, j) = rng.random_sample() * static_cast<double>(j + 1);
    // Making column 2 depend on column 0 concentrates variance, so the leading components are well
    // separated.
    t(r, 2) += 2 * t(r, 0);  // correlated columns
    t(r, 5) = static_cast<double>(r % 2);
  }
  Table other(3, 6);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t j = 0; j < 6; ++j) other(r, j) = rng.random_sample();
  // The decomposition is fitted once; record(3) and projected(3, t) both take its first three
  // components, and project_with applies the record to rows it was not fitted on, matching
  // p.transform.
  const PcaDecomposition pca(t);
  const state::PcaRecord rec = pca.record(3);
  const Table projected = pca.projected(3, t);
  const Table mapped = project_with(rec, other);
  const std::string script =
      "import numpy as np, sys\n"
      "from sklearn.decomposition import PCA\n"
      "lines = sys.stdin.read().split('\\n\\n')\n"
      "rd = lambda s: np.array([[float.fromhex(v) for v in l.split(',')] for l in s.split()])\n"
      "t, o = rd(lines[0]), rd(lines[1])\n"
      "p = PCA(n_components=3, svd_solver='full')\n"
      "f = p.fit_transform(t[:, :-1])\n"
      "vals = [p.mean_, p.components_.ravel(), p.explained_variance_, "
      "p.explained_variance_ratio_,\n"
      "        p.singular_values_, [p.noise_variance_], f.ravel(), p.transform(o[:, "
      ":-1]).ravel()]\n"
      "print('\\n'.join(' '.join(repr(float(v)) for v in a) for a in vals))\n";
  // csv_of ends every row with a newline, so joining the two tables with one more newline leaves
  // the blank line the script splits on.
  const auto oracle = orvellan::testing::run_python(script, csv_of(t) + "\n" + csv_of(other));
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  std::vector<std::vector<double>> expected;
  std::istringstream in(oracle.out);
  for (std::string line; std::getline(in, line);) expected.push_back(numbers(line));
  // One output line per array, in the same order as the vector built below.
  ASSERT_EQ(expected.size(), 8u);
  std::vector<double> components, fitted, transformed;
  // Components are flattened row by row to match components_.ravel().
  for (const auto& row : rec.components)
    components.insert(components.end(), row.begin(), row.end());
  for (std::size_t r = 0; r < projected.rows(); ++r)
    for (std::size_t c = 0; c < 3; ++c) fitted.push_back(projected(r, c));
  for (std::size_t r = 0; r < mapped.rows(); ++r)
    for (std::size_t c = 0; c < 3; ++c) transformed.push_back(mapped(r, c));
  const std::vector<std::vector<double>> ours = {rec.mean,
                                                 components,
                                                 rec.explained_variance,
                                                 rec.explained_variance_ratio,
                                                 rec.singular_values,
                                                 {rec.noise_variance},
                                                 fitted,
                                                 transformed};
  // Values are compared with their signs and a tolerance of 1e-9 × (1 + |expected|), so the
  // component orientation must agree with the solver's, and values near zero are held to about
  // 1e-9 absolute.
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(ours[i].size(), expected[i].size()) << i;
    for (std::size_t j = 0; j < ours[i].size(); ++j)
      EXPECT_NEAR(ours[i][j], expected[i][j], 1e-9 * (1 + std::abs(expected[i][j])))
          << i << "," << j;
  }
  // Column 3, after the three components, carries the class unchanged.
  EXPECT_EQ(projected(7, 3), t(7, 5));  // the class column follows
  EXPECT_EQ(mapped.cols(), 4u);
  EXPECT_EQ(rec.n_samples, 40);
  EXPECT_EQ(rec.n_features_in, 5);
  EXPECT_FALSE(rec.whiten);
}

TEST_F(Preprocess, SearchKeepsTheLowestRiskOfAFreshFitPerCandidate) {
  Table train = binary_table(300, 40, 3, 21);
  Table val = binary_table(60, 40, 3, 22);
  // preprocess rewrites train and val in place, so untouched copies are kept for the reference
  // search.
  const Table train_in = train;
  const Table val_in = val;
  state::QDVModel s(state_path());
  // Discards log text from earlier tests so the captured log holds only this call.
  take_log();
  const PreprocessResult r = preprocess(train, val, s, 3);
  const std::string log = take_log();

  // The reference search: a fresh exact fit for every candidate.
  const CapacityMeasurement base = multiclasscapreq_np_fast(train_in, 3);
  const std::int64_t d = 40;
  // m is the capacity per attribute, truncated. The candidates run from m while below 10m, below d
  // − 2 and below the 300 rows.
  const std::int64_t m = static_cast<std::int64_t>(static_cast<double>(base.capacity) / d);
  EXPECT_EQ(r.m, m);
  ASSERT_GT(m, 0) << "the fixture must give the search candidates";
  ASSERT_LT(m, d);
  // No projection is the starting point, at d with the unprojected risk. A candidate wins only
  // with a strictly lower risk, so on a tie the smaller k stays.
  double best = base.risk_NN;
  std::int64_t chosen = d;
  for (std::int64_t k = m; k < 10 * m && k < d - 2 && k < 300; ++k) {
    const double risk =
        multiclasscapreq_np_fast(project_with(fit_pca(train_in, k), train_in), 3).risk_NN;
    if (risk < best) {
      best = risk;
      chosen = k;
    }
  }
  ASSERT_NE(chosen, d) << "the fixture must make the search choose a projection";
  EXPECT_TRUE(r.do_pca);
  EXPECT_EQ(r.dimensionality, chosen);
  EXPECT_NE(
      log.find("Dimensionality after Automatic Preprocessing: " + std::to_string(chosen) + "\n"),
      std::string::npos);
  // Both tables keep the chosen components plus the class column.
  ASSERT_EQ(train.cols(), static_cast<std::size_t>(chosen + 1));
  ASSERT_EQ(val.cols(), static_cast<std::size_t>(chosen + 1));
  EXPECT_EQ(column(val, static_cast<std::size_t>(chosen)), column(val_in, 40));
  // The state must hold what a fresh fit at the chosen size gives, not some leftover from the
  // search.
  const state::PcaRecord expected = fit_pca(train_in, chosen);
  EXPECT_TRUE(s.pcatrue);
  EXPECT_EQ(s.n_components, chosen);
  ASSERT_TRUE(s.sklearn_obj.has_value());
  EXPECT_EQ(s.sklearn_obj->components.size(), expected.components.size());
  for (std::size_t j = 0; j < expected.explained_variance.size(); ++j)
    EXPECT_NEAR(s.explained_variance[j], expected.explained_variance[j], 1e-9);
  // Projecting the untouched validation rows with that fresh fit must reproduce the preprocessed
  // validation table value by value.
  const Table refit = project_with(expected, val_in);
  for (std::size_t i = 0; i < refit.data().size(); ++i)
    EXPECT_NEAR(val.data()[i], refit.data()[i], 1e-9);
}

TEST_F(Preprocess, SmallOrWideCapacityTablesAreOnlyRemapped) {
  // Ten rows are never projected; the log reports d.
  Table small = binary_table(10, 8, 2, 4);
  // Column 0 holds 80000 once and 3 otherwise, so it is wide: codes 1 then nine 0s.
  for (std::size_t r = 0; r < 10; ++r) small(r, 0) = r == 0 ? 80000 : 3;
  Table val = binary_table(1, 8, 2, 5);  // one row
  // 7 is absent from the training map.
  val(0, 0) = 7;
  state::QDVModel s(state_path());
  take_log();
  const PreprocessResult r = preprocess(small, val, s, 2);
  EXPECT_FALSE(r.do_pca);
  // Without projection the reported dimensionality is the attribute count, 8.
  EXPECT_EQ(r.dimensionality, 8);
  EXPECT_NE(take_log().find("Dimensionality after Automatic Preprocessing: 8"), std::string::npos);
  EXPECT_EQ(column(small, 0), (std::vector<double>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(val.cols(), 9u);
  EXPECT_FALSE(s.pcatrue);
  EXPECT_EQ(s.list_of_cols_to_normalize, (std::vector<std::int64_t>{0}));
  // A validation value the map lacks gets the next code and joins the map.
  EXPECT_EQ(val(0, 0), 2.0);
  // The new code comes after the two existing codes, and the dict keeps insertion order, so 7.0
  // appears last.
  EXPECT_EQ(core::py_repr(s.mappings), "[{3.0: 0, 80000.0: 1, 7.0: 2}]");
}

}  // namespace
}  // namespace orvellan::tools::autosizing
