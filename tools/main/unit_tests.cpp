// unit_tests: the self-check of the measuring and building code. No
// arguments; exits 0 when every check passes, else 1 with the first error.
#include "tools/unit_tests.hpp"

#include <iostream>

int main() {
  return orvellan::tools::unit_tests::program_status(orvellan::tools::unit_tests::run, std::cerr);
}
