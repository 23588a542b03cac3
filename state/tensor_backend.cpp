#include "state/tensor_backend.hpp"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/errors.hpp"

#ifndef ORV_TENSOR_MODULE
#define ORV_TENSOR_MODULE "liborvellan_torch.so"
#endif

namespace orvellan::state {
namespace {

std::mutex g_load_mutex;
std::atomic<TensorBackend*> g_backend{nullptr};

// The module sits beside the running program (build/bin), whatever the
// working directory.
std::string module_path() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ORV_TENSOR_MODULE;
  return (program.parent_path() / ORV_TENSOR_MODULE).string();
}

}  // namespace

TensorBackend& tensor_backend() {
  if (TensorBackend* backend = g_backend.load()) return *backend;
  std::lock_guard lock(g_load_mutex);
  if (TensorBackend* backend = g_backend.load()) return *backend;
  const std::string path = module_path();
  // Never closed: the tensor library does not support being unloaded.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    throw core::PyError("ImportError",
                        "cannot load the network module: " + std::string(::dlerror()));
  using Entry = TensorBackend* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kTensorBackendEntry));
  if (entry == nullptr)
    throw core::PyError("ImportError",
                        "the network module " + path + " has no " + kTensorBackendEntry);
  TensorBackend* backend = entry();
  g_backend.store(backend);
  return *backend;
}

bool tensor_backend_loaded() { return g_backend.load() != nullptr; }

}  // namespace orvellan::state
