/*
 * Checks the version number and its banner, the split of a number or its text into a Triple, the
 * reverse through tofloat, and the command entry that prints the number.
 */
#include <sstream>

#include "core/errors.hpp"
#include "gtest/gtest.h"
#include "quandrivel/backendversion.hpp"

namespace bv = orvellan::quandrivel::backendversion;
namespace core = orvellan::core;
using core::Value;

TEST(BackendVersion, NumberAndBanner) {
  EXPECT_EQ(bv::VERSION, 0.991);
  EXPECT_TRUE(bv::ABOUT().find(" 0.991 ") != std::string::npos) << bv::ABOUT();
}

// A Triple holds the whole part, the first digit after the point, and the remaining digits as one
// integer: 0.1234 gives {0, 1, 234} and -0.5 gives {0, 5, 0}.
TEST(BackendVersion, TotripleTable) {
  const std::vector<std::pair<double, bv::Triple>> numbers = {
      {0.991, {0, 9, 91}},   {1.0, {1, 0, 0}},    {1.006, {1, 0, 6}}, {1.25, {1, 2, 5}},
      {0.1234, {0, 1, 234}}, {-1.25, {-1, 2, 5}}, {-0.5, {0, 5, 0}},
  };
  for (const auto& [v, t] : numbers) EXPECT_EQ(bv::totriple(v), t) << v;
  EXPECT_EQ(bv::totriple("0.991"), (bv::Triple{0, 9, 91}));
  EXPECT_EQ(bv::totriple("1.2.3"), (bv::Triple{1, 2, 0}));
  EXPECT_THROW(bv::totriple(1e-05), core::IndexError);   // "1e-05": no point
  EXPECT_THROW(bv::totriple(1.5e20), core::ValueError);  // "1.5e+20"
  EXPECT_THROW(bv::totriple("nan"), core::IndexError);
  EXPECT_THROW(bv::totriple("3."), core::IndexError);
  EXPECT_THROW(bv::totriple("a.5"), core::ValueError);
}

// Each expectation equals first + second/10 + third/100, so {0, 9, 91} gives 1.81 and
// totriple(-1.25) comes back as -1 + 0.2 + 0.05 = -0.75; items past the third are ignored.
TEST(BackendVersion, TofloatTable) {
  EXPECT_EQ(bv::tofloat(Value::tuple({0, 9, 91})), 1.81);
  EXPECT_EQ(bv::tofloat(Value::tuple({1, 0, 6})), 1.06);
  EXPECT_EQ(bv::tofloat(Value::tuple({0, 9, 9})), 0.99);
  EXPECT_EQ(bv::tofloat(Value::list({1, 0, 0, 7})), 1.0);
  EXPECT_EQ(bv::tofloat(Value::tuple({0, 1, 2})), 0.12000000000000001);
  EXPECT_EQ(bv::tofloat(bv::totriple(-1.25)), -0.75);
  EXPECT_EQ(bv::tofloat(bv::totriple(1.25)), 1.25);
  EXPECT_THROW(bv::tofloat(Value::list({1, 2})), core::IndexError);
  EXPECT_THROW(bv::tofloat(Value::list({1, "a", 2})), core::TypeError);
}

// The arguments are not read: the number goes to out with one newline and err stays empty.
TEST(BackendVersion, ProgramEntryPrintsOneLine) {
  std::ostringstream out, err;
  orvellan::quandrivel::ToolIO io{out, err};
  EXPECT_EQ(bv::run({"any", "words"}, io), 0);
  EXPECT_EQ(out.str(), "0.991\n");
  EXPECT_EQ(err.str(), "");
}
