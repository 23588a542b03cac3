// Cell conversion: the shared table of cells, the fast path for plain
// decimals against the general rule, and both against Python itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "quandrivel/cleaning.hpp"
#include "test_clean_util.hpp"

namespace q = orvellan::quandrivel;
using orvellan::testing::read_file;
using orvellan::testing::run_process;
using orvellan::testing::TempDir;
using orvellan::testing::write_file;

namespace {

const std::string kFixtures = std::string(ORV_FIXTURES) + "/clean";

nlohmann::json cells_table() { return nlohmann::json::parse(read_file(kFixtures + "/cells.json")); }

bool clean_text(const std::string& s) {
  for (char c : s) {
    if (c == ',' || c == '"' || c == ' ' || c == '\n' || c == '\r' || c == '\t') return false;
  }
  return !s.empty();
}

}  // namespace

TEST(CellTable, EveryCellConvertsAsPythonComputed) {
  const auto table = cells_table();
  ASSERT_GT(table.size(), 80u);
  for (const auto& row : table) {
    const std::string cell = row["cell"];
    const std::string expected = row["expected"];
    SCOPED_TRACE("cell " + nlohmann::json(cell).dump());
    EXPECT_EQ(q::convert_field(cell), expected);
    EXPECT_EQ(q::detail::convert_field_reference(cell), expected);
    EXPECT_TRUE(clean_text(expected)) << expected;
    // The rows marked refused are exactly the cells the cleaner stops on.
    std::string out;
    EXPECT_EQ(q::append_converted_field(out, cell) != q::NonFinite::none,
              row.value("cleaner", "") == "refused");
  }
}

TEST(CellTable, MatchesWhatPythonComputesNow) {
  // The table must be exactly what /usr/bin/python3 computes for its cells.
  EXPECT_EQ(run_process({"/usr/bin/python3", kFixtures + "/make_cells.py", "--check",
                         kFixtures + "/cells.json"}),
            0);
}

TEST(CellConversion, RemoveBadCharsDeletesOnlyTheFour) {
  EXPECT_EQ(q::remove_bad_chars("a,\"b\"(c)[d]{e}'f' g"), "abc[d]{e}'f' g");
  EXPECT_EQ(q::remove_bad_chars("\",()"), "");
  EXPECT_EQ(q::remove_bad_chars("\xC3\xA9(\xE6\x97\xA5)"), "\xC3\xA9\xE6\x97\xA5");
}

TEST(CellConversion, AppendReportsNonFiniteCells) {
  using q::NonFinite;
  std::string out = "x";
  EXPECT_EQ(q::append_converted_field(out, "nan"), NonFinite::nan);
  EXPECT_EQ(q::append_converted_field(out, " -NaN "), NonFinite::nan);
  EXPECT_EQ(q::append_converted_field(out, "inf"), NonFinite::infinite);
  EXPECT_EQ(q::append_converted_field(out, "-Infinity"), NonFinite::infinite);
  EXPECT_EQ(q::append_converted_field(out, "1e400"), NonFinite::infinite);
  EXPECT_EQ(q::append_converted_field(out, "nanx"), NonFinite::none);
  EXPECT_EQ(q::append_converted_field(out, "1e308"), NonFinite::none);
  EXPECT_EQ(out, "xnannaninf-infinf3696397081e+308");
}

// Plain decimals take a fast path that must agree with the general rule on
// everything it accepts; random texts near the grammar's edges probe it.
TEST(CellConversion, FastPathAgreesWithGeneralRule) {
  std::mt19937_64 rng(12345);
  const std::string alphabet = "0000123456789..eE+-_ xinfaNIty\t\x1c";
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(q::convert_field(s), q::detail::convert_field_reference(s)) << "cell '" << s << "'";
  }
  // Text cells of every length around the CRC's short and long paths, with
  // the deleted characters and multi-byte characters among them.
  const std::vector<std::string> pieces = {"a", "Z", "\"",       ",", "(",
                                           ")", " ", "\xC3\xA9", "7", "_"};
  for (int i = 0; i < 50000; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 90);
    for (int k = 0; k < len; ++k) s += pieces[rng() % pieces.size()];
    ASSERT_EQ(q::convert_field(s), q::detail::convert_field_reference(s)) << "cell '" << s << "'";
  }
  for (int i = 0; i < 100000; ++i) {
    // Doubles printed with 1 to 17 digits in fixed and exponent layouts.
    const double v =
        std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 150);
    char text[64];
    const int digits = 1 + static_cast<int>(rng() % 17);
    std::snprintf(text, sizeof text, (rng() & 1) ? "%.*e" : "%.*g", digits, (rng() & 1) ? v : -v);
    ASSERT_EQ(q::convert_field(text), q::detail::convert_field_reference(text)) << text;
  }
}

// The fast path against Python directly, on decimals of up to 17 digits at
// every exponent of the fixed/exponent layout switch.
TEST(CellConversion, PlainDecimalsMatchPythonRepr) {
  std::mt19937_64 rng(777);
  std::vector<std::string> cells;
  for (int i = 0; i < 3000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 17);
    std::string mantissa;
    for (int k = 0; k < digits; ++k) mantissa += static_cast<char>('0' + rng() % 10);
    const int point = static_cast<int>(rng() % (digits + 1));
    std::string cell =
        (rng() % 3 == 0 ? "-" : "") + mantissa.substr(0, point) + "." + mantissa.substr(point);
    if (rng() % 2) cell += "e" + std::to_string(static_cast<int>(rng() % 50) - 25);
    if (rng() % 7 == 0) cell = "0.000" + mantissa;
    cells.push_back(cell);
  }
  TempDir dir;
  std::string input;
  for (const auto& c : cells) input += c + "\n";
  write_file(dir / "in.txt", input);
  write_file(dir / "oracle.py",
             "import sys\n"
             "with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as g:\n"
             "    for line in f:\n"
             "        g.write(repr(float(line.rstrip('\\n'))) + '\\n')\n");
  ASSERT_EQ(run_process({"/usr/bin/python3", dir / "oracle.py", dir / "in.txt", dir / "out.txt"}),
            0);
  std::istringstream expected(read_file(dir / "out.txt"));
  std::string line;
  for (const auto& c : cells) {
    ASSERT_TRUE(std::getline(expected, line));
    EXPECT_EQ(q::convert_field(c), line) << "cell " << c;
  }
}
