#include "core/csv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/errors.hpp"
#include "core/pytext.hpp"  // py_repr_str for file names in messages
#include "core/scan_detail.hpp"

namespace orvellan::core {

namespace {

// The reader is fed from a large buffer, but UTF-8 is checked in the same
// 8192-byte pieces, counted from the start of the file, that a Python text
// file decodes; a decoding error therefore comes out with the same position
// and at the same row as there.
constexpr std::size_t kDecodeChunk = 8192;
constexpr std::size_t kReadBuffer = std::size_t{1} << 20;
constexpr std::size_t kFieldLimit = 131072;
constexpr std::size_t kWriteFlush = std::size_t{1} << 20;

class IsADirectoryError : public OSError {
 public:
  explicit IsADirectoryError(const std::string& message) : OSError("IsADirectoryError", message) {}
};

[[noreturn]] void throw_os_error(int err, const std::string& path) {
  std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) message += ": " + py_repr_str(path);
  switch (err) {
    case ENOENT:
      throw FileNotFoundError(message);
    case EACCES:
    case EPERM:
      throw PermissionError(message);
    case EISDIR:
      throw IsADirectoryError(message);
    case EEXIST:
      throw FileExistsError(message);
    case ENOMEM:
      throw MemoryError("");
    default:
      throw OSError(message);
  }
}

[[noreturn]] void throw_decode_error(const unsigned char* input, std::size_t start, std::size_t end,
                                     const char* reason) {
  char text[160];
  if (end - start == 1) {
    std::snprintf(text, sizeof text, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                  input[start], start, reason);
  } else {
    std::snprintf(text, sizeof text, "'utf-8' codec can't decode bytes in position %zu-%zu: %s",
                  start, end - 1, reason);
  }
  throw UnicodeDecodeError(text);
}

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Checks input[0, n) as one call of Python's incremental UTF-8 decoder and
// returns how many bytes it decodes; with final false a trailing incomplete
// sequence is left over for the next call. Throws UnicodeDecodeError with
// Python's message (positions count from input[0]).
std::size_t check_utf8(const unsigned char* input, std::size_t n, bool final) {
  std::size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, input + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = input[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t left = n - i;
    int invalid_at = 0;  // 1, 2, 3: the continuation byte that is wrong
    std::size_t length = 0;
    if (c < 0xC2) {
      throw_decode_error(input, i, i + 1, "invalid start byte");
    } else if (c < 0xE0) {
      length = 2;
      if (left >= 2 && !is_continuation(input[i + 1])) invalid_at = 1;
    } else if (c < 0xF0) {
      length = 3;
      if (left >= 2) {
        const unsigned char c2 = input[i + 1];
        if (!is_continuation(c2) || (c == 0xE0 && c2 < 0xA0) || (c == 0xED && c2 >= 0xA0)) {
          // A surrogate lead cut off at the end of a non-final piece waits
          // for the next piece, as Python's decoder does.
          if (!final && left == 2 && c == 0xED && is_continuation(c2)) return i;
          invalid_at = 1;
        } else if (left >= 3 && !is_continuation(input[i + 2])) {
          invalid_at = 2;
        }
      }
    } else if (c < 0xF5) {
      length = 4;
      if (left >= 2) {
        const unsigned char c2 = input[i + 1];
        if (!is_continuation(c2) || (c == 0xF0 && c2 < 0x90) || (c == 0xF4 && c2 >= 0x90)) {
          invalid_at = 1;
        } else if (left >= 3 && !is_continuation(input[i + 2])) {
          invalid_at = 2;
        } else if (left >= 4 && !is_continuation(input[i + 3])) {
          invalid_at = 3;
        }
      }
    } else {
      throw_decode_error(input, i, i + 1, "invalid start byte");
    }
    if (invalid_at != 0) {
      throw_decode_error(input, i, i + static_cast<std::size_t>(invalid_at),
                         "invalid continuation byte");
    }
    if (left < length) {
      if (!final) return i;
      throw_decode_error(input, i, n, "unexpected end of data");
    }
    i += length;
  }
  return n;
}

// Bytes kept after the data in the buffer, so the scanner may load a whole
// block that runs past the last byte (those bytes are never used).
constexpr std::size_t kPad = 64;

// Finds the first byte in [p, end) that is one of the four stop bytes or is
// 0x80 or above, or end. Inside an unquoted field the stops are the
// delimiter, line ends and NUL (a quote there is an ordinary character);
// inside quotes the quote, line ends and NUL. Bytes from 0x80 stop the scan
// so the field limit can count characters rather than bytes. May read up to
// 15 bytes past end.
template <unsigned char A, unsigned char B, unsigned char C, unsigned char D>
inline const unsigned char* scan_plain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i a = _mm_set1_epi8(static_cast<char>(A));
  const __m128i b = _mm_set1_epi8(static_cast<char>(B));
  const __m128i c = _mm_set1_epi8(static_cast<char>(C));
  const __m128i d = _mm_set1_epi8(static_cast<char>(D));
  while (p < end) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, c), _mm_cmpeq_epi8(v, d)));
    const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(hits, v)));
    if (bits != 0) {
      p += std::countr_zero(bits);
      return p < end ? p : end;
    }
    p += 16;
  }
  return end;
