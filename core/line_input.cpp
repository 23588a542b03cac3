#include "core/line_input.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "core/errors.hpp"
#include "core/signals.hpp"

namespace orvellan::core {
namespace {

// Terminal echo off for one scope, whatever way it is left.
class EchoOff {
 public:
  EchoOff() {
    if (::isatty(0) && ::tcgetattr(0, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
      // TCSANOW: typed-ahead answers stay (tests and scripts on a pty).
      active_ = ::tcsetattr(0, TCSANOW, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(0, TCSANOW, &saved_);
    std::cout << '\n' << std::flush;  // the line end the terminal did not echo
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

std::string read_plain_line() {
  std::string line;
  while (true) {
    check_interrupt();
    struct pollfd fds[2] = {{0, POLLIN, 0}, {interrupt_fd(), POLLIN, 0}};
    int nfds = fds[1].fd >= 0 ? 2 : 1;
    int r = ::poll(fds, nfds, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OSError("poll failed");
    }
    if (nfds == 2 && (fds[1].revents & POLLIN)) {
      check_interrupt();
      if (!interrupt_pending()) clear_interrupt();  // a byte of a consumed interrupt
      if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    }
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw OSError("read failed");
    }
    if (n == 0) {
      if (line.empty()) throw PyError("EOFError", "EOF when reading a line");
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::string read_line() { return read_plain_line(); }

std::string read_hidden_line(std::string_view prompt) {
  EchoOff quiet;
  std::cout << prompt << std::flush;
  return read_plain_line();
}

}  // namespace orvellan::core
