// Inside the tensor module: the pieces that the trainer's loop
// (state/torch/training.cpp) and the estimators' timed priming run
// (state/torch/priming_timer.cpp) share. Only the module's sources include it.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "state/training.hpp"

namespace orvellan::state {

// The kept weights: detached copies of every parameter and buffer by name.
struct Snapshot {
  std::vector<std::pair<std::string, torch::Tensor>> tensors;
};
Snapshot snapshot(const torch::nn::Module& model);
// Copies the snapshot back into the module's own tensors, without autograd.
void restore(torch::nn::Module& model, const Snapshot& s);

// The predicted classes: the index of the largest output with several
// outputs (one value per row), else 1 where the output is at or above 0
// (shape rows x 1).
torch::Tensor predictions(const torch::Tensor& out);

// A table split once into what a loop reads: the feature columns as
// 32-bit floats, the class column as floats and as truncated integers.
struct Columns {
  torch::Tensor features, labels_float, labels_int;
  std::int64_t rows = 0;
};
Columns columns_of(const torch::Tensor& table, const torch::Device& device);

// One pass over a whole table: the predictions and the share of rows whose
// prediction (as a float) equals the class.
struct Evaluation {
  torch::Tensor preds;
  double acc = 0.0;
};
Evaluation evaluate(torch::nn::Sequential& model, const Columns& data);

// One mini-batch: the rows `rows` of the columns (gathered where they lie),
// moved to `device`; the labels as one column of 64-bit integers.
struct Batch {
  torch::Tensor inputs, labels;
};
Batch gather_batch(const Columns& columns, std::vector<std::int64_t>& rows,
                   const torch::Device& device);

// The loss of a batch: binary cross-entropy on the logit of a single output
// (labels as floats), else cross-entropy over the class scores.
struct ClassificationLoss {
  torch::nn::BCEWithLogitsLoss bce;
  torch::nn::CrossEntropyLoss cross_entropy;
  torch::Tensor operator()(const torch::Tensor& outputs, const torch::Tensor& labels) {
    return outputs.size(1) == 1 ? bce(outputs, labels.to(torch::kFloat32))
                                : cross_entropy(outputs, labels.flatten());
  }
};

// The pool's thread count for one call (0: as it is), given back at its end.
class ThreadCount {
 public:
  explicit ThreadCount(int threads) : before_(at::get_num_threads()), set_(threads > 0) {
    if (set_) at::set_num_threads(threads);
  }
  ~ThreadCount() {
    if (set_) at::set_num_threads(before_);
  }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  int before_;
  bool set_;
};

std::unique_ptr<torch::optim::Optimizer> make_optimizer(const OptimizerSpec& spec,
                                                        torch::nn::Sequential& model);
// The first parameter group's rate (NaN without groups), and every group's new rate.
double current_lr(const torch::optim::Optimizer& optimizer);
void set_lr(torch::optim::Optimizer& optimizer, double lr);

}  // namespace orvellan::state
