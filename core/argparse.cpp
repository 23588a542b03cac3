// Argument parsing with Python 3.11 argparse behaviour. The structure follows
// argparse closely on purpose: the words are first classified into a pattern
// of 'O' (option), 'A' (argument) and '-' ("--"), and each argument's nargs
// becomes a small pattern matched greedily against it, so the corner cases
// (optional values, negative numbers, "--", joined flags) come out the same.
#include "core/argparse.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "core/errors.hpp"
#include "core/pytext.hpp"

namespace orvellan::core {

namespace {

// ---------------------------------------------------------------------------
// Text helpers. Widths count code points, as Python's len() does.

std::size_t cp_len(std::string_view s) {
  // Each byte that is not a UTF-8 continuation byte (10xxxxxx) starts a new code point, so "é"
  // (two bytes) counts as 1 and "ab" as 2; malformed bytes are counted by the same rule.
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Byte length of the first `count` code points of s (or all of s).
std::size_t cp_prefix_bytes(std::string_view s, std::size_t count) {
  // Each step takes one lead byte and then skips its continuation bytes; if count exceeds the
  // number of code points the whole size is returned. Example: "-é" with count 2 gives 3.
  std::size_t i = 0;
  while (i < s.size() && count > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --count;
  }
  return i;
}

// The six ASCII whitespace characters, the set \s matches under re.ASCII.
bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Text made only of `chars` gives an empty string; once a kept character exists, e is at or after
// b.
std::string strip_chars(std::string_view s, std::string_view chars) {
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

std::string strip_ws(std::string_view s) { return strip_chars(s, " \t\n\r\f\v"); }

// re.sub(r'\s+', ' ', text, flags=re.ASCII).strip()
std::string collapse_ws(std::string_view s) {
  // Leading whitespace adds nothing because out is still empty, and trailing whitespace never adds
  // a space because pending is only flushed before a following character. Example: " a \n b "
  // gives "a b".
  std::string out;
  bool pending = false;
  for (char c : s) {
    if (ascii_space(c)) {
      pending = true;
    } else {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out += c;
    }
  }
  return out;
}

// Only these single-byte boundaries are recognised; multibyte line separators are not split on.
bool is_line_break(char c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' ||
         c == '\x1e';
}

// str.splitlines(keepends)
std::vector<std::string> split_lines(std::string_view s, bool keepends) {
  // Each break ends a line; with keepends the break bytes stay on that line.
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_line_break(s[i])) {
      std::size_t eol = i + 1;
      // "\r\n" is one break, not two, so "a\r\nb" gives two lines, not three.
      if (s[i] == '\r' && eol < s.size() && s[eol] == '\n') ++eol;
      lines.emplace_back(s.substr(start, (keepends ? eol : i) - start));
      start = i = eol;
    } else {
      ++i;
    }
  }
  // A final piece without a break is kept, while text that ends with a break gets no empty last
  // line: "a\n" gives ["a"].
  if (start < s.size()) lines.emplace_back(s.substr(start));
  return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Used to build the default metavar from dest; bytes outside a–z, including non-ASCII ones, are
// left as they are.
std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Python's "%(name)s" formatting with a dict. Conversions s, r and d are
// understood and "%%" is a percent sign; anything else stays as written
// (where Python would raise, the text is shown literally).
std::string percent_format(std::string_view text, const std::map<std::string, Value>& params) {
  // The text is scanned once; output is built by copying each character unless it starts a
  // recognised "%%" or "%(key)conv".
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    // Only the "%(" form is expanded; a bare "%s" is copied as '%' followed by 's'.
    if (i + 1 < text.size() && text[i + 1] == '(') {
      std::size_t close = text.find(')', i + 2);
      // A ')' followed by at least one more character is required, since that character is the
      // conversion.
      if (close != std::string_view::npos && close + 1 < text.size()) {
        std::string key(text.substr(i + 2, close - i - 2));
        char conv = text[close + 1];
        auto it = params.find(key);
        if (it != params.end() && (conv == 's' || conv == 'r' || conv == 'd')) {
          const Value& v = it->second;
          if (conv == 's') {
            out += py_str(v);
          } else if (conv == 'r') {
            out += py_repr(v);
          } else if (v.is_number() && !v.is_float()) {
            out += std::to_string(v.as_int());
          } else if (v.is_float()) {
            out += std::to_string(static_cast<std::int64_t>(v.as_double()));
          } else {
            // A value %d cannot print leaves the whole "%(key)d" in the output unchanged.
            out += text.substr(i, close + 2 - i);
          }
          i = close + 2;
          continue;
        }
      }
    }
    // An unknown key or conversion emits just the '%' and resumes at the next character, so the
    // rest of the spec is copied as plain text.
    out += c;
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------------------
// textwrap.wrap with the defaults argparse uses (break_long_words and
// break_on_hyphens on, whitespace dropped at line ends). Works on code points.

std::u32string decode_utf8(std::string_view s) {
  // Each lead byte is classified by its high bits; `extra` is its number of continuation bytes,
  // and 9 marks a byte that cannot start a sequence (a stray continuation byte or 0xF8 and above).
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra = c < 0x80         ? 0
                        : (c >> 5) == 6  ? 1
                        : (c >> 4) == 14 ? 2
                        : (c >> 3) == 30 ? 3
                                         : 9;
    // The mask 0x3F >> extra keeps the payload bits of the lead byte: for extra=1 it is 0x1F, for
    // extra=2 0x0F, for extra=3 0x07.
    char32_t cp = extra == 0 ? c : (c & (0x3F >> extra));
    bool ok = extra <= 3;
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      // A sequence cut off by the end of the text or by a non-continuation byte fails the whole
      // code point.
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      }
    }
    // Only the first byte of a failed sequence is consumed, so the following bytes are examined
    // again as possible lead bytes. Failures always have c >= 0x80, so the stored code is in
    // 0xDC80–0xDCFF.
    if (!ok) {
      // An undecodable byte is kept as a private code so that it round-trips.
      out += static_cast<char32_t>(0xDC00 + c);
      ++i;
      continue;
    }
    out += cp;
    i += extra + 1;
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) {
    // The range decode_utf8 uses for undecodable bytes is written back as that single byte, so
    // wrapping never alters bytes it could not decode.
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out += static_cast<char>(cp - 0xDC00);
    } else if (cp < 0x80) {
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
  return out;
}

// Same set as ascii_space, on code points; text_wrap turns each of these into one space.
bool tw_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
// \w: letters, digits and underscore; every non-ASCII code point counts as a letter.
bool is_word(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c >= 0x80;
}
// \w minus digits, i.e. the [^\d\W] class used for "letter" in textwrap's hyphen rule.
bool is_letter(char32_t c) { return is_word(c) && !is_digit(c); }
// The class [\w!"'&.,?] that must precede a run of dashes for it to count as an em-dash chunk.
bool is_word_punct(char32_t c) {
  return is_word(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' ||
         c == '?';
}

// The chunks of textwrap's wordsep_re: whitespace runs, em-dashes, and words
// broken after a hyphen between letters ("single-" "dash").
std::vector<std::u32string> split_chunks(const std::u32string& t) {
  std::vector<std::u32string> chunks;
  const std::size_t n = t.size();
  // at() yields 0 past the end, so lookahead tests simply fail instead of reading out of range.
  auto at = [&](std::size_t k) -> char32_t { return k < n ? t[k] : 0; };
  auto hyphen_breaks = [&](std::size_t j) {
    // t[j] == '-': a letter pair (or letter-hyphen-letter) before, and
    // letter, optional hyphen, letter after.
    bool before = (j >= 2 && is_letter(t[j - 2]) && is_letter(t[j - 1])) ||
                  (j >= 3 && is_letter(t[j - 3]) && t[j - 2] == '-' && is_letter(t[j - 1]));
    bool after = is_letter(at(j + 1)) &&
                 (is_letter(at(j + 2)) || (at(j + 2) == '-' && is_letter(at(j + 3))));
    return before && after;
  };
  // True for a run of at least two hyphens followed by a word character, e.g. "--b" but not "-b"
  // or "--".
  auto dash_run_then_word = [&](std::size_t j) {
    std::size_t k = j;
    while (k < n && t[k] == '-') ++k;
    return k - j >= 2 && k < n && is_word(t[k]);
  };
  // Each pass emits exactly one chunk: a whitespace run, a dash run, or a word running to its
  // break point.
  std::size_t i = 0;
  while (i < n) {
    if (tw_space(t[i])) {
      std::size_t j = i;
      while (j < n && tw_space(t[j])) ++j;
      chunks.push_back(t.substr(i, j - i));
      i = j;
      continue;
    }
    // A dash run is a chunk of its own only after a word or punctuation character: "a--b" gives
    // "a", "--", "b".
    if (t[i] == '-' && i > 0 && is_word_punct(t[i - 1]) && dash_run_then_word(i)) {
      std::size_t j = i;
      while (j < n && t[j] == '-') ++j;
      chunks.push_back(t.substr(i, j - i));
      i = j;
      continue;
    }
    // A word ends just after a hyphen that hyphen_breaks accepts (the hyphen stays in the word),
    // at whitespace or the end, or just before an em-dash run. Example: "single-dash" splits after
    // index 6 into "single-" and "dash".
    std::size_t end = n;
    // Scanning starts at i+1, so every chunk has at least one code point and the outer loop always
    // advances.
    for (std::size_t j = i + 1;; ++j) {
      if (j < n && t[j] == '-' && hyphen_breaks(j)) {
        end = j + 1;
        break;
      }
      if (j >= n || tw_space(t[j])) {
        end = j;
        break;
      }
      if (is_word_punct(t[j - 1]) && t[j] == '-' && dash_run_then_word(j)) {
        end = j;
        break;
      }
    }
    chunks.push_back(t.substr(i, end - i));
    i = end;
  }
  return chunks;
}

// An empty chunk also counts as blank, since all_of on an empty range is true.
bool blank_chunk(const std::u32string& c) {
  return std::all_of(c.begin(), c.end(), [](char32_t ch) { return tw_space(ch); });
}

std::vector<std::string> text_wrap(std::string_view text, int width,
                                   std::string_view initial_indent = {},
                                   std::string_view subsequent_indent = {}) {
  // Widths of zero or less are treated as 1, so every line can take at least one code point.
  if (width <= 0) width = 1;
  std::u32string t = decode_utf8(text);
  // Every whitespace code point becomes one space before splitting, so each counts as width 1.
  for (char32_t& c : t) {
    if (tw_space(c)) c = ' ';
  }
  std::vector<std::u32string> chunks = split_chunks(t);
  // Reversed so the next chunk is at the back, where it can be taken with pop_back.
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::u32string> cur_line;
    long cur_len = 0;
    std::string_view indent = lines.empty() ? initial_indent : subsequent_indent;
    // Room left after the indent, measured in code points; it can be zero or negative for a long
    // indent.
    long w = width - static_cast<long>(cp_len(indent));
    // Whitespace at the start of a line is dropped on every line except the first.
    if (blank_chunk(chunks.back()) && !lines.empty()) chunks.pop_back();
    while (!chunks.empty()) {
      long l = static_cast<long>(chunks.back().size());
      // Whole chunks are taken while their code-point lengths still fit in w.
      if (cur_len + l <= w) {
        cur_line.push_back(std::move(chunks.back()));
        chunks.pop_back();
        cur_len += l;
      } else {
        break;
      }
    }
    // Only a chunk longer than the whole line width is cut; a chunk that merely does not fit the
    // remaining room waits for the next line.
    if (!chunks.empty() && static_cast<long>(chunks.back().size()) > w) {
      // With no usable width the cut is still one code point, which guarantees progress; otherwise
      // it is whatever room the line has left.
      long space_left = w < 1 ? 1 : w - cur_len;
      std::u32string chunk = chunks.back();
      std::size_t end = static_cast<std::size_t>(std::max(0L, space_left));
      // When the chunk overflows, the cut moves back to just after the last hyphen inside the
      // room, if some non-hyphen precedes that hyphen. Example: "abc-defghij" with 6 left: the
      // hyphen at index 3 gives end 4, placing "abc-" and leaving "defghij".
      if (static_cast<long>(chunk.size()) > space_left && space_left > 0) {
        std::size_t hyphen = chunk.rfind(U'-', end - 1);
        if (hyphen != std::u32string::npos && hyphen > 0 && hyphen < end) {
          bool non_hyphen = false;
          for (std::size_t k = 0; k < hyphen; ++k) non_hyphen |= chunk[k] != '-';
          if (non_hyphen) end = hyphen + 1;
        }
      }
      // Never cut past the chunk's end.
      end = std::min(end, chunk.size());
      cur_line.push_back(chunk.substr(0, end));
      chunks.back() = chunk.substr(end);
      cur_len = 0;
      // The length is recomputed from the pieces because the cut changed what the line holds.
      for (const auto& c : cur_line) cur_len += static_cast<long>(c.size());
    }
    // One trailing whitespace chunk is dropped so lines never end in spaces.
    if (!cur_line.empty() && blank_chunk(cur_line.back())) {
      cur_len -= static_cast<long>(cur_line.back().size());
      cur_line.pop_back();
    }
    // A line that gathered nothing is not emitted.
    if (!cur_line.empty()) {
      std::u32string joined;
      for (const auto& c : cur_line) joined += c;
      lines.push_back(std::string(indent) + encode_utf8(joined));
    }
  }
  return lines;
}

// ---------------------------------------------------------------------------
// nargs patterns: argparse builds regular expressions such as "(-*A[A-]*)"
// and matches them against the word pattern. The same shapes are matched
// here by a small backtracking matcher with a failure memo, so long word
// lists cannot blow up time or stack.

struct PatElem {
  // One takes exactly one word code, Opt zero or one, Star zero or more; `chars` lists the codes
  // ('A', 'O', '-') the element accepts.
  enum Rep { One, Opt, Star } rep;
  std::string chars;
};
using PatGroup = std::vector<PatElem>;

// Returns the length of each group of the first (greedy) match at the start
// of text, or nullopt.
std::optional<std::vector<std::size_t>> match_groups(const std::vector<PatGroup>& groups,
                                                     std::string_view text) {
  // The groups are flattened into one sequence; a marker entry before each group records where
  // that group starts, and the extra marker after the last gives the end of the final group.
  struct Flat {
    bool marker;  // start of group `group`
    std::size_t group;
    const PatElem* elem;
  };
  std::vector<Flat> flat;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    flat.push_back({true, g, nullptr});
    for (const auto& e : groups[g]) flat.push_back({false, g, &e});
  }
  flat.push_back({true, groups.size(), nullptr});
  // Without a star the match cannot reach past one word per element, so the
  // rest of a long word list need not be looked at.
  bool has_star = false;
  std::size_t elems = 0;
  for (const auto& f : flat) {
    if (f.marker) continue;
    ++elems;
    has_star |= f.elem->rep == PatElem::Star;
  }
  if (!has_star && text.size() > elems) text = text.substr(0, elems);
  const std::size_t n = text.size();
  // One memo cell per (element, position) pair, so each state fails at most once and the search is
  // bounded by flat.size() * (n + 1) states.
  std::vector<char> failed(flat.size() * (n + 1), 0);
  std::vector<std::size_t> marks(groups.size() + 1, 0);

