// The libtorch bridge (exact conversion both ways, zero-dimensional biases,
// mixed element types), the sizer over torch module trees, and the ONNX
// graph checked by the ONNX checker and evaluated with numpy against the
// libtorch forward pass.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <sstream>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/pytext.hpp"
#include "state/onnx_export.hpp"
#include "state/state_test_util.hpp"
#include "state/torch/network_torch.hpp"

namespace orvellan::state {
namespace {

using testing::TempDir;

// 7 -> 5 (float32), ReLU, 5 -> 1 with a zero-dimensional float64 bias: the
// shapes and element types the network builder produces.
Network builder_like_network() {
  // The last layer is switched to five float64 weights and a zero-dimensional float64 bias, while
  // the first layer stays float32.
  Network n = testing::example_network(7, 5, 1);
  auto& out = std::get<LinearLayer>(n.layers[2]);
  out.weight.dtype = DType::Float64;
  // Values such as 0.30000000000000004 and 1e-300 only compare equal after the round trip if
  // conversion is exact.
  out.weight.values = {0.1, -0.2, 0.30000000000000004, 1e-300, -7.25};
  out.bias = Parameter{DType::Float64, {}, {0.1}, true};
  return n;
}

TEST(NetworkTorch, ConversionKeepsValuesTypesShapesAndFlags) {
  Network n = builder_like_network();
  // One frozen bias checks that requires_grad is carried per parameter, not per layer.
  std::get<LinearLayer>(n.layers[0]).bias->requires_grad = false;
  torch::nn::Sequential seq = to_torch(n);
  ASSERT_EQ(seq->size(), 3u);
  auto first = seq[0]->as<torch::nn::LinearImpl>();
  auto last = seq[2]->as<torch::nn::LinearImpl>();
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->weight.scalar_type(), torch::kFloat32);
  EXPECT_FALSE(first->bias.requires_grad());
  EXPECT_TRUE(first->weight.requires_grad());
  EXPECT_EQ(last->weight.scalar_type(), torch::kFloat64);
  EXPECT_EQ(last->bias.dim(), 0);
  EXPECT_EQ(last->bias.item<double>(), 0.1);
  // Converting back must reproduce the network. So must a trip through a file followed by both
  // conversions.
  EXPECT_EQ(from_torch(*seq), n);

