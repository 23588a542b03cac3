/*
 * Supplies the handlers that core's signal machinery runs at its next interrupt check point: an
 * abort handler that deletes the run's temporary files and ends the run with -3, a training
 * variant that only raises KeyboardInterrupt, and a SIGTERM handler that deletes the files and
 * ends with the terminated status.
 */
#include "driver/interrupts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.hpp"
#include "core/signals.hpp"
#include "driver/startup.hpp"
#include "log/report.hpp"

namespace orvellan::driver {
namespace {

// Deletes the entry when the name leads to something (a dangling link
// counts as absent); a directory or a refused deletion raises.
void remove_if_exists(const std::string& name) {
  struct stat st {};
  // stat follows links, so a dangling link is skipped rather than unlinked.
  if (::stat(name.c_str(), &st) != 0) return;
  if (::unlink(name.c_str()) != 0) {
    int err = errno;
    std::string text =
        "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + name + "'";
    if (err == EACCES || err == EPERM) throw core::PermissionError(text);
    throw core::OSError(text);
  }
}

void remove_temporary_files() {
  remove_if_exists(globals().cleanfile);
  remove_if_exists(globals().stubfile);
}

}  // namespace

void ctrlchandler() {
  remove_temporary_files();
  log::critical(-3, "CTRL-C: aborting.");
  throw core::ExitRequest{-3};
}

void ctrlchandler2() {
  log::critical(-3, "CTRL-C: interrupt training.");
  throw core::KeyboardInterrupt{};
}

void terminatehandler() {
  remove_temporary_files();
  throw core::ExitRequest{core::TERMINATED_STATUS};
}

void install_ctrlchandler() {
  core::install_signal_handlers();
  core::set_interrupt_handler([] { ctrlchandler(); });
  core::set_termination_handler([] { terminatehandler(); });
}

// Leaves the termination handler as it was, so SIGTERM keeps whatever handler install_ctrlchandler
// set.
void install_ctrlchandler2() {
  core::install_signal_handlers();
  core::set_interrupt_handler([] { ctrlchandler2(); });
}

}  // namespace orvellan::driver
