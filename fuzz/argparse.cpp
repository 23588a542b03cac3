// The argument parser (the command line of the command, the tools and the
// servers): any word list ends with a namespace, or with the usage error
// (status 2) or help/version (status 0), never with anything else. The
// parser has the kinds of arguments the command and the tools define.
#include "core/argparse.hpp"

#include <sstream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "fuzz/check.hpp"

using namespace orvellan;
using core::ArgAction;
using core::ArgType;
using core::Value;

namespace {

// Registers one argument of most kinds the parser supports (positional with '+', optional '?',
// fixed two values, '*', count, append, extend, const, false, choices, remainder, version), split
// over three groups so help output covers group titles and descriptions.
void define(core::ArgumentParser& parser) {
  auto& required = parser.add_argument_group("Required arguments");
  required.add_argument("input").nargs('+').help("Table as CSV files");
  auto& basic = parser.add_argument_group("Basic options", "Options most runs use.");
  basic.add_argument("-version", "--version").action(ArgAction::Version).version("fuzz 1.0");
  basic.add_argument("-headerless").action(ArgAction::StoreTrue).help("Headerless input.");
  basic.add_argument("-target").default_value("").help("Target column by name or number.");
  // Absent, -rank leaves -1; given bare it stores 0; given with a number it stores that integer.
  basic.add_argument("-rank")
      .dest("attributerank")
      .nargs('?')
      .const_value(0)
      .default_value(-1)
      .type(ArgType::Int())
      .help("Select the optimal N columns.\nWorks best for DT.");
  basic.add_argument("-split").type(ArgType::Int()).default_value(-1);
  basic.add_argument("-nsamples").type(ArgType::Float()).default_value(0);
  // Both -v and the suppressed --verbosity count into the same destination, starting from 1.
  basic.add_argument("-v").dest("verbosity").action(ArgAction::Count).default_value(1);
  basic.add_argument("--verbosity").dest("verbosity").action(ArgAction::Count).help_suppress();
  basic.add_argument("-f").dest("forcemodel").choices({Value("DT"), Value("NN"), Value("RF")});
  basic.add_argument("-nc", "--nclasses").type(ArgType::Int()).default_value(0).help_suppress();
  auto& more = parser.add_argument_group("More options");
  more.add_argument("-x", "--exclude").action(ArgAction::Append).metavar("COL");
  more.add_argument("-pair").nargs(2).type(ArgType::Float());
  more.add_argument("-tags").nargs('*');
  more.add_argument("-ext").action(ArgAction::Extend).nargs('+');
  // -on and -off write the same destination, so their order on the line decides the result.
  more.add_argument("-on").dest("switch").action(ArgAction::StoreConst).const_value(Value(7));
  more.add_argument("-off").dest("switch").action(ArgAction::StoreFalse);
  more.add_argument("-e5").action(ArgAction::StoreTrue);
  more.add_argument("-rest").remainder();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no mode byte, and the upper bound keeps each run short.
  if (size < 1 || size > 4096) return 0;
  // The first byte picks the parse call, prefix matching and the terminal width.
  const std::uint8_t mode = data[0];
  std::vector<std::string> words;
  std::string word;
  for (const char c : fuzz::as_text(data + 1, size - 1)) {
    // Words are split at newlines, so a trailing newline gives a final empty word, and a lone mode
    // byte gives one empty word.
    if (c == '\n') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  words.push_back(word);
  if (words.size() > 64) return 0;

  std::ostringstream out, err;
  // The mode byte packs the settings: bits 0–1 pick the call, bit 2 turns off abbreviation, bit 3
  // shows defaults, and the high nibble sets the width; mode 0x35 gives parse_known_args, no
  // abbreviation, no defaults and 25 columns.
  core::ParserSettings settings{.prog = "fuzz",
                                .description = "Parses fuzzed words.",
                                .epilog = "See the README.",
                                .show_defaults = (mode & 8) != 0,
                                .allow_abbrev = (mode & 4) == 0,
                                .columns = 1 + (mode >> 4) * 8,
                                .out = &out,
                                .err = &err};
  core::ArgumentParser parser(settings);
  define(parser);
  try {
    switch (mode & 3) {
      case 0:
        parser.parse_args(words);
        break;
      case 1:
        parser.parse_known_args(words);
        break;
      case 2:
        parser.parse_intermixed_args(words);
        break;
      default:
        parser.parse_known_intermixed_args(words);
        break;
    }
  } catch (const core::ExitRequest& exit) {
    fuzz::require(exit.code == 0 || exit.code == 2, "the parser ends with status 0 or 2");
    // Status 2 must come with the usage error written to the error stream, while status 0 (help or
    // version) needs nothing there.
    fuzz::require(exit.code == 0 || err.str().find("fuzz: error: ") != std::string::npos,
                  "a usage error is written");
  }
  return 0;
}
