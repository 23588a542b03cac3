/*
 * Runs the model-building and delivery steps that follow the data meter. build_model starts the
 * builder jobs of the chosen algorithm through Meter and checks each one, sometimes followed by a
 * rigor search; network_endings can end a network run right after the build. compile_and_validate
 * writes a stub program, has the system meter score it, then writes the delivered program, whose
 * head comment comes from getHeader; measure_bias and package_executable work on that delivered
 * file. The invocation and start time live in one RunClock that set_sysargs and set_starttime fill
 * and getHeader reads, and the temporary file names come from globals().
 */
#include "driver/deliver.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <utility>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/literal.hpp"
#include "core/pytext.hpp"
#include "driver/interrupts.hpp"
#include "driver/job_results.hpp"
#include "driver/qmx.hpp"
#include "driver/spinner.hpp"
#include "driver/startup.hpp"
#include "driver/subprocess.hpp"
#include "driver/version_identity.hpp"
#include "log/report.hpp"
#include "quandrivel/local.hpp"
#include "quandrivel/meter.hpp"
#include "reporting/reporting.hpp"
#include "state/file_io.hpp"

namespace fs = std::filesystem;

namespace orvellan::driver {
namespace {

using core::Value;
using quandrivel::Meter;

// Process-wide record behind getHeader, reached only through run_clock, whose function-local
// static is built on first use. Until set_starttime runs, starttime stays 0, so the header's
// elapsed time would count from the epoch.
struct RunClock {
  std::vector<std::string> sysargs{"orvellan"};
  double starttime = 0.0;
};

RunClock& run_clock() {
  static RunClock clock;
  return clock;
}

// Spinners run quiet below verbosity 2, which includes the default of 1.
bool quiet_spinner(const core::Namespace& a) { return a.get_int("verbosity") < 2; }

// A rigor search follows a build only when priming is on and effort exceeds 1: the default effort
// of 1 never starts one, while -e 5 does unless -nopriming is given.
bool rigor_condition(const core::Namespace& a) {
  return !a.get_bool("nopriming") && a.get_int("effort") > 1;
}

// Runs the search under the training-interrupt handler, so a Ctrl-C during it raises
// KeyboardInterrupt instead of aborting the run. A network search passes the resolved -O class and
// -balance; a tree search passes -1 and false in their places.
void rigor_search(const core::Namespace& a, bool network) {
  install_ctrlchandler2();
  {
    Spinner s("Training...", quiet_spinner(a));
    if (network)
      Meter::rigorRun(std::nullopt, globals().cleanfile, std::nullopt, a.get_int("effort"),
                      a.get_int("optimize"), a.get_bool("balance"), false, a.get_int("forcesplit"));
    else
      Meter::rigorRun(std::nullopt, globals().cleanfile, std::nullopt, a.get_int("effort"), -1,
                      false, false, a.get_int("forcesplit"));
  }
  // The abort handler comes back only after the spinner's scope has closed, so Ctrl-C aborts the
  // run again for every later step.
  install_ctrlchandler();
  // After Ctrl-C the search runs on and the next job waits for it; a search
  // that was waited for to its end is checked like a build.
  if (!Meter::rigor_wait_interrupted()) Meter::require_success("The rigor search");
}

// symlink_status makes a dangling link count as present, so it is removed too; a status error
// leaves ec set and the entry counted as absent, while a failed removal throws.
void remove_if_present(const std::string& path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) fs::remove(path);
}

// The program text and one line break, replacing the file as a whole.
void write_program(const std::string& path, const Value& predictor_vars) {
  state::write_file_replacing(path,
                              reporting::run_reporting().print_predictor(predictor_vars) + "\n",
                              state::AtLink::Follow);
}

}  // namespace

// Starts over from the program name each time, so a second call replaces the stored words rather
// than adding to them.
void set_sysargs(const std::vector<std::string>& args) {
  run_clock().sysargs = {"orvellan"};
  run_clock().sysargs.insert(run_clock().sysargs.end(), args.begin(), args.end());
}

void set_starttime(double epoch) { run_clock().starttime = epoch; }

