/*
 * Converts back-end version numbers between dotted text, floats and integer triples, and runs as a
 * tool that prints VERSION. totriple splits the text at its first dot and drops anything after a
 * second dot; the minor part's first digit becomes the second number and its remaining digits the
 * third. tofloat reverses this as major + second/10 + third/100. Malformed input raises
 * Python-style errors.
 */
#include "quandrivel/backendversion.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"

namespace orvellan::quandrivel::backendversion {
namespace {

std::int64_t read_int(std::string_view text) {
  auto v = core::parse_py_int(text);
  if (!v) {
    throw core::ValueError("invalid literal for int() with base 10: " + core::py_repr_str(text));
  }
  return *v;
}

}  // namespace

const std::string& ABOUT() {
  static const std::string about =
      "Quandrivel back end " + core::py_repr(VERSION) + " (c) the orvellan developers";
  return about;
}

// Goes through the float's repr text, so 1.25 gives {1, 2, 5}.
Triple totriple(double versionasfloat) { return totriple(core::py_repr(versionasfloat)); }

// For example, "1.23" gives {1, 2, 3}, and "2.0.5" gives {2, 0, 0} because the part after the
// second dot is dropped.
Triple totriple(std::string_view vstr) {
  auto dot = vstr.find('.');
  if (dot == std::string_view::npos) throw core::IndexError("list index out of range");
  std::string_view major = vstr.substr(0, dot);
  std::string_view minor = vstr.substr(dot + 1);
  auto next = minor.find('.');
  if (next != std::string_view::npos) minor = minor.substr(0, next);
  std::int64_t first = read_int(major);
  if (minor.empty()) throw core::IndexError("string index out of range");
  std::int64_t second = read_int(minor.substr(0, 1));
  // A one-digit minor part leaves the third number at 0.
  std::int64_t third = minor.size() < 2 ? 0 : read_int(minor.substr(1));
  return {first, second, third};
}

double tofloat(const core::Value& t) {
  const auto& items = t.items();  // TypeError for anything but a list or tuple
  if (items.size() < 3) throw core::IndexError("tuple index out of range");
  for (int i = 0; i < 3; ++i) {
    if (!items[i].is_number()) {
      throw core::TypeError("unsupported operand type(s) for /: '" +
                            std::string(items[i].type_name()) + "' and 'float'");
    }
  }
  // For example, [1, 2, 5] gives 1 + 0.2 + 0.05 = 1.25.
  return (items[0].as_double() + items[1].as_double() / 10.0) + items[2].as_double() / 100.0;
}

double tofloat(const Triple& t) {
  return (static_cast<double>(t[0]) + static_cast<double>(t[1]) / 10.0) +
         static_cast<double>(t[2]) / 100.0;
}

int run(const std::vector<std::string>& /*args*/, ToolIO& io) {
  io.out << core::py_repr(VERSION) << '\n';
  io.out.flush();
  return 0;
}

}  // namespace orvellan::quandrivel::backendversion
