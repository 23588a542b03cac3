// The fast paths of float() and repr(float) at their edges: mantissas around
// 2^53, 19 and 20 digits, digit runs around eight-byte words, the ends of
// the power table and of the double range, halfway cases, underscores,
// signs and blanks. Texts are read through the fast path and, behind a
// Unicode blank that only the full grammar accepts, through the full path,
// and checked against /usr/bin/python3 or the C library's conversion; repr
// is checked against Python at every digit count and point place.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

std::string bytes_as_hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool same_result(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (std::isnan(*a) || std::isnan(*b)) return std::isnan(*a) && std::isnan(*b);
  return std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
}

std::vector<std::string> edge_texts() {
  std::vector<std::string> out = {
      // Mantissas around 2^53 and the 19/20-digit limit.
      "9007199254740991", "9007199254740992", "9007199254740993", "9007199254740994",
      "9007199254740995", "900719925474099.3", "9007199254740993.0", "0.9007199254740993",
      "9007199254740992e22", "9007199254740992e-22", "9007199254740993e-22", "9007199254740993e22",
      "1234567890123456789", "12345678901234567890", "9999999999999999999", "99999999999999999999",
      "18446744073709551615", "18446744073709551616", "0000000000000000001", "00000000000000000001",
      "0000000000000000001e22", "00000000000000000001e-22", "1.234567890123456789",
      "1.2345678901234567890", "123456789012345678.9", "0.0000000000000000000000000000000000001",
      // Exponents around +-22 and beyond the double range.
      "1e22", "1e23", "1e-22", "1e-23", "4.5e22", "4.5e21", "45e21", "123e-22", "123e-23",
      "1.5e-21", "0.0000000000000000000001", "0.00000000000000000000001", "1e+022", "1e-022",
      "1e0000000000000000000000000022", "1e-0000000000000000000000000023", "1e308", "1e309",
      "-1e309", "1.7976931348623157e308", "1.7976931348623159e308", "5e-324", "2.5e-324",
      "2.4e-324", "1e-400", "-1e-400", "1e99999999999999999999", "-1e-99999999999999999999",
      "0e99999", "0e-99999", "-0e5",
      // Digit runs that end on either side of an eight-byte word.
      "1234567", "12345678", "123456789", "1234567.8", "12345678.9", "0.1234567", "0.12345678",
      "0.123456789", "1234567812345678", "12345678123456781", "1234567812345678.12345678",
      "-12345678e-8", "00000000.00000001", "99999999.99999999",
      // Limits of the wide multiplication: the ends of its power table, the
      // edge of the normal range and of the double range.
      "1e-292", "1e-293", "9999999999999999999e-311", "9999999999999999999e-312",
      "1234567890123456789e-326", "2.2250738585072011e-308", "2.2250738585072014e-308",
      "2.2250738585072009e-308", "4.9406564584124654e-324", "1e308", "9999999999999999999e289",
      "17976931348623157e292", "17976931348623158e292", "17976931348623159e292",
      // Underscores (the full grammar only).
      "1_0e2_2", "9_007_199_254_740_993", "1_2.5", "1e1_0", "1__0", "_1", "1_", "1_.5", "1._5",
      "1e_5", "1e5_", "0.000_1", "1_000.5", "1234567_8", "12345678_9.5", "0.1234567_8",
      // Signs.
      "+1.5", "-1.5", "+-1", "--1", "-", "+", "-.5", "+.5e1", "-0", "-0.0e-5", "+0", "-0.0", "1e+5",
      "1e-5", "1e+-5", "1e--5",
      // Blanks.
      " 1.5 ", "\t-2.5\n", "\r\v\f1e3 ", "1 5",
      "\xc2\xa0"
      "1.5",
      "1.5\xc2\xa0",
      "\x1c"
      "1.5",
      "1.5\x1f", "  ", "",
      // Broken forms.
      "1.5e", "1.5e+", "1..5", "1.5.", "1e5.5", ".e5", ".", "e5", "1.5x", "0x10", "1,5", "inf",
      "-Infinity", "nan", "+NaN", "infx"};
  out.push_back(std::string("1.5\0", 4));
  out.push_back(
      std::string("\0"
                  "1.5",
                  4));
  // Random plain decimals of 14 to 21 digits with exponents around +-22.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    if (rng() % 3 == 0) s += rng() % 2 ? '-' : '+';
    int digits = 14 + static_cast<int>(rng() % 8);
    int point = static_cast<int>(rng() % static_cast<unsigned>(digits + 2)) - 1;
    for (int k = 0; k < digits; ++k) {
      if (k == point) s += '.';
      s += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 4 != 0) {
      s += 'e';
      s += std::to_string(static_cast<int>(rng() % 61) - 30);
    }
    out.push_back(s);
  }
  // Exact neighbours of 2^53 scaled by powers of ten.
  for (int e = -25; e <= 25; ++e) {
    for (const char* m : {"9007199254740992", "9007199254740993", "900719925474099"}) {
      out.push_back(std::string(m) + "e" + std::to_string(e));
    }
  }
  return out;
}

