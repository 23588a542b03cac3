#include "quandrivel/clean_csv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "quandrivel/clean_io.hpp"

namespace orvellan::quandrivel {

namespace {

// Bytes that end an unquoted field or need a closer look.
struct StopTable {
  bool stop[256] = {};
  constexpr StopTable() {
    stop[static_cast<unsigned char>(',')] = true;
    stop[static_cast<unsigned char>('\n')] = true;
    stop[static_cast<unsigned char>('\r')] = true;
    stop[0] = true;
  }
};
constexpr StopTable kUnquotedStops;

struct QuotedStopTable {
  bool stop[256] = {};
  constexpr QuotedStopTable() {
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\n')] = true;
    stop[static_cast<unsigned char>('\r')] = true;
    stop[0] = true;
  }
};
constexpr QuotedStopTable kQuotedStops;

// The first position from pos on that ends an unquoted field (',', '\n',
// '\r' or NUL), or lim. Eight bytes at a time: one test finds the first
// byte below '-', which covers the four (and, rarely, a blank or a sign that
// is then stepped over); digits, points and letters never stop the scan.
inline std::size_t scan_unquoted(const char* b, std::size_t pos, std::size_t lim) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (pos + 8 <= lim) {
    std::uint64_t w;
    std::memcpy(&w, b + pos, 8);
    const std::uint64_t below = (w - kOnes * '-') & ~w & kHigh;
    if (below) {
      const std::size_t at = pos + (static_cast<std::size_t>(__builtin_ctzll(below)) >> 3);
      if (kUnquotedStops.stop[static_cast<unsigned char>(b[at])]) return at;
      pos = at + 1;
      continue;
    }
    pos += 8;
  }
  while (pos < lim && !kUnquotedStops.stop[static_cast<unsigned char>(b[pos])]) ++pos;
  return pos;
}

[[noreturn]] void throw_nul() { throw core::CsvError("line contains NUL"); }
[[noreturn]] void throw_field_limit() {
  throw core::CsvError("field larger than field limit (" +
                       std::to_string(CleanCsvReader::kFieldLimit) + ")");
}

// Characters of a UTF-8 field (continuation bytes do not count).
std::size_t count_chars(const char* p, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < n; ++i) chars += (static_cast<unsigned char>(p[i]) & 0xC0) != 0x80;
  return chars;
}

void check_field_size(const char* p, std::size_t n) {
  if (n > CleanCsvReader::kFieldLimit && count_chars(p, n) > CleanCsvReader::kFieldLimit) {
    throw_field_limit();
  }
}

// A field still open at a buffer boundary: once its raw bytes exceed what
// the limit's characters could ever take, it is over the limit whatever
// follows, so the buffer never has to grow beyond one over-long field.
void check_partial_field(std::size_t raw_bytes) {
  if (raw_bytes > 4 * CleanCsvReader::kFieldLimit + 8) throw_field_limit();
}

}  // namespace

CleanCsvReader::CleanCsvReader(Source source, std::size_t chunk, int fd)
    : source_(std::move(source)), fd_(fd), chunk_(chunk == 0 ? 1 : chunk) {
  buf_.grow(chunk_ < 4096 ? chunk_ + 8 : chunk_ * 2, 0);
}

CleanCsvReader::CleanCsvReader(const std::string& path, std::size_t chunk)
    : CleanCsvReader(Source{}, chunk, -1) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_os_error(errno, path);
  const int fd = fd_;
  const std::string name = path;
  source_ = [fd, name](char* out, std::size_t n) -> std::size_t {
    for (;;) {
      const ssize_t got = ::read(fd, out, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw_os_error(errno, name);
    }
  };
}

CleanCsvReader CleanCsvReader::from_string(std::string text, std::size_t chunk) {
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<std::size_t>(0);
  const std::size_t step = chunk == 0 ? 1 : chunk;
  Source source = [data, pos, step](char* out, std::size_t n) -> std::size_t {
    const std::size_t take = std::min({n, step, data->size() - *pos});
    std::memcpy(out, data->data() + *pos, take);
    *pos += take;
    return take;
  };
  return CleanCsvReader(std::move(source), chunk, -1);
}

