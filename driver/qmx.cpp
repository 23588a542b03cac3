/*
 * Runs one compile of a predictor from a table: it parses and checks the options, connects a local
 * or cloud back end, fetches and unpacks the inputs, checks header and target, samples and cleans
 * the table, optionally ranks attributes, splits and measures, then hands the model building,
 * compiling and validation to the delivery steps. Each fatal condition goes through critical_exit,
 * which records a CRITICAL message with a numbered code and throws ExitRequest. Catch blocks pass
 * ExitRequest and KeyboardInterrupt through unchanged and turn other exceptions into a code.
 * Temporary files go through destructor-owned lists and registered exit handlers, so qmx_main must
 * run its steps in the order written.
 */
#include "driver/qmx.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/literal.hpp"
#include "core/pytext.hpp"
#include "core/signals.hpp"
#include "driver/account_commands.hpp"
#include "driver/deliver.hpp"
#include "driver/exit_handlers.hpp"
#include "driver/interrupts.hpp"
#include "driver/job_results.hpp"
#include "driver/local_engine.hpp"
#include "driver/options.hpp"
#include "driver/probes.hpp"
#include "driver/prompt.hpp"
#include "driver/spinner.hpp"
#include "driver/startup.hpp"
#include "driver/version_identity.hpp"
#include "log/report.hpp"
#include "quandrivel/cleaning.hpp"
#include "quandrivel/fetch.hpp"
#include "quandrivel/local.hpp"
#include "quandrivel/meter.hpp"
#include "quandrivel/utils.hpp"
#include "reporting/reporting.hpp"

namespace orvellan::driver {
namespace {

// A case-insensitive match of exactly "login": "LOGIN" and "Login" match, "logins" fails the size
// check before any lowercasing.
bool is_login(const std::string& word) {
  if (word.size() != 5) return false;
  std::string low;
  for (char c : word) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low == "login";
}

// The input words as the parser sees them, or nullopt when the words do not
// parse (nothing is printed: the real parse reports the fault).
std::optional<std::vector<std::string>> quiet_inputs(const std::vector<std::string>& args) {
  // A dry parse with the real option set: output and errors both go into a string that is thrown
  // away, and no help option is added.
  std::ostringstream sink;
  core::ParserSettings settings;
  settings.prog = "orvellan";
  settings.add_help = false;
  settings.out = &sink;
  settings.err = &sink;
  core::ArgumentParser parser(std::move(settings));
  build_parser(parser);
  try {
    // Any parse error ends in ExitRequest, which becomes nullopt below.
    core::Namespace ns = parser.parse_intermixed_args(args);
    std::vector<std::string> inputs;
    for (const auto& v : ns.get_list("input")) inputs.push_back(v.as_str());
    return inputs;
  } catch (const core::ExitRequest&) {
    return std::nullopt;
  }
}

}  // namespace

// Never returns: callers use it as the last step of a failing branch.
void critical_exit(int code, const std::string& message, std::exception_ptr exc) {
  log::critical(code, message, exc);
  throw core::ExitRequest{code};
}

// Returns the words to record in the log; words without any LOGIN word come back unchanged.
std::vector<std::string> recorded_command_words(const std::vector<std::string>& args) {
  std::size_t login = 0;
  while (login < args.size() && !is_login(args[login])) ++login;
  if (login == args.size()) return args;
  std::optional<std::string> user;
  std::optional<std::string> password;
  // The parser's view is preferred: the input list must start with LOGIN and hold at least the
  // user and password after it.
  if (auto inputs = quiet_inputs(args)) {
    if (inputs->size() >= 3 && is_login((*inputs)[0])) {
      user = (*inputs)[1];
      password = (*inputs)[2];
    }
  } else {
    // The words do not parse: the first two plain words after LOGIN.
    for (std::size_t k = login + 1; k < args.size() && !password; ++k) {
      // Flag-like words are skipped; the first plain word becomes the user, the second the
      // password, and the loop stops once the password is set. For ["-v", "login", "bob", "-q",
      // "pw"] the user is "bob" and the password "pw".
      if (!args[k].empty() && args[k][0] == '-') continue;
      (user ? password : user) = args[k];
    }
  }
  // No password was found, so there is nothing to remove.
  if (!password) return args;
  // Every word equal to the password goes, but for the user's own word
  // (the first after LOGIN) when it is the same text: where the password
  // was parsed from is not known, so no copy of it may stay.
  std::vector<std::string> kept;
  // Example: ["login", "x", "x"] with user and password both "x" keeps the first "x" as the user's
  // word and drops the second, giving ["login", "x"]. A copy before LOGIN is never taken for the
  // user's word.
  bool user_seen = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& w = args[k];
    const bool is_user = k > login && !user_seen && w == *user;
    user_seen = user_seen || is_user;
    if (w != *password || is_user) kept.push_back(w);
  }
  return kept;
}

// Logs the redacted command before parsing, so a parse or check that ends the run still leaves the
// command on record.
core::Namespace run_settings(const std::vector<std::string>& args) {
  set_sysstdout();
  log::command(recorded_command_words(args));
  core::Namespace a = gauzix_argparse(args);
  gauzix_argparse_checker(a);
  // A forcesplit of 100 is recast as riskoverfit with forcesplit -1.
  if (a.get_int("forcesplit") == 100) {
    a.set("riskoverfit", true);
    a.set("forcesplit", -1);
  }
  set_starttime(core::epoch_seconds());  // the predictor header's elapsed time starts here
  // Quiet forces verbosity 0 before it is read; quiet itself is forced on further down, after
  // verbosity has been taken.
  if (a.get_bool("quiet")) a.set("verbosity", 0);
  int verbosity = static_cast<int>(a.get_int("verbosity"));
  log::set_how_verbose(verbosity);
  Spinner::set_verbose_level(verbosity);
  log::session("server", a.get("server"));
  log::session("port", a.get("port"));
  // canLocal is fixed when the program is linked, so this label is the same for every run of one
  // binary.
  std::string compiledas = canLocal() ? " (local execution)" : " (cloud)";
  log::session("qmx_version", QmxVersion::get_version());
  log::session("compiled_as", compiledas);
  log::session("quandrivel_version_min", core::py_repr(MINVERSION));
  log::session("quandrivel_version_max", core::py_repr(MAXVERSION));
  std::optional<std::string> json;
  // The json option's own value, or none, goes to the logger; json and quiet are then both set
  // true in the returned record, so every later step sees them on, and ask never echoes its
  // automatic answers.
  if (!a.is_none("json")) json = a.get_str("json");
  log::set_json_out(json, a.get_bool("yes"));
  a.set("json", true);
  a.set("quiet", true);
  return a;
}