TEST(PyFloatFastPath, AgreesWithFullGrammarAndPython) {
  const std::vector<std::string> texts = edge_texts();
  std::string input;
  for (const auto& t : texts) input += bytes_as_hex(t) + "\n";
  const std::string script =
      "import sys\n"
      "for line in sys.stdin:\n"
      "    t = bytes.fromhex(line.strip()).decode('utf-8')\n"
      "    try:\n"
      "        print(float(t).hex())\n"
      "    except ValueError:\n"
      "        print('ValueError')\n";
  testing::PythonRun run = testing::run_python(script, input);
  ASSERT_EQ(run.status, 0) << "python3 did not run: " << run.err;
  std::istringstream lines(run.out);
  std::string line;
  int bad = 0;
  for (const auto& t : texts) {
    ASSERT_TRUE(std::getline(lines, line)) << "python output ended early";
    const std::optional<double> fast = parse_py_float(t);
    // U+00A0 is a blank to float() that the fast path leaves to the full grammar.
    const std::optional<double> full = parse_py_float("\xc2\xa0" + t);
    std::optional<double> python;
    if (line != "ValueError") python = std::strtod(line.c_str(), nullptr);
    if ((!same_result(fast, full) || !same_result(fast, python)) && ++bad <= 20) {
      ADD_FAILURE() << "float('" << t << "'): fast "
                    << (fast ? testing::hex_float(*fast) : "ValueError") << ", full "
                    << (full ? testing::hex_float(*full) : "ValueError") << ", python " << line;
    }
  }
  EXPECT_EQ(bad, 0);
}

// The C library's correctly rounded conversion of a plain decimal (an
// infinity or a zero beyond the double range, as float() gives).
double library_value(const std::string& t) { return std::strtod(t.c_str(), nullptr); }

std::string random_digits(std::mt19937_64& rng, int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += static_cast<char>('0' + rng() % 10);
  return s;
}

