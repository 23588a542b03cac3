// The table of every tool the programs can run by name.
#pragma once

#include <string>
#include <vector>

namespace orvellan::tools {

// Fills quandrivel::ToolRegistry with every built-in tool, explicitly, from
// one table (nothing registers itself). Safe to call more than once.
void register_all_tools();

// The names in the table, in table order (tests and the runner's error text).
std::vector<std::string> tool_table_names();

}  // namespace orvellan::tools
