// The engine client's XML-RPC proxy against the job server with recording
// fake tools: calls, faults, the engine client's jobs through it (a long
// job followed with isBusy), and the peer checks: a certificate for another
// host name, one from an unknown authority, plain http.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/value.hpp"
#include "quandrivel/https.hpp"
#include "quandrivel/meter.hpp"
#include "quandrivel/rpc_proxy.hpp"
#include "quandrivel/xmlrpc_codec.hpp"
#include "rpc_server_support.hpp"

namespace orvellan::testing {
namespace {

using core::List;
using core::Value;
using quandrivel::Meter;
using quandrivel::XmlRpcProxy;

const std::string kFakeServer = std::string(ORV_BIN_DIR) + "/rpcserver_fake_tools";

std::vector<std::string> words(const ServerFolder& f, std::vector<std::string> extra = {}) {
  std::vector<std::string> w = {kFakeServer, "-local",    "-port", "0",       "-pemdir",
                                f.pem,       "-usersdir", f.users, "-logdir", f.logs};
  w.insert(w.end(), extra.begin(), extra.end());
  return w;
}

std::string address(int port, const char* scheme = "https") {
  return std::string(scheme) + "://localhost:" + std::to_string(port);
}

// SSL_CERT_FILE for the program's HTTPS client while a test runs.
class TrustStore {
 public:
  explicit TrustStore(const std::string& ca) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }
  ~TrustStore() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST(XmlRpcProxy, CallsAndFaultsCrossAsTheyDoInProcess) {
  ServerFolder folder;
  TrustStore trust(folder.ca);
  const std::string record = folder.root + "/record.txt";
  ServerProcess server(folder, words(folder), {{"ORV_FAKE_RECORD", record}});
  const int port = server.wait_running();
  ASSERT_GT(port, 0) << server.err();
  XmlRpcProxy proxy(address(port));
  EXPECT_EQ(proxy.url(), address(port) + "/RPC2");
  EXPECT_EQ(proxy.call("version", {}), Value(0.991));
  EXPECT_EQ(proxy.call("isBusy", {}), Value(false));
  const std::string U = folder.userdir() + "/";
  EXPECT_EQ(
      proxy.call("attributeRank", {Value(kToken), Value("clean.csv"), Value(true), Value(false),
                                   Value(2), Value(-1), Value(List{Value(4), Value(1)})}),
      Value("[" + U + "clean.csv]\n[" + U + "clean.csv]\n[-json]\n[-k]\n[2]\n[-keep]\n[4,1]\n"));
  try {
    proxy.call("capacity", {Value("someone-else"), Value("clean.csv")});
    FAIL() << "a refused token is a fault";
  } catch (const quandrivel::xmlrpc::Fault& f) {
    EXPECT_EQ(f.code(), 1);
    EXPECT_EQ(f.text(), "UnAuthorizedUserException:");
  }
  // Values that cannot cross are refused before anything is sent.
  EXPECT_THROW(proxy.call("capacity", {Value(kToken), Value()}), core::TypeError);
  EXPECT_EQ(slurp(record),
            "attribute_select|" + U + "clean.csv|" + U + "clean.csv|-json|-k|2|" + "-keep|4,1\n");
  EXPECT_EQ(server.terminate(), 0);
}

TEST(XmlRpcProxy, TheEngineClientsJobsGoThroughIt) {
  ServerFolder folder;
  TrustStore trust(folder.ca);
  // The local workspace's token is the empty text: a user for it.
  std::ofstream(folder.pem + "/users.csv", std::ios::app)
      << "meter," << quandrivel::FileUserDatabase::token_digest_hex("") << "\n";
  fs::create_directories(folder.users + "/meter");
  const std::string record = folder.root + "/record.txt", hold = folder.root + "/release";
  ServerProcess server(folder, words(folder),
                       {{"ORV_FAKE_RECORD", record}, {"ORV_FAKE_HOLD", hold}});
  const int port = server.wait_running();
  ASSERT_GT(port, 0) << server.err();

  Meter::dontconnect(quandrivel::SERVER, std::nullopt, true);
  Meter::use_job_service(std::make_unique<XmlRpcProxy>(address(port)));
  Meter::set_heartbeat(std::chrono::milliseconds(20));
  EXPECT_EQ(Meter::rpcserver(), nullptr);
  EXPECT_EQ(Meter::version(), 0.991);
  const std::string U = folder.users + "/meter/";
  EXPECT_EQ(Meter::datameter(std::nullopt, false, true),
            "[-inputfile]\n[" + U + "clean.csv]\n[-json]\n");

  // A long job: the call returns once isBusy has seen the tool's end. The
  // tool is released only after it has started.
  std::thread releaser([&] {
    for (int i = 0; i < 3000 && slurp(record).find("measured_xgboost") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    put(hold, "");
  });
  EXPECT_EQ(Meter::buildXGBModel(), Value(true));
  releaser.join();
  // A remote service reports no tool status: nothing to fail on.
  EXPECT_FALSE(Meter::last_job().status.has_value());
  EXPECT_NO_THROW(Meter::require_success("The build"));
  EXPECT_TRUE(Meter::wipe());
  // The server serves one connection at a time: the engine client's kept
  // one goes first.
  Meter::reset();
  XmlRpcProxy probe(address(port));
  EXPECT_EQ(probe.call("isBusy", {}), Value(false));
  EXPECT_EQ(server.terminate(), 0);
}

TEST(XmlRpcProxy, PeersThatFailTheChecksAreRefused) {
  struct Case {
    std::string what, cert_host;
    bool other_authority, plain;
  };
  const std::vector<Case> cases = {
      {"certificate for another host name", "elsewhere.invalid", false, false},
      {"certificate from an unknown authority", "localhost", true, false},
      {"plain http", "localhost", false, true},
  };
  for (const auto& c : cases) {
    ServerFolder folder(c.cert_host);
    TestCA stranger("some other authority");
    const std::string trusted = folder.root + "/trusted.pem";
    if (c.other_authority) {
      stranger.write_authority(trusted);
    } else {
      fs::copy_file(folder.ca, trusted);
    }
    TrustStore trust(trusted);
    ServerProcess server(folder, words(folder, c.plain ? std::vector<std::string>{"-nossl"}
                                                       : std::vector<std::string>{}));
    const int port = server.wait_running();
    ASSERT_GT(port, 0) << server.err();
    XmlRpcProxy proxy(address(port, c.plain ? "http" : "https"));
    EXPECT_THROW(proxy.call("version", {}), quandrivel::https::RequestFailed) << c.what;
    if (c.plain) {
      EXPECT_EQ(XmlRpcProxy(address(port, "http"), true).call("version", {}), Value(0.991));
    }
    EXPECT_EQ(server.terminate(), 0) << c.what;
  }
}

}  // namespace
}  // namespace orvellan::testing
