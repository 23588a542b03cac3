// format() keeps the fields it parsed last: the same field text must still
// follow the kind of each value (str, int, bool, float defaults differ), a
// field that failed must fail again, and results must not depend on what was
// formatted before. A table checked against /usr/bin/python3 is formatted in
// several orders, with more distinct fields than are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/pytext.hpp"
#include "core/python_oracle.hpp"
#include "core/value.hpp"

namespace orvellan::core {
namespace {

std::string format_or_error(const Value& v, const std::string& field) {
  try {
    return py_format(v, field);
  } catch (const PyError& e) {
    return e.kind() + ": " + e.what();
  }
}

TEST(FormatCache, SameTextFollowsEachKindInAnyOrder) {
  const std::vector<Value> values = {Value("ab"), Value(-7),   Value(true),
                                     Value(2.5),  Value(1e-7), Value("\xc3\xa9t\xc3\xa9")};
  const std::vector<std::string> fields = {
      "",    "6",   ">6",  "<6", "^6", "06",  "*^7",  "\xc3\xa9>6", ".2",  ".3",
      "6.2", "x",   ",",   "_",  "+",  "=8",  "c",    "s",          "d",   "%",
      "e",   ".1f", ".1%", "z6", "#x", ">6d", "10.4", "08,",        ",.2f"};
  std::vector<std::pair<std::size_t, std::size_t>> table;
  for (std::size_t v = 0; v < values.size(); ++v)
    for (std::size_t s = 0; s < fields.size(); ++s) table.emplace_back(v, s);

  // Python's answers, or "Kind: message" when it refuses.
  List rows;
  for (const auto& [v, s] : table) rows.push_back(Value::list({values[v], fields[s]}));
  const char* const kScript = R"(
import json, sys
for value, field in json.load(sys.stdin):
    try:
        out = format(value, field)
    except Exception as e:
        out = type(e).__name__ + ": " + str(e)
    sys.stdout.buffer.write(out.encode("utf-8") + b"\0")
)";
  testing::PythonRun run = testing::run_python(kScript, json_dumps(Value(std::move(rows))));
  ASSERT_EQ(run.status, 0) << "python3 did not run: " << run.err;
  std::vector<std::string> expected;
  {
    // Records end in NUL; an empty answer (format("", "")) is a record too.
    std::string cur;
    for (char c : run.out) {
      if (c == '\0') {
        expected.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
  }
  ASSERT_EQ(expected.size(), table.size());

  std::vector<std::size_t> order(table.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(8);
  int mismatches = 0;
  for (int pass = 0; pass < 6; ++pass) {
    if (pass == 1) std::reverse(order.begin(), order.end());
    if (pass == 2) {
      // Field-major order: one field for every kind in a row.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return table[a].second < table[b].second;
      });
    }
    if (pass >= 3) std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i : order) {
      const auto& [v, s] = table[i];
      std::string got = format_or_error(values[v], fields[s]);
      if (got != expected[i] && ++mismatches <= 20) {
        ADD_FAILURE() << "pass " << pass << ": format(" << py_repr(values[v]) << ", '" << fields[s]
                      << "'): ours [" << got << "] python [" << expected[i] << "]";
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace orvellan::core
