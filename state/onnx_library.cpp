/*
 * Gives the program one lazily opened ONNX module, from ORV_ONNX_MODULE, on the first
 * onnx_library() call; onnx_library_loaded() only asks and never loads.
 */
#include "state/onnx_library.hpp"

#include "state/program_module.hpp"

#ifndef ORV_ONNX_MODULE
#define ORV_ONNX_MODULE "liborvellan_onnx.so"
#endif

namespace orvellan::state {
namespace {

ProgramModule<OnnxLibrary>& onnx_module() {
  static ProgramModule<OnnxLibrary> module(ORV_ONNX_MODULE, kOnnxLibraryEntry, "ONNX");
  return module;
}

}  // namespace

OnnxLibrary& onnx_library() { return onnx_module().get(); }

bool onnx_library_loaded() { return onnx_module().loaded(); }

}  // namespace orvellan::state