  TempDir dir;
  write_network_file(from_torch(*seq), dir.file("model.pt"));
  EXPECT_EQ(from_torch(*to_torch(read_network_file(dir.file("model.pt")))), n);
}

// Reseeding and drawing again must give the same numbers, so to_torch may take nothing from the
// global generator while building modules.
TEST(NetworkTorch, BuildingModulesLeavesTheGeneratorAlone) {
  torch::manual_seed(0);
  const torch::Tensor expected = torch::rand({4});
  torch::manual_seed(0);
  to_torch(builder_like_network());
  EXPECT_TRUE(torch::equal(torch::rand({4}), expected));
}

TEST(NetworkTorch, OnlyLinearAndReluModulesAreStored) {
  torch::nn::Sequential seq(torch::nn::Linear(3, 2), torch::nn::Dropout(0.5),
                            torch::nn::Linear(2, 1));
  EXPECT_THROW(from_torch(*seq), core::TypeError);
  torch::nn::Sequential half(torch::nn::Linear(torch::nn::LinearOptions(3, 2)));
  // Linear modules with half-precision weights are refused, as is any module other than Linear and
  // ReLU.
  half[0]->as<torch::nn::LinearImpl>()->weight.set_data(torch::zeros({2, 3}, torch::kHalf));
  EXPECT_THROW(from_torch(*half), core::TypeError);
}

// A subclass of the Linear module, used to check that derived types still count as fully connected
// layers.
struct WideLinearImpl : torch::nn::LinearImpl {
  using torch::nn::LinearImpl::LinearImpl;
};

TEST(SizerTorch, WalksAnyModuleTreeDepthFirst) {
  // Linear modules nested inside an inner Sequential are still found, so 4-100-3 gives 500 and
  // 303.
  torch::nn::Sequential nested(
      torch::nn::Sequential(torch::nn::Linear(4, 100), torch::nn::Linear(100, 3)));
  EXPECT_EQ(sizer(*nested), (SizerResult{803, {500, 303}}));

  torch::nn::Linear root(10, 5);
  // A Linear module that is itself the root counts nothing, so only submodules are sized.
  EXPECT_EQ(sizer(*root), (SizerResult{0, {}}));

  torch::nn::Sequential relus{torch::nn::ReLU(), torch::nn::ReLU()};
  EXPECT_EQ(sizer(*relus), (SizerResult{0, {}}));

  torch::nn::Sequential between(torch::nn::Linear(2, 3), torch::nn::Dropout(0.1),
                                torch::nn::BatchNorm1d(3), torch::nn::ReLU(),
                                torch::nn::Linear(3, 100));
  // Dropout, batch norm and ReLU between the layers leave the bound in place, so 3-to-100 is held
  // at 9.
  EXPECT_EQ(sizer(*between), (SizerResult{18, {9, 9}}));

  torch::nn::Sequential sub;
  sub->push_back(std::make_shared<WideLinearImpl>(torch::nn::LinearOptions(10, 5)));
  sub->push_back(torch::nn::ReLU());
  sub->push_back(torch::nn::Linear(5, 1));
  EXPECT_EQ(sizer(*sub, 3), (SizerResult{61, {55, 6}}));

  torch::nn::Sequential example(torch::nn::Linear(4, 3), torch::nn::ReLU(),
                                torch::nn::Linear(3, 1));
  // 4 * 3 + 3 = 15 and 3 * 1 + 1 = 4, a total of 19.
  EXPECT_EQ(sizer(*example), (SizerResult{19, {15, 4}}));
}

// Runs the graph file through the ONNX checker and a numpy evaluation of its
// nodes; prints the checked facts and the outputs for the given rows.
const char* kOnnxOracle = R"PY(
import json, sys
import numpy as np
import onnx
from onnx import numpy_helper
model = onnx.load(sys.argv[1])
onnx.checker.check_model(model)
g = model.graph
inp = g.input[0]
facts = {
  "opset": [o.version for o in model.opset_import if o.domain in ("", "ai.onnx")],
  "input_type": inp.type.tensor_type.elem_type,
  "input_shape": [d.dim_value for d in inp.type.tensor_type.shape.dim],
  "outputs": [o.name for o in g.output],
  "ops": [n.op_type for n in g.node],
  "init_types": sorted(set(t.data_type for t in g.initializer)),
}
values = {t.name: numpy_helper.to_array(t) for t in g.initializer}
rows = json.loads(sys.argv[2])
results = []
for row in rows:
    env = dict(values)
    env[inp.name] = np.array([row], dtype=np.float64)
    for n in g.node:
        a = {x.name: x for x in n.attribute}
        if n.op_type == "Gemm":
            x, w = env[n.input[0]], env[n.input[1]]
            if a["transB"].i == 1:
                w = w.T
            y = a["alpha"].f * (x @ w)
            if len(n.input) > 2:
                y = y + a["beta"].f * env[n.input[2]]
        elif n.op_type == "Relu":
            y = np.maximum(env[n.input[0]], 0)
        else:
            raise SystemExit("unexpected op " + n.op_type)
        env[n.output[0]] = y
    out = env[g.output[0].name]
    results.append([float(v) for v in out.reshape(-1)])
facts["results"] = results
print(json.dumps(facts))
)PY";

