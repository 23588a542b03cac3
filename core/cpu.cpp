/*
 * Counts the cores this process may run on from its affinity mask, else the machine's count.
 */
#include "core/cpu.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace orvellan::core {

unsigned usable_cores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // hardware_concurrency may return 0, so max keeps the result at least 1.
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace orvellan::core
