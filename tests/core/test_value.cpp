// The dynamic value: Python truthiness, equality across the numeric kinds,
// dict key semantics, ordering and hashing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/value.hpp"

namespace orvellan::core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();
// kTwo63 is 2^63, one above kMax, and is exact as a double. -kTwo63 equals kMin exactly, while
// kMax itself has no exact double.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kTwo63 = 9223372036854775808.0;

// Every constructor maps to one of the kinds. A uint8_t gives Int, a float gives Float, and both
// the default constructor and nullptr give None.
TEST(Value, KindsAndTypeNames) {
  struct Case {
    Value value;
    Value::Kind kind;
    const char* name;
  } cases[] = {
      {Value(), Value::Kind::None, "NoneType"},
      {Value(nullptr), Value::Kind::None, "NoneType"},
      {Value(true), Value::Kind::Bool, "bool"},
      {Value(7), Value::Kind::Int, "int"},
      {Value(std::uint8_t{7}), Value::Kind::Int, "int"},
      {Value(7.0), Value::Kind::Float, "float"},
      {Value(7.0f), Value::Kind::Float, "float"},
      {Value("s"), Value::Kind::Str, "str"},
      {Value(std::string_view("s")), Value::Kind::Str, "str"},
      {Value::list({}), Value::Kind::List, "list"},
      {Value::tuple({}), Value::Kind::Tuple, "tuple"},
      {Value::dict({}), Value::Kind::Dict, "dict"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.kind(), c.kind) << c.name;
    EXPECT_EQ(c.value.type_name(), c.name);
  }
}

// Numbers are false only at zero, so -0.0 is false and NaN is true. Strings are false only when
// empty, so "0" and " " are true. Containers go by emptiness, whatever they contain.
TEST(Value, Truthiness) {
  struct Case {
    Value value;
    bool truthy;
  } cases[] = {
      {Value(), false},          {Value(false), false},
      {Value(true), true},       {Value(0), false},
      {Value(-1), true},         {Value(0.0), false},
      {Value(-0.0), false},      {Value(kNan), true},
      {Value(1e-300), true},     {Value(""), false},
      {Value(" "), true},        {Value("0"), true},
      {Value::list({}), false},  {Value::list({Value()}), true},
      {Value::tuple({}), false}, {Value::tuple({0}), true},
      {Value::dict({}), false},  {Value::dict({{Value(), Value()}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.truthy(), c.truthy) << c.value.type_name();
}

// Bool, Int and Float compare by numeric value, while None and Str equal no number.
TEST(Value, NumericEqualityAcrossKinds) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(1), Value(true));
  EXPECT_EQ(Value(1.0), Value(true));
  EXPECT_EQ(Value(0), Value(false));
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_EQ(Value(0), Value(-0.0));
  EXPECT_FALSE(Value(1) == Value(1.5));
  EXPECT_FALSE(Value(kNan) == Value(kNan));
  EXPECT_FALSE(Value(1) == Value("1"));
  EXPECT_FALSE(Value() == Value(0));
  EXPECT_FALSE(Value(false) == Value());
  // Exact comparison of large ints with doubles: no rounding of the int.
  EXPECT_FALSE(Value(std::int64_t{9007199254740993}) == Value(9007199254740992.0));
  EXPECT_EQ(Value(std::int64_t{9007199254740992}), Value(9007199254740992.0));
  EXPECT_EQ(Value(kMin), Value(-kTwo63));
  EXPECT_FALSE(Value(kMax) == Value(kTwo63));  // the double is 2^63, one above
  // 9.22e18 is a multiple of 1024 below 2^63, so it is a whole double that equals this int
  // exactly.
  EXPECT_EQ(Value(std::int64_t{9220000000000000000}), Value(9.22e18));
  EXPECT_FALSE(Value(kMax) == Value(kInf));
  EXPECT_FALSE(Value(kMin) == Value(-kInf));
}

// Sequences compare element by element with numeric equality, so any NaN element makes them
// unequal. Dicts compare as key sets with equal values, whatever their order.
TEST(Value, SequenceAndDictEquality) {
  EXPECT_EQ(Value::list({1, "a"}), Value::list({1.0, "a"}));
  EXPECT_FALSE(Value::list({1, 2}) == Value::tuple({1, 2}));  // list is never a tuple
  EXPECT_EQ(Value::tuple({1, 2}), Value::tuple({true, 2.0}));
  EXPECT_FALSE(Value::list({1}) == Value::list({1, 1}));
  EXPECT_FALSE(Value::list({kNan}) == Value::list({kNan}));
  EXPECT_EQ(Value::dict({{"a", 1}, {"b", 2}}), Value::dict({{"b", 2.0}, {"a", true}}));
  EXPECT_FALSE(Value::dict({{"a", 1}}) == Value::dict({{"a", 2}}));
  EXPECT_FALSE(Value::dict({{"a", 1}}) == Value::dict({{"b", 1}}));
  EXPECT_FALSE(Value::dict({{"a", 1}}) == Value::dict({{"a", 1}, {"b", 1}}));
}

// Equal keys share one slot. The first key inserted stays and the last value written wins, so the
// slot keeps the int 1 with the value "bool".
TEST(Value, OneAndOnePointZeroAndTrueAreOneDictKey) {
  Dict d;
  d.set(Value(1), Value("int"));
  d.set(Value(1.0), Value("float"));
  d.set(Value(true), Value("bool"));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d.items()[0].first.is_int());  // the first key stays, as in Python
  EXPECT_EQ(d.at(Value(1.0)), Value("bool"));
  // 0.0 makes a second slot, which false, -0.0 and 0 all find.
  d.set(Value(0.0), Value("zero"));
  EXPECT_EQ(d.at(Value(false)), Value("zero"));
  EXPECT_EQ(d.at(Value(-0.0)), Value("zero"));
  EXPECT_EQ(d.at(Value(0)), Value("zero"));
  EXPECT_EQ(d.size(), 2u);
  // Distinct kinds that are not numbers stay distinct.
  d.set(Value("1"), Value("str"));
  d.set(Value(), Value("none"));
  d.set(Value::tuple({1}), Value("tuple"));
  // "1", None and the tuple add three keys, giving 5. tuple({1.0}) equals tuple({1}), so it finds
  // that key.
  EXPECT_EQ(d.size(), 5u);
  EXPECT_EQ(d.at(Value::tuple({1.0})), Value("tuple"));
  EXPECT_EQ(d.find(Value::list({1})), nullptr);
}

