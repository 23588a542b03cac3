// The trainer as a tool: its output lines, what it records in the state
// (checked against a numpy forward pass of the recorded weights), its
// failure path and its parser outcomes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include "core/json.hpp"
#include "core/pytext.hpp"
#include "core/python_oracle.hpp"
#include "core/random.hpp"
#include "state/sizer.hpp"
#include "tools/tool_test_support.hpp"
#include "tools/train_pytorch_sigmoid.hpp"

namespace orvellan::tools::train_pytorch_sigmoid {
namespace {

namespace fs = std::filesystem;
using testing_support::run_captured;
using testing_support::ToolOutcome;

// Rows of `attribs` uniform attributes; the class is the band of the first
// two attributes' sum, so a small network learns it.
std::string table_text(std::size_t rows, std::size_t attribs, int n_classes, std::uint32_t seed) {
  // The generator is seeded on each call, so a seed always yields the same table. The fixture uses
  // seed 1 for training and seed 2 for validation.
  core::LegacyRandomState rng(seed);
  std::ostringstream text;
  for (std::size_t r = 0; r < rows; ++r) {
    double sum = 0;
    for (std::size_t a = 0; a < attribs; ++a) {
      const double v = rng.random_sample();
      if (a < 2) sum += v;
      text << v << ",";
    }
    // The class is the band that the sum of the first two attributes falls in over [0, 2). For
    // example, with 2 classes a sum of 1.3 gives int(0.65 * 2) = 1. The min keeps a sum at the top
    // edge in the last class.
    const int label = std::min(n_classes - 1, static_cast<int>(sum / 2.0 * n_classes));
    text << label << "\n";
  }
  return text.str();
}

// Builds a Linear layer between each pair of neighbouring widths, with a ReLU before every Linear
// layer after the first. {4, 3, 1} gives layers Linear(4,3), ReLU, Linear(3,1) at indices 0 to 2.
// Weights are uniform in [-1, 1] from a fixed seed, and every bias is 0.25.
state::Network network(std::vector<std::int64_t> widths, bool zero_dim_bias = false) {
  core::LegacyRandomState rng(3);
  state::Network net;
  for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
    if (i) net.layers.emplace_back(state::ReLULayer{});
    const std::int64_t in = widths[i], out = widths[i + 1];
    std::vector<double> w(static_cast<std::size_t>(in * out));
    for (double& v : w) v = rng.uniform(-1, 1);
    net.layers.push_back(
        state::make_linear(in, out, w, std::vector<double>(out, 0.25), state::DType::Float64));
  }
  if (zero_dim_bias) {
    auto& last = std::get<state::LinearLayer>(net.layers.back());
    // An empty shape makes the last bias zero-dimensional, a case the recorded state must still
    // turn into a one-value list.
    last.bias->shape = {};
  }
  return net;
}

class Trainer : public testing_support::ToolTempDir {
 protected:
  Trainer() : ToolTempDir("orv-train-") {}

