// The engine client in local mode: jobs reach the tools with workspace paths
// and base names, uploads follow the flags, and the workspace goes with wipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/errors.hpp"
#include "quandrivel/meter.hpp"
#include "quandrivel/tool.hpp"

namespace fs = std::filesystem;
using orvellan::quandrivel::Meter;
using orvellan::quandrivel::ToolInfo;
using orvellan::quandrivel::ToolIO;
using orvellan::quandrivel::ToolRegistry;

namespace {

std::mutex g_mutex;
std::vector<std::vector<std::string>> g_calls;

int recorder(const std::string& name, const std::vector<std::string>& args, ToolIO& io) {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> call{name};
  call.insert(call.end(), args.begin(), args.end());
  g_calls.push_back(call);
  io.out << "{\"tool\": \"" << name << "\"}";
  return 0;
}

class MeterLocal : public ::testing::Test {
 protected:
  fs::path tmp, work;
  std::string old_tmpdir;
  void SetUp() override {
    std::string t = fs::temp_directory_path().string() + "/orvmeterXXXXXX";
    tmp = mkdtemp(t.data());
    std::string w = fs::temp_directory_path().string() + "/orvmeterworkXXXXXX";
    work = mkdtemp(w.data());
    if (const char* v = std::getenv("TMPDIR")) old_tmpdir = v;
    setenv("TMPDIR", tmp.c_str(), 1);
    for (const char* n : {"capacity", "split_trainval"})
      ToolRegistry::instance().add(ToolInfo{
          n, [n](const std::vector<std::string>& a, ToolIO& io) { return recorder(n, a, io); }});
    g_calls.clear();
    Meter::reset();
  }
  void TearDown() override {
    Meter::wipe();
    Meter::reset();
    if (old_tmpdir.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_tmpdir.c_str(), 1);
    std::error_code ec;
    fs::remove_all(tmp, ec);
    fs::remove_all(work, ec);
  }
};

TEST_F(MeterLocal, NoJobBeforeConnecting) {
  EXPECT_FALSE(Meter::connected());
  EXPECT_THROW(Meter::datameter(), orvellan::core::PyError);
  EXPECT_FALSE(Meter::wipe());
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(MeterLocal, JobsRunInThePrivateWorkspace) {
  Meter::dontconnect("server", std::nullopt, true);
  ASSERT_TRUE(Meter::connected());
  const std::string ws = Meter::gauzix()->workingdir();
  EXPECT_EQ(fs::path(ws).parent_path().parent_path(), tmp);
  EXPECT_EQ((fs::status(fs::path(ws).parent_path()).permissions() & fs::perms::all),
            fs::perms::owner_all);
  EXPECT_EQ(Meter::version(), 0.991);

  const fs::path table = work / "clean123.csv";
  { std::ofstream(table) << "1.0,0\n2.0,1\n"; }
  // The split uploads the table (a link), the data meter then measures the
  // job-directory copy without uploading again.
  Meter::splitTrainVal(table.string(), "train.csv", "val.csv", false, false, false, true, 70);
  EXPECT_TRUE(fs::is_symlink(fs::path(ws) / "clean123.csv"));
  const std::string answer = Meter::datameter(table.string(), false, true);
  EXPECT_EQ(answer, "{\"tool\": \"capacity\"}");
  ASSERT_EQ(g_calls.size(), 2u);
  const std::vector<std::string> split = {
      "split_trainval", ws + "/val.csv",   "-inputfile",  ws + "/clean123.csv",
      "-trainfile",     ws + "/train.csv", "-forcesplit", "70"};
  EXPECT_EQ(g_calls[0], split);
  const std::vector<std::string> cap = {"capacity", "-inputfile", ws + "/clean123.csv", "-json"};
  EXPECT_EQ(g_calls[1], cap);

  // Without a name the default job-directory table is measured.
  Meter::datameter(std::nullopt, true, false);
  const std::vector<std::string> def = {"capacity", "-inputfile", ws + "/clean.csv"};
  EXPECT_EQ(g_calls.back(), def);

  // A name that is not uploaded and not there: the tool is still asked.
  EXPECT_THROW(Meter::splitTrainVal((work / "missing.csv").string(), "train.csv", "val.csv", false,
                                    false, false, true),
               orvellan::core::FileNotFoundError);
  EXPECT_EQ(g_calls.size(), 3u);

  EXPECT_TRUE(Meter::wipe());
  EXPECT_TRUE(fs::is_empty(tmp)) << "workspace, job log or private folder left";
  EXPECT_TRUE(fs::exists(table));  // the caller's file stays
}

}  // namespace
