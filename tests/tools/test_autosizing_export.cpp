// The exports of the grown networks: layouts, pruning of dead two-class
// units with their log lines, the class-mean collapse, element types and
// the written file.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.hpp"
#include "state/file_io.hpp"
#include "state/network.hpp"
#include "tools/autosizing_export.hpp"
#include "tools/autosizing_test_support.hpp"

namespace orvellan::tools::autosizing {
namespace {

using autosizing_testing::take_log;
using state::DType;
using state::LinearLayer;

// Registering CaptureLog as a global environment is what lets take_log return the lines the code
// under test logs.
const auto* const capture = ::testing::AddGlobalTestEnvironment(new autosizing_testing::CaptureLog);

// std::get throws if the layer at i is not a LinearLayer, so a wrong layout fails loudly.
const LinearLayer& linear_at(const state::Network& n, std::size_t i) {
  return std::get<LinearLayer>(n.layers.at(i));
}

// The weights are replaced after construction so each test fixes exact per-class rows and an
// element type.
MultiPerceptron multi_with(std::int64_t c, std::int64_t d, std::vector<double> w, DType dtype) {
  MultiPerceptron m(c, d);
  m.replace_weights(std::move(w), dtype);
  return m;
}

// Each unit's vector is [bias, w1, w2]. Unit 2 has all zeros and is reported as Dead. It is
// dropped from the hidden layer, and its weight of 20 is dropped from the output layer, whose
// vector is [bias 9, 10, 20, 30, 40].
TEST(AutosizingExport, DeadTwoClassUnitIsPrunedWithItsOutputWeight) {
  AutoSizingNN net(2);
  net.input_layer_perceptrons = {
      Perceptron({0.5, 1, 2}, DType::Float64), Perceptron({0, 0, 0}, DType::Float64),
      Perceptron({-0.5, 3, 4}, DType::Float32), Perceptron({0.25, 5, 6}, DType::Float64)};
  net.output_perceptron.emplace(std::vector<double>{9, 10, 20, 30, 40}, DType::Float32);
  // Draining the log first means the next take_log holds only the export's lines.
  take_log();
  const state::Network n = export_network(net);
  const std::string log = take_log();
  // Neuron numbers in the log are 1-based positions among the hidden units.
  EXPECT_EQ(log,
            "Pruning neuron 2 which is \"Dead\"\n"
            "List of \"living\" neurons: [1, 3, 4]\n");
  // The layout is Linear, ReLU, Linear.
  ASSERT_EQ(n.layers.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<state::ReLULayer>(n.layers[1]));
  const LinearLayer& first = linear_at(n, 0);
  EXPECT_EQ(first.in_features, 2);
  EXPECT_EQ(first.out_features, 3);
  // The weights are the kept units' rows in order without their biases, which form the bias vector
  // instead.
  EXPECT_EQ(first.weight.values, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(first.weight.dtype, DType::Float64);  // float32 and float64 rows mixed
  EXPECT_EQ(first.bias->values, (std::vector<double>{0.5, -0.5, 0.25}));
  const LinearLayer& last = linear_at(n, 2);
  EXPECT_EQ(last.weight.shape, (std::vector<std::int64_t>{1, 3}));
  // The output weights keep the order of the surviving units, 1, 3 and 4.
  EXPECT_EQ(last.weight.values, (std::vector<double>{10, 30, 40}));
  EXPECT_EQ(last.weight.dtype, DType::Float32);
  EXPECT_TRUE(last.bias->shape.empty());  // zero-dimensional, and not adjusted
  EXPECT_EQ(last.bias->values, (std::vector<double>{9}));
  EXPECT_NO_THROW(state::validate_network(n));
}

// With a single unit there is no hidden layer, so no pruning runs.
TEST(AutosizingExport, TwoClassEdgeLayouts) {
  // One unit: a single Linear (d -> 1) from it alone, written even when dead,
  // with a bias vector of length 1 and no log line.
  AutoSizingNN one(2);
  one.input_layer_perceptrons = {Perceptron({0, 0, 0}, DType::Float32)};
  take_log();
  const state::Network single = export_network(one);
  EXPECT_EQ(take_log(), "");
  ASSERT_EQ(single.layers.size(), 1u);
  EXPECT_EQ(linear_at(single, 0).weight.shape, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(linear_at(single, 0).bias->shape, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(linear_at(single, 0).weight.dtype, DType::Float32);

  // All units dead: the pruning lines and [] are logged, then it fails.
  AutoSizingNN dead(1);
  dead.input_layer_perceptrons = {Perceptron({0, 0}, DType::Float64),
                                  Perceptron({0, 0}, DType::Float64)};
  dead.output_perceptron.emplace(std::vector<double>{1, 1, 1}, DType::Float64);
  EXPECT_THROW(export_network(dead), core::ValueError);
  EXPECT_EQ(take_log(),
            "Pruning neuron 1 which is \"Dead\"\nPruning neuron 2 which is \"Dead\"\n"
            "List of \"living\" neurons: []\n");
  // A network with no units has nothing to export and is rejected.
  EXPECT_THROW(export_network(AutoSizingNN(3)), core::ValueError);
}

// Each hidden unit is exported as the mean over its class rows. Unit 1 has rows [1,1], [2,2],
// [3,3] and [6,6], giving a bias of 12/4 = 3 and a weight of 3. Unit 2 gives a bias of 4/4 = 1 and
// a weight of (1 - 1 + 1 - 1)/4 = 0.
TEST(AutosizingExport, MultiClassUnitsCollapseToTheirClassMean) {
  // Three hidden units over d = 1, C = 4 (rows [bias, weight] per class).
  AutoSizingNNMulti net(4, 1);
  net.input_layer_perceptrons = {
      multi_with(4, 1, {1, 1, 2, 2, 3, 3, 6, 6}, DType::Float32),
      multi_with(4, 1, {4, 1, 0, -1, 0, 1, 0, -1}, DType::Float32),  // dead by the test: kept
      multi_with(4, 1, {0, 0, 0, 0, 0, 0, 0, 0}, DType::Float64)};   // restarted from zeros
  net.output_perceptron =
      multi_with(4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, DType::Float32);
  take_log();
  const state::Network n = export_network(net);
  // Only the living-neuron line is logged. Multi-class export prunes nothing, even the unit with a
  // zero mean weight.
  EXPECT_EQ(take_log(), "List of \"living\" neurons: [1, 2, 3]\n");
  const LinearLayer& first = linear_at(n, 0);
  EXPECT_EQ(first.weight.shape, (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(first.weight.values, (std::vector<double>{3, 0, 0}));
  EXPECT_EQ(first.bias->values, (std::vector<double>{3, 1, 0}));
  // One Float64 unit among the Float32 units makes the first layer Float64.
  EXPECT_EQ(first.weight.dtype, DType::Float64);
  const LinearLayer& last = linear_at(n, 2);
  EXPECT_EQ(last.weight.shape, (std::vector<std::int64_t>{4, 3}));
  // The output rows are split per class into a leading bias and the three unit weights: [1, 2, 3,
  // 4] gives a bias of 1 and weights of 2, 3 and 4.
  EXPECT_EQ(last.weight.values, (std::vector<double>{2, 3, 4, 6, 7, 8, 10, 11, 12, 14, 15, 16}));
  EXPECT_EQ(last.bias->values, (std::vector<double>{1, 5, 9, 13}));
  EXPECT_EQ(last.weight.dtype, DType::Float32);
  EXPECT_NO_THROW(state::validate_network(n));

  // One unit: Linear (d -> C) holding its class rows unchanged.
  AutoSizingNNMulti one(3, 2);
  one.input_layer_perceptrons = {multi_with(3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9}, DType::Float64)};
  const state::Network single = export_network(one);
  ASSERT_EQ(single.layers.size(), 1u);
  // No mean is taken here: each class row [b, w1, w2] is split into a bias and weights.
  EXPECT_EQ(linear_at(single, 0).weight.values, (std::vector<double>{2, 3, 5, 6, 8, 9}));
  EXPECT_EQ(linear_at(single, 0).bias->values, (std::vector<double>{1, 4, 7}));
  EXPECT_EQ(linear_at(single, 0).weight.dtype, DType::Float64);
  EXPECT_THROW(export_network(AutoSizingNNMulti(3, 2)), core::ValueError);
}

// The file written by save must equal export_network. When save throws, the file read back still
// equals the earlier export, so the failing export leaves the file as it was.
TEST(AutosizingExport, SaveReplacesTheFileAndKeepsItOnFailure) {
  const std::string dir = ::testing::TempDir() + "autosizing_export_save";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/model.pt";
  AutoSizingNN net(1);
  net.input_layer_perceptrons = {Perceptron({0.5, 0.25}, DType::Float64)};
  // Starting from content that is not a network shows that save replaces the file rather than
  // keeping it or appending to it.
  state::write_file_replacing(path, "old");
  net.save(path);
  EXPECT_EQ(state::read_network_file(path), export_network(net));
  AutoSizingNN dead(1);
  dead.input_layer_perceptrons = {Perceptron({0, 0}, DType::Float64),
                                  Perceptron({0, 0}, DType::Float64)};
  dead.output_perceptron.emplace(std::vector<double>{1, 1, 1}, DType::Float64);
  EXPECT_THROW(dead.save(path), core::ValueError);
  EXPECT_EQ(state::read_network_file(path), export_network(net));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvellan::tools::autosizing
