// The model-info tool: the experiment state's model-info record as one line of literal text.
#pragma once

#include <string>
#include <vector>

#include "quandrivel/tool.hpp"

namespace orvellan::tools::get_model_info {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

}  // namespace orvellan::tools::get_model_info
