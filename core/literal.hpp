// The Python literal form of data: what repr() writes and ast.literal_eval()
// reads back. The reader never evaluates anything; it only builds values.
#pragma once

#include <string_view>

#include "core/value.hpp"

namespace orvellan::core {

// ast.literal_eval(text) for strings (either quote, escapes, adjacent
// strings joined), ints, floats, True/False/None, lists, tuples, dicts with
// any key kind, unary minus/plus on numbers. Throws ValueError
// ("malformed node or string") or SyntaxError; nesting depth is bounded.
Value literal_eval(std::string_view text);

// The writer is py_repr(const Value&) in core/pytext.hpp.

}  // namespace orvellan::core
