// The account commands: TERMINATE, WIPE, CHPASSWD, LOGIN and LOGOUT as the
// first input word, in any letter case. Each does one thing with the cloud
// account or the user's remote job service, records its outcome and ends
// the run; no table is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/argparse.hpp"

namespace orvellan::driver {

// The command that a first input word names ("" when it names none).
std::string account_command_of(const std::string& word);

// Runs the account command of the run's first input word and ends the run
// with core::ExitRequest; returns when the word names none, so the back-end
// set-up goes on. `port` is the validated -port, `local_run` the branch:
// a local run refuses TERMINATE and WIPE (a level-0 critical, status 0). A
// false answer of the terminate or the wipe ends with 40 or 41; every other
// failure (a refused sign-in, a connection error) is raised for the
// caller's guard, and a Ctrl-C at a sign-in prompt ends with -3.
void run_account_command(const core::Namespace& args, const std::optional<std::int64_t>& port,
                         bool local_run);

}  // namespace orvellan::driver
