#include "driver/prompt.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "core/errors.hpp"
#include "core/signals.hpp"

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

// Reads one line from descriptor 0, a byte at a time so nothing after the
// line is taken; interrupts are acted on at once.
std::string read_line() {
  std::string line;
  while (true) {
    core::check_interrupt();
    struct pollfd fds[2] = {{0, POLLIN, 0}, {core::interrupt_fd(), POLLIN, 0}};
    int nfds = fds[1].fd >= 0 ? 2 : 1;
    int r = ::poll(fds, nfds, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw core::OSError("poll failed");
    }
    if (nfds == 2 && (fds[1].revents & POLLIN)) {
      core::check_interrupt();
      if (!core::interrupt_pending()) core::clear_interrupt();  // a byte of a consumed interrupt
      if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    }
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw core::OSError("read failed");
    }
    if (n == 0) {
      if (line.empty()) throw core::PyError("EOFError", "EOF when reading a line");
      return line;
    }
    if (c == '\n') return line;
    line += c;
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
  write_all(::isatty(1) ? 2 : 1, question);
  return read_line();
}

}  // namespace orvellan::driver
