// orvellan: the table compiler's command.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "driver/startup.hpp"

int main(int argc, char** argv) {
  int status = orvellan::driver::boot(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Tool and spinner threads may still run: end without waiting for them.
  _exit(status);
}
