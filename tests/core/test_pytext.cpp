// Python text forms: repr/str, float()/int() grammar, round() and format(),
// with case tables and an oracle run against /usr/bin/python3.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/python_oracle.hpp"

namespace orvellan::core {
namespace {

// NaN compares unequal to itself, so NaN rows below are checked by text or with std::isnan rather
// than by value.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------------ repr

TEST(PyRepr, DoubleLayout) {
  // Each row pairs a double with the exact text repr must give: the switch between fixed and
  // exponent layout, shortest round-trip digits, subnormals, the extremes, signed zeros and both
  // NaN signs.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1.5e300, "1.5e+300"},
      {-2.5e-300, "-2.5e-300"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.12345679, "123456789.12345679"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {100.0, "100.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNan, "nan"},
      {-kNan, "nan"},
  };
  // py_repr returns a new string and append_py_repr adds to an existing one; the 'x=' prefix must
  // survive untouched in front of the same text. The hex form in the message shows the exact bits
  // tested.
  for (const auto& c : cases) {
    EXPECT_EQ(py_repr(c.value), c.text) << testing::hex_float(c.value);
    std::string appended = "x=";
    append_py_repr(appended, c.value);
    EXPECT_EQ(appended, std::string("x=") + c.text);
  }
}

// The repr layout of the standard library's shortest digits, as a second
// opinion on the digit generation: both must agree and read back exactly.
std::string repr_from_library(double d) {
  // std::to_chars in scientific form gives the shortest digits that read back exactly, e.g.
  // '1.2345e-04'; the rest rebuilds the repr layout from those digits and the exponent without
  // calling py_repr.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // The minus sign is split off so the slicing below sees an unsigned mantissa, and it is put back
  // in front of whichever layout is chosen.
  std::string sign = sci[0] == '-' ? "-" : "";
  if (!sign.empty()) sci.erase(0, 1);
  std::size_t e = sci.find('e');
  std::string digits;
  // The digits are the mantissa with its point removed: '1.2345e-04' gives '12345'.
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  // decpt counts the digits before the decimal point: exponent -4 gives -3, exponent 2 gives 3.
  int decpt = std::stoi(sci.substr(e + 1)) + 1;
  auto n = static_cast<int>(digits.size());
  // Exponent form below 1e-4 or from 1e16 up, i.e. decpt <= -4 or decpt > 16; to_chars already
  // writes a signed exponent of at least two digits, such as '1e+16' or '1e-05'.
  if (decpt <= -4 || decpt > 16) return sign + sci;
  // Leading zeros for small values: '12345' with decpt -3 becomes '0.00012345'.
  if (decpt <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
  // Point inside the digits: '1234' with decpt 2 gives '12.34'.
  if (decpt < n) return sign + digits.substr(0, decpt) + "." + digits.substr(decpt);
  // Point at or past the last digit: zeros pad out to the point and '.0' is appended, so '1' with
  // decpt 16 gives '1000000000000000.0'.
  return sign + digits + std::string(static_cast<std::size_t>(decpt - n), '0') + ".0";
}

// py_repr must match the library layout over more than a million doubles, and each text must parse
// back through parse_py_float to the identical bit pattern.
TEST(PyRepr, AgreesWithLibraryShortestDigitsAndReadsBack) {
  std::mt19937_64 rng(5);
  std::vector<double> values;
  // Every biased exponent from 0 (zero and subnormals) to 2046 (the largest finite binade), each
  // with mantissa zero, one, all ones and one random value; exponent 2047, which holds the
  // infinities and NaNs, is left out.
  for (std::uint64_t e = 0; e < 2047; ++e) {
    for (std::uint64_t m : {std::uint64_t{0}, std::uint64_t{1}, (std::uint64_t{1} << 52) - 1,
                            rng() & ((std::uint64_t{1} << 52) - 1)}) {
      values.push_back(std::bit_cast<double>((e << 52) | m));
    }
  }
  // A million raw bit patterns spread over the whole range; the non-finite ones are dropped.
  for (int i = 0; i < 1000000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) values.push_back(d);
  }
  for (int i = 0; i < 200000; ++i) {  // short decimals, integers and their neighbours
    // rng() >> (rng() % 64) gives integers of random size, which a power of ten from 1 to 1e24
    // turns into short decimals; the next double above each lies just past one.
    double d = static_cast<double>(static_cast<std::int64_t>(rng() >> (rng() % 64))) /
               std::pow(10.0, static_cast<int>(rng() % 25));
    values.push_back(d);
    values.push_back(std::nextafter(d, kInf));
  }
  // bad counts both kinds of failure; only the first ten are reported, while the final check sees
  // them all.
  int bad = 0;
  for (double d : values) {
    // Zeros are skipped here; the DoubleLayout table covers both signs.
    if (d == 0) continue;
    std::string ours = py_repr(d);
    if (ours != repr_from_library(d) && ++bad <= 10) {
      ADD_FAILURE() << testing::hex_float(d) << ": " << ours << " vs " << repr_from_library(d);
    }
    // Read-back is compared on the exact bit pattern, and an empty result counts as a failure too.
    auto back = parse_py_float(ours);
    if ((!back || std::bit_cast<std::uint64_t>(*back) != std::bit_cast<std::uint64_t>(d)) &&
        ++bad <= 10) {
      ADD_FAILURE() << testing::hex_float(d) << ": " << ours << " does not read back";
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST(PyRepr, ValuesOfEveryKind) {
  // A dict used as a value in the table, with an int key and a float key mapping to an empty list
  // and to a one-element tuple that prints as '(None,)'.
  Dict nested{{Value(1), Value::list({})}, {Value(2.5), Value::tuple({Value()})}};
  struct Case {
    Value value;
    const char* repr;
    const char* str;
  } cases[] = {
      {Value(), "None", "None"},
      {Value(true), "True", "True"},
      {Value(false), "False", "False"},
      {Value(-42), "-42", "-42"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808",
       "-9223372036854775808"},
      {Value(2.0), "2.0", "2.0"},
      {Value("a"), "'a'", "a"},
      {Value(""), "''", ""},
      {Value::list({1, "a"}), "[1, 'a']", "[1, 'a']"},
      {Value::list({}), "[]", "[]"},
      {Value::tuple({}), "()", "()"},
      {Value::tuple({1}), "(1,)", "(1,)"},
      {Value::tuple({1, 2}), "(1, 2)", "(1, 2)"},
      {Value::dict({{"k", 2}}), "{'k': 2}", "{'k': 2}"},
      {Value::dict({}), "{}", "{}"},
      {Value(nested), "{1: [], 2.5: (None,)}", "{1: [], 2.5: (None,)}"},
      {Value::dict({{Value::tuple({1, "x"}), Value::list({true, 1e16})}, {Value(), "v"}}),
       "{(1, 'x'): [True, 1e+16], None: 'v'}", "{(1, 'x'): [True, 1e+16], None: 'v'}"},
      {Value::list({Value::list({Value::list({"it's"})})}), "[[[\"it's\"]]]", "[[[\"it's\"]]]"},
  };
  // repr and str agree for every row except a bare string, where str drops the quotes; strings
  // inside containers keep their repr quoting.
  for (const auto& c : cases) {
    EXPECT_EQ(py_repr(c.value), c.repr);
    EXPECT_EQ(py_str(c.value), c.str);
  }
}

// Quote choice, per the table: single quotes by default, double quotes when the text has a single
// quote and no double quote, and single quotes with the inner one escaped when it has both.
TEST(PyRepr, StringQuotesAndEscapes) {
  struct Case {
    const char* text;
    const char* repr;
  } cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"both\"", "'it\\'s \"both\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},      // é passes through
      {"\xc2\x85\xc2\x9f", "'\\x85\\x9f'"},  // C1 controls
      {"a\xc2\xa0"
       "b",
       "'a\\xa0b'"},                                               // no-break space
      {"\xc2\xad", "'\\xad'"},                                     // soft hyphen (Cf)
      {"\xe2\x80\xa8\xe2\x80\x8b", "'\\u2028\\u200b'"},            // line separator, ZWSP
      {"\xe3\x80\x80", "'\\u3000'"},                               // ideographic space
      {"\xe6\x97\xa5\xe6\x9c\xac", "'\xe6\x97\xa5\xe6\x9c\xac'"},  // CJK passes through
      {"\xef\xbf\xbe", "'\\ufffe'"},                               // non-character
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},                  // emoji passes through
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},                       // language tag (Cf)
      {"\xf4\x8f\xbf\xbf", "'\\U0010ffff'"},                       // unassigned plane 16
      {"bad\xff", "'bad\\udcff'"},                                 // undecodable byte
      {"\xe2\x82", "'\\udce2\\udc82'"},                            // cut-off sequence
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr_str(c.text), c.repr) << c.text;
  // A string_view with an explicit length carries the NUL byte, where a C string would end; repr
  // escapes it as \x00.
  EXPECT_EQ(py_repr_str(std::string_view("a\0b", 3)), "'a\\x00b'");
}

// ------------------------------------------------------------- float()

TEST(EscapeInvalidUtf8, AsBackslashReplaceDecodes) {
  // Expected texts: bytes.decode('utf-8', 'backslashreplace') in Python.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"t\xff.csv", "t\\xff.csv"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82x", "\\xe2\\x82x"},                                // a sequence cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                         // an encoded surrogate
      {"\xf0\x9f\x98\x80\xc0\xaf", "\xf0\x9f\x98\x80\\xc0\\xaf"},  // overlong form
      {"a\\b", "a\\b"},
      {"", ""},
  };
  // Each invalid byte becomes a \xNN escape while valid UTF-8, including a literal backslash,
  // passes through, so valid input is returned as it is and empty input stays empty.
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(escape_invalid_utf8(bytes), expected);
}

// py_rstrip removes trailing characters that str.isspace accepts, including 0x1c to 0x1f and
// Unicode spaces, stops at an invalid byte, and leaves leading space alone; an all-space text
// becomes empty.
TEST(PyRstrip, DropsWhatStrIsspaceAccepts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a \t\n\r\v\f", "a"},
      {"a\x1c\x1d\x1e\x1f", "a"},                          // separators are space here
      {"a\xc2\xa0\xc2\x85\xe2\x80\xa8\xe3\x80\x80", "a"},  // U+00A0 U+0085 U+2028 U+3000
      {"a\xe2\x80\x8b", "a\xe2\x80\x8b"},                  // U+200B is no space
      {" a b ", " a b"},
      {"a\xff ", "a\xff"},  // a stray byte ends the strip
      {" \xc2\xa0", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(py_rstrip(text), expected) << text;
}

// Accepted float() texts: underscores between digits, exponents too large for any integer type,
// the rounding edge between 5e-324 and zero, non-ASCII decimal digits and Unicode whitespace
// around the number.
TEST(ParsePyFloat, AcceptedForms) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"3", 3.0},
      {"-0", -0.0},
      {"+3", 3.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"007", 7.0},
      {" 7 ", 7.0},
      {"\t\n\v\f\r7\r\n", 7.0},
      {"1e5", 1e5},
      {"1E+05", 1e5},
      {"1e-05", 1e-5},
      {"1_000", 1000.0},
      {"1_000.000_5", 1000.0005},
      {"1e1_0", 1e10},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0e999999999999999999999", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"1e+99999999999999999999", kInf},
      {"0.000000000000000000000000000001e330", 1e300},
      {"3e-324", 5e-324},
      {"2.4703282292062328e-324", 5e-324},
      {"2.4703282292062327e-324", 0.0},
      {"123456789.123456789", 123456789.12345679},
      {"12345678901234567890", 12345678901234567890.0},
      {"179769313486231580793728971405301e276", 1.7976931348623157e308},
      {"2.22507385850720113605740979670913197593481954635164564e-308", 2.2250738585072009e-308},
      {"inf", kInf},
      {"Infinity", kInf},
      {"-INF", -kInf},
      {"+iNfInItY", kInf},
      {"\xd9\xa1\xd9\xa2\xd9\xa3", 123.0},  // Arabic-Indic 123
      {"\xef\xbc\x91.\xef\xbc\x95", 1.5},   // full-width 1.5
      {"\xe0\xa5\xa7"
       "e\xe0\xa5\xa8",
       100.0},  // Devanagari 1e2
      {"\xc2\xa0"
       "5\xe3\x80\x80",
       5.0},  // no-break / ideographic space
      {"\xc2\x85\xe2\x80\xa8"
       "5\xe2\x80\x80\xe2\x80\x8a",
       5.0},
      {"\xe1\x9a\x80"
       "5\xe2\x80\xaf\xe2\x81\x9f",
       5.0},
  };
  // Values are compared as bit patterns, so '-0' and '-1e-400' must give negative zero, which ==
  // would accept as 0.0.
  for (const auto& c : cases) {
    auto got = parse_py_float(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(c.value))
        << c.text << " gave " << testing::hex_float(*got);
  }
  // NaN has no single value to compare: each spelling and sign of 'nan' only has to give some NaN.
  for (const char* text : {"nan", "NaN", "-nan", "+NAN", " nan "}) {
    auto got = parse_py_float(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_TRUE(std::isnan(*got)) << text;
  }
}

// Rejected texts: misplaced or doubled underscores, hex, grouping commas, inner blanks, a lone
// point or exponent, stacked signs, junk after nan or inf, non-ASCII characters that are not
// decimal digits, invalid UTF-8 and a trailing U+200B.
TEST(ParsePyFloat, RejectedForms) {
  const char* cases[] = {
      "",
      " ",
      "\xc2\xa0",
      "abc",
      "1__000",
      "_1",
      "1_",
      "1_.5",
      "1._5",
      "1_e5",
      "1e_5",
      "1e5_",
      "+_1",
      "0x10",
      "1,000",
      "1 000",
      ".",
      "-.",
      "e5",
      "1e",
      "1e+",
      "1e+-5",
      "++1",
      "+-1",
      "nan1",
      "nanx",
      "infinit",
      "infinityy",
      "-nan(1)",
      "1.5f",
      "1d5",
      "\x1c"
      "1",
      "1\x1f",
      "\xc2\xb2",
      "\xe2\x85\xa0",
      "1\xff",
      "\xff",
      "1\xe2\x80\x8b",
      "(3)",
      "1.2.3",
      "- 1",
      "i\xc3\xb1"
      "f",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_py_float(text).has_value()) << text;
  }
  // A NUL byte in the middle or at the end makes the text invalid; the explicit lengths keep it
  // inside the view.
  EXPECT_FALSE(parse_py_float(std::string_view("1\0"
                                               "2",
                                               3))
                   .has_value());
  EXPECT_FALSE(parse_py_float(std::string_view("1\0", 2)).has_value());
}