// ---------------------------------------------------------------------------
// Helpers of the pipeline.

namespace {

namespace fs = std::filesystem;
using core::Value;

// Empty text gives no pieces; otherwise each comma yields a piece, empty ones included: "a,,b"
// gives ["a", "", "b"] and "a," gives ["a", ""].
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    out.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// symlink_status counts a dangling symbolic link as present; a status error yields false instead
// of throwing.
bool entry_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Only exact "y", "Y" or "yes" agree; "YES" or " y" count as no.
bool yes_reply(const std::string& r) { return r == "y" || r == "Y" || r == "yes"; }

// A list literal of texts: ['a', 'b'].
std::string text_list(const std::vector<std::string>& items) {
  // Each item is written by py_repr_str, so quotes and escapes follow that function.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += core::py_repr_str(items[i]);
  }
  return out + "]";
}

Value text_values(const std::vector<std::string>& items) {
  core::List l;
  for (const auto& s : items) l.emplace_back(s);
  return Value(std::move(l));
}

// Python's int() of a word: digits with an optional sign, blanks around.
std::optional<std::int64_t> int_value(const std::string& word) { return core::parse_py_int(word); }

// Files this run created in the current directory, removed at its end.
struct RunFiles {
  // Removes each listed file when it goes out of scope, by return or by an exception; removal
  // errors are swallowed through the error code.
  std::vector<std::string> created;
  ~RunFiles() {
    for (const auto& f : created) {
      std::error_code ec;
      fs::remove(f, ec);
    }
  }
};

// After the run report, on every ending from here on: a local run's
// workspace goes (also while a tool still runs: it finds its workspace gone
// and writes nothing more); a cloud run's job files are wiped, then its job
// service is stopped, so the uploaded table does not outlive the run.
void register_back_end_exit_handlers(bool local) {
  // A local run registers only the workspace wipe; a cloud run registers terminate first and wipe
  // second, so the wipe runs before the job service stops.
  if (local) {
    register_exit_handler([] { quandrivel::Meter::wipe(); });
    return;
  }
  // Handlers run in the reverse order of registration.
  register_exit_handler([] { quandrivel::Meter::terminate(); });
  register_exit_handler([] { quandrivel::Meter::wipe(); });
}

// A failed removal is logged as a warning and not rethrown, so it does not replace the exit
// already under way.
void remove_cleanfile() {
  const std::string& cleanfile = globals().cleanfile;
  try {
    if (fs::exists(cleanfile)) fs::remove(cleanfile);
  } catch (...) {
    log::warning("Exception encountered while cleaning tmp file " + cleanfile);
  }
}

// mkstemp needs a writable, NUL-ended buffer, since it rewrites the X's in place; the descriptor
// is closed at once and the empty file stays on disk under the returned name for the caller to
// remove. When the temporary directory cannot be found, /tmp is used.
std::string make_tmpfile() {
  std::error_code ec;
  std::string dir = fs::temp_directory_path(ec).string();
  if (ec || dir.empty()) dir = "/tmp";
  std::string templ = dir + "/tmpXXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) throw core::OSError("cannot create a temporary file in " + dir);
  ::close(fd);
  return buf.data();
}

// Removes the two temporary files of the cleaning step on every ending.
struct TmpFiles {
  // Empty names are skipped, covering a make_tmpfile that threw before its name was stored; each
  // removal error is caught so nothing escapes the destructor during unwinding.
  std::string tmpfile1, tmpfile2;
  ~TmpFiles() {
    for (const std::string* f : {&tmpfile1, &tmpfile2}) {
      if (f->empty()) continue;
      try {
        if (fs::exists(*f)) fs::remove(*f);
      } catch (...) {
        log::warning("Exception encountered while cleaning tmp file " + *f);
      }
    }
  }
};

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Text stays as it is, other values go through py_str: the integer 3 gives "3".
std::string value_text(const Value& v) { return v.is_str() ? v.as_str() : core::py_str(v); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A text flag of the data meter's recommendations, "true" in any case.
bool flag_true(const Value& recommended, const char* key) {
  // A missing or non-text flag throws KeyError; "True" and "TRUE" count as true, any other text as
  // false.
  const Value* v = recommended.get(Value(key));
  if (v == nullptr || !v->is_str())
    throw core::KeyError(std::string("recommended.") + key + " is missing or not text");
  return lower(v->as_str()) == "true";
}

void print_data_meter() { reporting::run_reporting().print_data_meter(); }

}  // namespace

// The file is opened only to test that it exists and is not empty. An empty file raises
// StopIteration when headerless and returns None otherwise. A headerless header is the column
// positions: three columns give [0, 1, 2].
core::Value get_csv_file_header(const std::string& input_file, bool is_headerless) {
  std::ifstream probe(input_file, std::ios::binary);
  if (!probe) throw core::FileNotFoundError("No such file or directory: '" + input_file + "'");
  if (probe.peek() == std::ifstream::traits_type::eof()) {
    if (is_headerless) throw core::PyError("StopIteration", "");
    return Value();
  }
  probe.close();
  quandrivel::HeaderAndTarget h = quandrivel::get_header_and_target_column(input_file, "", false);
  core::List out;
  for (std::size_t i = 0; i < h.header.size(); ++i) {
    if (is_headerless)
      out.emplace_back(static_cast<std::int64_t>(i));
    else
      out.emplace_back(h.header[i]);
  }
  return Value(std::move(out));
}

// With no mapping the labels are "0" to "n-1". Otherwise the dict literal is sorted by id, with
// equal ids kept in dict order: {'b': 1, 'a': 0} gives ["a", "b"]. A literal that is not a dict
// throws ValueError.
std::vector<std::string> class_labels_in_id_order(const std::string& classmap,
                                                  std::int64_t n_classes) {
  std::vector<std::string> labels;
  if (classmap == "{}") {
    for (std::int64_t i = 0; i < n_classes; ++i) labels.push_back(std::to_string(i));
    return labels;
  }
  Value m = core::literal_eval(classmap);
  if (!m.is_dict()) throw core::ValueError("malformed class mapping: " + classmap);
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  for (const auto& [k, v] : m.as_dict()) pairs.emplace_back(value_text(k), v.as_int());
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& p : pairs) labels.push_back(p.first);
  return labels;
}

// An empty mapping prints as "{}", the same text as the default classmapping option, so callers
// compare both against "{}".
std::string mapping_text(const core::Dict& mapping) {
  if (mapping.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : mapping) {
    if (!first) out += ", ";
    first = false;
    out += core::py_repr(k) + ": " + core::py_repr(v);
  }
  return out + "}";
}

