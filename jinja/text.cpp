#include "jinja/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <limits>
#include <memory>
#include <stdexcept>

#include "core/shared_library.hpp"

namespace orvellan::jinja::text {
namespace {

// The functions of ICU's common library used here (their names carry the
// library's version), opened on first use: loading it was a large part of
// the start of a run.
struct IcuApi {
  decltype(&ucasemap_open) open;
  decltype(&ucasemap_close) close;
  decltype(&ucasemap_utf8ToUpper) to_upper;
  decltype(&ucasemap_utf8ToLower) to_lower;
  decltype(&ucasemap_utf8ToTitle) to_title;
  decltype(&u_hasBinaryProperty) has_property;
  decltype(&u_charType) char_type;
  decltype(&u_errorName) error_name;
};

const core::LibraryApi<IcuApi>& loaded_icu() {
  static const core::LibraryApi<IcuApi> result = core::open_library_api<IcuApi>(
      "libicuuc.so." ORV_STRINGIFY(U_ICU_VERSION_MAJOR_NUM),
      [](core::SharedLibrary& library, IcuApi& a) {
        return library.find(a.open, ORV_STRINGIFY(ucasemap_open)) &&
               library.find(a.close, ORV_STRINGIFY(ucasemap_close)) &&
               library.find(a.to_upper, ORV_STRINGIFY(ucasemap_utf8ToUpper)) &&
               library.find(a.to_lower, ORV_STRINGIFY(ucasemap_utf8ToLower)) &&
               library.find(a.to_title, ORV_STRINGIFY(ucasemap_utf8ToTitle)) &&
               library.find(a.has_property, ORV_STRINGIFY(u_hasBinaryProperty)) &&
               library.find(a.char_type, ORV_STRINGIFY(u_charType)) &&
               library.find(a.error_name, ORV_STRINGIFY(u_errorName));
      });
  return result;
}

const IcuApi& icu() {
  const core::LibraryApi<IcuApi>& l = loaded_icu();
  if (!l.api) throw std::runtime_error("case mapping: " + l.error);
  return *l.api;
}

}  // namespace

bool open_unicode_library() { return loaded_icu().api.has_value(); }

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

// Python's full case mappings are Unicode's default ones (special casing and
// the final sigma included), which ICU's root locale implements.
enum class CaseMapping { Upper, Lower, Capitalize };

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { icu().close(m); }
};

// One case map per thread and kind: capitalizing titles the string as a
// whole, exactly at its first character.
UCaseMap* case_map(bool capitalize) {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> plain, whole;
  auto& map = capitalize ? whole : plain;
  if (!map) {
    UErrorCode err = U_ZERO_ERROR;
    std::uint32_t options =
        capitalize ? U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT : 0;
    map.reset(icu().open("", options, &err));
    if (U_FAILURE(err))
      throw std::runtime_error(std::string("case mapping: ") + icu().error_name(err));
  }
  return map.get();
}

std::int32_t map_case(CaseMapping how, char* dest, std::int32_t capacity, std::string_view s,
                      UErrorCode& err) {
  auto n = static_cast<std::int32_t>(s.size());
  switch (how) {
    case CaseMapping::Upper:
      return icu().to_upper(case_map(false), dest, capacity, s.data(), n, &err);
    case CaseMapping::Lower:
      return icu().to_lower(case_map(false), dest, capacity, s.data(), n, &err);
    case CaseMapping::Capitalize:
      return icu().to_title(case_map(true), dest, capacity, s.data(), n, &err);
  }
  return 0;
}

void append_mapped(std::string& out, std::string_view s, CaseMapping how) {
  if (s.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
    throw std::length_error("text too long to change its case");
  }
  const std::size_t at = out.size();
  // A character's mapping is at most three times its bytes; ask again if not.
  out.resize(at + 3 * s.size());
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t n = map_case(how, out.data() + at, static_cast<std::int32_t>(3 * s.size()), s, err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(at + static_cast<std::size_t>(n));
    err = U_ZERO_ERROR;
    n = map_case(how, out.data() + at, n, s, err);
  }
  if (U_FAILURE(err)) {
    out.resize(at);
    throw std::runtime_error(std::string("case mapping: ") + icu().error_name(err));
  }
  out.resize(at + static_cast<std::size_t>(n));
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
  append_mapped(out, s, CaseMapping::Upper);
}

void append_lower(std::string& out, std::string_view s) {
  if (is_ascii(s)) {
    std::size_t at = out.size();
    out += s;
    flip_case(out.data() + at, s.size(), 'A');
    return;
  }
  append_mapped(out, s, CaseMapping::Lower);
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

std::string capitalize(std::string_view s) {
  std::string out;
  if (is_ascii(s)) {
    out = s;
    if (!out.empty()) {
      flip_case(out.data(), 1, 'a');
      flip_case(out.data() + 1, out.size() - 1, 'A');
    }
    return out;
  }
  append_mapped(out, s, CaseMapping::Capitalize);
  return out;
}

std::string title(std::string_view s) {
  // A character after a cased one is lower-cased, any other title-cased:
  // each run that begins after an uncased character is capitalized.
  std::string out;
  std::size_t run = 0, pos = 0;
  while (pos < s.size()) {
    std::uint32_t cp = decode(s, pos);
    bool cased = cp < 0x80 ? ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z')
                           : icu().has_property(static_cast<UChar32>(cp), UCHAR_CASED);
    if (!cased) {
      out += capitalize(s.substr(run, pos - run));
      run = pos;
    }
  }
  out += capitalize(s.substr(run));
  return out;
}

namespace {

// str.islower() (lower true) or str.isupper(): some character of that case,
// none of the other case and none in title case.
bool is_cased_as(std::string_view s, bool lower) {
  const UProperty same = lower ? UCHAR_LOWERCASE : UCHAR_UPPERCASE;
  const UProperty other = lower ? UCHAR_UPPERCASE : UCHAR_LOWERCASE;
  bool cased = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto c = static_cast<UChar32>(decode(s, pos));
    if (icu().has_property(c, other) || icu().char_type(c) == U_TITLECASE_LETTER) return false;
    cased = cased || icu().has_property(c, same);
  }
  return cased;
}

}  // namespace

bool is_lower(std::string_view s) { return is_cased_as(s, true); }
bool is_upper(std::string_view s) { return is_cased_as(s, false); }

}  // namespace orvellan::jinja::text
