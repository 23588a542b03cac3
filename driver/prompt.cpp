/*
 * Asks the driver's yes/no questions: an override answers "y" and a non-terminal standard input
 * answers "n", each echoed unless quiet; otherwise the question is written unbuffered and the
 * typed line is returned.
 */
#include "driver/prompt.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "core/line_input.hpp"

namespace orvellan::driver {
namespace {

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string ask(const std::string& question, bool override_answer, bool quiet) {
  if (override_answer) {
    if (!quiet) std::cout << question << " yes" << std::endl;
    return "y";
  }
  if (!::isatty(0)) {
    if (!quiet) {
      std::cout << question << " no (specify --yes or run in an interactive terminal)" << std::endl;
    }
    return "n";
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Buffered output is flushed first so it appears before the question, which goes to file
  // descriptor 2 when standard output is a terminal and to descriptor 1 otherwise.
  write_all(::isatty(1) ? 2 : 1, question);
  return core::read_line();
}

}  // namespace orvellan::driver
