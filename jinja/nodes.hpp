// The parsed form of a template (expression and statement nodes) and the
// state a rendering carries. Internal to the engine.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jinja/environment.hpp"
#include "jinja/runtime.hpp"
#include "jinja/text.hpp"
#include "jinja/value.hpp"

namespace orvellan::jinja {

struct TemplateImpl;
struct FilterExpr;

// Changes whenever a scope is made or gains or loses a variable: while it
// stays the same, every variable found before is still where it was found
// (values set again stay in their place; a scope made where a destroyed one
// was changes it on the way).
inline std::atomic<std::uint64_t> g_scope_layout{0};
inline std::uint64_t scope_layout() { return g_scope_layout.load(std::memory_order_relaxed); }
inline void scope_layout_changed() { g_scope_layout.fetch_add(1, std::memory_order_relaxed); }

// Variables of one scope; lookups walk to the parent.
class Scope {
 public:
  using Var = std::pair<std::string, Val>;
  const std::shared_ptr<Scope> parent;

  explicit Scope(std::shared_ptr<Scope> p = nullptr) : parent(std::move(p)) {
    scope_layout_changed();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  const std::vector<Var>& vars() const { return vars_; }
  const Val* find_local(std::string_view name) const {
    for (const auto& [k, v] : vars_)
      if (text::same_bytes(k, name)) return &v;
    return nullptr;
  }
  const Val* find(std::string_view name) const {
    for (const Scope* s = this; s != nullptr; s = s->parent.get()) {
      if (const Val* v = s->find_local(name)) return v;
      if (s->hands_on_) return s->parent ? s->parent->find_handed_on(name) : nullptr;
    }
    return nullptr;
  }
  // The top scope of an included (or imported) template: what it sees of
  // the scopes above is what the includer hands on, which leaves out
  // top-level variables not yet assigned and the `loop` of loops that do
  // not name it.
  void set_hands_on() { hands_on_ = true; }
  // A for loop's scope whose `loop` is not handed on.
  void set_hides_loop() { hides_loop_ = true; }
  // What find() gives above an included template's top scope.
  const Val* find_handed_on(std::string_view name) const;
  void set(std::string_view name, Val value) {
    for (auto& [k, v] : vars_) {
      if (k == name) {
        v = std::move(value);
        return;
      }
    }
    add(std::string(name), std::move(value));
  }
  // A new variable, after the others (no check for one of the same name).
  void add(std::string name, Val value) {
    vars_.emplace_back(std::move(name), std::move(value));
    scope_layout_changed();
  }
  void reserve(std::size_t n) {
    vars_.reserve(n);
    scope_layout_changed();
  }
  // Keeps the first n variables.
  void keep_first(std::size_t n) {
    if (vars_.size() <= n) return;
    vars_.erase(vars_.begin() + static_cast<std::ptrdiff_t>(n), vars_.end());
    scope_layout_changed();
  }
  // The value of the i-th variable, to set again in its place.
  Val& value_at(std::size_t i) { return vars_[i].second; }

 private:
  std::vector<Var> vars_;
  bool hands_on_ = false, hides_loop_ = false;
};

// What a running template needs: where it is, what it sees, and whether
// output is escaped.
struct RenderState {
  const Environment* env;
  std::shared_ptr<const TemplateImpl> tmpl;
  std::shared_ptr<Scope> scope;
  bool autoescape = false;
  int depth = 0;  // nesting of includes, imports and macro calls