  // rec tells whether the elements from ei onward match starting at pos; nothing forces the match
  // to reach the end of the text, as with re.match.
  std::function<bool(std::size_t, std::size_t)> rec = [&](std::size_t ei, std::size_t pos) {
    if (ei == flat.size()) return true;
    char& memo = failed[ei * (n + 1) + pos];
    if (memo) return false;
    const Flat& f = flat[ei];
    bool ok = false;
    if (f.marker) {
      // A marker position is written only after the rest of the pattern has matched from it, so
      // the final marks belong to the accepted match.
      if (rec(ei + 1, pos)) {
        marks[f.group] = pos;
        ok = true;
      }
    } else {
      const PatElem& e = *f.elem;
      auto has = [&](std::size_t p) { return p < n && e.chars.find(text[p]) != std::string::npos; };
      switch (e.rep) {
        case PatElem::One:
          ok = has(pos) && rec(ei + 1, pos + 1);
          break;
        case PatElem::Opt:
          // Taking one code is tried before taking none, which keeps the match greedy.
          ok = (has(pos) && rec(ei + 1, pos + 1)) || rec(ei + 1, pos);
          break;
        case PatElem::Star: {
          // Star first finds the longest run of accepted codes, then tries ends from longest to
          // shortest. Example: chars "A-" on "AAO" from 0 gives k=2 and tries 2, 1, 0.
          std::size_t k = pos;
          while (has(k)) ++k;
          for (std::size_t j = k + 1; j-- > pos;) {
            if (rec(ei + 1, j)) {
              ok = true;
              break;
            }
          }
          break;
        }
      }
    }
    if (!ok) memo = 1;
    return ok;
  };
  if (!rec(0, 0)) return std::nullopt;
  std::vector<std::size_t> lengths;
  // Group lengths are differences of consecutive marker positions, in words.
  for (std::size_t g = 0; g < groups.size(); ++g) lengths.push_back(marks[g + 1] - marks[g]);
  return lengths;
}

// A single code point that int() reads is a decimal digit (Unicode Nd), which
// is what \d matches in Python's patterns.
bool is_decimal_digit_at(std::string_view s, std::size_t& i) {
  // On success i is advanced past the digit; on failure it is left unchanged.
  if (s[i] >= '0' && s[i] <= '9') {
    ++i;
    return true;
  }
  // An ASCII byte that is not 0–9 is never a digit.
  if (static_cast<unsigned char>(s[i]) < 0x80) return false;
  std::size_t len = cp_prefix_bytes(s.substr(i), 1);
  // A non-ASCII code point counts as a digit when parse_py_int accepts it on its own.
  if (!parse_py_int(s.substr(i, len))) return false;
  i += len;
  return true;
}

bool negative_number_like(std::string_view s) {
  // ^-\d+$|^-\d*\.\d+$ ($ also matches before one final newline)
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  // At least a '-' and one more character are needed, so "-" alone is not a number.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t i = 1;
  std::size_t before = 0;
  while (i < s.size() && is_decimal_digit_at(s, i)) ++before;
  // All digits after the '-': "-5" is true.
  if (i == s.size()) return before > 0;
  // Only a '.' may follow the integer part; "-.5" is true (no digits before the dot), "-5." is
  // false (none after).
  if (s[i] != '.') return false;
  ++i;
  std::size_t after = 0;
  while (i < s.size() && is_decimal_digit_at(s, i)) ++after;
  return i == s.size() && after > 0;
}

// Leading digits are rejected and every non-ASCII byte is accepted; used by Namespace::repr to
// choose between name=value and the **{...} form.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok = c >= 0x80 || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Actions that never consume command-line words; nargs_kind and nargs_count force Exactly 0 for
// them, and check_definition rejects nargs, type and choices on them.
bool is_flag_action(ArgAction a) {
  switch (a) {
    case ArgAction::StoreConst:
    case ArgAction::StoreTrue:
    case ArgAction::StoreFalse:
    case ArgAction::AppendConst:
    case ArgAction::Count:
    case ArgAction::Help:
    case ArgAction::Version:
      return true;
    default:
      return false;
  }
}

// The parser never ends the process itself: Tool mode throws ToolExit, otherwise ExitRequest, both
// carrying the status.
[[noreturn]] void throw_exit(ExitMode mode, int status) {
  if (mode == ExitMode::Tool) throw ToolExit{status};
  throw ExitRequest{status};
}

}  // namespace

