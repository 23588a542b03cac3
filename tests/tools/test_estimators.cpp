// The build-time estimators on small fixture experiments: what they print
// (text and JSON), what they refuse through the failure path, and that no
// estimate writes a file of the experiment or of the working directory.
// Timings vary, so figures are checked by their form and by the parts of
// the estimate that do not depend on them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/pytext.hpp"
#include "quandrivel/rpcserver.hpp"
#include "tool_test_support.hpp"
#include "tools/predict_build_time.hpp"
#include "tools/registry.hpp"

namespace orvellan::tools {
namespace {

namespace fs = std::filesystem;
using testing_support::run_captured;
using testing_support::ToolOutcome;

const std::regex kDuration(R"(-?\d+d -?\d+h -?\d+m -?\d+s\n)");

// A cleaned table of `rows` rows: three attributes and a class of
// `classes` values that follows the attributes.
std::string table_text(int rows, int classes, int seed = 1) {
  std::string text;
  unsigned state = static_cast<unsigned>(seed);
  for (int r = 0; r < rows; ++r) {
    int sum = 0;
    for (int c = 0; c < 3; ++c) {
      state = state * 1103515245u + 12345u;
      const int v = static_cast<int>((state >> 16) % 10);
      sum += v;
      text += std::to_string(v) + ",";
    }
    text += std::to_string(sum % classes) + "\n";
  }
  return text;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file below a folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().string()] = slurp(entry.path());
  return files;
}

double json_seconds(const std::string& out, const std::string& key) {
  const core::Value v = core::json_loads(out);
  EXPECT_EQ(v.as_dict().size(), 1u) << out;
  const core::Value* seconds = v.as_dict().find(core::Value(key));
  EXPECT_NE(seconds, nullptr) << out;
  EXPECT_TRUE(seconds != nullptr && seconds->is_float()) << out;
  return seconds != nullptr && seconds->is_float() ? seconds->as_double() : 0.0;
}

// The last line of the error stream holding more than blanks.
std::string last_line(const std::string& err) { return quandrivel::failure_reason(err); }

class Estimators : public testing_support::ToolTempDir {
 protected:
  Estimators() : ToolTempDir("orv-estimators-") {}
  void SetUp() override {
    ToolTempDir::SetUp();
    train = write("train.csv", table_text(120, 2));
    val = write("val.csv", table_text(30, 2, 7));
    // The working directory is the experiment's, so a file left there shows.
    previous_cwd = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_cwd);
    ToolTempDir::TearDown();
  }
  std::string train, val;
  fs::path previous_cwd;
};

