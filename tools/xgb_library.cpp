/*
 * Holds the boosted-tree module in one function-local static, so the first call of either function
 * opens the module and both functions then share that same instance.
 */
#include "tools/xgb_library.hpp"

#include "state/program_module.hpp"

#ifndef ORV_BOOSTER_MODULE
#define ORV_BOOSTER_MODULE "liborvellan_xgboost.so"
#endif

namespace orvellan::tools {
namespace {

state::ProgramModule<BoosterLibrary>& booster_module() {
  static state::ProgramModule<BoosterLibrary> module(ORV_BOOSTER_MODULE, kBoosterLibraryEntry,
                                                     "boosted-tree");
  return module;
}

}  // namespace

BoosterLibrary& booster_library() { return booster_module().get(); }

bool booster_library_loaded() { return booster_module().loaded(); }

}  // namespace orvellan::tools
