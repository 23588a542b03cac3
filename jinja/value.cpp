/*
 * Implements Val, whose variant holds inline data (slot 0), a Ref sharing part of a larger
 * document (1), undefined info (2), Safe markup (3) or a host object (4), plus the Python-like
 * operations on it. kind() folds slots 0 and 1 into Data, and data() and data_slow() read markup
 * as its str, so most helpers treat markup like str data.
 */
#include "jinja/value.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "jinja/errors.hpp"
#include "jinja/text.hpp"

namespace orvellan::jinja {

// Picks the first case that applies: a set hint, then a bare name when no object type is recorded,
// then a non-str key, else a missing attribute.
std::string UndefinedInfo::message() const {
  if (!hint.empty()) return hint;
  if (object_type.empty()) return core::py_repr_str(name) + " is undefined";
  if (key) return object_type + " has no element " + core::py_repr(*key);
  return core::py_repr_str(object_type) + " has no attribute " + core::py_repr_str(name);
}

std::optional<Val> HostObject::getattr(std::string_view) const { return std::nullopt; }

Val HostObject::call(CallContext&, const Args&, const Kwargs&) const {
  throw core::TypeError("'" + type_name() + "' object is not callable");
}

std::string HostObject::str() const { return "<" + type_name() + " object>"; }

std::optional<std::vector<Val>> HostObject::iterate() const { return std::nullopt; }

// The aliasing shared_ptr constructor keeps `owner` alive as long as any copy of this Val, while
// pointing at `v` inside it.
Val Val::ref(std::shared_ptr<const void> owner, const core::Value* v) {
  return Val(Ref{std::shared_ptr<const core::Value>(std::move(owner), v)});
}

Val Val::borrow(const core::Value& v) {
  // An aliasing pointer with an empty owner holds no reference count, so nothing keeps `v` alive.
  return Val(Ref{std::shared_ptr<const core::Value>(std::shared_ptr<const void>(), &v)});
}

Val Val::undefined(UndefinedInfo info) {
  Val out;
  out.v_ = std::make_shared<const UndefinedInfo>(std::move(info));
  return out;
}

Val Val::undefined_name(std::string name) {
  UndefinedInfo info;
  info.name = std::move(name);
  return undefined(std::move(info));
}

namespace {

// Adapts a HostFunction to HostObject so a plain function can be stored and called as a template
// value.
class FunctionObject : public HostObject {
 public:
  FunctionObject(std::string name, HostFunction fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string type_name() const override { return "function"; }
  bool callable() const override { return true; }
  Val call(CallContext& ctx, const Args& args, const Kwargs& kwargs) const override {
    return fn_(ctx, args, kwargs);
  }
  std::string str() const override { return "<function " + name_ + ">"; }

 private:
  std::string name_;
  HostFunction fn_;
};

}  // namespace

Val Val::function(std::string name, HostFunction fn) {
  return Val(std::shared_ptr<const HostObject>(
      std::make_shared<FunctionObject>(std::move(name), std::move(fn))));
}

// Reached from data() for the slots it does not resolve inline; slot 2 needs no return because
// fail_undefined always throws.
const core::Value& Val::data_slow() const {
  switch (v_.index()) {
    case 0:
      return std::get<0>(v_);
    case 1:
      return *std::get<1>(v_).ptr;
    case 2:
      fail_undefined();
    case 3:
      return std::get<3>(v_).value;
    default:
      throw core::TypeError("'" + object().type_name() + "' object is not plain data");
  }
}

// Only slot 0 and Safe markup qualify; a Ref is shared with the document it points into, so it
// yields null.
std::string* Val::owned_text() {
  core::Value* v = std::get_if<0>(&v_);
  if (v == nullptr) {
    if (Safe* m = std::get_if<3>(&v_)) v = &m->value;
  }
  if (v == nullptr || !v->is_str()) return nullptr;
  // The str belongs to this value alone and is not const; core::Value only
  // lacks a mutable accessor for it.
  return &const_cast<std::string&>(v->as_str());
}

// Copies instead of referring, so the result outlives this Val; undefined becomes a default
// core::Value.
core::Value Val::to_data() const {
  switch (v_.index()) {
    case 0:
      return std::get<0>(v_);
    case 1:
      return *std::get<1>(v_).ptr;
    case 2:
      return core::Value();
    case 3:
      return std::get<3>(v_).value;
    default:
      throw core::TypeError("'" + object().type_name() + "' object is not plain data");
  }
}

std::string Val::type_name() const {
  switch (kind()) {
    case Kind::Data:
      return std::string(data().type_name());
    case Kind::Undefined:
      return "Undefined";
    case Kind::Markup:
      return "Markup";
    case Kind::Object:
      return object().type_name();
  }
  return "object";
}

void Val::fail_undefined() const { throw UndefinedError(undefined_info().message()); }

// Str is appended raw, without quotes; ints, floats and bools take their Python spellings.
void append_str(std::string& out, const core::Value& d) {
  if (d.is_str()) {
    out += d.as_str();
  } else if (d.is_int()) {
    core::append_py_int(out, d.as_int());
  } else if (d.is_float()) {
    core::append_py_repr(out, d.as_double());
  } else if (d.is_bool()) {
    out += d.as_bool() ? "True" : "False";
  } else {
    out += core::py_str(d);
  }
}

// Undefined adds nothing, and markup adds its text unescaped.
void append_str(std::string& out, const Val& v) {
  switch (v.kind()) {
    case Val::Kind::Data:
      append_str(out, v.data());
      return;
    case Val::Kind::Undefined:
      return;
    case Val::Kind::Markup:
      out += v.markup_text();
      return;
    case Val::Kind::Object:
      out += v.object().str();
      return;
  }
}

std::string to_str(const Val& v) {
  std::string out;
  append_str(out, v);
  return out;
}

// `start` marks the first character not yet copied, so plain runs go out in one append; "a<b"
// appends "a", then "&lt;", then "b".
void append_escaped(std::string& out, std::string_view s) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&#34;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      default:
        continue;
    }
    out.append(s.data() + start, i - start);
    out += rep;
    start = i + 1;
  }
  // Flushes the run after the last replaced character, or the whole text when none was replaced.
  out.append(s.data() + start, s.size() - start);
}

