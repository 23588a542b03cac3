#include "driver/exit_handlers.hpp"

#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/signals.hpp"
#include "log/logging.hpp"

namespace orvellan::driver {
namespace {

std::vector<std::function<void()>>& handlers() {
  static std::vector<std::function<void()>> registered;
  return registered;
}

}  // namespace

void register_exit_handler(std::function<void()> handler) {
  handlers().push_back(std::move(handler));
}

void run_exit_handlers() {
  std::vector<std::function<void()>> due = std::move(handlers());
  handlers().clear();
  if (due.empty()) return;
  // The run's Ctrl-C handler has done its work: from here a Ctrl-C is a
  // plain interrupt that ends the request it meets.
  core::set_interrupt_handler({});
  core::clear_interrupt();
  for (auto it = due.rbegin(); it != due.rend(); ++it) {
    try {
      (*it)();
    } catch (const core::KeyboardInterrupt&) {
      core::clear_interrupt();
    } catch (...) {
      log::get_logger("qmx").log(log::Level::WARNING, "exit handler failed",
                                 std::current_exception());
    }
  }
}

}  // namespace orvellan::driver
