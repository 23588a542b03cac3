// The one door to the tensor library (libtorch). Every use of it (building,
// training, reading or classifying a network) is a function of TensorBackend,
// implemented in the shared module liborvellan_torch.so (state/torch/), which
// the program opens beside its own executable on the first call of
// tensor_backend(). A run that never touches a network never loads libtorch:
// nothing else in the program links it or includes its headers.
//
// Rules of the boundary:
// - Arguments and results are plain data: standard types and the
//   header-only structs of state/network.hpp. No torch type crosses it.
// - The module links libtorch and nothing of the program, so it holds no
//   program state: no logging, no run report, no process-wide generator of
//   the program. What an operation needs comes in as arguments (a seed, the
//   drawn order of rows), what it reports goes out in its result or through
//   a callback argument. Networks coming back are validated on this side.
// - Errors come out as exceptions: core::PyError kinds (header-only) or the
//   tensor library's own std::exception.
// - A new operation is a pure virtual function here and its body in
//   state/torch/backend.cpp; the module and the program are built together,
//   so the entry's name carries the interface version (kTensorBackendEntry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "state/network.hpp"
#include "state/priming_timing.hpp"
#include "state/training.hpp"

namespace orvellan::state {

// What a network computed: the output tensor's shape and its values,
// row-major.
struct NetworkOutput {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

class TensorBackend {
 public:
  virtual ~TensorBackend() = default;

  // Whether the tensor library sees a CUDA device.
  virtual bool cuda_available() = 0;

  // Runs the network (one validate_network accepts) once on the row-major
  // table of `rows` x `cols` values, as 32-bit floats, on the first CUDA
  // device when there is one, else on the host.
  virtual NetworkOutput forward(const Network& network, const std::vector<double>& table,
                                std::size_t rows, std::size_t cols) = 0;

  // Seeds the tensor library's process-wide generator (its manual_seed).
  virtual void manual_seed(std::uint64_t seed) = 0;
  // A rows x cols float32 matrix drawn from that generator by the library's
  // Xavier-uniform initialisation with gain 1 (fan-in cols, fan-out rows),
  // row-major: the initial weights of the network builder's units.
  virtual std::vector<float> xavier_uniform(std::int64_t rows, std::int64_t cols) = 0;

  // The compute device of training, chosen once per process: "cuda:0" when
  // a CUDA device is available at the first call, else "cpu".
  virtual std::string compute_device() = 0;

  // One call of the training loop on `train` and `val` (class id last):
  // mini-batches of the rows hooks.draw_batch names, the plateau schedule
  // stepped with the epoch loss from the third epoch on, the restart test
  // in the fifth epoch, the mode's best-weights rule, and the end after
  // max_epochs, when hooks.on_epoch asks for it, or after six epochs above
  // min_train_acc. The result carries the network with the kept weights.
  virtual TrainingResult train_model(const TrainingSetup& setup, const FloatTable& train,
                                     const FloatTable& val, const TrainingHooks& hooks) = 0;

  // The estimators' network: Linear(inputs, hidden), ReLU, Linear(hidden,
  // outputs) with the library's default initial weights (a layer without
  // inputs: zero biases).
  virtual Network default_priming_network(std::int64_t inputs, std::int64_t hidden,
                                          std::int64_t outputs) = 0;
  // The estimators' timed priming run on the compute device: `setup.max_epochs`
  // epochs of mini-batches of the rows hooks.draw_batch names, the plateau
  // schedule stepped with the epoch loss from the third epoch on, the best
  // epoch's weights kept; the seconds of the loop come back with them.
  virtual PrimingResult time_priming_run(const PrimingRunSetup& setup, const TableView& train,
                                         const TableView& val, const PrimingHooks& hooks) = 0;
};

// The module's exported function that returns its backend (a C symbol).
inline constexpr const char* kTensorBackendEntry = "orvellan_tensor_backend_v2";

// The backend, the module loaded on the first call (thread-safe; it stays
// loaded). ImportError naming the module file and the loader's reason when
// it cannot be loaded.
TensorBackend& tensor_backend();

// Whether this process has loaded the module.
bool tensor_backend_loaded();

}  // namespace orvellan::state
