// JSON text exactly as Python's json module writes it, and a lenient reader.
#pragma once

#include <string>
#include <string_view>

#include "core/value.hpp"

namespace orvellan::core {

struct JsonDumpOptions {
  int indent = -1;          // -1: one line with ", " and ": "; >= 0: json.dumps(indent=N)
  bool ensure_ascii = true; // non-ASCII as \uXXXX (surrogate pairs above the BMP)
  bool sort_keys = false;
};

// json.dumps(value): NaN, Infinity, -Infinity for non-finite floats; tuples as
// arrays; dict keys that are not str converted as Python does (int, float,
// bool, None) and TypeError for the others.
std::string json_dumps(const Value& value, const JsonDumpOptions& options = {});

// json.loads(text): keeps key order and the int/float distinction, accepts
// NaN/Infinity/-Infinity, rejects trailing text. Throws JSONDecodeError with
// Python's message shape ("Expecting value: line 1 column 1 (char 0)").
Value json_loads(std::string_view text);

}  // namespace orvellan::core