#else
  while (p < end && *p != A && *p != B && *p != C && *p != D && *p < 0x80) ++p;
  return p;
#endif
}

// Scans a run of field text, counting the continuation bytes it holds.
template <unsigned char Quote>
inline const unsigned char* scan_field(const unsigned char* p, const unsigned char* end,
                                       std::size_t& continuation) {
  for (;;) {
    p = scan_plain<Quote, '\n', '\r', '\0'>(p, end);
    if (p == end || *p < 0x80) return p;
    continuation += is_continuation(*p) ? 1 : 0;
    ++p;
  }
}

// A byte that begins an unquoted field with text.
inline bool starts_plain(unsigned char c) {
  return c != ',' && c != '"' && c != '\n' && c != '\r' && c != '\0';
}

// Adds a field slot when the caller's vector is shorter than the row.
[[gnu::noinline]] std::string& grow(std::vector<std::string>& fields) {
  return fields.emplace_back();
}

enum class State { StartRecord, StartField, InField, InQuotedField, QuoteInQuotedField };

}  // namespace

struct CsvReader::Impl {
  int fd = -1;
  bool source_done = false;  // no more bytes to read from the source
  std::string path;
  std::vector<unsigned char> buf;
  // Bytes asked of the source per refill: a regular file smaller than the
  // read buffer is read whole (and one byte more, to see its end) into a
  // buffer of its size, so a small table costs no megabyte of fresh pages.
  std::size_t read_size = kReadBuffer;
  // buf[0, raw_end) holds bytes read; [pos, valid_end) are checked bytes not
  // parsed yet; [valid_end, chunk_end) an incomplete UTF-8 sequence carried
  // to the next decode piece. base is the file offset of buf[0].
  std::size_t pos = 0;
  std::size_t valid_end = 0;
  std::size_t chunk_end = 0;
  std::size_t raw_end = 0;
  std::uint64_t base = 0;
  std::size_t lines = 0;             // line ends consumed
  std::uint64_t line_start_abs = 0;  // file offset just past the last line end
  bool at_eof = false;
  std::vector<std::string> spill;  // records the view reader could not split in place

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  std::uint64_t abs_pos() const { return base + pos; }

