/*
 * Keeps the program's connection state in one process-wide State and turns each metering,
 * estimating, building and file call into a named call on a job service, led by the back end's
 * token. dontconnect fills State for a local run: a LocalMeter over a private mkdtemp folder plus
 * the in-process service. connect and lightconnect fill it for a server, through a Gauzix that
 * signs in with retries. Job calls first check that a service and a back end exist, upload any
 * named input and pass its base name. Long jobs then poll the busy flag, and results are
 * downloaded when a target path is given.
 */
#include "quandrivel/meter.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/pytext.hpp"
#include "core/signals.hpp"
#include "log/logging.hpp"
#include "log/report.hpp"
#include "quandrivel/cleaning.hpp"
#include "quandrivel/tool.hpp"

namespace fs = std::filesystem;

namespace orvellan::quandrivel {
namespace {

// Shared by every Meter function through state(). connected() and service_for_job treat jobs and
// gauzix as set only when both are non-null. reset clears everything except
// rigor_wait_interrupted.
struct State {
  // Held as a unique_ptr: use_job_service replaces it and reset drops it.
  std::unique_ptr<JobChannel> jobs;            // the job service every job goes to
  rpcserver::JobService* rpcserver = nullptr;  // the in-process one, in local mode
  // In local mode a LocalMeter; otherwise the same object as server_gauzix.
  std::shared_ptr<FileBackend> gauzix;         // the file-transfer back end
  std::shared_ptr<Gauzix> server_gauzix;       // sign-in and the usage ping, local runs too
  // Empty in remote mode. wipe uses this to choose between removing the folder itself and asking
  // the back end to wipe.
  std::string private_dir;                     // local runs: the mkdtemp parent of the workspace
  // Set by rigorRun when Ctrl-C cut its wait short; read through rigor_wait_interrupted().
  bool rigor_wait_interrupted = false;
};

// A function-local static, so it is built on first use, whatever order the callers run in.
State& state() {
  static State s;
  return s;
}

// Only the last path element is kept, so "/data/train.csv" reaches the job as "train.csv"; a path
// ending in '/' gives "".
std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

// An absent port prints as "None", as in the log and banner lines.
std::string port_text(const std::optional<std::int64_t>& port) {
  return port ? std::to_string(*port) : "None";
}

// The service and back end a job needs; an error (and no job) without them.
JobChannel& service_for_job() {
  // Many callers call this only for the check before they touch state().gauzix, which would
  // otherwise be dereferenced while null.
  if (!state().jobs || !state().gauzix)
    throw core::PyError("AttributeError", "'NoneType' object has no attribute 'getToken'");
  return *state().jobs;
}

// String answers pass through unchanged; any other value is rendered by py_str.
std::string answer_text(const core::Value& v) { return v.is_str() ? v.as_str() : core::py_str(v); }

// A file argument as the job sees it: a given file is uploaded first and
// named by its base name; an absent one stands for its job-directory name.
std::string job_file(const std::optional<std::string>& given, const char* absent) {
  // An absent file is not uploaded and no service check happens here; the caller's later
  // service_for_job performs it.
  if (!given) return absent;
  service_for_job();
  // Example: given "/data/train.csv", that path is uploaded and "train.csv" is returned for the
  // job's argument list.
  state().gauzix->upload(*given);
  return base_name(*given);
}

// Needs state().gauzix set; every caller has already passed service_for_job.
core::Value token_value() { return core::Value(state().gauzix->getToken()); }

// A function-local static so set_heartbeat can change it for all later waits. The initial value
// turns HEARTBEATFREQ seconds into milliseconds.
std::chrono::milliseconds& heartbeat() {
  static std::chrono::milliseconds interval{HEARTBEATFREQ * 1000};
  return interval;
}

// Asks the busy flag at once, then again when the job service reports the
// job's end, and at the latest after each heartbeat. A Ctrl-C raises
// KeyboardInterrupt out of the sleep.
void wait_while_busy(JobChannel& svc) {
  // The first isBusy call comes right after the job was started, so a job that is already done
  // costs no wait.
  while (svc.call("isBusy", {}).truthy()) {
    svc.wait_for_job_end(heartbeat());
    core::check_interrupt();
  }
}

// The service's answer to the start call is returned, not anything read after the wait.
core::Value long_job(const std::string& operation, const core::List& args) {
  JobChannel& svc = service_for_job();
  core::Value answer = svc.call(operation, args);
  wait_while_busy(svc);
  return answer;
}

// Copies the job-directory file named model to the target path; with no target the result stays in
// the workspace.
void download_result(const std::optional<std::string>& targetfile, const std::string& model) {
  if (targetfile) state().gauzix->download(model, *targetfile);
}

// Trims ASCII whitespace from both ends: "  a b \n" gives "a b", and an all-blank string gives "".
std::string strip(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

}  // namespace

// Local mode: no sign-in happens, and all jobs run in this process against the private workspace.
void Meter::dontconnect(const std::string& server, const std::optional<std::int64_t>& port,
                        bool quiet) {
  log::report("dontconnect( " + server + ", " + port_text(port) + ", " +
              (quiet ? "True" : "False") + " )");
  State& s = state();
  std::error_code ec;
  std::string tmp = fs::temp_directory_path(ec).string();
  // Falls back to /tmp when the standard library cannot name a temporary folder.
  if (ec || tmp.empty()) tmp = "/tmp";
  // A Gauzix is still built for local runs: its token is handed to the LocalMeter, and it serves
  // the usage ping.
  s.server_gauzix = std::make_shared<Gauzix>(server, port);
  s.gauzix = s.server_gauzix;
  s.private_dir = make_private_tempdir(tmp);
  // The LocalMeter replaces the Gauzix as the file back end and needs the token first, so
  // server_gauzix must exist before this line.
  s.gauzix = std::make_shared<LocalMeter>(s.private_dir, s.server_gauzix->getToken());
  // rpcserver is set after use_job_service would have cleared it; the order matters if this code
  // ever calls that function.
  s.rpcserver = &rpcserver::service();
  s.jobs = std::make_unique<InProcessJobs>(*s.rpcserver);
  if (!quiet) {
    std::cout << about() << "\n";
    std::cout << "Running locally."
              << "\n";
  }
  // The in-process service gets the same private folder the LocalMeter's workspace lives under.
  s.rpcserver->init(s.private_dir);
  std::cout << std::endl;
}

namespace {

// Empty unless set_retry_pause installs a function; a static so the setting outlasts connect and
// reset.
Meter::RetryPause& retry_pause() {
  static Meter::RetryPause pause;
  return pause;
}

constexpr std::chrono::milliseconds kRetryPause{100};

// A Ctrl-C while a connect function signs in or reaches the job service
// ends the run there: nothing is set up yet that the run's handler could
// clean.
[[noreturn]] void end_on_ctrl_c() {
  std::cout << "CTRL-C" << std::endl;
  // An exit request with status -3 rather than a KeyboardInterrupt, so it passes the catch-all
  // handlers around the retry loops.
  throw core::ExitRequest{-3};
}

void pause_before_retry() {
  // An installed pause function replaces the 100 ms interruptible sleep.
  if (retry_pause())
    retry_pause()(kRetryPause);
  else
    core::interruptible_sleep(kRetryPause);
  // Checks for an interrupt after the pause as well, so a Ctrl-C during an installed pause
  // function also ends the run.
  try {
    core::check_interrupt();
  } catch (const core::KeyboardInterrupt&) {
    end_on_ctrl_c();
  }
}

// The sign-in loop of both connect functions: the third refusal and the
// eleventh failed attempt give up with ConnectionError. lightconnect hands
// an AuthenticationError to its caller and logs every other failure;
// connect counts both as failed attempts.
void sign_in(const std::function<bool()>& attempt, bool authentication_errors_retry) {
  // pwdcount counts refusals (login returned false); concount counts failures that raised.
  int pwdcount = 0;
  int concount = 0;
  for (;;) {
    try {
      // Example: login returns false twice and then true, and sign_in returns on the third call
      // without any pause.
      if (attempt()) return;
      if (++pwdcount > 2)
        throw core::ConnectionError(
            "Login failed too many times. Contact Orvellan's support for help.");
      // A refusal retries at once, with no pause and no change to concount.
      continue;
    } catch (const core::KeyboardInterrupt&) {
      end_on_ctrl_c();
    } catch (const core::ConnectionError&) {
      // A ConnectionError from the attempt ends the loop for both callers without a retry.
      throw;
    } catch (const AuthenticationError&) {
      if (!authentication_errors_retry) throw;
    } catch (const std::exception&) {
      // With authentication_errors_retry set (connect), other exceptions are retried silently;
      // only lightconnect logs them.
      if (!authentication_errors_retry)
        log::get_logger("quandrivel.meter")
            .log(log::Level::WARNING, "exception in login", std::current_exception());
    }
    // The check comes before the increment. The first failure leaves concount at 1, and the
    // failure found with concount already at 10 throws.
    if (concount >= 10)
      throw core::ConnectionError(
          "Failed to connect to server. Contact Orvellan's support for help.");
    ++concount;
    pause_before_retry();
  }
}

}  // namespace

// Signs in only; it builds no job service and leaves state().jobs as it was.
void Meter::lightconnect(const std::string& server, const std::optional<std::int64_t>& port,
                         const std::optional<std::string>& user_email,
                         const std::optional<std::string>& user_pswd) {
  log::report("lightconnect( " + server + ", " + port_text(port) + ", " +
              user_email.value_or("None"));
  State& s = state();
  s.server_gauzix = std::make_shared<Gauzix>(server, port);
  s.gauzix = s.server_gauzix;
  // Cleared so that wipe takes the back end's remote wipe and not a local folder removal.
  s.private_dir.clear();
  Gauzix& client = *s.server_gauzix;
  // A refusal or AuthenticationError goes to the caller as described for sign_in. The trailing
  // true is passed to login unchanged.
  sign_in([&] { return client.login(user_email, user_pswd, true); }, false);
}

// Remote mode: signs in, then reaches the job service over XML-RPC on the port the server reports.
void Meter::connect(const std::string& server, const std::optional<std::int64_t>& port,
                    bool quiet) {
  log::report("connect( " + server + ", " + port_text(port) + ", " + (quiet ? "True" : "False"));
  State& s = state();
  s.server_gauzix = std::make_shared<Gauzix>(server, port);
  s.gauzix = s.server_gauzix;
  s.private_dir.clear();
  Gauzix& client = *s.server_gauzix;
  sign_in([&] { return client.login(); }, true);

  // Asked after sign-in, from the signed-in client.
  const std::int64_t rpcport = client.getRPCport();
  // A service that was not started has no port to reach.
  if (rpcport == -1) throw core::ConnectionError("The remote job service could not be started.");
  const std::string actual_server = client.getActualServer();
  // The address uses the server the client reports, which may differ from the server argument.
  const std::string rpc_address = "https://" + actual_server + ":" + std::to_string(rpcport);
  // concount counts failed attempts; after the 31st the last exception is rethrown, once its pause
  // is over.
  for (int concount = 0;;) {
    try {
      // Each attempt on a fresh proxy, so a failed connection is not reused.
      use_job_service(std::make_unique<XmlRpcProxy>(rpc_address));
      // The about call is what proves the proxy reaches the service; a failure here retries with a
      // new proxy.
      const std::string text = about();
      if (!quiet) std::cout << text << "\n";
      break;
    } catch (const core::KeyboardInterrupt&) {
      end_on_ctrl_c();
    } catch (const std::exception&) {
      ++concount;
      pause_before_retry();
      if (concount > 30) throw;
    }
  }
  if (!quiet) {
    // Compared with SERVER to choose between the server address line and the cloud line. The port
    // printed is the caller's argument, not rpcport.
    if (actual_server != SERVER)
      std::cout << "Connected to: https://" << actual_server << ":" << port_text(port) << "\n";
    else
      std::cout << "Connected to Orvellan cloud.\n";
    std::cout << std::endl;
  }
}

// Works before any connect: a Gauzix for the given server is built when no back end exists. Any
// std::exception becomes false.
bool Meter::terminate(const std::string& server, const std::optional<std::int64_t>& port) {
  log::report("terminate " + server + " " + port_text(port));
  State& s = state();
  // An existing back end, local or remote, is used as is, and server and port are then ignored.
  if (!s.gauzix) s.gauzix = std::make_shared<Gauzix>(server, port);
  try {
    return s.gauzix->terminate();
  } catch (const std::exception&) {
    return false;
  }
}

// Lazy setup as in terminate, but exceptions from change_passwd reach the caller; LocalMeter
// refuses it in local mode.
bool Meter::chpasswd(const std::string& server, const std::optional<std::int64_t>& port) {
  log::report("chpasswd " + server + " " + port_text(port));
  State& s = state();
  if (!s.gauzix) s.gauzix = std::make_shared<Gauzix>(server, port);
  return s.gauzix->change_passwd();
}

void Meter::set_retry_pause(RetryPause pause) { retry_pause() = std::move(pause); }

void Meter::logout() {
  log::report("logout()");
  Gauzix::logout();
}

// Pings with an empty first argument. server_gauzix is built only when absent, so an earlier
// connect's client is reused.
void Meter::server_ping(const std::string& server, const std::optional<std::int64_t>& port) {
  State& s = state();
  if (!s.server_gauzix) s.server_gauzix = std::make_shared<Gauzix>(server, port);
  s.server_gauzix->server_ping({}, server, port);
}

// True only when both a job service and a file back end exist, the same condition service_for_job
// checks.
bool Meter::connected() { return state().jobs != nullptr && state().gauzix != nullptr; }

// Clearing rpcserver marks that the in-process service is no longer the one in use.
void Meter::use_job_service(std::unique_ptr<JobChannel> jobs) {
  state().jobs = std::move(jobs);
  state().rpcserver = nullptr;
}

std::string Meter::about() { return answer_text(service_for_job().call("about", {})); }

// as_double is applied to the answer as is; a non-number answer fails in core::Value.
double Meter::version() {
  core::Value v = service_for_job().call("version", {});
  return v.as_double();
}

// The file is uploaded only when named and upload is set; otherwise the job reads the base name
// already in its folder, "clean.csv" by default.
std::string Meter::datameter(const std::optional<std::string>& filename, bool upload, bool json) {
  std::string name = "clean.csv";
  if (filename) {
    name = *filename;
    if (upload) {
      // Checks service and back end before the upload touches gauzix.
      service_for_job();
      state().gauzix->upload(name);
    }
  }
  JobChannel& svc = service_for_job();
  core::List args{core::Value(state().gauzix->getToken()), core::Value(base_name(name)),
                  core::Value(json)};
  return answer_text(svc.call("capacity", args));
}

std::string Meter::modelmeter(const std::optional<std::string>& modelname, bool json) {
  const std::string model = job_file(modelname, "model.pt");
  JobChannel& svc = service_for_job();
  return answer_text(
      svc.call("modelmeter", {token_value(), core::Value(model), core::Value(json)}));
}

std::string Meter::systemmeter(const std::string& pythonpredictor,
                               const std::optional<std::string>& modelname,
                               const std::optional<std::string>& cleandata, bool json,
                               std::int64_t optimize_class, bool upload) {
  // The predictor always comes as a string and is therefore always uploaded; only the model falls
  // back to "model.pt".
  const std::string predictor = job_file(pythonpredictor, "a.py");
  const std::string model = job_file(modelname, "model.pt");
  const std::string data = cleandata.value_or("clean.csv");
  // With upload set, the data path is uploaded even when it is the default "clean.csv" from the
  // current directory.
  if (upload) state().gauzix->upload(data);
  JobChannel& svc = service_for_job();
  return answer_text(svc.call("systemmeter", {token_value(), core::Value(predictor),
                                              core::Value(model), core::Value(base_name(data)),
                                              core::Value(json), core::Value(optimize_class)}));
}

std::string Meter::biasmeter(const std::string& pythonpredictor,
                             const std::optional<std::string>& modelname,
                             const std::optional<std::string>& cleandata, bool json) {
  // The delivered program's name is the user's: the job sees a fixed name.
  constexpr const char* kPredictorJobName = "bias_predictor.py";
  // Needed before upload_as, because job_file is not used for the predictor here.
  service_for_job();
  state().gauzix->upload_as(pythonpredictor, kPredictorJobName);
  const std::string predictor = kPredictorJobName;
  const std::string model = job_file(modelname, "model.pt");
  // Unlike systemmeter, the data is uploaded whenever it is named and defaults to "train.csv".
  const std::string data = job_file(cleandata, "train.csv");
  JobChannel& svc = service_for_job();
  return answer_text(
      svc.call("biasmeter", {token_value(), core::Value(predictor), core::Value(model),
                             core::Value(data), core::Value(json)}));
}

namespace {

// The two estimators over a training and a validation part.
std::string split_estimate(const char* operation, const std::optional<std::string>& trainfile,
                           const std::optional<std::string>& valfile, std::int64_t rigor,
                           bool json) {
  // Inputs are uploaded in argument order, training part first; an upload failure leaves the job
  // unstarted.
  const std::string train = job_file(trainfile, "train.csv");
  const std::string val = job_file(valfile, "val.csv");
  JobChannel& svc = service_for_job();
  return answer_text(svc.call(operation, {token_value(), core::Value(train), core::Value(val),
                                          core::Value(rigor), core::Value(json)}));
}

}  // namespace

// Only the operation name differs from estimateRigorTime; both go through split_estimate.
std::string Meter::estimateBuildTime(const std::optional<std::string>& trainfile,
                                     const std::optional<std::string>& valfile, std::int64_t rigor,
                                     bool json) {
  return split_estimate("estimateBuildTime", trainfile, valfile, rigor, json);
}

std::string Meter::estimateRigorTime(const std::optional<std::string>& trainfile,
                                     const std::optional<std::string>& valfile, std::int64_t rigor,
                                     bool json) {
  return split_estimate("estimateRigorTime", trainfile, valfile, rigor, json);
}

// Three inputs, each uploaded when named, with no rigor argument.
std::string Meter::estimatePrimingTime(const std::optional<std::string>& modelfile,
                                       const std::optional<std::string>& trainfile,
                                       const std::optional<std::string>& valfile, bool json) {
  const std::string model = job_file(modelfile, "model.pt");
  const std::string train = job_file(trainfile, "train.csv");
  const std::string val = job_file(valfile, "val.csv");
  JobChannel& svc = service_for_job();
  return answer_text(
      svc.call("estimatePrimingTime", {token_value(), core::Value(model), core::Value(train),
                                       core::Value(val), core::Value(json)}));
}

// Uploads, runs the build to its end with long_job, then downloads the model under its job name
// when a target is given.
core::Value Meter::buildModel(const std::optional<std::string>& modelfile,
                              const std::optional<std::string>& trainfile,
                              const std::optional<std::string>& valfile,
                              const std::optional<std::string>& targetfile, std::int64_t rigor,
                              bool balance) {
  const std::string train = job_file(trainfile, "train.csv");
  const std::string val = job_file(valfile, "val.csv");
  const std::string model = job_file(modelfile, "model.pt");
  core::Value answer =
      long_job("buildModel", {token_value(), core::Value(train), core::Value(val),
                              core::Value(model), core::Value(rigor), core::Value(balance)});
  download_result(targetfile, model);
  return answer;
}

// As buildModel, with a target value in place of rigor and balance.
core::Value Meter::buildMEModel(const std::optional<std::string>& modelfile,
                                const std::optional<std::string>& trainfile,
                                const std::optional<std::string>& valfile,
                                const std::optional<std::string>& targetfile, double target) {
  const std::string train = job_file(trainfile, "train.csv");
  const std::string val = job_file(valfile, "val.csv");
  const std::string model = job_file(modelfile, "model.pt");
  core::Value answer =
      long_job("buildMEModel", {token_value(), core::Value(train), core::Value(val),
                                core::Value(model), core::Value(target)});
  download_result(targetfile, model);
  return answer;
}

// Takes no target path, so the built model stays in the job folder.
core::Value Meter::buildXGBModel(const std::optional<std::string>& modelfile,
                                 const std::optional<std::string>& trainfile,
                                 const std::optional<std::string>& valfile) {
  const std::string train = job_file(trainfile, "train.csv");
  const std::string val = job_file(valfile, "val.csv");
  const std::string model = job_file(modelfile, "model.pt");
  return long_job("buildXGBModel",
                  {token_value(), core::Value(train), core::Value(val), core::Value(model)});
}

core::Value Meter::rigorRun(const std::optional<std::string>& modelfile,
                            const std::optional<std::string>& cleanfile,
                            const std::optional<std::string>& targetfile, std::int64_t rigor,
                            std::int64_t optimize_class, bool balance, bool upload,
                            std::int64_t forcesplit) {
  // The model follows job_file rules: uploaded only when named.
  const std::string model = job_file(modelfile, "model.pt");
  // The cleaned table follows the upload flag, not whether it was named.
  const std::string clean = cleanfile.value_or("clean.csv");
  if (upload) {
    service_for_job();
    state().gauzix->upload(clean);
  }
  JobChannel& svc = service_for_job();
  core::Value answer =
      svc.call("rigorRun", {token_value(), core::Value(model), core::Value(base_name(clean)),
                            core::Value(std::to_string(rigor)), core::Value(optimize_class),
                            core::Value(balance), core::Value(forcesplit)});
  // Reset before each wait so the flag describes this run only.
  state().rigor_wait_interrupted = false;
  try {
    wait_while_busy(svc);
  } catch (const core::KeyboardInterrupt&) {
    // Ctrl-C stops the waiting only; the search runs on to its end.
    state().rigor_wait_interrupted = true;
  }
  // Runs after an interrupted wait too, while the service may still be busy.
  download_result(targetfile, model);
  return answer;
}

bool Meter::rigor_wait_interrupted() { return state().rigor_wait_interrupted; }

// As buildModel, with target, favor_class and balance sent to the job.
core::Value Meter::primeModel(const std::optional<std::string>& modelfile,
                              const std::optional<std::string>& trainfile,
                              const std::optional<std::string>& valfile,
                              const std::optional<std::string>& targetfile, double target,
                              std::int64_t favor_class, bool balance) {
  const std::string model = job_file(modelfile, "model.pt");
  const std::string train = job_file(trainfile, "train.csv");
  const std::string val = job_file(valfile, "val.csv");
  core::Value answer = long_job(
      "primeModel", {token_value(), core::Value(train), core::Value(val), core::Value(model),
                     core::Value(target), core::Value(favor_class), core::Value(balance)});
  download_result(targetfile, model);
  return answer;
}

// The service's answer is printed whatever its type, through answer_text.
void Meter::printModel(const std::optional<std::string>& modelfile) {
  const std::string model = job_file(modelfile, "model.pt");
  JobChannel& svc = service_for_job();
  std::cout << answer_text(svc.call("printModel", {token_value(), core::Value(model)}))
            << std::endl;
}

void Meter::getONNXModel(const std::string& onnxfile, const std::optional<std::string>& modelfile,
                         bool visualize) {
  const std::string model = job_file(modelfile, "model.pt");
  JobChannel& svc = service_for_job();
  const std::string answer = answer_text(svc.call(
      "getONNXModel", {token_value(), core::Value(model), core::Value(base_name(onnxfile))}));
  // The job writes the ONNX file under its base name, and it is copied back to the full path
  // given.
  state().gauzix->download(base_name(onnxfile), onnxfile);
  // The download happens whether or not visualize is set; only the printing depends on it.
  if (visualize) std::cout << answer << std::endl;
}

void Meter::toPythonPredictor(const std::optional<std::string>& qdvfile, bool turbo) {
  const std::string qdv = job_file(qdvfile, "model.qdv");
  JobChannel& svc = service_for_job();
  // The answer is discarded; success is read from the job's state afterwards.
  svc.call("toPythonPredictor", {token_value(), core::Value(qdv), core::Value(turbo)});
}

std::string Meter::get_model_info() {
  JobChannel& svc = service_for_job();
  // Always asks about "model.qdv"; nothing is uploaded.
  return answer_text(svc.call("get_model_info", {token_value(), core::Value("model.qdv")}));
}

// Empty when no job service is set.
std::optional<int> Meter::last_exit_status() {
  return state().jobs ? state().jobs->last_exit_status() : std::nullopt;
}

std::string Meter::last_error_text() {
  return state().jobs ? state().jobs->last_error_text() : std::string();
}

// The reason comes from failure_reason over the last error text, so the two parts may disagree
// when one is missing.
Meter::JobEnd Meter::last_job() { return {last_exit_status(), failure_reason(last_error_text())}; }

// A reason wins. Without one, an absent status prints as 0: "Build" with status 2 gives "Build
// failed (exit status 2)".
std::string Meter::JobEnd::failure_text(const std::string& what) const {
  if (!reason.empty()) return what + " failed: " + reason;
  return what + " failed (exit status " + std::to_string(status.value_or(0)) + ")";
}

void Meter::require_success(const std::string& what) {
  const JobEnd job = last_job();
  // Throws only when JobEnd::failed says so; the message follows failure_text.
  if (job.failed()) throw JobFailed(job.failure_text(what));
}

void Meter::set_heartbeat(std::chrono::milliseconds interval) { heartbeat() = interval; }

// Ranks columns of filename by their importance to the target. It returns the text to show (or the
// raw JSON) and a comma-joined list of columns to ignore.
std::pair<std::string, std::string> Meter::attributerank(
    const std::vector<std::string>& csvheader, const std::string& filename, bool returnjson,
    bool just_rank, std::int64_t topn, std::int64_t optimize_class,
    const std::vector<std::int64_t>& col_idxs_to_keep) {
  JobChannel& svc = service_for_job();
  // The local file is read for its header before the upload, so a mismatch ends the run before any
  // transfer.
  const std::size_t fields = get_header_and_target_column(filename, "", false).header.size();
  if (fields != csvheader.size()) {
    std::cout << "The " << fields
              << " columns present in the data passed to attribute rank does not match the "
              << csvheader.size() << " columns that were expected." << std::endl;
    // Exit status 1 ends the whole run, not just this call.
    throw core::ExitRequest{1};
  }
  state().gauzix->upload(filename);
  core::List keep;
  for (auto i : col_idxs_to_keep) keep.emplace_back(i);
  core::List args{core::Value(state().gauzix->getToken()),
                  core::Value(base_name(filename)),
                  core::Value(true),
                  core::Value(just_rank),
                  core::Value(topn),
                  core::Value(optimize_class),
                  core::Value(std::move(keep))};
  const std::string output = answer_text(svc.call("attributeRank", args));
  // Failure is judged from the job's exit status and error text, before the output is parsed.
  require_success("The attribute ranker");
  const core::Value doc = core::json_loads(output);
  // Indices from the job map back into csvheader; one outside it raises IndexError, like a Python
  // list.
  auto name_at = [&](const core::Value& idx) -> const std::string& {
    std::int64_t i = idx.as_int();
    if (i < 0 || static_cast<std::size_t>(i) >= csvheader.size())
      throw core::IndexError("list index out of range");
    return csvheader[static_cast<std::size_t>(i)];
  };
  const core::List& select = doc[core::Value("to_select_idxs")].as_list();
  const core::List& ignore = doc[core::Value("to_ignore_idxs")].as_list();
  // Optional: it is needed only for the top-n text. The branch below indexes the key directly and
  // so requires it.
  const core::Value* noncontrib = doc.get(core::Value("noncontributing_idxs"));
  std::vector<std::string> ignored;
  // Example: 4 columns in total with noncontributing [2] gives ignored "0","1","3", as index
  // numbers, not names.
  if (just_rank && topn != 0) {
    const std::size_t total = ignore.size() + select.size();
    // Every index is checked against the whole noncontributing list, which costs total times that
    // list's length.
    for (std::size_t i = 0; i < total; ++i) {
      bool nc = false;
      for (const auto& v : doc[core::Value("noncontributing_idxs")].as_list())
        nc = nc || v.as_int() == static_cast<std::int64_t>(i);
      if (!nc) ignored.push_back(std::to_string(i));
    }
  } else {
    // Names are stripped here but not in the important list built below.
    for (const auto& v : ignore) ignored.push_back(strip(name_at(v)));
  }
  std::string important;
  // Each name is followed by a space, so the text keeps a trailing blank.
  for (const auto& v : select) important += name_at(v) + " ";
  std::string rest;
  if (topn != 0 && noncontrib != nullptr)
    for (const auto& v : noncontrib->as_list()) rest += name_at(v) + " ";
  std::string first = output;
  if (!returnjson) {
    if (just_rank && topn == 0) {
      first = "Importance ranking of columns (in order of most important to least): " + important +
              "\nNumber of noncontributing columns: " + std::to_string(ignore.size()) + "\n";
    } else if (just_rank) {
      first = "Top " + std::to_string(select.size()) +
              " important columns (in order of most important to least): " + important +
              "\nNumber of noncontributing columns: " +
              std::to_string(topn - static_cast<std::int64_t>(select.size())) + "\n";
    } else {
      first = topn == 0 ? "Using only the important columns: " + important + "\n"
                        : "Using the top " + std::to_string(topn) +
                              " most important column(s): " + important + rest + "\n";
      const core::Value& rv = doc[core::Value("overfit_risk")];
      // The job may send the risk as text or as a number.
      double risk = rv.is_str() ? std::stod(rv.as_str()) : rv.as_double();
      // Capped at 1 and turned into a percentage with 4 decimals: 0.123456 gives 12.3456, and 1.7
      // gives 100.0.
      risk = core::py_round(std::min(risk, 1.0) * 100.0, 4);
      first += "Risk of coincidental column correlation: " +
               (risk < 0.001 ? std::string("<0.001") : core::py_repr(risk)) + "%\n";
      if (risk >= 50) first += "Warning: Please add more rows to ensure results are not anecdotal.";
    }
  }
  std::string joined;
  // Example: ["a","b"] joins to "a,b", and an empty list to "".
  for (std::size_t i = 0; i < ignored.size(); ++i) joined += (i ? "," : "") + ignored[i];
  return {first, joined};
}

// The job receives only base names. The local trainfile and valfile paths matter only as download
// targets.
void Meter::splitTrainVal(const std::optional<std::string>& filename, const std::string& trainfile,
                          const std::string& valfile, bool download, bool riskoverfit,
                          bool cleanfile, bool upload, std::int64_t forcesplit) {
  JobChannel& svc = service_for_job();
  const std::string name = filename.value_or("clean.csv");
  if (upload) state().gauzix->upload(name);
  core::List args{core::Value(state().gauzix->getToken()),
                  core::Value(base_name(name)),
                  core::Value(base_name(trainfile)),
                  core::Value(base_name(valfile)),
                  core::Value(riskoverfit),
                  core::Value(cleanfile),
                  core::Value(forcesplit)};
  core::Value answer = svc.call("splittrainval", args);
  // Downloads only when the answer is the boolean true; a true value of another type downloads
  // nothing.
  if (download && answer.is_bool() && answer.as_bool()) {
    state().gauzix->download(base_name(trainfile), trainfile);
    state().gauzix->download(base_name(valfile), valfile);
  }
}

// Asks the back end whether the file is in the workspace; in remote mode the question goes to the
// server.
bool Meter::exists(const std::string& localfile) {
  service_for_job();
  return state().gauzix->exists(localfile);
}

bool Meter::upload(const std::string& filename) {
  service_for_job();
  return state().gauzix->upload(filename);
}

void Meter::download(const std::string& remotefilename, const std::string& localfilename) {
  service_for_job();
  state().gauzix->download(remotefilename, localfilename);
}

// Removes the workspace data. It leaves State as it is, so reset is still needed to disconnect.
bool Meter::wipe() {
  log::report("wipe");
  State& s = state();
  if (!s.gauzix) return false;
  // A tool may still run (a stopped run does not wait for it). Moving the
  // private folder away first takes its workspace out of every path the
  // tool holds, so it creates nothing anywhere, then the folder goes whole.
  if (!s.private_dir.empty()) {
    const std::string ending = s.private_dir + ".ending";
    std::error_code ec;
    // The rename can fail, for example when the folder is already gone; the code then falls
    // through to the back end's wipe.
    fs::rename(s.private_dir, ending, ec);
    if (!ec) {
      // Errors from remove_all are ignored, and the call still reports true.
      fs::remove_all(ending, ec);
      return true;
    }
  }
  if (s.private_dir.empty()) {
    try {
      // Remote mode: any exception from the back end's wipe reports false.
      return s.gauzix->wipe();
    } catch (const std::exception&) {
      return false;
    }
  }
  // A local run whose rename failed: exceptions from this wipe reach the caller.
  s.gauzix->wipe();
  std::error_code ec;
  fs::remove(s.private_dir, ec);  // only when empty
  return true;
}

rpcserver::JobService* Meter::rpcserver() { return state().rpcserver; }

FileBackend* Meter::gauzix() { return state().gauzix.get(); }

// Null in remote mode, where the back end is a Gauzix and not a LocalMeter.
LocalMeter* Meter::local_backend() { return dynamic_cast<LocalMeter*>(state().gauzix.get()); }

Gauzix* Meter::server_gauzix() { return state().server_gauzix.get(); }

// Drops the back end, service and client. The heartbeat, retry pause and rigor flag are left as
// they were.
void Meter::reset() {
  state().gauzix.reset();
  state().jobs.reset();
  state().server_gauzix.reset();
  state().rpcserver = nullptr;
  state().private_dir.clear();
}

}  // namespace orvellan::quandrivel
