// The attribute ranker's working copy of a table: the attribute columns
// stored column by column beside the labels, and the capacity measurement
// of the table over a list of columns taken through its projection, the
// two-column table (energy, label). The measurement reads nothing else of
// a table, so every slot the ranker reads is that of measuring the whole
// table with the same column list; slot 0 is set to the true attribute
// count. (The network-sizing slots 6, 9, 10 and 12 describe the projection;
// the ranker reads none of them.)
//
// Energies are summed over the ascending column list from left to right,
// as the measurement does, so they are the same doubles. When every
// attribute cell is a whole number and no row's sum of magnitudes reaches
// 2^53, every partial sum is exact and a candidate's energies are computed
// as (energies of the fixed columns) + (the candidate column).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/huge_pages.hpp"
#include "core/random.hpp"
#include "tools/capacity_measure.hpp"

namespace orvellan::tools::attribute_select {

class RankColumns {
 public:
  explicit RankColumns(const Table& table);

  std::size_t rows() const { return rows_; }
  std::size_t attributes() const { return attributes_; }
  std::span<const double> column(std::size_t c) const { return {cells_.get() + c * rows_, rows_}; }
  std::span<const double> labels() const { return labels_; }
  // Whether sums over any list made of distinct columns plus `forced` (taken
  // with its repeats) are exact in every order.
  bool exact_sums(std::span<const std::int64_t> forced) const;

  // Energies over the columns of collist (any order, repeats summed again).
  // IndexError for a position outside the attributes.
  void energies(std::span<const std::int64_t> collist, std::span<double> out) const;

  // The measurement of the table over collist (see the file comment);
  // rng: nullptr for the process-wide generator.
  CapacityMeasurement measure(std::span<const std::int64_t> collist, std::int64_t numclasses,
                              core::LegacyRandomState* rng = nullptr) const;

 private:
  std::size_t rows_ = 0;
  std::size_t attributes_ = 0;
  core::HugePageArray<double> cells_;  // column after column, on huge pages
  std::vector<double> labels_;
  bool whole_ = true;               // every attribute cell a finite whole number
  std::vector<double> magnitudes_;  // per row: sum of |cell| over the attributes
};

// The outcome of measuring one candidate: the measurement or its error.
struct CandidateOutcome {
  std::optional<CapacityMeasurement> measurement;
  std::exception_ptr error;
};

// Worker threads kept for a whole search, so that their working memory (the
// projection and the measurement's buffers) is set up once, not per step.
class MeasurePool {
 public:
  // threads: 0 for all hardware threads.
  explicit MeasurePool(unsigned threads);
  ~MeasurePool();
  MeasurePool(const MeasurePool&) = delete;
  MeasurePool& operator=(const MeasurePool&) = delete;

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }
  // Runs task(worker) on every worker and returns when all have finished.
  void run(const std::function<void(unsigned)>& task);
  // The worker's projection table for these columns (made on first use).
  Table& projection(unsigned worker, const RankColumns& columns);

 private:
  void loop(unsigned worker);
  std::mutex lock_;
  std::condition_variable wake_, finished_;
  const std::function<void(unsigned)>* task_ = nullptr;
  std::uint64_t generation_ = 0;
  unsigned pending_ = 0;
  bool stop_ = false;
  std::vector<std::optional<Table>> projections_;
  std::vector<std::thread> threads_;
};

// Measures the table over fixed + {p} for every p of candidates, on up to
// `threads` threads (0: all hardware threads), each with a generator of its
// own; the outcomes stand in candidate order and do not depend on the thread
// count. `forced` names the repeated part of fixed for the exactness test.
// With a pool its workers do the work and `threads` is not consulted.
std::vector<CandidateOutcome> measure_candidates(const RankColumns& columns,
                                                 std::span<const std::int64_t> fixed,
                                                 std::span<const std::int64_t> forced,
                                                 std::span<const std::int64_t> candidates,
                                                 std::int64_t numclasses, unsigned threads,
                                                 MeasurePool* pool = nullptr);

}  // namespace orvellan::tools::attribute_select
