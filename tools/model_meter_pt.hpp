// The network capacity meter: capacity in bits, trainable parameters and bits per parameter of a
// saved network.
#pragma once

#include <string>
#include <vector>

#include "quandrivel/tool.hpp"

namespace orvellan::tools::model_meter_pt {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

}  // namespace orvellan::tools::model_meter_pt
