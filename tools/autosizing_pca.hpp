// Principal components of a table's attribute columns for the PCA search:
// one thin SVD of the centred attributes serves every component count, since
// the exact k-component fit is the first k singular triplets. Signs follow
// the exact solver of the usual Python library (each column of U made
// positive at its largest absolute entry), so the records and projections
// match it.
#pragma once

#include <cstdint>

#include "state/column_codes.hpp"      // PcaRecord
#include "tools/capacity_measure.hpp"  // Table

namespace orvellan::tools::autosizing {

class PcaDecomposition {
 public:
  // Decomposes the attribute columns (all but the last) of table.
  // ValueError when the decomposition fails or the table has no rows.
  explicit PcaDecomposition(const Table& table);

  std::int64_t rows() const { return rows_; }
  std::int64_t features() const { return features_; }
  // The fitted k-component record (mean, components, variances S^2/(n-1),
  // ratios, singular values, noise variance, counts). 1 <= k <= min(n, d).
  state::PcaRecord record(std::int64_t k) const;
  // The training table projected on k components (U_k S_k) with the class
  // column appended.
  Table projected(std::int64_t k, const Table& table) const;

 private:
  std::int64_t rows_ = 0, features_ = 0;
  std::vector<double> mean_;
  std::vector<double> u_;   // rows x r, column-major after the sign flip
  std::vector<double> s_;   // r singular values, descending
  std::vector<double> vt_;  // r x features, row-major after the sign flip
  std::int64_t rank_ = 0;
};

// A fresh exact fit of k components (its own SVD).
state::PcaRecord fit_pca(const Table& table, std::int64_t k);

// Any table's attributes projected with a record, the class column appended.
Table project_with(const state::PcaRecord& pca, const Table& table);

}  // namespace orvellan::tools::autosizing
