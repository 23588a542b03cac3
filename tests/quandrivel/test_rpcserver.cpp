// The job service: every operation's tool command line (a recording fake
// tool stands in for each real one and prints the words it received), the
// refusals that come before anything runs, short and long jobs, isBusy,
// terminate, kill, signals, init, the local user database and nesting. Jobs
// that must overlap are held at gates, so no assertion depends on timing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/pytext.hpp"
#include "core/signals.hpp"
#include "quandrivel/rpcserver.hpp"
#include "quandrivel/test_virtualos_gates.hpp"
#include "quandrivel/tool.hpp"

namespace orvellan::quandrivel {
namespace {

namespace fs = std::filesystem;
using core::List;
using core::Value;
using rpcserver::JobService;
using testing::EventLog;
using testing::Gate;
using testing::GatePtr;
using testing::make_gate;
using Words = std::vector<std::string>;

// ---- The recording fake tools

// What every fake tool received, in order of the calls.
EventLog& calls() {
  // One log for the whole test program, built on first use and shared by every fake tool and every
  // test; each test's SetUp clears it, so events() shows only that test's calls in the order the
  // fakes recorded them.
  static EventLog log;
  return log;
}

// An optional hold for one tool: the fake signals `started`, waits at
// `release`, then ends with `status`.
struct Hold {
  std::string tool;
  // Opened by the fake once it has recorded its call and printed its words, so a test that waits
  // here knows the job's tool is running before it checks isBusy, PROCESS or the call order.
  GatePtr started = make_gate();
  // The fake blocks here until the test opens it; drop_holds opens every release at TearDown so no
  // tool thread stays blocked after a test.
  GatePtr release = make_gate();
  // Returned by the fake after release and so becomes the job's exit status, as last_exit_status
  // shows with -1 or 3.
  int status = 0;
};

// Guards g_holds: the test thread adds and clears holds while tool threads look them up.
std::mutex g_holds_mutex;
// Holds stay here until drop_holds, so one hold applies to every later call of its tool in the
// same test.
std::vector<std::shared_ptr<Hold>> g_holds;

// Must run before the job starts, because the fake looks its hold up when it is called. With
// several holds for one tool, the one added last wins.
std::shared_ptr<Hold> hold(const std::string& tool, int status = 0) {
  auto h = std::make_shared<Hold>();
  h->tool = tool;
  h->status = status;
  std::lock_guard lock(g_holds_mutex);
  g_holds.push_back(h);
  return h;
}

// Each release is opened before the vector is cleared; a fake that found a hold keeps its own
// shared_ptr, so clearing does not free a Hold still in use.
void drop_holds() {
  std::lock_guard lock(g_holds_mutex);
  for (auto& h : g_holds) h->release->open();
  g_holds.clear();
}

// What each fake prints and therefore what a short job returns: {"-inputfile",
// "/tmp/local4242/clean.csv"} gives "[-inputfile]\n[/tmp/local4242/clean.csv]\n", so every word's
// exact bounds stay visible.
std::string bracketed(const Words& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]\n";
  return out;
}

// One event per call, e.g. capacity with {"-inputfile", "x"} gives "capacity|-inputfile|x", so a
// whole command line compares as one string.
std::string call_record(const std::string& tool, const Words& args) {
  std::string out = tool;
  for (const auto& a : args) out += "|" + a;
  return out;
}

// One fake per name; each is the tool that some operation in line_cases is expected to run.
const Words kToolNames = {
    "capacity",          "model_meter_pt",        "system_meter",
    "bias_meter",        "printmodel_pt",         "export",
    "toPythonPredictor", "get_model_info",        "attribute_select",
    "split_trainval",    "predict_build_time",    "predict_rigor_time",
    "predict_sgd_time",  "autosizing_thermal_NN", "buildMEClassifier",
    "measured_xgboost",  "train_rigor",           "train_pytorch_sigmoid",
};

// Adding a tool whose name is already registered takes the old entry's place, which the tests rely
// on when they put the fakes back after removing or replacing one.
void register_fake_tools() {
  for (const auto& name : kToolNames) {
    // The name is captured by value because the registered lambda outlives this loop.
    ToolRegistry::instance().add({name, [name](const Words& args, ToolIO& io) {
                                    // Recorded before printing or blocking, so a held job's call
                                    // is already in the log when its started gate opens.
                                    calls().add(call_record(name, args));
                                    // Goes to the job's captured output, which a short job hands
                                    // back as its result.
                                    io.out << bracketed(args);
                                    std::shared_ptr<Hold> h;
                                    {
                                      // Looked up under the lock at call time; the loop keeps
                                      // overwriting h, so the last matching hold is used.
                                      std::lock_guard lock(g_holds_mutex);
                                      for (auto& candidate : g_holds)
                                        if (candidate->tool == name) h = candidate;
                                    }
                                    // Without a hold the fake ends at once with status 0 and
                                    // records no "end" event.
                                    if (!h) return 0;
                                    h->started->open();
                                    h->release->wait();
                                    // Recorded only after release, so tests can see whether a tool
                                    // ended before the next job's call.
                                    calls().add("end " + name);
                                    return h->status;
                                  }});
  }
}

// ---- A user database under the test's control

class FakeDatabase : public UserDatabase {
 public:
  // A valid user by default whose userdir, plus a slash, is the D prefix of every expected path;
  // tests change this record to refuse the token or to try unusable directories and ids.
  UserRecord record = [] {
    UserRecord r;
    r.valid = true;
    r.userid = "local4242";
    r.userdir = "/tmp/local4242";
    return r;
  }();
  // Every token the service asked about, in order; a token check that never happened leaves it
  // unchanged.
  std::vector<Value> tokens;
  // Gives back the same record whatever the token, so validity is decided only by the test's
  // setting of record.
  UserRecord authenticate_token(const Value& token) override {
    tokens.push_back(token);
    return record;
  }
};

class JobServiceTest : public ::testing::Test {
 protected:
  // The fakes are registered again in every test because some tests remove or replace entries in
  // the process-wide registry.
  void SetUp() override {
    register_fake_tools();
    calls().clear();
    // mkdtemp fills in the X's of the string in place; on failure it returns null and the ASSERT
    // stops SetUp.
    std::string pattern = (fs::temp_directory_path() / "orv-jobs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    logdir = pattern;
    // Where the service opens the per-user job log that job_log() names.
    service.LOGDIR = logdir;
    // Shared with the fixture, so a test can change db->record between calls and the service sees
    // it at the next one.
    service.database = db;
    // Captures the service's own lines (shutting down, killing, signals) apart from any job's
    // output.
    service.console = &console;
    // Each wait step between busy checks counts a pause and runs on_pause instead of sleeping;
    // tests use on_pause to learn that a caller has begun waiting, and the yield lets the job's
    // thread move on. A test that needs the real pause builds its own JobService.
    service.pause = [this] {
      ++pauses;
      if (on_pause) on_pause();
      std::this_thread::yield();
    };
  }
  // Holds are dropped first so a held job can reach its end before the service is waited on and
  // destroyed.
  void TearDown() override {
    drop_holds();
    // Let a still-held job finish before its service goes away.
    if (service.PROCESS) service.PROCESS->communicate();
    // A killed job's handle returns at once while its thread runs on; no
    // tool thread may outlive the test (the leak check at exit would wait
    // on it forever).
    for (int i = 0; i < 10000 && virtualos::running_tool_threads() > 0; ++i) {
      // At most 10000 sleeps of 1 ms, about ten seconds, before the check below fails instead of
      // hanging.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(virtualos::running_tool_threads(), 0);
    fs::remove_all(logdir);
  }

  // The job log is LOGDIR plus the user id plus ".log"; with the default record that is
  // local4242.log.
  std::string job_log() const { return logdir + "/local4242.log"; }

  // Waits (through the job itself, not a timer) for the current job's tool
  // to end; the job stays current until isBusy notices.
  void wait_for_current_tool() {
    // Precondition: a job is current; otherwise the test stops here.
    ASSERT_TRUE(service.PROCESS.has_value());
    // Waiting on a copy ends when the tool ends but leaves service.PROCESS untouched, so the test
    // can then check what isBusy does with the finished job.
    virtualos::Process copy = *service.PROCESS;
    copy.communicate();
  }

  std::string logdir;
  std::shared_ptr<FakeDatabase> db = std::make_shared<FakeDatabase>();
  std::ostringstream console;
  std::function<void()> on_pause;
  int pauses = 0;
  JobService service;
};

// ---- Command lines

struct LineCase {
  // Operation name as given to service.call.
  std::string op;
  List args;  // after the token
  // The tool the operation must run, and the exact words it must receive.
  std::string tool;
  Words words;
};

// Every file name argument reaches its tool as this user directory plus the bare name.
const std::string D = "/tmp/local4242/";

// Absent optional arguments take defaults: num_seeds 1 for estimateBuildTime and buildModel, 10
// for estimateRigorTime and rigorRun, stopat 1.0 for buildMEModel, forcesplit -1 for splittrainval
// and rigorRun; a missing name becomes "None". A missing json flag adds no -json.
std::vector<LineCase> line_cases() {
  // Plain booleans as Values, so flags read briefly in the table.
  const Value T = true, F = false;
  // Flags follow truthiness: 1 and "yes" add -turbo, "" does not, "x" counts as true for -json. An
  // -O value is added only when it is not -1 (0, 2 and -5 all appear); -k 0 is left out while -k
  // -3 is kept; a keep list is joined with commas, duplicates kept, and an empty list adds
  // nothing. attributeRank passes its file name twice, and splittrainval puts the val file first.
  return {
      // capacity
      {"capacity", {"clean.csv", T}, "capacity", {"-inputfile", D + "clean.csv", "-json"}},
      {"capacity", {"clean.csv", F}, "capacity", {"-inputfile", D + "clean.csv"}},
      {"capacity", {"clean.csv"}, "capacity", {"-inputfile", D + "clean.csv"}},
      // measuring
      {"modelmeter", {"model.pt", F}, "model_meter_pt", {D + "model.pt"}},
      {"modelmeter", {"model.pt", T}, "model_meter_pt", {D + "model.pt", "-json"}},
      {"systemmeter",
       {"a.py", "model.pt", "clean.csv", T, -1},
       "system_meter",
       {D + "a.py", D + "model.pt", D + "clean.csv", "-json"}},
      {"systemmeter",
       {"a.py", "model.pt", "clean.csv", T, 0},
       "system_meter",
       {D + "a.py", D + "model.pt", D + "clean.csv", "-json", "-O", "0"}},
      {"systemmeter",
       {"a.py", "model.pt", "clean.csv", F, 2},
       "system_meter",
       {D + "a.py", D + "model.pt", D + "clean.csv", "-O", "2"}},
      {"systemmeter",
       {"a.py", "model.pt", "clean.csv", F, -5},
       "system_meter",
       {D + "a.py", D + "model.pt", D + "clean.csv", "-O", "-5"}},
      {"systemmeter",
       {"a.py", "model.pt", "clean.csv"},
       "system_meter",
       {D + "a.py", D + "model.pt", D + "clean.csv"}},
      {"biasmeter",
       {"a.py", "model.pt", "clean.csv", T},
       "bias_meter",
       {D + "a.py", D + "model.pt", D + "clean.csv", "-json"}},
      {"biasmeter",
       {"a.py", "model.pt", "train.csv"},
       "bias_meter",
       {D + "a.py", D + "model.pt", D + "train.csv"}},
      // model files
      {"printModel", {"model.pt"}, "printmodel_pt", {D + "model.pt"}},
      {"getONNXModel",
       {"model.pt", "a.onnx"},
       "export",
       {D + "model.pt", D + "a.onnx", "--verbose"}},
      {"toPythonPredictor", {"model.qdv"}, "toPythonPredictor", {D + "model.qdv"}},
      {"toPythonPredictor", {"model.qdv", F}, "toPythonPredictor", {D + "model.qdv"}},
      {"toPythonPredictor", {"model.qdv", T}, "toPythonPredictor", {D + "model.qdv", "-turbo"}},
      {"toPythonPredictor", {"model.qdv", 1}, "toPythonPredictor", {D + "model.qdv", "-turbo"}},
      {"toPythonPredictor", {"model.qdv", "yes"}, "toPythonPredictor", {D + "model.qdv", "-turbo"}},
      {"toPythonPredictor", {"model.qdv", ""}, "toPythonPredictor", {D + "model.qdv"}},
      {"get_model_info", {"model.qdv"}, "get_model_info", {D + "model.qdv"}},
      // ranking and splitting
      {"attributeRank", {"clean.csv"}, "attribute_select", {D + "clean.csv", D + "clean.csv"}},
      {"attributeRank",
       {"clean.csv", T, F, 5, -1, Value::list({3, 0, 12})},
       "attribute_select",
       {D + "clean.csv", D + "clean.csv", "-json", "-k", "5", "-keep", "3,0,12"}},
      {"attributeRank",
       {"clean.csv", F, F, -3, 0},
       "attribute_select",
       {D + "clean.csv", D + "clean.csv", "-k", "-3", "-O", "0"}},
      {"attributeRank",
       {"clean.csv", F, F, 0, -1, Value::list({7})},
       "attribute_select",
       {D + "clean.csv", D + "clean.csv", "-keep", "7"}},
      {"attributeRank",
       {"clean.csv", F, F, 0, -1, Value::list({2, 2})},
       "attribute_select",
       {D + "clean.csv", D + "clean.csv", "-keep", "2,2"}},
      {"attributeRank",
       {"clean.csv", T, T, 0, -1, Value(List{})},
       "attribute_select",
       {D + "clean.csv", D + "clean.csv", "-json", "-just_rank"}},
      {"attributeRank",
       {"clean.csv", "x", "", 0, 4},
       "attribute_select",
       {D + "clean.csv", D + "clean.csv", "-json", "-O", "4"}},
      {"splittrainval",
       {"clean.csv", "train.csv", "val.csv"},
       "split_trainval",
       {D + "val.csv", "-inputfile", D + "clean.csv", "-trainfile", D + "train.csv", "-forcesplit",
        "-1"}},
      {"splittrainval",
       {"clean.csv", "train.csv", "val.csv", T, T, 70},
       "split_trainval",
       {D + "val.csv", "-inputfile", D + "clean.csv", "-trainfile", D + "train.csv", "-riskoverfit",
        "-forcesplit", "70", "--cleanfile"}},
      // estimates
      {"estimateBuildTime",
       {"train.csv", "val.csv"},
       "predict_build_time",
       {D + "train.csv", D + "val.csv", "-num_seeds", "1"}},
      {"estimateBuildTime",
       {"train.csv", "val.csv", 3, T},
       "predict_build_time",
       {D + "train.csv", D + "val.csv", "-num_seeds", "3", "-json"}},
      {"estimateRigorTime",
       {"train.csv", "val.csv"},
       "predict_rigor_time",
       {D + "train.csv", D + "val.csv", "-num_seeds", "10"}},
      {"estimateRigorTime",
       {"train.csv", "val.csv", 4, T},
       "predict_rigor_time",
       {D + "train.csv", D + "val.csv", "-num_seeds", "4", "-json"}},
      {"estimatePrimingTime",
       {"model.pt", "train.csv", "val.csv", T},
       "predict_sgd_time",
       {D + "model.pt", D + "train.csv", D + "val.csv", "-json"}},
      {"estimatePrimingTime",
       {"model.pt", "train.csv", "val.csv"},
       "predict_sgd_time",
       {D + "model.pt", D + "train.csv", D + "val.csv"}},
      // building (long jobs)
      {"buildModel",
       {"train.csv", "val.csv", "model.pt"},
       "autosizing_thermal_NN",
       {D + "model.pt", D + "train.csv", D + "val.csv", "-num_seeds", "1"}},
      {"buildModel",
       {"train.csv", "val.csv", "model.pt", "3", T},
       "autosizing_thermal_NN",
       {D + "model.pt", D + "train.csv", D + "val.csv", "-num_seeds", "3", "-balance"}},
      {"buildMEModel",
       {"train.csv", "val.csv", "model.pt"},
       "buildMEClassifier",
       {D + "model.pt", D + "train.csv", D + "val.csv", "-stopat", "1.0"}},
      {"buildMEModel",
       {"train.csv", "val.csv", "model.pt", 0.95, T, T},
       "buildMEClassifier",
       {D + "model.pt", D + "train.csv", D + "val.csv", "-stopat", "0.95"}},
      {"buildMEModel",
       {"train.csv", "val.csv", "model.pt", 1},
       "buildMEClassifier",
       {D + "model.pt", D + "train.csv", D + "val.csv", "-stopat", "1"}},
      {"buildXGBModel",
       {"train.csv", "val.csv", "model.pt"},
       "measured_xgboost",
       {D + "model.pt", D + "train.csv", D + "val.csv"}},
      {"rigorRun",
       {"model.pt", "clean.csv"},
       "train_rigor",
       {D + "model.pt", D + "clean.csv", "-num_seeds", "10", "-backend_dir", "./", "-forcesplit",
        "-1"}},
      {"rigorRun",
       {"model.pt", "clean.csv", "5", 0, T, 60},
       "train_rigor",
       {D + "model.pt", D + "clean.csv", "-num_seeds", "5", "-backend_dir", "./", "-forcesplit",
        "60", "-optimize_for_class", "0", "-balance"}},
      {"rigorRun",
       {"model.pt", "clean.csv", 7, -1, F, -1},
       "train_rigor",
       {D + "model.pt", D + "clean.csv", "-num_seeds", "7", "-backend_dir", "./", "-forcesplit",
        "-1"}},
      // Missing names become "None", a plain base name the search then fails on.
      {"rigorRun",
       {},
       "train_rigor",
       {D + "None", D + "None", "-num_seeds", "10", "-backend_dir", "./", "-forcesplit", "-1"}},
      {"primeModel",
       {"train.csv", "val.csv", "model.pt", 0.9},
       "train_pytorch_sigmoid",
       {D + "model.pt", D + "train.csv", D + "val.csv", "-stopat", "0.9"}},
      {"primeModel",
       {"train.csv", "val.csv", "model.pt", 0.9, 2, T},
       "train_pytorch_sigmoid",
       {D + "model.pt", D + "train.csv", D + "val.csv", "-stopat", "0.9", "-balance_batches", "-O",
        "2"}},
      {"primeModel",
       {"train.csv", "val.csv", "model.pt", 1.0, 0},
       "train_pytorch_sigmoid",
       {D + "model.pt", D + "train.csv", D + "val.csv", "-stopat", "1.0", "-O", "0"}},
      {"primeModel",
       {"train.csv", "val.csv", "model.pt", 1.0, -1, F},
       "train_pytorch_sigmoid",
       {D + "model.pt", D + "train.csv", D + "val.csv", "-stopat", "1.0"}},
  };
}

TEST_F(JobServiceTest, EveryOperationBuildsItsToolCommandLine) {
  for (const auto& c : line_cases()) {
    SCOPED_TRACE(c.op + " -> " + call_record(c.tool, c.words));
    calls().clear();
    // The token goes first, as in every call; 679 then checks it was the one the database was
    // asked about.
    List args{Value("tok")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // One entry point dispatches by operation name; the kinds below decide what it returns.
    const Value result = service.call(c.op, args);

    const auto kind = JobService::job_kind(c.op);
    // The table holds only job operations, so job_kind must know each of them.
    ASSERT_TRUE(kind.has_value());
    // A long job returns true before its tool ends; after the tool ends, isBusy clears the
    // finished job, so the PROCESS check below holds for long jobs too.
    if (*kind == rpcserver::JobKind::Long) {
      EXPECT_EQ(result, Value(true));
      wait_for_current_tool();
      EXPECT_FALSE(service.isBusy());
    } else if (*kind == rpcserver::JobKind::Wait) {
      // splittrainval waits for its tool but returns true, not the tool's output.
      EXPECT_EQ(result, Value(true));
    } else {
      // A short job returns what its tool printed.
      EXPECT_EQ(result, Value(bracketed(c.words)));
    }
    // Exactly one tool call per operation: no holds are set, so each fake returns at once.
    EXPECT_EQ(calls().events(), Words{call_record(c.tool, c.words)});
    EXPECT_FALSE(service.PROCESS.has_value());
    EXPECT_EQ(db->tokens.back(), Value("tok"));
  }
  // Every job opened the per-user job log, and none wrote to it.
  ASSERT_TRUE(fs::exists(job_log()));
  EXPECT_EQ(fs::file_size(job_log()), 0u);
}

// Exactly these five are long jobs, splittrainval alone waits, and terminate is no job at all.
TEST_F(JobServiceTest, JobKindsFollowTheOperations) {
  for (const char* op : {"buildModel", "buildMEModel", "buildXGBModel", "primeModel", "rigorRun"})
    EXPECT_EQ(JobService::job_kind(op), rpcserver::JobKind::Long) << op;
  EXPECT_EQ(JobService::job_kind("splittrainval"), rpcserver::JobKind::Wait);
  EXPECT_EQ(JobService::job_kind("capacity"), rpcserver::JobKind::Short);
  EXPECT_EQ(JobService::job_kind("terminate"), std::nullopt);
  const Words served = {"about",
                        "version",
                        "capacity",
                        "printModel",
                        "modelmeter",
                        "systemmeter",
                        "estimateBuildTime",
                        "estimatePrimingTime",
                        "splittrainval",
                        "buildModel",
                        "buildMEModel",
                        "primeModel",
                        "toPythonPredictor",
                        "getONNXModel",
                        "estimateRigorTime",
                        "rigorRun",
                        "biasmeter",
                        "attributeRank",
                        "isBusy",
                        "buildXGBModel",
                        "get_model_info"};
  // An ordered, exact comparison: adding, dropping or reordering a served operation fails it.
  // terminate and init are not in it; call refuses both, as CallsThatDoNotFitTheOperation checks.
  EXPECT_EQ(JobService::served_operations(), served);
}

// ---- Refusals

struct RefusalCase {
  std::string op;
  List args;  // after the token
  // The exception's kind name, as fault_text puts it before the colon.
  std::string kind;
  // what() text: the refused value shown as Python's str or repr, such as "True", "1.0" or "[1,
  // '2']".
  std::string message;
};

TEST_F(JobServiceTest, RefusalsComeBeforeAnythingRuns) {
  const Value T = true;
  // Names must be plain base names: "..", ".", a slash, a space, a quote, a newline, an empty
  // string or a non-string are refused. Values that go unquoted onto the line must be real
  // integers (or a list of them), so strings, floats and booleans are refused even when they look
  // numeric; stopat values must be floats. Names are checked before values, and the first bad one
  // in parameter order is reported.
  const std::vector<RefusalCase> cases = {
      {"capacity", {"../clean.csv"}, "InvalidFileNameException", "../clean.csv"},
      {"capacity", {"my clean.csv"}, "InvalidFileNameException", "my clean.csv"},
      {"capacity", {"a\"b.csv"}, "InvalidFileNameException", "a\"b.csv"},
      {"capacity", {"."}, "InvalidFileNameException", "."},
      {"capacity", {".."}, "InvalidFileNameException", ".."},
      {"capacity", {""}, "InvalidFileNameException", ""},
      {"capacity", {"a\nb"}, "InvalidFileNameException", "a\nb"},
      {"capacity", {5}, "InvalidFileNameException", "5"},
      {"getONNXModel", {"model.pt", "my model.onnx"}, "InvalidFileNameException", "my model.onnx"},
      // The first refused name in parameter order.
      {"systemmeter",
       {"a.py", "../model.pt", "clean.csv"},
       "InvalidFileNameException",
       "../model.pt"},
      {"systemmeter", {"x/a.py", "../model.pt", "clean.csv"}, "InvalidFileNameException", "x/a.py"},
      {"estimateRigorTime", {}, "InvalidFileNameException", "None"},
      {"rigorRun", {"model.pt", "../clean.csv"}, "InvalidFileNameException", "../clean.csv"},
      // Names are checked before values.
      {"attributeRank", {"../clean.csv", T, T, 5.5}, "InvalidFileNameException", "../clean.csv"},
      // Values that go unquoted into the line.
      {"systemmeter",
       {"a.py", "model.pt", "clean.csv", T, "1 -json"},
       "InvalidArgumentException",
       "1 -json"},
      {"systemmeter", {"a.py", "model.pt", "clean.csv", T, 1.5}, "InvalidArgumentException", "1.5"},
      {"systemmeter", {"a.py", "model.pt", "clean.csv", T, T}, "InvalidArgumentException", "True"},
      {"attributeRank", {"clean.csv", T, T, "5 -O 1"}, "InvalidArgumentException", "5 -O 1"},
      {"attributeRank", {"clean.csv", T, T, 5.5}, "InvalidArgumentException", "5.5"},
      {"attributeRank", {"clean.csv", T, T, T}, "InvalidArgumentException", "True"},
      {"attributeRank",
       {"clean.csv", T, T, 0, -1, Value::list({1, "2"})},
       "InvalidArgumentException",
       "[1, '2']"},
      {"attributeRank", {"clean.csv", T, T, 0, -1, "3,4"}, "InvalidArgumentException", "3,4"},
      {"attributeRank",
       {"clean.csv", T, T, 0, -1, Value::list({1, T})},
       "InvalidArgumentException",
       "[1, True]"},
      // The first refused value in parameter order.
      {"attributeRank", {"clean.csv", T, T, 1.5, "x"}, "InvalidArgumentException", "1.5"},
      {"splittrainval",
       {"clean.csv", "train.csv", "val.csv", T, T, "70"},
       "InvalidArgumentException",
       "70"},
      {"rigorRun",
       {"model.pt", "clean.csv", "5 -balance"},
       "InvalidArgumentException",
       "5 -balance"},
      {"rigorRun", {"model.pt", "clean.csv", 5.5}, "InvalidArgumentException", "5.5"},
      {"rigorRun", {"model.pt", "clean.csv", T}, "InvalidArgumentException", "True"},
      {"rigorRun", {"model.pt", "clean.csv", "--5"}, "InvalidArgumentException", "--5"},
      {"rigorRun", {"model.pt", "clean.csv", ""}, "InvalidArgumentException", ""},
      {"rigorRun", {"model.pt", "clean.csv", 5, "0"}, "InvalidArgumentException", "0"},
      {"buildModel", {"train.csv", "val.csv", "model.pt", 1.0}, "InvalidArgumentException", "1.0"},
      {"buildMEModel",
       {"train.csv", "val.csv", "model.pt", "0.9"},
       "InvalidArgumentException",
       "0.9"},
      {"buildMEModel", {"train.csv", "val.csv", "model.pt", T}, "InvalidArgumentException", "True"},
      {"primeModel",
       {"train.csv", "val.csv", "model.pt", "1.0"},
       "InvalidArgumentException",
       "1.0"},
      {"primeModel",
       {"train.csv", "val.csv", "model.pt", 1.0, "2"},
       "InvalidArgumentException",
       "2"},
      {"estimateBuildTime", {"train.csv", "val.csv", 2.5}, "InvalidArgumentException", "2.5"},
      {"estimateBuildTime", {"train.csv", "val.csv", T}, "InvalidArgumentException", "True"},
      {"estimateRigorTime", {"train.csv", "val.csv", "2"}, "InvalidArgumentException", "2"},
  };
  for (const auto& c : cases) {
    // py_repr shows the arguments as Python would, so a failing case names its inputs.
    SCOPED_TRACE(c.op + " " + core::py_repr(Value(c.args)));
    List args{Value("tok")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    try {
      service.call(c.op, args);
      ADD_FAILURE() << "no refusal";
    } catch (const core::PyError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
      // The fault string a client sees is kind, a colon, then the message.
      EXPECT_EQ(rpcserver::fault_text(e), c.kind + ":" + c.message);
    }
  }
  // Every case is refused before any tool runs, any pause or job log, or any job is made.
  EXPECT_EQ(calls().events(), Words{});
  EXPECT_EQ(pauses, 0);
  EXPECT_FALSE(fs::exists(job_log()));
  EXPECT_FALSE(service.PROCESS.has_value());
}

TEST_F(JobServiceTest, RefusedTokenStopsAtOnce) {
  // An invalid record refuses every token, whatever its value.
  db->record.valid = false;
  for (const List& args : {List{"capacity", "", "clean.csv"},
                           List{"buildXGBModel", "", "train.csv", "val.csv", "model.pt"}}) {
    try {
      // args[0] is the operation; the rest, starting with the empty token, is passed on.
      service.call(args[0].as_str(), List(args.begin() + 1, args.end()));
      ADD_FAILURE() << "no refusal";
    } catch (const rpcserver::UnAuthorizedUserException& e) {
      // The refusal carries no message, so the fault text ends at the colon.
      EXPECT_EQ(rpcserver::fault_text(e), "UnAuthorizedUserException:");
    }
  }
  // A refused token wins over a refused name.
  EXPECT_THROW(service.call("capacity", {"tok", "../x"}), rpcserver::UnAuthorizedUserException);
  EXPECT_EQ(calls().events(), Words{});
  EXPECT_EQ(pauses, 0);
  EXPECT_FALSE(fs::exists(job_log()));
}

TEST_F(JobServiceTest, UnusableUserRecordsNeverReachACommandLine) {
  struct Case {
    std::string userdir, userid;
  };
  // Directories with a space, quote, tab, ".." component or empty value, and ids that are empty,
  // "..", contain a space or a slash, are each refused with a ValueError.
  const std::vector<Case> cases = {
      {"/tmp/my dir", "local4242"}, {"/tmp/a\"b", "local4242"}, {"/tmp/../etc", "local4242"},
      {"..", "local4242"},          {"", "local4242"},          {"/tmp/x\ty", "local4242"},
      {"/tmp/local4242", "../x"},   {"/tmp/local4242", ""},     {"/tmp/local4242", "a b"},
      {"/tmp/local4242", ".."},     {"/tmp/local4242", "a/b"},
  };
  for (const auto& c : cases) {
    db->record.userdir = c.userdir;
    db->record.userid = c.userid;
    EXPECT_THROW(service.call("get_model_info", {"tok", "model.qdv"}), core::ValueError)
        << c.userdir << " " << c.userid;
  }
  EXPECT_EQ(calls().events(), Words{});
  // Refused before the job log is opened: the log directory stays empty.
  EXPECT_TRUE(fs::is_empty(logdir));
  // Dots inside a name are fine.
  EXPECT_EQ(user_directory_problem("/tmp/a..b/./c"), "");
  EXPECT_EQ(user_id_problem("user.1"), "");
}

TEST_F(JobServiceTest, CallsThatDoNotFitTheOperation) {
  // primeModel's stopat value has no default, so leaving it out is a TypeError like a Python
  // call's.
  EXPECT_THROW(service.call("primeModel", {"tok", "train.csv", "val.csv", "model.pt"}),
               core::TypeError);
  try {
    service.call("capacity", {"tok", "clean.csv", true, 1});
    ADD_FAILURE();
  } catch (const core::TypeError& e) {
    // The count includes the token: capacity takes token, file name and an optional flag.
    EXPECT_STREQ(e.what(), "capacity() takes from 2 to 3 positional arguments but 4 were given");
  }
  try {
    service.call("printModel", {"tok"});
    ADD_FAILURE();
  } catch (const core::TypeError& e) {
    EXPECT_STREQ(e.what(), "printModel() missing 1 required positional argument: 'filename'");
  }
  // terminate and init are methods of the service but not reachable through call.
  EXPECT_THROW(service.call("terminate", {}), core::AttributeError);
  EXPECT_THROW(service.call("init", {"/tmp"}), core::AttributeError);
  EXPECT_THROW(service.call("version", {1}), core::TypeError);
  // The refused terminate call left the service running.
  EXPECT_FALSE(service.SERVERTERMINATE);
  EXPECT_EQ(calls().events(), Words{});
}

TEST_F(JobServiceTest, NotSetUpOrNoLogDirectory) {
  // A service with no log directory or database set up refuses jobs with a PyError.
  JobService fresh;
  EXPECT_THROW(fresh.call("capacity", {"tok", "clean.csv"}), core::PyError);

  service.LOGDIR = logdir + "/missing";
  // A missing log directory stops short and long jobs alike before any tool runs.
  EXPECT_THROW(service.call("capacity", {"tok", "clean.csv"}), core::FileNotFoundError);
  EXPECT_THROW(service.call("buildXGBModel", {"tok", "a", "b", "c"}), core::FileNotFoundError);
  EXPECT_EQ(calls().events(), Words{});
  EXPECT_FALSE(service.PROCESS.has_value());
}

TEST_F(JobServiceTest, AToolThatCannotBeFoundLeavesNoJob) {
  // remove reports whether the tool was registered.
  ASSERT_TRUE(ToolRegistry::instance().remove("capacity"));
  try {
    service.call("capacity", {"tok", "clean.csv"});
    ADD_FAILURE() << "no error";
  } catch (const core::PyError& e) {
    // A tool that is not registered is reported as a ModuleNotFoundError.
    EXPECT_EQ(e.kind(), "ModuleNotFoundError");
  }
  EXPECT_FALSE(service.PROCESS.has_value());
  // The log is opened before the tool is looked up.
  EXPECT_TRUE(fs::exists(job_log()));  // opened, and closed again
  // Restores the fakes, after which the same call works again.
  register_fake_tools();
  EXPECT_EQ(service.call("capacity", {"tok", "clean.csv"}),
            Value(bracketed({"-inputfile", D + "clean.csv"})));
}

// ---- Short and long jobs, isBusy

TEST_F(JobServiceTest, ShortJobKeepsTheToolsStatus) {
  // Status -1 with the release already open: the fake does not block but still ends with -1.
  auto h = hold("model_meter_pt", -1);
  h->release->open();
  EXPECT_EQ(service.call("modelmeter", {"tok", "model.pt"}), Value("[" + D + "model.pt]\n"));
  // A short job keeps its tool's status even when it is not 0.
  EXPECT_EQ(service.last_exit_status, -1);
  EXPECT_FALSE(service.PROCESS.has_value());
  // The next job starts at once.
  EXPECT_EQ(service.call("printModel", {"tok", "model.pt"}), Value("[" + D + "model.pt]\n"));
  // Each job sets the status afresh.
  EXPECT_EQ(service.last_exit_status, 0);
  // No wait was needed: the short job was over before the next one was asked for.
  EXPECT_EQ(pauses, 0);
}

TEST_F(JobServiceTest, LongJobReturnsAtOnceAndIsBusyFollowsIt) {
  // The job will end with status 3 once released.
  auto h = hold("train_rigor", 3);
  EXPECT_EQ(service.call("rigorRun", {"tok", "model.pt", "clean.csv"}), Value(true));
  ASSERT_TRUE(h->started->wait());
  // Asking twice while the tool runs leaves the job current.
  EXPECT_TRUE(service.isBusy());
  EXPECT_TRUE(service.isBusy());
  EXPECT_TRUE(service.PROCESS.has_value());
  // about and version need no token and answer while the job runs.
  EXPECT_EQ(service.call("version", {}), Value(0.991));
  EXPECT_EQ(service.call("about", {}), Value(service.ABOUTSTR));
  EXPECT_NE(service.ABOUTSTR.find("0.991"), std::string::npos);

  h->release->open();
  wait_for_current_tool();
  // The tool has ended, but the job stays current until isBusy is asked.
  EXPECT_TRUE(service.PROCESS.has_value());  // ended, not yet noticed
  EXPECT_FALSE(service.isBusy());
  EXPECT_FALSE(service.PROCESS.has_value());
  // isBusy stored the ended job's status.
  EXPECT_EQ(service.last_exit_status, 3);
  EXPECT_FALSE(service.isBusy());
  // Only the rigor tool ran, and it ended before the test's last checks.
  EXPECT_EQ(calls().events(),
            (Words{call_record("train_rigor", {D + "model.pt", D + "clean.csv", "-num_seeds", "10",
                                               "-backend_dir", "./", "-forcesplit", "-1"}),
                   "end train_rigor"}));
}

TEST_F(JobServiceTest, AJobRequestedWhileALongJobRunsStartsAfterItsEnd) {
  auto build = hold("autosizing_thermal_NN");
  ASSERT_EQ(service.call("buildModel", {"tok", "train.csv", "val.csv", "model.pt"}), Value(true));
  ASSERT_TRUE(build->started->wait());

  // The measuring request runs on a thread of its own, since it waits; this
  // thread leaves the service alone until it has returned.
  auto waiting = make_gate();
  // The caller's first pause opens the gate, which tells this thread the caller is waiting on the
  // busy build.
  on_pause = [&] { waiting->open(); };
  Value measured;
  // Blocks until the build ends, so it runs on its own thread.
  std::thread caller([&] { measured = service.call("capacity", {"tok", "clean.csv", true}); });
  ASSERT_TRUE(waiting->wait());
  // The measuring tool has not started while the build is still held.
  EXPECT_EQ(calls().events().size(), 1u);  // only the build has started
  // Releasing the build lets the waiting caller's busy check see it end and start the measuring
  // tool.
  build->release->open();
  caller.join();

  const Words events = calls().events();
  // Order proves the wait: build call, build end, then the capacity call.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], "end autosizing_thermal_NN");
  EXPECT_EQ(events[2], call_record("capacity", {"-inputfile", D + "clean.csv", "-json"}));
  EXPECT_EQ(measured, Value(bracketed({"-inputfile", D + "clean.csv", "-json"})));
  // Its own busy check cleared the finished build.
  EXPECT_FALSE(service.PROCESS.has_value());
  // At least one pause passed between the caller's busy checks.
  EXPECT_GT(pauses, 0);
}

TEST_F(JobServiceTest, ASecondLongJobReturnsOnlyOnceTheFirstHasEnded) {
  auto first = hold("buildMEClassifier");
  ASSERT_EQ(service.call("buildMEModel", {"tok", "train.csv", "val.csv", "model.pt", 0.95}),
            Value(true));
  ASSERT_TRUE(first->started->wait());
  auto waiting = make_gate();
  on_pause = [&] { waiting->open(); };
  Value second;
  std::thread caller([&] {
    // Another long job, asked for while the first is held, blocks this thread until the first
    // ends.
    second = service.call("buildXGBModel", {"tok", "train.csv", "val.csv", "model.pt"});
  });
  ASSERT_TRUE(waiting->wait());
  first->release->open();
  caller.join();
  // It returns true only after the first build ended, then runs itself.
  EXPECT_EQ(second, Value(true));
  wait_for_current_tool();
  EXPECT_FALSE(service.isBusy());
  const Words events = calls().events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], "end buildMEClassifier");
  // The third event starts with the XGB tool's name; its words are checked elsewhere.
  EXPECT_EQ(events[2].rfind("measured_xgboost|", 0), 0u);
}

TEST_F(JobServiceTest, CtrlCEndsTheWaitForABusyJob) {
  // No pause hook here, so this service sleeps between busy checks and checks the interrupt flag.
  JobService plain;  // with the service's own 0.1 s pause
  plain.LOGDIR = logdir;
  plain.database = db;
  auto build = hold("measured_xgboost");
  ASSERT_EQ(plain.call("buildXGBModel", {"tok", "train.csv", "val.csv", "model.pt"}), Value(true));
  ASSERT_TRUE(build->started->wait());
  // Raised before the call, so the wait for the busy build ends with KeyboardInterrupt instead of
  // waiting.
  core::raise_interrupt_flag();
  EXPECT_THROW(plain.call("capacity", {"tok", "clean.csv"}), core::KeyboardInterrupt);
  EXPECT_EQ(calls().events().size(), 1u);  // the measuring tool never started
  // The interrupted caller leaves the build as the current job.
  EXPECT_TRUE(plain.isBusy());
  build->release->open();
  // Waits on a copy of the handle so the build's thread ends before the service's busy check.
  virtualos::Process(*plain.PROCESS).communicate();
  EXPECT_FALSE(plain.isBusy());
}

TEST_F(JobServiceTest, TheRigorSearchRunsNestedJobsInsideItsOwn) {
  // A stand-in search: from inside its job it runs a split and a build per
  // seed through the runner, as the real one does, waiting for each.
  EventLog nested;
  // Replaces the rigor fake; with the backend_dir value at args[5] ("./") and the model path at
  // args[0], each command reads ./split_trainval "<dir>model.pt" -forcesplit <seed>.
  ToolRegistry::instance().add({"train_rigor", [&nested](const Words& args, ToolIO& io) {
                                  for (int seed = 0; seed < 2; ++seed) {
                                    // Popen parses the command string, drops the quotes and runs
                                    // the registered split fake inside this job.
                                    auto split = virtualos::Popen(args.at(5) + "split_trainval \"" +
                                                                  args.at(0) + "\" -forcesplit " +
                                                                  std::to_string(seed));
                                    // Element 0 of communicate() is the nested job's printed
                                    // output, the fake's bracketed words.
                                    nested.add(split.communicate().at(0));
                                  }
                                  io.out << "search done\n";
                                  return 0;
                                }});
  ASSERT_EQ(service.call("rigorRun", {"tok", "model.pt", "clean.csv", 2}), Value(true));
  wait_for_current_tool();
  EXPECT_FALSE(service.isBusy());
  EXPECT_EQ(nested.events(), (Words{bracketed({D + "model.pt", "-forcesplit", "0"}),
                                    bracketed({D + "model.pt", "-forcesplit", "1"})}));
  EXPECT_EQ(calls().events().size(), 2u);  // the two nested splits
  // Puts the recording rigor fake back.
  register_fake_tools();
}

// ---- terminate, kill, signals

TEST_F(JobServiceTest, TerminateWithoutAJobOnlySetsTheFlag) {
  // With no job current, terminate only prints its line and sets the flag, without ending the run.
  service.terminate();
  EXPECT_EQ(console.str(), "Shutting down RPC server\n");
  EXPECT_TRUE(service.SERVERTERMINATE);
  // kill without a job prints its own line and also returns normally.
  service.kill();
  EXPECT_EQ(console.str(), "Shutting down RPC server\nKilling RPC server\n");
}

TEST_F(JobServiceTest, TerminateWithARunningJobEndsTheRun) {
  auto h = hold("measured_xgboost");
  service.call("buildXGBModel", {"tok", "train.csv", "val.csv", "model.pt"});
  ASSERT_TRUE(h->started->wait());
  // A copy kept so the ended job can still be checked after terminate.
  virtualos::Process job = *service.PROCESS;
  try {
    service.terminate();
    ADD_FAILURE() << "the run goes on";
  } catch (const core::ExitRequest& e) {
    // With a job current, terminate ends the job and then asks the run to end with code 0.
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_TRUE(service.SERVERTERMINATE);
  // The terminated job reports status 0, and its stderr holds the terminate marker.
  EXPECT_EQ(job.poll(), 0);
  EXPECT_NE(job.captured_stderr().find("virtualos.terminate()"), std::string::npos);
  // The job's capture never took the service's own line.
  EXPECT_EQ(console.str(), "Shutting down RPC server\n");
}

TEST_F(JobServiceTest, KillWithARunningJobClearsItAndEndsTheRun) {
  auto h = hold("train_pytorch_sigmoid");
  service.call("primeModel", {"tok", "train.csv", "val.csv", "model.pt", 1.0});
  ASSERT_TRUE(h->started->wait());
  // Copied so the job can be polled after kill clears it from the service.
  virtualos::Process job = *service.PROCESS;
  EXPECT_THROW(service.kill(), core::ExitRequest);
  EXPECT_FALSE(service.PROCESS.has_value());
  // The killed job reports -9; its fake thread is still blocked.
  EXPECT_EQ(job.poll(), -9);
  EXPECT_EQ(console.str(), "Killing RPC server\n");
  // The release lets the blocked fake thread finish before TearDown counts tool threads.
  h->release->open();
  job.communicate();
}

TEST_F(JobServiceTest, SignalHandler) {
  // Signal 2 is only reported.
  service.signalhandler(2);
  EXPECT_EQ(console.str(), "RPCServer got signal: 2\n");
  EXPECT_FALSE(service.SERVERTERMINATE);
  // Signal 15 is reported and then handled like terminate.
  service.signalhandler(15);
  EXPECT_EQ(console.str(),
            "RPCServer got signal: 2\nRPCServer got signal: 15\nShutting down RPC server\n");
  EXPECT_TRUE(service.SERVERTERMINATE);
}

// ---- init and the local user database

TEST_F(JobServiceTest, InitSetsUpLocalModeAndWarnsWithoutAGpu) {
  JobService local;
  std::ostringstream out;
  local.console = &out;
  local.cuda_available = [] { return false; };
  local.init(logdir);
  // Each init probes again, so two inits without a GPU print the warning twice.
  local.init(logdir);
  const std::string warning =
      "WARNING: Could not detect a GPU. Neural Network generation will be slow.\n";
  EXPECT_EQ(out.str(), warning + warning);
  EXPECT_EQ(local.LOGDIR, logdir);
  // init replaces the database with a local one.
  auto* db_local = dynamic_cast<localdb*>(local.database.get());
  ASSERT_NE(db_local, nullptr);
  // The local users directory is the log directory plus "local" and the process id.
  EXPECT_EQ(db_local->usersdir(), logdir + "/local" + std::to_string(::getpid()));

  JobService with_gpu;
  std::ostringstream quiet;
  with_gpu.console = &quiet;
  with_gpu.cuda_available = [] { return true; };
  with_gpu.init(logdir);
  EXPECT_EQ(quiet.str(), "");

  // Without a probe of its own the service asks the process-wide one.
  rpcserver::set_cuda_probe([] { return true; });
  JobService probed;
  probed.console = &quiet;
  probed.init(logdir);
  EXPECT_EQ(quiet.str(), "");
  // With no probe at all, init warns as if there were no GPU.
  rpcserver::set_cuda_probe(nullptr);
  probed.init(logdir);
  EXPECT_EQ(quiet.str(), warning);

  // A job in local mode: the log beside the workspace, named after the user.
  ToolRegistry::instance().add({"printmodel_pt", [](const Words&, ToolIO&) { return 0; }});
  // The local database accepts even an empty token.
  EXPECT_EQ(local.call("printModel", {"", "model.pt"}), Value(""));
  // In local mode the log is named after the local user, in the log directory.
  EXPECT_TRUE(fs::exists(logdir + "/local" + std::to_string(::getpid()) + ".log"));
  register_fake_tools();
}

TEST(LocalDatabase, AcceptsEveryTokenForTheOneLocalUser) {
  // usersdir is the given directory plus "local" and the given number.
  localdb db("/tmp", 4242);
  EXPECT_EQ(db.usersdir(), "/tmp/local4242");
  // Any token, even an empty Value, is accepted, echoed back in the record and mapped to the same
  // local user with an empty key.
  for (const Value& token : {Value(""), Value("abc"), Value(17), Value()}) {
    const UserRecord r = db.authenticate_token(token);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.token, token);
    EXPECT_EQ(r.userid, "local4242");
    EXPECT_EQ(r.userdir, "/tmp/local4242");
    EXPECT_EQ(r.key, "");
    EXPECT_FALSE(r.email.empty());
  }
}

}  // namespace
}  // namespace orvellan::quandrivel
