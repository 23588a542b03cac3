// The engine's host interface: loaders and the template cache, escaping by
// template name, custom filters and tests with positional and keyword
// arguments, global values and host objects with methods, and errors that
// name their line and template.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/errors.hpp"
#include "jinja/environment.hpp"
#include "jinja/errors.hpp"

namespace orvellan::jinja {
namespace {

using core::Value;

// Goes through get_template, so each call uses the environment's loader and template cache; `vars`
// defaults to an empty dict.
std::string render(Environment& env, const std::string& name, const core::Dict& vars = {}) {
  return env.get_template(name).render(vars);
}

TEST(Loaders, MemoryLoaderParsesEachTemplateOnce) {
  // Counts how often the environment asks the loader for source, which shows what the cache saves.
  int loads = 0;
  std::map<std::string, std::string> table = {{"a.txt", "A{% include 'b.txt' %}"},
                                              {"b.txt", "B{{ x }}\n"}};
  Loader inner = memory_loader(table);
  Environment env;
  // The wrapper is the loader the environment sees, so the include of b.txt inside a.txt is
  // counted the same way as a.txt itself.
  env.set_loader([&](const std::string& name) {
    ++loads;
    return inner(name);
  });
  core::Dict vars{{"x", 1}};
  EXPECT_EQ(render(env, "a.txt", vars), "AB1");
  // The second render finds a.txt and b.txt already parsed, so `loads` stays at 2.
  EXPECT_EQ(render(env, "a.txt", vars), "AB1");
  EXPECT_EQ(loads, 2);  // a.txt and b.txt, each once
  // With the cache emptied, b.txt has to be loaded again: `loads` goes from 2 to 3.
  env.clear_cache();
  EXPECT_EQ(render(env, "b.txt", vars), "B1");
  EXPECT_EQ(loads, 3);
}

TEST(Loaders, DirectoryLoaderReadsRelativePathsAndRejectsClimbing) {
  Environment env;
  // Names are resolved below the fixtures' jinja directory.
  env.set_loader(directory_loader(std::string(ORV_FIXTURES) + "/jinja"));
  EXPECT_EQ(render(env, "_partial.txt", {{"g", "G"}}), "<G>");
  // A leading "./" reaches the same file as the bare name.
  EXPECT_EQ(render(env, "./_partial.txt", {{"g", "G"}}), "<G>");
  // The path climbs out of the root and comes back to the same file, yet it is still refused, so
  // any ".." segment fails, wherever it would land.
  EXPECT_THROW(env.get_template("../jinja/_partial.txt"), TemplateNotFound);
  try {
    env.get_template("no/such.txt");
    FAIL() << "expected TemplateNotFound";
  } catch (const TemplateNotFound& e) {
    // A missing template reports the bare name as both its message and its name.
    EXPECT_EQ(e.kind(), "TemplateNotFound");
    EXPECT_STREQ(e.what(), "no/such.txt");
    EXPECT_EQ(e.name(), "no/such.txt");
  }
}

TEST(Loaders, HostLoaderMessageReachesTheRenderOfAnIncluder) {
  Environment env;
  // The host loader returns source only for main.txt and throws its own TemplateNotFound for every
  // other name.
  env.set_loader([](const std::string& name) -> std::optional<std::string> {
    if (name == "main.txt") return std::string("x{% include 'gone.txt' %}");
    throw TemplateNotFound(name, name + " as tmpl_key not found.");
  });
  try {
    render(env, "main.txt");
    FAIL() << "expected TemplateNotFound";
  } catch (const TemplateNotFound& e) {
    // The include inside main.txt fails, and the host's message reaches the caller of render
    // unchanged.
    EXPECT_STREQ(e.what(), "gone.txt as tmpl_key not found.");
    EXPECT_EQ(e.name(), "gone.txt");
  }
}

TEST(Autoescape, ChosenByTemplateName) {
  Environment env;
  env.set_loader(memory_loader({{"page.HTML", "{{ s }}"}, {"page.txt", "{{ s }}"}}));
  // The callback gets the template name and matches the suffix exactly, so "page.HTML" is escaped
  // and "page.txt" is not.
  env.set_autoescape([](const std::string& name) { return name.ends_with(".HTML"); });
  core::Dict vars{{"s", "<&>"}};
  EXPECT_EQ(render(env, "page.HTML", vars), "&lt;&amp;&gt;");
  EXPECT_EQ(render(env, "page.txt", vars), "<&>");
}

TEST(CustomFilters, PositionalAndKeywordArgumentsAndEscapingContext) {
  Environment env;
  env.add_filter("pad",
                 [](CallContext& ctx, const Val& input, const Args& args, const Kwargs& kwargs) {
                   std::string fill = "*";
                   // find_kwarg gives a pointer, or null when the keyword was not passed, so
                   // `fill` stays "*" unless it is given.
                   if (const Val* f = find_kwarg(kwargs, "fill")) fill = to_str(*f);
                   // Width defaults to 4, so `7|pad` gives "***7", `pad(3, fill='0')` gives "007"
                   // and `'ab'|pad(fill='-')` gives "--ab".
                   std::int64_t width = args.empty() ? 4 : args[0].data().as_int();
                   std::string s = to_str(input);
                   while (static_cast<std::int64_t>(s.size()) < width) s = fill + s;
                   // In an escaping context the result is Markup, so "<" padded to "*<" prints as
                   // "[*<]" with no "&lt;".
                   return ctx.autoescape ? Val(Markup{"[" + s + "]"}) : Val(s);
                 });
  env.set_loader(
      memory_loader({{"t.txt", "{{ 7|pad }} {{ 7|pad(3, fill='0') }} {{ x|pad(fill='-') }}"},
                     {"t.html", "{{ '<'|pad(2) }}"}}));
  env.set_autoescape([](const std::string& n) { return n.ends_with(".html"); });
  EXPECT_EQ(render(env, "t.txt", {{"x", "ab"}}), "***7 007 --ab");
  // The filter saw the escaping context and returned safe text.
  EXPECT_EQ(render(env, "t.html"), "[*<]");
}

TEST(CustomFilters, SeeUndefinedValuesAndReplacementsAfterParsing) {
  Environment env;
  env.add_filter("what", [](CallContext&, const Val& input, const Args&, const Kwargs&) {
    // Both `missing` and the absent key `d.k` reach the filter as undefined values, not as errors.
    return Val(input.is_undefined() ? "undefined" : "defined");
  });
  env.set_loader(memory_loader({{"t", "{{ missing|what }} {{ d.k|what }} {{ 1|what }}"}}));
  core::Dict vars{{"d", Value::dict({})}};
  EXPECT_EQ(render(env, "t", vars), "undefined undefined defined");
  // This replaces the filter after t was parsed and cached. The two expressions with variable
  // inputs call the new filter, while `1|what` keeps the value computed at parse time.
  env.add_filter(
      "what", [](CallContext&, const Val&, const Args&, const Kwargs&) { return Val("replaced"); });
  // `1|what` has a constant input and was worked out when parsed.
  EXPECT_EQ(render(env, "t", vars), "replaced replaced defined");
}

TEST(CustomFilters, ReplacedBuiltinsReachTemplatesParsedBefore) {
  // Built-in filters with literal arguments are bound when parsed; a
  // replacement must still be called.
  Environment env;
  env.set_loader(memory_loader({{"t", "{{ s|upper }} {{ s|truncate(5) }} {{ s|string|length }}"}}));
  core::Dict vars{{"s", "a long text"}};
  EXPECT_EQ(render(env, "t", vars), "A LONG TEXT a... 11");
  // Builds a filter that echoes its tag, its input and its first positional argument, if there is
  // one.
  auto tag = [](std::string t) {
    return [t](CallContext&, const Val& input, const Args& args, const Kwargs&) {
      return Val(t + "(" + to_str(input) + (args.empty() ? "" : "," + to_str(args[0])) + ")");
    };
  };
  // Replacing built-ins that t, parsed earlier, already bound must still change what t prints.
  env.add_filter("upper", tag("U"));
  env.add_filter("truncate", tag("T"));
  env.add_filter("length", tag("L"));
  // `string` is not replaced, so `length` receives the text that `string` produced.
  EXPECT_EQ(render(env, "t", vars), "U(a long text) T(a long text,5) L(a long text)");
}

TEST(CustomFilters, ConstantCallsAreWorkedOutOnceWhenParsed) {
  // As the reference engine's optimizer does: "1 3 2" then "1 4 2" there too.
  Environment env;
  int calls = 0;
  env.add_filter(
      "c", [&calls](CallContext&, const Val&, const Args&, const Kwargs&) { return Val(++calls); });
  // At parse time `5|c` is folded first (calls = 1), then the constant join chain (calls = 2).
  // Only `x|c` runs at render: 3 on the first render and 4 on the second.
  Template t = env.from_string("{{ 5|c }} {{ x|c }} {{ [1, 2]|join('-')|c }}");
  core::Dict vars{{"x", 1}};
  EXPECT_EQ(t.render(vars), "1 3 2");
  EXPECT_EQ(t.render(vars), "1 4 2");
}

TEST(CustomFilters, UnknownNamesFailAtParseOrInAnUntakenBranchAtUse) {
  Environment env;
  try {
    // Outside any branch an unknown filter fails the parse, with the line and template name taken
    // from the call.
    env.from_string("line1\n{{ x|nope }}", "t.txt");
    FAIL() << "expected TemplateAssertionError";
  } catch (const TemplateAssertionError& e) {
    EXPECT_EQ(e.kind(), "TemplateAssertionError");
    EXPECT_STREQ(e.what(), "No filter named 'nope'.");
    EXPECT_EQ(e.lineno(), 2);
    EXPECT_EQ(e.template_name(), "t.txt");
  }
  // Inside an `if` the same filter parses, and it fails only when the branch runs, with a
  // different message.
  Template t = env.from_string("{% if on %}{{ x|nope }}{% endif %}ok");
  EXPECT_EQ(t.render(core::Dict{{"on", false}}), "ok");
  try {
    t.render(core::Dict{{"on", true}});
    FAIL() << "expected TemplateRuntimeError";
  } catch (const TemplateRuntimeError& e) {
    EXPECT_STREQ(e.what(), "No filter named 'nope' found.");
  }
}

TEST(CustomTests, TakeArguments) {
  Environment env;
  env.add_test("longer_than", [](CallContext&, const Val& v, const Args& args, const Kwargs&) {
    // Both the bare form `is longer_than 2` and the call form pass the argument in `args`. For
    // 'abc', 3 > 2 is True and 3 > 3 is False.
    return length(v) > static_cast<std::size_t>(args.at(0).data().as_int());
  });
  Template t = env.from_string("{{ 'abc' is longer_than 2 }} {{ 'abc' is longer_than(3) }}");
  EXPECT_EQ(t.render(core::Dict{}), "True False");
}

// A date-time facility as the renderer gives it to templates:
// datetime.fromtimestamp(x).strftime(fmt).
class FakeMoment : public HostObject {
 public:
  explicit FakeMoment(double t) : t_(t) {}
  std::string type_name() const override { return "datetime"; }
  // Any other name gives nullopt, which templates see as an undefined attribute.
  std::optional<Val> getattr(std::string_view name) const override {
    if (name != "strftime") return std::nullopt;
    // The timestamp is captured by value, not through `this`, in the function value that is
    // returned.
    double t = t_;
    return Val::function("strftime", [t](CallContext&, const Args& args, const Kwargs&) {
      // The format is echoed, followed by the truncated seconds, so 86400.5 appears as "@86400".
      return Val(to_str(args.at(0)) + "@" + std::to_string(static_cast<long>(t)));
    });
  }