// ---------------------------------------------------------------------------
// Converters

ArgType ArgType::Str() {
  // The word is stored unchanged as a string value.
  return {"str", [](const std::string& s) { return Value(s); }};
}

ArgType ArgType::Int() {
  // A parse failure raises ValueError with int()'s wording; Run::convert turns that into "invalid
  // int value: ...".
  return {"int", [](const std::string& s) {
            std::optional<std::int64_t> v = parse_py_int(s);
            if (!v) throw ValueError("invalid literal for int() with base 10: " + py_repr_str(s));
            return Value(*v);
          }};
}

ArgType ArgType::Float() {
  // Same scheme as Int, with float()'s wording.
  return {"float", [](const std::string& s) {
            std::optional<double> v = parse_py_float(s);
            if (!v) throw ValueError("could not convert string to float: " + py_repr_str(s));
            return Value(*v);
          }};
}

// ---------------------------------------------------------------------------
// Argument setters

Argument& Argument::action(ArgAction a) {
  action_ = a;
  return *this;
}
Argument& Argument::nargs(int n) {
  // Zero is accepted here; check_definition later rejects it for store, append and extend.
  if (n < 0) throw ValueError("invalid nargs value");
  nargs_ = NargsKind::Exactly;
  nargs_count_ = n;
  // nargs_set_ records an explicit nargs, which flag actions reject and which decides %(nargs)s in
  // help.
  nargs_set_ = true;
  return *this;
}
Argument& Argument::nargs(char kind) {
  // Only '?', '*' and '+' are valid kinds; any other character throws.
  switch (kind) {
    case '?':
      nargs_ = NargsKind::Optional;
      break;
    case '*':
      nargs_ = NargsKind::ZeroOrMore;
      break;
    case '+':
      nargs_ = NargsKind::OneOrMore;
      break;
    default:
      throw ValueError("invalid nargs value");
  }
  nargs_set_ = true;
  return *this;
}
Argument& Argument::remainder() {
  nargs_ = NargsKind::Remainder;
  nargs_set_ = true;
  return *this;
}
Argument& Argument::const_value(Value v) {
  const_ = std::move(v);
  // const_set_ lets check_definition require nargs '?' when const is given to a store-like action.
  const_set_ = true;
  return *this;
}
Argument& Argument::default_value(Value v) {
  default_ = std::move(v);
  default_set_ = true;
  // A real default cancels an earlier default_suppress.
  default_suppressed_ = false;
  return *this;
}
Argument& Argument::default_suppress() {
  default_suppressed_ = true;
  // default_set_ is set too, so a '*' positional with a suppressed default is not made required by
  // required_of.
  default_set_ = true;
  return *this;
}
Argument& Argument::type(ArgType t) {
  type_ = std::move(t);
  return *this;
}
Argument& Argument::choices(std::vector<Value> values) {
  choices_ = std::move(values);
  return *this;
}
Argument& Argument::required(bool r) {
  required_ = r;
  // required_set_ is kept so check_definition can reject 'required' on positionals.
  required_set_ = true;
  return *this;
}
Argument& Argument::help(std::string text) {
  help_ = std::move(text);
  // Giving help text cancels an earlier help_suppress.
  help_suppressed_ = false;
  return *this;
}
Argument& Argument::help_suppress() {
  help_suppressed_ = true;
  return *this;
}
Argument& Argument::metavar(std::string name) {
  metavar_ = std::move(name);
  return *this;
}
Argument& Argument::dest(std::string name) {
  dest_ = std::move(name);
  return *this;
}
Argument& Argument::version(std::string text) {
  version_ = std::move(text);
  return *this;
}

Argument& ArgumentGroup::add_argument_words(std::vector<std::string> names) {
  // Registration goes through the parser so the option maps are updated, while the argument is
  // listed under this group.
  return parser_->add_to_group(this, std::move(names));
}

// ---------------------------------------------------------------------------
// Namespace

namespace {
[[noreturn]] void no_attribute(std::string_view dest) {
  // Raises AttributeError worded like Python's Namespace lookup.
  throw AttributeError("'Namespace' object has no attribute " + py_repr_str(dest));
}
}  // namespace

bool Namespace::contains(std::string_view dest) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& i) { return i.first == dest; });
}
// Linear search over items_, which keeps insertion order for repr and to_dict.
const Value& Namespace::get(std::string_view dest) const {
  for (const auto& [k, v] : items_) {
    if (k == dest) return v;
  }
  no_attribute(dest);
}
// Replacing a value keeps the entry's original position; a new name is appended.
void Namespace::set(std::string_view dest, Value value) {
  for (auto& [k, v] : items_) {
    if (k == dest) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::string(dest), std::move(value));
}
// Returns whether an entry was removed.
bool Namespace::erase(std::string_view dest) {
  auto it =
      std::find_if(items_.begin(), items_.end(), [&](const auto& i) { return i.first == dest; });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}
std::int64_t Namespace::get_int(std::string_view dest) const { return get(dest).as_int(); }
double Namespace::get_double(std::string_view dest) const { return get(dest).as_double(); }
const std::string& Namespace::get_str(std::string_view dest) const { return get(dest).as_str(); }
bool Namespace::get_bool(std::string_view dest) const { return get(dest).as_bool(); }
const List& Namespace::get_list(std::string_view dest) const { return get(dest).as_list(); }
bool Namespace::is_none(std::string_view dest) const { return get(dest).is_none(); }

// Keys are inserted in the namespace's own order.
Value Namespace::to_dict() const {
  Dict d;
  for (const auto& [k, v] : items_) d.set(Value(k), v);
  return Value(std::move(d));
}

// Names that are not identifiers are gathered into one trailing **{...}: dests x and "a-b" give
// Namespace(x=1, **{'a-b': 2}).
std::string Namespace::repr() const {
  std::vector<std::string> parts;
  std::vector<std::string> star;
  for (const auto& [k, v] : items_) {
    if (is_identifier(k)) {
      parts.push_back(k + "=" + py_repr(v));
    } else {
      star.push_back(py_repr_str(k) + ": " + py_repr(v));
    }
  }
  if (!star.empty()) parts.push_back("**{" + join(star, ", ") + "}");
  return "Namespace(" + join(parts, ", ") + ")";
}

