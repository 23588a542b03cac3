/*
 * Converts between the plain Network records and torch modules in both directions and sizes any
 * module tree. to_torch builds a Sequential from the stored parameters while GeneratorStateKeeper
 * keeps the default CPU generator unchanged; from_torch reads a Sequential's direct children back,
 * turning each tensor into float64 host values through parameter_of. sizer flattens a tree with
 * collect_leaves and passes the leaves to size_leaves.
 */
#include "state/torch/network_torch.hpp"

#include <torch/torch.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace orvellan::state {

namespace {

// from_blob views the stored doubles without copying, and when dtype is float64 to() returns that
// same view, so clone() is what gives the tensor memory of its own apart from p.values. A
// one-value parameter with shape {} becomes a zero-dimensional tensor.
torch::Tensor tensor_of(const Parameter& p) {
  const auto dtype = p.dtype == DType::Float32 ? torch::kFloat32 : torch::kFloat64;
  torch::Tensor values =
      torch::from_blob(const_cast<double*>(p.values.data()),
                       {static_cast<std::int64_t>(p.values.size())}, torch::kFloat64)
          .to(dtype)
          .clone();
  return values.reshape(p.shape);
}

// Any element type but float32 or float64 throws TypeError prefixed with where.
Parameter parameter_of(const torch::Tensor& tensor, const std::string& where) {
  Parameter p;
  if (tensor.scalar_type() == torch::kFloat32) {
    p.dtype = DType::Float32;
  } else if (tensor.scalar_type() == torch::kFloat64) {
    p.dtype = DType::Float64;
  } else {
    throw core::TypeError(where + ": element type " +
                          std::string(c10::toString(tensor.scalar_type())) +
                          " is neither float32 nor float64");
  }
  p.shape = tensor.sizes().vec();
  p.requires_grad = tensor.requires_grad();
  // Detached, on the host, as float64, contiguous and flattened, so the pointer reads every
  // element in row-major order whatever device or type the tensor had.
  const torch::Tensor host =
      tensor.detach().to(torch::kCPU).to(torch::kFloat64).contiguous().reshape({-1});
  const double* data = host.data_ptr<double>();
  p.values.assign(data, data + host.numel());
  return p;
}

// A child with children of its own is replaced by its leaves and never counted itself;
// as<LinearImpl> also matches subclasses, and every other leaf adds a default SizerLeaf.
void collect_leaves(const torch::nn::Module& network, std::vector<SizerLeaf>& leaves) {
  for (const auto& child : network.children()) {
    if (!child->children().empty()) {
      collect_leaves(*child, leaves);
      continue;
    }
    if (const auto* linear = child->as<torch::nn::LinearImpl>()) {
      leaves.push_back({true, linear->options.in_features(), linear->options.out_features()});
    } else {
      leaves.push_back({});
    }
  }
}

// Building a Linear module draws its initial weights from the tensor
// library's generator; the values are replaced at once, so loading a network
// must leave the generator where it was.
class GeneratorStateKeeper {
 public:
  // Saves the default CPU generator's state at construction and puts it back at destruction, so it
  // must exist before any Linear is built and live until building ends.
  GeneratorStateKeeper() : generator_(at::detail::getDefaultCPUGenerator()) {
    state_ = generator_.get_state();
  }
  ~GeneratorStateKeeper() { generator_.set_state(state_); }

 private:
  at::Generator generator_;
  at::Tensor state_;
};

}  // namespace

torch::nn::Sequential to_torch(const Network& network) {
  torch::nn::Sequential sequential;
  GeneratorStateKeeper keep_generator;
  torch::NoGradGuard no_grad;
  for (const auto& layer : network.layers) {
    if (const auto* linear = std::get_if<LinearLayer>(&layer)) {
      // The C++ layer's reset refuses a layer without inputs (its bias bound
      // would be infinite); built one wide, it takes the stored values below.
      torch::nn::Linear module(
          torch::nn::LinearOptions(std::max<std::int64_t>(linear->in_features, 1),
                                   linear->out_features)
              .bias(linear->bias.has_value()));
      // The width goes back to the stored count after construction, so from_torch reads 0 again
      // for a layer without inputs; the weight then takes the stored tensor, for example of shape
      // {out, 0}.
      module->options.in_features(linear->in_features);
      module->weight.set_data(tensor_of(linear->weight));
      module->weight.set_requires_grad(linear->weight.requires_grad);
      // Without a stored bias the layer was built with bias(false), so its bias stays undefined.
      if (linear->bias) {
        module->bias.set_data(tensor_of(*linear->bias));
        module->bias.set_requires_grad(linear->bias->requires_grad);
      }
      sequential->push_back(module);
    } else {
      // Every layer that is not a LinearLayer is pushed as a ReLU.
      sequential->push_back(torch::nn::ReLU());
    }
  }
  return sequential;
}

Network from_torch(const torch::nn::Module& sequential) {
  Network network;
  std::size_t index = 0;
  for (const auto& child : sequential.children()) {
    // The index counts every child, so errors name positions such as "layer 2 bias".
    const std::string where = "layer " + std::to_string(index++);
    if (const auto* linear = child->as<torch::nn::LinearImpl>()) {
      LinearLayer layer;
      layer.in_features = linear->options.in_features();
      layer.out_features = linear->options.out_features();
      layer.weight = parameter_of(linear->weight, where + " weight");
      // An undefined bias leaves the optional empty.
      if (linear->bias.defined()) layer.bias = parameter_of(linear->bias, where + " bias");
      network.layers.emplace_back(std::move(layer));
    } else if (child->as<torch::nn::ReLUImpl>()) {
      network.layers.emplace_back(ReLULayer{});
    } else {
      // Only direct children are read; a nested module, even one holding Linear layers, throws
      // here.
      throw core::TypeError(where + ": " + child->name() +
                            " is not a layer the network file holds (Linear or ReLU)");
    }
  }
  return network;
}

SizerResult sizer(const torch::nn::Module& model, std::optional<std::int64_t>) {
  std::vector<SizerLeaf> leaves;
  collect_leaves(model, leaves);
  return size_leaves(leaves);
}

}  // namespace orvellan::state
