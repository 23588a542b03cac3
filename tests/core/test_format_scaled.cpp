// round() and fixed-notation format() through exact scaling, at the edges of
// that path: exact ties, their neighbours, values just inside and outside
// |x| * 10^digits < 2^52, digit counts 0 to 22 and beyond, tiny values and
// signed zeros. py_round_scaled must agree bit for bit with py_round (the
// decimal-text path, itself checked against Python elsewhere), and
// format() with fixed fields must agree with /usr/bin/python3.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/pytext.hpp"
#include "core/python_oracle.hpp"
#include "core/value.hpp"

namespace orvellan::core {
namespace {

// Values that stress the scaled path for `digits` fraction digits.
std::vector<double> edge_values(int digits, std::mt19937_64& rng) {
  double scale = std::pow(10.0, digits);
  std::vector<double> out = {0.0, -0.0, 5e-324, 0x1p-900, std::nextafter(0x1p-900, 0.0), 1e-320};
  // Around the 2^52 bound of the scaled value.
  double bound = 0x1p52 / scale;
  for (double b : {bound, std::nextafter(bound, 0.0), std::nextafter(bound, 1e300)}) {
    out.push_back(b);
    out.push_back(-b);
  }
  // Exact ties k + 1/2 at the last digit, when representable, and their neighbours.
  for (int k = 0; k < 40; ++k) {
    double tie = (static_cast<double>(rng() % 2000001) + 0.5) / scale;
    double exact = (static_cast<double>(rng() % 64) + 0.5) * std::ldexp(1.0, -digits);
    for (double t : {tie, exact}) {
      out.push_back(t);
      out.push_back(std::nextafter(t, 0.0));
      out.push_back(std::nextafter(t, 1e300));
      out.push_back(-t);
    }
  }
  // Short decimals (just off a tie) and full-length random values.
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int k = 0; k < 60; ++k) {
    out.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 20000001) - 10000000) /
                  std::pow(10.0, static_cast<int>(rng() % 9)));
    out.push_back(unit(rng) * std::pow(10.0, static_cast<int>(rng() % 36) - 18));
  }
  return out;
}

TEST(RoundScaled, AgreesWithDecimalRoundingBitForBit) {
  std::mt19937_64 rng(52);
  int scaled = 0;
  for (int digits = 0; digits <= 22; ++digits) {
    for (double x : edge_values(digits, rng)) {
      std::optional<double> fast = py_round_scaled(x, digits);
      if (!fast) continue;
      ++scaled;
      double slow = py_round(x, digits);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*fast), std::bit_cast<std::uint64_t>(slow))
          << "round(" << testing::hex_float(x) << ", " << digits
          << "): " << testing::hex_float(*fast) << " vs " << testing::hex_float(slow);
    }
  }
  // Most of the values above are in range: the comparison is not vacuous.
  EXPECT_GT(scaled, 23 * 250);
  // Known answers, and what the path declines.
  EXPECT_EQ(py_round_scaled(2.675, 2), 2.67);
  EXPECT_EQ(py_round_scaled(0.125, 2), 0.12);
  EXPECT_EQ(py_round_scaled(0.375, 2), 0.38);
  EXPECT_TRUE(std::signbit(*py_round_scaled(-0.04, 1)));
  EXPECT_FALSE(py_round_scaled(1.5, -1));
  EXPECT_FALSE(py_round_scaled(1.5, 23));
  EXPECT_FALSE(py_round_scaled(1e300, 0));
  EXPECT_FALSE(py_round_scaled(std::numeric_limits<double>::infinity(), 2));
  EXPECT_FALSE(py_round_scaled(std::numeric_limits<double>::quiet_NaN(), 2));
}

TEST(FormatScaled, FixedFieldsAgreeWithPython) {
  std::mt19937_64 rng(1052);
  std::vector<std::pair<double, std::string>> cases;
  for (int digits = 0; digits <= 23; ++digits) {
    std::string field = "." + std::to_string(digits) + "f";
    for (double x : edge_values(std::min(digits, 22), rng)) cases.emplace_back(x, field);
  }
  // Fields around the fixed path: '%', zero fill, signs, 'z', '#', grouping, width.
  const char* const kFields[] = {">10.3f", ">8.2%", ".0%",  "z.1f", "+.0f", "#.0f",
                                 "012.4f", ",.2f",  "_.1f", " .3f", "F",    "=+14.6f"};
  for (const char* field : kFields) {
    for (double x : edge_values(static_cast<int>(rng() % 8), rng)) cases.emplace_back(x, field);
  }
  std::string input;
  for (const auto& [x, field] : cases) input += testing::hex_float(x) + "\t" + field + "\n";
  const char* const kScript = R"(
import sys
for line in sys.stdin:
    h, field = line.rstrip("\n").split("\t")
    print(format(float.fromhex(h), field))
)";
  testing::PythonRun run = testing::run_python(kScript, input);
  ASSERT_EQ(run.status, 0) << "python3 did not run: " << run.err;
  std::istringstream lines(run.out);
  std::string want;
  int mismatches = 0;
  for (const auto& [x, field] : cases) {
    ASSERT_TRUE(std::getline(lines, want)) << "python output ended early";
    std::string got = py_format(Value(x), field);
    if (got != want && ++mismatches <= 20) {
      ADD_FAILURE() << "format(" << testing::hex_float(x) << ", '" << field << "'): ours [" << got
                    << "] python [" << want << "]";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace orvellan::core
