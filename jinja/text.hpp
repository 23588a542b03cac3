// UTF-8 helpers: str lengths, indices and slices count code points, as in Python.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace orvellan::jinja::text {

inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

namespace detail {

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;

// How many bytes of w have their top bit set, given that no other bit is.
inline std::size_t count_high_bits(std::uint64_t w) {
  return static_cast<std::size_t>(((w >> 7) * kOnes) >> 56);
}

inline std::uint32_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace detail

// Whether a and b are the same bytes. Names and dict keys are short: fixed
// word loads (overlapping at the end) beat a call to memcmp.
inline bool same_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (detail::load8(p + i) != detail::load8(q + i)) return false;
    return detail::load8(p + n - 8) == detail::load8(q + n - 8);
  }
  if (n >= 4) {
    return detail::load4(p) == detail::load4(q) &&
           detail::load4(p + n - 4) == detail::load4(q + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

inline std::size_t cp_count(std::string_view s) {
  // Eight bytes at a time: a continuation byte has its top bit set and the
  // next one clear.
  std::size_t continuations = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w = detail::load8(s.data() + i);
    continuations += detail::count_high_bits(w & ~(w << 1) & detail::kHighBits);
  }
  if constexpr (std::endian::native == std::endian::little) {
    if (i < s.size() && s.size() >= 8) {
      // The last bytes as the top of the final eight, the ones counted
      // already shifted out.
      std::uint64_t w = detail::load8(s.data() + s.size() - 8) >> (8 * (8 - (s.size() - i)));
      continuations += detail::count_high_bits(w & ~(w << 1) & detail::kHighBits);
      i = s.size();
    }
  }
  for (; i < s.size(); ++i) continuations += is_continuation(s[i]);
  return s.size() - continuations;
}

// Byte offset of code point `index` (the size when index is past the end).
inline std::size_t cp_offset(std::string_view s, std::size_t index) {
  // The leading ASCII bytes (up to `index`) are one code point each; stray
  // continuation bytes after the last of them still belong to it.
  std::size_t ascii = 0;
  std::size_t limit = std::min(index, s.size());
  while (ascii + 8 <= limit && (detail::load8(s.data() + ascii) & detail::kHighBits) == 0) {
    ascii += 8;
  }
  while (ascii < limit && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
  std::size_t pos = ascii;
  if (ascii > 0) {
    while (pos < s.size() && is_continuation(s[pos])) ++pos;
  }
  for (std::size_t k = ascii; k < index && pos < s.size(); ++k) {
    ++pos;
    while (pos < s.size() && is_continuation(s[pos])) ++pos;
  }
  return pos;
}

// The code points of s, each as its own text.
inline std::vector<std::string_view> cp_split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos++;
    while (pos < s.size() && is_continuation(s[pos])) ++pos;
    out.push_back(s.substr(start, pos - start));
  }
  return out;
}

// str.upper() / str.lower() over UTF-8 text: Python's full case mapping
// ("ß" upper-cases to "SS", "İ" lower-cases to "i̇", a final sigma to "ς").
std::string upper(std::string_view s);
std::string lower(std::string_view s);
// The same, appended to `out` (which must not hold s).
void append_upper(std::string& out, std::string_view s);
void append_lower(std::string& out, std::string_view s);
// The same in place for ASCII text s[from..]; false (s unchanged) when it
// holds other characters.
bool upper_ascii_in_place(std::string& s, std::size_t from = 0);
bool lower_ascii_in_place(std::string& s, std::size_t from = 0);
// str.capitalize(): the first character in title case, the rest lower-cased.
std::string capitalize(std::string_view s);
// str.title(): a character after a cased one lower-cased, any other in title case.
std::string title(std::string_view s);
// str.islower() / str.isupper().
// Opens ICU's common library, which the case mappings and case tests use,
// now (start-up does it while it waits); false when it cannot be opened,
// which the first of them then reports.
bool open_unicode_library();

bool is_lower(std::string_view s);
bool is_upper(std::string_view s);
// Decodes one code point at s[pos] and advances pos (invalid bytes map to themselves).
std::uint32_t decode(std::string_view s, std::size_t& pos);
void encode(std::string& out, std::uint32_t cp);

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace orvellan::jinja::text
