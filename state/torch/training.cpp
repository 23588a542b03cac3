/*
 * Holds the training building blocks the priming run also uses, and the full training loop behind
 * TensorBackend::train_model. train_network copies the tables, optionally moves them to the device
 * and splits them into columns. It then runs epochs of drawn mini-batches under a plateau-stepped
 * learning rate, measuring training and validation accuracy and class hit rates after each. A
 * snapshot of the best weights is kept by the mode's rule; the run may stop early for a restart in
 * the fifth epoch, else it returns the restored best network on the host.
 */
#include "state/torch/training.hpp"

#include <torch/torch.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "state/torch/network_torch.hpp"
#include "state/torch/training_parts.hpp"

#if ORV_TORCH_GPU
#include <c10/cuda/CUDACachingAllocator.h>
#endif

namespace orvellan::state {
namespace {

// Wall-clock seconds; only the difference is used, for time_elapsed.
double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// For example 3 rows of 4 columns need exactly 12 values; clone() gives the tensor its own memory,
// since from_blob only views table.values.
torch::Tensor tensor_of(const FloatTable& table, const std::string& what) {
  if (table.rows < 1 || table.cols < 2)
    throw core::ValueError("the " + what + " table needs a row and a column besides the class");
  if (static_cast<std::int64_t>(table.values.size()) != table.rows * table.cols)
    throw core::ValueError("the " + what + " table's values do not fill its rows");
  return torch::from_blob(const_cast<float*>(table.values.data()), {table.rows, table.cols},
                          torch::kFloat32)
      .clone();
}

}  // namespace

// Detached clones of every parameter and buffer, keyed by name, on the model's current device, so
// later training does not alter them.
Snapshot snapshot(const torch::nn::Module& model) {
  Snapshot s;
  for (const auto& p : model.named_parameters())
    s.tensors.emplace_back(p.key(), p.value().detach().clone());
  for (const auto& b : model.named_buffers())
    s.tensors.emplace_back(b.key(), b.value().detach().clone());
  return s;
}

// Copies in place under NoGradGuard, so the model keeps its parameter tensors (the ones the
// optimizer holds) and in-place writes to leaves that require grad are allowed; names the model
// lacks are skipped.
void restore(torch::nn::Module& model, const Snapshot& s) {
  torch::NoGradGuard no_grad;
  auto parameters = model.named_parameters();
  auto buffers = model.named_buffers();
  for (const auto& [name, value] : s.tensors) {
    if (torch::Tensor* p = parameters.find(name)) {
      p->copy_(value);
    } else if (torch::Tensor* b = buffers.find(name)) {
      b->copy_(value);
    }
  }
}

// The predicted classes: the index of the largest output with several
// outputs (one value per row), else 1 where the output is at or above 0
// (shape rows x 1).
torch::Tensor predictions(const torch::Tensor& out) {
  // max(1) returns values and indices; the indices hold one value per row.
  if (out.size(1) > 1) return std::get<1>(out.max(1));
  return (out >= 0).to(torch::kInt64);
}

// The last column is the class and the rest are the features, always float32 on the device; labels
// come as float for comparisons and as int64 for batches.
Columns columns_of(const torch::Tensor& table, const torch::Device& device) {
  const std::int64_t c = table.size(1);
  Columns cols;
  cols.features = table.slice(1, 0, c - 1).to(device, torch::kFloat32).contiguous();
  cols.labels_float = table.select(1, c - 1).to(device, torch::kFloat32).contiguous();
  cols.labels_int = cols.labels_float.to(torch::kInt64);
  cols.rows = table.size(0);
  return cols;
}

Evaluation evaluate(torch::nn::Sequential& model, const Columns& data) {
  torch::NoGradGuard no_grad;
  Evaluation e;
  e.preds = predictions(model->forward(data.features));
  // Both sides are flattened so predictions of shape rows or rows x 1 compare element by element
  // with the labels.
  const torch::Tensor correct =
      (e.preds.to(torch::kFloat32).flatten() == data.labels_float.flatten()).sum();
  // item() brings the count to the host; accuracy is correct rows over all rows.
  e.acc = correct.item<double>() / static_cast<double>(data.rows);
  return e;
}

namespace {

// Of the rows labelled c, the share predicted as c, as a 32-bit float;
// not a number when no row is labelled c.
float class_tpr(const Columns& data, const torch::Tensor& preds, std::int64_t c) {
  torch::NoGradGuard no_grad;
  const torch::Tensor labels = data.labels_float.to(torch::kCPU).flatten();
  // The rows labelled c are found on the host, then their indices move to each tensor's device for
  // index_select. With 4 rows labelled c and 3 of them predicted c the result is 0.75; no such row
  // gives 0 / 0.
  const torch::Tensor rows = torch::nonzero(labels == static_cast<float>(c)).flatten();
  const auto count = static_cast<float>(rows.numel());
  const torch::Tensor at = rows.to(preds.device());
  const torch::Tensor hits = (preds.flatten().index_select(0, at).to(torch::kFloat32) ==
                              data.labels_float.index_select(0, at.to(data.labels_float.device())))
                                 .sum()
                                 .to(torch::kFloat32);
  return hits.item<float>() / count;
}

}  // namespace

Batch gather_batch(const Columns& columns, std::vector<std::int64_t>& rows,
                   const torch::Device& device) {
  // For a host table the index views rows' storage without copying, so rows must stay alive until
  // index_select has copied the chosen rows.
  const torch::Tensor index =
      torch::from_blob(rows.data(), {static_cast<std::int64_t>(rows.size())}, torch::kInt64)
          .to(columns.features.device());
  // Labels come out as a rows x 1 int64 column on the device.
  return {columns.features.index_select(0, index).to(device),
          columns.labels_int.index_select(0, index).to(device).view({-1, 1})};
}

std::unique_ptr<torch::optim::Optimizer> make_optimizer(const OptimizerSpec& spec,
                                                        torch::nn::Sequential& model) {
  if (spec.kind == OptimizerKind::Adam)
    return std::make_unique<torch::optim::Adam>(model->parameters(),
                                                torch::optim::AdamOptions(spec.lr));
  // Any kind but Adam gets SGD with the library defaults apart from the rate.
  return std::make_unique<torch::optim::SGD>(model->parameters(),
                                             torch::optim::SGDOptions(spec.lr));
}

double current_lr(const torch::optim::Optimizer& optimizer) {
  const auto& groups = optimizer.param_groups();
  // NaN when the optimizer has no parameter groups; otherwise the first group's rate.
  if (groups.empty()) return std::numeric_limits<double>::quiet_NaN();
  return groups.front().options().get_lr();
}

void set_lr(torch::optim::Optimizer& optimizer, double lr) {
  for (auto& group : optimizer.param_groups()) group.options().set_lr(lr);
}

c10::Device training_device() {
  // Decided once, on the first call; a CUDA device appearing or vanishing later does not change
  // it.
  static const torch::Device device =
      torch::cuda::is_available() ? torch::Device(torch::kCUDA, 0) : torch::Device(torch::kCPU);
  return device;
}

at::Tensor transfer_to_device(const at::Tensor& tensor, const c10::Device& device) {
  return tensor.to(device);
}

bool place_tables(at::Tensor& train, at::Tensor& val, const c10::Device& device,
                  const TensorTransfer& transfer, const std::function<void()>& on_failure) {
  // If the validation transfer throws, train has already been replaced by its moved copy and stays
  // there.
  try {
    train = transfer(train, device);
    val = transfer(val, device);
    return true;
  } catch (const c10::Error&) {
    if (on_failure) on_failure();
#if ORV_TORCH_GPU
    // In GPU builds the allocator's cached blocks are released after a failed CUDA placement.
    if (device.is_cuda()) c10::cuda::CUDACachingAllocator::emptyCache();
#endif
    return false;
  }
}

TrainingResult train_network(const TrainingSetup& setup, const FloatTable& train,
                             const FloatTable& val, const TrainingHooks& hooks,
                             const c10::Device& device, const TensorTransfer& transfer) {
  // The clock covers the whole call, table copies and initial evaluations included.
  const double since = wall_clock();
  const ThreadCount threads(setup.threads);
  const TrainingMode mode = training_mode(setup.favor_class, setup.balance);
  // This combination of favor_class and balance is rejected as naming no class id.
  if (mode == TrainingMode::MinorityClass && !setup.balance)
    throw core::ValueError("favoured class " + std::to_string(setup.favor_class) +
                           " is no class id");
  const bool favored = setup.favor_class >= 0;
  // With best_guess 0.6 the margin is 0.04, so a restart is taken when the fifth epoch's training
  // accuracy is under 0.64.
  const double min_improvement_no_restart = 0.1 * (1.0 - setup.best_guess);
  std::int64_t beat_max_for = 0;

  torch::Tensor train_table = tensor_of(train, "training");
  torch::Tensor val_table = tensor_of(val, "validation");
  if (setup.place_on_device)
    place_tables(train_table, val_table, device, transfer, hooks.on_placement_failure);
  // Mini-batches are gathered where the table lies; whole-table passes
  // run on the device.
  const Columns train_cols = columns_of(train_table, train_table.device());
  // Whole-table passes need the training columns on the device; when the table already lies there
  // the same columns are reused rather than copied.
  const Columns train_on_device =
      train_table.device() == device ? train_cols : columns_of(train_table, device);
  const Columns val_on_device = columns_of(val_table, device);

  torch::nn::Sequential model = to_torch(setup.network);
  // No element type is given, so each parameter keeps the float32 or float64 it was stored with.
  model->to(device);
  std::unique_ptr<torch::optim::Optimizer> optimizer = make_optimizer(setup.optimizer, model);
  PlateauScheduler scheduler = setup.scheduler;
  ClassificationLoss loss_of;

  Snapshot best_model_wts = snapshot(*model);
  std::int64_t epoch = 0;
  double epoch_acc = 0.0;
  double e_loss = 0.0;

  Evaluation val_eval = evaluate(model, val_on_device);
  double val_acc = val_eval.acc;
  // The network as received is the first candidate: the best accuracies start at its scores, and
  // the reported best starts at 0 in either class-rate mode.
  double best_acc = val_acc;
  double best_acc_to_report = val_acc;
  const Evaluation train_eval = evaluate(model, train_on_device);
  double best_train_acc = train_eval.acc;

  StartReport start;
  start.val_shape = val_table.sizes().vec();
  start.train_shape = train_table.sizes().vec();
  start.trainpreds_shape = train_eval.preds.sizes().vec();
  start.valpreds_shape = val_eval.preds.sizes().vec();
  float val_tpr_favored = std::numeric_limits<float>::quiet_NaN();
  float val_tpr_minority = std::numeric_limits<float>::quiet_NaN();
  double best_val_tpr = 0.0;
  if (favored) {
    val_tpr_favored = class_tpr(val_on_device, val_eval.preds, setup.favor_class);
    best_acc_to_report = 0.0;
  }
  if (setup.balance) {
    val_tpr_minority = class_tpr(val_on_device, val_eval.preds, setup.minority_class);
    best_acc_to_report = 0.0;
  }
  start.lr = current_lr(*optimizer);
  start.val_acc = val_acc;
  start.val_tpr_favored = val_tpr_favored;
  start.val_tpr_minority = val_tpr_minority;
  if (hooks.on_start) hooks.on_start(start);

  // True only for the run's first draw_batch call.
  bool first_batchy = true;
  double train_tpr = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::int64_t> rows;
  while (true) {
    // Training phase.
    if (epoch > 1) set_lr(*optimizer, scheduler.step(e_loss, current_lr(*optimizer)));
    e_loss = 0.0;
    model->train();
    for (std::int64_t step = 0; step < setup.b_per_e; ++step) {
      rows.clear();
      hooks.draw_batch(first_batchy, rows);
      first_batchy = false;
      const Batch batch = gather_batch(train_cols, rows, device);
      optimizer->zero_grad();
      const torch::Tensor outputs = model->forward(batch.inputs);
      const torch::Tensor loss = loss_of(outputs, batch.labels);
      loss.backward();
      optimizer->step();
      e_loss += loss.item<double>();
    }
    const Evaluation train_epoch = evaluate(model, train_on_device);
    epoch_acc = train_epoch.acc;
    if (favored) {
      // When a class is favoured its rate is used even if balance is also set; in plain mode
      // train_tpr stays NaN.
      train_tpr = class_tpr(train_on_device, train_epoch.preds, setup.favor_class);
    } else if (setup.balance) {
      train_tpr = class_tpr(train_on_device, train_epoch.preds, setup.minority_class);
    }
    // Only at epoch index 4 and only when restarts are allowed; the returned result carries just
    // the restart flag, with no network.
    if (setup.num_restarts > 0 && epoch == 4 &&
        epoch_acc < setup.best_guess + min_improvement_no_restart) {
      TrainingResult restart;
      restart.restart = true;
      return restart;
    }

    // Validation phase.
    model->eval();
    val_eval = evaluate(model, val_on_device);
    val_acc = val_eval.acc;
    if (favored) val_tpr_favored = class_tpr(val_on_device, val_eval.preds, setup.favor_class);
    if (setup.balance)
      val_tpr_minority = class_tpr(val_on_device, val_eval.preds, setup.minority_class);

    // Best weights.
    if (mode == TrainingMode::Plain) {
      // Strict > keeps the earliest epoch among equal validation accuracies.
      if (val_acc > best_acc) {
        best_acc = val_acc;
        best_train_acc = epoch_acc;
        best_acc_to_report = val_acc;
        best_model_wts = snapshot(*model);
      }
    } else {
      const double tpr = mode == TrainingMode::FavoredClass ? val_tpr_favored : val_tpr_minority;
      // best_val_tpr starts at 0, so a NaN rate is never chosen, and an equal rate wins only with
      // a higher validation accuracy.
      if (tpr > best_val_tpr || (tpr == best_val_tpr && val_acc > best_acc)) {
        best_val_tpr = tpr;
        best_model_wts = snapshot(*model);
        best_acc = val_acc;
        best_acc_to_report = tpr;
        best_train_acc = train_tpr;
      }
    }

    EpochReport report;
    report.epoch = epoch;
    report.lr = current_lr(*optimizer);
    report.epoch_acc = epoch_acc;
    report.val_acc = val_acc;
    report.e_loss = e_loss;
    report.train_tpr = train_tpr;
    report.val_tpr_favored = val_tpr_favored;
    report.val_tpr_minority = val_tpr_minority;
    // A true return from on_epoch ends the run after this epoch.
    const bool stop_early = hooks.on_epoch ? hooks.on_epoch(report) : false;
    ++epoch;
    // Tested after the increment, so at least one epoch always runs.
    if (epoch >= setup.max_epochs || stop_early) break;
    const double counted = mode == TrainingMode::Plain ? epoch_acc : train_tpr;
    // The count is never reset, so it tallies every epoch above min_train_acc, consecutive or not,
    // and the sixth ends the run; a NaN rate never counts.
    if (counted > setup.min_train_acc) ++beat_max_for;
    if (beat_max_for > 5) break;
  }

  TrainingResult result;
  result.time_elapsed = wall_clock() - since;
  // The best snapshot is copied back, then the model moves to the host for from_torch.
  restore(*model, best_model_wts);
  model->to(torch::kCPU);
  result.network = from_torch(*model);
  result.best_acc_to_report = best_acc_to_report;
  result.best_train_acc = best_train_acc;
  result.best_acc = best_acc;
  return result;
}

}  // namespace orvellan::state
