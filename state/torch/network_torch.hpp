// Inside the tensor module: the bridge between the network file's Network and
// libtorch, the one place that turns a Network into a torch::nn::Sequential
// and back, and the sizer over any torch module tree. Only the module's
// sources (and the bridge's own tests) include it; it uses nothing of the
// program beyond header-only types.
#pragma once

#include <cstdint>
#include <optional>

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
// The network must be one that validate_network accepts (the program side
// checks it before it crosses into the module).
torch::nn::Sequential to_torch(const Network& network);

// The Network of a module whose direct children are Linear and ReLU modules
// (a Sequential). Parameters are copied to the host; TypeError for any other
// kind of child or an element type other than float32/float64.
Network from_torch(const torch::nn::Module& sequential);

// The sizer over a module tree: the root's descendants flattened depth first
// (a module with children is replaced by its leaves; the root itself never
// counts), each torch::nn::Linear (or subclass) a fully connected layer.
SizerResult sizer(const torch::nn::Module& model,
                  std::optional<std::int64_t> input_size = std::nullopt);

}  // namespace orvellan::state