CleanCsvReader::~CleanCsvReader() {
  if (fd_ >= 0) ::close(fd_);
}

CleanCsvReader::CleanCsvReader(CleanCsvReader&& other) noexcept
    : source_(std::move(other.source_)),
      fd_(other.fd_),
      path_(std::move(other.path_)),
      buf_(std::move(other.buf_)),
      chunk_(other.chunk_),
      begin_(other.begin_),
      checked_(other.checked_),
      end_(other.end_),
      offset_(other.offset_),
      eof_(other.eof_),
      line_num_(other.line_num_),
      arena_(std::move(other.arena_)),
      views_(std::move(other.views_)),
      count_(other.count_),
      arena_fields_(std::move(other.arena_fields_)) {
  other.fd_ = -1;
}

void CleanCsvReader::Buffer::grow(std::size_t new_capacity, std::size_t keep) {
  auto fresh = std::make_unique_for_overwrite<char[]>(new_capacity);
  if (keep) std::memcpy(fresh.get(), bytes.get(), keep);
  bytes = std::move(fresh);
  capacity = new_capacity;
}

void CleanCsvReader::refill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    offset_ += begin_;
    checked_ -= begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  // Read at least as much again as a record in progress already holds, so
  // that re-scanning a long record after each read stays linear overall.
  const std::size_t want = std::max(chunk_, end_);
  if (buf_.size() - end_ < want) buf_.grow(std::max(buf_.size() * 2, end_ + want), end_);
  std::size_t got_total = 0;
  while (got_total < want) {
    const std::size_t got = source_(buf_.data() + end_ + got_total, want - got_total);
    if (got == 0) {
      eof_ = true;
      break;
    }
    got_total += got;
  }
  end_ += got_total;
  try {
    checked_ += check_utf8(buf_.data() + checked_, end_ - checked_, eof_, offset_ + checked_);
  } catch (const core::UnicodeDecodeError&) {
    reword_decode_error();
    throw;
  }
}

void CleanCsvReader::reword_decode_error() const {
  // Where a decoding error is reported depends on the pieces in which the
  // text is decoded; core's reader words it as the rest of the program
  // does, so a file's error is taken from there (this costs a second read,
  // and only on the way out).
  if (path_.empty()) return;
  try {
    core::CsvReader reader(path_);
    std::vector<std::string> fields;
    while (reader.read_row(fields)) {
    }
  } catch (const core::UnicodeDecodeError&) {
    throw;
  } catch (const std::exception&) {
  }
}

bool CleanCsvReader::next(std::vector<std::string_view>& fields) {
  if (!next_record()) return false;
  fields.assign(views_.begin(), views_.begin() + static_cast<std::ptrdiff_t>(count_));
  return true;
}

bool CleanCsvReader::next_record() {
  for (;;) {
    if (begin_ == checked_) {
      if (eof_) return false;
      refill();
      continue;
    }
    if (parse_record() == Step::Done) return true;
    refill();
  }
}

