// The render loop's shortcuts against the reference engine: filters that
// take over an input made for them (versus one borrowed from the context),
// literal arguments evaluated once, variables read in place, dict keys found
// by position, round() by exact scaling, and the word-at-a-time UTF-8
// counting. Each template is rendered here and by python3-jinja2; the text,
// or the error kind and message, must agree.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/python_oracle.hpp"
#include "jinja/environment.hpp"
#include "jinja/errors.hpp"
#include "jinja/text.hpp"

namespace orvellan::jinja {
namespace {

// Borrowed inputs come straight from here; `(x ~ '')` makes a fresh one.
const char* const kContext = R"({
  "s": "Hello World, a rather long text",
  "u": "\u00c4rger \u00fcber Stra\u00dfe und \u00d6l, lang genug",
  "html": "<a href='x'> & \"b\"",
  "items": ["x", "y", "z"],
  "nums": [1, 2.5, true, null],
  "empty": [],
  "fl": [2.675, 0.125, -0.04, 1.5, 2.5, 1e300, 4503599627370495.5, 1e-320, 0.285, 1.005,
         -123456.78901, 4.35, 0.0, -0.0, 99999999999.99],
  "rows": [{"a": 1, "b": 2, "c": 3}, {"b": 20, "c": 30}, {"a": 100, "c": 300},
           {"c": 3000, "b": 2000, "a": 1000}, {"c": 5}],
  "d": {"k": "v", "items": "shadowed"},
  "n": 4096,
  "digits": ["0042", " 7 ", "1_000", "x", "2.5", "-3"]
})";

struct Case {
  const char* source;
  bool autoescape;
};

