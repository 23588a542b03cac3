/*
 * Turns a CSV table into a cleaned numeric table whose last column is a dense class id. clean runs
 * the steps in order: get_header_and_target_column reads the first row and finds the target,
 * get_idxs_to_keep (or every column but the target) picks the attribute columns, and
 * preprocess_with_reader streams the data rows once, converting each kept cell and replacing the
 * label with its id. The pass returns labels in id order, counts and every label seen, which clean
 * packs into a CleanResult that to_value turns into an 8-tuple. Cell conversion tries cheap forms
 * first (whole numbers, letter-led text, plain decimals) before Python's full float grammar, else
 * a CRC-32 code.
 */
#include "quandrivel/cleaning.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "log/logging.hpp"
#include "log/logme.hpp"
#include "quandrivel/clean_csv.hpp"
#include "quandrivel/clean_io.hpp"

namespace orvellan::quandrivel {

namespace {

// The set of characters dropped before a text cell is hashed; remove_bad_chars and every CRC path
// below use it, so a cell gets the same code whichever path hashes it, e.g. "a,b" hashes as "ab".
bool is_bad_char(char c) { return c == '"' || c == ',' || c == '(' || c == ')'; }

// Slicing-by-4 tables of the reflected CRC-32 (zlib's polynomial), for the
// short texts of table cells, where a call into zlib costs more than the
// bytes themselves.
struct CrcTables {
  std::uint32_t t[4][256] = {};
  // constexpr, so the tables exist at compile time. t[0] is the byte-at-a-time table; t[k][i] is
  // the effect of byte i followed by k zero bytes, which lets crc_update fold four input bytes
  // with four independent lookups.
  constexpr CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      for (int k = 1; k < 4; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
  }
};
constexpr CrcTables kCrc;

// Works on the inverted register: callers start from 0xFFFFFFFF and invert the end, so several
// runs can be chained into one CRC. The four bytes are assembled by hand as a little-endian word,
// so the result does not depend on the host's byte order.
std::uint32_t crc_update(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  while (n >= 4) {
    crc ^= static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    crc = kCrc.t[3][crc & 0xFF] ^ kCrc.t[2][(crc >> 8) & 0xFF] ^ kCrc.t[1][(crc >> 16) & 0xFF] ^
          kCrc.t[0][crc >> 24];
    p += 4;
    n -= 4;
  }
  while (n--) crc = kCrc.t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

// CRC-32 (zlib) of field with the four characters deleted, without copying.
std::uint32_t crc_without_bad_chars(std::string_view field) {
  const auto* p = reinterpret_cast<const unsigned char*>(field.data());
  const std::size_t n = field.size();
  // Three ways by length, all meant to give zlib's crc32 of the field with the four characters
  // removed.
  if (n < 16) {
    // Short cells: one loop, so its end is the only branch that depends on
    // the cell's length.
    std::uint32_t crc = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < n; ++i) {
      if (is_bad_char(static_cast<char>(p[i]))) continue;
      crc = kCrc.t[0][(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFU;
  }
  // Long cells: zlib hashes each run of kept bytes; crc32(0, Z_NULL, 0) yields zlib's start value
  // and zlib handles the inversion itself, so no final xor here.
  if (n > 64) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const char* q = field.data();
    const char* end = q + n;
    while (q < end) {
      const char* run = q;
      while (q < end && !is_bad_char(*q)) ++q;
      if (q > run)
        crc = crc32(crc, reinterpret_cast<const Bytef*>(run), static_cast<uInt>(q - run));
      while (q < end && is_bad_char(*q)) ++q;
    }
    return static_cast<std::uint32_t>(crc);
  }
  // Medium cells: each deleted character closes the pending run [run, i), which is fed to
  // crc_update; run then moves past it. The tail run after the loop may be empty.
  std::uint32_t crc = 0xFFFFFFFFU;
  std::size_t run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_bad_char(field[i])) {
      crc = crc_update(crc, p + run, i - run);
      run = i + 1;
    }
  }
  crc = crc_update(crc, p + run, n - run);
  return crc ^ 0xFFFFFFFFU;
}

// The two-character texts 00 to 99 back to back: the pair for v starts at index 2*v.
constexpr char kPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546"
    "4748495051525354555657585960616263646566676869707172737475767778798081828384858687888990919293"
    "949596979899";

// Writes v < 10000 as exactly four digits.
inline void write_four(char* out, std::uint32_t v) {
  // e.g. v = 4207: high 42, low 7, written "42" and "07", giving "4207"; leading zeros are kept,
  // which the eight-digit tail below relies on.
  const std::uint32_t high = v / 100;
  const std::uint32_t low = v - high * 100;
  std::memcpy(out, kPairs + 2 * high, 2);
  std::memcpy(out + 2, kPairs + 2 * low, 2);
}

// Decimal digits of v. Codes are mostly nine or ten digits long: those are
// written as a head and two independent four-digit groups.
char* write_uint(char* out, std::uint64_t v) {
  // Values above 32 bits go to to_chars; 24 bytes hold any 64-bit unsigned, which has at most 20
  // digits.
  if (v > 0xFFFFFFFFULL) return std::to_chars(out, out + 24, v).ptr;
  auto x = static_cast<std::uint32_t>(v);
  // Nine or ten digits: e.g. 1234567890 gives head 12, rest 34567890, upper 3456 and lower 7890,
  // written "12", "3456", "7890".
  if (x >= 100000000U) {
    const std::uint32_t head = x / 100000000U;  // 1 to 42
    const std::uint32_t rest = x - head * 100000000U;
    if (head >= 10) {
      std::memcpy(out, kPairs + 2 * head, 2);
      out += 2;
    } else {
      *out++ = static_cast<char>('0' + head);
    }
    const std::uint32_t upper = rest / 10000;
    write_four(out, upper);
    write_four(out + 4, rest - upper * 10000);
    return out + 8;
  }
  // Shorter values: the length is known first so the digits can be written backwards from the end,
  // two at a time from the pair table.
  const int length = x < 10         ? 1
                     : x < 100      ? 2
                     : x < 1000     ? 3
                     : x < 10000    ? 4
                     : x < 100000   ? 5
                     : x < 1000000  ? 6
                     : x < 10000000 ? 7
                                    : 8;
  char* p = out + length;
  // e.g. 12345: length 5; "45" then "23" are written from the right, leaving x = 1 as the single
  // leading digit.
  while (x >= 100) {
    const std::uint32_t pair = (x % 100) * 2;
    x /= 100;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  }
  if (x >= 10) {
    *--p = kPairs[x * 2 + 1];
    *--p = kPairs[x * 2];
  } else {
    *--p = static_cast<char>('0' + x);
  }
  return out + length;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The most a converted cell takes: repr of a double is at most 24
// characters, a code at most 10.
constexpr std::size_t kMaxCellText = 32;

// repr(float(s)) for the plain decimals that fill most tables: ASCII, an
// optional sign, digits with an optional point, an optional exponent, at
// most 15 significant digits and a magnitude well inside the normal range.
// Any decimal of at most 15 significant digits reads back from the nearest
// double unchanged, so its shortest repr digits are its own significant
// digits and only the layout has to be done. Writes at out (kMaxCellText
// bytes free) and returns the end, or nullptr for anything else (nothing
// written); the general path then decides.
char* plain_decimal_to(char* out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const char* const mantissa = p;
  // index numbers digits across the integer and fraction parts; first and last mark the first and
  // last nonzero digit, so leading and trailing zeros drop out of the significant digits.
  int index = 0;  // mantissa digits seen, the point not counted
  int first = -1;
  int last = -1;
  while (p < end && is_ascii_digit(*p)) {
    if (*p != '0') {
      if (first < 0) first = index;
      last = index;
    }
    ++index;
    ++p;
  }
  const int int_digits = index;
  const char* point = nullptr;
  if (p < end && *p == '.') {
    point = p;
    ++p;
    while (p < end && is_ascii_digit(*p)) {
      if (*p != '0') {
        if (first < 0) first = index;
        last = index;
      }
      ++index;
      ++p;
    }
  }
  if (index == 0) return nullptr;  // no digit: ".", "", "e5", words
  long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
      exp_negative = *p == '-';
      ++p;
    }
    const char* exp_start = p;
    // At most six exponent digits are read; a longer exponent leaves p short of end and is refused
    // below, leaving it to the general path.
    while (p < end && is_ascii_digit(*p) && p - exp_start < 6) {
      exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (p == exp_start) return nullptr;
    if (exp_negative) exponent = -exponent;
  }
  if (p != end) return nullptr;  // trailing text, blanks, underscores, long exponents

  // Every digit is zero: "-0.00" gives "-0.0" and "0e5" gives "0.0".
  if (first < 0) {  // zero keeps its sign
    if (negative) *out++ = '-';
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  // k counts significant digits including inner zeros; pos places the point so the value is
  // 0.d1d2... times 10^pos. e.g. "0.0125": int_digits 1, first 2, last 4, so k 3 and pos -1.
  const int k = last - first + 1;
  if (k > 15) return nullptr;
  const long pos = static_cast<long>(int_digits - first) + exponent;
  if (pos < -290 || pos > 300) return nullptr;
  if (negative) *out++ = '-';

  // The significant digits, the point skipped.
  char digits[16] = {};
  {
    // index skips the point, so when the first significant digit lies in the fraction its text
    // position is one further on.
    const char* q = mantissa + first;
    if (point && q >= point) ++q;
    for (int d = 0; d < k; ++q) {
      if (q == point) continue;
      digits[d++] = *q;
    }
  }
  // Positional form exactly when the exponent pos-1 is from -4 to 15, as repr chooses. "0.0125"
  // (pos -1) gives "0." plus one zero plus "125"; "12.50" (pos 2) gives "12.5"; "1.5e3" (pos 4)
  // gives "15", two zeros, ".0".
  if (pos > -4 && pos <= 16) {
    if (pos <= 0) {
      *out++ = '0';
      *out++ = '.';
      for (long z = 0; z < -pos; ++z) *out++ = '0';
      std::memcpy(out, digits, static_cast<std::size_t>(k));
      out += k;
    } else if (pos < k) {
      std::memcpy(out, digits, static_cast<std::size_t>(pos));
      out += pos;
      *out++ = '.';
      std::memcpy(out, digits + pos, static_cast<std::size_t>(k - pos));
      out += k - pos;
    } else {
      std::memcpy(out, digits, static_cast<std::size_t>(k));
      out += k;
      for (long z = 0; z < pos - k; ++z) *out++ = '0';
      *out++ = '.';
      *out++ = '0';
    }
  } else {
    *out++ = digits[0];
    if (k > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, static_cast<std::size_t>(k - 1));
      out += k - 1;
    }
    // Exponent form: "1.5e20" has pos 21, so "1.5e+20"; "0.00001" has pos -4, so "1e-05", the
    // exponent padded to two digits.
    const long e = pos - 1;
    *out++ = 'e';
    *out++ = e < 0 ? '-' : '+';
    const long magnitude = e < 0 ? -e : e;
    if (magnitude < 10) *out++ = '0';
    out = write_uint(out, static_cast<std::uint64_t>(magnitude));
  }
  return out;
}

// True when an ASCII cell cannot be a number: after its blanks it holds a
// character no decimal or exponent form has, and it is no inf/nan word.
// (Cells with other characters go to the full grammar.)
bool plainly_text(std::string_view field) {
  std::size_t i = 0;
  std::size_t j = field.size();
  // A non-ASCII byte sends the cell to the full grammar, which decides on its own.
  for (char c : field) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < j && blank(field[i])) ++i;
  while (j > i && blank(field[j - 1])) --j;
  // An empty or all-blank cell counts as text and gets a CRC code.
  if (i == j) return true;
  std::string_view core_text = field.substr(i, j - i);
  if (core_text[0] == '+' || core_text[0] == '-') core_text.remove_prefix(1);
  // Case is folded by or-ing 0x20; a match only means the cell goes on to the full parse, so inf
  // and nan words in any case, after an optional sign, are not treated as text here.
  char lower[9] = {};
  if (core_text.size() == 3 || core_text.size() == 8) {
    for (std::size_t k = 0; k < core_text.size(); ++k)
      lower[k] = static_cast<char>(core_text[k] | 0x20);
    const std::string_view word(lower, core_text.size());
    if (word == "inf" || word == "nan" || word == "infinity") return false;
  }
  // Any character outside digits, point, underscore, e, E and signs makes it text; otherwise the
  // full parse decides.
  for (const char c : core_text) {
    if (!(is_ascii_digit(c) || c == '.' || c == '_' || c == 'e' || c == 'E' || c == '+' ||
          c == '-')) {
      return true;
    }
  }
  return false;
}

// The general rule: Python's float() grammar, else the CRC-32 code.
char* general_to(char* out, std::string_view field, NonFinite& kind) {
  // append_py_float_repr appends repr when the field parses and gives back the value, so NaN and
  // infinities can be flagged; the thread_local buffer is reused from cell to cell.
  if (plainly_text(field)) return write_uint(out, crc_without_bad_chars(field));
  thread_local std::string text;
  text.clear();
  if (const auto value = core::append_py_float_repr(text, field)) {
    std::memcpy(out, text.data(), text.size());
    if (std::isnan(*value)) kind = NonFinite::nan;
    if (std::isinf(*value)) kind = NonFinite::infinite;
    return out + text.size();
  }
  return write_uint(out, crc_without_bad_chars(field));
}

// Everything but the whole numbers: words, decimals, exponents, the rest.
[[gnu::noinline]] char* convert_other(char* out, std::string_view field, NonFinite& kind) {
  if (field.empty()) return write_uint(out, 0);  // the CRC of no bytes
  // A cell starting with a letter that begins no inf/nan word is text.
  const char lower = static_cast<char>(field[0] | 0x20);
  // Letters i and n are excluded because they may begin inf, infinity or nan; any other leading
  // letter cannot start a number.
  if (lower >= 'a' && lower <= 'z' && lower != 'i' && lower != 'n') {
    return write_uint(out, crc_without_bad_chars(field));
  }
  if (char* end = plain_decimal_to(out, field)) return end;
  return general_to(out, field, kind);
}

// Writes the converted cell at out (kMaxCellText bytes free); kind is set
// when the cell read as NaN or an infinity (it is left alone otherwise).
[[gnu::always_inline]] inline char* convert_to(char* out, std::string_view field, NonFinite& kind) {
  // Whole numbers without sign or leading zero are the commonest cells:
  // their repr is their digits and ".0". Digits are copied while checked.
  const char* const p = field.data();
  const std::size_t n = field.size();
  // Up to 15 digits without sign or leading zero: "42" becomes "42.0". "0" alone is allowed, while
  // "007" falls through and ends as "7.0". If a non-digit shows up, the digits already copied are
  // overwritten, since convert_other writes from the same out.
  if (n != 0 && n <= 15) {
    const auto first = static_cast<unsigned char>(p[0]);
    if (static_cast<unsigned>(first - '1') < 9 || (first == '0' && n == 1)) {
      std::size_t i = 0;
      for (; i < n; ++i) {
        const char c = p[i];
        if (!is_ascii_digit(c)) break;
        out[i] = c;
      }
      if (i == n) {
        out[n] = '.';
        out[n + 1] = '0';
        return out + n + 2;
      }
    }
  }
  return convert_other(out, field, kind);
}

// Suffix for the "is not in list" errors, telling what names were searched.
std::string header_names_hint(const std::vector<std::string>& header, bool headerless) {
  if (headerless) {
    return header.empty() ? " of column positions (the first row has no fields)"
                          : " of column positions 0 to " + std::to_string(header.size() - 1);
  }
  std::string hint = " of column names";
  // rfind at position 0 is a starts-with test.
  if (!header.empty() && header[0].rfind("\xEF\xBB\xBF", 0) == 0) {
    hint += " (the first name starts with a byte-order mark, which is part of it)";
  }
  return hint;
}

const log::Logger& cleaning_logger() {
  static std::once_flag loaded;
  // call_once loads the logging setup once, also when threads call at the same time, before the
  // first logger lookup.
  std::call_once(loaded, [] { log::load_logme(); });
  return log::get_logger("quandrivel.cleaning");
}

// Python's sequence index: a negative position counts from the end.
template <typename Seq>
const auto& py_index(const Seq& seq, std::int64_t index) {
  // e.g. size 5: index -1 reads element 4; index 5 or -6 throws IndexError.
  const auto size = static_cast<std::int64_t>(seq.size());
  const std::int64_t at = index < 0 ? index + size : index;
  if (at < 0 || at >= size) throw core::IndexError("list index out of range");
  return seq[static_cast<std::size_t>(at)];
}

// With is_transparent on hash and equality, find accepts a string_view, so a row's label is looked
// up without building a std::string.
struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct TransparentEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// mapped_labels[id] is the label for id and counts[id] its row count; all_classes lists every
// distinct label in first-seen order, ignored ones included.
struct PassResult {
  std::vector<std::string> mapped_labels;  // id order
  std::vector<std::int64_t> counts;        // by id
  std::vector<std::string> all_classes;
  std::int64_t n_instances = 0;
};

// One pass over the data rows, writing the cleaned table.
PassResult preprocess_with_reader(const std::string& inputfile, const std::string& outputfile,
                                  const CleanOptions& options,
                                  const std::vector<std::int64_t>& columns_to_keep,
                                  std::int64_t target_column,
                                  const std::vector<std::string>& header) {
  PassResult result;
  cleaning_logger().debug("");
  refuse_same_file(inputfile, outputfile, "cleaning");
  AtomicOutput output(outputfile);
  CleanCsvReader reader(inputfile, options.input_chunk_bytes);

  std::unordered_set<std::string, TransparentHash, TransparentEqual> ignored(
      options.ignorelabels.begin(), options.ignorelabels.end());
  // Raw label -> class id, or -1 for an ignored label.
  std::unordered_map<std::string, std::int64_t, TransparentHash, TransparentEqual> labels;
  std::string last_label;
  // -2 means no previous row; -1 is already the id of an ignored label.
  std::int64_t last_id = -2;

  // A zero buffer size becomes 1, so every row is written out as soon as it is built.
  const std::size_t flush_at = options.output_buffer_bytes == 0 ? 1 : options.output_buffer_bytes;
  // Room for one more row on top of the flush threshold.
  const std::size_t row_room = (columns_to_keep.size() + 1) * (kMaxCellText + 1) + 2;
  // Uninitialised: only the pages the rows fill are ever touched.
  const auto buffer = std::make_unique_for_overwrite<char[]>(flush_at + row_room);
  char* const base = buffer.get();
  char* out = base;

  // With a header, the first record is the header and is skipped; no record at all raises
  // StopIteration "Empty file.".
  if (!options.headerless && !reader.next_record()) {
    throw core::PyError("StopIteration", "Empty file.");
  }
  while (reader.next_record()) {
    const std::span<const std::string_view> fields = reader.record();
    if (fields.empty()) continue;  // blank line
    const std::string_view label = py_index(fields, target_column);
    std::int64_t id;
    // Rows with the same label as the row before skip the hash lookup; the last_id check keeps the
    // first row from matching the empty last_label.
    if (last_id != -2 && label == last_label) {
      id = last_id;
    } else {
      auto found = labels.find(label);
      if (found == labels.end()) {
        // A new label goes into all_classes even when ignored; otherwise its id is the number of
        // labels mapped so far, so ids run 0..n-1 in first-seen order. e.g. labels b, a, b with a
        // ignored: b is 0, a is -1, all_classes is [b, a].
        result.all_classes.emplace_back(label);
        if (ignored.find(label) != ignored.end()) {
          id = -1;
        } else {
          id = static_cast<std::int64_t>(result.mapped_labels.size());
          result.mapped_labels.emplace_back(label);
          result.counts.push_back(0);
        }
        found = labels.emplace(std::string(label), id).first;
      }
      id = found->second;
      last_label.assign(label);
      last_id = id;
    }
    // Rows of ignored labels are not counted, not written and not in n_instances.
    if (id < 0) continue;  // ignored label
    ++result.counts[static_cast<std::size_t>(id)];
    for (const std::int64_t column : columns_to_keep) {
      // A row shorter than a kept column raises IndexError; a short target is caught the same way
      // by py_index.
      if (static_cast<std::size_t>(column) >= fields.size()) {
        throw core::IndexError("list index out of range");
      }
      const std::string_view cell = fields[static_cast<std::size_t>(column)];
      NonFinite kind = NonFinite::none;
      out = convert_to(out, cell, kind);
      if (kind != NonFinite::none) {
        // The column is named by its header text, or by position when headerless or past the
        // header.
        const std::string name =
            options.headerless || static_cast<std::size_t>(column) >= header.size()
                ? "at position " + std::to_string(column)
                : core::py_repr_str(header[static_cast<std::size_t>(column)]);
        const bool nan = kind == NonFinite::nan;
        throw core::ValueError(
            "The attribute column " + name + " holds a value that is not " +
            (nan ? "a number (" : "finite (") + core::py_repr_str(cell) + ") on line " +
            std::to_string(reader.line_num()) + " of the input. " +
            (nan ? "NaN cannot" : "An infinity cannot") +
            " be measured: replace it with a number or a text code, or leave the column out "
            "with -ignorecolumns.");
      }
      *out++ = ',';
    }
    out = write_uint(out, static_cast<std::uint64_t>(id));
    *out++ = '\n';
    ++result.n_instances;
    // Once the buffer holds flush_at bytes or more it is written and refilled from the start.
    if (static_cast<std::size_t>(out - base) >= flush_at) {
      output.write(std::string_view(base, static_cast<std::size_t>(out - base)));
      out = base;
    }
  }
  // The remainder is written, then commit; an exception anywhere earlier leaves commit uncalled.
  output.write(std::string_view(base, static_cast<std::size_t>(out - base)));
  output.commit();
  return result;
}

}  // namespace

