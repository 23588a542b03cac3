#include "quandrivel/meter.hpp"

#include <filesystem>
#include <iostream>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "log/report.hpp"

namespace fs = std::filesystem;

namespace orvellan::quandrivel {
namespace {

struct State {
  rpcserver::JobService* rpcserver = nullptr;
  std::unique_ptr<LocalMeter> gauzix;
  std::string private_dir;  // the mkdtemp parent of the workspace
};

State& state() {
  static State s;
  return s;
}

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

// The service and back end a job needs; an error (and no job) without them.
rpcserver::JobService& service_for_job() {
  if (state().rpcserver == nullptr || !state().gauzix)
    throw core::PyError("AttributeError", "'NoneType' object has no attribute 'getToken'");
  return *state().rpcserver;
}

std::string answer_text(const core::Value& v) { return v.is_str() ? v.as_str() : core::py_str(v); }

}  // namespace

void Meter::dontconnect(const std::string& server, const std::optional<std::int64_t>& port,
                        bool quiet) {
  log::report("dontconnect( " + server + ", " + (port ? std::to_string(*port) : "None") + ", " +
              (quiet ? "True" : "False") + " )");
  State& s = state();
  std::error_code ec;
  std::string tmp = fs::temp_directory_path(ec).string();
  if (ec || tmp.empty()) tmp = "/tmp";
  s.private_dir = make_private_tempdir(tmp);
  s.gauzix = std::make_unique<LocalMeter>(s.private_dir, "");
  s.rpcserver = &rpcserver::service();
  if (!quiet) {
    std::cout << about() << "\n";
    std::cout << "Running locally."
              << "\n";
  }
  s.rpcserver->init(s.private_dir);
  std::cout << std::endl;
}

void Meter::server_ping(const std::string& server, const std::optional<std::int64_t>& port) {
  // Local runs send no usage record until the cloud client exists; this is
  // where it will be sent from, on its own, never holding up the run.
  (void)server;
  (void)port;
}

bool Meter::connected() { return state().rpcserver != nullptr && state().gauzix != nullptr; }

std::string Meter::about() { return answer_text(service_for_job().call("about", {})); }

double Meter::version() {
  core::Value v = service_for_job().call("version", {});
  return v.as_double();
}

std::string Meter::datameter(const std::optional<std::string>& filename, bool upload, bool json) {
  std::string name = "clean.csv";
  if (filename) {
    name = *filename;
    if (upload) {
      service_for_job();
      state().gauzix->upload(name);
    }
  }
  rpcserver::JobService& svc = service_for_job();
  core::List args{core::Value(state().gauzix->getToken()), core::Value(base_name(name)),
                  core::Value(json)};
  return answer_text(svc.call("capacity", args));
}

void Meter::splitTrainVal(const std::optional<std::string>& filename, const std::string& trainfile,
                          const std::string& valfile, bool download, bool riskoverfit,
                          bool cleanfile, bool upload, std::int64_t forcesplit) {
  rpcserver::JobService& svc = service_for_job();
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
  if (download && answer.is_bool() && answer.as_bool()) {
    state().gauzix->download(base_name(trainfile), trainfile);
    state().gauzix->download(base_name(valfile), valfile);
  }
}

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

bool Meter::wipe() {
  State& s = state();
  if (!s.gauzix) return false;
  s.gauzix->wipe();
  std::error_code ec;
  if (!s.private_dir.empty()) fs::remove(s.private_dir, ec);  // only when empty
  return true;
}

rpcserver::JobService* Meter::rpcserver() { return state().rpcserver; }

LocalMeter* Meter::gauzix() { return state().gauzix.get(); }

void Meter::reset() {
  state().gauzix.reset();
  state().rpcserver = nullptr;
  state().private_dir.clear();
}

}  // namespace orvellan::quandrivel