const Case kCases[] = {
    // Case mapping and truncation on borrowed and on fresh text, ASCII or not.
    {"{{ s|upper|truncate(9) }}|{{ s|truncate(9)|upper }}|{{ (s ~ '')|lower|truncate(12, true) }}"
     "|{{ s|truncate(40) }}|{{ (s ~ '')|truncate(13, false, '~', 0) }}",
     false},
    {"{{ u|upper }}|{{ (u ~ '!')|upper|truncate(8) }}|{{ u|lower|truncate(7, true) }}"
     "|{{ u|truncate(12, true, '\u2026') }}|{{ u|length }}|{{ (u ~ u)|truncate(30) }}",
     false},
    // Undefined inputs through the shortcuts.
    {"[{{ missing|default('d')|upper }}][{{ missing|string|length }}][{{ missing|upper }}]"
     "[{{ missing|first }}][{{ missing|list|length }}][{{ missing|default(s)|truncate(6) }}]",
     false},
    {"{{ missing.attr }}", false},
    {"{{ missing|truncate(3) }}", false},
    // Markup keeps its kind and is not escaped again; plain text is.
    {"{{ html|upper }}|{{ html|safe|upper }}|{{ (html|safe ~ '&')|truncate(3) }}"
     "|{{ html|safe|truncate(9, true) }}|{{ html|truncate(9, true) }}|{{ html|e|truncate(12) }}"
     "|{{ html|safe|truncate(9, true, '<>') }}|{{ (html ~ '')|safe|lower }}|{{ html|string }}"
     "|{{ html|safe|string|upper }}|{{ items|join(html) }}|{{ html|default('x')|lower }}",
     true},
    {"{{ html|upper }}|{{ html|safe|truncate(9, true) }}|{{ html|safe|default('')|lower }}", false},
    // Sequences: list, first and join on borrowed and fresh data.
    {"{{ items|list|first }}|{{ nums|list }}|{{ (items + ['w'])|first }}|{{ items|first|upper }}"
     "|{{ ''|first }}|{{ 'abc'|list|first }}|{{ d|first }}|{{ empty|first|default('none') }}"
     "|{{ (items + [])|list|first|upper }}|{{ items|list|list|length }}",
     false},
    {"{{ items|join(', ') }}|{{ nums|join('-') }}|{{ items|join }}|{{ (items + [1])|join('/') }}"
     "|{{ empty|join('x') }}|{{ rows|join(';', attribute='c') }}",
     false},
    // Printed chains run in place in the output: text, ints and stored data
    // passing from filter to filter, and the general path taking over in the
    // middle of a chain (a host-style filter, an input of another type).
    {"{{ n|string|length }}|{{ rows[3].c|int|string|length }}|{{ digits[0]|int }}"
     "|{{ digits[1]|int|string }}|{{ digits[2]|int }}|{{ digits[3]|int }}|{{ digits[4]|int }}"
     "|{{ digits[5]|int|string|length }}|{{ nums[1]|int }}|{{ nums[2]|int|string }}"
     "|{{ nums[3]|string|upper }}|{{ nums[1]|string|length }}|{{ items|length|string|length }}"
     "|{{ d|length }}|{{ s|length|string }}|{{ u|upper|length }}|{{ u|lower|truncate(9) }}"
     "|{{ s|upper|replace('L', '_')|lower|truncate(10) }}|{{ items|string|upper|truncate(9) }}"
     "|{{ nums|string|length }}|{{ s|truncate(12)|upper|length }}|{{ n|upper }}|{{ nums[1]|lower }}"
     "|{{ s|default('x', true)|upper }}|{{ empty|default('e', true)|upper }}"
     "|{{ missing|default('dflt')|truncate(5)|upper }}|{{ missing|default(missing)|upper }}"
     "|{{ digits|join(' ')|truncate(11)|upper }}|{{ n|string|truncate(3, true, '')|int }}",
     false},
    {"{{ nums|join(', ')|upper }}|{{ d|join('-') }}|{{ u|join('.')|truncate(9) }}"
     "|{{ rows|first|list }}|{{ nums|list|first|round(1) }}|{{ empty|list|first|default('-') }}"
     "|{{ (items + [1])|join('/')|length }}|{{ n|round(-2) }}|{{ nums[2]|round }}"
     "|{{ (n / 3)|round(2)|string|length }}|{{ fl|first|round(1) }}|{{ digits|first|int|round(-1) "
     "}}"
     "|{{ fl[5]|round(2)|upper }}|{{ nums[1]|round(0)|int }}|{{ (fl|list)[1]|round(2) }}",
     false},
    // Filters the engine does not run in place: first in a chain on stored
    // data, and after built-in ones that reached a stored container.
    {"{{ s|replace('o', '0') }}|{{ rows|reverse|first }}|{{ items|reverse|join('-') }}"
     "|{{ rows|list|reverse|first }}|{{ rows|first|list|reverse|join }}"
     "|{{ items|first|replace('x', 'X') }}|{{ digits[0]|int|center(9) }}|{{ n|string|center(8) }}"
     "|{{ missing|replace('a', 'b') }}|{{ nums[1]|center(5) }}|{{ rows[1].b|center(4)|length }}"
     "{% set y = ['p', 'q'] %}{{ y|reverse|join }}{{ y|list|reverse|join }}{{ y }}",
     false},
    // Chains of built-in filters whose value is used, not printed: kinds kept.
    {"{% set a = s|upper|truncate(9) %}{{ a }}|{{ [s|lower, n|string|length, fl[0]|round(1),"
     " fl[3]|round, missing|default('d')|upper, items|first, nums|list|first, d|length] }}"
     "|{% if s|length > 10 %}long{% endif %}|{{ '{}-{}'.format(u|truncate(5), nums[1]|round) }}"
     "|{{ (s|truncate(4)) ~ '!' }}|{{ (n|string|length) + 1 }}|{{ rows[0].a|default(7) * 2 }}",
     false},
    // str.format on a literal: stored, computed, markup and undefined arguments.
    {"{{ '{} {:>5} {!r} {}'.format(s|upper|truncate(8), n, items, missing) }}"
     "|{{ '{}|{}|{:^9}'.format(html, html|safe, (html ~ '')|length) }}|{{ '{0}{0}'.format(d.k) }}",
     true},
    {"{{ '{} {}'.format(s) }}", false},
    // ...and a failure in the middle of one.
    {"{{ s|upper }}{{ n|string|length }}{{ n|int|length }}", false},
    // A loop's scope is reused between iterations: what the body sets,
    // shadows or captures must not reach the next one.
    {"{% for r in rows %}{{ e|default('-') }}{{ r.c }}{% set r = 'x' ~ loop.index %}{% set e = r ~ "
     "loop.length %}"
     "{{ e }}{% endfor %}{{ e|default('gone') }}|{% for r in items %}{{ loop.index }}{{ r }}"
     "{% for r in [r ~ 1, r ~ 2] %}{{ r }}{{ loop.revindex }}{{ loop.first }}{{ loop.last }}"
     "{{ loop.length }}{{ loop.index0 }}{{ loop.revindex0 }}{% endfor %}{{ r }}{{ loop.last }};"
     "{% endfor %}|{% for r in items %}{% macro m() %}{{ r }}{% endmacro %}{{ m() }}"
     "{% if loop.first %}{% set keep = m %}{% endif %}{% endfor %}"
     "|{% for a, b in [(1, 2), (3, 4)] %}{{ a }}{{ b }}{{ loop.index }}{% endfor %}",
     false},
    // Literal arguments, evaluated once, in a loop and in nested filters.
    {"{% for i in range(4) %}{{ s|truncate(8 + i * 0) }}{{ loop.index|string|truncate(3) }}"
     "{{ i|string|default('q') }}{{ '{:>5}'.format(loop.index) }}{{ (i - 12345678901234)|string }}"
     "{{ (i > 1)|string }}{{ (i / 2)|string }}{% endfor %}",
     false},
    // Variables read in place, shadowed, and dict records of differing layouts.
    {"{% set a = {'k': 'v'} %}{{ a.k }}{{ a['k'] }}{{ d.k }}{{ d['items'] }}{{ d.items()|list }}"
     "{% for s in items %}{% set s = s ~ '!' %}{{ s }}{% endfor %}{{ s|truncate(5, true, '') }}",
     false},
    {"{% for r in rows %}{{ r.a|default('-') }},{{ r.b|default('-') }},{{ r.c }};{% endfor %}"
     "{% for r in rows|reverse %}{{ r['b']|default('-') }}{{ r.c }};{% endfor %}",
     false},
    // Names read again after their scopes changed: variables added (the list
    // grows and moves), shadowed in a loop, and read from macro calls.
    {"{% set a = 'a0' %}{% for i in range(3) %}{{ a }}{{ n }}{% set a = 'in' ~ i %}{{ a }}"
     "{% set b = i %}{{ b }}{% endfor %}{{ a }}{% set c1 = 1 %}{% set c2 = 2 %}{% set c3 = 3 %}"
     "{% set c4 = 4 %}{% set c5 = 5 %}{% set c6 = 6 %}{% set c7 = 7 %}{% set c8 = 8 %}{{ a }}{{ c1 "
     "}}"
     "{% macro m(x, a='ma') %}{{ x }}{{ a }}{{ n }}{% if x > 0 %}{{ m(x - 1) }}{% endif %}{% "
     "endmacro %}"
     "{{ m(2) }}{{ m(1, 'b') }}{% for a in items %}{{ a }}{{ m(0) }}{% endfor %}{{ a }}",
     false},
    // Values set in the template are copied out of the scope, never rewritten in it.
    {"{% set x = 'abc def ghi jkl' %}{{ x|upper }}|{{ x|truncate(9) }}|{{ x|safe }}|{{ x }}"
     "{% set y = ['p', 'q'] %}{{ y|first }}{{ y|list|first|upper }}{{ y }}"
     "{% set t = (1, 2) %}{{ t|list }}{{ t }}{% set z = x ~ '' %}{{ z|lower }}{{ z }}",
     false},
    // Literal indices into sequences, in and out of range, and other subscripts.
    {"{{ items[0] }}{{ items[-1] }}{{ items[3]|default('out') }}{{ items[-4] is defined }}"
     "{{ nums[True] }}{{ 'abc'[1] }}{{ u[0] }}{{ d['k'] }}{{ rows[1].c }}{{ (items + ['w'])[3] }}"
     "{{ empty[0] is defined }}{{ fl[-2] }}",
     false},
    // round() of floats at digit counts inside and outside the exact range.
    {"{% for x in fl %}{{ x|round(2) }} {{ x|round }} {{ x|round(1) }} {{ x|round(5) }} "
     "{{ x|round(15) }} {{ x|round(22) }} {{ x|round(23) }} {{ x|round(-1) }} "
     "{{ x|round(2, 'floor') }};{% endfor %}",
     false},
};