// parse_py_int takes int()'s base-10 grammar: signs, surrounding blanks, underscores between
// digits and Unicode digits. A point, exponent, prefix or any value outside int64, one past either
// limit included, gives nullopt.
TEST(ParsePyInt, Grammar) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+17", 17},
      {" 42 ", 42},
      {"007", 7},
      {"1_000_000", 1000000},
      {"999999999999999999", 999999999999999999},
      {"-000000000000000001", -1},
      {"+", std::nullopt},
      {"12a", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"\xd9\xa4\xd9\xa2", 42},
      {"\xc2\xa0-5\xe3\x80\x80", -5},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"0x1f", std::nullopt},
      {"inf", std::nullopt},
      {"1 2", std::nullopt},
      {"\x1c"
       "1",
       std::nullopt},
  };
  // std::optional compares equal only when both are empty or both hold the same value, so a wrong
  // rejection and a wrong value both fail.
  for (const auto& c : cases) EXPECT_EQ(parse_py_int(c.text), c.value) << c.text;
}

// ------------------------------------------------------------- round()

TEST(PyRound, TiesAndDigits) {
  // x is rounded to n decimal places, negative n meaning tens, hundreds and so on; a large n
  // leaves x unchanged, a very negative n gives a zero of x's sign, and 5e-324 survives only at n
  // of 324.
  struct Case {
    double x;
    int n;
    double expected;
  } cases[] = {
      {2.675, 2, 2.67},  // the binary value lies below the tie
      {0.125, 2, 0.12},  // exact tie goes to even
      {0.375, 2, 0.38},       {2.5, 0, 2.0},           {3.5, 0, 4.0},
      {-2.5, 0, -2.0},        {-0.4, 0, -0.0},         {0.5, 0, 0.0},
      {1.5, 0, 2.0},          {1234.5678, -2, 1200.0}, {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0},   {600.0, -3, 1000.0},     {400.0, -3, 0.0},
      {5e-324, 323, 0.0},     {5e-324, 324, 5e-324},   {5e-324, 300, 0.0},
      {1e300, -300, 1e300},   {1.0, 400, 1.0},         {123.456, -400, 0.0},
      {-123.456, -400, -0.0}, {0.1, 17, 0.1},          {0.30000000000000004, 16, 0.3},
      {9.995, 2, 9.99},       {99.5, 0, 100.0},        {kInf, 2, kInf},
      {-kInf, -3, -kInf},
  };
  // The bit comparison catches the sign of zero: round(-0.4, 0) must be -0.0, not 0.0.
  for (const auto& c : cases) {
    double got = py_round(c.x, c.n);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(c.expected))
        << "round(" << py_repr(c.x) << ", " << c.n << ") gave " << py_repr(got);
  }
  EXPECT_TRUE(std::isnan(py_round(kNan, 3)));
  // The largest double rounded to the nearest 1e308 would be 2e308, beyond the double range, so
  // OverflowError is raised rather than an infinity returned.
  EXPECT_THROW(py_round(1.7976931348623157e308, -308), OverflowError);
}

