// profiler: times and samples the attribute ranking over the full grids of
// row, column and class counts, writing its six matrices in the current
// folder. No arguments.
#include <iostream>

#include "tools/unit_tests.hpp"

int main() {
  return orvellan::tools::unit_tests::program_status(
      [] { orvellan::tools::unit_tests::rank_mem_and_time_profiler(false); }, std::cerr);
}
