// The training loop inside the tensor module, driven with scripted hooks:
// the restart test at its bar, the kept weights and figures, the stop rules,
// and the device placement when a transfer fails.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>

#include "state/torch/training.hpp"

namespace orvellan::state {
namespace {

// `ones` rows of class 1, then class 0 up to `rows`; one attribute.
FloatTable table(std::int64_t rows, std::int64_t ones) {
  FloatTable t;
  t.rows = rows;
  t.cols = 2;
  for (std::int64_t r = 0; r < rows; ++r) {
    t.values.push_back(static_cast<float>(r) / static_cast<float>(rows));
    t.values.push_back(r < ones ? 1.0f : 0.0f);
  }
  return t;
}

// A network that always answers class 1 (weight 0, bias 1).
Network always_one() {
  Network net;
  net.layers.push_back(make_linear(1, 1, {0.0}, std::vector<double>{1.0}));
  return net;
}

struct Script {
  std::int64_t epochs_seen = 0;
  std::int64_t batches = 0;
  bool stop_after_first = false;
  TrainingHooks hooks() {
    TrainingHooks h;
    h.draw_batch = [this](bool, std::vector<std::int64_t>& rows) {
      ++batches;
      rows = {0, 1, 2, 3};
    };
    h.on_epoch = [this](const EpochReport&) {
      ++epochs_seen;
      return stop_after_first;
    };
    return h;
  }
};

TrainingSetup setup_for(const Network& net, std::int64_t num_restarts) {
  TrainingSetup s;
  s.network = net;
  s.max_epochs = 6;
  s.b_per_e = 0;  // the weights never change
  s.min_train_acc = 2.0;
  s.num_restarts = num_restarts;
  return s;
}

TEST(TrainingLoop, RestartOnlyBelowTheBarInTheFifthEpochWhileRestartsRemain) {
  const torch::Device cpu(torch::kCPU);
  struct Case {
    std::int64_t ones;  // of 100 rows: the training accuracy of "always 1"
    std::int64_t num_restarts;
    std::int64_t max_epochs;
    bool restart;
  };
  for (const Case& c : std::vector<Case>{{54, 1, 6, true},
                                         {55, 1, 6, false},  // 0.55 is the bar itself
                                         {54, 0, 6, false},
                                         {54, 1, 4, false}}) {
    SCOPED_TRACE(::testing::Message() << c.ones << " " << c.num_restarts << " " << c.max_epochs);
    Script script;
    TrainingSetup s = setup_for(always_one(), c.num_restarts);
    s.max_epochs = c.max_epochs;
    const TrainingResult r =
        train_network(s, table(100, c.ones), table(10, 5), script.hooks(), cpu, transfer_to_device);
    EXPECT_EQ(r.restart, c.restart);
    // A restart comes in the fifth epoch's training phase, unreported.
    EXPECT_EQ(script.epochs_seen, c.restart ? 4 : c.max_epochs);
  }
}

TEST(TrainingLoop, KeptFiguresStopRulesAndEpochLoss) {
  const torch::Device cpu(torch::kCPU);
  Script script;
  TrainingSetup s = setup_for(always_one(), 0);
  s.max_epochs = 1;  // one epoch at least, whatever the limit
  TrainingResult r =
      train_network(s, table(10, 7), table(4, 1), script.hooks(), cpu, transfer_to_device);
  ASSERT_FALSE(r.restart);
  EXPECT_EQ(script.epochs_seen, 1);
  // No epoch beats the untrained network: its figures and weights stay.
  EXPECT_EQ(r.best_acc_to_report, 0.25);
  EXPECT_EQ(r.best_train_acc, 0.7);
  EXPECT_EQ(r.network, always_one());

  // The hook's early stop ends the loop after that epoch.
  Script stopping;
  stopping.stop_after_first = true;
  s.max_epochs = 50;
  train_network(s, table(10, 7), table(4, 1), stopping.hooks(), cpu, transfer_to_device);
  EXPECT_EQ(stopping.epochs_seen, 1);

  // Six epochs above min_train_acc end training.
  Script counted;
  s.min_train_acc = 0.5;
  train_network(s, table(10, 7), table(4, 1), counted.hooks(), cpu, transfer_to_device);
  EXPECT_EQ(counted.epochs_seen, 6);

  // A favoured class without validation rows: nan rates, nothing kept.
  Script favored;
  s.favor_class = 1;
  EpochReport last;
  TrainingHooks h = favored.hooks();
  h.on_epoch = [&last](const EpochReport& e) {
    last = e;
    return false;
  };
  s.max_epochs = 2;
  r = train_network(s, table(10, 7), table(4, 0), h, cpu, transfer_to_device);
  EXPECT_TRUE(std::isnan(last.val_tpr_favored));
  EXPECT_EQ(last.train_tpr, 1.0);
  EXPECT_EQ(r.best_acc_to_report, 0.0);
}

TEST(TrainingLoop, TrainsAndReportsEveryBatchLoss) {
  const torch::Device cpu(torch::kCPU);
  torch::manual_seed(0);
  Network net;
  net.layers.push_back(make_linear(1, 1, {0.0}, std::vector<double>{0.0}));
  TrainingSetup s = setup_for(net, 0);
  s.b_per_e = 5;
  s.max_epochs = 3;
  s.optimizer.lr = 0.1;
  std::vector<double> losses;
  Script script;
  TrainingHooks h = script.hooks();
  h.on_epoch = [&losses](const EpochReport& e) {
    losses.push_back(e.e_loss);
    return false;
  };
  const TrainingResult r = train_network(s, table(10, 4), table(10, 4), h, cpu, transfer_to_device);
  EXPECT_EQ(script.batches, 15);
  ASSERT_EQ(losses.size(), 3u);
  // The first epoch's loss sums five batch means, each ln 2 or less.
  EXPECT_GT(losses[0], 0.0);
  EXPECT_LT(losses[0], 5 * std::log(2.0) + 1e-6);
  EXPECT_LT(losses[2], losses[0]);
  // Trained towards class 1 only, no epoch beats the untrained validation
  // accuracy: the weights before training come back.
  EXPECT_EQ(r.network, net);
}

TEST(DevicePlacement, AFailedTransferIsReportedAndTheTablesStayOnTheHost) {
  torch::Tensor train = torch::zeros({3, 2});
  torch::Tensor val = torch::zeros({2, 2});
  int failures = 0;
  int calls = 0;
  const TensorTransfer failing = [&calls](const at::Tensor& t, const c10::Device&) -> at::Tensor {
    if (++calls == 2) TORCH_CHECK(false, "out of memory");
    return t.clone();
  };
  const torch::Tensor val_before = val;
  EXPECT_FALSE(place_tables(train, val, torch::Device(torch::kCPU), failing, [&] { ++failures; }));
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(val.is_same(val_before));  // the one not moved is kept
  EXPECT_TRUE(train.device().is_cpu());

  // The loop goes on with the tables where they are.
  Script script;
  TrainingSetup s = setup_for(always_one(), 0);
  s.place_on_device = true;
  s.max_epochs = 1;
  TrainingHooks h = script.hooks();
  h.on_placement_failure = [&] { ++failures; };
  calls = 1;
  const TrainingResult r =
      train_network(s, table(10, 7), table(4, 1), h, torch::Device(torch::kCPU), failing);
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(r.best_train_acc, 0.7);
}

}  // namespace
}  // namespace orvellan::state
