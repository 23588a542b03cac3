/*
 * Turns template source into a flat token vector that ends in one Eof token. The Lexer first
 * normalizes line endings. run() then calls root() repeatedly. root() emits text as Data up to the
 * next "{{", "{%" or "{#", and hands off to comment(), raw() or tag(); tag() emits names, numbers,
 * strings and operators until the closing delimiter. All steps share src_, pos_, lineno_ and
 * tokens_: each one advances pos_ past what it consumed and adds the newlines it passed to
 * lineno_, and errors are thrown as TemplateSyntaxError with that line.
 */
#include "jinja/lexer.hpp"

#include <cstdint>
#include <cstring>

#include "jinja/errors.hpp"

namespace orvellan::jinja {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) {
  // Bytes at or above 0x80 count as name characters, so a UTF-8 encoded name lexes as one Name
  // without being decoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (static_cast<unsigned char>(c) >= 0x80);
}
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

int count_newlines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Joins the source's lines with "\n" (any of \r\n, \r, \n ends a line) and
// drops the empty last line a final newline leaves.
std::string normalize_source(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (c == '\r') {
      // A "\r\n" pair becomes one "\n", and a lone "\r" also becomes "\n".
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      out += '\n';
    } else {
      out += c;
    }
  }
  // Only one trailing newline is dropped: "a\n\n" becomes "a\n".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Encodes a code point in one to four bytes, chosen by its range; for example, 0xE9 gives 0xC3
// 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns -1 for any non-hex byte; number() also uses it as a hex-digit test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the body of a string literal with Python's unicode-escape rules;
// unknown escapes stay as written.
std::string decode_string(std::string_view body, int lineno) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // A backslash that is the last byte of the body is kept as written.
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      continue;
    }
    char e = body[++i];
    switch (e) {
      // A backslash before a newline is a line continuation, and both characters are dropped.
      case '\n':
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x':
      case 'u':
      case 'U': {
        int digits = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        std::uint32_t cp = 0;
        for (int k = 0; k < digits; ++k) {
          // A digit past the end of the body counts as a bad digit, so a short escape raises an
          // error.
          int h = i + 1 + k < body.size() ? hex_value(body[i + 1 + k]) : -1;
          if (h < 0) {
            const char* what =
                e == 'x' ? "truncated \\xXX escape"
                         : (e == 'u' ? "truncated \\uXXXX escape" : "truncated \\UXXXXXXXX escape");
            throw TemplateSyntaxError(what, lineno);
          }
          cp = cp * 16 + static_cast<std::uint32_t>(h);
        }
        // Only an eight-digit \U escape can go past this limit.
        if (cp > 0x10FFFF) throw TemplateSyntaxError("illegal Unicode character", lineno);
        i += digits;
        append_utf8(out, cp);
        break;
      }
      default:
        // Reads up to three octal digits: "\101" gives 65 ('A'). The largest value, 0777 = 511,
        // stays in range.
        if (e >= '0' && e <= '7') {
          std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
          for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7';
               ++k) {
            cp = cp * 8 + static_cast<std::uint32_t>(body[++i] - '0');
          }
          append_utf8(out, cp);
        } else {
          // Unknown escapes keep their backslash: "\q" stays as two bytes.
          out += '\\';
          out += e;
        }
    }
  }
  return out;
}

