// Float // and % against Python: signs, zeros, non-finite operands and
// operands whose quotient lies next to a whole number, where floor(x / y)
// and the exact floor differ.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "python_oracle.hpp"

namespace {

using orvellan::core::py_float_floordiv;
using orvellan::core::py_float_mod;
using orvellan::core::py_repr;

// Bits are printed in hex without padding, the same form as Python's '%x', so leading zeros are
// dropped on both sides and the strings compare directly.
std::string hex_of(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  std::ostringstream out;
  out << std::hex << bits;
  return out.str();
}

// NaNs of either sign print alike in Python; they compare as NaN.
bool same_as_python(double ours, const std::string& python_bits) {
  // Any NaN of ours matches when Python's bits start with either prefix, whatever the payload;
  // other values must match bit for bit.
  if (std::isnan(ours)) return python_bits.starts_with("7ff8") || python_bits.starts_with("fff8");
  return hex_of(ours) == python_bits;
}

std::vector<std::pair<double, double>> operand_pairs() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Fixed pairs cover signed zeros, infinities, NaN, a subnormal dividend and quotients near whole
  // numbers. For example, 1.0 / 0.1 rounds to 10.0, but Python's 1.0 // 0.1 is 9.0.
  std::vector<std::pair<double, double>> pairs = {
      {119.6, 60.0},    {-5.3, 86400.0}, {-5.3, 60.0},   {5.0, -3.0}, {-0.0, 5.0},
      {0.0, -5.0},      {-0.0, -5.0},    {1.0, 0.1},     {0.3, 0.1},  {inf, 1.0},
      {1.0, inf},       {-1.0, inf},     {1.0, -inf},    {nan, 1.0},  {1.0, nan},
      {3600.5, 3600.0}, {1e308, 1e-308}, {-1e-320, 3.0}, {7.0, 7.0},  {-7.0, 7.0}};
  // Fixed seed, so the 3000 random pairs are the same on every run.
  std::mt19937_64 gen(27);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-60, 60);
  for (int i = 0; i < 3000; ++i) {
    double a = std::ldexp(mantissa(gen), exponent(gen));
    double b = std::ldexp(mantissa(gen), exponent(gen));
    // Every third dividend is b times a whole number up to 1000 in size, plus an offset below
    // 2^-40, so the quotient sits just off a whole number.
    if (i % 3 == 0) a = b * std::round(mantissa(gen) * 1000.0) + std::ldexp(mantissa(gen), -40);
    // Zero divisors are skipped here and covered by ZeroDivisionError test.
    if (b != 0.0) pairs.emplace_back(a, b);
  }
  return pairs;
}

TEST(FloatDivmod, AgreesWithPythonBitForBit) {
  const auto pairs = operand_pairs();
  std::ostringstream input;
  // Operands travel as bit patterns, so no decimal rounding enters on the way to Python.
  for (const auto& [a, b] : pairs) input << hex_of(a) << ' ' << hex_of(b) << '\n';
  const auto py = orvellan::testing::run_python(
      "import sys, struct\n"
      "f = lambda h: struct.unpack('<d', int(h, 16).to_bytes(8, 'little'))[0]\n"
      "g = lambda d: '%x' % struct.unpack('<Q', struct.pack('<d', d))[0]\n"
      "for line in sys.stdin:\n"
      "    a, b = map(f, line.split())\n"
      "    print(g(a // b), g(a % b))\n",
      input.str());
  ASSERT_EQ(py.status, 0) << py.err;
  std::istringstream lines(py.out);
  int differing = 0;
  for (const auto& [a, b] : pairs) {
    std::string floordiv, mod;
    ASSERT_TRUE(lines >> floordiv >> mod);
    const double ours_div = py_float_floordiv(a, b), ours_mod = py_float_mod(a, b);
    const bool div_ok = same_as_python(ours_div, floordiv), mod_ok = same_as_python(ours_mod, mod);
    // Only the first ten disagreements are printed; differing counts all of them.
    if ((!div_ok || !mod_ok) && ++differing <= 10)
      ADD_FAILURE() << py_repr(a) << " // " << py_repr(b) << ": ours " << py_repr(ours_div) << ", "
                    << py_repr(ours_mod) << "; Python bits " << floordiv << ", " << mod;
  }
  EXPECT_EQ(differing, 0);
}

TEST(FloatDivmod, ZeroDivisorRaisesPythonsErrors) {
  try {
    // -0.0 counts as a zero divisor too. Both messages must equal Python's.
    py_float_floordiv(1.0, -0.0);
    ADD_FAILURE() << "no error";
  } catch (const orvellan::core::ZeroDivisionError& e) {
    EXPECT_STREQ(e.what(), "float floor division by zero");
  }
  try {
    py_float_mod(1.0, 0.0);
    ADD_FAILURE() << "no error";
  } catch (const orvellan::core::ZeroDivisionError& e) {
    EXPECT_STREQ(e.what(), "float modulo");
  }
}

}  // namespace