 private:
  double t_;
};

class FakeDatetime : public HostObject {
 public:
  // This type name is what the UndefinedError below reports as "'type object'".
  std::string type_name() const override { return "type"; }
  std::optional<Val> getattr(std::string_view name) const override {
    if (name != "fromtimestamp") return std::nullopt;
    return Val::function("fromtimestamp", [](CallContext&, const Args& args, const Kwargs&) {
      // Each call makes a new FakeMoment owned by the returned value.
      return Val(std::shared_ptr<const HostObject>(
          std::make_shared<FakeMoment>(args.at(0).data().as_double())));
    });
  }
};

TEST(HostObjects, MethodsAreCalledThroughAttributes) {
  Environment env;
  Template t = env.from_string(
      "{{ datetime.fromtimestamp(data.t).strftime('%Y') }}|{{ datetime.nothing }}|"
      "{{ datetime.nothing is defined }}");
  core::Value data = Value::dict({{"t", 86400.5}});
  Vars vars = {
      {"datetime", Val(std::shared_ptr<const HostObject>(std::make_shared<FakeDatetime>()))},
      {"data", Val::borrow(data)}};
  // An attribute the host object lacks prints as empty and tests as not defined.
  EXPECT_EQ(t.render(vars), "%Y@86400||False");
  Template bad = env.from_string("{{ datetime.nothing.deeper }}");
  try {
    bad.render(vars);
    FAIL() << "expected UndefinedError";
  } catch (const UndefinedError& e) {
    // Only an attribute taken from that undefined value raises an error.
    EXPECT_STREQ(e.what(), "'type object' has no attribute 'nothing'");
  }
}

TEST(Globals, ValuesAndFunctions) {
  Environment env;
  env.add_global("version", Val("1.2"));
  // The Markup global prints unescaped even with escaping always on, while twice(21) gives 42.
  env.add_global("safe_html", Val(Markup{"<b>"}));
  env.add_global_function("twice", [](CallContext&, const Args& args, const Kwargs&) {
    return Val(args.at(0).data().as_int() * 2);
  });
  env.set_autoescape_always(true);
  Template t =
      env.from_string("{{ version }} {{ safe_html }} {{ twice(21) }} {{ version is defined }}");
  EXPECT_EQ(t.render(core::Dict{}), "1.2 <b> 42 True");
  // A context variable hides a global of the same name.
  EXPECT_EQ(t.render(core::Dict{{"version", "ctx"}}), "ctx <b> 42 True");
}

TEST(Rendering, ReadsTheLiveDocumentEachTime) {
  Environment env;
  Template t = env.from_string("{{ data.session.n }}");
  core::Dict vars{{"data", Value::dict({{"session", Value::dict({{"n", 1}})}})}};
  EXPECT_EQ(t.render(vars), "1");
  // The nested value is changed in the caller's dict between renders, and the second render prints
  // the new value.
  vars[core::Value("data")][core::Value("session")][core::Value("n")] = 2;
  EXPECT_EQ(t.render(vars), "2");
}

TEST(Rendering, MacrosAndNamespacesDoNotOutliveTheirRendering) {
  // A macro is stored in the scope it closes over, and a namespace can hold
  // itself: both are cycles that must be broken when the rendering ends.
  Environment env;
  env.set_loader(memory_loader(
      {{"lib.txt", "{% set held = probe %}{% macro m() %}{{ held }}{% endmacro %}"}}));
  Template t = env.from_string(
      "{% set keep = probe %}{% macro m() %}{{ keep }}{% endmacro %}{{ m() }}"
      "{% set ns = namespace(p=probe) %}{% set ns.self = ns %}"
      "{% from 'lib.txt' import m as lib_m with context %}{{ lib_m() }}"
      "{% macro w() %}{{ caller() }}{% endmacro %}{% call w() %}{{ probe }}{% endcall %}");
  // The weak pointer watches the probe without keeping it alive.
  std::weak_ptr<const HostObject> watch;
  {
    auto probe = std::make_shared<FakeMoment>(1.0);
    watch = probe;
    Vars vars = {{"probe", Val(std::shared_ptr<const HostObject>(probe))}};
    // Three outputs come from the local macro, the imported macro and the call block. The
    // namespace prints nothing, but it still holds the probe and itself.
    EXPECT_EQ(t.render(vars), "<datetime object><datetime object><datetime object>");
  }
  // Once `vars` is gone, the probe is freed only if the render released every reference, cycles
  // included.
  EXPECT_TRUE(watch.expired());
}

TEST(Errors, SyntaxErrorsCarryLineAndTemplateName) {
  Environment env;
  env.set_loader(memory_loader({{"broken.txt", "a\nb\n{% if x %}\n{% endfor %}\n"}}));
  try {
    env.get_template("broken.txt");
    FAIL() << "expected TemplateSyntaxError";
  } catch (const TemplateSyntaxError& e) {
    EXPECT_EQ(e.kind(), "TemplateSyntaxError");
    EXPECT_EQ(e.lineno(), 4);
    EXPECT_EQ(e.template_name(), "broken.txt");
  }
  try {
    env.from_string("ok\n{{ 'unterminated }}", "lex.txt");
    FAIL() << "expected TemplateSyntaxError";
  } catch (const TemplateSyntaxError& e) {
    EXPECT_EQ(e.lineno(), 2);
    EXPECT_EQ(e.template_name(), "lex.txt");
  }
}

TEST(Errors, DeeplyNestedSourceIsAnErrorNotACrash) {
  Environment env;
  // Each source nests 100000 parentheses, 100000 unary minuses or 20000 ifs. Each must raise
  // RecursionError from parsing instead of exhausting the stack.
  for (std::string source :
       {"{{ " + std::string(100000, '(') + "1" + std::string(100000, ')') + " }}",
        "{{ " + std::string(100000, '-') + "1 }}", [] {
          std::string s;
          for (int i = 0; i < 20000; ++i) s += "{% if x %}";
          return s;
        }()}) {
    try {
      env.from_string(source);
      FAIL() << "expected an error";
    } catch (const core::PyError& e) {
      EXPECT_EQ(e.kind(), "RecursionError");
    }
  }
  // Ordinary nesting is far below the bound.
  EXPECT_EQ(env.from_string("{{ ((((1)))) + -(-2) }}").render(core::Dict{}), "3");
}

TEST(Errors, RunawayRecursionIsAnErrorNotACrash) {
  Environment env;
  // The template includes itself with no end, so the include depth has to be bounded at render
  // time.
  env.set_loader(memory_loader({{"self.txt", "{% include 'self.txt' %}"}}));
  try {
    render(env, "self.txt");
    FAIL() << "expected RecursionError";
  } catch (const core::PyError& e) {
    EXPECT_EQ(e.kind(), "RecursionError");
  }
}

// Python's ints have no limit; where a result needs more than 64 bits the
// engine fails with OverflowError (Python would print the exact int), and
// never prints a wrapped number.
TEST(Errors, IntsBeyondSixtyFourBitsAreAnOverflowErrorNotAWrappedNumber) {
  Environment env;
  // Each value is given as text or as a float, so it only turns into an int inside the template.
  core::Dict vars{{"n", "12345678901234567890"},
                  {"e", "1e20"},
                  {"x", "ffffffffffffffffff"},
                  {"f", 1e300},
                  {"m", "-9223372036854775808"}};
  // Every source needs an int outside int64. Examples are 2 ** 64 and one below the minimum,
  // `(m|int) - 1`. None may print a result.
  for (const char* source : {"{{ n|int }}", "{{ e|int }}", "{{ f|string|int }}", "{{ f|int }}",
                             "{{ x|int(base=16) }}", "{{ 2 ** 64 }}", "{{ (m|int) - 1 }}"}) {
    try {
      std::string out = env.from_string(source).render(vars);
      ADD_FAILURE() << source << " printed " << out;
    } catch (const core::PyError& e) {
      EXPECT_EQ(e.kind(), "OverflowError") << source;
    }
  }
  // The int64 limits themselves and text that is no number at all still work.
  EXPECT_EQ(env.from_string("{{ m|int }} {{ 'x'|int(7) }} {{ '7fffffffffffffff'|int(base=16) }}")
                .render(vars),
            "-9223372036854775808 7 9223372036854775807");
}

}  // namespace
}  // namespace orvellan::jinja
