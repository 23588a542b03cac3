/*
 * Evaluates Python literal text in the manner of ast.literal_eval, in three passes. Tokenizer
 * first turns all of the text into tokens, tracking lines and open brackets and raising
 * SyntaxError with tokenizer messages. Parser then descends through the tokens and builds Node
 * trees for literals; every other construct is checked only for its syntax and collapsed into a
 * Malformed node named after its ast class. Converter walks the tree into a Value, raising
 * malformed-node and hashing errors at once and unsupported kinds only after the walk.
 * literal_eval runs the three passes in that order, after rejecting null bytes and text that is
 * not UTF-8.
 */
#include "core/literal.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"  // RecursionError
#include "core/scan_detail.hpp"

namespace orvellan::core {

namespace {

// Brackets nest at most this deep, as in Python's tokenizer.
constexpr int kMaxBrackets = 200;
// Other recursion of the expression parser (e.g. "2**-2**-2...").
constexpr int kMaxRecursion = 1000;

[[noreturn]] void syntax_error(const std::string& msg, int line) {
  throw SyntaxError(msg + " (<unknown>, line " + std::to_string(line) + ")");
}

// ---------------------------------------------------------------- tokens

enum class Tok { Number, String, Name, Op, Newline, End };

// One token, with the source line it starts on. The number and string flags mean something only
// for those kinds; a prefixed integer's text holds only its digits, and base says how to read
// them.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // Name/Op: the text; Number: digits without '_'; String: the body
  int line = 1;
  // Number
  int base = 10;
  bool is_float = false;
  bool is_imaginary = false;
  // String
  bool raw = false;
  bool bytes = false;
  bool fstring = false;
};

bool is_ident_start_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Non-ASCII characters that may stand in a name. Python asks the Unicode
// tables; letters from Latin-1 on count here, symbol and space blocks do not.
bool is_name_code_point(std::uint32_t cp) {
  // Everything below 0xC0 fails here, as do 0xD7 and 0xF7. The ranges after that are excluded
  // block by block, and any other code point counts as a name character.
  if (cp < 0xC0 || cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // punctuation, symbols, arrows
  if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK punctuation
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp >= 0xFE00 && cp <= 0xFE0F) return false;
  if (cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFF)) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;    // private use
  if (cp >= 0x1F000 && cp <= 0x1FAFF) return false;  // emoji and pictographs
  if (cp >= 0xE0000) return false;                   // tags, private use planes
  return true;
}

// Writes four to six uppercase hex digits, dropping leading zero digits only above the lowest
// four: 0xA0 gives U+00A0, and 0x1F600 gives U+1F600.
std::string hex_code_point(std::uint32_t cp) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s;
  for (int shift = 20; shift >= 0; shift -= 4) {
    if (shift < 16 || ((cp >> shift) & 0xF) != 0 || !s.empty())
      s.push_back(hex[(cp >> shift) & 0xF]);
  }
  return "U+" + s;
}

