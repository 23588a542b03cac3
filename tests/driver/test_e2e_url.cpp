// URL inputs of the orvellan command, served from a loopback HTTP server:
// downloaded under a safe name, unpacked when gzip, never overwriting a
// file without the question.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/driver/driver_support.hpp"

namespace fs = std::filesystem;
using driver_test::TempDir;

namespace {

const std::string kFix = std::string(ORV_FIXTURES) + "/driver/";

class UrlRun : public ::testing::Test {
 protected:
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  TempDir cwd, tmp;
  // The fixture table is read once per test and served by both routes, so each download can be
  // compared with it byte for byte.
  std::string table = driver_test::slurp(kFix + "mixed.csv");

  void SetUp() override {
    svr.Get("/d/mixed.csv", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(table, "text/csv");
    });
    svr.Get("/export", [this](const httplib::Request&, httplib::Response& res) {
      // The announced name reaches out of the folder and starts with a dot. The test at 328
      // expects the file to land as hidden.csv in the working folder, with nothing written beside
      // it in the parent.
      res.set_header("Content-Disposition", "attachment; filename=\"../.hidden.csv\"");
      res.set_content(table, "text/csv");
    });
    // A free loopback port is picked at bind time, so url() only gives a usable address after
    // SetUp has run.
    port = svr.bind_to_any_port("127.0.0.1");
    // The server listens on its own thread. SetUp then polls is_running, so the first request
    // cannot reach a port that nobody is listening on yet.
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    // stop has to come before join. Otherwise join would wait forever on the listening thread.
    svr.stop();
    thread.join();
  }
  std::string url(const std::string& p) const {
    return "http://127.0.0.1:" + std::to_string(port) + p;
  }
  driver_test::Proc run(std::vector<std::string> args) {
    // TMPDIR points at the test's own folder, so the tests can check that the run left nothing
    // there.
    return driver_test::run(driver_test::bin("orvellan"), args, cwd.path,
                            {{"TMPDIR", tmp.path.string()}});
  }
};

TEST_F(UrlRun, DownloadsUnderTheAnnouncedSafeNameAndCleans) {
  auto p = run({url("/export"), "-cleanonly", "-q"});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(driver_test::slurp(cwd.path / "hidden.csv"), table);
  EXPECT_TRUE(fs::exists(cwd.path / "clean.state"));
  EXPECT_FALSE(fs::exists(cwd.path.parent_path() / ".hidden.csv"));
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

TEST_F(UrlRun, ExistingDownloadNameNeedsTheQuestion) {
  { std::ofstream(cwd.path / "mixed.csv") << "mine\n"; }
  auto p = run({url("/d/mixed.csv"), "-cleanonly", "-q", "-json", "r.json"});
  // Without -y the overwrite question does not get a yes. The run ends with 49, records the user
  // abort in the report and keeps the existing file.
  EXPECT_EQ(p.status, 49);
  EXPECT_NE(
      driver_test::slurp(cwd.path / "r.json").find("Error: User abort (overwriting output file)."),
      std::string::npos);
  EXPECT_EQ(driver_test::slurp(cwd.path / "mixed.csv"), "mine\n");
  // With -y the download replaces it and the run measures it.
  p = run({url("/d/mixed.csv"), "-measureonly", "-q", "-y"});
  EXPECT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(driver_test::slurp(cwd.path / "mixed.csv"), table);
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

}  // namespace