class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(normalize_source(source)) {}

  std::vector<Token> run() {
    while (pos_ < src_.size()) root();
    // The end token carries the line of the last token, as the reference does.
    tokens_.push_back({Tok::Eof, "", tokens_.empty() ? 1 : tokens_.back().lineno});
    // The tokens are moved out, so run() is meant to be called only once per Lexer.
    return std::move(tokens_);
  }

 private:
  // The token takes the current lineno_, so callers emit a token before adding the newlines of the
  // text it covers.
  void emit(Tok type, std::string value) { tokens_.push_back({type, std::move(value), lineno_}); }

  void emit_data(std::string_view data) {
    // Adjacent tags produce no empty Data token between them.
    if (data.empty()) return;
    emit(Tok::Data, std::string(data));
  }

  // Emits text up to a tag start, stripping trailing blanks when the tag
  // starts with '-'.
  void data_before(std::size_t end, bool strip) {
    std::string_view data(src_.data() + pos_, end - pos_);
    std::string_view kept = data;
    if (strip) {
      while (!kept.empty() && is_space(kept.back())) kept.remove_suffix(1);
    }
    emit_data(kept);
    // Newlines are counted over the whole span, not the stripped one, so lineno_ stays correct
    // even when trailing blank lines are dropped.
    lineno_ += count_newlines(data);
    pos_ = end;
  }

  void skip_spaces() {
    while (pos_ < src_.size() && is_space(src_[pos_])) {
      // Whitespace that is skipped still advances the line count.
      if (src_[pos_] == '\n') ++lineno_;
      ++pos_;
    }
  }

  // Matches "{%" [-+] ws* word ws* ("-%}" ws* | "%}") at pos; returns the end or npos.
  std::size_t match_word_tag(std::size_t at, const char* word, char* sign) const {
    // at points at "{", and root() or raw() has checked that at + 1 is in range, so p is at most
    // the size.
    std::size_t p = at + 2;
    *sign = 0;
    if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) *sign = src_[p++];
    while (p < src_.size() && is_space(src_[p])) ++p;
    std::size_t n = std::strlen(word);
    if (src_.compare(p, n, word) != 0) return std::string::npos;
    p += n;
    std::size_t after_word = p;
    while (p < src_.size() && is_space(src_[p])) ++p;
    // The word must not run straight into a name character, so "{% rawx %}" does not match "raw".
    if (p == after_word && p < src_.size() && is_name_char(src_[p])) return std::string::npos;
    // "-%}" also consumes the whitespace after it, so the text that follows starts past those
    // blanks.
    if (src_.compare(p, 3, "-%}") == 0) {
      p += 3;
      while (p < src_.size() && is_space(src_[p])) ++p;
      return p;
    }
    // "+%}" leaves the whitespace that follows in place.
    if (src_.compare(p, 3, "+%}") == 0) return p + 3;
    if (src_.compare(p, 2, "%}") == 0) return p + 2;
    return std::string::npos;
  }

  void root() {
    std::size_t at = pos_;
    while (true) {
      at = src_.find('{', at);
      // When no tag start is found, or "{" is the last byte, the rest of the source is Data. A "{"
      // followed by any other character stays in the text.
      if (at == std::string::npos || at + 1 >= src_.size()) {
        data_before(src_.size(), false);
        return;
      }
      char n = src_[at + 1];
      if (n == '{' || n == '%' || n == '#') break;
      ++at;
    }
    char kind = src_[at + 1];
    // The byte after the opener: '-' strips blanks before the tag, and '+' is only skipped.
    char sign = at + 2 < src_.size() ? src_[at + 2] : 0;
    bool strip = sign == '-';
    if (kind == '%') {
      char raw_sign = 0;
      // A raw tag is matched before anything else, so its contents are never lexed.
      std::size_t raw_end = match_word_tag(at, "raw", &raw_sign);
      if (raw_end != std::string::npos) {
        data_before(at, raw_sign == '-');
        // Counts the newlines inside the "{% raw %}" tag itself.
        lineno_ += count_newlines(std::string_view(src_).substr(at, raw_end - at));
        pos_ = raw_end;
        raw();
        return;
      }
    }
    data_before(at, strip);
    // Skips the two-byte opener plus a sign byte if there is one.
    pos_ = at + 2 + ((sign == '-' || sign == '+') ? 1 : 0);
    if (kind == '#') {
      comment();
    } else if (kind == '%') {
      emit(Tok::BlockBegin, "{%");
      tag(false);
    } else {
      emit(Tok::VariableBegin, "{{");
      tag(true);
    }
  }

  void comment() {
    // Takes the first "#}", so comments do not nest. A '-' just before it strips the whitespace
    // that follows the comment.
    std::size_t end = src_.find("#}", pos_);
    if (end == std::string::npos) throw TemplateSyntaxError("Missing end of comment tag", lineno_);
    bool strip = end > pos_ && src_[end - 1] == '-';
    lineno_ += count_newlines(std::string_view(src_).substr(pos_, end + 2 - pos_));
    pos_ = end + 2;
    if (strip) skip_spaces();
  }

  void raw() {
    std::size_t at = pos_;
    while (true) {
      // Each "{%" is checked for "endraw". Everything before the first match, including other
      // tags, becomes a single Data token.
      at = src_.find("{%", at);
      if (at == std::string::npos)
        throw TemplateSyntaxError("Missing end of raw directive", lineno_);
      char sign = 0;
      std::size_t end = match_word_tag(at, "endraw", &sign);
      if (end != std::string::npos) {
        data_before(at, sign == '-');
        lineno_ += count_newlines(std::string_view(src_).substr(at, end - at));
        pos_ = end;
        return;
      }
      at += 2;
    }
  }

  // Tokens inside {{ }} or {% %} up to the end delimiter.
  void tag(bool variable) {
    // Holds the closers that are still expected, innermost last.
    std::vector<char> balance;
    const char* end2 = variable ? "}}" : "%}";
    while (true) {
      if (pos_ >= src_.size()) {
        // The token stream simply ends; the parser reports what it missed.
        return;
      }
      // End delimiters count only while no bracket is open. In "{{ {'a': 1}}}" the first "}"
      // closes the dict and the next "}}" ends the tag.
      if (balance.empty()) {
        // "-}}" or "-%}" also skips the whitespace after the tag.
        if (src_[pos_] == '-' && src_.compare(pos_ + 1, 2, end2) == 0) {
          pos_ += 3;
          emit(variable ? Tok::VariableEnd : Tok::BlockEnd, end2);
          skip_spaces();
          return;
        }
        if (!variable && src_.compare(pos_, 3, "+%}") == 0) {
          pos_ += 3;
          emit(Tok::BlockEnd, end2);
          return;
        }
        if (src_.compare(pos_, 2, end2) == 0) {
          pos_ += 2;
          emit(variable ? Tok::VariableEnd : Tok::BlockEnd, end2);
          return;
        }
      }
      char c = src_[pos_];
      if (is_space(c)) {
        skip_spaces();
        continue;
      }
      if (is_digit(c)) {
        number();
        continue;
      }
      if (is_name_start(c)) {
        std::size_t start = pos_;
        while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
        emit(Tok::Name, src_.substr(start, pos_ - start));
        continue;
      }
      if (c == '\'' || c == '"') {
        string_literal(c);
        continue;
      }
      // Two-character operators come before one-character ones, so "//" is not read as two "/".
      static const char* const kOps[] = {"//", "**", "==", "!=", ">=", "<=", "+", "-", "/",
                                         "*",  "%",  "~",  "[",  "]",  "(",  ")", "{", "}",
                                         ">",  "<",  "=",  ".",  ":",  "|",  ",", ";"};
      const char* op = nullptr;
      for (const char* candidate : kOps) {
        if (src_.compare(pos_, std::strlen(candidate), candidate) == 0) {
          op = candidate;
          break;
        }
      }
      if (op == nullptr) {
        std::string ch(1, c);
        throw TemplateSyntaxError("unexpected char " +
                                      (c == '\'' ? std::string("\"'\"") : "'" + ch + "'") + " at " +
                                      std::to_string(pos_),
                                  lineno_);
      }
      std::string o(op);
      // An opener pushes its matching closer. A closer must equal the top of the stack, and a
      // closer with nothing open raises an error.
      if (o == "{" || o == "(" || o == "[") {
        balance.push_back(o == "{" ? '}' : (o == "(" ? ')' : ']'));
      } else if (o == "}" || o == ")" || o == "]") {
        if (balance.empty()) throw TemplateSyntaxError("unexpected '" + o + "'", lineno_);
        char expected = balance.back();
        balance.pop_back();
        if (expected != o[0]) {
          throw TemplateSyntaxError(
              "unexpected '" + o + "', expected '" + std::string(1, expected) + "'", lineno_);
        }
      }
      pos_ += o.size();
      emit(Tok::Operator, o);
    }
  }

  // Digits with single '_' between them.
  std::size_t digits_at(std::size_t p, bool (*ok)(char)) const {
    // Returns p when no digit is found there. An underscore is taken only between two digits:
    // "1_000" is read whole, while "1__0" and "1_" stop at the first underscore.
    std::size_t q = p;
    if (q >= src_.size() || !ok(src_[q])) return p;
    while (q < src_.size()) {
      if (ok(src_[q])) {
        ++q;
      } else if (src_[q] == '_' && q + 1 < src_.size() && ok(src_[q + 1])) {
        ++q;
      } else {
        break;
      }
    }
    return q;
  }

  static std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s)
      if (c != '_') out += c;
    return out;
  }

  void number() {
    std::size_t start = pos_;
    // Floats: digits with a fraction and/or an exponent.
    std::size_t int_end = digits_at(pos_, is_digit);
    std::size_t p = int_end;
    bool is_float = false;
    // The '.' must be followed by a digit. So "1.x" gives Integer "1", then the operator ".", then
    // Name "x".
    if (p + 1 < src_.size() && src_[p] == '.' && is_digit(src_[p + 1])) {
      p = digits_at(p + 1, is_digit);
      is_float = true;
    }
    // An exponent is taken only when digits follow it: "1e" gives Integer "1" and Name "e".
    if (p < src_.size() && (src_[p] == 'e' || src_[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
      std::size_t e = digits_at(q, is_digit);
      if (e > q) {
        p = e;
        is_float = true;
      }
    }
    if (is_float) {
      pos_ = p;
      emit(Tok::Float, without_underscores(std::string_view(src_).substr(start, p - start)));
      return;
    }
    char c0 = src_[start];
    // Setting bit 0x20 lowercases a letter, so "0X", "0O" and "0B" are also accepted.
    char c1 = start + 1 < src_.size() ? static_cast<char>(src_[start + 1] | 0x20) : 0;
    if (c0 == '0' && (c1 == 'x' || c1 == 'o' || c1 == 'b')) {
      auto hex = [](char c) { return hex_value(c) >= 0; };
      auto oct = [](char c) { return c >= '0' && c <= '7'; };
      auto bin = [](char c) { return c == '0' || c == '1'; };
      // The unary + turns each captureless lambda into a plain function pointer.
      bool (*ok)(char) = c1 == 'x' ? +hex : (c1 == 'o' ? +oct : +bin);
      std::size_t q = start + 2;
      // One underscore is allowed straight after the prefix, as in "0x_ff".
      if (q < src_.size() && src_[q] == '_') ++q;
      std::size_t e = digits_at(q, ok);
      // When no digits follow the prefix, the code falls through: "0x" gives Integer "0", then
      // Name "x".
      if (e > q) {
        int base = c1 == 'x' ? 16 : (c1 == 'o' ? 8 : 2);
        std::string digits = without_underscores(std::string_view(src_).substr(q, e - q));
        std::uint64_t v = 0;
        // The value is re-emitted in decimal: "0x1F" gives "31", and "0b101" gives "5".
        for (char d : digits) v = v * static_cast<std::uint64_t>(base) + hex_value(d);
        pos_ = e;
        emit(Tok::Integer, std::to_string(v));
        return;
      }
    }
    // A fraction such as "0.5" has already been handled as a Float above.
    if (c0 == '0') {
      // "0", "0_0": a zero; further digits start a new token.
      std::size_t q = start + 1;
      while (q + 1 < src_.size() + 1 && q < src_.size() &&
             (src_[q] == '0' || (src_[q] == '_' && q + 1 < src_.size() && src_[q + 1] == '0'))) {
        ++q;
      }
      pos_ = q;
      emit(Tok::Integer, "0");
      return;
    }
    pos_ = int_end;
    emit(Tok::Integer, without_underscores(std::string_view(src_).substr(start, int_end - start)));
  }

  // A backslash skips the next byte, so an escaped quote does not end the string.
  void string_literal(char quote) {
    std::size_t p = pos_ + 1;
    while (p < src_.size() && src_[p] != quote) {
      if (src_[p] == '\\') ++p;
      ++p;
    }
    // For an unterminated string, the error names the opening quote and its offset.
    if (p >= src_.size()) {
      throw TemplateSyntaxError(std::string("unexpected char ") +
                                    (quote == '\'' ? "\"'\"" : "'\"'") + " at " +
                                    std::to_string(pos_),
                                lineno_);
    }
    std::string_view body(src_.data() + pos_ + 1, p - pos_ - 1);
    // The String token and any escape error both carry the line where the literal starts. Newlines
    // inside the literal are added after that.
    int line = lineno_;
    emit(Tok::String, decode_string(body, line));
    lineno_ += count_newlines(body);
    pos_ = p + 1;
  }

  // This is the normalized source: every line end is "\n", and one final newline has been removed.
  std::string src_;
  std::size_t pos_ = 0;
  int lineno_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

// Each call uses a new Lexer, so calls share no state.
std::vector<Token> tokenize(std::string_view source) { return Lexer(source).run(); }

std::string describe_token_type(Tok type, std::string_view value) {
  switch (type) {
    case Tok::Data:
      return "template data / text";
    case Tok::VariableBegin:
      return "begin of print statement";
    case Tok::VariableEnd:
      return "end of print statement";
    case Tok::BlockBegin:
      return "begin of statement block";
    case Tok::BlockEnd:
      return "end of statement block";
    case Tok::Name:
      // Name and Operator tokens describe themselves by their text; a Name with an empty value
      // falls back to "name".
      return value.empty() ? "name" : std::string(value);
    case Tok::String:
      return "string";
    case Tok::Integer:
      return "integer";
    case Tok::Float:
      return "float";
    case Tok::Operator:
      return std::string(value);
    case Tok::Eof:
      return "end of template";
  }
  // Reached only by a value outside the declared enumerators.
  return "token";
}

std::string describe_token(const Token& token) {
  return describe_token_type(token.type, token.value);
}

}  // namespace orvellan::jinja
