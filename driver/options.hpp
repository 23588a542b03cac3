// The command line of orvellan: the parser with its banner, groups and
// examples, the consistency checks of the parsed options, and the -O class
// resolution.
#pragma once

#include <string>
#include <vector>

#include "core/argparse.hpp"
#include "core/value.hpp"

namespace orvellan::driver {

// Terminal colours of the help screen.
inline constexpr const char* kBold = "\x1b[01;1m";
inline constexpr const char* kGrey = "\x1b[01;30m";
inline constexpr const char* kBlue = "\x1b[01;34m";
inline constexpr const char* kReset = "\x1b[0m";

// Builds the parser of the command line (version text and probes are asked
// while it is built).
void build_parser(core::ArgumentParser& parser);
// Parses the words after the program name into the option record. Help and
// -version print on standard output and end with ExitRequest{0}; a parse
// error prints usage and error on standard error and ends with ExitRequest{2}.
core::Namespace gauzix_argparse(const std::vector<std::string>& words);

// Runs every consistency check, recording each failure as a CRITICAL message
// with its code; ends with ExitRequest{pending code} when any failed, else
// returns true. Turns the old model name "QC" into "DT".
bool gauzix_argparse_checker(core::Namespace& args);

// Turns `optimize` into -1 ("all") or the class index of the named label;
// a label missing from the mapping in use ends the run with code 52.
core::Namespace parse_dash_O(core::Namespace args, const core::Dict& remapping);

}  // namespace orvellan::driver
