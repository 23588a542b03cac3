/*
 * Writes Value trees as JSON text in the shape of Python's json.dumps, and reads JSON text back
 * into Values. Writer walks a value recursively and appends to a caller-owned string, holding the
 * options and the output by reference. append_json_string and append_float format both values and
 * dict keys. Reader holds a view of the text. Its document method first checks that all of the
 * text is UTF-8, parses one value with an explicit stack of open containers, and demands that only
 * whitespace follows. Only then does it raise an integer overflow noted during the parse; every
 * syntax error goes through fail, which turns a byte offset into line, column and code-point
 * counts.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/pytext.hpp"  // py_repr(double): float.__repr__
#include "core/scan_detail.hpp"

namespace orvellan::core {

namespace {

// ---------------------------------------------------------------- writer

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

// The short escapes both of Python's string encoders use; nullptr for others.
const char* short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return nullptr;
  }
}

// Walks s once. Runs of printable ASCII are appended in one piece, and other ASCII bytes are
// escaped one at a time. Each byte of 0x80 or more starts a UTF-8 sequence that is copied raw or
// escaped, as ensure_ascii says. A tab byte followed by x is written as \tx.
void append_json_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII except the two specials goes through untouched.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      std::size_t run = i + 1;
      while (run < s.size()) {
        auto d = static_cast<unsigned char>(s[run]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
        ++run;
      }
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    if (c < 0x80) {
      if (const char* esc = short_escape(c)) {
        out += esc;
      } else if (c < 0x20 || ensure_ascii) {  // control characters, and DEL under ensure_ascii
        append_u_escape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    // A length of 0 means the bytes at i do not decode; both branches below then treat that single
    // byte as one unit, copied as it stands without ensure_ascii.
    std::size_t len = detail::decode_utf8(s, i, cp, /*allow_surrogates=*/true);
    if (!ensure_ascii) {
      // Raw text, including bytes that are not UTF-8 (surrogate escapes written back).
      std::size_t n = len == 0 ? 1 : len;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (len == 0) {
      append_u_escape(out, 0xDC00 + c);  // surrogateescape
      ++i;
      continue;
    }
    // Above 0xFFFF the code point is split into a pair: 0x1F600 gives v = 0xF600, a high unit of
    // 0xD800 | 0x3D = 0xD83D and a low unit of 0xDC00 | 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += len;
  }
  out.push_back('"');
}

// Non-finite values use the spellings that Reader::scalar accepts back; finite values go through
// py_repr.
void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
  } else {
    out += py_repr(d);
  }
}

// Output goes straight into the caller's string. write recurses once per level of nesting, and
// level counts open containers for indentation only.
class Writer {
 public:
  Writer(const JsonDumpOptions& options, std::string& out) : options_(options), out_(out) {}

  void write(const Value& v, int level) {
    switch (v.kind()) {
      case Value::Kind::None:
        out_ += "null";
        return;
      case Value::Kind::Bool:
        out_ += v.as_bool() ? "true" : "false";
        return;
      case Value::Kind::Int:
        out_ += std::to_string(v.as_int());
        return;
      case Value::Kind::Float:
        append_float(out_, v.as_double());
        return;
      case Value::Kind::Str:
        append_json_string(out_, v.as_str(), options_.ensure_ascii);
        return;
      case Value::Kind::List:
      // A tuple is written exactly like a list, so json_loads gives it back as a List.
      case Value::Kind::Tuple:
        write_array(v.items(), level);
        return;
      case Value::Kind::Dict:
        write_object(v.as_dict(), level);
        return;
    }
  }

