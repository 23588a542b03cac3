// The template pre-build: writes every template of the template folder into
// the current folder as one file named by its key ("tmpl_" + SHA-1 of the
// template's name), printing a line for each.
#include <exception>
#include <iostream>

#include "core/errors.hpp"
#include "reporting/reporting.hpp"

int main(int argc, char**) {
  using namespace orvellan;
  if (argc > 1) {
    std::cerr << "usage: compile\n";
    return 2;
  }
  try {
    reporting::Reporting().compile_templates();
  } catch (const core::PyError& e) {
    std::cerr << e.kind() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
