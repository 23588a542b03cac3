// The model tools run through the tool interface: their standard output,
// exit status and diagnostic records for the worked examples and the
// failure paths; a state written by one side and read back by the model-info
// tool.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "core/literal.hpp"
#include "core/pytext.hpp"
#include "log/logme.hpp"
#include "quandrivel/tool.hpp"
#include "state/network.hpp"
#include "state/qdvstate.hpp"
#include "state/state_test_util.hpp"
#include "state/tagged_value.hpp"
#include "tests/tools/log_capture.hpp"
#include "tools/export.hpp"
#include "tools/get_model_info.hpp"
#include "tools/model_meter_pt.hpp"
#include "tools/printmodel_pt.hpp"
#include "tools/toPythonPredictor.hpp"

namespace orvellan {
namespace {

using core::Value;
using testing::TempDir;

using tools::testing_support::records;
// Registers the log-capture environment with gtest once for the whole test binary, so `records()`
// collects the log of every tool run; the pointer is kept only so the registration runs during
// static initialization.
const auto* const capture_log =
    ::testing::AddGlobalTestEnvironment(new tools::testing_support::CaptureLog());

// Everything one tool run leaves behind: the status `run_tool` returns, the text written to the
// output and error streams, and the log records made during the run.
struct ToolRun {
  int status = 0;
  std::string out;
  std::string err;
  std::string log;
};

// Runs a tool in-process, with string streams standing in for its output and error streams. The
// log buffer is emptied first, so `r.log` holds only this run's records; without that, records
// from an earlier run could satisfy `expect_in_order` by accident.
ToolRun run(const char* name, quandrivel::ToolFunction tool, const std::vector<std::string>& args) {
  records()->str("");
  std::ostringstream out, err;
  quandrivel::ToolIO io{out, err};
  ToolRun r;
  // The status is what the tests compare with 0 for success, -1 for a failure during processing
  // and 2 for an argument error.
  r.status = quandrivel::run_tool({name, std::move(tool)}, args, io);
  r.out = out.str();
  r.err = err.str();
  r.log = records()->str();
  return r;
}

// The texts appear in the log in this order.
void expect_in_order(const std::string& log, const std::vector<std::string>& texts) {
  // `at` is the end of the previous match, so each text must start after the previous text ends.
  // Example: {"Starting", "Ending"} against "Ending Starting" finds "Starting" at 7, moves `at` to
  // 15, and then fails to find "Ending".
  std::size_t at = 0;
  for (const auto& t : texts) {
    const auto found = log.find(t, at);
    // `ASSERT` in a void helper returns only from this helper, so the calling test goes on after a
    // miss; the message prints the whole log.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << t << "\n" << log;
    at = found + t.size();
  }
}

// Writes the network under `name` in the temporary directory and returns the path the tools are
// given; tests that need only one model file take the default name.
std::string save_network(const TempDir& dir, const state::Network& n,
                         const char* name = "model.pt") {
  state::write_network_file(n, dir.file(name));
  return dir.file(name);
}

// ---- model_meter_pt

TEST(ModelMeter, WorkedExamples) {
  TempDir dir;
  // With 10 inputs, 5 hidden and 1 output there are 10*5+5+5*1+1 = 61 parameters; with 8, 2 and 50
  // there are 8*2+2+2*50+50 = 168.
  const std::string small = save_network(dir, testing::example_network(10, 5, 1), "small.pt");
  const std::string wide = save_network(dir, testing::example_network(8, 2, 50), "wide.pt");
  state::Network frozen_net = testing::example_network(8, 2, 50);
  // Index 2 is the second `Linear` layer, after the `ReLU` at index 1, as the printed module tree
  // shows. Freezing its 2x50 weight takes 100 parameters out of the trainable count: 168 - 100 =
  // 68.
  std::get<state::LinearLayer>(frozen_net.layers[2]).weight.requires_grad = false;
  const std::string frozen = save_network(dir, frozen_net, "frozen.pt");
  struct Case {
    std::string file;
    bool json;
    std::string out;
  };
  // Efficiency is capacity over trainable parameters: 61/61 = 1.0 for `small`, 36/168 =
  // 0.21428571428571427 for `wide`, and 36/68 for `frozen`, whose digits come from `py_repr`
  // rather than being written out. JSON mode prints the capacity as a float.
  const std::vector<Case> cases = {
      {small, false,
       "Architecture capacity (MEC):     61 bits\nArchitecture efficiency:   1.0 bits/parameter\n"},
      {wide, false,
       "Architecture capacity (MEC):     36 bits\n"
       "Architecture efficiency:   0.21428571428571427 bits/parameter\n"},
      {wide, true, "{\"model_capacity\":36.0, \"architecture_efficiency\":0.21428571428571427}\n"},
      {small, true, "{\"model_capacity\":61.0, \"architecture_efficiency\":1.0}\n"},
      // Frozen parameters leave the count, not the capacity.
      {frozen, false,
       "Architecture capacity (MEC):     36 bits\nArchitecture efficiency:   " +
           core::py_repr(36.0 / 68.0) + " bits/parameter\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{c.file};
    if (c.json) args.push_back("-json");
    const ToolRun r = run("model_meter_pt", tools::model_meter_pt::run, args);
    EXPECT_EQ(r.status, 0) << c.file;
    // Streaming the file name into the message shows which case failed.
    EXPECT_EQ(r.out, c.out) << c.file;
  }
}

TEST(ModelMeter, LogsTheMeasurements) {
  TempDir dir;
  const std::string wide = save_network(dir, testing::example_network(8, 2, 50));
  const ToolRun r = run("model_meter_pt", tools::model_meter_pt::run, {wide});
  // The log carries more than stdout: per-layer capacities 18 and 18 that sum to the printed 36,
  // and shapes in PyTorch's out-by-in order ([2, 8] for the 8-to-2 layer). The parameter tensors'
  // values are not fixed, so only the opening of their printout is matched.
  expect_in_order(
      r.log, {"Starting " + log::program_name() + " on " + wide, "Model capacity (MEC):    36 bits",
              "Layer capacities (MEC):    [18, 18]", "Layer Shapes:['(8, 2)', '(2, 50)']",
              "Param Shapes:['torch.Size([2, 8])', 'torch.Size([2])', "
              "'torch.Size([50, 2])', 'torch.Size([50])']",
              "Parameters:", "['Parameter containing:\\ntensor([[",
              "Number Parameters:   168 params", "Ending " + log::program_name()});
}

TEST(ModelMeter, FailurePaths) {
  TempDir dir;
  state::Network frozen = testing::example_network(3, 2, 1);
  // `get_if` skips the `ReLU`; freezing every weight and bias leaves zero trainable parameters, so
  // the efficiency division fails. The bias is dereferenced, which relies on each `Linear` having
  // one (`bias=True` in the module tree).
  for (auto& layer : frozen.layers) {
    if (auto* l = std::get_if<state::LinearLayer>(&layer)) {
      l->weight.requires_grad = false;
      l->bias->requires_grad = false;
    }
  }
  const std::string none_trainable = save_network(dir, frozen);
  // Text mode has printed the capacity line when the division fails.
  ToolRun r = run("model_meter_pt", tools::model_meter_pt::run, {none_trainable});
  // The log gives the failure in Python's own wording for a zero division, after the capacity line
  // was already printed.
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "Architecture capacity (MEC):     11 bits\n");
  expect_in_order(r.log,
                  {"EXCEPTION in", "Processing ended due to: float division by zero", "Ending "});
  // In JSON mode nothing is printed before the failure, so stdout stays empty.
  r = run("model_meter_pt", tools::model_meter_pt::run, {none_trainable, "-json"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "");

  r = run("model_meter_pt", tools::model_meter_pt::run, {dir.file("absent.pt")});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "");
  expect_in_order(r.log, {"Processing ended due to: [Errno 2] No such file or directory"});

  // No file argument prints a usage message on stderr with status 2; `-h` prints help on stdout
  // with status 0.
  r = run("model_meter_pt", tools::model_meter_pt::run, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("usage: model_meter_pt"), std::string::npos) << r.err;
  r = run("model_meter_pt", tools::model_meter_pt::run, {"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Measures efficiency of a model"), std::string::npos) << r.out;
}

// ---- printmodel_pt

TEST(PrintModel, PrintsTheModuleTree) {
  TempDir dir;
  const std::string file = save_network(dir, testing::example_network(10, 5, 1));
  ToolRun r = run("printmodel_pt", tools::printmodel_pt::run, {file});
  EXPECT_EQ(r.status, 0);
  // The expected text is the PyTorch module printout of a `Sequential`; its indices are the ones
  // used for `layers[2]` above.
  EXPECT_EQ(r.out,
            "Sequential(\n"
            "  (0): Linear(in_features=10, out_features=5, bias=True)\n"
            "  (1): ReLU()\n"
            "  (2): Linear(in_features=5, out_features=1, bias=True)\n"
            ")\n");
  r = run("printmodel_pt", tools::printmodel_pt::run, {dir.file("absent.pt")});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "");
  // For a missing file this tool logs no exception line, only the reason and the end line.
  EXPECT_EQ(r.log.find("EXCEPTION in"), std::string::npos);
  expect_in_order(r.log, {"Processing ended due to: [Errno 2]", "Ending "});
  // An extra positional argument is an argument error, status 2.
  r = run("printmodel_pt", tools::printmodel_pt::run, {file, "extra"});
  EXPECT_EQ(r.status, 2);
}

// ---- get_model_info

TEST(GetModelInfo, FreshStatePrintsEveryDefault) {
  // A state saved with no field set. Each key prints its default: '' for unset scalars, [] for
  // lists and False for `pcatrue`. The key order is fixed, so the whole line is compared.
  TempDir dir;
  state::QDVModel(dir.file("model.qdv")).save();
  const ToolRun r = run("get_model_info", tools::get_model_info::run, {dir.file("model.qdv")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{'model_cap': '', 'energy_thresholds': '', 'leaf_labels': '', 'default_label': '', "
            "'list_of_cols_to_normalize': [], 'pcatrue': False, 'whiten': '', 'start_label': '', "
            "'n_boosters': '', 'w_h': [], 'b_h': [], 'w_o': [], 'b_o': [], 'pca_mean': [], "
            "'pca_components': [], 'explained_variance': [], 'column_mappings': '', "
            "'n_output_logits': '', 'split_vals_dict': '', 'split_feats_dict': '', "
            "'yes_children_dict': '', 'logits_dict': ''}\n");
}

TEST(GetModelInfo, NumbersAndMapsInTheirLiteralForm) {
  TempDir dir;
  state::QDVModel s(dir.file("model.qdv"));
  s.MEC = 12;
  s.energy_thresholds = Value::list({0.5, 2.0});
  // These values sit on the edges of Python's float printing: 1e16 prints as 1e+16 while 1e15
  // prints in full as 1000000000000000.0, 1e-05 keeps exponent form while 0.0001 does not, and
  // -0.0 keeps its sign.
  s.b_h = {1.0, 0.0, 1e-05, 0.0001, 1e16, 1e15, -0.0};
  s.NormalizedColumns({3}, Value::list({Value::dict({{65536.0, 0}, {70000.0, 1}})}));
  s.save();
  const ToolRun r = run("get_model_info", tools::get_model_info::run, {dir.file("model.qdv")});
  EXPECT_EQ(r.status, 0);
  // `rfind(…, 0) == 0` is a starts-with check: `MEC` prints under the key `model_cap` as an int,
  // and the thresholds come next in key order.
  EXPECT_EQ(r.out.rfind("{'model_cap': 12, 'energy_thresholds': [0.5, 2.0], ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("'b_h': [1.0, 0.0, 1e-05, 0.0001, 1e+16, 1000000000000000.0, -0.0]"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("'list_of_cols_to_normalize': [3]"), std::string::npos);
  EXPECT_NE(r.out.find("'column_mappings': [{65536.0: 0, 70000.0: 1}]"), std::string::npos);
  // On success only the state's own loading line is logged.
  EXPECT_EQ(r.log.find("Starting"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Ending"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("Loading QDVState with filename: "), std::string::npos) << r.log;
}

TEST(GetModelInfo, StateWrittenOnOneSideReadsBackThroughTheTool) {
  TempDir dir;
  state::QDVModel s(dir.file("model.qdv"));
  s.MEC = 36;
  // `0.1f` widens to the double 0.10000000149011612, so its long printed form must survive
  // printing and parsing for `identical` to hold.
  s.w_h = {{0.1f, -0.25}, {3.0, 1e-07}};
  s.b_h = {0.5, -0.5};
  s.w_o = {{1.5, -2.0}};
  s.b_o = {0.125};
  s.n_output_logits = 1;
  s.leaf_labels = Value::list({0.0, 1.0});
  s.start_label = 1;
  s.default_label = 0;
  s.logits_dict = "{0: [0.5, -0.25], 1: [1.0]}";
  state::PcaRecord pca;
  pca.mean = {0.5, 1.0};
  pca.components = {{0.6, 0.8}};
  pca.n_components = 1;
  pca.explained_variance = {2.0};
  s.addPCA(pca);
  s.save();
  const ToolRun r = run("get_model_info", tools::get_model_info::run, {dir.file("model.qdv")});
  ASSERT_EQ(r.status, 0);
  ASSERT_FALSE(r.out.empty());
  ASSERT_EQ(r.out.back(), '\n');
  // The single trailing newline is dropped so that only the literal is parsed.
  const Value printed = core::literal_eval(r.out.substr(0, r.out.size() - 1));
  EXPECT_TRUE(state::identical(printed, s.get_model_info())) << r.out;
  state::QDVModel back(dir.file("model.qdv"));
  back.load();
  // An empty `differing_fields` means the reloaded state matches the saved one field by field,
  // beyond the info view compared above.
  EXPECT_TRUE(back.differing_fields(s).empty());
}

// Runs the built `orvellan-tool` binary as a child process, so the state file is read with nothing
// shared with this process.
TEST(GetModelInfo, StateSavedHereReadsBackInAToolProcessOfItsOwn) {
  TempDir dir;
  state::QDVModel s(dir.file("model.qdv"));
  s.MEC = 61;
  s.w_h = {{0.5, -1.0}};
  s.b_h = {0.25};
  s.n_output_logits = 1;
  // The largest finite double checks that its printed form parses back to the same value across
  // the process boundary.
  s.energy_thresholds = Value::list({1.7976931348623157e308});
  s.NormalizedColumns({0}, Value::list({Value::dict({{1.0, 0}, {2.0, 1}})}));
  s.setModel(testing::example_network(2, 1, 1), state::PTMODEL);
  s.save();
  const testing::ProcessResult child = testing::run_process(
      {std::string(ORV_BIN_DIR) + "/orvellan-tool", "get_model_info", dir.file("model.qdv")});
  ASSERT_EQ(child.status, 0) << "orvellan-tool is built with the tools";
  ASSERT_FALSE(child.out.empty());
  const Value printed = core::literal_eval(child.out.substr(0, child.out.size() - 1));
  EXPECT_TRUE(state::identical(printed, s.get_model_info())) << child.out;
}

// On failure this tool prints a failure object naming the exception class on stdout, with status
// -1, where the other tools leave stdout empty.
TEST(GetModelInfo, FailuresPrintTheFailureObject) {
  TempDir dir;
  ToolRun r = run("get_model_info", tools::get_model_info::run, {dir.file("absent.qdv")});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "{\"critical_error\": \"FileNotFoundError\"}\n");
  EXPECT_EQ(r.log.find("EXCEPTION in"), std::string::npos);
  expect_in_order(r.log, {"Processing ended due to: [Errno 2] No such file or directory",
                          "Ending " + log::program_name()});

  testing::write_text(dir.file("model.qdv"), "\x80\x04\x95 pickled");
  r = run("get_model_info", tools::get_model_info::run, {dir.file("model.qdv")});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "{\"critical_error\": \"ValueError\"}\n");
  EXPECT_EQ(testing::read_text(dir.file("model.qdv")), "\x80\x04\x95 pickled");

  // Without arguments the status is 2 and not even the failure object is printed.
  r = run("get_model_info", tools::get_model_info::run, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

// ---- export

TEST(Export, WritesTheGraphAndDescribesItOnRequest) {
  // `export` writes the graph silently. A Python check with `onnx` validates the file and prints
  // the input's element type, its shape [1, 7] for the 7-input network, and the output name.
  TempDir dir;
  const std::string model = save_network(dir, testing::example_network(7, 3, 1));
  ToolRun r = run("export", tools::export_::run, {model, dir.file("a.onnx")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const testing::ProcessResult check = testing::run_process(
      {"/usr/bin/python3", "-c",
       "import sys, onnx\nm = onnx.load(sys.argv[1])\nonnx.checker.check_model(m)\n"
       "i = m.graph.input[0].type.tensor_type\n"
       "print(i.elem_type, [d.dim_value for d in i.shape.dim], m.graph.output[0].name)",
       dir.file("a.onnx")});
  // The check needs `/usr/bin/python3` with the `onnx` package installed.
  EXPECT_EQ(check.status, 0) << "python3 with onnx is required";
  EXPECT_EQ(check.out, "11 [1, 7] f(x)\n");

  r = run("export", tools::export_::run, {model, dir.file("b.onnx"), "--verbose"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("%input[DOUBLE, 1x7]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("return %f(x)"), std::string::npos) << r.out;
  // Identical bytes in a.onnx and b.onnx show that `--verbose` changes only what goes to stdout.
  EXPECT_EQ(testing::read_text(dir.file("a.onnx")), testing::read_text(dir.file("b.onnx")));
  expect_in_order(r.log, {"Starting " + log::program_name() + " on " + model, "Ending "});
}

// The trainer records the trained network in the state and leaves the
// model file as built: the export takes the state's network when there is one.
TEST(Export, TakesTheTrainedNetworkOfTheStateBesideTheModelFile) {
  TempDir dir;
  const std::string model = save_network(dir, testing::example_network(7, 3, 1));
  state::QDVModel qdv(dir.file("model.qdv"));
  // The state beside the model file holds a 5-input network, so the export's input shape is [1, 5]
  // rather than the model file's [1, 7].
  qdv.setModel(testing::example_network(5, 2, 1), state::PTMODEL);
  qdv.save();
  const std::string shape_of =
      "import sys, onnx\nm = onnx.load(sys.argv[1])\n"
      "print([d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim])";
  ASSERT_EQ(run("export", tools::export_::run, {model, dir.file("a.onnx")}).status, 0);
  EXPECT_EQ(testing::run_process({"/usr/bin/python3", "-c", shape_of, dir.file("a.onnx")}).out,
            "[1, 5]\n");
  // Another model kind's state: the model file.
  qdv.setModel(std::string("model.pt"), state::XGBMODEL);
  qdv.save();
  ASSERT_EQ(run("export", tools::export_::run, {model, dir.file("b.onnx")}).status, 0);
  EXPECT_EQ(testing::run_process({"/usr/bin/python3", "-c", shape_of, dir.file("b.onnx")}).out,
            "[1, 7]\n");
}

TEST(Export, FailureWritesNoGraph) {
  TempDir dir;
  ToolRun r = run("export", tools::export_::run, {dir.file("absent.pt"), dir.file("x.onnx")});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "");
  // A failed export must not leave a partial output file.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.onnx")));
  expect_in_order(r.log, {"EXCEPTION in", "Processing ended due to: [Errno 2]", "Ending "});
  // `failure_reason` takes the reason text out of the error stream; it names the missing path as
  // it was given.
  EXPECT_EQ(quandrivel::failure_reason(r.err),
            "[Errno 2] No such file or directory: '" + dir.file("absent.pt") + "'");
  // Without the output argument this is an argument error, status 2.
  r = run("export", tools::export_::run, {dir.file("absent.pt")});
  EXPECT_EQ(r.status, 2);
}

TEST(Export, RefusesToWriteOverTheNetworkFile) {
  TempDir dir;
  const std::string model = save_network(dir, testing::example_network(3, 2, 1));
  const std::string before = testing::read_text(model);
  const std::string link = dir.file("link.pt");
  std::filesystem::create_symlink(model, link);
  for (const std::string& output : {model, link}) {
    SCOPED_TRACE(output);
    ToolRun r = run("export", tools::export_::run, {model, output});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(quandrivel::failure_reason(r.err),
              "The output file '" + output + "' is the input file '" + model +
                  "'; exporting the graph would destroy its input. Choose another output file.");
    EXPECT_EQ(testing::read_text(model), before);
  }
}

// ---- toPythonPredictor

TEST(ToPythonPredictor, EveryRunEndsOnTheFailurePath) {
  TempDir dir;
  state::QDVModel(dir.file("model.qdv")).save();
  const std::string before = testing::read_text(dir.file("model.qdv"));
  // With or without `-turbo`, loading succeeds, the conversion line is logged, and then the run
  // fails because the state object has no `toPythonPredictor` attribute.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{dir.file("model.qdv")},
        std::vector<std::string>{dir.file("model.qdv"), "-turbo"}}) {
    const ToolRun r = run("toPythonPredictor", tools::toPythonPredictor::run, args);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, "");
    expect_in_order(r.log, {"Starting " + log::program_name() + " on " + dir.file("model.qdv"),
                            "Loading QDVState with filename: " + dir.file("model.qdv"),
                            "QDSTATE Being converted to Predictor:", "EXCEPTION in",
                            "Processing ended due to: 'QDVModel' object has no attribute "
                            "'toPythonPredictor'",
                            "Ending " + log::program_name()});
  }
  // The failed conversions leave the state file unchanged.
  EXPECT_EQ(testing::read_text(dir.file("model.qdv")), before);

  ToolRun r = run("toPythonPredictor", tools::toPythonPredictor::run, {dir.file("absent.qdv")});
  EXPECT_EQ(r.status, -1);
  // A missing state file fails during loading, before the conversion line is logged.
  EXPECT_EQ(r.log.find("QDSTATE Being converted"), std::string::npos);
  expect_in_order(r.log, {"Loading QDVState", "Processing ended due to: [Errno 2]", "Ending "});
  r = run("toPythonPredictor", tools::toPythonPredictor::run, {});
  EXPECT_EQ(r.status, 2);
  // The argument error comes before any logging, so not even the Starting line appears.
  EXPECT_EQ(r.log, "");
}

}  // namespace
}  // namespace orvellan