  // Writes the network file, 150 training rows and 50 validation rows, with as many attributes as
  // the first layer takes in. It also writes a state holding the split (1 - test_perc, test_perc).
  // Calling it again rewrites every one of these files.
  void fixture(const state::Network& net, int n_classes, double test_perc = 0.25) {
    model = path("model.pt");
    state::write_network_file(net, model);
    const auto attribs =
        static_cast<std::size_t>(std::get<state::LinearLayer>(net.layers[0]).in_features);
    train = write("train.csv", table_text(150, attribs, n_classes, 1));
    val = write("val.csv", table_text(50, attribs, n_classes, 2));
    state::QDVModel qdv(path("model.qdv"));
    qdv.set_split(1.0 - test_perc, test_perc);
    qdv.save();
  }
  ToolOutcome run(std::vector<std::string> extra) {
    // Every run names the network, both tables and -b_per_e 40, followed by the test's own
    // options.
    std::vector<std::string> args = {model, train, val, "-b_per_e", "40"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_captured(train_pytorch_sigmoid::run, args);
  }
  // Loads model.qdv from disk each time, so it reflects the latest run.
  state::QDVModel state() {
    state::QDVModel qdv(path("model.qdv"));
    qdv.load();
    return qdv;
  }
  // Accuracy and per-class rates of the recorded weights, by numpy in
  // single precision, on a table file: "acc tpr0 tpr1 ...".
  std::vector<double> numpy_figures(const state::QDVModel& qdv, const std::string& table,
                                    int n_classes) {
    // The recorded lists, the table path and the class count go as JSON to a numpy script on
    // stdin. The script runs one ReLU hidden layer and then the output layer. A single logit
    // counts as class 1 when it is >= 0; otherwise the largest logit wins. It prints the accuracy,
    // then each class's rate, or nan for a class with no rows.
    core::Dict weights;
    auto matrix = [](const state::FloatMatrix& m) {
      core::List rows;
      for (const auto& row : m) {
        core::List r;
        for (double v : row) r.emplace_back(v);
        rows.emplace_back(std::move(r));
      }
      return core::Value(std::move(rows));
    };
    auto vector = [](const state::FloatVector& v) {
      core::List l;
      for (double x : v) l.emplace_back(x);
      return core::Value(std::move(l));
    };
    weights.set(core::Value("w_h"), matrix(qdv.w_h));
    weights.set(core::Value("b_h"), vector(qdv.b_h));
    weights.set(core::Value("w_o"), matrix(qdv.w_o));
    weights.set(core::Value("b_o"), vector(qdv.b_o));
    weights.set(core::Value("table"), core::Value(table));
    weights.set(core::Value("n"), core::Value(n_classes));
    const std::string script = R"(
import json, sys
import numpy as np
d = json.load(sys.stdin)
t = np.loadtxt(d["table"], delimiter=",", dtype=np.float32, ndmin=2)
x, y = t[:, :-1], t[:, -1].astype(np.int64)
f = np.float32
h = np.maximum(x @ np.array(d["w_h"], dtype=f).T + np.array(d["b_h"], dtype=f), f(0))
o = h @ np.array(d["w_o"], dtype=f).T + np.array(d["b_o"], dtype=f)
p = (o[:, 0] >= 0).astype(np.int64) if o.shape[1] == 1 else o.argmax(axis=1)
out = [float((p == y).mean())]
for c in range(d["n"]):
    m = y == c
    out.append(float((p[m] == c).mean()) if m.any() else float("nan"))
print(" ".join(repr(v) for v in out))
)";
    // A failing script is reported, but parsing still runs. The loop below stops at the first
    // token that does not read as a double.
    const auto py = orvellan::testing::run_python(script, core::json_dumps(core::Value(weights)));
    EXPECT_EQ(py.status, 0) << py.err;
    std::vector<double> figures;
    std::istringstream in(py.out);
    for (double v; in >> v;) figures.push_back(v);
    return figures;
  }

  std::string model, train, val;
};

// getline drops each newline, and a final newline does not add an empty entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(Trainer, TwoClassesPrimedRecordedAndReproducedByNumpy) {
  const state::Network built = network({4, 3, 1}, true);
  fixture(built, 2);
  const std::string network_file = read(model);
  // The tool trains for at most 4 epochs, with 0.95 as the accuracy to stop at.
  const ToolOutcome o = run({"-json", "-stopat", "0.95", "-max_epochs", "4"});
  ASSERT_EQ(o.status, 0) << o.err;

  // One JSON line per epoch, then the two closing lines.
  const std::vector<std::string> lines = lines_of(o.out);
  // At least one epoch line plus the two closing lines.
  ASSERT_GE(lines.size(), 3u);
  const core::Value first = core::json_loads(lines[0]);
  // rfind with position 0 is a prefix test.
  EXPECT_EQ(lines[0].rfind("{\"Epoch\":0, \"Train_acc\":", 0), 0u) << lines[0];
  EXPECT_EQ(core::py_repr(first[core::Value("Progress_percent")]), "0.0");
  EXPECT_EQ(lines[lines.size() - 2].rfind("Priming completed in 0d 0h 0m ", 0), 0u);
  EXPECT_EQ(lines.back().rfind("Best Acc: ", 0), 0u);
  // Every line except the last two is an epoch record, numbered 0, 1, 2 and so on in order.
  for (std::size_t i = 0; i + 2 < lines.size(); ++i)
    EXPECT_EQ(core::json_loads(lines[i])[core::Value("Epoch")].as_int(),
              static_cast<std::int64_t>(i));