// Each int below converts to a double without rounding, so the int and the double must agree on
// both equality and hash, or the lookup misses.
TEST(Value, LargeIntegralKeysMatchAcrossKinds) {
  // Whole doubles near 2^63 must find the int key they equal.
  for (std::int64_t i : {std::int64_t{9220000000000000000}, std::int64_t{-9220000000000000000},
                         kMin, std::int64_t{4611686018427387904}, std::int64_t{-1} << 62}) {
    Dict d;
    d.set(Value(i), Value("x"));
    auto f = static_cast<double>(i);
    ASSERT_EQ(Value(i), Value(f));
    EXPECT_EQ(Value(i).hash(), Value(f).hash()) << i;
    EXPECT_NE(d.find(Value(f)), nullptr) << i;
  }
  Dict d;
  d.set(Value(kMax), Value("max"));
  // kMax converts to the double 2^63, which is one above it, so no key matches.
  EXPECT_EQ(d.find(Value(kTwo63)), nullptr);
}

// Replacing the value of "a" keeps its place. Erasing a key and adding it again moves it to the
// end.
TEST(Value, DictKeepsInsertionOrderAndReplacesInPlace) {
  Dict d{{"b", 1}, {"a", 2}, {"c", 3}};
  d.set(Value("a"), Value(20));
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k.as_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(d.at(Value("a")), Value(20));
  EXPECT_TRUE(d.erase(Value("b")));
  EXPECT_FALSE(d.erase(Value("b")));
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d.at(Value("c")), Value(3));  // the index is rebuilt after an erase
  d.set(Value("b"), Value(4));
  EXPECT_EQ(d.items().back().first, Value("b"));
  // operator[] inserts a None value for a missing key and returns a reference into the dict.
  Value& fresh = d[Value("new")];
  EXPECT_TRUE(fresh.is_none());
  fresh = Value(5);
  EXPECT_EQ(d.at(Value("new")), Value(5));
  // value_at indexes insertion order. After the erase the order is a, c, b, new, so index 0 is
  // "a".
  d.value_at(0) = Value("changed");
  EXPECT_EQ(d.at(Value("a")), Value("changed"));
  EXPECT_THROW(d.at(Value("missing")), KeyError);
  try {
    d.at(Value("missing"));
  } catch (const KeyError& e) {
    // The KeyError text is the key's repr, with its quotes.
    EXPECT_STREQ(e.what(), "'missing'");
  }
  EXPECT_THROW(d.value_at(99), std::out_of_range);
}