// Renders every case with jinja2; records are separated by NUL bytes, each
// either "OK" + text or "ERR" + "Kind: message".
const char* const kOracle = R"(
import json, sys
import jinja2
data = json.load(sys.stdin)
context = json.loads(data["context"])
for source, autoescape in data["cases"]:
    env = jinja2.Environment(autoescape=autoescape)
    try:
        out = "OK" + env.from_string(source).render(**context)
    except Exception as e:
        out = "ERR" + type(e).__name__ + ": " + str(e)
    sys.stdout.buffer.write(out.encode("utf-8") + b"\0")
)";

std::string ours(const Case& c, const core::Dict& context) {
  Environment env;
  env.set_autoescape_always(c.autoescape);
  try {
    return "OK" + env.from_string(c.source).render(context);
  } catch (const core::PyError& e) {
    return "ERR" + e.kind() + ": " + e.what();
  }
}

TEST(RenderShortcuts, AgreeWithReferenceEngine) {
  core::List cases;
  for (const auto& c : kCases) cases.push_back(core::Value::list({c.source, c.autoescape}));
  std::string input = core::json_dumps(
      core::Value::dict({{"context", kContext}, {"cases", core::Value(std::move(cases))}}));
  testing::PythonRun run = testing::run_python(kOracle, input);
  ASSERT_EQ(run.status, 0) << "python3 with jinja2 did not run: " << run.err;
  std::vector<std::string> expected = testing::split_nul(run.out);
  ASSERT_EQ(expected.size(), std::size(kCases));
  core::Value context = core::json_loads(kContext);
  int errors = 0;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(ours(kCases[i], context.as_dict()), expected[i]) << kCases[i].source;
    errors += expected[i].rfind("ERR", 0) == 0;
  }
  // Only the attribute of an undefined value (truncate gives an undefined
  // value back unchanged), the length of an int and a missing format
  // argument are meant to fail.
  EXPECT_EQ(errors, 3);
}

