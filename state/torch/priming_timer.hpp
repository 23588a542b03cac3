// Inside the tensor module: the estimators' timed priming run behind
// TensorBackend::time_priming_run, and the network it times when the
// experiment has none. Only the module's sources and their tests include it.
#pragma once

#include <cstdint>

#include "state/priming_timing.hpp"
#include "state/torch/training.hpp"  // TensorTransfer, transfer_to_device

namespace orvellan::state {

// Linear(inputs, hidden), ReLU, Linear(hidden, outputs) with the tensor
// library's default initial weights (its generator, not seeded here). A
// layer without inputs gets an empty weight and zero biases (bias bound 0),
// as the library's Python layer gives it; its C++ layer refuses the width.
Network default_priming_network(std::int64_t inputs, std::int64_t hidden, std::int64_t outputs);

// The timed run on `device`: the tables are placed through `transfer` when
// setup.place_on_device is set (a c10::Error leaves the rest on the host and
// is reported through hooks.on_placement_failure), then the epochs run and
// are timed, and the best weights come back in the result.
PrimingResult time_priming_run(const PrimingRunSetup& setup, const TableView& train,
                               const TableView& val, const PrimingHooks& hooks,
                               const c10::Device& device, const TensorTransfer& transfer);

}  // namespace orvellan::state
