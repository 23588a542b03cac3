// The engine client in local mode: jobs reach the tools with workspace paths
// and base names, uploads follow the flags, and the workspace goes with wipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/errors.hpp"
#include "core/signals.hpp"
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
    for (const char* n :
         {"capacity", "split_trainval", "system_meter", "bias_meter", "model_meter_pt",
          "predict_build_time", "predict_rigor_time", "predict_sgd_time", "get_model_info",
          "printmodel_pt", "toPythonPredictor"})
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
  const std::string ws = Meter::local_backend()->workingdir();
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

// A builder: records its words, writes its result (the model path, or the
// graph path of the exporter) and
// ends with the status and after the gate the test sets.
std::atomic<int> g_build_status{0};
std::atomic<bool> g_build_gate{true};
int builder(const std::string& name, const std::vector<std::string>& args, ToolIO& io) {
  recorder(name, args, io);
  while (!g_build_gate) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::ofstream(args.at(name == "export" ? 1 : 0)) << name;
  if (g_build_status != 0) io.err << name << " failed\n";
  return g_build_status;
}

class MeterBuild : public MeterLocal {
 protected:
  std::string ws;
  void SetUp() override {
    MeterLocal::SetUp();
    for (const char* n : {"buildMEClassifier", "measured_xgboost", "autosizing_thermal_NN",
                          "train_pytorch_sigmoid", "train_rigor", "export"})
      ToolRegistry::instance().add(ToolInfo{
          n, [n](const std::vector<std::string>& a, ToolIO& io) { return builder(n, a, io); }});
    g_build_status = 0;
    g_build_gate = true;
    Meter::set_heartbeat(std::chrono::milliseconds(10));
    Meter::dontconnect("server", std::nullopt, true);
    ws = Meter::local_backend()->workingdir();
  }
  void TearDown() override {
    g_build_gate = true;
    orvellan::core::clear_interrupt();
    Meter::set_heartbeat(std::chrono::seconds(orvellan::quandrivel::HEARTBEATFREQ));
    MeterLocal::TearDown();
  }
  std::vector<std::string> job(std::vector<std::string> words) {
    for (auto& w : words)
      if (w.rfind("@", 0) == 0) w = ws + "/" + w.substr(1);
    return words;
  }
};

// Each call's command line: absent files stand for their job-directory
// names, numbers are passed on as given.
TEST_F(MeterBuild, CallsReachTheirToolsWithJobDirectoryNames) {
  struct Case {
    std::function<void()> call;
    std::vector<std::string> words;  // "@x" is the job-directory path of x
  };
  const std::vector<Case> cases = {
      {[] { Meter::buildMEModel(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.95); },
       {"buildMEClassifier", "@model.pt", "@train.csv", "@val.csv", "-stopat", "0.95"}},
      {[] { Meter::buildXGBModel(); }, {"measured_xgboost", "@model.pt", "@train.csv", "@val.csv"}},
      {[] { Meter::buildModel(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1, true); },
       {"autosizing_thermal_NN", "@model.pt", "@train.csv", "@val.csv", "-num_seeds", "1",
        "-balance"}},
      {[] { Meter::primeModel(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1.0, 2); },
       {"train_pytorch_sigmoid", "@model.pt", "@train.csv", "@val.csv", "-stopat", "1.0", "-O",
        "2"}},
      {[] { Meter::rigorRun(std::nullopt, "clean99.csv", std::nullopt, 5, -1, false, false, 70); },
       {"train_rigor", "@model.pt", "@clean99.csv", "-num_seeds", "5", "-backend_dir", "./",
        "-forcesplit", "70"}},
      {[] { Meter::modelmeter(); }, {"model_meter_pt", "@model.pt"}},
      {[] { Meter::systemmeter("stub1.py", std::nullopt, "clean99.csv", true, 1, false); },
       {"system_meter", "@stub1.py", "@model.pt", "@clean99.csv", "-json", "-O", "1"}},
      {[] { Meter::biasmeter("stub1.py", std::nullopt, std::nullopt, true); },
       {"bias_meter", "@bias_predictor.py", "@model.pt", "@train.csv", "-json"}},
      {[] { Meter::estimateBuildTime(); },
       {"predict_build_time", "@train.csv", "@val.csv", "-num_seeds", "1"}},
      {[] { Meter::estimateRigorTime(std::nullopt, std::nullopt, 10, true); },
       {"predict_rigor_time", "@train.csv", "@val.csv", "-num_seeds", "10", "-json"}},
      {[] { Meter::estimatePrimingTime(); },
       {"predict_sgd_time", "@model.pt", "@train.csv", "@val.csv"}},
      {[] { EXPECT_EQ(Meter::get_model_info(), "{\"tool\": \"get_model_info\"}"); },
       {"get_model_info", "@model.qdv"}},
      {[] { Meter::toPythonPredictor(); }, {"toPythonPredictor", "@model.qdv"}},
  };
  { std::ofstream("stub1.py") << "print(1)\n"; }
  for (const auto& c : cases) {
    g_calls.clear();
    c.call();
    ASSERT_EQ(g_calls.size(), 1u) << c.words.front();
    EXPECT_EQ(g_calls[0], job(c.words));
  }
  // The stub was uploaded for the meters; the data files were not.
  EXPECT_TRUE(fs::is_symlink(fs::path(ws) / "stub1.py"));
  EXPECT_FALSE(fs::exists(fs::path(ws) / "clean99.csv"));
  fs::remove("stub1.py");
}

