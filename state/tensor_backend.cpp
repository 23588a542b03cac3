/*
 * Both functions reach one ProgramModule held in a function-local static, built on first use from
 * ORV_TENSOR_MODULE (a build may override it) and kTensorBackendEntry, so every call shares it.
 */
#include "state/tensor_backend.hpp"

#include "state/program_module.hpp"

#ifndef ORV_TENSOR_MODULE
#define ORV_TENSOR_MODULE "liborvellan_torch.so"
#endif

namespace orvellan::state {
namespace {

ProgramModule<TensorBackend>& tensor_module() {
  static ProgramModule<TensorBackend> module(ORV_TENSOR_MODULE, kTensorBackendEntry, "network");
  return module;
}

}  // namespace

TensorBackend& tensor_backend() { return tensor_module().get(); }

bool tensor_backend_loaded() { return tensor_module().loaded(); }

}  // namespace orvellan::state
