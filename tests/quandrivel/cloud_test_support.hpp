// Shared set-up of the cloud client tests: a private HOME and working
// folder (key files land there), the stand-in's authority trusted, the run
// report's messages and the client's console output at hand.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "log/report.hpp"
#include "quandrivel/cloudconnect.hpp"
#include "tests/reporting/log_capture.hpp"
#include "tests/support/cloud_standin/cloud_standin.hpp"

namespace cloud_test {

namespace fs = std::filesystem;
namespace q = orvellan::quandrivel;
using orvellan::core::Value;

// HOME is fixed for the process before the client reads it once.
inline const fs::path& home() {
  static const fs::path path = [] {
    char t[] = "/tmp/orv-cloud-home-XXXXXX";
    fs::path p = ::mkdtemp(t);
    ::setenv("HOME", p.c_str(), 1);
    return p;
  }();
  return path;
}

inline std::vector<std::string> recorded(const char* mtype) {
  std::vector<std::string> out;
  for (const auto& m : orvellan::log::report_output()["messages"].as_list())
    if (m["mtype"] == Value(mtype)) out.push_back(m["blurb"].as_str());
  return out;
}

// Standard output of one block.
class CoutCapture {
 public:
  CoutCapture() : old_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

// A fresh run report, a private working folder and the stand-in trusted.
class CloudTest : public ::testing::Test {
 protected:
  cloud_standin::Standin standin;
  cloud_standin::Account alice{"alice@example.org", cloud_standin::md5_hex("pass word"), "u17",
                               "tok-alice"};
  fs::path cwd, old_cwd;

  void SetUp() override {
    home();
    orvellan::log::reset_report_output();
    orvellan::reporting::testing::log_stream();
    orvellan::reporting::testing::clear_log();
    ::setenv("SSL_CERT_FILE", standin.ca_file().c_str(), 1);
    ::unsetenv("QMXLOGIN");
    char t[] = "/tmp/orv-cloud-cwd-XXXXXX";
    cwd = ::mkdtemp(t);
    old_cwd = fs::current_path();
    fs::current_path(cwd);
    standin.add_account(alice);
    q::Gauzix::set_timing({});
  }
  void TearDown() override {
    fs::current_path(old_cwd);
    fs::remove_all(cwd);
    fs::remove(home() / q::KEYFN);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("QMXLOGIN");
  }
  q::Gauzix client() const { return q::Gauzix("localhost", standin.port()); }
  // A client holding alice's session, as a sign-in reply leaves it.
  q::Gauzix signed_in() const {
    q::Gauzix g = client();
    g.unpack_login_response(200, Value::dict({{Value("userid"), Value(alice.userid)},
                                              {Value("token"), Value(alice.token)}}));
    return g;
  }
};

}  // namespace cloud_test
