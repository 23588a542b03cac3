// The engine client: the one place through which the driver reaches the
// tools. Each job call moves its files into the job directory through the
// current file-transfer back end, calls the job-service operation of the
// same role with the session token and each file's base name, and hands the
// answer back. The connect functions choose the back end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "quandrivel/cloud_settings.hpp"
#include "quandrivel/cloudconnect.hpp"
#include "quandrivel/local.hpp"
#include "quandrivel/rpc_proxy.hpp"
#include "quandrivel/rpcserver.hpp"

namespace orvellan::quandrivel {

// Default cloud host (a build setting, the default of -server too).
inline constexpr const char* SERVER = ORV_DEFAULT_SERVER;
inline constexpr int HEARTBEATFREQ = 5;

// A job whose tool failed, with the tool's own reason in its message.
class JobFailed : public core::PyError {
 public:
  explicit JobFailed(const std::string& message) : core::PyError("RuntimeError", message) {}
};

class Meter {
 public:
  // ---- connect functions ----
  // Local mode: a private workspace under the system temporary directory
  // (mkdtemp, 0700), the in-process job service over it.
  static void dontconnect(const std::string& server = SERVER,
                          const std::optional<std::int64_t>& port = std::nullopt,
                          bool quiet = false);
  // Sign-in only (the account commands): a signed-in cloud client as the
  // back end, neither the override nor the demo account used. Three refused
  // sign-ins or eleven failed attempts raise ConnectionError;
  // AuthenticationError passes; Ctrl-C prints "CTRL-C" and ends with -3.
  static void lightconnect(const std::string& server = SERVER,
                           const std::optional<std::int64_t>& port = std::nullopt,
                           const std::optional<std::string>& user_email = std::nullopt,
                           const std::optional<std::string>& user_pswd = std::nullopt);
  // Cloud mode: signs in (the override, a stored key, the demo account,
  // then prompts), starts the user's remote job service and sends every
  // later job over XML-RPC to https://<actual server>:<RPC port>/RPC2. Three
  // refused sign-ins or eleven failed attempts raise ConnectionError; the
  // first call to the job service is tried 31 times, each on a fresh
  // connection, before its error passes. Ctrl-C prints "CTRL-C" and ends
  // with -3.
  static void connect(const std::string& server = SERVER,
                      const std::optional<std::int64_t>& port = std::nullopt, bool quiet = false);
  // Ends the user's remote job service (a cloud client for server and port
  // is made when there is no back end); false on any failure, and always
  // with the local back end.
  static bool terminate(const std::string& server = SERVER,
                        const std::optional<std::int64_t>& port = std::nullopt);
  // The interactive password change of the back end (a cloud client for
  // server and port is made when there is none); errors pass, the local
  // back end's refusal too.
  static bool chpasswd(const std::string& server = SERVER,
                       const std::optional<std::int64_t>& port = std::nullopt);
  // Removes both key files of the stored sign-in; needs no back end.
  static void logout();
  // What the connect loops do between two attempts (0.1 s): empty, an
  // interruptible sleep; tests count or skip the waits.
  using RetryPause = std::function<void(std::chrono::milliseconds)>;
  static void set_retry_pause(RetryPause pause);
  // The usage ping through the sign-in client (signed in or not); never
  // fails a run.
  static void server_ping(const std::string& server, const std::optional<std::int64_t>& port);
  // Whether a back end is set up.
  static bool connected();
  // Every later job goes to `jobs` (cloud mode: an XmlRpcProxy); the
  // file-transfer back end stays.
  static void use_job_service(std::unique_ptr<JobChannel> jobs);

  static std::string about();
  static double version();

  // ---- short jobs ----
  static std::string datameter(const std::optional<std::string>& filename = std::nullopt,
                               bool upload = false, bool json = false);
  // Ranks the columns of filename (uploaded; its first row must have as many
  // fields as csvheader). Returns the ranking text (returnjson false) or the
  // ranker's JSON text, and the comma-joined names the ranking drops.
  static std::pair<std::string, std::string> attributerank(
      const std::vector<std::string>& csvheader, const std::string& filename,
      bool returnjson = false, bool just_rank = false, std::int64_t topn = 0,
      std::int64_t optimize_class = -1, const std::vector<std::int64_t>& col_idxs_to_keep = {});
  static std::string modelmeter(const std::optional<std::string>& modelname = std::nullopt,
                                bool json = false);
  static std::string systemmeter(const std::string& pythonpredictor = "a.py",
                                 const std::optional<std::string>& modelname = std::nullopt,
                                 const std::optional<std::string>& cleandata = std::nullopt,
                                 bool json = false, std::int64_t optimize_class = -1,
                                 bool upload = false);
  static std::string biasmeter(const std::string& pythonpredictor = "a.py",
                               const std::optional<std::string>& modelname = std::nullopt,
                               const std::optional<std::string>& cleandata = std::nullopt,
                               bool json = false);
  static std::string estimateBuildTime(const std::optional<std::string>& trainfile = std::nullopt,
                                       const std::optional<std::string>& valfile = std::nullopt,
                                       std::int64_t rigor = 1, bool json = false);
  static std::string estimateRigorTime(const std::optional<std::string>& trainfile = std::nullopt,
                                       const std::optional<std::string>& valfile = std::nullopt,
                                       std::int64_t rigor = 10, bool json = false);
  static std::string estimatePrimingTime(const std::optional<std::string>& modelfile = std::nullopt,
                                         const std::optional<std::string>& trainfile = std::nullopt,
                                         const std::optional<std::string>& valfile = std::nullopt,
                                         bool json = false);
  static void splitTrainVal(const std::optional<std::string>& filename = std::nullopt,
                            const std::string& trainfile = "train.csv",
                            const std::string& valfile = "val.csv", bool download = false,
                            bool riskoverfit = false, bool cleanfile = false, bool upload = false,
                            std::int64_t forcesplit = -1);

