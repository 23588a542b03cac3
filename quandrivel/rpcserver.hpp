// The job service: the operations through which the engine client asks for
// every measuring and building step. Each operation checks the caller's
// token with the user database, checks the file names and values it will
// write into a command line, builds the tool command line over the user's
// directory, waits until no other job runs and starts the tool through the
// tool runner. Short jobs wait for the tool and return what it printed; long
// jobs return true at once and are followed with isBusy.
//
// Operations are called by name with positional values (`call`), the form in
// which both the in-process engine client and an XML-RPC server hand them
// their arguments; a truth value never passes for a number, and every value
// that reaches a command line unquoted must have its operation's form.
//
// One service object serves one caller thread: it keeps the one current job
// without a lock.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "quandrivel/backendversion.hpp"
#include "quandrivel/userdb.hpp"
#include "quandrivel/virtualos.hpp"

namespace orvellan::quandrivel::rpcserver {

// The token was refused by the user database.
class UnAuthorizedUserException : public core::PyError {
 public:
  UnAuthorizedUserException() : core::PyError("UnAuthorizedUserException", "") {}
};

// A file-name parameter is not a plain base name; carries the name.
class InvalidFileNameException : public core::PyError {
 public:
  explicit InvalidFileNameException(const std::string& name)
      : core::PyError("InvalidFileNameException", name) {}
};

// A value that goes unquoted into a command line has the wrong form; carries
// the value's text.
class InvalidArgumentException : public core::PyError {
 public:
  explicit InvalidArgumentException(const std::string& value)
      : core::PyError("InvalidArgumentException", value) {}
};

// The text under which a peer receives an error: "Kind:message" (for
// example "UnAuthorizedUserException:"), so that refusals stay apart.
std::string fault_text(const std::exception& error);

enum class JobKind {
  Short,  // waits for the tool and returns its standard output
  Long,   // returns true once the tool has started
  Wait,   // waits for the tool, drops its output and returns true
};

struct Operation;

class JobService {
 public:
  JobService();

  // ---- Module state ----
  // The current job: set when an operation starts its tool, cleared by the
  // short operation itself or by the first isBusy after a long job's end.
  std::optional<virtualos::Process> PROCESS;
  // Directory of the per-user job logs (LOGDIR/<userid>.log).
  std::optional<std::string> LOGDIR;
  std::shared_ptr<UserDatabase> database;
  // Set by terminate and kill; the stand-alone server's loop reads it.
  bool SERVERTERMINATE = false;
  // The back end's version and banner, as backendversion states them.
  double VERSION = backendversion::VERSION;
  std::string ABOUTSTR = backendversion::ABOUT();

  // The tool's own exit status of the last job whose end the service saw
  // (a short job's end, or the isBusy that cleared a long job); nothing when
  // that job was stopped before its tool ended.
  std::optional<int> last_exit_status;
  // What that job's tool wrote to its error stream.
  std::string last_error_text;

  // ---- Surroundings (replaceable in tests) ----
  // Where the service's own lines go ("Shutting down RPC server", the GPU
  // warning). Jobs never capture it.
  std::ostream* console;
  // One step of the wait for a busy job: 0.1 s; a Ctrl-C on the main thread
  // ends the wait with core::KeyboardInterrupt.
  std::function<void()> pause;
  // Asked by init whether a CUDA device is present; when empty, init asks
  // the process-wide probe (set_cuda_probe).
  std::function<bool()> cuda_available;

  // ---- Service functions ----
  std::string about() const { return ABOUTSTR; }
  double version() const { return VERSION; }
  // True while the current job's tool runs; clears PROCESS once it has ended.
  bool isBusy();
  // Sleeps at most `limit`, less when the current job ends first (at once
  // when there is none) or a Ctrl-C arrives: a waiting client asks isBusy
  // again as soon as the answer can have changed.
  void wait_for_job_end(std::chrono::milliseconds limit);
  // Prints "Shutting down RPC server" and sets SERVERTERMINATE; with a job
  // current, terminates it and ends the run (throws core::ExitRequest{0}).
  void terminate();
  // As terminate, printing "Killing RPC server" and killing the job.
  void kill();
  // Prints "RPCServer got signal: N"; signal 15 goes on to terminate.
  void signalhandler(int signum);
  // Local-mode set-up over the system temporary directory: job logs beside
  // the local workspace, the local user database, and the GPU warning when
  // no CUDA device is present. May be called again.
  void init(const std::string& tempdir);

  // Runs the operation `name` with positional arguments; trailing parameters
  // that have defaults may be left out. Unknown names and wrong numbers of
  // arguments raise errors of the kinds AttributeError and TypeError.
  core::Value call(const std::string& name, const core::List& args);

  // The operations a server may offer, in the order it registers them
  // (terminate, kill, init and signalhandler are never among them).
  static const std::vector<std::string>& served_operations();
  // Whether the operation starts a long job (the engine client then polls).
  static std::optional<JobKind> job_kind(const std::string& name);

 private:
  core::Value run_job(const Operation& op, const core::List& args);
};

// The process-wide service of local mode.
JobService& service();

// Installs the process-wide CUDA probe that init uses (the program installs
// driver::hasGPU at start-up). Without any probe, init reports no CUDA device.
void set_cuda_probe(std::function<bool()> probe);

}  // namespace orvellan::quandrivel::rpcserver
