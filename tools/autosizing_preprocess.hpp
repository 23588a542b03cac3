// The network builder's preprocessing of its tables: remapping of
// wide-valued columns (largest value >= 65536, as CRC-32 codes of text
// cells are) to the ranks of their distinct values, a capacity-guided PCA
// search over the remapped attributes, and class balancing by
// undersampling. The build-time estimators call preprocess to time it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/value.hpp"
#include "state/qdvstate.hpp"
#include "tools/capacity_measure.hpp"  // Table

namespace orvellan::tools::autosizing {

// A column is wide when its largest value is at least this.
inline constexpr double kWideColumnThreshold = 65536.0;

// The codes of one column in row order and its value-to-code map: each
// distinct value (0.0 and -0.0 are one) gets its rank in ascending order.
struct ColumnCodes {
  std::vector<std::int64_t> codes;
  core::Dict mapping;  // float value -> int code, in ascending value order
};
ColumnCodes columnnorm(std::span<const double> column);

// Remaps every wide column of table (the class column included) in place,
// replaces the state's remapping records with the ones built (two empty
// lists when no column is wide) and saves the state.
void normalize(Table& table, state::QDVModel& state);

// The rows ordered by ascending sum of their attribute columns (stable).
Table sort(const Table& table);

// What preprocess reports beside the tables it replaced.
struct PreprocessResult {
  double seconds = 0.0;             // wall-clock time of remapping, search and projection
  std::int64_t m = 0;               // int(slot 6 / d): the first component count tried
  bool do_pca = false;              // a projection was chosen and applied
  std::int64_t dimensionality = 0;  // attribute count of the returned tables
};

// Remaps train (in place) and val with train's mappings (saving the state
// with them), then, when slot 6 / d < d and train has more than 10 rows,
// tries k = m .. 10m - 1 components (stopping at k >= d - 2 or k >= n) and
// keeps the projection with the lowest network overfit risk (slot 12),
// strictly below the unprojected table's; the projection replaces train
// and val and is recorded in the state (addPCA, not saved). Logs
// "Dimensionality after Automatic Preprocessing: N". val may be a single
// row. Errors of the measurement, the save or the decomposition pass on.
PreprocessResult preprocess(Table& train, Table& val, state::QDVModel& state,
                            std::int64_t n_classes);

// Undersamples every class to the smallest class's row count: classes
// 0 .. c-1 in order, larger classes drawn by a permutation each, then the
// stacked result permuted (core::global_random_state()). A table whose
// classes are already equal comes back unchanged and draws nothing.
Table balance(const Table& table, std::int64_t n_classes);

}  // namespace orvellan::tools::autosizing