// Order does not matter: equal sizes and every key of this namespace present in the other with an
// equal value. set() keeps keys unique, so this is mapping equality.
bool Namespace::operator==(const Namespace& other) const {
  if (items_.size() != other.items_.size()) return false;
  for (const auto& [k, v] : items_) {
    if (!other.contains(k) || !(other.get(k) == v)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Everything that needs the definitions' private fields.

struct ArgparseAccess {
  using NK = Argument::NargsKind;

  // -- definition queries ---------------------------------------------------

  static NK nargs_kind(const Argument& a) {
    // Flag actions report Exactly 0 whatever nargs holds, so they never take words.
    if (is_flag_action(a.action_)) return NK::Exactly;
    return a.nargs_;
  }
  static int nargs_count(const Argument& a) {
    if (is_flag_action(a.action_)) return 0;
    return a.nargs_count_;
  }
  // True for flag actions and for nargs=0.
  static bool takes_no_value(const Argument& a) {
    return nargs_kind(a) == NK::Exactly && nargs_count(a) == 0;
  }

  // The default as argparse would have stored it on the action; nullopt is SUPPRESS.
  static std::optional<Value> default_of(const ArgumentParser& p, const Argument& a) {
    // Lookup order: suppression, the argument's own default, a set_defaults entry for its dest,
    // the parser-wide argument_default unless it is None, then the action's built-in default.
    if (a.default_suppressed_) return std::nullopt;
    if (a.default_set_) return a.default_;
    for (const auto& [dest, value] : p.defaults_) {
      if (dest == a.dest_) return value;
    }
    if (p.settings_.argument_default && !p.settings_.argument_default->is_none()) {
      return *p.settings_.argument_default;
    }
    // store_true defaults to False, store_false to True, help and version to SUPPRESS, everything
    // else to None.
    switch (a.action_) {
      case ArgAction::StoreTrue:
        return Value(false);
      case ArgAction::StoreFalse:
        return Value(true);
      case ArgAction::Help:
      case ArgAction::Version:
        return std::nullopt;
      default:
        return Value();
    }
  }

  static Value const_of(const Argument& a) {
    if (a.action_ == ArgAction::StoreTrue) return Value(true);
    if (a.action_ == ArgAction::StoreFalse) return Value(false);
    return a.const_;
  }

  // Options are required only if asked. Positionals are required unless nargs is '?' or '*'; a '*'
  // positional without a default is still marked required, but it normally counts as seen because
  // it can match zero words.
  static bool required_of(const Argument& a) {
    if (!a.is_positional()) return a.required_;
    NK k = nargs_kind(a);
    if (k != NK::Optional && k != NK::ZeroOrMore) return true;
    return k == NK::ZeroOrMore && !a.default_set_;
  }

  static std::optional<std::string> help_of(const Argument& a) {
    // Only the version action gets built-in help text; others with no help yield nullopt.
    if (!a.help_ && a.action_ == ArgAction::Version) {
      return std::string("show program's version number and exit");
    }
    return a.help_;
  }

  static std::optional<std::string> action_name(const Argument& a) {
    // Order: option strings joined by "/" (e.g. "-v/--verbose"), then metavar, then dest, then
    // choices in braces; nullopt leaves error messages without the "argument X: " prefix.
    if (!a.option_strings_.empty()) return join(a.option_strings_, "/");
    if (a.metavar_) return *a.metavar_;
    if (!a.dest_.empty()) return a.dest_;
    if (a.choices_ && !a.choices_->empty()) {
      std::vector<std::string> c;
      for (const auto& v : *a.choices_) c.push_back(py_str(v));
      return "{" + join(c, ",") + "}";
    }
    return std::nullopt;
  }

  static ArgumentError arg_error(const Argument* a, const std::string& message) {
    std::optional<std::string> name = a ? action_name(*a) : std::nullopt;
    if (!name) return ArgumentError(message);
    return ArgumentError("argument " + *name + ": " + message);
  }

  // Run before each parse and each help or usage rendering, so a bad definition is reported at
  // first use rather than at add_argument.
  static void check_definition(const Argument& a) {
    const bool flag = is_flag_action(a.action_);
    if (a.is_positional() && a.required_set_) {
      throw TypeError("'required' is an invalid argument for positionals");
    }
    if (flag && a.nargs_set_) throw TypeError("unexpected keyword argument 'nargs'");
    if (flag && (a.type_ || a.choices_)) {
      throw TypeError(std::string("unexpected keyword argument '") +
                      (a.type_ ? "type" : "choices") + "'");
    }
    if (a.action_ == ArgAction::Store || a.action_ == ArgAction::Append ||
        a.action_ == ArgAction::Extend) {
      // For store, append and extend, nargs=0 is refused with argparse's wording.
      if (a.nargs_ == NK::Exactly && a.nargs_count_ == 0) {
        if (a.action_ == ArgAction::Append) {
          throw ValueError(
              "nargs for append actions must be != 0; if arg strings are not supplying the value "
              "to append, the append const action may be more appropriate");
        }
        throw ValueError(
            "nargs for store actions must be != 0; if you have nothing to store, actions such as "
            "store true or store const may be more appropriate");
      }
      // A const on a store-like action needs nargs '?', the only case where it can be used.
      if (a.const_set_ && a.nargs_ != NK::Optional) {
        throw ValueError("nargs must be '?' to supply const");
      }
    }
  }

  static void check_all(const ArgumentParser& p) {
    for (const auto& a : p.actions_) check_definition(*a);
  }

  // -- help formatting --------------------------------------------------------

  class Formatter {
   public:
    // Width comes from settings, else from COLUMNS when it is a positive integer below 2^20, else
    // from the terminal size of standard output, else 80.
    explicit Formatter(const ArgumentParser& p) : p_(p) {
      int columns = 0;
      if (p.settings_.columns) {
        columns = *p.settings_.columns;
      } else {
        if (const char* env = std::getenv("COLUMNS")) {
          if (auto v = parse_py_int(env); v && *v > 0 && *v < (1 << 20)) {
            columns = static_cast<int>(*v);
          }
        }
        if (columns <= 0) {
          struct winsize ws {};
          if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
        }
        if (columns <= 0) columns = 80;
      }
      // Two columns are kept free. Example: 80 columns give width 78 and max_help_position min(24,
      // 58) = 24; 30 columns give width 28 and min(24, 8) = 8.
      width_ = columns - 2;
      max_help_position_ = std::min(24, std::max(width_ - 20, 4));
    }

    std::string metavar_for(const Argument& a, const std::string& fallback) const {
      if (a.metavar_) return *a.metavar_;
      // Choices replace the fallback name, shown as "{a,b,c}".
      if (a.choices_) {
        std::vector<std::string> c;
        for (const auto& v : *a.choices_) c.push_back(py_str(v));
        return "{" + join(c, ",") + "}";
      }
      return fallback;
    }

    std::string format_args(const Argument& a, const std::string& fallback) const {
      std::string mv = metavar_for(a, fallback);
      // Examples with metavar X: '?' gives "[X]", '*' "[X ...]", '+' "X [X ...]", nargs=2 "X X",
      // remainder "...", suppressed "".
      switch (nargs_kind(a)) {
        case NK::Single:
          return mv;
        case NK::Optional:
          return "[" + mv + "]";
        case NK::ZeroOrMore:
          return "[" + mv + " ...]";
        case NK::OneOrMore:
          return mv + " [" + mv + " ...]";
        case NK::Remainder:
          return "...";
        case NK::Suppress:
          return "";
        case NK::Exactly: {
          std::vector<std::string> parts(static_cast<std::size_t>(nargs_count(a)), mv);
          return join(parts, " ");
        }
      }
      return mv;
    }

    // Positionals show their metavar or dest; options taking no value list their strings ("-h,
    // --help"); others repeat the value after each string ("-o OUT, --out OUT").
    std::string invocation(const Argument& a) const {
      if (a.is_positional()) return metavar_for(a, a.dest_);
      if (takes_no_value(a)) return join(a.option_strings_, ", ");
      std::string args = format_args(a, ascii_upper(a.dest_));
      std::vector<std::string> parts;
      for (const auto& o : a.option_strings_) parts.push_back(o + " " + args);
      return join(parts, ", ");
    }

    std::string actions_usage(const std::vector<const Argument*>& actions) const {
      std::vector<std::string> parts;
      for (const Argument* a : actions) {
        // Arguments with suppressed help are left out of usage as well.
        if (a->help_suppressed_) continue;
        if (a->is_positional()) {
          parts.push_back(format_args(*a, a->dest_));
          continue;
        }
        // Only the first option string appears in usage, in brackets unless the option is
        // required.
        std::string part = a->option_strings_.front();
        if (!takes_no_value(*a)) part += " " + format_args(*a, ascii_upper(a->dest_));
        if (!a->required_) part = "[" + part + "]";
        parts.push_back(part);
      }
      std::string text = join(parts, " ");
      static const std::regex open_space(R"(([\[(]) )");
      static const std::regex space_close(R"( ([\])]))");
      static const std::regex empty_pair(R"([\[(] *[\])])");
      static const std::regex plain_parens(R"(\(([^|]*)\))");
      // The clean-up removes spaces just inside brackets, drops empty bracket pairs, and unwraps
      // parentheses that contain no '|'; stripping then removes spaces left by parts that
      // formatted to "".
      text = std::regex_replace(text, open_space, "$1");
      text = std::regex_replace(text, space_close, "$1");
      text = std::regex_replace(text, empty_pair, "");
      text = std::regex_replace(text, plain_parens, "$1");
      return strip_ws(text);
    }

    // re.findall(r'\(.*?\)+(?=\s|$)|\[.*?\]+(?=\s|$)|\S+', text)
    static std::vector<std::string> usage_parts(const std::string& text) {
      std::vector<std::string> parts;
      const std::size_t n = text.size();
      std::size_t i = 0;
      // Searches the rest of the current line for a run of closing characters followed by
      // whitespace or the end and returns the index past that run; npos makes the caller fall back
      // to a \S+ word.
      auto bracketed = [&](std::size_t start, char close) -> std::size_t {
        for (std::size_t k = start + 1; k < n && text[k] != '\n'; ++k) {
          if (text[k] != close) continue;
          std::size_t m = k;
          while (m < n && text[m] == close) ++m;
          if (m == n || ascii_space(text[m])) return m;
        }
        return std::string::npos;
      };
      while (i < n) {
        if (ascii_space(text[i])) {
          ++i;
          continue;
        }
        std::size_t end = std::string::npos;
        if (text[i] == '(') end = bracketed(i, ')');
        if (text[i] == '[') end = bracketed(i, ']');
        if (end == std::string::npos) {
          end = i;
          while (end < n && !ascii_space(text[end])) ++end;
        }
        parts.push_back(text.substr(i, end - i));
        i = end;
      }
      return parts;
    }

    std::string format_usage(const std::string& prefix = "usage: ") const {
      const std::string& prog = p_.settings_.prog;
      std::string usage;
      // A custom usage string only gets %(prog)s expanded and is never wrapped.
      if (p_.settings_.usage) {
        usage = percent_format(*p_.settings_.usage, {{"prog", Value(prog)}});
      } else if (p_.actions_.empty()) {
        usage = prog;
      } else {
        std::vector<const Argument*> optionals;
        std::vector<const Argument*> positionals;
        for (const auto& a : p_.actions_) {
          (a->is_positional() ? positionals : optionals).push_back(a.get());
        }
        // Optionals come before positionals, whatever order they were added in.
        std::vector<const Argument*> all = optionals;
        all.insert(all.end(), positionals.begin(), positionals.end());
        std::string action_usage = actions_usage(all);
        usage = action_usage.empty() ? prog
                : prog.empty()       ? action_usage
                                     : prog + " " + action_usage;

        const long text_width = width_;
        // Wrapping happens only when prefix plus usage exceed the width in code points.
        if (static_cast<long>(cp_len(prefix) + cp_len(usage)) > text_width) {
          std::vector<std::string> opt_parts = usage_parts(actions_usage(optionals));
          std::vector<std::string> pos_parts = usage_parts(actions_usage(positionals));
          // line_len starts one below the indent so each part adds its length plus one separator;
          // a part that would pass the width starts a new line unless the line is empty, so an
          // overlong part stands alone.
          auto get_lines = [&](const std::vector<std::string>& parts, const std::string& indent,
                               const std::string* line_prefix) {
            std::vector<std::string> lines;
            std::vector<std::string> line;
            long line_len =
                static_cast<long>(line_prefix ? cp_len(*line_prefix) : cp_len(indent)) - 1;
            for (const auto& part : parts) {
              if (line_len + 1 + static_cast<long>(cp_len(part)) > text_width && !line.empty()) {
                lines.push_back(indent + join(line, " "));
                line.clear();
                line_len = static_cast<long>(cp_len(indent)) - 1;
              }
              line.push_back(part);
              line_len += static_cast<long>(cp_len(part)) + 1;
            }
            if (!line.empty()) lines.push_back(indent + join(line, " "));
            // With a prefix the first line loses its indent, since "usage: " and prog are printed
            // before it; the indent is all spaces, so its byte size equals its width.
            if (line_prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
            return lines;
          };
          std::vector<std::string> lines;
          // A short prog keeps options on its line and aligns continuation lines after it.
          // Example: "usage: " (7) and prog "tool" (4) give a 12-space indent.
          if (static_cast<double>(cp_len(prefix) + cp_len(prog)) <= 0.75 * text_width) {
            std::string indent(cp_len(prefix) + cp_len(prog) + 1, ' ');
            if (!opt_parts.empty()) {
              std::vector<std::string> first = {prog};
              first.insert(first.end(), opt_parts.begin(), opt_parts.end());
              lines = get_lines(first, indent, &prefix);
              auto rest = get_lines(pos_parts, indent, nullptr);
              lines.insert(lines.end(), rest.begin(), rest.end());
            } else if (!pos_parts.empty()) {
              std::vector<std::string> first = {prog};
              first.insert(first.end(), pos_parts.begin(), pos_parts.end());
              lines = get_lines(first, indent, &prefix);
            } else {
              lines = {prog};
            }
          } else {
            // A long prog goes alone on the first line and parts are indented by the prefix width;
            // optionals and positionals get separate line groups when they do not fit on one line
            // together.
            std::string indent(cp_len(prefix), ' ');
            std::vector<std::string> parts = opt_parts;
            parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
            lines = get_lines(parts, indent, nullptr);
            if (lines.size() > 1) {
              lines = get_lines(opt_parts, indent, nullptr);
              auto rest = get_lines(pos_parts, indent, nullptr);
              lines.insert(lines.end(), rest.begin(), rest.end());
            }
            lines.insert(lines.begin(), prog);
          }
          usage = join(lines, "\n");
        }
      }
      // The trailing blank line separates usage from what follows; finish() trims it when usage
      // stands alone.
      return prefix + usage + "\n\n";
    }

    std::string fill_text(const std::string& text, int width, const std::string& indent) const {
      // The default format collapses whitespace and wraps with the indent on every line; the other
      // formats keep the text's own lines and only prefix each with the indent.
      if (p_.settings_.format == HelpFormat::Default) {
        return join(text_wrap(collapse_ws(text), width, indent, indent), "\n");
      }
      std::string out;
      for (const auto& line : split_lines(text, true)) out += indent + line;
      return out;
    }

    std::string format_text(std::string text) const {
      // %(prog) is expanded only when present, so other percent signs in the text stay untouched.
      if (text.find("%(prog)") != std::string::npos) {
        text = percent_format(text, {{"prog", Value(p_.settings_.prog)}});
      }
      // The fill width never goes below 11 columns, however deep the indent.
      int text_width = std::max(width_ - indent_, 11);
      return fill_text(text, text_width, std::string(static_cast<std::size_t>(indent_), ' ')) +
             "\n\n";
    }

    std::string expand_help(const Argument& a, std::string help) const {
      std::optional<Value> def = default_of(p_, a);
      // " (default: %(default)s)" is appended unless the help already mentions %(default) or the
      // default is SUPPRESS, and only for options and for '?' or '*' positionals.
      if (p_.settings_.show_defaults && help.find("%(default)") == std::string::npos && def) {
        NK k = nargs_kind(a);
        if (!a.is_positional() || k == NK::Optional || k == NK::ZeroOrMore) {
          help += " (default: %(default)s)";
        }
      }
      std::map<std::string, Value> params;
      List opts;
      for (const auto& o : a.option_strings_) opts.emplace_back(o);
      params["option_strings"] = Value(std::move(opts));
      params["dest"] = Value(a.dest_);
      // An unset nargs shows as None, or 0 for flag actions.
      switch (a.nargs_set_ ? a.nargs_ : NK::Suppress) {
        case NK::Optional:
          params["nargs"] = Value("?");
          break;
        case NK::ZeroOrMore:
          params["nargs"] = Value("*");
          break;
        case NK::OneOrMore:
          params["nargs"] = Value("+");
          break;
        case NK::Remainder:
          params["nargs"] = Value("...");
          break;
        case NK::Exactly:
          params["nargs"] = Value(a.nargs_count_);
          break;
        default:
          params["nargs"] = is_flag_action(a.action_) ? Value(0) : Value();
      }
      params["const"] = const_of(a);
      // With a suppressed default there is no "default" key, so percent_format leaves
      // "%(default)s" as written.
      if (def) params["default"] = *def;
      params["type"] = a.type_ ? Value(a.type_->name) : Value();
      if (a.choices_) {
        std::vector<std::string> c;
        for (const auto& v : *a.choices_) c.push_back(py_str(v));
        // Choices show as their str() forms joined by ", ".
        params["choices"] = Value(join(c, ", "));
      } else {
        params["choices"] = Value();
      }
      params["required"] = Value(required_of(a));
      params["help"] = Value(help);
      params["metavar"] = a.metavar_ ? Value(*a.metavar_) : Value();
      params["prog"] = Value(p_.settings_.prog);
      if (a.action_ == ArgAction::Version) params["version"] = Value(a.version_);
      return percent_format(help, params);
    }

    std::vector<std::string> split_help(const std::string& text, int width) const {
      // RawText keeps every line as written; other formats wrap with no indent, since
      // format_action adds the padding.
      if (p_.settings_.format == HelpFormat::RawText) return split_lines(text, false);
      return text_wrap(collapse_ws(text), width);
    }

    std::string format_action(const Argument& a) const {
      // Example: width 78, max position 24, longest invocation 20: help_position 22, help_width
      // 56, action_width 18 when indent_ is 2.
      const int help_position = std::min(action_max_length_ + 2, max_help_position_);
      const int help_width = std::max(width_ - help_position, 11);
      const int action_width = help_position - indent_ - 2;
      std::string header = invocation(a);
      const std::string indent(static_cast<std::size_t>(indent_), ' ');
      std::optional<std::string> help = help_of(a);
      int indent_first = 0;
      // No help text: the invocation stands alone on its line.
      if (!help || help->empty()) {
        header = indent + header + "\n";
      } else if (static_cast<int>(cp_len(header)) <= action_width) {
        // A short invocation is padded to action_width plus two spaces, so its help starts at
        // help_position on the same line.
        header = indent + header +
                 std::string(static_cast<std::size_t>(action_width) - cp_len(header), ' ') + "  ";
      } else {
        // A long invocation takes its own line and the first help line is indented to
        // help_position.
        header = indent + header + "\n";
        indent_first = help_position;
      }
      std::string out = header;
      if (help && !strip_ws(*help).empty()) {
        std::string text = expand_help(a, *help);
        if (!text.empty()) {
          std::vector<std::string> lines = split_help(text, help_width);
          for (std::size_t i = 0; i < lines.size(); ++i) {
            int pad = i == 0 ? indent_first : help_position;
            out += std::string(static_cast<std::size_t>(pad), ' ') + lines[i] + "\n";
          }
          // Help that expands to nothing printable still leaves one line break after the header.
          if (lines.empty()) out += "\n";
        }
      } else if (header.back() != '\n') {
        out += "\n";
      }
      return out;
    }

    // Collapses runs of three or more newlines to two, strips newlines at both ends and ends with
    // exactly one; empty text stays empty.
    static std::string finish(std::string help) {
      // \n\n\n+ -> \n\n, then strip newlines at both ends and end with one.
      std::string collapsed;
      std::size_t run = 0;
      for (char c : help) {
        if (c == '\n') {
          if (++run <= 2) collapsed += c;
        } else {
          run = 0;
          collapsed += c;
        }
      }
      collapsed = strip_chars(collapsed, "\n");
      return collapsed.empty() ? collapsed : collapsed + "\n";
    }

    // Each invocation is measured with 2 added for the section indent; format_action caps this at
    // max_help_position.
    std::string format_help() {
      // Widths of the invocations are gathered first, at the sections' indent.
      action_max_length_ = 0;
      for (const auto& g : p_.groups_) {
        for (const Argument* a : g->actions_) {
          if (a->help_suppressed_) continue;
          action_max_length_ =
              std::max(action_max_length_, static_cast<int>(cp_len(invocation(*a))) + 2);
        }
      }
      std::string help = format_usage();
      if (p_.settings_.description) help += format_text(*p_.settings_.description);
      for (const auto& g : p_.groups_) {
        // Group items are indented by 2; the indent is reset so the epilog and later descriptions
        // start at column 0.
        indent_ = 2;
        std::string items;
        if (g->description_) items += format_text(*g->description_);
        for (const Argument* a : g->actions_) {
          if (!a->help_suppressed_) items += format_action(*a);
        }
        indent_ = 0;
        // A group with no visible items and no description is skipped, title included.
        if (items.empty()) continue;
        help += "\n";
        if (g->title_) help += *g->title_ + ":\n";
        help += items + "\n";
      }
      if (p_.settings_.epilog) help += format_text(*p_.settings_.epilog);
      return finish(help);
    }

    // Version text is formatted like a description, so %(prog) is expanded and the text is
    // wrapped.
    std::string version_text(const std::string& version) { return finish(format_text(version)); }

   private:
    const ArgumentParser& p_;
    // Placeholder; the constructor always recomputes it from the terminal width.
    int width_ = 78;
    int max_help_position_ = 24;
    int indent_ = 0;
    int action_max_length_ = 0;
  };

  // -- parsing ----------------------------------------------------------------

  struct OptionTuple {
    // A null action marks an option-like word that matches no option; such words go to extras.
    Argument* action = nullptr;
    std::string option_string;
    // Text after '=' or, for a short option, everything after its first character; nullopt when
    // none was joined.
    std::optional<std::string> explicit_arg;
  };

  struct State {
    Namespace ns;
    std::set<std::string> pristine;  // dests still holding their default as filled in
  };

  struct Modes {
    bool suppress_positionals = false;  // first pass of the intermixed parse
    // Second pass of the intermixed parse, when options have already been handled.
    bool optionals_not_required = false;
  };

  class Run {
   public:
    Run(ArgumentParser& p, State& state, Modes modes) : p_(p), st_(state), modes_(modes) {}

    NK kind(const Argument& a) const {
      // In the first intermixed pass positionals act as SUPPRESS, so they consume no words and
      // store nothing.
      if (modes_.suppress_positionals && a.is_positional()) return NK::Suppress;
      return nargs_kind(a);
    }
    std::optional<Value> def(const Argument& a) const {
      // Positionals get no defaults in the first intermixed pass; the second pass fills them
      // because their dests are still absent.
      if (modes_.suppress_positionals && a.is_positional()) return std::nullopt;
      return default_of(p_, a);
    }
    bool required(const Argument& a) const {
      if (modes_.optionals_not_required && !a.is_positional()) return false;
      return required_of(a);
    }

    bool is_prefix(char c) const { return p_.settings_.prefix_chars.find(c) != std::string::npos; }

    // These are argparse's nargs patterns: single "-*A-*", '?' "-*A?-*", '*' "-*[A-]*", '+'
    // "-*A[A-]*", remainder "[-AO]*", suppress "-*-*", and for N the "-*A" pieces repeated and
    // closed by "-*".
    std::vector<PatGroup> nargs_pattern(const Argument& a) const {
      const std::string dash = "-";
      std::vector<PatElem> g;
      auto dashes = [&] { g.push_back({PatElem::Star, dash}); };
      switch (kind(a)) {
        case NK::Single:
          dashes();
          g.push_back({PatElem::One, "A"});
          dashes();
          break;
        case NK::Optional:
          dashes();
          g.push_back({PatElem::Opt, "A"});
          dashes();
          break;
        case NK::ZeroOrMore:
          dashes();
          g.push_back({PatElem::Star, "A-"});
          break;
        case NK::OneOrMore:
          dashes();
          g.push_back({PatElem::One, "A"});
          g.push_back({PatElem::Star, "A-"});
          break;
        case NK::Remainder:
          g.push_back({PatElem::Star, "-AO"});
          break;
        case NK::Suppress:
          dashes();
          dashes();
          break;
        case NK::Exactly: {
          int n = nargs_count(a);
          dashes();
          for (int i = 0; i < n; ++i) {
            if (i) dashes();
            g.push_back({PatElem::One, "A"});
          }
          dashes();
          break;
        }
      }
      if (!a.is_positional()) {
        // Options never take "--" as a value.
        std::vector<PatElem> stripped;
        // Standalone "-*" elements are dropped and '-' is removed from the other classes, so '*'
        // becomes "[A]*".
        for (auto e : g) {
          if (e.rep == PatElem::Star && e.chars == "-") continue;
          e.chars.erase(std::remove(e.chars.begin(), e.chars.end(), '-'), e.chars.end());
          stripped.push_back(e);
        }
        g = stripped;
      }
      return {g};
    }

    // Matches the pattern codes following the option and returns how many words it takes. Example:
    // "--out" needing one value followed by "O" fails with "expected one argument".
    std::size_t match_argument(const Argument& a, std::string_view pattern) const {
      auto m = match_groups(nargs_pattern(a), pattern);
      if (!m) {
        switch (kind(a)) {
          case NK::Single:
            throw arg_error(&a, "expected one argument");
          case NK::Optional:
            throw arg_error(&a, "expected at most one argument");
          case NK::OneOrMore:
            throw arg_error(&a, "expected at least one argument");
          // Exactly N, and any other kind, report the count: nargs=2 gives "expected 2 arguments".
          default: {
            int n = nargs_count(a);
            throw arg_error(
                &a, "expected " + std::to_string(n) + (n == 1 ? " argument" : " arguments"));
          }
        }
      }
      return (*m)[0];
    }

    // Tries all remaining positionals first, then drops them from the end until a prefix of them
    // matches. Example: two single positionals against "A": both fail, the first alone matches,
    // giving [1]. No match at all gives an empty vector.
    std::vector<std::size_t> match_partial(const std::vector<Argument*>& actions,
                                           std::string_view pattern) const {
      for (std::size_t i = actions.size(); i > 0; --i) {
        std::vector<PatGroup> groups;
        for (std::size_t k = 0; k < i; ++k) {
          auto g = nargs_pattern(*actions[k]);
          groups.insert(groups.end(), g.begin(), g.end());
        }
        if (auto m = match_groups(groups, pattern)) return *m;
      }
      return {};
    }

    std::vector<OptionTuple> option_tuples(const std::string& s) const {
      std::vector<OptionTuple> result;
      // A word whose first two characters are prefix chars is matched as an abbreviation of the
      // text before '=', and only when allow_abbrev is on; every option starting with it is a
      // candidate.
      if (s.size() >= 2 && is_prefix(s[0]) && is_prefix(s[1])) {
        if (p_.settings_.allow_abbrev) {
          std::string prefix = s;
          std::optional<std::string> explicit_arg;
          if (auto eq = s.find('='); eq != std::string::npos) {
            prefix = s.substr(0, eq);
            explicit_arg = s.substr(eq + 1);
          }
          for (const auto& [opt, action] : p_.option_order_) {
            if (opt.starts_with(prefix)) result.push_back({action, opt, explicit_arg});
          }
        }
      } else if (!s.empty() && is_prefix(s[0])) {
        // Short form: the option made of the first two code points matches exactly, with the rest
        // as explicit value ("-vvv" gives "-v" with "vv"); any option starting with the whole word
        // is also a candidate.
        std::size_t cut = cp_prefix_bytes(s, 2);
        std::string short_prefix = s.substr(0, cut);
        std::string short_explicit = s.substr(cut);
        for (const auto& [opt, action] : p_.option_order_) {
          if (opt == short_prefix) {
            result.push_back({action, opt, short_explicit});
          } else if (opt.starts_with(s)) {
            result.push_back({action, opt, std::nullopt});
          }
        }
      }
      return result;
    }

    std::optional<OptionTuple> parse_optional(const std::string& s) const {
      // A word not starting with a prefix char is always positional.
      if (s.empty() || !is_prefix(s[0])) return std::nullopt;
      if (auto it = p_.option_map_.find(s); it != p_.option_map_.end()) {
        return OptionTuple{it->second, s, std::nullopt};
      }
      // A lone prefix character such as "-" is positional.
      if (cp_len(s) == 1) return std::nullopt;
      // "opt=value" is split at the first '=' when the part before it is an exact option.
      if (auto eq = s.find('='); eq != std::string::npos) {
        std::string opt = s.substr(0, eq);
        if (auto it = p_.option_map_.find(opt); it != p_.option_map_.end()) {
          return OptionTuple{it->second, opt, s.substr(eq + 1)};
        }
      }
      std::vector<OptionTuple> tuples = option_tuples(s);
      if (tuples.size() > 1) {
        std::vector<std::string> names;
        for (const auto& t : tuples) names.push_back(t.option_string);
        // error() throws, so an ambiguous word never falls through to the lines below.
        p_.error("ambiguous option: " + s + " could match " + join(names, ", "));
      }
      if (tuples.size() == 1) return tuples.front();
      // Negative numbers are positional unless the parser has options that look like negative
      // numbers.
      if (negative_number_like(s) && !p_.has_negative_number_optionals_) return std::nullopt;
      // Words with a space are positional; what remains is an unknown option with a null action.
      if (s.find(' ') != std::string::npos) return std::nullopt;
      return OptionTuple{nullptr, s, std::nullopt};
    }

    Value convert(const Argument& a, const std::string& s) const {
      // Without a type the word is stored as a string.
      if (!a.type_) return Value(s);
      try {
        return a.type_->convert(s);
      } catch (const ArgumentTypeError& e) {
        // An ArgumentTypeError keeps its own message; ValueError and TypeError become "invalid int
        // value: 'x'" style messages.
        throw arg_error(&a, e.what());
      } catch (const ValueError&) {
        throw arg_error(&a, "invalid " + a.type_->name + " value: " + py_repr_str(s));
      } catch (const TypeError&) {
        throw arg_error(&a, "invalid " + a.type_->name + " value: " + py_repr_str(s));
      }
    }

    void check_value(const Argument& a, const Value& v) const {
      // Membership uses Value equality, against the converted value.
      if (!a.choices_) return;
      for (const auto& c : *a.choices_) {
        if (c == v) return;
      }
      std::vector<std::string> reprs;
      for (const auto& c : *a.choices_) reprs.push_back(py_repr(c));
      throw arg_error(&a,
                      "invalid choice: " + py_repr(v) + " (choose from " + join(reprs, ", ") + ")");
    }

    // nullopt stands for SUPPRESS: nothing is stored.
    std::optional<Value> get_values(const Argument& a, std::vector<std::string> args) const {
      NK k = kind(a);
      if (k != NK::Remainder) {
        // Only the first "--" is removed from the words; remainder arguments keep theirs.
        if (auto it = std::find(args.begin(), args.end(), "--"); it != args.end()) args.erase(it);
      }
      if (args.empty() && k == NK::Optional) {
        // With no words, a '?' positional takes its default while a '?' option takes its const; a
        // string result is converted and checked like a typed word.
        std::optional<Value> value = a.is_positional() ? def(a) : std::optional<Value>(const_of(a));
        if (!value) return std::nullopt;
        if (value->is_str()) {
          Value converted = convert(a, value->as_str());
          check_value(a, converted);
          return converted;
        }
        return value;
      }
      if (args.empty() && k == NK::ZeroOrMore && a.is_positional()) {
        std::optional<Value> d = def(a);
        if (!d) return std::nullopt;
        // A '*' positional with no words stores its default, with None turned into an empty list.
        Value value = d->is_none() ? Value(List{}) : *d;
        check_value(a, value);
        return value;
      }
      // One word for a single or '?' argument is stored as a scalar; nargs=1 still produces a
      // one-element list further down.
      if (args.size() == 1 && (k == NK::Single || k == NK::Optional)) {
        Value v = convert(a, args.front());
        check_value(a, v);
        return v;
      }
      if (k == NK::Remainder) {
        // Remainder words are converted but never checked against choices.
        List values;
        for (const auto& s : args) values.push_back(convert(a, s));
        return Value(std::move(values));
      }
      if (k == NK::Suppress) return std::nullopt;
      List values;
      // Every word is converted before any is checked, so a bad type is reported before a bad
      // choice.
      for (const auto& s : args) values.push_back(convert(a, s));
      for (const auto& v : values) check_value(a, v);
      return Value(std::move(values));
    }

    void store(const Argument& a, Value v) {
      st_.ns.set(a.dest_, std::move(v));
      // Leaving pristine means the end-of-parse default conversion skips this dest.
      st_.pristine.erase(a.dest_);
    }

    List current_items(const Argument& a) const {
      // A missing or None value starts a new list; a non-list value raises like Python's append on
      // that type.
      if (!st_.ns.contains(a.dest_)) return {};
      const Value& cur = st_.ns.get(a.dest_);
      if (cur.is_none()) return {};
      if (cur.is_list()) return cur.as_list();
      throw AttributeError("'" + std::string(cur.type_name()) +
                           "' object has no attribute 'append'");
    }

    void perform(const Argument& a, Value values) {
      switch (a.action_) {
        case ArgAction::Store:
          store(a, std::move(values));
          break;
        case ArgAction::StoreConst:
        case ArgAction::StoreTrue:
        case ArgAction::StoreFalse:
          store(a, const_of(a));
          break;
        case ArgAction::Append: {
          List items = current_items(a);
          items.push_back(std::move(values));
          store(a, Value(std::move(items)));
          break;
        }
        case ArgAction::AppendConst: {
          List items = current_items(a);
          items.push_back(a.const_);
          store(a, Value(std::move(items)));
          break;
        }
        case ArgAction::Extend: {
          List items = current_items(a);
          for (const auto& v : values.items()) items.push_back(v);
          store(a, Value(std::move(items)));
          break;
        }
        // None becomes 1, a float gains 1.0, an int or bool gains 1 (so True becomes 2); other
        // types raise like Python's addition.
        case ArgAction::Count: {
          Value cur = st_.ns.contains(a.dest_) ? st_.ns.get(a.dest_) : Value();
          if (cur.is_none()) {
            store(a, Value(1));
          } else if (cur.is_float()) {
            store(a, Value(cur.as_double() + 1.0));
          } else if (cur.is_int() || cur.is_bool()) {
            store(a, Value(cur.as_int() + 1));
          } else {
            throw TypeError("can only concatenate " + std::string(cur.type_name()) +
                            " (not \"int\")");
          }
          break;
        }
        case ArgAction::Help:
          // Help goes to the output stream and ends parsing with status 0 through throw_exit.
          p_.print_help(p_.out_stream());
          p_.out_stream().flush();
          throw_exit(p_.settings_.exit_mode, 0);
        case ArgAction::Version: {
          Formatter f(p_);
          p_.out_stream() << f.version_text(a.version_);
          p_.out_stream().flush();
          throw_exit(p_.settings_.exit_mode, 0);
        }
      }
    }

    void take_action(Argument* a, std::vector<std::string> args) {
      // Marked seen before the values are computed, so an action that stores nothing still
      // satisfies the required check.
      seen_.insert(a);
      std::optional<Value> values = get_values(*a, std::move(args));
      if (values) perform(*a, std::move(*values));
    }

    std::vector<std::string> run(const std::vector<std::string>& args) {
      // Defaults first, for every field not present yet.
      for (const auto& a : p_.actions_) {
        if (st_.ns.contains(a->dest_)) continue;
        if (std::optional<Value> d = def(*a)) {
          st_.ns.set(a->dest_, *d);
          st_.pristine.insert(a->dest_);
        }
      }
      // set_defaults entries whose dest has no argument are added as well.
      for (const auto& [dest, value] : p_.defaults_) {
        if (!st_.ns.contains(dest)) {
          st_.ns.set(dest, value);
          st_.pristine.insert(dest);
        }
      }

      std::string pattern;
      std::map<std::size_t, OptionTuple> option_indices;
      // One code per word: 'O' for option-like, 'A' otherwise, and "--" adds '-' and makes every
      // later word 'A'. Example: ["-v", "x", "--", "-y"] gives "OA-A".
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
          pattern += '-';
          pattern.append(args.size() - i - 1, 'A');
          break;
        }
        if (auto t = parse_optional(args[i])) {
          option_indices[i] = *t;
          pattern += 'O';
        } else {
          pattern += 'A';
        }
      }

      std::vector<Argument*> positionals;
      for (const auto& a : p_.actions_) {
        if (a->is_positional()) positionals.push_back(a.get());
      }
      std::vector<std::string> extras;

      auto consume_optional = [&](std::size_t start_index) -> std::size_t {
        OptionTuple t = option_indices.at(start_index);
        Argument* action = t.action;
        std::string option_string = t.option_string;
        std::optional<std::string> explicit_arg = t.explicit_arg;
        struct Pending {
          Argument* action;
          std::vector<std::string> args;
        };
        std::vector<Pending> pending;
        std::size_t stop = start_index + 1;
        while (true) {
          // Unknown options are passed to extras and consume only their own word.
          if (!action) {
            extras.push_back(args[start_index]);
            return start_index + 1;
          }
          if (explicit_arg) {
            std::size_t count = match_argument(*action, "A");
            // A short flag that takes no value with joined characters, e.g. "-vx": "-v" is queued
            // and "-x" is looked up with the rest as its explicit value, and the loop continues.
            if (count == 0 && option_string.size() > 1 && !is_prefix(option_string[1]) &&
                !explicit_arg->empty()) {
              pending.push_back({action, {}});
              std::size_t cut = cp_prefix_bytes(*explicit_arg, 1);
              option_string = option_string.substr(0, 1) + explicit_arg->substr(0, cut);
              std::optional<std::string> rest;
              if (cut < explicit_arg->size()) rest = explicit_arg->substr(cut);
              if (auto it = p_.option_map_.find(option_string); it != p_.option_map_.end()) {
                action = it->second;
                explicit_arg = rest;
              } else {
                // A joined character that is not an option is an error naming the whole explicit
                // value.
                throw arg_error(action, "ignored explicit argument " + py_repr_str(*explicit_arg));
              }
            } else if (count == 1) {
              // The joined value is the option's single argument, so the option consumes only its
              // own word.
              stop = start_index + 1;
              pending.push_back({action, {*explicit_arg}});
              break;
            } else {
              // An explicit value given to an option that cannot take exactly one word, e.g.
              // "--flag=x", is an error.
              throw arg_error(action, "ignored explicit argument " + py_repr_str(*explicit_arg));
            }
          } else {
            std::size_t start = start_index + 1;
            // Without an explicit value the option takes as many following words as its pattern
            // matches.
            std::size_t count = match_argument(*action, std::string_view(pattern).substr(start));
            stop = start + count;
            pending.push_back(
                {action, std::vector<std::string>(args.begin() + static_cast<long>(start),
                                                  args.begin() + static_cast<long>(stop))});
            break;
          }
        }
        // Actions are applied only after the whole word has parsed, in their order, so a joined
        // error leaves nothing half-applied.
        for (auto& pa : pending) take_action(pa.action, std::move(pa.args));
        return stop;
      };

      // Positionals are taken in order as far as the remaining pattern allows, and consumed ones
      // are removed so each runs once.
      auto consume_positionals = [&](std::size_t start_index) -> std::size_t {
        std::vector<std::size_t> counts =
            match_partial(positionals, std::string_view(pattern).substr(start_index));
        for (std::size_t k = 0; k < counts.size(); ++k) {
          std::vector<std::string> slice(args.begin() + static_cast<long>(start_index),
                                         args.begin() + static_cast<long>(start_index + counts[k]));
          start_index += counts[k];
          take_action(positionals[k], std::move(slice));
        }
        positionals.erase(positionals.begin(),
                          positionals.begin() + static_cast<long>(counts.size()));
        return start_index;
      };

      std::size_t start_index = 0;
      // -1 when there are no options, so the loop is skipped and only positionals are consumed.
      const long max_option_index =
          option_indices.empty() ? -1 : static_cast<long>(option_indices.rbegin()->first);
      while (static_cast<long>(start_index) <= max_option_index) {
        std::size_t next_option = option_indices.lower_bound(start_index)->first;
        // Words before the next option are offered to positionals first; if any were consumed the
        // loop starts again from the new position.
        if (start_index != next_option) {
          std::size_t end = consume_positionals(start_index);
          if (end > start_index) {
            start_index = end;
            continue;
          }
          start_index = end;
        }
        // Words no positional wanted go to extras, up to the next option.
        if (!option_indices.contains(start_index)) {
          extras.insert(extras.end(), args.begin() + static_cast<long>(start_index),
                        args.begin() + static_cast<long>(next_option));
          start_index = next_option;
        }
        start_index = consume_optional(start_index);
      }
      // Words after the last option go to the remaining positionals, and anything left over to
      // extras.
      std::size_t stop_index = consume_positionals(start_index);
      extras.insert(extras.end(),
                    args.begin() + static_cast<long>(std::min(stop_index, args.size())),
                    args.end());

      // Unseen required arguments are collected; unseen optional ones whose string default still
      // stands untouched get it converted by their type.
      std::vector<std::string> missing;
      for (const auto& a : p_.actions_) {
        if (seen_.contains(a.get())) continue;
        if (required(*a)) {
          // An argument with no printable name is listed as "None".
          missing.push_back(action_name(*a).value_or("None"));
          continue;
        }
        // A text default is converted by the argument's type when it still
        // stands in the result as filled in.
        std::optional<Value> d = def(*a);
        if (d && d->is_str() && st_.pristine.contains(a->dest_) && st_.ns.get(a->dest_) == *d) {
          st_.ns.set(a->dest_, convert(*a, d->as_str()));
          st_.pristine.erase(a->dest_);
        }
      }
      if (!missing.empty()) {
        p_.error("the following arguments are required: " + join(missing, ", "));
      }
      return extras;
    }

   private:
    ArgumentParser& p_;
    State& st_;
    Modes modes_;
    // Arguments that took an action in this run, used for the required check.
    std::set<const Argument*> seen_;
  };

  static std::vector<std::string> run(ArgumentParser& p, State& st, Modes modes,
                                      const std::vector<std::string>& args) {
    // Definitions are checked before parsing; an ArgumentError from parsing becomes error(), which
    // prints usage and throws through throw_exit.
    check_all(p);
    try {
      Run r(p, st, modes);
      return r.run(args);
    } catch (const ArgumentError& e) {
      p.error(e.what());
    }
  }
};

// ---------------------------------------------------------------------------
// ArgumentParser

ArgumentParser::ArgumentParser(ParserSettings settings) : settings_(std::move(settings)) {
  // An empty prefix_chars would make every word positional and leave no way to write options.
  if (settings_.prefix_chars.empty()) throw ValueError("prefix_chars must not be empty");
  // These two groups come first, so help lists positionals and options before user groups.
  positionals_ = &add_argument_group("positional arguments");
  optionals_ = &add_argument_group("options");
  if (settings_.add_help) {
    // The help option uses '-' when it is a prefix char, else the first one: with prefix_chars "+"
    // it is "+h" and "++help".
    std::string p(
        1, settings_.prefix_chars.find('-') != std::string::npos ? '-' : settings_.prefix_chars[0]);
    add_argument(p + "h", p + p + "help")
        .action(ArgAction::Help)
        .default_suppress()
        .help("show this help message and exit");
  }
}

Argument& ArgumentParser::add_argument_words(std::vector<std::string> names) {
  return add_to_group(nullptr, std::move(names));
}

Argument& ArgumentParser::add_to_group(ArgumentGroup* group, std::vector<std::string> names) {
  const std::string& chars = settings_.prefix_chars;
  auto is_prefix = [&](char c) { return chars.find(c) != std::string::npos; };
  auto a = std::make_unique<Argument>();
  // A single name not starting with a prefix char makes a positional whose dest is that name; no
  // names at all is an error.
  if (names.empty() || (names.size() == 1 && (names[0].empty() || !is_prefix(names[0][0])))) {
    if (names.empty()) throw TypeError("add_argument() missing required argument: 'dest'");
    a->dest_ = names[0];
  } else {
    std::string first_long;
    for (const auto& o : names) {
      if (o.empty() || !is_prefix(o[0])) {
        throw ValueError("invalid option string " + py_repr_str(o) +
                         ": must start with a character " + py_repr_str(chars));
      }
      // dest comes from the first long option, else the first string, with leading prefix chars
      // stripped and '-' turned into '_': ("-f", "--foo-bar") gives foo_bar.
      if (first_long.empty() && o.size() > 1 && is_prefix(o[1])) first_long = o;
    }
    std::string dest = first_long.empty() ? names[0] : first_long;
    std::size_t b = dest.find_first_not_of(chars);
    dest = b == std::string::npos ? std::string() : dest.substr(b);
    // A string made only of prefix chars, such as "--", leaves no dest and is refused.
    if (dest.empty())
      throw ValueError("dest= is required for options like " + py_repr_str(names.back()));
    std::replace(dest.begin(), dest.end(), '-', '_');
    a->dest_ = dest;
    a->option_strings_ = std::move(names);
    std::vector<std::string> conflicts;
    for (const auto& o : a->option_strings_) {
      if (option_map_.contains(o)) conflicts.push_back(o);
    }
    // Conflicts are checked before anything is registered, so a refused argument leaves the parser
    // unchanged.
    if (!conflicts.empty()) {
      throw ValueError("argument " + join(a->option_strings_, "/") + ": conflicting option string" +
                       (conflicts.size() > 1 ? "s" : "") + ": " + join(conflicts, ", "));
    }
  }
  Argument* raw = a.get();
  actions_.push_back(std::move(a));
  for (const auto& o : raw->option_strings_) {
    // option_order_ keeps insertion order, which fixes the order of abbreviation candidates and of
    // ambiguity messages.
    option_map_[o] = raw;
    option_order_.emplace_back(o, raw);
    // One option like "-1" makes negative-number words parse as options rather than positionals.
    if (negative_number_like(o)) has_negative_number_optionals_ = true;
  }
  ArgumentGroup* target = group ? group : raw->is_positional() ? positionals_ : optionals_;
  target->actions_.push_back(raw);
  return *raw;
}

ArgumentGroup& ArgumentParser::add_argument_group(std::optional<std::string> title,
                                                  std::optional<std::string> description) {
  // Groups keep their creation order, which is the order of sections in help.
  groups_.push_back(std::unique_ptr<ArgumentGroup>(
      new ArgumentGroup(*this, std::move(title), std::move(description))));
  return *groups_.back();
}

void ArgumentParser::set_defaults(const std::string& dest, Value value) {
  bool found = false;
  // Existing entries for dest are updated; a new dest is appended.
  for (auto& [d, v] : defaults_) {
    if (d == dest) {
      v = value;
      found = true;
    }
  }
  if (!found) defaults_.emplace_back(dest, value);
  for (auto& a : actions_) {
    // Arguments with this dest get it as their own default, which also cancels SUPPRESS.
    if (a->dest_ == dest) a->default_value(value);
  }
}

Value ArgumentParser::get_default(const std::string& dest) const {
  for (const auto& a : actions_) {
    if (a->dest_ == dest) {
      std::optional<Value> d = ArgparseAccess::default_of(*this, *a);
      // A suppressed default reads as the string "==SUPPRESS=="; a None default falls through to
      // the set_defaults list and finally to None.
      if (!d) return Value("==SUPPRESS==");
      if (!d->is_none()) return *d;
    }
  }
  for (const auto& [d, v] : defaults_) {
    if (d == dest) return v;
  }
  return Value();
}

void ArgumentParser::set_streams(std::ostream& out, std::ostream& err) {
  settings_.out = &out;
  settings_.err = &err;
}

// Without set_streams, standard output and standard error are used.
std::ostream& ArgumentParser::out_stream() const {
  return settings_.out ? *settings_.out : std::cout;
}
std::ostream& ArgumentParser::err_stream() const {
  return settings_.err ? *settings_.err : std::cerr;
}

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args) {
  auto [ns, extras] = parse_known_args(args);
  // Any leftover word makes parse_args fail through error().
  if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
  return std::move(ns);
}

std::pair<Namespace, std::vector<std::string>> ArgumentParser::parse_known_args(
    const std::vector<std::string>& args) {
  ArgparseAccess::State st;
  std::vector<std::string> extras = ArgparseAccess::run(*this, st, {}, args);
  return {std::move(st.ns), std::move(extras)};
}

Namespace ArgumentParser::parse_intermixed_args(const std::vector<std::string>& args) {
  auto [ns, extras] = parse_known_intermixed_args(args);
  if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
  return std::move(ns);
}

std::pair<Namespace, std::vector<std::string>> ArgumentParser::parse_known_intermixed_args(
    const std::vector<std::string>& args) {
  // Intermixed parsing refuses remainder positionals, since they would swallow the options meant
  // for the first pass.
  for (const auto& a : actions_) {
    if (a->is_positional() && ArgparseAccess::nargs_kind(*a) == Argument::NargsKind::Remainder) {
      throw TypeError("parse_intermixed_args: positional arg with nargs=...");
    }
  }
  ArgparseAccess::State st;
  // First pass: options only, positionals suppressed; words left over become the input of the
  // second pass, which fills positionals with options no longer required.
  std::vector<std::string> remaining =
      ArgparseAccess::run(*this, st, {.suppress_positionals = true}, args);
  std::vector<std::string> extras =
      ArgparseAccess::run(*this, st, {.optionals_not_required = true}, remaining);
  return {std::move(st.ns), std::move(extras)};
}

std::string ArgumentParser::format_usage() const {
  ArgparseAccess::check_all(*this);
  ArgparseAccess::Formatter f(*this);
  // finish() trims usage to a single trailing newline.
  return ArgparseAccess::Formatter::finish(f.format_usage());
}

std::string ArgumentParser::format_help() const {
  ArgparseAccess::check_all(*this);
  ArgparseAccess::Formatter f(*this);
  return f.format_help();
}

void ArgumentParser::print_usage(std::ostream& os) const { os << format_usage(); }
void ArgumentParser::print_help(std::ostream& os) const { os << format_help(); }
void ArgumentParser::print_help() const { print_help(out_stream()); }

void ArgumentParser::error(const std::string& message) const {
  std::ostream& err = err_stream();
  // Usage goes to the error stream first, then "prog: error: message", and parsing ends with
  // status 2.
  print_usage(err);
  exit(2, settings_.prog + ": error: " + message + "\n");
}

void ArgumentParser::exit(int status, const std::string& message) const {
  // An empty message writes nothing, but the stream is still flushed before throwing.
  if (!message.empty()) err_stream() << message;
  err_stream().flush();
  throw_exit(settings_.exit_mode, status);
}

}  // namespace orvellan::core
