/*
 * Holds the file helpers the cleaners share. throw_os_error turns an errno into the matching
 * Python-style exception, and refuse_same_file compares names and then device/inode pairs.
 * AtomicOutput creates a hidden, uniquely named temporary beside the target, writes to it, and
 * renames it over the target on commit; if commit never happens, it unlinks the temporary.
 * check_utf8 validates bytes incrementally, so a caller feeding a growing buffer can resume from
 * the count it returns. The remaining helpers decode code points, test Python white space and
 * print integers and lists as Python would.
 */
#include "quandrivel/clean_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "core/errors.hpp"
#include "core/pytext.hpp"

namespace orvellan::quandrivel {

// The message is built before the switch, so each exception kind carries the same "[Errno N] text:
// 'path'" wording; errno values not listed fall back to plain OSError.
void throw_os_error(int error_number, const std::string& path) {
  const std::string message = "[Errno " + std::to_string(error_number) + "] " +
                              std::strerror(error_number) + ": " + core::py_repr_str(path);
  switch (error_number) {
    case ENOENT:
      throw core::FileNotFoundError(message);
    case EACCES:
    case EPERM:
      throw core::PermissionError(message);
    case EEXIST:
      throw core::FileExistsError(message);
    case EISDIR:
      throw core::PyError("IsADirectoryError", message);
    default:
      throw core::OSError(message);
  }
}

void refuse_same_file(const std::string& input, const std::string& output,
                      std::string_view operation) {
  struct stat in_stat {};
  struct stat out_stat {};
  // Equal names count as the same file even when neither exists yet; otherwise both paths must
  // stat successfully, so a missing output is never judged to be the input.
  bool same = input == output;
  if (!same && ::stat(input.c_str(), &in_stat) == 0 && ::stat(output.c_str(), &out_stat) == 0) {
    // Device and inode together identify the file, so hard links and different spellings of one
    // path, such as "./a" and "a", are caught.
    same = in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino;
  }
  if (same) {
    throw core::ValueError("The output file " + core::py_repr_str(output) + " is the input file " +
                           core::py_repr_str(input) + "; " + std::string(operation) +
                           " would destroy its input. Choose another output file.");
  }
}

namespace {

std::string random_suffix() {
  // One engine per thread, seeded once from random_device; a clash with an existing name is caught
  // by O_EXCL in the constructor, which then tries another suffix.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  // Eight characters from 36 choices; sizeof counts the terminating NUL, hence the minus one.
  for (int i = 0; i < 8; ++i) suffix += kAlphabet[engine() % (sizeof(kAlphabet) - 1)];
  return suffix;
}

}  // namespace

AtomicOutput::AtomicOutput(std::string target) : target_(std::move(target)) {
  // A directory as the target fails here, as opening it for writing would.
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw_os_error(EISDIR, target_);
  // For "out/data.csv" the folder is "out/" and the base is "data.csv", giving a temporary such as
  // "out/.data.csv.part-" plus the suffix; without a slash, both live in the current directory, so
  // the temporary always shares the target's folder for the final rename.
  const auto slash = target_.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  // Up to 100 names are tried; only EEXIST leads to another try, and when every try clashes the
  // error names the last temporary.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = folder + "." + base + ".part-" + random_suffix();
    // 0666 before the umask, as an ordinary created file would get.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) return;
    if (errno != EEXIST) {
      // Report the failure against the name the caller gave.
      throw_os_error(errno, target_);
    }
  }
  throw_os_error(EEXIST, temp_);
}

// Without commit the temporary is removed; after commit it already carries the target's name, so
// nothing is unlinked.
AtomicOutput::~AtomicOutput() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

void AtomicOutput::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may accept fewer bytes than asked; the loop drops what was written and sends the rest,
    // and EINTR repeats the call.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, target_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AtomicOutput::release_descriptor() {
  if (fd_ >= 0) ::close(fd_);
  // fd_ is set to -1 so that neither commit nor the destructor closes the descriptor a second
  // time.
  fd_ = -1;
}

void AtomicOutput::commit() {
  if (fd_ >= 0) {
    // fd_ is cleared before close, so a failing close that throws leaves nothing for the
    // destructor to close again; the destructor still unlinks the temporary.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_os_error(errno, target_);
  }
  // rename replaces an existing target in one step; committed_ is set only after it succeeds, so a
  // failed rename still leaves the temporary for the destructor to remove.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_os_error(errno, target_);
  committed_ = true;
}

namespace {

std::string hex_byte(unsigned char c) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", c);
  return text;
}

[[noreturn]] void throw_decode_error(const char* data, std::size_t start, std::size_t end,
                                     std::uint64_t offset, const char* reason) {
  std::string where;
  // A single byte names its value, as "byte 0xff in position 7"; a span names its first and last
  // positions, as "bytes in position 10-11".
  if (end == start) {
    where = "byte " + hex_byte(static_cast<unsigned char>(data[start])) + " in position " +
            std::to_string(offset + start);
  } else {
    where =
        "bytes in position " + std::to_string(offset + start) + "-" + std::to_string(offset + end);
  }
  throw core::UnicodeDecodeError("'utf-8' codec can't decode " + where + ": " + reason);
}

}  // namespace

