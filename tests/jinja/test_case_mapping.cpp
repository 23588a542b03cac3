// Case mapping against Python on every code point: str.upper(), str.lower(),
// str.capitalize() (title case of one character), str.islower() and
// str.isupper() of each character alone. The final sigma, which depends on
// its neighbours, is in the differential corpus (unicode_case.txt).
//
// The Lowercase property follows the Unicode version of the system's ICU;
// where that is newer than Python's, a letter it added or a modifier letter
// it made lowercase (Unicode 15: 73 of them) may answer islower()
// differently. Nothing else may differ.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "jinja/text.hpp"
#include "tests/core/python_oracle.hpp"

namespace orvellan::jinja {
namespace {

// Python prints a line for each code point that some mapping changes or
// that is lower or upper case: the code point, its three mappings as
// comma-separated hex code points, and its islower/isupper flags.
constexpr const char* kPythonTable = R"(
import unicodedata
print(unicodedata.unidata_version)
def hexes(s):
    return ",".join("%X" % ord(x) for x in s)
for cp in range(0x110000):
    if 0xD800 <= cp <= 0xDFFF:
        continue
    c = chr(cp)
    u, l, t = c.upper(), c.lower(), c.capitalize()
    if u != c or l != c or t != c or c.islower() or c.isupper():
        print("%X %s %s %s %d%d" % (cp, hexes(u), hexes(l), hexes(t), c.islower(), c.isupper()))
)";

std::string utf8_of_hexes(const std::string& hexes) {
  std::string out;
  std::istringstream in(hexes);
  std::string part;
  while (std::getline(in, part, ',')) text::encode(out, std::stoul(part, nullptr, 16));
  return out;
}

struct Expected {
  std::string upper, lower, capitalized;
  bool is_lower = false, is_upper = false;
};

TEST(CaseMapping, AgreesWithPythonOnEveryCodePoint) {
  auto py = testing::run_python(kPythonTable, "");
  ASSERT_EQ(py.status, 0) << py.err;
  std::map<std::uint32_t, Expected> table;
  std::istringstream lines(py.out);
  std::string python_unicode;
  lines >> python_unicode;
  const bool same_unicode = python_unicode == U_UNICODE_VERSION;
  UVersionInfo python_version;
  u_versionFromString(python_version, python_unicode.c_str());
  // Whether the code point was assigned after Python's Unicode version.
  auto newer_than_python = [&](std::uint32_t cp) {
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(cp), age);
    return std::lexicographical_compare(python_version, python_version + U_MAX_VERSION_LENGTH, age,
                                        age + U_MAX_VERSION_LENGTH);
  };
  std::string cp_hex, u, l, t, flags;
  while (lines >> cp_hex >> u >> l >> t >> flags) {
    table[static_cast<std::uint32_t>(std::stoul(cp_hex, nullptr, 16))] = Expected{
        utf8_of_hexes(u), utf8_of_hexes(l), utf8_of_hexes(t), flags[0] == '1', flags[1] == '1'};
  }
  ASSERT_GT(table.size(), 2000u) << "the table from Python looks incomplete";
  int differing = 0, newer_lowercase = 0;
  for (std::uint32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string c;
    text::encode(c, cp);
    auto it = table.find(cp);
    Expected want = it != table.end() ? it->second : Expected{c, c, c};
    bool same_mappings = text::upper(c) == want.upper && text::lower(c) == want.lower &&
                         text::capitalize(c) == want.capitalized &&
                         text::title(c) == want.capitalized;
    bool same_flags = text::is_lower(c) == want.is_lower && text::is_upper(c) == want.is_upper;
    if (same_mappings && !same_flags && !same_unicode && !want.is_lower && !want.is_upper &&
        text::is_lower(c) && !text::is_upper(c) &&
        (u_charType(static_cast<UChar32>(cp)) == U_MODIFIER_LETTER || newer_than_python(cp))) {
      ++newer_lowercase;
      continue;
    }
    if (!(same_mappings && same_flags) && ++differing <= 20) {
      ADD_FAILURE() << "U+" << std::hex << cp << ": upper " << text::upper(c) << " (Python "
                    << want.upper << "), lower " << text::lower(c) << " (" << want.lower
                    << "), capitalize " << text::capitalize(c) << " (" << want.capitalized
                    << "), islower " << text::is_lower(c) << " (" << want.is_lower << "), isupper "
                    << text::is_upper(c) << " (" << want.is_upper << ")";
    }
  }
  EXPECT_EQ(differing, 0);
  if (newer_lowercase > 0) {
    std::cout << newer_lowercase << " characters are lowercase in Unicode " << U_UNICODE_VERSION
              << " (ICU) but not in " << python_unicode << " (Python)\n";
  }
}

}  // namespace
}  // namespace orvellan::jinja
