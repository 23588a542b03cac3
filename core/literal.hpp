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
//
// Errors come in Python's order and kinds: the whole text must parse first
// (SyntaxError, with Python's "msg (<unknown>, line N)" text), then the walk
// over it raises ValueError for a non-literal and TypeError for an
// unhashable key; a NUL anywhere is Python's ValueError "source code string
// cannot contain null bytes". Where Python goes further than a Value can:
// - bytes, complex numbers, sets, set() and Ellipsis are ValueError
//   "unsupported literal on line N: bytes" (raised after any error Python
//   would raise for the same text);
// - an int outside int64 is OverflowError (never rounded);
// - \N{name} escapes are ValueError (no character-name table here);
// - a lone \uD800..\uDFFF escape is kept as the three-byte form of that
//   surrogate (as Python's "surrogatepass" writes it);
// - brackets nest at most 200 deep (SyntaxError "too many nested
//   parentheses", as Python's tokenizer); other nesting of operators at most
//   1000 (RecursionError);
// - text that is not UTF-8 is SyntaxError, as compile() reports it.
Value literal_eval(std::string_view text);

// The writer is py_repr(const Value&) in core/pytext.hpp.

}  // namespace orvellan::core