  // ---- build calls ----
  // The five long jobs start their tool and wait for it, asking the job
  // service's busy flag as soon as it reports the job's end and at the
  // latest every heartbeat; each returns the start answer.
  static core::Value buildModel(const std::optional<std::string>& modelfile = std::nullopt,
                                const std::optional<std::string>& trainfile = std::nullopt,
                                const std::optional<std::string>& valfile = std::nullopt,
                                const std::optional<std::string>& targetfile = std::nullopt,
                                std::int64_t rigor = 1, bool balance = false);
  static core::Value buildMEModel(const std::optional<std::string>& modelfile = std::nullopt,
                                  const std::optional<std::string>& trainfile = std::nullopt,
                                  const std::optional<std::string>& valfile = std::nullopt,
                                  const std::optional<std::string>& targetfile = std::nullopt,
                                  double target = 1.0);
  static core::Value buildXGBModel(const std::optional<std::string>& modelfile = std::nullopt,
                                   const std::optional<std::string>& trainfile = std::nullopt,
                                   const std::optional<std::string>& valfile = std::nullopt);
  // A Ctrl-C during the wait ends the wait, not the call (the job runs on);
  // rigor_wait_interrupted() then answers true until the next rigorRun.
  static core::Value rigorRun(const std::optional<std::string>& modelfile = std::nullopt,
                              const std::optional<std::string>& cleanfile = std::nullopt,
                              const std::optional<std::string>& targetfile = std::nullopt,
                              std::int64_t rigor = 10, std::int64_t optimize_class = -1,
                              bool balance = false, bool upload = false,
                              std::int64_t forcesplit = -1);
  static bool rigor_wait_interrupted();
  static core::Value primeModel(const std::optional<std::string>& modelfile = std::nullopt,
                                const std::optional<std::string>& trainfile = std::nullopt,
                                const std::optional<std::string>& valfile = std::nullopt,
                                const std::optional<std::string>& targetfile = std::nullopt,
                                double target = 1.0, std::int64_t favor_class = -1,
                                bool balance = false);
  static void printModel(const std::optional<std::string>& modelfile = std::nullopt);
  static void getONNXModel(const std::string& onnxfile,
                           const std::optional<std::string>& modelfile = std::nullopt,
                           bool visualize = false);
  static void toPythonPredictor(const std::optional<std::string>& qdvfile = std::nullopt,
                                bool turbo = false);
  // The model-info record of the job directory's "model.qdv", as text.
  static std::string get_model_info();

  // The tool exit status of the last job that ended, and what it wrote to
  // its error stream: a long job's answer only says that it started. A
  // remote job service tells neither (nothing, "").
  static std::optional<int> last_exit_status();
  static std::string last_error_text();
  // How the last job that ended went: its tool's status and the reason a
  // failing tool gave (failure_reason of its error stream). Callers read it
  // after every job.
  struct JobEnd {
    std::optional<int> status;
    std::string reason;
    bool failed() const { return status && *status != 0; }
    // "<what> failed: <reason>", or "<what> failed (exit status N)" when
    // the tool gave no reason.
    std::string failure_text(const std::string& what) const;
  };
  static JobEnd last_job();
  // Throws JobFailed when the job that just ended failed; every caller of
  // a job checks this before it reads the job's answer or files.
  static void require_success(const std::string& what);
  // Longest time between two questions of the busy flag (HEARTBEATFREQ seconds).
  static void set_heartbeat(std::chrono::milliseconds interval);

  // ---- back-end forwarding ----
  static bool exists(const std::string& localfile);
  static bool upload(const std::string& filename);
  static void download(const std::string& remotefilename, const std::string& localfilename = "");
  // Local mode: removes the workspace, its job log and the private folder
  // around them, also while a tool still runs. Cloud mode: asks the file
  // service to remove the user's job files. False when no back end is set
  // up or anything failed; never raises.
  static bool wipe();

  // The in-process job service (none in cloud mode) and the back end in
  // use (tests look at them).
  static rpcserver::JobService* rpcserver();
  static FileBackend* gauzix();
  // The back end as the local one (null in other modes), and the sign-in client.
  static LocalMeter* local_backend();
  static Gauzix* server_gauzix();
  // Forgets the back end without wiping (tests).
  static void reset();
};

}  // namespace orvellan::quandrivel
