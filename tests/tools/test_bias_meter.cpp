// The bias meter: the random table against numpy's seeded generator, the
// counting and the answer lines, and whole tool runs for the three model
// kinds (program files run by python3, the network by libtorch).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/random.hpp"
#include "quandrivel/tool.hpp"
#include "state/network.hpp"
#include "state/qdvstate.hpp"
#include "state/tensor_backend.hpp"
#include "tools/bias_meter.hpp"

namespace orvellan::tools::bias_meter {
namespace {

namespace fs = std::filesystem;

TEST(BiasMeterTable, ColumnsTakeTheGeneratorsDrawsOneAfterAnother) {
  core::LegacyRandomState rng(0);
  const std::vector<double> t = random_table({0.0, -2.0, 3.0}, {1.0, 5.0, 3.0}, rng);
  ASSERT_EQ(t.size(), 3 * kRandomRows);
  // numpy: seed(0); uniform(0, 1, 10000); uniform(-2, 5, 10000).
  EXPECT_EQ(t[0], 0.5488135039273248);
  EXPECT_EQ(t[1], 3.2378758690278913);
  EXPECT_EQ(t[3 * 9999], 0.8135750799512289);
  EXPECT_EQ(t[3 * 9999 + 1], 2.3812065219426772);
  // A column with one value holds it throughout.
  for (std::size_t r = 0; r < kRandomRows; ++r) ASSERT_EQ(t[3 * r + 2], 3.0);
}

std::vector<double> classes_with_counts(const std::vector<int>& counts) {
  std::vector<double> out;
  for (std::size_t c = 0; c < counts.size(); ++c) out.insert(out.end(), counts[c], double(c));
  return out;
}

TEST(BiasMeterCounts, FiguresClassesAndAnswerLines) {
  struct Case {
    std::vector<int> counts;
    std::int64_t class_count;
    std::string json, text;
  };
  const std::string text_head = "Model bias:" + std::string(25, ' ');
  for (const Case& c : std::vector<Case>{
           {{3766, 6234},
            2,
            R"({"model_bias":24.68, "towards_class":1, "away_from_class":0})",
            "24.68% higher chance to pick class 1 over class 0"},
           {{5000, 5000},
            2,
            R"({"model_bias":0.0, "towards_class":0, "away_from_class":0})",
            "0.00% higher chance to pick class 0 over class 0"},
           {{4000, 6000},
            2,
            R"({"model_bias":20.0, "towards_class":1, "away_from_class":0})",
            "20.00% higher chance to pick class 1 over class 0"},
           {{4998, 5002},
            2,
            R"({"model_bias":0.04, "towards_class":1, "away_from_class":0})",
            "0.04% higher chance to pick class 1 over class 0"},
           {{10000},
            2,
            R"({"model_bias":100.0, "towards_class":0, "away_from_class":1})",
            "100.00% higher chance to pick class 0 over class 1"},
           // A network with one output on three classes: class 2 gets nothing.
           {{4000, 6000},
            3,
            R"({"model_bias":60.0, "towards_class":1, "away_from_class":2})",
            "60.00% higher chance to pick class 1 over class 2"},
       }) {
    std::vector<double> classes = classes_with_counts(c.counts);
    classes.push_back(7.0);  // ids past the class count are not counted
    classes.push_back(0.5);
    const Bias b = measure_bias(classes, c.class_count);
    EXPECT_EQ(json_line(b), c.json + "\n");
    EXPECT_EQ(text_line(b), text_head + c.text + "\n");
  }
}

class BiasMeterTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orv-bm-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // Column 0 spans [0, 1], column 1 holds 2 throughout; two classes.
    write("train.csv", "0,2,0\n1,2,1\n0.25,2,0\n");
  }
  void TearDown() override { fs::remove_all(dir); }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir + "/" + name) << text;
  }
  void state(int modeltype) const {
    state::QDVModel qdv(dir + "/model.qdv");
    qdv.modeltype = modeltype;
    qdv.save();
  }
  int run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    quandrivel::ToolIO io{out, err};
    return quandrivel::run_tool({"bias_meter", bias_meter::run, false}, args, io);
  }
  std::vector<std::string> args(const std::string& predictor = "a.py") const {
    return {dir + "/" + predictor, dir + "/model.pt", dir + "/train.csv", "-json"};
  }

  std::string dir;
  std::ostringstream out, err;
};

// The rule of every model below: class 1 where attribute 0 is at least 0.5.
// numpy's first 10,000 uniform draws in [0, 1) hold 4936 such values.
const std::string kExpected = R"({"model_bias":1.28, "towards_class":0, "away_from_class":1})";

const char* kEnergyFile =
    "import numpy as np\n"
    "print('loading the model')\n"
    "def classify(rows):\n"
    "    assert rows.dtype == np.float64 and rows.shape == (10000, 2)\n"
    "    return (rows[:, 0] >= 0.5).astype(float)\n";

