// orvellan-cloud end to end: the loopback stand-in of the cloud service for
// sign-in and files, and either a real job server (orvellan-rpcserver) whose
// users directory is the stand-in's file store, or the stand-in's own small
// job service that answers only "about" and "version".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/driver/e2e_support.hpp"
#include "tests/support/cloud_standin/cloud_standin.hpp"
#include "tools/rpc_server_support.hpp"

namespace fs = std::filesystem;
using driver_test::CommandRun;
using driver_test::TempDir;
using orvellan::core::Value;

namespace {

// A table whose class follows its numbers, with a text column.
void write_table(const fs::path& path, int rows, bool with_class = true) {
  std::ofstream t(path);
  t << "a,b,w" << (with_class ? ",label" : "") << "\n";
  for (int i = 0; i < rows; ++i) {
    const int a = (i * 37) % 101, b = (i * 53) % 89;
    t << a << "," << b << ",w" << i % 7;
    if (with_class) t << "," << ((a + 2 * b + i % 5) % 3 == 0 ? "yes" : "no");
    t << "\n";
  }
}

std::vector<std::string> names_of(const std::vector<cloud_standin::Recorded>& requests) {
  std::vector<std::string> names;
  for (const auto& r : requests) names.push_back(r.path.substr(r.path.rfind('/') + 1));
  return names;
}

std::size_t first_index(const std::vector<std::string>& names, const std::string& name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return names.size();
}

// The stand-in with one account whose stored key a run finds in its folder.
class CloudService : public ::testing::Test {
 protected:
  cloud_standin::Standin standin;
  cloud_standin::Account alice{"alice@example.org", cloud_standin::md5_hex("pw"),
                               orvellan::testing::kUser, orvellan::testing::kToken};
  TempDir home;
  std::string trust;  // the authorities a run trusts

  void SetUp() override {
    standin.add_account(alice);
    trust = standin.ca_file();
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path.string()}, {"SSL_CERT_FILE", trust}, {"QMXLOGIN", "\x01unset"}};
  }
  void sign_in(const fs::path& cwd) const {
    const fs::path key = cwd / ".quandrivel.key";
    std::ofstream(key) << standin.key_for(alice);
    ::chmod(key.c_str(), 0600);
  }
  std::vector<std::string> at_standin(std::vector<std::string> words) const {
    words.insert(words.end(), {"-server", "localhost", "-port", std::to_string(standin.port())});
    return words;
  }
  // Starts orvellan-cloud on `words` in cwd, sends SIGINT once `marker` is
  // on its standard output, and returns the exit status and the output.
  std::pair<int, std::string> interrupt_at(const fs::path& cwd, const fs::path& tmp,
                                           const std::vector<std::string>& words,
                                           const std::string& marker) const {
    auto vars = env();
    vars.erase("QMXLOGIN");
    return driver_test::interrupt_at(cwd, tmp, words, marker, "orvellan-cloud", vars);
  }
  // The run is orvellan-cloud's, signed in with the stored key.
  void as_cloud(CommandRun& r) const {
    r.exe = "orvellan-cloud";
    sign_in(r.cwd.path);
  }
};

// A real job server beside the stand-in, on the stand-in's file store.
class CloudJobs : public CloudService {
 protected:
  orvellan::testing::ServerFolder folder;
  std::unique_ptr<orvellan::testing::ServerProcess> server;
  std::string program = "orvellan-rpcserver";

  void SetUp() override {
    CloudService::SetUp();
    // An authority of another name than the stand-in's, so that the trust
    // file names each issuer once.
    orvellan::testing::TestCA authority("orvellan job server test authority");
    authority.write_authority(folder.ca);
    authority.issue_server(folder.pem, "localhost");
    standin.set_store_root(folder.users);
    server = std::make_unique<orvellan::testing::ServerProcess>(
        folder,
        std::vector<std::string>{driver_test::bin(program), "-local", "-port", "0", "-pemdir",
                                 folder.pem, "-usersdir", folder.users, "-logdir", folder.logs});
    const int port = server->wait_running();
    ASSERT_GT(port, 0) << server->out() << server->err();
    standin.set_rpcport_reply(std::to_string(port));
    trust = folder.root + "/trust.pem";
    std::ofstream(trust) << driver_test::slurp(standin.ca_file()) << "\n"
                         << driver_test::slurp(folder.ca);
  }
};

