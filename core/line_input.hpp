// One line from standard input for the console questions (the driver's
// yes/no question, the sign-in and password prompts).
#pragma once

#include <string>

namespace orvellan::core {

// Reads one line from descriptor 0, a byte at a time so that nothing after
// the line is taken, and returns it without its line end. A pending
// interrupt is acted on at once (check_interrupt), also while the read
// waits. End of input before any byte raises EOFError. hidden: when
// standard input is a terminal, its echo is off for the read and restored on
// every way out (an interrupt included), and a line end is written to
// standard output after it; without a terminal the line is read as it comes.
std::string read_line(bool hidden = false);

}  // namespace orvellan::core
