// Inside the tensor module: the training loop behind
// TensorBackend::train_model, with the device placement it starts with.
// Only the module's sources and their tests include it.
#pragma once

#include <functional>

#include "state/training.hpp"

namespace at {
class Tensor;
}
namespace c10 {
struct Device;
}

namespace orvellan::state {

// Moves one tensor to a device (a copy); throws c10::Error when the device
// cannot take it.
using TensorTransfer = std::function<at::Tensor(const at::Tensor&, const c10::Device&)>;

// The device of training for this process, decided at the first call.
c10::Device training_device();

// Replaces `train`, then `val`, by copies on `device` through `transfer`.
// When a transfer fails with c10::Error, `on_failure` is told, the
// device's cached memory is released and the tensors not yet moved stay
// where they were. Returns false on such a failure.
bool place_tables(at::Tensor& train, at::Tensor& val, const c10::Device& device,
                  const TensorTransfer& transfer, const std::function<void()>& on_failure);

// The transfer of place_tables in ordinary use: Tensor::to(device).
at::Tensor transfer_to_device(const at::Tensor& tensor, const c10::Device& device);

// The training loop on `device` (see TensorBackend::train_model); the tables
// are placed through `transfer` when setup.place_on_device is set.
TrainingResult train_network(const TrainingSetup& setup, const FloatTable& train,
                             const FloatTable& val, const TrainingHooks& hooks,
                             const c10::Device& device, const TensorTransfer& transfer);

}  // namespace orvellan::state