TEST_F(MeterBuild, UploadsFollowEachCallsRules) {
  const fs::path data = work / "mine.csv";
  const fs::path stub = work / "stub2.py";
  { std::ofstream(data) << "1,0\n"; }
  { std::ofstream(stub) << "print(1)\n"; }
  // The system meter sends its data only with the upload flag ...
  Meter::systemmeter(stub.string(), std::nullopt, data.string(), true, -1, false);
  EXPECT_FALSE(fs::exists(fs::path(ws) / "mine.csv"));
  // ... the bias meter always sends a data file it is given.
  Meter::biasmeter(stub.string(), std::nullopt, data.string(), true);
  EXPECT_TRUE(fs::is_symlink(fs::path(ws) / "mine.csv"));
  // The program goes under a fixed job name: a user's name with a blank or
  // a quote never reaches the job service (which refuses such names).
  const fs::path odd = work / "out put'.py";
  { std::ofstream(odd) << "print(2)\n"; }
  g_calls.clear();
  Meter::biasmeter(odd.string(), std::nullopt, std::nullopt, true);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].at(1), ws + "/bias_predictor.py");
  EXPECT_EQ(fs::read_symlink(fs::path(ws) / "bias_predictor.py"), fs::absolute(odd));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(ws) / "out put'.py")));
  // A named file that does not exist fails before any job.
  g_calls.clear();
  EXPECT_THROW(Meter::buildXGBModel((work / "nomodel.pt").string()),
               orvellan::core::FileNotFoundError);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(MeterBuild, ResultsComeBackToTheTargetPaths) {
  fs::create_directories(work / "sub");
  const fs::path target = work / "sub" / "built.pt";
  Meter::buildMEModel(std::nullopt, std::nullopt, std::nullopt, target.string());
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "buildMEClassifier");
  // The graph export asks for the base name and lands at the full path.
  const fs::path onnx = work / "sub" / "net.onnx";
  g_calls.clear();
  Meter::getONNXModel(onnx.string());
  EXPECT_EQ(g_calls.at(0), job({"export", "@model.pt", "@net.onnx", "--verbose"}));
  EXPECT_TRUE(fs::exists(onnx));
}

// The wait ends only when the tool has ended; the exit status and error
// text of the tool are kept for the caller.
TEST_F(MeterBuild, LongJobsAreWaitedForAndTheirStatusKept) {
  g_build_gate = false;
  g_build_status = 3;
  std::thread opener([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    g_build_gate = true;
  });
  Meter::buildXGBModel();
  opener.join();
  EXPECT_FALSE(Meter::rpcserver()->isBusy());
  EXPECT_EQ(Meter::last_exit_status(), 3);
  EXPECT_EQ(Meter::last_error_text(), "measured_xgboost failed\n");
  EXPECT_TRUE(Meter::last_job().failed());
  EXPECT_EQ(Meter::last_job().reason, "measured_xgboost failed");
  EXPECT_TRUE(fs::exists(fs::path(ws) / "model.pt"));
  g_build_status = 0;
  Meter::buildXGBModel();
  EXPECT_EQ(Meter::last_exit_status(), 0);
  EXPECT_FALSE(Meter::last_job().failed());
}

