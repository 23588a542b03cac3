// The wall clock as the run report and the program header read it: seconds
// since the epoch, with a fraction.
#pragma once

#include <chrono>

namespace orvellan::core {

inline double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace orvellan::core
