// The network file (`model.pt`, and the `model` field of the experiment state):
// one self-describing JSON document holding a sequence of fully connected and
// ReLU layers with the exact values of their parameters. This header is the
// only way in and out of that format; the tensor module (state/tensor_backend.hpp)
// turns a Network into a torch::nn::Sequential and back.
//
// Document layout (version 1):
//   {"format": "orvellan-network", "version": 1, "module": "Sequential",
//    "layers": [
//      {"type": "Linear", "in_features": 10, "out_features": 5,
//       "weight": {"dtype": "float32", "shape": [5, 10], "requires_grad": true,
//                  "data": [0.25, -1.5, ...]},
//       "bias": {"dtype": "float64", "shape": [], "requires_grad": true,
//                "data": [0.125]}},          // null when the layer has no bias
//      {"type": "ReLU"}]}
// Values are the shortest text that reads back as the same number of the
// parameter's element type; "nan", "inf" and "-inf" are written as strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/value.hpp"

namespace orvellan::state {

enum class DType { Float32, Float64 };

// "float32" / "float64".
std::string_view dtype_name(DType dtype);

// One parameter tensor. Values are kept as doubles in row-major order; a
// float32 tensor holds only values that are exactly float32 numbers.
struct Parameter {
  DType dtype = DType::Float32;
  std::vector<std::int64_t> shape;  // {} for a zero-dimensional tensor (one value)
  std::vector<double> values;
  bool requires_grad = true;

  // Product of the dimensions (1 for a zero-dimensional tensor).
  std::int64_t numel() const;
  // Same element type, shape, flag and values bit for bit (NaN equals NaN).
  bool operator==(const Parameter& other) const;
};

struct LinearLayer {
  std::int64_t in_features = 0;
  std::int64_t out_features = 0;
  Parameter weight;               // shape {out_features, in_features}
  std::optional<Parameter> bias;  // shape {out_features} or {}; none when bias=False
  bool operator==(const LinearLayer& other) const = default;
};

struct ReLULayer {
  bool operator==(const ReLULayer&) const = default;
};

using Layer = std::variant<LinearLayer, ReLULayer>;

// A sequential network: the layers in order.
struct Network {
  std::vector<Layer> layers;
  bool operator==(const Network& other) const = default;
};

// A Linear layer with the given widths, weights (row-major, out x in) and bias.
LinearLayer make_linear(std::int64_t in_features, std::int64_t out_features,
                        std::vector<double> weight, std::optional<std::vector<double>> bias,
                        DType dtype = DType::Float32);

// Checks every layer: widths in range, weight shape {out, in}, bias shape
// {out} or {}, value counts equal to the shapes, float32 values exact.
// Throws core::ValueError naming the layer.
void validate_network(const Network& network);

// The trainable parameters (requires_grad set) in module order: weight, then
// bias, layer by layer.
std::vector<const Parameter*> trainable_parameters(const Network& network);

// The printed module tree:
//   Sequential(
//     (0): Linear(in_features=10, out_features=5, bias=True)
//     (1): ReLU()
//   )
std::string module_text(const Network& network);
// The printed form of a parameter: "Parameter containing:\ntensor([...], requires_grad=True)".
std::string parameter_text(const Parameter& parameter);
// The printed form of a tensor without the "Parameter containing:" line.
std::string tensor_text(const Parameter& parameter);
// The printed form of a parameter's size: "torch.Size([2, 8])".
std::string size_text(const Parameter& parameter);

// The document as plain data (the form embedded in the experiment state).
core::Value network_to_value(const Network& network);
// Reads the document from plain data; every length, width and kind is
// checked. Throws core::ValueError with the reason on anything malformed.
Network network_from_value(const core::Value& document);

// The document as JSON text (one line, float32 values in their shortest form).
std::string network_to_json(const Network& network);
// Reads JSON text written by network_to_json (bounded; ValueError when damaged).
Network network_from_json(std::string_view text);

// The largest network file read, in bytes.
inline constexpr std::size_t kMaxNetworkFileBytes = std::size_t{1} << 30;

// Reads a network file. FileNotFoundError / PermissionError / OSError when it
// cannot be read, ValueError naming the file when it holds no network.
Network read_network_file(const std::string& path);
// Writes a network file through a temporary name in the same folder.
void write_network_file(const Network& network, const std::string& path);

}  // namespace orvellan::state
