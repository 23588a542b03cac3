// The state-to-predictor tool: loads an experiment state and asks it for a predictor program.
#pragma once

#include <string>
#include <vector>

#include "quandrivel/tool.hpp"

namespace orvellan::tools::toPythonPredictor {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

}  // namespace orvellan::tools::toPythonPredictor