TEST_F(Estimators, BuildTimeAnswersInTextAndJsonAndLeavesNoFile) {
  const auto before = snapshot(dir_);
  const ToolOutcome text = run_captured(predict_build_time::run, {train, val});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(std::regex_match(text.out, kDuration)) << text.out;

  const ToolOutcome json =
      run_captured(predict_build_time::run, {train, val, "-num_seeds", "5", "-json", "--verbose"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_GT(json_seconds(json.out, "estimate_build_secs"), 0.0);

  // Many negative seeds outweigh loading and preprocessing: the estimate is
  // negative and its text follows floor division.
  const ToolOutcome negative =
      run_captured(predict_build_time::run, {train, val, "-num_seeds", "-100000000"});
  ASSERT_EQ(negative.status, 0) << negative.err;
  EXPECT_EQ(negative.out.rfind("-", 0), 0u) << negative.out;
  EXPECT_TRUE(std::regex_match(negative.out, kDuration)) << negative.out;

  EXPECT_EQ(snapshot(dir_), before);  // no dummy.qdv, the tables unchanged
}

TEST_F(Estimators, BuildTimeAcceptsAOneRowValidationTable) {
  const std::string one = write("one.csv", "1,2,3,0\n");
  const ToolOutcome o = run_captured(predict_build_time::run, {train, one, "-json"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_GT(json_seconds(o.out, "estimate_build_secs"), 0.0);
}

TEST_F(Estimators, BuildTimeRefusalsPrintNothingAndNameTheirReason) {
  const std::string one_class = write("one_class.csv", "1,2,3,0\n4,5,6,0\n7,8,9,0\n");
  const std::string one_row = write("one_row.csv", "1,2,3,0\n");
  const std::string text_cell = write("text.csv", "1,2,x,0\n4,5,6,1\n");
  const std::string narrow = write("narrow.csv", "1,0\n2,1\n");
  const struct {
    std::vector<std::string> args;
    std::string reason_part;
  } cases[] = {
      {{one_class, val}, "at least two are needed"},
      {{one_row, val}, "at least two rows"},
      {{text_cell, val}, "could not convert string 'x'"},
      {{path("missing.csv"), val}, "No such file or directory"},
      {{train, narrow}, "has 2 columns, the training table 4"},
  };
  for (const auto& c : cases) {
    const ToolOutcome o = run_captured(predict_build_time::run, c.args);
    EXPECT_EQ(o.status, -1) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
    EXPECT_NE(last_line(o.err).find(c.reason_part), std::string::npos) << o.err;
  }
}

TEST_F(Estimators, CommandLineErrorsAndHelp) {
  const ToolOutcome usage = run_captured(predict_build_time::run, {train});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("usage: predict_build_time"), std::string::npos) << usage.err;
  EXPECT_EQ(run_captured(predict_build_time::run, {train, val, "-num_seeds", "x"}).status, 2);
  const ToolOutcome help = run_captured(predict_build_time::run, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Predict Time to Train model piece by piece"), std::string::npos);
}

TEST(BuildEstimate, EvaluatesLeftToRightAsDefined) {
  // Reference values from Python's evaluation of the same expressions.
  const double hidden = predict_build_time::hidden_estimate(1000, 250, 7, 1.25e-6, 3.5e-7, 2.0e-4);
  EXPECT_EQ(core::py_repr(hidden), "0.10619104503705995");
  const double per_build =
      predict_build_time::per_build_estimate(hidden, 1000, 250, 9.0e-7, 1.1e-7, 2.0e-4);
  EXPECT_EQ(core::py_repr(per_build), "0.11530306115200911");
  EXPECT_EQ(core::py_repr(predict_build_time::build_estimate(0.31, 0.02, 3, per_build)),
            "0.7435001018016301");
  EXPECT_EQ(core::py_repr(predict_build_time::build_estimate(0.31, 0.02, -2, per_build)),
            "0.10933326546557998");
  // No hidden units: no hidden-layer time.
  EXPECT_EQ(predict_build_time::hidden_estimate(1000, 250, 0, 1.0, 1.0, 1.0), 0.0);
}

// The job service's operations start the estimators as short jobs.
class EstimatorJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    register_all_tools();
    service.console = &console;
    service.cuda_available = [] { return false; };
    char pattern[] = "/tmp/orv-estimator-jobs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    service.init(root);
    workspace = root + "/local" + std::to_string(::getpid());
    fs::create_directory(workspace);
    std::ofstream(workspace + "/train.csv") << table_text(120, 2);
    std::ofstream(workspace + "/val.csv") << table_text(30, 2, 7);
  }
  void TearDown() override { fs::remove_all(root); }
  std::string root, workspace;
  std::ostringstream console;
  quandrivel::rpcserver::JobService service;
};

TEST_F(EstimatorJobs, BuildTimeThroughTheService) {
  const core::Value answer =
      service.call("estimateBuildTime", {"token", "train.csv", "val.csv", 3, true});
  ASSERT_TRUE(answer.is_str());
  EXPECT_EQ(service.last_exit_status, 0);
  EXPECT_GT(json_seconds(answer.as_str(), "estimate_build_secs"), 0.0);
  const core::Value text = service.call("estimateBuildTime", {"token", "train.csv", "val.csv"});
  EXPECT_TRUE(std::regex_match(text.as_str(), kDuration)) << text.as_str();
  EXPECT_EQ(service.call("estimateBuildTime", {"token", "missing.csv", "val.csv", 1, true}),
            core::Value(""));
  EXPECT_EQ(service.last_exit_status, -1);
}

}  // namespace
}  // namespace orvellan::tools
