// A build that failed where its exit status is not reported is caught by
// what it left: the experiment state's model-info record and the model file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "driver/job_results.hpp"
#include "quandrivel/meter.hpp"
#include "state/qdvstate.hpp"
#include "tests/driver/driver_support.hpp"

using orvellan::core::Value;
using orvellan::quandrivel::JobFailed;

namespace {

// The record of a state that the split made and no builder touched.
Value split_state_record() {
  // The model is built on a name only, and no builder writes to it. Its model-info record is the
  // baseline that every kind must reject.
  orvellan::state::QDVModel qdv("model.qdv");
  return qdv.get_model_info();
}

// The result is the JobFailed message, or an empty string when require_model accepts the record.
// Any other exception passes through and fails the test.
std::string failure_of(const std::string& algorithm, const Value& record) {
  try {
    orvellan::driver::require_model(algorithm, record);
  } catch (const JobFailed& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(JobResults, AModelInfoRecordWithoutTheKindsModelFailsTheRun) {
  const Value fresh = split_state_record();
  EXPECT_EQ(failure_of("DT", fresh),
            "The decision-tree builder failed: the model-info record holds no model");
  EXPECT_EQ(failure_of("RF", fresh),
            "The boosted-tree builder failed: the model-info record holds no model");
  EXPECT_EQ(failure_of("NN", fresh),
            "The network builder failed: the model-info record holds no model");
  // A none Value in place of a record is rejected as well.
  EXPECT_NE(failure_of("RF", Value()), "") << "no record at all";

  struct Case {
    const char* algorithm;
    const char* key;
    Value value;
  };
  // Each row adds the one key that a kind's builder writes. For NN, either w_o or w_h alone is
  // enough to count as a model.
  const Case built[] = {
      {"DT", "energy_thresholds", Value::list({Value(0.5)})},
      {"RF", "logits_dict", Value("{0: [0.1, -0.1]}")},
      {"NN", "w_o", Value::list({Value::list({Value(1.0)})})},
      {"NN", "w_h", Value::list({Value::list({Value(1.0), Value(-1.0)})})},  // one hidden unit
  };
  for (const Case& c : built) {
    Value record = fresh;
    record[Value(c.key)] = c.value;
    // The RF rows also set n_boosters to 2 next to logits_dict, so that record is accepted as
    // built.
    if (std::string(c.algorithm) == "RF") record[Value("n_boosters")] = Value(2);
    EXPECT_EQ(failure_of(c.algorithm, record), "") << c.algorithm;
    // Another kind's model is still none of this kind.
    EXPECT_NE(failure_of(std::string(c.algorithm) == "DT" ? "NN" : "DT", record), "")
        << c.algorithm;
  }
}

TEST(JobResults, AResultFileTheJobDirectoryLacksFailsTheRun) {
  using orvellan::quandrivel::Meter;
  driver_test::TempDir tmp;
  Meter::dontconnect("localhost", std::nullopt, true);
  // require_result_file throws JobFailed while the job directory holds no file of that name. The
  // message has the form "<builder> failed: the job directory holds no <name>".
  EXPECT_THROW(orvellan::driver::require_result_file("The network builder", "model.pt"), JobFailed);
  try {
    orvellan::driver::require_result_file("The network builder", "model.pt");
  } catch (const JobFailed& e) {
    EXPECT_STREQ(e.what(), "The network builder failed: the job directory holds no model.pt");
  }
  const std::filesystem::path made = tmp.path / "model.pt";
  std::ofstream(made) << "weights";
  // After this upload the same call passes. The upload is what makes model.pt appear in the job
  // directory.
  Meter::upload(made.string());
  EXPECT_NO_THROW(orvellan::driver::require_result_file("The network builder", "model.pt"));
  // Meter is used through static calls, so its state would outlive this test. wipe and reset come
  // after the last check.
  Meter::wipe();
  Meter::reset();
}
