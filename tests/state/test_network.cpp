// The network file: exact round trips, the checks on damaged documents, the
// printed module tree and the printed tensors the model meter logs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/errors.hpp"
#include "state/network.hpp"
#include "state/sizer.hpp"
#include "state/state_test_util.hpp"

namespace orvellan::state {
namespace {

using testing::TempDir;

// Every kind of value a parameter can hold: random bit patterns of both
// element types (subnormals included), signed zeros and the non-finite ones.
Network awkward_network() {
  // Xorshift generator with a fixed seed, so every run builds the same awkward values.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  std::vector<double> w32, w64;
  for (int i = 0; i < 600; ++i) {
    // Each draw's low 32 bits are reread as a float. Non-finite patterns are replaced, so special
    // values appear only where they are set below.
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(next()));
    if (!std::isfinite(f)) f = 1.5f;
    w32.push_back(f);
    double d = std::bit_cast<double>(next());
    if (!std::isfinite(d)) d = -2.5;
    w64.push_back(d);
  }
  // w32 holds doubles for a float32 layer. These slots carry the float-rounded 0.1, a negative
  // zero, the smallest subnormal, the largest float, NaN and minus infinity.
  w32[0] = 0.1f;
  w32[1] = -0.0f;
  w32[2] = std::numeric_limits<float>::denorm_min();
  w32[3] = std::numeric_limits<float>::max();
  w32[4] = std::numeric_limits<double>::quiet_NaN();
  w32[5] = -std::numeric_limits<double>::infinity();
  w64[0] = 0.1;
  w64[1] = std::numeric_limits<double>::denorm_min();
  w64[2] = std::numeric_limits<double>::infinity();
  Network n;
  // 20 inputs by 30 outputs needs exactly the 600 weights drawn above.
  n.layers.emplace_back(make_linear(20, 30, w32, std::vector<double>(30, 0.25)));
  n.layers.emplace_back(ReLULayer{});
  // The 30-by-20 float64 layer also takes 600 values, and it has no bias.
  auto second = make_linear(30, 20, w64, std::nullopt, DType::Float64);
  n.layers.emplace_back(second);
  auto third = make_linear(20, 1, std::vector<double>(20, -1.0 / 3.0), std::nullopt);
  // An empty shape with one value makes a zero-dimensional bias.
  third.bias = Parameter{DType::Float64, {}, {1.0 / 3.0}, false};  // zero-dimensional
  // Freezing this weight checks that requires_grad survives the round trip as well.
  third.weight.requires_grad = false;
  n.layers.emplace_back(third);
  return n;
}

// The network must come back equal through each of three paths: JSON text, the in-memory value and
// a file on disk.
TEST(NetworkFile, RoundTripIsExact) {
  const Network n = awkward_network();
  EXPECT_EQ(network_from_json(network_to_json(n)), n);
  EXPECT_EQ(network_from_value(network_to_value(n)), n);
  TempDir dir;
  write_network_file(n, dir.file("model.pt"));
  EXPECT_EQ(read_network_file(dir.file("model.pt")), n);
}

TEST(NetworkFile, ValuesAreWrittenInTheirShortestForm) {
  Network n;
  // The float32 0.1 must be written as 0.1 rather than as its widened double, which the last
  // expectation rules out by text.
  n.layers.emplace_back(make_linear(2, 1, {0.1, 3.0}, std::vector<double>{0.1}, DType::Float32));
  n.layers.emplace_back(make_linear(1, 1, {0.1}, std::nullopt, DType::Float64));
  const std::string text = network_to_json(n);
  EXPECT_NE(text.find("\"data\": [0.1, 3.0]"), std::string::npos) << text;
  // Fixes the key order of a parameter: dtype, shape, requires_grad, then data.
  EXPECT_NE(text.find("\"dtype\": \"float64\", \"shape\": [1, 1], \"requires_grad\": true, "
                      "\"data\": [0.1]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"bias\": null"), std::string::npos);
  EXPECT_EQ(text.find("0.10000000149011612"), std::string::npos);
}

TEST(NetworkFile, DamagedDocumentsAreRefused) {
  // Each case below edits one spot in a valid 2-2-1 document. The first layer's weight is shaped
  // [2, 2], and its data starts at -0.75.
  const std::string good = network_to_json(testing::example_network(2, 2, 1));
  // Only the first occurrence is replaced, so each pattern hits the first layer's weight or bias.
  // A pattern missing from the good text is flagged by the expectation.
  auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    return t;
  };
  // Putting an extra 1e39 in front makes the value count wrong, and the count is what gets
  // reported. Replacing -0.75 with 1e39 keeps the count but exceeds the float32 maximum instead.
  // The 3000-deep brackets must be refused as a non-network document.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Expecting value"},
      {good.substr(0, good.size() / 2), "not a network document"},
      {"{\"format\": \"orvellan-experiment-state\"}", "format"},
      {replaced("\"version\": 1", "\"version\": 7"), "version 7 is not supported"},
      {replaced("\"type\": \"ReLU\"", "\"type\": \"Dropout\""), "unsupported layer type 'Dropout'"},
      {replaced("\"float32\"", "\"int8\""), "unsupported dtype 'int8'"},
      {replaced("\"shape\": [2, 2]", "\"shape\": [2, 3]"), "data holds 4 values for 6 elements"},
      {replaced("\"in_features\": 2", "\"in_features\": 3"), "weight shape is not [out, in]"},
      {replaced("\"in_features\": 2", "\"in_features\": -2"), "out of range"},
      {replaced("\"data\": [", "\"data\": [1e39, "), "data holds"},
      {replaced("\"data\": [-0.75", "\"data\": [1e39"), "out of float32 range"},
      {replaced("\"data\": [-0.75", "\"data\": [\"x\""), "expected a number"},
      {replaced("\"requires_grad\": true", "\"requires_grad\": 1"), "requires_grad"},
      {replaced("\"shape\": [2]", "\"shape\": [3]"), "bias"},
      {std::string(3000, '[') + std::string(3000, ']'), "not a network document"},
  };
  // Every case must raise ValueError whose message contains the fragment. Any other exception type
  // escapes the catch and fails the test.
  for (const auto& [text, fragment] : cases) {
    try {
      network_from_json(text);
      ADD_FAILURE() << "accepted: " << text.substr(0, 120);
    } catch (const core::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos)
          << fragment << " / " << e.what();
    }
  }
  TempDir dir;
  // A missing file raises FileNotFoundError, a different type from the decoding errors.
  EXPECT_THROW(read_network_file(dir.file("absent.pt")), core::FileNotFoundError);
  testing::write_text(dir.file("model.pt"), "\x80\x03ctorch");
  try {
    read_network_file(dir.file("model.pt"));
    ADD_FAILURE();
  } catch (const core::ValueError& e) {
    // rfind at position 0 tests that the message starts with the quoted path.
    EXPECT_EQ(std::string(e.what()).rfind("'" + dir.file("model.pt") + "' is not a network", 0), 0u)
        << e.what();
  }
}

