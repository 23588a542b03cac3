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
#include "state/network.hpp"
#include "state/qdvstate.hpp"
#include "state/state_test_util.hpp"  // example_network
#include "tool_test_support.hpp"
#include "tools/predict_build_time.hpp"
#include "tools/predict_rigor_time.hpp"
#include "tools/predict_sgd_time.hpp"
#include "tools/registry.hpp"

namespace orvellan::tools {
namespace {

namespace fs = std::filesystem;
using testing_support::run_captured;
using testing_support::ToolOutcome;

// The pattern is used with regex_match, so the whole output must be one duration line including
// its newline. Each field may carry a minus sign.
const std::regex kDuration(R"(-?\d+d -?\d+h -?\d+m -?\d+s\n)");

// A cleaned table of `rows` rows: three attributes and a class of
// `classes` values that follows the attributes.
std::string table_text(int rows, int classes, int seed = 1) {
  // A fixed linear congruential step makes each seed give the same table on every run. With seed 1
  // the first state is 1103527590, whose bits from 16 up are 16838, so the first attribute is 8.
  // The class is the attribute sum mod classes, so it follows the attributes.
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
  // The file is read in binary so that snapshots compare exact bytes.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file below a folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Files are keyed by full path, so comparing two snapshots shows any file added, removed or
  // changed. Only regular files are recorded, so an empty folder left behind goes unseen.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().string()] = slurp(entry.path());
  return files;
}

double json_seconds(const std::string& out, const std::string& key) {
  // The answer must be a one-key object whose value is a float. If the key is missing or not a
  // float, the failures are recorded and 0.0 comes back, so the caller's comparison fails instead
  // of reading through a null pointer.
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
  // The training table has 120 rows and the validation table 30 rows from another seed. Both have
  // three attributes and two classes.
  void SetUp() override {
    ToolTempDir::SetUp();
    train = write("train.csv", table_text(120, 2));
    val = write("val.csv", table_text(30, 2, 7));
    // The working directory is the experiment's, so a file left there shows.
    previous_cwd = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The old working directory is restored before the base TearDown, so no later test runs with
    // the temporary folder as its current directory.
    fs::current_path(previous_cwd);
    ToolTempDir::TearDown();
  }
  std::string train, val;
  fs::path previous_cwd;
};

TEST_F(Estimators, BuildTimeAnswersInTextAndJsonAndLeavesNoFile) {
  // This snapshot is taken before any run, so the comparison at the end covers all three estimates
  // together.
  const auto before = snapshot(dir_);
  const ToolOutcome text = run_captured(predict_build_time::run, {train, val});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(std::regex_match(text.out, kDuration)) << text.out;

  // --verbose adds nothing to standard output, so the answer still parses as a one-key JSON
  // object.
  const ToolOutcome json =
      run_captured(predict_build_time::run, {train, val, "-num_seeds", "5", "-json", "--verbose"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_GT(json_seconds(json.out, "estimate_build_secs"), 0.0);

  // Many negative seeds outweigh loading and preprocessing: the estimate is
  // negative and its text follows floor division.
  const ToolOutcome negative =
      run_captured(predict_build_time::run, {train, val, "-num_seeds", "-100000000"});
  ASSERT_EQ(negative.status, 0) << negative.err;
  // rfind at position 0 only tests for a leading minus; the regex checks the rest.
  EXPECT_EQ(negative.out.rfind("-", 0), 0u) << negative.out;
  EXPECT_TRUE(std::regex_match(negative.out, kDuration)) << negative.out;

  EXPECT_EQ(snapshot(dir_), before);  // no dummy.qdv, the tables unchanged
}

TEST_F(Estimators, BuildTimeAcceptsAOneRowValidationTable) {
  // Validation accepts a single row of the training table's width, unlike training, which needs
  // two.
  const std::string one = write("one.csv", "1,2,3,0\n");
  const ToolOutcome o = run_captured(predict_build_time::run, {train, one, "-json"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_GT(json_seconds(o.out, "estimate_build_secs"), 0.0);
}

TEST_F(Estimators, BuildTimeRefusalsPrintNothingAndNameTheirReason) {
  const std::string one_class = write("one_class.csv", "1,2,3,0\n4,5,6,0\n7,8,9,0\n");
  const std::string one_row = write("one_row.csv", "1,2,3,0\n");
  const std::string text_cell = write("text.csv", "1,2,x,0\n4,5,6,1\n");
  // This table has two columns against the training table's four (three attributes and the class).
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
  // Each refusal returns -1 with nothing on standard output. The reason is searched only in the
  // last non-blank line of the error stream, so an earlier line cannot satisfy the test.
  for (const auto& c : cases) {
    const ToolOutcome o = run_captured(predict_build_time::run, c.args);
    EXPECT_EQ(o.status, -1) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
    EXPECT_NE(last_line(o.err).find(c.reason_part), std::string::npos) << o.err;
  }
}

TEST_F(Estimators, CommandLineErrorsAndHelp) {
  // Command-line errors exit with 2 and print the usage, unlike input refusals, which return -1.
  // Help exits with 0 and prints to standard output.
  const ToolOutcome usage = run_captured(predict_build_time::run, {train});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("usage: predict_build_time"), std::string::npos) << usage.err;
  EXPECT_EQ(run_captured(predict_build_time::run, {train, val, "-num_seeds", "x"}).status, 2);
  const ToolOutcome help = run_captured(predict_build_time::run, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Predict Time to Train model piece by piece"), std::string::npos);
}

// Short timed runs: five mini-batches per epoch.
std::vector<std::string> short_run(std::vector<std::string> args) {
  args.insert(args.end(), {"-b_per_e", "5"});
  return args;
}

TEST_F(Estimators, PrimingTimeWithAndWithoutANetworkFile) {
  // The path is named, but no file exists there yet, so the first run takes the branch without a
  // network file.
  const std::string model = path("model.pt");
  const auto before = snapshot(dir_);
  // No network file: one sized from the capacity measurement is timed.
  const ToolOutcome built = run_captured(predict_sgd_time::run, short_run({model, train, val}));
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_TRUE(std::regex_match(built.out, kDuration)) << built.out;
  // The snapshot is unchanged: the sized and timed network was not saved to model.pt.
  EXPECT_EQ(snapshot(dir_), before);

  // The network has three inputs to match the tables' three attributes; a mismatch is refused, as
  // PrimingTimeRefusals shows with ten.
  orvellan::state::write_network_file(orvellan::testing::example_network(3, 4, 1), model);
  const auto with_model = snapshot(dir_);
  const ToolOutcome json =
      run_captured(predict_sgd_time::run,
                   short_run({model, train, val, "-json", "-b", "1000", "-num_seeds", "9"}));
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_GT(json_seconds(json.out, "estimate_priming_sec"), 0.0);
  // One class with a network file: ln 1 = 0 leaves 1.15 x the load time.
  const std::string one_class = write("one_class.csv", "1,2,3,0\n4,5,6,0\n7,8,9,0\n");
  const ToolOutcome single =
      run_captured(predict_sgd_time::run, short_run({model, one_class, val, "-json"}));
  ASSERT_EQ(single.status, 0) << single.err;
  EXPECT_GT(json_seconds(single.out, "estimate_priming_sec"), 0.0);
  // Only the file count is compared, since one_class.csv is new; the JSON runs added nothing
  // besides it.
  EXPECT_EQ(snapshot(dir_).size(), with_model.size() + 1);  // only the table this test wrote
}

TEST_F(Estimators, PrimingTimeRefusals) {
  // model.pt is never written in this test, so the single-class case has no network file to fall
  // back on.
  const std::string model = path("model.pt");
  const std::string wide = path("wide.pt");
  orvellan::state::write_network_file(orvellan::testing::example_network(10, 5, 1), wide);
  const std::string junk = write("junk.pt", "not a network");
  const std::string one_class = write("one_class.csv", "1,2,3,0\n4,5,6,0\n");
  const std::string empty = write("empty.csv", "");
  const struct {
    std::vector<std::string> args;
    std::string reason_part;
  } cases[] = {
      {{wide, train, val}, "the network takes 10 inputs; the tables have 3 attributes"},
      {{junk, train, val}, "junk.pt"},
      {{model, one_class, val}, "single class and there is no network file"},
      {{model, train, empty}, "is empty"},
      {{model, train, val, "-b", "0"}, "-b must be at least 1"},
      {{model, train, val, "-b_per_e", "0"}, "-b_per_e must be at least 1"},
  };
  for (const auto& c : cases) {
    const ToolOutcome o = run_captured(predict_sgd_time::run, c.args);
    // This is the same failure path as the build-time refusals: status -1, empty output and the
    // reason on the last line.
    EXPECT_EQ(o.status, -1) << c.reason_part;
    EXPECT_EQ(o.out, "") << c.reason_part;
    EXPECT_NE(last_line(o.err).find(c.reason_part), std::string::npos) << o.err;
  }
}

// The experiment's state beside the tables.
void write_state(const std::string& file, int modeltype, double accuracy, double target) {
  // Only modeltype, accuracy and target_acc are set; every other field keeps what a new QDVModel
  // holds.
  orvellan::state::QDVModel state(file);
  state.modeltype = modeltype;
  state.accuracy = core::Value(accuracy);
  state.target_acc = target;
  state.save();
}

TEST_F(Estimators, RigorTimeZeroAnswerAndFullMeasurementLeaveTheStateAsItWas) {
  const std::string qdv = path("model.qdv");
  // A network that reached its target: zero at once, in the form asked for.
  write_state(qdv, 1, 0.95, 0.95);
  // The snapshot is taken after the state is written, so the zero answers must leave model.qdv and
  // the tables untouched.
  auto before = snapshot(dir_);
  EXPECT_EQ(run_captured(predict_rigor_time::run, {train, val}).out, "0d 0h 0m 0s\n");
  EXPECT_EQ(run_captured(predict_rigor_time::run, {train, val, "-json"}).out,
            "{\"estimate_rigor_secs\": 0.0}\n");
  EXPECT_EQ(snapshot(dir_), before);

  // Below the target, another model kind, or fresh defaults: the full
  // measurement, and the state stays byte for byte (its remapping is not
  // recomputed from the tables).
  const struct {
    int modeltype;
    double accuracy, target;
  } states[] = {{1, 0.5, 0.95}, {2, 1.0, 0.5}, {3, 1.0, 0.5}, {1, 0.0, 1.0}};
  for (const auto& st : states) {
    write_state(qdv, st.modeltype, st.accuracy, st.target);
    // The snapshot is retaken for each state, because write_state rewrites model.qdv before every
    // run.
    before = snapshot(dir_);
    const ToolOutcome o =
        run_captured(predict_rigor_time::run, short_run({train, val, "-num_seeds", "3", "-json"}));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_GT(json_seconds(o.out, "estimate_rigor_secs"), 0.0) << st.modeltype;
    EXPECT_EQ(snapshot(dir_), before) << st.modeltype;
  }
  // One seed: no further run, zero after the full measurement.
  EXPECT_EQ(run_captured(predict_rigor_time::run, short_run({train, val, "-num_seeds", "1"})).out,
            "0d 0h 0m 0s\n");
  EXPECT_EQ(
      run_captured(predict_rigor_time::run, short_run({train, val, "-num_seeds", "1", "-json"}))
          .out,
      "{\"estimate_rigor_secs\": 0.0}\n");
  // No seed: a negative estimate.
  const ToolOutcome none =
      run_captured(predict_rigor_time::run, short_run({train, val, "-num_seeds", "0", "-json"}));
  EXPECT_LT(json_seconds(none.out, "estimate_rigor_secs"), 0.0);
}

TEST_F(Estimators, RigorTimeRefusals) {
  // With no model.qdv in the folder, the reason is exactly this line.
  const ToolOutcome missing = run_captured(predict_rigor_time::run, {train, val});
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(last_line(missing.err), "Could not find QDVState.");
  // A valid state is written here, so the refusals in the loop come from the inputs and options,
  // not from the state.
  write_state(path("model.qdv"), 1, 0.0, 1.0);
  const std::string one_class = write("one_class.csv", "1,2,3,0\n4,5,6,0\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {one_class, val}, {train, val, "-b", "0"}, {train, val, "-b_per_e", "-1"}}) {
    const ToolOutcome o = run_captured(predict_rigor_time::run, args);
    EXPECT_EQ(o.status, -1) << args[0];
    EXPECT_EQ(o.out, "");
  }
  // Overwriting the state with unreadable text also gives -1, not a usage error.
  write("model.qdv", "damaged");
  const ToolOutcome damaged = run_captured(predict_rigor_time::run, {train, val});
  EXPECT_EQ(damaged.status, -1);
  EXPECT_EQ(damaged.out, "");
  // A non-integer option value is still a command-line error with status 2, even with a damaged
  // state present.
  EXPECT_EQ(run_captured(predict_rigor_time::run, {train, val, "-b", "x"}).status, 2);
}

// py_repr prints the shortest digits that round-trip, so evaluating the operands in another order
// changes the last digits and fails. A seed count of -2 is accepted and gives a smaller result
// than 3.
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
    // The tools are registered before the service starts any job.
    register_all_tools();
    service.console = &console;
    // The service is told no CUDA device is available, whatever the machine has.
    service.cuda_available = [] { return false; };
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array; a null return
    // stops the test.
    char pattern[] = "/tmp/orv-estimator-jobs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    service.init(root);
    // The calls below name train.csv, val.csv and model.qdv without a folder and find them in this
    // local<pid> folder under the root.
    workspace = root + "/local" + std::to_string(::getpid());
    fs::create_directory(workspace);
    std::ofstream(workspace + "/train.csv") << table_text(120, 2);
    std::ofstream(workspace + "/val.csv") << table_text(30, 2, 7);
  }
  // The root is removed together with the workspace and anything the jobs wrote.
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
  // A failed job answers with an empty string and leaves -1 as the last exit status.
  EXPECT_EQ(service.call("estimateBuildTime", {"token", "missing.csv", "val.csv", 1, true}),
            core::Value(""));
  EXPECT_EQ(service.last_exit_status, -1);
}

TEST_F(EstimatorJobs, PrimingAndRigorTimeThroughTheService) {
  // model.pt does not exist in the workspace, so the priming job runs without a network file.
  const core::Value priming =
      service.call("estimatePrimingTime", {"token", "model.pt", "train.csv", "val.csv", true});
  EXPECT_EQ(service.last_exit_status, 0);
  EXPECT_GT(json_seconds(priming.as_str(), "estimate_priming_sec"), 0.0);

  // Without the experiment's state the rigor estimate fails: an empty answer.
  EXPECT_EQ(service.call("estimateRigorTime", {"token", "train.csv", "val.csv", 10, true}),
            core::Value(""));
  EXPECT_EQ(service.last_exit_status, -1);
  // Writing a state into the workspace is enough for the same call to succeed.
  write_state(workspace + "/model.qdv", 1, 0.0, 1.0);
  const core::Value rigor =
      service.call("estimateRigorTime", {"token", "train.csv", "val.csv", 2, true});
  EXPECT_EQ(service.last_exit_status, 0);
  EXPECT_GT(json_seconds(rigor.as_str(), "estimate_rigor_secs"), 0.0);
}

}  // namespace
}  // namespace orvellan::tools