// The same deletion as crc_without_bad_chars, but into a copy.
std::string remove_bad_chars(std::string_view x) {
  std::string out;
  out.reserve(x.size());
  for (const char c : x) {
    if (!is_bad_char(c)) out.push_back(c);
  }
  return out;
}

// Converts into a stack buffer of kMaxCellText bytes, then appends. NaN and infinities are
// returned, not thrown, so the caller decides what they mean.
NonFinite append_converted_field(std::string& out, std::string_view field) {
  char text[kMaxCellText];
  NonFinite kind = NonFinite::none;
  const char* end = convert_to(text, field, kind);
  out.append(text, static_cast<std::size_t>(end - text));
  return kind;
}

// The kind is dropped here, so NaN and infinities come back as their repr text.
std::string convert_field(std::string_view field) {
  std::string out;
  append_converted_field(out, field);
  return out;
}

namespace detail {
// A direct form of the same rule: parse with Python's float grammar and write repr, otherwise hash
// a copy with the four characters removed, e.g. "a(b)" is coded by the CRC of "ab".
std::string convert_field_reference(std::string_view field) {
  std::string out;
  if (const auto value = core::parse_py_float(field)) {
    core::append_py_repr(out, *value);
  } else {
    const std::string kept = remove_bad_chars(field);
    out = std::to_string(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(kept.data()),
                               static_cast<uInt>(kept.size())));
  }
  return out;
}
}  // namespace detail

