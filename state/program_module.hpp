// The program's own shared modules (the tensor module, the boosted-tree
// module, the ONNX module): each wraps one heavy library behind a plain-data
// interface and is opened with dlopen beside the running executable on first
// use, so a run loads only the libraries it uses.
//
// A module exports one C function, named with its interface version, that
// returns its implementation of the interface. The module and the program
// are built together; a module is never closed (the heavy libraries do not
// support being unloaded).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace orvellan::state {

// Opens the module file beside the running program and returns the address
// of its entry symbol. ImportError "cannot load the <what> module: <reason>"
// when the loader fails, "the <what> module <path> has no <entry>" when the
// symbol is missing.
void* open_program_module(const std::string& file_name, const std::string& entry,
                          const std::string& what);

// One module's implementation of Interface, loaded on the first get()
// (thread-safe; it stays loaded).
template <class Interface>
class ProgramModule {
 public:
  ProgramModule(const char* file_name, const char* entry, const char* what)
      : file_name_(file_name), entry_(entry), what_(what) {}

  Interface& get() {
    if (Interface* loaded = interface_.load(std::memory_order_acquire)) return *loaded;
    std::lock_guard lock(mutex_);
    if (Interface* loaded = interface_.load(std::memory_order_acquire)) return *loaded;
    using Entry = Interface* (*)();
    auto entry = reinterpret_cast<Entry>(open_program_module(file_name_, entry_, what_));
    Interface* loaded = entry();
    interface_.store(loaded, std::memory_order_release);
    return *loaded;
  }

  bool loaded() const { return interface_.load(std::memory_order_acquire) != nullptr; }

 private:
  const char* file_name_;
  const char* entry_;
  const char* what_;
  std::mutex mutex_;
  std::atomic<Interface*> interface_{nullptr};
};

}  // namespace orvellan::state
