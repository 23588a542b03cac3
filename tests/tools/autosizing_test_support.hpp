// Shared pieces of the network builder's tests: the diagnostic log captured
// at INFO, and small tables written out row by row.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/logme.hpp"
#include "tools/capacity_measure.hpp"

namespace orvellan::tools::autosizing_testing {

inline std::shared_ptr<std::stringstream>& records() {
  static auto stream = std::make_shared<std::stringstream>();
  return stream;
}

// Every record's message, one a line, from the start of the program.
class CaptureLog : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("ZADIROVE", "INFO", 1);
    log::load_logme();
    log::add_destination(log::Sink::to_stream(records()), log::Level::INFO, "%(message)s");
  }
};

// The log written since the last call.
inline std::string take_log() {
  std::string text = records()->str();
  records()->str("");
  return text;
}

inline Table rows(const std::vector<std::vector<double>>& r) { return Table::from_rows(r); }

// The rows as a sorted list, to compare tables whose order differs.
inline std::vector<std::vector<double>> sorted_rows(const Table& t) {
  auto r = t.to_rows();
  std::sort(r.begin(), r.end());
  return r;
}

}  // namespace orvellan::tools::autosizing_testing