HeaderAndTarget get_header_and_target_column(const std::string& filename, const std::string& target,
                                             bool headerless) {
  // Only the first row is read. Headerless, names are the positions "0".."k-1" and the first row
  // stays data for the pass.
  core::CsvReader reader(filename);
  std::vector<std::string> first_line;
  if (!reader.read_row(first_line)) throw core::PyError("StopIteration", "Empty file.");
  HeaderAndTarget result;
  const auto n_cols = static_cast<std::int64_t>(first_line.size());
  if (headerless) {
    for (std::int64_t i = 0; i < n_cols; ++i) result.header.push_back(std::to_string(i));
  } else {
    result.header = std::move(first_line);
  }
  // No target name means the last column; with a name, the first matching column is taken.
  if (target.empty()) {
    result.target_column = n_cols - 1;
  } else {
    const auto found = std::find(result.header.begin(), result.header.end(), target);
    if (found == result.header.end()) {
      throw core::ValueError(core::py_repr_str(target) + " is not in list" +
                             header_names_hint(result.header, headerless));
    }
    result.target_column = found - result.header.begin();
  }
  return result;
}

// Headerless entries are parsed as integer positions; named entries take the first matching
// column. e.g. header a,b,c,d with target 3 and b ignored keeps [0, 2], in ascending order.
std::vector<std::int64_t> get_idxs_to_keep(const std::vector<std::string>& header,
                                           const std::vector<std::string>& ignorecolumns,
                                           bool headerless, std::int64_t target_column) {
  std::vector<std::int64_t> ignore_idxs;
  ignore_idxs.reserve(ignorecolumns.size());
  for (const std::string& entry : ignorecolumns) {
    if (headerless) {
      const auto position = parse_int_position(entry);
      if (!position) {
        throw core::ValueError("invalid literal for int() with base 10: " +
                               core::py_repr_str(entry));
      }
      ignore_idxs.push_back(*position);
    } else {
      const auto found = std::find(header.begin(), header.end(), entry);
      if (found == header.end()) {
        throw core::ValueError(core::py_repr_str(entry) + " is not in list" +
                               header_names_hint(header, false));
      }
      ignore_idxs.push_back(found - header.begin());
    }
  }
  // Ignoring the target is refused, since its labels are what the pass maps to ids.
  if (std::find(ignore_idxs.begin(), ignore_idxs.end(), target_column) != ignore_idxs.end()) {
    throw core::ValueError("The target column " + std::to_string(target_column) +
                           " is among those columns being ignored.");
  }
  std::vector<std::int64_t> keep;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(header.size()); ++i) {
    if (i != target_column &&
        std::find(ignore_idxs.begin(), ignore_idxs.end(), i) == ignore_idxs.end()) {
      keep.push_back(i);
    }
  }
  return keep;
}