// Writes clean.state and returns the clean report. A user mapping puts its own text in the report,
// while a non-empty remapping from the cleaning replaces that entry with its dict; in either case
// the state line is built from classmap.
core::Value get_clean_report(const core::Namespace& args, const std::string& classmap,
                             const core::Dict& remapping,
                             const std::vector<std::string>& ignorelabels,
                             const std::vector<std::string>& igncol, std::int64_t n_classes,
                             std::int64_t n_attrs) {
  core::Dict report;
  std::string mappingstr = "mapping={}";
  const std::string& cm = args.get_str("classmapping");
  if (cm != "{}") {
    mappingstr = "mapping=" + classmap;
    report.set("class_mapping", Value(cm));
  }
  if (mapping_text(remapping) != "{}") {
    mappingstr = "mapping=" + classmap;
    report.set("class_mapping", Value(remapping));
  }
  const std::string& target = args.get_str("target");
  std::string targetstr = "target=\"" + target + "\"";
  report.set("target", Value(target));
  std::string ignorelabelstr = "ignorelabels=[";
  // Labels are listed only when the option text is non-empty, each quoted with a trailing comma:
  // "a,b" gives ignorelabels=["a","b",].
  if (!args.get_str("ignorelabels").empty()) {
    for (const auto& l : ignorelabels) ignorelabelstr += "\"" + l + "\",";
    report.set("ignore_labels", text_values(ignorelabels));
  } else {
    report.set("ignore_labels", Value(core::List{}));
  }
  ignorelabelstr += "]";
  std::string ignorecolumnstr = "ignorecolumns=[";
  if (!args.get_str("ignorecolumns").empty()) {
    for (const auto& c : igncol) ignorecolumnstr += "\"" + c + "\",";
    report.set("ignore_columns", text_values(igncol));
  } else {
    report.set("ignore_columns", Value(core::List{}));
  }
  ignorecolumnstr += "]";

  const std::string text =
      "# State from cleaning and preprocessing\nnum_attr=" + std::to_string(n_attrs) +
      "\nn_classes=" + std::to_string(n_classes) + "\n" + mappingstr + "\n" + targetstr + "\n" +
      ignorelabelstr + "\n" + ignorecolumnstr + "\n";
  // The text goes to a name holding the process id and is then renamed over clean.state, so no
  // reader sees a half-written file; a failed write throws before the rename.
  const std::string tmp = ".clean.state.tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw core::OSError("cannot write clean.state");
  }
  fs::rename(tmp, "clean.state");
  report.set("num_attributes", Value(n_attrs));
  report.set("num_classes", Value(n_classes));
  report.set("target", Value(target));
  return Value(std::move(report));
}

// Thresholds by row count: 5,000 rows give "a few seconds", 10,000 or 50,000 give "less than a
// minute", 20,000,000 give "hours". The estimate is kept as a session entry named after the verb
// and reported at level 1; the json argument is not read.
void estimateMETime(std::int64_t n_instances, const std::string& verb, bool /*json*/) {
  std::string estimate = n_instances < 10000      ? "a few seconds"
                         : n_instances < 1000000  ? "less than a minute"
                         : n_instances < 10000000 ? "a few minutes"
                                                  : "hours";
  core::Dict d;
  d.set(verb + "_time_estimate", Value(estimate));
  log::session("estimate_decision_tree", Value(std::move(d)));
  log::report("Estimated time to " + verb + " a decision tree: " + estimate, 1);
}

