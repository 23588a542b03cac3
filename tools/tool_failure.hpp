// How a tool ends on an error, the same for every tool.
#pragma once

#include <exception>
#include <source_location>
#include <string>

#include "log/logging.hpp"
#include "quandrivel/tool.hpp"

namespace orvellan::tools {

// Logs the error's traceback, "Processing ended due to: " + its text and
// "Ending " + program, writes the text as the error stream's last line (the
// job's failure reason) and ends the tool with status -1. The records carry
// the caller's position.
[[noreturn]] void end_with_failure(const log::Logger& log, const std::string& program,
                                   quandrivel::ToolIO& io, std::exception_ptr error,
                                   std::source_location where = std::source_location::current());

}  // namespace orvellan::tools