TEST(RenderShortcuts, RenderingTwiceLeavesTemplateAndContextAlone) {
  // Filters that take over their input must never take over the context's
  // data or the template's literals.
  Environment env;
  core::Value context = core::json_loads(kContext);
  Template t = env.from_string(
      "{{ s|upper }} {{ 'lit'|upper }} {{ items|first|upper }} {{ items|list|first }} "
      "{{ s|truncate(9) }} {{ 'a literal that is long'|truncate(9) }}");
  std::string first = t.render(context.as_dict());
  EXPECT_EQ(first, "HELLO WORLD, A RATHER LONG TEXT LIT X x Hello... a...");
  EXPECT_EQ(t.render(context.as_dict()), first);
  EXPECT_EQ(context, core::json_loads(kContext));
}

// ---- UTF-8 counting

std::size_t naive_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !text::is_continuation(c);
  return n;
}

std::size_t naive_offset(std::string_view s, std::size_t index) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < index && pos < s.size(); ++k) {
    ++pos;
    while (pos < s.size() && text::is_continuation(s[pos])) ++pos;
  }
  return pos;
}

TEST(TextCounting, WordAtATimeMatchesByteByByte) {
  // Random mixes of ASCII, multi-byte sequences and stray bytes, of lengths
  // around the eight-byte steps.
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {
      "a", " ", "\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x80", "\xbf", "\xc3", "\xff"};
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    std::size_t n = rng() % 40;
    bool ascii_only = round % 3 == 0;
    for (std::size_t k = 0; k < n; ++k) s += ascii_only ? pieces[rng() % 2] : pieces[rng() % 9];
    ASSERT_EQ(text::cp_count(s), naive_count(s)) << round;
    for (std::size_t index = 0; index <= s.size() + 2; ++index) {
      ASSERT_EQ(text::cp_offset(s, index), naive_offset(s, index)) << round << " " << index;
    }
  }
}

TEST(TextCompare, SameBytesFindsADifferenceAtEveryPlace) {
  // Lengths around the four- and eight-byte loads, one byte changed at each place.
  for (std::size_t n = 0; n <= 26; ++n) {
    std::string a(n, 'x');
    for (std::size_t k = 0; k < n; ++k) a[k] = static_cast<char>('a' + k % 26);
    ASSERT_TRUE(text::same_bytes(a, std::string(a))) << n;
    ASSERT_FALSE(text::same_bytes(a, a + "y")) << n;
    for (std::size_t k = 0; k < n; ++k) {
      std::string b = a;
      b[k] = static_cast<char>(b[k] ^ 0x40);
      ASSERT_FALSE(text::same_bytes(a, b)) << n << " " << k;
    }
  }
}

TEST(TextCaseMapping, WordAtATimeMatchesByteByByte) {
  // Every ASCII byte, around the letters' ends and the eight-byte steps.
  std::mt19937 rng(11);
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    std::size_t n = rng() % 30;
    for (std::size_t k = 0; k < n; ++k) s += static_cast<char>(rng() % 128);
    std::string up = s, low = s;
    for (auto& c : up) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    for (auto& c : low) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    ASSERT_EQ(text::upper(s), up) << round;
    ASSERT_EQ(text::lower(s), low) << round;
    // In place after a prefix, which stays as it is.
    std::string in_place = "Prefix" + s;
    ASSERT_TRUE(text::upper_ascii_in_place(in_place, 6));
    ASSERT_EQ(in_place, "Prefix" + up) << round;
    // One byte of another character anywhere keeps the text out of the ASCII path.
    if (n > 0) {
      std::string other = s;
      other[rng() % n] = static_cast<char>(0xC3);
      ASSERT_FALSE(text::lower_ascii_in_place(other)) << round;
    }
  }
  // Text with other characters goes through the full mapping and is left alone here.
  std::string mixed =
      "stra\xc3\x9f"
      "e";
  EXPECT_FALSE(text::upper_ascii_in_place(mixed));
  EXPECT_EQ(mixed,
            "stra\xc3\x9f"
            "e");
  EXPECT_EQ(text::upper(mixed), "STRASSE");
}

}  // namespace
}  // namespace orvellan::jinja
