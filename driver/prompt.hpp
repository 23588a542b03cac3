// The yes/no question of the driver.
#pragma once

#include <string>

namespace orvellan::driver {

// Asks once. override (-y): "y" without asking; standard input not a
// terminal: "n" without reading; otherwise the typed line without its line
// end. quiet (-q) silences the two automatic answers only. Ctrl-C ends the
// read at once through the installed interrupt handler; end of input raises
// EOFError.
std::string ask(const std::string& question, bool override_answer, bool quiet);

}  // namespace orvellan::driver