namespace {

// The job service must lie within [MINVERSION, MAXVERSION]; its version is
// asked anew for each comparison and for each message.
void check_job_service_version() {
  using quandrivel::Meter;
  if (Meter::version() > MAXVERSION)
    critical_exit(43, "Error: Server version conflict. Please update orvellan to " +
                          core::py_repr(Meter::version()));
  if (Meter::version() < MINVERSION)
    critical_exit(44, "Error: Connecting to an outdated server version. " +
                          core::py_repr(Meter::version()) +
                          " Please contact Orvellan's support for help.");
}

// ---- back end: the local branch (the in-process engine) or the cloud one ----
void set_up_back_end(const core::Namespace& a) {
  // The command is the first input word upper-cased, or empty when there is no input word.
  quandrivel::Gauzix::set_version_source([] { return QmxVersion::get_version(); });
  const std::string word0 = a.get_list("input").empty() ? "" : a.get_list("input")[0].as_str();
  const std::string command = upper(word0);
  std::optional<std::int64_t> port;
  if (!a.is_none("port")) port = a.get_int("port");
  if (a.get_bool("runlocalonly")) {
    // The refusal comes before the engine and library checks.
    if (command == "TERMINATE" || command == "WIPE") run_account_command(a, port, true);
    // Recorded and thrown by hand, not through critical_exit, so the basic report is printed
    // between the message and the exit.
    if (!canLocal()) {
      log::critical(36,
                    "Error: This version of the compiler needs to utilize the cloud. Please "
                    "contact Orvellan's support for further assistance.");
      reporting::run_reporting().print_basic();
      throw core::ExitRequest{36};
    }
    // The numpy answer comes from the probes; a pip command line is suggested when pip is
    // available, else a general install hint, and the run ends with code 37.
    std::vector<std::string> missing = quandrivel::missing_libraries(numpy_probe_answer());
    if (!missing.empty()) {
      if (quandrivel::hasPIP()) {
        log::error("Please run the following command:");
        log::error("python3 -m pip install " + join(missing, " "));
      } else {
        log::error("The following libraries are missing:" + join(missing, " "));
        log::error("Please install them using your favorite Python3 package manager.");
        log::error("We recommend pip: https://pip.pypa.io/en/stable/installation/");
      }
      critical_exit(37, "Error: Cannot run locally until all required libraries are installed.");
    }
    // The account command runs before the engine connects; its own exits and interrupts pass
    // through, and any other error becomes code 38 after the basic report.
    try {
      run_account_command(a, port, true);
      local_engine::connect(a.get_str("server"), port, a.get_bool("quiet"));
    } catch (const core::ExitRequest&) {
      throw;
    } catch (const core::KeyboardInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      log::report(std::string("dontconnect exception: ") + e.what());
      log::critical(38, "Error: Could not authorize.", std::current_exception());
      reporting::run_reporting().print_basic();
      throw core::ExitRequest{38};
    }
    return;
  }
  if (!canRemote())
    critical_exit(39,
                  "Error: Missing library. Please install the 'requests' library. See: "
                  "https://curl.se/libcurl/");
  // A failed connection logs the original error as a warning, then ends with code 42 naming server
  // and port, "None" when no port was given. The version check runs only after a successful
  // connection.
  try {
    run_account_command(a, port, false);
    quandrivel::Meter::connect(a.get_str("server"), port, a.get_bool("quiet"));
  } catch (const core::ExitRequest&) {
    throw;
  } catch (const core::KeyboardInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    log::warning(e.what(), std::current_exception());
    critical_exit(42,
                  "Error: Unable to connect to cloud service https://" + a.get_str("server") + ":" +
                      (port ? std::to_string(*port) : "None"),
                  std::current_exception());
  }
  check_job_service_version();
}

// ---- output file rules and header ----
std::string output_rules(core::Namespace& a) {
  // For an executable, the Python file is the output's stem with ".py", in the same directory, and
  // leading dots belong to the stem: "model.bin" gives "model.py", ".hidden" gives ".hidden.py",
  // "dir/x.tar.gz" gives "dir/x.tar.py".
  std::string outputfile = a.get_str("output");
  if (a.get_str("language") == "exe") {
    fs::path p(a.get_str("output"));
    std::string name = p.filename().string();
    std::size_t lead = 0;
    while (lead < name.size() && name[lead] == '.') ++lead;
    std::size_t dot = name.rfind('.');
    std::string stem = (dot == std::string::npos || dot < lead) ? name : name.substr(0, dot);
    outputfile = (p.parent_path() / (stem + ".py")).string();
    // The default name becomes "a.out" for the executable while the Python file stays "a.py"; any
    // other output name still ending in ".py" ends the run with code 45.
    if (a.get_str("output") == "a.py") a.set("output", "a.out");
    if (ends_with(a.get_str("output"), ".py"))
      critical_exit(45, "Error: Executable file cannot end in .py.");
  }
  // Only the default name changes for ONNX output; a name the user typed is kept.
  if (a.get_bool("onnx") && outputfile == "a.py") outputfile = "a.onnx";
  // The overwrite checks are skipped for measure-only and clean-only runs. The csv test has no
  // dot, so "datacsv" is refused as well.
  if (!a.get_bool("measureonly") && !a.get_bool("cleanonly")) {
    if (ends_with(outputfile, "csv"))
      critical_exit(
          46,
          "Error: To prevent potential loss of data, orvellan will not create files ending "
          "with csv.");
    // With -y the answer is yes without asking; without a terminal it is no, and the run ends with
    // code 47.
    if (entry_exists(outputfile) &&
        !yes_reply(ask("Running orvellan will overwrite existing " + outputfile + ". OK? [y/N]",
                       a.get_bool("yes"), a.get_bool("quiet"))))
      critical_exit(47, "Error: User abort (overwriting output file).");
    // The executable's own name is checked only when it differs from the Python file; code 48
    // tells this case apart from 47.
    const std::string& out = a.get_str("output");
    if (out != outputfile && entry_exists(out) &&
        !yes_reply(ask("Running orvellan will overwrite existing " + out + ". OK? [y/N]",
                       a.get_bool("yes"), a.get_bool("quiet"))))
      critical_exit(48, "Error: User abort (overwriting output file).");
  }
  // The header is printed only after the output name is recorded and every overwrite question is
  // answered.
  log::session("output_filename", a.get("output"));
  reporting::run_reporting().print_header();
  return outputfile;
}

// ---- input fetching ----
std::string fetch_inputs(const core::Namespace& a) {
  // A word holding "://" is downloaded to the name probe_url gives it; any other word must name an
  // existing entry. Every failure in this block, user aborts included, ends with code 49 and its
  // message.
  std::vector<std::string> inputfiles;
  const bool yes = a.get_bool("yes"), quiet = a.get_bool("quiet");
  try {
    log::session("input_files", a.get("input"));
    for (const auto& v : a.get_list("input")) {
      const std::string word = v.as_str();
      if (word.find("://") != std::string::npos) {
        std::string name = quandrivel::probe_url(word);
        if (name.empty()) throw core::OSError("URL " + word + " names no file to save");
        if (entry_exists(name) &&
            !yes_reply(
                ask("Download from " + word + " overwrites existing file " + name + ". OK? [y/N]",
                    yes, quiet)))
          throw core::OSError("User abort (overwriting output file).");
        {
          // Scoping the spinner ends it before the next step; it stays quiet below verbosity 2.
          Spinner s("Downloading " + name + "...", a.get_int("verbosity") < 2);
          quandrivel::download_url(word, name);
        }
        inputfiles.push_back(name);
      } else {
        if (!entry_exists(word)) throw core::FileNotFoundError("File not found: " + word);
        inputfiles.push_back(word);
      }
    }
    for (std::size_t i = 0; i < inputfiles.size(); ++i) {
      const std::string entry = inputfiles[i];
      // The last three characters are cut from the file name: "data.csv.gz" unpacks to "data.csv",
      // and the list entry then names the unpacked file.
      if (!ends_with(entry, ".gz")) continue;
      std::string base = fs::path(entry).filename().string();
      std::string unpacked = quandrivel::safe_base_name(base.substr(0, base.size() - 3));
      if (unpacked.empty()) throw core::OSError("cannot name the unpacked file of " + entry);
      if (entry_exists(unpacked) &&
          !yes_reply(
              ask("Unpacking " + entry + " overwrites existing file " + unpacked + ". OK? [y/N]",
                  yes, quiet)))
        throw core::OSError("User abort (overwriting output file).");
      {
        Spinner s("Unpacking " + entry + "...", a.get_int("verbosity") < 2);
        quandrivel::gunzip_file(entry, unpacked);
      }
      inputfiles[i] = unpacked;
    }
    // Checked before any concatenation, so an existing merged file is never overwritten.
    if (inputfiles.size() > 1 && entry_exists("mergedfiles.csv"))
      throw core::FileExistsError(
          "mergedfiles.csv exists already; move it away to merge several inputs.");
  } catch (const core::ExitRequest&) {
    throw;
  } catch (const core::KeyboardInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    critical_exit(49, std::string("Error: ") + e.what(), std::current_exception());
  }
  // Several inputs are joined into mergedfiles.csv, which becomes the one input; the headerless
  // flag goes to the join.
  if (inputfiles.size() > 1) {
    log::report("Multiple input files: " + join(inputfiles, " "));
    quandrivel::concatcsv("mergedfiles.csv", inputfiles, a.get_bool("headerless"));
    return "mergedfiles.csv";
  }
  log::report("Input: " + inputfiles[0]);
  return inputfiles[0];
}

// csv_header is None for an empty file with a header; target_column is a position among the input
// columns, before cleaning.
struct HeaderChecks {
  Value csv_header;
  std::int64_t target_column = 0;
  Value target;
};

// ---- header and column checks ----
HeaderChecks header_checks(core::Namespace& a, const std::string& inputfile) {
  HeaderChecks h;
  try {
    // A decoding error in the header read ends with code 54, as the cleaning's decoding errors do.
    h.csv_header = get_csv_file_header(inputfile, a.get_bool("headerless"));
  } catch (const core::ValueError& e) {
    // A decoding error in the first read block ends the run as it does
    // later in the table, where the cleaning meets it.
    critical_exit(54, std::string("Error: ") + e.what(), std::current_exception());
  }
  const core::List empty;
  // A None header counts as empty, so n is 0 and with no target the target column becomes -1.
  const core::List& header = h.csv_header.is_list() ? h.csv_header.as_list() : empty;
  const std::int64_t n = static_cast<std::int64_t>(header.size());
  const std::string& target = a.get_str("target");
  const bool headerless = a.get_bool("headerless");
  if (!headerless) {
    if (!target.empty()) {
      auto it = std::find(header.begin(), header.end(), Value(target));
      if (it == header.end())
        critical_exit(50, "The specified target " + target + " could not be found in header.");
      h.target_column = it - header.begin();
    } else {
      h.target_column = n - 1;
    }
  } else {
    if (!target.empty()) {
      // The headerless target must be an integer position: with 4 columns, "4" ends with code 50
      // and lists [0, ..., 3].
      auto t = int_value(target);
      if (!t || *t < 0 || *t >= n)
        critical_exit(50, "The file is headerless and the specified target column index " + target +
                              " does not exist (valid indices are [0, ..., " +
                              std::to_string(n - 1) + "]).");
      h.target_column = *t;
    } else {
      h.target_column = n - 1;
    }
    // Indices at or past the column count end with code 100; pieces that are not integers are not
    // checked here. The count check uses the number of pieces: 3 columns with 2 ignored give 3 - 2
    // = 1, which ends with code 51.
    const auto pieces = split_commas(a.get_str("ignorecolumns"));
    if (!pieces.empty()) {
      for (const auto& p : pieces) {
        auto v = int_value(p);
        if (v && *v >= n) critical_exit(100, "A provided ignore columns index is out of bounds");
      }
      if (n - static_cast<std::int64_t>(pieces.size()) <= 1)
        critical_exit(51, "Error: Cannot ignore all features. Header length: " + std::to_string(n) +
                              ", Number of Ignored Columns: " + std::to_string(pieces.size()));
    }
  }
  // The target is the option's text when given, else the last header entry, else it stays None.
  if (!target.empty())
    h.target = Value(target);
  else if (n > 0)
    h.target = header.back();
  // Each used column must be a header name, or a valid position when headerless; a bad one is
  // recorded as CRITICAL 58 without ending the run here.
  const auto used = split_commas(a.get_str("importantcolumns"));
  for (const auto& p : used) {
    bool ok;
    if (headerless) {
      auto v = int_value(p);
      ok = v && *v >= 0 && *v < n;
    } else {
      ok = std::find(header.begin(), header.end(), Value(p)) != header.end();
    }
    if (!ok) log::critical(58, "Error: Feature " + p + " is not in the header.");
  }
  // Without ranking, the used columns are turned into an ignore list of every other column except
  // the target. Header [a, b, c, y] with usecolumns "a" and target y gives ignorecolumns "b,c";
  // headerless positions compare as decimal text.
  if (!used.empty() && a.get_int("attributerank") < 0) {
    std::vector<std::string> kept = used;
    kept.push_back(value_text(h.target));
    std::vector<std::string> ignored;
    for (const auto& col : header) {
      std::string name = value_text(col);
      if (std::find(kept.begin(), kept.end(), name) == kept.end()) ignored.push_back(name);
    }
    a.set("ignorecolumns", join(ignored, ","));
  }
  return h;
}

struct CleanStep {
  quandrivel::CleanResult result;
  std::vector<std::string> igncol, ignorelabels;
  bool subsampled = false;
};

// ---- sampling and cleaning ----
CleanStep sample_and_clean(const core::Namespace& a, std::string& inputfile) {
  CleanStep step;
  const std::string& cleanfile = globals().cleanfile;
  const bool quietspin = a.get_int("verbosity") < 2;
  TmpFiles tmp;
  try {
    tmp.tmpfile1 = make_tmpfile();
    tmp.tmpfile2 = make_tmpfile();
    const double nsamples = a.get_double("nsamples");
    // Sampling runs only for a positive count; subsample reports whether rows were actually
    // dropped.
    if (nsamples > 0) {
      {
        Spinner s("Sampling...", quietspin);
        step.subsampled = quandrivel::subsample(
            inputfile, tmp.tmpfile2, static_cast<std::int64_t>(nsamples), a.get_bool("headerless"));
      }
      inputfile = tmp.tmpfile2;
      core::check_interrupt();
    }
    // Read after header_checks, so an ignore list rewritten from -usecolumns is the one used.
    step.igncol = split_commas(a.get_str("ignorecolumns"));
    step.ignorelabels = split_commas(a.get_str("ignorelabels"));
    {
      Spinner s("Cleaning...", quietspin);
      // The header of the table actually cleaned, the sample when there is one; it is logged
      // further down.
      Value header = get_csv_file_header(inputfile, a.get_bool("headerless"));
      quandrivel::CleanOptions options;
      options.target = a.get_str("target");
      options.headerless = a.get_bool("headerless");
      options.ignorecolumns = step.igncol;
      options.ignorelabels = step.ignorelabels;
      step.result = quandrivel::clean(inputfile, cleanfile, options);
      core::check_interrupt();  // Ctrl-C while cleaning: the handler removes cleanfile
      const auto& r = step.result;
      const std::size_t n_ignored = step.ignorelabels.size();
      // Fewer than two classes left ends with code 67; when exactly one label was ignored the
      // message uses its fixed wording.
      if (r.n_classes <= 1) {
        std::string error_str =
            n_ignored == 1
                ? "\nThere must be at least two classes in the data after removing classes. "
                  "The data contained 2 classes and 1 class was removed."
                : "\nThere must be at least two classes in the data after removing classes. "
                  "The data contained " +
                      std::to_string(r.all_classes.size()) + " classes and " +
                      std::to_string(n_ignored) + " classes were removed.";
        critical_exit(67, error_str);
      }
      // A class with one row counts as a singleton; without -y and a terminal the answer is no and
      // the run ends with code 59.
      std::size_t singletons = 0;
      for (const auto& [label, count] : r.class_counts)
        if (count.as_int() == 1) ++singletons;
      if (singletons > 0) {
        std::string q = "\nYour data contains " + std::to_string(singletons) +
                        " classes with only one instance and " + std::to_string(r.n_classes) +
                        " total classes. If this is not expected, the target column may have "
                        "been misspecified. Would you like to continue? (y/N)  ";
        if (!yes_reply(ask(q, a.get_bool("yes"), a.get_bool("quiet"))))
          critical_exit(59, "Error: User abort.");
      }
      // Every ignored label must occur among the classes of the data, otherwise the run ends with
      // code 68 and all three lists are shown.
      std::vector<std::string> bad;
      for (const auto& l : step.ignorelabels)
        if (std::find(r.all_classes.begin(), r.all_classes.end(), l) == r.all_classes.end())
          bad.push_back(l);
      if (!bad.empty())
        critical_exit(68,
                      "\nThere were classes specified for removal that were not found in the input "
                      "data.\nClasses in the data: " +
                          text_list(r.all_classes) +
                          "\nClasses to be removed: " + text_list(step.ignorelabels) +
                          "\nClasses to be removed not in the data: " + text_list(bad));
      log::session("header", header);
      log::session("processed_header", text_values(r.processed_header));
      core::List cim;
      for (auto i : r.map_processed_indices_to_originals) cim.emplace_back(i);
      log::session("column_index_map", Value(std::move(cim)));
    }
    // A user mapping together with one made by the cleaning throws ValueError, which the handler
    // below turns into code 54.
    if (a.get_str("classmapping") != "{}" && !step.result.mapping.empty())
      throw core::ValueError("Manual class mapping must be onto contiguous integers from 0 to n.");
    // From here on the cleaned table is the input.
    inputfile = cleanfile;
  } catch (const core::ExitRequest&) {
    remove_cleanfile();  // the class checks' exits and a stopped run leave no table
    throw;
  } catch (const core::KeyboardInterrupt&) {
    remove_cleanfile();
    throw;
  } catch (const core::MemoryError& e) {
    remove_cleanfile();
    critical_exit(53, std::string("Error: ") + e.what(), std::current_exception());
  } catch (const std::bad_alloc& e) {
    remove_cleanfile();
    critical_exit(53, std::string("Error: ") + e.what(), std::current_exception());
  } catch (const core::ValueError& e) {
    remove_cleanfile();
    critical_exit(54, std::string("Error: ") + e.what(), std::current_exception());
  } catch (const std::exception& e) {
    remove_cleanfile();
    critical_exit(50, std::string("Error: ") + e.what(), std::current_exception());
  }
  return step;
}

}  // namespace