// py_round_to_int rounds half to even into int64: 2.5 gives 2 and -0.5 gives 0. NaN raises
// ValueError and the infinities raise OverflowError, each with the interpreter's message.
TEST(PyRound, ToInt) {
  EXPECT_EQ(py_round_to_int(2.5), 2);
  EXPECT_EQ(py_round_to_int(3.5), 4);
  EXPECT_EQ(py_round_to_int(-2.5), -2);
  EXPECT_EQ(py_round_to_int(-0.5), 0);
  // The largest double below 0.5 must round down, not be pushed up to 0.5 by adding a half.
  EXPECT_EQ(py_round_to_int(0.49999999999999994), 0);
  // From 2^52 upward every double is a whole number, so 2^52 + 1 must come back unchanged.
  EXPECT_EQ(py_round_to_int(4503599627370497.0), 4503599627370497);
  // -2^63 is exactly a double and fits int64, while 2^63 does not fit and raises.
  EXPECT_EQ(py_round_to_int(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_THROW(py_round_to_int(9223372036854775808.0), OverflowError);
  try {
    py_round_to_int(kNan);
    FAIL() << "no error for nan";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "cannot convert float NaN to integer");
  }
  try {
    py_round_to_int(-kInf);
    FAIL() << "no error for inf";
  } catch (const OverflowError& e) {
    EXPECT_STREQ(e.what(), "cannot convert float infinity to integer");
  }
}

// ------------------------------------------------------------- format()

TEST(PyFormat, Table) {
  // Each row is a value, a spec and the exact text format() must produce, grouped by kind under
  // the comments below.
  struct Case {
    Value value;
    const char* spec;
    const char* text;
  } cases[] = {
      // The forms the reports use.
      {Value(0.12345), ">8.2%", "  12.35%"},
      {Value(0.12345), ">+8.2%", " +12.35%"},
      {Value(-0.5), ">+8.1%", "  -50.0%"},
      {Value(42), ">6d", "    42"},
      {Value(3.14159), ">10.3f", "     3.142"},
      {Value("ab"), ">5", "   ab"},
      {Value(1.5), ">6", "   1.5"},
      {Value(1234567), ",", "1,234,567"},
      {Value(-1234567.891), ",", "-1,234,567.891"},
      // Booleans: str() with no spec, int formatting otherwise.
      {Value(true), "", "True"},
      {Value(true), "d", "1"},
      {Value(false), ">3", "  0"},
      {Value(true), ".2f", "1.00"},
      // Ints.
      {Value(3), ".2f", "3.00"},
      {Value(3), "%", "300.000000%"},
      {Value(-42), "=+8", "-     42"},
      {Value(-42), "08", "-0000042"},
      {Value(1234), "08,", "0,001,234"},
      {Value(1234), "09,", "0,001,234"},
      {Value(1234), "_", "1_234"},
      {Value(255), "#010x", "0x000000ff"},
      {Value(255), "X", "FF"},
      {Value(12345678), "_b", "1011_1100_0110_0001_0100_1110"},
      {Value(-12), "*=6", "-***12"},
      {Value(7), "^5", "  7  "},
      {Value(7), " ", " 7"},
      {Value(97), "c", "a"},
      {Value(233), ">3c", "  \xc3\xa9"},
      {Value(123), "\xc3\xa9>6",
       "\xc3\xa9\xc3\xa9\xc3\xa9"
       "123"},
      {Value(std::numeric_limits<std::int64_t>::min()), ",", "-9,223,372,036,854,775,808"},
      // Floats without a type: repr, or 'g' keeping a point.
      {Value(1e16), "", "1e+16"},
      {Value(1.0), "", "1.0"},
      {Value(1.0), ".3", "1.0"},
      {Value(100.0), ".3", "1e+02"},
      {Value(12.0), ".2", "1.2e+01"},
      {Value(1234.5), ".2", "1.2e+03"},
      {Value(0.0001), ".3", "0.0001"},
      {Value(1.5), "010,", "0,000,001.5"},
      {Value(1234567.0), ",", "1,234,567.0"},
      {Value(1e20), ",.2f", "100,000,000,000,000,000,000.00"},
      {Value(2.5), ".0f", "2"},
      {Value(3.5), ".0f", "4"},
      {Value(0.125), ".2f", "0.12"},
      {Value(-0.001), ".2f", "-0.00"},
      {Value(-0.001), "z.2f", "0.00"},
      {Value(-0.0), "", "-0.0"},
      {Value(-0.0), "+", "-0.0"},
      {Value(1.0), "#.0f", "1."},
      {Value(1.0), "#g", "1.00000"},
      {Value(123456789.0), "e", "1.234568e+08"},
      {Value(123456789.0), ".2E", "1.23E+08"},
      {Value(0.00001234), "g", "1.234e-05"},
      {Value(123456.0), "g", "123456"},
      {Value(1234567.0), "G", "1.23457E+06"},
      {Value(1e-5), "%", "0.001000%"},
      {Value(2.5), "n", "2.5"},
      {Value(1.5), "_", "1.5"},
      // Precisions past the exact expansion.
      {Value(0.1), ".900g", "0.1000000000000000055511151231257827021181583404541015625"},
      {Value(0.1), ".60f", "0.100000000000000005551115123125782702118158340454101562500000"},
      // Non-finite floats: never "-nan".
      {Value(kNan), "", "nan"},
      {Value(-kNan), "", "nan"},
      {Value(-kNan), "+", "+nan"},
      {Value(-kNan), ">8.2%", "    nan%"},
      {Value(kNan), "F", "NAN"},
      {Value(-kInf), ">8.2f", "    -inf"},
      {Value(kInf), "010", "0000000inf"},
      {Value(kInf), "E", "INF"},
      // Strings.
      {Value("abc"), ".2", "ab"},
      {Value("abc"), "*^7", "**abc**"},
      {Value("x"), "05", "x0000"},
      {Value("\xc3\xa9t\xc3\xa9"), ">5", "  \xc3\xa9t\xc3\xa9"},
      {Value("\xc3\xa9t\xc3\xa9"), ".1", "\xc3\xa9"},
      {Value("x"), "s", "x"},
      // Other kinds take only the empty spec.
      {Value(), "", "None"},
      {Value::list({1, "a"}), "", "[1, 'a']"},
  };
  // The failure message spells out the call as format(repr, 'spec').
  for (const auto& c : cases) {
    EXPECT_EQ(py_format(c.value, c.spec), c.text)
        << "format(" << py_repr(c.value) << ", '" << c.spec << "')";
  }
}

TEST(PyFormat, LongPrecisions) {
  // With 1200 fraction digits the text is '0.' plus 1200 digits, 1202 characters. 5e-324 is
  // 2^-1074, whose expansion ends at decimal place 1074; index 1070 is place 1069, so the ten
  // characters there are its last digits '265625' and then zeros.
  std::string tiny = py_format(Value(5e-324), ".1200f");
  EXPECT_EQ(tiny.size(), 1202u);
  EXPECT_EQ(tiny.substr(1070, 10), "2656250000");
  // The exact value has about 751 significant digits, fewer than the 901 asked for, so zeros fill
  // the tail up to 'e-324'.
  std::string e = py_format(Value(5e-324), ".900e");
  EXPECT_EQ(e.substr(e.size() - 20), "000000000000000e-324");
  // '1.' plus 5000 fraction digits.
  EXPECT_EQ(py_format(Value(1.5), ".5000f").size(), 5002u);
}

TEST(PyFormat, Errors) {
  struct Case {
    Value value;
    const char* spec;
    const char* kind;
    const char* message;
  } cases[] = {
      {Value("x"), "d", "ValueError", "Unknown format code 'd' for object of type 'str'"},
      {Value(1.5), "d", "ValueError", "Unknown format code 'd' for object of type 'float'"},
      {Value(1), "s", "ValueError", "Unknown format code 's' for object of type 'int'"},
      {Value(true), "s", "ValueError", "Unknown format code 's' for object of type 'bool'"},
      {Value(1), "\xc3\xa9", "ValueError", "Unknown format code '\\xe9' for object of type 'int'"},
      {Value(1), "abc", "ValueError", "Invalid format specifier 'abc' for object of type 'int'"},
      {Value(1), ",s", "ValueError", "Cannot specify ',' with 's'."},
      {Value("x"), ",", "ValueError", "Cannot specify ',' with 's'."},
      {Value(1), ",n", "ValueError", "Cannot specify ',' with 'n'."},
      {Value(1), ",_", "ValueError", "Cannot specify both ',' and '_'."},
      {Value(1), "_,", "ValueError", "Cannot specify both ',' and '_'."},
      {Value(1), ".", "ValueError", "Format specifier missing precision"},
      {Value(1), ".2d", "ValueError", "Precision not allowed in integer format specifier"},
      {Value(1), "z", "ValueError",
       "Negative zero coercion (z) not allowed in integer format specifier"},
      {Value(5), "+c", "ValueError", "Sign not allowed with integer format specifier 'c'"},
      {Value(-1), "c", "OverflowError", "%c arg not in range(0x110000)"},
      {Value("x"), "=5", "ValueError", "'=' alignment not allowed in string format specifier"},
      {Value("x"), "+5", "ValueError", "Sign not allowed in string format specifier"},
      {Value("x"), " 5", "ValueError", "Space not allowed in string format specifier"},
      {Value("x"), "#5", "ValueError", "Alternate form (#) not allowed in string format specifier"},
      {Value(), ">5", "TypeError", "unsupported format string passed to NoneType.__format__"},
      {Value::list({1}), "x", "TypeError", "unsupported format string passed to list.__format__"},
  };
  // Each row must raise a PyError whose kind() names the exception class and whose what() is the
  // exact message; a call that returns is reported with its text.
  for (const auto& c : cases) {
    try {
      std::string out = py_format(c.value, c.spec);
      ADD_FAILURE() << "format(" << py_repr(c.value) << ", '" << c.spec << "') gave " << out;
    } catch (const PyError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.spec;
      EXPECT_EQ(std::string(e.what()), c.message) << c.spec;
    }
  }
}

// ----------------------------------------------------------- str.format()

TEST(PyStrFormat, Fields) {
  // Named fields read kwargs; the positional list holds an int, a str and a float so automatic,
  // numbered and named fields can all be tried.
  Dict kwargs{{"name", "Ada"}, {"rate", 0.5}};
  std::vector<Value> args{Value(1), Value("two"), Value(3.25)};
  struct Case {
    const char* format;
    const char* text;
  } cases[] = {
      {"{} {} {}", "1 two 3.25"},
      {"{2}-{0}-{1}-{0}", "3.25-1-two-1"},
      {"{name} has {rate:.0%}", "Ada has 50%"},
      {"{:>5}|{:<5}|{:^7.1f}", "    1|two  |  3.2  "},
      {"{1!r} {1!s} {1}", "'two' two two"},
      {"{1!r:>7}", "  'two'"},
      {"{{literal}} {{{0}}}", "{literal} {1}"},
      {"}}{{", "}{"},
      {"{:>{}}", "  two"},
      {"no fields", "no fields"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::vector<Value> use = args;
    // '{:>{}}' takes its width from a nested automatic field, which uses the next positional
    // argument: 'two' goes to the outer field and 5 to the width, giving '  two'.
    if (std::string(c.format) == "{:>{}}") use = {Value("two"), Value(5)};
    EXPECT_EQ(py_str_format(c.format, use, kwargs), c.text) << c.format;
  }
  // The !a conversion applies ascii(): repr with non-ASCII characters escaped, both for a string
  // and inside a list.
  EXPECT_EQ(py_str_format("{0!a}", {Value("caf\xc3\xa9")}), "'caf\\xe9'");
  EXPECT_EQ(py_str_format("{0!a}", {Value::list({"\xe2\x82\xac"})}), "['\\u20ac']");
}

TEST(PyStrFormat, Errors) {
  Dict kwargs{{"a", 1}};
  struct Case {
    const char* format;
    const char* kind;
    const char* message;
  } cases[] = {
      {"{} {}", "IndexError", "Replacement index 1 out of range for positional args tuple"},
      {"{5}", "IndexError", "Replacement index 5 out of range for positional args tuple"},
      {"{0:{}}", "ValueError",
       "cannot switch from manual field numbering to automatic field numbering"},
      {"{b}", "KeyError", "'b'"},
      {"{", "ValueError", "Single '{' encountered in format string"},
      {"}", "ValueError", "Single '}' encountered in format string"},
      {"x}y", "ValueError", "Single '}' encountered in format string"},
      {"{0", "ValueError", "expected '}' before end of string"},
      {"{0!x}", "ValueError", "Unknown conversion specifier x"},
      {"{!r", "ValueError", "unmatched '{' in format spec"},
      {"{0!rx}", "ValueError", "expected ':' after conversion specifier"},
      {"{0!", "ValueError", "end of string while looking for conversion specifier"},
      {"{0}{}", "ValueError",
       "cannot switch from manual field numbering to automatic field numbering"},
      {"{}{0}", "ValueError",
       "cannot switch from automatic field numbering to manual field numbering"},
      {"{0.real}", "ValueError", "attribute and item lookups are not supported in format fields"},
      {"{a[0]}", "ValueError", "attribute and item lookups are not supported in format fields"},
      {"{0:d}", "ValueError", "Unknown format code 'd' for object of type 'str'"},
  };
  // The only positional argument is 'x' and the only key is 'a', so index and key lookups past
  // them fail, and the '{} {}' row runs out after one field.
  for (const auto& c : cases) {
    try {
      // One positional argument, so "{} {}" runs out of them.
      std::string out = py_str_format(c.format, {Value("x")}, kwargs);
      ADD_FAILURE() << c.format << " gave " << out;
    } catch (const PyError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.format;
      EXPECT_EQ(std::string(e.what()), c.message) << c.format;
    }
  }
  // Each ':{...}' nests a field one level deeper; a field inside a spec is allowed, but a third
  // level raises.
  try {
    py_str_format("{:{:{}}}", {Value(1), Value(2), Value(3)});
    ADD_FAILURE() << "no error for a field three levels deep";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Max string recursion exceeded");
  }
}

// ------------------------------------------------------- bad input

// Random bytes and format strings: every call either answers or raises a
// Python-kind error, and the answers keep the grammar's invariants.
TEST(PyTextBadInput, RandomTextsEndInAnswersOrPyErrors) {
  // 200000 texts of 0 to 11 characters, mostly from the alphabet so they come close to valid
  // grammar; one character in eight is an arbitrary byte, which may make the UTF-8 invalid.
  std::mt19937_64 rng(3);
  // Digits, signs, exponent and infinity letters, braces, conversion and spec characters, a tab,
  // multibyte characters and a lone 0xff byte.
  const char alphabet[] = "0123456789+-._eEinfatyINFATY {}[]!:<>=^,%#sdfgrxX\t\xc2\xa0\xd9\xa1\xff";
  int other_exceptions = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
      // sizeof alphabet - 1 keeps the terminating NUL out of the draw.
      text +=
          rng() % 8 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % (sizeof alphabet - 1)];
    }
    auto f = parse_py_float(text);
    auto i = parse_py_int(text);
    // Below 2^53 in magnitude every int64 is exactly a double, so a text int() accepts must also
    // be accepted by float() with the same value; larger values may round and are not compared.
    if (i && std::llabs(*i) < (std::int64_t{1} << 53)) {
      // int() text is float() text with the same value.
      ASSERT_TRUE(f.has_value()) << text;
      EXPECT_EQ(*f, static_cast<double>(*i)) << text;
    }
    // Any repr is quoted, so it has at least two characters and starts and ends with the same
    // quote.
    std::string r = py_repr_str(text);
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r.front(), r.back());
    // The random text is tried as a spec for a float, an int and a str and as a format string;
    // each call either returns or raises a PyError, and any other exception is counted.
    try {
      py_format(Value(1.5), text);
      py_format(Value(-7), text);
      py_format(Value("abc"), text);
      py_str_format(text, {Value(1), Value("x")}, Dict{{"a", 2.5}});
    } catch (const PyError&) {
    } catch (...) {
      ++other_exceptions;
    }
  }
  EXPECT_EQ(other_exceptions, 0);
}