std::string escape_text(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

// Markup and safe_str() objects pass unescaped; str data skips the copy through to_str.
Markup escape(const Val& v) {
  if (v.is_markup()) return Markup{v.markup_text()};
  if (v.is_object() && v.object().safe_str()) return Markup{v.object().str()};
  if (v.is_data() && v.data().is_str()) return Markup{escape_text(v.data().as_str())};
  return Markup{escape_text(to_str(v))};
}

// Host objects are always true, even when empty; markup is true when its text is non-empty.
bool truthy(const Val& v) {
  switch (v.kind()) {
    case Val::Kind::Data:
      return v.data().truthy();
    case Val::Kind::Undefined:
      return false;
    case Val::Kind::Markup:
      return !v.markup_text().empty();
    case Val::Kind::Object:
      return true;
  }
  return true;
}

// Markup counts as data because data() reads it as its str, so Markup "a" equals str "a"; objects
// are equal only when they are the same instance.
bool equals(const Val& a, const Val& b) {
  bool ad = a.is_data() || a.is_markup();
  bool bd = b.is_data() || b.is_markup();
  if (ad && bd) return a.data() == b.data();
  if (a.is_undefined() || b.is_undefined()) return a.is_undefined() && b.is_undefined();
  if (a.is_object() && b.is_object()) return a.object_ptr() == b.object_ptr();
  return false;
}

// Str and markup are counted with text::cp_count rather than by bytes; an object's length is the
// size of the list its iterate() builds.
std::size_t length(const Val& v) {
  switch (v.kind()) {
    case Val::Kind::Data: {
      const core::Value& d = v.data();
      return d.is_str() ? text::cp_count(d.as_str()) : d.length();
    }
    case Val::Kind::Undefined:
      return 0;
    case Val::Kind::Markup:
      return text::cp_count(v.markup_text());
    case Val::Kind::Object: {
      if (auto items = v.object().iterate()) return items->size();
      throw core::TypeError("object of type '" + v.type_name() + "' has no len()");
    }
  }
  return 0;
}

// Markup falls into the data case, so its pieces come out as plain str; items and dict keys go
// through child() so a Ref keeps sharing its document.
std::vector<Val> iterate(const Val& v) {
  std::vector<Val> out;
  switch (v.kind()) {
    case Val::Kind::Undefined:
      return out;
    case Val::Kind::Object: {
      if (auto items = v.object().iterate()) return std::move(*items);
      throw core::TypeError("'" + v.type_name() + "' object is not iterable");
    }
    case Val::Kind::Markup:
    case Val::Kind::Data: {
      const core::Value& d = v.data();
      if (d.is_str()) {
        for (auto cp : text::cp_split(d.as_str())) out.emplace_back(std::string(cp));
      } else if (d.is_sequence()) {
        const auto& items = d.items();
        out.reserve(items.size());
        for (const auto& item : items) out.push_back(v.child(&item));
      } else if (d.is_dict()) {
        out.reserve(d.as_dict().size());
        for (const auto& [key, value] : d.as_dict()) out.push_back(v.child(&key));
      } else {
        throw core::TypeError("'" + std::string(d.type_name()) + "' object is not iterable");
      }
      return out;
    }
  }
  return out;
}

// Linear scan in written order; with duplicate names the first wins, and the pointer stays valid
// only while `kwargs` is unchanged.
const Val* find_kwarg(const Kwargs& kwargs, std::string_view name) {
  for (const auto& [k, v] : kwargs)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace orvellan::jinja
