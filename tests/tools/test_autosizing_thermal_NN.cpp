// The tool autosizing_thermal_NN end to end: the files after a two-class
// and a multi-class build agree with the state and the capacity bound,
// repeated runs give the same bytes, and every failure leaves the files the
// step it failed at allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/random.hpp"
#include "quandrivel/tool.hpp"
#include "state/file_io.hpp"
#include "state/network.hpp"
#include "state/qdvstate.hpp"
#include "tools/autosizing_test_support.hpp"
#include "tools/autosizing_thermal_NN.hpp"
#include "tools/capacity.hpp"
#include "tools/split_trainval.hpp"
#include "tools/tool_test_support.hpp"

namespace orvellan::tools::autosizing_thermal_NN {
namespace {

using autosizing_testing::take_log;
namespace fs = std::filesystem;

// Registers the log-capturing environment once for the whole test program, so take_log sees the
// tool's log.
const auto* const capture = ::testing::AddGlobalTestEnvironment(new autosizing_testing::CaptureLog);

// One build's exit status, its stdout and stderr text, and the log captured during the run.
struct BuildRun {
  int status = 0;
  std::string out, err, log;
};

BuildRun run_builder(const std::vector<std::string>& args) {
  // Empties the log first so r.log holds only this run's text.
  take_log();
  std::ostringstream out, err;
  quandrivel::ToolIO io{out, err};
  BuildRun r;
  // The tests below read the status as 0 on success, -1 on a failure while running and 2 for an
  // option error.
  r.status = quandrivel::run_tool({"autosizing_thermal_NN", run}, args, io);
  r.out = out.str();
  r.err = err.str();
  r.log = take_log();
  return r;
}

// n rows of d attributes, 0/1 or uniform, classes from the first four; a
// CRC-like wide column last when asked.
Table fixture(std::size_t n, std::size_t d, int classes, bool binary, bool wide,
              std::uint32_t seed) {
  core::LegacyRandomState rng(seed);
  const std::size_t cols = d + (wide ? 1 : 0);
  Table t(n, cols + 1);
  for (std::size_t r = 0; r < n; ++r) {
    double s = 0;
    for (std::size_t j = 0; j < d; ++j) {
      const double v = rng.random_sample();
      t(r, j) = binary ? (v < 0.5 ? 0.0 : 1.0) : v;
      if (j < 4) s += t(r, j);
    }
    // The five possible values, 70000 + 977777·i for i in 0 .. 4, all reach 65536, so this column
    // is remapped. Their ranks equal i only when all five occur in the training table, which the
    // two-class test relies on.
    if (wide) t(r, d) = static_cast<double>(rng.randint(0, 5) * 977777 + 70000);
    const double noisy = s + (rng.random_sample() < 0.2 ? 1.0 : 0.0);
    // For uniform data the class is int(noisy × classes / 5) % classes. For example, 2 classes
    // with noisy 3.1 give int(1.24) = 1.
    t(r, cols) = binary ? static_cast<double>(static_cast<int>(noisy) % classes)
                        : static_cast<double>(static_cast<int>(noisy * classes / 5.0) % classes);
  }
  return t;
}

// Tables are written and read with the same formatter and reader the tools use, so file text can
// be compared byte for byte.
std::string text_of(const Table& t) { return split_trainval::split_file_text(t); }

Table read_table(const std::string& path) { return capacity::read_table_file(path); }

class BuilderTool : public testing_support::ToolTempDir {
 protected:
  BuilderTool() : ToolTempDir("autosizing_tool_") {}
  // The tool keeps its state in model.qdv beside model.pt, which the checks below load.
  std::vector<std::string> args() { return {path("model.pt"), path("train.csv"), path("val.csv")}; }
  void put(const Table& train, const Table& val) {
    write("train.csv", text_of(train));
    write("val.csv", text_of(val));
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    // Sorted so the listing can be compared against an exact expected list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The files after a successful build agree with the state and the bound.
  void expect_consistent(const BuildRun& r, std::int64_t classes) {
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    // On success stdout holds only the warning line; everything else goes to the log.
    EXPECT_EQ(r.out, std::string(kWarningLine) + "\n");
    state::QDVModel s(path("model.qdv"));
    s.load();
    EXPECT_EQ(s.n_classes, classes);
    const Table train = read_table(path("train.csv"));
    const Table val = read_table(path("val.csv"));
    const auto d = static_cast<std::int64_t>(train.cols()) - 1;
    EXPECT_EQ(static_cast<std::int64_t>(val.cols()) - 1, d);
    // n_components equals the final attribute count whether or not a projection was chosen.
    EXPECT_EQ(s.n_components, d);
    const state::Network n = state::read_network_file(path("model.pt"));
    const auto& first = std::get<state::LinearLayer>(n.layers.front());
    const auto& last = std::get<state::LinearLayer>(n.layers.back());
    EXPECT_EQ(first.in_features, d);
    // Two classes use one output, more classes use one output per class.
    const std::int64_t k = classes > 2 ? classes : 1;
    EXPECT_EQ(last.out_features, k);
    const CapacityMeasurement m = multiclasscapreq_np_fast(train, classes);
    // With three layers, the first layer's outputs give the hidden count h. For example, d = 5, h
    // = 3 and k = 1 give 3·6 + 4·1 = 22 weights, which must not exceed the capacity measured on
    // the written training table.
    if (n.layers.size() == 3) {
      const std::int64_t h = first.out_features;
      EXPECT_LE(h * (d + 1) + (h + 1) * k, m.capacity);
    }
    EXPECT_NE(
        r.log.find("Dimensionality after Automatic Preprocessing: " + std::to_string(d) + "\n"),
        std::string::npos);
  }
};

TEST_F(BuilderTool, TwoClassBuildRemapsAndKeepsTheCopies) {
  const Table train = fixture(120, 5, 2, false, true, 1);
  const Table val = fixture(40, 5, 2, false, true, 2);
  put(train, val);
  const BuildRun r = run_builder(args());
  expect_consistent(r, 2);
  // The copies hold the inputs as they were before any remapping.
  EXPECT_EQ(read(path("train_unchanged.csv")), text_of(train));
  EXPECT_EQ(read(path("val_unchanged.csv")), text_of(val));
  // The wide column became codes 0 .. 4 in both tables; the others stand.
  const Table t = read_table(path("train.csv"));
  const Table v = read_table(path("val.csv"));
  for (std::size_t row = 0; row < t.rows(); ++row) {
    // The wide column sits at index 5, after the five attributes, and each code equals its
    // multiplier i.
    EXPECT_EQ(t(row, 5), (train(row, 5) - 70000) / 977777) << row;
    EXPECT_EQ(t(row, 0), train(row, 0));
  }
  EXPECT_LE(v(0, 5), 4.0);
  state::QDVModel s(path("model.qdv"));
  s.load();
  EXPECT_EQ(s.list_of_cols_to_normalize, (std::vector<std::int64_t>{5}));
  EXPECT_FALSE(s.pcatrue);
  // The log's frame and progress table.
  for (const char* line :
       {"Starting Autosizing NN.", "Starting building on ", "Loading Data", "Done Loading Data\n",
        "# of Neurons     Trained Thus Far", "Done Training", "training examples left unlearned",
        "Training Accuracy:   ", "Validation Accuracy: ", "ONeuron PreTraining completed in ",
        "Saving Model...", "Now go run SGD training", "Ending Autosizing NN."})
    EXPECT_NE(r.log.find(line), std::string::npos) << line;
  // This message appears only when a projection was applied.
  EXPECT_EQ(r.log.find("Train and Validation files preprocessed"), std::string::npos);
}

TEST_F(BuilderTool, MultiClassBuildProjectsAndRepeatsByteForByte) {
  const Table train = fixture(300, 40, 3, true, false, 21);
  const Table val = fixture(60, 40, 3, true, false, 22);
  put(train, val);
  const BuildRun r = run_builder(args());
  expect_consistent(r, 3);
  state::QDVModel s(path("model.qdv"));
  s.load();
  ASSERT_TRUE(s.pcatrue) << "the fixture must make the search project";
  EXPECT_LT(*s.n_components, 40);
  EXPECT_NE(r.log.find("Train and Validation files preprocessed"), std::string::npos);
  EXPECT_NE(r.log.find("Worst Guess Accuracy"), std::string::npos);

  // Fresh copies of the same inputs, the options that change nothing.
  std::map<std::string, std::string> first;
  for (const char* f : {"model.pt", "model.qdv", "train.csv", "val.csv"}) first[f] = read(path(f));
  // The state is removed and the inputs rewritten, because the first run overwrote them, so the
  // second run starts from the same files.
  fs::remove(path("model.qdv"));
  put(train, val);
  auto more = args();
  // Extra seeds, a class preference and json output must leave every file byte-identical.
  for (const char* w : {"-num_seeds", "5", "-optimize_for_class", "1", "--json"}) more.push_back(w);
  const BuildRun again = run_builder(more);
  ASSERT_EQ(again.status, 0) << again.err;
  for (const auto& [f, bytes] : first) EXPECT_EQ(read(path(f)), bytes) << f;
}

TEST_F(BuilderTool, CellsKeepTheirValuesInTheSplitForm) {
  write("train.csv", "1,0.1,0\n2,0.5,1\n3,0.25,0\n1,0.75,1\n2,0.1,0\n0.5,3,1\n");
  write("val.csv", "1,0.1,0\n2,0.5,1\n");
  const BuildRun r = run_builder(args());
  ASSERT_EQ(r.status, 0) << r.err;
  // Cells come back as floats ("1" becomes "1.0"), and val.csv is rewritten in the same form even
  // though no column was remapped.
  EXPECT_EQ(read(path("val_unchanged.csv")), "1.0,0.1,0.0\n2.0,0.5,1.0\n");
  EXPECT_EQ(read(path("val.csv")), "1.0,0.1,0.0\n2.0,0.5,1.0\n");
}

TEST_F(BuilderTool, BadInputsFailBeforeAnyFileIsWritten) {
  struct Case {
    const char* name;
    const char* train;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"text cell", "a,b,c\n1,2,0\n", "could not convert string"},
      {"ragged rows", "1,2,0\n1,0\n", "the number of columns changed"},
      {"infinity", "1,2,0\ninf,3,1\n", "row 2, column 1 holds inf"},
      {"minus infinity", "1,2,0\n4,-inf,1\n", "row 2, column 2 holds -inf"},
      {"not a number", "1,2,0\n4,nan,1\n", "row 2, column 2 holds nan"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty directory, so the listing shows exactly what that run left
    // behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write("train.csv", c.train);
    write("val.csv", "1,2,0\n");
    const BuildRun r = run_builder(args());
    EXPECT_EQ(r.status, -1) << c.name;
    // No copies, state or model exist, so the failure came before any write.
    EXPECT_EQ(listing(), (std::vector<std::string>{"train.csv", "val.csv"})) << c.name;
    EXPECT_EQ(read(path("train.csv")), c.train) << c.name;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << ": " << r.err;
    // The error message ends with a newline.
    EXPECT_EQ(r.err.back(), '\n');
  }
  // A missing table, and a copy name that would leave the folder.
  fs::remove(path("train.csv"));
  EXPECT_EQ(run_builder(args()).status, -1);
  EXPECT_EQ(listing(), (std::vector<std::string>{"val.csv"}));
  fs::create_directories(path("d"));
  write("d/v.c", "1,2,0\n");
  write("train.csv", "1,2,0\n");
  // Following the naming test's cases, "d/v.c" would give the copy "d_unchanged.csv", which lies
  // outside d, so the run is refused before anything is written.
  const BuildRun cut = run_builder({path("model.pt"), path("train.csv"), path("d/v.c")});
  EXPECT_EQ(cut.status, -1);
  EXPECT_NE(cut.err.find("outside its folder"), std::string::npos) << cut.err;
  EXPECT_EQ(listing(), (std::vector<std::string>{"d", "train.csv", "val.csv"}));
}

TEST_F(BuilderTool, OptionsErrorsAndHelp) {
  const BuildRun bad = run_builder({"only-one"});
  // Status 2 is the option-parser result, and the warning line still comes first on stdout.
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out.rfind(kWarningLine, 0), 0u);
  EXPECT_EQ(run_builder({path("m.pt"), "a", "b", "-num_seeds", "x"}).status, 2);
  const BuildRun help = run_builder({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind(kWarningLine, 0), 0u);
  EXPECT_NE(help.out.find("Train model piece by piece"), std::string::npos);
  EXPECT_NE(help.out.find("-balance"), std::string::npos);
}

TEST_F(BuilderTool, FailuresAfterPreprocessingLeaveNoModelFile) {
  // An empty table fails in preprocessing: the copies exist, the inputs are
  // unchanged, no model file.
  write("train.csv", "");
  write("val.csv", "1,2,0\n");
  EXPECT_EQ(run_builder(args()).status, -1);
  EXPECT_FALSE(fs::exists(path("model.pt")));
  EXPECT_TRUE(fs::exists(path("train_unchanged.csv")));

  // An empty class under -balance fails after the inputs were overwritten;
  // the state already holds the remapping and the class count of the data.
  Table train = fixture(60, 3, 3, false, true, 5);
  for (std::size_t r = 0; r < train.rows(); ++r)
    if (train(r, 4) == 1) train(r, 4) = 2;  // ids 0 and 2: class 1 has no row
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  put(train, fixture(20, 3, 3, false, true, 6));
  const BuildRun balanced = run_builder([&] {
    auto a = args();
    a.push_back("-balance");
    return a;
  }());
  EXPECT_EQ(balanced.status, -1);
  EXPECT_FALSE(fs::exists(path("model.pt")));
  // The remapped training table was already written before the failure.
  EXPECT_NE(read(path("train.csv")), text_of(train));  // remapped wide column
  state::QDVModel s(path("model.qdv"));
  s.load();
  EXPECT_EQ(s.list_of_cols_to_normalize, (std::vector<std::int64_t>{3}));

  // A model path that cannot be written: -1, and what stood there stays.
  fs::remove_all(dir_);
  // A directory at the model path makes the save fail. The log shows the run reached the save, and
  // the directory is left as it was.
  fs::create_directories(path("model.pt"));
  put(fixture(80, 4, 2, false, false, 7), fixture(20, 4, 2, false, false, 8));
  const BuildRun blocked = run_builder(args());
  EXPECT_EQ(blocked.status, -1);
  EXPECT_TRUE(fs::is_directory(path("model.pt")));
  EXPECT_NE(blocked.log.find("Saving Model..."), std::string::npos);
}

TEST_F(BuilderTool, BalanceBuildsOnTheBalancedTableButKeepsTheFileWhole) {
  Table train = fixture(90, 4, 2, false, false, 9);
  put(train, fixture(30, 4, 2, false, false, 10));
  auto a = args();
  a.push_back("-balance");
  const BuildRun r = run_builder(a);
  ASSERT_EQ(r.status, 0) << r.err;
  // Balancing changes only the table the build trains on; train.csv keeps every row.
  EXPECT_EQ(read(path("train.csv")), text_of(train));
}

TEST(BuilderToolNames, CopyPathsAndTheCompletionLine) {
  EXPECT_EQ(unchanged_copy_path("dir/val.txt"), "dir/val_unchanged.csv");
  EXPECT_EQ(unchanged_copy_path("train.csv"), "train_unchanged.csv");
  EXPECT_THROW(unchanged_copy_path("d/ab"), core::ValueError);
  // The result has no folder part, so it stays beside the input, while "d/ab" would leave d.
  EXPECT_EQ(unchanged_copy_path("ab"), "_unchanged.csv");  // still beside it
  EXPECT_THROW(unchanged_copy_path("/ab"), core::ValueError);
  // The seconds are rounded, 1.4 to 1, after taking out days, hours and minutes.
  EXPECT_EQ(completion_line(86400 + 3600 + 60 + 1.4),
            "ONeuron PreTraining completed in 1d 1h 1m 1s");
  // 59.6 rounds to 60s, and the rounding does not carry into the minutes.
  EXPECT_EQ(completion_line(59.6), "ONeuron PreTraining completed in 0d 0h 0m 60s");
}

}  // namespace
}  // namespace orvellan::tools::autosizing_thermal_NN
