// Int true division against Python: operands of every magnitude up to the
// int64 limits, where converting each to double first would round twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/pynum.hpp"
#include "core/pytext.hpp"
#include "python_oracle.hpp"

namespace {

using orvellan::core::py_int_true_divide;

// Edge pairs first, then 4000 random pairs; every pair has a nonzero divisor.
std::vector<std::pair<std::int64_t, std::int64_t>> operand_pairs() {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The first pair is (1LL << 53) + 1, like the last one, which as a double becomes 2^53, so
  // converting before dividing is already off; kMin / -1 gives a quotient that does not fit in
  // int64.
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs = {{9007199254740993, 7},
                                                              {kMax, 3},
                                                              {kMin, -1},
                                                              {kMin, 3},
                                                              {kMax, kMin},
                                                              {1, kMax},
                                                              {0, -5},
                                                              {-1, kMin},
                                                              {10, 4},
                                                              {kMax, 1},
                                                              {kMin, kMin},
                                                              {(1LL << 53) + 1, 2}};
  // Random magnitudes: each operand a random int of 1 to 63 bits, either sign.
  std::mt19937_64 gen(35);
  for (int i = 0; i < 4000; ++i) {
    auto draw = [&] {
      // bits runs from 1 to 63; shifting a 64-bit draw right by 64 - bits leaves a value below
      // 2^bits, so it fits int64 and negating it cannot overflow.
      int bits = static_cast<int>(gen() % 63) + 1;
      auto v = static_cast<std::int64_t>(gen() >> (64 - bits));
      return (gen() & 1) ? -v : v;
    };
    std::int64_t a = draw(), b = draw();
    // draw can return 0, which is dropped as a divisor; only kept pairs are written, so Python's
    // lines stay in step with the pairs.
    if (b != 0) pairs.emplace_back(a, b);
  }
  return pairs;
}

TEST(IntTrueDivide, AgreesWithPythonOnEveryMagnitude) {
  auto pairs = operand_pairs();
  std::ostringstream input;
  // One 'a b' line per pair; Python's int() reads each operand exactly, at any size.
  for (const auto& [a, b] : pairs) input << a << ' ' << b << '\n';
  // Python's int / int is correctly rounded from the exact quotient, and repr gives the shortest
  // text that py_repr must match.
  auto py = orvellan::testing::run_python(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    a, b = map(int, line.split())\n"
      "    print(repr(a / b))\n",
      input.str());
  ASSERT_EQ(py.status, 0) << py.err;
  std::istringstream lines(py.out);
  std::string expected;
  int differing = 0;
  for (const auto& [a, b] : pairs) {
    // Each pair must have its own output line, in input order.
    ASSERT_TRUE(std::getline(lines, expected));
    std::string ours = orvellan::core::py_repr(py_int_true_divide(a, b));
    // Every difference is counted; only the first ten are reported.
    if (ours != expected && ++differing <= 10) {
      ADD_FAILURE() << a << " / " << b << ": ours " << ours << ", Python " << expected;
    }
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
