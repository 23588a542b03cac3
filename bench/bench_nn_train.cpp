// The trainer's training phase against a bare libtorch loop in the same run:
// 1000 mini-batches of 64 rows with Adam, for a 60-10-1 and a 180-30-3
// network on a synthetic table, with the tensor library's default thread
// count and with one thread. The bare loop draws its index batches before
// timing and does only index_select, forward, loss, backward and step; the
// trainer's call also draws every batch through the sampler and evaluates
// the whole tables before and after its one epoch. Each trainer benchmark
// reports `vs_bare`, its time over the bare loop's of the same shape and
// thread count.
#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include <chrono>
#include <map>
#include <tuple>

#include "core/random.hpp"
#include "state/tensor_backend.hpp"
#include "tools/nn_train.hpp"

namespace {

namespace nn_train = orvellan::tools::nn_train;
namespace state = orvellan::state;

constexpr std::int64_t kRows = 2000;
constexpr std::int64_t kBatches = 1000;
constexpr std::int64_t kBatch = 64;

struct Shape {
  std::int64_t in, hidden, out;
};
const Shape kShapes[] = {{60, 10, 1}, {180, 30, 3}};

state::FloatTable table(const Shape& s, std::int64_t rows, std::uint32_t seed) {
  orvellan::core::LegacyRandomState rng(seed);
  state::FloatTable t;
  t.rows = rows;
  t.cols = s.in + 1;
  const std::int64_t classes = s.out == 1 ? 2 : s.out;
  for (std::int64_t r = 0; r < rows; ++r) {
    double sum = 0;
    for (std::int64_t c = 0; c < s.in; ++c) {
      const double v = rng.random_sample();
      if (c < 3) sum += v;
      t.values.push_back(static_cast<float>(v));
    }
    t.values.push_back(static_cast<float>(std::min<std::int64_t>(
        classes - 1, static_cast<std::int64_t>(sum / 3.0 * static_cast<double>(classes)))));
  }
  return t;
}

state::Network network(const Shape& s) {
  orvellan::core::LegacyRandomState rng(7);
  auto values = [&rng](std::int64_t n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (double& x : v) x = static_cast<float>(rng.uniform(-0.3, 0.3));
    return v;
  };
  state::Network net;
  net.layers.push_back(
      state::make_linear(s.in, s.hidden, values(s.in * s.hidden), values(s.hidden)));
  net.layers.emplace_back(state::ReLULayer{});
  net.layers.push_back(
      state::make_linear(s.hidden, s.out, values(s.hidden * s.out), values(s.out)));
  return net;
}

// Seconds per iteration of the bare loop, by shape and thread count.
std::map<std::pair<int, int>, double>& bare_seconds() {
  static std::map<std::pair<int, int>, double> seconds;
  return seconds;
}

int threads_for(std::int64_t arg) {
  static const int default_threads = torch::get_num_threads();
  return arg == 0 ? default_threads : static_cast<int>(arg);
}

void BM_BareLoop(benchmark::State& st) {
  const Shape& s = kShapes[st.range(0)];
  torch::set_num_threads(threads_for(st.range(1)));
  const state::FloatTable t = table(s, kRows, 1);
  const torch::Tensor data =
      torch::from_blob(const_cast<float*>(t.values.data()), {t.rows, t.cols}).clone();
  const torch::Tensor features = data.slice(1, 0, s.in).contiguous();
  const torch::Tensor labels = data.select(1, s.in).to(torch::kInt64).contiguous();
  orvellan::core::LegacyRandomState rng(0);
  std::vector<torch::Tensor> batches;
  for (std::int64_t b = 0; b < kBatches; ++b) {
    std::vector<std::int64_t> rows = rng.randint(0, kRows, kBatch);
    batches.push_back(torch::tensor(rows, torch::kInt64));
  }
  torch::nn::Sequential net(torch::nn::Linear(s.in, s.hidden), torch::nn::ReLU(),
                            torch::nn::Linear(s.hidden, s.out));
  torch::optim::Adam adam(net->parameters(), torch::optim::AdamOptions(0.001));
  torch::nn::BCEWithLogitsLoss bce;
  torch::nn::CrossEntropyLoss ce;
  double seconds = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    for (const torch::Tensor& index : batches) {
      const torch::Tensor x = features.index_select(0, index);
      const torch::Tensor y = labels.index_select(0, index);
      adam.zero_grad();
      const torch::Tensor out = net->forward(x);
      const torch::Tensor loss =
          s.out == 1 ? bce(out, y.view({-1, 1}).to(torch::kFloat32)) : ce(out, y);
      loss.backward();
      adam.step();
      benchmark::DoNotOptimize(loss.item<float>());
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  bare_seconds()[{static_cast<int>(st.range(0)), static_cast<int>(st.range(1))}] =
      seconds / static_cast<double>(st.iterations());
  st.counters["us_per_step"] =
      1e6 * seconds / static_cast<double>(st.iterations()) / static_cast<double>(kBatches);
  st.counters["threads"] = threads_for(st.range(1));
}

void BM_TrainerPhase(benchmark::State& st) {
  const Shape& s = kShapes[st.range(0)];
  const state::FloatTable train = table(s, kRows, 1);
  const state::FloatTable val = table(s, 200, 2);
  std::vector<float> labels;
  for (std::int64_t r = 0; r < train.rows; ++r)
    labels.push_back(train.values[static_cast<std::size_t>(r * train.cols + s.in)]);
  state::TrainingSetup setup;
  setup.network = network(s);
  setup.max_epochs = 1;
  setup.batch_size = kBatch;
  setup.b_per_e = kBatches;
  setup.threads = threads_for(st.range(1));
  nn_train::TrainingRun run;
  run.labels = &labels;
  orvellan::core::global_random_state().seed(0);
  double seconds = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(nn_train::train_model(setup, train, val, run));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double per_iteration = seconds / static_cast<double>(st.iterations());
  st.counters["us_per_step"] = 1e6 * per_iteration / static_cast<double>(kBatches);
  st.counters["threads"] = threads_for(st.range(1));
  const auto bare =
      bare_seconds().find({static_cast<int>(st.range(0)), static_cast<int>(st.range(1))});
  if (bare != bare_seconds().end()) st.counters["vs_bare"] = per_iteration / bare->second;
}

// Shape index, then threads (0: the library's default).
BENCHMARK(BM_BareLoop)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrainerPhase)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
