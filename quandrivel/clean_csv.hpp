// The streaming cleaner's own CSV record reader. It reads the same records as
// core::CsvReader (comma, double quotes, doubled quotes, text after a closing
// quote appended, LF / CR LF / CR all read as LF, the 131,072-character field
// limit, NUL as an error, strict UTF-8, an unclosed quote at the end as an
// error), but hands out fields as views into its buffer instead of copying
// every record into strings: the cleaner touches each byte about once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvellan::quandrivel {

class CleanCsvReader {
 public:
  static constexpr std::size_t kDefaultChunk = 1 << 18;
  static constexpr std::size_t kFieldLimit = 131072;  // characters

  // Reads the file at path (throws the OSError kind of the failure).
  explicit CleanCsvReader(const std::string& path, std::size_t chunk = kDefaultChunk);
  // Reads text held in memory, handed over `chunk` bytes at a time (tests use
  // tiny chunks to put every boundary inside fields, quotes and line ends).
  static CleanCsvReader from_string(std::string text, std::size_t chunk = kDefaultChunk);
  ~CleanCsvReader();
  CleanCsvReader(CleanCsvReader&&) noexcept;
  CleanCsvReader& operator=(CleanCsvReader&&) = delete;
  CleanCsvReader(const CleanCsvReader&) = delete;

  // The next record; the views stay valid until the next call. False at the
  // end of the input. A blank line is a record with no fields.
  bool next(std::vector<std::string_view>& fields);
  // The same without copying the views: after a true result, record() holds
  // the fields until the next call.
  bool next_record();
  std::span<const std::string_view> record() const { return {views_.data(), count_}; }
  // Physical lines read so far (csv.reader's line_num).
  std::size_t line_num() const { return line_num_; }

 private:
  using Source = std::function<std::size_t(char*, std::size_t)>;
  CleanCsvReader(Source source, std::size_t chunk, int fd);

  enum class Step { Done, NeedMore };
  Step parse_record();
  void refill();
  void reword_decode_error() const;

  Source source_;
  int fd_ = -1;
  std::string path_;
  // Bytes read and not yet handed out; left uninitialised when allocated,
  // so a small input touches only the pages it fills.
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    char* data() const { return bytes.get(); }
    std::size_t size() const { return capacity; }
    void grow(std::size_t new_capacity, std::size_t keep);
  };
  Buffer buf_;
  std::size_t chunk_;
  std::size_t begin_ = 0;     // start of the unread part
  std::size_t checked_ = 0;   // end of the UTF-8-checked part
  std::size_t end_ = 0;       // end of the bytes read
  std::uint64_t offset_ = 0;  // file offset of buf_[0]
  bool eof_ = false;
  std::size_t line_num_ = 0;
  std::string arena_;  // fields that had to be rewritten (quotes, CR)
  std::vector<std::string_view> views_;
  std::size_t count_ = 0;
  // Fields of the record in progress that live in the arena: (index, start).
  std::vector<std::pair<std::size_t, std::size_t>> arena_fields_;
};

}  // namespace orvellan::quandrivel