// Plain decimals (the fast path's own ground) against the C library's
// conversion, bit for bit: digit runs of every length around the eight-byte
// words and the 19-digit limit, exponents over the whole double range and
// past the ends of the power table, integers exactly halfway between two
// doubles, and blanks around.
TEST(PyFloatFastPath, PlainDecimalsMatchLibraryConversion) {
  std::mt19937_64 rng(2026);
  std::vector<std::string> texts;
  for (int i = 0; i < 300000; ++i) {
    std::string t;
    if (rng() % 4 == 0) t += rng() % 2 ? '-' : '+';
    const int int_digits = static_cast<int>(rng() % 22);
    const int frac_digits = static_cast<int>(rng() % 22);
    t += random_digits(rng, int_digits);
    if (frac_digits > 0 || int_digits == 0 || rng() % 2) {
      t += '.';
      t += random_digits(rng, int_digits == 0 && frac_digits == 0 ? 1 : frac_digits);
    }
    if (rng() % 3 != 0) {
      t += rng() % 2 ? 'e' : 'E';
      const int e = static_cast<int>(rng() % 700) - 350;
      t += (e >= 0 && rng() % 2) ? "+" + std::to_string(e) : std::to_string(e);
    }
    texts.push_back(t);
  }
  // Halfway integers below 2^63: a 53-bit significand and half a unit more.
  for (int i = 0; i < 20000; ++i) {
    const int shift = 1 + static_cast<int>(rng() % 10);
    const std::uint64_t m = (rng() >> 11) | (std::uint64_t{1} << 52);
    const std::uint64_t half = (m << shift) + (std::uint64_t{1} << (shift - 1));
    texts.push_back(std::to_string(half));
    texts.push_back(std::to_string(half) + "000e-3");
    texts.push_back(std::to_string(half - 1));
    texts.push_back(std::to_string(half + 1));
  }
  // Shortest texts of random doubles, subnormals included, and the same
  // digits one place off in the last digit.
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t bits = rng();
    if (i % 5 == 0) bits &= 0x000FFFFFFFFFFFFF;
    const double d = std::bit_cast<double>(bits);
    if (!std::isfinite(d)) continue;
    char buf[64];
    std::string t(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
    texts.push_back(t);
    const std::size_t last = t.find_last_of("0123456789", t.find_first_of("eE"));
    if (last != std::string::npos) {
      t[last] = t[last] == '9' ? '8' : static_cast<char>(t[last] + 1);
      texts.push_back(t);
    }
  }
  int bad = 0;
  for (const auto& t : texts) {
    const double expected = library_value(t);
    for (const std::string& text : {t, " \t" + t + "\n "}) {
      const std::optional<double> got = parse_py_float(text);
      if ((!got || std::bit_cast<std::uint64_t>(*got) != std::bit_cast<std::uint64_t>(expected)) &&
          ++bad <= 20) {
        ADD_FAILURE() << "float('" << text
                      << "'): " << (got ? testing::hex_float(*got) : "ValueError") << ", library "
                      << testing::hex_float(expected);
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

// repr() against Python where the digit writer has its seams: every count
// of significant digits (1 to 17) at every place of the point from well
// below 1e-4 to beyond 1e16, so the zeros at the end cross the eight-digit
// blocks and every layout meets every digit count.
TEST(PyReprFastPath, DigitCountsAndPointPlacesAgreeWithPython) {
  std::mt19937_64 rng(17);
  std::vector<std::string> texts;
  for (int digits = 1; digits <= 17; ++digits) {
    for (int exponent = -24; exponent <= 20; ++exponent) {
      for (int k = 0; k < 3; ++k) {
        std::string m = random_digits(rng, digits);
        m[0] = static_cast<char>('1' + rng() % 9);
        if (digits > 1 && k == 0) m.back() = static_cast<char>('1' + rng() % 9);
        texts.push_back(m + "e" + std::to_string(exponent));
      }
    }
  }
  for (const char* t : {"1e16", "9999999999999998", "1e-4", "9.999999999999999e-05", "5e-324",
                        "1.7976931348623157e308", "2.2250738585072014e-308", "100000000",
                        "10000000000000000", "0.30000000000000004", "123456789012345680"}) {
    texts.emplace_back(t);
  }
  std::vector<double> values;
  for (const auto& t : texts) values.push_back(library_value(t));
  // The smallest subnormals, whose shortest digits are few and may end in
  // zeros (1e-322 is 20 units of the last place).
  for (std::uint64_t units = 1; units <= 300; ++units)
    values.push_back(std::bit_cast<double>(units));
  std::string input;
  for (std::size_t i = 0, n = values.size(); i < n; ++i) values.push_back(-values[i]);
  for (const double d : values) input += testing::hex_float(d) + "\n";
  const std::string script =
      "import sys\n"
      "for line in sys.stdin:\n"
      "    print(repr(float.fromhex(line.strip())))\n";
  testing::PythonRun run = testing::run_python(script, input);
  ASSERT_EQ(run.status, 0) << "python3 did not run: " << run.err;
  std::istringstream lines(run.out);
  std::string line;
  int bad = 0;
  for (const double d : values) {
    ASSERT_TRUE(std::getline(lines, line)) << "python output ended early";
    std::string ours = "<";
    append_py_repr(ours, d);
    if (ours != "<" + line && ++bad <= 20) {
      ADD_FAILURE() << testing::hex_float(d) << ": " << ours.substr(1) << ", python " << line;
    }
  }
  EXPECT_EQ(bad, 0);
}

// The fused float()+repr() must give exactly what the two steps give, for
// the short decimals it writes from the text's own digits and for every
// form it hands on.
TEST(PyFloatReprFused, SameAsParseThenRepr) {
  std::mt19937_64 rng(11);
  std::vector<std::string> texts = {"0",
                                    "-0.0",
                                    "+0e5",
                                    "1",
                                    "10",
                                    "100.000",
                                    "0.1",
                                    "0.10",
                                    "000123.4500",
                                    "-7.5e-3",
                                    "1e15",
                                    "1e16",
                                    "1e22",
                                    "123456789012345",
                                    "1234567890123456",
                                    "0.000123456789012345",
                                    "9.99999999999999e307",
                                    "1e308",
                                    "1e309",
                                    "2.2250738585072014e-308",
                                    "2.225073858507201e-308",
                                    "4.9e-324",
                                    "1e-400",
                                    " 12.5 ",
                                    "1_0.5",
                                    "inf",
                                    "-nan",
                                    "abc",
                                    "",
                                    "1.5e",
                                    ".5",
                                    "5.",
                                    "1.e3",
                                    "99999999999999999",
                                    "12300000000000000",
                                    "1230000000000000000000",
                                    "0.30000000000000004",
                                    "1.7976931348623157e308",
                                    "0.0001",
                                    "-0.00012",
                                    "0.00001",
                                    "0.001000",
                                    "10",
                                    "-10",
                                    "0",
                                    "-0",
                                    "0.",
                                    "+3.25",
                                    "123456789012345.0",
                                    "12345678901234.0",
                                    "3.0",
                                    "-12.0",
                                    "10.0",
                                    "00.0",
                                    "-0.0",
                                    "1.00",
                                    "12345678901234.5",
                                    "0.12345678901234",
                                    "0.9999"};
  // Texts already in repr's form, or one step from it: a zero whole part
  // with up to five zeros after the point, trailing zeros, a bare point.
  for (int i = 0; i < 20000; ++i) {
    std::string t = rng() % 3 == 0 ? "-" : "";
    t += rng() % 2 ? "0." : std::to_string(1 + rng() % 999) + ".";
    t += std::string(rng() % 6, '0');
    t += std::to_string(rng() % 100000);
    if (rng() % 4 == 0) t += '0';
    if (rng() % 8 == 0) t.pop_back();
    texts.push_back(t);
  }
  for (int i = 0; i < 400000; ++i) {
    std::string t;
    if (rng() % 7 == 0) t += rng() % 2 ? "-" : "+";
    const int int_digits = static_cast<int>(rng() % 12);
    const int frac_digits = static_cast<int>(rng() % 12);
    for (int k = 0; k < int_digits; ++k) t += static_cast<char>('0' + rng() % 10);
    if (frac_digits > 0 || rng() % 3 == 0) t += '.';
    for (int k = 0; k < frac_digits; ++k) t += static_cast<char>('0' + rng() % 10);
    if (rng() % 4 == 0) t += "e" + std::to_string(static_cast<int>(rng() % 660) - 330);
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    std::string fused = "<";
    const std::optional<double> v = append_py_float_repr(fused, t);
    const std::optional<double> expected = parse_py_float(t);
    ASSERT_EQ(v.has_value(), expected.has_value()) << t;
    std::string two_steps = "<";
    if (expected) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*v), std::bit_cast<std::uint64_t>(*expected)) << t;
      append_py_repr(two_steps, *expected);
    }
    ASSERT_EQ(fused, two_steps) << t;
    // Taken as repr's own text only where it is.
    if (is_py_float_repr(t)) ASSERT_EQ("<" + t, two_steps) << t;
  }
}

TEST(PyFloatReprFused, TextsTakenAsTheirReprs) {
  for (const char* t :
       {"2.0", "0.0", "-0.0", "-12.0", "0.25", "0.0001", "-7.125", "123456789012345.0", "99.99"})
    EXPECT_TRUE(is_py_float_repr(t)) << t;
  // Not repr's text, or a repr of more than 15 digits or with an exponent.
  for (const char* t :
       {"", "2", " 2.0", "2.0 ", "+2.0", "2.50", "00.5", "05.0", "-00.0", "0.00", "1.", ".5",
        "1e-05", "0.00001", "1234567890123456.0", "nan", "inf", "1_0.0", "0.30000000000000004"})
    EXPECT_FALSE(is_py_float_repr(t)) << t;
}

// repr() of a rounded decimal must be the repr of the double round() gives,
// both where the decimal's digits are written directly (up to 15 significant
// digits) and where it falls back to the shortest-digit search (16 digits),
// over signs, zeros, values that repr writes with an exponent and carries.
TEST(PyIntText, AppendMatchesToString) {
  std::vector<std::int64_t> values = {0,           9,          10,         99,
                                      100,         4294967295, 4294967296, -4294967296,
                                      -4294967295, INT64_MAX,  INT64_MIN,  INT64_MIN + 1};
  std::mt19937_64 rng(5);
  for (int k = 0; k < 2000; ++k) {
    const auto v = static_cast<std::int64_t>(rng() >> (1 + rng() % 63));
    values.push_back(v);
    values.push_back(-v);
  }
  for (std::int64_t v : values) {
    std::string out = "x";
    append_py_int(out, v);
    ASSERT_EQ(out, "x" + std::to_string(v));
  }
}

TEST(RoundedDecimalRepr, SameAsReprOfRound) {
  std::mt19937_64 rng(1515);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::pair<double, int>> cases = {{0.0, 0},
                                               {-0.0, 3},
                                               {0.0004, 3},
                                               {-0.0004, 3},
                                               {0.0005, 3},
                                               {9.9995, 3},
                                               {-9.9995, 3},
                                               {0.99995, 4},
                                               {999.9995, 3},
                                               {2.675, 2},
                                               {0.00001234, 8},
                                               {-0.00001234, 8},
                                               {0.0001, 4},
                                               {0.00009, 5},
                                               {1.5e-22, 22},
                                               {4503599627.3704, 6},
                                               {450359962737.0496, 4},
                                               {4503599627370495.0, 0},
                                               {999999999999999.4, 0},
                                               {99999999999999.99, 1},
                                               {123456789012345.6, 0},
                                               {0.1234567890123456, 16},
                                               {1e15, 0},
                                               {1e-7, 22},
                                               {3.0, 22},
                                               {-7.25, 1}};
  for (int i = 0; i < 200000; ++i) {
    const int n = static_cast<int>(rng() % 23);
    double x;
    switch (i % 5) {
      case 0:  // short decimals, near the ties of the kept digit
        x = static_cast<double>(rng() % 10000000) / std::pow(10.0, static_cast<int>(rng() % 12));
        break;
      case 1:  // full-precision values of any size the scaled rounding takes
        x = unit(rng) * std::pow(10.0, static_cast<int>(rng() % 24) - 8);
        break;
      case 2:  // just under the 2^52 bound of the scaled value: 16-digit results
        x = 0x1p52 / std::pow(10.0, n) * (1 - unit(rng) * 0.8);
        break;
      case 3:  // tiny values that repr writes with an exponent
        x = unit(rng) * std::pow(10.0, -4 - static_cast<int>(rng() % 8));
        break;
      default:  // runs of nines that carry into a new digit
        x = (std::pow(10.0, static_cast<int>(rng() % 8)) - std::pow(10.0, -n - 1) * 0.5) *
            (1 + (unit(rng) - 0.5) * 1e-12);
        break;
    }
    cases.emplace_back(rng() % 3 == 0 ? -x : x, n);
  }
  int direct = 0, searched = 0;
  for (const auto& [x, n] : cases) {
    const std::optional<RoundedDecimal> r = py_round_decimal(x, n);
    if (!r) continue;
    const double rounded = py_round(x, n);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(r->value), std::bit_cast<std::uint64_t>(rounded))
        << "round(" << testing::hex_float(x) << ", " << n << ")";
    ASSERT_EQ(r->ndigits, n);
    ASSERT_EQ(static_cast<double>(r->scaled) / std::pow(10.0, n), std::fabs(rounded))
        << "round(" << testing::hex_float(x) << ", " << n << ")";
    std::string ours = "<", want = "<";
    append_py_repr(ours, *r);
    append_py_repr(want, rounded);
    ASSERT_EQ(ours, want) << "round(" << testing::hex_float(x) << ", " << n << ")";
    std::uint64_t s = r->scaled;
    while (s != 0 && s % 10 == 0) s /= 10;
    ++(s < 1000000000000000ULL ? direct : searched);
  }
  // Both the direct layout and the fallback were exercised.
  EXPECT_GT(direct, 100000);
  EXPECT_GT(searched, 1000);
  EXPECT_FALSE(py_round_decimal(1e300, 0));
  EXPECT_FALSE(py_round_decimal(1.5, 23));
  EXPECT_FALSE(py_round_decimal(std::numeric_limits<double>::quiet_NaN(), 1));
}

