// orvellan-rpcserver [options]: the stand-alone job server, running every
// registered tool in its own process.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "quandrivel/jobserver.hpp"
#include "tools/registry.hpp"

int main(int argc, char** argv) {
  orvellan::tools::register_all_tools();
  const int status =
      orvellan::quandrivel::jobserver::program({argv + 1, argv + argc}, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // A tool thread of a job stopped by SIGTERM may still run.
  _exit(status);
}
