/*
 * Supplies template source through loader closures, renders parsed templates against caller
 * variables, and keeps an environment's filters, tests, globals and a cache of parsed templates.
 * Environment::load checks the cache under a mutex, runs the loader and parser with the lock
 * released, then stores the result. Template::render puts the caller's variables in a scope,
 * places a second scope above it and hands both, with the environment, to render_template.
 * Changing the loader or the escaping rule empties the cache, so later loads parse again under the
 * new settings.
 */
#include "jinja/environment.hpp"

#include <fstream>
#include <sstream>

#include "jinja/nodes.hpp"
#include "jinja/runtime.hpp"

namespace orvellan::jinja {

Loader directory_loader(std::string directory) {
  // The closure owns its copy of the directory, so the returned loader does not depend on the
  // caller's string.
  return [directory = std::move(directory)](const std::string& name) -> std::optional<std::string> {
    // Reject paths that would leave the folder, as the reference loader does.
    std::string path = directory;
    std::size_t start = 0;
    // Splits on '/'; using <= also visits the last piece after a trailing slash. For directory
    // "t", "./a//b.txt" becomes "t/a/b.txt" because "." and empty pieces are skipped. A leading
    // '/' gives an empty piece, so "/x" still resolves under "t".
    while (start <= name.size()) {
      std::size_t end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      std::string piece = name.substr(start, end - start);
      if (piece == "..") return std::nullopt;
      if (!piece.empty() && piece != ".") path += "/" + piece;
      start = end + 1;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // A stream error while reading returns nullopt rather than partial text.
    if (in.bad()) return std::nullopt;
    return text.str();
  };
}

Loader memory_loader(std::map<std::string, std::string> templates) {
  return [templates = std::move(templates)](const std::string& name) -> std::optional<std::string> {
    auto it = templates.find(name);
    if (it == templates.end()) return std::nullopt;
    return it->second;
  };
}

const std::string& Template::name() const { return impl_->name; }
bool Template::autoescape() const { return impl_->autoescape; }

std::string Template::render(const core::Dict& vars) const {
  RenderSession session;
  auto context = std::make_shared<Scope>();
  context->reserve(vars.size());
  for (const auto& [k, v] : vars) {
    // Entries with non-string keys are skipped. The values are borrowed, so the dict must outlive
    // this call.
    if (k.is_str()) context->add(k.as_str(), Val::borrow(v));
  }
  auto top = std::make_shared<Scope>(context);
  std::string out;
  // The previous output size is only a capacity hint, so relaxed ordering is enough even when
  // renders run concurrently.
  out.reserve(impl_->last_size.load(std::memory_order_relaxed));
  render_template(*env_, impl_, top, 0, out);
  impl_->last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

std::string Template::render(const Vars& vars) const {
  RenderSession session;
  auto context = std::make_shared<Scope>();
  context->reserve(vars.size());
  for (const auto& [k, v] : vars) context->add(k, v);
  auto top = std::make_shared<Scope>(context);
  std::string out;
  out.reserve(impl_->last_size.load(std::memory_order_relaxed));
  render_template(*env_, impl_, top, 0, out);
  impl_->last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

// By default no template name is escaped.
Environment::Environment() : autoescape_([](const std::string&) { return false; }) {
  register_builtin_filters(*this);
  register_builtin_tests(*this);
  register_builtin_globals(*this);
}

void Environment::set_loader(Loader loader) {
  loader_ = std::move(loader);
  clear_cache();
}

void Environment::set_autoescape(std::function<bool(const std::string&)> rule) {
  autoescape_ = std::move(rule);
  clear_cache();
}

void Environment::set_autoescape_always(bool on) {
  // Goes through set_autoescape so the cache is emptied here as well.
  set_autoescape([on](const std::string&) { return on; });
}

void Environment::add_filter(const std::string& name, Filter filter) {
  // Leaves builtin as None, so the parser will not pre-bind a replaced builtin name.
  filters_[name] = FilterSlot{std::move(filter), nullptr};
}
void Environment::add_filter(const std::string& name, Filter filter, OwnedFilter owned) {
  filters_[name] = FilterSlot{std::move(filter), owned};
}
void Environment::add_builtin_filter(const std::string& name, Filter filter, OwnedFilter owned,
                                     BuiltinFilter which) {
  filters_[name] = FilterSlot{std::move(filter), owned, which};
}
void Environment::add_test(const std::string& name, Test test) { tests_[name] = std::move(test); }
void Environment::add_global(const std::string& name, Val value) {
  globals_[name] = std::move(value);
}
void Environment::add_global_function(const std::string& name, HostFunction fn) {
  globals_[name] = Val::function(name, std::move(fn));
}

const Filter* Environment::find_filter(const std::string& name) const {
  const FilterSlot* slot = find_filter_slot(name);
  return slot == nullptr ? nullptr : &slot->fn;
}
const FilterSlot* Environment::find_filter_slot(const std::string& name) const {
  auto it = filters_.find(name);
  return it == filters_.end() ? nullptr : &it->second;
}
const Test* Environment::find_test(const std::string& name) const {
  auto it = tests_.find(name);
  return it == tests_.end() ? nullptr : &it->second;
}
const Val* Environment::find_global(const std::string& name) const {
  auto it = globals_.find(name);
  return it == globals_.end() ? nullptr : &it->second;
}
bool Environment::autoescape_for(const std::string& name) const { return autoescape_(name); }

std::shared_ptr<const TemplateImpl> Environment::load(const std::string& name) const {
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
  }
  std::optional<std::string> source;
  // With no loader set, every name not already cached ends in TemplateNotFound.
  if (loader_) source = loader_(name);
  if (!source) throw TemplateNotFound(name);
  // Runs without the lock, so two threads can both parse the same name. emplace keeps whichever
  // entry was stored first, and each thread returns its own parse.
  std::shared_ptr<const TemplateImpl> impl = parse_template(*this, *source, name);
  std::lock_guard<std::mutex> lock(cache_mutex_);
  cache_.emplace(name, impl);
  return impl;
}

Template Environment::get_template(const std::string& name) const {
  return Template(this, load(name));
}

Template Environment::from_string(const std::string& source, const std::string& name) const {
  // Parses directly and never touches the cache.
  return Template(this, parse_template(*this, source, name));
}

void Environment::clear_cache() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  cache_.clear();
}

}  // namespace orvellan::jinja