// ------------------------------------------------------------- oracle

// Seeded doubles of every sort: random bit patterns, integers, powers of ten
// and their neighbours, binary halves (exact ties for round()), decimal-looking
// values near ties, subnormals, and the special values.
std::vector<double> oracle_doubles(std::size_t count) {
  // A fixed seed keeps the list, and so the script's input, the same on each run.
  std::mt19937_64 rng(20261215);
  // Hand-picked values: signed zeros, infinities and NaNs, the smallest subnormal, the smallest
  // normal and the subnormal just below it, the largest double, repr's layout thresholds, the
  // int64 limits written as doubles and a literal just past 2^52.
  std::vector<double> out = {0.0,
                             -0.0,
                             kInf,
                             -kInf,
                             kNan,
                             -kNan,
                             5e-324,
                             -5e-324,
                             2.2250738585072014e-308,
                             2.225073858507201e-308,
                             1.7976931348623157e308,
                             -1.7976931348623157e308,
                             std::numeric_limits<double>::epsilon(),
                             1e16,
                             1e15,
                             9999999999999998.0,
                             0.0001,
                             0.00001,
                             0.5,
                             2.675,
                             9223372036854775807.0,
                             -9223372036854775808.0,
                             4503599627370496.5};
  // Each power of ten that neither underflows to zero nor overflows, its neighbour toward zero and
  // the negated neighbour above it.
  for (int k = -325; k <= 308; ++k) {
    double p = std::pow(10.0, k);
    if (!std::isfinite(p) || p == 0) continue;
    out.push_back(p);
    out.push_back(std::nextafter(p, 0.0));
    out.push_back(-std::nextafter(p, kInf));
  }
  // Seven sources chosen uniformly; choice 6 goes to the default case.
  std::uniform_int_distribution<int> pick(0, 6);
  while (out.size() < count) {
    std::uint64_t bits = rng();
    switch (pick(rng)) {
      case 0:
        out.push_back(std::bit_cast<double>(bits));
        break;
      case 1: {  // integers of every magnitude
        // Shifts of 0 to 63 give magnitudes from a single bit up to a full word, negated at
        // random.
        int shift = static_cast<int>(rng() % 64);
        auto i = static_cast<std::int64_t>(bits >> shift);
        out.push_back(static_cast<double>(rng() % 2 ? -i : i));
        break;
      }
      case 2: {  // binary fractions: ties for round() at some digit counts
        // j from -1000000 to 1000000 over 2^0 to 2^11 gives exact binary fractions such as 0.125,
        // an exact tie when rounded to two places.
        int shift = static_cast<int>(rng() % 12);
        auto j = static_cast<std::int64_t>(bits % 2000001) - 1000000;
        out.push_back(std::ldexp(static_cast<double>(j), -shift));
        break;
      }
      case 3: {  // short decimals such as 2.675, mostly just off a tie
        // j from -10000000 to 10000000 over 10^0 to 10^8 gives decimals with few digits, whose
        // nearest doubles mostly sit just above or below the tie round() sees.
        auto j = static_cast<double>(static_cast<std::int64_t>(bits % 20000001) - 10000000);
        out.push_back(j / std::pow(10.0, static_cast<int>(rng() % 9)));
        break;
      }
      case 4:  // subnormals
        // Keeping only the sign and the 52 mantissa bits zeroes the exponent field, giving a
        // subnormal or a signed zero.
        out.push_back(std::bit_cast<double>(bits & 0x800FFFFFFFFFFFFFULL));
        break;
      case 5: {  // everyday magnitudes with full-length digits
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        // A uniform value in [-1, 1) scaled by 10^-20 to 10^19.
        out.push_back(u(rng) * std::pow(10.0, static_cast<int>(rng() % 40) - 20));
        break;
      }
      default: {  // a random exponent near the layout thresholds
        int e = static_cast<int>(rng() % 50) - 25;
        // The top 52 random bits form a mantissa in [1, 2), scaled by an even power of two from
        // 2^-50 to 2^48, which spans repr's switch points near 1e-4 and 1e16, about 2^-13 and
        // 2^53.
        out.push_back(std::ldexp(1.0 + static_cast<double>(bits >> 12) * 0x1p-52, e * 2));
        break;
      }
    }
  }
  // This trims the list when the fixed values and powers already exceed count; otherwise the loop
  // has stopped at exactly count.
  out.resize(count);
  return out;
}

