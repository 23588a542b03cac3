#include "tools/registry.hpp"

#include <mutex>

#include "quandrivel/tool.hpp"
#include "tools/echo_args.hpp"

// Each tool's header joins the table as soon as its tool exists.
#if __has_include("tools/model_meter_pt.hpp")
#include "tools/model_meter_pt.hpp"
#define ORV_TOOL_model_meter_pt 1
#endif
#if __has_include("tools/printmodel_pt.hpp")
#include "tools/printmodel_pt.hpp"
#define ORV_TOOL_printmodel_pt 1
#endif
#if __has_include("tools/get_model_info.hpp")
#include "tools/get_model_info.hpp"
#define ORV_TOOL_get_model_info 1
#endif
#if __has_include("tools/export.hpp")
#include "tools/export.hpp"  // namespace export_: "export" is a keyword
#define ORV_TOOL_export 1
#endif
#if __has_include("tools/capacity.hpp")
#include "tools/capacity.hpp"
#define ORV_TOOL_capacity 1
#endif
#if __has_include("tools/toPythonPredictor.hpp")
#include "tools/toPythonPredictor.hpp"
#define ORV_TOOL_toPythonPredictor 1
#endif

namespace orvellan::tools {
namespace {

struct Entry {
  const char* name;
  quandrivel::ToolFunction run;
  bool long_job;  // the job service starts it and returns at once
};

const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      {"echo_args", echo_args::run, false},
#ifdef ORV_TOOL_model_meter_pt
      {"model_meter_pt", model_meter_pt::run, false},
#endif
#ifdef ORV_TOOL_printmodel_pt
      {"printmodel_pt", printmodel_pt::run, false},
#endif
#ifdef ORV_TOOL_get_model_info
      {"get_model_info", get_model_info::run, false},
#endif
#ifdef ORV_TOOL_export
      {"export", export_::run, false},
#endif
#ifdef ORV_TOOL_capacity
      {"capacity", capacity::run, false},
#endif
#ifdef ORV_TOOL_toPythonPredictor
      {"toPythonPredictor", toPythonPredictor::run, false},
#endif
  };
  return entries;
}

}  // namespace

void register_all_tools() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& registry = quandrivel::ToolRegistry::instance();
    for (const auto& e : table()) registry.add({e.name, e.run, e.long_job});
  });
}

std::vector<std::string> tool_table_names() {
  std::vector<std::string> names;
  for (const auto& e : table()) names.emplace_back(e.name);
  return names;
}

}  // namespace orvellan::tools
