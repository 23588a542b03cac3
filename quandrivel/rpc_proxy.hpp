// How the engine client reaches a job service: by operation name with
// positional values, as the job service itself is called. Two ways: the
// in-process service of local mode, and an XML-RPC proxy to a job server
// over HTTPS (cloud mode).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/value.hpp"
#include "quandrivel/https.hpp"
#include "quandrivel/rpcserver.hpp"

namespace orvellan::quandrivel {

class JobChannel {
 public:
  virtual ~JobChannel() = default;
  // Runs the operation; refusals and faults come back as errors.
  virtual core::Value call(const std::string& name, const core::List& args) = 0;
  // Sleeps at most `limit`, less when the current job's end is seen sooner
  // or a Ctrl-C arrives.
  virtual void wait_for_job_end(std::chrono::milliseconds limit) = 0;
  // The tool's exit status of the last job that ended and what it wrote to
  // its error stream; a remote service tells neither (nothing, "").
  virtual std::optional<int> last_exit_status() const = 0;
  virtual std::string last_error_text() const = 0;
};

// The job service of this process.
class InProcessJobs : public JobChannel {
 public:
  explicit InProcessJobs(rpcserver::JobService& service) : service_(service) {}
  core::Value call(const std::string& name, const core::List& args) override {
    return service_.call(name, args);
  }
  void wait_for_job_end(std::chrono::milliseconds limit) override {
    service_.wait_for_job_end(limit);
  }
  std::optional<int> last_exit_status() const override { return service_.last_exit_status; }
  std::string last_error_text() const override { return service_.last_error_text; }
  rpcserver::JobService& service() { return service_; }

 private:
  rpcserver::JobService& service_;
};

// A job server reached by XML-RPC: each call is one POST of the call to
// `url` (".../RPC2"; "https://host:port" gets "/RPC2") through the
// program's HTTPS client, on one kept connection for all calls: the peer's
// chain and host name checked against the trust store, no redirects, a
// connect limit and no limit on the answer's wait (a short job may run
// long). A fault answer raises xmlrpc::Fault, an HTTP status other than 200
// core::ConnectionError. A call whose answer broke off is not sent again:
// the operation may have started a job.
class XmlRpcProxy : public JobChannel {
 public:
  // Plain http only when allowed (a local test server run with -nossl).
  explicit XmlRpcProxy(std::string url, bool allow_plain_http = false);

  const std::string& url() const { return url_; }
  core::Value call(const std::string& name, const core::List& args) override;
  // The server cannot say when a job ends: sleeps `limit` (a Ctrl-C ends it).
  void wait_for_job_end(std::chrono::milliseconds limit) override;
  std::optional<int> last_exit_status() const override { return std::nullopt; }
  std::string last_error_text() const override { return ""; }

 private:
  std::string url_;
  bool allow_plain_http_;
  https::Session session_;
};

}  // namespace orvellan::quandrivel