// format() of the fields written directly ([[fill]align][width][.precision]
// with f F % d s or no type) against Python, for values at the seams of that
// path: widths below, at and above the text and past the padding kept on the
// stack, '=' and '^', precisions across the one-word digits (8), the
// fraction-only places (16) and the scaled range (22), negatives, -0.0, nan,
// inf, carries (9.9995, 0.99995 with '%'), values near and beyond 2^52
// scaled, int64 ends, bools, and str of ASCII and UTF-8 around word sizes.
// Fields the direct path declines, and errors, must match too; append form
// must equal the returned one and leave the text before it alone, also when
// it raises.
TEST(PlainFormatFields, AgreeWithPython) {
  std::mt19937_64 rng(2026);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Value> values = {Value(0.0),
                               Value(-0.0),
                               Value(9.9995),
                               Value(-9.9995),
                               Value(0.99995),
                               Value(0.999995),
                               Value(-0.0004),
                               Value(999999.9999),
                               Value(99999999.5),
                               Value(4503599627370495.5),
                               Value(1e16),
                               Value(1e300),
                               Value(-1e-300),
                               Value(5e-324),
                               Value(std::numeric_limits<double>::infinity()),
                               Value(-std::numeric_limits<double>::infinity()),
                               Value(std::numeric_limits<double>::quiet_NaN()),
                               Value(std::int64_t{0}),
                               Value(std::int64_t{-7}),
                               Value(std::int64_t{99999999}),
                               Value(std::int64_t{100000000}),
                               Value(std::numeric_limits<std::int64_t>::max()),
                               Value(std::numeric_limits<std::int64_t>::min()),
                               Value(true),
                               Value(false),
                               Value(""),
                               Value("abc"),
                               Value("abcdefgh"),
                               Value("row name n"),
                               Value("abcdefghijklmnopq"),
                               Value(std::string(70, 'x')),
                               Value("\xc3\xa9t\xc3\xa9"),
                               Value("caf\xc3\xa9 au lait")};
  for (int i = 0; i < 150; ++i) {
    const double scale = std::pow(10.0, static_cast<int>(rng() % 20) - 6);
    values.emplace_back((rng() % 3 == 0 ? -1 : 1) * unit(rng) * scale);
    // Short decimals sitting on or next to a rounding tie.
    const double tie = (static_cast<double>(rng() % 200000) + 0.5) / 1000;
    values.emplace_back(rng() % 2 ? tie : std::nextafter(tie, 0.0));
    values.emplace_back(static_cast<std::int64_t>(rng()) >> (rng() % 64));
  }
  const char* const kFills[] = {"", ">", "<", "^", "=", "*>", "*<", "*^", "0>", "x=", " ^"};
  const char* const kTypes[] = {"f", "F", "%", "d", "s", ""};
  std::vector<std::pair<std::size_t, std::string>> cases;
  for (std::size_t v = 0; v < values.size(); ++v) {
    for (int k = 0; k < 12; ++k) {
      std::string field = kFills[rng() % std::size(kFills)];
      const int width_kind = static_cast<int>(rng() % 4);
      if (width_kind == 1) field += std::to_string(1 + rng() % 12);
      if (width_kind == 2) field += std::to_string(40 + rng() % 20);  // around the stack room
      if (width_kind == 3) field += std::to_string(1 + rng() % 80);
      if (rng() % 3 != 0) field += "." + std::to_string(rng() % 26);
      field += kTypes[rng() % std::size(kTypes)];
      cases.emplace_back(v, field);
    }
  }
  // Records as "kind payload<TAB>field"; texts go as hex bytes.
  std::string input;
  for (const auto& [v, field] : cases) {
    const Value& x = values[v];
    if (x.is_float()) {
      input += "f " + testing::hex_float(x.as_double());
    } else if (x.is_bool()) {
      input += std::string("b ") + (x.as_bool() ? "1" : "0");
    } else if (x.is_int()) {
      input += "i " + std::to_string(x.as_int());
    } else {
      input += "s " + bytes_as_hex(x.as_str());
    }
    input += "\t" + field + "\n";
  }
  const char* const kScript = R"(
import sys
for line in sys.stdin:
    value, field = line.rstrip("\n").split("\t")
    kind, payload = value.split(" ", 1)
    if kind == "f":
        x = float.fromhex(payload)
    elif kind == "b":
        x = payload == "1"
    elif kind == "i":
        x = int(payload)
    else:
        x = bytes.fromhex(payload).decode("utf-8")
    try:
        out = format(x, field)
    except Exception as e:
        out = type(e).__name__ + ": " + str(e)
    sys.stdout.buffer.write(out.encode("utf-8") + b"\0")
)";
  testing::PythonRun run = testing::run_python(kScript, input);
  ASSERT_EQ(run.status, 0) << "python3 did not run: " << run.err;
  const std::vector<std::string> expected = testing::split_nul(run.out);
  // An empty answer is the last record only when its NUL ends the text.
  ASSERT_GE(expected.size() + 1, cases.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [v, field] = cases[i];
    const std::string want = i < expected.size() ? expected[i] : "";
    std::string got, appended = "prefix";
    try {
      got = py_format(values[v], field);
    } catch (const PyError& e) {
      got = e.kind() + ": " + e.what();
    }
    try {
      append_py_format(appended, values[v], field);
    } catch (const PyError& e) {
      EXPECT_EQ(appended, "prefix") << field;
      appended += e.kind() + ": " + e.what();
    }
    if ((got != want || appended != "prefix" + want) && ++mismatches <= 20) {
      ADD_FAILURE() << "format(" << py_repr(values[v]) << ", '" << field << "'): ours [" << got
                    << "] appended [" << appended << "] python [" << want << "]";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace orvellan::core
