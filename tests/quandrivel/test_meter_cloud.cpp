// The engine client's cloud set-up against the loopback stand-in and a job
// server with recording fake tools: sign-in, the job service's start, the
// XML-RPC channel, the retry limits of both loops (their pauses counted,
// not waited), and the account calls with and without a back end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "core/errors.hpp"
#include "core/signals.hpp"
#include "quandrivel/meter.hpp"
#include "quandrivel/rpc_proxy.hpp"
#include "tests/quandrivel/cloud_test_support.hpp"
#include "tests/tools/rpc_server_support.hpp"

using cloud_standin::Reply;
using namespace cloud_test;
using orvellan::testing::ServerFolder;
using orvellan::testing::ServerProcess;
using q::Meter;

namespace {

const std::string kJobServer = std::string(ORV_BIN_DIR) + "/rpcserver_fake_tools";

// A loopback port nobody listens on (bound once, then released).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class CloudMeter : public CloudTest {
 protected:
  // Its users file knows testing::kUser with testing::kToken.
  ServerFolder jobs{"localhost", "job server test authority"};
  cloud_standin::Account bob{"bob@example.org", cloud_standin::md5_hex("bob's pass"),
                             orvellan::testing::kUser, orvellan::testing::kToken};
  int pauses = 0;
  std::function<void()> on_pause;
  std::unique_ptr<ServerProcess> server;

  void SetUp() override {
    CloudTest::SetUp();
    standin.add_account(bob);
    // Both authorities: the stand-in's and the job server's.
    const std::string bundle = (cwd / "trust.pem").string();
    std::ofstream(bundle) << orvellan::testing::slurp(standin.ca_file())
                          << orvellan::testing::slurp(jobs.ca);
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    store_key(bob);
    Meter::set_retry_pause([this](std::chrono::milliseconds pause) {
      EXPECT_EQ(pause, std::chrono::milliseconds(100));
      ++pauses;
      if (on_pause) on_pause();
    });
  }
  void TearDown() override {
    Meter::set_retry_pause({});
    Meter::reset();
    server.reset();
    orvellan::core::clear_interrupt();
    CloudTest::TearDown();
  }
  void store_key(const cloud_standin::Account& account) const {
    const fs::path key = cwd / q::KEYFN;
    std::ofstream(key, std::ios::binary) << standin.key_for(account);
    ::chmod(key.c_str(), 0600);
  }
  // The job server on `port` (0: any); returns the port it listens on.
  int start_job_server(int port = 0) {
    server = std::make_unique<ServerProcess>(
        jobs,
        std::vector<std::string>{kJobServer, "-local", "-port", std::to_string(port), "-pemdir",
                                 jobs.pem, "-usersdir", jobs.users, "-logdir", jobs.logs});
    return server->wait_running();
  }
  std::size_t sign_ins() const { return standin.requests_to("/v0/login").size(); }
};

}  // namespace

