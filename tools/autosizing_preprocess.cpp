/*
 * Prepares the training and validation tables for the autosizing networks. normalize recodes every
 * column whose largest value reaches kWideColumnThreshold into dense ranks and records the
 * mappings in the model state. preprocess runs it, then searches PCA component counts for the
 * lowest nearest-neighbour risk; if one beats the untransformed table, both tables are projected
 * and the PCA is recorded. sort orders rows by the sum of their attributes, and balance
 * downsamples every class to the smallest class's size using the process-wide generator.
 */
#include "tools/autosizing_preprocess.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/random.hpp"
#include "log/logging.hpp"
#include "tools/autosizing_pca.hpp"

namespace orvellan::tools::autosizing {
namespace {

const log::Logger& logger() { return log::get_logger(""); }

// The column's largest value; NaN when it holds one (as the array
// library's max gives), so such a column is never wide.
double largest(const Table& t, std::size_t c) {
  // An empty column yields -inf and so never reaches the threshold.
  double best = -INFINITY;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    const double v = t(r, c);
    if (std::isnan(v)) return v;
    best = std::max(best, v);
  }
  return best;
}

}  // namespace

ColumnCodes columnnorm(std::span<const double> column) {
  if (std::any_of(column.begin(), column.end(), [](double v) { return std::isnan(v); }))
    throw core::ValueError("a column to remap holds a value that is not a number");
  // Codes are ranks among the distinct values: [5, 2, 5, 9] gives distinct [2, 5, 9] and codes [1,
  // 0, 1, 2].
  std::vector<double> distinct(column.begin(), column.end());
  std::stable_sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  ColumnCodes out;
  for (std::size_t j = 0; j < distinct.size(); ++j)
    out.mapping.set(core::Value(distinct[j]), core::Value(static_cast<std::int64_t>(j)));
  out.codes.reserve(column.size());
  for (double v : column)
    out.codes.push_back(std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin());
  return out;
}

void normalize(Table& table, state::QDVModel& state) {
  std::vector<std::int64_t> columns;
  core::List mappings;
  std::vector<double> column(table.rows());
  for (std::size_t c = 0; c < table.cols(); ++c) {
    // Written as a negation so that a NaN maximum, which compares false, skips the column; the
    // class column is tested like any other.
    if (!(largest(table, c) >= kWideColumnThreshold)) continue;
    for (std::size_t r = 0; r < table.rows(); ++r) column[r] = table(r, c);
    ColumnCodes coded = columnnorm(column);
    for (std::size_t r = 0; r < table.rows(); ++r)
      table(r, c) = static_cast<double>(coded.codes[r]);
    mappings.emplace_back(std::move(coded.mapping));
    columns.push_back(static_cast<std::int64_t>(c));
  }
  // Column indices and their mappings are recorded in table order, then the state is saved.
  state.NormalizedColumns(std::move(columns), core::Value(std::move(mappings)));
  state.save();
}

Table sort(const Table& table) {
  std::vector<double> energy(table.rows(), 0.0);
  for (std::size_t r = 0; r < table.rows(); ++r)
    for (std::size_t c = 0; c + 1 < table.cols(); ++c) energy[r] += table(r, c);
  std::vector<std::size_t> order(table.rows());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Ties keep their original order: sums [3, 1, 3] give order [1, 0, 2].
  std::stable_sort(order.begin(), order.end(),
                   [&energy](std::size_t a, std::size_t b) { return energy[a] < energy[b]; });
  return table.take_rows(order);
}

