/*
 * Defines the command line and its checks. build_parser lays out the visible option groups plus
 * hidden ones whose old spellings store into the same destinations as the current options;
 * gauzix_argparse builds a parser with that layout, the colored description and the examples
 * epilog, then parses the words. gauzix_argparse_checker tests option combinations, and
 * parse_dash_O then turns the -O text into a class index or label. The checker reads -O as text,
 * so it must run before parse_dash_O replaces it.
 */
#include "driver/options.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/pytext.hpp"
#include "driver/build_settings.hpp"
#include "driver/probes.hpp"
#include "driver/startup.hpp"
#include "driver/version_identity.hpp"
#include "log/report.hpp"
#include "quandrivel/cloud_settings.hpp"

namespace orvellan::driver {
namespace {

using core::ArgAction;
using core::ArgType;
using core::Value;

// Wraps a group title in the bold and reset codes so help headings stand out.
std::string heading(const char* title) { return std::string(kBold) + title + kReset; }

// Help epilog: each example's description, then its command after a tab in blue, then the
// documentation address; the sample addresses come from build_settings.hpp.
std::string epilog() {
  struct Example {
    const char* text;
    std::string command;
  };
  const Example examples[] = {
      {"Measure and build a random forest predictor for titanic",
       std::string("orvellan ") + ORV_SAMPLE_TITANIC_URL + " "},
      {"Build a better predictor by ignoring columns:",
       "orvellan titanic_train.csv -ignorecolumns \"PassengerId,Name\" -target Survived "},
      {"Automatically select the important columns by using ranking:",
       "orvellan titanic_train.csv -rank -target Survived "},
      {"Build a neural network model with effort of 5:",
       "orvellan titanic_train.csv -f NN -e 5 -target Survived"},
      {"Measure headerless dataset:",
       std::string("orvellan ") + ORV_SAMPLE_BANK_URL + " -headerless -measureonly"},
  };
  std::string text = heading("Examples:") + "\n";
  for (const auto& e : examples) {
    text += std::string(e.text) + "\n\t" + kBlue + e.command + kReset + "\n\n";
  }
  return text + "Full documentation can be found at " + ORV_DOCS_URL;
}

// A whole decimal integer with optional sign and blanks around (int()).
bool reads_as_int(const std::string& text) { return core::parse_py_int(text).has_value(); }

// Splits at every comma and keeps empty pieces: a,,b gives a, an empty piece and b, and an empty
// text gives one empty piece.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

// The pieces as a Python list repr, such as ['Age', 'Sex'], for error messages.
std::string list_repr(const std::vector<std::string>& pieces) {
  core::List items;
  for (const auto& p : pieces) items.emplace_back(p);
  return core::py_repr(Value(items));
}

// True only when the option is set and its text equals value; an unset option is None and never
// matches.
bool is_none_or(const core::Namespace& a, const char* dest, const char* value) {
  return !a.is_none(dest) && a.get_str(dest) == value;
}

// Step 3 of the -O resolution: a finite decimal number, truncated.
std::optional<Value> decimal_label(const std::string& text) {
  // Accepts blanks around, a sign, digits with an optional fraction and an optional exponent: '
  // 3.7 ' gives the integer 3, '-2.9' gives -2 and '1e3' gives 1000. A text with no mantissa
  // digits such as '.', 'inf' or 'e5', an exponent without digits such as '1e', or any trailing
  // character returns nothing, and the -O text then stays the label.
  std::size_t i = 0, n = text.size();
  auto blank = [&](std::size_t k) { return std::isspace(static_cast<unsigned char>(text[k])); };
  while (i < n && blank(i)) ++i;
  std::size_t end = n;
  while (end > i && blank(end - 1)) --end;
  std::string body = text.substr(i, end - i);
  std::size_t k = 0;
  if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
  std::size_t digits = 0;
  while (k < body.size() && std::isdigit(static_cast<unsigned char>(body[k]))) ++k, ++digits;
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && std::isdigit(static_cast<unsigned char>(body[k]))) ++k, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    std::size_t exp_digits = 0;
    while (k < body.size() && std::isdigit(static_cast<unsigned char>(body[k]))) ++k, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (k != body.size()) return std::nullopt;
  double v = std::strtod(body.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  // Values within int64 become integers; larger ones, such as 1e30, become their full %.0f decimal
  // text, which the 400-byte buffer holds for any finite double.
  if (std::fabs(t) < 9.2e18) return Value(static_cast<std::int64_t>(t));
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", t);
  return Value(std::string(buf));  // beyond int64: its decimal text is the label
}

// Turns a class-map value into an index as int() would: ints and bools as they are, floats
// truncated toward zero (2.9 gives 2, -2.9 gives -2), integer text parsed, anything else raising
// ValueError or TypeError.
std::int64_t index_of(const Value& v) {
  if (v.is_int() || v.is_bool()) return v.as_int();
  if (v.is_float()) return static_cast<std::int64_t>(std::trunc(v.as_double()));
  if (v.is_str()) {
    if (auto i = core::parse_py_int(v.as_str())) return *i;
    throw core::ValueError("invalid literal for int() with base 10: " + core::py_repr(v));
  }
  throw core::TypeError("int() argument must be a string or a number, not '" +
                        std::string(v.type_name()) + "'");
}

}  // namespace

// Groups only shape the help text. Several hidden spellings share a destination and default with a
// current one, as -riskoverfit with -nosplit and -importantcolumns with -usecolumns, so either
// spelling sets the same value.
void build_parser(core::ArgumentParser& parser) {
  std::string version = QmxVersion::get_version();

  auto& required = parser.add_argument_group(heading("Required arguments"));
  // nargs '+' requires at least one input word, a table or an account command.
  required.add_argument("input").nargs('+').help("Table as CSV files and/or URLs or Command above");

  auto& optional = parser.add_argument_group(heading("Optional arguments"));
  // -h is added by hand because gauzix_argparse turns add_help off; --help stays usable but hidden
  // in the deprecated group.
  optional.add_argument("-h").action(ArgAction::Help).help("show this help message and exit");
  optional.add_argument("-version", "--version")
      .action(ArgAction::Version)
      .version("orvellan " + QmxVersion::get_version())
      .help("show program's version number and exit");

  auto& basic = parser.add_argument_group(heading("Basic options"));
  basic.add_argument("-headerless")
      .dest("headerless")
      .action(ArgAction::StoreTrue)
      .help("Headerless CSV input file.");
  basic.add_argument("-target").dest("target").default_value("").help(
      "Specify target column by name or number. Default: last column of table.");
  basic.add_argument("-ignorecolumns")
      .dest("ignorecolumns")
      .default_value("")
      .help("Comma-separated list of columns to ignore by name or number.");
  // Absent, -rank leaves -1; bare -rank stores 0; -rank 5 stores 5. The checker treats any value
  // of 0 or more as ranking requested.
  basic.add_argument("-rank")
      .dest("attributerank")
      .nargs('?')
      .const_value(0)
      .default_value(-1)
      .type(ArgType::Int())
      .help(
          "Select the optimal subset of columns for accuracy on held out data\n"
          "If optional parameter N is given, select the optimal N columns. Works best for DT.");
  basic.add_argument("-measureonly")
      .dest("measureonly")
      .action(ArgAction::StoreTrue)
      .help("Only output measurements, no predictor is built.");
  // None by default; the checker treats None as no forced model.
  basic.add_argument("-f")
      .dest("forcemodel")
      .default_value(Value())
      .help("Force model type: DT, NN, RF  Default: RF");
  basic.add_argument("-nosplit")
      .dest("riskoverfit")
      .action(ArgAction::StoreTrue)
      .help(
          "Use all of the data for training. Default: dataset is split between training and "
          "validation.");
  // -1 means no split was given; the checker otherwise accepts 10 to 100.
  basic.add_argument("-split")
      .dest("forcesplit")
      .type(ArgType::Int())
      .default_value(-1)
      .help(
          "Pass it an integer between 50 and 90 telling our system to use that percent of the "
          "data for training, and the rest for validation");

  auto& intermediate = parser.add_argument_group(heading("Intermediate options"));
  intermediate.add_argument("-nsamples")
      .dest("nsamples")
      .type(ArgType::Float())
      .default_value(0)
      .help("Train only on a subset of N random samples of the dataset. Default: entire dataset.");
  intermediate.add_argument("-ignoreclasses")
      .dest("ignorelabels")
      .default_value("")
      .help("Comma-separated list of classes to ignore.");
  intermediate.add_argument("-usecolumns")
      .dest("importantcolumns")
      .default_value("")
      .help("Comma-separated list of columns by name or number used to build the predictor.");
  intermediate.add_argument("-o").dest("output").default_value("a.py").help(
      "Predictor filename. Default: a.py");
  // Each -v adds one to the default of 1, so -v -v gives 3; the hidden --verbosity counts into the
  // same value.
  intermediate.add_argument("-v")
      .dest("verbosity")
      .action(ArgAction::Count)
      .default_value(1)
      .help("Verbose output");
  intermediate.add_argument("-q")
      .dest("quiet")
      .action(ArgAction::StoreTrue)
      .help("Quiet operation.");
  intermediate.add_argument("-y")
      .dest("yes")
      .action(ArgAction::StoreTrue)
      .help("Answers yes to all overwrite questions.");

  auto& advanced = parser.add_argument_group(heading("Advanced options"));
  advanced.add_argument("-e")
      .dest("effort")
      .type(ArgType::Int())
      .default_value(1)
      .help("Increase compute time to improve accuracy. 1=<EFFORT<100. Default: 1");
  advanced.add_argument("-biasmeter")
      .dest("biasmeter")
      .action(ArgAction::StoreTrue)
      .help("Measure model bias");
  advanced.add_argument("-novalidation")
      .dest("novalidation")
      .action(ArgAction::StoreTrue)
      .help("Do not measure validation scores for created predictor.");
  advanced.add_argument("-balance")
      .dest("balance")
      .action(ArgAction::StoreTrue)
      .help("Treat classes as if they were balanced (only active for NN).");
  advanced.add_argument("-O")
      .dest("optimize")
      .default_value("all")
      .help("Maximize true positives towards a single class.");
  advanced.add_argument("-nofun")
      .dest("nofun")
      .action(ArgAction::StoreTrue)
      .help("Stop compilation if there are warnings.");
  advanced.add_argument("-modelonly")
      .dest("modelonly")
      .action(ArgAction::StoreTrue)
      .help("Perform only the measurements needed to build the model.");
  advanced.add_argument("-json").dest("json").default_value(Value()).help_suppress();

  auto& experimental = parser.add_argument_group("experimental");
  // The answer only chooses between two hidden help texts, so the packager
  // is asked here only when the probe's record is written: other runs do not
  // wait for an interpreter for it.
  const bool exe = probe_records_written() && canExe();
  experimental.add_argument("-l", "--language")
      .dest("language")
      .default_value("py")
      .help(exe ? "Output language: py or exe" : "Output language: py")
      .help_suppress();

  auto& own = parser.add_argument_group("orvellan-only");
  // The server defaults to ORV_DEFAULT_SERVER from cloud_settings.hpp; -port stays None unless
  // given.
  own.add_argument("-server").dest("server").default_value(ORV_DEFAULT_SERVER).help_suppress();
  own.add_argument("-port")
      .dest("port")
      .type(ArgType::Int())
      .default_value(Value())
      .help_suppress();
  own.add_argument("-nc", "--nclasses")
      .dest("nclasses")
      .type(ArgType::Int())
      .default_value(0)
      .help_suppress();
  own.add_argument("-stopat")
      .dest("stopat")
      .type(ArgType::Float())
      .default_value(100)
      .help_suppress();
  own.add_argument("-onnx").dest("onnx").action(ArgAction::StoreTrue).help_suppress();
  own.add_argument("-cleanonly").dest("cleanonly").action(ArgAction::StoreTrue).help_suppress();
  // Class mapping as JSON text; {} means none, and both the checker and parse_dash_O skip parsing
  // it then.
  own.add_argument("-cm", "--classmapping")
      .dest("classmapping")
      .default_value("{}")
      .help_suppress();
  own.add_argument("-nopriming").dest("nopriming").action(ArgAction::StoreTrue).help_suppress();

  auto& deprecated = parser.add_argument_group("deprecated");
  deprecated.add_argument("--help").action(ArgAction::Help).help_suppress();
  deprecated.add_argument("-Wall").dest("Wall").action(ArgAction::StoreTrue).help_suppress();
  deprecated.add_argument("-pedantic")
      .dest("pedantic")
      .action(ArgAction::StoreTrue)
      .help_suppress();
  deprecated.add_argument("-magic").dest("magic").default_value("").help_suppress();
  deprecated.add_argument("-riskoverfit")
      .dest("riskoverfit")
      .action(ArgAction::StoreTrue)
      .help_suppress();
  deprecated.add_argument("--verbosity")
      .dest("verbosity")
      .action(ArgAction::Count)
      .default_value(1)
      .help_suppress();
  deprecated.add_argument("--yes").dest("yes").action(ArgAction::StoreTrue).help_suppress();
  deprecated.add_argument("-importantcolumns")
      .dest("importantcolumns")
      .default_value("")
      .help_suppress();
  deprecated.add_argument("--quiet").dest("quiet").action(ArgAction::StoreTrue).help_suppress();
  // Its default is canLocal(), so it reads true whenever this program carries the local engine,
  // even without the flag.
  deprecated.add_argument("--runlocalonly")
      .dest("runlocalonly")
      .action(ArgAction::StoreTrue)
      .default_value(canLocal())
      .help_suppress();
  deprecated.add_argument("-ignorelabels").dest("ignorelabels").default_value("").help_suppress();
  deprecated.add_argument("--forcemodel").dest("forcemodel").default_value(Value()).help_suppress();
  deprecated.add_argument("--output").dest("output").default_value("a.py").help_suppress();
  deprecated.add_argument("--effort")
      .dest("effort")
      .type(ArgType::Int())
      .default_value(1)
      .help_suppress();
  deprecated.add_argument("--optimize").dest("optimize").default_value("all").help_suppress();
  (void)version;
}

// parse_intermixed_args lets inputs and options mix, as in data.csv -target Survived more.csv.
core::Namespace gauzix_argparse(const std::vector<std::string>& words) {
  core::ParserSettings settings;
  settings.prog = "orvellan";
  settings.description =
      std::string(kGrey) + "Orvellan Table Compiler (tm)  " + QmxVersion::get_version() + kReset;
  settings.epilog = epilog();
  settings.format = core::HelpFormat::RawText;
  settings.add_help = false;
  core::ArgumentParser parser(std::move(settings));
  build_parser(parser);
  return parser.parse_intermixed_args(words);
}

// Each failed check records its exit code through log::critical and the checks go on, so one run
// can report several problems; at the end a nonzero recorded code ends the run with ExitRequest,
// and otherwise true is returned. Warnings only print, and the QC rewrite is the one change made
// to the options.
bool gauzix_argparse_checker(core::Namespace& a) {
  // An unset option reads as empty text.
  auto text = [&](const char* dest) -> std::string {
    return a.is_none(dest) ? std::string() : a.get_str(dest);
  };
  const std::int64_t rank = a.get_int("attributerank");
  const std::int64_t effort = a.get_int("effort");
  const bool headerless = a.get_bool("headerless");
  const bool balance = a.get_bool("balance");
  const std::string ignorecolumns = text("ignorecolumns");
  const std::string target = text("target");
  const std::string importantcolumns = text("importantcolumns");
  // -O is still text here: all unless given.
  const std::string optimize = a.get("optimize").is_str() ? a.get_str("optimize") : "";
  const bool optimize_all = a.get("optimize").is_str() && optimize == "all";

  if (text("output").empty()) log::critical(20, "Error: -o cannot specify an empty filename.");
  if (rank >= 0 && !ignorecolumns.empty() && headerless) {
    log::critical(21,
                  "Error: Automatic ranking and manual exclusion of columns require a headered "
                  "CSV file.");
  }
  if (effort <= 0) log::critical(22, "Error: Effort must be > 0.");
  if (headerless && !ignorecolumns.empty()) {
    for (const auto& piece : split_commas(ignorecolumns)) {
      // With -headerless every ignored column must be a number: '1, 3' passes since blanks around
      // digits are allowed, while 'Age' records 104.
      if (!reads_as_int(piece)) {
        log::critical(104, "Error: Headerless files require the ignorecolumns to be integers");
      }
    }
  }
  if (headerless && !target.empty() && !reads_as_int(target)) {
    log::critical(105,
                  "Error: Headerless files require the user to specify the target column as an "
                  "integer");
  }
  // -stopat is a percentage: values above 0 up to 100 pass, 0 records 23 and 150 records 24.
  const double stop = a.get_double("stopat") / 100.0;
  if (stop <= 0.0) log::critical(23, "Error: Stopping at too low.");
  if (stop > 1.0) log::critical(24, "Error: Stopping can't be larger than 100.");
  // QC is rewritten to DT before nn, dt and rf are computed, so it counts as DT for every later
  // check.
  if (is_none_or(a, "forcemodel", "QC")) {
    log::warning(
        "Warning: --forcemodel QC is deprecated in favor of --forcemodel DT. Please update your "
        "scripting.");
    a.set("forcemodel", "DT");
  }
  const bool nn = is_none_or(a, "forcemodel", "NN");
  const bool dt = is_none_or(a, "forcemodel", "DT");
  const bool rf = is_none_or(a, "forcemodel", "RF");
  if (nn && effort > 20) {
    log::critical(25,
                  "Error: Max value for effort is 20 unless DT or RF is forced. Recommendation is "
                  "10.");
  }
  if (!nn && balance) log::critical(25, "-balance is only supported for Neural Networks");
  if (effort > MAXEFFORT) {
    log::critical(26, "Error: Max value for effort is " + std::to_string(MAXEFFORT) +
                          ". Recommendation is 10.");
  }
  if (!optimize_all && balance) log::critical(27, "Error: Cannot use -O and -balance together.");
  // A specific -O class needs -f NN, or DT or RF with -rank: -O 1 -f DT alone records 27.
  if (!optimize_all && !(nn || (dt && rank >= 0) || (rf && rank >= 0))) {
    log::critical(27,
                  "Optimizing for TPR of a specific class is only supported with (-f NN) or (-f "
                  "DT -rank) or (-f RF -rank)");
  }
  if (text("language") == "exe" && !canExe()) {
    log::critical(28, "Error: Please install PyInstaller to generate executables.");
  }
  // A forced name other than NN, DT, RF or QC records 29; no -f gives empty text and passes.
  const std::string forced = text("forcemodel");
  if (!forced.empty() && !nn && !dt && !rf) {
    log::critical(29,
                  "Error: Supporting neural nets, decision trees, and random forests only for "
                  "now.");
  }
  if (!text("magic").empty()) log::critical(30, "Error: Magic not yet supported.");
  const bool riskoverfit = a.get_bool("riskoverfit");
  if (riskoverfit && effort > 1) {
    log::critical(31, "Error: -riskoverfit does not work for effort > 1.");
  }
  if (!importantcolumns.empty() && !ignorecolumns.empty() && rank < 0) {
    log::critical(33,
                  "Error: -usecolumns does not work with -ignorecolumns except when attribute "
                  "ranking.");
  }
  if (effort > 1 && (a.get_bool("nopriming") || a.get_bool("measureonly"))) {
    log::warning(
        "Warning: Effort parameter is mutually exclusive with -measureonly and -nopriming. "
        "Ignoring effort.");
  }
  const std::int64_t split = a.get_int("forcesplit");
  // -1 is the no-split default; any other value must lie from 10 to 100.
  if (split != -1 && (split < 10 || split > 100)) {
    log::critical(102,
                  "Error: Please provide a split for the training set that is at least 10% and at "
                  "most 100%.");
  }
  const std::string classmapping = text("classmapping");
  // Only checks that the mapping parses as JSON; a value that is no object passes here and is not
  // used as a mapping by parse_dash_O.
  if (classmapping != "{}") {
    try {
      core::json_loads(classmapping);
    } catch (const core::JSONDecodeError&) {
      log::critical(
          34,
          R"(Error: Class mapping needs to be in JSON syntax. For example: -cm {\"T\":1, \"F\":0})",
          std::current_exception());
    }
  }
  const core::List& inputs = a.get_list("input");
  if (!inputs.empty() && inputs[0].is_str() && inputs[0].as_str() == "VERSION") {
    log::critical(56, "Error: VERSION command discontinued, use -version");
  }
  if (riskoverfit && split != -1) log::critical(57, "cannot use -nosplit together with -split");
  // The target is compared with each piece as exact text: -target Age with -usecolumns Age,Sex
  // records 54, and one record per list is enough, hence the break.
  if (!target.empty()) {
    auto used = split_commas(importantcolumns);
    for (const auto& piece : used) {
      if (piece == target) {
        log::critical(54, "The target " + target +
                              " cannot be in the set of columns to use as features " +
                              list_repr(used) + ".");
        break;
      }
    }
    auto ignored = split_commas(ignorecolumns);
    for (const auto& piece : ignored) {
      if (piece == target) {
        log::critical(54, "The target " + target + " cannot be in the set of columns to ignore " +
                              list_repr(ignored) + ".");
        break;
      }
    }
  }
  auto code = log::get_critical_exit_code();
  if (code && *code != 0) throw core::ExitRequest{static_cast<int>(*code)};
  return true;
}

// Resolves -O on a copy of the options and returns it; all becomes -1. Otherwise the mapping comes
// from -cm when it parses as a JSON object, and a non-empty remapping replaces it. Numeric text
// becomes an integer label; with a mapping, the label's text is looked up as a key and its value
// becomes the index, and without one the label itself is stored. Example: -O 2.0 with -cm
// {"1":0,"2":1} looks up 2 and stores 1.
core::Namespace parse_dash_O(core::Namespace args, const core::Dict& remapping) {
  const Value& optimize = args.get("optimize");
  if (optimize.is_str() && optimize.as_str() == "all") {
    args.set("optimize", -1);
    return args;
  }
  std::optional<core::Dict> mapping;
  const Value& cm = args.get("classmapping");
  if (cm.is_str() && cm.as_str() != "{}") {
    Value parsed = core::json_loads(cm.as_str());
    if (parsed.is_dict()) mapping = parsed.as_dict();
  }
  if (!remapping.empty()) mapping = remapping;

  Value label = optimize;
  if (optimize.is_str()) {
    if (auto number = decimal_label(optimize.as_str())) label = *number;
  }
  if (mapping) {
    // Mapping keys are text, so an integer label is looked up by its str form; -O 1 with a mapping
    // keyed T and F records 52 below.
    std::string key = label.is_str() ? label.as_str() : core::py_str(label);
    const Value* index = mapping->find(Value(key));
    if (index == nullptr) {
      core::List labels;
      for (const auto& [k, v] : *mapping) labels.push_back(k);
      log::critical(52, "Error: -O received a label " + key +
                            " that is not found in the mappings keys " +
                            core::py_repr(Value(labels)));
      // The run ends here instead of at the checker's end, since there is no index to store.
      throw core::ExitRequest{52};
    }
    args.set("optimize", index_of(*index));
    return args;
  }
  args.set("optimize", label);
  return args;
}

}  // namespace orvellan::driver
