/*
 * Checks the JSON reader and writer against CPython's json module, using fixed tables of expected
 * text and also piping generated documents through python3. The oracle tests pack one record per
 * document into a single input and run a script on it with run_python. They split its
 * NUL-terminated replies with split_nul and compare them in order with json_loads and json_dumps,
 * so reply i must belong to input i. Limits Python lacks (int64 range, nesting depth and UTF-8
 * validity) get their own checks of exception kind and message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/python_oracle.hpp"
#include "core/random_values.hpp"

namespace orvellan::core {
namespace {

using testing::run_python;
using testing::same_value;
using testing::split_nul;

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Shorthand builders for the tables. D keeps its items in the order given, which the unsorted
// writer cases rely on: "b" given before "a" must come out in that order.
Value L(std::initializer_list<Value> items) { return Value::list(items); }
Value D(std::initializer_list<Dict::Item> items) { return Value::dict(items); }

// A negative indent means one-line output with ", " and ": " separators, and the scripts below
// pass indent=None for any indent below zero. A value-initialised JsonDumpOptions, written {} in
// the tables, gives that same one-line, ASCII-escaped form.
JsonDumpOptions opts(int indent, bool ensure_ascii = true, bool sort_keys = false) {
  JsonDumpOptions o;
  o.indent = indent;
  o.ensure_ascii = ensure_ascii;
  o.sort_keys = sort_keys;
  return o;
}

struct DumpCase {
  Value value;
  JsonDumpOptions options;
  std::string expected;
};

TEST(JsonDumps, WritesWhatPythonWrites) {
  const std::vector<DumpCase> cases = {
      {Value(), {}, "null"},
      {Value(true), {}, "true"},
      {Value(false), {}, "false"},
      {Value(-42), {}, "-42"},
      {Value(std::numeric_limits<std::int64_t>::min()), {}, "-9223372036854775808"},
      {Value(12.0), {}, "12.0"},
      {Value(0.25), {}, "0.25"},
      {Value(1e-05), {}, "1e-05"},
      {Value(1e16), {}, "1e+16"},
      {Value(1e15), {}, "1000000000000000.0"},
      {Value(-0.0), {}, "-0.0"},
      {Value(kNan), {}, "NaN"},
      {Value(kInf), {}, "Infinity"},
      {Value(-kInf), {}, "-Infinity"},
      {Value("a\"b\\c/d"), {}, R"("a\"b\\c/d")"},
      {Value("\n\r\t\b\f"), {}, R"("\n\r\t\b\f")"},
      {Value(std::string("\0\x01\x1f\x7f", 4)), {}, R"("\u0000\u0001\u001f\u007f")"},
      {Value(std::string("\x1f\x7f", 2)), opts(-1, false), std::string("\"\\u001f\x7f\"")},
      {Value("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), {}, R"("\u00e9\u20ac\ud83d\ude00")"},
      {Value("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), opts(-1, false),
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8 are Python's surrogate escapes.
      {Value("a\xff\xc3"), {}, R"("a\udcff\udcc3")"},
      {Value("a\xff"), opts(-1, false), "\"a\xff\""},
      // A three-byte surrogate (what the reader keeps for a lone \ud800) goes back as itself.
      {Value("\xed\xa0\x80"), {}, R"("\ud800")"},
      {L({}), {}, "[]"},
      {D({}), {}, "{}"},
      {L({1, 2.5, "x", Value(), L({})}), {}, R"([1, 2.5, "x", null, []])"},
      {Value::tuple({1, Value::tuple({})}), {}, "[1, []]"},
      {D({{"b", 1}, {"a", D({{"c", L({})}})}}), {}, R"({"b": 1, "a": {"c": []}})"},
      // Keys are converted the way Python converts them.
      {D({{2, "i"}, {1.5, "f"}, {true, "t"}, {Value(), "n"}, {kNan, "nan"}, {-kInf, "inf"}}),
       {},
       R"({"2": "i", "1.5": "f", "true": "t", "null": "n", "NaN": "nan", "-Infinity": "inf"})"},
      {D({{"b", 1}, {"a", 2}, {"c", D({{"z", 0}, {"y", 0}})}}), opts(-1, true, true),
       R"({"a": 2, "b": 1, "c": {"y": 0, "z": 0}})"},
      // sort_keys compares the keys themselves, so 10 comes after 9.
      {D({{10, 0}, {9, 0}, {-1.5, 0}}), opts(-1, true, true), R"({"-1.5": 0, "9": 0, "10": 0})"},
      {D({{"k", L({1, D({}), L({}), D({{"x", L({2})}})})}}), opts(2),
       "{\n  \"k\": [\n    1,\n    {},\n    [],\n    {\n      \"x\": [\n        2\n      ]\n    "
       "}\n  ]\n}"},
      {L({1, L({2})}), opts(0), "[\n1,\n[\n2\n]\n]"},
      {L({}), opts(4), "[]"},
      {D({{"\xc3\xa9", "\xc3\xa9"}}), opts(1, false), "{\n \"\xc3\xa9\": \"\xc3\xa9\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_dumps(c.value, c.options), c.expected) << c.expected;
  }
}

// Each of the tuple, list and dict keys must raise TypeError with Python's wording, built from
// type_name. Reaching ADD_FAILURE means nothing was thrown at all.
TEST(JsonDumps, RejectsKeysPythonRejects) {
  for (const Value& key : {Value::tuple({1}), Value(L({})), Value(D({}))}) {
    try {
      json_dumps(Value(Dict{{key, 1}}));
      ADD_FAILURE() << "no error for a " << key.type_name() << " key";
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "keys must be str, int, float, bool or None, not " + std::string(key.type_name()));
    }
  }
  // Mixed key kinds cannot be sorted.
  EXPECT_THROW(json_dumps(D({{"a", 1}, {2, 2}}), opts(-1, true, true)), TypeError);
}

struct LoadCase {
  std::string text;
  Value expected;
};

// "-0" reads as the int 0 while "-0.0" keeps the float's sign. Exponents past double range
// saturate, 1e400 to infinity and 1e-400 to zero, while the int64 extremes read exactly. A high
// surrogate escape joins a following low one into one character; otherwise it stays alone in its
// three-byte form.
TEST(JsonLoads, ReadsWhatPythonReads) {
  const std::vector<LoadCase> cases = {
      {"null", Value()},
      {" \t\r\n true \n", Value(true)},
      {"0", Value(0)},
      {"-0", Value(0)},
      {"-0.0", Value(-0.0)},
      {"12", Value(12)},
      {"12.0", Value(12.0)},
      {"1E5", Value(1e5)},
      {"1e-5", Value(1e-5)},
      {"2.5e+3", Value(2500.0)},
      {"1e400", Value(kInf)},
      {"-1e400", Value(-kInf)},
      {"1e-400", Value(0.0)},
      {"0.1e-400", Value(0.0)},
      {"1234567890123456789012345678901234567890.0", Value(1.2345678901234568e39)},
      {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"NaN", Value(kNan)},
      {"-Infinity", Value(-kInf)},
      {"[Infinity, NaN]", L({kInf, kNan})},
      {R"("a\"\\\/\b\f\n\r\t\u00e9\u20AC")", Value("a\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac")},
      {R"("\ud83d\ude00")", Value("\xf0\x9f\x98\x80")},
      {"\"\xf0\x9f\x98\x80 raw\"", Value("\xf0\x9f\x98\x80 raw")},
      // Lone surrogates keep their three-byte form; a high one before a
      // non-low escape stays alone too.
      {R"("\ud800")", Value("\xed\xa0\x80")},
      {R"("\udc00\ud800x")", Value("\xed\xb0\x80\xed\xa0\x80x")},
      {R"("\ud800\u0041")", Value("\xed\xa0\x80"
                                  "A")},
      {"[]", L({})},
      {"[ ]", L({})},
      {"{ }", D({})},
      {"[1, [2, [3, {}]]]", L({1, L({2, L({3, D({})})})})},
      {"{\"b\" : 1 ,\n \"a\":{\"c\":[ ]}}", D({{"b", 1}, {"a", D({{"c", L({})}})}})},
      // A repeated key keeps its first place and takes the last value, as a dict does.
      {R"({"a": 1, "b": 2, "a": 3})", D({{"a", 3}, {"b", 2}})},
  };
  // ASSERT_NO_THROW ends the test at the first case that throws, while a wrong value only records
  // a failure and shows what was read.
  for (const auto& c : cases) {
    Value got;
    ASSERT_NO_THROW(got = json_loads(c.text)) << c.text;
    EXPECT_TRUE(same_value(got, c.expected)) << c.text << " gave " << json_dumps(got);
  }
  // Key order comes back as written.
  Value d = json_loads(R"({"z": 0, "m": 1, "a": 2})");
  ASSERT_EQ(d.as_dict().size(), 3u);
  EXPECT_EQ(d.as_dict().items()[0].first.as_str(), "z");
  EXPECT_EQ(d.as_dict().items()[2].first.as_str(), "a");
}

// The reader's error text must be Python's, character for character.
TEST(JsonLoads, BadInputEndsWithPythonsErrors) {
  // Covers empty text, NUL bytes, unclosed or over-punctuated containers, malformed numbers and
  // named literals, and broken escapes including incomplete surrogate pairs. It also covers
  // non-ASCII text ahead of the error, where character and byte positions would differ.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "\n\n  x",
      std::string("\0", 1),
      std::string("[1, \0]", 6),
      "[",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "{1: 2}",
      "[1 2]",
      "1 2",
      "[1] x",
      "nul",
      "tru",
      "-",
      "-Infinit",
      "NaNa",
      "01",
      "1.",
      ".5",
      "1e+",
      "+1",
      "\"abc",
      "\"a\x01\"",
      "\"a\nb\"",
      "\"\\",
      "\"\\q\"",
      "\"\\u\"",
      "\"\\u12\"",
      "\"\\u1234",
      "\"\\uZZZZ\"",
      "\"\\ud800\\uZZZZ\"",
      "\"\\ud800\\u12\"",
      "\"\\ud800\\",
      "\"\\ud800\\x\"",
      "\"\\ud800\\udc00",
      "\xef\xbb\xbf"
      "1",
      "\xc3\xa9 x",
      "[\"\xc3\xa9\", x]",
      "[1,\n2,\n x]",
      "{\"a\": [1, {\"b\": }]}",
      "'single'",
      "[1, 2",
      "{\"a\": 1",
  };
  // A three-byte separator joins the inputs because several of them contain newlines or NUL. The
  // script splits on the same bytes and drops the empty piece after the last one.
  std::string input;
  for (const auto& b : bad) input += b + std::string("\x01\x02\x03", 3);
  const std::string script = R"(
import json, sys
data = sys.stdin.buffer.read().decode('utf-8').split('\x01\x02\x03')[:-1]
for text in data:
    try:
        json.loads(text)
        sys.stdout.write('OK\0')
    except Exception as e:
        sys.stdout.write(type(e).__name__ + ': ' + str(e) + '\0')
)";
  // Python writes one reply per input, either "OK" or "Kind: message", so expected[i] belongs to
  // bad[i]. The size check catches a script that stopped early.
  auto py = run_python(script, input);
  ASSERT_EQ(py.status, 0) << "python3 failed: " << py.err;
  auto expected = split_nul(py.out);
  ASSERT_EQ(expected.size(), bad.size());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    std::string got = "OK";
    try {
      json_loads(bad[i]);
    } catch (const PyError& e) {
      got = e.kind() + ": " + e.what();
      // Every decode error is also a ValueError, as in Python.
      if (e.kind() == "JSONDecodeError") {
        // C++ code that catches ValueError must also catch decode errors, as except ValueError
        // does in Python.
        EXPECT_NE(dynamic_cast<const ValueError*>(&e), nullptr);
      }
    }
    EXPECT_EQ(got, expected[i]) << "input #" << i << ": " << bad[i];
  }
}

TEST(JsonLoads, BoundsWhatPythonLeavesUnbounded) {
  // Integers beyond int64: an explicit OverflowError, never a rounded value.
  for (const char* text :
       {"9223372036854775808", "-9223372036854775809", "[1, 123456789012345678901]"}) {
    // Values one past each int64 end, and far past it, must throw rather than be clamped or read
    // as a double. The list case shows the check reaches a nested number.
    EXPECT_THROW(json_loads(text), OverflowError) << text;
  }
  try {
    json_loads("[1, 99999999999999999999]");
    ADD_FAILURE();
  } catch (const OverflowError& e) {
    // In "[1, 99999..." the number starts at offset 4, which gives char 4 and, counting from one,
    // column 5.
    EXPECT_EQ(std::string(e.what()), "int too large to convert to int64: line 1 column 5 (char 4)");
  }
  // Deep nesting: RecursionError (a RuntimeError), never a stack overflow.
  std::string ok(kJsonMaxDepth, '[');
  ok += std::string(kJsonMaxDepth, ']');
  // Exactly kJsonMaxDepth balanced arrays must read, so the bound admits that depth and rejects
  // only the next level.
  EXPECT_NO_THROW(json_loads(ok));
  // The first depth checks the boundary, and 200000 checks that the limit stops the reader at a
  // far greater depth too. The texts are left unclosed, so the depth error must come before end of
  // input is reached.
  for (std::size_t depth : {std::size_t(kJsonMaxDepth + 1), std::size_t(200000)}) {
    std::string arrays(depth, '[');
    EXPECT_THROW(json_loads(arrays), RecursionError);
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
    try {
      json_loads(objects);
      ADD_FAILURE();
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.kind(), "RecursionError");
      EXPECT_EQ(std::string(e.what()),
                "maximum recursion depth exceeded while decoding a JSON object from a unicode "
                "string");
    }
  }
  // Text that is not UTF-8 fails before parsing, as json.loads(bytes) does.
  try {
    // "[\"a" fills offsets 0 to 2, so the 0xff is at position 3. Decoding fails before any
    // parsing.
    json_loads("[\"a\xff\"]");
    ADD_FAILURE();
  } catch (const UnicodeDecodeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte");
  }
  EXPECT_THROW(json_loads("\"\xed\xa0\x80\""), UnicodeDecodeError);  // raw surrogate bytes
  EXPECT_THROW(json_loads("\"\xe2\x82"), UnicodeDecodeError);        // truncated sequence
}

// Damaged documents: whatever Python says about each (its value or its error
// text), we say too, except that integers beyond int64 are an OverflowError.
TEST(JsonOracle, DamagedDocumentsFailAsInPython) {
  // Generated values are written and then damaged by testing::mutate with characters from
  // alphabet. The script answers "OK " plus its own re-dump, its error, or a bare "OverflowError"
  // for ints outside int64, so that one intended difference compares equal.
  testing::ValueGenOptions gen_options;
  testing::ValueGen gen(99, gen_options);
  std::mt19937_64 rng(5);
  const std::string alphabet = "[]{}\",:\\ 0123456789-+.eEtrufalsnNIy\t\n\r/u\x01";
  std::vector<std::string> texts;
  std::string input;
  for (int n = 0; n < 4000; ++n) {
    std::string text = testing::mutate(json_dumps(gen.any(), opts(n % 2 ? 1 : -1)), rng, alphabet);
    texts.push_back(text);
    // NUL can end each text because the default options escape control bytes and the alphabet has
    // no NUL. Non-ASCII is escaped too, which is why the script can decode the input as ASCII.
    input += text + '\0';
  }
  const std::string script = R"(
import json, sys
def fits(v):
    if isinstance(v, bool) or v is None or isinstance(v, (float, str)): return True
    if isinstance(v, int): return -2**63 <= v < 2**63
    if isinstance(v, list): return all(fits(x) for x in v)
    return all(fits(x) for x in v.values())
for text in sys.stdin.buffer.read().decode('ascii').split('\0')[:-1]:
    try:
        v = json.loads(text)
        sys.stdout.write(('OK ' + json.dumps(v)) if fits(v) else 'OverflowError')
    except Exception as e:
        sys.stdout.write(type(e).__name__ + ': ' + str(e))
    sys.stdout.write('\0')
)";
  auto py = run_python(script, input);
  ASSERT_EQ(py.status, 0) << "python3 failed: " << py.err;
  auto expected = split_nul(py.out);
  ASSERT_EQ(expected.size(), texts.size());
  int failures = 0, errors = 0;
  for (std::size_t i = 0; i < texts.size() && failures < 10; ++i) {
    std::string got;
    try {
      // Reads are compared through our re-dump, in the same form as the script's 'OK ' +
      // json.dumps(v), so kinds and content are checked and not only acceptance.
      got = "OK " + json_dumps(json_loads(texts[i]));
    } catch (const OverflowError&) {
      got = "OverflowError";
    } catch (const PyError& e) {
      got = e.kind() + ": " + e.what();
    }
    if (got != "OK " && !got.starts_with("OK ")) ++errors;
    if (got != expected[i]) {
      ++failures;
      ADD_FAILURE() << "input: " << texts[i] << "\nours:   " << got << "\npython: " << expected[i];
    }
  }
  EXPECT_GT(errors, 1000);  // the damage really produced bad documents
}

// Writer settings covering one-line and indented output, escaped and raw non-ASCII, and sorted and
// unsorted keys.
const std::vector<JsonDumpOptions> kOptionCombos = {
    opts(-1), opts(-1, false), opts(2), opts(0, false), opts(-1, true, true), opts(3, false, true),
};

// Our writer's text, read and written again by Python, must come back unchanged.
TEST(JsonOracle, PythonRewritesOurTextUnchanged) {
  // Each record is a header "indent ensure_ascii sort_keys" followed by our text, so Python
  // rewrites it with the same settings. Any difference means our text is not what Python would
  // write.
  std::string input;
  std::vector<std::string> ours;
  for (std::size_t combo = 0; combo < kOptionCombos.size(); ++combo) {
    const auto& o = kOptionCombos[combo];
    testing::ValueGenOptions gen_options;
    // Sorted settings generate only string keys, since mixed key kinds cannot be sorted.
    gen_options.str_keys_only = o.sort_keys;
    testing::ValueGen gen(1000 + combo, gen_options);
    for (int n = 0; n < 300; ++n) {
      std::string text = json_dumps(gen.any(), o);
      ours.push_back(text);
      input += std::to_string(o.indent) + " " + (o.ensure_ascii ? "1" : "0") + " " +
               (o.sort_keys ? "1" : "0") + "\n" + text + '\0';
    }
  }
  // surrogateescape on both decode and encode lets stray non-UTF-8 bytes pass through Python
  // unchanged; our writer leaves such bytes raw when ensure_ascii is off.
  const std::string script = R"(
import json, sys
records = sys.stdin.buffer.read().split(b'\0')[:-1]
out = sys.stdout.buffer
for record in records:
    head, text = record.split(b'\n', 1)
    indent, ensure_ascii, sort_keys = (int(x) for x in head.split())
    value = json.loads(text.decode('utf-8', 'surrogateescape'))
    again = json.dumps(value, indent=None if indent < 0 else indent,
                       ensure_ascii=bool(ensure_ascii), sort_keys=bool(sort_keys))
    out.write(again.encode('utf-8', 'surrogateescape') + b'\0')
)";
  auto py = run_python(script, input);
  ASSERT_EQ(py.status, 0) << "python3 failed: " << py.err;
  auto theirs = split_nul(py.out);
  ASSERT_EQ(theirs.size(), ours.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < ours.size() && mismatches < 5; ++i) {
    if (theirs[i] != ours[i]) {
      ++mismatches;
      ADD_FAILURE() << "ours:   " << ours[i] << "\npython: " << theirs[i];
    }
  }
}

// Python's own documents, read and written again by us, must come back unchanged.
TEST(JsonOracle, WeRewritePythonsTextUnchanged) {
  // Python builds 1500 documents over five settings. Lone surrogates are added only when
  // ensure_ascii is on, so the output still encodes as UTF-8, and non-string keys appear only when
  // keys are unsorted. Each document, read and written again here with its settings, must come
  // back identical.
  const std::string script = R"(
import json, math, random, struct, sys
rng = random.Random(7)
pieces = ['a', ' ', '"', '\\', '/', '\n', '\x00', '\x1f', '\x7f', '\x85', '\xe9', '\u20ac',
          '\u2028', '\ufeff', '\U0001f600', '\U0010ffff', 'word']
def text(lone):
    s = ''.join(rng.choice(pieces) for _ in range(rng.randrange(6)))
    if lone and rng.random() < 0.2:
        s += rng.choice(['\ud800', '\udfff', '\udc80x'])
    return s
def real():
    r = rng.random()
    if r < 0.1: return rng.choice([0.0, -0.0, 1e16, 1e-5, 1e15, float('nan'), float('inf'), -float('inf')])
    if r < 0.3: return float(rng.randrange(-1000, 1000))
    while True:
        d = struct.unpack('<d', struct.pack('<Q', rng.getrandbits(64)))[0]
        if math.isfinite(d): return d
def value(depth, lone, str_keys):
    k = rng.randrange(5 if depth > 3 else 7)
    if k == 0: return rng.choice([None, True, False])
    if k == 1: return rng.choice([rng.randrange(-2**63, 2**63), rng.randrange(-100, 100)])
    if k == 2: return real()
    if k == 3 or k == 4: return text(lone)
    if k == 5: return [value(depth + 1, lone, str_keys) for _ in range(rng.randrange(5))]
    d = {}
    for _ in range(rng.randrange(5)):
        key = text(lone) if str_keys or rng.random() < 0.7 else rng.choice(
            [None, True, False, rng.randrange(-2**63, 2**63), real()])
        d[key] = value(depth + 1, lone, str_keys)
    return d
out = sys.stdout.buffer
for indent, ensure_ascii, sort_keys in [(-1, 1, 0), (-1, 0, 0), (2, 1, 0), (0, 0, 1), (4, 1, 1)]:
    for _ in range(300):
        v = value(0, ensure_ascii, sort_keys)
        t = json.dumps(v, indent=None if indent < 0 else indent, ensure_ascii=bool(ensure_ascii),
                       sort_keys=bool(sort_keys))
        out.write(('%d %d %d\n' % (indent, ensure_ascii, sort_keys)).encode() + t.encode('utf-8') + b'\0')
)";
  auto py = run_python(script, "");
  ASSERT_EQ(py.status, 0) << "python3 failed: " << py.err;
  auto records = split_nul(py.out);
  ASSERT_EQ(records.size(), 1500u);
  int mismatches = 0;
  for (const auto& record : records) {
    auto newline = record.find('\n');
    ASSERT_NE(newline, std::string::npos);
    int indent = 0, ensure_ascii = 0, sort_keys = 0;
    ASSERT_EQ(std::sscanf(record.c_str(), "%d %d %d", &indent, &ensure_ascii, &sort_keys), 3);
    std::string text = record.substr(newline + 1);
    std::string again;
    try {
      // An exception becomes an "error: " text, so it is reported as a mismatch instead of ending
      // the loop.
      again = json_dumps(json_loads(text), opts(indent, ensure_ascii != 0, sort_keys != 0));
    } catch (const std::exception& e) {
      again = std::string("error: ") + e.what();
    }
    if (again != text && ++mismatches <= 5)
      ADD_FAILURE() << "python: " << text << "\nours:   " << again;
  }
  EXPECT_EQ(mismatches, 0);
}

// A saved report, as Python wrote it, reads back with its key order and
// writes out byte for byte the same.
TEST(JsonFixture, ReportRoundTripsByteForByte) {
  std::string text = testing::read_whole_file(std::string(ORV_FIXTURES) + "/json/report.json");
  ASSERT_FALSE(text.empty());
  // json_dumps writes no trailing newline, so the file's last one is dropped before comparing.
  if (text.back() == '\n') text.pop_back();
  Value report = json_loads(text);
  EXPECT_EQ(json_dumps(report), text);
  std::vector<std::string> keys;
  // The expected list is in file order, not sorted order, so it shows that the reader keeps key
  // order.
  for (const auto& [k, v] : report.as_dict()) keys.push_back(k.as_str());
  const std::vector<std::string> expected = {
      "instances",   "attributes",       "class_balance",  "learnability",
      "classes",     "best_guess",       "overfit_risk",   "capacity_progression",
      "recommended", "data_sufficiency", "recommendations"};
  EXPECT_EQ(keys, expected);
  // The reader keeps "instances" an int and "best_guess" a float, a distinction the byte-for-byte
  // rewrite above depends on.
  EXPECT_TRUE(report["instances"].is_int());
  EXPECT_TRUE(report["best_guess"].is_float());
  EXPECT_TRUE(report["recommendations"]["notes"].as_list().empty());
}

}  // namespace
}  // namespace orvellan::core
