// Captures the renderer's diagnostic records for the reporting tests.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/logging.hpp"

namespace orvellan::reporting::testing {

// Every record of the process at DEBUG and above, as "LEVEL message" lines.
inline std::shared_ptr<std::ostringstream>& log_stream() {
  static std::shared_ptr<std::ostringstream> stream = [] {
    auto s = std::make_shared<std::ostringstream>();
    log::Config config;
    config.level = "DEBUG";
    config.sink = log::Sink::to_stream(s);
    config.format = "%(levelname)s %(message)s";
    log::configure(config);
    return s;
  }();
  return stream;
}

inline void clear_log() { log_stream()->str(""); }

// The record lines written since the last clear_log().
inline std::vector<std::string> log_lines() {
  std::vector<std::string> lines;
  std::istringstream in(log_stream()->str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines at one level.
inline std::vector<std::string> log_lines(const std::string& level) {
  std::vector<std::string> out;
  for (const auto& l : log_lines()) {
    if (l.rfind(level + " ", 0) == 0) out.push_back(l.substr(level.size() + 1));
  }
  return out;
}

}  // namespace orvellan::reporting::testing
