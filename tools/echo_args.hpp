// echo_args: a trivial tool that proves the tool path end to end. It prints
// each of its words on a line of its own and ends with the status given by
// -exit (default 0); -stderr writes the words to the error stream instead.
#pragma once

#include <string>
#include <vector>

#include "quandrivel/tool.hpp"

namespace orvellan::tools::echo_args {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

}  // namespace orvellan::tools::echo_args