CleanResult clean(const std::string& inputfile, const std::string& outputfile,
                  const CleanOptions& options) {
  const log::Logger& logger = cleaning_logger();
  logger.debug("\n");
  logger.debug(log::banner_line());
  logger.debug(log::banner_title("Starting data cleaning process."));
  logger.debug(log::banner_line());

  logger.debug("Getting header and target column.");
  const HeaderAndTarget header_and_target =
      get_header_and_target_column(inputfile, options.target, options.headerless);
  const std::vector<std::string>& header = header_and_target.header;
  const std::int64_t target_column = header_and_target.target_column;

  logger.debug("Getting columns to keep.");
  std::vector<std::int64_t> columns_to_keep;
  if (!options.ignorecolumns.empty()) {
    columns_to_keep =
        get_idxs_to_keep(header, options.ignorecolumns, options.headerless, target_column);
  } else {
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(header.size()); ++i) {
      if (i != target_column) columns_to_keep.push_back(i);
    }
  }

  CleanResult result;
  // Headerless, the kept columns are renamed "0".."k-1" and the target "target"; otherwise names
  // are kept. With an empty first row the target index is -1 and py_index throws IndexError.
  if (options.headerless) {
    for (std::size_t i = 0; i < columns_to_keep.size(); ++i) {
      result.processed_header.push_back(std::to_string(i));
    }
    result.processed_header.emplace_back("target");
  } else {
    for (const std::int64_t column : columns_to_keep) {
      result.processed_header.push_back(header[static_cast<std::size_t>(column)]);
    }
    result.processed_header.push_back(py_index(header, target_column));
  }
  result.n_attrs = static_cast<std::int64_t>(columns_to_keep.size());

  // The timing covers only the row pass.
  const auto started = std::chrono::steady_clock::now();
  logger.debug("Processing with reader.");
  PassResult pass = preprocess_with_reader(inputfile, outputfile, options, columns_to_keep,
                                           target_column, header);

  // Position i of processed_header comes from original column map[i]; the target is last in both.
  result.map_processed_indices_to_originals = columns_to_keep;
  result.map_processed_indices_to_originals.push_back(target_column);
  result.n_classes = static_cast<std::int64_t>(pass.mapped_labels.size());
  result.n_instances = pass.n_instances;
  // mapping and class_counts are filled in id order; ignored labels appear only in all_classes.
  for (std::size_t id = 0; id < pass.mapped_labels.size(); ++id) {
    result.mapping.set(core::Value(pass.mapped_labels[id]),
                       core::Value(static_cast<std::int64_t>(id)));
    result.class_counts.set(core::Value(pass.mapped_labels[id]), core::Value(pass.counts[id]));
  }
  result.all_classes = std::move(pass.all_classes);

  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logger.debug("Total Time to Process: " + core::py_repr(core::py_round(elapsed, 4)) + " seconds");
  logger.debug(log::banner_line());
  logger.debug(log::banner_title("Ending data cleaning process."));
  logger.debug(log::banner_line());
  return result;
}

// Tuple order: n_classes, n_instances, n_attrs, mapping, processed header, column map, all
// classes, class counts.
core::Value to_value(const CleanResult& result) {
  core::List processed_header(result.processed_header.begin(), result.processed_header.end());
  core::List column_map(result.map_processed_indices_to_originals.begin(),
                        result.map_processed_indices_to_originals.end());
  core::List all_classes(result.all_classes.begin(), result.all_classes.end());
  return core::Value(
      core::Tuple{{core::Value(result.n_classes), core::Value(result.n_instances),
                   core::Value(result.n_attrs), core::Value(result.mapping),
                   core::Value(std::move(processed_header)), core::Value(std::move(column_map)),
                   core::Value(std::move(all_classes)), core::Value(result.class_counts)}});
}

}  // namespace orvellan::quandrivel