// Digit counts for round(x, n): zero, small positive and negative counts, and extremes past any
// double's digits.
const int kRoundDigits[] = {0, 1, 2, 3, 5, 8, 12, 16, 20, -1, -2, -5, -20, 300, 320, -300};
// Specs tried on every double; the script answers with the formatted text or the exception class
// name.
const char* const kFloatSpecs[] = {
    "",     ">8.2%", ">+8.2%",   ">10.3f", ">12",  ",",    ".3",  ".6g",  "e",
    ".0e",  "_.1f",  "012.4f",   ".17g",   "g",    "%",    ".0f", ".2",   "G",
    "+.3E", "^14.5", ".1%",      " .4f",   "z.1f", ",.2f", "#g",  ".12e", ">20",
    ".25f", "n",     "=+12,.2f", "#",      "#.3",  "#.0e", "z",   "0=+9"};
// Specs tried on every int, float-only types such as f, e, % and g included, which int formatting
// accepts.
const char* const kIntSpecs[] = {"",   ">6d", ",",   "_",  "08,", "+d", " ",    "x",    "#X",
                                 "_b", "o",   ".2f", "%",  ".3e", "^9", "=+10", "012_", "g",
                                 "n",  "*<7", "#o",  "#b", "#x",  "z",  "-^+8"};

