/*
 * Runs the in-process job service. Each operation is a row of a fixed table: its job kind, its
 * positional parameters with checking rules and defaults, and a builder of the tool's shell
 * command line. call fills in defaults through bind_arguments; run_job then authenticates the
 * token, checks file names and values, builds the command, waits until any earlier tool has ended,
 * and starts the new one while the user's job log is open. A Long job returns true and stays in
 * PROCESS, which isBusy polls. init must run first, since it sets LOGDIR and the user database.
 */
#include "quandrivel/rpcserver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <utility>

#include "core/pytext.hpp"   // py_str, py_repr
#include "core/signals.hpp"  // interruptible_sleep, check_interrupt

namespace orvellan::quandrivel::rpcserver {

namespace {

// How an operation treats each of its parameters before the command line.
enum class Rule {
  Token,        // handed to the user database
  File,         // a plain base name in the user directory
  FileText,     // turned into its text first, then a plain base name
  Flag,         // only tested for truth
  Int,          // an integer (a truth value is none)
  IntOrDigits,  // an integer, or a text of decimal digits with one optional leading "-"
  Number,       // an integer or a decimal number
  IntList,      // a list of integers
  Unused,       // accepted and ignored
};

// One positional parameter of an operation. A parameter without a fallback is required, and
// bind_arguments counts those to word its errors.
struct Param {
  const char* name;
  Rule rule;
  std::optional<core::Value> fallback;  // the default, fixed once
};

// The mutex guards g_cuda_probe: set_cuda_probe writes it, and init reads it only when the service
// has no cuda_available of its own.
std::mutex g_probe_mutex;
std::function<bool()> g_cuda_probe;

}  // namespace

// The values of one call, by parameter name, and the pieces of a command line
// made from them.
class CommandArgs {
 public:
  // The object keeps references to the parameter list and the bound values, so both must outlive
  // it. run_job builds it as a temporary for the one command call.
  CommandArgs(const std::vector<Param>& params, const core::List& values, std::string userdir)
      : params_(params), values_(values), userdir_(std::move(userdir)) {}

  // A linear search by name. The index found in params_ is the index into values_, which
  // bind_arguments made exactly as long as params_. An unknown name raises KeyError.
  const core::Value& value(std::string_view name) const {
    for (std::size_t i = 0; i < params_.size(); ++i)
      if (name == params_[i].name) return values_[i];
    throw core::KeyError(std::string(name));
  }
  // The file's path in the user directory, without quotes.
  std::string bare_path(std::string_view name) const {
    // For example, userdir "/w/u1" and a filename of "train.csv" give "/w/u1/train.csv". run_job
    // has already refused names that hold a blank or a double quote, so the quoted form stays one
    // word.
    return userdir_ + "/" + file_text(value(name));
  }
  // The path as one double-quoted word.
  std::string path(std::string_view name) const { return "\"" + bare_path(name) + "\""; }
  bool flag(std::string_view name) const { return value(name).truthy(); }
  // The text of a number: an integer's digits, a decimal number's shortest
  // form ("1.0", "0.95"); a text (digits checked before) unchanged.
  std::string number(std::string_view name) const { return number_text(value(name)); }
  // Used only for parameters with Rule::Int, which value_has_form has already confirmed as
  // integers.
  std::int64_t integer(std::string_view name) const { return value(name).as_int(); }
  // The elements' decimal texts joined by ",".
  std::string int_list(std::string_view name) const {
    // For example, [0, 3, 7] gives "0,3,7".
    std::string out;
    for (const auto& item : value(name).items()) {
      if (!out.empty()) out += ',';
      out += std::to_string(item.as_int());
    }
    return out;
  }
  bool empty_list(std::string_view name) const { return value(name).items().empty(); }

  // A text reaches this only for IntOrDigits, after decimal_digits_text has accepted it, so "5"
  // passes through as "5". An integer -1 gives "-1", and 0.95 gives "0.95".
  static std::string number_text(const core::Value& v) {
    if (v.is_str()) return v.as_str();
    if (v.is_float()) return core::py_repr(v.as_double());
    return std::to_string(v.as_int());
  }
  // Values that are not texts use their Python text form through py_str. FileText parameters rely
  // on this before their name check.
  static std::string file_text(const core::Value& v) {
    return v.is_str() ? v.as_str() : core::py_str(v);
  }

