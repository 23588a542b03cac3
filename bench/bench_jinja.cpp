// Template rendering speed: a 2,000-line report template (one for loop of
// 1,000 iterations among 1,992 plain report lines, several filters on every
// line, one of them a host filter) parsed once and rendered many times.
//
// Set BENCH_JINJA_DUMP=DIR to write the templates (report.txt.jinja and
// report_builtin.txt.jinja), the context (context.json) and this engine's
// renderings (*.rendered.txt) there;
// tests/jinja/bench_jinja_reference.py times the reference engine on the
// same files and checks it renders the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/json.hpp"
#include "core/pytext.hpp"
#include "core/value.hpp"
#include "jinja/environment.hpp"

namespace {

using orvellan::core::Dict;
using orvellan::core::List;
using orvellan::core::Value;
namespace jinja = orvellan::jinja;

constexpr int kRows = 1000;
constexpr int kTemplateLines = 2000;

// With `host_format` false the formatting calls become built-in filters
// (round, string, center), so the figure measures the engine alone.
std::string make_template(bool host_format = true) {
  std::string t;
  // 8 lines: the loop and its body.
  const char* loop =
      "{% for row in data.rows %}\n"
      "{{ loop.index|string|length }} {{ row.name|truncate(14)|upper }} {{ row.value|fmt('>10.3f') "
      "}}\n"
      "  {{ row.rate|fmt('>8.2%') }} {{ row.count|int|fmt('>6d') }} {{ "
      "row.label|default('-')|lower }}\n"
      "{% if row.flag %}  flagged: {{ row.tags|join(', ')|truncate(30, true) }}\n"
      "{% else %}  plain: {{ row.tags|length }} {{ row.tags|list|first|default('none') }}\n"
      "{% endif %}  {{ '{:>12}'.format(row.name|truncate(10, true, '')) }} {{ (row.value * "
      "100)|round(1) }}\n"
      "  {{ row.count|string|length }} {{ row.note|default('')|truncate(20) }} {{ loop.last }}\n"
      "{% endfor %}\n";
  int loop_lines = 8;
  int plain = kTemplateLines - loop_lines;
  for (int n = 0; n < plain; ++n) {
    std::string i = std::to_string(n % 50);
    t += "Line " + std::to_string(n) + ": {{ data.title|upper|truncate(20) }} {{ data.figures[" +
         i + "]|fmt('>10.3f') }} {{ data.names[" + i + "]|truncate(12)|lower }} {{ data.counts[" +
         i + "]|int|string|length }}\n";
    if (n == plain / 2) t += loop;
  }
  if (!host_format) {
    auto replace_all = [&t](const std::string& from, const std::string& to) {
      for (std::size_t at = t.find(from); at != std::string::npos;
           at = t.find(from, at + to.size()))
        t.replace(at, from.size(), to);
    };
    replace_all("|fmt('>10.3f')", "|round(3)");
    replace_all("|fmt('>8.2%')", "|round(2)");
    replace_all("|fmt('>6d')", "|string");
    replace_all("'{:>12}'.format(row.name|truncate(10, true, ''))",
                "row.name|truncate(10, true, '')|center(12)");
  }
  return t;
}

Value make_context() {
  Dict data;
  data.set("title", "Pre-training measurements of the table");
  List values, names, counts, rows;
  for (int i = 0; i < 50; ++i) {
    values.emplace_back(i * 1.37 - 20.5);
    names.emplace_back("Attribute_" + std::to_string(i) + "_with_a_long_name");
    counts.emplace_back(std::to_string(i * 997));
  }
  for (int i = 0; i < kRows; ++i) {
    Dict row;
    row.set("name", "row name number " + std::to_string(i));
    row.set("value", i * 0.731 - 100.0);
    row.set("rate", (i % 97) / 97.0);
    row.set("count", i * 13);
    if (i % 3) row.set("label", "Label " + std::to_string(i % 7));
    row.set("flag", i % 2 == 0);
    row.set("tags", Value::list({"alpha", "beta", Value("gamma " + std::to_string(i))}));
    if (i % 5 == 0) row.set("note", "a note that is fairly long for row " + std::to_string(i));
    rows.emplace_back(std::move(row));
  }
  data.set("figures", std::move(values));
  data.set("names", std::move(names));
  data.set("counts", std::move(counts));
  data.set("rows", std::move(rows));
  return Value::dict({{"data", Value(std::move(data))}});
}

void setup(jinja::Environment& env, const std::string& source) {
  env.set_loader(jinja::memory_loader({{"report.txt.jinja", source}}));
  // A host filter like the report filters: format(value, spec).
  env.add_filter("fmt", [](jinja::CallContext&, const jinja::Val& v, const jinja::Args& args,
                           const jinja::Kwargs&) {
    return jinja::Val(orvellan::core::py_format(v.data(), args.at(0).text()));
  });
}

void dump_if_asked(const std::string& stem, const std::string& source, const Value& context,
                   const std::string& out) {
  const char* dir = std::getenv("BENCH_JINJA_DUMP");
  if (dir == nullptr) return;
  std::ofstream(std::string(dir) + "/" + stem + ".txt.jinja", std::ios::binary) << source;
  std::ofstream(std::string(dir) + "/context.json", std::ios::binary)
      << orvellan::core::json_dumps(context);
  std::ofstream(std::string(dir) + "/" + stem + ".rendered.txt", std::ios::binary) << out;
}

void BM_RenderReport(benchmark::State& state) {
  bool host_format = state.range(0) != 0;
  std::string source = make_template(host_format);
  Value context = make_context();
  jinja::Environment env;
  setup(env, source);
  jinja::Template tmpl = env.get_template("report.txt.jinja");
  std::string out = tmpl.render(context.as_dict());
  dump_if_asked(host_format ? "report" : "report_builtin", source, context, out);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string r = tmpl.render(context.as_dict());
    bytes += r.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["output_lines"] = static_cast<double>(std::count(out.begin(), out.end(), '\n'));
}
// Arg 1: formatting through the host filter and str.format; arg 0: built-in filters only.
BENCHMARK(BM_RenderReport)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ParseReport(benchmark::State& state) {
  std::string source = make_template();
  jinja::Environment env;
  setup(env, source);
  for (auto _ : state) {
    env.clear_cache();
    benchmark::DoNotOptimize(env.get_template("report.txt.jinja"));
  }
}
BENCHMARK(BM_ParseReport)->Unit(benchmark::kMillisecond);

}  // namespace
