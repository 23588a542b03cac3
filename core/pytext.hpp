// Python-compatible text: repr/str of numbers and values, the float() and
// int() grammars, round(), and the format() mini-language the reports use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace orvellan::core {

// repr(float): shortest round-trip digits laid out as Python does
// ("1.0", "1e-05", "1e+16", "1000000000000000.0", "inf", "nan", "-0.0").
std::string py_repr(double d);
// Appends repr(d) to out without allocating a temporary (hot path of the cleaner).
void append_py_repr(std::string& out, double d);
// Appends str(i) of an int.
void append_py_int(std::string& out, std::int64_t i);
// repr() of any value: None, True, 3, 'a\'b', [1, 'a'], (1,), {'k': 2}.
std::string py_repr(const Value& v);
// str(): as repr, except a str is its own text.
std::string py_str(const Value& v);
// repr() of a str alone (quote choice and escapes as Python).
std::string py_repr_str(std::string_view s);
// The text with every byte that is not part of well-formed UTF-8 written as
// \xNN, as bytes.decode('utf-8', 'backslashreplace') gives it: always valid
// UTF-8, for outside words (command words, file names) placed into text.
std::string escape_invalid_utf8(std::string_view text);
// str.rstrip() without arguments: drops the trailing characters that
// str.isspace() accepts (Unicode white space and U+001C..U+001F included).
std::string_view py_rstrip(std::string_view text);

// float(text): blanks around, sign, digits with single '_' between digits,
// "inf"/"infinity"/"nan" in any case, Unicode digits and spaces; nullopt where
// Python raises ValueError.
std::optional<double> parse_py_float(std::string_view text);
// float(text) and, when it reads, its repr() appended to out: the same as
// parse_py_float and append_py_repr, faster for short decimals.
std::optional<double> append_py_float_repr(std::string& out, std::string_view text);
// True only when text is exactly repr() of the float it reads as, so that
// append_py_float_repr would append it as it stands ("2.0", "0.25", "-0.0";
// not "2", " 2.0", "+2.0" or "2.50"). It checks the characters, at less
// cost than the conversion, and answers false for the reprs it does not
// decide that way: those with an exponent or of more than 15 digits.
bool is_py_float_repr(std::string_view text);
// int(text) in base 10, same rules; nullopt on ValueError or beyond int64.
std::optional<std::int64_t> parse_py_int(std::string_view text);

// round(x, ndigits) for floats: rounded on the exact binary value, ties to
// even; nan and infinities come back unchanged. OverflowError when the
// result is too large ("rounded value too large to represent").
double py_round(double x, int ndigits);
// round(x) with no ndigits: nearest int, ties to even (ValueError on nan,
// OverflowError on inf and beyond int64).
std::int64_t py_round_to_int(double x);
// x // y and x % y of two floats, as Python computes them: the remainder
// takes the sign of y, the quotient rounds toward minus infinity
// (-5.3 // 60 == -1.0, -5.3 % 60 == 54.7), non-finite operands give what
// Python gives (inf // 1.0 is nan). ZeroDivisionError when y is 0.
double py_float_floordiv(double x, double y);
double py_float_mod(double x, double y);
// py_round(x, ndigits) computed without decimal text, for the everyday case
// 0 <= ndigits <= 22 with |x| * 10^ndigits below 2^52; nullopt outside it.
std::optional<double> py_round_scaled(double x, int ndigits);
// round(x, ndigits) as py_round_scaled gives it, with the decimal it stands for:
// value == scaled / 10^ndigits (sign of x), scaled <= 2^52.
struct RoundedDecimal {
  double value;
  std::uint64_t scaled;
  int ndigits;
};
std::optional<RoundedDecimal> py_round_decimal(double x, int ndigits);
// Appends repr(r.value): when scaled has at most 15 significant digits those
// are repr's shortest digits (a decimal of <= 15 digits survives the trip
// through a double), so they are laid out directly; otherwise as append_py_repr.
void append_py_repr(std::string& out, const RoundedDecimal& r);

// format(value, spec): Python's format mini-language for bool, int, float
// and str ([[fill]align][sign][z][#][0][width][,|_][.precision][type], types
// b c d o x X n e E f F g G % s), e.g. ">8.2%", ">+8.2%", ">6d", ">10.3f",
// ">12", ",", "", ".2f". Other kinds take only the empty spec (their str()).
// Raises ValueError (TypeError for other kinds) with Python's messages for a
// spec the value's kind does not accept. printf-style "%g" / "%.2f" of a
// float give the same text as the specs "g" / ".2f".
std::string py_format(const Value& value, std::string_view spec);
// Appends py_format(value, spec) to out, building the common report fields
// (a fill, alignment, width and precision with types f % d s) in place. Out
// is left as it was when an error is raised.
void append_py_format(std::string& out, const Value& value, std::string_view spec);
// str.format(template, *args, **kwargs) with "{}", "{0}", "{name}",
// "{:spec}" (nested "{:>{}}" too), "{!r}"/"{!s}"/"{!a}", "{{" and "}}".
// Errors as Python: IndexError / KeyError for a missing argument, ValueError
// for a malformed template; "{0.attr}" and "{0[key]}" raise ValueError.
// An argument (in args or kwargs) that stands for a value of the caller's
// own, not plain data (a template's undefined value, a macro): its str()
// takes its place, and a field that gives it a format spec raises
// TypeError "unsupported format string passed to <type_name>.__format__",
// as object.__format__ does.
struct FormatOpaque {
  const Value* arg;
  std::string type_name;
};
std::string py_str_format(std::string_view format_string, const std::vector<Value>& args,
                          const Dict& kwargs, std::span<const FormatOpaque> opaque = {});
// The same without keyword arguments.
std::string py_str_format(std::string_view format_string, const std::vector<Value>& args);

}  // namespace orvellan::core
