/*
 * Ends a tool on an error: logs its traceback, reason and end at the caller's position, writes the
 * reason as the failure line, then throws ToolExit with status -1.
 */
#include "tools/tool_failure.hpp"

#include "core/errors.hpp"
#include "log/logme.hpp"

namespace orvellan::tools {

void end_with_failure(const log::Logger& log, const std::string& program, quandrivel::ToolIO& io,
                      std::exception_ptr error, std::source_location where) {
  log::printException(error, where);
  const std::string reason = log::error_text(error);
  log.error("Processing ended due to: " + reason, where);
  log.info("Ending " + program, where);
  quandrivel::write_failure_reason(io, reason);
  throw core::ToolExit{-1};
}

}  // namespace orvellan::tools