  const state::QDVModel qdv = state();
  ASSERT_TRUE(std::holds_alternative<state::Network>(qdv.model));
  const auto& trained = std::get<state::Network>(qdv.model);
  EXPECT_EQ(qdv.modeltype, state::PTMODEL);
  EXPECT_EQ(qdv.n_classes, 2);
  EXPECT_EQ(qdv.target_acc, 0.95);
  EXPECT_EQ(qdv.MEC.as_int(), state::sizer(trained).capacity);
  const double train_acc = qdv.accuracy.as_double(), val_acc = qdv.val_accuracy.as_double();
  // 150 is the number of training rows written by fixture.
  EXPECT_EQ(qdv.capacity_utilized.as_int(), measured_capacity(val_acc, train_acc, 150));
  ASSERT_EQ(qdv.w_h.size(), 3u);
  ASSERT_EQ(qdv.w_h[0].size(), 4u);
  ASSERT_EQ(qdv.w_o.size(), 1u);
  EXPECT_EQ(qdv.b_o.size(), 1u);  // the zero-dimensional bias as one value
  EXPECT_EQ(qdv.n_output_logits.as_int(), 1);
  // The weights were drawn anew and trained; the network file stays as built.
  EXPECT_NE(qdv.w_h[0][0], std::get<state::LinearLayer>(built.layers[0]).weight.values[0]);
  EXPECT_EQ(read(model), network_file);
  // The state's lists are the network's own values.
  EXPECT_EQ(qdv.w_h[1][2],
            std::get<state::LinearLayer>(trained.layers[0]).weight.values[1 * 4 + 2]);

  const std::vector<double> on_train = numpy_figures(qdv, train, 2);
  const std::vector<double> on_val = numpy_figures(qdv, val, 2);
  ASSERT_EQ(on_train.size(), 3u);
  // Exact equality means the tool's recorded accuracies match numpy's float32 forward pass over
  // the recorded lists.
  EXPECT_EQ(on_train[0], train_acc);
  EXPECT_EQ(on_val[0], val_acc);
  // The closing line shows the validation accuracy as a percent rounded to 2 places, in Python
  // repr form.
  EXPECT_EQ(lines.back(), "Best Acc: " + core::py_repr(core::py_round(100.0 * val_acc, 2)) + "%");

  // The same files and options give the same network.
  const state::Network once = trained;
  ASSERT_EQ(run({"-json", "-stopat", "0.95", "-max_epochs", "4"}).status, 0);
  EXPECT_EQ(std::get<state::Network>(state().model), once);
}

