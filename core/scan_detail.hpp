// Small text helpers shared by the core readers and writers: UTF-8 in both
// directions, correctly rounded decimal-to-double, and the word loads of the
// scanners that test eight bytes at a time.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvellan::core::detail {

// Eight (four) bytes at p as a word, the first byte lowest.
inline std::uint64_t load_word(const char* p) {
  std::uint64_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, p, 8);
  } else {
    for (int i = 7; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(p[i]);
  }
  return w;
}

inline std::uint64_t load_half_word(const char* p) {
  std::uint32_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, p, 4);
  } else {
    for (int i = 3; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(p[i]);
  }
  return w;
}

// Appends code point cp as UTF-8. Surrogate code points (U+D800..U+DFFF) are
// written in the generalised three-byte form, so a lone surrogate survives a
// round trip (as Python's "surrogatepass" does).
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i]. Returns its length in bytes and sets cp;
// returns 0 when the bytes there are not well-formed UTF-8. With
// allow_surrogates, the three-byte forms of U+D800..U+DFFF are accepted.
inline std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp,
                               bool allow_surrogates) {
  auto byte = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
  };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  unsigned b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(byte(1))) return 0;
    cp = ((b0 & 0x1F) << 6) | (byte(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned b1 = byte(1);
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = (b0 == 0xED && !allow_surrogates) ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(byte(2))) return 0;
    cp = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (byte(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned b1 = byte(1);
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(byte(2)) || !cont(byte(3))) return 0;
    cp = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    return 4;
  }
  return 0;
}

// Python's reason text for the ill-formed byte sequence at s[i]
// ("invalid start byte", "invalid continuation byte", "unexpected end of data").
inline const char* utf8_error_reason(std::string_view s, std::size_t i) {
  unsigned b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0xC2 || b0 > 0xF4) return "invalid start byte";
  std::size_t need = b0 <= 0xDF ? 2 : b0 <= 0xEF ? 3 : 4;
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return "unexpected end of data";
    unsigned b = static_cast<unsigned char>(s[i + k]);
    unsigned lo = 0x80, hi = 0xBF;
    if (k == 1) {
      lo = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
      hi = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
    }
    if (b < lo || b > hi) return "invalid continuation byte";
  }
  return "invalid continuation byte";
}

// Correctly rounded value of a plain decimal number text (digits, optional
// '.', optional exponent; optional leading '-'). Out-of-range magnitudes give
// +-inf or +-0.0, as Python's float() does.
inline double decimal_to_double(std::string_view text) {
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && ptr == text.data() + text.size()) return value;
  // Out of range: find the decimal magnitude to tell overflow from underflow.
  bool negative = !text.empty() && text[0] == '-';
  std::size_t i = negative ? 1 : 0;
  long long magnitude = 0;  // position of the leading significant digit
  bool seen_point = false, seen_digit = false;
  long long leading = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!seen_digit && c == '0') {
      if (seen_point) --leading;
      continue;
    }
    if (!seen_digit) {
      seen_digit = true;
      magnitude = leading;
    }
    if (!seen_point) ++magnitude;
  }
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  double result = (seen_digit && magnitude + exponent > 0) ? HUGE_VAL : 0.0;
  return negative ? -result : result;
}

}  // namespace orvellan::core::detail
