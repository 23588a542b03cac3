// The estimators' timed priming run inside the tensor module, on networks of
// fixed weights: how many epochs run, when the plateau schedule is stepped,
// which epoch's weights come back, the prediction rule, the placement
// stand-in that fails like a device out of memory, and the default network.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <variant>
#include <vector>

#include "state/torch/priming_timer.hpp"

namespace orvellan::state {
namespace {

// Linear(1, 1) with weight w and bias b, as 32-bit values.
Network one_unit(double w, double b) {
  Network n;
  n.layers.emplace_back(make_linear(1, 1, {w}, std::vector<double>{b}));
  return n;
}

// `rows` rows of one attribute 0 and the class `label`.
std::vector<double> constant_rows(int rows, double label) {
  std::vector<double> values;
  for (int i = 0; i < rows; ++i) values.insert(values.end(), {0.0, label});
  return values;
}

TableView view(const std::vector<double>& values) {
  return {values.data(), static_cast<std::int64_t>(values.size() / 2), 2};
}

struct Timed {
  PrimingResult result;
  std::vector<PrimingEpoch> epochs;
  std::int64_t epoch_starts = 0;
  std::vector<std::size_t> batch_sizes;
};

Timed run(PrimingRunSetup setup, const std::vector<double>& train, const std::vector<double>& val,
          const TensorTransfer& transfer = transfer_to_device, int* placement_failures = nullptr) {
  Timed r;
  PrimingHooks hooks;
  const std::int64_t rows = view(train).rows;
  std::int64_t next = 0;
  hooks.draw_batch = [&](std::vector<std::int64_t>& batch) {
    for (std::int64_t i = 0; i < setup.batch_size; ++i) batch.push_back(next++ % rows);
    r.batch_sizes.push_back(batch.size());
  };
  hooks.on_epoch_start = [&](std::int64_t epoch) { EXPECT_EQ(epoch, r.epoch_starts++); };
  hooks.on_epoch = [&](const PrimingEpoch& e) { r.epochs.push_back(e); };
  hooks.on_placement_failure = [placement_failures] {
    if (placement_failures != nullptr) ++*placement_failures;
  };
  r.result = time_priming_run(setup, view(train), view(val), hooks, torch::kCPU, transfer);
  return r;
}

PrimingRunSetup fixed_setup(Network network, double lr) {
  PrimingRunSetup s;
  s.network = std::move(network);
  s.lr = lr;
  s.max_epochs = 4;
  s.batch_size = 3;
  s.b_per_e = 5;
  return s;
}

double bias_of(const Network& n) {
  return std::get<LinearLayer>(n.layers.front()).bias->values.front();
}

TEST(PrimingRun, RunsAtLeastOneEpochAndStepsTheScheduleFromTheThird) {
  const auto train = constant_rows(4, 1), val = constant_rows(3, 1);
  for (const auto& [max_epochs, expected] : {std::pair{0, 1}, {1, 1}, {4, 4}}) {
    PrimingRunSetup setup = fixed_setup(one_unit(0.0, 0.5), 0.1);
    setup.max_epochs = max_epochs;
    const Timed r = run(setup, train, val);
    EXPECT_EQ(r.epoch_starts, expected) << max_epochs;
    ASSERT_EQ(r.epochs.size(), static_cast<std::size_t>(expected));
    EXPECT_EQ(r.batch_sizes.size(), static_cast<std::size_t>(5 * expected));
    for (std::size_t e = 0; e < r.epochs.size(); ++e) {
      EXPECT_EQ(r.epochs[e].schedule_stepped, e >= 2) << e;
      // Each step gets the loss sum of the epoch before.
      if (e >= 2) {
        EXPECT_EQ(r.epochs[e].schedule_loss, r.epochs[e - 1].e_loss);
      }
    }
    EXPECT_GE(r.result.time_elapsed, 0.0);
  }
}

// Training rows all of class 1 push the bias up; validation rows of class 0
// are then always mispredicted (logit = bias >= 0), so every epoch scores 0.
TEST(PrimingRun, NineValidationRowsTakeTiesTenRefuseAccuracyBelowOnePercent) {
  const auto train = constant_rows(2, 1);
  const Timed ten = run(fixed_setup(one_unit(0.0, 0.5), 0.1), train, constant_rows(10, 0));
  for (const auto& e : ten.epochs) {
    EXPECT_EQ(e.val_acc, 0.0);
    EXPECT_FALSE(e.selected);
  }
  // The entry weights come back, with the initial validation accuracy.
  EXPECT_EQ(ten.result.network, one_unit(0.0, 0.5));
  EXPECT_EQ(ten.result.best_acc, 0.0);

  const Timed nine = run(fixed_setup(one_unit(0.0, 0.5), 0.1), train, constant_rows(9, 0));
  for (const auto& e : nine.epochs) EXPECT_TRUE(e.selected) << e.epoch;  // ties replace
  // The last epoch's weights come back: the bias has grown.
  EXPECT_GT(bias_of(nine.result.network), 0.5);
  EXPECT_EQ(nine.result.best_acc, 0.0);
}

TEST(PrimingRun, ALogitOfZeroIsClassOneAndTenRowsBlendTheAccuracies) {
  // A learning rate of 0 keeps the weights: every logit stays exactly 0.
  const Timed ones =
      run(fixed_setup(one_unit(0.0, 0.0), 0.0), constant_rows(4, 1), constant_rows(1, 1));
  EXPECT_EQ(ones.result.best_acc, 1.0);
  EXPECT_EQ(ones.epochs.back().epoch_acc, 1.0);
  const Timed zeros =
      run(fixed_setup(one_unit(0.0, 0.0), 0.0), constant_rows(4, 1), constant_rows(1, 0));
  EXPECT_EQ(zeros.result.best_acc, 0.0);

  // Ten validation rows, half right: (2 x 0.5 x 10 + 1.0 x 4) / (4 + 2 x 10).
  std::vector<double> val = constant_rows(5, 1);
  const auto wrong = constant_rows(5, 0);
  val.insert(val.end(), wrong.begin(), wrong.end());
  const Timed blended = run(fixed_setup(one_unit(0.0, 0.0), 0.0), constant_rows(4, 1), val);
  EXPECT_EQ(blended.result.best_acc, (2.0 * 0.5 * 10 + 1.0 * 4) / (4 + 2.0 * 10));
  EXPECT_TRUE(blended.epochs.front().selected);
}

TEST(PrimingRun, BatchesLargerThanTheTableAndSeveralOutputs) {
  // Three classes: a Linear(1, 3) network and cross-entropy; batches of 7
  // rows from a table of 3, on 64-bit tables.
  Network three;
  three.layers.emplace_back(make_linear(1, 3, {0.5, -0.25, 1.0}, std::vector<double>{0, 0, 0}));
  const std::vector<double> train = {0, 0, 1, 1, 2, 2};
  PrimingRunSetup setup = fixed_setup(three, 0.01);
  setup.batch_size = 7;
  setup.double_tables = true;
  const Timed r = run(setup, train, train);
  for (std::size_t n : r.batch_sizes) EXPECT_EQ(n, 7u);
  EXPECT_EQ(r.epochs.size(), 4u);
  EXPECT_GE(r.result.best_acc, 0.0);
  EXPECT_LE(r.result.best_acc, 1.0);
}

TEST(PrimingRun, APlacementThatFailsLikeAFullDeviceLeavesTheTablesOnTheHost) {
  int transfers = 0;
  const TensorTransfer full_device = [&transfers](const at::Tensor&,
                                                  const c10::Device&) -> at::Tensor {
    ++transfers;
    TORCH_CHECK(false, "CUDA out of memory (stand-in)");
  };
  PrimingRunSetup setup = fixed_setup(one_unit(0.0, 0.5), 0.1);
  setup.place_on_device = true;
  int failures = 0;
  const Timed placed = run(setup, constant_rows(4, 1), constant_rows(3, 1), full_device, &failures);
  EXPECT_EQ(transfers, 1);  // the training table failed; the validation table was not tried
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(placed.epochs.size(), 4u);

  setup.place_on_device = false;  // over the budget: nothing is moved
  transfers = 0;
  run(setup, constant_rows(4, 1), constant_rows(3, 1), full_device, &failures);
  EXPECT_EQ(transfers, 0);
  EXPECT_EQ(failures, 1);
}

TEST(DefaultPrimingNetwork, DrawsWithinTheLibrarysBoundsAndZeroWidthsWork) {
  const Network n = default_priming_network(4, 3, 2);
  ASSERT_EQ(n.layers.size(), 3u);
  const auto& first = std::get<LinearLayer>(n.layers[0]);
  EXPECT_EQ(first.weight.shape, (std::vector<std::int64_t>{3, 4}));
  for (double v : first.weight.values) EXPECT_LE(std::fabs(v), 0.5);  // 1 / sqrt(4)
  for (double v : first.bias->values) EXPECT_LE(std::fabs(v), 0.5);
  EXPECT_TRUE(std::holds_alternative<ReLULayer>(n.layers[1]));

  // No hidden unit: the output layer has no inputs, an empty weight and a
  // zero bias, and the network still trains (its logit is 0: class 1).
  const Network none = default_priming_network(1, 0, 1);
  const auto& out = std::get<LinearLayer>(none.layers[2]);
  EXPECT_EQ(out.in_features, 0);
  EXPECT_TRUE(out.weight.values.empty());
  EXPECT_EQ(out.bias->values, std::vector<double>{0.0});
  const Timed r = run(fixed_setup(none, 0.1), constant_rows(4, 1), constant_rows(2, 1));
  EXPECT_EQ(r.result.best_acc, 1.0);
}

}  // namespace
}  // namespace orvellan::state