  CallContext call_context() const { return CallContext{*env, autoescape}; }
  Val lookup(const std::string& name) const;
};

struct Expr {
  int line = 1;
  virtual ~Expr() = default;
  virtual Val eval(RenderState& st) const = 0;
  // Evaluates and appends the value as a print statement writes it.
  virtual void print(RenderState& st, std::string& out) const;
  // A literal's data, for folding constant containers.
  virtual const core::Value* constant() const { return nullptr; }
  // The value as stored, without copying it, when the expression names a
  // variable that is set; null otherwise (then eval() gives the value). No
  // expression changes stored variables, so the pointer stays valid while
  // the enclosing expression is evaluated.
  virtual const Val* stored(const RenderState&) const { return nullptr; }
  // Plain data the expression reads in place (a variable, an attribute or
  // item of one, a literal); null when the value must be computed, is
  // missing or is not plain data. Valid while the enclosing statement runs.
  virtual const core::Value* peek(const RenderState&) const { return nullptr; }
  // The same, also telling (by `missing`) when the value is known to be
  // undefined: an attribute that a dict lacks.
  virtual const core::Value* peek_or_missing(const RenderState& st, bool& missing) const {
    missing = false;
    return peek(st);
  }
  virtual const FilterExpr* as_filter() const { return nullptr; }
};
using ExprP = std::unique_ptr<Expr>;

struct Stmt {
  int line = 1;
  virtual ~Stmt() = default;
  virtual void render(RenderState& st, std::string& out) const = 0;
};
using StmtP = std::unique_ptr<Stmt>;
using Body = std::vector<StmtP>;

void render_body(const Body& body, RenderState& st, std::string& out);

// ---- expressions

struct ConstExpr final : Expr {
  core::Value value;
  Val eval(RenderState&) const override { return Val::borrow(value); }
  const core::Value* constant() const override { return &value; }
  const core::Value* peek(const RenderState&) const override { return &value; }
};

// A number of its own for each variable name any template uses.
std::uint32_t name_id(std::string_view name);

// Where names were last found, per thread: a name read again from the same
// scope, with no scope made or changed in size since, is where it was
// (globals are not kept: they can change between renderings).
struct FoundName {
  const Scope* scope = nullptr;
  std::uint64_t layout = 0;
  const Val* value = nullptr;
  std::uint32_t id = 0;
};
constexpr std::size_t kFoundNames = 256;
extern constinit thread_local std::array<FoundName, kFoundNames> t_found_names;
inline FoundName& found_name(std::uint32_t id, const Scope* scope) {
  return t_found_names[(id ^ (reinterpret_cast<std::uintptr_t>(scope) >> 6)) % kFoundNames];
}

struct NameExpr final : Expr {
  std::string name;
  std::uint32_t id = 0;  // name_id(name)
  Val eval(RenderState& st) const override;
  const Val* stored(const RenderState& st) const override {
    const FoundName& f = found_name(id, st.scope.get());
    if (f.id == id && f.scope == st.scope.get() && f.layout == scope_layout() && id != 0)
      return f.value;
    return find(st);
  }
  // The lookup through the scopes and the globals.
  const Val* find(const RenderState& st) const;
  const core::Value* peek(const RenderState& st) const override {
    const Val* v = stored(st);
    return v != nullptr && v->is_data() ? &v->data() : nullptr;
  }
};

// Attributes of a for loop's `loop` read without a name lookup.
enum class LoopAttr : std::uint8_t {
  None,
  Index,
  Index0,
  Revindex,
  Revindex0,
  First,
  Last,
  Length
};

// The LoopAttr a name stands for (None for the others).
inline LoopAttr loop_attr_named(std::string_view name) {
  static constexpr std::pair<std::string_view, LoopAttr> kNames[] = {
      {"index", LoopAttr::Index},       {"index0", LoopAttr::Index0},
      {"revindex", LoopAttr::Revindex}, {"revindex0", LoopAttr::Revindex0},
      {"first", LoopAttr::First},       {"last", LoopAttr::Last},
      {"length", LoopAttr::Length}};
  for (const auto& [n, a] : kNames)
    if (n == name) return a;
  return LoopAttr::None;
}

struct GetattrExpr final : Expr {
  // What a lookup reads first, in the node's first cache line.
  bool dict_method = false;             // attr names a dict method (which wins over a key)
  LoopAttr loop_attr = LoopAttr::None;  // what attr is when obj turns out to be a loop
  ExprP obj;
  // Position of attr in the dict seen last: rows of one table share a layout.
  mutable std::atomic<std::size_t> hint{0};
  std::string attr;
  // The undefined value of a dict that lacks attr, made once by the parser.
  Val missing;
  Val eval(RenderState& st) const override;
  const core::Value* peek(const RenderState& st) const override {
    bool missing = false;
    return peek_or_missing(st, missing);
  }
  const core::Value* peek_or_missing(const RenderState& st, bool& missing) const override;
  Val lookup(const Val& o) const;
};

struct GetitemExpr final : Expr {
  // A literal int key, read without visiting its node.
  std::optional<std::int64_t> index;
  ExprP obj;
  ExprP key;
  void set_key(ExprP k) {
    key = std::move(k);
    const core::Value* c = key->constant();
    index = c != nullptr && c->is_int() ? std::optional<std::int64_t>(c->as_int()) : std::nullopt;
  }
  Val eval(RenderState& st) const override;
  const core::Value* peek(const RenderState& st) const override;
  Val lookup(RenderState& st, const Val& o) const;
};

struct SliceExpr : Expr {
  ExprP start, stop, step;  // any may be null
  Val eval(RenderState& st) const override;
};

enum class BinOp { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };

struct BinaryExpr : Expr {
  BinOp op;
  ExprP left, right;
  Val eval(RenderState& st) const override;
};

struct UnaryExpr : Expr {
  bool negate = true;  // '-' or '+'
  ExprP operand;
  Val eval(RenderState& st) const override;
};

struct NotExpr : Expr {
  ExprP operand;
  Val eval(RenderState& st) const override;
};

struct AndOrExpr : Expr {
  bool is_and = true;
  ExprP left, right;
  Val eval(RenderState& st) const override;
};

enum class CmpOp { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct CompareExpr : Expr {
  ExprP first;
  std::vector<std::pair<CmpOp, ExprP>> rest;
  Val eval(RenderState& st) const override;
};

struct ConcatExpr : Expr {
  std::vector<ExprP> parts;
  Val eval(RenderState& st) const override;
};

struct CondExpr : Expr {
  ExprP test, then, otherwise;  // otherwise may be null
  Val eval(RenderState& st) const override;
};

struct ListExpr : Expr {
  std::vector<ExprP> items;
  bool tuple = false;
  Val eval(RenderState& st) const override;
};

struct DictExpr : Expr {
  std::vector<std::pair<ExprP, ExprP>> items;
  Val eval(RenderState& st) const override;
};

struct CallArgs {
  std::vector<ExprP> args;
  std::vector<std::pair<std::string, ExprP>> kwargs;
  ExprP dyn_args, dyn_kwargs;
  // When every argument is a literal they are evaluated once, at parse time.
  bool constant = false;
  Args constant_args;
  Kwargs constant_kwargs;

