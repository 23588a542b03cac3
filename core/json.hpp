// JSON text exactly as Python's json module writes it, and a lenient reader.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/value.hpp"

namespace orvellan::core {

struct JsonDumpOptions {
  int indent = -1;           // -1: one line with ", " and ": "; >= 0: json.dumps(indent=N)
  bool ensure_ascii = true;  // non-ASCII as \uXXXX (surrogate pairs above the BMP)
  bool sort_keys = false;
};

// json.dumps(value): NaN, Infinity, -Infinity for non-finite floats; tuples as
// arrays; dict keys that are not str converted as Python does (int, float,
// bool, None) and TypeError for the others. Bytes of a str that are not UTF-8
// are taken as Python's surrogate escapes (written \udcXX under ensure_ascii,
// passed through unchanged otherwise), so a file name read from the command
// line comes out as Python writes it.
std::string json_dumps(const Value& value, const JsonDumpOptions& options = {});

// Python's RecursionError (a RuntimeError): nesting deeper than a reader's bound.
class RecursionError : public RuntimeError {
 public:
  explicit RecursionError(const std::string& message) : RuntimeError("RecursionError", message) {}
};

// Deepest nesting of arrays and objects json_loads accepts.
inline constexpr int kJsonMaxDepth = 1000;

// json.loads(text): keeps key order and the int/float distinction, accepts
// NaN/Infinity/-Infinity, rejects trailing text. Throws JSONDecodeError with
// Python's message shape ("Expecting value: line 1 column 1 (char 0)").
// Positions count code points, as Python's do. Where Python differs only by
// having unbounded integers or recursion, the reader is explicit instead:
// - an integer outside int64 raises OverflowError (it is never rounded);
// - nesting deeper than kJsonMaxDepth raises RecursionError;
// - text that is not UTF-8 raises UnicodeDecodeError, as json.loads(bytes) does;
// - a lone \uD800..\uDFFF escape is kept as the three-byte form of that
//   surrogate, which json_dumps writes back as the same escape.
Value json_loads(std::string_view text);

}  // namespace orvellan::core
