// Evaluation of expressions and rendering of statements.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/pynum.hpp"
#include "core/pytext.hpp"
#include "jinja/errors.hpp"
#include "jinja/nodes.hpp"
#include "jinja/runtime.hpp"
#include "jinja/text.hpp"

namespace orvellan::jinja {
namespace {

// Evaluates template expression nodes to Val values and renders statement nodes into an output
// string, following Python's rules for arithmetic, comparison, membership, indexing and slicing.
// Every expression reads a RenderState whose scope pointer block statements swap for a child scope
// and restore on exit, including when rendering throws. Printing tries fast paths first: stored
// data is peeked in place, stored macros render straight into the output, and chains of the
// engine's own filters run at the end of the output before the general evaluate-then-write path.
// Loops, macros, slices, namespaces and imported modules are host objects, and macros made during
// a render are tracked by the thread's innermost RenderSession so their scopes can be released
// when it ends. DepthGuard, with the kMaxDepth limit, bounds nested template and macro renders per
// thread.
constexpr int kMaxDepth = 400;

// Guards against templates that include or call themselves without end.
struct DepthGuard {
  // One counter per thread, shared by every live guard; render_template and MacroObject::call_into
  // each hold a guard, so 400 nested renders succeed and the 401st throws.
  static inline thread_local int depth = 0;
  DepthGuard() {
    // The increment is undone before throwing because a constructor that throws never gets its
    // destructor run; without it every failed attempt would leave the count one higher.
    if (++depth > kMaxDepth) {
      --depth;
      throw core::PyError("RecursionError", "maximum recursion depth exceeded");
    }
  }
  ~DepthGuard() { --depth; }
};

std::string quoted_type(const Val& v) { return "'" + v.type_name() + "'"; }

// Builds Python's message for an operator the operand types lack, e.g. "unsupported operand
// type(s) for -: 'str' and 'int'"; it never returns, so callers need no value after it.
[[noreturn]] void unsupported(const char* op, const Val& a, const Val& b) {
  throw core::TypeError(std::string("unsupported operand type(s) for ") + op + ": " +
                        quoted_type(a) + " and " + quoted_type(b));
}

// Only plain data can be a number; markup, undefined values and host objects give false.
bool is_num(const Val& v) { return v.is_data() && v.data().is_number(); }
// bool counts as an int, as in Python, so True + 1 takes the integer path and gives 2.
bool is_intlike(const core::Value& v) { return v.is_int() || v.is_bool(); }

// Integer results are kept in int64; where Python would grow the integer, this raises
// OverflowError instead.
void check_overflow(bool overflow) {
  if (overflow) throw core::OverflowError("integer result too large for this engine");
}

double float_floordiv(double a, double b) {
  // Python's float floor division built on fmod: for 7.5 // -2, fmod gives 1.5, (7.5 - 1.5) / -2
  // is -3, and since the remainder's sign differs from the divisor's the quotient drops to -4.
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0) {
    if ((b < 0) != (mod < 0)) div -= 1.0;
  }
  if (div != 0.0) {
    double fl = std::floor(div);
    // The division can land just off an integer; flooring and rounding up anything more than half
    // above it snaps the quotient to the nearest whole number.
    if (div - fl > 0.5) fl += 1.0;
    return fl;
  }
  // A zero quotient keeps the sign the true quotient would have, so 0.0 // -3.0 gives -0.0.
  return std::copysign(0.0, a / b);
}

double float_mod(double a, double b) {
  // Python's float modulo: the result takes the divisor's sign, so -1.0 % 5.0 turns fmod's -1.0
  // into 4.0, and an exact result such as 6.0 % -3.0 becomes -0.0.
  double mod = std::fmod(a, b);
  if (mod != 0.0) {
    if ((b < 0) != (mod < 0)) mod += b;
  } else {
    mod = std::copysign(0.0, b);
  }
  return mod;
}

// x ** y of floats: a result that overflows from finite operands raises, as
// Python's does (from the C library's ERANGE).
double float_pow(double x, double y) {
  double r = std::pow(x, y);
  // Only an infinite result from finite operands raises; an operand that is already infinite or
  // nan yields pow's result unchanged.
  if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) {
    throw core::OverflowError("(34, 'Numerical result out of range')");
  }
  return r;
}

