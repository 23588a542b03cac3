// Operations on runtime values shared by the evaluator and the built-in
// filters: attribute and item lookup, calls, comparisons, and the engine's
// own runtime objects. Internal to the engine.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pytext.hpp"
#include "jinja/environment.hpp"
#include "jinja/value.hpp"

namespace orvellan::jinja {

// Attribute first, then item (the `a.b` rule).
Val get_attribute(const Val& obj, const std::string& name);
// Item first, then attribute for str keys (the `a[b]` rule).
Val get_item(const Val& obj, const Val& key);
Val call_value(CallContext& ctx, const Val& callee, const Args& args, const Kwargs& kwargs);
// A bound method of a str, dict or list value; nullopt when the type has no
// attribute of that name.
std::optional<Val> builtin_method(const Val& obj, std::string_view name);
// Whether a dict has a method of this name (methods win over keys in a.b).
bool is_dict_method_name(std::string_view name);
// A str key of a dict, trying position `hint` first and updating it.
const core::Value* find_str_key(const core::Dict& d, const std::string& key,
                                std::atomic<std::size_t>& hint);
// The str, dict, list and tuple methods of one name (null where the type
// has none), found once when a call obj.name(...) is parsed.
using MethodFn = Val (*)(std::string_view name, const Val& self, const Args&, const Kwargs&);
struct BuiltinMethods {
  MethodFn str = nullptr, dict = nullptr, list = nullptr, tuple = nullptr;
  // The one for obj's type (markup counts as str); null for other types.
  MethodFn of(const Val& obj) const;
};
BuiltinMethods find_builtin_methods(std::string_view name);
// Calls obj.name(args) for a str, dict, list or tuple method without
// binding it first; nullopt when the type has no such method.
std::optional<Val> call_builtin_method(const BuiltinMethods& methods, const Val& obj,
                                       std::string_view name, const Args& args,
                                       const Kwargs& kwargs);
// A list of plain data for core's str.format, reused between calls on this
// thread (a call inside a call takes a list of its own).
class PooledValues {
 public:
  PooledValues();
  ~PooledValues();
  PooledValues(const PooledValues&) = delete;
  PooledValues& operator=(const PooledValues&) = delete;
  std::vector<core::Value>& list() { return list_; }

 private:
  std::vector<core::Value> list_;
};
// The arguments of a str.format call that are not plain data (undefined
// values, objects): they format as their str() with an empty spec only.
class FormatOpaqueArgs {
 public:
  // Notes that args[index] stands for v.
  void note(std::size_t index, const Val& v);
  // str.format over args (and kwargs, which `given` was converted into).
  std::string format(std::string_view text, const std::vector<core::Value>& args,
                     const core::Dict& kwargs, const Kwargs* given) const;
  std::string format(std::string_view text, const std::vector<core::Value>& args) const;

 private:
  std::vector<std::pair<std::size_t, std::string>> positions_;
};
// An argument of str.format as plain data (markup as its text, other values
// as their str()); data a value holds itself is moved out.
core::Value format_arg_data(Val&& v);
// "dict object", "None", ... as undefined-value messages name an object.
std::string object_type_repr(const Val& v);
// Python's `a < b` (op names the operator for the TypeError text).
bool less_than(const Val& a, const Val& b, const char* op);
// Three-way comparison: -1, 0, 1, or 2 when unordered (nan).
int compare3(const Val& a, const Val& b, const char* op);
// A list value: plain data when every item is data, else an engine list.
Val make_list(std::vector<Val> items, bool tuple = false);

// A call of one of the engine's own filters whose literal arguments the
// parser has checked and bound, so rendering skips argument matching.
struct PrintPipe;

struct BoundFilter {
  using PipeFn = bool (*)(const BoundFilter&, PrintPipe&, std::string&);
  BuiltinFilter op = BuiltinFilter::None;
  bool flag = false;  // truncate: killwords; default: boolean
  // The in-place form (see PrintPipe).
  PipeFn pipe = nullptr;
  std::int64_t length = 0;      // truncate: length; round: precision
  std::int64_t leeway = 0;      // truncate
  std::int64_t end_length = 0;  // truncate: code points of `value`
  Val value;                    // truncate: end; default: default_value; join: separator
  // The literal arguments as written, for the general path.
  const Args* args = nullptr;
  const Kwargs* kwargs = nullptr;
  // For default() of plain data: that data, which a missing input becomes.
  const core::Value* default_data() const {
    return op == BuiltinFilter::Default && value.is_data() ? &value.data() : nullptr;
  }
};
// Binds the literal arguments of the built-in filter `which`; false leaves
// the call to the general path (which also reports arguments that do not fit).
bool bind_builtin_filter(BuiltinFilter which, const Args& args, const Kwargs& kwargs,
                         BoundFilter& out);
// The filter's result, as the general path gives it.
Val apply_bound_filter(const BoundFilter& f, CallContext& ctx, Val&& input);

// The value a print statement's filter chain has reached while the chain
// runs in place at the end of the output: plain data read where it is
// stored, text already written at out[start..], or an int.
struct PrintPipe {
  enum class Kind { Data, Text, Int, Float } kind = Kind::Data;
  const core::Value* data = nullptr;
  std::int64_t number = 0;
  double real = 0.0;
  // A float made by round(): the decimal it stands for, whose digits print it.
  std::optional<core::RoundedDecimal> rounded;
  std::size_t start = 0;
};
// Appends repr() of the pipe's float.
void append_pipe_float(std::string& out, const PrintPipe& p);
// Applies a bound filter to the pipe's value; false (pipe and output
// unchanged) when the value needs the general path.
inline bool pipe_bound_filter(const BoundFilter& f, PrintPipe& p, std::string& out) {
  return f.pipe(f, p, out);
}

// Objects that can take part in reference cycles (macros, namespaces) are
// registered with the rendering in progress, which releases them at its end.
void track_for_release(const std::shared_ptr<const HostObject>& obj);

// Scope of one top-level rendering on this thread.
class RenderSession {
 public:
  RenderSession();
  ~RenderSession();
  RenderSession(const RenderSession&) = delete;
  RenderSession& operator=(const RenderSession&) = delete;
  void track(const std::shared_ptr<const HostObject>& obj) { tracked_.push_back(obj); }

 private:
  std::vector<std::weak_ptr<const HostObject>> tracked_;
};

// namespace(): attributes that `{% set ns.x = ... %}` may change.
class NamespaceObject : public HostObject {
 public:
  std::string type_name() const override { return "Namespace"; }
  std::optional<Val> getattr(std::string_view name) const override;
  std::string str() const override;
  void set(const std::string& name, Val value) const;
  void release() const override { attrs_.clear(); }

 private:
  mutable std::vector<std::pair<std::string, Val>> attrs_;
};

// A list holding engine values (markup, macros...) that plain data cannot hold.
class ValListObject : public HostObject {
 public:
  ValListObject(std::vector<Val> items, bool tuple) : items_(std::move(items)), tuple_(tuple) {}
  std::string type_name() const override { return tuple_ ? "tuple" : "list"; }
  std::optional<std::vector<Val>> iterate() const override { return items_; }
  std::string str() const override;
  const std::vector<Val>& items() const { return items_; }

 private:
  std::vector<Val> items_;
  bool tuple_;
};

// A slice written as a[start:stop:step].
class SliceObject : public HostObject {
 public:
  std::optional<std::int64_t> start, stop, step;
  std::string type_name() const override { return "slice"; }
};

}  // namespace orvellan::jinja
