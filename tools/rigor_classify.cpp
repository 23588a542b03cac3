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

// Interval numbers of a block of energies: the cuts strictly below each,
// less one. The bisection runs on the energies rounded to double, which
// orders every cut exactly as the extended energy does unless the cut equals
// the rounded value; only then is the cut compared in extended precision.
// A NaN compares false with everything, so a plain search would put it below
// every cut; it goes to the last interval instead. The queries of a block
// step through the bisection together (each step is a conditional move), so
// their memory reads overlap.
constexpr std::size_t kBlock = 8;

void intervals_of(std::span<const double> cuts, const long double* energies, std::size_t count,
                  std::ptrdiff_t* numers) {
  const std::size_t m = cuts.size();
  if (m == 0) {
    std::fill(numers, numers + count, -1);
    return;
  }
  double rounded[kBlock];
  std::size_t base[kBlock];
  for (std::size_t k = 0; k < count; ++k) {
    rounded[k] = static_cast<double>(energies[k]);
    base[k] = 0;
  }
  const double* c = cuts.data();
  for (std::size_t n = m; n > 1;) {
    const std::size_t half = n / 2;
    for (std::size_t k = 0; k < count; ++k)
      base[k] +=
          half & (std::size_t{0} - static_cast<std::size_t>(c[base[k] + half - 1] < rounded[k]));
    n -= half;
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (std::isnan(energies[k])) {
      numers[k] = static_cast<std::ptrdiff_t>(m) - 1;
      continue;
    }
    std::size_t below = base[k] + (c[base[k]] < rounded[k]);
    while (below < m && cuts[below] == rounded[k] &&
           static_cast<long double>(cuts[below]) < energies[k])
      ++below;
    numers[k] = static_cast<std::ptrdiff_t>(below) - 1;
  }
}

// (j + start) mod 2 with Python's modulo (the result takes the divisor's
// sign); a whole start_label, the builder's, needs no floating remainder.
double two_class_label(std::ptrdiff_t j, double start) {
  if (start == std::floor(start) && std::abs(start) < 1e15)
    return static_cast<double>((j + static_cast<std::int64_t>(start)) & 1);
  const double label = std::fmod(static_cast<double>(j) + start, 2.0);
  return label < 0 ? label + 2.0 : label + 0.0;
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

namespace {

// Labels count rows whose energies energy_at(first, count, out) fills block
// by block: interval numbers, then labels. A label the model lacks ends the
// call, so no partial result is ever returned.
template <typename EnergyAt>
std::vector<double> classify(std::size_t n, EnergyAt energy_at,
                             std::span<const double> energy_thresholds,
                             std::optional<double> start_label, std::optional<double> default_label,
                             std::int64_t n_classes,
                             std::optional<std::span<const double>> leaf_labels) {
  auto label_of = [&](std::ptrdiff_t j) {
    if (j < 0) {
      if (!default_label) throw core::IndexError("the model holds no default_label");
      return *default_label;
    }
    if (n_classes == 2) {
      if (!start_label) throw core::IndexError("the model holds no start_label");
      return two_class_label(j, *start_label);
    }
    if (!leaf_labels || static_cast<std::size_t>(j) >= leaf_labels->size())
      throw core::IndexError("index " + std::to_string(j) +
                             " is out of bounds for the model's leaf_labels");
    return (*leaf_labels)[static_cast<std::size_t>(j)];
  };
  std::vector<double> output;
  output.reserve(n);
  for (std::size_t first = 0; first < n; first += kBlock) {
    const std::size_t count = std::min(kBlock, n - first);
    long double energies[kBlock];
    std::ptrdiff_t numers[kBlock];
    energy_at(first, count, energies);
    intervals_of(energy_thresholds, energies, count, numers);
    for (std::size_t k = 0; k < count; ++k) output.push_back(label_of(numers[k]));
  }
  return output;
}

struct ModelFields {
  std::vector<double> cuts;
  std::optional<std::vector<double>> leaves;
  std::optional<double> start_label, default_label;
  explicit ModelFields(const state::QDVModel& model)
      : cuts(doubles_of(model.energy_thresholds, "energy_thresholds")),
        start_label(number_or_none(model.start_label)),
        default_label(number_or_none(model.default_label)) {
    if (model.leaf_labels.is_list()) leaves = doubles_of(model.leaf_labels, "leaf_labels");
  }
  std::optional<std::span<const double>> leaf_span() const {
    if (!leaves) return std::nullopt;
    return std::span<const double>(*leaves);
  }
};

}  // namespace

std::vector<double> dt_classify(const Rows& rows, std::span<const double> energy_thresholds,
                                std::optional<double> start_label,
                                std::optional<double> default_label, std::int64_t n_classes,
                                std::optional<std::span<const double>> leaf_labels) {
  const auto energy_at = [&rows](std::size_t first, std::size_t count, long double* out) {
    row_energies(Rows{rows.data + first * rows.stride, count, rows.d, rows.stride}, out);
  };
  return classify(rows.n, energy_at, energy_thresholds, start_label, default_label, n_classes,
                  leaf_labels);
}

void row_energies(const Rows& rows, long double* energies) {
  for (std::size_t r = 0; r < rows.n; ++r)
    energies[r] = pairwise_sum(rows.data + r * rows.stride, rows.d);
}

std::vector<double> dt_classify_energies(std::span<const long double> energies,
                                         const state::QDVModel& model, std::int64_t n_classes) {
  const ModelFields f(model);
  const auto energy_at = [energies](std::size_t first, std::size_t count, long double* out) {
    std::copy_n(energies.begin() + static_cast<std::ptrdiff_t>(first), count, out);
  };
  return classify(energies.size(), energy_at, f.cuts, f.start_label, f.default_label, n_classes,
                  f.leaf_span());
}

std::vector<double> dt_classify(const Rows& rows, const state::QDVModel& model,
                                std::int64_t n_classes) {
  const ModelFields f(model);
  return dt_classify(rows, f.cuts, f.start_label, f.default_label, n_classes, f.leaf_span());
}

}  // namespace orvellan::tools::train_rigor
