// The rigor search's costs, each against its reference in the same run:
//
// - dt_classify on 1,000,000 x 16 rows with 1,000 cuts, for the two-class
//   and the label-sequence rule, against numpy (python3: a longdouble row
//   sum, searchsorted and the label step, best of three); the labels must
//   be equal. Counters: ref_ms (numpy), ratio (ours / numpy).
// - train_rigor -num_seeds 5 on a generated 20,000-row, 16-attribute,
//   26-class table, for "DT" and "RF", against the same four split-and-build
//   pairs started back to back through the tool runner, meeting their files
//   as the search's runs do. Counters: pairs_s, ratio (fastest search /
//   fastest pairs, elapsed), cpu_ratio (the same in process CPU time),
//   median_ratio (the median of each round's search / pairs), ratio_reused
//   (against pairs that write over the previous round's files).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "quandrivel/virtualos.hpp"
#include "state/file_io.hpp"
#include "tools/registry.hpp"
#include "tools/split_trainval.hpp"
#include "tools/train_rigor.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace rigor = orvellan::tools::train_rigor;
using orvellan::tools::Table;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds of the whole process (every tool thread included): on a busy
// machine a steadier measure than the elapsed time.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int run_program(std::vector<std::string> argv_text) {
  std::vector<char*> argv;
  for (auto& w : argv_text) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename T>
void write_raw(const std::string& path, const std::vector<T>& values) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()),
             static_cast<std::streamsize>(values.size() * sizeof(T)));
}

std::vector<double> read_raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<double> v(static_cast<std::size_t>(in.tellg()) / sizeof(double));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 8));
  return v;
}

