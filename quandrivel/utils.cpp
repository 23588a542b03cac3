/*
 * Three CSV jobs that read their inputs and write the result through AtomicOutput in pieces of
 * about 1 MiB, committing only at the end. subsample keeps a seeded random sample of data rows;
 * concatcsv joins files line by line, keeping only the first header; preprocess moves the target
 * column last, drops ignored columns and rows with ignored labels, and reports the header and the
 * classes seen. Each refuses an output that is one of its inputs. LineReader serves concatcsv; the
 * others read through core::CsvReader.
 */
#include "quandrivel/utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <string_view>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/random.hpp"
#include "quandrivel/clean_io.hpp"
#include "quandrivel/cleaning.hpp"

namespace orvellan::quandrivel {

namespace {

using Record = std::vector<std::string>;

void append_record(std::string& out, const Record& fields) {
  if (fields.size() == 1 && fields[0].empty()) {
    out += "\"\"";  // a lone empty field would read back as a blank line
  } else {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out.push_back(',');
      core::append_csv_field(out, fields[i]);
    }
  }
  out += "\r\n";
}

}  // namespace

bool subsample(const std::string& inputfile, const std::string& outputfile, std::int64_t n,
               bool headerless) {
  // The fixed seed 0 makes the same input and n give the same sample each run.
  core::PyRandom generator(0);
  core::CsvReader reader(inputfile);
  Record header;
  if (!headerless && !reader.read_row(header)) throw core::ValueError("Empty file.");

  std::vector<Record> reservoir;
  // The reserve is capped at 65536 records so a huge n allocates nothing large before rows arrive.
  if (n > 0) reservoir.reserve(static_cast<std::size_t>(std::min<std::int64_t>(n, 1 << 16)));
  std::int64_t t = 0;
  Record record;
  while (reader.read_row(record)) {
    // Blank rows are neither kept nor counted in t.
    if (record.empty()) continue;
    // Reservoir sampling: the first n rows fill the reservoir, then row t (from 0) takes slot m
    // for a uniform m in 0..t when m < n. With n = 2 and rows A, B, C, C draws m from {0, 1, 2}
    // and replaces A or B unless m is 2. With n at most 0 only the header is written.
    if (t < n) {
      reservoir.push_back(record);
    } else {
      const auto m =
          static_cast<std::int64_t>(generator.randbelow(static_cast<std::uint64_t>(t) + 1));
      if (m < n) reservoir[static_cast<std::size_t>(m)].swap(record);
    }
    ++t;
  }
  // True only when more rows were read than n.
  const bool subsampled = t > n;

  // The whole input is read; only now is the output written.
  refuse_same_file(inputfile, outputfile, "sampling");
  AtomicOutput output(outputfile);
  std::string out;
  if (!headerless) append_record(out, header);
  // Rows come out in reservoir order, which after replacements is not input order.
  for (const Record& r : reservoir) {
    append_record(out, r);
    if (out.size() >= (1u << 20)) {
      output.write(out);
      out.clear();
    }
  }
  output.write(out);
  output.commit();
  return subsampled;
}

namespace {

// Lines of a UTF-8 text file with universal line ends: "\n", "\r\n" and "\r"
// each end a line and come out as "\n".
class LineReader {
 public:
  explicit LineReader(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(errno, path);
  }
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line end; `ended` tells whether it had one.
  bool next(std::string& line, bool& ended) {
    line.clear();
    for (;;) {
      // Only bytes before checked_ have passed the UTF-8 check, so scanning stops there and more
      // are read when it is reached.
      if (pos_ == checked_) {
        if (!fill()) {
          ended = false;
          // A last line without a line end is still returned, with ended false; false comes only
          // when nothing is left.
          return !line.empty();
        }
      }
      const char* start = buf_.data() + pos_;
      const char* stop = buf_.data() + checked_;
      const char* p = start;
      while (p < stop && *p != '\n' && *p != '\r') ++p;
      line.append(start, p);
      pos_ = static_cast<std::size_t>(p - buf_.data());
      // The text gathered so far stays in line while fill drops consumed bytes and reads more.
      if (p == stop) continue;
      if (*p == '\r') {
        ++pos_;
        // A "\r" at the end of the checked bytes needs one more read to see whether "\n" follows,
        // so a "\r\n" split between two reads is one line end.
        if (pos_ == checked_) fill();
        if (pos_ < checked_ && buf_[pos_] == '\n') ++pos_;
      } else {
        ++pos_;
      }
      ended = true;
      return true;
    }
  }

