// The estimators' shared pieces: the duration text with Python's float
// division, the JSON answer, the checked inputs and the placement budget.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "tool_test_support.hpp"
#include "tools/estimator_support.hpp"

namespace {

namespace est = orvellan::tools::estimators;
using orvellan::tools::Table;

TEST(DurationText, FloorsDaysHoursMinutesAndRoundsSecondsWithoutCarry) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {119.6, "0d 0h 1m 60s"},      {58.5, "0d 0h 0m 58s"},    {59.5, "0d 0h 0m 60s"},
      {3600.5, "0d 1h 0m 0s"},      {-5.3, "-1d 23h 59m 55s"}, {205.4, "0d 0h 3m 25s"},
      {93784.4, "1d 2h 3m 4s"},     {0.0, "0d 0h 0m 0s"},      {86399.9, "0d 23h 59m 60s"},
      {12345.678, "0d 3h 25m 46s"}, {-0.0, "-0d 0h 0m 0s"},    {1e18, "11574074074074d 1h 46m 40s"},
  };
  for (const auto& c : cases) EXPECT_EQ(est::duration_text(c.seconds), c.text) << c.seconds;
}

// The key is quoted with one space after the colon, and the float is written as its shortest
// round-trip text: 0.0 keeps its .0, and 0.1 + 0.2 shows all seventeen digits.
TEST(JsonEstimate, WritesTheNumberAsJsonDumps) {
  EXPECT_EQ(est::json_estimate("estimate_build_secs", 12345.678),
            "{\"estimate_build_secs\": 12345.678}");
  EXPECT_EQ(est::json_estimate("estimate_rigor_secs", 0.0), "{\"estimate_rigor_secs\": 0.0}");
  EXPECT_EQ(est::json_estimate("estimate_priming_sec", 0.1 + 0.2),
            "{\"estimate_priming_sec\": 0.30000000000000004}");
}

// In doubles ln 1000 / ln 10 falls just below 3, so truncation gives 2. Base 1 has logarithm 0 and
// is refused with ValueError.
TEST(DepthCap, TruncatesTheQuotientOfTheLogarithms) {
  EXPECT_EQ(est::depth_cap(1000, 2), 9);   // 9.97
  EXPECT_EQ(est::depth_cap(1000, 10), 2);  // 2.9999999999999996
  EXPECT_EQ(est::depth_cap(2, 2), 1);
  EXPECT_EQ(est::depth_cap(1, 2), 0);
  EXPECT_THROW(est::depth_cap(1000, 1), orvellan::core::ValueError);
}

// Strict means a cost equal to the bound is refused. Each pair sits one row either side of the
// bound, so an off-by-one or a rounded cost shows.
TEST(DeviceBudget, IsStrictAndExact) {
  // 100 columns, 10 first-layer units, factor 33: 199,669 rows fit, 199,670 reach the bound.
  EXPECT_TRUE(est::fits_device_budget(199'669, 100, 10, 33));
  EXPECT_FALSE(est::fits_device_budget(199'670, 100, 10, 33));
  // The factor 66: 20,000,000 exactly stays on the host, one less fits.
  EXPECT_FALSE(est::fits_device_budget(199'340, 100, 10, 66));
  EXPECT_TRUE(est::fits_device_budget(199'339, 100, 10, 66));
  // Products beyond 64 bits do not wrap into a small cost.
  EXPECT_FALSE(est::fits_device_budget(std::int64_t{1} << 40, std::int64_t{1} << 40, 1, 66));
}

// The labels 0.9, 1.2, -0.5 and 2.0 truncate to 0, 1, 0 and 2, so three distinct classes are
// counted. NaN, infinity and 1e19, which is above the largest signed 64-bit integer, are each
// refused.
TEST(ClassCount, TruncatesLabelsAndRefusesWhatHasNoIntegerValue) {
  const Table table(4, 2, {0, 0.9, 1, 1.2, 2, -0.5, 3, 2.0});
  EXPECT_EQ(est::class_count(table), 3);  // 0, 1, 2 after truncation (-0.5 is 0)
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double bad : {nan, std::numeric_limits<double>::infinity(), 1e19}) {
    const Table t(2, 2, {0, 0, 1, bad});
    EXPECT_THROW(est::class_count(t), orvellan::core::ValueError) << bad;
  }
  const Table one_class(3, 2, {0, 1, 1, 1.5, 2, 1});
  EXPECT_EQ(est::class_count(one_class), 1);
  // The labels 1, 1.5 and 1 all truncate to 1. The plain count accepts one class, and only the
  // checked variant refuses it.
  EXPECT_THROW(est::checked_class_count(one_class), orvellan::core::ValueError);
}

TEST(BatchOption, RefusesBelowOne) {
  EXPECT_EQ(est::checked_batch_option("-b", 1), 1);
  EXPECT_THROW(est::checked_batch_option("-b", 0), orvellan::core::ValueError);
  EXPECT_THROW(est::checked_batch_option("-b_per_e", -3), orvellan::core::ValueError);
}

class EstimatorTables : public orvellan::tools::testing_support::ToolTempDir {
 protected:
  EstimatorTables() : ToolTempDir("orv-est-tables-") {}
};

// Training needs two rows, while validation needs one row whose width equals the given column
// count. A missing file raises FileNotFoundError rather than ValueError, and a non-numeric cell is
// refused like a width mismatch.
TEST_F(EstimatorTables, TrainingNeedsTwoRowsValidationOneOfTheSameWidth) {
  const std::string two = write("two.csv", "1,0\n2,1\n");
  const std::string one = write("one.csv", "1,0\n");
  const std::string empty = write("empty.csv", "");
  const std::string wide = write("wide.csv", "1,2,0\n");
  EXPECT_EQ(est::load_training_table(two).rows(), 2u);
  EXPECT_THROW(est::load_training_table(one), orvellan::core::ValueError);
  EXPECT_THROW(est::load_training_table(path("missing.csv")), orvellan::core::FileNotFoundError);
  const Table val = est::load_validation_table(one, 2);
  EXPECT_EQ(val.rows(), 1u);
  EXPECT_EQ(val.cols(), 2u);
  EXPECT_THROW(est::load_validation_table(empty, 2), orvellan::core::ValueError);
  EXPECT_THROW(est::load_validation_table(wide, 2), orvellan::core::ValueError);
  EXPECT_THROW(est::load_validation_table(write("text.csv", "1,a\n"), 2),
               orvellan::core::ValueError);
}

TEST(ThrowAwayFolder, IsPrivateAndGoesWithItsFiles) {
  std::string folder;
  {
    est::ThrowAwayFolder scratch;
    const std::string file = scratch.file("dummy.qdv");
    folder = std::filesystem::path(file).parent_path().string();
    std::ofstream(file) << "x";
    // Masking with perms::all drops any special bits, so only the owner's read, write and execute
    // may remain.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  // The folder is removed at scope end even though it still holds a file.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
