// The fast paths of float() and repr(float) at their edges: mantissas around
// 2^53, exponents around +-22, 19 and 20 digits, underscores, signs and
// blanks. Each text is read through the fast path and, behind a Unicode
// blank that only the full grammar accepts, through the full path; both
// must agree with each other and with /usr/bin/python3.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/pytext.hpp"
#include "core/python_oracle.hpp"

namespace orvellan::core {
namespace {

std::string hex_text(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", d);
  return buf;
}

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
      // Underscores (the full grammar only).
      "1_0e2_2", "9_007_199_254_740_993", "1_2.5", "1e1_0", "1__0", "_1", "1_", "1_.5", "1._5",
      "1e_5", "1e5_", "0.000_1",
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
      ADD_FAILURE() << "float('" << t << "'): fast " << (fast ? hex_text(*fast) : "ValueError")
                    << ", full " << (full ? hex_text(*full) : "ValueError") << ", python " << line;
    }
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace orvellan::core
