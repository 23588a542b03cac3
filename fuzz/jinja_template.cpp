// The template lexer and parser, and rendering what they accept: any text
// either parses or raises TemplateSyntaxError, and a template that parses
// renders or raises one of the engine's error kinds, never anything else
// (an escaping exception or a crash fails the run).
#include <map>
#include <memory>
#include <optional>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8 * 1024) return 0;
  const std::string source(fuzz::as_text(data, size));
  std::optional<jinja::Template> parsed;
  try {
    parsed = environment().from_string(source);
  } catch (const jinja::TemplateSyntaxError&) {
    return 0;
  }
  static const core::Dict vars = variables();
  try {
    parsed->render(vars);
  } catch (const core::PyError&) {
    // Every engine error kind, and Python's own kinds raised by filters.
  }
  return 0;
}
