// The second cleaner (the engine client's Meter::clean): a self-contained
// cleaner for tables whose class is the last column. It checks the RFC 4180
// shape rules (unique header names, one field count for every row), keeps
// whole numbers whole, can truncate floats to a number of decimal places,
// and tells whether the class ids are exactly 0..n-1, with a map that would
// make them so. No step of a run calls it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/value.hpp"

namespace orvellan::quandrivel {

// The operation's own state: reset by every call, readable after it (also
// after a failure) until the next call.
struct SecondCleanState {
  // One entry per class in order of first appearance: the id's text (str)
  // for a numeric or mapped label, the label's CRC-32 (int) for a text label.
  core::List classlist;
  // The cleaned text of the first label behind each classlist entry.
  std::vector<std::string> raw_classlist;
  // classlist entry -> that label text; empty when a caller mapping was given.
  core::Dict revmapping;
};

// The eight values, in order.
struct SecondCleanResult {
  std::int64_t n_classes = 0;
  std::int64_t rowcount = 0;
  std::int64_t n_attrs = 0;
  bool contiguous = false;
  core::Dict mapping;                 // empty when contiguous, else the contiguity map
  std::vector<std::string> header;    // as read; headerless: "0".."k-1", "target"
  std::vector<std::string> ogheader;  // as read; headerless: "0".."k"
  std::vector<std::string> raw_classlist;
};

class SecondCleaner {
 public:
  // Buffer limit of the engine client's writer, in pieces (fields,
  // separators, line ends); the output bytes do not depend on it.
  static constexpr std::int64_t IOBUF = 100000000;

  // Cleans filename into outfile. rounding -1: no truncation; mapping: label
  // text -> class id (int, or a float without fraction). Every check fails
  // with a ValueError carrying the check's message. Calls are serialised.
  static SecondCleanResult clean(const std::string& filename, const std::string& outfile,
                                 int rounding = -1, bool headerless = false,
                                 const core::Dict& mapping = {});
  // A copy of the state the last call left.
  static SecondCleanState state();

  // The helpers, exposed for tests.
  static std::string convert(const std::string& cleaned, int rounding);
  static bool iscontiguous(const core::List& classlist);
  static core::Dict makecontiguous(const core::List& classlist, const core::Dict& revmapping);
};

// The result as the 8-tuple callers take apart.
core::Value to_value(const SecondCleanResult& result);

}  // namespace orvellan::quandrivel