  // Reads more bytes from the file, first moving what is unparsed to the
  // front of the buffer.
  void read_more() {
    if (source_done) return;
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, raw_end - pos);
      base += pos;
      valid_end -= pos;
      chunk_end -= pos;
      raw_end -= pos;
      pos = 0;
    }
    if (buf.size() < raw_end + read_size + kPad) buf.resize(raw_end + read_size + kPad);
    read_size = kReadBuffer;  // a file that grew is read on in full blocks
    const std::size_t limit = buf.size() - kPad;
    while (raw_end < limit) {
      ssize_t got = ::read(fd, buf.data() + raw_end, limit - raw_end);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, "");
      }
      if (got == 0) {
        source_done = true;
        break;
      }
      raw_end += static_cast<std::size_t>(got);
    }
  }

  // Makes more checked bytes available past valid_end; false at the end of
  // the input. Throws UnicodeDecodeError when the next decode piece is bad.
  bool fetch() {
    // Compare file offsets: reading more may move the buffer's contents.
    const std::uint64_t before = base + valid_end;
    while (!at_eof) {
      fetch_pieces();
      if (base + valid_end > before) return true;
    }
    return false;
  }

  // Size of the next decode piece: up to the next multiple of kDecodeChunk
  // in the file, shorter only at the end of the input; 0 when the buffer
  // does not hold it yet.
  std::size_t next_piece() const {
    const std::uint64_t chunk_abs = base + chunk_end;
    const std::size_t want = kDecodeChunk - static_cast<std::size_t>(chunk_abs % kDecodeChunk);
    const std::size_t available = raw_end - chunk_end;
    if (available >= want) return want;
    return source_done ? available : 0;
  }

  // Checks as many whole pieces as the buffer holds; a bad piece after the
  // first one is left for a later fetch, so its error comes out once the
  // rows before it have been read.
  void fetch_pieces() {
    std::size_t piece = next_piece();
    if (piece == 0 && !source_done) {
      read_more();
      piece = next_piece();
    }
    if (piece == 0) {
      // End of input: the decoder's final call sees only the carried bytes.
      if (valid_end < chunk_end) {
        check_utf8(buf.data() + valid_end, chunk_end - valid_end, true);
      }
      at_eof = true;
      return;
    }
    bool first = true;
    while (piece > 0) {
      const std::size_t start = valid_end;
      const std::size_t stop = chunk_end + piece;
      std::size_t decoded;
      if (first) {
        decoded = check_utf8(buf.data() + start, stop - start, false);
      } else {
        try {
          decoded = check_utf8(buf.data() + start, stop - start, false);
        } catch (const UnicodeDecodeError&) {
          break;
        }
      }
      first = false;
      valid_end = start + decoded;
      chunk_end = stop;
      piece = next_piece();
    }
  }

  // A newline was consumed ending just before pos.
  void count_line() {
    ++lines;
    line_start_abs = abs_pos();
  }

  // Consumes a '\r' at pos and the '\n' of a "\r\n" pair.
  void consume_cr() {
    ++pos;
    if (pos == valid_end && !fetch()) {
      count_line();
      return;
    }
    if (buf[pos] == '\n') ++pos;
    count_line();
  }

  // The view reader's fast path: when the next line lies whole in the
  // checked bytes and holds no quote, '\r' or NUL, its fields are the runs
  // between its commas, taken where they lie. False (nothing consumed) for
  // any other line, and for a line longer than the field limit, whose fields
  // the general path measures.
  bool read_plain_line(std::vector<std::string_view>& fields) {
    const unsigned char* const line = buf.data() + pos;
    const unsigned char* const end = buf.data() + valid_end;
    const unsigned char* field = line;
    const unsigned char* p = line;
    fields.clear();
    auto add = [&](const unsigned char* stop) {
      fields.emplace_back(reinterpret_cast<const char*>(field),
                          static_cast<std::size_t>(stop - field));
      field = stop + 1;
    };
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i zero = _mm_setzero_si128();
    for (; p < end; p += 16) {
      // Reads up to 15 bytes past end, inside the buffer's padding; bits
      // for them are dropped.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const auto left = static_cast<std::size_t>(end - p);
      const unsigned in_range = left >= 16 ? 0xFFFFu : (1u << left) - 1;
      unsigned commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)));
      const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                                 _mm_or_si128(_mm_cmpeq_epi8(v, newline), _mm_cmpeq_epi8(v, quote)),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, zero))))) &
                             in_range;
      if (stops != 0) commas &= (stops & (0u - stops)) - 1;  // those before the first stop
      for (; commas != 0; commas &= commas - 1) add(p + std::countr_zero(commas));
      if (stops != 0) {
        p += std::countr_zero(stops);
        break;
      }
    }
