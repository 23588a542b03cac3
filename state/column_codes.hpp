// Categorical column codes and the fitted PCA record that the network
// builder chooses for its attributes and that every later table (validation
// table, new rows in the predictor program) must be given in the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/value.hpp"

namespace orvellan::state {

using FloatVector = std::vector<double>;
using FloatMatrix = std::vector<std::vector<double>>;  // rows of equal length

// One column's value-to-code map is a core::Dict from the cell value (a
// float key, so 5 and 5.0 are one value) to its integer code; codes are
// consecutive from 0 in the order the values were first coded.

// The code of each value of column, in order; a value the map does not hold
// gets the largest code plus one and is added to the map. A map without
// entries cannot code a new value: ValueError.
std::vector<std::int64_t> column_norm(std::span<const double> column, core::Dict& mappings);

// A fitted principal-component projection (the PCA object the state keeps).
struct PcaRecord {
  FloatVector mean;                      // mean_, one per input attribute
  FloatMatrix components;                // components_, one row per component
  std::int64_t n_components = 0;         // n_components_
  bool whiten = false;                   // whiten
  FloatVector explained_variance;        // explained_variance_, one per component
  FloatVector explained_variance_ratio;  // explained_variance_ratio_
  FloatVector singular_values;           // singular_values_
  double noise_variance = 0.0;           // noise_variance_
  std::int64_t n_samples = 0;            // n_samples_
  std::int64_t n_features_in = 0;        // n_features_in_

  // Projects one row: (x - mean) . components^T, divided by
  // sqrt(explained_variance) when whitened.
  std::vector<double> transform(std::span<const double> row) const;
  bool operator==(const PcaRecord& other) const;
};

core::Value encode_pca(const PcaRecord& pca);
PcaRecord decode_pca(const core::Value& encoded);

// Applies recorded codes to a table held as rows x cols cells reachable
// through at(row, col): each listed column in turn, pairing the column list
// with the maps and stopping at the shorter. IndexError for a column index
// beyond the table (columns coded before it stay coded).
void normalize_table(const std::vector<std::int64_t>& columns, core::Value& mappings,
                     std::size_t rows, std::size_t cols,
                     const std::function<double&(std::size_t, std::size_t)>& at);

}  // namespace orvellan::state