 private:
  const std::vector<Param>& params_;
  const core::List& values_;
  std::string userdir_;
};

// Callers pass the parameters in this order, with the token first. The kind decides how run_job
// returns: at once for Long, with true after the tool ends for Wait, and with the tool's output
// for Short.
struct Operation {
  const char* name;
  JobKind kind;
  std::vector<Param> params;
  std::function<std::string(const CommandArgs&)> command;
};

namespace {

using core::Value;
using A = const CommandArgs&;

// For example, opt(true, " -json") gives " -json", and opt(false, ...) gives "", so options can be
// concatenated unconditionally.
std::string opt(bool on, const char* text) { return on ? text : ""; }

// The token has no fallback, so every table operation requires it as argument 0, which run_job
// reads with args.at(0).
Param token() { return {"token", Rule::Token, std::nullopt}; }
Param file(const char* name) { return {name, Rule::File, std::nullopt}; }
Param file_or(const char* name, Value fallback) { return {name, Rule::File, std::move(fallback)}; }
// Flags default to false, so an omitted flag adds no option text.
Param flag(const char* name) { return {name, Rule::Flag, Value(false)}; }
Param integer(const char* name, std::int64_t fallback) {
  return {name, Rule::Int, Value(fallback)};
}

// The operations, in the order a server registers them. Each command line
// is the row of its operation: tool name, paths, then the options in order.
const std::vector<Operation>& operations() {
  // A function-local static, so the table is built once on first use. Its row order is also the
  // order of served_operations. The parameter order need not match the command line: buildModel
  // takes trainfile, valfile, modelfile but writes modelfile first.
  static const std::vector<Operation> table = {
      {"capacity",
       JobKind::Short,
       {token(), file("filename"), flag("json")},
       [](A a) {
         return "capacity -inputfile " + a.path("filename") + opt(a.flag("json"), " -json");
       }},
      {"printModel",
       JobKind::Short,
       {token(), file("filename")},
       [](A a) { return "printmodel_pt " + a.path("filename"); }},
      {"modelmeter",
       JobKind::Short,
       {token(), file("filename"), flag("json")},
       [](A a) { return "model_meter_pt " + a.path("filename") + opt(a.flag("json"), " -json"); }},
      {"systemmeter",
       JobKind::Short,
       {token(), file("pythonpredictor"), file("ptmodel"), file("datafile"), flag("json"),
        integer("optimize_class", -1)},
       [](A a) {
         std::string cmd = "system_meter " + a.path("pythonpredictor") + " " + a.path("ptmodel") +
                           " " + a.path("datafile") + opt(a.flag("json"), " -json");
         // Only exactly -1 is left out here, so -2 still adds " -O -2". primeModel instead leaves
         // out every negative value.
         if (a.integer("optimize_class") != -1) cmd += " -O " + a.number("optimize_class");
         return cmd;
       }},
      {"estimateBuildTime",
       JobKind::Short,
       {token(), file("trainfile"), file("valfile"), integer("rigor", 1), flag("json")},
       [](A a) {
         return "predict_build_time " + a.path("trainfile") + " " + a.path("valfile") +
                " -num_seeds " + a.number("rigor") + opt(a.flag("json"), " -json");
       }},
      {"estimatePrimingTime",
       JobKind::Short,
       {token(), file("modelfile"), file("trainfile"), file("valfile"), flag("json")},
       [](A a) {
         return "predict_sgd_time " + a.path("modelfile") + " " + a.path("trainfile") + " " +
                a.path("valfile") + opt(a.flag("json"), " -json");
       }},
      {"splittrainval",
       JobKind::Wait,
       {token(), file("filename"), file("trainfile"), file("valfile"), flag("riskoverfit"),
        flag("cleanfile"), integer("forcesplit", -1)},
       [](A a) {
         // The valfile path comes before the options. -forcesplit is always written, including its
         // default of -1, and cleanfile uses a double-dash option.
         return "split_trainval " + a.path("valfile") + " -inputfile " + a.path("filename") +
                " -trainfile " + a.path("trainfile") + opt(a.flag("riskoverfit"), " -riskoverfit") +
                " -forcesplit " + a.number("forcesplit") + opt(a.flag("cleanfile"), " --cleanfile");
       }},
      {"buildModel",
       JobKind::Long,
       {token(),
        file("trainfile"),
        file("valfile"),
        file("modelfile"),
        {"rigor", Rule::IntOrDigits, Value(1)},
        flag("balance")},
       [](A a) {
         // rigor may arrive as a digits text: "5" and 5 both give " -num_seeds 5".
         return "autosizing_thermal_NN " + a.path("modelfile") + " " + a.path("trainfile") + " " +
                a.path("valfile") + " -num_seeds " + a.number("rigor") +
                opt(a.flag("balance"), " -balance");
       }},
      {"buildMEModel",
       JobKind::Long,
       {token(),
        file("trainfile"),
        file("valfile"),
        file("modelfile"),
        {"target", Rule::Number, Value(1.0)},
        {"w_rand", Rule::Unused, Value(false)},
        {"w_z", Rule::Unused, Value(false)}},
       [](A a) {
         // w_rand and w_z are bound and checked but never reach the command line.
         return "buildMEClassifier " + a.path("modelfile") + " " + a.path("trainfile") + " " +
                a.path("valfile") + " -stopat " + a.number("target");
       }},
      {"primeModel",
       JobKind::Long,
       {token(),
        file("trainfile"),
        file("valfile"),
        file("modelfile"),
        {"target", Rule::Number, std::nullopt},
        integer("favor_class", -1),
        flag("balance")},
       [](A a) {
         // target has no fallback, so primeModel needs at least five arguments. With favor_class 2
         // the line ends "... -O 2", and with -1 there is no -O at all.
         std::string cmd = "train_pytorch_sigmoid " + a.path("modelfile") + " " +
                           a.path("trainfile") + " " + a.path("valfile") + " -stopat " +
                           a.number("target") + opt(a.flag("balance"), " -balance_batches");
         if (a.integer("favor_class") >= 0) cmd += " -O " + a.number("favor_class");
         return cmd;
       }},
      {"toPythonPredictor",
       JobKind::Short,
       {token(), file("qdvfile"), flag("turbo")},
       [](A a) {
         return "toPythonPredictor " + a.path("qdvfile") + opt(a.flag("turbo"), " -turbo");
       }},
      {"getONNXModel",
       JobKind::Short,
       {token(), file("modelfile"), file("onnxfile")},
       [](A a) {
         return "export " + a.path("modelfile") + " " + a.path("onnxfile") + " --verbose";
       }},
      {"estimateRigorTime",
       JobKind::Short,
       {token(), file_or("trainfile", Value()), file_or("valfile", Value()), integer("rigor", 10),
        flag("json")},
       [](A a) {
         return "predict_rigor_time " + a.path("trainfile") + " " + a.path("valfile") +
                " -num_seeds " + a.number("rigor") + opt(a.flag("json"), " -json");
       }},
      {"rigorRun",
       JobKind::Long,
       {token(),
        {"modelfile", Rule::FileText, Value()},
        {"cleanfile", Rule::FileText, Value()},
        {"rigor", Rule::IntOrDigits, Value(10)},
        integer("optimize_class", -1),
        flag("balance"),
        integer("forcesplit", -1)},
       [](A a) {
         // With the defaults the middle reads " -num_seeds 10 -backend_dir ./ -forcesplit -1". The
         // class option is added only for values of 0 or above, and " -balance" is always added
         // last.
         std::string cmd = "train_rigor " + a.path("modelfile") + " " + a.path("cleanfile") +
                           " -num_seeds " + a.number("rigor") + " -backend_dir ./" +
                           " -forcesplit " + a.number("forcesplit");
         if (a.integer("optimize_class") >= 0)
           cmd += " -optimize_for_class " + a.number("optimize_class");
         return cmd + opt(a.flag("balance"), " -balance");
       }},
      {"biasmeter",
       JobKind::Short,
       {token(), file("pythonpredictor"), file("ptmodel"), file("datafile"), flag("json")},
       [](A a) {
         return "bias_meter " + a.path("pythonpredictor") + " " + a.path("ptmodel") + " " +
                a.path("datafile") + opt(a.flag("json"), " -json");
       }},
      {"attributeRank",
       JobKind::Short,
       {token(),
        file("filename"),
        flag("json"),
        flag("just_rank"),
        integer("k", 0),
        integer("optimize_class", -1),
        {"col_idxs_to_keep", Rule::IntList, Value(core::List{})}},
       [](A a) {
         // The same path twice: the ranker writes its result over its input.
         std::string cmd = "attribute_select " + a.path("filename") + " " + a.path("filename") +
                           opt(a.flag("json"), " -json") + opt(a.flag("just_rank"), " -just_rank");
         // Each optional part is left out at its default: k 0, optimize_class -1, or an empty
         // list. For example, k 3 with [1, 4] adds " -k 3 -keep 1,4".
         if (a.integer("k") != 0) cmd += " -k " + a.number("k");
         if (a.integer("optimize_class") != -1) cmd += " -O " + a.number("optimize_class");
         if (!a.empty_list("col_idxs_to_keep")) cmd += " -keep " + a.int_list("col_idxs_to_keep");
         return cmd;
       }},
      {"buildXGBModel",
       JobKind::Long,
       {token(), file("trainfile"), file("valfile"), file("modelfile")},
       [](A a) {
         return "measured_xgboost " + a.path("modelfile") + " " + a.path("trainfile") + " " +
                a.path("valfile");
       }},
      {"get_model_info",
       JobKind::Short,
       {token(), file("qdvfile")},
       // The one path written without quotes.
       [](A a) { return "get_model_info " + a.bare_path("qdvfile"); }},
  };
  return table;
}

const Operation* find_operation(const std::string& name) {
  // Returns the first row whose name matches. call turns a null result into AttributeError, and
  // job_kind turns it into nothing.
  for (const auto& op : operations())
    if (name == op.name) return &op;
  return nullptr;
}

// A plain base name: a text, not empty, without "/", double quote, blank or
// control character, and neither "." nor "..".
bool plain_base_name(const std::string& name) {
  // For example, "train.csv" passes, while "../x" (slash), "my file" (blank) and "a\tb" (control
  // character) are refused.
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '"' || c == ' ' || c < 0x20 || c == 0x7f) return false;
  return true;
}

bool decimal_digits_text(const std::string& text) {
  // A single leading '-' is skipped. The size check then refuses "" and "-" alone, and the loop
  // refuses "+3" and "1.5"; "-12" passes.
  std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

bool value_has_form(Rule rule, const Value& v) {
  switch (rule) {
    case Rule::Int:
      return v.is_int();
    case Rule::IntOrDigits:
      return v.is_int() || (v.is_str() && decimal_digits_text(v.as_str()));
    case Rule::Number:
      return v.is_int() || v.is_float();
    case Rule::IntList:
      if (!v.is_sequence()) return false;
      for (const auto& item : v.items())
        if (!item.is_int()) return false;
      return true;
    // File, FileText, Token, Flag and Unused land here. File names are checked before this point,
    // and flags are only tested for truth.
    default:
      return true;
  }
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Follows Python's wording: one name gives "'a'", two give "'a' and 'b'", and three give "'a',
    // 'b', and 'c'".
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// The arguments with the defaults filled in, or Python's TypeError texts.
core::List bind_arguments(const Operation& op, const core::List& args) {
  // For example, buildModel has 6 parameters, 4 of them required. 7 arguments give "takes from 4
  // to 6 positional arguments but 7 were given". 2 arguments give "missing 2 required positional
  // arguments: 'valfile' and 'modelfile'", after rigor and balance have been filled.
  const std::size_t total = op.params.size();
  std::size_t required = 0;
  for (const auto& p : op.params)
    if (!p.fallback) ++required;
  if (args.size() > total) {
    const std::string takes =
        required == total ? std::to_string(total)
                          : "from " + std::to_string(required) + " to " + std::to_string(total);
    throw core::TypeError(std::string(op.name) + "() takes " + takes +
                          " positional arguments but " + std::to_string(args.size()) +
                          (args.size() == 1 ? " was" : " were") + " given");
  }
  core::List bound = args;
  std::vector<std::string> missing;
  for (std::size_t i = args.size(); i < total; ++i) {
    if (op.params[i].fallback) {
      bound.push_back(*op.params[i].fallback);
    } else {
      missing.emplace_back(op.params[i].name);
    }
  }
  if (!missing.empty())
    throw core::TypeError(std::string(op.name) + "() missing " + std::to_string(missing.size()) +
                          " required positional argument" + (missing.size() == 1 ? "" : "s") +
                          ": " + join_names(missing));
  return bound;
}

// The per-user job log, open for appending while a job starts. Nothing is
// written to it; it marks the user's jobs.
class JobLog {
 public:
  // A failed open raises the matching Python error, for instance "[Errno 2] No such file or
  // directory: '<path>'" as FileNotFoundError when LOGDIR is missing. O_CLOEXEC closes the
  // descriptor in any program exec'd from this process.
  explicit JobLog(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) {
      const int err = errno;
      const std::string message =
          "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
      if (err == ENOENT) throw core::FileNotFoundError(message);
      if (err == EACCES || err == EPERM) throw core::PermissionError(message);
      throw core::OSError(message);
    }
  }
  // Copying is deleted so that exactly one object owns, and closes, the descriptor.
  ~JobLog() { ::close(fd_); }
  JobLog(const JobLog&) = delete;
  JobLog& operator=(const JobLog&) = delete;

 private:
  int fd_;
};

}  // namespace

// A PyError keeps its kind, as in "ValueError:<message>"; any other exception is reported as
// "Exception:<message>".
std::string fault_text(const std::exception& error) {
  if (const auto* py = dynamic_cast<const core::PyError*>(&error))
    return py->kind() + ":" + py->what();
  return std::string("Exception:") + error.what();
}

// pause is what run_job calls while an earlier tool still runs. check_interrupt turns a Ctrl-C
// into an error, which leaves the new job unstarted.
JobService::JobService()
    : console(&std::cout), pause([] {
        // A Ctrl-C ends the wait on the main thread, as it ends any sleep there.
        core::interruptible_sleep(std::chrono::milliseconds(100));
        core::check_interrupt();
      }) {}

// Only the first call after the tool has ended records its status and error text, because PROCESS
// is then dropped. Both run_job's wait and a client's "isBusy" call go through this.
bool JobService::isBusy() {
  if (!PROCESS) return false;
  if (!PROCESS->poll()) return true;
  last_exit_status = PROCESS->exit_status();
  last_error_text = PROCESS->captured_stderr();
  PROCESS.reset();
  return false;
}

// Returns at once when no job is running. It does not clear PROCESS; the next isBusy does that and
// records the end.
void JobService::wait_for_job_end(std::chrono::milliseconds limit) {
  if (!PROCESS) return;
  const virtualos::Process job = *PROCESS;  // keeps its descriptor open
  core::interruptible_wait(job.ended_fd(), limit);
}

// SERVERTERMINATE is set even when no job runs, and the call then returns normally. With a job
// running, its tool is asked to end and ExitRequest unwinds the caller, while PROCESS is kept.
void JobService::terminate() {
  *console << "Shutting down RPC server" << std::endl;
  SERVERTERMINATE = true;
  if (!PROCESS) return;
  PROCESS->terminate();
  throw core::ExitRequest{0};
}

// Unlike terminate, this drops PROCESS before throwing, so no exit status is recorded for the
// killed tool.
void JobService::kill() {
  *console << "Killing RPC server" << std::endl;
  SERVERTERMINATE = true;
  if (!PROCESS) return;
  PROCESS->kill();
  PROCESS.reset();
  throw core::ExitRequest{0};
}

void JobService::signalhandler(int signum) {
  *console << "RPCServer got signal: " << signum << std::endl;
  // Only signal 15 leads to terminate; any other signal is just printed.
  if (signum == 15) terminate();
}

void JobService::init(const std::string& tempdir) {
  // The program installs its probe at start-up; it never loads the tensor library.
  std::function<bool()> probe = cuda_available;
  // The service's own probe wins, and the global one is read only under its mutex. With no probe
  // at all, the service assumes no GPU and prints the warning.
  if (!probe) {
    std::lock_guard lock(g_probe_mutex);
    probe = g_cuda_probe;
  }
  const bool gpu = probe ? probe() : false;
  LOGDIR = tempdir;
  database = std::make_shared<localdb>(tempdir);
  if (!gpu)
    *console << "WARNING: Could not detect a GPU. Neural Network generation will be slow."
             << std::endl;
}

Value JobService::call(const std::string& name, const core::List& args) {
  // These three are not table rows and take no arguments: isBusy with one argument raises
  // "isBusy() takes 0 positional arguments but 1 was given".
  if (name == "about" || name == "version" || name == "isBusy") {
    if (!args.empty())
      throw core::TypeError(name + "() takes 0 positional arguments but " +
                            std::to_string(args.size()) + (args.size() == 1 ? " was" : " were") +
                            " given");
    if (name == "about") return Value(about());
    if (name == "version") return Value(version());
    return Value(isBusy());
  }
  const Operation* op = find_operation(name);
  if (op == nullptr) throw core::AttributeError("the job service has no operation '" + name + "'");
  return run_job(*op, bind_arguments(*op, args));
}

Value JobService::run_job(const Operation& op, const core::List& args) {
  // The checks run in a fixed order: database, token, user record, file names, then value forms. A
  // call with both a bad name and a bad number therefore raises InvalidFileNameException.
  if (!database) throw core::PyError("NameError", "name 'database' is not defined");
  const UserRecord info = database->authenticate_token(args.at(0));
  if (!info.valid) throw UnAuthorizedUserException();
  // What the database says goes into command lines and a file name: refuse
  // anything that could change them (the reason stays in the server's hands).
  if (!user_directory_problem(info.userdir).empty() || !user_id_problem(info.userid).empty())
    throw core::ValueError("The user database gave an unusable user record.");

  for (std::size_t i = 0; i < op.params.size(); ++i) {
    const Param& p = op.params[i];
    // A File value must already be a text, while a FileText value is first turned into its text
    // form.
    if (p.rule == Rule::File && !(args[i].is_str() && plain_base_name(args[i].as_str())))
      throw InvalidFileNameException(CommandArgs::file_text(args[i]));
    if (p.rule == Rule::FileText && !plain_base_name(CommandArgs::file_text(args[i])))
      throw InvalidFileNameException(CommandArgs::file_text(args[i]));
  }
  for (std::size_t i = 0; i < op.params.size(); ++i)
    if (!value_has_form(op.params[i].rule, args[i]))
      throw InvalidArgumentException(core::py_str(args[i]));

  // The command is built before the wait, so argument errors surface without waiting for a running
  // tool.
  const std::string cmd = op.command(CommandArgs(op.params, args, info.userdir));

  while (isBusy()) pause();

  if (!LOGDIR) throw core::PyError("NameError", "name 'LOGDIR' is not defined");
  std::vector<std::string> output;
  {
    // The log stays open only while the tool starts, and for Short and Wait jobs until it ends. A
    // Long job returns inside this block, so its log closes right after the start.
    JobLog log(*LOGDIR + "/" + info.userid + ".log");
    PROCESS = virtualos::Popen(cmd, {.shell = true, .universal_newlines = true});
    if (op.kind == JobKind::Long) return Value(true);
    output = PROCESS->communicate();
  }
  // The end is recorded here because PROCESS is dropped next. A Long job's end is recorded later
  // by isBusy.
  last_exit_status = PROCESS->exit_status();
  last_error_text = PROCESS->captured_stderr();
  PROCESS.reset();
  if (op.kind == JobKind::Wait) return Value(true);
  // A Short job answers with the first element of communicate's result.
  return Value(std::move(output.front()));
}

const std::vector<std::string>& JobService::served_operations() {
  // Built once. It starts with "about" and "version", follows the table order, and inserts
  // "isBusy" right after "attributeRank".
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out{"about", "version"};
    for (const auto& op : operations()) {
      out.emplace_back(op.name);
      // isBusy sits between attributeRank and buildXGBModel in the server's list.
      if (out.back() == "attributeRank") out.emplace_back("isBusy");
    }
    return out;
  }();
  return names;
}

std::optional<JobKind> JobService::job_kind(const std::string& name) {
  const Operation* op = find_operation(name);
  // Also nothing for "about", "version" and "isBusy", which are not table rows.
  if (op == nullptr) return std::nullopt;
  return op->kind;
}

JobService& service() {
  // One service per process, created on first use.
  static JobService instance;
  return instance;
}

void set_cuda_probe(std::function<bool()> probe) {
  std::lock_guard lock(g_probe_mutex);
  g_cuda_probe = std::move(probe);
}

}  // namespace orvellan::quandrivel::rpcserver
