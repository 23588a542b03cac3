/*
 * Keeps the process-wide table of tools, runs a tool so that each failure ends as an exit code,
 * and writes and reads back the one-line failure reason at the end of a tool's error stream.
 */
#include "quandrivel/tool.hpp"

#include <exception>

#include "core/errors.hpp"

namespace orvellan::quandrivel {

ToolRegistry& ToolRegistry::instance() {
  static ToolRegistry registry;
  return registry;
}

void ToolRegistry::add(ToolInfo info) {
  // The name is copied first because info, its name included, is moved into the table; a tool
  // already held under that name is replaced.
  std::string name = info.name;
  tools_.insert_or_assign(std::move(name), std::move(info));
}

bool ToolRegistry::remove(const std::string& name) { return tools_.erase(name) > 0; }

const ToolInfo* ToolRegistry::find(const std::string& name) const {
  // Only the text after the last slash is looked up, so "bin/sam" finds "sam".
  auto slash = name.rfind('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  auto it = tools_.find(base);
  return it == tools_.end() ? nullptr : &it->second;
}

std::vector<std::string> ToolRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, info] : tools_) out.push_back(name);
  return out;
}

int run_tool(const ToolInfo& tool, const std::vector<std::string>& args, ToolIO& io) {
  try {
    return tool.run(args, io);
  } catch (const core::ToolExit& e) {
    return e.code;
  } catch (const std::exception& e) {
    write_failure_reason(io, e.what());
    return -1;
  }
}

void write_failure_reason(ToolIO& io, std::string_view reason) {
  std::string line(reason);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  io.err << line;
  io.err.flush();
}

std::string failure_reason(std::string_view error_text) {
  // Example: "warn\nbad input \n\n" puts last at the final "t" and the newline before it at 4,
  // giving "bad input"; trailing blanks are cut, leading ones kept.
  const std::size_t last = error_text.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos) return {};
  const std::size_t newline = error_text.rfind('\n', last);
  const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
  return std::string(error_text.substr(start, last + 1 - start));
}

}  // namespace orvellan::quandrivel
