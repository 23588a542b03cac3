/*
 * Checks literal_eval, the reader for Python literal text, against ast.literal_eval run in
 * python3. Fixed tables cover accepted forms and rejections; for bad text the error kind must
 * match Python's, and where a case says so, the message must match too. Round trips read back what
 * py_repr writes, and also reread Python's repr, ascii and pprint output, comparing our repr with
 * Python's byte for byte. Literals Python reads but a Value cannot hold must end in ValueError or
 * OverflowError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/literal.hpp"
#include "core/pytext.hpp"
#include "core/python_oracle.hpp"
#include "core/random_values.hpp"
#include "core/scan_detail.hpp"

namespace orvellan::core {
namespace {

using testing::run_python;
using testing::same_value;
using testing::split_nul;

Value L(std::initializer_list<Value> items) { return Value::list(items); }
Value T(std::initializer_list<Value> items) { return Value::tuple(items); }
Value D(std::initializer_list<Dict::Item> items) { return Value::dict(items); }

struct GoodCase {
  std::string text;
  Value expected;
};

// For numbers, "00" reads but "017" is rejected below, and a sign may be spaced or parenthesised.
// -9223372036854775808 reads even though the same digits without the minus overflow, as tested
// further down. Underscores may sit between digits and after a base prefix, as in 0x_1F, and 1e400
// becomes infinity.
TEST(LiteralEval, ReadsLiterals) {
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Unknown escapes keep their backslash, and \777 is octal 511, so it becomes a two-byte UTF-8
  // sequence. Adjacent string literals of any quoting join into one, across lines when
  // parenthesised. "(1)" is just 1 while "1," and "(1,)" are tuples, and dict keys 1, 1.0 and True
  // count as one key.
  const std::vector<GoodCase> cases = {
      {"None", Value()},
      {"True", Value(true)},
      {" \tFalse\n\n", Value(false)},
      {"0", Value(0)},
      {"00", Value(0)},
      {"-5", Value(-5)},
      {"+5", Value(5)},
      {"- 5", Value(-5)},
      {"-(5)", Value(-5)},
      {"1_000_000", Value(1000000)},
      {"0x_1F", Value(31)},
      {"0o17", Value(15)},
      {"0B101", Value(5)},
      {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Value(kMin)},
      {"-0x8000000000000000", Value(kMin)},
      {"1.0", Value(1.0)},
      {"1e5", Value(1e5)},
      {"1E-05", Value(1e-5)},
      {".5", Value(0.5)},
      {"5.", Value(5.0)},
      {"1.e5", Value(1e5)},
      {"07.5", Value(7.5)},
      {"1_0.2_5e1_0", Value(10.25e10)},
      {"1e400", Value(std::numeric_limits<double>::infinity())},
      {"-0.0", Value(-0.0)},
      {"65536.0", Value(65536.0)},
      {"'a'", Value("a")},
      {"\"a'b\"", Value("a'b")},
      {R"('a\'b\"c')", Value("a'b\"c")},
      {R"('\n\t\r\\\a\b\f\v\0\x41\101\u00e9\U0001F600')",
       Value(std::string("\n\t\r\\\a\b\f\v\0A"
                         "A\xc3\xa9\xf0\x9f\x98\x80",
                         17))},
      {R"('\777')", Value("\xc7\xbf")},
      {R"('\q\d')", Value("\\q\\d")},  // unknown escapes keep their backslash
      {"'a\\\nb'", Value("ab")},
      {R"(r'\n\'')", Value("\\n\\'")},
      {R"(R"\x")", Value("\\x")},
      {"u'x'", Value("x")},
      {"'''a\n'b'\"c'''", Value("a\n'b'\"c")},
      {"\"\"\"x\"\"\"", Value("x")},
      {"''", Value("")},
      {"'a' \"b\" '''c''' r'\\d'", Value("abc\\d")},
      {"('a'\n 'b')", Value("ab")},
      {"'\xc3\xa9\xe2\x82\xac'", Value("\xc3\xa9\xe2\x82\xac")},
      {R"('\ud800')", Value("\xed\xa0\x80")},  // a lone surrogate keeps its three-byte form
      {"[]", L({})},
      {"[1, 'a', [2.5, None],]", L({1, "a", L({2.5, Value()})})},
      {"()", T({})},
      {"(1)", Value(1)},
      {"(1,)", T({1})},
      {"1,", T({1})},
      {"1, 2", T({1, 2})},
      {"((1, 2), (), [3])", T({T({1, 2}), T({}), L({3})})},
      {"{}", D({})},
      {"{'a': 1, 2: 'b', 3.5: None, None: True, (1, 'x'): [], -1: {}}",
       D({{"a", 1}, {2, "b"}, {3.5, Value()}, {Value(), true}, {T({1, "x"}), L({})}, {-1, D({})}})},
      // One key for 1, 1.0 and True: first place, last value, as a dict keeps them.
      {"{1: 'a', 'k': 0, 1.0: 'b', True: 'c'}", D({{1, "c"}, {"k", 0}})},
      {"[{65536.0: 0, 70000.0: 1}]", L({D({{65536.0, 0}, {70000.0, 1}})})},
      {"[\n  1,  # one\n  2\n]\n# end\n", L({1, 2})},
      {"\r\n(1,\r\n 2)\r\n", T({1, 2})},
      {"1 \\\n\n", Value(1)},
      {"[1, \\\n]", L({1})},
      // What the driver reads after the quote swap of the model-info record.
      {R"({"model_cap": 12, "energy_thresholds": [0.5, 2.0], "leaf_labels": [], "pcatrue": False})",
       D({{"model_cap", 12},
          {"energy_thresholds", L({0.5, 2.0})},
          {"leaf_labels", L({})},
          {"pcatrue", false}})},
  };
  // Each case is tried on its own, so one that throws is reported with its message and the rest
  // still run.
  for (const auto& c : cases) {
    Value got;
    try {
      got = literal_eval(c.text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
      continue;
    }
    EXPECT_TRUE(same_value(got, c.expected)) << c.text << " gave " << py_repr(got);
  }
}

// Strip what Python cannot promise: object addresses in malformed-node texts.
std::string without_address(const std::string& message) {
  // The regex is compiled once. Python's messages for malformed nodes can embed an object address
  // that changes between runs, and only Python's side is passed through this before comparison.
  static const std::regex address(" object at 0x[0-9a-f]+>");
  return std::regex_replace(message, address, " object>");
}

struct BadCase {
  std::string text;
  bool same_message;  // our message is Python's too (otherwise only the kind must agree)
};

// Bad text ends with the error kind Python raises, and for most cases with
// Python's message; it never crashes (the sanitizer build runs these).
TEST(LiteralEval, BadInputEndsWithPythonsErrorKind) {
  // deep_open has 201 brackets, one more than deep_ok's 200 levels, which must still read. The
  // 201st level must fail with Python's error.
  std::string deep_open(201, '[');
  std::string deep_ok = std::string(200, '[') + std::string(200, ']');
  // Not every entry fails in Python: where Python answers OK, we must accept too. Entries marked
  // false, such as "-inf", "-True" or "\n 1", compare only the error kind and not the message.
  const std::vector<BadCase> bad = {
      {"", true},
      {"   ", true},
      {"x", true},
      {"inf", true},
      {"nan", true},
      {"-inf", false},
      {"f(1)", true},
      {"a.b", true},
      {"a[1]", true},
      {"a[1:2, ::3]", true},
      {"set([1])", true},
      {"(1)(2)", true},
      {"'abc'.x", true},
      {"1 .real", true},
      {"--5", true},
      {"-(-1)", true},
      {"~1", true},
      {"-True", false},
      {"-'a'", false},
      {"1+2", true},
      {"1 < 2", true},
      {"not 1", true},
      {"1 and 2", true},
      {"1 if 2 else 3", true},
      {"2 ** 3", true},
      {"[*a]", true},
      {"{**a}", true},
      {"f'x'", true},
      {"'a' f'b'", true},
      {"{[1]: 2}", true},
      {"{(1, [2]): 3}", true},
      {"{{}: 1}", true},
      {"1\n2", true},
      {"\n 1", false},
      {"1 2", true},
      {"[1 2]", true},
      {"(1 2)", true},
      {"{1:2 3}", true},
      {"[1,,2]", true},
      {"(,)", true},
      {"[,]", true},
      {"{1: 2, 3}", true},
      {"{1:}", true},
      {"{:1}", true},
      {"[1, 2", true},
      {"(1, 2", true},
      {"{'a': 1", true},
      {"1)", true},
      {"[]]", true},
      {"(1]", true},
      {"1\n)", true},
      {"'abc", true},
      {"'a\nb'", true},
      {"'''abc", true},
      {"'abc\\", true},
      {"\"\"\"a\"\"\"\"", true},
      {R"('\x4')", false},
      {R"('\xZZ')", true},
      {R"('\u12')", true},
      {R"('\U00110000')", true},
      {"'a' b'x'", true},
      {"ur'x'", true},
      {"1__0", true},
      {"1_", true},
      {"1e", true},
      {"1e+", true},
      {"1abc", true},
      {"1.__class__", true},
      {"017", true},
      {"0x", true},
      {"0b2", true},
      {"0o8", true},
      {"1 \\ 2", true},
      {"1;", true},
      {"1 = 2", true},
      {"a := 1", true},
      {"lambda: 0", true},
      {"lambda x, y=(1, 2): x", true},
      {"yield 1", true},
      {"$", true},
      {"?", true},
      {"1 and", true},
      {"\xef\xbb\xbf"
       "1",
       true},
      {"\x0b"
       "1",
       true},
      {"\xe2\x82\xac", true},
      {"\xc3\xa9", true},
      {std::string("\0", 1), true},
      {std::string("[1, \0]", 6), true},
      {std::string("'\0'", 3), true},
      {deep_open, true},
      {deep_open + std::string(201, ']'), true},
      {"-" + std::string(5000, '-') + "1", true},
      {"[1for x in y]", true},
      {"(x for x in y if x)", true},
      {"{k: v for k, v in d}", true},
      {"{x async for x in y}", true},
      {"f(x for x in y)", true},
      {"[x for in y]", false},
      {"1if 1else 2", true},
      {"1andy", true},
      {"30or.8", true},
      {"1\n ", true},
      {"1\n #c", true},
      {"1 \\\n", true},
      {"1 \\\n 2", true},
      {"f'{'", false},
      {"f'}'", false},
      {"f'{}'", false},
      {"f'{x!r:>{w}}'", true},
      {"f'\\x0'", false},
      {R"('\N')", true},
      {R"('\N{')", false},
      {"a[]", true},
      {"a[*b]", true},
      {"x, *y", true},
      {"{True := 1}", false},
      {"(a := 1)", true},
      {"F.False", true},
      {"1e_5", true},
      {"\xf0\x9f\x98\x80", true},
      {std::string(10000, '(') + "1", true},
  };
  // A three-byte separator joins the texts because several contain NUL or newlines. The script
  // splits on it and drops the empty piece after the last one.
  std::string input;
  for (const auto& b : bad) input += b.text + std::string("\x01\x02\x03", 3);
  // Every SyntaxError subclass, such as IndentationError, is reported as "SyntaxError", the one
  // kind that literal_eval's errors are compared against.
  const std::string script = R"(
import ast, sys
data = sys.stdin.buffer.read().decode('utf-8').split('\x01\x02\x03')[:-1]
for text in data:
    try:
        ast.literal_eval(text)
        sys.stdout.write('OK\0')
    except BaseException as e:
        kind = 'SyntaxError' if isinstance(e, SyntaxError) else type(e).__name__
        sys.stdout.write(kind + ': ' + str(e) + '\0')
)";
  auto py = run_python(script, input);
  ASSERT_EQ(py.status, 0) << "python3 failed: " << py.err;
  auto expected = split_nul(py.out);
  ASSERT_EQ(expected.size(), bad.size());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    // kind starts as "OK", so text we accept matches only when Python accepted it too.
    std::string kind = "OK", message;
    try {
      literal_eval(bad[i].text);
    } catch (const PyError& e) {
      kind = e.kind();
      message = e.what();
    }
    // want_kind is the text before the first colon. A bare "OK" has no colon, so find returns
    // npos, substr keeps the whole reply, and want_kind is "OK".
    std::string want = without_address(expected[i]);
    std::string want_kind = want.substr(0, want.find(':'));
    // Inputs are cut to 60 characters in messages, since some are thousands long.
    EXPECT_EQ(kind, want_kind) << "input #" << i << ": " << bad[i].text.substr(0, 60) << "\n  "
                               << message << "\n  python: " << want;
    if (bad[i].same_message) {
      // An "OK" reply has no message part, so in that case the compared text drops ": message".
      EXPECT_EQ(kind == "OK" ? kind : kind + ": " + message, want)
          << "input #" << i << ": " << bad[i].text.substr(0, 60);
    }
  }
  // Nesting right at the tokenizer's bound still reads.
  EXPECT_NO_THROW(literal_eval(deep_ok));
}

// Literals Python reads but the value model cannot hold end with a clear
// error rather than a wrong value.
TEST(LiteralEval, RejectsWhatValuesCannotHold) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"b'x'", "unsupported literal on line 1: bytes"},
      {"[1,\nrb'x']", "unsupported literal on line 2: bytes"},
      {"2j", "unsupported literal on line 1: complex"},
      {"-2j", "unsupported literal on line 1: complex"},
      {"{1, 2}", "unsupported literal on line 1: set"},
      {"set()", "unsupported literal on line 1: set"},
      {"...", "unsupported literal on line 1: Ellipsis"},
      {R"('\N{BULLET}')", "\\N{...} escapes are not supported in literal text"},
  };
  for (const auto& [text, message] : cases) {
    try {
      literal_eval(text);
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
  // Each of these is just beyond int64: 2^63, -2^63 - 1, 0x1 followed by sixteen zeros (16^16 =
  // 2^64), and a 30-digit number. The hex literal is split only by C++ string concatenation.
  for (const char* text : {"9223372036854775808", "[-9223372036854775809]",
                           "0x1"
                           "0000000000000000",
                           "123456789012345678901234567890"}) {
    EXPECT_THROW(literal_eval(text), OverflowError) << text;
  }
  // Unhashable keys are a TypeError, as in Python; deep "**" chains are bounded.
  EXPECT_THROW(literal_eval("{(1, {}): 2}"), TypeError);
  // Five thousand nested "2**-" levels must end in RecursionError, so the depth bound fires before
  // the reader would reject the operator.
  std::string powers;
  for (int i = 0; i < 5000; ++i) powers += "2**-";
  EXPECT_THROW(literal_eval(powers + "2"), RecursionError);
  // Invalid UTF-8 cannot be source text.
  EXPECT_THROW(literal_eval("'\xff'"), SyntaxError);
}

// Values written with py_repr read back as the same values.
TEST(LiteralEval, ReadsBackWhatTheWriterWrites) {
  // 3000 generated values are written with py_repr and must read back equal under same_value.
  // Depth is capped at 5, and the loop stops after five failures.
  testing::ValueGenOptions options;
  options.non_finite = false;  // repr(inf) is not a literal
  options.json_keys = false;
  options.max_depth = 5;
  testing::ValueGen gen(42, options);
  int failures = 0;
  for (int n = 0; n < 3000 && failures < 5; ++n) {
    Value v = gen.any();
    std::string text = py_repr(v);
    try {
      Value back = literal_eval(text);
      if (!same_value(back, v)) {
        ++failures;
        ADD_FAILURE() << text << "\nread back as " << py_repr(back);
      }
    } catch (const std::exception& e) {
      ++failures;
      ADD_FAILURE() << text << "\n" << e.what();
    }
  }
}

// Damaged literal texts end with the error kind Python raises (SyntaxError,
// ValueError, TypeError), or read as Python reads them; what Python reads but
// a Value cannot hold (bytes, complex, sets, big ints) is a ValueError or an
// OverflowError here.
TEST(LiteralOracle, DamagedTextsFailAsInPython) {
  // Generated reprs are damaged with characters from alphabet. Python answers "OK " plus repr, an
  // error kind, or "UNFIT" for a value a Value cannot hold, such as bytes, complex, sets or ints
  // that fits() finds outside int64.
  testing::ValueGenOptions options;
  options.non_finite = false;
  options.json_keys = false;
  testing::ValueGen gen(77, options);
  std::mt19937_64 rng(3);
  // The alphabet holds brackets, quotes, escapes, digits, and prefix and suffix letters such as b,
  // r, u, f and j. Damage can therefore produce bytes, raw, f-string and complex literals as well
  // as broken text.
  const std::string alphabet = "[](){},:'\"\\ 0123456789-+.eExjbrufN_#\n\t*=aTFo";
  std::vector<std::string> texts;
  std::string input;
  for (int n = 0; n < 4000; ++n) {
    std::string text = testing::mutate(py_repr(gen.any()), rng, alphabet);
    // Keep to whole UTF-8 characters: a cut through one is not text Python could hold.
    bool whole = true;
    // The walk advances by the length decode_utf8 returns and treats 0 as a broken character.
    // Texts with a broken character or a NUL, the record separator, are dropped before being sent.
    for (std::size_t i = 0; i < text.size();) {
      std::uint32_t cp = 0;
      std::size_t len = detail::decode_utf8(text, i, cp, false);
      if (len == 0) {
        whole = false;
        break;
      }
      i += len;
    }
    if (!whole || text.find('\0') != std::string::npos) continue;
    texts.push_back(text);
    input += text + '\0';
  }
  const std::string script = R"(
import ast, sys, warnings
warnings.simplefilter('ignore')
def fits(v):
    if isinstance(v, bool) or v is None or isinstance(v, (float, str)): return True
    if isinstance(v, int): return -2**63 <= v < 2**63
    if isinstance(v, (list, tuple)): return all(fits(x) for x in v)
    if isinstance(v, dict): return all(fits(k) and fits(x) for k, x in v.items())
    return False
for text in sys.stdin.buffer.read().decode('utf-8').split('\0')[:-1]:
    try:
        v = ast.literal_eval(text)
        sys.stdout.write(('OK ' + repr(v)) if fits(v) else 'UNFIT')
    except SyntaxError:
        sys.stdout.write('SyntaxError')
    except Exception as e:
        sys.stdout.write(type(e).__name__)
    sys.stdout.write('\0')
)";
  auto py = run_python(script, input);
  ASSERT_EQ(py.status, 0) << "python3 failed: " << py.err;
  auto expected = split_nul(py.out);
  ASSERT_EQ(expected.size(), texts.size());
  // After that filtering, more than 3000 of the 4000 texts must remain.
  ASSERT_GT(texts.size(), 3000u);
  int failures = 0, errors = 0;
  for (std::size_t i = 0; i < texts.size() && failures < 10; ++i) {
    std::string got;
    try {
      got = "OK " + py_repr(literal_eval(texts[i]));
    } catch (const PyError& e) {
      got = e.kind();
    }
    if (!got.starts_with("OK ")) ++errors;
    // An "UNFIT" reply agrees with either of our two rejections for values a Value cannot hold.
    bool agree = got == expected[i] ||
                 (expected[i] == "UNFIT" && (got == "ValueError" || got == "OverflowError"));
    if (!agree) {
      ++failures;
      ADD_FAILURE() << "input: " << texts[i] << "\nours:   " << got << "\npython: " << expected[i];
    }
  }
  EXPECT_GT(errors, 1000);  // the damage really produced bad texts
}

// Python writes structures with repr(), ascii() and pprint; we read them and
// write them back, and the text must be repr(ast.literal_eval(text)) byte for byte.
TEST(LiteralOracle, ReadsPythonsTextAndWritesItsRepr) {
  const std::string script = R"(
import ast, math, pprint, random, struct, sys
rng = random.Random(11)
pieces = ['a', ' ', "'", '"', '\\', '\n', '\r', '\t', '\x00', '\x07', '\x1f', '\x7f', '\x85',
          '\xa0', '\xad', '\xe9', '\u0378', '\u20ac', '\u2028', '\ufeff', '\U0001f600',
          '\U000e0001', '\U0010ffff', 'word', 'x' * 30]
def text():
    return ''.join(rng.choice(pieces) for _ in range(rng.randrange(6)))
def real():
    r = rng.random()
    if r < 0.2: return rng.choice([0.0, -0.0, 1e16, 1e-5, 1e-4, 1e15, 2.5e16, 65536.0, 5e-324])
    if r < 0.4: return float(rng.randrange(-1000, 1000))
    while True:
        d = struct.unpack('<d', struct.pack('<Q', rng.getrandbits(64)))[0]
        if math.isfinite(d): return d
def key(depth):
    k = rng.randrange(6)
    if k == 0: return rng.choice([None, True, False])
    if k == 1: return rng.randrange(-2**63, 2**63)
    if k == 2: return real()
    if k == 3 and depth < 3: return tuple(key(depth + 1) for _ in range(rng.randrange(3)))
    return text()
def value(depth):
    k = rng.randrange(5 if depth > 3 else 8)
    if k == 0: return rng.choice([None, True, False])
    if k == 1: return rng.choice([rng.randrange(-2**63, 2**63), rng.randrange(-100, 100)])
    if k == 2: return real()
    if k == 3 or k == 4: return text()
    if k == 5: return [value(depth + 1) for _ in range(rng.randrange(5))]
    if k == 6: return tuple(value(depth + 1) for _ in range(rng.randrange(4)))
    return {key(0): value(depth + 1) for _ in range(rng.randrange(5))}
out = sys.stdout.buffer
for i in range(1500):
    v = value(0)
    written = [repr(v), ascii(v), pprint.pformat(v, width=rng.choice([1, 20, 80]))][i % 3]
    out.write(written.encode('utf-8', 'surrogatepass') + b'\0' +
              repr(ast.literal_eval(written)).encode('utf-8', 'surrogatepass') + b'\0')
)";
  auto py = run_python(script, "");
  ASSERT_EQ(py.status, 0) << "python3 failed: " << py.err;
  auto records = split_nul(py.out);
  // There are two records for each of the 1500 values.
  ASSERT_EQ(records.size(), 3000u);
  int failures = 0;
  // Steps through the pairs; i + 1 < size keeps the second read in range.
  for (std::size_t i = 0; i + 1 < records.size() && failures < 5; i += 2) {
    std::string ours;
    try {
      ours = py_repr(literal_eval(records[i]));
    } catch (const std::exception& e) {
      ours = std::string("error: ") + e.what();
    }
    if (ours != records[i + 1]) {
      ++failures;
      ADD_FAILURE() << "read:   " << records[i] << "\npython: " << records[i + 1]
                    << "\nours:   " << ours;
    }
  }
}

}  // namespace
}  // namespace orvellan::core