TEST_F(Trainer, FavouredClassRecordsItsRatesAndWithoutSplitTheSizerCapacity) {
  // A test_perc of 1.0 records the split (0.0, 1.0), which the checks below treat as no split.
  fixture(network({3, 4, 3}), 3, 1.0);
  const ToolOutcome o = run({"-O", "1", "-balance_batches", "-max_epochs", "2"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> lines = lines_of(o.out);
  // Without -json no epoch lines are printed.
  ASSERT_EQ(lines.size(), 2u);  // no -json: the closing lines only
  const state::QDVModel qdv = state();
  EXPECT_EQ(qdv.n_classes, 3);
  EXPECT_EQ(qdv.n_output_logits.as_int(), 3);
  // No split recorded: capacity_utilized is the sizer's, val_accuracy untouched.
  EXPECT_EQ(qdv.capacity_utilized.as_int(), qdv.MEC.as_int());
  EXPECT_EQ(qdv.val_accuracy.as_int(), 0);
  // The training figure is class 1's rate on the training table, a 32-bit
  // quotient.
  const std::vector<double> on_train = numpy_figures(qdv, train, 3);
  ASSERT_EQ(on_train.size(), 4u);
  // Index 0 is the accuracy and index 1 is class 0's rate, so index 2 is class 1's rate. It is
  // compared as a float because the tool stores a 32-bit quotient.
  EXPECT_EQ(static_cast<float>(on_train[2]), qdv.accuracy.as_double());
}

TEST_F(Trainer, OneModuleNetworkKeepsTheLoadedOutputLists) {
  // {4, 3} is a single Linear module. The preset output lists 7 and 8 must survive training, while
  // w_h takes that layer's three rows.
  fixture(network({4, 3}), 3);
  {
    state::QDVModel qdv = state();
    qdv.w_o = {{7.0}};
    qdv.b_o = {8.0};
    qdv.save();
  }
  ASSERT_EQ(run({"-max_epochs", "1"}).status, 0);
  const state::QDVModel qdv = state();
  EXPECT_EQ(qdv.w_h.size(), 3u);
  EXPECT_EQ(qdv.n_output_logits.as_int(), 3);
  EXPECT_EQ(qdv.w_o, (state::FloatMatrix{{7.0}}));
  EXPECT_EQ(qdv.b_o, (state::FloatVector{8.0}));
}

TEST_F(Trainer, FailuresEndWithTheirReasonAndLeaveTheStateAsItWas) {
  fixture(network({4, 3, 1}), 2);
  const std::string good_train = read(train);
  const std::string before = read(path("model.qdv"));
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::vector<std::string> extra;
    const char* reason;
  };
  // An empty reason matches any text, since find("") returns 0. Those cases only need some failure
  // reason to be present.
  const std::vector<Case> cases = {
      {"text cell", [&] { write("train.csv", "0.1,0.2,0.3,abc,1\n" + good_train); }, {}, ""},
      {"ragged rows", [&] { write("train.csv", "0.1,0.2,1\n" + good_train); }, {}, ""},
      {"unreadable network", [&] { write("model.pt", "{not a network"); }, {}, "model.pt"},
      {"single class",
       [&] { write("train.csv", "0.1,0.2,0.3,0.4,1\n0.5,0.6,0.7,0.8,1\n"); },
       {},
       ""},
      {"favoured class past the classes", [] {}, {"-O", "2"}, "-O 2"},
      {"favoured class below -1", [] {}, {"-O", "-2"}, "-O -2"},
      {"missing state", [&] { fs::remove(path("model.qdv")); }, {}, "model.qdv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // before was read after the first fixture call. Because fixture writes the same state each
    // time, an untouched state file still matches it byte for byte.
    fixture(network({4, 3, 1}), 2);
    c.setup();
    // Checked after setup, because the missing-state case removes the file.
    const bool state_there = fs::exists(path("model.qdv"));
    const ToolOutcome o = run(c.extra);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.out, "");
    const std::string reason = quandrivel::failure_reason(o.err);
    EXPECT_FALSE(reason.empty()) << o.err;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // A failed run must neither change an existing state file nor create one.
    if (state_there)
      EXPECT_EQ(read(path("model.qdv")), before);
    else
      EXPECT_FALSE(fs::exists(path("model.qdv")));
  }
}

// -h exits 0. A non-integer epoch count, a missing validation table and an unknown option each
// give parser status 2.
TEST_F(Trainer, ParserOutcomes) {
  fixture(network({4, 3, 1}), 2);
  EXPECT_EQ(run_captured(train_pytorch_sigmoid::run, {"-h"}).status, 0);
  EXPECT_EQ(run({"-max_epochs", "2.5"}).status, 2);
  EXPECT_EQ(run_captured(train_pytorch_sigmoid::run, {model, train}).status, 2);
  EXPECT_EQ(run({"-nosuchoption"}).status, 2);
}

TEST(RecordTraining, NonFiniteWeightsAreNeverRecorded) {
  state::QDVModel qdv("unused.qdv");
  state::Network net = network({2, 2, 1});
  // layers[2] is the second Linear layer of {2, 2, 1}.
  std::get<state::LinearLayer>(net.layers[2]).weight.values[1] =
      std::numeric_limits<double>::infinity();
  // The throw leaves qdv.model as monostate, so no network is stored.
  EXPECT_THROW(record_training(qdv, net, {}), core::ValueError);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(qdv.model));
  // Two modules: capacity fields only, no weight lists.
  state::Network two;
  two.layers.push_back(state::make_linear(2, 2, {1, 2, 3, 4}, std::vector<double>{0, 0}));
  two.layers.emplace_back(state::ReLULayer{});
  record_training(qdv, two, {});
  EXPECT_TRUE(qdv.w_h.empty());
  // The 6 here equals the layer's 4 weights plus its 2 biases.
  EXPECT_EQ(qdv.MEC.as_int(), 6);
}

}  // namespace
}  // namespace orvellan::tools::train_pytorch_sigmoid
