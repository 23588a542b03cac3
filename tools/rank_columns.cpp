/*
 * Keeps a column-major copy of a table's attributes for the attribute ranker. It measures capacity
 * over a column list by summing the chosen columns into the energy column of a two-column
 * projection. measure_candidates adds each candidate column to a fixed list and uses one of three
 * summing paths, each of which yields the same doubles. It hands candidates to threads through a
 * shared counter, either on fresh threads or on a MeasurePool whose workers keep their projection
 * tables between calls, and stores each candidate's error in its outcome.
 */
#include "tools/rank_columns.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/cpu.hpp"
#include "core/errors.hpp"
#include "core/huge_pages.hpp"

namespace orvellan::tools::attribute_select {
namespace {

// Doubles hold every integer of magnitude up to 2^53 exactly, so whole-number sums kept below it
// never round.
constexpr double kExactLimit = 9007199254740992.0;  // 2^53

// Below this many cells per step the threads cost more than they save.
constexpr std::size_t kParallelCells = 1 << 16;

// Largest number of cells kept as running sums of the fixed columns.
constexpr std::size_t kPrefixCells = std::size_t{1} << 25;

// This is the order every summing path follows, so their doubles agree with energies().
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
  // The measurement saw only the projection, so its feature count is replaced with the table's
  // attribute count.
  m.numfeats = static_cast<std::int64_t>(attributes);
  return m;
}

}  // namespace

RankColumns::RankColumns(const Table& table) : rows_(table.rows()) {
  // The last column holds the labels; a table with no columns has no attributes.
  const std::size_t attributes = table.cols() == 0 ? 0 : table.cols() - 1;
  const std::size_t cols = table.cols();
  attributes_ = attributes;
  // One block on huge pages: a fresh page costs a fault, and a table of
  // ordinary pages has hundreds of thousands of them.
  cells_.reset(static_cast<double*>(core::allocate_on_huge_pages(
      attributes * rows_ * sizeof(double), "cannot hold the ranker's copy of the table")));
  labels_.resize(rows_);
  magnitudes_.assign(rows_, 0.0);
  // Transposed a block of rows at a time: the block stays in cache while
  // each column receives its run of values.
  constexpr std::size_t kBlock = 256;
  const double* data = table.data().data();
  for (std::size_t start = 0; start < rows_; start += kBlock) {
    const std::size_t end = std::min(rows_, start + kBlock);
    for (std::size_t c = 0; c < attributes; ++c) {
      double* out = cells_.get() + c * rows_;
      bool whole = true;
      for (std::size_t r = start; r < end; ++r) {
        const double v = data[r * cols + c];
        out[r] = v;
        // NaN, infinities and fractions all clear the flag, which turns off the incremental path
        // for the whole table.
        whole = whole && std::isfinite(v) && v == std::floor(v);
        magnitudes_[r] += std::fabs(v);
      }
      whole_ = whole_ && whole;
    }
    for (std::size_t r = start; r < end; ++r) labels_[r] = data[r * cols + attributes];
  }
}

// Any sum of distinct columns has magnitude at most magnitudes_[r], and each forced entry may add
// its column again; if that bound stays below 2^53 in every row, no partial sum rounds. For
// example, a row bound of 2^52 plus a forced cell of 2^52 reaches 2^53 and gives false.
bool RankColumns::exact_sums(std::span<const std::int64_t> forced) const {
  if (!whole_) return false;
  for (std::int64_t f : forced)
    if (f < 0 || static_cast<std::size_t>(f) >= attributes()) return false;
  for (std::size_t r = 0; r < rows_; ++r) {
    double bound = magnitudes_[r];
    for (std::int64_t f : forced) bound += std::fabs(column(static_cast<std::size_t>(f))[r]);
    if (!(bound < kExactLimit)) return false;
  }
  return true;
}

