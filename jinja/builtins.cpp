// The engine's standard filters, tests and global names, and the methods of
// str, dict and list values that templates call.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "jinja/environment.hpp"
#include "jinja/errors.hpp"
#include "jinja/runtime.hpp"
#include "jinja/text.hpp"

namespace orvellan::jinja {
namespace {

// Empty argument lists, used by apply_bound_filter for the ops whose bound form takes no arguments
// beyond the input.
const Args kNoArgs;
const Kwargs kNoKwargs;

// ---- argument binding

// Binds the arguments after the input to named parameters; a slot is null
// when the argument was not given.
template <std::size_t N>
std::array<const Val*, N> bind(const char* fname, const Args& args, const Kwargs& kwargs,
                               const char* const (&names)[N]) {
  // Slots start null. Positional arguments fill the first slots in order, then each keyword finds
  // its slot by name. For example, round(2, method='floor') binds to {&2, &'floor'}.
  std::array<const Val*, N> out{};
  if (args.size() > N) {
    // The count in the message includes the input or receiver as the first argument, so two
    // parameters read as "from 1 to 3".
    throw core::TypeError(std::string(fname) + "() takes from 1 to " + std::to_string(N + 1) +
                          " positional arguments but " + std::to_string(args.size() + 1) +
                          " were given");
  }
  for (std::size_t i = 0; i < args.size(); ++i) out[i] = &args[i];
  for (const auto& [k, v] : kwargs) {
    // idx stays N when no parameter has this name.
    std::size_t idx = N;
    for (std::size_t i = 0; i < N; ++i)
      if (k == names[i]) idx = i;
    if (idx == N) {
      throw core::TypeError(std::string(fname) + "() got an unexpected keyword argument " +
                            core::py_repr_str(k));
    }
    // A keyword naming a slot already filled, by a positional argument or an earlier keyword, is
    // rejected, e.g. round(2, precision=3).
    if (out[idx] != nullptr) {
      throw core::TypeError(std::string(fname) + "() got multiple values for argument " +
                            core::py_repr_str(k));
    }
    out[idx] = &v;
  }
  return out;
}

// Only reached when some argument was given. Positional arguments are reported before keywords,
// and only the first keyword is named.
[[gnu::noinline]] void too_many_args(const char* fname, const Args& args, const Kwargs& kwargs) {
  if (!args.empty()) {
    throw core::TypeError(std::string(fname) + "() takes 1 positional argument but " +
                          std::to_string(args.size() + 1) + " were given");
  }
  if (!kwargs.empty()) {
    throw core::TypeError(std::string(fname) + "() got an unexpected keyword argument " +
                          core::py_repr_str(kwargs.front().first));
  }
}

// Filters without parameters check this on every call: keep it inline.
inline void no_args(const char* fname, const Args& args, const Kwargs& kwargs) {
  if (!args.empty() || !kwargs.empty()) [[unlikely]]
    too_many_args(fname, args, kwargs);
}

// Python's index conversion for int parameters.
[[gnu::noinline]] std::int64_t int_arg_slow(const Val& v) {
  // bool counts as an int here, as in Python (true is 1). Undefined goes to fail_undefined, and
  // any other kind, float included, is a TypeError.
  if (v.is_undefined()) v.fail_undefined();
  if (v.is_data() && (v.data().is_int() || v.data().is_bool())) return v.data().as_int();
  throw core::TypeError("'" + v.type_name() + "' object cannot be interpreted as an integer");
}

// A plain int returns at once; every other kind goes through int_arg_slow.
inline std::int64_t int_arg(const Val& v) {
  if (v.is_data()) {
    const core::Value& d = v.data();
    if (d.is_int()) return d.as_int();
  }
  return int_arg_slow(v);
}

// An undefined value carrying only a hint, used by first and last when the input is empty.
Val undefined_hint(std::string hint) {
  UndefinedInfo info;
  info.hint = std::move(hint);
  return Val::undefined(std::move(info));
}

// soft_str: markup stays markup, anything else becomes its str.
Val soft_str(const Val& v) {
  // Strings of either kind come back as they are, so markup keeps its kind.
  if (v.is_markup()) return v;
  if (v.is_data() && v.data().is_str()) return v;
  return Val(to_str(v));
}

// Methods and filters on markup return markup; on anything else they return a plain str.
Val same_kind_text(const Val& like, std::string s) {
  if (like.is_markup()) return Val(Markup{std::move(s)});
  return Val(std::move(s));
}

// ---- case mapping

char lower_c(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// ASCII letters only, so the bytes of a multibyte UTF-8 character are never letters here.
bool alpha_c(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string upper_s(const std::string& s) { return text::upper(s); }
std::string lower_s(const std::string& s) { return text::lower(s); }

// With chars null, whitespace as text::is_space judges it; otherwise any byte that occurs in chars
// is stripped.
bool is_strip_char(char c, const std::string* chars) {
  if (chars == nullptr) return text::is_space(c);
  return chars->find(c) != std::string::npos;
}

// The right strip never moves e past b, so a text made only of strip characters gives "". For
// example, strip_s("xxaxx", "x", both sides) gives "a".
std::string strip_s(const std::string& s, const std::string* chars, bool left, bool right) {
  std::size_t b = 0, e = s.size();
  if (left)
    while (b < e && is_strip_char(s[b], chars)) ++b;
  if (right)
    while (e > b && is_strip_char(s[e - 1], chars)) --e;
  return s.substr(b, e - b);
}

std::string replace_s(const std::string& s, const std::string& old, const std::string& rep,
                      std::int64_t count) {
  std::string out;
  if (old.empty()) {
    // Python inserts `rep` between every character and at both ends.
    auto cps = text::cp_split(s);
    std::int64_t done = 0;
    // The loop runs cps.size() + 1 times so the last pass can add the trailing rep; count limits
    // insertions, so "ab" with rep "-" and count 2 gives "-a-b".
    for (std::size_t i = 0; i <= cps.size(); ++i) {
      if (count < 0 || done < count) {
        out += rep;
        ++done;
      }
      if (i < cps.size()) out += cps[i];
    }
    return out;
  }
  // Matches are found left to right without overlap, each search starting after the previous
  // match. A negative count replaces all of them; "aaa" with old "aa" gets one replacement.
  std::size_t pos = 0;
  std::int64_t done = 0;
  while (count < 0 || done < count) {
    std::size_t at = s.find(old, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out += rep;
    pos = at + old.size();
    ++done;
  }
  // The text after the last match, or all of s when nothing matched, is copied unchanged.
  out.append(s, pos, std::string::npos);
  return out;
}

// Width is in code points; a width at most the current length returns s unchanged.
std::string center_s(const std::string& s, std::int64_t width, const std::string& fill) {
  std::int64_t len = static_cast<std::int64_t>(text::cp_count(s));
  if (width <= len) return s;
  std::int64_t marg = width - len;
  // The odd cell of the margin goes left only when both the margin and the width are odd. "ab" to
  // width 5: marg 3, left 1 + 1 = 2, giving "  ab ". "a" to width 4: marg 3, left 1 + 0 = 1,
  // giving " a  ".
  std::int64_t left = marg / 2 + (marg & width & 1);
  std::string out;
  for (std::int64_t i = 0; i < left; ++i) out += fill;
  out += s;
  for (std::int64_t i = 0; i < marg - left; ++i) out += fill;
  return out;
}

// A negative max means no limit; max counts splits, so there are at most max + 1 parts.
std::vector<std::string> split_s(const std::string& s, const std::string* sep, std::int64_t max) {
  std::vector<std::string> out;
  // In whitespace mode, runs of whitespace separate words, and leading or trailing whitespace
  // makes no empty parts, so "" gives an empty list.
  if (sep == nullptr) {
    std::size_t i = 0;
    while (true) {
      while (i < s.size() && text::is_space(s[i])) ++i;
      if (i >= s.size()) break;
      // Once max parts are taken, the rest becomes one last part with its trailing whitespace
      // removed: "a b  c " with max 1 gives ["a", "b  c"].
      if (max >= 0 && static_cast<std::int64_t>(out.size()) == max) {
        std::string rest = s.substr(i);
        while (!rest.empty() && text::is_space(rest.back())) rest.pop_back();
        out.push_back(rest);
        break;
      }
      std::size_t j = i;
      while (j < s.size() && !text::is_space(s[j])) ++j;
      out.push_back(s.substr(i, j - i));
      i = j;
    }
    return out;
  }
  // Separator mode keeps empty parts: "a,,b" split at "," gives ["a", "", "b"], and "" gives [""].
  if (sep->empty()) throw core::ValueError("empty separator");
  std::size_t pos = 0;
  while (max < 0 || static_cast<std::int64_t>(out.size()) < max) {
    std::size_t at = s.find(*sep, pos);
    if (at == std::string::npos) break;
    out.push_back(s.substr(pos, at - pos));
    pos = at + sep->size();
  }
  // The remainder after the last split, even when empty, is always the final part.
  out.push_back(s.substr(pos));
  return out;
}

core::Value str_list(const std::vector<std::string>& parts) {
  core::List l;
  for (const auto& p : parts) l.emplace_back(p);
  return core::Value(std::move(l));
}

// Arguments of str.format / Markup.format as plain data.
core::Value format_arg(const Val& v, bool escape_it) {
  // Only a markup receiver escapes, and then only non-markup values that are not numbers; numbers
  // stay numbers for py_str_format.
  if (escape_it && !v.is_markup() && !(v.is_data() && v.data().is_number())) {
    if (v.is_data() && v.data().is_str()) return core::Value(escape_text(v.data().as_str()));
    return core::Value(escape_text(to_str(v)));
  }
  // Markup passes its data unescaped. Undefined values and objects become their str here, and
  // FormatOpaqueArgs reports them to the formatter separately.
  if (v.is_data() || v.is_markup()) return v.data();
  return core::Value(to_str(v));
}

[[noreturn]] void not_supported(const std::string& type, std::string_view name) {
  throw core::NotImplementedError(type + "." + std::string(name) +
                                  "() is not supported in templates");
}

bool is_none(const Val* v) { return v == nullptr || (v->is_data() && v->data().is_none()); }

// ---- str methods (markup receivers keep their kind and escape arguments)

Val m_format(std::string_view, const Val& me, const Args& args, const Kwargs& kwargs) {
  // A markup receiver escapes its arguments and returns markup; a str receiver does neither.
  bool safe = me.is_markup();
  // The argument vector is borrowed from a per-thread pool and handed back when pooled is
  // destroyed.
  PooledValues pooled;
  std::vector<core::Value>& a = pooled.list();
  FormatOpaqueArgs opaque;
  for (const auto& v : args) {
    // note records the index the argument is about to take in a, so it must run before the push.
    opaque.note(a.size(), v);
    a.push_back(format_arg(v, safe));
  }
  // Without keywords no dict is built.
  if (kwargs.empty()) return same_kind_text(me, opaque.format(me.text(), a));
  core::Dict kw;
  for (const auto& [k, v] : kwargs) kw.set(core::Value(k), format_arg(v, safe));
  // The given kwargs go along so that keyword values that are undefined or objects can be found in
  // kw and reported as opaque.
  return same_kind_text(me, opaque.format(me.text(), a, kw, &kwargs));
}

Val m_join(std::string_view, const Val& me, const Args& args, const Kwargs& kwargs) {
  auto b = bind("join", args, kwargs, {"iterable"});
  // The iterable may come by position or as iterable=; without it the error matches Python's
  // message.
  if (!b[0]) throw core::TypeError("str.join() takes exactly one argument (0 given)");
  bool safe = me.is_markup();
  std::string out;
  std::size_t i = 0;
  for (const auto& item : iterate(*b[0])) {
    // Every item must be text, str or markup. For example, ", ".join([1]) fails naming item 0.
    if (!item.is_text()) {
      throw core::TypeError("sequence item " + std::to_string(i) + ": expected str instance, " +
                            item.type_name() + " found");
    }
    // i counts the items seen, so the separator goes before every item but the first, and i also
    // gives the index in the error above.
    if (i++) out += me.text();
    // With a markup receiver, plain items are escaped and markup items go in as they are.
    if (safe && !item.is_markup()) {
      append_escaped(out, item.text());
    } else {
      out += item.text();
    }
  }
  return same_kind_text(me, std::move(out));
}

Val m_recase(std::string_view name, const Val& me, const Args& args, const Kwargs& kwargs) {
  // The name picks the mapping; capitalize is the fall-through for the one remaining name that the
  // table sends here.
  no_args(std::string(name).c_str(), args, kwargs);
  const std::string& s = me.text();
  if (name == "upper") return same_kind_text(me, upper_s(s));
  if (name == "lower") return same_kind_text(me, lower_s(s));
  if (name == "title") return same_kind_text(me, text::title(s));
  return same_kind_text(me, text::capitalize(s));
}

Val m_strip(std::string_view name, const Val& me, const Args& args, const Kwargs& kwargs) {
  auto b = bind("strip", args, kwargs, {"chars"});
  std::string chars;
  const std::string* cp = nullptr;
  // A missing or None chars strips whitespace.
  if (!is_none(b[0])) {
    chars = b[0]->text();
    cp = &chars;
  }
  // "lstrip" strips only the left, "rstrip" only the right and "strip" both sides.
  return same_kind_text(me, strip_s(me.text(), cp, name != "rstrip", name != "lstrip"));
}

Val m_replace(std::string_view, const Val& me, const Args& args, const Kwargs& kwargs) {
  auto b = bind("replace", args, kwargs, {"old", "new", "count"});
  if (!b[0] || !b[1]) throw core::TypeError("replace expected at least 2 arguments");
  // Without count every match is replaced.
  std::int64_t count = b[2] ? int_arg(*b[2]) : -1;
  std::string old_s = b[0]->text(), new_s = b[1]->text();
  // For a markup receiver, plain old and new are escaped first, so they match and insert text in
  // its escaped form.
  if (me.is_markup()) {
    if (!b[0]->is_markup()) old_s = escape_text(old_s);
    if (!b[1]->is_markup()) new_s = escape_text(new_s);
  }
  return same_kind_text(me, replace_s(me.text(), old_s, new_s, count));
}

Val m_affix(std::string_view name, const Val& me, const Args& args, const Kwargs& kwargs) {
  bool starts = name == "startswith";
  auto b = bind(starts ? "startswith" : "endswith", args, kwargs, {"prefix"});
  if (!b[0]) throw core::TypeError(std::string(name) + " takes at least 1 argument (0 given)");
  std::vector<Val> options;
  // Only a tuple gives several options, as in Python; a list is one option and then fails the text
  // check.
  if (b[0]->is_data() && b[0]->data().is_tuple()) {
    options = iterate(*b[0]);
  } else {
    options.push_back(*b[0]);
  }
  const std::string& s = me.text();
  for (const auto& o : options) {
    if (!o.is_text()) {
      throw core::TypeError(std::string(name) + " first arg must be str or a tuple of str, not " +
                            o.type_name());
    }
    const std::string& p = o.text();
    // The first option that matches, compared by bytes, returns true; an option longer than s
    // never matches.
    if (p.size() <= s.size() && (starts ? s.compare(0, p.size(), p) == 0
                                        : s.compare(s.size() - p.size(), p.size(), p) == 0)) {
      return Val(true);
    }
  }
  return Val(false);
}

Val m_split(std::string_view, const Val& me, const Args& args, const Kwargs& kwargs) {
  auto b = bind("split", args, kwargs, {"sep", "maxsplit"});
  std::string sep;
  const std::string* sp = nullptr;
  if (!is_none(b[0])) {
    sep = b[0]->text();
    sp = &sep;
  }
  // Without maxsplit there is no limit.
  return Val(str_list(split_s(me.text(), sp, b[1] ? int_arg(*b[1]) : -1)));
}

Val m_find(std::string_view name, const Val& me, const Args& args, const Kwargs& kwargs) {
  bool find = name == "find";
  auto b = bind(find ? "find" : "count", args, kwargs, {"sub"});
  if (!b[0]) throw core::TypeError("expected at least 1 argument");
  const std::string& s = me.text();
  const std::string& sub = b[0]->text();
  // find reports a code-point position: s.find works in bytes, and the bytes before the match are
  // counted. "été".find("t") finds byte 2, which is code point 1.
  if (find) {
    std::size_t at = s.find(sub);
    if (at == std::string::npos) return Val(-1);
    return Val(static_cast<std::int64_t>(text::cp_count(std::string_view(s).substr(0, at))));
  }
  // Counting "" gives one more than the code-point count, as in Python, so "ab".count("") is 3.
  if (sub.empty()) return Val(static_cast<std::int64_t>(text::cp_count(s) + 1));
  std::int64_t n = 0;
  // Each search resumes after the previous match, so matches never overlap: "aaaa".count("aa") is
  // 2.
  for (std::size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size()))
    ++n;
  return Val(n);
}

Val m_pad(std::string_view name, const Val& me, const Args& args, const Kwargs& kwargs) {
  std::string which(name);
  auto b = bind(which.c_str(), args, kwargs, {"width", "fillchar"});
  if (!b[0]) throw core::TypeError(which + "() takes at least 1 argument (0 given)");
  // Width is in code points. fillchar, default " ", is added once per missing code point.
  std::int64_t width = int_arg(*b[0]);
  std::string fill = b[1] ? b[1]->text() : " ";
  const std::string& s = me.text();
  std::int64_t len = static_cast<std::int64_t>(text::cp_count(s));
  if (which == "center") return same_kind_text(me, center_s(s, width, fill));
  std::string pad;
  // zfill always pads with "0" and ignores fill; a width at most the length adds nothing.
  for (std::int64_t i = len; i < width; ++i) pad += which == "zfill" ? "0" : fill;
  if (which == "ljust") return same_kind_text(me, s + pad);
  // zfill keeps a leading sign in front of the zeros: "-5".zfill(4) gives "-005".
  if (which == "zfill" && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    return same_kind_text(me, s.substr(0, 1) + pad + s.substr(1));
  }
  // rjust, and zfill on text without a sign, pad on the left.
  return same_kind_text(me, pad + s);
}

Val m_is(std::string_view name, const Val& me, const Args& args, const Kwargs& kwargs) {
  no_args(std::string(name).c_str(), args, kwargs);
  const std::string& s = me.text();
  // Empty text is false for every one of these tests, as in Python.
  if (s.empty()) return Val(false);
  if (name == "islower") return Val(text::is_lower(s));
  if (name == "isupper") return Val(text::is_upper(s));
  // The remaining tests look at each byte as ASCII, so any non-ASCII character makes isdigit,
  // isalpha and isalnum false.
  for (char c : s) {
    bool ok = name == "isdigit"   ? (c >= '0' && c <= '9')
              : name == "isalpha" ? alpha_c(c)
              : name == "isalnum" ? (alpha_c(c) || (c >= '0' && c <= '9'))
                                  : text::is_space(c);
    if (!ok) return Val(false);
  }
  return Val(true);
}

// These names exist on Python's str, so they raise NotImplementedError rather than taking the
// unknown-attribute path.
Val m_str_unsupported(std::string_view name, const Val&, const Args&, const Kwargs&) {
  not_supported("str", name);
}

// ---- dict methods

Val m_dict_view(std::string_view name, const Val& me, const Args& args, const Kwargs& kwargs) {
  no_args(std::string(name).c_str(), args, kwargs);
  // which is 0 for items, 1 for keys and 2 for values.
  int which = name == "items" ? 0 : (name == "keys" ? 1 : 2);
  core::List out;
  out.reserve(me.data().as_dict().size());
  for (const auto& [key, value] : me.data().as_dict()) {
    if (which == 0) {
      // Each entry is a (key, value) tuple, in the dict's own iteration order.
      out.push_back(core::Value(core::Tuple{{key, value}}));
    } else {
      out.push_back(which == 1 ? key : value);
    }
  }
  return Val(core::Value(std::move(out)));
}

Val m_dict_get(std::string_view, const Val& me, const Args& args, const Kwargs& kwargs) {
  // As in Python, get takes the key and an optional default by position only.
  if (!kwargs.empty()) throw core::TypeError("get() takes no keyword arguments");
  if (args.empty() || args.size() > 2) {
    throw core::TypeError("get expected at least 1 argument, got " + std::to_string(args.size()));
  }
  // Only data or markup can be a key. Undefined values and objects skip the lookup and get the
  // default.
  if (args[0].is_data() || args[0].is_markup()) {
    const core::Value& key = args[0].data();
    // A list or dict key raises unhashable type, as in Python, even when the dict is empty.
    if (key.is_list() || key.is_dict()) {
      throw core::TypeError("unhashable type: '" + std::string(key.type_name()) + "'");
    }
    if (const core::Value* v = me.data().as_dict().find(key)) return me.child(v);
  }
  // Gives the default when one is passed, else a default-constructed Val.
  return args.size() > 1 ? args[1] : Val();
}

Val m_dict_copy(std::string_view, const Val& me, const Args& args, const Kwargs& kwargs) {
  no_args("copy", args, kwargs);
  return Val(me.data());
}

Val m_dict_unsupported(std::string_view name, const Val&, const Args&, const Kwargs&) {
  not_supported("dict", name);
}

// ---- list and tuple methods

Val m_list_find(std::string_view name, const Val& me, const Args& args, const Kwargs& kwargs) {
  bool count = name == "count";
  auto b = bind(count ? "count" : "index", args, kwargs, {"value"});
  if (!b[0]) throw core::TypeError("expected 1 argument, got 0");
  std::int64_t n = 0, i = 0;
  // Items are compared with equals in iteration order: index returns the first matching position
  // and count tallies all matches.
  for (const auto& item : iterate(me)) {
    if (equals(item, *b[0])) {
      if (!count) return Val(i);
      ++n;
    }
    ++i;
  }
  if (!count) {
    // index of a missing value raises ValueError naming the value's repr and the receiver's type,
    // e.g. "3 is not in list".
    throw core::ValueError(core::py_repr(b[0]->to_data()) + " is not in " + me.type_name());
  }
  return Val(n);
}

Val m_list_unsupported(std::string_view name, const Val&, const Args&, const Kwargs&) {
  not_supported("list", name);
}

// The function also receives the name it was found under, so one function serves several names.
struct MethodEntry {
  std::string_view name;
  MethodFn fn;
};

// Lookup is a linear scan by name. A name mapped to an _unsupported function raises
// NotImplementedError; a name in no table gives no method at all.
constexpr MethodEntry kStrMethods[] = {{"format", m_format},
                                       {"join", m_join},
                                       {"upper", m_recase},
                                       {"lower", m_recase},
                                       {"title", m_recase},
                                       {"capitalize", m_recase},
                                       {"strip", m_strip},
                                       {"lstrip", m_strip},
                                       {"rstrip", m_strip},
                                       {"replace", m_replace},
                                       {"startswith", m_affix},
                                       {"endswith", m_affix},
                                       {"split", m_split},
                                       {"find", m_find},
                                       {"count", m_find},
                                       {"center", m_pad},
                                       {"ljust", m_pad},
                                       {"rjust", m_pad},
                                       {"zfill", m_pad},
                                       {"isdigit", m_is},
                                       {"isalpha", m_is},
                                       {"isalnum", m_is},
                                       {"isspace", m_is},
                                       {"islower", m_is},
                                       {"isupper", m_is},
                                       {"casefold", m_str_unsupported},
                                       {"encode", m_str_unsupported},
                                       {"expandtabs", m_str_unsupported},
                                       {"format_map", m_str_unsupported},
                                       {"index", m_str_unsupported},
                                       {"isascii", m_str_unsupported},
                                       {"isdecimal", m_str_unsupported},
                                       {"isidentifier", m_str_unsupported},
                                       {"isnumeric", m_str_unsupported},
                                       {"isprintable", m_str_unsupported},
                                       {"istitle", m_str_unsupported},
                                       {"maketrans", m_str_unsupported},
                                       {"partition", m_str_unsupported},
                                       {"removeprefix", m_str_unsupported},
                                       {"removesuffix", m_str_unsupported},
                                       {"rfind", m_str_unsupported},
                                       {"rindex", m_str_unsupported},
                                       {"rpartition", m_str_unsupported},
                                       {"rsplit", m_str_unsupported},
                                       {"splitlines", m_str_unsupported},
                                       {"swapcase", m_str_unsupported},
                                       {"translate", m_str_unsupported}};

constexpr MethodEntry kDictMethods[] = {{"items", m_dict_view},
                                        {"keys", m_dict_view},
                                        {"values", m_dict_view},
                                        {"get", m_dict_get},
                                        {"copy", m_dict_copy},
                                        {"clear", m_dict_unsupported},
                                        {"fromkeys", m_dict_unsupported},
                                        {"pop", m_dict_unsupported},
                                        {"popitem", m_dict_unsupported},
                                        {"setdefault", m_dict_unsupported},
                                        {"update", m_dict_unsupported}};

// Tuples have only count and index.
constexpr MethodEntry kTupleMethods[] = {{"count", m_list_find}, {"index", m_list_find}};

constexpr MethodEntry kListMethods[] = {
    {"count", m_list_find},          {"index", m_list_find},       {"append", m_list_unsupported},
    {"clear", m_list_unsupported},   {"copy", m_list_unsupported}, {"extend", m_list_unsupported},
    {"insert", m_list_unsupported},  {"pop", m_list_unsupported},  {"remove", m_list_unsupported},
    {"reverse", m_list_unsupported}, {"sort", m_list_unsupported}};

// Gives null when name is not in table.
template <std::size_t N>
MethodFn find_in(const MethodEntry (&table)[N], std::string_view name) {
  for (const auto& e : table)
    if (name == e.name) return e.fn;
  return nullptr;
}

}  // namespace

// Each table is searched, so one name can give a different function per receiver type. "count"
// finds m_find for str, m_list_find for list and tuple, and nothing for dict.
BuiltinMethods find_builtin_methods(std::string_view name) {
  return {find_in(kStrMethods, name), find_in(kDictMethods, name), find_in(kListMethods, name),
          find_in(kTupleMethods, name)};
}

// Markup uses the str functions. Only data that is a str, dict, list or tuple has methods;
// undefined values and objects get null.
MethodFn BuiltinMethods::of(const Val& obj) const {
  if (obj.is_markup()) return str;
  if (!obj.is_data()) return nullptr;
  const core::Value& d = obj.data();
  if (d.is_str()) return str;
  if (d.is_dict()) return dict;
  if (d.is_list()) return list;
  if (d.is_tuple()) return tuple;
  return nullptr;
}

namespace {

// ---- filters

// int(x) of a float that is not nan. Python's ints have no limit; an int
// beyond 64 bits fails here rather than wrapping.
std::int64_t float_to_int(double x) {
  if (std::isinf(x)) throw core::OverflowError("cannot convert float infinity to integer");
  // Doubles at or above 2^63, or below -2^63, fall outside int64; -2^63 itself fits. The cast
  // truncates toward zero, as Python's int() does, so -2.7 gives -2.
  if (x >= 0x1p63 || x < -0x1p63)
    throw core::OverflowError("integer result too large for this engine");
  return static_cast<std::int64_t>(x);
}

Val f_int(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  // default is 0 and base is 10 when missing. base is read before the input, so a bad base fails
  // for every input.
  auto b = bind("do_int", a, k, {"default", "base"});
  static const Val kZero(0);
  const Val& dflt = b[0] ? *b[0] : kZero;
  std::int64_t base = b[1] ? int_arg(*b[1]) : 10;
  if (v.is_undefined()) v.fail_undefined();
  if (v.is_text()) {
    const std::string& s = v.text();
    // Base 10 uses Python's int() grammar, and text it refuses falls through to the float reading
    // below.
    if (base == 10) {
      if (auto i = core::parse_py_int(s)) return Val(*i);
    } else {
      // Other bases take surrounding whitespace, an optional sign and then an optional 0x, 0o or
      // 0b prefix, skipped only when it matches base.
      std::string t = strip_s(s, nullptr, true, true);
      bool neg = false;
      std::size_t p = 0;
      if (p < t.size() && (t[p] == '+' || t[p] == '-')) neg = t[p++] == '-';
      if (p + 1 < t.size() && t[p] == '0') {
        char c = lower_c(t[p + 1]);
        if ((c == 'x' && base == 16) || (c == 'o' && base == 8) || (c == 'b' && base == 2)) p += 2;
      }
      std::int64_t r = 0;
      // ok starts false for an empty body, so "0x" with base 16 is no int.
      bool ok = p < t.size(), too_large = false;
      for (; p < t.size() && ok; ++p) {
        char c = lower_c(t[p]);
        // Letters count 10 to 35 and other bytes 99, so any digit not below base fails.
        // Underscores are skipped: "0x1_F" in base 16 gives 31 and "-0b101" in base 2 gives -5.
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'z') ? c - 'a' + 10 : 99;
        if (c == '_') continue;
        if (d >= base) ok = false;
        too_large =
            too_large || __builtin_mul_overflow(r, base, &r) || __builtin_add_overflow(r, d, &r);
      }
      // Overflow is raised only when every digit was valid; invalid text still falls back to the
      // float reading and the default.
      if (ok && too_large) throw core::OverflowError("integer result too large for this engine");
      if (ok) return Val(neg ? -r : r);
    }
    // Text that is not an int is read as a float and truncated: "3.7" gives 3, "nan" gives the
    // default and "1e30" raises OverflowError.
    if (auto d = core::parse_py_float(s)) {
      if (std::isnan(*d)) return dflt;
      return Val(float_to_int(*d));
    }
    return dflt;
  }
  if (v.is_data()) {
    const core::Value& d = v.data();
    // bool counts as an int (true is 1) and floats are truncated, with nan giving the default; any
    // other kind gives the default.
    if (d.is_int() || d.is_bool()) return Val(d.as_int());
    if (d.is_float()) {
      double x = d.as_double();
      if (std::isnan(x)) return dflt;
      return Val(float_to_int(x));
    }
  }
  return dflt;
}

Val f_float(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  auto b = bind("do_float", a, k, {"default"});
  // default is 0.0. Text uses Python's float() grammar, ints and bools become doubles, and
  // anything else gives the default.
  Val dflt = b[0] ? *b[0] : Val(0.0);
  if (v.is_undefined()) v.fail_undefined();
  if (v.is_text()) {
    if (auto d = core::parse_py_float(v.text())) return Val(*d);
    return dflt;
  }
  if (v.is_data() && v.data().is_number()) return Val(v.data().as_double());
  return dflt;
}

Val f_length(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  no_args("sync_do_count", a, k);
  // Also registered under the name count.
  return Val(static_cast<std::int64_t>(length(v)));
}

Val f_list(CallContext&, Val&& v, const Args& a, const Kwargs& k) {
  no_args("sync_do_list", a, k);
  // Sequence data: an owned list comes back as the same value, an owned tuple has its items moved
  // into a new list, and borrowed data is copied.
  if (v.is_data() && v.data().is_sequence()) {
    // Plain data: the same items as a new list, without going through Val.
    if (core::Value* own = v.owned_data()) {
      if (own->is_list()) return std::move(v);
      return Val(core::Value(std::move(own->as_tuple().items)));
    }
    return Val(core::Value(core::List(v.data().items())));
  }
  // Any other input is iterated and its items collected by make_list.
  return make_list(iterate(v));
}

// Whether truncate() leaves text s as it is: at most len + leeway code
// points (the byte length bounds the count, so short texts need no counting).
bool fits_truncated(std::string_view s, std::int64_t len, std::int64_t leeway) {
  // A byte count bounds the code-point count from above, so text of at most len + leeway bytes
  // fits without counting. With the defaults 255 and 5, text of up to 260 code points is kept as
  // it is.
  return static_cast<std::int64_t>(s.size()) <= len + leeway ||
         static_cast<std::int64_t>(text::cp_count(s)) <= len + leeway;
}

// The bytes of s that truncate() keeps before the end text: len - end_len
// code points, without a last partial word unless killwords.
std::size_t truncated_head(std::string_view s, std::int64_t len, std::int64_t end_len,
                           bool killwords) {
  // cp_offset gives the byte offset of that code point. Without killwords the cut moves back to
  // the last space before it, if there is one. "hello world foo" with length 10 and "..." cuts at
  // code point 7 ("hello w"), then at the space, giving "hello...".
  std::size_t cut = text::cp_offset(s, static_cast<std::size_t>(len - end_len));
  if (!killwords) {
    std::size_t sp = s.substr(0, cut).rfind(' ');
    if (sp != std::string_view::npos) cut = sp;
  }
  return cut;
}

// truncate() once its arguments are known to be valid; `end_len` counts
// the code points of `end`.
Val truncate_value(Val&& v, std::int64_t len, bool killwords, const Val& end, std::int64_t end_len,
                   std::int64_t leeway) {
  // A value that is not text comes back unchanged when length() fits within len + leeway, and
  // raises TypeError otherwise.
  if (!v.is_text()) {
    if (static_cast<std::int64_t>(length(v)) <= len + leeway) return std::move(v);
    throw core::TypeError("can only truncate text, not " + v.type_name());
  }
  const std::string& s = v.text();
  if (fits_truncated(s, len, leeway)) return std::move(v);
  // The head is cut from the input's own text when the input was made for
  // this call, else from a copy.
  const std::size_t cut = truncated_head(s, len, end_len, killwords);
  // owned_text is non-null when v owns its text, which can then be cut in place with no copy.
  std::string* own = v.owned_text();
  std::string copy;
  std::string& head = own != nullptr ? *own : copy;
  if (own != nullptr) {
    head.resize(cut);
  } else {
    // The 3 extra bytes leave room for the default "...".
    head.reserve(cut + 3);
    head.assign(s, 0, cut);
  }
  // Markup input with a plain end escapes the end. Any other text end is appended as it is, and a
  // non-text end as its str.
  if (v.is_markup() && !end.is_markup()) {
    append_escaped(head, to_str(end));
  } else if (end.is_text()) {
    head += end.text();
  } else {
    append_str(head, end);
  }
  // The cut text lives inside v, so v keeps its kind; the copy takes v's kind through
  // same_kind_text.
  if (own != nullptr) return std::move(v);
  return same_kind_text(v, std::move(copy));
}

// The arguments of truncate(), bound and checked (AssertionError when they
// do not fit).
struct TruncateArgs {
  // These defaults are truncate's own: length 255, killwords false, end "..." (3 code points),
  // leeway 5.
  std::int64_t len = 255;
  bool killwords = false;
  // Points at a bound argument or at kDefaultTruncateEnd, so it is valid only as long as the
  // arguments are.
  const Val* end = nullptr;
  std::int64_t end_len = 3;
  std::int64_t leeway = 5;
};

const Val kDefaultTruncateEnd("...");

TruncateArgs truncate_args(const Args& a, const Kwargs& k) {
  auto b = bind("do_truncate", a, k, {"length", "killwords", "end", "leeway"});
  TruncateArgs t;
  t.len = b[0] ? int_arg(*b[0]) : 255;
  t.killwords = b[1] ? truthy(*b[1]) : false;
  t.end = b[2] ? b[2] : &kDefaultTruncateEnd;
  // A None leeway also means 5.
  t.leeway = (b[3] && !(b[3]->is_data() && b[3]->data().is_none())) ? int_arg(*b[3]) : 5;
  const Val& end = *t.end;
  // The default end is recognised by its address and needs no counting. A text end counts its code
  // points and any other end uses length().
  t.end_len = &end == &kDefaultTruncateEnd ? 3
              : end.is_text()              ? static_cast<std::int64_t>(text::cp_count(end.text()))
                                           : static_cast<std::int64_t>(length(end));
  // The length must leave room for the end, so truncate(2) fails because 2 < 3.
  if (t.len < t.end_len) {
    throw AssertionError("expected length >= " + std::to_string(t.end_len) + ", got " +
                         std::to_string(t.len));
  }
  if (t.leeway < 0) throw AssertionError("expected leeway >= 0, got " + std::to_string(t.leeway));
  return t;
}

Val f_truncate(CallContext&, Val&& v, const Args& a, const Kwargs& k) {
  TruncateArgs t = truncate_args(a, k);
  return truncate_value(std::move(v), t.len, t.killwords, *t.end, t.end_len, t.leeway);
}

Val f_join(CallContext& ctx, const Val& v, const Args& a, const Kwargs& k) {
  auto b = bind("sync_do_join", a, k, {"d", "attribute"});
  static const Val kNoSeparator("");
  // The separator defaults to "".
  const Val& d = b[0] ? *b[0] : kNoSeparator;
  // The fast path needs no autoescape, no attribute, sequence data and a text separator; each data
  // item is appended as its str.
  if (!ctx.autoescape && !b[1] && v.is_data() && v.data().is_sequence() && d.is_text()) {
    // Plain items joined by a str: no need to go through Val items.
    const std::string& sep = d.text();
    std::string out;
    bool first = true;
    for (const auto& item : v.data().items()) {
      if (!first) out += sep;
      first = false;
      append_str(out, item);
    }
    return Val(std::move(out));
  }
  std::vector<Val> items = iterate(v);
  // A given, non-None attribute replaces each item by its value at the dotted path. Parts made of
  // digits index by int and the rest by str, so "a.0" takes item["a"][0].
  if (b[1] && !(b[1]->is_data() && b[1]->data().is_none())) {
    for (auto& item : items) {
      Val cur = item;
      std::string path = to_str(*b[1]);
      std::string dot = ".";
      for (const auto& part : split_s(path, &dot, -1)) {
        bool digits = !part.empty() && std::all_of(part.begin(), part.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
        cur = digits ? get_item(cur, Val(static_cast<std::int64_t>(std::stoll(part))))
                     : get_item(cur, Val(part));
      }
      item = cur;
    }
  }
  std::string out;
  // Without autoescape, the separator and every item are joined as their str and the result is a
  // plain str, even when parts are markup.
  if (!ctx.autoescape) {
    std::string sep = to_str(d);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += sep;
      append_str(out, items[i]);
    }
    return Val(std::move(out));
  }
  // With autoescape, if the separator or any item is markup, every part goes through escape and
  // the result is markup; otherwise the parts are joined as plain str.
  bool escape_all = d.is_markup();
  for (const auto& item : items) escape_all = escape_all || item.is_markup();
  if (!escape_all) {
    std::string sep = to_str(d);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += sep;
      append_str(out, items[i]);
    }
    return Val(std::move(out));
  }
  std::string sep = escape(d).text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += escape(items[i]).text;
  }
  return Val(Markup{std::move(out)});
}

Val f_default(CallContext&, Val&& v, const Args& a, const Kwargs& k) {
  auto b = bind("do_default", a, k, {"default_value", "boolean"});
  bool boolean = b[1] ? truthy(*b[1]) : false;
  // Only an undefined input takes the default, unless boolean is true; then any falsy input does
  // too. The default is "" when none is given. So 0|default(5) gives 0 and 0|default(5, true)
  // gives 5.
  if (v.is_undefined() || (boolean && !truthy(v))) return b[0] ? *b[0] : Val("");
  return std::move(v);
}

Val f_string(CallContext&, Val&& v, const Args& a, const Kwargs& k) {
  no_args("soft_str", a, k);
  // Text, markup included, comes back unchanged, and ints are written by append_py_int.
  if (v.is_text()) return std::move(v);
  if (v.is_data() && v.data().is_int()) {
    std::string text;
    core::append_py_int(text, v.data().as_int());
    return Val(std::move(text));
  }
  return Val(to_str(v));
}

// round() of an int to `digits` (negative: tens, hundreds...), ties to even.
std::int64_t round_int(std::int64_t x, std::int64_t digits) {
  // Zero or positive digits leave an int as it is.
  if (digits >= 0) return x;
  // 10^19 and above do not fit in 64 bits, so digits below -18 return 0.
  if (digits < -18) return 0;
  std::int64_t p = 1;
  for (std::int64_t i = 0; i < -digits; ++i) p *= 10;
  // q and r become the floor quotient and a non-negative remainder, and a tie goes to the even
  // quotient. 25 at -1 gives 20 and 35 gives 40. -25 gives q -3 and r 5, then -20.
  std::int64_t q = x / p, r = x % p;
  if (r < 0) {
    r += p;
    --q;
  }
  if (2 * r > p || (2 * r == p && (q % 2 != 0))) ++q;
  return q * p;
}

// round(x, digits) of a float with the "common" method.
double round_float(double x, std::int64_t digits) {
  // inf and nan come back unchanged, and digits are clamped to ±400 to fit an int. py_round_scaled
  // is tried first, and py_round is used when it gives no value.
  if (!std::isfinite(x)) return x;
  int n = static_cast<int>(std::clamp<std::int64_t>(digits, -400, 400));
  if (auto r = core::py_round_scaled(x, n)) return *r;
  return core::py_round(x, n);
}

// round(v, digits) with the "common" method.
Val round_common(const Val& v, std::int64_t digits) {
  const core::Value& d = v.data();
  // bool rounds as an int. Callers check beforehand that v is a number.
  if (d.is_int() || d.is_bool()) return Val(round_int(d.as_int(), digits));
  return Val(round_float(d.as_double(), digits));
}

[[noreturn]] void round_type_error(const Val& v) {
  if (v.is_undefined()) throw core::TypeError("type Undefined doesn't define __round__ method");
  throw core::TypeError("type " + v.type_name() + " doesn't define __round__ method");
}

Val f_round(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  auto b = bind("do_round", a, k, {"precision", "method"});
  static const Val kZero(0);
  const Val& precision_v = b[0] ? *b[0] : kZero;
  // method defaults to common. Any other name raises FilterArgumentError before the input is
  // checked.
  std::string method_name = b[1] ? to_str(*b[1]) : "common";
  if (method_name != "common" && method_name != "ceil" && method_name != "floor") {
    throw FilterArgumentError("method must be common, ceil or floor");
  }
  if (!(v.is_data() && v.data().is_number())) round_type_error(v);
  const core::Value& d = v.data();
  if (method_name == "common") return round_common(v, int_arg(precision_v));
  // ceil and floor scale by 10^precision as a double, round, then divide back. 2.345|round(2,
  // 'floor') scales to 234.49999..., floors to 234 and gives 2.34.
  double scale = std::pow(10.0, precision_v.data().as_double());
  double x = d.as_double() * scale;
  // math.ceil/floor give ints, which have no negative zero, and none for
  // infinity or nan.
  if (std::isinf(x)) throw core::OverflowError("cannot convert float infinity to integer");
  if (std::isnan(x)) throw core::ValueError("cannot convert float NaN to integer");
  // Adding 0.0 turns -0.0 into 0.0, so ceil of -0.4 gives 0.0.
  double r = (method_name == "ceil" ? std::ceil(x) : std::floor(x)) + 0.0;
  return Val(r / scale);
}
Val f_escape(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  no_args("escape", a, k);
  return Val(escape(v));
}

Val f_safe(CallContext&, Val&& v, const Args& a, const Kwargs& k) {
  no_args("do_mark_safe", a, k);
  if (v.is_markup()) return std::move(v);
  // An owned str is moved into the markup without a copy; any other value becomes markup of its
  // str.
  if (std::string* own = v.owned_text()) return Val(Markup{std::move(*own)});
  return Val(Markup{to_str(v)});
}

Val f_upper(CallContext&, Val&& v, const Args& a, const Kwargs& k) {
  no_args("do_upper", a, k);
  // Owned text is first upper-cased in place. When upper_ascii_in_place returns false, text::upper
  // builds new text of the same kind. Other values become their str, upper-cased, as a plain str.
  if (std::string* own = v.owned_text(); own != nullptr && text::upper_ascii_in_place(*own)) {
    return std::move(v);
  }
  if (v.is_text()) return same_kind_text(v, text::upper(v.text()));
  return Val(text::upper(to_str(v)));
}

Val f_lower(CallContext&, Val&& v, const Args& a, const Kwargs& k) {
  no_args("do_lower", a, k);
  // Mirrors upper: in-place ASCII lowering first, then text::lower when that returns false.
  if (std::string* own = v.owned_text(); own != nullptr && text::lower_ascii_in_place(*own)) {
    return std::move(v);
  }
  if (v.is_text()) return same_kind_text(v, text::lower(v.text()));
  return Val(text::lower(to_str(v)));
}

Val f_capitalize(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  no_args("do_capitalize", a, k);
  // Non-text input is turned into its str first; markup stays markup.
  Val s = soft_str(v);
  return same_kind_text(s, text::capitalize(s.text()));
}

Val f_title(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  no_args("do_title", a, k);
  Val s = soft_str(v);
  // Words are split at blanks and at any of - ( { [ <; each has its first
  // character upper-cased and the rest lower-cased.
  auto sep = [](char c) {
    return text::is_space(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
  };
  const std::string& t = s.text();
  std::string out;
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t word = pos;
    while (pos < t.size() && !sep(t[pos])) ++pos;
    // Each word has its first code point upper-cased and the rest lower-cased, so "hello-wORLD (x"
    // gives "Hello-World (X".
    if (pos > word) {
      std::size_t first_end = word;
      // decode moves first_end past the word's first code point, so a multibyte first character is
      // upper-cased whole.
      text::decode(t, first_end);
      text::append_upper(out, std::string_view(t).substr(word, first_end - word));
      text::append_lower(out, std::string_view(t).substr(first_end, pos - first_end));
    }
    while (pos < t.size() && sep(t[pos])) out += t[pos++];
  }
  return same_kind_text(s, std::move(out));
}

Val f_trim(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  auto b = bind("do_trim", a, k, {"chars"});
  Val s = soft_str(v);
  std::string chars;
  const std::string* cp = nullptr;
  // A missing or None chars strips whitespace; any other chars value is used as its str.
  if (b[0] && !(b[0]->is_data() && b[0]->data().is_none())) {
    chars = to_str(*b[0]);
    cp = &chars;
  }
  return same_kind_text(s, strip_s(s.text(), cp, true, true));
}

Val f_replace(CallContext& ctx, const Val& v, const Args& a, const Kwargs& k) {
  auto b = bind("do_replace", a, k, {"old", "new", "count"});
  if (!b[0] || !b[1]) throw core::TypeError("do_replace() missing required arguments");
  // A missing or None count replaces every match.
  std::int64_t count = (b[2] && !(b[2]->is_data() && b[2]->data().is_none())) ? int_arg(*b[2]) : -1;
  // Without autoescape all three are used as str and the result is a plain str, even for markup
  // input.
  if (!ctx.autoescape) {
    return Val(replace_s(to_str(v), to_str(*b[0]), to_str(*b[1]), count));
  }
  // With autoescape, if any of the three is markup, all three go through escape and the result is
  // markup, so plain old and new match the escaped text.
  bool markup = v.is_markup() || b[0]->is_markup() || b[1]->is_markup();
  if (!markup) return Val(replace_s(to_str(v), to_str(*b[0]), to_str(*b[1]), count));
  std::string s = escape(v).text;
  return Val(Markup{replace_s(s, escape(*b[0]).text, escape(*b[1]).text, count)});
}

Val f_first(CallContext&, Val&& v, const Args& a, const Kwargs& k) {
  no_args("sync_do_first", a, k);
  // A non-empty owned sequence gives up its first item by move; a borrowed one yields its front
  // through child.
  if (v.is_data() && v.data().is_sequence() && !v.data().items().empty()) {
    if (core::Value* own = v.owned_data()) {
      core::Value item = std::move(own->is_list() ? own->as_list() : own->as_tuple().items).front();
      return Val(std::move(item));
    }
    return v.child(&v.data().items().front());
  }
  auto items = iterate(v);
  // An empty input gives an undefined value with a hint, not an error.
  if (items.empty()) return undefined_hint("No first item, sequence was empty.");
  return items.front();
}

Val f_last(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  no_args("do_last", a, k);
  auto items = iterate(v);
  if (items.empty()) return undefined_hint("No last item, sequence was empty.");
  return items.back();
}

Val f_abs(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  no_args("abs", a, k);
  if (v.is_undefined()) v.fail_undefined();
  if (v.is_data() && v.data().is_number()) {
    const core::Value& d = v.data();
    if (d.is_float()) return Val(std::fabs(d.as_double()));
    std::int64_t i = d.as_int();
    // -2^63 has no positive int64 counterpart.
    if (i == std::numeric_limits<std::int64_t>::min()) {
      throw core::OverflowError("integer result too large for this engine");
    }
    return Val(i < 0 ? -i : i);
  }
  throw core::TypeError("bad operand type for abs(): '" + v.type_name() + "'");
}

Val f_center(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  auto b = bind("do_center", a, k, {"width"});
  // The width defaults to 80.
  std::int64_t width = b[0] ? int_arg(*b[0]) : 80;
  // Any value is centered as its str(), as the reference engine does.
  if (!v.is_text()) return Val(center_s(to_str(v), width, " "));
  return same_kind_text(v, center_s(v.text(), width, " "));
}

Val f_reverse(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  no_args("do_reverse", a, k);
  if (v.is_text()) {
    // Text is reversed by code points, so multibyte characters stay whole: "ab€" gives "€ba".
    // Other input becomes a reversed list.
    auto cps = text::cp_split(v.text());
    std::string out;
    for (auto it = cps.rbegin(); it != cps.rend(); ++it) out += *it;
    return same_kind_text(v, std::move(out));
  }
  auto items = iterate(v);
  std::reverse(items.begin(), items.end());
  return make_list(std::move(items));
}

Val f_sum(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  auto b = bind("sync_do_sum", a, k, {"attribute", "start"});
  // start defaults to the int 0.
  Val total = b[1] ? *b[1] : Val(0);
  for (const auto& item : iterate(v)) {
    Val x = item;
    // With an attribute, each item is replaced by get_item of that key before adding.
    if (b[0] && !(b[0]->is_data() && b[0]->data().is_none())) x = get_item(item, *b[0]);
    if (total.is_data() && x.is_data() && total.data().is_number() && x.data().is_number()) {
      const core::Value& p = total.data();
      const core::Value& q = x.data();
      // Two ints (bools count) add with an overflow check; if either is a float the sum becomes a
      // float, so [1, 2.5]|sum gives 3.5.
      if ((p.is_int() || p.is_bool()) && (q.is_int() || q.is_bool())) {
        std::int64_t r = 0;
        if (__builtin_add_overflow(p.as_int(), q.as_int(), &r)) {
          throw core::OverflowError("integer result too large for this engine");
        }
        total = Val(r);
      } else {
        total = Val(p.as_double() + q.as_double());
      }
    } else {
      // A non-number operand fails: undefined goes to fail_undefined, and anything else raises
      // TypeError naming both types.
      if (total.is_undefined()) total.fail_undefined();
      if (x.is_undefined()) x.fail_undefined();
      throw core::TypeError("unsupported operand type(s) for +: '" + total.type_name() + "' and '" +
                            x.type_name() + "'");
    }
  }
  return total;
}

Val f_items(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  no_args("do_items", a, k);
  // An undefined input gives an empty list; any input that is not dict data raises TypeError.
  if (v.is_undefined()) return Val(core::Value(core::List{}));
  if (!(v.is_data() && v.data().is_dict())) {
    throw core::TypeError("Can only get item pairs from a mapping.");
  }
  core::List out;
  for (const auto& [key, value] : v.data().as_dict()) {
    out.push_back(core::Value(core::Tuple{{key, value}}));
  }
  return Val(core::Value(std::move(out)));
}

Val f_attr(CallContext&, const Val& v, const Args& a, const Kwargs& k) {
  auto b = bind("do_attr", a, k, {"name"});
  if (!b[0]) throw core::TypeError("do_attr() missing 1 required positional argument: 'name'");
  std::string name = to_str(*b[0]);
  // An object is asked for its own attribute, and data or markup gets a builtin method by that
  // name, e.g. "abc"|attr("upper"). A name not found gives an undefined value recording the
  // object's type and the name.
  if (v.is_object()) {
    if (auto x = v.object().getattr(name)) return *x;
  } else if (!v.is_undefined()) {
    if (auto m = builtin_method(v, name)) return *m;
  } else {
    v.fail_undefined();
  }
  UndefinedInfo info;
  info.object_type = object_type_repr(v);
  info.name = name;
  return Val::undefined(std::move(info));
}

// ---- tests

bool is_intval(const Val& v) { return v.is_data() && v.data().is_int(); }

bool t_number(const Val& v) { return v.is_data() && v.data().is_number(); }

// Python's modulo, where the remainder takes the divisor's sign. -3 % 2 is -1 in C++ and is moved
// to 1, so -3 is odd.
bool modulo_is(const Val& v, const Val& by, std::int64_t want) {
  if (v.is_undefined()) v.fail_undefined();
  if (!(v.is_data() && v.data().is_number()) || !(by.is_data() && by.data().is_number())) {
    throw core::TypeError("unsupported operand type(s) for %: '" + v.type_name() + "' and '" +
                          by.type_name() + "'");
  }
  const core::Value& x = v.data();
  const core::Value& y = by.data();
  // Ints and bools use integer modulo, and any float uses fmod with the same sign fix. A zero
  // divisor raises ZeroDivisionError.
  if ((x.is_int() || x.is_bool()) && (y.is_int() || y.is_bool())) {
    std::int64_t j = y.as_int();
    if (j == 0) throw core::ZeroDivisionError("integer modulo by zero");
    std::int64_t r = x.as_int() % j;
    if (r != 0 && ((r < 0) != (j < 0))) r += j;
    return r == want;
  }
  double j = y.as_double();
  if (j == 0) throw core::ZeroDivisionError("float modulo");
  double r = std::fmod(x.as_double(), j);
  if (r != 0 && ((r < 0) != (j < 0))) r += j;
  // The float remainder is compared with want as a double, so 3.0 is odd.
  return r == static_cast<double>(want);
}

using SimpleTest = bool (*)(const Val&);

// Wraps a one-value predicate as a test that rejects any argument; name is captured by value for
// the "test_<name>" error text.
void add_simple_test(Environment& env, const std::string& name, SimpleTest fn) {
  env.add_test(name, [fn, name](CallContext&, const Val& v, const Args& a, const Kwargs& k) {
    no_args(("test_" + name).c_str(), a, k);
    return fn(v);
  });
}

// Binds the single "other" argument of the comparison and in tests, raising TypeError when it is
// missing.
const Val& one_arg(const char* name, const Args& a, const Kwargs& k) {
  auto b = bind(name, a, k, {"other"});
  if (!b[0]) {
    throw core::TypeError(std::string(name) + "() missing 1 required positional argument");
  }
  return *b[0];
}

}  // namespace

