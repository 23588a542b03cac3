// Developer tool: renders one template with a JSON context read from stdin.
//
//   jinja_render TEMPLATE_DIR NAME < context.json
//
// The context's top-level keys become the template's variables. Templates
// whose names end in ".html" or ".xml" (any letter case) are escaped. On
// failure the error kind and message go to stderr ("Kind: message", and for
// syntax errors a second line "line N") and the status is 1.
#include <iostream>
#include <iterator>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "jinja/environment.hpp"
#include "jinja/errors.hpp"

namespace {

bool ends_with_ci(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvellan;
  if (argc != 3) {
    std::cerr << "usage: jinja_render TEMPLATE_DIR NAME < context.json\n";
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  try {
    core::Value context = input.empty() ? core::Value(core::Dict{}) : core::json_loads(input);
    if (!context.is_dict()) {
      std::cerr << "TypeError: the context must be a JSON object\n";
      return 1;
    }
    jinja::Environment env;
    env.set_loader(jinja::directory_loader(argv[1]));
    env.set_autoescape([](const std::string& name) {
      return ends_with_ci(name, ".html") || ends_with_ci(name, ".xml");
    });
    std::string out = env.get_template(argv[2]).render(context.as_dict());
    std::cout << out;
    std::cout.flush();
    return 0;
  } catch (const jinja::TemplateSyntaxError& e) {
    std::cerr << e.kind() << ": " << e.what() << "\nline " << e.lineno() << "\n";
  } catch (const core::PyError& e) {
    std::cerr << e.kind() << ": " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
  }
  return 1;
}