CleanCsvReader::Step CleanCsvReader::parse_record() {
  const char* b = buf_.data();
  const std::size_t lim = checked_;
  std::size_t pos = begin_;
  std::size_t lines = 0;
  arena_.clear();
  arena_fields_.clear();
  count_ = 0;
  // Locals, not members: stores through char pointers would make the
  // compiler reload members after every write.
  std::size_t count = 0;
  std::string_view* views = views_.data();
  std::size_t capacity = views_.size();
  auto add_field = [&](const char* data, std::size_t size) {
    if (count == capacity) {
      views_.resize(capacity == 0 ? 64 : capacity * 2);
      views = views_.data();
      capacity = views_.size();
    }
    views[count++] = std::string_view(data, size);
  };

  // Consumes the line end at pos ('\n', '\r' or "\r\n"); false when the byte
  // after a '\r' is not read yet.
  auto eat_line_end = [&]() -> bool {
    if (b[pos] == '\r') {
      if (pos + 1 == lim && !eof_) return false;
      ++pos;
      if (pos < lim && b[pos] == '\n') ++pos;
    } else {
      ++pos;
    }
    ++lines;
    return true;
  };

  if (b[pos] == '\n' || b[pos] == '\r') {
    if (!eat_line_end()) return Step::NeedMore;
    line_num_ += lines;
    begin_ = pos;
    return Step::Done;
  }

  bool record_done = false;
  while (!record_done) {
    const std::size_t field_start = pos;
    if (pos < lim && b[pos] == '"') {
      ++pos;
      const std::size_t inner = pos;
      const std::size_t open_line = line_num_ + lines + 1;
      std::size_t segment = pos;  // first raw byte not yet copied into the arena
      bool cooked = false;
      std::size_t arena_start = 0;
      auto cook = [&]() {
        if (!cooked) {
          cooked = true;
          arena_start = arena_.size();
        }
      };
      for (;;) {
        while (pos < lim && !kQuotedStops.stop[static_cast<unsigned char>(b[pos])]) ++pos;
        if (pos == lim) {
          if (eof_) {
            // Python's lenient reader would take the rest of the input as
            // this one field; a table cut off or missing a quote is refused.
            throw core::CsvError("unexpected end of data: the quoted field that starts on line " +
                                 std::to_string(open_line) + " is not closed");
          }
          check_partial_field(pos - field_start);
          return Step::NeedMore;
        }
        const char ch = b[pos];
        if (ch == '\0') throw_nul();
        if (ch == '\n') {
          ++lines;
          ++pos;
          continue;
        }
        if (ch == '\r') {
          if (pos + 1 == lim && !eof_) return Step::NeedMore;
          cook();
          arena_.append(b + segment, pos - segment);
          arena_.push_back('\n');
          ++lines;
          ++pos;
          if (pos < lim && b[pos] == '\n') ++pos;
          segment = pos;
          continue;
        }
        // A quote: doubled, or the closing one.
        if (pos + 1 == lim && !eof_) return Step::NeedMore;
        if (pos + 1 < lim && b[pos + 1] == '"') {
          cook();
          arena_.append(b + segment, pos + 1 - segment);
          pos += 2;
          segment = pos;
          continue;
        }
        break;
      }
      const std::size_t closing = pos;
      ++pos;
      // What follows the closing quote.
      if (pos < lim && b[pos] != ',' && b[pos] != '\n' && b[pos] != '\r') {
        // Text after the closing quote is appended to the field, quotes and all.
        cook();
        arena_.append(b + segment, closing - segment);
        segment = pos;
        while (pos < lim && !kUnquotedStops.stop[static_cast<unsigned char>(b[pos])]) ++pos;
        if (pos < lim && b[pos] == '\0') throw_nul();
        if (pos == lim && !eof_) {
          check_partial_field(pos - field_start);
          return Step::NeedMore;
        }
        arena_.append(b + segment, pos - segment);
        segment = pos;
      } else if (pos == lim && !eof_) {
        return Step::NeedMore;
      }
      if (cooked) {
        if (segment < closing) arena_.append(b + segment, closing - segment);
        check_field_size(arena_.data() + arena_start, arena_.size() - arena_start);
        arena_fields_.emplace_back(count, arena_start);
        add_field(nullptr, arena_.size() - arena_start);
      } else {
        check_field_size(b + inner, closing - inner);
        add_field(b + inner, closing - inner);
      }
    } else {
      pos = scan_unquoted(b, pos, lim);
      if (pos == lim && !eof_) {
        check_partial_field(pos - field_start);
        return Step::NeedMore;
      }
      if (pos < lim && b[pos] == '\0') throw_nul();
      check_field_size(b + field_start, pos - field_start);
      add_field(b + field_start, pos - field_start);
    }
    // pos is at a comma, a line end or the end of the input.
    if (pos == lim) {
      ++lines;  // a last line without a line end
      record_done = true;
    } else if (b[pos] == ',') {
      ++pos;
    } else {
      if (!eat_line_end()) return Step::NeedMore;
      record_done = true;
    }
  }

  for (const auto& [index, start] : arena_fields_) {
    views[index] = std::string_view(arena_.data() + start, views[index].size());
  }
  count_ = count;
  line_num_ += lines;
  begin_ = pos;
  return Step::Done;
}

}  // namespace orvellan::quandrivel