 private:
  // Between two members: ", " on one line, or "," and a fresh indented line.
  void separator(int level) {
    if (options_.indent < 0) {
      out_ += ", ";
    } else {
      out_.push_back(',');
      newline(level);
    }
  }
  // Indentation is indent times level spaces: indent 2 at level 3 gives six spaces, and indent 0
  // still breaks lines but adds no spaces.
  void newline(int level) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(options_.indent) * static_cast<std::size_t>(level), ' ');
  }

  // An empty array stays [] even when indenting. Otherwise, with indent 2 at level 0, [1, 2]
  // becomes "[\n  1,\n  2\n]"; with indent -1 it becomes [1, 2].
  void write_array(const std::vector<Value>& items, int level) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    if (options_.indent >= 0) newline(level + 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) separator(level + 1);
      write(items[i], level + 1);
    }
    if (options_.indent >= 0) newline(level);
    out_.push_back(']');
  }

  // Python turns non-str keys into text before writing them.
  static std::string key_text(const Value& key) {
    // Each convertible key becomes text that write_object then quotes. The int key 3 is written
    // "3", a NaN float key "NaN", and True "true". Lists, tuples and dicts fall to the default
    // case and raise TypeError naming their type.
    switch (key.kind()) {
      case Value::Kind::Str:
        return key.as_str();
      case Value::Kind::Float: {
        std::string s;
        append_float(s, key.as_double());
        return s;
      }
      case Value::Kind::Bool:
        return key.as_bool() ? "true" : "false";
      case Value::Kind::None:
        return "null";
      case Value::Kind::Int:
        return std::to_string(key.as_int());
      default:
        throw TypeError("keys must be str, int, float, bool or None, not " +
                        std::string(key.type_name()));
    }
  }

  // Items are gathered as pointers, so sorting reorders neither the dict nor copies of its items.
  // Unsorted output keeps the dict's own iteration order.
  void write_object(const Dict& dict, int level) {
    if (dict.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<const Dict::Item*> items;
    items.reserve(dict.size());
    for (const auto& item : dict) items.push_back(&item);
    if (options_.sort_keys) {
      // sorted(dct.items()): keys are compared as they are, before conversion.
      std::stable_sort(items.begin(), items.end(), [](const Dict::Item* a, const Dict::Item* b) {
        return Value::less(a->first, b->first);
      });
    }
    out_.push_back('{');
    if (options_.indent >= 0) newline(level + 1);
    bool first = true;
    for (const auto* item : items) {
      if (!first) separator(level + 1);
      first = false;
      append_json_string(out_, key_text(item->first), options_.ensure_ascii);
      out_ += ": ";
      write(item->second, level + 1);
    }
    if (options_.indent >= 0) newline(level);
    out_.push_back('}');
  }

  // Both members are references, so the options and the output string must outlive the Writer.
  const JsonDumpOptions& options_;
  std::string& out_;
};

