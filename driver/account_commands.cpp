/*
 * Handles the account commands TERMINATE, WIPE, CHPASSWD, LOGIN and LOGOUT, recognised
 * case-insensitively in the first input word. Each recognised command calls Meter and then ends
 * the run by throwing ExitRequest, after printing the basic report on success or logging a
 * critical message with code 40 or 41 on failure. An absent or unrecognised word returns at once,
 * so the caller goes on with a normal run.
 */
#include "driver/account_commands.hpp"

#include <cctype>

#include "core/errors.hpp"
#include "log/logging.hpp"
#include "log/report.hpp"
#include "quandrivel/meter.hpp"
#include "reporting/reporting.hpp"

namespace orvellan::driver {
namespace {

using quandrivel::Meter;

log::Logger& logger() { return log::get_logger("qmx"); }

[[noreturn]] void end_with_basic_report(int code) {
  reporting::run_reporting().print_basic();
  throw core::ExitRequest{code};
}

[[noreturn]] void fail_with(int code, const std::string& message) {
  log::critical(code, message);
  throw core::ExitRequest{code};
}

// nullopt when fewer words were given; as_str throws TypeError if the word is not a string.
std::optional<std::string> input_word(const core::List& words, std::size_t i) {
  if (words.size() <= i) return std::nullopt;
  return words[i].as_str();
}

}  // namespace

// The upper-cased command when the word matches one, in any case ("login" gives "LOGIN");
// otherwise empty.
std::string account_command_of(const std::string& word) {
  std::string upper = word;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* command : {"TERMINATE", "WIPE", "CHPASSWD", "LOGIN", "LOGOUT"})
    if (upper == command) return upper;
  return "";
}

void run_account_command(const core::Namespace& args, const std::optional<std::int64_t>& port,
                         bool local_run) {
  const core::List& words = args.get_list("input");
  const std::string command = words.empty() ? "" : account_command_of(words[0].as_str());
  if (command.empty()) return;
  const std::string& server = args.get_str("server");

  if (command == "TERMINATE" || command == "WIPE") {
    // Refused on a local run with a critical message, yet the run still ends with status 0.
    if (local_run) {
      log::critical(0, "Error: Cloud commands not available on local run.");
      end_with_basic_report(0);
    }
    Meter::lightconnect(server, port);
    const bool terminated = Meter::terminate(server, port);
    if (command == "TERMINATE") {
      if (!terminated) fail_with(40, "Error: Cannot run terminate. Try again.");
      log::note("All cloud processes terminated.");
      end_with_basic_report(0);
    }
    // The files go only once the service that uses them has stopped.
    if (!terminated || !Meter::wipe()) fail_with(41, "Error: Cannot run wipe. Try again.");
    log::note("All cloud files wiped.");
    end_with_basic_report(0);
  }
  if (command == "CHPASSWD") {
    Meter::lightconnect(server, port);
    Meter::chpasswd(server, port);
    logger().debug("User password changed.");
    end_with_basic_report(0);
  }
  // Reached only by LOGIN and LOGOUT, and both log out first, so a LOGIN always starts from a
  // logged-out state.
  Meter::logout();
  if (command == "LOGIN") {
    // Words 1 and 2 are passed as they are; either may be nullopt when missing.
    Meter::lightconnect(server, port, input_word(words, 1), input_word(words, 2));
    log::note("User logged in.");
  } else {
    logger().debug("User logged out.");
  }
  end_with_basic_report(0);
}

}  // namespace orvellan::driver