#else
    for (; p < end && *p != '\n' && *p != '"' && *p != '\r' && *p != '\0'; ++p) {
      if (*p == ',') add(p);
    }
#endif
    if (p >= end || *p != '\n' || static_cast<std::size_t>(p - line) > kFieldLimit) return false;
    if (p > line) add(p);  // a blank line is a record without fields
    pos = static_cast<std::size_t>(p + 1 - buf.data());
    count_line();
    return true;
  }

  // Reads to the end of the current physical line as Python would before it
  // looks at the line's characters, then throws the reader error.
  [[noreturn]] void fail_line(const char* message) {
    for (;;) {
      const unsigned char* start = buf.data() + pos;
      const unsigned char* end = buf.data() + valid_end;
      const unsigned char* p = start;
      while (p < end && *p != '\n' && *p != '\r') ++p;
      pos = static_cast<std::size_t>(p - buf.data());
      if (p < end) {
        if (*p == '\n') {
          ++pos;
          count_line();
        } else {
          consume_cr();
        }
        break;
      }
      if (!fetch()) {
        if (abs_pos() > line_start_abs) count_line();
        break;
      }
    }
    throw CsvError(message);
  }
};

CsvReader::CsvReader() : impl_(std::make_unique<Impl>()) {}

CsvReader::CsvReader(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  impl_->fd = fd;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < kReadBuffer)
      impl_->read_size = static_cast<std::size_t>(st.st_size) + 1;
  }
}

CsvReader CsvReader::from_string(std::string text) {
  CsvReader reader;
  Impl& impl = *reader.impl_;
  impl.buf.assign(text.begin(), text.end());
  impl.raw_end = impl.buf.size();
  impl.buf.resize(impl.raw_end + kPad);
  impl.source_done = true;
  return reader;
}

CsvReader::~CsvReader() = default;
CsvReader::CsvReader(CsvReader&&) noexcept = default;
CsvReader& CsvReader::operator=(CsvReader&&) noexcept = default;

std::size_t CsvReader::line_num() const {
  const Impl& impl = *impl_;
  return impl.lines + (impl.abs_pos() > impl.line_start_abs ? 1 : 0);
}