void RankColumns::energies(std::span<const std::int64_t> collist, std::span<double> out) const {
  const std::vector<std::int64_t> sorted = ascending(collist);
  // Every position is checked before out is touched; the message counts the label column in the
  // size.
  for (std::int64_t c : sorted)
    if (c < 0 || static_cast<std::size_t>(c) >= attributes())
      throw core::IndexError("index " + std::to_string(c) +
                             " is out of bounds for axis 1 with size " +
                             std::to_string(attributes() + 1));
  if (sorted.empty()) {
    std::fill(out.begin(), out.end(), 0.0);
    return;
  }
  const auto first = column(static_cast<std::size_t>(sorted[0]));
  std::copy(first.begin(), first.end(), out.begin());
  for (std::size_t k = 1; k < sorted.size(); ++k) {
    const double* x = column(static_cast<std::size_t>(sorted[k])).data();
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
                                                 std::int64_t numclasses, unsigned threads,
                                                 MeasurePool* pool) {
  std::vector<CandidateOutcome> outcomes(candidates.size());
  if (candidates.empty()) return outcomes;
  const std::size_t n = columns.rows();
  const bool incremental = columns.exact_sums(forced);
  // Whole numbers: the energies of the fixed columns, to which each
  // candidate column is added. Otherwise the running sums over the first i
  // fixed columns in ascending order, from which a candidate's sum goes on
  // in the same order (bounded in memory; without them each candidate sums
  // its columns afresh).
  const std::vector<std::int64_t> sorted = ascending(fixed);
  std::vector<double> base;
  std::vector<std::vector<double>> prefix;  // prefix[i - 1]: first i columns
  if (incremental) {
    base.resize(n);
    columns.energies(fixed, base);
  } else if (sorted.size() * n <= kPrefixCells) {
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      const std::int64_t c = sorted[i];
      // An out-of-range fixed column drops the running sums, so the fallback path raises
      // IndexError for each candidate through energies().
      if (c < 0 || static_cast<std::size_t>(c) >= columns.attributes()) {
        prefix.clear();
        break;
      }
      const auto x = columns.column(static_cast<std::size_t>(c));
      std::vector<double> running(x.begin(), x.end());
      if (i > 0)
        for (std::size_t r = 0; r < n; ++r) running[r] = prefix.back()[r] + x[r];
      prefix.push_back(std::move(running));
    }
  }
  // With no fixed columns and no incremental path, prefix and sorted are both empty, so this path
  // is taken and the energy is just the candidate column.
  const bool use_prefix = !incremental && prefix.size() == sorted.size();
  unsigned workers = pool != nullptr ? pool->size() : threads == 0 ? core::usable_cores() : threads;
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, candidates.size()));
  // For example, 1,000 rows and 50 candidates make 50,000 cells, which is under 2^16, so the
  // calling thread does all the work.
  if (n * candidates.size() < kParallelCells) workers = 1;

  // Workers claim candidate indices from this counter, so each candidate is measured once and its
  // outcome lands at its own index whichever thread takes it.
  std::atomic<std::size_t> next{0};
  auto work = [&](unsigned worker) {
    // Each worker owns a generator seeded with 0, so no generator is shared between threads.
    core::LegacyRandomState rng(0);
    std::optional<Table> own;
    // A pool's tables are used only when the pool's threads run the work; the calling thread
    // builds its own table.
    if (pool == nullptr || workers <= 1) own = projection_of(columns);
    Table& projection = own ? *own : pool->projection(worker, columns);
    std::vector<double> e(n);
    std::vector<std::int64_t> collist(fixed.begin(), fixed.end());
    // The last slot is overwritten with each candidate on the fallback path.
    collist.push_back(0);
    std::vector<const double*> rest;
    for (std::size_t i = next++; i < candidates.size(); i = next++) {
      CandidateOutcome& outcome = outcomes[i];
      try {
        const std::int64_t p = candidates[i];
        const bool in_range = p >= 0 && static_cast<std::size_t>(p) < columns.attributes();
        if (incremental && in_range) {
          const auto x = columns.column(static_cast<std::size_t>(p));
          for (std::size_t r = 0; r < n; ++r) projection(r, 0) = base[r] + x[r];
        } else if (use_prefix && in_range) {
          // Columns before at are smaller than p, so the sum runs prefix, p, then the remaining
          // fixed columns, which is the ascending order of fixed plus p. For example, fixed {2, 5,
          // 9} with p = 6 gives at = 2, so the sum starts from prefix[1] (2 + 5), adds 6, then
          // adds 9.
          const auto at = static_cast<std::size_t>(
              std::lower_bound(sorted.begin(), sorted.end(), p) - sorted.begin());
          rest.clear();
          for (std::size_t k = at; k < sorted.size(); ++k)
            rest.push_back(columns.column(static_cast<std::size_t>(sorted[k])).data());
          const double* x = columns.column(static_cast<std::size_t>(p)).data();
          const double* before = at == 0 ? nullptr : prefix[at - 1].data();
          for (std::size_t r = 0; r < n; ++r) {
            double v = before == nullptr ? x[r] : before[r] + x[r];
            for (const double* y : rest) v += y[r];
            projection(r, 0) = v;
          }
        } else {
          // Out-of-range candidates also reach this path, and energies() throws IndexError into
          // that candidate's outcome.
          collist.back() = p;
          columns.energies(collist, e);
          for (std::size_t r = 0; r < n; ++r) projection(r, 0) = e[r];
        }
        outcome.measurement =
            measure_projection(projection, columns.attributes(), numclasses, &rng);
      } catch (...) {
        // The error stays with its candidate, so one failure does not stop the other measurements.
        outcome.error = std::current_exception();
      }
    }
  };
  if (workers <= 1) {
    work(0);
    return outcomes;
  }
  if (pool != nullptr) {
    pool->run(work);
    return outcomes;
  }
  std::vector<std::jthread> team;
  team.reserve(workers);
  for (unsigned t = 0; t < workers; ++t) team.emplace_back(work, t);
  team.clear();  // joins
  return outcomes;
}

