#include "jinja/text.hpp"

namespace orvellan::jinja::text {

std::uint32_t decode(std::string_view s, std::size_t& pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  if (extra <= 0) {
    ++pos;
    return c;
  }
  std::uint32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if (pos + k >= s.size() || !is_continuation(s[pos + k])) {
      ++pos;
      return c;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  }
  pos += static_cast<std::size_t>(extra) + 1;
  return cp;
}

void encode(std::string& out, std::uint32_t cp) {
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

namespace {

// Latin Extended-A pairs: upper case at the even (or odd) code point.
bool ext_a_pair(std::uint32_t cp, bool& upper_is_even) {
  if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) {
    upper_is_even = true;
    return true;
  }
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) {
    upper_is_even = false;
    return true;
  }
  return false;
}

}  // namespace

std::uint32_t to_upper_cp(std::uint32_t cp) {
  if (cp >= 'a' && cp <= 'z') return cp - 32;
  if (cp < 0x80) return cp;
  if (cp == 0xB5) return 0x39C;
  if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) return cp - 32;
  if (cp == 0xFF) return 0x178;
  if (cp == 0x131) return 'I';
  if (cp == 0x17F) return 'S';
  bool even = false;
  if (ext_a_pair(cp, even)) return ((cp % 2 == 0) == even) ? cp : cp - 1;
  if ((cp >= 0x3B1 && cp <= 0x3C1) || (cp >= 0x3C3 && cp <= 0x3CB)) return cp - 32;
  if (cp == 0x3C2) return 0x3A3;
  if (cp == 0x3AC) return 0x386;
  if (cp >= 0x3AD && cp <= 0x3AF) return cp - 37;
  if (cp == 0x3CC) return 0x38C;
  if (cp == 0x3CD || cp == 0x3CE) return cp - 63;
  if (cp >= 0x430 && cp <= 0x44F) return cp - 32;
  if (cp >= 0x450 && cp <= 0x45F) return cp - 80;
  return cp;
}

std::uint32_t to_lower_cp(std::uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0x80) return cp;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
  if (cp == 0x178) return 0xFF;
  if (cp == 0x130) return 'i';
  bool even = false;
  if (ext_a_pair(cp, even)) return ((cp % 2 == 0) == even) ? cp + 1 : cp;
  if ((cp >= 0x391 && cp <= 0x3A1) || (cp >= 0x3A3 && cp <= 0x3AB)) return cp + 32;
  if (cp == 0x386) return 0x3AC;
  if (cp >= 0x388 && cp <= 0x38A) return cp + 37;
  if (cp == 0x38C) return 0x3CC;
  if (cp == 0x38E || cp == 0x38F) return cp + 63;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}

bool is_cased_letter(std::uint32_t cp) {
  return to_upper_cp(cp) != cp || to_lower_cp(cp) != cp || cp == 0xDF;
}

namespace {

bool is_ascii(std::string_view s) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) any |= detail::load8(s.data() + i);
  if (i < s.size() && s.size() >= 8) {
    // The last bytes within the final eight (reading some twice is harmless).
    any |= detail::load8(s.data() + s.size() - 8);
    i = s.size();
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & detail::kHighBits) == 0;
}

// Flips the case bit of the ASCII letters in [first, first + 26) of ASCII
// text, eight bytes at a time: a byte's top bit, after adding a bias, tells
// whether it is at least `first`, and a second bias whether it is past the
// last letter (no byte carries into the next, as all are below 0x80).
void flip_case(char* s, std::size_t n, unsigned char first) {
  const std::uint64_t from = detail::kOnes * (0x80 - first);
  const std::uint64_t past = detail::kOnes * (0x80 - (first + 26));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w = detail::load8(s + i);
    std::uint64_t letters = (w + from) & ~(w + past) & detail::kHighBits;
    w ^= letters >> 2;
    std::memcpy(s + i, &w, sizeof w);
  }
  if (i < n && n >= 8) {
    // The rest within the final eight bytes: those flipped already are out of
    // the range now, so going over them again leaves them as they are.
    std::uint64_t w = detail::load8(s + n - 8);
    std::uint64_t letters = (w + from) & ~(w + past) & detail::kHighBits;
    w ^= letters >> 2;
    std::memcpy(s + n - 8, &w, sizeof w);
    i = n;
  }
  for (; i < n; ++i) {
    auto u = static_cast<unsigned char>(s[i]);
    s[i] = static_cast<char>(u ^ ((static_cast<unsigned char>(u - first) < 26) << 5));
  }
}

}  // namespace

void append_upper(std::string& out, std::string_view s) {
  if (is_ascii(s)) {
    // Copy, then flip the letters where they landed.
    std::size_t at = out.size();
    out += s;
    flip_case(out.data() + at, s.size(), 'a');
    return;
  }
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::uint32_t cp = decode(s, pos);
    if (cp == 0xDF) {
      out += "SS";
    } else {
      encode(out, to_upper_cp(cp));
    }
  }
}

void append_lower(std::string& out, std::string_view s) {
  if (is_ascii(s)) {
    std::size_t at = out.size();
    out += s;
    flip_case(out.data() + at, s.size(), 'A');
    return;
  }
  std::size_t pos = 0;
  while (pos < s.size()) encode(out, to_lower_cp(decode(s, pos)));
}

bool upper_ascii_in_place(std::string& s, std::size_t from) {
  std::string_view tail(s.data() + from, s.size() - from);
  if (!is_ascii(tail)) return false;
  flip_case(s.data() + from, tail.size(), 'a');
  return true;
}

bool lower_ascii_in_place(std::string& s, std::size_t from) {
  std::string_view tail(s.data() + from, s.size() - from);
  if (!is_ascii(tail)) return false;
  flip_case(s.data() + from, tail.size(), 'A');
  return true;
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_upper(out, s);
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_lower(out, s);
  return out;
}

}  // namespace orvellan::jinja::text