 private:
  // Reads more bytes; false at the end of the file.
  bool fill() {
    // Consumed bytes are dropped first; offset_ keeps the file position of buf_[0], so check_utf8
    // is told the file offset of the bytes it checks.
    if (pos_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      offset_ += pos_;
      checked_ -= pos_;
      pos_ = 0;
    }
    while (!eof_) {
      const std::size_t old = buf_.size();
      buf_.resize(old + kChunk);
      ssize_t got;
      do {
        got = ::read(fd_, buf_.data() + old, kChunk);
      } while (got < 0 && errno == EINTR);
      if (got < 0) throw_os_error(errno, path_);
      buf_.resize(old + static_cast<std::size_t>(got));
      if (got == 0) eof_ = true;
      const std::size_t before = checked_;
      // check_utf8 is told whether the file has ended; reading goes on until it accepts at least
      // one more byte or the file ends.
      checked_ +=
          check_utf8(buf_.data() + checked_, buf_.size() - checked_, eof_, offset_ + checked_);
      if (checked_ > before) return true;
    }
    return false;
  }

  static constexpr std::size_t kChunk = 1 << 16;
  std::string path_;
  int fd_ = -1;
  // buf_ holds unread bytes; pos_ is the next byte to hand out and checked_ the end of those
  // already accepted.
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t checked_ = 0;
  std::uint64_t offset_ = 0;
  bool eof_ = false;
};

}  // namespace

void concatcsv(const std::string& targetfile, const std::vector<std::string>& filelist,
               bool headerless) {
  // An empty list fails as indexing an empty list would.
  if (filelist.empty()) throw core::IndexError("list index out of range");
  // Every input is compared with the target before the output is opened.
  for (const std::string& input : filelist) refuse_same_file(input, targetfile, "merging");
  AtomicOutput output(targetfile);
  std::string out;
  std::string line;
  for (std::size_t i = 0; i < filelist.size(); ++i) {
    LineReader reader(filelist[i]);
    bool ended = false;
    // That first line is dropped whatever it holds, even when blank.
    if (i > 0 && !headerless) reader.next(line, ended);  // the later input's header line
    const bool last_input = i + 1 == filelist.size();
    while (reader.next(line, ended)) {
      // Blank lines, as is_py_blank judges them, are left out; every line end comes out as "\n".
      if (is_py_blank(line)) continue;
      out += line;
      // A last line without a line end gets one unless it ends the merge,
      // so it cannot run into the next input's first row.
      if (ended || !last_input) out.push_back('\n');
      if (out.size() >= (1u << 20)) {
        output.write(out);
        out.clear();
      }
    }
  }
  output.write(out);
  output.commit();
}

