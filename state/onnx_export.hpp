// The ONNX graph of a stored network, in double precision: one Gemm
// (transB = 1) per Linear layer, one Relu per ReLU layer, the parameters as
// DOUBLE initializers, a single input of fixed shape [1, w] and a single
// output named "f(x)".
#pragma once

#include <cstdint>
#include <string>

#include "state/network.hpp"

namespace orvellan::state {

inline constexpr std::int64_t kOnnxOpset = 14;
inline constexpr const char* kOnnxInputName = "input";
inline constexpr const char* kOnnxOutputName = "f(x)";

struct OnnxGraph {
  std::string bytes;        // the serialized ModelProto
  std::string description;  // the graph in readable text form
};

// Builds and checks the graph. ValueError when the network has no layers,
// does not start with a Linear layer or its widths do not chain.
OnnxGraph build_onnx_graph(const Network& network);

// Builds the graph and writes it to path (through a temporary name).
OnnxGraph write_onnx_file(const Network& network, const std::string& path);

}  // namespace orvellan::state
