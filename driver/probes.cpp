#include "driver/probes.hpp"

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

}  // namespace

bool canExe() {
  // The packager is an outside Python tool; asked once per process.
  static const bool present = [] {
    try {
      return run_capture({"python3", "-c", "import PyInstaller.__main__"}, true).status == 0;
    } catch (const std::exception&) {
      return false;
    }
  }();
  return answer(present, "PyInstaller.__main__ imported", "PyInstaller.__main__ failed import");
}

bool canRemote() {
  // libcurl is linked into every build.
  return answer(true, "requests imported", "requests failed import");
}

bool canLocal() {
  // The in-process job service and the local back end are part of every build.
  constexpr bool present = true;
  return answer(present, "canlocal() is true", "canlocal() is false");
}

bool hasNumpy() {
  return answer(quandrivel::python3_imports("numpy"), "numpy imported", "numpy failed import");
}

}  // namespace orvellan::driver