// The job server with fake tools that report success and make nothing.
class CloudFakeJobs : public CloudJobs {
 protected:
  CloudFakeJobs() { program = "rpcserver_fake_tools"; }
};

}  // namespace

TEST_F(CloudService, TheCloudProgramHasNoLocalEngine) {
  // Without a reachable service the run ends at its set-up, as a cloud run.
  const int closed = [] {
    cloud_standin::Standin gone;
    return gone.port();
  }();
  CommandRun r;
  r.exe = "orvellan-cloud";  // no stored key: it would name the stand-in
  write_table(r.cwd.path / "t.csv", 20);
  r.go({"t.csv", "-server", "localhost", "-port", std::to_string(closed)}, env());
  EXPECT_EQ(r.proc.status, 42) << r.proc.out << r.proc.err;
  EXPECT_EQ(r.session("compiled_as"), Value(" (cloud)"));
  EXPECT_NE(r.critical_text().find("Error: Unable to connect to cloud service https://localhost:" +
                                   std::to_string(closed) + "\n"),
            std::string::npos)
      << r.critical_text();
  EXPECT_TRUE(r.tmp_empty());

  CommandRun local;
  as_cloud(local);
  write_table(local.cwd.path / "t.csv", 20);
  local.go(at_standin({"t.csv", "--runlocalonly"}), env());
  EXPECT_EQ(local.proc.status, 36);
  EXPECT_NE(local.critical_text().find("Error: This version of the compiler needs to utilize the "
                                       "cloud."),
            std::string::npos);
  for (const auto& q : standin.requests()) ADD_FAILURE() << "a refused local run asked " << q.path;

  // Signed in, but the job service's port refuses: 42 after its retries,
  // naming the -server and -port words.
  standin.set_rpcport_reply(std::to_string(closed));
  CommandRun refused;
  as_cloud(refused);
  write_table(refused.cwd.path / "t.csv", 20);
  refused.go(at_standin({"t.csv"}), env());
  EXPECT_EQ(refused.proc.status, 42);
  EXPECT_EQ(refused.critical_text(),
            "Error: Unable to connect to cloud service https://localhost:" +
                std::to_string(standin.port()) + "\n");
  EXPECT_EQ(standin.requests_to("/startrpc").size(), 1U);
  EXPECT_TRUE(refused.tmp_empty());
}

// The job service's version must lie in [0.991, 1.0]; it is asked anew for
// each comparison and for the message.
TEST_F(CloudService, TheJobServiceVersionRange) {
  struct Case {
    std::string version;
    int status;  // 0: accepted (the run then fails at its first job here)
    std::string message;
    int version_calls;
  };
  const std::vector<Case> cases = {
      {"1.01", 43, "Error: Server version conflict. Please update orvellan to 1.01", 2},
      {"0.99", 44,
       "Error: Connecting to an outdated server version. 0.99 Please contact Orvellan's support "
       "for help.",
       3},
      {"1.0", 0, "", 2},
      {"0.991", 0, "", 2},
  };
  for (const Case& c : cases) {
    standin.clear_requests();
    standin.serve_job_service(c.version);
    CommandRun r;
    as_cloud(r);
    write_table(r.cwd.path / "t.csv", 20);
    r.go(at_standin({"t.csv", "-f", "DT"}), env());
    std::size_t calls = 0;
    for (const auto& q : standin.requests_to("/RPC2")) calls += q.rpc_method == "version";
    EXPECT_EQ(calls, static_cast<std::size_t>(c.version_calls)) << c.version;
    if (c.status != 0) {
      EXPECT_EQ(r.proc.status, c.status) << c.version << r.proc.out;
      EXPECT_EQ(r.critical_text(), c.message + "\n") << c.version;
      // Set-up failed: no exit requests are registered yet.
      EXPECT_TRUE(standin.requests_to("/terminate").empty()) << c.version;
    } else {
      EXPECT_EQ(r.critical_text().find("version"), std::string::npos) << r.critical_text();
      EXPECT_EQ(names_of(standin.requests_to("/terminate")).size(), 1U) << c.version;
    }
    EXPECT_TRUE(r.tmp_empty()) << c.version;
    EXPECT_EQ(r.files(), (std::set<std::string>{".quandrivel.key", "t.csv", "r.json"}))
        << c.version;
  }
}