// Splits on every tab and keeps empty fields, so n tabs give n + 1 parts: 'a\t\tb' gives 'a', ''
// and 'b', and a line with no tab is one part.
std::vector<std::string> split_tab(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    // When tab is npos, tab - start is past the end of the line, so substr takes everything left.
    parts.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return parts;
}

// The interpreter's script: one input line per value, one output line back.
const char* kOracleScript = R"PY(
import sys
data = sys.stdin.buffer.read().decode('utf-8')
lines = data.split('\n')
head = lines[0].split('\t')
ndigits = [int(t) for t in head[0].split(',')]
fspecs = head[1].split('\x01')
ispecs = head[2].split('\x01')
def fmt(v, s):
    try:
        return format(v, s)
    except Exception as e:
        return type(e).__name__
out = []
for line in lines[1:]:
    if not line:
        continue
    kind, text = line[0], line[2:]
    if kind == 'D':
        x = float.fromhex(text)
        row = [repr(x)]
        for n in ndigits:
            try:
                row.append(round(x, n).hex())
            except Exception as e:
                row.append(type(e).__name__)
        try:
            row.append(str(round(x)))
        except Exception as e:
            row.append(type(e).__name__)
        row.extend(fmt(x, s) for s in fspecs)
    elif kind == 'I':
        i = int(text)
        row = [fmt(i, s) for s in ispecs]
    elif kind == 'R':
        u = ''.join(chr(int(h, 16)) for h in text.split(',') if h)
        row = [repr(u), ascii(u), ascii(format(u, '*^6.3'))]
    else:
        try:
            row = [float(text).hex()]
        except ValueError:
            row = ['ValueError']
        try:
            row.append(str(int(text)))
        except ValueError:
            row.append('ValueError')
    out.append('\t'.join(row))
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)PY";

// Returns fn's text, or the kind name of a PyError it raises, matching the script's
// type(e).__name__; any other exception propagates out of the test.
std::string error_kind_or(const std::function<std::string()>& fn) {
  try {
    return fn();
  } catch (const PyError& e) {
    return e.kind();
  }
}

std::string hex_of(double d) {
  // float.hex() spelling: 0x1.8000000000000p+1, -0x0.0p+0, inf, nan.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // %a writes C's hexadecimal float, whose digit count may differ from float.hex's, so round()
  // results that differ as text are decoded and compared by bits.
  std::snprintf(buf, sizeof buf, "%a", d);
  return buf;
}

