#include "driver/probes.hpp"

#include <dlfcn.h>

#include <future>

#include "core/signals.hpp"
#include "driver/local_engine.hpp"
#include "driver/subprocess.hpp"
#include "log/logging.hpp"
#include "quandrivel/local.hpp"

namespace orvellan::driver {
namespace {

const log::Logger& logger() { return log::get_logger("qmx"); }

bool answer(bool present, const char* yes, const char* no) {
  logger().debug(present ? yes : no);
  return present;
}

std::future<bool>& packager_probe() {
  static std::future<bool> probe;
  return probe;
}

std::future<bool>& numpy_probe() {
  static std::future<bool> probe;
  return probe;
}

}  // namespace

void start_numpy_probe() {
  std::future<bool>& probe = numpy_probe();
  if (probe.valid()) return;
  probe = std::async(std::launch::async, [] {
    core::block_signals_in_this_thread();
    return quandrivel::python3_imports("numpy");
  });
}

bool numpy_probe_answer() {
  static const bool present = [] {
    start_numpy_probe();
    return numpy_probe().get();
  }();
  return present;
}

void start_packager_probe() {
  std::future<bool>& probe = packager_probe();
  if (probe.valid()) return;
  probe = std::async(std::launch::async, [] {
    core::block_signals_in_this_thread();
    try {
      return run_capture({"python3", "-c", "import PyInstaller.__main__"}, true).status == 0;
    } catch (const std::exception&) {
      return false;
    }
  });
}

bool canExe() {
  // The packager is an outside Python tool; asked once per process.
  static const bool present = [] {
    start_packager_probe();
    return packager_probe().get();
  }();
  return answer(present, "PyInstaller.__main__ imported", "PyInstaller.__main__ failed import");
}

bool canRemote() {
  // libcurl is a dependency of every build (opened on the first URL).
  return answer(true, "requests imported", "requests failed import");
}

bool canLocal() {
  // Decided when the program was linked (driver/local_engine.hpp).
  return answer(local_engine::present(), "canlocal() is true", "canlocal() is false");
}

bool hasNumpy() { return answer(numpy_probe_answer(), "numpy imported", "numpy failed import"); }

bool hasGPU() {
#if ORV_TORCH_GPU
  static const bool present = [] {
    void* driver = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (driver == nullptr) return false;
    using Init = int (*)(unsigned);
    using Count = int (*)(int*);
    auto init = reinterpret_cast<Init>(::dlsym(driver, "cuInit"));
    auto count = reinterpret_cast<Count>(::dlsym(driver, "cuDeviceGetCount"));
    int devices = 0;
    return init != nullptr && count != nullptr && init(0) == 0 && count(&devices) == 0 &&
           devices > 0;
  }();
  return present;
#else
  return false;
#endif
}

}  // namespace orvellan::driver
