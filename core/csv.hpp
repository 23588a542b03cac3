// CSV with Python's csv module dialect ("excel"): reading as csv.reader over
// a file opened with encoding 'utf-8' and universal newlines ("\n", "\r\n"
// and "\r" all end a line and read as "\n", inside quotes too), doubled
// quotes, text after a closing quote appended, a quote inside an unquoted
// field kept, the 131,072-character field limit, NUL as an error, strict
// UTF-8 with Python's error texts, a leading BOM kept in the first field;
// writing with minimal quoting and "\r\n" or a chosen line end.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvellan::core {

class CsvReader {
 public:
  // Reads a file (throws FileNotFoundError / PermissionError / OSError with
  // Python's "[Errno 2] No such file or directory: 'name'" texts).
  explicit CsvReader(const std::string& path);
  // Reads text held in memory (tests, small inputs).
  static CsvReader from_string(std::string text);
  ~CsvReader();
  CsvReader(CsvReader&&) noexcept;
  CsvReader& operator=(CsvReader&&) noexcept;

  // Reads the next record into fields (reusing their storage); false at end.
  // A blank line is a record with no fields. A quoted field still open at the
  // end of the input ends there (as csv.reader does when not strict).
  // Throws CsvError ("field larger than field limit (131072)", "line contains
  // NUL"; reading may go on with the next line) or UnicodeDecodeError
  // ("'utf-8' codec can't decode byte 0xff in position 5: invalid start
  // byte", the position counted as Python's file decoder counts it).
  bool read_row(std::vector<std::string>& fields);
  // The same record as views, valid until the next call on this reader: a
  // line with no quote, '\r' or NUL is split where it lies in the read
  // buffer, without copying; any other takes the path above.
  bool read_row(std::vector<std::string_view>& fields);
  // csv.reader.line_num: physical lines read so far.
  std::size_t line_num() const;

 private:
  CsvReader();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class CsvWriter {
 public:
  // Writes to a file created or truncated at path.
  explicit CsvWriter(const std::string& path, std::string line_end = "\r\n");
  ~CsvWriter();
  void write_row(const std::vector<std::string>& fields);
  void write_row(const std::vector<std::string_view>& fields);

  // A row built field by field in the writer's buffer, ended by end_row()
  // (the same text write_row gives for those fields). add_field_with lets
  // write(std::string&) append the field's text itself, so a number's text
  // is made in place; the field is quoted afterwards if it needs quotes.
  // A row begun this way is ended before write_row is called again.
  void add_field(std::string_view field);
  template <typename Write>
  void add_field_with(Write&& write) {
    const std::size_t start = begin_field();
    write(buffer_);
    quote_from(start);
  }
  void end_row();

  void close();  // flushes; throws OSError on a write failure

 private:
  std::size_t begin_field();           // writes the delimiter; the field's offset
  void quote_from(std::size_t start);  // quotes buffer_[start..] when it needs it
  void flush_if_full();

  std::FILE* file_ = nullptr;
  std::string line_end_;
  std::string buffer_;
  std::string path_;
  std::size_t row_fields_ = 0;  // fields added to the row being built
  std::size_t row_start_ = 0;   // its offset in buffer_
};

// Appends one field to out with minimal quoting (quotes when the field holds
// the delimiter, a quote, "\r" or "\n"; embedded quotes doubled).
void append_csv_field(std::string& out, std::string_view field);

}  // namespace orvellan::core
