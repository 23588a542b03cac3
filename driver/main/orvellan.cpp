// orvellan: the table compiler's command.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "driver/startup.hpp"

namespace {

// The search-path probe's interpreter is the longest part of a run's start:
// it is started as soon as the program is loaded and relocated, before the
// libraries' and the program's constructors and main.
void start_probe_first(int, char**, char** envp) {
  orvellan::driver::start_search_path_probe_first(envp);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const probe_first)(int, char**,
                                                                        char**) = start_probe_first;

}  // namespace

int main(int argc, char** argv) {
  int status = orvellan::driver::boot(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Tool and spinner threads may still run: end without waiting for them.
  _exit(status);
}