MeasurePool::MeasurePool(unsigned threads) {
  const unsigned n = threads == 0 ? core::usable_cores() : threads;
  projections_.resize(n);
  threads_.reserve(n);
  for (unsigned w = 0; w < n; ++w) threads_.emplace_back([this, w] { loop(w); });
}

MeasurePool::~MeasurePool() {
  {
    std::lock_guard guard(lock_);
    // stop_ is set under the lock so that a waiting worker cannot miss it between its check and
    // its wait.
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void MeasurePool::run(const std::function<void(unsigned)>& task) {
  std::unique_lock guard(lock_);
  // task_ points at the caller's function, which stays alive because run blocks until pending_
  // falls to zero.
  task_ = &task;
  pending_ = size();
  ++generation_;
  wake_.notify_all();
  finished_.wait(guard, [this] { return pending_ == 0; });
  task_ = nullptr;
}

Table& MeasurePool::projection(unsigned worker, const RankColumns& columns) {
  std::optional<Table>& slot = projections_.at(worker);
  // A slot is reused while its row count matches; a different count rebuilds the table with the
  // new labels.
  if (!slot || slot->rows() != columns.rows()) slot = projection_of(columns);
  return *slot;
}

void MeasurePool::loop(unsigned worker) {
  // This is the last generation this worker ran, so a spurious or repeated wake-up does not run
  // the task twice.
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(unsigned)>* task = nullptr;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      task = task_;
    }
    try {
      (*task)(worker);
    } catch (...) {
      // A worker that cannot set up takes no candidate; the others measure them.
    }
    {
      // Every worker decrements, even after an exception, so run's wait for zero ends; the last
      // worker to finish wakes it.
      std::lock_guard guard(lock_);
      if (--pending_ == 0) finished_.notify_all();
    }
  }
}

}  // namespace orvellan::tools::attribute_select
