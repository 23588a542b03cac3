#include "state/program_module.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "core/errors.hpp"

namespace orvellan::state {
namespace {

// Modules sit beside the running program (build/bin), whatever the working
// directory.
std::string module_path(const std::string& file_name) {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return file_name;
  return (program.parent_path() / file_name).string();
}

// The modules' libraries share one OpenMP runtime, which reads its settings
// from the environment once, when it is loaded. By default its idle threads
// spin before they sleep; on a busy machine they take the cores from the one
// thread whose work they wait for, and a fit of 0.1 s took minutes. Passive
// waiting costs a wake-up per parallel region instead. A value the user set
// stays.
void prefer_passive_openmp_waits() { ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0); }

}  // namespace

void* open_program_module(const std::string& file_name, const std::string& entry,
                          const std::string& what) {
  const std::string path = module_path(file_name);
  prefer_passive_openmp_waits();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    throw core::PyError("ImportError",
                        "cannot load the " + what + " module: " + std::string(::dlerror()));
  void* symbol = ::dlsym(handle, entry.c_str());
  if (symbol == nullptr)
    throw core::PyError("ImportError", "the " + what + " module " + path + " has no " + entry);
  return symbol;
}

}  // namespace orvellan::state
