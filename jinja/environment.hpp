// The template environment: where templates come from (loaders), which of
// them escape their output, the filters, tests and global names they can
// use, and the cache of parsed templates. Defaults match the reference
// engine's default environment (no block trimming, one final newline of a
// file dropped, lenient undefined values).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "jinja/errors.hpp"
#include "jinja/value.hpp"

namespace orvellan::jinja {

struct TemplateImpl;

// A filter: the value left of the '|', then the arguments written after the
// filter's name.
using Filter =
    std::function<Val(CallContext& ctx, const Val& input, const Args& args, const Kwargs& kwargs)>;
// A filter that may take its input over (reuse its text in place) instead
// of copying it; the engine's own filters have one beside their Filter.
using OwnedFilter = Val (*)(CallContext& ctx, Val&& input, const Args& args, const Kwargs& kwargs);
// The engine's own filters that the parser may bind ahead of rendering.
enum class BuiltinFilter : std::uint8_t {
  None,
  Upper,
  Lower,
  Truncate,
  String,
  Length,
  Default,
  Round,
  Int,
  List,
  First,
  Join
};
// A registered filter. The engine calls `owned` when set, else `fn`.
// `builtin` names the engine's own filter the slot holds, so that calls with
// literal arguments can be bound once; replacing the filter resets it.
struct FilterSlot {
  Filter fn;
  OwnedFilter owned = nullptr;
  BuiltinFilter builtin = BuiltinFilter::None;
};
// A test: `value is name(args)`.
using Test =
    std::function<bool(CallContext& ctx, const Val& input, const Args& args, const Kwargs& kwargs)>;

// Gives the source text of a template by name, or nullopt when it has no
// such template. It may also throw TemplateNotFound with a message of its own.
using Loader = std::function<std::optional<std::string>(const std::string& name)>;

// Templates by path relative to `directory` ("a/b.txt"); names that climb
// out of the directory ("..") are not found.
Loader directory_loader(std::string directory);
// Templates from a fixed table (templates embedded at build time).
Loader memory_loader(std::map<std::string, std::string> templates);

// Variables given to a rendering, by name.
using Vars = std::vector<std::pair<std::string, Val>>;

class Environment;

// A parsed template bound to its environment; cheap to copy. The environment
// must outlive it. Rendering may run on several threads at once; changing the
// environment (filters, globals, loader) may not.
class Template {
 public:
  Template(const Environment* env, std::shared_ptr<const TemplateImpl> impl)
      : env_(env), impl_(std::move(impl)) {}
  const std::string& name() const;
  bool autoescape() const;
  // Renders with the keys of `vars` (str keys) as variables. The values are
  // read in place, not copied: they must stay alive while this runs.
  std::string render(const core::Dict& vars) const;
  std::string render(const Vars& vars) const;

 private:
  const Environment* env_;
  std::shared_ptr<const TemplateImpl> impl_;
};

class Environment {
 public:
  // Standard filters, tests and globals (range, dict, namespace), no loader,
  // no escaping.
  Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  void set_loader(Loader loader);
  // Decides escaping from the template name; templates made from strings
  // without a name are passed "".
  void set_autoescape(std::function<bool(const std::string& name)> rule);
  void set_autoescape_always(bool on);

  // Adds or replaces a filter/test. Templates parsed earlier see replaced
  // functions, not names that were missing when they were parsed.
  void add_filter(const std::string& name, Filter filter);
  // The same with a version that takes its input over; `owned` must give the
  // same results as `filter`.
  void add_filter(const std::string& name, Filter filter, OwnedFilter owned);
  // One of the engine's own filters (used by register_builtin_filters).
  void add_builtin_filter(const std::string& name, Filter filter, OwnedFilter owned,
                          BuiltinFilter which);
  void add_test(const std::string& name, Test test);
  void add_global(const std::string& name, Val value);
  void add_global_function(const std::string& name, HostFunction fn);

  const Filter* find_filter(const std::string& name) const;
  const FilterSlot* find_filter_slot(const std::string& name) const;
  const Test* find_test(const std::string& name) const;
  const Val* find_global(const std::string& name) const;
  bool autoescape_for(const std::string& name) const;

  // Loads, parses and caches the template; TemplateNotFound when the loader
  // has no such template, TemplateSyntaxError when it does not parse.
  Template get_template(const std::string& name) const;
  std::shared_ptr<const TemplateImpl> load(const std::string& name) const;
  // Parses source that comes from no loader (not cached).
  Template from_string(const std::string& source, const std::string& name = {}) const;
  // Drops every cached template.
  void clear_cache() const;

 private:
  Loader loader_;
  std::function<bool(const std::string&)> autoescape_;
  std::unordered_map<std::string, FilterSlot> filters_;
  std::unordered_map<std::string, Test> tests_;
  std::unordered_map<std::string, Val> globals_;
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const TemplateImpl>> cache_;
};

// The engine's standard filters and tests (used by Environment's constructor).
void register_builtin_filters(Environment& env);
void register_builtin_tests(Environment& env);
void register_builtin_globals(Environment& env);

}  // namespace orvellan::jinja