// Scans s_ once, with i_ as the cursor and line_ as the current line. brackets_ holds each open
// bracket with the line it opened on, so newlines inside brackets are skipped and unmatched or
// unclosed brackets can be reported.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s) {}

  // Each pass skips blanks, comments and continuations, then emits one token or one Newline. The
  // result always ends with Newline then End, so the parser can look ahead without running out.
  std::vector<Token> run() {
    std::vector<Token> tokens;
    bool line_start = true;  // at the start of a logical line outside brackets
    while (true) {
      // Blanks, comments, continuation lines.
      bool indented = false;  // blanks or tabs before the first token of a line
      while (i_ < s_.size()) {
        char c = s_[i_];
        if (c == ' ' || c == '\t') {
          indented = true;
          ++i_;
        } else if (c == '\f') {
          indented = false;
          ++i_;
        } else if (c == '#') {
          indented = false;  // a comment line counts as blank
          while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
        } else if (c == '\\') {
          // A backslash must be followed directly by a line end. A continuation at the very end of
          // the text is an EOF error reported on the backslash's line, because skip_newline has
          // already counted the next line.
          std::size_t j = i_ + 1;
          if (j < s_.size() && (s_[j] == '\n' || s_[j] == '\r')) {
            i_ = j;
            skip_newline();
            if (i_ >= s_.size()) syntax_error("unexpected EOF while parsing", line_ - 1);
          } else {
            syntax_error("unexpected character after line continuation character", line_);
          }
        } else if ((c == '\n' || c == '\r') && (!brackets_.empty() || line_start)) {
          skip_newline();  // inside brackets, and blank lines, do not end anything
          indented = false;
        } else {
          break;
        }
      }
      if (i_ >= s_.size()) {
        // Python's tokenizer takes a last line of bare blanks as an indent.
        if (line_start && brackets_.empty() && indented) syntax_error("unexpected indent", line_);
        break;
      }
      char c = s_[i_];
      // A line end outside brackets, after a token, ends the logical line with a Newline token.
      if (c == '\n' || c == '\r') {
        tokens.push_back(make(Tok::Newline, "\n"));
        skip_newline();
        line_start = true;
        continue;
      }
      // A token on a later line after blanks is an indent, so 1 followed by a line "  2" fails
      // here.
      if (line_start && brackets_.empty() && indented) syntax_error("unexpected indent", line_);
      line_start = false;
      // A dot starts a number only before a digit, so .5 is a float and a lone . is an operator.
      if (is_digit(c) || (c == '.' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) {
        tokens.push_back(number());
      } else if (c == '\'' || c == '"') {
        tokens.push_back(string(false, false, false));
      } else if (is_ident_start_ascii(c) || static_cast<unsigned char>(c) >= 0x80) {
        tokens.push_back(name_or_string());
      } else {
        tokens.push_back(op());
      }
    }
    // The innermost open bracket is reported at the line it opened on, so [1, (2 gives '(' was
    // never closed.
    if (!brackets_.empty()) {
      syntax_error(std::string("'") + brackets_.back().first + "' was never closed",
                   brackets_.back().second);
    }
    tokens.push_back(make(Tok::Newline, "\n"));
    tokens.push_back(make(Tok::End, ""));
    return tokens;
  }

 private:
  // Tokens carry the line where they start. string() calls make before scanning, so a multi-line
  // string keeps its first line.
  Token make(Tok kind, std::string text) const {
    Token t;
    t.kind = kind;
    t.text = std::move(text);
    t.line = line_;
    return t;
  }

  // Requires i_ to be at a line end. CRLF counts once, and a lone CR is also a line end.
  void skip_newline() {
    if (s_[i_] == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') ++i_;
    ++i_;
    ++line_;
  }

  // True when position j holds a character allowed inside a name, with len set to its byte length.
  // ASCII digits pass here because run has already sent text that begins with a digit to number.
  bool ident_char_at(std::size_t j, std::size_t& len) const {
    if (j >= s_.size()) return false;
    char c = s_[j];
    if (is_ident_start_ascii(c) || is_digit(c)) {
      len = 1;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x80) return false;
    std::uint32_t cp = 0;
    len = detail::decode_utf8(s_, j, cp, false);
    return len > 0 && is_name_code_point(cp);
  }

  // The first character is checked again because a non-ASCII lead byte may not be allowed in a
  // name. Such a character is reported as non-printable when its code point is below 0xA0 or one
  // of a few space and format code points. Otherwise it is shown in quotes with its U+ code.
  Token name_or_string() {
    std::size_t start = i_;
    std::size_t len = 0;
    if (!ident_char_at(i_, len)) {
      std::uint32_t cp = 0;
      detail::decode_utf8(s_, i_, cp, false);
      if (cp < 0xA0 || cp == 0xFEFF || (cp >= 0x2000 && cp <= 0x200F) || cp == 0x2028 ||
          cp == 0x2029 || cp == 0x3000) {
        syntax_error("invalid non-printable character " + hex_code_point(cp), line_);
      }
      syntax_error("invalid character '" + std::string(s_.substr(i_, len ? len : 1)) + "' (" +
                       hex_code_point(cp) + ")",
                   line_);
    }
    while (ident_char_at(i_, len)) i_ += len;
    std::string word(s_.substr(start, i_ - start));
    // A word of one or two letters right before a quote may be a prefix: each of r, b, f and u may
    // appear at most once, u only alone, and b never with f. So rb'x' is raw bytes, while ur'x'
    // stays a Name followed by a string, which the parser then rejects.
    if (i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"') && word.size() <= 2) {
      bool raw = false, bytes = false, fstr = false, unicode = false, ok = true;
      for (char p : word) {
        switch (p) {
          case 'r':
          case 'R':
            ok = ok && !raw;
            raw = true;
            break;
          case 'b':
          case 'B':
            ok = ok && !bytes;
            bytes = true;
            break;
          case 'f':
          case 'F':
            ok = ok && !fstr;
            fstr = true;
            break;
          case 'u':
          case 'U':
            ok = ok && !unicode;
            unicode = true;
            break;
          default:
            ok = false;
        }
      }
      if (unicode && word.size() > 1) ok = false;
      if (bytes && fstr) ok = false;
      if (ok) return string(raw, bytes, fstr);
    }
    return make(Tok::Name, word);
  }

  // t.text keeps the body exactly as written, escapes undecoded, for decode_body. A backslash
  // steps over the next character, so an escaped quote never closes the string and an escaped line
  // end is counted. An unterminated string is reported at the line it began on, with the line
  // where the end was met inside the message.
  Token string(bool raw, bool bytes, bool fstr) {
    Token t = make(Tok::String, "");
    t.raw = raw;
    t.bytes = bytes;
    t.fstring = fstr;
    char quote = s_[i_];
    // Three quotes in a row open a triple-quoted string; two quotes followed by anything else make
    // an empty single-quoted string.
    bool triple = i_ + 2 < s_.size() && s_[i_ + 1] == quote && s_[i_ + 2] == quote;
    i_ += triple ? 3 : 1;
    std::size_t body = i_;
    while (true) {
      if (i_ >= s_.size()) {
        syntax_error(std::string(triple ? "unterminated triple-quoted string literal"
                                        : "unterminated string literal") +
                         " (detected at line " + std::to_string(line_) + ")",
                     t.line);
      }
      char c = s_[i_];
      if (c == quote) {
        if (!triple) break;
        // Inside triple quotes, one or two quote characters in a row belong to the body.
        if (i_ + 2 < s_.size() && s_[i_ + 1] == quote && s_[i_ + 2] == quote) break;
        ++i_;
        continue;
      }
      if (c == '\\') {
        if (i_ + 1 < s_.size()) {
          ++i_;
          if (s_[i_] == '\n' || s_[i_] == '\r') {
            skip_newline();
          } else {
            ++i_;
          }
        } else {
          // A backslash as the last byte moves past the end, and the next pass reports the string
          // as unterminated.
          ++i_;
        }
        continue;
      }
      if (c == '\n' || c == '\r') {
        if (!triple) {
          syntax_error(
              "unterminated string literal (detected at line " + std::to_string(line_) + ")",
              t.line);
        }
        skip_newline();
        continue;
      }
      ++i_;
    }
    t.text = std::string(s_.substr(body, i_ - body));
    i_ += triple ? 3 : 1;
    return t;
  }

  // Digits of one base with single '_' between them; returns false when a
  // '_' is not followed by a digit.
  bool digits(int base, std::string& out) {
    auto ok = [&](char c) {
      if (base == 16) return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (base == 8) return c >= '0' && c <= '7';
      if (base == 2) return c == '0' || c == '1';
      return is_digit(c);
    };
    std::size_t first = out.size();
    while (i_ < s_.size()) {
      if (s_[i_] == '_') {
        // '_' only stands between two digits.
        if (out.size() == first || i_ + 1 >= s_.size() || !ok(s_[i_ + 1])) return false;
        ++i_;
      }
      if (i_ >= s_.size() || !ok(s_[i_])) break;
      out.push_back(s_[i_++]);
    }
    return true;
  }

  // A keyword may follow a number without a blank ("1if x else 2"); Python
  // looks only at the keyword's first letters.
  bool keyword_follows() const {
    std::string_view rest = s_.substr(i_);
    for (std::string_view k : {"and", "else", "for", "if", "in", "is", "or", "not"}) {
      std::size_t len = 0;
      if (rest.starts_with(k) && !ident_char_at(i_ + k.size(), len)) return true;
    }
    return false;
  }

  // A name character or '_' glued to a number makes the literal invalid unless a keyword starts
  // there: 12abc raises invalid decimal literal, and 0x1g raises invalid hexadecimal literal.
  void end_of_number(const char* kind) {
    if (keyword_follows()) return;
    std::size_t len = 0;
    if (ident_char_at(i_, len) || (i_ < s_.size() && s_[i_] == '_')) {
      syntax_error(std::string("invalid ") + kind + " literal", line_);
    }
  }

  // Decimal numbers keep their text, with the exponent marker written as e, for decimal_to_double.
  // Prefixed integers keep only their digits with base set, so 0x_FF gives text FF and base 16.
  Token number() {
    Token t = make(Tok::Number, "");
    char c = s_[i_];
    if (c == '0' && i_ + 1 < s_.size() &&
        (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X' || s_[i_ + 1] == 'o' || s_[i_ + 1] == 'O' ||
         s_[i_ + 1] == 'b' || s_[i_ + 1] == 'B')) {
      // ORing in 0x20 lowercases the prefix letter.
      char p = static_cast<char>(s_[i_ + 1] | 0x20);
      t.base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      const char* kind = p == 'x' ? "hexadecimal" : p == 'o' ? "octal" : "binary";
      i_ += 2;
      if (i_ < s_.size() && s_[i_] == '_') ++i_;
      if (!digits(t.base, t.text) || t.text.empty()) {
        // Octal and binary literals name an out-of-range decimal digit: 0o8 raises invalid digit
        // '8' in octal literal. 0b12 reads the 1 and is caught by the same kind of check just
        // below.
        if (t.base != 16 && i_ < s_.size() && is_digit(s_[i_])) {
          syntax_error(std::string("invalid digit '") + s_[i_] + "' in " + kind + " literal",
                       line_);
        }
        syntax_error(std::string("invalid ") + kind + " literal", line_);
      }
      if (t.base != 16 && i_ < s_.size() && is_digit(s_[i_])) {
        syntax_error(std::string("invalid digit '") + s_[i_] + "' in " + kind + " literal", line_);
      }
      end_of_number(kind);
      return t;
    }
    // The integer part may be empty, as in .5, whose text becomes .5.
    if (!digits(10, t.text)) syntax_error("invalid decimal literal", line_);
    if (i_ < s_.size() && s_[i_] == '.') {
      t.is_float = true;
      t.text.push_back('.');
      ++i_;
      // 1. is a float with no fraction digits, but 1._5 is invalid.
      if (i_ < s_.size() && s_[i_] == '_') syntax_error("invalid decimal literal", line_);
      if (!digits(10, t.text)) syntax_error("invalid decimal literal", line_);
    }
    // In "1else" the number ends before the keyword.
    bool exponent =
        i_ < s_.size() && (s_[i_] == 'E' || (s_[i_] == 'e' && !s_.substr(i_).starts_with("else")));
    if (exponent) {
      t.is_float = true;
      t.text.push_back('e');
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) t.text.push_back(s_[i_++]);
      std::string exp;
      // 1e and 1e+ lack exponent digits and raise invalid decimal literal; an uppercase E always
      // starts an exponent.
      if (!digits(10, exp) || exp.empty()) syntax_error("invalid decimal literal", line_);
      t.text += exp;
    }
    // A j or J suffix makes the number imaginary, which the parser turns into an unsupported
    // complex literal.
    if (i_ < s_.size() && (s_[i_] == 'j' || s_[i_] == 'J')) {
      t.is_imaginary = true;
      ++i_;
    }
    // Leading zeros are only allowed for zero itself and for floats.
    if (!t.is_float && !t.is_imaginary && t.text.size() > 1 && t.text[0] == '0' &&
        t.text.find_first_not_of('0') != std::string::npos) {
      // So 007 fails, while 000, 0.7 and 07j are accepted.
      syntax_error(
          "leading zeros in decimal integer literals are not permitted; use an 0o prefix for "
          "octal integers",
          line_);
    }
    end_of_number("decimal");
    return t;
  }

  // Matches the longest operator first: three characters, then two, then one, so **= is never read
  // as ** followed by =. A byte in none of the lists is non-printable if it is below 0x20 or 0x7F,
  // and invalid syntax otherwise, as for $ or a lone !.
  Token op() {
    static const char* const three[] = {"...", "**=", "//=", ">>=", "<<="};
    static const char* const two[] = {"**", "//", "<<", ">>", "<=", ">=", "==", "!=", "->", ":=",
                                      "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "@="};
    for (const char* o : three) {
      if (s_.substr(i_).starts_with(o)) {
        i_ += 3;
        return make(Tok::Op, o);
      }
    }
    for (const char* o : two) {
      if (s_.substr(i_).starts_with(o)) {
        i_ += 2;
        return make(Tok::Op, o);
      }
    }
    char c = s_[i_];
    static const std::string_view singles = "()[]{},:.;+-*/%&|^~<>=@";
    if (singles.find(c) == std::string_view::npos) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        syntax_error(
            "invalid non-printable character " + hex_code_point(static_cast<unsigned char>(c)),
            line_);
      }
      syntax_error("invalid syntax", line_);
    }
    if (c == '(' || c == '[' || c == '{') {
      // At most 200 brackets may be open; opening one more raises too many nested parentheses.
      if (static_cast<int>(brackets_.size()) >= kMaxBrackets) {
        syntax_error("too many nested parentheses", line_);
      }
      brackets_.emplace_back(c, line_);
    } else if (c == ')' || c == ']' || c == '}') {
      if (brackets_.empty()) syntax_error(std::string("unmatched '") + c + "'", line_);
      char open = brackets_.back().first;
      char want = open == '(' ? ')' : open == '[' ? ']' : '}';
      if (c != want) {
        std::string msg = std::string("closing parenthesis '") + c +
                          "' does not match opening parenthesis '" + open + "'";
        if (brackets_.back().second != line_)
          msg += " on line " + std::to_string(brackets_.back().second);
        syntax_error(msg, line_);
      }
      brackets_.pop_back();
    }
    ++i_;
    return make(Tok::Op, std::string(1, c));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int line_ = 1;
  std::vector<std::pair<char, int>> brackets_;
};