// The initializer acts like repeated set calls: the int key 1 stays, the later "b" replaces "a",
// and 2 adds a second key.
TEST(Value, DictInitializerWithDuplicateKeys) {
  Dict d{{Value(1), Value("a")}, {Value(1.0), Value("b")}, {Value(2), Value("c")}};
  ASSERT_EQ(d.size(), 2u);
  EXPECT_TRUE(d.items()[0].first.is_int());
  EXPECT_EQ(d.items()[0].second, Value("b"));
}

// Mixed int and float compare exactly, so kMin is not below -2^63 and kMax is below 2^63. NaN is
// never less or greater. Strings compare by code point, so "B" (66) is below "a" (97), and a
// two-byte UTF-8 sequence sorts after "z". Sequences compare lexicographically, a proper prefix is
// less, and the first element that differs decides.
TEST(Value, Ordering) {
  struct Case {
    Value a, b;
    bool less;
  } cases[] = {
      {Value(1), Value(2), true},
      {Value(2), Value(1), false},
      {Value(1), Value(1.5), true},
      {Value(1.5), Value(2), true},
      {Value(2), Value(1.5), false},
      {Value(false), Value(true), true},
      {Value(true), Value(1.5), true},
      {Value(-1), Value(-0.5), true},
      {Value(0), Value(-0.5), false},
      {Value(1), Value(1.0), false},
      {Value(1.0), Value(1), false},
      {Value(kMax), Value(kTwo63), true},
      {Value(kTwo63), Value(kMax), false},
      {Value(kMin), Value(-kTwo63), false},
      {Value(-9.3e18), Value(kMin), true},
      {Value(kMin), Value(-9.25e18), false},
      {Value(kMax), Value(9.25e18), true},
      {Value(kMax), Value(kInf), true},
      {Value(kMin), Value(-kInf), false},
      {Value(1), Value(kNan), false},
      {Value(kNan), Value(1), false},
      {Value(kNan), Value(kNan), false},
      {Value("a"), Value("b"), true},
      {Value("B"), Value("a"), true},
      {Value("a"), Value("ab"), true},
      {Value("z"), Value("\xc3\xa9"), true},  // code point order
      {Value::list({1, 2}), Value::list({1, 3}), true},
      {Value::list({1, 2}), Value::list({1, 2, 0}), true},
      {Value::list({1, 2}), Value::list({1.0, 2.0}), false},
      {Value::tuple({2}), Value::tuple({1, 9}), false},
      {Value::tuple({"a", 1}), Value::tuple({"a", 2}), true},
  };
  for (const auto& c : cases) {
    // The pointer difference gives the failing row's index in cases.
    EXPECT_EQ(Value::less(c.a, c.b), c.less)
        << c.a.type_name() << " < " << c.b.type_name() << " case " << (&c - cases);
  }
  // Different non-numeric kinds, None, dicts, and sequences whose first elements cannot be ordered
  // all throw TypeError.
  struct Bad {
    Value a, b;
  } bad[] = {
      {Value(1), Value("1")},
      {Value(), Value()},
      {Value::list({1}), Value::tuple({1})},
      {Value::dict({}), Value::dict({})},
      {Value::list({1}), Value::list({"a"})},
  };
  for (const auto& c : bad) EXPECT_THROW(Value::less(c.a, c.b), TypeError);
  try {
    Value::less(Value(1), Value("a"));
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "'<' not supported between instances of 'int' and 'str'");
  }
}