TEST(OnnxExport, GraphPassesTheCheckerAndMatchesTheForwardPass) {
  const Network n = builder_like_network();
  TempDir dir;
  const std::string onnx_path = dir.file("model.onnx");
  // Besides writing the file, the call returns a text description that must declare a double
  // 1-by-7 input and an output named f(x).
  const OnnxGraph graph = write_onnx_file(n, onnx_path);
  EXPECT_NE(graph.description.find("%input[DOUBLE, 1x7]"), std::string::npos) << graph.description;
  EXPECT_NE(graph.description.find("return %f(x)"), std::string::npos);

  const std::vector<std::vector<double>> rows = {
      {0, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 5, 6, 7}, {-1.5, 0.25, 3.0, -2.0, 0.5, 9.0, -0.125}};
  core::List json_rows;
  for (const auto& r : rows) {
    core::List items;
    for (double v : r) items.emplace_back(v);
    json_rows.emplace_back(std::move(items));
  }
  // The script is passed through -c, followed by the graph path and the rows as a JSON list, which
  // the script reads as argv[1] and argv[2].
  const testing::ProcessResult oracle = testing::run_process(
      {"/usr/bin/python3", "-c", kOnnxOracle, onnx_path, core::json_dumps(core::Value(json_rows))});
  // A nonzero status covers a missing interpreter or module as well as a failed checker.
  ASSERT_EQ(oracle.status, 0) << "python3 with numpy and onnx is required";
  const core::Value facts = core::json_loads(oracle.out);
  EXPECT_EQ(core::py_repr(facts[core::Value("opset")]), "[14]");
  EXPECT_EQ(core::py_repr(facts[core::Value("input_type")]), "11");  // DOUBLE
  EXPECT_EQ(core::py_repr(facts[core::Value("input_shape")]), "[1, 7]");
  EXPECT_EQ(core::py_repr(facts[core::Value("outputs")]), "['f(x)']");
  EXPECT_EQ(core::py_repr(facts[core::Value("ops")]), "['Gemm', 'Relu', 'Gemm']");
  // Every initializer is double, the first layer's float32 parameters included.
  EXPECT_EQ(core::py_repr(facts[core::Value("init_types")]), "[11]");

  torch::nn::Sequential seq = to_torch(n);
  // The torch model is cast to float64 so it computes at the same precision as the double graph
  // the script evaluates.
  seq->to(torch::kFloat64);
  torch::NoGradGuard no_grad;
  const auto& results = facts[core::Value("results")].as_list();
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const torch::Tensor x = torch::tensor(rows[i], torch::kFloat64).reshape({1, 7});
    const torch::Tensor y = seq->forward(x);
    ASSERT_EQ(y.numel(), 1);
    const double expected = y.item<double>();
    const double got = results[i].as_list()[0].as_double();
    // The tolerance is relative: 1e-12 times the larger of 1 and the expected value's magnitude.
    EXPECT_NEAR(got, expected, 1e-12 * std::max(1.0, std::fabs(expected))) << "row " << i;
  }
}

TEST(OnnxExport, NetworksWithoutAnInputWidthOrChainAreRefused) {
  Network starts_with_relu;
  starts_with_relu.layers = {ReLULayer{}};
  // A leading ReLU gives no input width, and an empty network has none either.
  EXPECT_THROW(build_onnx_graph(starts_with_relu), core::ValueError);
  EXPECT_THROW(build_onnx_graph(Network{}), core::ValueError);
  Network broken = testing::example_network(3, 4, 1);
  // The last layer now expects 5 inputs while the hidden layer gives 4, which breaks the chain.
  std::get<LinearLayer>(broken.layers[2]) =
      make_linear(5, 1, std::vector<double>(5, 1.0), std::nullopt);
  EXPECT_THROW(build_onnx_graph(broken), core::ValueError);
  TempDir dir;
  EXPECT_THROW(write_onnx_file(broken, dir.file("x.onnx")), core::ValueError);
  // The refusal must come before the file is created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.onnx")));
}

}  // namespace
}  // namespace orvellan::state