// The wait ends as soon as the job ends, or at a Ctrl-C, however long the
// heartbeat: the job service wakes the waiting client. A guard interrupts a
// wait that nothing woke, so that the fault fails the test instead of
// hanging it.
TEST_F(MeterBuild, TheJobsEndWakesTheWait) {
  Meter::set_heartbeat(std::chrono::hours(1));
  struct Case {
    const char* what;
    std::function<void()> wake;
    std::function<void()> call;
    bool busy_after;
  };
  const std::vector<Case> cases = {
      {"the job ends", [] { g_build_gate = true; }, [] { Meter::buildXGBModel(); }, false},
      {"Ctrl-C in the rigor wait", [] { orvellan::core::raise_interrupt_flag(); },
       [] { Meter::rigorRun(); }, true},
  };
  for (const auto& c : cases) {
    g_build_gate = false;
    std::atomic<bool> returned{false};
    std::thread waker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      c.wake();
      for (int i = 0; i < 600 && !returned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!returned) orvellan::core::raise_interrupt_flag();
    });
    EXPECT_NO_THROW(c.call()) << c.what;
    returned = true;
    waker.join();
    EXPECT_EQ(Meter::rpcserver()->isBusy(), c.busy_after) << c.what;
    g_build_gate = true;
    while (Meter::rpcserver()->isBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    orvellan::core::clear_interrupt();
  }
}

// Ctrl-C while waiting: the rigor search is left running and the call
// returns; any other build passes the interrupt on.
TEST_F(MeterBuild, InterruptEndsOnlyTheRigorWait) {
  g_build_gate = false;
  orvellan::core::raise_interrupt_flag();
  EXPECT_NO_THROW(Meter::rigorRun());
  EXPECT_TRUE(Meter::rpcserver()->isBusy());
  EXPECT_TRUE(Meter::rigor_wait_interrupted());
  g_build_gate = true;
  while (Meter::rpcserver()->isBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A wait to the job's end is no interrupted one.
  EXPECT_NO_THROW(Meter::rigorRun());
  EXPECT_FALSE(Meter::rigor_wait_interrupted());

  g_build_gate = false;
  orvellan::core::raise_interrupt_flag();
  EXPECT_THROW(Meter::buildMEModel(), orvellan::core::KeyboardInterrupt);
  orvellan::core::clear_interrupt();
  g_build_gate = true;
  while (Meter::rpcserver()->isBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

// The ranker's answer is read only when the ranker succeeded; its risk text
// rounds as Python's round(x, 4) does (0.02515 is 0.0251 there).
std::atomic<int> g_rank_status{0};
int ranker(const std::vector<std::string>&, ToolIO& io) {
  if (g_rank_status != 0) {
    io.err << "a diagnostic line\n-keep holds the class column 2\n";
    return g_rank_status;
  }
  io.out << R"({"to_select_idxs": [1, 0], "to_ignore_idxs": [], "overfit_risk": 0.0002515})";
  return 0;
}

TEST_F(MeterLocal, RankerFailureAndRiskText) {
  ToolRegistry::instance().add(ToolInfo{"attribute_select", ranker});
  Meter::dontconnect("server", std::nullopt, true);
  const fs::path table = work / "clean7.csv";
  { std::ofstream(table) << "1.0,2.0,0\n2.0,3.0,1\n"; }
  const std::vector<std::string> header = {"a", "b", "y"};
  g_rank_status = 0;
  const auto ranked = Meter::attributerank(header, table.string(), false, false, 0, -1, {});
  EXPECT_EQ(ranked.first,
            "Using only the important columns: b a \n"
            "Risk of coincidental column correlation: 0.0251%\n");
  g_rank_status = 1;
  try {
    Meter::attributerank(header, table.string(), true, false, 0, -1, {});
    ADD_FAILURE() << "no error";
  } catch (const orvellan::quandrivel::JobFailed& e) {
    EXPECT_STREQ(e.what(), "The attribute ranker failed: -keep holds the class column 2");
  }
  g_rank_status = 0;
  ToolRegistry::instance().remove("attribute_select");
}