// ---------------------------------------------------------------- string bodies

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// from and to are byte offsets into the token body, counted from the backslash; equal offsets use
// the singular wording.
[[noreturn]] void unicode_error(bool bytes, std::size_t from, std::size_t to, const char* what,
                                int line) {
  std::string where = from == to
                          ? "byte in position " + std::to_string(from)
                          : "bytes in position " + std::to_string(from) + "-" + std::to_string(to);
  syntax_error(std::string("(unicode error) '") + (bytes ? "bytes" : "unicode") +
                   "escape' codec can't decode " + where + ": " + what,
               line);
}

// The value of a string token's body, escapes decoded unless raw.
std::string decode_body(const Token& t) {
  const std::string& b = t.text;
  // A bytes literal may contain only ASCII source bytes, though its escapes can still produce any
  // byte value.
  if (t.bytes) {
    for (char c : b) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        syntax_error("bytes can only contain ASCII literal characters", t.line);
      }
    }
  }
  if (t.raw) {
    // Newlines inside the literal are line feeds, whatever the source used.
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (b[i] == '\r') {
        out.push_back('\n');
        if (i + 1 < b.size() && b[i + 1] == '\n') ++i;
      } else {
        out.push_back(b[i]);
      }
    }
    return out;
  }
  std::string out;
  std::size_t i = 0;
  while (i < b.size()) {
    char c = b[i];
    // Outside raw strings, a CR or CRLF in the body also becomes one line feed.
    if (c == '\r') {
      out.push_back('\n');
      i += (i + 1 < b.size() && b[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t start = i;
    ++i;
    if (i >= b.size()) {  // cannot happen: the tokenizer never ends a body on a backslash
      out.push_back('\\');
      break;
    }
    char e = b[i++];
    switch (e) {
      // An escaped line end joins the two lines and adds nothing to the value.
      case '\n':
        break;
      case '\r':
        if (i < b.size() && b[i] == '\n') ++i;
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\'':
        out.push_back('\'');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'a':
        out.push_back('\a');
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
      case 'v':
        out.push_back('\v');
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      // Reads up to three octal digits, so \12 is 10 and \777 is 511. A str appends that code
      // point as UTF-8; bytes keep the low 8 bits, so \777 gives 0xFF.
      case '7': {
        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
        for (int k = 0; k < 2 && i < b.size() && b[i] >= '0' && b[i] <= '7'; ++k)
          v = v * 8 + (b[i++] - '0');
        if (t.bytes) {
          out.push_back(static_cast<char>(v & 0xFF));
        } else {
          detail::append_utf8(out, v);
        }
        break;
      }
      case 'x':
      case 'u':
      case 'U': {
        if (e != 'x' && t.bytes) {  // not an escape in bytes
          out.push_back('\\');
          out.push_back(e);
          break;
        }
        int need = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        int got = 0;
        while (got < need && i < b.size() && hex_value(b[i]) >= 0) {
          v = v * 16 + static_cast<std::uint32_t>(hex_value(b[i++]));
          ++got;
        }
        if (got < need) {
          const char* what = e == 'x'   ? "truncated \\xXX escape"
                             : e == 'u' ? "truncated \\uXXXX escape"
                                        : "truncated \\UXXXXXXXX escape";
          // The range runs from the backslash over the letter and the digits read, so \x4 at
          // offset 0 followed by a non-hex byte gives position 0-2.
          unicode_error(t.bytes, start, start + 1 + got, what, t.line);
        }
        if (v > 0x10FFFF)
          unicode_error(t.bytes, start, start + 9, "illegal Unicode character", t.line);
        // A bytes \x escape is one byte of that value. A str \x escape is the code point, so \xe9
        // becomes two UTF-8 bytes.
        if (t.bytes) {
          out.push_back(static_cast<char>(v));
        } else {
          detail::append_utf8(out, v);
        }
        break;
      }
      // In bytes, \N is kept as written. In a str, a malformed \N{...} is a unicode error, and a
      // well-formed one raises ValueError because names are not looked up.
      case 'N': {
        if (t.bytes) {
          out += "\\N";
          break;
        }
        std::size_t close = b.find('}', i);
        if (i >= b.size() || b[i] != '{' || close == std::string::npos || close == i + 1) {
          unicode_error(false, start, std::min(b.size(), i) - 1, "malformed \\N character escape",
                        t.line);
        }
        throw ValueError("\\N{...} escapes are not supported in literal text");
      }
      default:
        // Unknown escapes keep their backslash.
        out.push_back('\\');
        // Stepping back leaves the character after the backslash for the next pass, which copies
        // it as plain text, so \q stays \q.
        --i;
        break;
    }
  }
  return out;
}

// The replacement fields of an f-string must be well formed even though the
// string is never a literal: Python rejects broken ones as syntax.
void check_fstring(const Token& t) {
  // Doubled braces are literal text. Every single { opens a field that is scanned to its } at
  // bracket depth 0, skipping quoted parts. The expression part must be non-blank and free of
  // backslashes, and a ':' or '!' at depth 0 starts the conversion or format spec. A single }
  // outside a field fails. So f'{}' and f'{!r}' fail as empty expressions, and f'{a' fails with
  // expecting '}'.
  const std::string& b = t.text;
  for (std::size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    // Outside raw f-strings, an escaped character is skipped without being examined.
    if (c == '\\' && !t.raw) {
      ++i;
      continue;
    }
    if (c == '}') {
      if (i + 1 < b.size() && b[i + 1] == '}') {
        ++i;
        continue;
      }
      syntax_error("f-string: single '}' is not allowed", t.line);
    }
    if (c != '{') continue;
    if (i + 1 < b.size() && b[i + 1] == '{') {
      ++i;
      continue;
    }
    int depth = 0;
    bool expression = false, in_spec = false;
    char quote = 0;
    std::size_t j = i + 1;
    for (; j < b.size(); ++j) {
      char d = b[j];
      if (quote) {
        if (d == quote) quote = 0;
        continue;
      }
      // Backslashes are allowed once the format spec has begun.
      if (d == '\\' && !in_spec)
        syntax_error("f-string expression part cannot include a backslash", t.line);
      if (d == '}' && depth == 0) break;
      if (d == '(' || d == '[' || d == '{') {
        ++depth;
      } else if (d == ')' || d == ']' || d == '}') {
        --depth;
      } else if (depth == 0 && (d == ':' || d == '!')) {
        if (!expression && !in_spec) syntax_error("f-string: empty expression not allowed", t.line);
        in_spec = true;
      } else if (d == '\'' || d == '"') {
        quote = d;
      }
      // Any non-blank character before the spec counts as expression, brackets and quotes
      // included.
      if (!in_spec && d != ' ' && d != '\t' && d != '\n') expression = true;
    }
    if (j >= b.size()) syntax_error("f-string: expecting '}'", t.line);
    if (!expression && !in_spec) syntax_error("f-string: empty expression not allowed", t.line);
    i = j;
  }
}

// ---------------------------------------------------------------- syntax tree

// What the parser builds; conversion to a Value follows ast.literal_eval.
struct Node {
  enum Type {
    Constant,  // value
    BigInt,    // an int literal beyond int64; text holds the magnitude
    Signed,    // unary + or - (op) on a number constant (children[0])
    List,
    Tuple,
    Set,
    Dict,        // children: key, value, key, value...
    Malformed,   // anything that is not a literal; text holds the ast node name
    Unsupported  // a literal the value model has no kind for; text names it
  };
  // value is read only for Constant nodes. text carries the BigInt marker or an ast or kind name.
  // op is the sign of a Signed node.
  Type type = Constant;
  Value value;
  std::string text;
  char op = 0;
  bool is_number = false;  // Constant of kind int/float (not bool), or a complex
  bool is_complex = false;
  int line = 1;
  std::vector<Node> children;
};

// A node that is not a literal, recorded only by its ast class name and line for the error
// Converter raises.
Node malformed(const char* name, int line) {
  Node n;
  n.type = Node::Malformed;
  n.text = name;
  n.line = line;
  return n;
}

// Recursive descent over a finished token vector. p_ is the cursor, and depth_ is the recursion
// depth kept by Depth guards. name_was_set_ records that the last atom was the name set, so that
// set() can be told apart from other calls.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  Node document() {
    // Nothing but blank lines: Python reports the error on line 0.
    if (peek().kind == Tok::Newline && peek(1).kind == Tok::End) syntax_error("invalid syntax", 0);
    // The document is one expression list followed only by Newline tokens; any other token after
    // it, as in 1 with 2 on the next line, is invalid syntax on that token's line.
    Node n = expressions();
    while (peek().kind == Tok::Newline) ++p_;
    if (peek().kind != Tok::End) syntax_error("invalid syntax", peek().line);
    return n;
  }

 private:
  const Token& peek(std::size_t ahead = 0) const {
    // run always ends the vector with End, so clamping to the last index makes every look past the
    // end see End.
    std::size_t k = std::min(p_ + ahead, t_.size() - 1);
    return t_[k];
  }
  bool is_op(const char* o, std::size_t ahead = 0) const {
    return peek(ahead).kind == Tok::Op && peek(ahead).text == o;
  }
  bool is_name(const char* w, std::size_t ahead = 0) const {
    return peek(ahead).kind == Tok::Name && peek(ahead).text == w;
  }
  bool accept_op(const char* o) {
    if (!is_op(o)) return false;
    ++p_;
    return true;
  }
  void expect_op(const char* o) {
    if (!accept_op(o)) fail_here();
  }
  [[noreturn]] void fail_here() const { syntax_error("invalid syntax", peek().line); }

  // Counts one level for as long as it lives, with the destructor undoing it on normal return and
  // on exceptions alike; the 1001st level raises RecursionError.
  struct Depth {
    explicit Depth(int& d) : d_(d) {
      if (++d_ > kMaxRecursion) {
        throw RecursionError("maximum recursion depth exceeded during ast construction");
      }
    }
    ~Depth() { --d_; }
    int& d_;
  };

  // True, False and None are not listed, because atom handles them before it checks for keywords.
  static bool is_keyword(const std::string& w) {
    static const char* const words[] = {
        "and",    "as",   "assert", "async",  "await",  "break",   "class",    "continue",
        "def",    "del",  "elif",   "else",   "except", "finally", "for",      "from",
        "global", "if",   "import", "in",     "is",     "lambda",  "nonlocal", "not",
        "or",     "pass", "raise",  "return", "try",    "while",   "with",     "yield"};
    for (const char* k : words)
      if (w == k) return true;
    return false;
  }

  // Could the current token begin an expression?
  bool starts_expression() const {
    const Token& t = peek();
    if (t.kind == Tok::Number || t.kind == Tok::String) return true;
    if (t.kind == Tok::Name)
      return !is_keyword(t.text) || t.text == "not" || t.text == "await" || t.text == "lambda";
    if (t.kind == Tok::Op) {
      static const char* const ops[] = {"(", "[", "{", "-", "+", "~", "..."};
      for (const char* o : ops)
        if (t.text == o) return true;
    }
    return false;
  }

  // expressions: expression (',' expression)* [','] -- a bare tuple when a comma is seen.
  Node expressions() {
    int line = peek().line;
    Node first = expression();
    if (!is_op(",")) return first;
    Node tuple;
    tuple.type = Node::Tuple;
    tuple.line = line;
    tuple.children.push_back(std::move(first));
    while (accept_op(",")) {
      // A comma followed by something that cannot start an expression ends the tuple, so 1, and
      // 1,2, are tuples of one and two items.
      if (!starts_expression()) break;
      tuple.children.push_back(expression());
    }
    return tuple;
  }

  // An element of a display: also "*x" and "name := x", neither of them literals.
  Node element() {
    const std::string& w = peek().text;
    // Only a plain name can be the target of :=. A keyword, True, False or None falls through, and
    // the := then fails as invalid syntax.
    if (peek().kind == Tok::Name && is_op(":=", 1) && !is_keyword(w) && w != "True" &&
        w != "False" && w != "None") {
      int line = peek().line;
      p_ += 2;
      expression();
      return malformed("NamedExpr", line);
    }
    return star_or_expression();
  }

  static bool is_star_or_named(const Node& n) {
    return n.type == Node::Malformed && (n.text == "Starred" || n.text == "NamedExpr");
  }

  Node star_or_expression() {
    // The operand of * is parsed at the bitwise-or level, below comparisons.
    if (is_op("*")) {
      int line = peek().line;
      ++p_;
      bitwise_or();
      return malformed("Starred", line);
    }
    return expression();
  }

  Node expression() {
    // Every nested expression costs one level, so deep bracket nesting or chained conditionals
    // reach the RecursionError bound.
    Depth guard(depth_);
    int line = peek().line;
    if (is_name("lambda")) return lambda();
    Node n = disjunction();
    // a if b else c is parsed whole for its syntax and becomes IfExp; an if without else is
    // invalid syntax.
    if (is_name("if")) {
      ++p_;
      disjunction();
      if (!is_name("else")) fail_here();
      ++p_;
      expression();
      return malformed("IfExp", line);
    }
    return n;
  }

  // lambda [parameters]: expression -- parameters are skipped up to the ':'.
  Node lambda() {
    int line = peek().line;
    ++p_;
    int open = 0;
    // A ':' inside brackets belongs to a default value, as in lambda x={1: 2}: x. A line end or
    // the end of the tokens before the ':' fails.
    while (!(open == 0 && is_op(":"))) {
      const Token& t = peek();
      if (t.kind == Tok::End || (t.kind == Tok::Newline && open == 0)) fail_here();
      if (t.kind == Tok::Op && (t.text == "(" || t.text == "[" || t.text == "{")) ++open;
      if (t.kind == Tok::Op && (t.text == ")" || t.text == "]" || t.text == "}")) --open;
      ++p_;
    }
    ++p_;
    expression();
    return malformed("Lambda", line);
  }

  // Binding strength of the binary operator at the current token (0: none)
  // and the number of tokens it spans ("not in", "is not").
  int binary_precedence(int& width) const {
    width = 1;
    const Token& t = peek();
    if (t.kind == Tok::Name) {
      if (t.text == "or") return 1;
      if (t.text == "and") return 2;
      if (t.text == "in") return 4;
      if (t.text == "is") {
        if (is_name("not", 1)) width = 2;
        return 4;
      }
      // not counts as a binary operator only before in; a lone not is the prefix operator that
      // operators handles.
      if (t.text == "not" && is_name("in", 1)) {
        width = 2;
        return 4;
      }
      return 0;
    }
    if (t.kind != Tok::Op) return 0;
    static const std::pair<const char*, int> table[] = {
        {"==", 4}, {"!=", 4}, {"<", 4},  {">", 4},   {"<=", 4}, {">=", 4},
        {"|", 5},  {"^", 6},  {"&", 7},  {"<<", 8},  {">>", 8}, {"+", 9},
        {"-", 9},  {"*", 10}, {"/", 10}, {"//", 10}, {"%", 10}, {"@", 10}};
    for (const auto& [op, precedence] : table) {
      if (t.text == op) return precedence;
    }
    return 0;
  }

  // Everything from "or" down to "*" in one precedence-climbing loop, so that
  // a nesting level costs few stack frames: or 1, and 2, not 3 (prefix),
  // comparisons 4, | 5, ^ 6, & 7, shifts 8, + - 9, * / // % @ 10. None of
  // these operators makes a literal; only the syntax is checked.
  Node operators(int min_precedence) {
    int line = peek().line;
    Node left;
    // A prefix not is allowed only where the minimum precedence admits it. So 1 + not 2 fails: the
    // right side of + is parsed from 10 and reaches atom, where not is a keyword. A run of nots
    // applies to one operand, parsed from comparisons up.
    if (min_precedence <= 3 && is_name("not")) {
      while (is_name("not")) ++p_;
      operators(4);
      left = malformed("UnaryOp", line);
    } else {
      left = factor();
    }
    while (true) {
      int width = 1;
      int precedence = binary_precedence(width);
      if (precedence == 0 || precedence < min_precedence) break;
      p_ += static_cast<std::size_t>(width);
      Depth guard(depth_);
      // The right operand starts one level higher, so equal operators group to the left: 1 - 2 - 3
      // is (1 - 2) - 3. Each operator holds a Depth level while its operand is parsed.
      operators(precedence + 1);
      // The node name matters only for the error message: or and and give BoolOp, comparisons give
      // Compare, and the rest give BinOp.
      left = malformed(precedence <= 2 ? "BoolOp" : precedence == 4 ? "Compare" : "BinOp", line);
    }
    return left;
  }
  Node disjunction() { return operators(1); }
  Node bitwise_or() { return operators(5); }

  // factor: ('+' | '-' | '~')* power, folded from the inside out.
  Node factor() {
    int line = peek().line;
    std::vector<char> ops;
    while (is_op("+") || is_op("-") || is_op("~")) {
      ops.push_back(peek().text[0]);
      ++p_;
      // Each sign is a level of the tree, as deep as any other nesting.
      if (depth_ + static_cast<int>(ops.size()) > kMaxRecursion) {
        throw RecursionError("maximum recursion depth exceeded during ast construction");
      }
    }
    Node n = power();
    // Signs apply innermost first. -5 becomes Signed('-', 5). In --5 the inner sign makes a Signed
    // node, which is not a plain number, so the outer sign gives UnaryOp. +1j is Signed over the
    // complex node. A ~ on anything, or a sign on True, gives UnaryOp.
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      bool plain_number =
          (n.type == Node::Constant || n.type == Node::BigInt || n.is_complex) && n.is_number;
      if (*it != '~' && plain_number) {
        Node s;
        s.type = Node::Signed;
        s.op = *it;
        s.line = line;
        s.children.push_back(std::move(n));
        n = std::move(s);
      } else {
        // A sign on anything but a plain number is not a literal (so "--5" is not).
        n = malformed("UnaryOp", line);
      }
    }
    return n;
  }

  Node power() {
    int line = peek().line;
    Node n = primary();
    // The exponent is a factor, so 2**-1 parses. Every ** costs a Depth level, which bounds long
    // chains of powers.
    if (accept_op("**")) {
      Depth guard(depth_);
      factor();
      return malformed("BinOp", line);
    }
    return n;
  }

  // await takes a primary. Trailers are then applied left to right: .name, a call or a subscript,
  // each making the result non-literal.
  Node primary() {
    int line = peek().line;
    if (is_name("await")) {
      ++p_;
      primary();
      return malformed("Await", line);
    }
    Node n = atom();
    while (true) {
      if (accept_op(".")) {
        // An attribute name must be an ordinary name, so a.True and a.if are invalid syntax.
        if (peek().kind != Tok::Name || is_keyword(peek().text) || peek().text == "True" ||
            peek().text == "False" || peek().text == "None") {
          fail_here();
        }
        ++p_;
        n = malformed("Attribute", line);
      } else if (is_op("(")) {
        // Only an empty call on the bare name set, set(), becomes the unsupported set literal;
        // set(x), set()() and set.x() are all calls.
        bool set_call = n.type == Node::Malformed && n.text == "Name" && name_was_set_;
        ++p_;
        bool empty = is_op(")");
        call_arguments();
        n = (set_call && empty) ? unsupported("set", line) : malformed("Call", line);
      } else if (accept_op("[")) {
        subscript();
        expect_op("]");
        n = malformed("Subscript", line);
      } else {
        break;
      }
      // Cleared after each trailer, so a later call in the chain is never taken for set().
      name_was_set_ = false;
    }
    return n;
  }

  // Arguments are parsed only to check their syntax: positional, *x, **x, name=value, or an
  // expression followed by for clauses. A trailing comma is allowed.
  void call_arguments() {
    while (!is_op(")")) {
      if (accept_op("*") || accept_op("**")) {
        expression();
      } else if (peek().kind == Tok::Name && is_op("=", 1)) {
        p_ += 2;
        expression();
      } else {
        expression();
        comprehension_clauses();
      }
      if (!accept_op(",")) break;
    }
    expect_op(")");
  }

  // One or more items, each an expression or a slice [a]:[b][:[c]]; a
  // trailing comma is allowed.
  void subscript() {
    while (true) {
      if (!is_op(":")) {
        // A slot that is neither a slice nor an expression, as in x[] or x[,], is invalid syntax.
        if (!starts_expression() && !is_op("*")) fail_here();
        star_or_expression();
      }
      if (accept_op(":")) {
        if (starts_expression()) expression();
        if (accept_op(":") && starts_expression()) expression();
      }
      // A comma continues the items unless ] follows, so x[1,] is accepted.
      if (!accept_op(",") || is_op("]")) break;
    }
  }

  static Node unsupported(const char* what, int line) {
    Node n;
    n.type = Node::Unsupported;
    n.text = what;
    n.line = line;
    return n;
  }

  // Consumes exactly the tokens of one atom: a number, a run of strings, a name or a bracketed
  // display.
  Node atom() {
    const Token& t = peek();
    int line = t.line;
    switch (t.kind) {
      case Tok::Number: {
        ++p_;
        return number(t);
      }
      case Tok::String:
        return strings();
      case Tok::Name: {
        if (t.text == "True" || t.text == "False" || t.text == "None") {
          ++p_;
          Node n;
          n.line = line;
          n.value = t.text == "None" ? Value() : Value(t.text == "True");
          return n;
        }
        // Keywords other than True, False and None cannot stand as atoms. not, lambda and await
        // are recognised earlier where the grammar allows them, and fail here anywhere else.
        if (is_keyword(t.text)) fail_here();
        name_was_set_ = t.text == "set";
        ++p_;
        return malformed("Name", line);
      }
      case Tok::Op:
        if (t.text == "(") return parenthesised();
        if (t.text == "[") return list();
        if (t.text == "{") return braces();
        // ... is parsed as the Ellipsis constant, which has no Value kind.
        if (t.text == "...") {
          ++p_;
          return unsupported("Ellipsis", line);
        }
        fail_here();
      default:
        fail_here();
    }
  }

  // Integers are accumulated in 64 bits, with an overflow test before each step: v must not exceed
  // (max - d) / base for v * base + d to fit.
  static Node number(const Token& t) {
    Node n;
    n.line = t.line;
    n.is_number = true;
    if (t.is_imaginary) {
      n.is_complex = true;
      n.type = Node::Unsupported;
      n.text = "complex";
      return n;
    }
    if (t.is_float) {
      n.value = Value(detail::decimal_to_double(t.text));
      return n;
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : t.text) {
      auto d = static_cast<std::uint64_t>(hex_value(c));
      auto base = static_cast<std::uint64_t>(t.base);
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
        overflow = true;
        break;
      }
      v = v * base + d;
    }
    // Anything above INT64_MAX becomes BigInt. 9223372036854775808, also written
    // 0x8000000000000000, is marked 2**63 so that its negation can still become INT64_MIN; larger
    // values are simply big.
    if (overflow || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      n.type = Node::BigInt;
      // 2**63 is still an int64 once negated; keep it recognisable.
      n.text = (!overflow && v == (std::uint64_t{1} << 63)) ? "2**63" : "big";
      return n;
    }
    n.value = Value(static_cast<std::int64_t>(v));
    return n;
  }

  // Adjacent string tokens make one literal.
  Node strings() {
    int line = peek().line;
    std::string value;
    bool any_bytes = false, any_text = false, any_f = false;
    // 'a' 'b' yields ab. Every token is decoded, so an escape error in any part is raised before
    // the bytes-with-str check. An f-string anywhere makes the whole run JoinedStr, and bytes
    // without text give an unsupported literal.
    while (peek().kind == Tok::String) {
      const Token& t = peek();
      (t.bytes ? any_bytes : any_text) = true;
      if (t.fstring) {
        any_f = true;
        check_fstring(t);
        decode_body(t);  // its escapes must be sound all the same
      } else {
        value += decode_body(t);
      }
      ++p_;
    }
    if (any_bytes && any_text) syntax_error("cannot mix bytes and nonbytes literals", line);
    if (any_f) return malformed("JoinedStr", line);
    if (any_bytes) return unsupported("bytes", line);
    Node n;
    n.line = line;
    n.value = Value(std::move(value));
    return n;
  }

  // Elements up to the closing bracket; a missing comma gets Python's hint.
  // "for targets in source [if condition]..." after the first element of a display.
  void comprehension_clauses() {
    while (is_name("for") || (is_name("async") && is_name("for", 1))) {
      p_ += is_name("async") ? 2 : 1;
      do {
        if (!starts_expression() && !is_op("*")) fail_here();
        accept_op("*");
        bitwise_or();
      } while (accept_op(",") && !is_name("in"));
      if (!is_name("in")) fail_here();
      ++p_;
      disjunction();
      while (is_name("if")) {
        ++p_;
        disjunction();
      }
    }
  }

  // The display's first element is followed by "for": a comprehension.
  Node comprehension(const char* name, const char* close, int line) {
    comprehension_clauses();
    expect_op(close);
    return malformed(name, line);
  }

  // A trailing comma is allowed, as in [1, 2,]. [1, 2 3] gets the forgot-a-comma hint because 3
  // could start an expression, while [1, 2 :] is plain invalid syntax.
  void elements(Node& into, const char* close) {
    while (!is_op(close)) {
      into.children.push_back(element());
      if (accept_op(",")) continue;
      if (!is_op(close)) {
        if (starts_expression())
          syntax_error("invalid syntax. Perhaps you forgot a comma?", peek().line);
        fail_here();
      }
    }
    expect_op(close);
  }

  // () is the empty tuple, (x) is x itself with no tuple, (*x) is invalid, (x,) and (x, y) are
  // tuples, and (x for x in y) is GeneratorExp.
  Node parenthesised() {
    int line = peek().line;
    ++p_;
    Node tuple;
    tuple.type = Node::Tuple;
    tuple.line = line;
    if (accept_op(")")) return tuple;
    Node first = element();
    if (is_name("for") || is_name("async")) return comprehension("GeneratorExp", ")", line);
    if (accept_op(")")) {
      if (first.type == Node::Malformed && first.text == "Starred") fail_here();
      return first;  // (x) is just x
    }
    if (!is_op(",")) {
      if (starts_expression())
        syntax_error("invalid syntax. Perhaps you forgot a comma?", peek().line);
      fail_here();
    }
    ++p_;
    tuple.children.push_back(std::move(first));
    elements(tuple, ")");
    return tuple;
  }

  // The first element is read here so that a following for can make a ListComp; the rest, and a
  // trailing comma, go through elements.
  Node list() {
    Node n;
    n.type = Node::List;
    n.line = peek().line;
    ++p_;
    if (!is_op("]")) {
      n.children.push_back(element());
      if (is_name("for") || is_name("async")) return comprehension("ListComp", "]", n.line);
      if (!is_op("]")) {
        if (!accept_op(",")) {
          if (starts_expression())
            syntax_error("invalid syntax. Perhaps you forgot a comma?", peek().line);
          fail_here();
        }
      }
    }
    elements(n, "]");
    return n;
  }

  // {} is an empty dict. The first item decides the kind: key: or ** makes a dict, and anything
  // else a set. So {1, 2} is a Set node and {x for x in y} a SetComp.
  Node braces() {
    int line = peek().line;
    ++p_;
    Node d;
    d.type = Node::Dict;
    d.line = line;
    if (accept_op("}")) return d;
    // A dict when the first item is "key:" or "**x", a set otherwise.
    bool is_dict = false;
    Node first;
    bool unpack_first = false;
    if (accept_op("**")) {
      bitwise_or();
      is_dict = true;
      unpack_first = true;
    } else {
      first = element();
      is_dict = is_op(":");
      // A starred or := first element cannot be a key, so {*a: 1} is invalid syntax.
      if (is_dict && is_star_or_named(first)) fail_here();
    }
    if (!is_dict) {
      Node s;
      s.type = Node::Set;
      s.text = "set";
      s.line = line;
      s.children.push_back(std::move(first));
      if (is_name("for") || is_name("async")) return comprehension("SetComp", "}", line);
      if (!is_op("}")) {
        if (!accept_op(",")) {
          if (starts_expression())
            syntax_error("invalid syntax. Perhaps you forgot a comma?", peek().line);
          fail_here();
        }
        elements(s, "}");
      } else {
        ++p_;
      }
      return s;
    }
    // With an unpack, the items are still parsed for their syntax, but the result is a Malformed
    // node.
    bool has_unpack = unpack_first;
    if (!unpack_first) {
      dict_value(d, std::move(first));
      if (is_name("for") || is_name("async")) return comprehension("DictComp", "}", line);
    }
    while (true) {
      if (accept_op("}")) break;
      if (!accept_op(",")) {
        if (starts_expression())
          syntax_error("invalid syntax. Perhaps you forgot a comma?", peek().line);
        fail_here();
      }
      if (accept_op("}")) break;
      if (accept_op("**")) {
        bitwise_or();
        has_unpack = true;
        continue;
      }
      Node key = expression();
      // {'a': 1, 'b'} fails here with the missing-colon message.
      if (!is_op(":")) syntax_error("':' expected after dictionary key", peek().line);
      dict_value(d, std::move(key));
    }
    if (has_unpack) {
      Node n = malformed("Dict", line);
      n.text = "";  // Python names no node here ("malformed node or string: None")
      return n;
    }
    return d;
  }

  // A key's value must follow its colon; {'a':} reports expression expected.
  void dict_value(Node& d, Node key) {
    expect_op(":");
    if (!starts_expression()) {
      syntax_error("expression expected after dictionary key and ':'", peek().line);
    }
    d.children.push_back(std::move(key));
    d.children.push_back(expression());
  }

  std::vector<Token> t_;
  std::size_t p_ = 0;
  int depth_ = 0;
  bool name_was_set_ = false;
};

