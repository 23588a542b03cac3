/*
 * Builds the energy-threshold model. compute_thresholds projects each row onto the sum of its
 * attributes, or their rank-weighted sum, orders rows by descending energy and takes the majority
 * class of each run of equal energies. It places a cut wherever that majority changes between
 * neighbouring groups. energy_model_text then writes a Python module from an EnergyModelFile:
 * prefunc emits the arrays and opens classify, and write_model_tail emits the searchsorted body,
 * so the two must be written in that order.
 */
#include "tools/energy_thresholds.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/random.hpp"
#include "log/logging.hpp"
#include "tools/energy_numpy_text.hpp"

namespace orvellan::tools {
namespace {

// The logger named by the empty string.
const log::Logger& logger() { return log::get_logger(""); }

// Detail lines are kept out of the log for inputs this large or larger.
constexpr std::size_t kDetailLimit = 20;

// Builds error text in the shape of numpy's out-of-bounds index message.
std::string index_error(std::int64_t index, std::int64_t size, int axis) {
  return "index " + std::to_string(index) + " is out of bounds for axis " + std::to_string(axis) +
         " with size " + std::to_string(size);
}

// The attribute weights of a rank-weighted build: 1 / (position + 2), the
// position picked by the stored ranking, or the column itself without one.
std::vector<double> rank_weights(const state::QDVModel* qdv, std::size_t k, bool& as_matrix) {
  // Without a stored ranking, weights follow column position and as_matrix is set. With one,
  // column m gets 1/(rank[m]+2), so rank 0 weighs 0.5 and rank 1 one third. The ranking must hold
  // exactly k entries, each in 0 .. k-1.
  if (qdv == nullptr)
    throw core::ValueError("rank-weighted energies need the experiment state and its ranking");
  as_matrix = !qdv->attribute_rank.has_value();
  std::vector<double> w(k);
  if (as_matrix) {
    for (std::size_t j = 0; j < k; ++j) w[j] = 1.0 / (static_cast<double>(j) + 2.0);
    return w;
  }
  const std::vector<std::int64_t>& rank = *qdv->attribute_rank;
  if (rank.size() != k)
    throw core::ValueError("the stored attribute ranking holds " + std::to_string(rank.size()) +
                           " positions for " + std::to_string(k) + " attribute columns");
  for (std::size_t m = 0; m < k; ++m) {
    if (rank[m] < 0 || static_cast<std::size_t>(rank[m]) >= k)
      throw core::IndexError(index_error(rank[m], static_cast<std::int64_t>(k), 0));
    w[m] = 1.0 / (static_cast<double>(rank[m]) + 2.0);
  }
  return w;
}

std::vector<double> row_energies(const Table& arr, const std::vector<double>* w) {
  // The last column is the label and stays out of the sum; a table without columns has no
  // attributes.
  const std::size_t k = arr.cols() == 0 ? 0 : arr.cols() - 1;
  std::vector<double> energies(arr.rows());
  std::vector<double> products(k);
  for (std::size_t r = 0; r < arr.rows(); ++r) {
    const double* row = arr.row(r);
    if (w == nullptr) {
      // pairwise_sum follows np.sum's summation order, so the energies round the same way as the
      // array library's.
      energies[r] = pairwise_sum(row, k);
    } else {
      for (std::size_t j = 0; j < k; ++j) products[j] = (*w)[j] * row[j];
      energies[r] = pairwise_sum(products.data(), k);
    }
    // Only NaN is refused, for example from inf plus -inf in one row; infinite energies pass.
    if (std::isnan(energies[r]))
      throw core::ValueError("the energy of row " + std::to_string(r) + " is not a number");
  }
  return energies;
}

std::string sorted_rows_text(const std::vector<double>& energies, const std::vector<double>& labels,
                             const std::vector<std::size_t>& order) {
  std::string out = "[";
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out += ", ";
    // Each row prints as a two-element repr, such as "array([13.5,  2. ])".
    const double pair[2] = {energies[order[i]], labels[order[i]]};
    out += numpy_array_repr(pair);
  }
  return out + "]";
}

std::string list_text(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::py_repr(values[i]);
  }
  return out + "]";
}

}  // namespace