// Every pair of values is tried, including mixed kinds, 2^63 doubles and nested containers.
TEST(Value, HashConsistentWithEquality) {
  std::vector<Value> values = {Value(),
                               Value(false),
                               Value(true),
                               Value(0),
                               Value(1),
                               Value(-1),
                               Value(0.0),
                               Value(-0.0),
                               Value(1.0),
                               Value(-1.0),
                               Value(0.5),
                               Value(1e300),
                               Value(kInf),
                               Value(-kInf),
                               Value(kMin),
                               Value(kMax),
                               Value(kTwo63),
                               Value(-kTwo63),
                               Value(9.22e18),
                               Value(2.0),
                               Value(2),
                               Value(""),
                               Value("a"),
                               Value::list({}),
                               Value::list({1}),
                               Value::list({1.0}),
                               Value::tuple({}),
                               Value::tuple({1}),
                               Value::tuple({true}),
                               Value(std::int64_t{9220000000000000000}),
                               Value::dict({{"a", 1}}),
                               Value::dict({{"a", 1.0}})};
  for (const auto& a : values) {
    for (const auto& b : values) {
      // Only equal pairs must share a hash, since unequal values may still collide.
      if (a == b) {
        EXPECT_EQ(a.hash(), b.hash()) << py_repr(a) << " vs " << py_repr(b);
      }
    }
  }
}

// as_int and as_double accept bool, and as_double accepts int, but as_int rejects a float and
// as_bool rejects an int. A list and a tuple are never read as each other, and items() works on a
// tuple but not on an int.
TEST(Value, TypedAccess) {
  EXPECT_EQ(Value(true).as_int(), 1);
  EXPECT_EQ(Value(false).as_double(), 0.0);
  EXPECT_EQ(Value(3).as_double(), 3.0);
  EXPECT_THROW(Value(3.0).as_int(), TypeError);
  EXPECT_THROW(Value(1).as_bool(), TypeError);
  EXPECT_THROW(Value("x").as_double(), TypeError);
  EXPECT_THROW(Value::tuple({}).as_list(), TypeError);
  EXPECT_THROW(Value::list({}).as_tuple(), TypeError);
  EXPECT_THROW(Value(1).items(), TypeError);
  EXPECT_EQ(Value::tuple({1, 2}).items().size(), 2u);
  try {
    Value(1.5).as_str();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "expected str, got float");
  }
  Value d = Value::dict({{"k", 1}});
  // Value's operator[] and get look up a key in a dict value. get returns nullptr for a missing
  // key and throws TypeError on any value that is not a dict.
  EXPECT_EQ(d[Value("k")], Value(1));
  EXPECT_EQ(d.get(Value("nope")), nullptr);
  EXPECT_THROW(Value(1).get(Value("k")), TypeError);
}

// A str's length counts code points, not bytes. "caf" followed by a two-byte sequence is 5 bytes
// and length 4, and the four-byte sequence is length 1. A dict's length counts its pairs.
TEST(Value, Length) {
  EXPECT_EQ(Value("abc").length(), 3u);
  EXPECT_EQ(Value("caf\xc3\xa9").length(), 4u);
  EXPECT_EQ(Value("\xf0\x9f\x98\x80").length(), 1u);
  EXPECT_EQ(Value::list({1, 2}).length(), 2u);
  EXPECT_EQ(Value::tuple({1}).length(), 1u);
  EXPECT_EQ(Value::dict({{1, 2}}).length(), 1u);
  EXPECT_THROW(Value(1).length(), TypeError);
  try {
    Value().length();
  } catch (const TypeError& e) {
    // The message names the Python type, here NoneType.
    EXPECT_STREQ(e.what(), "object of type 'NoneType' has no len()");
  }
}

}  // namespace
}  // namespace orvellan::core