void build_model(const core::Namespace& a, const Delivery& d) {
  const bool quietspin = quiet_spinner(a);
  // -stopat is a percentage: the default of 100 becomes a target accuracy of 1.0, and 85 becomes
  // 0.85.
  const double target_accuracy = a.get_double("stopat") / 100.0;
  const int verbosity = static_cast<int>(a.get_int("verbosity"));
  if (d.algorithm == "DT") {
    if (a.get_bool("onnx"))
      critical_exit(52, "Error: ONNX cannot model decision trees. Specify -f NN.");
    {
      Spinner s("Building classifier...", quietspin);
      Meter::buildMEModel(std::nullopt, std::nullopt, std::nullopt, std::nullopt, target_accuracy);
    }
    Meter::require_success("The decision-tree builder");
    // A remote job service may not report a failure, so the file the builder should have left is
    // checked as well; the boosted-tree block has no such file check.
    require_result_file("The decision-tree builder", "model.pt");
    if (rigor_condition(a)) {
      // The estimate is rows times effort times ten: 1000 instances at -e 5 give 50000.
      if (verbosity > 0) estimateMETime(d.n_instances * a.get_int("effort") * 10, "train", true);
      rigor_search(a, false);
    }
  }
  if (d.algorithm == "RF") {
    if (a.get_bool("onnx")) critical_exit(65, "ONNX not supported for XGBoost models currently");
    {
      Spinner s("Building classifier...", quietspin);
      Meter::buildXGBModel();
    }
    Meter::require_success("The boosted-tree builder");
    if (rigor_condition(a)) rigor_search(a, false);
  }
  if (d.algorithm == "NN") {
    {
      Spinner s("Architecting model...", quietspin);
      Meter::buildModel(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1,
                        a.get_bool("balance"));
    }
    Meter::require_success("The network builder");
    require_result_file("The network builder", "model.pt");
    // The model meter's text is read before its success check and reported at level 1 only once
    // that check passes.
    const std::string model_meter = Meter::modelmeter();
    Meter::require_success("The model meter");
    log::report(model_meter, 1);
    // With -nopriming the network stays untrained here; network_endings later ends such a run.
    if (!a.get_bool("nopriming")) {
      Spinner s("Priming model...", quietspin);
      Meter::primeModel(std::nullopt, std::nullopt, std::nullopt, std::nullopt, target_accuracy,
                        a.get_int("optimize"), a.get_bool("balance"));
    }
    Meter::require_success("The network trainer");
    if (rigor_condition(a)) rigor_search(a, true);
    // Records an empty estimates entry for the network in the session report.
    log::session("estimates_neural_network", Value(core::Dict{}));
    if (verbosity > 2) {
      std::cout << "Model created:" << std::endl;
      Meter::printModel();
    }
  }
}

// Ends a network run early in two cases: with -onnx the model goes out as an ONNX graph written to
// the output file instead of a program, and with -nopriming the untrained model is left as is.
// Both remove cleanfile, print the system meter section and end with status 0; -onnx is tested
// first, so it decides when both are given. Other runs return and go on to validation.
void network_endings(const core::Namespace& a, const Delivery& d) {
  if (d.algorithm != "NN") return;
  const std::string& cleanfile = globals().cleanfile;
  if (a.get_bool("onnx")) {
    const std::string& out = d.outputfile;
    // Only the last two characters are compared, so both a.py and a name like happy trigger the
    // warning.
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "py") == 0)
      std::cout << "Warning: Writing an ONNX model graph into a file ending with py. Suggesting "
                   "renaming it to end with .onnx."
                << std::endl;
    {
      Spinner s("Building ONNX graph...", quiet_spinner(a));
      Meter::getONNXModel(out, std::nullopt, false);
    }
    if (a.get_int("verbosity") > 1) std::cout << "Output: " << out << "\nREADY." << std::endl;
    remove_if_present(cleanfile);
    reporting::run_reporting().print_system_meter();
    throw core::ExitRequest{0};
  }
  if (a.get_bool("nopriming")) {
    remove_if_present(cleanfile);
    reporting::run_reporting().print_system_meter();
    throw core::ExitRequest{0};
  }
}

// An answer that is not a dict, or a dict without critical_error, is returned unchanged for the
// caller to check.
core::Value read_model_info(const std::string& answer) {
  // The record is data: read by the literal reader, never evaluated.
  Value info = core::literal_eval(answer);
  if (const Value* error_type = info.is_dict() ? info.get(Value("critical_error")) : nullptr) {
    std::cout << "An exception of type " << core::py_str(*error_type) << " occured." << std::endl;
    throw core::ExitRequest{1};
  }
  return info;
}

// Builds the three-line head comment from the RunClock: the version, the invocation words joined
// by spaces, and the time since set_starttime with the local finish time as month, day, year and
// clock time. localtime_r keeps the conversion off localtime's shared static buffer. The header is
// also reported at level -1 before it is returned.
std::string getHeader() {
  const RunClock& clock = run_clock();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char when[64];
  std::strftime(when, sizeof when, "%b-%d-%Y %H:%M:%S", &local);
  const double elapsed = core::epoch_seconds() - clock.starttime;
  // Command words may hold any bytes; the program text must stay UTF-8.
  std::string invocation;
  for (std::size_t i = 0; i < clock.sysargs.size(); ++i)
    invocation += (i ? " " : "") + core::escape_invalid_utf8(clock.sysargs[i]);
  const std::string header = reporting::header_comment(
      {"# Output of Orvellan " + QmxVersion::get_version() + ".", "# Invocation: " + invocation,
       "# Total compiler execution time: " + secondsToStr(elapsed) + ". Finished on: " + when +
           "."});
  log::report(header, -1);
  return header;
}

