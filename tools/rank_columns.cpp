#include "tools/rank_columns.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "core/errors.hpp"

namespace orvellan::tools::attribute_select {
namespace {

constexpr double kExactLimit = 9007199254740992.0;  // 2^53

// Below this many cells per step the threads cost more than they save.
constexpr std::size_t kParallelCells = 1 << 16;

std::vector<std::int64_t> ascending(std::span<const std::int64_t> collist) {
  std::vector<std::int64_t> sorted(collist.begin(), collist.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// A (energy, label) table whose label column is filled once.
Table projection_of(const RankColumns& columns) {
  Table t(columns.rows(), 2);
  const auto labels = columns.labels();
  for (std::size_t r = 0; r < columns.rows(); ++r) t(r, 1) = labels[r];
  return t;
}

CapacityMeasurement measure_projection(const Table& projection, std::size_t attributes,
                                       std::int64_t numclasses, core::LegacyRandomState* rng) {
  MeasureOptions options;
  options.rng = rng;
  CapacityMeasurement m = multiclasscapreq_np_fast(projection, numclasses, options);
  m.numfeats = static_cast<std::int64_t>(attributes);
  return m;
}

}  // namespace

RankColumns::RankColumns(const Table& table) : rows_(table.rows()) {
  const std::size_t attributes = table.cols() == 0 ? 0 : table.cols() - 1;
  columns_.assign(attributes, std::vector<double>(rows_));
  labels_.resize(rows_);
  magnitudes_.assign(rows_, 0.0);
  for (std::size_t r = 0; r < rows_; ++r) {
    const double* row = table.row(r);
    double magnitude = 0.0;
    for (std::size_t c = 0; c < attributes; ++c) {
      const double v = row[c];
      columns_[c][r] = v;
      if (!(std::isfinite(v) && v == std::floor(v))) whole_ = false;
      magnitude += std::fabs(v);
    }
    magnitudes_[r] = magnitude;
    labels_[r] = row[attributes];
  }
}

bool RankColumns::exact_sums(std::span<const std::int64_t> forced) const {
  if (!whole_) return false;
  for (std::int64_t f : forced)
    if (f < 0 || static_cast<std::size_t>(f) >= attributes()) return false;
  for (std::size_t r = 0; r < rows_; ++r) {
    double bound = magnitudes_[r];
    for (std::int64_t f : forced) bound += std::fabs(columns_[static_cast<std::size_t>(f)][r]);
    if (!(bound < kExactLimit)) return false;
  }
  return true;
}

void RankColumns::energies(std::span<const std::int64_t> collist, std::span<double> out) const {
  const std::vector<std::int64_t> sorted = ascending(collist);
  for (std::int64_t c : sorted)
    if (c < 0 || static_cast<std::size_t>(c) >= attributes())
      throw core::IndexError("index " + std::to_string(c) +
                             " is out of bounds for axis 1 with size " +
                             std::to_string(attributes() + 1));
  if (sorted.empty()) {
    std::fill(out.begin(), out.end(), 0.0);
    return;
  }
  const std::vector<double>& first = columns_[static_cast<std::size_t>(sorted[0])];
  std::copy(first.begin(), first.end(), out.begin());
  for (std::size_t k = 1; k < sorted.size(); ++k) {
    const double* x = columns_[static_cast<std::size_t>(sorted[k])].data();
    for (std::size_t r = 0; r < rows_; ++r) out[r] += x[r];
  }
}

CapacityMeasurement RankColumns::measure(std::span<const std::int64_t> collist,
                                         std::int64_t numclasses,
                                         core::LegacyRandomState* rng) const {
  Table projection = projection_of(*this);
  std::vector<double> e(rows_);
  energies(collist, e);
  for (std::size_t r = 0; r < rows_; ++r) projection(r, 0) = e[r];
  return measure_projection(projection, attributes(), numclasses, rng);
}

std::vector<CandidateOutcome> measure_candidates(const RankColumns& columns,
                                                 std::span<const std::int64_t> fixed,
                                                 std::span<const std::int64_t> forced,
                                                 std::span<const std::int64_t> candidates,
                                                 std::int64_t numclasses, unsigned threads) {
  std::vector<CandidateOutcome> outcomes(candidates.size());
  if (candidates.empty()) return outcomes;
  const std::size_t n = columns.rows();
  const bool incremental = columns.exact_sums(forced);
  std::vector<double> base;
  if (incremental) {
    base.resize(n);
    columns.energies(fixed, base);
  }
  unsigned workers = threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads;
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, candidates.size()));
  if (n * candidates.size() < kParallelCells) workers = 1;

  std::atomic<std::size_t> next{0};
  auto work = [&] {
    core::LegacyRandomState rng(0);
    Table projection = projection_of(columns);
    std::vector<double> e(n);
    std::vector<std::int64_t> collist(fixed.begin(), fixed.end());
    collist.push_back(0);
    for (std::size_t i = next++; i < candidates.size(); i = next++) {
      CandidateOutcome& outcome = outcomes[i];
      try {
        const std::int64_t p = candidates[i];
        if (incremental && p >= 0 && static_cast<std::size_t>(p) < columns.attributes()) {
          const auto x = columns.column(static_cast<std::size_t>(p));
          for (std::size_t r = 0; r < n; ++r) projection(r, 0) = base[r] + x[r];
        } else {
          collist.back() = p;
          columns.energies(collist, e);
          for (std::size_t r = 0; r < n; ++r) projection(r, 0) = e[r];
        }
        outcome.measurement =
            measure_projection(projection, columns.attributes(), numclasses, &rng);
      } catch (...) {
        outcome.error = std::current_exception();
      }
    }
  };
  if (workers <= 1) {
    work();
    return outcomes;
  }
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (unsigned t = 0; t < workers; ++t) pool.emplace_back(work);
  pool.clear();  // joins
  return outcomes;
}

}  // namespace orvellan::tools::attribute_select
