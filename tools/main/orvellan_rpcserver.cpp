// orvellan-rpcserver [options]: the stand-alone job server. It runs every
// registered tool in its own process. Like the command it leaves with
// _exit: a job stopped by SIGTERM may still have its tool thread.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "log/logme.hpp"
#include "quandrivel/jobserver.hpp"
#include "tools/registry.hpp"

namespace {

int run_main(int argc, char** argv) {
  try {
    orvellan::tools::register_all_tools();
    return orvellan::quandrivel::jobserver::run({argv + 1, argv + argc}, std::cout);
  } catch (const orvellan::core::ExitRequest& e) {
    return static_cast<unsigned char>(e.code);
  } catch (const orvellan::core::KeyboardInterrupt&) {
    std::cerr << "KeyboardInterrupt\n";
    return 130;
  } catch (const std::exception& e) {
    std::cerr << orvellan::log::error_kind(std::current_exception()) << ": " << e.what() << '\n';
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run_main(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}