std::string thresholds_text(const std::vector<EnergyCut>& thresholds) {
  std::string out = "[";
  for (std::size_t i = 0; i < thresholds.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + core::py_repr(thresholds[i].energy) + ", " + std::to_string(thresholds[i].label) +
           ")";
  }
  return out + "]";
}

double cut_between(double upper, double lower) {
  // An energy equal to a cut goes below it. The midpoint of neighbouring
  // doubles can round onto the upper energy (and a sum can overflow), which
  // would send the upper group below; the lower energy itself separates them.
  const double midpoint = (upper + lower) / 2.0;
  // For example, upper 5 and lower 3 give 4; when the midpoint rounds onto upper or out of range,
  // lower is returned.
  return midpoint < upper && midpoint >= lower ? midpoint : lower;
}

EnergyThresholds compute_thresholds(const Table& arr, std::int64_t n_classes,
                                    const state::QDVModel* qdv, bool w_zip) {
  const log::Logger& log = logger();
  log.info("Computing energies...");
  EnergyThresholds result;
  const std::size_t n = arr.rows();
  const std::size_t k = arr.cols() == 0 ? 0 : arr.cols() - 1;
  // w is filled only for rank-weighted builds, and row_energies then weighs each attribute by it.
  if (w_zip) result.w = rank_weights(qdv, k, result.w_is_matrix);
  const std::vector<double> energies = row_energies(arr, result.w ? &*result.w : nullptr);
  std::vector<double> labels(n);
  for (std::size_t r = 0; r < n; ++r) labels[r] = arr.label(r);

  // Reseeds the process-wide generator with 0 on every call; nothing later in this function draws
  // from it.
  core::global_random_state().seed(0);

  // Descending energy: the reverse of an ascending (stable) sort.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return energies[a] < energies[b]; });
  // Reversing a stable ascending sort lists equal energies in reverse row order. Grouping compares
  // energies only, so the order within a group leaves the counts unchanged.
  std::reverse(order.begin(), order.end());

  if (n < kDetailLimit) {
    log.info("Energies: " + numpy_array_str(energies));
    log.info("(Energy, Label): " + sorted_rows_text(energies, labels, order));
  }
  // A zero-row table still logs "Energies: []" and "(Energy, Label): []" before this IndexError.
  if (n == 0) throw core::IndexError("the training table holds no rows: " + index_error(0, 0, 0));
  log.info("Clustering...");

  // A class count of zero or below gives an empty counter, so the first label fails the bounds
  // check.
  std::vector<double> counter(static_cast<std::size_t>(std::max<std::int64_t>(n_classes, 0)));
  bool have_previous = false;
  std::size_t i = 0;
  while (i < n) {
    const double group_energy = energies[order[i]];
    std::fill(counter.begin(), counter.end(), 0.0);
    for (; i < n && energies[order[i]] == group_energy; ++i) {
      const double label = labels[order[i]];
      const double truncated = std::trunc(label);
      // The negated comparison also catches a NaN label, because NaN >= 0 is false.
      if (!(truncated >= 0.0) || truncated >= static_cast<double>(n_classes))
        throw core::IndexError(
            "class id " + core::py_repr(label) + " is not below the " + std::to_string(n_classes) +
            " classes: " + index_error(static_cast<std::int64_t>(truncated), n_classes, 1));
      counter[static_cast<std::size_t>(truncated)] += 1.0;
    }
    // Ties go to the lowest class id. n_correct adds each group's majority count, so rows outside
    // their group's majority count as misses.
    const auto top = std::max_element(counter.begin(), counter.end());  // first largest
    const auto majority = static_cast<std::int64_t>(top - counter.begin());
    result.n_correct += *top;
    // A cut is recorded only when the majority changes, and it carries the upper group's class.
    // Groups at energies 9 (class 1), 7 (class 1) and 4 (class 0) give one cut at 5.5, labelled 1.
    // Cuts come out in descending energy.
    if (have_previous && result.olditem.label != majority)
      result.thresholds.push_back(
          {cut_between(result.olditem.energy, group_energy), result.olditem.label});
    result.olditem = {group_energy, majority};
    have_previous = true;
  }
  // When the class never changes, a single cut at kNoCutEnergy carries the only majority, so the
  // list is never empty.
  if (result.thresholds.empty()) result.thresholds.push_back({kNoCutEnergy, result.olditem.label});
  if (result.thresholds.size() < kDetailLimit)
    log.info("Thresholds(Energy Cut, Class): " + thresholds_text(result.thresholds));
  return result;
}