// ---------------------------------------------------------------- conversion

// Follows ast.literal_eval's walk. Literals a Value cannot hold are noted and
// raised only when the walk finishes, so that an error Python would raise
// (a malformed node, an unhashable key) comes first, as it does there.
class Converter {
 public:
  // The walk runs to its end, raising malformed nodes and unhashable keys as it meets them. Only
  // then is the first deferred problem raised: OverflowError for too-large integers, ValueError
  // otherwise.
  Value run(const Node& tree) {
    Value v = convert(tree);
    if (!deferred_kind_.empty()) {
      if (deferred_kind_ == "OverflowError") throw OverflowError(deferred_message_);
      throw ValueError(deferred_message_);
    }
    return v;
  }

 private:
  [[noreturn]] static void raise_malformed(const Node& n) {
    if (n.text.empty()) throw ValueError("malformed node or string: None");
    std::string name = n.type == Node::Constant ? "Constant" : n.text;
    throw ValueError("malformed node or string on line " + std::to_string(n.line) + ": <ast." +
                     name + " object>");
  }

  // Lists and dicts are unhashable, and a tuple is hashable only if every item is, so (1, [2]) as
  // a key raises unhashable type for the inner list.
  static void check_hashable(const Value& v) {
    if (v.is_list() || v.is_dict()) {
      throw TypeError("unhashable type: '" + std::string(v.type_name()) + "'");
    }
    if (v.is_tuple()) {
      for (const auto& item : v.items()) check_hashable(item);
    }
  }

