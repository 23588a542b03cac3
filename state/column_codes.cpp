/*
 * Turns categorical column values into integer codes through one value-to-code map per column,
 * adding values not yet seen to the map as it goes. normalize_table applies those maps to a whole
 * table in place, reading and writing the cells only through the caller's accessor. PcaRecord
 * projects one row onto the fitted components. The record converts to and from a tagged
 * dictionary, and two records are equal when their encoded forms are identical.
 */
#include "state/column_codes.hpp"

#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "state/tagged_value.hpp"

namespace orvellan::state {

namespace {

// Integer codes are compared as they are and float codes are truncated; for example, {1.0: 0, 2.0:
// 3} gives 3. An empty map raises the ValueError that Python's max() raises.
std::int64_t largest_code(const core::Dict& mappings) {
  if (mappings.empty()) throw core::ValueError("max() arg is an empty sequence");
  std::int64_t largest = 0;
  bool first = true;
  for (const auto& [value, code] : mappings) {
    const std::int64_t c =
        code.is_float() ? static_cast<std::int64_t>(code.as_double()) : code.as_int();
    if (first || c > largest) largest = c;
    first = false;
  }
  return largest;
}

const core::Value& pca_member(const core::Value& encoded, const char* key) {
  const core::Value* found = encoded.get(core::Value(key));
  // Every member decode_pca reads must be present, and the message names the missing key.
  if (!found) throw core::ValueError(std::string("damaged PCA record: missing \"") + key + "\"");
  return *found;
}

}  // namespace

std::vector<std::int64_t> column_norm(std::span<const double> column, core::Dict& mappings) {
  std::vector<std::int64_t> codes;
  codes.reserve(column.size());
  for (double v : column) {
    // Cells are keyed by their double value, so a cell holding 5 and one holding 5.0 share a code.
    const core::Value key(v);
    const core::Value* code = mappings.find(key);
    if (!code) {
      // A value not seen before gets the current largest code plus one; for example, with {a: 0,
      // b: 1}, a new value c gets 2.
      mappings.set(key, core::Value(largest_code(mappings) + 1));
      code = mappings.find(key);
      // A NaN never finds itself again: its code is the one just added.
      if (!code) {
        // Because the NaN key is never found again, every NaN cell takes the code just added and
        // adds a new map entry.
        codes.push_back(largest_code(mappings));
        continue;
      }
    }
    // Codes stored as floats are truncated to integers.
    codes.push_back(code->is_float() ? static_cast<std::int64_t>(code->as_double())
                                     : code->as_int());
  }
  return codes;
}

void normalize_table(const std::vector<std::int64_t>& columns, core::Value& mappings,
                     std::size_t rows, std::size_t cols,
                     const std::function<double&(std::size_t, std::size_t)>& at) {
  // An empty column list returns before the type of `mappings` is checked.
  if (columns.empty()) return;
  if (!mappings.is_list()) {
    throw core::TypeError("column mappings are a " + std::string(mappings.type_name()) +
                          ", not a list");
  }
  core::List& maps = mappings.as_list();
  const std::size_t pairs = std::min(columns.size(), maps.size());
  for (std::size_t k = 0; k < pairs; ++k) {
    const std::int64_t col = columns[k];
    // Negative indexes count from the end, as in Python: with 4 columns, -1 is column 3, while 4
    // or -5 raise IndexError.
    if (col < -static_cast<std::int64_t>(cols) || col >= static_cast<std::int64_t>(cols)) {
      throw core::IndexError("index " + std::to_string(col) +
                             " is out of bounds for axis 1 with size " + std::to_string(cols));
    }
    const std::size_t c =
        static_cast<std::size_t>(col < 0 ? col + static_cast<std::int64_t>(cols) : col);
    // Each column is copied out, coded (which can add entries to maps[k]), and written back as
    // doubles.
    std::vector<double> column(rows);
    for (std::size_t r = 0; r < rows; ++r) column[r] = at(r, c);
    const auto codes = column_norm(column, maps[k].as_dict());
    for (std::size_t r = 0; r < rows; ++r) at(r, c) = static_cast<double>(codes[r]);
  }
}

std::vector<double> PcaRecord::transform(std::span<const double> row) const {
  std::vector<double> out(components.size(), 0.0);
  for (std::size_t k = 0; k < components.size(); ++k) {
    double sum = 0;
    // The sum runs over the shorter of the row and the component, and mean entries that are absent
    // count as 0; for example, row {3, 5}, mean {1, 1} and component {0.5, 0.5} give 2·0.5 + 4·0.5
    // = 3.
    for (std::size_t j = 0; j < row.size() && j < components[k].size(); ++j) {
      sum += (row[j] - (j < mean.size() ? mean[j] : 0.0)) * components[k][j];
    }
    // Whitening divides only the components that have a variance entry.
    if (whiten && k < explained_variance.size()) sum /= std::sqrt(explained_variance[k]);
    out[k] = sum;
  }
  return out;
}

bool PcaRecord::operator==(const PcaRecord& other) const {
  // Equality goes through the encoded forms, so it covers every member the encoding carries.
  return identical(encode_pca(*this), encode_pca(other));
}

core::Value encode_pca(const PcaRecord& pca) {
  return core::Value::dict(
      {{kTagKey, "pca"},
       {"mean", encode_array(pca.mean)},
       {"components", encode_matrix(pca.components)},
       {"n_components", pca.n_components},
       {"whiten", pca.whiten},
       {"explained_variance", encode_array(pca.explained_variance)},
       {"explained_variance_ratio", encode_array(pca.explained_variance_ratio)},
       {"singular_values", encode_array(pca.singular_values)},
       {"noise_variance", encode_tagged(core::Value(pca.noise_variance))},
       {"n_samples", pca.n_samples},
       {"n_features_in", pca.n_features_in}});
}

PcaRecord decode_pca(const core::Value& encoded) {
  // The tag is checked first, so a dictionary of another kind is rejected before any member is
  // read.
  if (tag_of(encoded) != "pca") throw core::ValueError("damaged PCA record: not a PCA object");
  PcaRecord pca;
  pca.mean = decode_array(pca_member(encoded, "mean"), "PCA mean");
  pca.components = decode_matrix(pca_member(encoded, "components"), "PCA components");
  // The count members must be stored as integers; a float such as 2.0 is refused.
  auto whole = [&encoded](const char* key) {
    const core::Value& v = pca_member(encoded, key);
    if (!v.is_int()) throw core::ValueError(std::string("damaged PCA record: ") + key);
    return v.as_int();
  };
  pca.n_components = whole("n_components");
  const core::Value& whiten = pca_member(encoded, "whiten");
  if (!whiten.is_bool()) throw core::ValueError("damaged PCA record: whiten");
  pca.whiten = whiten.as_bool();
  pca.explained_variance = decode_array(pca_member(encoded, "explained_variance"), "PCA variance");
  pca.explained_variance_ratio =
      decode_array(pca_member(encoded, "explained_variance_ratio"), "PCA variance ratio");
  pca.singular_values = decode_array(pca_member(encoded, "singular_values"), "PCA singular values");
  // The noise variance is stored in tagged form and may decode to either an integer or a float;
  // both are read as a double.
  const core::Value noise = decode_tagged(pca_member(encoded, "noise_variance"));
  if (!noise.is_float() && !noise.is_int()) throw core::ValueError("damaged PCA record: noise");
  pca.noise_variance = noise.as_double();
  pca.n_samples = whole("n_samples");
  pca.n_features_in = whole("n_features_in");
  return pca;
}

}  // namespace orvellan::state
