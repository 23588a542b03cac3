/*
 * Looks up a template's text by turning its name into a key and scanning a table of pre-built
 * templates for it. A miss is logged at error level and raised as TemplateNotFound. as_loader
 * wraps that lookup so the template environment can call it by name.
 */
#include "reporting/compiled_templates.hpp"

#include <cstring>
#include <exception>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "jinja/errors.hpp"
#include "log/logging.hpp"
#include "reporting/filters.hpp"

namespace orvellan::reporting {

std::string CompiledTemplateLoader::get_template_key(const std::string& name) {
  return "tmpl_" + core::digest_hex(core::DigestKind::SHA1, name);
}

#ifdef ORV_EMBEDDED_TEMPLATES
CompiledTemplateLoader::CompiledTemplateLoader() : table_(embedded_templates()) {}
#else
CompiledTemplateLoader::CompiledTemplateLoader() : table_(nullptr) {}
#endif

std::string CompiledTemplateLoader::load(const std::string& name) const {
  const log::Logger& logger = log::get_logger(kLoggerName);
  std::string key = get_template_key(name);
  logger.debug("loading template " + name + " as " + key);
  // Linear scan that stops at the entry whose key is null. A null table, which is what builds
  // without ORV_EMBEDDED_TEMPLATES get, holds no templates, so every load ends in
  // TemplateNotFound.
  for (const EmbeddedTemplate* t = table_; t && t->key; ++t) {
    if (key == t->key) return std::string(t->text, t->size);
  }
  std::string message = name + " as " + key + " not found.";
  logger.log(log::Level::ERROR, message,
             std::make_exception_ptr(core::KeyError(core::py_repr_str(key))));
  throw jinja::TemplateNotFound(message, message);
}

jinja::Loader CompiledTemplateLoader::as_loader() const {
  // The lambda captures its own copy, which holds only the table pointer, so the loader does not
  // depend on this object staying alive.
  CompiledTemplateLoader self = *this;
  return [self](const std::string& name) -> std::optional<std::string> { return self.load(name); };
}

}  // namespace orvellan::reporting