std::int64_t int_floordiv(std::int64_t a, std::int64_t b) {
  // INT64_MIN // -1 is the one quotient that cannot be represented, and the C++ division would be
  // undefined, so it raises first.
  check_overflow(a == std::numeric_limits<std::int64_t>::min() && b == -1);
  std::int64_t q = a / b;
  // C++ truncates toward zero, Python floors: -7 // 2 truncates to -3, the remainder -1 is nonzero
  // and the signs differ, so the result is -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t int_mod(std::int64_t a, std::int64_t b) {
  // Any value modulo -1 is 0; returning early also avoids INT64_MIN % -1, which is undefined in
  // C++.
  if (b == -1) return 0;
  std::int64_t r = a % b;
  // The remainder is moved to the divisor's sign: -7 % 3 gives -1 in C++, then -1 + 3 = 2 as in
  // Python.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

Val repeat_sequence(const Val& seq, std::int64_t n) {
  // Only called with str or sequence data; a count of zero or less leaves the loops unrun and
  // yields an empty value of the same kind.
  const core::Value& d = seq.data();
  if (d.is_str()) {
    std::string out;
    for (std::int64_t i = 0; i < n; ++i) out += d.as_str();
    // Repeating markup keeps it markup; a tuple stays a tuple and any other sequence becomes a
    // list.
    if (seq.is_markup()) return Val(Markup{std::move(out)});
    return Val(std::move(out));
  }
  core::List out;
  for (std::int64_t i = 0; i < n; ++i)
    for (const auto& item : d.items()) out.push_back(item);
  if (d.is_tuple()) return Val(core::Value(core::Tuple{std::move(out)}));
  return Val(core::Value(std::move(out)));
}

Val arith(BinOp op, const Val& a, const Val& b) {
  // Undefined operands raise through fail_undefined before anything else, so no arithmetic ever
  // sees one.
  if (a.is_undefined()) a.fail_undefined();
  if (b.is_undefined()) b.fail_undefined();
  // Indexed by the numeric value of op, so the entries must stay in BinOp's declaration order.
  static const char* const kOpText[] = {"+", "-", "*", "/", "//", "%", "** or pow()"};
  const char* op_text = kOpText[static_cast<int>(op)];
  // Host objects never take part in arithmetic, whatever the other operand is.
  if (a.is_object() || b.is_object()) unsupported(op_text, a, b);
  const core::Value& x = a.data();
  const core::Value& y = b.data();
  if (x.is_number() && y.is_number()) {
    // Two int-like operands stay integers for every operator except true division; each result is
    // checked so wrapping never goes unnoticed.
    if (is_intlike(x) && is_intlike(y)) {
      std::int64_t i = x.as_int(), j = y.as_int(), r = 0;
      switch (op) {
        case BinOp::Add:
          check_overflow(__builtin_add_overflow(i, j, &r));
          return Val(r);
        case BinOp::Sub:
          check_overflow(__builtin_sub_overflow(i, j, &r));
          return Val(r);
        case BinOp::Mul:
          check_overflow(__builtin_mul_overflow(i, j, &r));
          return Val(r);
        case BinOp::Div:
          if (j == 0) throw core::ZeroDivisionError("division by zero");
          // True division of two ints is handed to core's Python-style division.
          return Val(core::py_int_true_divide(i, j));
        case BinOp::FloorDiv:
          if (j == 0) throw core::ZeroDivisionError("integer division or modulo by zero");
          return Val(int_floordiv(i, j));
        case BinOp::Mod:
          if (j == 0) throw core::ZeroDivisionError("integer modulo by zero");
          return Val(int_mod(i, j));
        case BinOp::Pow: {
          // A negative exponent leaves the integers, as in Python: 2 ** -1 is computed as a float,
          // 0.5, while 0 ** -1 raises.
          if (j < 0) {
            if (i == 0) {
              throw core::ZeroDivisionError("0.0 cannot be raised to a negative power");
            }
            return Val(float_pow(static_cast<double>(i), static_cast<double>(j)));
          }
          // Square-and-multiply: for 3 ** 5 (binary 101) the result becomes 3 and the base 9, then
          // the base 81, then the result 243; the last squaring is skipped once j reaches 0, so
          // only needed products can overflow.
          std::int64_t result = 1, base = i;
          while (j > 0) {
            if (j & 1) check_overflow(__builtin_mul_overflow(result, base, &result));
            j >>= 1;
            if (j > 0) check_overflow(__builtin_mul_overflow(base, base, &base));
          }
          return Val(result);
        }
      }
    }
    // With any float among the operands both sides are widened to double, ints and bools included.
    double i = x.as_double(), j = y.as_double();
    switch (op) {
      case BinOp::Add:
        return Val(i + j);
      case BinOp::Sub:
        return Val(i - j);
      case BinOp::Mul:
        return Val(i * j);
      case BinOp::Div:
        if (j == 0) throw core::ZeroDivisionError("float division by zero");
        return Val(i / j);
      case BinOp::FloorDiv:
        if (j == 0) throw core::ZeroDivisionError("float floor division by zero");
        return Val(float_floordiv(i, j));
      case BinOp::Mod:
        if (j == 0) throw core::ZeroDivisionError("float modulo");
        return Val(float_mod(i, j));
      case BinOp::Pow:
        if (i == 0 && j < 0) {
          throw core::ZeroDivisionError("0.0 cannot be raised to a negative power");
        }
        // A negative base with a fractional exponent would give a complex number in Python; here
        // it raises ValueError.
        if (i < 0 && std::floor(j) != j) {
          throw core::ValueError("complex results are not supported by this engine");
        }
        return Val(float_pow(i, j));
    }
  }
  if (op == BinOp::Add) {
    // str + str; if either side is markup the plain side is escaped and the result is markup, so
    // Markup("<b>") + "<" gives "<b>&lt;".
    if (x.is_str() && y.is_str()) {
      if (a.is_markup() || b.is_markup()) {
        std::string out;
        if (a.is_markup())
          out = x.as_str();
        else
          append_escaped(out, x.as_str());
        if (b.is_markup())
          out += y.as_str();
        else
          append_escaped(out, y.as_str());
        return Val(Markup{std::move(out)});
      }
      return Val(x.as_str() + y.as_str());
    }
    // A plain str plus anything not a str raises with Python's message; markup plus a non-str
    // falls through to the unsupported error at the end.
    if (x.is_str() && !a.is_markup()) {
      throw core::TypeError("can only concatenate str (not \"" + b.type_name() + "\") to str");
    }
    // Only list + list and tuple + tuple join; the result keeps the left side's kind, and a list
    // plus a tuple reaches the error below.
    if ((x.is_list() && y.is_list()) || (x.is_tuple() && y.is_tuple())) {
      core::List out = x.items();
      for (const auto& item : y.items()) out.push_back(item);
      if (x.is_tuple()) return Val(core::Value(core::Tuple{std::move(out)}));
      return Val(core::Value(std::move(out)));
    }
    if (x.is_list() || x.is_tuple()) {
      throw core::TypeError("can only concatenate " + a.type_name() + " (not \"" + b.type_name() +
                            "\") to " + a.type_name());
    }
  }
  if (op == BinOp::Mul) {
    // Strings count as sequences for repetition; an int-like count on either side repeats, so 2 *
    // "ab" and "ab" * 2 both give "abab".
    bool xs = x.is_str() || x.is_sequence();
    bool ys = y.is_str() || y.is_sequence();
    if (xs && is_intlike(y)) return repeat_sequence(a, y.as_int());
    if (ys && is_intlike(x)) return repeat_sequence(b, x.as_int());
    if (xs && !y.is_number()) {
      throw core::TypeError("can't multiply sequence by non-int of type '" + b.type_name() + "'");
    }
    if (ys && !x.is_number()) {
      throw core::TypeError("can't multiply sequence by non-int of type '" + a.type_name() + "'");
    }
    // Only a sequence times a float reaches this point, e.g. "ab" * 2.0; the message names the
    // non-sequence operand's type.
    if (xs || ys) {
      throw core::TypeError("can't multiply sequence by non-int of type '" +
                            (xs ? b.type_name() : a.type_name()) + "'");
    }
  }
  // Python's printf-style formatting with % on a str is not implemented and raises
  // NotImplementedError.
  if (op == BinOp::Mod && x.is_str()) {
    throw core::NotImplementedError("printf-style '%' formatting is not supported by this engine");
  }
  unsupported(op_text, a, b);
}

int compare_numbers(const core::Value& x, const core::Value& y) {
  // Two int-likes compare exactly as int64, so large values are not rounded through double; mixing
  // in a float compares both as doubles.
  if (is_intlike(x) && is_intlike(y)) {
    std::int64_t i = x.as_int(), j = y.as_int();
    return i < j ? -1 : (i > j ? 1 : 0);
  }
  double i = x.as_double(), j = y.as_double();
  if (std::isnan(i) || std::isnan(j)) return 2;  // unordered
  return i < j ? -1 : (i > j ? 1 : 0);
}

// Three-way comparison with Python's rules; 2 means unordered (nan).
int compare_data(const core::Value& x, const core::Value& y, const Val& a, const Val& b,
                 const char* op) {
  // Numbers compare with each other across int, bool and float; strings compare bytewise, and
  // lists or tuples compare only with their own kind.
  if (x.is_number() && y.is_number()) return compare_numbers(x, y);
  if (x.is_str() && y.is_str()) {
    int c = x.as_str().compare(y.as_str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if ((x.is_list() && y.is_list()) || (x.is_tuple() && y.is_tuple())) {
    const auto& xi = x.items();
    const auto& yi = y.items();
    // Elements equal by == are skipped; the first unequal pair decides by a recursive comparison
    // whose error, if any, names the element types, as Python does.
    for (std::size_t k = 0; k < xi.size() && k < yi.size(); ++k) {
      if (xi[k] == yi[k]) continue;
      return compare_data(xi[k], yi[k], Val::borrow(xi[k]), Val::borrow(yi[k]), op);
    }
    // With every shared position equal the shorter is less: [1, 2] < [1, 2, 0] gives -1.
    return xi.size() < yi.size() ? -1 : (xi.size() > yi.size() ? 1 : 0);
  }
  throw core::TypeError(std::string("'") + op + "' not supported between instances of " +
                        quoted_type(a) + " and " + quoted_type(b));
}

bool contains(const Val& item, const Val& container) {
  // An undefined container makes `in` false rather than raising.
  if (container.is_undefined()) return false;
  if (container.is_text()) {
    if (!item.is_text()) {
      if (item.is_undefined()) item.fail_undefined();
      throw core::TypeError("'in <string>' requires string as left operand, not " +
                            item.type_name());
    }
    // Substring search on the text, so "ell" in "hello" is true and any text is in itself.
    return container.text().find(item.text()) != std::string::npos;
  }
  if (container.is_object()) {
    // Host-object containers are iterated and compared with equals, which can handle host values.
    for (const auto& v : iterate(container))
      if (equals(v, item)) return true;
    return false;
  }
  const core::Value& c = container.data();
  if (c.is_sequence()) {
    // Data sequences compare data only, so an undefined value or host object is never found in
    // them.
    if (!(item.is_data() || item.is_markup())) return false;
    for (const auto& v : c.items())
      if (v == item.data()) return true;
    return false;
  }
  if (c.is_dict()) {
    if (item.is_undefined()) return false;
    const core::Value& k = item.data();
    // Lists and dicts cannot be dict keys, so testing one for membership raises as in Python;
    // other keys are looked up directly.
    if (k.is_list() || k.is_dict()) {
      throw core::TypeError("unhashable type: '" + std::string(k.type_name()) + "'");
    }
    return c.as_dict().contains(k);
  }
  // Anything else, such as a number, cannot be searched and raises.
  throw core::TypeError("argument of type '" + container.type_name() + "' is not iterable");
}

// Python's slice.indices(len) followed by the selection of positions.
std::vector<std::size_t> slice_positions(const SliceObject& s, std::size_t n) {
  // For n = 5 and [::-2] the step is -2, start defaults to 4, stop to -1, giving positions 4, 2,
  // 0; for [-10:2] start becomes -5, clamps to 0, giving 0, 1. Every position returned is in [0,
  // n).
  std::int64_t len = static_cast<std::int64_t>(n);
  std::int64_t step = s.step.value_or(1);
  if (step == 0) throw core::ValueError("slice step cannot be zero");
  auto clamp = [&](std::optional<std::int64_t> v, std::int64_t dflt) {
    if (!v) return dflt;
    std::int64_t x = *v;
    if (x < 0) {
      x += len;
      // An index still below zero clamps to the first position, or to one before it when stepping
      // backward so that a backward stop excludes nothing.
      if (x < 0) x = step < 0 ? -1 : 0;
    } else if (x >= len) {
      x = step < 0 ? len - 1 : len;
    }
    return x;
  };
  std::int64_t start = clamp(s.start, step < 0 ? len - 1 : 0);
  std::int64_t stop = clamp(s.stop, step < 0 ? -1 : len);
  std::vector<std::size_t> out;
  if (step > 0) {
    for (std::int64_t i = start; i < stop; i += step) out.push_back(static_cast<std::size_t>(i));
  } else {
    for (std::int64_t i = start; i > stop; i += step) out.push_back(static_cast<std::size_t>(i));
  }
  return out;
}

Val undefined_member(const Val& obj, const Val& key) {
  // The Undefined records the object's type and the key: a text key is kept as the name, a data
  // key both as the key and by its repr, and any other key, such as a slice, by its str.
  UndefinedInfo info;
  info.object_type = object_type_repr(obj);
  if (key.is_text()) {
    info.name = key.text();
  } else if (key.is_data()) {
    info.key = key.data();
    info.name = core::py_repr(key.data());
  } else {
    info.key = core::Value(to_str(key));
  }
  return Val::undefined(std::move(info));
}

// Shared empty argument lists for calls that pass nothing, so no pooled slot is taken for them.
const Args kNoArgs;
const Kwargs kNoKwargs;

// Argument vectors are reused across calls so that calls do not allocate.
class PooledArgs {
 public:
  // Takes a cleared Args/Kwargs pair from this thread's free list, or makes one when the list is
  // empty; nested calls each get their own slot, and the references from args() and kwargs() last
  // only as long as this object.
  PooledArgs() {
    if (free_list().empty()) {
      slot_ = std::make_unique<Slot>();
    } else {
      slot_ = std::move(free_list().back());
      free_list().pop_back();
    }
  }
  ~PooledArgs() {
    slot_->args.clear();
    slot_->kwargs.clear();
    // Returned slots are cleared first so the next user starts empty; beyond 64 pooled slots the
    // extra one is freed, bounding what a thread keeps.
    if (free_list().size() < 64) free_list().push_back(std::move(slot_));
  }
  PooledArgs(const PooledArgs&) = delete;
  PooledArgs& operator=(const PooledArgs&) = delete;
  Args& args() { return slot_->args; }
  Kwargs& kwargs() { return slot_->kwargs; }

 private:
  struct Slot {
    Args args;
    Kwargs kwargs;
  };
  static std::vector<std::unique_ptr<Slot>>& free_list() {
    // Per thread, so taking and returning slots needs no lock and no slot crosses threads.
    static thread_local std::vector<std::unique_ptr<Slot>> list;
    return list;
  }
  std::unique_ptr<Slot> slot_;
};

}  // namespace

// ---- shared operations

namespace {
// Stack of live render sessions on this thread; the constructor pushes and the destructor pops, so
// sessions on one thread must end in the reverse order they began.
thread_local std::vector<RenderSession*> g_sessions;
}  // namespace

RenderSession::RenderSession() { g_sessions.push_back(this); }

RenderSession::~RenderSession() {
  // Popping first means anything tracked while releasing goes to the enclosing session, or
  // nowhere; weak pointers let tracked objects die earlier without being kept alive here.
  g_sessions.pop_back();
  // Releasing may free objects that track others; work on a stable copy.
  auto tracked = std::move(tracked_);
  for (auto& weak : tracked) {
    if (auto obj = weak.lock()) obj->release();
  }
}

void track_for_release(const std::shared_ptr<const HostObject>& obj) {
  // Outside any session nothing is tracked, so objects made then are never released by a session.
  if (!g_sessions.empty()) g_sessions.back()->track(obj);
}

std::string object_type_repr(const Val& v) {
  // Type text used in Undefined messages: "None", "markupsafe.Markup object", or the type name
  // followed by " object".
  if (v.is_data() && v.data().is_none()) return "None";
  if (v.is_markup()) return "markupsafe.Markup object";
  return v.type_name() + " object";
}

int compare3(const Val& a, const Val& b, const char* op) {
  // Three-way comparison giving -1, 0, 1, or 2 for unordered nan; undefined operands raise, and
  // host objects are never ordered.
  if (a.is_undefined()) a.fail_undefined();
  if (b.is_undefined()) b.fail_undefined();
  if (a.is_object() || b.is_object()) {
    throw core::TypeError(std::string("'") + op + "' not supported between instances of " +
                          quoted_type(a) + " and " + quoted_type(b));
  }
  return compare_data(a.data(), b.data(), a, b, op);
}

// A nan operand gives 2, so less_than is false for it either way round.
bool less_than(const Val& a, const Val& b, const char* op) { return compare3(a, b, op) == -1; }

Val make_list(std::vector<Val> items, bool tuple) {
  // When every item is plain data the result is a core list or tuple; otherwise the Vals are kept
  // in a ValListObject so markup, undefined values and host objects keep their kind. An empty
  // vector gives plain data.
  bool plain = true;
  for (const auto& v : items) plain = plain && v.is_data();
  if (!plain) {
    return Val(std::shared_ptr<const HostObject>(
        std::make_shared<ValListObject>(std::move(items), tuple)));
  }
  core::List list;
  list.reserve(items.size());
  for (auto& v : items) list.push_back(v.to_data());
  if (tuple) return Val(core::Value(core::Tuple{std::move(list)}));
  return Val(core::Value(std::move(list)));
}

std::string ValListObject::str() const {
  // Python-style repr: markup shown as Markup('...'), undefined items as Undefined, data by repr,
  // host objects by their str.
  std::string out = tuple_ ? "(" : "[";
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i) out += ", ";
    const Val& v = items_[i];
    if (v.is_markup()) {
      out += "Markup(" + core::py_repr_str(v.markup_text()) + ")";
    } else if (v.is_undefined()) {
      out += "Undefined";
    } else if (v.is_data()) {
      out += core::py_repr(v.data());
    } else {
      out += v.object().str();
    }
  }
  // A one-item tuple gets Python's trailing comma, as in (1,).
  if (tuple_ && items_.size() == 1) out += ",";
  out += tuple_ ? ")" : "]";
  return out;
}

