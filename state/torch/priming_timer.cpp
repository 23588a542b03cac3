/*
 * Builds the estimators' default two-layer network and runs the timed priming loop.
 * time_priming_run copies both tables into tensors of their own, optionally moves them to the
 * device, splits them into feature and label columns, then trains a float32 copy of setup.network
 * with Adam for at least one epoch. Each epoch is reported through the hooks, and the weights of
 * the best-scoring epoch come back. The measured seconds run from just before the initial snapshot
 * to the end of the last epoch.
 */
#include "state/torch/priming_timer.hpp"

#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "core/errors.hpp"
#include "state/torch/network_torch.hpp"
#include "state/torch/training_parts.hpp"

namespace orvellan::state {
namespace {

// Steady clock, so the measured seconds do not jump when the wall clock is changed.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A Linear layer with the library's default initialisation; with no inputs
// its weight is empty and its biases zero (a bound of 1/sqrt(0) would be
// infinite, which the C++ layer's reset refuses).
torch::nn::Linear default_linear(std::int64_t inputs, std::int64_t outputs) {
  // With inputs, the library's constructor draws weights and biases from its generator.
  if (inputs > 0) return torch::nn::Linear(inputs, outputs);
  // Built one wide so reset accepts it, then the width is set to 0 and the drawn tensors are
  // replaced by a {outputs, 0} weight and zero biases.
  torch::nn::Linear layer(torch::nn::LinearOptions(1, outputs));
  layer->options.in_features(0);
  torch::NoGradGuard no_grad;
  layer->weight.set_data(torch::empty({outputs, 0}));
  layer->bias.set_data(torch::zeros({outputs}));
  return layer;
}

// Rejects a null table, no rows, or fewer than two columns (at least one attribute plus the class
// column).
torch::Tensor table_tensor(const TableView& table, bool double_tables) {
  if (table.values == nullptr || table.rows < 1 || table.cols < 2)
    throw core::ValueError("a priming table needs a row of an attribute and the class");
  const torch::Tensor values = torch::from_blob(const_cast<double*>(table.values),
                                                {table.rows, table.cols}, torch::kFloat64);
  // from_blob does not copy; clone() and the float32 conversion both give a tensor with its own
  // memory, so the caller's buffer is not needed after this.
  return double_tables ? values.clone() : values.to(torch::kFloat32);
}

// A small batch's figures are read on the host: a tensor operation per
// figure would cost more than the step it measures.
double scalar_value(const torch::Tensor& t) {
  // A host float32 scalar is read through its pointer; any other goes through item(), which also
  // copies from the device.
  if (t.device().is_cpu() && t.scalar_type() == torch::kFloat32) return *t.data_ptr<float>();
  return t.item<double>();
}

// The rows whose predicted class (the prediction rule) equals the label.
double correct_rows(const torch::Tensor& outputs, const torch::Tensor& labels) {
  // Outputs off the host or not float32 use predictions(); the loop below follows the same rule on
  // host float32 rows.
  if (!outputs.device().is_cpu() || outputs.scalar_type() != torch::kFloat32)
    return (predictions(outputs).view({-1, 1}) == labels).sum().item<double>();
  // Read in place: a detached copy would cost a tensor per batch.
  const torch::Tensor out = outputs.contiguous();
  const torch::Tensor y = labels.contiguous();
  const float* v = out.data_ptr<float>();
  // Labels are the rows x 1 int64 column from gather_batch, so label[r] is row r's class.
  const std::int64_t* label = y.data_ptr<std::int64_t>();
  const std::int64_t rows = out.size(0), cols = out.size(1);
  std::int64_t correct = 0;
  for (std::int64_t r = 0; r < rows; ++r, v += cols) {
    // One output: class 1 when the score is at or above 0, so -0.2 gives 0 and 0.0 gives 1.
    std::int64_t predicted = v[0] >= 0.0f ? 1 : 0;
    if (cols > 1) predicted = std::max_element(v, v + cols) - v;  // the first largest score
    correct += predicted == label[r];
  }
  return static_cast<double>(correct);
}

}  // namespace

Network default_priming_network(std::int64_t inputs, std::int64_t hidden, std::int64_t outputs) {
  torch::nn::Sequential net(default_linear(inputs, hidden), torch::nn::ReLU(),
                            default_linear(hidden, outputs));
  return from_torch(*net);
}

PrimingResult time_priming_run(const PrimingRunSetup& setup, const TableView& train,
                               const TableView& val, const PrimingHooks& hooks,
                               const c10::Device& device, const TensorTransfer& transfer) {
  // Both the batch size and the number of batches per epoch must be at least one.
  if (setup.batch_size < 1 || setup.b_per_e < 1)
    throw core::ValueError("a priming run needs batches of at least one row, at least one a phase");
  const ThreadCount threads(setup.threads);
  torch::Tensor train_table = table_tensor(train, setup.double_tables);
  torch::Tensor val_table = table_tensor(val, setup.double_tables);
  // After a failed transfer the tables stay where place_tables left them; the validation columns
  // below go to the device either way.
  if (setup.place_on_device)
    place_tables(train_table, val_table, device, transfer, hooks.on_placement_failure);
  // Batches are gathered where the training table lies; validation passes
  // run on the device.
  const Columns train_cols = columns_of(train_table, train_table.device());
  // columns_of turns features into float32, so double_tables changes the stored table, not what
  // the network receives.
  const Columns val_cols = columns_of(val_table, device);

  torch::nn::Sequential model = to_torch(setup.network);
  // Cast to float32 on the device, matching the float32 feature columns.
  model->to(device, torch::kFloat32);
  // Always Adam, with setup.lr.
  std::unique_ptr<torch::optim::Optimizer> optimizer =
      make_optimizer({OptimizerKind::Adam, setup.lr}, model);
  // A copy, so stepping it leaves setup.scheduler unchanged.
  PlateauScheduler scheduler = setup.scheduler;
  ClassificationLoss loss_of;
  const auto ntrain = static_cast<double>(train.rows);
  const auto nval = static_cast<double>(val.rows);
  const auto batch_size = static_cast<double>(setup.batch_size);

  // Timing starts here, so the initial snapshot and evaluation count in time_elapsed.
  const double since = monotonic_seconds();
  Snapshot best_model_wts = snapshot(*model);
  double e_loss = 999999999.0;
  // best_acc starts as the plain validation accuracy even when later epochs are scored by the
  // blend.
  double best_acc = evaluate(model, val_cols).acc;  // the network as received: the first candidate
  std::vector<std::int64_t> rows;
  for (std::int64_t epoch = 0;;) {
    if (hooks.on_epoch_start) hooks.on_epoch_start(epoch);
    PrimingEpoch report;
    report.epoch = epoch;
    // From the third epoch (index 2) on, the rate is stepped with the previous epoch's summed
    // batch losses.
    if (epoch > 1) {
      report.schedule_stepped = true;
      report.schedule_loss = e_loss;
      set_lr(*optimizer, scheduler.step(e_loss, current_lr(*optimizer)));
    }
    report.lr = current_lr(*optimizer);
    e_loss = 0.0;
    model->train();
    double correct = 0.0;
    for (std::int64_t step = 0; step < setup.b_per_e; ++step) {
      rows.clear();
      // The hook fills rows with the training-row indices of this batch.
      hooks.draw_batch(rows);
      const Batch batch = gather_batch(train_cols, rows, device);
      optimizer->zero_grad();
      const torch::Tensor outputs = model->forward(batch.inputs);
      const torch::Tensor loss = loss_of(outputs, batch.labels);
      loss.backward();
      optimizer->step();
      e_loss += scalar_value(loss);
      // Each step adds its correct count over setup.batch_size, not over the rows drawn; epoch_acc
      // is the mean over the b_per_e steps.
      correct += correct_rows(outputs, batch.labels) / batch_size;
    }
    const double epoch_acc = correct / static_cast<double>(setup.b_per_e);

    model->eval();
    const double val_acc = evaluate(model, val_cols).acc;
    if (val.rows >= 10) {
      // Each validation row counts twice. With val_acc 0.8 on 20 rows and epoch_acc 0.9 on 60
      // rows: (32 + 54) / 100 = 0.86.
      const double blended = (2.0 * val_acc * nval + epoch_acc * ntrain) / (ntrain + 2.0 * nval);
      // >= lets a later epoch with an equal score replace the kept weights; a validation accuracy
      // under 0.01 is never selected.
      report.selected = blended >= best_acc && val_acc >= 0.01;
      if (report.selected) best_acc = blended;
    } else {
      // With fewer than ten validation rows, plain validation accuracy decides.
      report.selected = val_acc >= best_acc;
      if (report.selected) best_acc = val_acc;
    }
    if (report.selected) best_model_wts = snapshot(*model);
    report.e_loss = e_loss;
    report.epoch_acc = epoch_acc;
    report.val_acc = val_acc;
    if (hooks.on_epoch) hooks.on_epoch(report);
    // The test follows the increment, so a max_epochs of 0 or 1 still runs exactly one epoch.
    if (++epoch >= setup.max_epochs) break;
  }

  PrimingResult result;
  // Taken before the best weights are restored and converted.
  result.time_elapsed = monotonic_seconds() - since;
  restore(*model, best_model_wts);
  // Moved to the host so from_torch reads the parameters there; they stay float32.
  model->to(torch::kCPU);
  result.network = from_torch(*model);
  result.best_acc = best_acc;
  return result;
}

}  // namespace orvellan::state
