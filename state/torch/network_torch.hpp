// The bridge between the network file's Network and libtorch: the one place
// that turns a stored network into a torch::nn::Sequential and back, and the
// sizer over any torch module tree. Only this header's source includes
// <torch/torch.h>; callers that use the returned module include it themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "state/network.hpp"
#include "state/sizer.hpp"

namespace torch::nn {
class Module;
class Sequential;
}  // namespace torch::nn

namespace orvellan::state {

// A Sequential of torch::nn::Linear and torch::nn::ReLU modules holding the
// network's exact parameter values, element types (float32 or float64, per
// parameter), shapes (a zero-dimensional bias included) and requires_grad.
torch::nn::Sequential to_torch(const Network& network);

// The Network of a module whose direct children are Linear and ReLU modules
// (a Sequential). Parameters are copied to the host; TypeError for any other
// kind of child or an element type other than float32/float64.
Network from_torch(const torch::nn::Module& sequential);

// Reads / writes a network file as a torch module.
torch::nn::Sequential load_torch_network(const std::string& path);
void save_torch_network(const torch::nn::Module& sequential, const std::string& path);

// The sizer over a module tree: the root's descendants flattened depth first
// (a module with children is replaced by its leaves; the root itself never
// counts), each torch::nn::Linear (or subclass) a fully connected layer.
SizerResult sizer(const torch::nn::Module& model,
                  std::optional<std::int64_t> input_size = std::nullopt);

}  // namespace orvellan::state