void prefunc(std::ostream& out, const EnergyModelFile& model) {
  std::vector<double> cut_energies;
  std::vector<double> cut_labels;
  for (const EnergyCut& c : model.cut_table) {
    cut_energies.push_back(c.energy);
    cut_labels.push_back(static_cast<double>(c.label));
  }
  const char* weighted = model.w_zip ? "w * rows" : "rows";
  out << "# Imports -- external\n";
  out << "import numpy as np # For numpy see: https://numpy.org\n";
  out << "from numpy import array\n";
  out << "energy_thresholds = array(" << list_text(cut_energies) << ")\n";
  // The labels array is written only for models with other than two classes. Two-class models
  // alternate from start_label instead.
  if (model.n_classes != 2) out << "labels = array(" << list_text(cut_labels) << ")\n";
  if (model.w_zip) out << "w = array(" << list_text(model.w) << ")\n";
  out << "def eqenergy(rows):\n";
  out << "    try:\n";
  out << "        return np.sum(" << weighted << ", axis=1, dtype=np.float128)\n";
  out << "    except:\n";
  out << "        return np.sum(" << weighted << ", axis=1, dtype=np.longdouble)\n";
  out << "def classify(rows):\n";
  // prefunc stops inside the body of classify; write_model_tail must follow to complete it.
  out << "    energys = eqenergy(rows)\n";
}

void write_model_tail(std::ostream& out, const EnergyModelFile& model) {
  const bool two_class = model.n_classes == 2;
  if (two_class) {
    // With two classes, the start label is the first cut's label, or 0 when there are no cuts. A
    // predicted class is (index + start_label) % 2, so it alternates from one threshold interval
    // to the next.
    const std::int64_t start_label = model.cut_table.empty() ? 0 : model.cut_table.front().label;
    out << "    start_label = " << start_label << "\n";
  } else {
    out << "\n";
  }
  out << "    def thresh_search(input_energys):\n";
  // searchsorted with side='left' counts the thresholds below an energy, so subtracting 1 gives -1
  // for energies at or below the first threshold. Those rows fall to default_label.
  out << "        numers = np.searchsorted(energy_thresholds, input_energys, side='left')-1\n";
  out << "        indys = np.argwhere(np.logical_and(numers<=len(energy_thresholds), "
         "numers>=0)).reshape(-1)\n";
  out << "        defaultindys = np.argwhere(np.logical_not(np.logical_and(numers<=len(energy_"
         "thresholds), numers>=0))).reshape(-1)\n";
  out << "        outputs = np.zeros(input_energys.shape[0])\n";
  if (two_class)
    out << "        outputs[indys] = (numers[indys] + start_label) % 2\n";
  else
    out << "        outputs[indys] = labels[numers[indys]]\n";
  out << "        if list(defaultindys):\n";
  out << "            outputs[defaultindys] = " << model.default_label << "\n";
  out << "        return outputs\n";
  out << "    return thresh_search(energys)\n";
  out << "\n";
  // numthresholds counts the cuts, plus one per attribute weight for weighted builds.
  out << "numthresholds = " << model.cut_table.size() << "\n";
  if (model.w_zip) {
    out << "#for weights\n";
    out << "numthresholds += " << model.n_attributes << "\n";
  }
}

std::string energy_model_text(const EnergyModelFile& model) {
  std::ostringstream out;
  prefunc(out, model);
  write_model_tail(out, model);
  return out.str();
}

}  // namespace orvellan::tools