namespace {

[[noreturn]] void throw_name_error(const std::string& message) {
  throw core::PyError("NameError", message);
}

// The class text of a class cell: a finite float's integer part, written in
// full; any other text stays as it is.
std::string class_text(const std::string& cell) {
  const auto value = core::parse_py_float(cell);
  if (value && std::isfinite(*value)) return exact_integer_text(*value);
  return cell;
}

void add_unique(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::string missing_cell(std::size_t line, const std::string& column) {
  return "Line " + std::to_string(line) + " of the input has no cell for the column " + column +
         ".";
}

}  // namespace

PreprocessResult preprocess(const std::string& inputcsvfile, const std::string& outputcsvfile,
                            const std::string& target, bool headerless,
                            const std::vector<std::string>& ignorecolumns,
                            const std::vector<std::string>& ignorelabels) {
  refuse_same_file(inputcsvfile, outputcsvfile, "preprocessing");
  PreprocessResult result;
  core::CsvReader reader(inputcsvfile);
  std::string out;
  Record row;
  // Opened once every check has passed; written in large pieces.
  std::unique_ptr<AtomicOutput> output;
  // A piece is written once it reaches 1 MiB, or whatever is left when forced at the end.
  auto flush = [&](bool force) {
    if (force || out.size() >= (1u << 20)) {
      output->write(out);
      out.clear();
    }
  };

  if (!headerless) {
    Record header;
    const bool has_header = reader.read_row(header);
    // Error messages show the header as a Python list, or "None" when the file has no first row.
    const std::string header_list = has_header ? py_list_repr(header) : "None";
    std::int64_t target_index = -1;
    if (!target.empty()) {
      const auto found = std::find(header.begin(), header.end(), target);
      // A named target is found at its first occurrence; with no target the last column is taken,
      // and an empty file has none, giving the NameError below.
      if (found != header.end()) target_index = found - header.begin();
    } else if (!header.empty()) {
      target_index = static_cast<std::int64_t>(header.size()) - 1;
    }
    if (target_index < 0) {
      throw_name_error("Target '" + target + "' not found! Header is: " + header_list);
    }
    const std::string target_name = header[static_cast<std::size_t>(target_index)];
    std::vector<std::int64_t> ignored;
    for (const std::string& entry : ignorecolumns) {
      const auto found = std::find(header.begin(), header.end(), entry);
      if (found == header.end()) {
        throw_name_error("Attribute '" + entry +
                         "' not found in header. Header is: " + header_list);
      }
      if (found - header.begin() == target_index) {
        throw core::ValueError("Attribute '" + entry + "' is the target. Cannot ignore.");
      }
      ignored.push_back(found - header.begin());
    }
    // Columns are placed by position: a repeated name is dropped or kept by
    // its first occurrence, in the header line and the data lines alike.
    output = std::make_unique<AtomicOutput>(outputcsvfile);
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < header.size(); ++i) {
      const auto position = static_cast<std::int64_t>(i);
      if (position != target_index && !std::count(ignored.begin(), ignored.end(), position)) {
        kept.push_back(i);
        // Kept names go out in file order, each followed by a comma, then the target: header a,b,c
        // with target a and b ignored gives "c,a".
        out += header[i];
        out.push_back(',');
      }
    }
    out += target_name;
    out.push_back('\n');

    const auto target_at = static_cast<std::size_t>(target_index);
    while (reader.read_row(row)) {
      if (row.empty()) continue;
      const bool has_class = target_at < row.size();
      // A row too short for the target records and writes the class "None" and skips the label
      // filter: with target column 2, kept {0, 1} and a two-cell row, the line is its two cells
      // then "None".
      const std::string class_cell = has_class ? row[target_at] : "None";
      // Classes are gathered before the label filter, so ignored labels still appear; the filter
      // compares the raw cell, so an ignore label "3" does not drop a cell "3.0" listed as class
      // "3".
      add_unique(result.unique_classes, has_class ? class_text(class_cell) : "None");
      if (has_class && contains(ignorelabels, class_cell)) continue;
      for (const std::size_t column : kept) {
        // A kept column missing from a row stops the whole job with an IndexError naming the line
        // and column.
        if (column >= row.size()) {
          throw core::IndexError(
              missing_cell(reader.line_num(), core::py_repr_str(header[column])));
        }
        out += remove_bad_chars(row[column]);
        out.push_back(',');
      }
      out += class_cell;
      out.push_back('\n');
      flush(false);
    }
    result.header = std::move(header);
  } else {
    std::int64_t target_index = -1;
    // Without a header, columns are given by integer position; an empty target means the last
    // column, -1.
    if (!target.empty()) {
      const auto parsed = parse_int_position(target);
      if (!parsed) {
        throw_name_error(
            "No header found but attribute name given as target. Specify index instead.");
      }
      target_index = *parsed;
    }
    for (const std::string& entry : ignorecolumns) {
      const auto parsed = parse_int_position(entry);
      if (!parsed) {
        throw core::ValueError(
            "No header found but attribute name given in ignore column list. Specify index "
            "instead.");
      }
      // An ignored position equal to the target raises; with no target this catches -1, which also
      // names the last column.
      if (*parsed == target_index) {
        throw core::ValueError("Attribute " + std::to_string(*parsed) +
                               " is the target. Cannot ignore.");
      }
    }
    output = std::make_unique<AtomicOutput>(outputcsvfile);
    std::vector<std::int64_t> kept;
    std::size_t row_number = 0;
    // Python's row[i]: a negative index counts from the end.
    auto cell_at = [&](const Record& r, std::int64_t index) -> const std::string& {
      const auto size = static_cast<std::int64_t>(r.size());
      const std::int64_t at = index < 0 ? index + size : index;
      if (at < 0 || at >= size) {
        throw core::IndexError(
            missing_cell(reader.line_num(), "at position " + std::to_string(index)));
      }
      return r[static_cast<std::size_t>(at)];
    };
    while (reader.read_row(row)) {
      add_unique(result.unique_classes, class_text(cell_at(row, target_index)));
      // The first row fixes the names "0", "1", ... and the kept columns; ignore entries are
      // matched against this decimal text.
      if (row_number == 0) {
        for (std::size_t i = 0; i < row.size(); ++i) {
          const std::string name = std::to_string(i);
          result.header.push_back(name);
          if (name == target || !contains(ignorecolumns, name)) {
            kept.push_back(static_cast<std::int64_t>(i));
          }
        }
        // -1 becomes the first row's last position so that the kept loop can skip the target and
        // write it once at the end.
        if (target_index == -1) target_index = static_cast<std::int64_t>(row.size()) - 1;
      }
      ++row_number;
      const std::string& class_cell = cell_at(row, target_index);
      if (contains(ignorelabels, class_cell)) continue;
      for (const std::int64_t column : kept) {
        if (column == target_index) continue;
        out += remove_bad_chars(cell_at(row, column));
        out.push_back(',');
      }
      out += class_cell;
      out.push_back('\n');
      flush(false);
    }
    // A file with no rows raises before anything is committed.
    if (row_number == 0) throw core::ValueError("Empty file.");
  }

  flush(true);
  output->commit();
  return result;
}

}  // namespace orvellan::quandrivel
