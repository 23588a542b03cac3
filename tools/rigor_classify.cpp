// The energy-threshold validation classifier of the rigor search.
#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "tools/train_rigor.hpp"

namespace orvellan::tools::train_rigor {
namespace {

// numpy's pairwise summation order for one row (what np.sum(..., axis=1,
// dtype=longdouble) does), so the energies equal the reference's to the
// last bit and a row on a cut falls on the same side.
long double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    long double res = 0.0L;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    long double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    long double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// Interval number of an energy: cuts strictly below it, less one. A NaN
// compares false with everything, so a plain search would put it below
// every cut; it goes to the last interval instead.
std::ptrdiff_t interval_of(const std::vector<long double>& cuts, long double energy) {
  if (std::isnan(energy)) return static_cast<std::ptrdiff_t>(cuts.size()) - 1;
  return std::lower_bound(cuts.begin(), cuts.end(), energy) - cuts.begin() - 1;
}

std::optional<double> number_or_none(const core::Value& v) {
  if (v.is_int() || v.is_float()) return v.as_double();
  return std::nullopt;
}

std::vector<double> doubles_of(const core::Value& v, const char* field) {
  std::vector<double> out;
  if (!v.is_list()) {
    if (v.is_str() && v.as_str().empty()) return out;  // never written
    throw core::TypeError(std::string(field) + " is not a list");
  }
  for (const core::Value& item : v.as_list()) {
    const std::optional<double> x = number_or_none(item);
    if (!x) throw core::TypeError(std::string(field) + " holds a value that is not a number");
    out.push_back(*x);
  }
  return out;
}

}  // namespace

std::vector<double> dt_classify(const Rows& rows, std::span<const double> energy_thresholds,
                                std::optional<double> start_label,
                                std::optional<double> default_label, std::int64_t n_classes,
                                std::optional<std::span<const double>> leaf_labels) {
  const std::vector<long double> cuts(energy_thresholds.begin(), energy_thresholds.end());
  std::vector<std::ptrdiff_t> numers(rows.n);
  bool any_default = false;
  for (std::size_t r = 0; r < rows.n; ++r) {
    numers[r] = interval_of(cuts, pairwise_sum(rows.data + r * rows.stride, rows.d));
    any_default = any_default || numers[r] < 0;
  }
  if (any_default && !default_label) throw core::IndexError("the model holds no default_label");
  std::vector<double> output(rows.n, 0.0);
  for (std::size_t r = 0; r < rows.n; ++r) {
    const std::ptrdiff_t j = numers[r];
    if (j < 0) {
      output[r] = *default_label;
    } else if (n_classes == 2) {
      if (!start_label) throw core::IndexError("the model holds no start_label");
      // Python's modulo: the result takes the divisor's sign.
      const double label = std::fmod(static_cast<double>(j) + *start_label, 2.0);
      output[r] = label < 0 ? label + 2.0 : label + 0.0;
    } else {
      if (!leaf_labels || static_cast<std::size_t>(j) >= leaf_labels->size())
        throw core::IndexError("index " + std::to_string(j) +
                               " is out of bounds for the model's leaf_labels");
      output[r] = (*leaf_labels)[static_cast<std::size_t>(j)];
    }
  }
  return output;
}

std::vector<double> dt_classify(const Rows& rows, const state::QDVModel& model,
                                std::int64_t n_classes) {
  const std::vector<double> cuts = doubles_of(model.energy_thresholds, "energy_thresholds");
  std::optional<std::vector<double>> leaves;
  if (model.leaf_labels.is_list()) leaves = doubles_of(model.leaf_labels, "leaf_labels");
  std::optional<std::span<const double>> leaf_span;
  if (leaves) leaf_span = std::span<const double>(*leaves);
  return dt_classify(rows, cuts, number_or_none(model.start_label),
                     number_or_none(model.default_label), n_classes, leaf_span);
}

}  // namespace orvellan::tools::train_rigor
