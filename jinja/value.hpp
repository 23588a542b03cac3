// Runtime values of the template engine. Template data is core::Value; what
// only exists while a template runs (undefined values, safe markup strings,
// macros, loop records, namespaces, imported modules and host objects with
// methods) lives beside it in Val, so the data type stays plain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/value.hpp"

namespace orvellan::jinja {

class Environment;
class Val;

using Args = std::vector<Val>;
// Keyword arguments in the order written.
using Kwargs = std::vector<std::pair<std::string, Val>>;

// What a filter, a test or a host function sees of the running template:
// the environment and whether output is escaped at this point.
struct CallContext {
  const Environment& env;
  bool autoescape = false;
};

// Why a value is undefined; gives the message of the error raised when the
// value is used for more than printing, testing or iterating.
struct UndefinedInfo {
  std::string name;                // the missing name or attribute
  std::optional<core::Value> key;  // item key when it was not a str
  std::string object_type;         // "dict object", empty for a bare name
  std::string hint;                // replaces the message when set
  bool unassigned = false;         // a top-level variable before its assignment
  std::string message() const;
};

// A host value with attributes and/or a call operator: the hook through which
// the host gives templates objects such as a date-time facility. The engine's
// own runtime objects (macros, loops, namespaces, modules) are built on it.
class HostObject {
 public:
  virtual ~HostObject() = default;
  // Type name used in error messages and in the default str().
  virtual std::string type_name() const { return "object"; }
  // Attribute lookup; nullopt when there is no such attribute.
  virtual std::optional<Val> getattr(std::string_view name) const;
  // Called as name(...); the default raises TypeError "'X' object is not callable".
  virtual Val call(CallContext& ctx, const Args& args, const Kwargs& kwargs) const;
  virtual bool callable() const { return false; }
  // str(obj).
  virtual std::string str() const;
  // True when str() is markup that escaping must leave alone.
  virtual bool safe_str() const { return false; }
  // Drops references to other values; called when the rendering that made
  // the object ends, so reference cycles (a macro stored in the scope it
  // closes over) do not outlive it.
  virtual void release() const {}
  // Items when the object can be iterated; nullopt otherwise.
  virtual std::optional<std::vector<Val>> iterate() const;
};

using HostFunction = std::function<Val(CallContext&, const Args&, const Kwargs&)>;

// A safe string: printed as it is, never escaped again.
struct Markup {
  std::string text;
};

// A runtime value: plain data (held inline or shared by reference into a
// larger document without copying), an undefined value, safe markup or a
// host object.
class Val {
 public:
  enum class Kind { Data, Undefined, Markup, Object };

  // Data is built in place in the variant, without a core::Value temporary.
  Val() : v_(std::in_place_index<0>) {}
  Val(core::Value v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT: data converts freely
  Val(bool b) : v_(std::in_place_index<0>, b) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Val(T i)
      : v_(std::in_place_index<0>, static_cast<std::int64_t>(i)) {}
  Val(double d) : v_(std::in_place_index<0>, d) {}
  Val(const char* s) : v_(std::in_place_index<0>, s) {}
  Val(std::string s) : v_(std::in_place_index<0>, std::move(s)) {}
  Val(Markup m) : v_(Safe{core::Value(std::move(m.text))}) {}
  Val(std::shared_ptr<const HostObject> o) : v_(std::move(o)) {}

  // Shares `v` (part of a document owned by `owner`) without copying it.
  static Val ref(std::shared_ptr<const void> owner, const core::Value* v);
  // Refers to `v` without owning it; the caller keeps it alive.
  static Val borrow(const core::Value& v);
  static Val undefined(UndefinedInfo info);
  static Val undefined_name(std::string name);
  static Val function(std::string name, HostFunction fn);

  Kind kind() const {
    static constexpr Kind kKinds[] = {Kind::Data, Kind::Data, Kind::Undefined, Kind::Markup,
                                      Kind::Object};
    return kKinds[v_.index()];
  }
  bool is_data() const { return kind() == Kind::Data; }
  bool is_undefined() const { return v_.index() == 2; }
  bool is_markup() const { return v_.index() == 3; }
  bool is_object() const { return v_.index() == 4; }
  // A str or a safe string.
  bool is_text() const {
    if (const core::Value* v = std::get_if<0>(&v_)) return v->is_str();
    if (const Ref* r = std::get_if<1>(&v_)) return r->ptr->is_str();
    return is_markup();
  }

  // The data; raises UndefinedError for undefined values and TypeError for
  // objects. Markup reads as its str.
  const core::Value& data() const {
    if (const Ref* r = std::get_if<1>(&v_)) return *r->ptr;
    if (const core::Value* v = std::get_if<0>(&v_)) return *v;
    return data_slow();
  }
  const UndefinedInfo& undefined_info() const { return *std::get<2>(v_); }
  const std::string& markup_text() const { return std::get<3>(v_).value.as_str(); }
  const HostObject& object() const { return *std::get<4>(v_); }
  const std::shared_ptr<const HostObject>& object_ptr() const { return std::get<4>(v_); }
  template <typename T>
  const T* object_as() const {
    return is_object() ? dynamic_cast<const T*>(std::get<4>(v_).get()) : nullptr;
  }
  // The text of a str or of markup.
  const std::string& text() const {
    if (is_markup()) return markup_text();
    return data().as_str();
  }

  // The data when this value holds it itself rather than sharing it, so a
  // filter that consumes the value may take it apart; null otherwise.
  core::Value* owned_data() { return std::get_if<0>(&v_); }
  // The text of a str or of markup held by this value itself, for filters
  // that rewrite their consumed input in place; null otherwise.
  std::string* owned_text();

  // Converts to plain data for storing in containers (markup becomes str,
  // undefined None); objects raise TypeError.
  core::Value to_data() const;

  // Shares a child of this value's data without copying when possible.
  Val child(const core::Value* c) const {
    if (const Ref* r = std::get_if<1>(&v_))
      return Val(Ref{std::shared_ptr<const core::Value>(r->ptr, c)});
    return Val(*c);
  }

  // Python type name of the value ("int", "Undefined", "Markup", ...).
  std::string type_name() const;
  // Throws the UndefinedError of an undefined value.
  [[noreturn]] void fail_undefined() const;

 private:
  struct Ref {
    std::shared_ptr<const core::Value> ptr;
  };
  explicit Val(Ref r) : v_(std::move(r)) {}
  const core::Value& data_slow() const;
  struct Safe {
    core::Value value;  // always a str
  };
  std::variant<core::Value, Ref, std::shared_ptr<const UndefinedInfo>, Safe,
               std::shared_ptr<const HostObject>>
      v_;
};

// str(v) as Python prints it; undefined prints as "".
std::string to_str(const Val& v);
void append_str(std::string& out, const Val& v);
void append_str(std::string& out, const core::Value& v);
// markupsafe's escape of text: & < > " ' become entities.
void append_escaped(std::string& out, std::string_view text);
std::string escape_text(std::string_view text);
// escape(v): markup unchanged, anything else escaped str().
Markup escape(const Val& v);
// Python truthiness; undefined is false.
bool truthy(const Val& v);
// Python ==.
bool equals(const Val& a, const Val& b);
// len(v); undefined has length 0.
std::size_t length(const Val& v);
// Items of iter(v): characters of a str, items of a list/tuple, keys of a
// dict, nothing for undefined; TypeError "'int' object is not iterable".
std::vector<Val> iterate(const Val& v);

// Looks up a keyword argument.
const Val* find_kwarg(const Kwargs& kwargs, std::string_view name);

}  // namespace orvellan::jinja