  bool empty() const { return args.empty() && kwargs.empty() && !dyn_args && !dyn_kwargs; }
  void eval(RenderState& st, Args& args_out, Kwargs& kwargs_out) const;
  // Fills the constant_ fields when every argument is a literal.
  void prepare_constants();
};

struct CallExpr final : Expr {
  ExprP callee;
  const GetattrExpr* method = nullptr;  // set when the callee is obj.name
  BuiltinMethods methods;               // the engine's methods of that name
  CallArgs args;
  // Set for 'text'.format(...) with positional arguments only: the text.
  const std::string* format_text = nullptr;
  Val eval(RenderState& st) const override;
  // A macro's call renders straight into the output.
  void print(RenderState& st, std::string& out) const override;
  // Calls with an extra "caller" keyword (call blocks).
  Val eval_with_caller(RenderState& st, Val caller) const;
};

struct FilterExpr final : Expr {
  // What printing reads comes first and together (the nodes of a template
  // are many and spread out): the chain of filters ending here, innermost
  // first, and what it filters, linked by the parser once the expression is
  // complete (empty when the chain is longer than it holds); then the slot
  // and the binding.
  static constexpr std::size_t kMaxChain = 6;
  std::uint8_t chain_length = 0;
  std::array<const FilterExpr*, kMaxChain> chain{};
  const Expr* chain_source = nullptr;
  const FilterSlot* filter = nullptr;  // null: missing, fails when evaluated
  ExprP input;                         // null inside {% filter %} blocks and {% set %} blocks
  // Set when `filter` was one of the engine's own with literal arguments;
  // used while the slot still holds that filter.
  BoundFilter bound;
  std::string name;
  CallArgs args;
  void link_chain();
  bool all_bound() const {
    for (std::size_t i = 0; i < chain_length; ++i)
      if (!chain[i]->is_bound()) return false;
    return true;
  }
  Val eval(RenderState& st) const override;
  void print(RenderState& st, std::string& out) const override;
  const FilterExpr* as_filter() const override { return this; }
  // This filter alone on an evaluated input.
  Val call(RenderState& st, Val&& input_value) const;
  bool is_bound() const { return bound.op != BuiltinFilter::None && filter->builtin == bound.op; }
  Val apply(RenderState& st, Val&& input_value) const;
  Val apply_slow(RenderState& st, Val&& input_value) const;
  // Applies the chain to `seed` in place of the innermost (missing) input.
  Val eval_on(RenderState& st, Val seed) const;
  // Binds a built-in filter's literal arguments (after args.prepare_constants()).
  void bind_builtin();
};

struct TestExpr : Expr {
  ExprP input;
  std::string name;
  const Test* test = nullptr;
  CallArgs args;
  Val eval(RenderState& st) const override;
};

// ---- assignment targets

struct Target {
  enum class Kind { Name, Tuple, NamespaceAttr } kind = Kind::Name;
  std::string name;
  std::string attr;
  std::vector<Target> items;
  int line = 1;
};
void assign(RenderState& st, const Target& target, Val value);

// ---- statements

struct OutputStmt final : Stmt {
  std::string text;
  void render(RenderState&, std::string& out) const override {
    // Most text between tags is a blank or a line end: one byte needs no copy call.
    if (text.size() == 1) {
      out.push_back(text[0]);
    } else {
      out += text;
    }
  }
};

struct PrintStmt final : Stmt {
  ExprP expr;
  void render(RenderState& st, std::string& out) const override;
};

struct IfStmt final : Stmt {
  std::vector<std::pair<ExprP, Body>> branches;
  Body else_body;
  void render(RenderState& st, std::string& out) const override;
};

struct ForStmt final : Stmt {
  Target target;
  ExprP iter;
  ExprP filter;  // the loop's "if" clause, may be null
  Body body, else_body;
  bool recursive = false;
  bool body_names_loop = false;  // else an include in the body does not see `loop`
  void render(RenderState& st, std::string& out) const override;
};

struct SetStmt : Stmt {
  Target target;
  ExprP value;
  void render(RenderState& st, std::string& out) const override;
};

struct SetBlockStmt : Stmt {
  Target target;
  std::unique_ptr<FilterExpr> filter;  // chain applied to the body; may be null
  Body body;
  void render(RenderState& st, std::string& out) const override;
};

struct MacroDef {
  std::string name;
  std::vector<std::string> params;
  std::vector<ExprP> defaults;  // for the last params
  Body body;
  bool uses_caller = false, uses_kwargs = false, uses_varargs = false;
};

struct MacroStmt : Stmt {
  std::shared_ptr<MacroDef> def;
  void render(RenderState& st, std::string& out) const override;
};

struct CallBlockStmt : Stmt {
  std::unique_ptr<CallExpr> call;
  std::shared_ptr<MacroDef> caller;
  void render(RenderState& st, std::string& out) const override;
};

struct FilterBlockStmt : Stmt {
  std::unique_ptr<FilterExpr> filter;
  Body body;
  void render(RenderState& st, std::string& out) const override;
};

struct WithStmt : Stmt {
  std::vector<std::pair<Target, ExprP>> assignments;
  Body body;
  void render(RenderState& st, std::string& out) const override;
};

struct AutoescapeStmt : Stmt {
  ExprP value;
  Body body;
  void render(RenderState& st, std::string& out) const override;
};

struct BlockStmt : Stmt {
  std::string name;
  bool scoped = false;
  Body body;
  void render(RenderState& st, std::string& out) const override;
};

struct IncludeStmt : Stmt {
  ExprP name;
  bool ignore_missing = false;
  bool with_context = true;
  void render(RenderState& st, std::string& out) const override;
};

struct ImportStmt : Stmt {
  ExprP name;
  std::string alias;
  bool with_context = false;
  void render(RenderState& st, std::string& out) const override;
};

struct FromImportStmt : Stmt {
  ExprP name;
  std::vector<std::pair<std::string, std::string>> names;  // name, alias
  bool with_context = false;
  void render(RenderState& st, std::string& out) const override;
};

// A parsed template.
struct TemplateImpl {
  mutable std::atomic<std::size_t> last_size{0};  // output size, to reserve next time
  std::string name;
  bool autoescape = false;
  Body body;
  // Top-level variables that are undefined until assigned (see TopLevelNames).
  std::vector<std::pair<std::string, Val>> unassigned;
};

// Parses source into a template; raises TemplateSyntaxError/TemplateAssertionError.
std::shared_ptr<TemplateImpl> parse_template(const Environment& env, std::string_view source,
                                             const std::string& name);

// Renders a whole template with `scope` as its top-level scope.
void render_template(const Environment& env, const std::shared_ptr<const TemplateImpl>& tmpl,
                     const std::shared_ptr<Scope>& scope, int depth, std::string& out);

}  // namespace orvellan::jinja