namespace {

// Per-thread pool of spare vectors, so no locking is needed.
std::vector<std::vector<core::Value>>& spare_value_lists() {
  thread_local std::vector<std::vector<core::Value>> spare;
  return spare;
}

}  // namespace

// Takes the most recently returned vector when the pool has one, keeping its capacity; otherwise
// starts empty.
PooledValues::PooledValues() {
  auto& spare = spare_value_lists();
  if (!spare.empty()) {
    list_ = std::move(spare.back());
    spare.pop_back();
  }
}

PooledValues::~PooledValues() {
  auto& spare = spare_value_lists();
  // Cleared before pooling so no values are held between calls; clear keeps the capacity. At most
  // 8 are kept, and the rest are freed.
  list_.clear();
  if (spare.size() < 8) spare.push_back(std::move(list_));
}

void FormatOpaqueArgs::note(std::size_t index, const Val& v) {
  // Undefined values and objects have no plain data form, so their index and type name are kept
  // for the formatter.
  if (v.is_undefined() || v.is_object()) positions_.emplace_back(index, v.type_name());
}

std::string FormatOpaqueArgs::format(std::string_view text, const std::vector<core::Value>& args,
                                     const core::Dict& kwargs, const Kwargs* given) const {
  std::vector<core::FormatOpaque> opaque;
  // Pointers into args and into kwargs are taken here, so both must stay unchanged until
  // py_str_format returns, and each noted index must be a position in args.
  for (const auto& [i, type] : positions_) opaque.push_back({&args[i], type});
  if (given != nullptr) {
    for (const auto& [k, v] : *given) {
      // Keyword opaques are found by their key in kwargs.
      if (v.is_undefined() || v.is_object())
        opaque.push_back({kwargs.find(core::Value(k)), v.type_name()});
    }
  }
  return core::py_str_format(text, args, kwargs, opaque);
}

