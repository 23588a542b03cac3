// The tensor module's side of state/tensor_backend.hpp: the only code of the
// program that runs libtorch.
#include <torch/torch.h>

#include "state/tensor_backend.hpp"
#include "state/torch/network_torch.hpp"
#include "state/torch/priming_timer.hpp"
#include "state/torch/training.hpp"

namespace orvellan::state {
namespace {

// Each override either calls libtorch directly or hands the work to the bridge, priming and
// training functions, passing training_device() and transfer_to_device so all of them use the one
// device chosen per process.
class TorchBackend final : public TensorBackend {
 public:
  bool cuda_available() override { return torch::cuda::is_available(); }

  NetworkOutput forward(const Network& network, const std::vector<double>& table, std::size_t rows,
                        std::size_t cols) override {
    torch::NoGradGuard no_grad;
    const torch::Device device = training_device();
    torch::nn::Sequential net = to_torch(network);
    net->to(device, torch::kFloat32);
    // from_blob only views the caller's doubles; the conversion to float32 on the device makes the
    // copy, so table must hold at least rows x cols values.
    const torch::Tensor input =
        torch::from_blob(const_cast<double*>(table.data()),
                         {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)},
                         torch::kFloat64)
            .to(device, torch::kFloat32);
    // Moved to the host and made contiguous so the float pointer below reads the values in
    // row-major order; the network was cast to float32 above, so the output is float32.
    const torch::Tensor output = net->forward(input).to(torch::kCPU).contiguous();
    const float* v = output.data_ptr<float>();
    return {output.sizes().vec(), std::vector<float>(v, v + output.numel())};
  }

  void manual_seed(std::uint64_t seed) override { torch::manual_seed(seed); }

  std::vector<float> xavier_uniform(std::int64_t rows, std::int64_t cols) override {
    torch::NoGradGuard no_grad;
    torch::Tensor drawn = torch::empty({rows, cols}, torch::kFloat32);
    // Fills the empty tensor in place; the library takes fan-in from its columns and fan-out from
    // its rows, so a 3 x 5 draw has the bound sqrt(6 / 8), about 0.87.
    torch::nn::init::xavier_uniform_(drawn, 1.0);
    drawn = drawn.contiguous();
    const float* v = drawn.data_ptr<float>();
    return std::vector<float>(v, v + drawn.numel());
  }

  std::string compute_device() override { return training_device().is_cuda() ? "cuda:0" : "cpu"; }

  TrainingResult train_model(const TrainingSetup& setup, const FloatTable& train,
                             const FloatTable& val, const TrainingHooks& hooks) override {
    return train_network(setup, train, val, hooks, training_device(), transfer_to_device);
  }

  Network default_priming_network(std::int64_t inputs, std::int64_t hidden,
                                  std::int64_t outputs) override {
    return state::default_priming_network(inputs, hidden, outputs);
  }

  PrimingResult time_priming_run(const PrimingRunSetup& setup, const TableView& train,
                                 const TableView& val, const PrimingHooks& hooks) override {
    return state::time_priming_run(setup, train, val, hooks, training_device(), transfer_to_device);
  }
};

}  // namespace
}  // namespace orvellan::state

extern "C" __attribute__((visibility("default"))) orvellan::state::TensorBackend*
orvellan_tensor_backend_v2() {
  // Built once, on the first call, so every lookup of the entry gets the same backend; the
  // function's name must match kTensorBackendEntry.
  static orvellan::state::TorchBackend backend;
  return &backend;
}
