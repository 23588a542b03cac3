// The network builder's hot paths, each against its reference in the same
// run:
// - the PCA search of preprocess (one decomposition for every candidate)
//   against the same search with a fresh decomposition per candidate, and
//   its decompositions against scikit-learn's exact solver over the same
//   component counts (bench/pca_reference.py under /usr/bin/python3), on a
//   2,550 x 180 three-class 0/1 table;
// - the two-class unit's training on 20,000 x 50 rows against a bare loop of
//   a 51-wide dot product, exp and axpy per row.
// Counters: seconds of each side and the ratios (reference / ours).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "state/qdvstate.hpp"
#include "tools/autosizing_pca.hpp"
#include "tools/autosizing_preprocess.hpp"
#include "tools/split_trainval.hpp"
#include "tools/thermal_units.hpp"

extern char** environ;

namespace {

using orvellan::tools::Table;
namespace autosizing = orvellan::tools::autosizing;

double seconds_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// 0/1 attributes, the class a noisy function of the first six.
Table binary_table(std::size_t n, std::size_t d, std::uint32_t seed) {
  orvellan::core::LegacyRandomState rng(seed);
  Table t(n, d + 1);
  for (std::size_t r = 0; r < n; ++r) {
    double s = 0;
    for (std::size_t j = 0; j < d; ++j) {
      t(r, j) = rng.random_sample() < 0.5 ? 0.0 : 1.0;
      if (j < 6) s += t(r, j);
    }
    s += rng.random_sample() < 0.15 ? 1.0 : 0.0;
    t(r, d) = static_cast<double>(static_cast<int>(s) % 3);
  }
  return t;
}

// Standard output of /usr/bin/python3 with the given words.
std::string python_output(const std::vector<std::string>& words) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  std::string name = "python3";
  argv.push_back(name.data());
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t got; rc == 0 && (got = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(got));
  close(fds[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
}

bool same_record(const orvellan::state::PcaRecord& a, const orvellan::state::PcaRecord& b) {
  auto close_to = [](const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (std::abs(x[i] - y[i]) > 1e-8 * (1 + std::abs(y[i]))) return false;
    return true;
  };
  if (a.n_components != b.n_components || !close_to(a.explained_variance, b.explained_variance))
    return false;
  for (std::size_t c = 0; c < a.components.size(); ++c)
    if (!close_to(a.components[c], b.components[c])) return false;
  return true;
}

void BM_PcaSearch_vs_References(benchmark::State& state) {
  const Table train = binary_table(2550, 180, 1);
  const Table val = binary_table(400, 180, 2);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench_nn_build_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    // Ours: the search as the builder runs it.
    Table t = train;
    Table v = val;
    orvellan::state::QDVModel s((dir / "model.qdv").string());
    auto since = std::chrono::steady_clock::now();
    const autosizing::PreprocessResult ours = autosizing::preprocess(t, v, s, 3);
    const double ours_s = seconds_since(since);

    // Reference: the same search, a fresh decomposition per candidate.
    const std::int64_t d = 180;
    const std::int64_t n = 2550;
    const auto [kmin, kmax] = autosizing::pca_candidate_range(ours.m, d, n);
    since = std::chrono::steady_clock::now();
    double best = orvellan::tools::multiclasscapreq_np_fast(train, 3).risk_NN;
    std::int64_t chosen = d;
    for (std::int64_t k = kmin; k < kmax; ++k) {
      const auto rec = autosizing::fit_pca(train, k);
      const double risk =
          orvellan::tools::multiclasscapreq_np_fast(autosizing::project_with(rec, train), 3)
              .risk_NN;
      if (risk < best) {
        best = risk;
        chosen = k;
      }
    }
    const double fresh_s = seconds_since(since);
    if (chosen != ours.dimensionality ||
        (ours.do_pca && !same_record(*s.sklearn_obj, autosizing::fit_pca(train, chosen)))) {
      state.SkipWithError("the searches disagree");
      break;
    }

    // Our decompositions alone (one SVD, every candidate projected) against
    // scikit-learn's exact fits of the same candidates.
    since = std::chrono::steady_clock::now();
    const autosizing::PcaDecomposition once(train);
    for (std::int64_t k = kmin; k < kmax; ++k) benchmark::DoNotOptimize(once.projected(k, train));
    const double ours_pca_s = seconds_since(since);
    const std::string csv = (dir / "train.csv").string();
    std::ofstream(csv) << orvellan::tools::split_trainval::split_file_text(train);
    const std::string script = std::string(ORV_SOURCE_DIR) + "/bench/pca_reference.py";
    const std::string out =
        python_output({script, csv, std::to_string(kmin), std::to_string(kmax)});
    const double sklearn_s = out.empty() ? 0.0 : std::stod(out);

    state.counters["candidates"] = static_cast<double>(kmax - kmin);
    state.counters["chosen_k"] = static_cast<double>(chosen);
    state.counters["search_s"] = ours_s;
    state.counters["fresh_svd_search_s"] = fresh_s;
    state.counters["ratio_fresh_svd"] = fresh_s / ours_s;
    state.counters["pca_s"] = ours_pca_s;
    state.counters["sklearn_pca_s"] = sklearn_s;
    state.counters["ratio_sklearn"] = sklearn_s / ours_pca_s;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PcaSearch_vs_References)->Unit(benchmark::kSecond)->Iterations(1);

void BM_UnitTraining_vs_BareLoop(benchmark::State& state) {
  const std::size_t n = 20000;
  const std::size_t d = 50;
  orvellan::core::LegacyRandomState rng(3);
  Table t(n, d + 1);
  for (std::size_t r = 0; r < n; ++r) {
    double s = 0;
    for (std::size_t j = 0; j < d; ++j) s += (t(r, j) = rng.random_sample());
    t(r, d) = s + rng.random_sample() * 4 > 27 ? 1.0 : 0.0;  // noisy: never learned
  }
  const double passes = 5;
  autosizing::seed_tensor_generator(0);
  const autosizing::Perceptron drawn(static_cast<std::int64_t>(d));
  for (auto _ : state) {
    // Rounds alternate between the two sides; each keeps its fastest round,
    // so a load change on the machine shifts both alike.
    double ours_s = 1e9;
    double bare_s = 1e9;
    for (int round = 0; round < 7; ++round) {
      Table data = t;
      autosizing::Perceptron unit = drawn;
      orvellan::core::global_random_state().seed(0);
      auto since = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(unit.train(data, passes * static_cast<double>(n) - 1));
      ours_s = std::min(ours_s, seconds_since(since));

      // The bare loop: dot product, exp and axpy for every row.
      std::vector<double> w(drawn.weights);
      since = std::chrono::steady_clock::now();
      for (int p = 0; p < static_cast<int>(passes); ++p) {
        for (std::size_t r = 0; r < n; ++r) {
          const double* x = t.row(r);
          double s = w[0];
          for (std::size_t j = 0; j < d; ++j) s += w[j + 1] * x[j];
          const double step = (x[d] == 0 ? -1.0 : 1.0) * std::exp(-std::abs(s) / 1.5);
          w[0] += step;
          for (std::size_t j = 0; j < d; ++j) w[j + 1] += x[j] * step;
        }
      }
      benchmark::DoNotOptimize(w.data());
      bare_s = std::min(bare_s, seconds_since(since));
    }
    const double rows = passes * static_cast<double>(n);
    state.counters["unit_rows_per_s"] = rows / ours_s;
    state.counters["bare_rows_per_s"] = rows / bare_s;
    state.counters["rate_ratio"] = bare_s / ours_s;  // ours / bare, as rates
  }
}
BENCHMARK(BM_UnitTraining_vs_BareLoop)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
