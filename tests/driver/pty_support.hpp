// Pseudo-terminals for the console tests: a raw pty pair, and reading what
// the program wrote with a time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace driver_test {

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    struct termios t {};
    tcgetattr(slave, &t);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no "\n" -> "\r\n" on output
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);   // typed text is not echoed back
    tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  // Reads what arrived until `until` appears in the text or the time is up.
  std::string read_until(const std::string& until, std::chrono::milliseconds limit,
                         std::string text = {}) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (until.empty() || text.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p {
        master, POLLIN, 0
      };
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
};

// In a forked child: the pty becomes the controlling terminal and the
// standard streams, cwd the working folder (status 120 when it cannot).
inline void take_terminal(const Pty& pty, const std::string& cwd) {
  setsid();
  ioctl(pty.slave, TIOCSCTTY, 0);
  dup2(pty.slave, 0);
  dup2(pty.slave, 1);
  dup2(pty.slave, 2);
  if (chdir(cwd.c_str()) != 0) _exit(120);
}

// Starts words[0] with the pty as its controlling terminal and standard
// streams, in cwd, with PATH /usr/bin:/bin, `env` set and `drop` unset;
// returns the child's id.
inline pid_t start_on_terminal(const Pty& pty, std::vector<std::string> words,
                               const std::string& cwd,
                               const std::map<std::string, std::string>& env,
                               const std::vector<std::string>& drop = {"QMXLOGIN", "ZADIROVE"}) {
  std::cout.flush();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  take_terminal(pty, cwd);
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  for (const auto& name : drop) unsetenv(name.c_str());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace driver_test
