// Templates carried inside the program: each template file is taken in at
// build time under its key, "tmpl_" + the SHA-1 of its name, and found again
// by that key when the environment asks for it by name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "jinja/environment.hpp"

namespace orvellan::reporting {

// One pre-built template: the file's text under its key.
struct EmbeddedTemplate {
  const char* key;
  const char* text;
  std::size_t size;
};

// The build's table of pre-built templates, ended by an entry whose key is
// null. Defined by the generated source of the build.
const EmbeddedTemplate* embedded_templates();

class CompiledTemplateLoader {
 public:
  // "tmpl_" + lower-case hex SHA-1 of the name's UTF-8 bytes.
  static std::string get_template_key(const std::string& name);

  // Over the build's own table.
  CompiledTemplateLoader();
  // Over another table (tests).
  explicit CompiledTemplateLoader(const EmbeddedTemplate* table) : table_(table) {}

  // The pre-built text of `name`; TemplateNotFound "<name> as <key> not
  // found." (logged at error level) when the program carries none.
  std::string load(const std::string& name) const;
  // As a loader of the template environment.
  jinja::Loader as_loader() const;

 private:
  const EmbeddedTemplate* table_;
};

}  // namespace orvellan::reporting
