// One line from standard input for the console questions (the driver's
// yes/no question, the sign-in and password prompts).
#pragma once

#include <string>
#include <string_view>

namespace orvellan::core {

// Reads one line from descriptor 0, a byte at a time so that nothing after
// the line is taken, and returns it without its line end. A pending
// interrupt is acted on at once (check_interrupt), also while the read
// waits. End of input before any byte raises EOFError.
std::string read_line();

// Writes prompt to standard output and reads one line as read_line does,
// with the answer unseen: when standard input is a terminal, its echo goes
// off before the prompt is written (so nothing typed once the prompt shows
// can appear) and is restored on every way out, an interrupt included; a
// line end is then written to standard output. Without a terminal the line
// is read as it comes.
std::string read_hidden_line(std::string_view prompt);

}  // namespace orvellan::core