// Ctrl-C while the table is cleaned: -3, no temporary file left, and the
// job files wiped and the job service stopped after the run report.
TEST_F(CloudService, CtrlCDuringCleaning) {
  standin.serve_job_service("0.991");
  TempDir cwd, tmp;
  sign_in(cwd.path);
  {
    std::ofstream t(cwd.path / "big.csv");
    t << "a,b,c,label\n";
    for (int i = 0; i < 400000; ++i)
      t << i % 97 << ",w" << i % 13 << "," << (i * 7) % 1000 << "," << (i % 3 ? "x" : "y") << "\n";
  }
  const auto [status, out] =
      interrupt_at(cwd.path, tmp.path, at_standin({"big.csv", "-json", "r.json"}), "Cleaning...");
  EXPECT_EQ(status, 253) << out;
  EXPECT_NE(out.find("CTRL-C: aborting."), std::string::npos);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(cwd.path)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{".out", ".quandrivel.key", "big.csv", "r.json"}));
  EXPECT_TRUE(fs::is_empty(tmp.path));
  std::vector<cloud_standin::Recorded> rest;
  for (const auto& q : standin.requests())
    if (q.path != "/RPC2") rest.push_back(q);
  const std::vector<std::string> names_seen = names_of(rest);
  ASSERT_GE(names_seen.size(), 2U);
  EXPECT_EQ(std::vector<std::string>(names_seen.end() - 2, names_seen.end()),
            (std::vector<std::string>{"wipe", "terminate"}));
  EXPECT_EQ(standin.requests_to("/wipe").size(), 1U) << "the run never got to ranking";
  EXPECT_EQ(standin.requests_to("/terminate").size(), 1U);
  // The run report was complete before the exit requests went out.
  const Value report = orvellan::core::json_loads(driver_test::slurp(cwd.path / "r.json"));
  EXPECT_EQ(report[Value("session")][Value("exit_code")], Value(-3));
}

