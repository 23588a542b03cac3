// The diagnostic log of a tool test program, captured at INFO from the
// program's start: register `CaptureLog` as a global test environment, then
// read `records()` (and empty it before the part a test looks at).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "log/logme.hpp"

namespace orvellan::tools::testing_support {

inline std::shared_ptr<std::stringstream>& records() {
  static auto stream = std::make_shared<std::stringstream>();
  return stream;
}

// Every record at INFO and above, each written in `format` (the logger's
// default when empty).
class CaptureLog : public ::testing::Environment {
 public:
  explicit CaptureLog(std::string format = {}) : format_(std::move(format)) {}
  void SetUp() override {
    ::setenv("ZADIROVE", "INFO", 1);
    log::load_logme();
    log::add_destination(log::Sink::to_stream(records()), log::Level::INFO, format_);
  }

 private:
  std::string format_;
};

// The log written since the last call.
inline std::string take_log() {
  std::string text = records()->str();
  records()->str("");
  return text;
}

}  // namespace orvellan::tools::testing_support