// The order matters: settings, back end, interrupt handler and exit handlers come before any file
// is touched, and output rules come before the inputs are fetched, so an overwrite refusal happens
// before any download.
void qmx_main(const std::vector<std::string>& args) {
  core::Namespace a = run_settings(args);
  // Replaced once the -O classes are resolved, before any step reads it.
  std::string algorithm = "NN";
  int warnings = 0;
  set_up_back_end(a);
  install_ctrlchandler();
  register_back_end_exit_handlers(a.get_bool("runlocalonly"));
  // Its destructor removes every file listed in it when qmx_main returns or unwinds, ExitRequest
  // included.
  RunFiles run_files;

  set_sysargs(args);
  const std::string outputfile = output_rules(a);
  std::string inputfile = fetch_inputs(a);
  // More than one input word is exactly the case in which fetch_inputs made mergedfiles.csv.
  const bool merged = a.get_list("input").size() > 1;
  HeaderChecks checks = header_checks(a, inputfile);
  CleanStep cleaned = sample_and_clean(a, inputfile);
  const quandrivel::CleanResult& r = cleaned.result;

  // Clean results.
  std::string classmap = "{}";
  // The user's mapping text is kept unless the cleaning produced a mapping, whose text then wins;
  // the user's literal is logged only when the cleaning made none.
  if (a.get_str("classmapping") != "{}") classmap = a.get_str("classmapping");
  if (mapping_text(r.mapping) != "{}") classmap = mapping_text(r.mapping);
  if (a.get_str("classmapping") != "{}" && mapping_text(r.mapping) == "{}")
    log::session("class_mapping", core::literal_eval(classmap));
  else
    log::session("class_mapping", Value(r.mapping));
  // Without a -target option the logged target is the last column of the processed header.
  if (!a.get_str("target").empty())
    log::session("target", a.get("target"));
  else
    log::session("target", Value(r.processed_header.empty() ? "" : r.processed_header.back()));
  // inputfile now names the cleaned table; its size is logged in MiB with four decimals as text:
  // 1,572,864 bytes give "1.5000".
  const double filesize_in_mb = static_cast<double>(fs::file_size(inputfile)) / 1048576.0;
  log::session("filesize_in_mb", Value(core::py_format(Value(filesize_in_mb), ".4f")));
  // A clean-only run ends with code 0 before any file is listed for removal, so the cleaned table
  // and clean.state stay.
  if (a.get_bool("cleanonly")) {
    Value report = get_clean_report(a, classmap, r.mapping, cleaned.ignorelabels, cleaned.igncol,
                                    r.n_classes, r.n_attrs);
    log::session("clean_report", report);
    log::note("Clean only output: " + globals().cleanfile + ", clean.state");
    log::report("READY.", 1);
    print_data_meter();
    throw core::ExitRequest{0};
  }
  // From here on the run's temporary cleaned table goes with the run.
  run_files.created.push_back(globals().cleanfile);
  run_files.created.push_back(globals().stubfile);
  // A positive -nclasses must equal the class count found, otherwise the run ends with code 51
  // after the cleaned table is removed.
  const std::int64_t nclasses = a.get_int("nclasses");
  if (nclasses > 0 && r.n_classes != nclasses) {
    log::critical(51, "Error: Found " + std::to_string(r.n_classes) +
                          " classes in input. Parameter --nclasses enforces " +
                          std::to_string(nclasses) + ".");
    remove_cleanfile();
    print_data_meter();
    throw core::ExitRequest{51};
  }
  // The job directory starts empty, so no earlier run's file stands in
  // for one this run fails to make.
  if (!a.get_bool("runlocalonly")) quandrivel::Meter::wipe();
  // May end the run with code 52 when a -O label is not in the cleaning's mapping.
  a = parse_dash_O(a, r.mapping);
  // A forcemodel that is set and non-empty wins; otherwise the default model is used.
  algorithm = (!a.is_none("forcemodel") && !a.get_str("forcemodel").empty())
                  ? a.get_str("forcemodel")
                  : globals().DEFAULTMODEL;
  log::session("algorithm", Value(algorithm));

  // The merged input goes with the run only from the ranking step on.
  if (merged) run_files.created.emplace_back("mergedfiles.csv");
  try {
    std::vector<std::string> igncol = cleaned.igncol;
    // Each -usecolumns entry becomes its position in the cleaned table through the map from
    // processed to input positions: with the map [0, 2, 3], input column 2 is processed column 1.
    // An entry not found throws ValueError, which ends the run with code 999.
    if (a.get_int("attributerank") >= 0) {
      // Columns named by -usecolumns, as positions of the cleaned table.
      std::vector<std::int64_t> col_idxs_to_keep;
      const core::List empty;
      const core::List& csv_header =
          checks.csv_header.is_list() ? checks.csv_header.as_list() : empty;
      const auto& cim = r.map_processed_indices_to_originals;
      for (const auto& piece : split_commas(a.get_str("importantcolumns"))) {
        std::int64_t input_pos;
        if (a.get_bool("headerless")) {
          auto v = int_value(piece);
          if (!v) throw core::ValueError("invalid literal for int() with base 10: '" + piece + "'");
          input_pos = *v;
        } else {
          auto it = std::find(csv_header.begin(), csv_header.end(), Value(piece));
          if (it == csv_header.end()) throw core::ValueError("'" + piece + "' is not in list");
          input_pos = it - csv_header.begin();
        }
        // The class column is no attribute: the ranker keeps it anyway.
        if (input_pos == checks.target_column) continue;
        auto at = std::find(cim.begin(), cim.end(), input_pos);
        if (at == cim.end()) throw core::ValueError(std::to_string(input_pos) + " is not in list");
        col_idxs_to_keep.push_back(at - cim.begin());
      }
      std::pair<std::string, std::string> ranked;
      Value doc;
      {
        Spinner s("Ranking attributes...", a.get_int("verbosity") < 2);
        // The ranker returns a report and a comma list of columns to ignore; for a headerless
        // table that list holds processed positions, which are turned back into input positions.
        ranked = quandrivel::Meter::attributerank(
            r.processed_header, globals().cleanfile, true, a.get_bool("measureonly"),
            a.get_int("attributerank"), a.get_int("optimize"), col_idxs_to_keep);
        if (!ranked.second.empty()) {
          for (std::string piece : split_commas(ranked.second)) {
            if (a.get_bool("headerless")) {
              auto v = int_value(piece);
              if (!v || *v < 0 || static_cast<std::size_t>(*v) >= cim.size())
                throw core::IndexError("list index out of range");
              piece = std::to_string(cim[static_cast<std::size_t>(*v)]);
            }
            igncol.push_back(piece);
          }
        }
        // Only a reply starting with '{' is read as JSON; its index lists, and the first item of
        // each accuracy pair, are turned into input positions, while the second item is kept.
        if (!ranked.first.empty() && ranked.first[0] == '{') {
          doc = core::json_loads(ranked.first);
          auto to_input = [&](const Value& pos) {
            std::int64_t i = pos.as_int();
            if (i < 0 || static_cast<std::size_t>(i) >= cim.size())
              throw core::IndexError("list index out of range");
            return Value(cim[static_cast<std::size_t>(i)]);
          };
          for (const char* key : {"to_select_idxs", "to_ignore_idxs", "noncontributing_idxs"})
            for (Value& v : doc[Value(key)].as_list()) v = to_input(v);
          for (Value& pair : doc[Value("test_accuracy_progression")].as_list()) {
            const auto& items = pair.items();
            pair = Value::list({to_input(items.at(0)), items.at(1)});
          }
          log::session("attributerank", doc);
          log::session("ignorecolumns", text_values(igncol));
        }
      }
      // With no JSON report the run ends through ValueError; overfit_risk may be text or a number,
      // and 0.9 or more adds a warning.
      if (!doc.is_dict()) throw core::ValueError("the attribute ranker gave no report");
      const Value& rv = doc[Value("overfit_risk")];
      const double risk = rv.is_str() ? std::stod(rv.as_str()) : rv.as_double();
      if (risk >= 0.9) {
        ++warnings;
        log::warning(
            "WARNING: We detected a higher than usual risk of spurious features\n"
            "    and attribute ranking may be compromised. We reccomend assessing\n"
            "    the predictors's validation accuracy, and if orvellan did not split\n"
            "    the data, using -split. Otherwise try building a model without\n"
            "    -rank and/or adding more rows to the data.");
      }
      reporting::run_reporting().print_attribute_rank();
    }
    log::report("numattrr=" + std::to_string(r.n_attrs));
    log::report("igncol=" + text_list(igncol));

    const bool quietspin = a.get_int("verbosity") < 2;
    const bool nofun = a.get_bool("nofun"), wall = a.get_bool("Wall"),
               pedantic = a.get_bool("pedantic"), measureonly = a.get_bool("measureonly");
    const int verbosity = static_cast<int>(a.get_int("verbosity"));
    const std::string& cleanfile = globals().cleanfile;
    {
      // The spinner's scope ends before require_success, which ends the run if the split failed.
      Spinner s("Splitting into training and validation...", quietspin);
      quandrivel::Meter::splitTrainVal(cleanfile, "train.csv", "val.csv", false,
                                       a.get_bool("riskoverfit"), false,
                                       a.get_int("attributerank") < 0, a.get_int("forcesplit"));
    }
    quandrivel::Meter::require_success("The training/validation split");
    std::string meter_output;
    {
      Spinner s("Pre-training measurements...", quietspin);
      // The data meter runs only when not model-only and when a loud flag, measure-only or
      // verbosity above 0 asks for it; otherwise the output stays empty.
      if (!a.get_bool("modelonly") && (nofun || wall || pedantic || measureonly || verbosity > 0)) {
        meter_output = quandrivel::Meter::datameter(cleanfile, false, true);
        quandrivel::Meter::require_success("The data meter");
      }
    }
    // JSON output gets notes for the recommended model and each flag. A missing notes list or
    // model throws KeyError; a decoding failure is logged as an error and the run continues
    // without the session entry.
    if (!meter_output.empty() && meter_output[0] == '{') {
      Value doc;
      bool decoded = true;
      try {
        doc = core::json_loads(meter_output);
      } catch (const std::exception&) {
        decoded = false;
        log::error("error decoding data meter " + meter_output, std::current_exception());
      }
      if (decoded) {
        const Value* rec = doc.get(Value("recommended"));
        if (rec != nullptr && rec->truthy()) {
          Value& notes = doc[Value("recommendations")][Value("notes")];
          if (!notes.is_list()) throw core::KeyError("recommendations.notes is missing");
          const Value* model = rec->get(Value("model"));
          if (model == nullptr) throw core::KeyError("recommended.model is missing");
          const std::string m = value_text(*model);
          if (m == "DT") notes.as_list().emplace_back("We recommend using Decision Tree -f DT.");
          if (m == "NN") notes.as_list().emplace_back("We recommend using Neural Network -f NN.");
          if (m == "RF") notes.as_list().emplace_back("We recommend using Random Forest -f RF.");
          if (flag_true(*rec, "rank_attributes"))
            notes.as_list().emplace_back(
                "If predictor accuracy is insufficient, try using the option -rank to "
                "automatically select the important attributes.");
          if (flag_true(*rec, "try_dash_O_to_improve_tpr_minority_class"))
            notes.as_list().emplace_back(
                "If TPR of your minority class is important, try using the option -O to "
                "optimize its TPR. I.e.  -O myclass");
          if (flag_true(*rec, "balance_to_improve_tpr_of_all_classes"))
            notes.as_list().emplace_back(
                "If TPR of all classes are important and your data is unbalanced, try using "
                "the option -balance to improve all TPRs.");
          if (a.get_int("effort") == 1)
            notes.as_list().emplace_back(
                "If predictor accuracy is insufficient, try using the effort option -e with a "
                "value of 5 or more to increase training time.");
        }
        doc[Value("end_time")] = Value(core::epoch_seconds());
        log::session("datameter", doc);
      }
    } else {
      // Non-JSON meter output, empty when the meter did not run, is printed as is.
      std::cout << meter_output << std::flush;
    }
    log::report("calling server_ping()");
    std::optional<std::int64_t> port;
    if (!a.is_none("port")) port = a.get_int("port");
    quandrivel::Meter::server_ping(a.get_str("server"), port);

    const bool loud = wall || pedantic || nofun || verbosity > 0;
    // Warnings are counted in every case but printed only when loud; the count decides the no-fun
    // exit below.
    if (!hasNumpy()) {
      ++warnings;
      if (loud)
        log::warning(
            "Warning: Cannot find numpy. The output predictor may not run on this "
            "machine.");
    }
    if (cleaned.subsampled) {
      ++warnings;
      if (loud)
        log::warning(
            "Warning: Results on subsampled data may differ from original. Use "
            "-nsamples 0 to work on the entire data set.");
    }
    // Meter lines holding "Warning" are logged and counted under -Wall, -pedantic or no-fun; lines
    // holding "Note" are shown only with -pedantic.
    std::istringstream lines(meter_output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Warning") != std::string::npos && (wall || pedantic || nofun)) {
        log::warning(line);
        ++warnings;
      }
      if (line.find("Note") != std::string::npos && pedantic) log::note(line);
    }
    if (measureonly || (verbosity > 0 && algorithm == "DT")) {
      log::report("Time estimate for Decision Tree:", 1);
      estimateMETime(r.n_instances, "prime", true);
    }
    // No-fun mode stops with code 0 before any model is built whenever a warning was counted;
    // measure-only always stops here.
    if (nofun && warnings > 0) {
      log::report("No fun mode done.", 2);
      remove_cleanfile();
      print_data_meter();
      throw core::ExitRequest{0};
    }
    if (measureonly) {
      log::report("measureonly done.", -1);
      remove_cleanfile();
      print_data_meter();
      throw core::ExitRequest{0};
    }
    core::Dict notes_holder;
    core::Dict recs;
    // The note depends only on whether forcemodel is none, not on whether it is empty.
    const std::string note = a.is_none("forcemodel")
                                 ? "Defaulting to " + globals().DEFAULTMODEL +
                                       " model. Model can be forced with -f parameter."
                                 : "Model type " + algorithm + " given by user.";
    recs.set("notes", Value(core::List{Value(note)}));
    notes_holder.set("recommendations", Value(std::move(recs)));
    log::session("datameter", Value(std::move(notes_holder)));
    print_data_meter();

    // The delivery carries everything the model, compile and packaging steps read;
    // run.target_column is an input position, not a cleaned one.
    Delivery delivery;
    delivery.algorithm = algorithm;
    delivery.outputfile = outputfile;
    delivery.n_instances = r.n_instances;
    delivery.classmap = classmap;
    delivery.target = value_text(checks.target);
    reporting::PredictorRun& run = delivery.predictor;
    for (const auto& v : a.get_list("input")) run.inputs.push_back(value_text(v));
    if (checks.csv_header.is_list())
      for (const auto& v : checks.csv_header.as_list()) run.csv_header.push_back(value_text(v));
    run.headerless = a.get_bool("headerless");
    run.target = a.get_str("target");
    run.target_column = checks.target_column;
    run.igncol = igncol;
    run.ignorelabels = cleaned.ignorelabels;
    run.remapping = Value(r.mapping);
    run.classmapping = a.get_str("classmapping");
    run.ignorecolumns = a.get_str("ignorecolumns");
    run.ignoreclasses = a.get_str("ignorelabels");
    run.attributerank = a.get_int("attributerank");
    run.n_attrs = r.n_attrs;
    run.n_classes = r.n_classes;
    run.algorithm = algorithm;

    build_model(a, delivery);
    network_endings(a, delivery);
    Value predictor_vars;
    {
      Spinner s("Compiling predictor...", quietspin);
      const Value model_info = read_model_info(quandrivel::Meter::get_model_info());
      require_model(algorithm, model_info);
      predictor_vars = reporting::build_predictor_vars(run, model_info);
    }
    // A validation failure is held back until bias measurement and packaging have run, and only
    // then ends with code 75.
    const std::optional<std::string> validation_failure =
        compile_and_validate(a, delivery, predictor_vars);
    if (a.get_bool("biasmeter")) measure_bias(a, delivery);
    if (a.get_str("language") == "exe") package_executable(a, delivery);
    if (validation_failure)
      critical_exit(75,
                    "Error: The predictor could not be validated: " + *validation_failure + ".");
  } catch (const core::ExitRequest&) {
    throw;
  } catch (const core::KeyboardInterrupt&) {
    throw;
  } catch (const quandrivel::JobFailed& e) {
    critical_exit(999, std::string("Error: ") + e.what(), std::current_exception());
  } catch (const std::exception& e) {
    critical_exit(999, std::string("Error ") + e.what(), std::current_exception());
  }
}

}  // namespace orvellan::driver
