/*
 * Holds one static table of tool names, entry functions and long-job flags, and feeds it to the
 * process-wide quandrivel::ToolRegistry. register_all_tools copies each entry into the registry
 * under std::call_once, and tool_table_names reads the same table, so both list the same tools in
 * the same order. The measured_xgboost entry exists only in builds that define ORV_HAVE_XGBOOST.
 */
#include "tools/registry.hpp"

#include <mutex>

#include "quandrivel/backendversion.hpp"
#include "quandrivel/tool.hpp"
#include "tools/attribute_select.hpp"
#include "tools/autosizing_thermal_NN.hpp"
#include "tools/bias_meter.hpp"
#include "tools/buildMEClassifier.hpp"
#include "tools/capacity.hpp"
#include "tools/export.hpp"  // namespace export_: "export" is a keyword
#include "tools/get_model_info.hpp"
#include "tools/model_meter_pt.hpp"
#include "tools/predict_build_time.hpp"
#include "tools/predict_rigor_time.hpp"
#include "tools/predict_sgd_time.hpp"
#include "tools/printmodel_pt.hpp"
#include "tools/split_trainval.hpp"
#include "tools/system_meter.hpp"
#include "tools/toPythonPredictor.hpp"
#include "tools/train_pytorch_sigmoid.hpp"
#include "tools/train_rigor.hpp"
#ifdef ORV_HAVE_XGBOOST
#include "tools/measured_xgboost.hpp"
#endif

namespace orvellan::tools {
namespace {

// One row of the table: the name the tool is registered under, the function that runs it, and the
// flag handed to the registry unchanged.
struct Entry {
  const char* name;
  quandrivel::ToolFunction run;
  bool long_job;  // the job service starts it and returns at once
};

// Every tool, by name. A new tool adds its header above and one line here.
const std::vector<Entry>& table() {
  // A function-local static, built on the first call and finished before any caller reads it, even
  // with several threads; every later call returns this same vector.
  static const std::vector<Entry> entries = {
      {"backendversion", quandrivel::backendversion::run, false},
      {"model_meter_pt", model_meter_pt::run, false},
      {"printmodel_pt", printmodel_pt::run, false},
      {"get_model_info", get_model_info::run, false},
      {"export", export_::run, false},
      {"capacity", capacity::run, false},
      {"toPythonPredictor", toPythonPredictor::run, false},
      {"buildMEClassifier", buildMEClassifier::run, true},
      {"autosizing_thermal_NN", autosizing_thermal_NN::run, true},
      {"attribute_select", attribute_select::run, false},
      {"split_trainval", split_trainval::run, false},
      {"system_meter", system_meter::run, false},
      {"bias_meter", bias_meter::run, false},
      {"predict_build_time", predict_build_time::run, false},
      {"predict_sgd_time", predict_sgd_time::run, false},
      {"predict_rigor_time", predict_rigor_time::run, false},
      {"train_pytorch_sigmoid", train_pytorch_sigmoid::run, true},
      {"train_rigor", train_rigor::run, true},
#ifdef ORV_HAVE_XGBOOST
      {"measured_xgboost", measured_xgboost::run, true},
#endif
  };
  return entries;
}

}  // namespace

void register_all_tools() {
  static std::once_flag once;
  // Only one call runs the lambda; others wait for it and then return. If add throws,
  // std::call_once leaves the flag unset, so the next call runs the whole table again.
  std::call_once(once, [] {
    auto& registry = quandrivel::ToolRegistry::instance();
    for (const auto& e : table()) registry.add({e.name, e.run, e.long_job});
  });
}

std::vector<std::string> tool_table_names() {
  std::vector<std::string> names;
  // Copies each name into a string, in table order.
  for (const auto& e : table()) names.emplace_back(e.name);
  return names;
}

}  // namespace orvellan::tools
