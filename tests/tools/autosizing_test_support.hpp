// Shared pieces of the network builder's tests: the diagnostic log captured
// at INFO, and small tables written out row by row.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/log_capture.hpp"
#include "tools/capacity_measure.hpp"

namespace orvellan::tools::autosizing_testing {

using testing_support::records;
using testing_support::take_log;

// Every record's message, one a line, from the start of the program.
class CaptureLog : public testing_support::CaptureLog {
 public:
  CaptureLog() : testing_support::CaptureLog("%(message)s") {}
};

inline Table rows(const std::vector<std::vector<double>>& r) { return Table::from_rows(r); }

// The rows as a sorted list, to compare tables whose order differs.
inline std::vector<std::vector<double>> sorted_rows(const Table& t) {
  auto r = t.to_rows();
  std::sort(r.begin(), r.end());
  return r;
}

}  // namespace orvellan::tools::autosizing_testing
