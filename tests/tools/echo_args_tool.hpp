// echo_args: a trivial tool of the tests that proves the tool path end to
// end. It prints each of its words on a line of its own and ends with the
// status given by -exit (default 0); -stderr writes the words to the error
// stream instead. Tests register it themselves; the product has no such tool.
#pragma once

#include <string>
#include <vector>

#include "core/argparse.hpp"
#include "quandrivel/tool.hpp"

namespace orvellan::testing::echo_args {

inline int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  core::ArgumentParser parser({.prog = "echo_args",
                               .description = "Prints each word on a line of its own.",
                               .exit_mode = core::ExitMode::Tool});
  parser.set_streams(io.out, io.err);
  parser.add_argument("words").nargs('*').help("words to print");
  parser.add_argument("-exit")
      .type(core::ArgType::Int())
      .default_value(0)
      .help("status to end with");
  parser.add_argument("-stderr")
      .action(core::ArgAction::StoreTrue)
      .help("print to the error stream");
  core::Namespace options = parser.parse_args(args);

  std::ostream& os = options.get_bool("stderr") ? io.err : io.out;
  for (const auto& word : options.get_list("words")) os << word.as_str() << '\n';
  os.flush();
  return static_cast<int>(options.get_int("exit"));
}

}  // namespace orvellan::testing::echo_args
