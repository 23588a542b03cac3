// The build-time estimators' pieces against references in the same run:
// - the timed priming run (predict_sgd_time::train_model: four epochs of
//   1,000 batches of 64 through the tensor module, networks 16-8-1 and
//   16-32-26) against a bare libtorch loop with the same network, optimiser,
//   loss and pre-drawn batches (goal: at most 1.25x);
// - forward_pass_time's claimed seconds per pass (d = 16 and 256; 2 and 26
//   classes) against Google Benchmark's own time per call of the builder's
//   MultiPerceptron::forward, over as many calls (goal: between 0.8x and
//   1.25x).
// On a shared machine the same call can take twice as long from one second
// to the next, so each side and its reference run in alternating rounds and
// the ratios, printed after the runs, are the medians of the rounds' ratios.
#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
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

// Seconds per iteration of each run, by registered name, and the mean that
// forward_pass_time claims, by the name of the run that called it.
std::map<std::string, double> g_seconds;
std::map<std::string, double> g_claimed;

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      g_seconds[run.run_name.function_name] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
  }
};

void train_model_run(benchmark::State& bench, const Shape& shape) {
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

// The bare loop: the same layers, Adam 0.001, loss and thread count (the
// trainer's); batches drawn before the clock starts; no accuracies, no
// validation, no kept weights.
void bare_loop_run(benchmark::State& bench, const Shape& shape) {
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

// The sizes of forward_pass_time's comparison, with the passes of one
// round: 10,000 per call of the timer, as many single calls for the
// reference, enough for a round of some tens of milliseconds.
struct ForwardSize {
  std::int64_t d, classes, timer_calls;
};
const ForwardSize kForwardSizes[] = {{16, 2, 200}, {16, 26, 40}, {256, 2, 40}, {256, 26, 10}};

// Google Benchmark's own time per call of the builder's forward.
void perceptron_forward_run(benchmark::State& bench, const ForwardSize& size) {
  const orvellan::tools::autosizing::MultiPerceptron perceptron(size.classes, size.d);
  const std::vector<double> x = orvellan::core::LegacyRandomState(0).random_sample(size.d);
  for (auto _ : bench) benchmark::DoNotOptimize(perceptron.forward(x));
}

void forward_pass_time_run(benchmark::State& bench, const ForwardSize& size,
                           const std::string& name) {
  double sum = 0.0;
  for (auto _ : bench)
    sum += orvellan::tools::build_timers::forward_pass_time(size.d, size.classes);
  g_claimed[name] = sum / static_cast<double>(bench.iterations());
}

// The pieces and their references run in alternating rounds, each round
// one of each side adjacent in time, so that a machine busy with other work
// weighs on both alike; the figure is the median of the rounds' ratios.
constexpr int kTrainRounds = 7;
constexpr int kForwardRounds = 15;

std::string shape_name(const Shape& shape) {
  return "16-" + std::to_string(shape.hidden) + "-" + std::to_string(shape.outputs);
}
std::string size_name(const ForwardSize& size) {
  return std::to_string(size.d) + "/" + std::to_string(size.classes);
}
std::string round_name(const std::string& base, int round) {
  return base + "/round:" + std::to_string(round);
}

void register_rounds() {
  for (int round = 0; round < kTrainRounds; ++round)
    for (const Shape& shape : kShapes) {
      auto ours = [shape](benchmark::State& b) { train_model_run(b, shape); };
      auto bare = [shape](benchmark::State& b) { bare_loop_run(b, shape); };
      const std::string ours_name = round_name("BM_TrainModel/" + shape_name(shape), round);
      const std::string bare_name = round_name("BM_BareLoop/" + shape_name(shape), round);
      for (int side = 0; side < 2; ++side) {
        const bool ours_now = (side == 0) == (round % 2 == 0);
        auto* b = ours_now ? benchmark::RegisterBenchmark(ours_name.c_str(), ours)
                           : benchmark::RegisterBenchmark(bare_name.c_str(), bare);
        b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
      }
    }
  for (int round = 0; round < kForwardRounds; ++round)
    for (const ForwardSize& size : kForwardSizes) {
      const std::string call_name = round_name("BM_PerceptronForward/" + size_name(size), round);
      const std::string timer_name = round_name("BM_ForwardPassTime/" + size_name(size), round);
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == (round % 2 == 0))
          benchmark::RegisterBenchmark(
              call_name.c_str(), [size](benchmark::State& b) { perceptron_forward_run(b, size); })
              ->Iterations(size.timer_calls * orvellan::tools::build_timers::kForwardPasses)
              ->Unit(benchmark::kNanosecond);
        else
          benchmark::RegisterBenchmark(timer_name.c_str(),
                                       [size, timer_name](benchmark::State& b) {
                                         forward_pass_time_run(b, size, timer_name);
                                       })
              ->Iterations(size.timer_calls)
              ->Unit(benchmark::kMillisecond);
      }
    }
}

// One side against its reference over the rounds: the median of the
// rounds' own ratios and the fastest round over the fastest round.
struct Comparison {
  double median = std::numeric_limits<double>::quiet_NaN();
  double fastest = std::numeric_limits<double>::quiet_NaN();
};
Comparison compare(const std::map<std::string, double>& ours, const std::string& ours_base,
                   const std::map<std::string, double>& reference,
                   const std::string& reference_base, int rounds) {
  std::vector<double> ratios;
  double ours_best = std::numeric_limits<double>::infinity(), reference_best = ours_best;
  for (int round = 0; round < rounds; ++round) {
    const auto a = ours.find(round_name(ours_base, round));
    const auto b = reference.find(round_name(reference_base, round));
    if (a == ours.end() || b == reference.end()) continue;
    ratios.push_back(a->second / b->second);
    ours_best = std::min(ours_best, a->second);
    reference_best = std::min(reference_best, b->second);
  }
  Comparison c;
  if (ratios.empty()) return c;
  std::sort(ratios.begin(), ratios.end());
  const std::size_t mid = ratios.size() / 2;
  c.median = ratios.size() % 2 ? ratios[mid] : (ratios[mid - 1] + ratios[mid]) / 2;
  c.fastest = ours_best / reference_best;
  return c;
}

void print_comparison(const std::string& what, const Comparison& c, const char* goal) {
  if (!std::isnan(c.median))
    std::printf("%s: %.3f, fastest over fastest %.3f (%s)\n", what.c_str(), c.median, c.fastest,
                goal);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_rounds();
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nratios, the median of the rounds' (goal):\n");
  for (const Shape& shape : kShapes)
    print_comparison("train_model " + shape_name(shape) + " / bare loop",
                     compare(g_seconds, "BM_TrainModel/" + shape_name(shape), g_seconds,
                             "BM_BareLoop/" + shape_name(shape), kTrainRounds),
                     "at most 1.25");
  for (const ForwardSize& size : kForwardSizes)
    print_comparison("forward_pass_time " + size_name(size) + " / per-call forward",
                     compare(g_claimed, "BM_ForwardPassTime/" + size_name(size), g_seconds,
                             "BM_PerceptronForward/" + size_name(size), kForwardRounds),
                     "0.8 to 1.25");
  return 0;
}
