// Real tools run as jobs of the local job service: the service set up by
// init over a private temporary directory, files placed in the local
// workspace, and each operation's answer compared with what the tool prints
// when run directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "core/literal.hpp"
#include "quandrivel/rpcserver.hpp"
#include "state/network.hpp"
#include "state/qdvstate.hpp"
#include "state/state_test_util.hpp"
#include "state/tagged_value.hpp"  // identical
#include "tools/buildMEClassifier.hpp"
#include "tools/capacity.hpp"
#include "tools/registry.hpp"

namespace orvellan {
namespace {

using core::Value;
using quandrivel::rpcserver::JobService;

class RealToolJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::register_all_tools();
    service.console = &console;
    service.cuda_available = [] { return false; };
    service.init(dir.path());
    workspace = dir.path() + "/local" + std::to_string(::getpid());
    std::filesystem::create_directory(workspace);
  }
  std::string in_workspace(const std::string& name) const { return workspace + "/" + name; }

  testing::TempDir dir;
  std::string workspace;
  std::ostringstream console;
  JobService service;
};

TEST_F(RealToolJobs, ModelToolsAnswerThroughTheService) {
  state::write_network_file(testing::example_network(10, 5, 1), in_workspace("model.pt"));

  EXPECT_EQ(service.call("modelmeter", {"any token", "model.pt", true}),
            Value("{\"model_capacity\":61.0, \"architecture_efficiency\":1.0}\n"));
  EXPECT_EQ(service.call("modelmeter", {"any token", "model.pt"}),
            Value("Architecture capacity (MEC):     61 bits\n"
                  "Architecture efficiency:   1.0 bits/parameter\n"));
  EXPECT_EQ(service.last_exit_status, 0);
  EXPECT_EQ(service.call("printModel", {"", "model.pt"}),
            Value("Sequential(\n"
                  "  (0): Linear(in_features=10, out_features=5, bias=True)\n"
                  "  (1): ReLU()\n"
                  "  (2): Linear(in_features=5, out_features=1, bias=True)\n"
                  ")\n"));

  // A file that holds no network: an empty answer, a failed status, and the
  // next job starts at once.
  testing::write_text(in_workspace("junk.pt"), "not a network");
  EXPECT_EQ(service.call("modelmeter", {"", "junk.pt"}), Value(""));
  EXPECT_EQ(service.last_exit_status, -1);
  EXPECT_EQ(service.call("printModel", {"", "junk.pt"}), Value(""));
  EXPECT_FALSE(service.PROCESS.has_value());

  // The job log lies beside the workspace and stays empty.
  const std::string job_log = workspace + ".log";
  ASSERT_TRUE(std::filesystem::exists(job_log));
  EXPECT_EQ(std::filesystem::file_size(job_log), 0u);
  EXPECT_EQ(console.str(),
            "WARNING: Could not detect a GPU. Neural Network generation will be slow.\n");
}

TEST_F(RealToolJobs, ModelInfoAndTheStateToPredictorTool) {
  EXPECT_EQ(service.call("get_model_info", {"", "model.qdv"}),
            Value("{\"critical_error\": \"FileNotFoundError\"}\n"));

  state::QDVModel s(in_workspace("model.qdv"));
  s.MEC = 36;
  s.energy_thresholds = Value::list({0.5, 2.0});
  s.save();
  const Value answer = service.call("get_model_info", {"", "model.qdv"});
  ASSERT_TRUE(answer.is_str());
  const std::string& text = answer.as_str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.rfind("{'model_cap': 36, 'energy_thresholds': [0.5, 2.0], ", 0), 0u) << text;
  const Value record = core::literal_eval(text.substr(0, text.size() - 1));
  EXPECT_TRUE(state::identical(record, s.get_model_info())) << text;

  // The state offers no conversion into a program: always an empty answer.
  EXPECT_EQ(service.call("toPythonPredictor", {"", "model.qdv", true}), Value(""));
  EXPECT_EQ(service.last_exit_status, -1);
}

TEST_F(RealToolJobs, TheEnergyThresholdBuilderRunsAsALongJob) {
  quandrivel::ToolRegistry::instance().add({"buildMEClassifier", tools::buildMEClassifier::run});
  std::string train, val;
  for (int i = 0; i < 80; ++i) {
    const int c = i % 2;
    (i < 60 ? train : val) += std::to_string(i % 9 + 4 * c) + "," + std::to_string(i % 4) + "," +
                              std::to_string(c) + "\n";
  }
  testing::write_text(in_workspace("train.csv"), train);
  testing::write_text(in_workspace("val.csv"), val);

  EXPECT_EQ(service.call("buildMEModel", {"", "train.csv", "val.csv", "model.pt", 0.95}),
            Value(true));
  // Wait for the job through the job itself, then let isBusy notice its end.
  ASSERT_TRUE(service.PROCESS.has_value());
  quandrivel::virtualos::Process(*service.PROCESS).communicate();
  EXPECT_FALSE(service.isBusy());
  EXPECT_FALSE(service.PROCESS.has_value());
  EXPECT_EQ(service.last_exit_status, 0);

  // What the job left in the workspace: the model file and the state.
  EXPECT_TRUE(std::filesystem::exists(in_workspace("model.pt")));
  state::QDVModel s(in_workspace("model.qdv"));
  s.load();
  EXPECT_EQ(s.modeltype, state::ECMODEL);
  const Value info = service.call("get_model_info", {"", "model.qdv"});
  ASSERT_TRUE(info.is_str());
  const Value record = core::literal_eval(info.as_str().substr(0, info.as_str().size() - 1));
  EXPECT_TRUE(record["energy_thresholds"].is_list()) << info.as_str();
}

TEST_F(RealToolJobs, TheDataMeterMeasuresATableInTheWorkspace) {
  quandrivel::ToolRegistry::instance().add({"capacity", tools::capacity::run});
  std::string table;
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 60; ++i)
      table += std::to_string(i % 7 + c) + "," + std::to_string(i % 5) + "," +
               std::to_string(i % 3) + "," + std::to_string(c) + "\n";
  testing::write_text(in_workspace("clean.csv"), table);
  testing::TempDir elsewhere;
  testing::write_text(elsewhere.file("clean.csv"), table);

  // The same report as the tool gives when run directly on a copy.
  std::ostringstream direct, ignored;
  quandrivel::ToolIO io{direct, ignored};
  ASSERT_EQ(tools::capacity::run({"-inputfile", elsewhere.file("clean.csv"), "-json"}, io), 0);
  const Value answer = service.call("capacity", {"", "clean.csv", true});
  EXPECT_EQ(answer, Value(direct.str()));
  EXPECT_EQ(service.last_exit_status, 0);
  EXPECT_NE(direct.str().find("\"instances\": 120"), std::string::npos) << direct.str();
  // The tool kept its report in the state beside the table.
  EXPECT_TRUE(std::filesystem::exists(in_workspace("model.qdv")));

  // A table the data meter refuses: nothing on standard output.
  testing::write_text(in_workspace("bad.csv"), "1,0\n2,2\n");
  EXPECT_EQ(service.call("capacity", {"", "bad.csv", true}), Value(""));
}

}  // namespace
}  // namespace orvellan