// Takes the system meter's record by value and returns it with added entries: the confusion-matrix
// labels from the class map in class-id order, a system_type of Binary classifier for two classes
// or, from the record's classes entry, text such as 3-way classifier, and start and end times that
// bracket the validation.
core::Value complete_system_meter(Value sys_meter_out, const Delivery& d, double start_time) {
  core::List labels;
  for (const auto& label : class_labels_in_id_order(d.classmap, d.predictor.n_classes))
    labels.emplace_back(label);
  sys_meter_out[Value("confusion_matrix_labels")] = Value(std::move(labels));
  // std::as_const selects the read-only operator[] for this lookup.
  const Value num_classes = std::as_const(sys_meter_out)[Value("classes")];
  sys_meter_out[Value("system_type")] =
      Value(d.predictor.n_classes == 2 ? std::string("Binary classifier")
                                       : core::py_str(num_classes) + "-way classifier");
  sys_meter_out[Value("start_time")] = Value(start_time);
  sys_meter_out[Value("end_time")] = Value(core::epoch_seconds());
  const Value* rf_ranking = sys_meter_out.get(Value("RF_attribute_ranking"));
  if (rf_ranking != nullptr && rf_ranking->truthy()) {
    // Attribute positions of the cleaned table, as input-row positions. The
    // class column is left out by its position, as the cleaner left it out:
    // an attribute may bear the same name (a first row of numbers taken as
    // the header often does), and leaving it out too shifted every later
    // position and ran off the end.
    std::vector<std::int64_t> input_positions;
    const auto& header = d.predictor.csv_header;
    const auto& igncol = d.predictor.igncol;
    // Worked example: header [id, age, survived, fare] with igncol [id] and target_column 2 gives
    // input_positions [1, 3]; a ranking {'0': 0.7, '1': 0.3} then becomes {1: 0.7, 3: 0.3}.
    for (std::size_t i = 0; i < header.size(); ++i)
      if (std::find(igncol.begin(), igncol.end(), header[i]) == igncol.end() &&
          static_cast<std::int64_t>(i) != d.predictor.target_column)
        input_positions.push_back(static_cast<std::int64_t>(i));
    core::Dict new_ranking;
    for (const auto& [key, importance] : rf_ranking->as_dict()) {
      const std::string key_text = core::py_str(key);
      const std::optional<std::int64_t> k = core::parse_py_int(key_text);
      // Keys are read as int() text; a key that is no integer raises ValueError, and one outside
      // input_positions, negative ones included, raises IndexError.
      if (!k) throw core::ValueError("invalid literal for int() with base 10: '" + key_text + "'");
      if (*k < 0 || static_cast<std::size_t>(*k) >= input_positions.size())
        throw core::IndexError("list index out of range");
      new_ranking.set(Value(input_positions[static_cast<std::size_t>(*k)]), importance);
    }
    // Copied out first because rf_ranking points into sys_meter_out, which the two assignments
    // below change.
    Value old = *rf_ranking;
    sys_meter_out[Value("OLD_RF_attribute_ranking")] = std::move(old);
    sys_meter_out[Value("RF_attribute_ranking")] = Value(std::move(new_ranking));
  }
  return sys_meter_out;
}