PreprocessResult preprocess(Table& train, Table& val, state::QDVModel& state,
                            std::int64_t n_classes) {
  // Measured before normalize runs, so m and the baseline risk come from the raw training table.
  const CapacityMeasurement results = multiclasscapreq_np_fast(train, n_classes);
  const auto d = static_cast<std::int64_t>(train.cols()) - 1;
  const auto n = static_cast<std::int64_t>(train.rows());
  if (d <= 0) throw core::ZeroDivisionError("float division by zero");
  PreprocessResult out;
  // Truncated: capacity 100 over d = 20 gives m = 5.
  out.m = static_cast<std::int64_t>(static_cast<double>(results.capacity) / static_cast<double>(d));
  const bool try_pca = d > out.m && n > 10;
  // Taken before normalization, so the reported seconds include it.
  const double pca_since = core::epoch_seconds();
  std::int64_t correct_m = d;

  normalize(train, state);
  state.Normalize(val);

  if (try_pca) {
    double minNNrisk = results.risk_NN;
    std::optional<PcaDecomposition> decomposition;
    std::optional<Table> chosen;
    // For d = 20 and m = 5, k runs from 5 to 17 unless n stops it sooner; with m = 0 the loop
    // never runs.
    for (std::int64_t k = out.m; k < 10 * out.m; ++k) {
      if (k >= d - 2 || k >= n) break;
      // The SVD is computed once, and only when some k passes the bounds.
      if (!decomposition) decomposition.emplace(train);
      Table candidate = decomposition->projected(k, train);
      const double risk = multiclasscapreq_np_fast(candidate, n_classes).risk_NN;
      // Only a strictly lower risk than the best so far replaces the choice, starting from the
      // untransformed table's risk.
      if (risk < minNNrisk) {
        minNNrisk = risk;
        chosen = std::move(candidate);
        correct_m = k;
        out.do_pca = true;
      }
    }
    if (out.do_pca) {
      // Built from the same decomposition, so the validation projection matches the chosen
      // training projection.
      const state::PcaRecord correct_pca = decomposition->record(correct_m);
      val = project_with(correct_pca, val);
      train = std::move(*chosen);
      state.addPCA(correct_pca);
    }
  }
  out.seconds = core::epoch_seconds() - pca_since;
  // Stays d when no PCA was chosen.
  out.dimensionality = correct_m;
  logger().info("Dimensionality after Automatic Preprocessing: " + std::to_string(correct_m));
  return out;
}

Table balance(const Table& table, std::int64_t n_classes) {
  if (n_classes <= 0) throw core::ValueError("min() arg is an empty sequence");
  std::vector<std::vector<std::size_t>> members(static_cast<std::size_t>(n_classes));
  // Rows whose label is not an integer in [0, n_classes) join no class.
  for (std::size_t r = 0; r < table.rows(); ++r)
    for (std::int64_t i = 0; i < n_classes; ++i)
      if (table.label(r) == static_cast<double>(i)) {
        members[static_cast<std::size_t>(i)].push_back(r);
        break;
      }
  std::size_t minority = members.front().size();
  std::size_t majority = minority;
  for (const auto& m : members) {
    minority = std::min(minority, m.size());
    majority = std::max(majority, m.size());
  }
  // When all classes have equal size the table comes back unchanged, unmatched rows included;
  // otherwise those rows are dropped.
  if (majority <= minority) return table;
  core::LegacyRandomState& rng = core::global_random_state();
  std::vector<std::size_t> stacked;
  stacked.reserve(minority * members.size());
  for (const auto& m : members) {
    // A class at the minority size keeps all its rows in order and draws nothing from the
    // generator.
    if (m.size() == minority) {
      stacked.insert(stacked.end(), m.begin(), m.end());
      continue;
    }
    // Counts [3, 5] give minority 3, and the larger class keeps the first 3 of a random order of
    // its 5 rows. An empty class makes minority 0 and the result empty.
    const std::vector<std::int64_t> order = rng.permutation(static_cast<std::int64_t>(m.size()));
    for (std::size_t j = 0; j < minority; ++j)
      stacked.push_back(m[static_cast<std::size_t>(order[j])]);
  }
  // A final permutation shuffles the stacked rows so the classes are interleaved.
  const std::vector<std::int64_t> order =
      rng.permutation(static_cast<std::int64_t>(stacked.size()));
  std::vector<std::size_t> positions;
  positions.reserve(order.size());
  for (std::int64_t p : order) positions.push_back(stacked[static_cast<std::size_t>(p)]);
  return table.take_rows(positions);
}

}  // namespace orvellan::tools::autosizing