TEST(NetworkText, ModuleTreeIsPrintedAsTheTensorLibraryDoes) {
  // Layers are numbered by their position in the sequence. bias=True or bias=False follows whether
  // a bias is present.
  EXPECT_EQ(module_text(testing::example_network(10, 5, 1)),
            "Sequential(\n"
            "  (0): Linear(in_features=10, out_features=5, bias=True)\n"
            "  (1): ReLU()\n"
            "  (2): Linear(in_features=5, out_features=1, bias=True)\n"
            ")");
  Network no_bias;
  no_bias.layers.emplace_back(make_linear(3, 2, std::vector<double>(6, 0.0), std::nullopt));
  EXPECT_EQ(module_text(no_bias),
            "Sequential(\n  (0): Linear(in_features=3, out_features=2, bias=False)\n)");
  // An empty network prints with no body at all.
  EXPECT_EQ(module_text(Network{}), "Sequential()");
}

// Defaults to a float32 parameter that requires a gradient, which the first case relies on.
Parameter tensor(std::vector<std::int64_t> shape, std::vector<double> values,
                 DType dtype = DType::Float32, bool grad = true) {
  return Parameter{dtype, std::move(shape), std::move(values), grad};
}

TEST(NetworkText, TensorsArePrintedAsTheTensorLibraryDoes) {
  std::vector<double> count30, count2000;
  for (int i = 0; i < 30; ++i) count30.push_back(i);
  for (int i = 0; i < 2000; ++i) count2000.push_back(i);
  // Float32 tensors omit the dtype while float64 ones name it. Whole values print with a trailing
  // point, and 1e-5 next to 1.0 switches to exponent form. The 30-element row wraps after 14
  // values, and 2000 elements are cut to three values at each end around an ellipsis.
  const std::vector<std::pair<Parameter, std::string>> cases = {
      {tensor({1, 2}, {0.5, -1.25}), "tensor([[ 0.5000, -1.2500]], requires_grad=True)"},
      {tensor({2}, {1.0, 2.0}, DType::Float32, false), "tensor([1., 2.])"},
      {tensor({3}, {0, 0, 0}, DType::Float32, false), "tensor([0., 0., 0.])"},
      {tensor({2}, {1e-5, 1.0}, DType::Float32, false), "tensor([1.0000e-05, 1.0000e+00])"},
      {tensor({}, {0.5}, DType::Float64, false), "tensor(0.5000, dtype=torch.float64)"},
      {tensor({}, {0.5}, DType::Float64),
       "tensor(0.5000, dtype=torch.float64, requires_grad=True)"},
      {tensor({2}, {std::nan(""), 1.5}, DType::Float32, false), "tensor([   nan, 1.5000])"},
      {tensor({0}, {}, DType::Float32, false), "tensor([])"},
      {tensor({0, 3}, {}, DType::Float64, false), "tensor([], size=(0, 3), dtype=torch.float64)"},
      {tensor({30}, count30, DType::Float32, false),
       "tensor([ 0.,  1.,  2.,  3.,  4.,  5.,  6.,  7.,  8.,  9., 10., 11., 12., 13.,\n"
       "        14., 15., 16., 17., 18., 19., 20., 21., 22., 23., 24., 25., 26., 27.,\n"
       "        28., 29.])"},
      {tensor({2000}, count2000, DType::Float32, false),
       "tensor([0.0000e+00, 1.0000e+00, 2.0000e+00,  ..., 1.9970e+03, 1.9980e+03,\n"
       "        1.9990e+03])"},
      {tensor({2, 2}, {1, 2, 3, 4}, DType::Float32, true),
       "tensor([[1., 2.],\n        [3., 4.]], requires_grad=True)"},
  };
  for (const auto& [p, expected] : cases) EXPECT_EQ(tensor_text(p), expected);
  EXPECT_EQ(parameter_text(tensor({1}, {2.0})),
            "Parameter containing:\ntensor([2.], requires_grad=True)");
  // Shapes print in the torch.Size form, with an empty list for a zero-dimensional value.
  EXPECT_EQ(size_text(tensor({2, 8}, std::vector<double>(16, 0.0))), "torch.Size([2, 8])");
  EXPECT_EQ(size_text(tensor({}, {1.0})), "torch.Size([])");
}