bool CsvReader::read_row(std::vector<std::string>& fields) {
  Impl& in = *impl_;
  std::size_t count = 0;
  std::string* field = nullptr;
  std::size_t field_high = 0;  // continuation bytes in the field (not characters)
  State state = State::StartRecord;

  auto begin_field = [&]() {
    if (count < fields.size()) [[likely]] {
      field = &fields[count];
      field->clear();
    } else {
      field = &grow(fields);
    }
    ++count;
    field_high = 0;
  };
  auto finish = [&]() {
    fields.resize(count);
    return true;
  };
  auto check_limit = [&]() {
    if (field->size() - field_high > kFieldLimit) {
      in.fail_line("field larger than field limit (131072)");
    }
  };

  for (;;) {
    if (in.pos == in.valid_end && !in.fetch()) {
      // End of input: the last line had no line end.
      if (in.abs_pos() > in.line_start_abs) in.count_line();
      switch (state) {
        case State::StartRecord:
          fields.clear();
          return false;
        case State::StartField:
          begin_field();
          return finish();
        default:
          return finish();
      }
    }
    const unsigned char* data = in.buf.data();
    const unsigned char c = data[in.pos];
    switch (state) {
      case State::StartRecord:
        if (c == '\n' || c == '\r') {
          if (c == '\n') {
            ++in.pos;
            in.count_line();
          } else {
            in.consume_cr();
          }
          fields.clear();
          return true;
        }
        state = State::StartField;
        [[fallthrough]];
      case State::StartField:
        if (c == '\0') in.fail_line("line contains NUL");
        if (c == '"') {
          begin_field();
          ++in.pos;
          state = State::InQuotedField;
        } else if (c == ',') {
          begin_field();
          ++in.pos;
        } else if (c == '\n' || c == '\r') {
          begin_field();
          if (c == '\n') {
            ++in.pos;
            in.count_line();
          } else {
            in.consume_cr();
          }
          return finish();
        } else {
          begin_field();
          state = State::InField;
        }
        break;
      case State::InField: {
        const unsigned char* p = data + in.pos;
        const unsigned char* end = data + in.valid_end;
        // Runs of plain unquoted fields stay in this loop.
        for (;;) {
          const unsigned char* run = p;
          p = scan_field<','>(p, end, field_high);
          field->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
          if (p == end || *p != ',' || p + 1 == end || !starts_plain(p[1])) break;
          check_limit();
          ++p;
          begin_field();
        }
        in.pos = static_cast<std::size_t>(p - data);
        check_limit();
        if (p == end) break;
        const unsigned char stop = *p;
        if (stop == ',') {
          ++in.pos;
          state = State::StartField;
        } else if (stop == '\n') {
          ++in.pos;
          in.count_line();
          return finish();
        } else if (stop == '\r') {
          in.consume_cr();
          return finish();
        } else {
          in.fail_line("line contains NUL");
        }
        break;
      }
      case State::InQuotedField: {
        const unsigned char* p = data + in.pos;
        const unsigned char* end = data + in.valid_end;
        const unsigned char* run = p;
        p = scan_field<'"'>(p, end, field_high);
        field->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        in.pos = static_cast<std::size_t>(p - data);
        check_limit();
        if (p == end) break;
        const unsigned char stop = *p;
        if (stop == '"') {
          ++in.pos;
          state = State::QuoteInQuotedField;
        } else if (stop == '\n' || stop == '\r') {
          // A line end inside quotes belongs to the field, read as "\n".
          field->push_back('\n');
          if (stop == '\n') {
            ++in.pos;
            in.count_line();
          } else {
            in.consume_cr();
          }
          check_limit();
        } else {
          in.fail_line("line contains NUL");
        }
        break;
      }
      case State::QuoteInQuotedField:
        if (c == '\0') in.fail_line("line contains NUL");
        if (c == '"') {
          field->push_back('"');
          ++in.pos;
          check_limit();
          state = State::InQuotedField;
        } else if (c == ',') {
          ++in.pos;
          state = State::StartField;
        } else if (c == '\n') {
          ++in.pos;
          in.count_line();
          return finish();
        } else if (c == '\r') {
          in.consume_cr();
          return finish();
        } else {
          // Text after the closing quote joins the field.
          state = State::InField;
        }
        break;
    }
  }
}

bool CsvReader::read_row(std::vector<std::string_view>& fields) {
  Impl& in = *impl_;
  if (in.pos < in.valid_end && in.read_plain_line(fields)) return true;
  fields.clear();
  if (!read_row(in.spill)) return false;
  fields.assign(in.spill.begin(), in.spill.end());
  return true;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

using detail::load_half_word;
using detail::load_word;

// Nonzero when a byte of w equals the byte repeated in pattern.
inline std::uint64_t has_byte(std::uint64_t w, std::uint64_t pattern) {
  const std::uint64_t x = w ^ pattern;
  return (x - 0x0101010101010101) & ~x & 0x8080808080808080;
}

// Whether eight bytes hold the delimiter, a quote, "\r" or "\n". All four
// are below '-', so a word without such a byte (digits, '.', '-', letters)
// is settled by one test.
inline bool special_in(std::uint64_t w) {
  if (((w - 0x2D2D2D2D2D2D2D2D) & ~w & 0x8080808080808080) == 0) return false;
  return (has_byte(w, 0x2C2C2C2C2C2C2C2C) | has_byte(w, 0x2222222222222222) |
          has_byte(w, 0x0D0D0D0D0D0D0D0D) | has_byte(w, 0x0A0A0A0A0A0A0A0A)) != 0;
}

inline bool special_char(char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; }

// Whether the field needs quotes, tested eight bytes at a time with loads
// that stay inside the field (the last ones overlap; the order of the
// bytes in a word does not matter to the test).
bool needs_quotes(std::string_view field) {
  const char* p = field.data();
  const std::size_t n = field.size();
  if (n >= 8) {
    const char* last = p + n - 8;
    for (; p < last; p += 8) {
      if (special_in(load_word(p))) return true;
    }
    return special_in(load_word(last));
  }
  if (n >= 4) return special_in(load_half_word(p) | (load_half_word(p + n - 4) << 32));
  for (std::size_t i = 0; i < n; ++i) {
    if (special_char(p[i])) return true;
  }
  return false;
}

[[gnu::noinline]] void append_quoted(std::string& out, std::string_view field) {
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

void append_csv_field(std::string& out, std::string_view field) {
  if (needs_quotes(field)) {
    append_quoted(out, field);
  } else {
    out.append(field);
  }
}

CsvWriter::CsvWriter(const std::string& path, std::string line_end)
    : line_end_(std::move(line_end)), path_(path) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) throw_os_error(errno, path);
  buffer_.reserve(kWriteFlush + 4096);
}

