// File helpers shared by the cleaners and the CSV utilities: outputs written
// under a temporary name and renamed into place, the same-file guard, strict
// UTF-8 checking and Python's notion of white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvellan::quandrivel {

// The OSError kind (FileNotFoundError, PermissionError, ...) for errno, with
// Python's message "[Errno 2] No such file or directory: 'path'".
[[noreturn]] void throw_os_error(int error_number, const std::string& path);

// Refuses (ValueError) when output names the same file as input, so that the
// input is never destroyed by writing the output over it. `operation` names
// the step in the message.
void refuse_same_file(const std::string& input, const std::string& output,
                      std::string_view operation);

// An output file written under a temporary name in the target's folder and
// renamed over the target by commit(); a file never committed is removed, so
// a failed step never leaves a partial output that looks complete.
class AtomicOutput {
 public:
  explicit AtomicOutput(std::string target);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  void write(std::string_view bytes);
  // Closes the temporary file and renames it over the target.
  void commit();
  // The temporary file's path (for writers that open the file by name).
  const std::string& temp_path() const { return temp_; }
  // Closes our descriptor, for writers that reopen temp_path() themselves.
  void release_descriptor();

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// Checks that [data, data + size) is valid UTF-8. Bytes of a sequence cut off
// at the end are left unchecked unless at_eof; returns how many bytes were
// checked. Throws UnicodeDecodeError with Python's wording; `offset` is the
// position of data[0] in the file, for the message.
std::size_t check_utf8(const char* data, std::size_t size, bool at_eof, std::uint64_t offset);

// Decodes one code point at s[i] (valid UTF-8 assumed) and advances i.
char32_t next_code_point(std::string_view s, std::size_t& i);

// str.isspace() for one code point.
bool is_py_space(char32_t c);
// s.strip() == "" for UTF-8 text s.
bool is_py_blank(std::string_view s);

// repr() of a list of str: ['a', 'b'].
std::string py_list_repr(const std::vector<std::string>& items);

// int(text) in base 10 as a column position; a valid integer text beyond
// the int64 range gives the largest int64 (a position no column has).
std::optional<std::int64_t> parse_int_position(std::string_view text);

// Text of a finite double's integer part, exactly as Python's int(x) prints it.
std::string exact_integer_text(double x);

}  // namespace orvellan::quandrivel
