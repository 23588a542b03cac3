#include "tools/meter_torch.hpp"

#include <torch/torch.h>

#include "core/errors.hpp"
#include "state/network_torch.hpp"

namespace orvellan::tools::meter {

std::vector<std::int64_t> classify_with_network(const std::string& path,
                                                const std::vector<double>& table, std::size_t rows,
                                                std::size_t cols) {
  torch::NoGradGuard no_grad;
  const torch::Device device =
      torch::cuda::is_available() ? torch::Device(torch::kCUDA, 0) : torch::Device(torch::kCPU);
  torch::nn::Sequential net = state::load_torch_network(path);
  net->to(device, torch::kFloat32);
  const std::vector<std::shared_ptr<torch::nn::Module>> layers = net->modules(false);
  for (const auto& layer : layers) {
    if (const auto* linear = layer->as<torch::nn::Linear>()) {
      const std::int64_t width = linear->options.in_features();
      if (width != static_cast<std::int64_t>(cols))
        throw core::ValueError("the network takes " + std::to_string(width) +
                               " attributes, the data has " + std::to_string(cols));
      break;
    }
  }
  const torch::Tensor input =
      torch::from_blob(const_cast<double*>(table.data()),
                       {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)},
                       torch::kFloat64)
          .to(device, torch::kFloat32);
  const torch::Tensor output = net->forward(input).to(torch::kCPU);
  if (output.dim() != 2 || output.size(0) != static_cast<std::int64_t>(rows))
    throw core::ValueError("the network gave no output row per input row");
  const torch::Tensor values = output.contiguous();
  const float* v = values.data_ptr<float>();
  const auto k = static_cast<std::size_t>(values.size(1));
  std::vector<std::int64_t> classes(rows, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = v + r * k;
    if (k == 1) {
      classes[r] = row[0] >= 0.0f ? 1 : 0;
      continue;
    }
    std::size_t best = 0;
    for (std::size_t c = 1; c < k; ++c)
      if (row[c] > row[best]) best = c;
    classes[r] = static_cast<std::int64_t>(best);
  }
  return classes;
}

}  // namespace orvellan::tools::meter