std::string FormatOpaqueArgs::format(std::string_view text,
                                     const std::vector<core::Value>& args) const {
  // Without opaque arguments the plain formatter is used directly.
  if (positions_.empty()) return core::py_str_format(text, args);
  static const core::Dict kNoKeywords;
  return format(text, args, kNoKeywords, nullptr);
}

// Owned data is moved into the result; anything else goes through format_arg without escaping.
core::Value format_arg_data(Val&& v) {
  if (core::Value* own = v.owned_data()) return std::move(*own);
  return format_arg(v, false);
}

// The same eleven names as kDictMethods, checked without building a BuiltinMethods.
bool is_dict_method_name(std::string_view name) {
  static const char* const kNames[] = {"clear", "copy",    "fromkeys",   "get",    "items", "keys",
                                       "pop",   "popitem", "setdefault", "update", "values"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

// Returns a callable value bound to its receiver: a copy of obj and the name are captured, so {{
// s.upper }} can be called later. Gives nullopt when the receiver's kind has no method of that
// name.
std::optional<Val> builtin_method(const Val& obj, std::string_view name) {
  MethodFn fn = find_builtin_methods(name).of(obj);
  if (fn == nullptr) return std::nullopt;
  std::string method_name(name);
  Val self = obj;
  return Val::function(
      method_name, [fn, method_name, self](CallContext&, const Args& args, const Kwargs& kwargs) {
        return fn(method_name, self, args, kwargs);
      });
}

// Calls the method with methods already looked up by name, without building a function value;
// nullopt when the receiver's kind has none.
std::optional<Val> call_builtin_method(const BuiltinMethods& methods, const Val& obj,
                                       std::string_view name, const Args& args,
                                       const Kwargs& kwargs) {
  MethodFn fn = methods.of(obj);
  if (fn == nullptr) return std::nullopt;
  return fn(name, obj, args, kwargs);
}

namespace {

// A filter that takes its input over, called with a copy of a borrowed input.
template <OwnedFilter F>
Val with_copy(CallContext& ctx, const Val& v, const Args& a, const Kwargs& k) {
  // The borrowed input is copied so F may move from it or change it.
  return F(ctx, Val(v), a, k);
}

template <OwnedFilter F>
void add_owned_filter(Environment& env, const std::string& name,
                      BuiltinFilter which = BuiltinFilter::None) {
  // Both forms are registered: with_copy<F> for borrowed input and F for input the caller gives
  // up.
  env.add_builtin_filter(name, with_copy<F>, F, which);
}

}  // namespace

// The in-place form of a bound filter (defined with the forms below).
BoundFilter::PipeFn pipe_for(BuiltinFilter op);

// Returns true and fills out only when the call can use the bound form, with its arguments checked
// once. Otherwise it returns false, leaves out untouched, and the general filter call runs.
bool bind_builtin_filter(BuiltinFilter which, const Args& args, const Kwargs& kwargs,
                         BoundFilter& out) {
  BoundFilter b;
  b.op = which;
  try {
    switch (which) {
      case BuiltinFilter::None:
        return false;
      case BuiltinFilter::Upper:
      case BuiltinFilter::Lower:
      case BuiltinFilter::String:
      case BuiltinFilter::Length:
      case BuiltinFilter::Int:
      case BuiltinFilter::List:
      case BuiltinFilter::First:
        // These ops have a bound form only when called without arguments.
        if (!args.empty() || !kwargs.empty()) return false;
        break;
      case BuiltinFilter::Join: {
        // A literal str separator, no attribute.
        auto j = bind("sync_do_join", args, kwargs, {"d", "attribute"});
        // Join binds only a literal str separator with no attribute; the separator is stored as a
        // copy of its data.
        if (j[1] || (j[0] && !(j[0]->is_data() && j[0]->data().is_str()))) return false;
        b.value = j[0] ? Val(j[0]->data()) : Val("");
        break;
      }
      case BuiltinFilter::Truncate: {
        // truncate_args may throw; the catch below then makes the binding fail.
        TruncateArgs t = truncate_args(args, kwargs);
        b.length = t.len;
        b.flag = t.killwords;
        // A data end is stored as a copy of its data, so the binding does not point at the
        // argument.
        b.value = t.end->is_data() ? Val(t.end->data()) : *t.end;
        b.end_length = t.end_len;
        b.leeway = t.leeway;
        break;
      }
      case BuiltinFilter::Default: {
        auto d = bind("do_default", args, kwargs, {"default_value", "boolean"});
        // The default value is stored as a copy of its data, or "" when none is given.
        b.value = d[0] ? (d[0]->is_data() ? Val(d[0]->data()) : *d[0]) : Val("");
        b.flag = d[1] ? truthy(*d[1]) : false;
        break;
      }
      case BuiltinFilter::Round: {
        // Only the common method with a literal int precision.
        auto r = bind("do_round", args, kwargs, {"precision", "method"});
        // Round binds only when the method is absent or "common" and the precision is absent or a
        // data int.
        if (r[1] && !(r[1]->is_text() && r[1]->text() == "common")) return false;
        if (r[0] && !(r[0]->is_data() && r[0]->data().is_int())) return false;
        b.length = r[0] ? r[0]->data().as_int() : 0;
        break;
      }
    }
  } catch (const std::exception&) {
    // Arguments that do not fit fail when the call is rendered, as written.
    return false;
  }
  // The binding keeps pointers to args and kwargs, which apply_bound_filter passes to f_join, so
  // they must outlive out.
  b.args = &args;
  b.kwargs = &kwargs;
  b.pipe = pipe_for(which);
  out = std::move(b);
  return true;
}

// Runs a bound filter on v. Its arguments were checked at binding, so only input-dependent errors
// remain.
Val apply_bound_filter(const BoundFilter& f, CallContext& ctx, Val&& v) {
  switch (f.op) {
    case BuiltinFilter::Upper:
      return f_upper(ctx, std::move(v), kNoArgs, kNoKwargs);
    case BuiltinFilter::Lower:
      return f_lower(ctx, std::move(v), kNoArgs, kNoKwargs);
    case BuiltinFilter::String:
      return f_string(ctx, std::move(v), kNoArgs, kNoKwargs);
    case BuiltinFilter::Length:
      return Val(static_cast<std::int64_t>(length(v)));
    case BuiltinFilter::Truncate:
      return truncate_value(std::move(v), f.length, f.flag, f.value, f.end_length, f.leeway);
    case BuiltinFilter::Default:
      // An undefined input, or a falsy one with boolean set, gives the stored default.
      if (v.is_undefined() || (f.flag && !truthy(v))) return f.value;
      return std::move(v);
    case BuiltinFilter::Round:
      if (!(v.is_data() && v.data().is_number())) round_type_error(v);
      return round_common(v, f.length);
    case BuiltinFilter::Int:
      return f_int(ctx, v, kNoArgs, kNoKwargs);
    case BuiltinFilter::List:
      return f_list(ctx, std::move(v), kNoArgs, kNoKwargs);
    case BuiltinFilter::First:
      return f_first(ctx, std::move(v), kNoArgs, kNoKwargs);
    case BuiltinFilter::Join:
      // Join reruns f_join with the call's own arguments kept at binding.
      return f_join(ctx, v, *f.args, *f.kwargs);
    case BuiltinFilter::None:
      break;
  }
  throw std::logic_error("unbound filter");
}

namespace {

// Makes the pipe's value text at the end of `out`; false when it is not a str.
bool pipe_to_text(PrintPipe& p, std::string& out) {
  // Text kind means the value is already the text of out from p.start to its end.
  if (p.kind == PrintPipe::Kind::Text) return true;
  // A data str is copied to the end of out, and the pipe becomes text starting there; any other
  // kind fails.
  if (p.kind == PrintPipe::Kind::Data && p.data->is_str()) {
    p.start = out.size();
    out += p.data->as_str();
    p.kind = PrintPipe::Kind::Text;
    return true;
  }
  return false;
}

}  // namespace

// Prints the decimal that pipe_round produced when there is one, else p.real, both in Python repr
// form.
void append_pipe_float(std::string& out, const PrintPipe& p) {
  if (p.rounded) {
    core::append_py_repr(out, *p.rounded);
  } else {
    core::append_py_repr(out, p.real);
  }
}

namespace {

// The in-place forms of the bound filters, one function each (a call through
// the binding's pointer beats one switch over all of them). Each returns false,
// with pipe and output unchanged, for a value that needs the general path.
using Kind = PrintPipe::Kind;

// The value is first made text in out and its case changed in place from p.start. When that
// returns false, the tail is copied, cut off and appended again through the full case mapping.
bool pipe_recase(const BoundFilter& f, PrintPipe& p, std::string& out) {
  if (!pipe_to_text(p, out)) return false;
  bool upper = f.op == BuiltinFilter::Upper;
  if (upper ? text::upper_ascii_in_place(out, p.start) : text::lower_ascii_in_place(out, p.start))
    return true;
  std::string s(out, p.start);
  out.resize(p.start);
  if (upper) {
    text::append_upper(out, s);
  } else {
    text::append_lower(out, s);
  }
  return true;
}

bool pipe_truncate(const BoundFilter& f, PrintPipe& p, std::string& out) {
  // An end that is not text takes the general path.
  if (!f.value.is_text()) return false;
  if (p.kind == Kind::Data && p.data->is_str()) {
    // Cut straight from the stored text.
    const std::string& s = p.data->as_str();
    // A str short enough stays data, untouched. Otherwise only the head and the end are written,
    // without copying the whole str.
    if (fits_truncated(s, f.length, f.leeway)) return true;
    p.start = out.size();
    out.append(s, 0, truncated_head(s, f.length, f.end_length, f.flag));
    out += f.value.text();
    p.kind = Kind::Text;
    return true;
  }
  if (p.kind != Kind::Text) return false;
  // Text already in out is measured where it lies and cut in place.
  std::string_view tail(out.data() + p.start, out.size() - p.start);
  if (fits_truncated(tail, f.length, f.leeway)) return true;
  // The head stays where it is; only the end is added.
  out.resize(p.start + truncated_head(tail, f.length, f.end_length, f.flag));
  out += f.value.text();
  return true;
}

// Ints and floats are written at the end of out and become text; str data stays data, and other
// data is written as its str.
bool pipe_string(const BoundFilter&, PrintPipe& p, std::string& out) {
  switch (p.kind) {
    case Kind::Text:
      return true;
    case Kind::Int:
      p.start = out.size();
      core::append_py_int(out, p.number);
      break;
    case Kind::Float:
      p.start = out.size();
      append_pipe_float(out, p);
      break;
    case Kind::Data:
      if (p.data->is_str()) return true;
      p.start = out.size();
      append_str(out, *p.data);
      break;
  }
  p.kind = Kind::Text;
  return true;
}

bool pipe_length(const BoundFilter&, PrintPipe& p, std::string& out) {
  std::size_t n = 0;
  // Text is counted in code points and removed from out, as the pipe now holds an int. A data str
  // counts code points, and sequences and dicts give their length; other kinds take the general
  // path.
  if (p.kind == Kind::Text) {
    n = text::cp_count(std::string_view(out.data() + p.start, out.size() - p.start));
    out.resize(p.start);
  } else if (p.kind == Kind::Data &&
             (p.data->is_str() || p.data->is_sequence() || p.data->is_dict())) {
    n = p.data->is_str() ? text::cp_count(p.data->as_str()) : p.data->length();
  } else {
    return false;
  }
  p.kind = Kind::Int;
  p.number = static_cast<std::int64_t>(n);
  return true;
}

bool pipe_int(const BoundFilter&, PrintPipe& p, std::string& out) {
  std::optional<std::int64_t> i;
  // A float takes the general path. Text and str data must be Python int() text, or the general
  // path handles them with its default; text that parses is removed from out.
  switch (p.kind) {
    case Kind::Int:
      return true;
    case Kind::Float:
      return false;
    case Kind::Text:
      i = core::parse_py_int(std::string_view(out.data() + p.start, out.size() - p.start));
      if (!i) return false;
      out.resize(p.start);
      break;
    case Kind::Data:
      if (p.data->is_int() || p.data->is_bool()) {
        i = p.data->as_int();
      } else if (p.data->is_str()) {
        i = core::parse_py_int(p.data->as_str());
        if (!i) return false;
      } else {
        return false;
      }
      break;
  }
  p.kind = Kind::Int;
  p.number = *i;
  return true;
}

// Returns false only for boolean=true, leaving the truthiness check to apply_bound_filter.
bool pipe_default(const BoundFilter& f, PrintPipe&, std::string&) {
  // Every value in the pipe is defined; only the boolean form looks further.
  return !f.flag;
}

// An int kind is rounded in place. A float with 0 to 22 digits tries py_round_decimal and keeps
// the result for printing; otherwise p.real comes from round_float.
bool pipe_round(const BoundFilter& f, PrintPipe& p, std::string&) {
  if (p.kind == Kind::Int) {
    p.number = round_int(p.number, f.length);
    return true;
  }
  if (p.kind != Kind::Data || !p.data->is_number()) return false;
  if (p.data->is_int() || p.data->is_bool()) {
    p.kind = Kind::Int;
    p.number = round_int(p.data->as_int(), f.length);
    return true;
  }
  p.kind = Kind::Float;
  p.rounded = f.length >= 0 && f.length <= 22
                  ? core::py_round_decimal(p.data->as_double(), static_cast<int>(f.length))
                  : std::nullopt;
  p.real = p.rounded ? p.rounded->value : round_float(p.data->as_double(), f.length);
  return true;
}

bool pipe_list(const BoundFilter&, PrintPipe& p, std::string&) {
  // A list's list is an equal list; other inputs take the general path.
  return p.kind == Kind::Data && p.data->is_list();
}

// The pipe is pointed at the first item of the data it already holds. Empty or non-sequence input
// takes the general path, which gives an undefined value for empty input.
bool pipe_first(const BoundFilter&, PrintPipe& p, std::string&) {
  if (p.kind != Kind::Data || !p.data->is_sequence() || p.data->items().empty()) return false;
  p.data = &p.data->items().front();
  return true;
}

// Items are appended as their str with the bound separator, which bind_builtin_filter only accepts
// as a str. Non-sequence input takes the general path.
bool pipe_join(const BoundFilter& f, PrintPipe& p, std::string& out) {
  if (p.kind != Kind::Data || !p.data->is_sequence()) return false;
  const std::string& sep = f.value.data().as_str();
  p.start = out.size();
  bool first = true;
  for (const auto& item : p.data->items()) {
    if (!first) out += sep;
    first = false;
    append_str(out, item);
  }
  p.kind = Kind::Text;
  return true;
}

}  // namespace

// Every op but None has an in-place form.
BoundFilter::PipeFn pipe_for(BuiltinFilter op) {
  switch (op) {
    case BuiltinFilter::Upper:
    case BuiltinFilter::Lower:
      return pipe_recase;
    case BuiltinFilter::Truncate:
      return pipe_truncate;
    case BuiltinFilter::String:
      return pipe_string;
    case BuiltinFilter::Length:
      return pipe_length;
    case BuiltinFilter::Int:
      return pipe_int;
    case BuiltinFilter::Default:
      return pipe_default;
    case BuiltinFilter::Round:
      return pipe_round;
    case BuiltinFilter::List:
      return pipe_list;
    case BuiltinFilter::First:
      return pipe_first;
    case BuiltinFilter::Join:
      return pipe_join;
    case BuiltinFilter::None:
      break;
  }
  return nullptr;  // never bound
}

// Filters registered with a BuiltinFilter tag can be bound by bind_builtin_filter. count is an
// alias of length, d of default and e of escape.
void register_builtin_filters(Environment& env) {
  env.add_builtin_filter("int", f_int, nullptr, BuiltinFilter::Int);
  env.add_filter("float", f_float);
  env.add_builtin_filter("length", f_length, nullptr, BuiltinFilter::Length);
  env.add_builtin_filter("count", f_length, nullptr, BuiltinFilter::Length);
  add_owned_filter<f_list>(env, "list", BuiltinFilter::List);
  add_owned_filter<f_truncate>(env, "truncate", BuiltinFilter::Truncate);
  env.add_builtin_filter("join", f_join, nullptr, BuiltinFilter::Join);
  add_owned_filter<f_default>(env, "default", BuiltinFilter::Default);
  add_owned_filter<f_default>(env, "d", BuiltinFilter::Default);
  add_owned_filter<f_string>(env, "string", BuiltinFilter::String);
  env.add_builtin_filter("round", f_round, nullptr, BuiltinFilter::Round);
  env.add_filter("escape", f_escape);
  env.add_filter("e", f_escape);
  add_owned_filter<f_safe>(env, "safe");
  add_owned_filter<f_upper>(env, "upper", BuiltinFilter::Upper);
  add_owned_filter<f_lower>(env, "lower", BuiltinFilter::Lower);
  env.add_filter("capitalize", f_capitalize);
  env.add_filter("title", f_title);
  env.add_filter("trim", f_trim);
  env.add_filter("replace", f_replace);
  add_owned_filter<f_first>(env, "first", BuiltinFilter::First);
  env.add_filter("last", f_last);
  env.add_filter("abs", f_abs);
  env.add_filter("center", f_center);
  env.add_filter("reverse", f_reverse);
  env.add_filter("sum", f_sum);
  env.add_filter("items", f_items);
  env.add_filter("attr", f_attr);
}

void register_builtin_tests(Environment& env) {
  add_simple_test(env, "defined", [](const Val& v) { return !v.is_undefined(); });
  add_simple_test(env, "undefined", [](const Val& v) { return v.is_undefined(); });
  // Only data None passes; undefined does not.
  add_simple_test(env, "none", [](const Val& v) { return v.is_data() && v.data().is_none(); });
  add_simple_test(env, "string", [](const Val& v) { return v.is_text(); });
  add_simple_test(env, "number", t_number);
  add_simple_test(env, "boolean", [](const Val& v) { return v.is_data() && v.data().is_bool(); });
  add_simple_test(env, "true", [](const Val& v) {
    return v.is_data() && v.data().is_bool() && v.data().as_bool();
  });
  add_simple_test(env, "false", [](const Val& v) {
    return v.is_data() && v.data().is_bool() && !v.data().as_bool();
  });
  add_simple_test(env, "integer", is_intval);
  add_simple_test(env, "float", [](const Val& v) { return v.is_data() && v.data().is_float(); });
  add_simple_test(env, "mapping", [](const Val& v) { return v.is_data() && v.data().is_dict(); });
  // Markup, str, lists, tuples and dicts are sequences; of objects only a ValListObject is.
  add_simple_test(env, "sequence", [](const Val& v) {
    if (v.is_markup()) return true;
    if (v.is_object()) return v.object_as<ValListObject>() != nullptr;
    if (!v.is_data()) return false;
    const core::Value& d = v.data();
    return d.is_str() || d.is_sequence() || d.is_dict();
  });
  add_simple_test(env, "iterable", [](const Val& v) {
    // Undefined counts as iterable, and an object counts when its iterate gives a value.
    if (v.is_undefined() || v.is_markup()) return true;
    if (v.is_object()) return v.object().iterate().has_value();
    const core::Value& d = v.data();
    return d.is_str() || d.is_sequence() || d.is_dict();
  });
  add_simple_test(env, "callable",
                  [](const Val& v) { return v.is_object() && v.object().callable(); });
  add_simple_test(env, "escaped", [](const Val& v) { return v.is_markup(); });
  add_simple_test(env, "odd", [](const Val& v) { return modulo_is(v, Val(2), 1); });
  add_simple_test(env, "even", [](const Val& v) { return modulo_is(v, Val(2), 0); });
  // lower and upper test the str of any value.
  add_simple_test(env, "lower", [](const Val& v) { return text::is_lower(to_str(v)); });
  add_simple_test(env, "upper", [](const Val& v) { return text::is_upper(to_str(v)); });
  // divisibleby(num) is modulo_is with remainder 0, so a zero num raises ZeroDivisionError.
  env.add_test("divisibleby", [](CallContext&, const Val& v, const Args& a, const Kwargs& k) {
    auto b = bind("test_divisibleby", a, k, {"num"});
    if (!b[0])
      throw core::TypeError("test_divisibleby() missing 1 required positional argument: 'num'");
    return modulo_is(v, *b[0], 0);
  });
  env.add_test("in", [](CallContext&, const Val& v, const Args& a, const Kwargs& k) {
    const Val& seq = one_arg("test_in", a, k);
    // An undefined container is false. A text container does a substring search and needs text on
    // the left, and a dict checks its keys. Any other container is iterated and compared with
    // equals.
    if (seq.is_undefined()) return false;
    if (seq.is_text()) {
      if (!v.is_text()) {
        throw core::TypeError("'in <string>' requires string as left operand, not " +
                              v.type_name());
      }
      return seq.text().find(v.text()) != std::string::npos;
    }
    if (seq.is_data() && seq.data().is_dict()) {
      return (v.is_data() || v.is_markup()) && seq.data().as_dict().contains(v.data());
    }
    for (const auto& item : iterate(seq))
      if (equals(item, v)) return true;
    return false;
  });
  auto eq = [](CallContext&, const Val& v, const Args& a, const Kwargs& k) {
    return equals(v, one_arg("test_eq", a, k));
  };
  auto ne = [](CallContext&, const Val& v, const Args& a, const Kwargs& k) {
    return !equals(v, one_arg("test_ne", a, k));
  };
  auto lt = [](CallContext&, const Val& v, const Args& a, const Kwargs& k) {
    // lt holds only for -1 from compare3 and le for -1 or 0; gt and ge mirror them.
    return compare3(v, one_arg("test_lt", a, k), "<") == -1;
  };
  auto le = [](CallContext&, const Val& v, const Args& a, const Kwargs& k) {
    int c = compare3(v, one_arg("test_le", a, k), "<=");
    return c == -1 || c == 0;
  };
  auto gt = [](CallContext&, const Val& v, const Args& a, const Kwargs& k) {
    return compare3(v, one_arg("test_gt", a, k), ">") == 1;
  };
  auto ge = [](CallContext&, const Val& v, const Args& a, const Kwargs& k) {
    int c = compare3(v, one_arg("test_ge", a, k), ">=");
    return c == 1 || c == 0;
  };
  // Each comparison is registered under its name, its operator and, for some, a long alias.
  for (const char* n : {"eq", "==", "equalto"}) env.add_test(n, eq);
  for (const char* n : {"ne", "!="}) env.add_test(n, ne);
  for (const char* n : {"lt", "<", "lessthan"}) env.add_test(n, lt);
  for (const char* n : {"le", "<="}) env.add_test(n, le);
  for (const char* n : {"gt", ">", "greaterthan"}) env.add_test(n, gt);
  for (const char* n : {"ge", ">="}) env.add_test(n, ge);
}

namespace {

// Builds a dict as Python's dict() does: at most one positional mapping or iterable of pairs, then
// the keyword items, which win on equal keys. So dict([("a", 1)], a=2) gives {"a": 2}.
core::Dict dict_from(const Args& a, const Kwargs& k, const char* fname) {
  core::Dict d;
  if (a.size() > 1) {
    throw core::TypeError(std::string(fname) + " expected at most 1 argument, got " +
                          std::to_string(a.size()));
  }
  if (a.size() == 1) {
    const Val& src = a[0];
    if (src.is_data() && src.data().is_dict()) {
      d = src.data().as_dict();
    } else {
      std::size_t i = 0;
      for (const auto& pair : iterate(src)) {
        auto kv = iterate(pair);
        // Each element must give exactly two items, key and value.
        if (kv.size() != 2) {
          throw core::ValueError("dictionary update sequence element #" + std::to_string(i) +
                                 " has length " + std::to_string(kv.size()) + "; 2 is required");
        }
        d.set(kv[0].to_data(), kv[1].to_data());
        ++i;
      }
    }
  }
  for (const auto& [key, v] : k) d.set(core::Value(key), v.to_data());
  return d;
}

}  // namespace

void register_builtin_globals(Environment& env) {
  // Python's range with 1 to 3 int arguments, where a zero step raises ValueError. range(1, 10, 3)
  // gives [1, 4, 7], and range(5, 1) is empty.
  env.add_global_function("range", [](CallContext&, const Args& a, const Kwargs& k) {
    if (!k.empty()) throw core::TypeError("range() takes no keyword arguments");
    if (a.empty()) throw core::TypeError("range expected at least 1 argument, got 0");
    if (a.size() > 3) {
      throw core::TypeError("range expected at most 3 arguments, got " + std::to_string(a.size()));
    }
    std::int64_t start = 0, stop = 0, step = 1;
    if (a.size() == 1) {
      stop = int_arg(a[0]);
    } else {
      start = int_arg(a[0]);
      stop = int_arg(a[1]);
      if (a.size() == 3) step = int_arg(a[2]);
    }
    if (step == 0) throw core::ValueError("range() arg 3 must not be zero");
    core::List out;
    // The whole list is built up front, so the item count is capped at ten million and a larger
    // range raises MemoryError.
    constexpr std::int64_t kMaxItems = 10'000'000;
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
      if (static_cast<std::int64_t>(out.size()) >= kMaxItems) {
        throw core::MemoryError("range too large to render");
      }
      out.emplace_back(i);
    }
    return Val(core::Value(std::move(out)));
  });
  env.add_global_function("dict", [](CallContext&, const Args& a, const Kwargs& k) {
    return Val(core::Value(dict_from(a, k, "dict")));
  });
  env.add_global_function("namespace", [](CallContext&, const Args& a, const Kwargs& k) {
    auto ns = std::make_shared<NamespaceObject>();
    // An object argument is rejected. A mapping or pairs go through dict_from with keys made str
    // by py_str, and keyword values are set afterwards, replacing equal names.
    if (a.size() == 1 && a[0].is_object()) {
      throw core::TypeError("namespace() argument must be a mapping or pairs");
    }
    core::Dict d = dict_from(a, {}, "namespace");
    for (const auto& [key, v] : d) ns->set(core::py_str(key), Val(v));
    // Engine values given by keyword keep their kind (markup, macros...).
    for (const auto& [key, v] : k) ns->set(key, v);
    std::shared_ptr<const HostObject> obj = std::move(ns);
    track_for_release(obj);
    return Val(std::move(obj));
  });
  env.add_global_function("joiner", [](CallContext&, const Args& a, const Kwargs& k) {
    auto b = bind("Joiner", a, k, {"sep"});
    std::string sep = b[0] ? to_str(*b[0]) : ", ";
    // Every copy of the returned function shares the used flag, so one joiner gives "" on its
    // first call and sep after that: joiner("|") gives "", "|", "|".
    auto used = std::make_shared<bool>(false);
    return Val::function("joiner", [sep, used](CallContext&, const Args&, const Kwargs&) {
      if (!*used) {
        *used = true;
        return Val("");
      }
      return Val(sep);
    });
  });
}

}  // namespace orvellan::jinja
