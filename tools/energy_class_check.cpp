/*
 * Reads the class ids of a table's last column as truncated integers into an ordered set. The
 * checks compare only that set's smallest and largest members against the range 0 .. n-1 and raise
 * ValueError with a message that lists at most ten ids. contiguous_class_count yields the n that
 * check_validation_ids and check_class_count_against_state take, so it runs first.
 */
#include "tools/energy_class_check.hpp"

#include <cmath>

#include "core/errors.hpp"

namespace orvellan::tools {
namespace {

// The separator is added before the limit check, so eleven or more ids read "[0, 1, 2, 3, 4, 5, 6,
// 7, 8, 9, ...]", while exactly ten show in full.
std::string ids_text(const std::set<std::int64_t>& ids) {
  std::string out = "[";
  std::size_t shown = 0;
  for (std::int64_t id : ids) {
    if (shown > 0) out += ", ";
    if (shown == 10) {
      out += "...";
      break;
    }
    out += std::to_string(id);
    ++shown;
  }
  return out + "]";
}

}  // namespace

std::set<std::int64_t> class_ids(const Table& arr) {
  std::set<std::int64_t> ids;
  // A table without columns has no label column and yields an empty set instead of reading out of
  // range.
  if (arr.cols() == 0) return ids;
  for (std::size_t r = 0; r < arr.rows(); ++r) {
    const double label = arr.label(r);
    if (!std::isfinite(label))
      throw core::ValueError("row " + std::to_string(r) + " has no class id (its last field is " +
                             std::to_string(label) + ")");
    // Truncation goes toward zero, so 1.9 and 1.0 both count as class 1 and -0.5 counts as 0.
    ids.insert(static_cast<std::int64_t>(std::trunc(label)));
  }
  return ids;
}

std::int64_t contiguous_class_count(const Table& train) {
  const std::set<std::int64_t> ids = class_ids(train);
  const auto n = static_cast<std::int64_t>(ids.size());
  // The set is ordered and distinct, so a minimum of 0 and a maximum of n-1 together prove there
  // are no gaps. An empty table passes with n = 0.
  if (!ids.empty() && (*ids.begin() != 0 || *ids.rbegin() != n - 1))
    throw core::ValueError("The class ids of the training data must run from 0 to " +
                           std::to_string(n - 1) + " without gaps, but they are " + ids_text(ids) +
                           ". Split the cleaned data so that every class has training rows.");
  return n;
}

void check_validation_ids(const Table& val, std::int64_t n_classes) {
  const std::set<std::int64_t> ids = class_ids(val);
  // Only the extremes are tested, so a validation part with a gap, such as {0, 2} of 3 classes,
  // passes.
  if (!ids.empty() && (*ids.begin() < 0 || *ids.rbegin() >= n_classes))
    throw core::ValueError("The validation data hold the class ids " + ids_text(ids) +
                           ", but the training data only the " + std::to_string(n_classes) +
                           " ids 0 to " + std::to_string(n_classes - 1) + ".");
}

void check_class_count_against_state(const state::QDVModel& qdv, std::int64_t n_classes) {
  // Nothing is checked when the state holds no dict or no integer "classes" entry.
  if (!qdv.measurement_dict.is_dict()) return;
  const core::Value* classes = qdv.measurement_dict.get(core::Value("classes"));
  if (classes == nullptr || !classes->is_int()) return;
  if (classes->as_int() != n_classes)
    throw core::ValueError("The training data hold " + std::to_string(n_classes) +
                           " classes, but the cleaned data were measured with " +
                           std::to_string(classes->as_int()) +
                           "; a model built from them would predict the wrong classes.");
}

}  // namespace orvellan::tools