TEST_F(CloudMeter, ConnectSignsInStartsTheServiceAndSendsJobsOverXmlRpc) {
  const int rpcport = start_job_server();
  ASSERT_GT(rpcport, 0) << server->err();
  standin.set_rpcport_reply(std::to_string(rpcport));
  const std::string about =
      q::XmlRpcProxy("https://localhost:" + std::to_string(rpcport)).call("about", {}).as_str();

  std::string shown;
  {
    CoutCapture out;
    Meter::connect("localhost", standin.port(), false);
    shown = out.text();
  }
  // The server differs from the default host: the address names it with the
  // -port value, not the job service's port.
  EXPECT_EQ(shown,
            about + "\nConnected to: https://localhost:" + std::to_string(standin.port()) + "\n\n");
  EXPECT_EQ(pauses, 0);
  ASSERT_EQ(sign_ins(), 1U);
  EXPECT_EQ(standin.requests_to("/v0/login")[0].header("activity"), "token_login");
  const auto starts = standin.requests_to("/startrpc");
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0].header("token"), bob.token);

  EXPECT_EQ(Meter::rpcserver(), nullptr);
  EXPECT_EQ(Meter::gauzix(), Meter::server_gauzix());
  EXPECT_TRUE(Meter::server_gauzix()->loggedin());
  EXPECT_EQ(Meter::version(), 0.991);
  EXPECT_EQ(Meter::datameter(std::nullopt, false, true),
            "[-inputfile]\n[" + jobs.userdir() + "/clean.csv]\n[-json]\n");

  // Quiet: the about call is made, nothing is printed.
  {
    CoutCapture out;
    Meter::connect("localhost", standin.port(), true);
    EXPECT_EQ(out.text(), "");
  }
  EXPECT_EQ(standin.requests_to("/startrpc").size(), 2U);
  EXPECT_EQ(Meter::version(), 0.991);
  const std::string log = orvellan::reporting::testing::log_stream()->str();
  for (const std::string& secret : {bob.token, standin.key_for(bob)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(CloudMeter, SignInLoopLimits) {
  cloud_standin::Account revoked = bob;
  revoked.token = "revoked";
  const Reply busy(529);  // the token check's "too many users": a failed sign-in, false
  struct Case {
    const char* what;
    bool full_connect;
    std::vector<Reply> login_replies;
    bool revoked_key;
    std::string error;  // "" when the sign-in succeeds
    std::size_t requests;
    int pauses;
  };
  const std::vector<Case> cases = {
      {"three refusals end the loop",
       false,
       {busy, busy, busy, busy},
       false,
       "Login failed too many times. Contact Orvellan's support for help.",
       3,
       0},
      {"two refusals, then a sign-in", false, {busy, busy}, false, "", 3, 0},
      {"lightconnect hands a refused key on at once",
       false,
       {},
       true,
       "Authentication error with token",
       1,
       0},
      {"connect retries a refused key ten times",
       true,
       {},
       true,
       "Failed to connect to server. Contact Orvellan's support for help.",
       11,
       10},
      {"connect: three refusals",
       true,
       {busy, busy, busy, busy},
       false,
       "Login failed too many times. Contact Orvellan's support for help.",
       3,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    standin.clear_requests();
    standin.script("login", c.login_replies);
    store_key(c.revoked_key ? revoked : bob);
    pauses = 0;
    std::string error;
    try {
      if (c.full_connect)
        Meter::connect("localhost", standin.port(), true);
      else
        Meter::lightconnect("localhost", standin.port());
    } catch (const orvellan::core::PyError& e) {
      error = e.what();
      EXPECT_EQ(e.kind(),
                c.revoked_key && !c.full_connect ? "AuthenticationError" : "ConnectionError");
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(sign_ins(), c.requests);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(Meter::server_gauzix()->loggedin(), c.error.empty());
    // Sign-in only: no job service was started.
    EXPECT_TRUE(standin.requests_to("/startrpc").empty());
    standin.script("login", {});
  }
}

TEST_F(CloudMeter, TheFirstJobServiceCallIsTriedThirtyOneTimes) {
  const int port = free_port();
  standin.set_rpcport_reply(std::to_string(port));
  EXPECT_THROW(Meter::connect("localhost", standin.port(), true), std::exception);
  EXPECT_EQ(pauses, 31);
  EXPECT_EQ(standin.requests_to("/startrpc").size(), 1U);

  // A service that answers only the 31st attempt is reached.
  Meter::reset();
  pauses = 0;
  on_pause = [&] {
    if (pauses == 30) {
      ASSERT_EQ(start_job_server(port), port) << server->err();
    }
  };
  Meter::connect("localhost", standin.port(), true);
  EXPECT_EQ(pauses, 30);
  EXPECT_EQ(Meter::version(), 0.991);
}

TEST_F(CloudMeter, ConnectEndsAtOnceWithoutAJobService) {
  standin.script("startrpc", {Reply(404)});
  try {
    Meter::connect("localhost", standin.port(), true);
    ADD_FAILURE() << "connected without a job service";
  } catch (const orvellan::core::ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "The remote job service could not be started.");
  }
  EXPECT_EQ(pauses, 0);
}

TEST_F(CloudMeter, CtrlCBetweenJobServiceAttemptsEndsWithMinus3) {
  orvellan::core::install_signal_handlers();
  standin.set_rpcport_reply(std::to_string(free_port()));
  on_pause = [] { orvellan::core::raise_interrupt_flag(); };
  CoutCapture out;
  try {
    Meter::connect("localhost", standin.port(), true);
    ADD_FAILURE() << "no exit";
  } catch (const orvellan::core::ExitRequest& e) {
    EXPECT_EQ(e.code, -3);
  }
  EXPECT_EQ(out.text(), "CTRL-C\n");
  EXPECT_EQ(pauses, 1);
}

TEST_F(CloudMeter, AccountCallsWithoutAndWithABackEnd) {
  Meter::reset();
  EXPECT_FALSE(Meter::wipe());
  // No back end: a cloud client for the server and port is made and kept.
  EXPECT_FALSE(Meter::chpasswd("localhost", standin.port()));  // not signed in: nothing asked
  q::FileBackend* made = Meter::gauzix();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->getActualServer(), "localhost");
  EXPECT_FALSE(Meter::terminate("elsewhere.invalid", 1));  // unsigned: the service refuses
  EXPECT_EQ(Meter::gauzix(), made);
  EXPECT_EQ(standin.requests_to("/terminate").size(), 1U);
  EXPECT_EQ(recorded("WARNING"), std::vector<std::string>{"Terminate command failed."});

  // Signed in: terminate and wipe reach the service.
  Meter::lightconnect("localhost", standin.port());
  EXPECT_TRUE(Meter::terminate());
  EXPECT_TRUE(Meter::wipe());
  standin.script("wipe", {Reply(404)});
  EXPECT_FALSE(Meter::wipe());

  // The local back end refuses both account calls.
  Meter::dontconnect(q::SERVER, std::nullopt, true);
  EXPECT_FALSE(Meter::terminate());
  try {
    Meter::chpasswd();
    ADD_FAILURE() << "the local back end changed a password";
  } catch (const orvellan::core::ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Gauzix change_password: not available for local version.");
  }
  const std::string workspace = Meter::local_backend()->workingdir();
  EXPECT_TRUE(Meter::wipe());
  EXPECT_FALSE(fs::exists(workspace));
}