TEST_F(BiasMeterTool, EnergyThresholdModelRunsInPythonAndLeavesNoCopy) {
  state(state::ECMODEL);
  write("model.pt", kEnergyFile);
  write("model.py", "users own file\n");
  ASSERT_EQ(run(args()), 0) << err.str();
  EXPECT_EQ(out.str(), "loading the model\n" + kExpected + "\n");
  std::ifstream kept(dir + "/model.py");
  std::string line;
  std::getline(kept, line);
  EXPECT_EQ(line, "users own file");
  // Two runs give the same line; without -json the text line.
  std::vector<std::string> text_args = args();
  text_args.pop_back();
  ASSERT_EQ(run(text_args), 0) << err.str();
  EXPECT_EQ(out.str(), "loading the model\nModel bias:" + std::string(25, ' ') +
                           "1.28% higher chance to pick class 0 over class 1\n");
}

TEST_F(BiasMeterTool, BoostedTreesUseTheStubProgram) {
  state(state::XGBMODEL);
  const std::string program =
      "import numpy as np\n"
      "def __classify(rows, return_probabilities=False, force_serial=False):\n"
      "    return np.array([1 if r[0] >= 0.5 else 0 for r in rows])\n";
  write("a.py", "raise SystemExit('the delivered program is not the one classified')\n");
  write("stub123.py", program);
  ASSERT_EQ(run(args()), 0) << err.str();
  EXPECT_EQ(out.str(), kExpected + "\n");
  // Without a stub the predictor program itself serves.
  fs::remove(dir + "/stub123.py");
  write("a.py", program);
  ASSERT_EQ(run(args()), 0) << err.str();
  EXPECT_EQ(out.str(), kExpected + "\n");
  fs::remove(dir + "/a.py");
  EXPECT_EQ(run(args()), -1);
  EXPECT_EQ(out.str(), "");
}

bool process_maps(const std::string& name) {
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// The network runs in this process, through the tensor module, which the
// first network loads: libtorch is mapped only from then on.
TEST_F(BiasMeterTool, NetworkModelRunsInProcess) {
  state(state::PTMODEL);
  state::Network net;
  net.layers.push_back(state::make_linear(2, 1, {1.0, 0.0}, std::vector<double>{-0.5}));
  state::write_network_file(net, dir + "/model.pt");
  EXPECT_FALSE(state::tensor_backend_loaded());
  EXPECT_FALSE(process_maps("libtorch_cpu"));
  ASSERT_EQ(run(args()), 0) << err.str();
  EXPECT_EQ(out.str(), kExpected + "\n");
  EXPECT_TRUE(state::tensor_backend_loaded());
  EXPECT_TRUE(process_maps("libtorch_cpu"));
  // A network for three attributes on data of two.
  state::Network wide;
  wide.layers.push_back(state::make_linear(3, 1, {1.0, 0.0, 0.0}, std::vector<double>{0.0}));
  state::write_network_file(wide, dir + "/model.pt");
  EXPECT_EQ(run(args()), -1);
  EXPECT_EQ(out.str(), "");
}

// The trained network lives in the state; the model file keeps the built one.
TEST_F(BiasMeterTool, NetworkOfTheStateIsTheModel) {
  state::Network built;
  built.layers.push_back(state::make_linear(2, 1, {-1.0, 0.0}, std::vector<double>{0.5}));
  state::write_network_file(built, dir + "/model.pt");
  state::Network trained;
  trained.layers.push_back(state::make_linear(2, 1, {1.0, 0.0}, std::vector<double>{-0.5}));
  state::QDVModel qdv(dir + "/model.qdv");
  qdv.setModel(trained, state::PTMODEL);
  qdv.save();
  ASSERT_EQ(run(args()), 0) << err.str();
  EXPECT_EQ(out.str(), kExpected + "\n");
  // Without a network in the state the model file decides: the built
  // network's rule is the opposite one.
  state(state::PTMODEL);
  ASSERT_EQ(run(args()), 0) << err.str();
  EXPECT_EQ(out.str(), R"({"model_bias":1.28, "towards_class":1, "away_from_class":0})"
                       "\n");
}

TEST_F(BiasMeterTool, FailuresAndUnknownModelTypes) {
  // No state beside the model file.
  EXPECT_EQ(run(args()), -1);
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str().find("Could not find QDVState."), std::string::npos) << err.str();
  // A program that cannot be loaded.
  state(state::ECMODEL);
  write("model.pt", "this is not python\n");
  EXPECT_EQ(run(args()), -1);
  EXPECT_EQ(out.str(), "");
  // No model.pt at all.
  fs::remove(dir + "/model.pt");
  EXPECT_EQ(run(args()), -1);
  // A model type none of the three: nothing printed, a normal end.
  state(7);
  EXPECT_EQ(run(args()), 0);
  EXPECT_EQ(out.str(), "");
  // Parser outcomes.
  EXPECT_EQ(run({"a.py", "model.pt"}), 2);
  EXPECT_EQ(run({"-h"}), 0);
  EXPECT_NE(out.str().find("report measurements as json"), std::string::npos);
}

}  // namespace
}  // namespace orvellan::tools::bias_meter
