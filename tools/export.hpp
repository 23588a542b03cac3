// The ONNX export tool: a saved network as an ONNX graph in double precision.
// Registered under the name "export"; the namespace carries a trailing
// underscore because `export` is a C++ keyword.
#pragma once

#include <string>
#include <vector>

#include "quandrivel/tool.hpp"

namespace orvellan::tools::export_ {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

}  // namespace orvellan::tools::export_