// With -novalidation no stub is written and no meter runs: the delivered program gets only the
// header. Otherwise the stub is scored by the system meter, and the delivered program is written
// afterwards whether or not that scoring succeeded.
std::optional<std::string> compile_and_validate(const core::Namespace& a, const Delivery& d,
                                                Value& predictor_vars) {
  if (a.get_bool("novalidation")) {
    predictor_vars[Value("add_cleanfile_flag")] = Value(false);
    predictor_vars[Value("header_str")] = Value(getHeader());
    write_program(d.outputfile, predictor_vars);
    return std::nullopt;
  }
  const std::string& stubfile = globals().stubfile;
  write_program(stubfile, predictor_vars);
  std::optional<std::string> failure;
  {
    Spinner s("Validating predictor...", quiet_spinner(a));
    // Taken before the meter job so the record's start_time covers the whole validation.
    const double start_time = core::epoch_seconds();
    const std::string answer = Meter::systemmeter(stubfile, std::nullopt, globals().cleanfile, true,
                                                  a.get_int("optimize"), false);
    const Meter::JobEnd job = Meter::last_job();
    Value sys_meter_out;
    // A decode error is kept rather than thrown so that it and a failed job take one path: both
    // are logged, leave an empty system_meter entry, set exit code 75 and become the returned
    // failure text, while the run goes on.
    std::exception_ptr decode_error;
    try {
      sys_meter_out = core::json_loads(answer);
    } catch (const std::exception&) {
      decode_error = std::current_exception();
    }
    if (decode_error || job.failed()) {
      log::report("system_meter returned _NOT_ json " + answer);
      log::error("systemmeter json decode fail", decode_error);
      log::session("system_meter", Value(core::Dict{}));
      log::set_exit_code(75);
      failure = job.failed() ? job.failure_text("The system meter")
                             : std::string("the system meter's answer is no JSON");
    } else {
      log::session("system_meter", complete_system_meter(std::move(sys_meter_out), d, start_time));
    }
  }
  // The printed section, or empty text when nothing is printed, is made valid UTF-8 and embedded
  // as the program's docstring.
  const std::string section = reporting::run_reporting().print_system_meter().value_or("");
  predictor_vars[Value("add_cleanfile_flag")] = Value(false);
  predictor_vars[Value("system_meter_str")] =
      Value(reporting::system_meter_docstring(core::escape_invalid_utf8(section)));
  // The header is made last so that its elapsed time includes the validation.
  predictor_vars[Value("header_str")] = Value(getHeader());
  write_program(d.outputfile, predictor_vars);
  return failure;
}

// Measures the program at d.outputfile, so compile_and_validate must have written it. A failed
// bias job stops the run; an answer that is no JSON is only logged, and the section is printed
// after the spinner closes.
void measure_bias(const core::Namespace& a, const Delivery& d) {
  {
    Spinner s("Measuring bias...", quiet_spinner(a));
    const std::string biasout = Meter::biasmeter(d.outputfile, std::nullopt, std::nullopt, true);
    Meter::require_success("The bias meter");
    try {
      log::session("bias_meter", core::json_loads(biasout));
    } catch (const std::exception&) {
      log::error("error decoding bias meter " + biasout, std::current_exception());
    }
  }
  reporting::run_reporting().print_bias_meter();
}

// Example: output pred, outputfile a.py and workpath W give --name=pred --onefile --workpath=W
// --strip -y --clean --log-level=WARN --distpath=./ a.py, followed by one flag for each optional
// file found.
std::vector<std::string> packager_commandline(const std::string& output,
                                              const std::string& outputfile,
                                              const std::string& workpath) {
  std::vector<std::string> cmd = {
      "--name=" + output, "--onefile",        "--workpath=" + workpath, "--strip", "-y",
      "--clean",          "--log-level=WARN", "--distpath=./",          outputfile};
  const std::pair<const char*, const char*> optional_files[] = {
      {"icon.ico", "-i=icon.ico"},
      {"icon.icns", "-i=icon.icns"},
      {"Info.plist", "--osx-bundle-identifier=Info.plist"},
      {"Manifest.xml", "-m=Manifest.xml"}};
  // The optional files are looked for in the current directory; a dangling link counts as present.
  for (const auto& [file, argument] : optional_files) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec))) cmd.emplace_back(argument);
  }
  return cmd;
}

// Runs the packager as python3 -m PyInstaller in a private work directory under the system temp
// directory, or under /tmp when none is reported. The spinner stays up for the whole function.
void package_executable(const core::Namespace& a, const Delivery& d) {
  Spinner s("Creating binary executable...", quiet_spinner(a));
  std::error_code ec;
  std::string tmp = fs::temp_directory_path(ec).string();
  if (ec || tmp.empty()) tmp = "/tmp";
  const std::string workpath = quandrivel::make_private_tempdir(tmp);
  const std::string& output = a.get_str("output");
  std::vector<std::string> argv = {"python3", "-m", "PyInstaller"};
  for (auto& word : packager_commandline(output, d.outputfile, workpath))
    argv.push_back(std::move(word));
  ChildResult result;
  try {
    result = run_capture(argv, false);
  } catch (...) {
    fs::remove_all(workpath, ec);
    throw;
  }
  // The packager's output is reported and its .spec file and work directory are removed before a
  // nonzero exit status is raised as RuntimeError.
  if (!result.out.empty()) log::report(result.out);
  remove_if_present(output + ".spec");
  fs::remove_all(workpath);
  if (result.status != 0)
    throw core::PyError("RuntimeError",
                        "The packager failed (exit status " + std::to_string(result.status) + ")");
}

}  // namespace orvellan::driver