std::optional<Val> NamespaceObject::getattr(std::string_view name) const {
  // Linear search in insertion order; the first pair with the name wins.
  for (const auto& [k, v] : attrs_)
    if (k == name) return v;
  return std::nullopt;
}

// Callable on a const namespace, as assign does through object_as; an existing name is replaced in
// place, keeping its position, and a new one is appended.
void NamespaceObject::set(const std::string& name, Val value) const {
  for (auto& [k, v] : attrs_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  attrs_.emplace_back(name, std::move(value));
}

std::string NamespaceObject::str() const {
  // Shown as <Namespace {'a': 1}>, with data values by repr and other values by to_str.
  std::string out = "<Namespace {";
  for (std::size_t i = 0; i < attrs_.size(); ++i) {
    if (i) out += ", ";
    out += core::py_repr_str(attrs_[i].first) + ": ";
    const Val& v = attrs_[i].second;
    out += v.is_data() ? core::py_repr(v.data()) : to_str(v);
  }
  return out + "}>";
}

Val get_attribute(const Val& obj, const std::string& name) {
  // Resolution order: a host object's own attributes, then the built-in methods of str, list and
  // dict values, then a dict key; a method name shadows a key of the same name.
  if (obj.is_undefined()) obj.fail_undefined();
  if (obj.is_object()) {
    if (auto v = obj.object().getattr(name)) return std::move(*v);
    return undefined_member(obj, Val(name));
  }
  if (auto m = builtin_method(obj, name)) return std::move(*m);
  const core::Value& d = obj.data();
  if (d.is_dict()) {
    if (const core::Value* v = d.as_dict().find(core::Value(name))) return obj.child(v);
  }
  // A missing attribute gives an Undefined naming it and the object's type instead of raising, so
  // a later use reports what was missing.
  UndefinedInfo info;
  info.object_type = object_type_repr(obj);
  info.name = name;
  return Val::undefined(std::move(info));
}

Val get_item(const Val& obj, const Val& key) {
  if (obj.is_undefined()) obj.fail_undefined();
  // An undefined key raises for a dict, as an unhashable key does, and elsewhere gives an
  // undefined member with an empty key.
  if (key.is_undefined() && !obj.is_object()) {
    // Undefined keys are unhashable in dicts and invalid indices elsewhere.
    if (obj.data().is_dict()) throw core::TypeError("unhashable type: 'Undefined'");
    return undefined_member(obj, Val(core::Value("")));
  }
  const auto* slice = key.object_as<SliceObject>();
  if (obj.is_object()) {
    // Lists holding host values take slices and int indices like core lists; negative indices
    // count from the end, and out-of-range ones fall to the lookups below.
    if (const auto* list = obj.object_as<ValListObject>()) {
      const auto& items = list->items();
      if (slice) {
        std::vector<Val> out;
        for (auto p : slice_positions(*slice, items.size())) out.push_back(items[p]);
        // A sliced tuple stays a tuple; the items are rebuilt through make_list, so all-data
        // slices become plain data.
        return make_list(std::move(out), list->type_name() == "tuple");
      }
      if (key.is_data() && is_intlike(key.data())) {
        std::int64_t i = key.data().as_int();
        std::int64_t n = static_cast<std::int64_t>(items.size());
        if (i < 0) i += n;
        if (i >= 0 && i < n) return items[static_cast<std::size_t>(i)];
      }
    }
    // A text key on a host object falls back to its attributes, so obj['name'] works like
    // obj.name.
    if (key.is_text()) {
      if (auto v = obj.object().getattr(key.text())) return std::move(*v);
    }
    return undefined_member(obj, key);
  }
  const core::Value& d = obj.data();
  if (d.is_dict()) {
    // Unlike `in`, a host-object or unhashable key in a dict gives an undefined member rather than
    // raising.
    if (key.is_object()) return undefined_member(obj, key);
    const core::Value& k = key.data();
    if (k.is_list() || k.is_dict()) {
      return undefined_member(obj, key);
    }
    if (const core::Value* v = d.as_dict().find(k)) return obj.child(v);
  } else if (d.is_sequence() || d.is_str()) {
    // A str's length is counted in code points, not bytes, so slicing and indexing work on
    // characters.
    std::size_t n = d.is_str() ? text::cp_count(d.as_str()) : d.items().size();
    if (slice) {
      auto positions = slice_positions(*slice, n);
      if (d.is_str()) {
        auto cps = text::cp_split(d.as_str());
        std::string out;
        for (auto p : positions) out += cps[p];
        // A slice of markup stays markup, while a single indexed character below comes back as a
        // plain str.
        if (obj.is_markup()) return Val(Markup{std::move(out)});
        return Val(std::move(out));
      }
      core::List out;
      for (auto p : positions) out.push_back(d.items()[p]);
      if (d.is_tuple()) return Val(core::Value(core::Tuple{std::move(out)}));
      return Val(core::Value(std::move(out)));
    }
    if (key.is_data() && is_intlike(key.data())) {
      std::int64_t i = key.data().as_int();
      std::int64_t len = static_cast<std::int64_t>(n);
      if (i < 0) i += len;
      if (i >= 0 && i < len) {
        if (d.is_str()) {
          std::string_view s = d.as_str();
          // The byte offsets of code point i and i + 1 delimit the one character returned.
          std::size_t from = text::cp_offset(s, static_cast<std::size_t>(i));
          std::size_t to = text::cp_offset(s, static_cast<std::size_t>(i) + 1);
          return Val(std::string(s.substr(from, to - from)));
        }
        return obj.child(&d.items()[static_cast<std::size_t>(i)]);
      }
    }
  }
  // A text key naming a built-in method returns it, so s['upper'] gives the same as s.upper.
  if (key.is_text()) {
    if (auto m = builtin_method(obj, key.text())) return std::move(*m);
  }
  return undefined_member(obj, key);
}

Val call_value(CallContext& ctx, const Val& callee, const Args& args, const Kwargs& kwargs) {
  // Only host objects are callable; an undefined callee raises through fail_undefined, and plain
  // data raises Python's "object is not callable".
  if (callee.is_undefined()) callee.fail_undefined();
  if (!callee.is_object()) {
    throw core::TypeError("'" + callee.type_name() + "' object is not callable");
  }
  return callee.object().call(ctx, args, kwargs);
}

Val RenderState::lookup(const std::string& name) const {
  // Current scope chain first, then the environment's globals; a name found in neither gives an
  // Undefined carrying it.
  if (const Val* v = scope->find(name)) return *v;
  if (const Val* g = env->find_global(name)) return *g;
  return Val::undefined_name(name);
}

// ---- expressions

Val NameExpr::eval(RenderState& st) const {
  // Nothing stored for the name gives an Undefined carrying it rather than an error.
  if (const Val* v = stored(st)) return *v;
  return Val::undefined_name(name);
}

// This thread's record of recent scope hits, indexed through found_name; constinit zero-fills it
// at compile time, so a new thread needs no setup for it.
constinit thread_local std::array<FoundName, kFoundNames> t_found_names{};

std::uint32_t name_id(std::string_view name) {
  // One process-wide table shared by all threads, hence the mutex; each new name gets the next id
  // from 1, so 0 is never issued, and a repeated name keeps its first id: "x" → 1, "y" → 2, "x" →
  // 1.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::uint32_t> ids;
  std::lock_guard<std::mutex> lock(mutex);
  auto [it, added] = ids.try_emplace(std::string(name), static_cast<std::uint32_t>(ids.size() + 1));
  return it->second;
}

const Val* Scope::find_handed_on(std::string_view name) const {
  // Walks from this scope outward; a scope that hides its loop is passed over for "loop" only, and
  // an unassigned placeholder does not stop the search, so an outer binding of the same name is
  // found. Null when nothing matches.
  for (const Scope* s = this; s != nullptr; s = s->parent.get()) {
    if (s->hides_loop_ && name == "loop") continue;
    const Val* v = s->find_local(name);
    if (v != nullptr && !(v->is_undefined() && v->undefined_info().unassigned)) return v;
  }
  return nullptr;
}

const Val* NameExpr::find(const RenderState& st) const {
  const Scope* scope = st.scope.get();
  // A hit in the scope chain is recorded in this thread's found-name cache under the name's id; a
  // global hit is returned uncached.
  if (const Val* v = scope->find(name)) {
    found_name(id, scope) = FoundName{scope, scope_layout(), v, id};
    return v;
  }
  return st.env->find_global(name);
}

namespace {

// Whether a dict key is the str `key`.
inline bool is_str_key(const core::Value& k, const std::string& key) {
  // Bytewise comparison; a non-str key such as an int never matches.
  return k.is_str() && text::same_bytes(k.as_str(), key);
}

}  // namespace

const core::Value* find_str_key(const core::Dict& d, const std::string& key,
                                std::atomic<std::size_t>& hint) {
  const auto& items = d.items();
  std::size_t h = hint.load(std::memory_order_relaxed);
  if (h < items.size() && is_str_key(items[h].first, key)) return &items[h].second;
  if (items.size() <= 16) {
    // Small records: a scan beats hashing the key. Rows that lack a key
    // shift the others by one, so look just around the hint first.
    for (std::size_t i : {h - 1, h + 1}) {
      if (i < items.size() && is_str_key(items[i].first, key)) {
        hint.store(i, std::memory_order_relaxed);
        return &items[i].second;
      }
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (is_str_key(items[i].first, key)) {
        hint.store(i, std::memory_order_relaxed);
        return &items[i].second;
      }
    }
    return nullptr;
  }
  // Past 16 items the dict's own hashed lookup is used, and on a hit the hint is recomputed for
  // the next row.
  const core::Value* v = d.find(core::Value(key));
  if (v != nullptr) {
    // Items are pairs in a vector, so the position follows from the address.
    auto pos = static_cast<std::size_t>(
        reinterpret_cast<const core::Dict::Item*>(reinterpret_cast<const char*>(v) -
                                                  offsetof(core::Dict::Item, second)) -
        items.data());
    // The hint changes only when the key is found, so a missing key leaves it for rows that do
    // have it.
    hint.store(pos, std::memory_order_relaxed);
  }
  return v;
}

namespace {

// The `loop` variable of a for loop.
struct LoopState {
  // Shared by the loop object and the cycle and changed closures, so each reads the index current
  // when it is called, not when it was created.
  std::vector<Val> items;
  std::size_t index = 0;  // index0 of the current iteration
  // Empty until changed() is first called, so the first call always returns true.
  std::optional<Val> last_changed;
};

class LoopObject : public HostObject {
 public:
  explicit LoopObject(std::shared_ptr<LoopState> state) : state_(std::move(state)) {}

  std::string type_name() const override { return "LoopContext"; }
  // Shown with the 1-based index over the length, e.g. <LoopContext 2/3>.
  std::string str() const override {
    return "<LoopContext " + std::to_string(state_->index + 1) + "/" +
           std::to_string(state_->items.size()) + ">";
  }

  // The attributes that need no name lookup.
  Val get(LoopAttr a) const {
    // For three items at the last iteration (i = 2): index 3, index0 2, revindex 1, revindex0 0,
    // first false, last true, length 3. LoopAttr::None gives a default Val.
    std::int64_t i = static_cast<std::int64_t>(state_->index);
    std::int64_t n = static_cast<std::int64_t>(state_->items.size());
    switch (a) {
      case LoopAttr::Index:
        return Val(i + 1);
      case LoopAttr::Index0:
        return Val(i);
      case LoopAttr::Revindex:
        return Val(n - i);
      case LoopAttr::Revindex0:
        return Val(n - i - 1);
      case LoopAttr::First:
        return Val(i == 0);
      case LoopAttr::Last:
        return Val(i == n - 1);
      case LoopAttr::Length:
        return Val(n);
      case LoopAttr::None:
        break;
    }
    return Val();
  }

  std::optional<Val> getattr(std::string_view name) const override {
    // Names loop_attr_named knows are answered by get; the rest are matched here by name and
    // anything else is unknown.
    if (LoopAttr a = loop_attr_named(name); a != LoopAttr::None) return get(a);
    const auto& items = state_->items;
    std::size_t index = state_->index;
    std::int64_t i = static_cast<std::int64_t>(index);
    std::int64_t n = static_cast<std::int64_t>(items.size());
    // depth and depth0 are constant here, 1 and 0.
    if (name == "depth") return Val(1);
    if (name == "depth0") return Val(0);
    if (name == "previtem") {
      // On the first iteration previtem, and on the last nextitem, is an Undefined whose hint says
      // why.
      if (i > 0) return items[index - 1];
      UndefinedInfo info;
      info.name = "previtem";
      info.hint = "there is no previous item";
      return Val::undefined(std::move(info));
    }
    if (name == "nextitem") {
      if (i + 1 < n) return items[index + 1];
      UndefinedInfo info;
      info.name = "nextitem";
      info.hint = "there is no next item";
      return Val::undefined(std::move(info));
    }
    if (name == "cycle") {
      auto state = state_;
      return Val::function("cycle", [state](CallContext&, const Args& args, const Kwargs&) {
        if (args.empty()) throw core::TypeError("no items for cycling given");
        // Picks by the index at call time: on iteration index0 4, cycle('a', 'b', 'c') gives 'b',
        // since 4 % 3 is 1.
        return args[state->index % args.size()];
      });
    }
    if (name == "changed") {
      auto state = state_;
      return Val::function("changed", [state](CallContext&, const Args& args, const Kwargs&) {
        // The arguments are packed as one list and compared with those of the previous call; a
        // difference, or the first call, records them and returns true.
        Val now = make_list(args);
        if (!state->last_changed || !equals(*state->last_changed, now)) {
          state->last_changed = now;
          return Val(true);
        }
        return Val(false);
      });
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<LoopState> state_;
};

}  // namespace

Val GetattrExpr::lookup(const Val& o) const {
  // loop.index and its kind are read from the loop's state by enum; typeid matches exactly
  // LoopObject, and any other object takes the named lookup below.
  if (loop_attr != LoopAttr::None && o.is_object()) {
    // loop.index, loop.last...: read from the loop's state without going
    // through the name.
    if (typeid(o.object()) == typeid(LoopObject)) {
      return static_cast<const LoopObject&>(o.object()).get(loop_attr);
    }
  }
  // Skipped when the attribute names a dict method, because get_attribute gives methods priority
  // over keys and this path would return the key instead.
  if (!dict_method && o.is_data()) {
    const core::Value& d = o.data();
    if (d.is_dict()) {
      // Rows of one table share a layout: the key is most often where it
      // was the last time, so try there before the call.
      const auto& items = d.as_dict().items();
      std::size_t h = hint.load(std::memory_order_relaxed);
      if (h < items.size() && is_str_key(items[h].first, attr)) return o.child(&items[h].second);
      if (const core::Value* v = find_str_key(d.as_dict(), attr, hint)) return o.child(v);
      // A dict without the key gives the node's prepared `missing` value without building a new
      // Undefined.
      return missing;
    }
  }
  return get_attribute(o, attr);
}

const core::Value* GetattrExpr::peek_or_missing(const RenderState& st, bool& missing) const {
  // Returns a pointer into stored dict data without making a Val; missing is true only when the
  // object is a dict that lacks the key, while a null result with missing false means the caller
  // must evaluate instead.
  missing = false;
  if (dict_method) return nullptr;
  const core::Value* o = obj->peek(st);
  if (o == nullptr || !o->is_dict()) return nullptr;
  const auto& items = o->as_dict().items();
  std::size_t h = hint.load(std::memory_order_relaxed);
  if (h < items.size() && is_str_key(items[h].first, attr)) return &items[h].second;
  const core::Value* v = find_str_key(o->as_dict(), attr, hint);
  missing = v == nullptr;
  return v;
}

Val GetattrExpr::eval(RenderState& st) const {
  // A stored variable is read in place; only a computed object is kept.
  if (const Val* stored = obj->stored(st)) return lookup(*stored);
  return lookup(obj->eval(st));
}

Val GetitemExpr::lookup(RenderState& st, const Val& o) const {
  // index holds a literal integer key; when it is out of range or the object is not a list or
  // tuple, get_item handles it with the evaluated key.
  if (index && o.is_data()) {
    // A literal index into a list or tuple: a[3], a[-1].
    const core::Value& d = o.data();
    if (d.is_sequence()) {
      const auto& items = d.items();
      std::int64_t i = *index;
      std::int64_t n = static_cast<std::int64_t>(items.size());
      if (i < 0) i += n;
      if (i >= 0 && i < n) return o.child(&items[static_cast<std::size_t>(i)]);
    }
  }
  return get_item(o, key->eval(st));
}

const core::Value* GetitemExpr::peek(const RenderState& st) const {
  // Null whenever the literal index cannot be answered from stored data: no literal, nothing
  // stored, not a sequence, or out of range; the caller then evaluates.
  if (!index) return nullptr;
  const core::Value* o = obj->peek(st);
  if (o == nullptr || !o->is_sequence()) return nullptr;
  const auto& items = o->items();
  std::int64_t i = *index;
  std::int64_t n = static_cast<std::int64_t>(items.size());
  if (i < 0) i += n;
  if (i < 0 || i >= n) return nullptr;
  return &items[static_cast<std::size_t>(i)];
}

Val GetitemExpr::eval(RenderState& st) const {
  if (const Val* stored = obj->stored(st)) return lookup(st, *stored);
  return lookup(st, obj->eval(st));
}

Val SliceExpr::eval(RenderState& st) const {
  auto s = std::make_shared<SliceObject>();
  // Bounds are evaluated start, stop, step in that order; an absent bound or None stays unset,
  // bools count as ints, and anything else raises. The result is a SliceObject that get_item takes
  // as a key.
  auto bound = [&](const ExprP& e) -> std::optional<std::int64_t> {
    if (!e) return std::nullopt;
    Val v = e->eval(st);
    if (v.is_data() && v.data().is_none()) return std::nullopt;
    if (v.is_data() && is_intlike(v.data())) return v.data().as_int();
    throw core::TypeError("slice indices must be integers or None or have an __index__ method");
  };
  s->start = bound(start);
  s->stop = bound(stop);
  s->step = bound(step);
  return Val(std::shared_ptr<const HostObject>(std::move(s)));
}

Val BinaryExpr::eval(RenderState& st) const {
  // Both operands are evaluated, left first, before either is checked for undefined or type.
  Val a = left->eval(st);
  Val b = right->eval(st);
  return arith(op, a, b);
}

Val UnaryExpr::eval(RenderState& st) const {
  Val v = operand->eval(st);
  if (v.is_undefined()) v.fail_undefined();
  if (is_num(v)) {
    const core::Value& d = v.data();
    if (is_intlike(d)) {
      std::int64_t i = d.as_int();
      // Unary plus turns a bool into an int, +True giving 1; negating INT64_MIN would overflow and
      // raises.
      if (!negate) return Val(i);
      check_overflow(i == std::numeric_limits<std::int64_t>::min());
      return Val(-i);
    }
    return Val(negate ? -d.as_double() : d.as_double());
  }
  throw core::TypeError(std::string("bad operand type for unary ") + (negate ? "-" : "+") + ": '" +
                        v.type_name() + "'");
}

Val NotExpr::eval(RenderState& st) const { return Val(!truthy(operand->eval(st))); }

Val AndOrExpr::eval(RenderState& st) const {
  Val a = left->eval(st);
  // The deciding operand itself is returned, not a bool, so 0 or 'x' gives 'x'; the right side is
  // evaluated only when the left does not decide.
  if (is_and ? !truthy(a) : truthy(a)) return a;
  return right->eval(st);
}

Val CompareExpr::eval(RenderState& st) const {
  Val a = first->eval(st);
  // a < b < c evaluates each operand once; each link compares the previous right operand with the
  // next, and the first false link returns without evaluating the rest.
  for (const auto& [op, expr] : rest) {
    Val b = expr->eval(st);
    bool ok = false;
    switch (op) {
      case CmpOp::Eq:
        ok = equals(a, b);
        break;
      case CmpOp::Ne:
        ok = !equals(a, b);
        break;
      case CmpOp::Lt:
        ok = compare3(a, b, "<") == -1;
        break;
      case CmpOp::Gt:
        ok = compare3(a, b, ">") == 1;
        break;
      case CmpOp::Le: {
        int c = compare3(a, b, "<=");
        ok = c == -1 || c == 0;
        break;
      }
      case CmpOp::Ge: {
        int c = compare3(a, b, ">=");
        ok = c == 1 || c == 0;
        break;
      }
      case CmpOp::In:
        ok = contains(a, b);
        break;
      case CmpOp::NotIn:
        ok = !contains(a, b);
        break;
    }
    if (!ok) return Val(false);
    a = std::move(b);
  }
  return Val(true);
}

Val ConcatExpr::eval(RenderState& st) const {
  std::vector<Val> values;
  values.reserve(parts.size());
  bool any_markup = false;
  // All parts are evaluated first, so whether any is markup is known before anything is appended.
  for (const auto& p : parts) {
    values.push_back(p->eval(st));
    any_markup = any_markup || values.back().is_markup();
  }
  std::string out;
  // Under autoescape with at least one markup part, the other parts are escaped and the result is
  // markup; otherwise every part goes through append_str and the result is a plain str.
  if (st.autoescape && any_markup) {
    for (const auto& v : values) {
      if (v.is_markup()) {
        out += v.markup_text();
      } else {
        append_escaped(out, to_str(v));
      }
    }
    return Val(Markup{std::move(out)});
  }
  for (const auto& v : values) append_str(out, v);
  return Val(std::move(out));
}

Val CondExpr::eval(RenderState& st) const {
  if (truthy(test->eval(st))) return then->eval(st);
  if (otherwise) return otherwise->eval(st);
  // An inline if without else, when false, gives an Undefined whose hint names the line.
  UndefinedInfo info;
  info.hint = "the inline if-expression on line " + std::to_string(line) +
              " evaluated to false and no else section was defined.";
  return Val::undefined(std::move(info));
}

Val ListExpr::eval(RenderState& st) const {
  std::vector<Val> values;
  values.reserve(items.size());
  for (const auto& e : items) values.push_back(e->eval(st));
  return make_list(std::move(values), tuple);
}

Val DictExpr::eval(RenderState& st) const {
  // Each key and value are evaluated before the key is checked; unlike get_item, an undefined or
  // unhashable key raises here.
  core::Dict d;
  for (const auto& [k, v] : items) {
    Val key = k->eval(st);
    Val value = v->eval(st);
    if (key.is_undefined()) throw core::TypeError("unhashable type: 'Undefined'");
    const core::Value& kd = key.data();
    if (kd.is_list() || kd.is_dict()) {
      throw core::TypeError("unhashable type: '" + std::string(kd.type_name()) + "'");
    }
    d.set(kd, value.to_data());
  }
  return Val(core::Value(std::move(d)));
}

void CallArgs::eval(RenderState& st, Args& args_out, Kwargs& kwargs_out) const {
  // Appends in this order: positional, keyword, then the items of *args after the positional ones
  // and the entries of **kwargs after the keywords; duplicates are not checked here, and the
  // output vectors are appended to, not cleared.
  args_out.reserve(args.size());
  for (const auto& e : args) args_out.push_back(e->eval(st));
  for (const auto& [k, e] : kwargs) kwargs_out.emplace_back(k, e->eval(st));
  if (dyn_args) {
    for (auto& v : iterate(dyn_args->eval(st))) args_out.push_back(std::move(v));
  }
  if (dyn_kwargs) {
    Val d = dyn_kwargs->eval(st);
    if (!d.is_data() || !d.data().is_dict()) {
      throw core::TypeError("argument after ** must be a mapping, not " + d.type_name());
    }
    for (const auto& [k, v] : d.data().as_dict()) {
      // Every key of the ** mapping must be a str; each value is handed on as a child of the
      // mapping.
      if (!k.is_str()) throw core::TypeError("keywords must be strings");
      kwargs_out.emplace_back(k.as_str(), d.child(&v));
    }
  }
}

Val CallExpr::eval(RenderState& st) const {
  // A call of format on literal text; opaque.note records, by position, each argument that had to
  // be evaluated, before it is converted to data.
  if (format_text != nullptr) {
    // 'text'.format(a, b): the arguments go straight into core's list, stored
    // data copied from where it is, computed values moved.
    PooledValues pooled;
    std::vector<core::Value>& a = pooled.list();
    FormatOpaqueArgs opaque;
    for (const auto& e : args.args) {
      if (const core::Value* d = e->peek(st)) {
        a.push_back(*d);
      } else {
        Val v = e->eval(st);
        opaque.note(a.size(), v);
        a.push_back(format_arg_data(std::move(v)));
      }
    }
    return Val(opaque.format(*format_text, a));
  }
  if (method != nullptr) {
    // obj.name(...) on a str, dict or list: call the method directly. A dict
    // key that shadows nothing is not a method, so fall back to the lookup.
    Val self = method->obj->eval(st);
    // Non-dict data, markup, or a dict when the name is a dict method: the built-in method is
    // tried with the evaluated arguments, and the attribute lookup is the fallback when no
    // built-in answers.
    if ((self.is_data() && !self.data().is_dict()) || self.is_markup() ||
        (self.is_data() && method->dict_method)) {
      PooledArgs pooled;
      Args& a = pooled.args();
      Kwargs& kw = pooled.kwargs();
      args.eval(st, a, kw);
      if (auto r = call_builtin_method(methods, self, method->attr, a, kw)) return std::move(*r);
      Val fn = get_attribute(self, method->attr);
      CallContext ctx = st.call_context();
      return call_value(ctx, fn, a, kw);
    }
    // Other receivers (a dict key, a host object) resolve the attribute before any argument is
    // evaluated, so a lookup failure comes before argument errors.
    Val fn = get_attribute(self, method->attr);
    PooledArgs pooled;
    Args& a = pooled.args();
    Kwargs& kw = pooled.kwargs();
    args.eval(st, a, kw);
    CallContext ctx = st.call_context();
    return call_value(ctx, fn, a, kw);
  }
  Val fn = callee->eval(st);
  PooledArgs pooled;
  Args& a = pooled.args();
  Kwargs& kw = pooled.kwargs();
  args.eval(st, a, kw);
  CallContext ctx = st.call_context();
  return call_value(ctx, fn, a, kw);
}

Val CallExpr::eval_with_caller(RenderState& st, Val caller) const {
  // The block's caller is added last as the keyword "caller", after the call's own arguments.
  Val fn = callee->eval(st);
  Args a;
  Kwargs kw;
  args.eval(st, a, kw);
  kw.emplace_back("caller", std::move(caller));
  CallContext ctx = st.call_context();
  return call_value(ctx, fn, a, kw);
}

void CallArgs::prepare_constants() {
  // Cleared first, so any early return leaves constant false with empty lists; constant becomes
  // true only without *args or **kwargs and when every argument expression has a constant value,
  // borrowed through Val::borrow.
  constant = false;
  constant_args.clear();
  constant_kwargs.clear();
  if (dyn_args || dyn_kwargs) return;
  Args a;
  Kwargs kw;
  for (const auto& e : args) {
    const core::Value* c = e->constant();
    if (c == nullptr) return;
    a.push_back(Val::borrow(*c));
  }
  for (const auto& [k, e] : kwargs) {
    const core::Value* c = e->constant();
    if (c == nullptr) return;
    kw.emplace_back(k, Val::borrow(*c));
  }
  constant_args = std::move(a);
  constant_kwargs = std::move(kw);
  constant = true;
}

namespace {

inline Val call_filter(const FilterSlot& f, CallContext& ctx, Val&& input, const Args& args,
                       const Kwargs& kwargs) {
  // A filter with an owned entry takes the input by rvalue and may consume it; otherwise fn
  // receives it as a const reference.
  if (f.owned != nullptr) return f.owned(ctx, std::move(input), args, kwargs);
  return f.fn(ctx, input, args, kwargs);
}

}  // namespace

Val FilterExpr::apply_slow(RenderState& st, Val&& input_value) const {
  // An unknown filter raises only when it is applied; the arguments are then evaluated for each
  // call.
  if (filter == nullptr) throw TemplateRuntimeError("No filter named '" + name + "' found.");
  CallContext ctx = st.call_context();
  PooledArgs pooled;
  Args& a = pooled.args();
  Kwargs& kw = pooled.kwargs();
  args.eval(st, a, kw);
  return call_filter(*filter, ctx, std::move(input_value), a, kw);
}

Val FilterExpr::apply(RenderState& st, Val&& input_value) const {
  // Literal arguments (or none) were evaluated by the parser.
  if (filter != nullptr && args.constant) {
    CallContext ctx = st.call_context();
    return call_filter(*filter, ctx, std::move(input_value), args.constant_args,
                       args.constant_kwargs);
  }
  return apply_slow(st, std::move(input_value));
}

Val FilterExpr::call(RenderState& st, Val&& input_value) const {
  // A built-in filter bound to its constant arguments by bind_builtin runs through
  // apply_bound_filter without the generic call.
  if (is_bound()) {
    CallContext ctx = st.call_context();
    return apply_bound_filter(bound, ctx, std::move(input_value));
  }
  return apply(st, std::move(input_value));
}

void FilterExpr::bind_builtin() {
  // Reset first so a stale binding never survives; binding needs a known built-in filter and
  // constant arguments, so prepare_constants must run before this.
  bound = BoundFilter{};
  if (filter == nullptr || filter->builtin == BuiltinFilter::None || !args.constant) return;
  bind_builtin_filter(filter->builtin, args.constant_args, args.constant_kwargs, bound);
}

Val FilterExpr::eval_on(RenderState& st, Val seed) const {
  // The innermost filter of the chain, the one without input, receives the seed, and each outer
  // one the result within: for a block filtered by upper|trim, upper gets the block text and trim
  // gets upper's result.
  if (!input) return apply(st, std::move(seed));
  return apply(st, static_cast<const FilterExpr&>(*input).eval_on(st, std::move(seed)));
}

Val TestExpr::eval(RenderState& st) const {
  // The input is evaluated before the test is checked, so its errors come first; the test's result
  // is wrapped as a Val.
  Val v = input->eval(st);
  if (test == nullptr) throw TemplateRuntimeError("No test named '" + name + "' found.");
  if (args.empty()) {
    CallContext ctx = st.call_context();
    return Val((*test)(ctx, v, kNoArgs, kNoKwargs));
  }
  PooledArgs pooled;
  Args& a = pooled.args();
  Kwargs& kw = pooled.kwargs();
  args.eval(st, a, kw);
  CallContext ctx = st.call_context();
  return Val((*test)(ctx, v, a, kw));
}

// ---- macros

namespace {

class MacroObject : public HostObject {
 public:
  // Captures the definition, the scope the macro was defined in, and the environment, template,
  // autoescape setting and depth of that moment; the environment pointer must outlive the macro.
  MacroObject(std::shared_ptr<const MacroDef> def, std::shared_ptr<Scope> closure,
              const RenderState& st)
      : def_(std::move(def)),
        closure_(std::move(closure)),
        env_(st.env),
        tmpl_(st.tmpl),
        autoescape_(st.autoescape),
        depth_(st.depth) {}

  std::string type_name() const override { return "Macro"; }
  // The macro is stored in the very scope it closes over, so scope and macro keep each other
  // alive; dropping the closure, which RenderSession does at its end, breaks that cycle.
  void release() const override { closure_.reset(); }
  bool callable() const override { return true; }
  std::string str() const override { return "<Macro '" + def_->name + "'>"; }

  std::optional<Val> getattr(std::string_view name) const override {
    if (name == "name") return Val(def_->name);
    // arguments is a tuple of the parameter names in declaration order.
    if (name == "arguments") {
      core::List l;
      for (const auto& p : def_->params) l.emplace_back(p);
      return Val(core::Value(core::Tuple{std::move(l)}));
    }
    if (name == "caller") return Val(def_->uses_caller);
    if (name == "catch_kwargs") return Val(def_->uses_kwargs);
    if (name == "catch_varargs") return Val(def_->uses_varargs);
    return std::nullopt;
  }

  Val call(CallContext& ctx, const Args& args, const Kwargs& kwargs) const override {
    std::string out;
    call_into(args, kwargs, out);
    // The caller's autoescape decides whether the text comes back as markup; the macro's own
    // autoescape_ governs escaping inside its body.
    if (ctx.autoescape) return Val(Markup{std::move(out)});
    return Val(std::move(out));
  }

  // Renders the call at the end of out: what printing the call's value
  // writes, escaped or not, since the value is the rendered text (markup
  // under autoescape).
  void call_into(const Args& args, const Kwargs& kwargs, std::string& out) const {
    // Binding: positional arguments fill parameters in order, then keywords fill the rest by name.
    // For macro m(a, b), m(1, b=2) binds a = 1 and b = 2, while m(1, a=2) leaves a=2 untaken and
    // raises "takes no keyword argument 'a'".
    DepthGuard guard;
    const MacroDef& def = *def_;
    const std::size_t count = def.params.size();
    // Keyword arguments are taken by name; most calls pass none.
    std::vector<bool> taken(kwargs.size(), false);
    auto take_kwarg = [&](const std::string& name) -> const Val* {
      for (std::size_t k = 0; k < kwargs.size(); ++k) {
        if (!taken[k] && kwargs[k].first == name) {
          taken[k] = true;
          return &kwargs[k].second;
        }
      }
      return nullptr;
    };
    const std::size_t positional = std::min(args.size(), count);
    // The value of each parameter, if passed; on the stack for most macros.
    std::array<const Val*, 8> few{};
    std::vector<const Val*> many;
    if (count > few.size()) many.assign(count, nullptr);
    const Val** values = count > few.size() ? many.data() : few.data();
    for (std::size_t i = 0; i < positional; ++i) values[i] = &args[i];
    if (!kwargs.empty())
      for (std::size_t i = positional; i < count; ++i) values[i] = take_kwarg(def.params[i]);
    // A caller keyword is claimed only by a macro that uses caller; otherwise it stays untaken and
    // is handled below.
    const Val* caller = def.uses_caller && !kwargs.empty() ? take_kwarg("caller") : nullptr;
    if (!def.uses_kwargs) {
      // Without **kwargs the first untaken keyword is an error; if an untaken "caller" comes at or
      // after it, the message is about two caller values instead.
      for (std::size_t k = 0; k < kwargs.size(); ++k) {
        if (taken[k]) continue;
        for (std::size_t j = k; j < kwargs.size(); ++j) {
          if (!taken[j] && kwargs[j].first == "caller") {
            throw core::TypeError("macro " + core::py_repr_str(def.name) +
                                  " was invoked with two values for the special caller argument. "
                                  "This is most likely a bug.");
          }
        }
        throw core::TypeError("macro " + core::py_repr_str(def.name) +
                              " takes no keyword argument " + core::py_repr_str(kwargs[k].first));
      }
    }
    // Extra positional arguments raise unless the macro collects varargs.
    if (!def.uses_varargs && args.size() > count) {
      throw core::TypeError("macro " + core::py_repr_str(def.name) + " takes not more than " +
                            std::to_string(count) + " argument(s)");
    }
    // The call's scope is a child of the closure, so the body sees the scope of definition, not
    // the caller's.
    auto scope = std::make_shared<Scope>(closure_);
    scope->reserve(count + def.uses_caller + def.uses_kwargs + def.uses_varargs);
    RenderState st{env_, tmpl_, scope, autoescape_, depth_ + 1};
    // Parameters in order; a missing one takes its default, evaluated in the
    // macro's scope so it can refer to earlier parameters.
    const std::size_t first_default = count - def.defaults.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (values[i] != nullptr) {
        scope->set(def.params[i], *values[i]);
      } else if (i >= first_default) {
        scope->set(def.params[i], def.defaults[i - first_default]->eval(st));
      } else {
        // A required parameter left out becomes an Undefined whose hint names it, not an immediate
        // error.
        UndefinedInfo info;
        info.name = def.params[i];
        info.hint = "parameter " + core::py_repr_str(def.params[i]) + " was not provided";
        scope->set(def.params[i], Val::undefined(std::move(info)));
      }
    }
    if (def.uses_caller) {
      if (caller != nullptr) {
        scope->set("caller", *caller);
      } else {
        UndefinedInfo info;
        info.name = "caller";
        info.hint = "No caller defined";
        scope->set("caller", Val::undefined(std::move(info)));
      }
    }
    if (def.uses_kwargs) {
      core::Dict d;
      // Keywords no parameter claimed go into the kwargs dict as data.
      for (std::size_t k = 0; k < kwargs.size(); ++k)
        if (!taken[k]) d.set(core::Value(kwargs[k].first), kwargs[k].second.to_data());
      scope->set("kwargs", Val(core::Value(std::move(d))));
    }
    if (def.uses_varargs) {
      std::vector<Val> extra;
      // Positional arguments past the parameters become the varargs tuple.
      for (std::size_t i = count; i < args.size(); ++i) extra.push_back(args[i]);
      scope->set("varargs", make_list(std::move(extra), true));
    }
    render_body(def.body, st, out);
  }

 private:
  std::shared_ptr<const MacroDef> def_;
  // Mutable so that release() can drop the closure on a const object.
  mutable std::shared_ptr<Scope> closure_;
  const Environment* env_;
  std::shared_ptr<const TemplateImpl> tmpl_;
  bool autoescape_;
  int depth_;
};

}  // namespace

void CallExpr::print(RenderState& st, std::string& out) const {
  if (method == nullptr && format_text == nullptr) {
    // Only a plain call whose callee is a stored macro is rendered straight into the output; every
    // other call is evaluated and written by Expr::print.
    const Val* stored_fn = callee->stored(st);
    if (stored_fn != nullptr && stored_fn->is_object()) {
      if (const auto* macro = stored_fn->object_as<MacroObject>()) {
        // Held while the call runs, whatever the arguments rebind.
        const Val fn = *stored_fn;
        PooledArgs pooled;
        Args& a = pooled.args();
        Kwargs& kw = pooled.kwargs();
        args.eval(st, a, kw);
        // A call that fails leaves nothing, as when its value is printed.
        const std::size_t mark = out.size();
        try {
          macro->call_into(a, kw, out);
        } catch (...) {
          out.resize(mark);
          throw;
        }
        return;
      }
    }
  }
  Expr::print(st, out);
}

namespace {

// An imported template: its exported names and its output.
class ModuleObject : public HostObject {
 public:
  // An imported template: attributes are its exported names, and its str is the text it rendered.
  ModuleObject(std::string name, std::vector<std::pair<std::string, Val>> exports, std::string body)
      : name_(std::move(name)), exports_(std::move(exports)), body_(std::move(body)) {}
  std::string type_name() const override { return "TemplateModule"; }
  std::string str() const override { return body_; }
  // The rendered body is written as it is under autoescape, not escaped again.
  bool safe_str() const override { return true; }
  std::optional<Val> getattr(std::string_view name) const override {
    for (const auto& [k, v] : exports_)
      if (k == name) return v;
    return std::nullopt;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<std::pair<std::string, Val>> exports_;
  std::string body_;
};

std::shared_ptr<const TemplateImpl> load_named(const RenderState& st, const Val& name_value,
                                               bool ignore_missing) {
  // A list or tuple of names is tried in order and the first template found is returned; a single
  // name's TemplateNotFound is rethrown unless ignore_missing is set. Non-text names raise
  // TypeError when reached.
  if (name_value.is_undefined()) name_value.fail_undefined();
  std::vector<Val> names;
  bool many = false;
  if (name_value.is_data() && name_value.data().is_sequence()) {
    names = iterate(name_value);
    many = true;
  } else {
    names.push_back(name_value);
  }
  for (const auto& n : names) {
    if (!n.is_text()) {
      throw core::TypeError("template names must be strings, not " + n.type_name());
    }
    try {
      return st.env->load(n.text());
    } catch (const TemplateNotFound&) {
      if (!many && !ignore_missing) throw;
    }
  }
  // With ignore_missing, none found gives null, including for an empty list.
  if (ignore_missing) return nullptr;
  if (names.empty()) throw TemplateNotFound("", "Tried to select from an empty list of templates.");
  std::string listed;
  for (const auto& n : names) {
    if (!listed.empty()) listed += ", ";
    listed += core::py_repr_str(to_str(n));
  }
  // The error names the first template and lists them all by repr: for ['a.html', 'b.html'] the
  // message ends with "'a.html', 'b.html'".
  throw TemplateNotFound(to_str(names.front()),
                         "none of the templates given were found: " + listed);
}

Val import_module(RenderState& st, const Expr& name_expr, bool with_context) {
  // The imported template renders into its own top scope, whose parent is the importer's scope
  // only with context; the output is kept as the module's text.
  auto tmpl = load_named(st, name_expr.eval(st), false);
  auto context = with_context ? st.scope : nullptr;
  auto top = std::make_shared<Scope>(context);
  top->set_hands_on();
  std::string body;
  render_template(*st.env, tmpl, top, st.depth + 1, body);
  std::vector<std::pair<std::string, Val>> exports;
  for (const auto& [k, v] : top->vars()) {
    // Every assigned top-level name not starting with an underscore is exported; unassigned
    // placeholders and private names are left out.
    bool assigned = !(v.is_undefined() && v.undefined_info().unassigned);
    if (assigned && !k.empty() && k[0] != '_') exports.emplace_back(k, v);
  }
  return Val(std::shared_ptr<const HostObject>(
      std::make_shared<ModuleObject>(tmpl->name, std::move(exports), std::move(body))));
}

void write_value(RenderState& st, const Val& v, std::string& out) {
  // Under autoescape markup and safe objects are written as they are, str data and everything else
  // escaped; without autoescape append_str writes the value.
  if (st.autoescape) {
    if (v.is_markup()) {
      out += v.markup_text();
    } else if (v.is_data() && v.data().is_str()) {
      append_escaped(out, v.data().as_str());
    } else if (v.is_object() && v.object().safe_str()) {
      out += v.object().str();
    } else {
      append_escaped(out, to_str(v));
    }
  } else {
    append_str(out, v);
  }
}

}  // namespace

// ---- assignment

void assign(RenderState& st, const Target& target, Val value) {
  switch (target.kind) {
    case Target::Kind::Name:
      // A plain name is set in the innermost scope, so it vanishes when a block's scope is
      // dropped.
      st.scope->set(target.name, std::move(value));
      return;
    case Target::Kind::NamespaceAttr: {
      // ns.attr = value mutates the namespace object itself, so the change is seen wherever that
      // namespace is referenced, across scopes.
      Val ns = st.lookup(target.name);
      const auto* obj = ns.object_as<NamespaceObject>();
      if (obj == nullptr) {
        throw TemplateRuntimeError("cannot assign attribute on non-namespace object");
      }
      obj->set(target.attr, std::move(value));
      return;
    }
    case Target::Kind::Tuple: {
      // The value is iterated completely, and the count must match exactly: for a, b = [1, 2, 3]
      // it raises "too many values to unpack (expected 2)". Nested targets are assigned
      // recursively.
      std::vector<Val> items = iterate(value);
      std::size_t want = target.items.size();
      if (items.size() < want) {
        throw core::ValueError("not enough values to unpack (expected " + std::to_string(want) +
                               ", got " + std::to_string(items.size()) + ")");
      }
      if (items.size() > want) {
        throw core::ValueError("too many values to unpack (expected " + std::to_string(want) + ")");
      }
      for (std::size_t i = 0; i < want; ++i) assign(st, target.items[i], std::move(items[i]));
      return;
    }
  }
}

// ---- statements

void render_body(const Body& body, RenderState& st, std::string& out) {
  // Statements render in order into the same output.
  for (const auto& s : body) s->render(st, out);
}

namespace {

// Appends plain data as unescaped output prints it.
inline void print_data(const core::Value& d, std::string& out) {
  // str data is appended byte for byte; other data goes through append_str.
  if (d.is_str()) {
    out += d.as_str();
  } else {
    append_str(out, d);
  }
}

}  // namespace

void Expr::print(RenderState& st, std::string& out) const {
  // Without autoescape, stored data is printed in place through peek and no Val is made; under
  // autoescape the value is always evaluated so write_value can escape it.
  if (!st.autoescape) {
    if (const core::Value* d = peek(st)) {
      print_data(*d, out);
      return;
    }
  }
  Val v = eval(st);
  // Most printed values are plain str data in unescaped output.
  if (!st.autoescape && v.is_data()) {
    const core::Value& d = v.data();
    if (d.is_str()) {
      out += d.as_str();
      return;
    }
  }
  write_value(st, v, out);
}

namespace {

// Applies chain[i..n) (i < n) to v, each filter's result going straight
// into the next call; one return, so the result is built where the caller
// wants it.
Val finish_chain(RenderState& st, const FilterExpr* const* chain, std::size_t i, std::size_t n,
                 Val&& v) {
  // Requires i < n; each result is moved into the next filter.
  Val r = chain[i]->call(st, std::move(v));
  while (++i < n) r = chain[i]->call(st, std::move(r));
  return r;
}

// The pipe's value as a Val, taking the text back out of the output.
Val pipe_value(PrintPipe& pipe, std::string& out, Val* computed) {
  // Text results sit at the end of out from pipe.start; they are cut back out so the general path
  // can take them as a value.
  switch (pipe.kind) {
    case PrintPipe::Kind::Text: {
      Val v(out.substr(pipe.start));
      out.resize(pipe.start);
      return v;
    }
    case PrintPipe::Kind::Int:
      return Val(pipe.number);
    case PrintPipe::Kind::Float:
      return Val(pipe.real);
    case PrintPipe::Kind::Data:
      break;
  }
  // When the pipe still points at the evaluated input, that Val is moved instead of copying its
  // data.
  if (computed != nullptr && pipe.data == &computed->data()) return std::move(*computed);
  return Val(*pipe.data);
}

// Whether a copy of d is cheap: anything but a container.
inline bool cheap_to_copy(const core::Value& d) { return !d.is_sequence() && !d.is_dict(); }

// Runs chain[i..n) on `data`: built-in filters in place at the end of the
// output (stored text is copied once, straight into it, and rewritten
// there); from the first filter that cannot (a host filter, an input of
// another type) on, the general path takes the value reached so far.
// `computed` holds `data` when the chain's input had to be evaluated.
// False, with nothing written, when the value reached is a stored container
// that only a copy could hand on: then the caller evaluates the chain anew.
bool print_piped(RenderState& st, std::string& out, const FilterExpr* const* chain, std::size_t i,
                 std::size_t n, const core::Value* data, Val* computed) {
  // Bound filters run in place until one declines; a throw from any of them cuts out back to the
  // starting size so nothing partial stays written.
  PrintPipe pipe;
  pipe.data = data;
  std::size_t mark = out.size();
  try {
    for (; i < n; ++i) {
      if (!chain[i]->is_bound() || !pipe_bound_filter(chain[i]->bound, pipe, out)) break;
    }
  } catch (...) {
    out.resize(mark);
    throw;
  }
  // A filter declined: the rest of the chain runs on the general path from the value reached,
  // unless that would mean copying a stored container.
  if (i < n) {
    if (pipe.kind == PrintPipe::Kind::Data && !cheap_to_copy(*pipe.data) &&
        (computed == nullptr || pipe.data != &computed->data()))
      return false;
    write_value(st, finish_chain(st, chain, i, n, pipe_value(pipe, out, computed)), out);
    return true;
  }
  // Every filter ran in place: a Text result is already in out, and the other kinds are printed
  // now.
  switch (pipe.kind) {
    case PrintPipe::Kind::Data:
      print_data(*pipe.data, out);
      break;
    case PrintPipe::Kind::Int:
      core::append_py_int(out, pipe.number);
      break;
    case PrintPipe::Kind::Float:
      append_pipe_float(out, pipe);
      break;
    case PrintPipe::Kind::Text:
      break;
  }
  return true;
}

}  // namespace

void FilterExpr::link_chain() {
  // Walks from this filter down through the filters it takes input from, then reverses, so
  // chain[0] is applied first and chain_source is the expression below them: for x|trim|upper,
  // chain is [trim, upper] and chain_source is x.
  chain_length = 0;
  chain_source = nullptr;
  std::vector<const FilterExpr*> links;
  const Expr* source = this;
  for (const FilterExpr* f = this; f != nullptr && f->input; f = source->as_filter()) {
    links.push_back(f);
    source = f->input.get();
  }
  // Longer chains (rare) take the general path.
  if (links.size() > kMaxChain) return;
  std::reverse_copy(links.begin(), links.end(), chain.begin());
  chain_length = static_cast<std::uint8_t>(links.size());
  chain_source = source;
}

void FilterExpr::print(RenderState& st, std::string& out) const {
  // The piped paths are for unescaped output only; a chain that link_chain left at length 0 takes
  // the general path too.
  if (st.autoescape || chain_length == 0) {
    Expr::print(st, out);
    return;
  }
  const FilterExpr* const* links = chain.data();
  const std::size_t n = chain_length;
  bool missing = false;
  const core::Value* data = chain_source->peek_or_missing(st, missing);
  if (!links[0]->is_bound()) {
    // A host filter first: stored plain data is lent to it without
    // evaluating the chain's input; the result is written before any
    // statement can change what it reads.
    if (data != nullptr) {
      write_value(st, finish_chain(st, links, 0, n, Val::borrow(*data)), out);
    } else {
      Expr::print(st, out);
    }
    return;
  }
  if (data != nullptr) {
    if (!print_piped(st, out, links, 0, n, data, nullptr)) Expr::print(st, out);
    return;
  }
  // default() of plain data first: a missing input is that data.
  const core::Value* fallback = links[0]->bound.default_data();
  if (missing && fallback != nullptr) {
    if (!print_piped(st, out, links, 1, n, fallback, nullptr)) Expr::print(st, out);
    return;
  }
  // Otherwise the source is evaluated once; data goes through the pipe with the Val available to
  // move, and an Undefined under a default() takes the default's data.
  Val computed = chain_source->eval(st);
  if (computed.is_data()) {
    print_piped(st, out, links, 0, n, &computed.data(), &computed);
    return;
  }
  if (computed.is_undefined() && fallback != nullptr) {
    if (!print_piped(st, out, links, 1, n, fallback, nullptr)) Expr::print(st, out);
    return;
  }
  // Anything else, such as markup or a host object, runs the whole chain on the general path.
  write_value(st, finish_chain(st, links, 0, n, std::move(computed)), out);
}

Val FilterExpr::eval(RenderState& st) const {
  // A chain of the engine's own filters on stored data runs as a printed one
  // does, in a buffer of this thread (those filters evaluate nothing, so it
  // is free until the value is made).
  if (!st.autoescape && chain_length != 0 && all_bound()) {
    bool missing = false;
    const core::Value* data = chain_source->peek_or_missing(st, missing);
    std::size_t i = 0;
    // A missing key under a leading default() starts from the default's data and skips that
    // filter.
    if (data == nullptr && missing && (data = chain[0]->bound.default_data()) != nullptr) i = 1;
    if (data != nullptr) {
      thread_local std::string scratch;
      scratch.clear();
      PrintPipe pipe;
      pipe.data = data;
      while (i < chain_length && pipe_bound_filter(chain[i]->bound, pipe, scratch)) ++i;
      if (i == chain_length) {
        switch (pipe.kind) {
          case PrintPipe::Kind::Text:
            // The text is copied out of this thread's scratch buffer, which the next evaluation
            // clears.
            return Val(std::string(scratch, pipe.start));
          case PrintPipe::Kind::Int:
            return Val(pipe.number);
          case PrintPipe::Kind::Float:
            return Val(pipe.real);
          case PrintPipe::Kind::Data:
            // Stored data is left to the general path, which shares it.
            break;
        }
      }
    }
  }
  // General path: the input is evaluated, recursively through its own filters, and this outermost
  // filter is applied to it.
  return call(st, input->eval(st));
}

// Dispatches to the expression's own print, so the fast paths of calls and filters apply.
void PrintStmt::render(RenderState& st, std::string& out) const { expr->print(st, out); }

void IfStmt::render(RenderState& st, std::string& out) const {
  // The first truthy branch renders and the rest are not evaluated; with none, else_body renders.
  for (const auto& [test, body] : branches) {
    if (truthy(test->eval(st))) {
      render_body(body, st, out);
      return;
    }
  }
  render_body(else_body, st, out);
}

void ForStmt::render(RenderState& st, std::string& out) const {
  // The iterable is collected in full first, so length, revindex and nextitem are known at each
  // iteration.
  auto state = std::make_shared<LoopState>();
  state->items = iterate(iter->eval(st));
  auto& items = state->items;
  auto outer = st.scope;
  // Puts the outer scope back on every exit, normal or thrown.
  struct Restore {
    RenderState& st;
    std::shared_ptr<Scope> outer;
    ~Restore() { st.scope = outer; }
  } restore{st, outer};
  // For a loop with an if filter, each item is tested in a throwaway child scope with the target
  // assigned; only kept items remain, so index and length count those.
  if (filter) {
    std::vector<Val> kept;
    for (auto& item : items) {
      st.scope = std::make_shared<Scope>(outer);
      assign(st, target, item);
      bool keep = truthy(filter->eval(st));
      st.scope = outer;
      if (keep) kept.push_back(std::move(item));
    }
    items = std::move(kept);
  }
  // Runs when no item remains after filtering.
  if (items.empty()) {
    // The else body is a frame of its own: what it sets stays there.
    st.scope = std::make_shared<Scope>(outer);
    render_body(else_body, st, out);
    return;
  }
  auto loop_obj = std::make_shared<LoopObject>(state);
  Val loop_val{std::shared_ptr<const HostObject>(loop_obj)};
  // A plain name as target sits second in the scope, after "loop".
  bool by_name = target.kind == Target::Kind::Name && target.name != "loop";
  std::shared_ptr<Scope> scope;
  for (std::size_t i = 0; i < items.size(); ++i) {
    state->index = i;
    // A fresh scope per iteration, so a set in the body starts over; the
    // previous one is reused when nothing but this loop and st.scope holds
    // it. Its first two names stay: only their values are set again.
    if (scope && scope.use_count() == 2 && st.scope == scope) {
      const auto& vars = scope->vars();
      // Fast path while the scope still begins with loop then the target: keep_first(2) drops what
      // the last body set, and only the values are replaced.
      if (by_name && vars.size() >= 2 && vars[1].first == target.name) {
        scope->keep_first(2);
        const Val& loop_now = vars[0].second;
        // loop is rebound only when the body replaced it with something else.
        if (!(loop_now.is_object() && &loop_now.object() == loop_obj.get())) {
          scope->value_at(0) = loop_val;
        }
        scope->value_at(1) = items[i];
      } else {
        // Otherwise the scope is emptied and rebuilt from loop and the target.
        scope->keep_first(0);
        scope->add("loop", loop_val);
        assign(st, target, items[i]);
      }
    } else {
      scope = std::make_shared<Scope>(outer);
      // When the body never names loop, this scope hides its loop, so lookups through
      // find_handed_on pass over it for that name.
      if (!body_names_loop) scope->set_hides_loop();
      scope->add("loop", loop_val);
      st.scope = scope;
      assign(st, target, items[i]);
    }
    render_body(body, st, out);
  }
}

// The value is evaluated before assigning into the current scope.
void SetStmt::render(RenderState& st, std::string&) const { assign(st, target, value->eval(st)); }

void SetBlockStmt::render(RenderState& st, std::string&) const {
  // The body renders in a child scope, so what it sets stays there, and its text is captured
  // instead of written; the result is markup under autoescape, passed through the filter if any,
  // and assigned in the outer scope.
  auto outer = st.scope;
  st.scope = std::make_shared<Scope>(outer);
  std::string captured;
  try {
    render_body(body, st, captured);
  } catch (...) {
    st.scope = outer;
    throw;
  }
  st.scope = outer;
  Val v = st.autoescape ? Val(Markup{std::move(captured)}) : Val(std::move(captured));
  if (filter) v = filter->eval_on(st, std::move(v));
  assign(st, target, std::move(v));
}

void MacroStmt::render(RenderState& st, std::string&) const {
  // The macro closes over the scope it is stored in, a cycle that tracking lets the session break
  // when it ends.
  std::shared_ptr<const HostObject> obj = std::make_shared<MacroObject>(def, st.scope, st);
  track_for_release(obj);
  st.scope->set(def->name, Val(std::move(obj)));
}

void CallBlockStmt::render(RenderState& st, std::string& out) const {
  // The block's body becomes a macro passed to the call as caller; the call's value is written
  // through write_value.
  std::shared_ptr<const HostObject> obj = std::make_shared<MacroObject>(caller, st.scope, st);
  track_for_release(obj);
  Val caller_val(std::move(obj));
  write_value(st, call->eval_with_caller(st, std::move(caller_val)), out);
}

void FilterBlockStmt::render(RenderState& st, std::string& out) const {
  // The body's text is captured in a child scope, made markup under autoescape, filtered through
  // eval_on, and the filtered value written.
  auto outer = st.scope;
  st.scope = std::make_shared<Scope>(outer);
  std::string captured;
  try {
    render_body(body, st, captured);
  } catch (...) {
    st.scope = outer;
    throw;
  }
  st.scope = outer;
  Val v = st.autoescape ? Val(Markup{std::move(captured)}) : Val(std::move(captured));
  write_value(st, filter->eval_on(st, std::move(v)), out);
}

void WithStmt::render(RenderState& st, std::string& out) const {
  auto outer = st.scope;
  auto inner = std::make_shared<Scope>(outer);
  // Each value is evaluated in the outer scope, so in a with setting a = 1 and then b = a, b reads
  // the outer a, not the new one.
  for (const auto& [target, expr] : assignments) {
    Val v = expr->eval(st);
    st.scope = inner;
    assign(st, target, std::move(v));
    st.scope = outer;
  }
  st.scope = inner;
  try {
    render_body(body, st, out);
  } catch (...) {
    st.scope = outer;
    throw;
  }
  st.scope = outer;
}

void AutoescapeStmt::render(RenderState& st, std::string& out) const {
  // The test value is evaluated before switching; the saved setting and the outer scope come back
  // on any exit.
  bool saved = st.autoescape;
  auto outer = st.scope;
  st.autoescape = truthy(value->eval(st));
  st.scope = std::make_shared<Scope>(outer);
  try {
    render_body(body, st, out);
  } catch (...) {
    st.autoescape = saved;
    st.scope = outer;
    throw;
  }
  st.autoescape = saved;
  st.scope = outer;
}

void BlockStmt::render(RenderState& st, std::string& out) const {
  // The block's body renders in a child scope that is dropped afterwards, even on a throw.
  auto outer = st.scope;
  st.scope = std::make_shared<Scope>(outer);
  try {
    render_body(body, st, out);
  } catch (...) {
    st.scope = outer;
    throw;
  }
  st.scope = outer;
}

void IncludeStmt::render(RenderState& st, std::string& out) const {
  // A missing template under ignore_missing renders nothing.
  auto tmpl = load_named(st, name->eval(st), ignore_missing);
  if (!tmpl) return;
  // With context the included template's top scope has the current scope as parent; without it,
  // the parent is null.
  auto top = std::make_shared<Scope>(with_context ? st.scope : nullptr);
  top->set_hands_on();
  render_template(*st.env, tmpl, top, st.depth + 1, out);
}

void ImportStmt::render(RenderState& st, std::string&) const {
  // The module is bound under its alias in the current scope.
  st.scope->set(alias, import_module(st, *name, with_context));
}

void FromImportStmt::render(RenderState& st, std::string&) const {
  Val module = import_module(st, *name, with_context);
  // import_module returns a ModuleObject here, so the cast finds one.
  const auto& m = *module.object_as<ModuleObject>();
  for (const auto& [n, alias] : names) {
    // An imported name the template does not export becomes an Undefined whose hint names the
    // template and line, not an error at import time.
    if (auto v = m.getattr(n)) {
      st.scope->set(alias, std::move(*v));
    } else {
      UndefinedInfo info;
      info.name = n;
      info.hint = "the template " + core::py_repr_str(m.name()) + " (imported on line " +
                  std::to_string(line) + ") does not export the requested name " +
                  core::py_repr_str(n);
      st.scope->set(alias, Val::undefined(std::move(info)));
    }
  }
}

void render_template(const Environment& env, const std::shared_ptr<const TemplateImpl>& tmpl,
                     const std::shared_ptr<Scope>& scope, int depth, std::string& out) {
  // Counts toward the recursion limit, so a template that includes or imports itself stops with
  // RecursionError.
  DepthGuard guard;
  RenderState st{&env, tmpl, scope, tmpl->autoescape, depth};
  // The template's unassigned entries are added to its top scope before the body renders.
  for (const auto& [name, undefined] : tmpl->unassigned) scope->add(name, undefined);
  render_body(tmpl->body, st, out);
}

}  // namespace orvellan::jinja