// When not at_eof and the data ends inside a sequence, the returned count stops before that
// sequence's lead byte, so the caller checks it again once more bytes arrive; offset only shifts
// the positions in messages.
std::size_t check_utf8(const char* data, std::size_t size, bool at_eof, std::uint64_t offset) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < size) {
    // Fast path: a word whose eight bytes all have a clear high bit is ASCII and is skipped whole.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= size) break;
    const unsigned c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // need is the number of continuation bytes; lo and hi narrow only the first continuation,
    // which is how the UTF-8 standard excludes overlong forms (E0, F0), surrogates (ED) and code
    // points above U+10FFFF (F4).
    int need = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (c == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3;
      hi = 0x8F;
    } else {
      throw_decode_error(data, i, i, offset, "invalid start byte");
    }
    for (int j = 1; j <= need; ++j) {
      // With lead E2 second to last, j = 2 reaches size: mid-stream, i is returned so the lead is
      // rechecked later; at eof, the error spans the lead through the last byte.
      if (i + j >= size) {
        if (!at_eof) return i;
        throw_decode_error(data, i, size - 1, offset, "unexpected end of data");
      }
      const unsigned cc = bytes[i + j];
      const unsigned l = j == 1 ? lo : 0x80;
      const unsigned h = j == 1 ? hi : 0xBF;
      // The error span covers the lead and the continuations accepted so far, not the offending
      // byte itself.
      if (cc < l || cc > h)
        throw_decode_error(data, i, i + j - 1, offset, "invalid continuation byte");
    }
    i += static_cast<std::size_t>(need) + 1;
  }
  return size;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Only the lead byte sets the count; 0x3F >> extra keeps its payload bits, 5, 4 or 3 for two-,
  // three- and four-byte forms, and a sequence cut short by the end of s yields the bits read so
  // far.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t cp = c & (0x3F >> extra);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return cp;
}

bool is_py_space(char32_t c) {
  // ASCII white space here is tab through carriage return plus 0x1C-0x20, the four separator
  // controls and the space.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// An empty string counts as blank, since the loop never runs.
bool is_py_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_py_space(next_code_point(s, i))) return false;
  }
  return true;
}

std::string py_list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += core::py_repr_str(items[i]);
  }
  out += "]";
  return out;
}

// int(text) in base 10 for position texts, as a position; texts beyond the
// int64 range are valid integers that name no column.
std::optional<std::int64_t> parse_int_position(std::string_view text) {
  // Values that fit int64 return at once; a longer text only needs validating, since it names no
  // column.
  if (auto v = core::parse_py_int(text)) return v;
  // Beyond int64: ASCII digits with single underscores, blanks and a sign.
  std::size_t i = 0;
  std::size_t j = text.size();
  // The slow path strips only ASCII white space.
  auto ascii_space = [](char c) { return static_cast<unsigned char>(c) < 0x80 && is_py_space(c); };
  while (i < j && ascii_space(text[i])) ++i;
  while (j > i && ascii_space(text[j - 1])) --j;
  if (i < j && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == j) return std::nullopt;
  // An underscore must sit between two digits: "1_000" passes, while "1__0", "_1" and "1_" do not.
  bool previous_digit = false;
  for (std::size_t k = i; k < j; ++k) {
    if (std::isdigit(static_cast<unsigned char>(text[k]))) {
      previous_digit = true;
    } else if (text[k] == '_' && previous_digit && k + 1 < j &&
               std::isdigit(static_cast<unsigned char>(text[k + 1]))) {
      previous_digit = false;
    } else {
      return std::nullopt;
    }
  }
  // A valid text beyond the range, negative ones included, maps to the largest int64.
  return std::numeric_limits<std::int64_t>::max();
}

// Below 9.2e18 the truncated value fits int64 (its maximum is about 9.22e18) and prints directly.
std::string exact_integer_text(double x) {
  const double t = std::trunc(x);
  if (std::fabs(t) < 9.2e18) return std::to_string(static_cast<std::int64_t>(t));
  // |t| = mantissa * 2^exponent with a 53-bit mantissa; expand in base 1e9.
  int exponent = 0;
  // frexp gives |t| = fraction * 2^exponent with fraction in [0.5, 1); scaling by 2^53 makes the
  // mantissa an exact integer, and the exponent left after subtracting 53 is positive here.
  const double fraction = std::frexp(std::fabs(t), &exponent);
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  std::vector<std::uint32_t> limbs;  // little-endian, base 1e9
  while (mantissa) {
    limbs.push_back(static_cast<std::uint32_t>(mantissa % 1000000000U));
    mantissa /= 1000000000U;
  }
  // Shifting by at most 29 bits keeps each limb, below 1e9, under 2^59 after the shift, so the
  // value and its carry stay inside uint64.
  while (exponent > 0) {
    const int step = exponent > 29 ? 29 : exponent;
    exponent -= step;
    std::uint64_t carry = 0;
    for (auto& limb : limbs) {
      const std::uint64_t v = (static_cast<std::uint64_t>(limb) << step) + carry;
      limb = static_cast<std::uint32_t>(v % 1000000000U);
      carry = v / 1000000000U;
    }
    while (carry) {
      limbs.push_back(static_cast<std::uint32_t>(carry % 1000000000U));
      carry /= 1000000000U;
    }
  }
  // The top limb prints unpadded and each lower limb is zero-padded to nine digits; for example,
  // limbs {5, 12} print as 12000000005.
  std::string out = t < 0 ? "-" : "";
  out += std::to_string(limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(limbs[i]);
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

}  // namespace orvellan::quandrivel