// A cloud run delivers the predictor a local run delivers: the same
// predictions on new rows. The service sees the job directory wiped before
// the first upload, the token on every call, and wipe then stop last.
TEST_F(CloudJobs, PredictionsEqualALocalRunsAndTheServiceRecord) {
  for (const char* kind : {"RF", "DT"}) {
    standin.clear_requests();
    CommandRun local;
    write_table(local.cwd.path / "t.csv", 400);
    write_table(local.cwd.path / "new.csv", 60, false);
    local.go({"t.csv", "-f", kind, "-q"});
    ASSERT_EQ(local.proc.status, 0) << kind << local.proc.out << local.proc.err;
    standin.clear_requests();

    CommandRun cloud;
    as_cloud(cloud);
    write_table(cloud.cwd.path / "t.csv", 400);
    write_table(cloud.cwd.path / "new.csv", 60, false);
    cloud.go(at_standin({"t.csv", "-f", kind, "-q"}), env());
    ASSERT_EQ(cloud.proc.status, 0) << kind << cloud.proc.out << cloud.proc.err
                                    << cloud.messages_of("WARNING") << server->err();
    EXPECT_EQ(cloud.session("compiled_as"), Value(" (cloud)"));

    const auto predict = [](const CommandRun& r) {
      return driver_test::run("/usr/bin/python3", {"a.py", "new.csv"}, r.cwd.path);
    };
    const driver_test::Proc here = predict(local), there = predict(cloud);
    ASSERT_EQ(here.status, 0) << here.err;
    ASSERT_EQ(there.status, 0) << there.err;
    EXPECT_EQ(std::count(there.out.begin(), there.out.end(), '\n'), 61) << there.out;
    EXPECT_EQ(there.out, here.out) << kind;

    const auto requests = standin.requests();
    const std::vector<std::string> names = names_of(requests);
    const std::size_t first_wipe = first_index(names, "wipe");
    EXPECT_LT(first_wipe, first_index(names, "upload")) << kind;
    ASSERT_GE(names.size(), 2U);
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"wipe", "terminate"}))
        << kind;
    EXPECT_EQ(standin.requests_to("/terminate").size(), 1U) << kind;
    EXPECT_EQ(standin.requests_to("/wipe").size(), 2U) << kind;
    for (const auto& q : requests) {
      const bool ping = q.path == "/v0/ping";
      EXPECT_EQ(q.header("token"), alice.token) << kind << " " << q.path;
      if (ping) {
        EXPECT_EQ(q.header("Userid"), alice.userid);
        EXPECT_EQ(q.header("Loggedin"), "YES");
      }
    }
    EXPECT_EQ(standin.requests_to("/v0/ping").size(), 1U) << kind;
    // The job files went with the run; nothing is left beside the table.
    EXPECT_FALSE(fs::exists(folder.userdir())) << kind;
    EXPECT_TRUE(cloud.tmp_empty()) << kind;
    EXPECT_EQ(cloud.files(),
              (std::set<std::string>{".quandrivel.key", "a.py", "new.csv", "r.json", "t.csv"}));
  }
}

// A remote job service reports no tool status: a builder that made no model
// file fails the run by what it left, and no predictor is delivered.
TEST_F(CloudFakeJobs, ABuildThatLeftNoModelFailsTheRun) {
  CommandRun r;
  as_cloud(r);
  write_table(r.cwd.path / "t.csv", 40);
  r.go(at_standin({"t.csv", "-f", "DT", "-q"}), env());
  EXPECT_EQ(r.proc.status, 999 % 256) << r.proc.out << r.messages_of("WARNING");
  EXPECT_EQ(r.critical_text(),
            "Error: The decision-tree builder failed: the job directory holds no model.pt\n");
  EXPECT_EQ(r.files(), (std::set<std::string>{".quandrivel.key", "r.json", "t.csv"}));
  EXPECT_TRUE(r.tmp_empty());
  EXPECT_EQ(names_of(standin.requests_to("/terminate")).size(), 1U);
}

// Ctrl-C while the service's queue holds the run ends it there as an
// interrupt: nothing is left, and no exit request goes out, since the set-up
// never finished.
TEST_F(CloudService, CtrlCInTheAdmissionQueue) {
  standin.script("startrpc", std::vector<cloud_standin::Reply>(20, cloud_standin::Reply(529)));
  TempDir cwd, tmp;
  sign_in(cwd.path);
  write_table(cwd.path / "t.csv", 20);
  const auto [status, out] =
      interrupt_at(cwd.path, tmp.path, at_standin({"t.csv", "-json", "r.json"}),
                   "Putting request into queue...");
  // The set-up lets an interrupt through: it ends the run as one.
  EXPECT_EQ(status, 130) << out;
  const Value report = orvellan::core::json_loads(driver_test::slurp(cwd.path / "r.json"));
  const Value& last = report[Value("messages")].as_list().back();
  EXPECT_EQ(last[Value("blurb")], Value("orvellan exiting"));
  EXPECT_EQ(last[Value("level")], Value(0));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(cwd.path)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{".out", ".quandrivel.key", "t.csv", "r.json"}));
  EXPECT_TRUE(fs::is_empty(tmp.path));
  EXPECT_TRUE(standin.requests_to("/wipe").empty());
  EXPECT_TRUE(standin.requests_to("/terminate").empty());
}