std::string scratch_dir(const char* name) {
  const fs::path dir = fs::temp_directory_path() / (std::string(name) + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

// ---- dt_classify ----

constexpr std::size_t kRows = 1000000, kCols = 16, kCuts = 1000;

struct ClassifyInput {
  Table rows{kRows, kCols};
  std::vector<double> cuts, leaves;
  ClassifyInput() {
    orvellan::core::LegacyRandomState rng(5);
    for (double& v : rows.data()) v = rng.uniform(0.0, 10.0);
    cuts = rng.uniform(20.0, 140.0, kCuts);
    std::sort(cuts.begin(), cuts.end());
    for (std::size_t k = 0; k < kCuts; ++k)
      leaves.push_back(static_cast<double>(rng.randint(0, 5)));
  }
};

const ClassifyInput& classify_input() {
  static const ClassifyInput input;
  return input;
}

// numpy's time (best of three, seconds) and labels for one rule.
struct Reference {
  double seconds = -1;
  std::vector<double> labels;
};

Reference numpy_reference(std::int64_t n_classes) {
  const ClassifyInput& in = classify_input();
  const std::string dir = scratch_dir("orv-bench-rigor-");
  write_raw(dir + "/rows", in.rows.data());
  write_raw(dir + "/cuts", in.cuts);
  write_raw(dir + "/leaves", in.leaves);
  const std::string script = R"(
import sys, time, numpy as np
d, n_classes = sys.argv[1], int(sys.argv[2])
rows = np.fromfile(d + "/rows").reshape(-1, 16)
cuts = np.fromfile(d + "/cuts")
leaves = np.fromfile(d + "/leaves")
best = None
for _ in range(3):
    t = time.perf_counter()
    energys = np.sum(rows, axis=1, dtype=np.longdouble)
    numers = np.searchsorted(cuts.astype(np.longdouble), energys) - 1
    indys = numers >= 0
    output = np.zeros(len(rows))
    if n_classes == 2:
        output[indys] = (numers[indys] + 1) % 2
    else:
        output[indys] = leaves[numers[indys]]
    output[~indys] = 0
    took = time.perf_counter() - t
    best = took if best is None else min(best, took)
output.tofile(d + "/labels")
open(d + "/seconds", "w").write(repr(best))
)";
  Reference ref;
  if (run_program({"/usr/bin/python3", "-c", script, dir, std::to_string(n_classes)}) == 0) {
    std::ifstream(dir + "/seconds") >> ref.seconds;
    ref.labels = read_raw(dir + "/labels");
  }
  fs::remove_all(dir);
  return ref;
}

void BM_DtClassify_1M_x_16_1000cuts(benchmark::State& state) {
  const std::int64_t n_classes = state.range(0);
  const ClassifyInput& in = classify_input();
  const Reference ref = numpy_reference(n_classes);
  // One untimed call first: the first use of this much fresh memory costs
  // more than the classification.
  std::vector<double> labels =
      rigor::dt_classify(rigor::Rows::all_columns(in.rows), in.cuts, 1.0, 0.0, n_classes,
                         std::span<const double>(in.leaves));
  double best = 1e300;
  for (auto _ : state) {
    const auto start = Clock::now();
    labels = rigor::dt_classify(rigor::Rows::all_columns(in.rows), in.cuts, 1.0, 0.0, n_classes,
                                std::span<const double>(in.leaves));
    best = std::min(best, seconds_since(start));
    benchmark::DoNotOptimize(labels.data());
  }
  if (ref.seconds < 0) {
    state.SkipWithError("the numpy reference did not run");
    return;
  }
  if (labels != ref.labels) state.SkipWithError("labels differ from numpy's");
  state.counters["ref_ms"] = ref.seconds * 1000;
  state.counters["ratio"] = best / ref.seconds;
}
BENCHMARK(BM_DtClassify_1M_x_16_1000cuts)
    ->Arg(3)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// ---- the search against its split-and-build pairs ----

Table search_table() {
  constexpr std::size_t rows = 20000, attributes = 16, classes = 26;
  orvellan::core::LegacyRandomState rng(11);
  Table t(rows, attributes + 1);
  for (std::size_t r = 0; r < rows; ++r) {
    double s = 0;
    for (std::size_t c = 0; c < attributes; ++c)
      s += t(r, c) = static_cast<double>(rng.randint(0, 10));
    const auto noisy = static_cast<std::size_t>(s) + static_cast<std::size_t>(rng.randint(0, 6));
    t(r, attributes) = static_cast<double>(noisy % classes);
  }
  return t;
}

void run_tool(const std::vector<std::string>& words) {
  orvellan::quandrivel::virtualos::Popen(words).communicate();
}

void BM_TrainRigor_5_seeds(benchmark::State& state) {
  orvellan::tools::register_all_tools();
  const bool forest = state.range(0) != 0;
  const char* builder = forest ? "measured_xgboost" : "buildMEClassifier";
  const std::string dir = scratch_dir("orv-bench-search-");
  const auto at = [&dir](const std::string& name) { return dir + "/" + name; };
  const Table table = search_table();
  orvellan::state::write_file_replacing(at("clean.csv"),
                                        orvellan::tools::split_trainval::split_file_text(table));
  orvellan::core::global_random_state().seed(0);
  run_tool({"split_trainval", at("val.csv"), "-inputfile", at("clean.csv"), "-trainfile",
            at("train.csv"), "--cleanfile"});
  run_tool({builder, at("model.pt"), at("train.csv"), at("val.csv")});
  const std::vector<std::string> starting = {"model.qdv", "model.pt", "train.csv", "val.csv"};
  for (const auto& f : starting)
    if (fs::exists(at(f))) fs::copy_file(at(f), at("start_" + f));
  auto restart = [&] {
    for (const auto& f : starting)
      if (fs::exists(at("start_" + f)))
        fs::copy_file(at("start_" + f), at(f), fs::copy_options::overwrite_existing);
  };
  // The reference's inputs: the four run tables the search would write.
  Table shuffled = table;
  std::vector<std::string> pair_tables;
  for (int i = 0; i < 4; ++i) {
    orvellan::core::global_random_state().seed(0);
    orvellan::core::global_random_state().shuffle_rows(shuffled.data().data(), shuffled.rows(),
                                                       shuffled.cols());
    pair_tables.push_back(orvellan::tools::split_trainval::split_file_text(shuffled));
    orvellan::state::write_file_replacing(at("pair" + std::to_string(i) + ".csv"),
                                          pair_tables.back());
  }
  // They take turns, the one going first changing every round, and each
  // keeps its fastest time, so a busy machine and what one leaves to the
  // next weigh on all alike. The median of the rounds' own ratios is shown
  // beside it: the parts of a round meet nearly the same load.
  struct Took {
    double wall = 1e300, cpu = 1e300;
  };
  const auto timed = [](auto&& work) {
    const auto start = Clock::now();
    const double cpu = process_cpu_seconds();
    work();
    return Took{seconds_since(start), process_cpu_seconds() - cpu};
  };
  // The pairs as the search's runs meet their files: the splitter finds no
  // state file (the search renames the previous run's aside) and every
  // output is a new file, the run table one not yet flushed. Untimed, the
  // previous round's outputs go first. With reused = true the pairs write
  // over the previous round's files instead (about 4 ms a replaced file
  // here) and each splitter loads the previous builder's state: the
  // reference of earlier rounds of this work, kept beside for comparison.
  const auto pair_path = [&](int i) { return at("pair" + std::to_string(i)); };
  const auto fresh_pair_files = [&] {
    for (int i = 0; i < 4; ++i) {
      const std::string p = pair_path(i);
      for (const char* suffix : {"_val.csv", "_train.csv", ".pt", ".qdv"}) fs::remove(p + suffix);
      fs::remove(p + ".csv");
      orvellan::state::write_file_replacing(p + ".csv", pair_tables[i],
                                            orvellan::state::AtLink::Replace,
                                            orvellan::state::Durability::Scratch);
    }
  };
  const auto pairs = [&](bool reused) {
    for (int i = 0; i < 4; ++i) {
      const std::string p = pair_path(i);
      if (!reused && fs::exists(at("model.qdv"))) fs::rename(at("model.qdv"), p + ".qdv");
      run_tool({"split_trainval", p + "_val.csv", "-inputfile", p + ".csv", "-trainfile",
                p + "_train.csv", "--cleanfile", "-forcesplit", "-1"});
      run_tool({builder, p + ".pt", p + "_train.csv", p + "_val.csv"});
    }
  };
  const auto search = [&] {
    run_tool(
        {"train_rigor", at("model.pt"), at("clean.csv"), "-num_seeds", "5", "-backend_dir", "./"});
  };
  Took fastest_pairs, fastest_search, fastest_reused;
  std::vector<double> round_ratios;
  for (auto _ : state) {
    Took p, s, r;
    // The three take turns going first.
    const std::size_t first = round_ratios.size() % 3;
    for (std::size_t part = 0; part < 3; ++part) {
      restart();
      switch ((first + part) % 3) {
        case 0:
          fresh_pair_files();
          p = timed([&] { pairs(false); });
          break;
        case 1:
          s = timed(search);
          break;
        default:
          r = timed([&] { pairs(true); });
      }
    }
    const auto faster = [](Took a, Took b) {
      return Took{std::min(a.wall, b.wall), std::min(a.cpu, b.cpu)};
    };
    fastest_pairs = faster(fastest_pairs, p);
    fastest_search = faster(fastest_search, s);
    fastest_reused = faster(fastest_reused, r);
    round_ratios.push_back(s.wall / p.wall);
    state.SetIterationTime(s.wall);
  }
  fs::remove_all(dir);
  std::sort(round_ratios.begin(), round_ratios.end());
  const std::size_t n = round_ratios.size();
  state.counters["pairs_s"] = fastest_pairs.wall;
  state.counters["ratio"] = fastest_search.wall / fastest_pairs.wall;
  state.counters["cpu_ratio"] = fastest_search.cpu / fastest_pairs.cpu;
  state.counters["ratio_reused"] = fastest_search.wall / fastest_reused.wall;
  state.counters["median_ratio"] =
      n == 0 ? 0.0 : (round_ratios[(n - 1) / 2] + round_ratios[n / 2]) / 2;
}
BENCHMARK(BM_TrainRigor_5_seeds)
    ->ArgName("forest")
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(6);
// Boosted trees on 26 classes take minutes a build: one round.
BENCHMARK(BM_TrainRigor_5_seeds)
    ->ArgName("forest")
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