  // Notes a literal the value model lacks and stands in for it.
  Value defer(const char* kind, const std::string& message) {
    if (deferred_kind_.empty()) {
      deferred_kind_ = kind;
      deferred_message_ = message;
    }
    return Value();
  }

  Value unsupported(const Node& n) {
    return defer("ValueError",
                 "unsupported literal on line " + std::to_string(n.line) + ": " + n.text);
  }

  // negate is set only for a minus sign. The 2**63 marker is the one BigInt that fits once
  // negated, giving INT64_MIN; every other BigInt, signed or not, defers an OverflowError.
  // Negating a Constant int cannot overflow, since it is at most INT64_MAX.
  Value number(const Node& n, bool negate) {
    if (n.type == Node::BigInt) {
      if (negate && n.text == "2**63") return Value(std::numeric_limits<std::int64_t>::min());
      return defer("OverflowError",
                   "int too large to convert to int64 on line " + std::to_string(n.line));
    }
    if (n.type == Node::Unsupported) return unsupported(n);
    if (!negate) return n.value;
    if (n.value.is_int()) return Value(-n.value.as_int());
    return Value(-n.value.as_double());
  }

  Value convert(const Node& n) {
    switch (n.type) {
      case Node::Constant:
        return n.value;
      case Node::BigInt:
        return number(n, false);
      case Node::Signed:
        // A Signed node holds exactly one child; + only passes the number through.
        return number(n.children[0], n.op == '-');
      case Node::List:
      case Node::Tuple: {
        List items;
        items.reserve(n.children.size());
        for (const auto& c : n.children) items.push_back(convert(c));
        if (n.type == Node::List) return Value(std::move(items));
        return Value(Tuple{std::move(items)});
      }
      case Node::Dict: {
        Dict d;
        // Children alternate key and value. Both are converted before the key's hashability is
        // checked, so a malformed value is raised ahead of an unhashable key, and a set key is
        // reported as set.
        for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
          Value key = convert(n.children[i]);
          Value value = convert(n.children[i + 1]);
          if (n.children[i].type == Node::Set) throw TypeError("unhashable type: 'set'");
          check_hashable(key);
          d.set(std::move(key), std::move(value));
        }
        return Value(std::move(d));
      }
      case Node::Set: {
        // Each element of a set is converted and must be hashable before the set itself is
        // deferred as unsupported.
        for (const auto& c : n.children) check_hashable(convert(c));
        unsupported(n);
        return Value(List{});  // unhashable, as a set is
      }
      case Node::Unsupported:
        return unsupported(n);
      case Node::Malformed:
        raise_malformed(n);
    }
    raise_malformed(n);
  }

  std::string deferred_kind_;
  std::string deferred_message_;
};

}  // namespace

Value literal_eval(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw ValueError("source code string cannot contain null bytes");
  }
  // Python holds the text as str: it must be UTF-8 to begin with.
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    std::size_t len = detail::decode_utf8(text, i, cp, false);
    if (len == 0) {
      static const char hex[] = "0123456789abcdef";
      auto b = static_cast<unsigned char>(text[i]);
      syntax_error(std::string("(unicode error) 'utf-8' codec can't decode byte 0x") + hex[b >> 4] +
                       hex[b & 0xF] + " in position " + std::to_string(i) + ": " +
                       detail::utf8_error_reason(text, i),
                   1);
    }
    i += len;
  }
  // ast.literal_eval strips leading blanks and tabs before it parses.
  std::size_t start = text.find_first_not_of(" \t");
  text = start == std::string_view::npos ? std::string_view() : text.substr(start);
  Parser parser(Tokenizer(text).run());
  Node tree = parser.document();
  return Converter().run(tree);
}

}  // namespace orvellan::core
