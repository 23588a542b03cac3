// The build-time estimators' pieces against references in the same run:
// - the timed priming run (predict_sgd_time::train_model: four epochs of
//   1,000 batches of 64 through the tensor module, networks 16-8-1 and
//   16-32-26) against a bare libtorch loop with the same network, optimiser,
//   loss and pre-drawn batches (goal: at most 1.25x);
// - forward_pass_time's claimed seconds per pass (d = 16 and 256; 2 and 26
//   classes) against Google Benchmark's own time per call of the builder's
//   MultiPerceptron::forward (goal: between 0.8x and 1.25x).
// The ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "state/tensor_backend.hpp"
#include "tools/build_timers.hpp"
#include "tools/predict_sgd_time.hpp"
#include "tools/thermal_units.hpp"

namespace {

using orvellan::tools::Table;
namespace state = orvellan::state;

constexpr std::int64_t kRows = 4000, kAttributes = 16, kEpochs = 4, kBatches = 1000, kBatch = 64;

struct Shape {
  std::int64_t hidden, outputs, classes;
};
const Shape kShapes[] = {{8, 1, 2}, {32, 26, 26}};

Table make_table(std::int64_t rows, std::int64_t classes, std::uint32_t seed) {
  orvellan::core::LegacyRandomState rng(seed);
  Table t(static_cast<std::size_t>(rows), kAttributes + 1);
  for (std::size_t r = 0; r < t.rows(); ++r) {
    double sum = 0.0;
    for (std::size_t c = 0; c < kAttributes; ++c) sum += t(r, c) = rng.random_sample();
    t(r, kAttributes) =
        static_cast<double>(static_cast<std::int64_t>(sum * 1000) % classes);  // class id
  }
  return t;
}

// Seconds per iteration of each run, by benchmark name, and the mean that
// forward_pass_time claims, by its sizes.
std::map<std::string, double> g_seconds;
std::map<std::string, double> g_claimed;

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      g_seconds[run.benchmark_name()] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
  }
};

void BM_TrainModel(benchmark::State& bench) {
  const Shape shape = kShapes[bench.range(0)];
  const Table train = make_table(kRows, shape.classes, 1);
  const Table val = make_table(kRows / 4, shape.classes, 2);
  for (auto _ : bench) {
    bench.PauseTiming();
    state::PrimingRunSetup setup;
    setup.network =
        state::tensor_backend().default_priming_network(kAttributes, shape.hidden, shape.outputs);
    setup.max_epochs = kEpochs;
    setup.batch_size = kBatch;
    setup.b_per_e = kBatches;
    bench.ResumeTiming();
    benchmark::DoNotOptimize(orvellan::tools::predict_sgd_time::train_model(setup, train, val));
  }
}
BENCHMARK(BM_TrainModel)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The bare loop: the same layers, Adam 0.001, loss and thread count (the
// trainer's); batches drawn before the clock starts; no accuracies, no
// validation, no kept weights.
void BM_BareLoop(benchmark::State& bench) {
  const Shape shape = kShapes[bench.range(0)];
  const Table train = make_table(kRows, shape.classes, 1);
  const torch::Tensor table = torch::from_blob(const_cast<double*>(train.data().data()),
                                               {kRows, kAttributes + 1}, torch::kFloat64)
                                  .to(torch::kFloat32);
  const torch::Tensor features = table.slice(1, 0, kAttributes).contiguous();
  const torch::Tensor labels = table.select(1, kAttributes).to(torch::kInt64).contiguous();
  torch::nn::BCEWithLogitsLoss bce;
  torch::nn::CrossEntropyLoss cross_entropy;
  const int threads_before = torch::get_num_threads();
  torch::set_num_threads(state::TrainingSetup{}.threads);
  for (auto _ : bench) {
    bench.PauseTiming();
    torch::nn::Sequential model(torch::nn::Linear(kAttributes, shape.hidden), torch::nn::ReLU(),
                                torch::nn::Linear(shape.hidden, shape.outputs));
    torch::optim::Adam optimizer(model->parameters(), torch::optim::AdamOptions(0.001));
    std::vector<torch::Tensor> batches;
    orvellan::core::LegacyRandomState rng(0);
    for (std::int64_t b = 0; b < kEpochs * kBatches; ++b) {
      std::vector<std::int64_t> rows = rng.randint(0, kRows, kBatch);
      batches.push_back(torch::from_blob(rows.data(), {kBatch}, torch::kInt64).clone());
    }
    bench.ResumeTiming();
    for (const torch::Tensor& index : batches) {
      const torch::Tensor inputs = features.index_select(0, index);
      const torch::Tensor y = labels.index_select(0, index);
      optimizer.zero_grad();
      const torch::Tensor out = model->forward(inputs);
      const torch::Tensor loss = shape.outputs == 1 ? bce(out, y.to(torch::kFloat32).view({-1, 1}))
                                                    : cross_entropy(out, y);
      loss.backward();
      optimizer.step();
    }
  }
  torch::set_num_threads(threads_before);
}
BENCHMARK(BM_BareLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::string sizes(std::int64_t d, std::int64_t classes) {
  return std::to_string(d) + "/" + std::to_string(classes);
}

void BM_PerceptronForward(benchmark::State& bench) {
  const std::int64_t d = bench.range(0), classes = bench.range(1);
  const orvellan::tools::autosizing::MultiPerceptron perceptron(classes, d);
  const std::vector<double> x = orvellan::core::LegacyRandomState(0).random_sample(d);
  for (auto _ : bench) benchmark::DoNotOptimize(perceptron.forward(x));
}

void BM_ForwardPassTime(benchmark::State& bench) {
  const std::int64_t d = bench.range(0), classes = bench.range(1);
  double sum = 0.0;
  for (auto _ : bench) sum += orvellan::tools::build_timers::forward_pass_time(d, classes);
  g_claimed[sizes(d, classes)] = sum / static_cast<double>(bench.iterations());
}

void forward_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t d : {16, 256})
    for (std::int64_t classes : {2, 26}) b->Args({d, classes});
}
BENCHMARK(BM_PerceptronForward)->Apply(forward_sizes)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ForwardPassTime)->Apply(forward_sizes)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nratios (goal):\n");
  for (int shape = 0; shape < 2; ++shape) {
    const std::string arg = "/" + std::to_string(shape);
    const auto ours = g_seconds.find("BM_TrainModel" + arg + "/iterations:3/real_time");
    const auto bare = g_seconds.find("BM_BareLoop" + arg + "/iterations:3/real_time");
    if (ours != g_seconds.end() && bare != g_seconds.end())
      std::printf("train_model %s / bare loop: %.3f (at most 1.25)\n",
                  shape == 0 ? "16-8-1" : "16-32-26", ours->second / bare->second);
  }
  for (const auto& [key, claimed] : g_claimed) {
    const auto measured = g_seconds.find("BM_PerceptronForward/" + key);
    if (measured != g_seconds.end())
      std::printf("forward_pass_time %s / per-call forward: %.3f (0.8 to 1.25)\n", key.c_str(),
                  claimed / measured->second);
  }
  return 0;
}
