/*
 * Opens a library with dlopen and resolves symbols with dlsym, keeping a failure as a message in
 * error_ instead of throwing.
 */
#include "core/shared_library.hpp"

#include <dlfcn.h>

namespace orvellan::core {

SharedLibrary::SharedLibrary(const char* soname) : what_(soname) {
  // Never closed: the process keeps what it loaded.
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) error_ = std::string("cannot load ") + soname + ": " + ::dlerror();
}

void* SharedLibrary::lookup(const char* symbol) {
  if (handle_ == nullptr) return nullptr;
  void* found = ::dlsym(handle_, symbol);
  // Only the first failure is kept, so a missing symbol never overwrites the load error or an
  // earlier missing name.
  if (found == nullptr && error_.empty()) error_ = what_ + " has no " + symbol;
  return found;
}

}  // namespace orvellan::core
