// The argument parser: a table of parser definitions and word lists run both
// through our parser and through Python's argparse (/usr/bin/python3), whose
// results, help, usage and error texts and exit statuses must agree; then the
// parts Python cannot check (typed getters, exit modes, streams, definition
// errors, hostile words).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/python_oracle.hpp"

namespace orvellan::core {
namespace {

// ---------------------------------------------------------------------------
// Parser definitions as data, so that the same definition can be built here
// and written out as a Python script.

struct ArgDef {
  // One add_argument call: the option strings or the positional name as passed to Python, followed
  // by keywords; build() and python_builder() read the same fields, so the two parsers are defined
  // alike.
  std::vector<std::string> names{};
  // build() maps this text through action_of(), and python_builder() passes it to Python as
  // action=, so it must be a name both sides know.
  std::string action{};  // "" = store, or argparse's action name
  // "?", "*" and "+" pass as one char, "..." becomes remainder, and any other non-empty text must
  // be a number std::stoi accepts.
  std::string nargs{};   // "", "?", "*", "+", "...", or a count
  std::optional<Value> const_v{};
  std::optional<Value> default_v{};
  // Written as default=argparse.SUPPRESS on the Python side.
  bool default_suppress = false;
  // The Python builder writes this text as the type keyword, so it must name one of Python's
  // builtins int, float or str.
  std::string type{};  // "", "int", "float", "str"
  std::optional<std::vector<Value>> choices{};
  std::optional<bool> required{};
  std::optional<std::string> help{};
  // Hides the argument from help; in python_builder it wins over help when both are set.
  bool help_suppress = false;
  std::optional<std::string> metavar{};
  std::optional<std::string> dest{};
  std::optional<std::string> version{};
  // -1 adds the argument to the parser itself; otherwise it is an index into ParserDef::groups,
  // which build() creates before any argument.
  int group = -1;
};

// An argument group; either text may be absent, as Python's add_argument_group allows.
struct GroupDef {
  std::optional<std::string> title{};
  std::optional<std::string> description{};
};

// A whole parser; the fields map to ParserSettings for ours and to ArgumentParser keywords plus a
// formatter class for Python.
struct ParserDef {
  std::string prog{};
  std::optional<std::string> description{};
  std::optional<std::string> epilog{};
  std::optional<std::string> usage{};
  // Becomes the formatter class written by python_builder; show_defaults mixes the defaults
  // formatter into the same class.
  HelpFormat format = HelpFormat::Default;
  bool show_defaults = false;
  bool add_help = true;
  bool allow_abbrev = true;
  // Every option name must begin with one of these characters, on both sides.
  std::string prefix_chars = "-";
  std::vector<GroupDef> groups{};
  std::vector<ArgDef> args{};
};

// Maps argparse's action names to ArgAction; the empty name means store, matching Python's
// default.
ArgAction action_of(const std::string& name) {
  if (name.empty() || name == "store") return ArgAction::Store;
  if (name == "store_const") return ArgAction::StoreConst;
  if (name == "store_true") return ArgAction::StoreTrue;
  if (name == "store_false") return ArgAction::StoreFalse;
  if (name == "append") return ArgAction::Append;
  if (name == "append_const") return ArgAction::AppendConst;
  if (name == "extend") return ArgAction::Extend;
  if (name == "count") return ArgAction::Count;
  if (name == "help") return ArgAction::Help;
  if (name == "version") return ArgAction::Version;
  // An unknown name ends the test with an exception instead of building a different parser than
  // Python.
  throw std::invalid_argument(name);
}

// Builds our parser from a definition, in the same order of calls that python_builder writes, so
// both see arguments and groups in one order.
void build(ArgumentParser& p, const ParserDef& def) {
  std::vector<ArgumentGroup*> groups;
  // Groups are made first so that any argument's group index refers to an existing group; the
  // pointers stay usable only if the parser does not move its groups.
  for (const auto& g : def.groups) groups.push_back(&p.add_argument_group(g.title, g.description));
  for (const auto& d : def.args) {
    // The group's own add_argument_words adds to the parser too, as Python's group method does.
    Argument& a =
        d.group >= 0 ? groups[d.group]->add_argument_words(d.names) : p.add_argument_words(d.names);
    a.action(action_of(d.action));
    // Only the one-character kinds use nargs(char); "..." goes through remainder() and counts
    // through nargs(int).
    if (d.nargs == "?" || d.nargs == "*" || d.nargs == "+")
      a.nargs(d.nargs[0]);
    else if (d.nargs == "...")
      a.remainder();
    else if (!d.nargs.empty())
      a.nargs(std::stoi(d.nargs));
    if (d.const_v) a.const_value(*d.const_v);
    if (d.default_v) a.default_value(*d.default_v);
    // Runs after default_value, so with both set the suppressed default wins on our side.
    if (d.default_suppress) a.default_suppress();
    if (d.type == "int") a.type(ArgType::Int());
    if (d.type == "float") a.type(ArgType::Float());
    if (d.type == "str") a.type(ArgType::Str());
    if (d.choices) a.choices(*d.choices);
    if (d.required) a.required(*d.required);
    if (d.help) a.help(*d.help);
    if (d.help_suppress) a.help_suppress();
    if (d.metavar) a.metavar(*d.metavar);
    if (d.dest) a.dest(*d.dest);
    if (d.version) a.version(*d.version);
  }
}

std::string py_opt(const std::optional<std::string>& s) {
  return s ? py_repr_str(*s) : std::string("None");
}

// Writes a Python function named `name` that builds the parser; each parser gets its own formatter
// subclass F_<name>, so several definitions can live in one script.
std::string python_builder(const ParserDef& def, const std::string& name) {
  // RawText is tested first, then RawDescription; anything else uses Python's plain HelpFormatter.
  std::string fmt = def.format == HelpFormat::RawText ? "argparse.RawTextHelpFormatter"
                    : def.format == HelpFormat::RawDescription
                        ? "argparse.RawDescriptionHelpFormatter"
                        : "argparse.HelpFormatter";
  std::string s;
  // show_defaults adds ArgumentDefaultsHelpFormatter as a second base, so help gains "(default:
  // …)" as Python's own mixing of the two formatters does.
  s += "class F_" + name + "(" + fmt +
       (def.show_defaults ? ", argparse.ArgumentDefaultsHelpFormatter" : "") + "): pass\n";
  s += "def " + name + "():\n";
  // Optional texts become None through py_opt and strings go through py_repr_str, so control bytes
  // and quotes reach Python intact.
  s += "    p = argparse.ArgumentParser(prog=" + py_repr_str(def.prog) +
       ", description=" + py_opt(def.description) + ", epilog=" + py_opt(def.epilog) +
       ", usage=" + py_opt(def.usage) + ", formatter_class=F_" + name +
       ", add_help=" + (def.add_help ? "True" : "False") +
       ", allow_abbrev=" + (def.allow_abbrev ? "True" : "False") +
       ", prefix_chars=" + py_repr_str(def.prefix_chars) + ")\n";
  // Group objects are kept in a Python list g, so an argument's group index reads the same in the
  // script as in build().
  s += "    g = []\n";
  for (const auto& g : def.groups) {
    s += "    g.append(p.add_argument_group(" + py_opt(g.title) + ", " + py_opt(g.description) +
         "))\n";
  }
  for (const auto& d : def.args) {
    // Arguments outside any group are added to p itself.
    std::string call = d.group >= 0 ? "g[" + std::to_string(d.group) + "]" : "p";
    std::vector<std::string> kw;
    for (const auto& n : d.names) kw.push_back(py_repr_str(n));
    if (!d.action.empty()) kw.push_back("action=" + py_repr_str(d.action));
    // nargs "..." needs Python's REMAINDER constant; the one-character kinds go quoted, while
    // counts go bare so Python gets an int.
    if (d.nargs == "...")
      kw.push_back("nargs=argparse.REMAINDER");
    else if (d.nargs == "?" || d.nargs == "*" || d.nargs == "+")
      kw.push_back("nargs=" + py_repr_str(d.nargs));
    else if (!d.nargs.empty())
      kw.push_back("nargs=" + d.nargs);
    // Values are written with py_repr, so ints, floats and strings keep their kind in the Python
    // script.
    if (d.const_v) kw.push_back("const=" + py_repr(*d.const_v));
    if (d.default_v) kw.push_back("default=" + py_repr(*d.default_v));
    if (d.default_suppress) kw.push_back("default=argparse.SUPPRESS");
    if (!d.type.empty()) kw.push_back("type=" + d.type);
    // The choices are written as a Python list literal.
    if (d.choices) kw.push_back("choices=" + py_repr(Value(List(*d.choices))));
    if (d.required) kw.push_back(std::string("required=") + (*d.required ? "True" : "False"));
    // SUPPRESS replaces any help text, mirroring build(), which calls help_suppress after help.
    if (d.help_suppress)
      kw.push_back("help=argparse.SUPPRESS");
    else if (d.help)
      kw.push_back("help=" + py_repr_str(*d.help));
    if (d.metavar) kw.push_back("metavar=" + py_repr_str(*d.metavar));
    if (d.dest) kw.push_back("dest=" + py_repr_str(*d.dest));
    if (d.version) kw.push_back("version=" + py_repr_str(*d.version));
    std::string joined;
    // Joins the keywords with ", ", names first, to form the argument list of one add_argument
    // call.
    for (std::size_t i = 0; i < kw.size(); ++i) joined += (i ? ", " : "") + kw[i];
    s += "    " + call + ".add_argument(" + joined + ")\n";
  }
  s += "    return p\n";
  return s;
}

// ---------------------------------------------------------------------------
// The definitions.

const std::string kBold = "\x1b[01;1m";
// These escape sequences are placed into group titles, the description and the epilog, so the help
// from both parsers must carry the same bytes, and width counting must treat them the same way.
const std::string kGrey = "\x1b[01;30m";
const std::string kBlue = "\x1b[01;34m";
const std::string kReset = "\x1b[0m";

// The command's own option table (help texts, groups, hidden options).
ParserDef command_parser() {
  // The main command's table: RawText layout, no automatic help, and eight groups, five titled in
  // bold, then three plain ones whose arguments are all hidden.
  ParserDef d;
  d.prog = "orvellan";
  // RawText keeps the tabs and line breaks of the epilog and the help texts as written.
  d.format = HelpFormat::RawText;
  // Help is off so that -h can be declared in group 1 and --help hidden in group 7.
  d.add_help = false;
  d.description = kGrey + "Orvellan Table Compiler (tm)  1.0.0-test" + kReset;
  d.epilog = kBold + "Examples:" + kReset + "\nMeasure headerless dataset:\n\t" + kBlue +
             "orvellan https://example.invalid/bank.csv -headerless -measureonly" + kReset +
             "\n\nFull documentation can be found at https://example.invalid/docs";
  // Groups 0 to 4, in the order the arguments below refer to them.
  for (const char* t : {"Required arguments", "Optional arguments", "Basic options",
                        "Intermediate options", "Advanced options"}) {
    d.groups.push_back({kBold + t + kReset, std::nullopt});
  }
  // Groups 5 to 7, with plain titles and no description.
  for (const char* t : {"experimental", "orvellan-only", "deprecated"}) d.groups.push_back({t, {}});
  // A store_true flag; with no help text it is hidden from the help screen.
  auto flag = [](std::vector<std::string> n, int g, std::optional<std::string> help = {},
                 std::optional<std::string> dest = {}) {
    ArgDef a{.names = std::move(n), .action = "store_true", .help = help, .dest = dest, .group = g};
    // help_suppress follows the absence of help, so every hidden option in groups 6 and 7 is one
    // without a help text.
    a.help_suppress = !help;
    return a;
  };
  // A store option with a default that may be absent (no default keyword at all) and an optional
  // type name.
  auto text = [](std::vector<std::string> n, int g, std::optional<Value> dflt,
                 std::optional<std::string> help = {}, std::optional<std::string> dest = {},
                 std::string type = "") {
    ArgDef a{.names = std::move(n),
             .default_v = dflt,
             .type = type,
             .help = help,
             .dest = dest,
             .group = g};
    a.help_suppress = !help;
    return a;
  };
  // Several hidden options in group 7 share a dest with a visible one (riskoverfit, verbosity,
  // yes, quiet, output and others), so both spellings fill one field and the namespace holds one
  // entry per dest, not per option.
  d.args = {
      {.names = {"input"},
       .nargs = "+",
       .help = "Table as CSV files and/or URLs or Command above",
       .group = 0},
      {.names = {"-h"}, .action = "help", .help = "show this help message and exit", .group = 1},
      {.names = {"-version", "--version"},
       .action = "version",
       .help = "show program's version number and exit",
       .version = "%(prog)s 1.0.0-test",
       .group = 1},
      flag({"-headerless"}, 2, "Headerless CSV input file."),
      text({"-target"}, 2, Value(""),
           "Specify target column by name or number. Default: last column of table."),
      text({"-ignorecolumns"}, 2, Value(""),
           "Comma-separated list of columns to ignore by name or number."),
      {.names = {"-rank"},
       .nargs = "?",
       .const_v = Value(0),
       .default_v = Value(-1),
       .type = "int",
       .help = "Select the optimal subset of columns for accuracy on held out data\nIf optional "
               "parameter N is given, select the optimal N columns. Works best for DT.",
       .dest = "attributerank",
       .group = 2},
      flag({"-measureonly"}, 2, "Only output measurements, no predictor is built."),
      text({"-f"}, 2, std::nullopt, "Force model type: DT, NN, RF  Default: RF", "forcemodel"),
      flag({"-nosplit"}, 2,
           "Use all of the data for training. Default: dataset is split between training and "
           "validation.",
           "riskoverfit"),
      text({"-split"}, 2, Value(-1),
           "Pass it an integer between 50 and 90 telling our system to use that percent of the "
           "data for training, and the rest for validation",
           "forcesplit", "int"),
      text({"-nsamples"}, 3, Value(0),
           "Train only on a subset of N random samples of the dataset. Default: entire dataset.",
           {}, "float"),
      text({"-ignoreclasses"}, 3, Value(""), "Comma-separated list of classes to ignore.",
           "ignorelabels"),
      text({"-usecolumns"}, 3, Value(""),
           "Comma-separated list of columns by name or number used to build the predictor.",
           "importantcolumns"),
      text({"-o"}, 3, Value("a.py"), "Predictor filename. Default: a.py", "output"),
      {.names = {"-v"},
       .action = "count",
       .default_v = Value(1),
       .help = "Verbose output",
       .dest = "verbosity",
       .group = 3},
      flag({"-q"}, 3, "Quiet operation.", "quiet"),
      flag({"-y"}, 3, "Answers yes to all overwrite questions.", "yes"),
      text({"-e"}, 4, Value(1),
           "Increase compute time to improve accuracy. 1=<EFFORT<100. Default: 1", "effort", "int"),
      flag({"-biasmeter"}, 4, "Measure model bias"),
      flag({"-novalidation"}, 4, "Do not measure validation scores for created predictor."),
      flag({"-balance"}, 4, "Treat classes as if they were balanced (only active for NN)."),
      text({"-O"}, 4, Value("all"), "Maximize true positives towards a single class.", "optimize"),
      flag({"-nofun"}, 4, "Stop compilation if there are warnings."),
      flag({"-modelonly"}, 4, "Perform only the measurements needed to build the model."),
      text({"-json"}, 4, std::nullopt),
      text({"-l", "--language"}, 5, Value("py")),
      text({"-server"}, 6, Value("server.example.invalid")),
      text({"-port"}, 6, std::nullopt, {}, {}, "int"),
      text({"-nc", "--nclasses"}, 6, Value(0), {}, {}, "int"),
      text({"-stopat"}, 6, Value(100), {}, {}, "float"),
      flag({"-onnx"}, 6),
      flag({"-cleanonly"}, 6),
      text({"-cm", "--classmapping"}, 6, Value("{}")),
      flag({"-nopriming"}, 6),
      {.names = {"--help"}, .action = "help", .help_suppress = true, .group = 7},
      flag({"-Wall"}, 7),
      flag({"-pedantic"}, 7),
      text({"-magic"}, 7, Value("")),
      flag({"-riskoverfit"}, 7, {}, "riskoverfit"),
      {.names = {"--verbosity"},
       .action = "count",
       .default_v = Value(1),
       .help_suppress = true,
       .dest = "verbosity",
       .group = 7},
      flag({"--yes"}, 7, {}, "yes"),
      text({"-importantcolumns"}, 7, Value(""), {}, "importantcolumns"),
      flag({"--quiet"}, 7, {}, "quiet"),
      flag({"--runlocalonly"}, 7),
      text({"-ignorelabels"}, 7, Value(""), {}, "ignorelabels"),
      text({"--forcemodel"}, 7, std::nullopt, {}, "forcemodel"),
      text({"--output"}, 7, Value("a.py"), {}, "output"),
      text({"--effort"}, 7, Value(1), {}, "effort", "int"),
      text({"--optimize"}, 7, Value("all"), {}, "optimize"),
  };
  // The -rank entry pairs nargs "?" with const 0 and default -1: a bare -rank gives 0, an absent
  // one -1 and "-rank 4" gives 4, as the CommandCases rows check.
  return d;
}

// A tool: description, one positional, one flag, default layout.
ParserDef tool_parser() {
  // A small tool with the default layout and automatic -h.
  ParserDef d;
  d.prog = "model_meter_pt";
  d.description = "Measures efficiency of a model";
  d.args = {{.names = {"MODELFILE"}, .help = "Filename of model"},
            {.names = {"-json"}, .action = "store_true", .help = "report measurements as json"}};
  return d;
}

// Every action and nargs kind, wrapped help, long invocations.
ParserDef zoo_parser() {
  // Covers each action and nargs kind, %-expansions in help and version texts, and long lines that
  // must wrap at the widths the cases set.
  ParserDef d;
  d.prog = "zoo";
  // Runs of spaces inside the description are collapsed when the default formatter rewraps it.
  d.description =
      "Exercises every kind of argument: single-dash long-options, double-dash options with "
      "abbreviations, well-known short flags,   counted flags and lists.  The text is long "
      "enough to be wrapped into several lines by the formatter.";
  d.epilog =
      "Epilog text, also wrapped when it gets longer than the width of the terminal that "
      "shows it. %(prog)s is expanded here.";
  // A single titled group; --ratio, --mode and --level are placed in it through index 0.
  d.groups = {{"tuning",
               "Settings that change the numbers; a description of the group that "
               "wraps as well."}};
  // -E and -F both use append_const into dest consts, so their values collect in one list in the
  // order given.
  d.args = {
      {.names = {"src"}, .help = "source file"},
      {.names = {"opt"}, .nargs = "?", .default_v = Value("dflt"), .help = "optional word"},
      {.names = {"rest"}, .nargs = "*", .help = "everything else"},
      {.names = {"-x"}, .action = "store_true", .help = "an x flag"},
      {.names = {"-y"}, .action = "store_false", .help = "a y flag"},
      {.names = {"-c", "--count"}, .action = "count", .help = "count up"},
      {.names = {"-k"}, .action = "store_const", .const_v = Value(42)},
      {.names = {"-a", "--append"}, .action = "append", .type = "int", .help = "append ints"},
      {.names = {"--ratio"},
       .default_v = Value(0.5),
       .type = "float",
       .help = "ratio (default %(default)s, type %(type)s)",
       .group = 0},
      {.names = {"--mode"},
       .default_v = Value("fast"),
       .choices = std::vector<Value>{Value("fast"), Value("slow")},
       .help = "one of %(choices)s",
       .group = 0},
      {.names = {"--level"},
       .type = "int",
       .choices = std::vector<Value>{Value(1), Value(2), Value(3)},
       .group = 0},
      {.names = {"--opt-value"},
       .nargs = "?",
       .const_v = Value("C"),
       .default_v = Value("D"),
       .help = "optional value"},
      {.names = {"--many"}, .nargs = "*", .help = "zero or more"},
      {.names = {"--some"}, .nargs = "+", .type = "int", .help = "one or more ints"},
      {.names = {"--two"}, .nargs = "2", .help = "exactly two", .metavar = "V"},
      {.names = {"--int-default"},
       .default_v = Value("7"),
       .type = "int",
       .help = "a text default converted by the type"},
      {.names = {"--out"}, .help = "output file", .metavar = "FILE", .dest = "output_file"},
      {.names = {"--very-long-option-name-that-does-not-fit"},
       .help = "The help text of this option starts on the next line because the invocation is "
               "wider than the help position; it is a well-known layout.",
       .metavar = "SOMETHING_LONG"},
      {.names = {"-n", "--number"},
       .default_v = Value(3),
       .type = "int",
       .help = "A number. Self-explanatory-hyphenated words and re-wrapping of "
               "reallyreallyreallyreallyreallyreallylongwordswithouthyphens are handled."},
      {.names = {"-X"}, .help = ""},
      {.names = {"-Z"}},
      {.names = {"--hidden"}, .help_suppress = true},
      {.names = {"-e"}, .action = "extend", .nargs = "+", .help = "extend the list"},
      {.names = {"-E"}, .action = "append_const", .const_v = Value("E"), .dest = "consts"},
      {.names = {"-F"}, .action = "append_const", .const_v = Value("F"), .dest = "consts"},
      {.names = {"--show-version"},
       .action = "version",
       .version = "%(prog)s 1.0   (a version text long enough to be wrapped at thirty)"},
  };
  // --int-default has a string default and type int; the case "--int-default 9" and the default
  // itself show how each side converts it.
  return d;
}

// Enough options to wrap the usage, with a program name too long to share
// its line, a required option and fixed-count positionals.
ParserDef wide_parser() {
  // Many options and a program name too long to share a line with them, so the usage line has to
  // wrap.
  ParserDef d;
  d.prog = "a-very-long-program-name-for-usage-wrapping-tests-x";
  // A group without title but with a description, index 0 for --delta and --epsilon.
  d.groups = {{std::nullopt, "An untitled group with a description."}};
  // --need is required, so every case without it must fail with the same error text on both sides.
  d.args = {
      {.names = {"pair"}, .nargs = "2", .type = "int", .help = "two numbers"},
      {.names = {"items"}, .nargs = "+", .help = "the items"},
      {.names = {"--need"}, .required = true, .help = "required option"},
      {.names = {"--alpha"}, .metavar = "ALPHA_VALUE"},
      {.names = {"--beta"}, .nargs = "*"},
      {.names = {"--gamma"}, .nargs = "?"},
      {.names = {"--delta"}, .action = "store_true", .group = 0},
      {.names = {"--epsilon"}, .nargs = "+", .group = 0},
      {.names = {"--zeta"}, .choices = std::vector<Value>{Value("a"), Value("b"), Value("c")}},
      {.names = {"--eta"}, .nargs = "3"},
      {.names = {"--theta"}, .type = "float"},
      {.names = {"--iota"}, .action = "count"},
  };
  return d;
}

// Short program name, long usage: the optionals wrap beside "usage: prog".
ParserDef short_prog_parser() {
  // Copies the wide definition and only shortens prog, so the optionals wrap beside "usage: w"
  // instead of below it.
  ParserDef d = wide_parser();
  d.prog = "w";
  return d;
}

// Options that look like negative numbers, other prefix characters, no abbreviations.
ParserDef prefix_parser() {
  // Options named with "+" and an option that looks like a negative number, with abbreviations
  // off.
  ParserDef d;
  d.prog = "pfx";
  // "+" is a prefix too, so "+v" is an option.
  d.prefix_chars = "-+";
  // With abbreviations off, "--verb" must not be taken as --verbose.
  d.allow_abbrev = false;
  // The "-1" option changes how words like "-5" are read; the cases "-5" and "-n -5" compare that
  // on both sides.
  d.args = {
      {.names = {"num"}, .nargs = "?"},
      {.names = {"-1"}, .action = "store_true", .dest = "one"},
      {.names = {"+v"}, .action = "count"},
      {.names = {"-n"}, .type = "int"},
      {.names = {"--verbose"}, .action = "store_true"},
      {.names = {"--version-tag"}},
  };
  return d;
}

// Verbatim description, defaults shown, usage given by hand, remainder.
ParserDef raw_parser() {
  // RawDescription layout with defaults shown, a hand-written usage and a remainder positional.
  ParserDef d;
  d.prog = "raw";
  // Only the description and epilog stay as written; argument help is still rewrapped, which
  // --size's spaces show.
  d.format = HelpFormat::RawDescription;
  d.show_defaults = true;
  // %(prog)s is expanded inside the hand-written usage as well.
  d.usage = "%(prog)s [options] FILE ...";
  // The blank lines in the description are kept under this layout.
  d.description = "Line one\n   indented line two\n\n\n\nafter blank lines";
  d.epilog = "  epilog kept\n  as written";
  // cmd takes every word after file, options included, so "-x" after it is not parsed as an
  // option.
  d.args = {
      {.names = {"file"}, .help = "the file"},
      {.names = {"cmd"}, .nargs = "...", .help = "the command"},
      {.names = {"--size"},
       .default_v = Value(10),
       .type = "int",
       .help = "size of    the thing, wrapped and collapsed"},
      {.names = {"--name"}, .default_v = Value("x"), .help = "name"},
      {.names = {"--tag"}, .help = "tag, default %(default)s already shown"},
      {.names = {"-V", "--version"},
       .action = "version",
       .version = "%(prog)s 2.0\n  with   spaces"},
  };
  return d;
}

// The order here is the index each Case names: 0 command, 1 tool, 2 zoo, 3 wide, 4 prefix, 5 raw,
// 6 short program name.
std::vector<ParserDef> all_parsers() {
  return {command_parser(), tool_parser(), zoo_parser(),       wide_parser(),
          prefix_parser(),  raw_parser(),  short_prog_parser()};
}

// One run: which parser, the words, which parse method and the terminal width.
struct Case {
  // An index into all_parsers().
  int parser{};
  std::vector<std::string> args{};
  bool intermixed = false;
  // Put in COLUMNS for both runs, so help and usage wrap at this width.
  int columns = 80;
  // Takes precedence over intermixed in both runners: a case with both is parsed with
  // parse_known_args.
  bool known = false;  // parse_known_args: the result shows the words left over
};

// The fixed cases; results, exit codes and both streams must match Python for each.
std::vector<Case> oracle_cases() {
  // Must follow the order of all_parsers(); SHORT is the last entry there.
  enum { CMD, TOOL, ZOO, WIDE, PFX, RAW, SHORT };
  // Entries with a third and fourth value pick intermixed parsing and a width; the three with five
  // values use parse_known_args.
  return {
      // The command.
      {CMD, {}},
      {CMD, {"-h"}},
      {CMD, {"-h"}, false, 120},
      {CMD, {"a.csv", "--help", "-zzz"}},
      {CMD, {"-version"}},
      {CMD, {"--version", "a.csv"}},
      {CMD, {"--vers"}},
      {CMD, {"a.csv"}},
      {CMD, {"a.csv", "b.csv", "https://x.invalid/t.csv"}},
      {CMD, {"a.csv", "-rank"}},
      {CMD, {"-rank", "a.csv"}},
      {CMD, {"a.csv", "-rank", "5"}},
      {CMD, {"a.csv", "-rank", "-3"}},
      {CMD, {"-v", "-v", "a.csv"}},
      {CMD, {"-vv", "a.csv", "--verbosity"}},
      {CMD, {"-vx", "a.csv"}},
      {CMD, {"-o", "x.py", "--output", "y.py", "a.csv"}},
      {CMD, {"-e5", "a.csv"}},
      {CMD, {"-e=7", "a.csv"}},
      {CMD, {"-e", "-5", "a.csv"}},
      {CMD, {"-split", "-1", "a.csv", "-nsamples", "1e3"}},
      {CMD, {"-nsamples", "-.5", "a.csv", "-stopat", " 1_0.5 "}},
      {CMD, {"-e", "x", "a.csv"}},
      {CMD, {"-e", "1.5", "a.csv"}},
      {CMD, {"-nsamples", "abc", "a.csv"}},
      {CMD, {"a.csv", "-e"}},
      {CMD, {"a.csv", "-json"}},
      {CMD, {"a.csv", "-json", "-"}},
      {CMD, {"a.csv", "-json", "out.json", "-nopriming", "-cm", "{1: 2}"}},
      {CMD, {"-c", "a.csv"}},
      {CMD, {"-cl", "a.csv"}},
      {CMD, {"-on", "a.csv"}},
      {CMD, {"-ver", "a.csv"}},
      {CMD, {"-ta", "Survived", "a.csv"}},
      {CMD, {"-target=Survived", "a.csv"}},
      {CMD, {"-ta=Survived", "a.csv"}},
      {CMD, {"--lang", "exe", "a.csv"}},
      {CMD, {"--nc", "3", "a.csv"}},
      {CMD, {"-headerless=1", "a.csv"}},
      {CMD, {"a.csv", "-zzz"}},
      {CMD, {"a.csv", "--zzz=1", "b"}},
      {CMD, {"a.csv", "-q", "b.csv"}},
      {CMD, {"a.csv", "-q", "b.csv"}, true},
      {CMD, {"-q", "a.csv", "-e", "3", "b.csv", "-v", "c.csv"}, true},
      {CMD, {"-q", "-e", "3"}, true},
      {CMD, {"--", "-x.csv", "-q"}},
      {CMD, {"--", "-x.csv", "-q"}, true},
      {CMD, {"a.csv", "--", "-e", "4"}, true},
      {CMD, {"a.csv", "--", "--", "b"}},
      {CMD, {"-f", "NN", "-O", "1", "--forcemodel", "RF", "a.csv"}},
      {CMD, {"", "a b", "-"}},
      {CMD, {"a.csv", "-x y"}},
      {CMD, {"=", "-=", "--="}},
      {CMD, {"a.csv", "---"}},
      // A tool.
      {TOOL, {}},
      {TOOL, {"-h"}},
      {TOOL, {"m.pt"}},
      {TOOL, {"m.pt", "-json"}},
      {TOOL, {"-j", "m.pt"}},
      {TOOL, {"m.pt", "x"}},
      {TOOL, {"m.pt", "--json"}},
      {TOOL, {"--h"}},
      // Every kind of argument.
      {ZOO, {"-h"}},
      {ZOO, {"-h"}, false, 50},
      {ZOO, {"-h"}, false, 30},
      {ZOO, {"s"}},
      {ZOO, {"s", "o", "r1", "r2", "-x", "-y"}},
      {ZOO, {"-c", "-cc", "--count", "s"}},
      {ZOO, {"-k", "-a", "1", "-a", "-2", "--append=3", "s"}},
      {ZOO, {"--ratio", "inf", "--mode", "slow", "--level", "2", "s"}},
      {ZOO, {"--mode", "medium", "s"}},
      {ZOO, {"--level", "4", "s"}},
      {ZOO, {"--level", "x", "s"}},
      {ZOO, {"s", "--opt-value"}},
      {ZOO, {"s", "--opt-value", "given"}},
      {ZOO, {"--opt-value", "--many", "s"}},
      {ZOO, {"s", "--many"}},
      {ZOO, {"s", "--many", "a", "b", "--some", "1", "2"}},
      {ZOO, {"s", "--some"}},
      {ZOO, {"s", "--two", "a"}},
      {ZOO, {"s", "--two", "a", "b", "c"}},
      {ZOO, {"s", "--two=a"}},
      {ZOO, {"s", "--int-default", "9"}},
      {ZOO, {"s", "--out", "f.txt", "--o", "g.txt"}},
      {ZOO, {"s", "--m", "a"}},
      {ZOO, {"s", "--mo", "fast"}},
      {ZOO, {"s", "--very", "v"}},
      {ZOO, {"s", "-n5"}},
      {ZOO, {"s", "-xyk"}},
      {ZOO, {"s", "-xn", "4"}},
      {ZOO, {"s", "-xn4"}},
      {ZOO, {"s", "-yX"}},
      {ZOO, {"s", "-e", "a", "b", "-e", "c", "-E", "-F", "-E"}},
      {ZOO, {"s", "--x"}},
      {ZOO, {"s", "--count=2"}},
      {ZOO, {"-a", "1", "-a"}},
      {ZOO, {"s", "--hidden", "h"}},
      {ZOO, {"s", "o", "--", "-x", "--", "-y"}},
      {ZOO, {"s", "-Z", "-1"}},
      {ZOO, {"s", "-n", "-1.5"}},
      {ZOO, {"s", "-n", "٣"}},
      {ZOO, {"s", "-n", "-٣"}},
      {ZOO, {"s", "-n", "-٣.٣"}},
      {ZOO, {"s", "-q", "1", "--zz=2", "o", "-x", "r", "-xq", "--count", "-c"}, false, 80, true},
      {ZOO, {"-a", "1", "-b", "s"}, false, 80, true},
      {CMD, {"a.csv", "-zzz", "b.csv", "-e", "2", "--", "-q"}, false, 80, true},
      {ZOO, {"--show-version", "s"}},
      {ZOO, {"--show-version"}, false, 30},
      // Wrapped usage.
      {WIDE, {"-h"}},
      {WIDE, {"-h"}, false, 50},
      {WIDE, {}},
      {WIDE, {"1", "2", "i"}},
      {WIDE, {"--need", "n", "1", "2", "i", "j", "--eta", "a", "b", "c", "--iota"}},
      {WIDE, {"--need", "n", "1", "x", "i"}},
      {WIDE, {"--need", "n", "1"}},
      {WIDE, {"--need", "n", "1", "-2", "i"}},
      {WIDE, {"--need", "n", "1", "2", "--beta", "i"}},
      {WIDE, {"1", "--need", "n", "2", "i"}, true},
      {SHORT, {"-h"}},
      {SHORT, {"-h"}, false, 60},
      {SHORT, {"--zeta"}},
      // Negative-number options, other prefixes, no abbreviations.
      {PFX, {"-h"}},
      {PFX, {"-1"}},
      {PFX, {"-n", "-5"}},
      {PFX, {"-5"}},
      {PFX, {"+vv", "+v", "7"}},
      {PFX, {"--verb"}},
      {PFX, {"--verbose", "--version-tag=t"}},
      {PFX, {"-n3"}},
      // Raw description, defaults shown, hand-written usage, remainder.
      {RAW, {"-h"}},
      {RAW, {"-V"}},
      {RAW, {"f", "cmd", "-x", "--size", "3"}},
      {RAW, {"--size", "3", "f"}},
      {RAW, {"--size", "q", "f"}},
      {RAW, {}},
  };
}

// Writes one Python script for all cases: the parser builders, the case table and a loop, so a
// single interpreter run answers every case.
std::string python_script(const std::vector<ParserDef>& parsers, const std::vector<Case>& cases) {
  // os is needed to set COLUMNS, io to capture the two streams in StringIO buffers.
  std::string s = "import argparse, io, os, sys\n";
  for (std::size_t i = 0; i < parsers.size(); ++i) {
    s += python_builder(parsers[i], "p" + std::to_string(i));
  }
  // Each case row refers to its builder function p<index>, so the builder is called anew and each
  // case gets a fresh parser.
  s += "cases = [\n";
  for (const auto& c : cases) {
    List words;
    for (const auto& w : c.args) words.emplace_back(w);
    // The words go through py_repr as a list, so empty words, spaces and non-ASCII text reach
    // Python unchanged.
    s += "  (p" + std::to_string(c.parser) + ", " + py_repr(Value(std::move(words))) + ", " +
         (c.intermixed ? "True" : "False") + ", " + std::to_string(c.columns) + ", " +
         (c.known ? "True" : "False") + "),\n";
  }
  s += "]\n";
  // For each case it writes four NUL-terminated fields: the result repr, the exit code text,
  // stdout and stderr; the C++ side reads them back in that order and relies on none of them
  // holding a NUL.
  s += R"(real_out, real_err = sys.stdout, sys.stderr
for build, words, intermixed, columns, known in cases:
    os.environ['COLUMNS'] = str(columns)
    out, err = io.StringIO(), io.StringIO()
    sys.stdout, sys.stderr = out, err
    result, code = '', ''
    try:
        p = build()
        if known:
            ns, rest = p.parse_known_args(words)
            result = repr(ns) + ' ' + repr(rest)
        else:
            ns = p.parse_intermixed_args(words) if intermixed else p.parse_args(words)
            result = repr(ns)
    except SystemExit as e:
        code = str(e.code)
    finally:
        sys.stdout, sys.stderr = real_out, real_err
    for field in (result, code, out.getvalue(), err.getvalue()):
        real_out.write(field + '\0')
)";
  return s;
}

// Our side of one case, in the same four fields as the script's output.
struct Outcome {
  std::string result{};  // Namespace repr, empty when the parser ended the run
  std::string code{};    // exit status, empty when parsing returned
  std::string out{};
  std::string err{};
};

// Runs one case through our parser and encodes the outcome the way the Python loop does.
Outcome run_ours(const ParserDef& def, const Case& c) {
  // Set before the parser is built, in case the width is read at construction; it is removed at
  // the end so later cases and tests do not inherit it.
  setenv("COLUMNS", std::to_string(c.columns).c_str(), 1);
  std::ostringstream out, err;
  // Both streams go to string buffers so their full text can be compared with Python's captured
  // output.
  ParserSettings s{.prog = def.prog,
                   .usage = def.usage,
                   .description = def.description,
                   .epilog = def.epilog,
                   .format = def.format,
                   .show_defaults = def.show_defaults,
                   .prefix_chars = def.prefix_chars,
                   .add_help = def.add_help,
                   .allow_abbrev = def.allow_abbrev,
                   .out = &out,
                   .err = &err};
  ArgumentParser p(s);
  build(p, def);
  Outcome o;
  try {
    if (c.known) {
      // The leftover words are written as a Python list repr after a space, matching repr(ns) + '
      // ' + repr(rest) in the script.
      auto [ns, rest] = p.parse_known_args(c.args);
      List words;
      for (const auto& w : rest) words.emplace_back(w);
      o.result = ns.repr() + " " + py_repr(Value(std::move(words)));
    } else {
      Namespace ns = c.intermixed ? p.parse_intermixed_args(c.args) : p.parse_args(c.args);
      o.result = ns.repr();
    }
  } catch (const ExitRequest& e) {
    // Python writes str(e.code), so an exit status of 0 must appear as "0" on this side too.
    o.code = std::to_string(e.code);
  }
  o.out = out.str();
  o.err = err.str();
  unsetenv("COLUMNS");
  return o;
}

// A readable label for SCOPED_TRACE; the brackets show empty words and spaces.
std::string describe(const Case& c) {
  std::string s = "parser " + std::to_string(c.parser) + " columns " + std::to_string(c.columns) +
                  (c.intermixed ? " intermixed" : "") + (c.known ? " known" : "") + " words:";
  for (const auto& w : c.args) s += " [" + w + "]";
  return s;
}

// Runs the fixed table through Python once and then through our parser case by case, comparing all
// four fields.
TEST(ArgparseOracle, ResultsHelpAndErrorsMatchPythonArgparse) {
  const std::vector<ParserDef> parsers = all_parsers();
  const std::vector<Case> cases = oracle_cases();
  // The script reads nothing from standard input, so the input is empty.
  testing::PythonRun py = testing::run_python(python_script(parsers, cases), "");
  // Without Python's output every later index would be meaningless, so a failed run ends the test
  // here.
  ASSERT_EQ(py.status, 0) << "python3 failed: " << py.err;
  std::vector<std::string> fields;
  {
    // Fields are NUL-terminated; empty fields are kept.
    std::string cur;
    // Every field ends in a NUL, so an empty result or an empty stream still yields its own field
    // and the positions stay aligned.
    for (char ch : py.out) {
      if (ch == '\0') {
        fields.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
  }
  // Four fields per case; a mismatch would shift every later comparison, so it is fatal.
  ASSERT_EQ(fields.size(), cases.size() * 4);
  int checked_help = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(describe(c));
    Outcome ours = run_ours(parsers[static_cast<std::size_t>(c.parser)], c);
    EXPECT_EQ(ours.result, fields[i * 4]);
    EXPECT_EQ(ours.code, fields[i * 4 + 1]);
    EXPECT_EQ(ours.out, fields[i * 4 + 2]);
    EXPECT_EQ(ours.err, fields[i * 4 + 3]);
    // Counted from Python's stdout: a help screen has an "options:" heading or an "arguments"
    // group title.
    if (fields[i * 4 + 2].find("options:") != std::string::npos ||
        fields[i * 4 + 2].find("arguments") != std::string::npos) {
      ++checked_help;
    }
  }
  // The table holds help screens, not only parse results.
  EXPECT_GE(checked_help, 8);
}

// Word lists drawn at random (fixed seed) from tokens that hit the corner
// cases: joined flags, prefixes, "=", "--", negative numbers, missing values.
TEST(ArgparseOracle, RandomWordListsMatchPythonArgparse) {
  // Values must match the order of all_parsers(); the tool, raw and short parsers get no random
  // words.
  enum { CMD = 0, ZOO = 2, WIDE = 3, PFX = 4 };
  // Each vocabulary mixes option names, prefixes of them, values, "=", "--" and "-" for one
  // parser, so random sequences hit joined flags, abbreviations and missing values.
  const std::vector<std::pair<int, std::vector<std::string>>> vocabularies = {
      {CMD, {"a.csv", "b.csv",  "-v",      "-vv",       "--verbosity", "-rank",     "3",
             "-3",    "-e",     "-e5",     "-e=2",      "-o",          "--output",  "x.py",
             "-q",    "--q",    "-target", "-ta",       "-t",          "-f",        "NN",
             "--",    "-json",  "-j",      "-c",        "-cl",         "-nsamples", "1e3",
             "-.5",   "-split", "-h1",     "-version=", "=",           "-",         "--he",
             "-Wall", "-W"}},
      {ZOO, {"s",          "o",
             "r",          "-x",
             "-y",         "-c",
             "-cc",        "-xyc",
             "--count",    "--co",
             "-k",         "-a",
             "1",          "-2",
             "--append=3", "--opt-value",
             "--opt",      "--many",
             "--some",     "--two",
             "a",          "--",
             "-n5",        "-n",
             "-xn",        "4",
             "--mo",       "fast",
             "slow",       "--level",
             "-e",         "-E",
             "-F",         "--x",
             "-Z",         "-X=1",
             "--out",      "--int-default",
             "-1.5",       "-"}},
      {WIDE, {"1",       "2",       "i",         "--need", "n",   "--alpha", "--beta",
              "--gamma", "--delta", "--epsilon", "--zeta", "a",   "--eta",   "--theta",
              "-1e3",    "--iota",  "--",        "--io",   "--e", "-"}},
      {PFX, {"-1", "-5", "+v", "+vv", "-n", "-n3", "--verbose", "--verb", "7", "--", "+", "-"}},
  };
  // A fixed seed makes the 1000 word lists the same on every run, so a failure can be reproduced.
  std::mt19937 rng(20261215);
  std::vector<Case> cases;
  for (const auto& [parser, vocab] : vocabularies) {
    // Indices are drawn over the whole vocabulary, 0 to size-1.
    std::uniform_int_distribution<std::size_t> pick(0, vocab.size() - 1);
    // Lists of 0 to 7 words, the empty list included.
    std::uniform_int_distribution<int> length(0, 7);
    for (int i = 0; i < 250; ++i) {
      // Odd i uses intermixed parsing and every fifth case uses parse_known_args; a case with
      // both, such as i = 9, is parsed as known on both sides.
      Case c{.parser = parser, .intermixed = i % 2 == 1, .known = i % 5 == 4};
      int n = length(rng);
      for (int k = 0; k < n; ++k) c.args.push_back(vocab[pick(rng)]);
      cases.push_back(c);
    }
  }
  const std::vector<ParserDef> parsers = all_parsers();
  testing::PythonRun py = testing::run_python(python_script(parsers, cases), "");
  ASSERT_EQ(py.status, 0) << "python3 failed: " << py.err;
  std::vector<std::string> fields;
  std::string cur;
  for (char ch : py.out) {
    if (ch == '\0') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  // Four fields per case, as in the fixed-case test.
  ASSERT_EQ(fields.size(), cases.size() * 4);
  // A case counts as failed when Python produced no result, which includes help and version exits
  // with status 0.
  int parsed = 0, failed = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(describe(c));
    Outcome ours = run_ours(parsers[static_cast<std::size_t>(c.parser)], c);
    EXPECT_EQ(ours.result, fields[i * 4]);
    EXPECT_EQ(ours.code, fields[i * 4 + 1]);
    EXPECT_EQ(ours.out, fields[i * 4 + 2]);
    EXPECT_EQ(ours.err, fields[i * 4 + 3]);
    (fields[i * 4].empty() ? failed : parsed)++;
  }
  // Both outcomes occur often enough for the comparison to mean something.
  EXPECT_GT(parsed, 100);
  EXPECT_GT(failed, 100);
}

// ---------------------------------------------------------------------------
// What Python cannot check for us.

struct Parsed {
  // Set when parsing returned; code is set instead when the parser ended the run.
  std::optional<Namespace> ns{};
  std::optional<int> code{};
  std::string out{}, err{};
};

// Builds a parser from a definition with only prog, layout and add_help taken over, a width of 80,
// and parses the words with parse_intermixed_args.
Parsed parse_with(const ParserDef& def, const std::vector<std::string>& words) {
  std::ostringstream out, err;
  // Description, epilog, usage and prefix characters of the definition are not passed here, which
  // the parsers these tests use do not need.
  ArgumentParser p(
      {.prog = def.prog, .format = def.format, .add_help = def.add_help, .columns = 80});
  build(p, def);
  // The streams are set after build(), so anything written while parsing lands in the buffers.
  p.set_streams(out, err);
  Parsed r;
  try {
    r.ns = p.parse_intermixed_args(words);
  } catch (const ExitRequest& e) {
    r.code = e.code;
  }
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Checks what the Python comparison cannot see: the Value kind of each field and the typed getters
// over it.
TEST(Argparse, DefaultsKeepTheirKindAndTypedGettersReadThem) {
  Parsed r = parse_with(command_parser(), {"a.csv"});
  ASSERT_TRUE(r.ns);
  const Namespace& ns = *r.ns;
  EXPECT_EQ(ns.items().size(), 37u);  // one field per destination
  EXPECT_TRUE(ns.get("effort").is_int());
  EXPECT_EQ(ns.get_int("effort"), 1);
  // The float type applies only to given words, so the int default 0 is kept as it is; get_double
  // still reads it as 0.0.
  EXPECT_TRUE(ns.get("nsamples").is_int());  // a default 0 stays an int
  EXPECT_EQ(ns.get_double("nsamples"), 0.0);
  // stopat's default 100 stays an int despite type float, for the same reason.
  EXPECT_TRUE(ns.get("stopat").is_int());
  EXPECT_TRUE(ns.is_none("forcemodel"));
  EXPECT_TRUE(ns.is_none("json"));
  EXPECT_EQ(ns.get_int("attributerank"), -1);
  EXPECT_EQ(ns.get_str("optimize"), "all");
  EXPECT_FALSE(ns.get_bool("headerless"));
  ASSERT_EQ(ns.get_list("input").size(), 1u);
  EXPECT_EQ(ns.get_list("input")[0].as_str(), "a.csv");
  EXPECT_THROW(ns.get("nosuchfield"), AttributeError);
  EXPECT_THROW(ns.get_str("effort"), TypeError);
  EXPECT_THROW(ns.get_int("target"), TypeError);
  EXPECT_EQ(ns.to_dict()["output"].as_str(), "a.py");

  // A bare -rank followed by an option takes its const 0.
  Parsed given = parse_with(command_parser(), {"a.csv", "-nsamples", "5", "-rank", "-e", "3"});
  ASSERT_TRUE(given.ns);
  // A word given to -nsamples is converted by its float type, so 5 becomes a float here.
  EXPECT_TRUE(given.ns->get("nsamples").is_float());
  EXPECT_EQ(given.ns->get_double("nsamples"), 5.0);
  EXPECT_EQ(given.ns->get_int("attributerank"), 0);
  EXPECT_EQ(given.ns->get_int("effort"), 3);
}

// Single fields after parsing the command's words, plus the exit codes of failing runs.
TEST(Argparse, CommandCases) {
  struct Row {
    std::vector<std::string> words;
    // Empty when parsing must succeed; 2 is a usage error and 0 an exit after printing the
    // version.
    std::optional<int> code;
    std::string field;
    Value expected;
  };
  // The verbosity rows start from the default 1: two -v give 3, and --verbosity adds to the same
  // dest, giving 4.
  const std::vector<Row> rows = {
      {{"a.csv", "-rank"}, {}, "attributerank", Value(0)},
      {{"a.csv", "-rank", "4"}, {}, "attributerank", Value(4)},
      {{"-rank", "a.csv"}, 2, "", Value()},
      {{"-v", "-v", "a.csv"}, {}, "verbosity", Value(3)},
      {{"-vv", "a.csv"}, {}, "verbosity", Value(3)},
      {{"-vv", "a.csv", "--verbosity"}, {}, "verbosity", Value(4)},
      {{"-o", "x.py", "--output", "y.py", "a.csv"}, {}, "output", Value("y.py")},
      {{"-e5", "a.csv"}, {}, "effort", Value(5)},
      {{"-split", "-1", "a.csv"}, {}, "forcesplit", Value(-1)},
      {{"a.csv", "-q", "b.csv"}, {}, "input", Value::list({"a.csv", "b.csv"})},
      {{"--runlocalonly", "a.csv"}, {}, "runlocalonly", Value(true)},
      {{"-nopriming", "-cm", "{}", "a.csv"}, {}, "nopriming", Value(true)},
      {{"-riskoverfit", "a.csv"}, {}, "riskoverfit", Value(true)},
      {{"-version", "-zzz"}, 0, "", Value()},
      {{}, 2, "", Value()},
      {{"-e", "a.csv"}, 2, "", Value()},
  };
  for (const auto& row : rows) {
    // Builds a Case with parser 0 and the row's words, only for the trace text.
    SCOPED_TRACE(describe({0, row.words}));
    Parsed r = parse_with(command_parser(), row.words);
    // Both sides are optionals, so a run that returned must have no code and the reverse.
    EXPECT_EQ(r.code, row.code);
    if (!row.code) {
      ASSERT_TRUE(r.ns);
      EXPECT_EQ(r.ns->get(row.field), row.expected) << py_repr(r.ns->get(row.field));
      // A successful parse writes nothing to stderr.
      EXPECT_EQ(r.err, "");
    }
  }
  // The version text goes to stdout, with %(prog)s replaced.
  Parsed v = parse_with(command_parser(), {"-version"});
  EXPECT_EQ(v.out, "orvellan 1.0.0-test\n");
  // A missing positional writes nothing to stdout; the error and usage go to stderr.
  Parsed none = parse_with(command_parser(), {});
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("orvellan: error: the following arguments are required: input\n"),
            std::string::npos);
}

// A help text with "%" before blanks, which Python's %-formatting would reject, must still be
// shown.
TEST(Argparse, HelpTextIsShownVerbatimWhereArgparseWouldRejectIt) {
  // "%" followed by a blank is not a valid %-format; the text is shown as written.
  ArgumentParser p({.prog = "split_trainval",
                    .description = "Splits a dataset into training and validation set.",
                    .columns = 80});
  // Declared with add_argument, not through a ParserDef, so there is no Python side here.
  p.add_argument("VALIDATIONCSV").help("Validation (output) file");
  p.add_argument("-inputfile").required().help("Input file, if not povided use stdin");
  // The expected text shows %(default)s still replaced by -1 and "%%" reduced to one "%", while
  // each lone "%" stays as written.
  p.add_argument("-forcesplit")
      .type(ArgType::Int())
      .default_value(-1)
      .help("50 for 50% 60 for 60%... default %(default)s, 100%%");
  std::string help = p.format_help();
  // The usage wraps so that the positional lines up under the first option, and -forcesplit
  // FORCESPLIT is wider than the help column, so its help starts on the next line.
  EXPECT_EQ(help,
            "usage: split_trainval [-h] -inputfile INPUTFILE [-forcesplit FORCESPLIT]\n"
            "                      VALIDATIONCSV\n"
            "\n"
            "Splits a dataset into training and validation set.\n"
            "\n"
            "positional arguments:\n"
            "  VALIDATIONCSV         Validation (output) file\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  -inputfile INPUTFILE  Input file, if not povided use stdin\n"
            "  -forcesplit FORCESPLIT\n"
            "                        50 for 50% 60 for 60%... default -1, 100%\n");
}

// With ExitMode::Tool, ending the run throws ToolExit carrying the status, and the parser stays
// usable for later calls.
TEST(Argparse, ToolsEndThroughToolExitOnTheirOwnStreams) {
  std::ostringstream out, err;
  // No streams are given here; set_streams below supplies them.
  ArgumentParser p({.prog = "capacity",
                    .description = "System meter",
                    .exit_mode = ExitMode::Tool,
                    .columns = 80});
  p.set_streams(out, err);
  p.add_argument("-inputfile").help("Use inputfile rather than stdin");
  p.add_argument("-json").action(ArgAction::StoreTrue).help("report measurements as json");
  // A usage error gives status 2 and writes usage plus the error line to err only.
  try {
    p.parse_args({"-bogus"});
    FAIL() << "no exit";
  } catch (const ToolExit& e) {
    EXPECT_EQ(e.code, 2);
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "usage: capacity [-h] [-inputfile INPUTFILE] [-json]\n"
            "capacity: error: unrecognized arguments: -bogus\n");
  // Only err is cleared; out is still empty, so the rfind check below sees the help text at
  // position 0.
  err.str("");
  try {
    p.parse_args({"-h"});
    FAIL() << "no exit";
  } catch (const ToolExit& e) {
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_EQ(err.str(), "");
  // rfind from position 0 matches only at the start, so this checks that stdout begins with the
  // usage line.
  EXPECT_EQ(out.str().rfind("usage: capacity [-h]", 0), 0u);
  // Parsing succeeds after the two exits, so the exits left no state behind.
  Namespace ns = p.parse_args({"-json", "-inputfile", "t.csv"});
  EXPECT_TRUE(ns.get_bool("json"));
  EXPECT_EQ(ns.get_str("inputfile"), "t.csv");
}

// parse_known_args returns the unrecognised words in order, with "y" kept because pos is already
// filled by "x".
TEST(Argparse, KnownArgsReturnTheRest) {
  ArgumentParser p({.prog = "k", .columns = 80});
  p.add_argument("-a").type(ArgType::Int());
  p.add_argument("pos");
  // --c=3 stays one word in the rest: an unknown option is not split at "=".
  auto [ns, rest] = p.parse_known_args({"-a", "1", "x", "-b", "y", "--c=3"});
  EXPECT_EQ(ns.get_int("a"), 1);
  EXPECT_EQ(ns.get_str("pos"), "x");
  EXPECT_EQ(rest, (std::vector<std::string>{"-b", "y", "--c=3"}));
}

// A custom ArgType: its name appears in the generic error, and ArgumentTypeError's own message
// replaces it.
TEST(Argparse, ConverterMessagesAndCustomTypes) {
  std::ostringstream out, err;
  ArgumentParser p({.prog = "srv", .columns = 80, .out = &out, .err = &err});
  // Parses with parse_py_int, and gives ValueError when the word is no integer and
  // ArgumentTypeError when it is out of range.
  ArgType port{"port", [](const std::string& s) {
                 auto v = parse_py_int(s);
                 if (!v) throw ValueError("bad");
                 // Range check: 1 to 65535, so 0 and 70000 are both refused.
                 if (*v < 1 || *v > 65535) throw ArgumentTypeError("not a port number: " + s);
                 return Value(*v);
               }};
  // The int default 8081 is returned when -port is absent.
  p.add_argument("-port").type(port).default_value(8081);
  EXPECT_EQ(p.parse_args({}).get_int("port"), 8081);
  EXPECT_EQ(p.parse_args({"-port", "443"}).get_int("port"), 443);
  EXPECT_THROW(p.parse_args({"-port", "70000"}), ExitRequest);
  EXPECT_NE(err.str().find("srv: error: argument -port: not a port number: 70000\n"),
            std::string::npos);
  err.str("");
  // ValueError from the converter produces "invalid <type name> value: '<word>'", with the word
  // quoted.
  EXPECT_THROW(p.parse_args({"-port", "x"}), ExitRequest);
  EXPECT_NE(err.str().find("srv: error: argument -port: invalid port value: 'x'\n"),
            std::string::npos);
}

// Errors in a definition throw Python's exception kinds; some surface only when the parser is
// used.
TEST(Argparse, DefinitionErrorsAreRaisedAsPythonDoes) {
  ArgumentParser p({.prog = "d", .columns = 80});
  p.add_argument("-x");
  EXPECT_THROW(p.add_argument("-x"), ValueError);       // conflicting option string
  EXPECT_THROW(p.add_argument("-y", "z"), ValueError);  // must start with a prefix
  EXPECT_THROW(p.add_argument("--"), ValueError);       // no dest
  // add_argument with no names at all is a TypeError, as in Python.
  EXPECT_THROW(p.add_argument(), TypeError);

  // nargs(0) on a store option is accepted when declared; the ValueError comes from parse_args.
  ArgumentParser zero({.prog = "d"});
  zero.add_argument("-n").nargs(0);
  EXPECT_THROW(zero.parse_args({}), ValueError);
  ArgumentParser konst({.prog = "d"});
  // const_value without an action that takes a const is reported by format_help.
  konst.add_argument("-c").const_value(1);
  EXPECT_THROW(konst.format_help(), ValueError);
  ArgumentParser req({.prog = "d"});
  req.add_argument("pos").required();
  // required on a positional is refused with TypeError once parsing starts.
  EXPECT_THROW(req.parse_args({"a"}), TypeError);
  ArgumentParser flagtype({.prog = "d"});
  flagtype.add_argument("-f").action(ArgAction::StoreTrue).type(ArgType::Int());
  // store_true with a type is a TypeError at parse time.
  EXPECT_THROW(flagtype.parse_args({}), TypeError);
}

// Words that are not text a user would type must end in a result or in a usage error with status 2
// and a message, never in another exception.
TEST(Argparse, HostileWordsEndInAUsageErrorOrAResult) {
  std::ostringstream out, err;
  ArgumentParser p({.prog = "h", .columns = 80, .out = &out, .err = &err});
  p.add_argument("-e").type(ArgType::Int());
  p.add_argument("-f").type(ArgType::Float());
  p.add_argument("-v").action(ArgAction::Count);
  p.add_argument("--long").nargs('*');
  p.add_argument("rest").nargs('*');
  // These include raw non-ASCII bytes, a float outside double range, an integer above 64 bits and
  // a word with an embedded NUL.
  const std::vector<std::vector<std::string>> inputs = {
      {"-e", "\xff\xfe"},
      {"-\xff"},
      {"--\xc3"},
      {"-v\xe2\x82"},
      {"-e\xc3\xa9"},
      {"-f", "1e99999"},
      {"-e", "99999999999999999999999"},
      {"-", "--", "-"},
      {std::string("-e\0x", 3)},
      {"--long=", "--long", "--"},
  };
  // err is cleared for each input so the error check sees only this input's message.
  for (const auto& words : inputs) {
    err.str("");
    // The repr runs too, since printing the parsed values must also cope with these words.
    try {
      Namespace ns = p.parse_args(words);
      (void)ns.repr();
    } catch (const ExitRequest& e) {
      EXPECT_EQ(e.code, 2);
      EXPECT_NE(err.str().find("h: error: "), std::string::npos);
    }
  }
  // Many words: no deep recursion, no quadratic blow-up worth noticing.
  std::vector<std::string> many;
  // Every third word, i = 0, 3, …, 19998, is -v: 6667 of them; the other 13333 words fill rest.
  for (int i = 0; i < 20000; ++i) many.push_back(i % 3 == 0 ? "-v" : "w" + std::to_string(i));
  Namespace ns = p.parse_intermixed_args(many);
  // The count has no default, so it starts from nothing and equals the number of -v words, 6667.
  EXPECT_EQ(ns.get_int("v"), 6667);
  EXPECT_EQ(ns.get_list("rest").size(), 13333u);
}

}  // namespace
}  // namespace orvellan::core
