// The driver's main: one invocation of orvellan from the command words on.
#pragma once

#include <string>
#include <vector>

#include "core/argparse.hpp"

namespace orvellan::driver {

// Runs one invocation (inside the run wrapper). Ends by returning or by
// core::ExitRequest.
void qmx_main(const std::vector<std::string>& args);

// The command words as recorded: the password word of a LOGIN command is
// left out, so it reaches neither the header nor the JSON run report.
std::vector<std::string> recorded_command_words(const std::vector<std::string>& args);

// The part of a run that is built so far: the first steps of the frame up to
// the JSON destination (option record after the checks).
core::Namespace run_settings(const std::vector<std::string>& args);

}  // namespace orvellan::driver