CsvWriter::~CsvWriter() {
  if (file_ != nullptr) {
    try {
      close();
    } catch (...) {
      // A destructor cannot report; close() is the checked path.
    }
  }
}

namespace {

template <typename Field>
void append_row(std::string& out, const std::vector<Field>& fields, const std::string& line_end) {
  if (fields.size() == 1 && std::string_view(fields[0]).empty()) {
    // A lone empty field is quoted so the row does not read back as blank.
    out.append("\"\"");
  } else {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_csv_field(out, fields[i]);
    }
  }
  out.append(line_end);
}

void write_all(std::FILE* file, const std::string& data, const std::string& path) {
  if (data.empty()) return;
  if (std::fwrite(data.data(), 1, data.size(), file) != data.size()) {
    int err = errno != 0 ? errno : EIO;
    throw_os_error(err, path);
  }
}

}  // namespace

void CsvWriter::write_row(const std::vector<std::string>& fields) {
  if (file_ == nullptr) throw ValueError("I/O operation on closed file.");
  append_row(buffer_, fields, line_end_);
  flush_if_full();
}

void CsvWriter::write_row(const std::vector<std::string_view>& fields) {
  if (file_ == nullptr) throw ValueError("I/O operation on closed file.");
  append_row(buffer_, fields, line_end_);
  flush_if_full();
}

std::size_t CsvWriter::begin_field() {
  if (file_ == nullptr) throw ValueError("I/O operation on closed file.");
  if (row_fields_ == 0) {
    row_start_ = buffer_.size();
  } else {
    buffer_.push_back(',');
  }
  ++row_fields_;
  return buffer_.size();
}

void CsvWriter::quote_from(std::size_t start) {
  const std::string_view text(buffer_.data() + start, buffer_.size() - start);
  if (!needs_quotes(text)) return;
  const std::string field(text);
  buffer_.resize(start);
  append_quoted(buffer_, field);
}

void CsvWriter::add_field(std::string_view field) {
  begin_field();
  append_csv_field(buffer_, field);
}

void CsvWriter::end_row() {
  if (file_ == nullptr) throw ValueError("I/O operation on closed file.");
  // A lone empty field is quoted so the row does not read back as blank.
  if (row_fields_ == 1 && buffer_.size() == row_start_) buffer_.append("\"\"");
  row_fields_ = 0;
  buffer_.append(line_end_);
  flush_if_full();
}

void CsvWriter::flush_if_full() {
  if (buffer_.size() >= kWriteFlush) {
    write_all(file_, buffer_, path_);
    buffer_.clear();
  }
}

void CsvWriter::close() {
  if (file_ == nullptr) return;
  std::FILE* file = file_;
  file_ = nullptr;
  errno = 0;
  bool ok =
      buffer_.empty() || std::fwrite(buffer_.data(), 1, buffer_.size(), file) == buffer_.size();
  int err = errno;
  buffer_.clear();
  if (std::fflush(file) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) throw_os_error(err != 0 ? err : EIO, path_);
}

}  // namespace orvellan::core
