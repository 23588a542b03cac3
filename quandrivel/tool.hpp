// The tool interface: every measuring and building step is a tool with a
// command line of its own, run by name. A tool writes only to its ToolIO
// streams and ends early by throwing core::ToolExit{code}.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvellan::quandrivel {

struct ToolIO {
  std::ostream& out;
  std::ostream& err;
};

using ToolFunction = std::function<int(const std::vector<std::string>& args, ToolIO& io)>;

struct ToolInfo {
  std::string name;
  ToolFunction run;
  bool long_job = false;  // returns at once through the job service; polled via isBusy
};

// Registry of tools by name. Executables fill it at start-up through
// tools::register_all_tools(); nothing registers itself from a global constructor.
class ToolRegistry {
 public:
  static ToolRegistry& instance();
  void add(ToolInfo info);
  // Takes the tool of that exact name out of the table; false when absent.
  bool remove(const std::string& name);
  // The tool named by the text after the last "/" of name, or nullptr.
  const ToolInfo* find(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, ToolInfo> tools_;
};

// Runs a tool in the calling thread: ToolExit ends it with its code; any
// other escape is the tool's own failure and yields -1 (its message becomes
// the failure reason).
int run_tool(const ToolInfo& tool, const std::vector<std::string>& args, ToolIO& io);

// Failures name their cause: a tool that fails ends its error stream with
// its reason on one line, whatever its diagnostic log shows, and the callers
// of the job read that line back (failure_reason). This writes reason as
// that line; its own line breaks become blanks.
void write_failure_reason(ToolIO& io, std::string_view reason);
// The reason a failed job gave: the last line of its error stream holding
// more than blanks ("" when it wrote none).
std::string failure_reason(std::string_view error_text);

}  // namespace orvellan::quandrivel
