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
  // The run is orvellan-cloud's, signed in with the stored key.
  void as_cloud(CommandRun& r) const {
    r.exe = "orvellan-cloud";
    sign_in(r.cwd.path);
  }
};

}  // namespace

TEST_F(CloudService, TheCloudProgramHasNoLocalEngine) {
  // Without a reachable service the run ends at its set-up, as a cloud run.
  const int closed = [] {
    cloud_standin::Standin gone;
    return gone.port();
  }();
  CommandRun r;
  as_cloud(r);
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
  EXPECT_TRUE(standin.requests().empty()) << "a refused local run asked the service";
}
