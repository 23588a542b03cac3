// Class-id checks shared by the two builders: the training part must hold
// the ids 0 .. n-1 without gaps, the validation part no id beyond them, and
// the class count must be the one the cleaned data were measured with, so a
// build never ends in an index error deep inside or in a predictor whose
// class count differs from the data's.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "state/qdvstate.hpp"
#include "tools/capacity_measure.hpp"  // Table

namespace orvellan::tools {

// The distinct class ids of a table's last column, each truncated to an
// integer (the way the builders read them).
std::set<std::int64_t> class_ids(const Table& arr);

// The number of classes of a training part. ValueError when its ids are not
// exactly 0 .. n-1.
std::int64_t contiguous_class_count(const Table& train);

// ValueError when a validation part holds an id the training part lacks.
void check_validation_ids(const Table& val, std::int64_t n_classes);

// ValueError when the experiment state carries the data meter's class count
// of the cleaned data and it differs from n_classes.
void check_class_count_against_state(const state::QDVModel& qdv, std::int64_t n_classes);

}  // namespace orvellan::tools