TEST(NetworkText, TrainableParametersFollowModuleOrder) {
  Network n = testing::example_network(3, 2, 1);
  // With the first bias frozen, only three of the four parameters remain, in layer order: first
  // weight [2, 3], second weight [1, 2], second bias [1].
  std::get<LinearLayer>(n.layers[0]).bias->requires_grad = false;
  const auto params = trainable_parameters(n);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0]->shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(params[1]->shape, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(params[2]->shape, (std::vector<std::int64_t>{1}));
}

// ---- the sizer over stored networks

Network chain(const std::vector<std::pair<std::int64_t, std::int64_t>>& widths, bool relu = true) {
  // Only the widths are set and the weights stay empty, since the sizer cases need nothing else.
  Network n;
  for (const auto& [in, out] : widths) {
    LinearLayer l;
    l.in_features = in;
    l.out_features = out;
    n.layers.emplace_back(l);
    if (relu) n.layers.emplace_back(ReLULayer{});
  }
  return n;
}

// Expected numbers follow in * out + out per layer, capped by the previous layer's figure and by
// 2^31. For example, 10-5-1 gives 55 and 6, a total of 61. In 8-2-50 the second layer's 150 is cut
// to 18. A 65536-by-65536 layer gives 2^32 + 65536, which is capped at 2^31.
TEST(Sizer, BoundsAndTotals) {
  struct Case {
    const char* label;
    Network network;
    std::int64_t total;
    std::vector<std::int64_t> per_layer;
  };
  Network relus;
  relus.layers = {ReLULayer{}, ReLULayer{}};
  const std::int64_t cap = std::int64_t{1} << 31;
  const std::vector<Case> cases = {
      {"10-5-1", chain({{10, 5}, {5, 1}}), 61, {55, 6}},
      {"8-2-50", chain({{8, 2}, {2, 50}}), 36, {18, 18}},
      {"one layer", chain({{10, 5}}, false), 55, {55}},
      {"only ReLU", relus, 0, {}},
      {"nothing", Network{}, 0, {}},
      {"bounded downwards", chain({{2, 3}, {3, 100}}), 18, {9, 9}},
      {"4-100-3", chain({{4, 100}, {100, 3}}), 803, {500, 303}},
      {"bounded at the start", chain({{65536, 65536}}), cap, {cap}},
      {"total beyond 2^31", chain({{65536, 65536}, {65536, 65536}}), 2 * cap, {cap, cap}},
  };
  for (const auto& c : cases) {
    const SizerResult r = sizer(c.network);
    EXPECT_EQ(r.capacity, c.total) << c.label;
    EXPECT_EQ(r.capacities, c.per_layer) << c.label;
    // Passing an input size of 99 must not change the result.
    EXPECT_EQ(sizer(c.network, 99), r) << c.label << " with input_size";
  }
  // Layers that are not fully connected do not reset the bound.
  EXPECT_EQ(size_leaves({{true, 2, 3}, {false}, {false}, {true, 3, 100}}).capacities,
            (std::vector<std::int64_t>{9, 9}));
}

}  // namespace
}  // namespace orvellan::state