// std::strtod reads hexadecimal floats as well as inf, -inf and nan, covering both hex_of's and
// the script's spellings.
double from_hex(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Number texts for float()/int(): repr-like, long digit strings, underscores,
// blanks, case, Unicode digits and a few broken forms.
std::vector<std::string> oracle_number_texts(std::size_t count) {
  std::mt19937_64 rng(7);
  // Indexed by digit value.
  const char* arabic[] = {"\xd9\xa0", "\xd9\xa1", "\xd9\xa2", "\xd9\xa3", "\xd9\xa4",
                          "\xd9\xa5", "\xd9\xa6", "\xd9\xa7", "\xd9\xa8", "\xd9\xa9"};
  // The empty entry leaves a side bare, and "\x1c" is a separator that float() refuses, as the
  // rejection table shows.
  const char* blanks[] = {"", " ", "\t", "\xc2\xa0", "\xe3\x80\x80", "\r", "\v", "\x1c"};
  std::vector<std::string> out;
  while (out.size() < count) {
    std::string s;
    // 1 to 40 digits, more than a double holds, so long texts test correct rounding.
    int digits = 1 + static_cast<int>(rng() % 40);
    // point runs from -1 to digits, and a '.' is written only before digit number point: -1 gives
    // none, 0 gives a leading point, and 3 digits with point 1 give 'd.dd'.
    int point = static_cast<int>(rng() % (digits + 2)) - 1;
    for (int i = 0; i < digits; ++i) {
      if (i == point) s += '.';
      int d = static_cast<int>(rng() % 10);
      // One digit in 50 is written as a non-ASCII digit of the same value.
      if (rng() % 50 == 0) {
        s += arabic[d];
      } else {
        s += static_cast<char>('0' + d);
      }
      // An underscore may follow any digit, the last one included, and a second one occasionally
      // doubles it; trailing and doubled underscores must both be rejected.
      if (rng() % 30 == 0) s += '_';
      if (rng() % 400 == 0) s += '_';
    }
    if (rng() % 2) {
      s += rng() % 2 ? 'e' : 'E';
      // Exponents from -350 to 349, enough to overflow to infinity or underflow to zero.
      int e = static_cast<int>(rng() % 700) - 350;
      if (e >= 0 && rng() % 2) s += '+';
      s += std::to_string(e);
    }
    // The sign is added before the blanks, so the blanks end up outside it.
    if (rng() % 3 == 0) s.insert(s.begin(), rng() % 2 ? '-' : '+');
    if (rng() % 5 == 0) {
      s = blanks[rng() % std::size(blanks)] + s + blanks[rng() % std::size(blanks)];
    }
    out.push_back(s);
  }
  // Fixed forms are appended after the loop, so the result holds count plus these 22 texts.
  const char* fixed[] = {"nan",
                         "-NaN",
                         "inf",
                         "-Infinity",
                         " +inf ",
                         "1_000",
                         "1__0",
                         "_1",
                         "1_",
                         "0x10",
                         ".",
                         "e1",
                         "1e",
                         "1.e1",
                         ".1e-1_0",
                         "00",
                         "-0",
                         "9223372036854775807",
                         "9223372036854775808",
                         "-9223372036854775808",
                         "\xef\xbc\x91\xef\xbc\x92",
                         "\xc2\x85"
                         "1"};
  for (const char* f : fixed) out.emplace_back(f);
  return out;
}

// Strings of code points from every plane (no surrogates): ASCII and its
// controls, Latin-1, the BMP and the astral planes, quotes and backslashes.
std::vector<std::vector<std::uint32_t>> oracle_code_point_strings(std::size_t count) {
  // Each string has 0 to 8 code points taken from six pools chosen uniformly.
  std::mt19937_64 rng(11);
  std::vector<std::vector<std::uint32_t>> out;
  while (out.size() < count) {
    std::vector<std::uint32_t> cps;
    for (int n = static_cast<int>(rng() % 9); n > 0; --n) {
      std::uint32_t cp;
      switch (rng() % 6) {
        case 0:
          cp = static_cast<std::uint32_t>(rng() % 0x80);
          break;
        case 1:
          cp = static_cast<std::uint32_t>(0x80 + rng() % 0x180);
          break;
        case 2:
          cp = static_cast<std::uint32_t>(rng() % 0x10000);
          break;
        case 3:
          // 0x10000 to 0x10FFFF: the planes above the BMP.
          cp = static_cast<std::uint32_t>(0x10000 + rng() % 0x100000);
          break;
        case 4:
          // One of single quote, double quote, backslash, space or 'a', to drive quote choice and
          // escaping.
          cp = "'\"\\ a"[rng() % 5];
          break;
        default:
          // U+2000 to U+20FF, the block that holds U+2028 and U+200B from the repr table.
          cp = static_cast<std::uint32_t>(0x2000 + rng() % 0x100);
          break;
      }
      // utf8_of would write a surrogate as three bytes that the text functions treat as invalid,
      // as the EscapeInvalidUtf8 table shows, while Python sees one code point.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      cps.push_back(cp);
    }
    out.push_back(std::move(cps));
  }
  return out;
}

// Standard UTF-8 by range: one byte below 0x80, two below 0x800, three below 0x10000, four above.
// For U+00E9, 0xC0 | (0xE9 >> 6) gives 0xC3 and 0x80 | (0xE9 & 0x3F) gives 0xA9.
std::string utf8_of(const std::vector<std::uint32_t>& cps) {
  std::string out;
  for (std::uint32_t cp : cps) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// One input holds every case and the script runs once; sections are written and read in the same
// order: doubles, ints, number texts, code-point strings.
TEST(PyTextOracle, AgreesWithPython) {
  std::vector<double> doubles = oracle_doubles(100000);
  std::vector<std::int64_t> ints;
  {
    std::mt19937_64 rng(99);
    // The int64 edge values first, then random values until there are 5000.
    for (std::int64_t v :
         {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max(),
          std::numeric_limits<std::int64_t>::min()}) {
      ints.push_back(v);
    }
    while (ints.size() < 5000) {
      // Shifting away 0 to 63 bits spreads sizes over all magnitudes, each negated at random.
      auto v = static_cast<std::int64_t>(rng() >> (rng() % 64));
      ints.push_back(rng() % 2 ? -v : v);
    }
  }
  std::vector<std::string> texts = oracle_number_texts(20000);
  std::vector<std::vector<std::uint32_t>> strings = oracle_code_point_strings(30000);

  // The header carries the digit counts comma-separated and each spec list joined by byte 0x01,
  // which none of the specs contains, so commas and blanks inside specs survive; the three parts
  // are tab-separated for the script's split.
  std::string input;
  {
    std::vector<std::string> nd;
    for (int n : kRoundDigits) nd.push_back(std::to_string(n));
    std::string joined_nd;
    for (std::size_t i = 0; i < nd.size(); ++i) joined_nd += (i ? "," : "") + nd[i];
    std::string fs, is;
    for (std::size_t i = 0; i < std::size(kFloatSpecs); ++i)
      fs += (i ? "\x01" : "") + std::string(kFloatSpecs[i]);
    for (std::size_t i = 0; i < std::size(kIntSpecs); ++i)
      is += (i ? "\x01" : "") + std::string(kIntSpecs[i]);
    input = joined_nd + "\t" + fs + "\t" + is + "\n";
  }
  // Doubles go as hexadecimal floats so the script reads back the exact bits; float.fromhex also
  // accepts inf, -inf and nan.
  for (double d : doubles) input += "D " + hex_of(d) + "\n";
  for (std::int64_t i : ints) input += "I " + std::to_string(i) + "\n";
  // Number texts go raw; none of them holds a newline, which would split a row.
  for (const auto& t : texts) input += "S " + t + "\n";
  // Each code point is written as uppercase hex followed by a comma; the script skips the empty
  // piece after the last comma, and an empty string sends 'R ' alone.
  for (const auto& cps : strings) {
    input += "R ";
    for (std::uint32_t cp : cps) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%X,", static_cast<unsigned>(cp));
      input += hex;
    }
    input += "\n";
  }

  testing::PythonRun run = testing::run_python(kOracleScript, input);
  ASSERT_EQ(run.status, 0) << "python3 did not run: " << run.err;
  std::istringstream lines(run.out);
  std::string line;
  int mismatches = 0;
  // Every mismatch is counted; only the first 25 are printed.
  auto report = [&](const std::string& what, const std::string& mine, const std::string& theirs) {
    if (++mismatches <= 25) {
      ADD_FAILURE() << what << ": ours [" << mine << "] python [" << theirs << "]";
    }
  };
  std::size_t rows = 0;
  for (double d : doubles) {
    // The script writes one row per input line in order; if the output ends early, the test stops.
    ASSERT_TRUE(std::getline(lines, line)) << "python output ended early";
    ++rows;
    auto expected = split_tab(line);
    // A double's row: repr, one round() per digit count, round() without digits, then one format()
    // per float spec.
    ASSERT_EQ(expected.size(), 2 + std::size(kRoundDigits) + std::size(kFloatSpecs)) << line;
    std::size_t col = 0;
    std::string x = hex_of(d);
    if (py_repr(d) != expected[col]) report("repr(" + x + ")", py_repr(d), expected[col]);
    ++col;
    for (int n : kRoundDigits) {
      const std::string& want = expected[col++];
      std::string got;
      double r = 0;
      try {
        r = py_round(d, n);
        got = hex_of(r);
      } catch (const PyError& e) {
        got = e.kind();
      }
      bool same = got == want;
      // When neither side is an error name but the texts differ, the hex forms are decoded and
      // compared by bits, with any two NaNs counted equal.
      if (!same && want.rfind("Error") == std::string::npos &&
          got.rfind("Error") == std::string::npos) {
        double w = from_hex(want);
        same = std::bit_cast<std::uint64_t>(w) == std::bit_cast<std::uint64_t>(r) ||
               (std::isnan(w) && std::isnan(r));
      }
      if (!same) report("round(" + x + ", " + std::to_string(n) + ")", got, want);
    }
    {
      const std::string& want = expected[col++];
      // Without digits, NaN gives ValueError and the infinities give OverflowError on both sides;
      // finite values past int64 are Python ints but must raise OverflowError here.
      std::string got = error_kind_or([&] { return std::to_string(py_round_to_int(d)); });
      // Python's ints are unbounded: past int64 we raise, which is expected.
      bool beyond = std::isfinite(d) && (d >= 9223372036854775808.0 || d < -9223372036854775808.0);
      if (!(beyond ? got == "OverflowError" : got == want)) report("round(" + x + ")", got, want);
    }
    for (const char* spec : kFloatSpecs) {
      const std::string& want = expected[col++];
      // The text must match exactly, or both sides must raise the same exception kind.
      std::string got = error_kind_or([&] { return py_format(Value(d), spec); });
      if (got != want) report("format(" + x + ", '" + spec + "')", got, want);
    }
  }
  for (std::int64_t i : ints) {
    ASSERT_TRUE(std::getline(lines, line)) << "python output ended early";
    ++rows;
    auto expected = split_tab(line);
    ASSERT_EQ(expected.size(), std::size(kIntSpecs));
    for (std::size_t k = 0; k < std::size(kIntSpecs); ++k) {
      std::string got = error_kind_or([&] { return py_format(Value(i), kIntSpecs[k]); });
      if (got != expected[k]) {
        report("format(" + std::to_string(i) + ", '" + kIntSpecs[k] + "')", got, expected[k]);
      }
    }
  }
  for (const auto& t : texts) {
    ASSERT_TRUE(std::getline(lines, line)) << "python output ended early";
    ++rows;
    auto expected = split_tab(line);
    ASSERT_EQ(expected.size(), 2u);
    auto f = parse_py_float(t);
    bool same_float;
    // 'ValueError' from Python must meet a rejection here; otherwise the decoded bits must match,
    // or both be NaN of any sign.
    if (expected[0] == "ValueError") {
      same_float = !f.has_value();
    } else {
      double w = from_hex(expected[0]);
      same_float =
          f.has_value() && (std::bit_cast<std::uint64_t>(w) == std::bit_cast<std::uint64_t>(*f) ||
                            (std::isnan(w) && std::isnan(*f)));
    }
    if (!same_float) report("float('" + t + "')", f ? hex_of(*f) : "ValueError", expected[0]);
    auto i = parse_py_int(t);
    std::string got_int = i ? std::to_string(*i) : "ValueError";
    // Python's int() has no upper bound; past int64 we refuse.
    bool want_big = expected[1] != "ValueError" && !parse_py_int(expected[1]).has_value();
    if (!(want_big ? !i.has_value() : got_int == expected[1])) {
      report("int('" + t + "')", got_int, expected[1]);
    }
  }
  for (const auto& cps : strings) {
    ASSERT_TRUE(std::getline(lines, line)) << "python output ended early";
    ++rows;
    auto expected = split_tab(line);
    ASSERT_EQ(expected.size(), 3u);
    std::string text = utf8_of(cps);
    std::string repr = py_repr_str(text);
    // The label uses Python's ascii() text, so unprintable input shows as escapes.
    if (repr != expected[0]) report("repr of code points " + expected[1], repr, expected[0]);
    // {!a} on the UTF-8 text must give Python's ascii(u).
    std::string ascii = py_str_format("{!a}", {Value(text)});
    if (ascii != expected[1]) report("ascii of code points " + expected[1], ascii, expected[1]);
    // Compared through ascii(), which the line above checks: the text itself may hold line breaks.
    std::string formatted = py_str_format("{!a}", {Value(py_format(Value(text), "*^6.3"))});
    if (formatted != expected[2]) report("format of " + expected[1], formatted, expected[2]);
  }
  // Each input line must have produced exactly one compared row.
  EXPECT_EQ(rows, doubles.size() + ints.size() + texts.size() + strings.size());
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace orvellan::core