// ---------------------------------------------------------------- reader

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parses one document from s_, which must stay alive while the Reader is used; overflow_at_ is the
// only member that changes during a parse.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // The order of checks decides which error wins. Bad UTF-8 anywhere comes first. A leading BOM
  // comes next; it is valid UTF-8, so it passes check_utf8. Syntax errors follow, trailing text
  // included, and an integer overflow comes last.
  Value document() {
    check_utf8();
    if (s_.starts_with("\xEF\xBB\xBF")) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    std::size_t i = skip_space(0);
    std::size_t end = 0;
    Value v = value(i, end);
    end = skip_space(end);
    if (end != s_.size()) fail("Extra data", end);
    // For [99999999999999999999, ] the syntax error at the trailing comma is thrown first. For
    // [99999999999999999999] this OverflowError names the integer's position.
    if (overflow_at_ != kNone) {
      throw OverflowError("int too large to convert to int64: " + position_text(overflow_at_));
    }
    return v;
  }

 private:
  // Python decodes the whole text before it parses: bad UTF-8 fails first.
  void check_utf8() const {
    // ASCII bytes skip the decoder. The first byte that does not decode raises an error giving its
    // value as two lowercase hex digits and its byte offset, as in "byte 0xff in position 3".
    std::size_t i = 0;
    std::uint32_t cp = 0;
    while (i < s_.size()) {
      if (static_cast<unsigned char>(s_[i]) < 0x80) {
        ++i;
        continue;
      }
      std::size_t len = detail::decode_utf8(s_, i, cp, /*allow_surrogates=*/false);
      if (len == 0) {
        char hex[3] = {kHex[(static_cast<unsigned char>(s_[i]) >> 4) & 0xF],
                       kHex[static_cast<unsigned char>(s_[i]) & 0xF], 0};
        throw UnicodeDecodeError("'utf-8' codec can't decode byte 0x" + std::string(hex) +
                                 " in position " + std::to_string(i) + ": " +
                                 detail::utf8_error_reason(s_, i));
      }
      i += len;
    }
  }

  std::size_t skip_space(std::size_t i) const {
    while (i < s_.size() && is_json_space(s_[i])) ++i;
    return i;
  }

  // "msg: line L column C (char N)", with positions in code points.
  [[noreturn]] void fail(const std::string& msg, std::size_t byte_pos) const {
    // chars counts code points by skipping continuation bytes, and last_newline_char is the
    // code-point index of the latest newline. For "a\nbc" with byte_pos 3 (the c), chars ends at 3
    // and line is 2, so column is 3 - 1 = 2. On the first line the column is chars + 1, so
    // byte_pos 0 gives column 1, char 0.
    std::size_t chars = 0, line = 1, last_newline_char = 0;
    bool seen_newline = false;
    for (std::size_t i = 0; i < byte_pos && i < s_.size(); ++i) {
      auto c = static_cast<unsigned char>(s_[i]);
      if ((c & 0xC0) == 0x80) continue;  // continuation byte
      if (c == '\n') {
        ++line;
        last_newline_char = chars;
        seen_newline = true;
      }
      ++chars;
    }
    std::size_t column = seen_newline ? chars - last_newline_char : chars + 1;
    throw JSONDecodeError(msg + ": line " + std::to_string(line) + " column " +
                          std::to_string(column) + " (char " + std::to_string(chars) + ")");
  }

  // Clamping i keeps substr from throwing when i is past the end; the answer is then false for any
  // non-empty word.
  bool starts_with(std::size_t i, std::string_view word) const {
    return s_.substr(std::min(i, s_.size())).starts_with(word);
  }

  // One open array or object while its members are read.
  struct Open {
    bool is_object = false;
    List list;
    Dict dict;
    Value key;
  };

  // Reads the key of an object member at i and the ':' after it; returns the
  // position of the member's value.
  std::size_t member_key(std::size_t i, Value& key) {
    if (i >= s_.size() || s_[i] != '"') {
      fail("Expecting property name enclosed in double quotes", i);
    }
    std::size_t next = 0;
    key = string(i + 1, next);
    i = skip_space(next);
    if (i >= s_.size() || s_[i] != ':') fail("Expecting ':' delimiter", i);
    return skip_space(i + 1);
  }

  // A value at i, nested arrays and objects included. The nesting is kept on
  // an explicit stack, so no input can exhaust the thread's own stack.
  Value value(std::size_t i, std::size_t& end) {
    std::vector<Open> open;
    while (true) {
      Value done;
      // Descend through openings until a complete value is at hand.
      while (true) {
        if (i < s_.size() && (s_[i] == '[' || s_[i] == '{')) {
          bool is_object = s_[i] == '{';
          // The bound is checked before the empty-container shortcut, so with 1000 containers open
          // even a further [] raises RecursionError.
          if (open.size() >= static_cast<std::size_t>(kJsonMaxDepth)) {
            throw RecursionError(
                std::string("maximum recursion depth exceeded while decoding a JSON ") +
                (is_object ? "object" : "array") + " from a unicode string");
          }
          std::size_t j = skip_space(i + 1);
          // An empty container is complete at once and never goes on the stack.
          if (j < s_.size() && s_[j] == (is_object ? '}' : ']')) {
            done = is_object ? Value(Dict{}) : Value(List{});
            i = j + 1;
            break;
          }
          open.emplace_back();
          open.back().is_object = is_object;
          // An object reads its first key now, so the descent continues at that member's value.
          i = is_object ? member_key(j, open.back().key) : j;
          continue;
        }
        done = scalar(i, i);
        break;
      }
      // Climb: hand the value to its container; close the containers that end here.
      while (true) {
        // With nothing open, the value is the whole document; end goes back to document, which
        // checks what follows.
        if (open.empty()) {
          end = i;
          return done;
        }
        Open& top = open.back();
        if (top.is_object) {
          top.dict.set(std::move(top.key), std::move(done));  // a repeated key keeps its place
        } else {
          top.list.push_back(std::move(done));
        }
        i = skip_space(i);
        char close = top.is_object ? '}' : ']';
        if (i < s_.size() && s_[i] == close) {
          done = top.is_object ? Value(std::move(top.dict)) : Value(std::move(top.list));
          open.pop_back();
          ++i;
          continue;
        }
        // After a comma the next value is read by the descent. A trailing comma, as in [1,], fails
        // there with Expecting value; in {"a": 1,}, member_key fails asking for a property name.
        if (i >= s_.size() || s_[i] != ',') fail("Expecting ',' delimiter", i);
        i = skip_space(i + 1);
        if (top.is_object) i = member_key(i, top.key);
        break;
      }
    }
  }

  // A value that is not an array or an object.
  Value scalar(std::size_t i, std::size_t& end) {
    if (i >= s_.size()) fail("Expecting value", i);
    switch (s_[i]) {
      case '"':
        return string(i + 1, end);
      case 'n':
        if (starts_with(i, "null")) {
          end = i + 4;
          return Value();
        }
        break;
      case 't':
        if (starts_with(i, "true")) {
          end = i + 4;
          return Value(true);
        }
        break;
      case 'f':
        if (starts_with(i, "false")) {
          end = i + 5;
          return Value(false);
        }
        break;
      case 'N':
        if (starts_with(i, "NaN")) {
          end = i + 3;
          return Value(std::numeric_limits<double>::quiet_NaN());
        }
        break;
      case 'I':
        if (starts_with(i, "Infinity")) {
          end = i + 8;
          return Value(std::numeric_limits<double>::infinity());
        }
        break;
      case '-':
        if (starts_with(i, "-Infinity")) {
          end = i + 9;
          return Value(-std::numeric_limits<double>::infinity());
        }
        break;
      default:
        break;
    }
    return number(i, end);
  }

  bool digit_at(std::size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

  // Python's number scanner: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?,
  // where an incomplete fraction or exponent is left to the caller as extra data.
  Value number(std::size_t start, std::size_t& end) {
    std::size_t i = start;
    if (i < s_.size() && s_[i] == '-') ++i;
    if (i < s_.size() && s_[i] >= '1' && s_[i] <= '9') {
      while (digit_at(i)) ++i;
    } else if (i < s_.size() && s_[i] == '0') {
      ++i;
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    if (i < s_.size() && s_[i] == '.' && digit_at(i + 1)) {
      is_float = true;
      i += 2;
      while (digit_at(i)) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (digit_at(j)) {
        while (digit_at(j)) ++j;
        is_float = true;
        i = j;
      }
    }
    end = i;
    std::string_view text = s_.substr(start, i - start);
    // A fraction or exponent makes a float even when its value is whole, so 1.0 and 1e2 come back
    // as floats.
    if (is_float) return Value(detail::decimal_to_double(text));
    std::int64_t n = 0;
    // from_chars handles the sign itself. A value outside int64 fails with an error code instead
    // of wrapping, and only the first such position is recorded.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
      // Reported once the whole text has parsed: a syntax error later on wins, as in Python.
      if (overflow_at_ == kNone) overflow_at_ = start;
      return Value();
    }
    return Value(n);
  }

  // Borrows fail's position arithmetic. With an empty message the text is ": line L column C (char
  // N)", and substr(2) drops the leading colon and space.
  std::string position_text(std::size_t byte_pos) const {
    try {
      fail("", byte_pos);
    } catch (const JSONDecodeError& e) {
      return std::string(e.what()).substr(2);
    }
  }

  // The caller guarantees four bytes from i. Each must be a hex digit of either case, so the
  // result is 0 to 0xFFFF, or -1 for any other byte.
  int hex4(std::size_t i) const {
    int v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      char c = s_[k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  }

  // i is just past the opening quote; end becomes just past the closing one.
  Value string(std::size_t i, std::size_t& end) {
    const std::size_t begin = i - 1;
    std::string out;
    while (true) {
      std::size_t run = i;
      while (run < s_.size()) {
        auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(s_.substr(i, run - i));
      i = run;
      // An unterminated string is reported at its opening quote, not at the end of the text.
      if (i >= s_.size()) fail("Unterminated string starting at", begin);
      char c = s_[i];
      if (c == '"') {
        end = i + 1;
        return Value(std::move(out));
      }
      if (c != '\\') fail("Invalid control character at", i);
      ++i;  // past the backslash
      if (i >= s_.size()) fail("Unterminated string starting at", begin);
      c = s_[i];
      if (c != 'u') {
        switch (c) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          default:
            fail("Invalid \\escape", i - 1);
        }
        ++i;
        continue;
      }
      // \uXXXX, with a following \uXXXX joined when the two form a pair.
      // Python asks for one more character after a pair before it looks at it.
      std::size_t digits = i + 1;
      if (digits + 4 >= s_.size()) fail("Invalid \\uXXXX escape", i);
      int unit = hex4(digits);
      if (unit < 0) fail("Invalid \\uXXXX escape", i);
      i = digits + 4;
      std::uint32_t cp = static_cast<std::uint32_t>(unit);
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < s_.size() && s_[i] == '\\' && s_[i + 1] == 'u') {
        int low = hex4(i + 2);
        if (low < 0) fail("Invalid \\uXXXX escape", i + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
          i += 6;
        }
      }
      detail::append_utf8(out, cp);
    }
  }

  // kNone is the largest size_t, which no byte position in the text can equal.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::string_view s_;
  std::size_t overflow_at_ = kNone;  // first integer beyond int64
};

}  // namespace

std::string json_dumps(const Value& value, const JsonDumpOptions& options) {
  std::string out;
  Writer(options, out).write(value, 0);
  return out;
}

Value json_loads(std::string_view text) { return Reader(text).document(); }

}  // namespace orvellan::core
