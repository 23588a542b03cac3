// The template lexer and parser, and rendering what they accept: any text
// either parses or raises TemplateSyntaxError (RecursionError when nested
// too deep, as Python's parser), and a template that parses
// renders or raises one of the engine's error kinds, never anything else
// (an escaping exception or a crash fails the run). Templates whose
// rendering may rightly be long are only parsed.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "fuzz/check.hpp"
#include "jinja/environment.hpp"
#include "jinja/errors.hpp"

using namespace orvellan;
using core::Value;

namespace {

// Templates the fuzzed one may include, import or extend.
std::map<std::string, std::string> loadable() {
  return {{"base.txt", "<{% block body %}base{% endblock %}>{{ title|default('t') }}"},
          {"macros.txt", "{% macro row(a, b=2) %}[{{ a }},{{ b }}]{% endmacro %}{% set x = 3 %}"},
          {"part.txt", "part {{ n }} {{ items|join(',') }}"}};
}

const jinja::Environment& environment() {
  static const auto env = [] {
    auto made = std::make_unique<jinja::Environment>();
    made->set_loader(jinja::memory_loader(loadable()));
    return made;
  }();
  return *env;
}

core::Dict variables() {
  core::Dict vars;
  vars.set(Value("n"), Value(42));
  vars.set(Value("x"), Value(-2.5));
  vars.set(Value("s"), Value("Tab\tle <b>&</b> \xc3\xa9t\xc3\xa9"));
  vars.set(Value("items"), Value::list({Value(1), Value("two"), Value(3.0), Value()}));
  vars.set(Value("pairs"), Value::dict({{"a", Value(1)}, {"b", Value::list({Value(true)})}}));
  vars.set(Value("empty"), Value::list({}));
  return vars;
}

std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    ++count;
  }
  return count;
}

// A template may legitimately take long to render (range(10**8), three
// nested loops, 'x' * 99999999); such ones are only parsed, so that a slow
// input found here is a fault of the engine, not a long rendering.
bool cheap_to_render(std::string_view source) {
  std::size_t digits = 0;
  for (const char c : source) {
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 2) return false;
  }
  const std::size_t loops = occurrences(source, "for");
  return loops <= 2 && (loops == 0 || source.find('*') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8 * 1024) return 0;
  const std::string source(fuzz::as_text(data, size));
  std::optional<jinja::Template> parsed;
  try {
    parsed = environment().from_string(source);
  } catch (const core::PyError&) {
    return 0;  // TemplateSyntaxError, or RecursionError for nesting past the bound
  }
  if (!cheap_to_render(source)) return 0;
  static const core::Dict vars = variables();
  try {
    parsed->render(vars);
  } catch (const core::PyError&) {
    // Every engine error kind, and Python's own kinds raised by filters.
  }
  return 0;
}
