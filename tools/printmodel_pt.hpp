// The network print tool: the printed module tree of a saved network.
#pragma once

#include <string>
#include <vector>

#include "quandrivel/tool.hpp"

namespace orvellan::tools::printmodel_pt {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

}  // namespace orvellan::tools::printmodel_pt
