#include "quandrivel/cleaning.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "log/logging.hpp"
#include "log/logme.hpp"
#include "quandrivel/clean_csv.hpp"
#include "quandrivel/clean_io.hpp"

namespace orvellan::quandrivel {

namespace {

bool is_bad_char(char c) { return c == '"' || c == ',' || c == '(' || c == ')'; }

// CRC-32 (zlib) of field with the four characters deleted, without copying.
std::uint32_t crc_without_bad_chars(std::string_view field) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const char* p = field.data();
  const char* end = p + field.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !is_bad_char(*p)) ++p;
    if (p > run) crc = crc32(crc, reinterpret_cast<const Bytef*>(run), static_cast<uInt>(p - run));
    while (p < end && is_bad_char(*p)) ++p;
  }
  return static_cast<std::uint32_t>(crc);
}

void append_uint(std::string& out, std::uint64_t v) {
  char text[24];
  const auto res = std::to_chars(text, text + sizeof text, v);
  out.append(text, res.ptr);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// repr(float(s)) for the plain decimals that fill most tables: ASCII, an
// optional sign, digits with an optional point, an optional exponent, at
// most 15 significant digits and a magnitude well inside the normal range.
// Any decimal of at most 15 significant digits reads back from the nearest
// double unchanged, so its shortest repr digits are its own significant
// digits and only the layout has to be done. Returns false (nothing
// appended) for anything else; the general path then decides.
bool append_plain_decimal(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const char* const mantissa = p;
  int index = 0;  // mantissa digits seen, the point not counted
  int first = -1;
  int last = -1;
  int int_digits = 0;
  while (p < end && is_ascii_digit(*p)) {
    if (*p != '0') {
      if (first < 0) first = index;
      last = index;
    }
    ++index;
    ++p;
  }
  int_digits = index;
  const char* point = nullptr;
  if (p < end && *p == '.') {
    point = p;
    ++p;
    while (p < end && is_ascii_digit(*p)) {
      if (*p != '0') {
        if (first < 0) first = index;
        last = index;
      }
      ++index;
      ++p;
    }
  }
  if (index == 0) return false;  // no digit: ".", "", "e5", words
  long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
      exp_negative = *p == '-';
      ++p;
    }
    const char* exp_start = p;
    while (p < end && is_ascii_digit(*p) && p - exp_start < 6) {
      exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (p == exp_start) return false;
    if (exp_negative) exponent = -exponent;
  }
  if (p != end) return false;  // trailing text, blanks, underscores, long exponents

  if (first < 0) {  // zero keeps its sign
    out += negative ? "-0.0" : "0.0";
    return true;
  }
  const int k = last - first + 1;
  if (k > 15) return false;
  const long pos = static_cast<long>(int_digits - first) + exponent;
  if (pos < -290 || pos > 300) return false;

  char digits[16];
  {
    int d = 0;
    int idx = 0;
    for (const char* q = mantissa; q < end && d < k; ++q) {
      if (q == point) continue;
      if (idx >= first) digits[d++] = *q;
      ++idx;
    }
  }
  if (negative) out.push_back('-');
  if (pos > -4 && pos <= 16) {
    if (pos <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-pos), '0');
      out.append(digits, static_cast<std::size_t>(k));
    } else if (pos < k) {
      out.append(digits, static_cast<std::size_t>(pos));
      out.push_back('.');
      out.append(digits + pos, static_cast<std::size_t>(k - pos));
    } else {
      out.append(digits, static_cast<std::size_t>(k));
      out.append(static_cast<std::size_t>(pos - k), '0');
      out += ".0";
    }
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    const long e = pos - 1;
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    const long magnitude = e < 0 ? -e : e;
    if (magnitude < 10) out.push_back('0');
    append_uint(out, static_cast<std::uint64_t>(magnitude));
  }
  return true;
}

// The general rule: Python's float() grammar, else the CRC-32 code.
bool append_general(std::string& out, std::string_view field) {
  if (const auto value = core::parse_py_float(field)) {
    core::append_py_repr(out, *value);
    return std::isnan(*value);
  }
  append_uint(out, crc_without_bad_chars(field));
  return false;
}

std::string header_names_hint(const std::vector<std::string>& header, bool headerless) {
  if (headerless) {
    return header.empty() ? " of column positions (the first row has no fields)"
                          : " of column positions 0 to " + std::to_string(header.size() - 1);
  }
  std::string hint = " of column names";
  if (!header.empty() && header[0].rfind("\xEF\xBB\xBF", 0) == 0) {
    hint += " (the first name starts with a byte-order mark, which is part of it)";
  }
  return hint;
}

const log::Logger& cleaning_logger() {
  static std::once_flag loaded;
  std::call_once(loaded, [] { log::load_logme(); });
  return log::get_logger("quandrivel.cleaning");
}

// Python's sequence index: a negative position counts from the end.
template <typename Seq>
const auto& py_index(const Seq& seq, std::int64_t index) {
  const auto size = static_cast<std::int64_t>(seq.size());
  const std::int64_t at = index < 0 ? index + size : index;
  if (at < 0 || at >= size) throw core::IndexError("list index out of range");
  return seq[static_cast<std::size_t>(at)];
}

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct TransparentEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

struct PassResult {
  std::vector<std::string> mapped_labels;  // id order
  std::vector<std::int64_t> counts;        // by id
  std::vector<std::string> all_classes;
  std::int64_t n_instances = 0;
};

// One pass over the data rows, writing the cleaned table.
PassResult preprocess_with_reader(const std::string& inputfile, const std::string& outputfile,
                                  const CleanOptions& options,
                                  const std::vector<std::int64_t>& columns_to_keep,
                                  std::int64_t target_column,
                                  const std::vector<std::string>& header) {
  PassResult result;
  cleaning_logger().debug("");
  refuse_same_file(inputfile, outputfile, "cleaning");
  AtomicOutput output(outputfile);
  CleanCsvReader reader(inputfile, options.input_chunk_bytes);

  std::unordered_set<std::string, TransparentHash, TransparentEqual> ignored(
      options.ignorelabels.begin(), options.ignorelabels.end());
  // Raw label -> class id, or -1 for an ignored label.
  std::unordered_map<std::string, std::int64_t, TransparentHash, TransparentEqual> labels;
  std::string last_label;
  std::int64_t last_id = -2;

  const std::size_t flush_at = options.output_buffer_bytes == 0 ? 1 : options.output_buffer_bytes;
  std::string out;
  out.reserve(flush_at + 4096);
  std::vector<std::string_view> fields;
  fields.reserve(64);

  if (!options.headerless && !reader.next(fields)) {
    throw core::PyError("StopIteration", "Empty file.");
  }
  while (reader.next(fields)) {
    if (fields.empty()) continue;  // blank line
    const std::string_view label = py_index(fields, target_column);
    std::int64_t id;
    if (last_id != -2 && label == last_label) {
      id = last_id;
    } else {
      auto found = labels.find(label);
      if (found == labels.end()) {
        result.all_classes.emplace_back(label);
        if (ignored.find(label) != ignored.end()) {
          id = -1;
        } else {
          id = static_cast<std::int64_t>(result.mapped_labels.size());
          result.mapped_labels.emplace_back(label);
          result.counts.push_back(0);
        }
        found = labels.emplace(std::string(label), id).first;
      }
      id = found->second;
      last_label.assign(label);
      last_id = id;
    }
    if (id < 0) continue;  // ignored label
    ++result.counts[static_cast<std::size_t>(id)];
    for (const std::int64_t column : columns_to_keep) {
      if (static_cast<std::size_t>(column) >= fields.size()) {
        throw core::IndexError("list index out of range");
      }
      if (append_converted_field(out, fields[static_cast<std::size_t>(column)])) {
        const std::string name =
            options.headerless || static_cast<std::size_t>(column) >= header.size()
                ? "at position " + std::to_string(column)
                : core::py_repr_str(header[static_cast<std::size_t>(column)]);
        throw core::ValueError(
            "The attribute column " + name + " holds a value that is not a number (" +
            core::py_repr_str(fields[static_cast<std::size_t>(column)]) + ") on line " +
            std::to_string(reader.line_num()) +
            " of the input. NaN cannot be measured: replace it with a number or a "
            "text code, or leave the column out with -ignorecolumns.");
      }
      out.push_back(',');
    }
    append_uint(out, static_cast<std::uint64_t>(id));
    out.push_back('\n');
    ++result.n_instances;
    if (out.size() >= flush_at) {
      output.write(out);
      out.clear();
    }
  }
  output.write(out);
  output.commit();
  return result;
}

}  // namespace

std::string remove_bad_chars(std::string_view x) {
  std::string out;
  out.reserve(x.size());
  for (const char c : x) {
    if (!is_bad_char(c)) out.push_back(c);
  }
  return out;
}

bool append_converted_field(std::string& out, std::string_view field) {
  if (append_plain_decimal(out, field)) return false;
  return append_general(out, field);
}

std::string convert_field(std::string_view field) {
  std::string out;
  append_converted_field(out, field);
  return out;
}

namespace detail {
std::string convert_field_reference(std::string_view field) {
  std::string out;
  append_general(out, field);
  return out;
}
}  // namespace detail

HeaderAndTarget get_header_and_target_column(const std::string& filename, const std::string& target,
                                             bool headerless) {
  core::CsvReader reader(filename);
  std::vector<std::string> first_line;
  if (!reader.read_row(first_line)) throw core::PyError("StopIteration", "Empty file.");
  HeaderAndTarget result;
  const auto n_cols = static_cast<std::int64_t>(first_line.size());
  if (headerless) {
    for (std::int64_t i = 0; i < n_cols; ++i) result.header.push_back(std::to_string(i));
  } else {
    result.header = std::move(first_line);
  }
  if (target.empty()) {
    result.target_column = n_cols - 1;
  } else {
    const auto found = std::find(result.header.begin(), result.header.end(), target);
    if (found == result.header.end()) {
      throw core::ValueError(core::py_repr_str(target) + " is not in list" +
                             header_names_hint(result.header, headerless));
    }
    result.target_column = found - result.header.begin();
  }
  return result;
}

std::vector<std::int64_t> get_idxs_to_keep(const std::vector<std::string>& header,
                                           const std::vector<std::string>& ignorecolumns,
                                           bool headerless, std::int64_t target_column) {
  std::vector<std::int64_t> ignore_idxs;
  ignore_idxs.reserve(ignorecolumns.size());
  for (const std::string& entry : ignorecolumns) {
    if (headerless) {
      const auto position = parse_int_position(entry);
      if (!position) {
        throw core::ValueError("invalid literal for int() with base 10: " +
                               core::py_repr_str(entry));
      }
      ignore_idxs.push_back(*position);
    } else {
      const auto found = std::find(header.begin(), header.end(), entry);
      if (found == header.end()) {
        throw core::ValueError(core::py_repr_str(entry) + " is not in list" +
                               header_names_hint(header, false));
      }
      ignore_idxs.push_back(found - header.begin());
    }
  }
  if (std::find(ignore_idxs.begin(), ignore_idxs.end(), target_column) != ignore_idxs.end()) {
    throw core::ValueError("The target column " + std::to_string(target_column) +
                           " is among those columns being ignored.");
  }
  std::vector<std::int64_t> keep;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(header.size()); ++i) {
    if (i != target_column &&
        std::find(ignore_idxs.begin(), ignore_idxs.end(), i) == ignore_idxs.end()) {
      keep.push_back(i);
    }
  }
  return keep;
}

CleanResult clean(const std::string& inputfile, const std::string& outputfile,
                  const CleanOptions& options) {
  const log::Logger& logger = cleaning_logger();
  logger.debug("\n");
  logger.debug(log::banner_line());
  logger.debug(log::banner_title("Starting data cleaning process."));
  logger.debug(log::banner_line());

  logger.debug("Getting header and target column.");
  const HeaderAndTarget header_and_target =
      get_header_and_target_column(inputfile, options.target, options.headerless);
  const std::vector<std::string>& header = header_and_target.header;
  const std::int64_t target_column = header_and_target.target_column;

  logger.debug("Getting columns to keep.");
  std::vector<std::int64_t> columns_to_keep;
  if (!options.ignorecolumns.empty()) {
    columns_to_keep =
        get_idxs_to_keep(header, options.ignorecolumns, options.headerless, target_column);
  } else {
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(header.size()); ++i) {
      if (i != target_column) columns_to_keep.push_back(i);
    }
  }

  CleanResult result;
  if (options.headerless) {
    for (std::size_t i = 0; i < columns_to_keep.size(); ++i) {
      result.processed_header.push_back(std::to_string(i));
    }
    result.processed_header.emplace_back("target");
  } else {
    for (const std::int64_t column : columns_to_keep) {
      result.processed_header.push_back(header[static_cast<std::size_t>(column)]);
    }
    result.processed_header.push_back(py_index(header, target_column));
  }
  result.n_attrs = static_cast<std::int64_t>(columns_to_keep.size());

  const auto started = std::chrono::steady_clock::now();
  logger.debug("Processing with reader.");
  PassResult pass = preprocess_with_reader(inputfile, outputfile, options, columns_to_keep,
                                           target_column, header);

  result.map_processed_indices_to_originals = columns_to_keep;
  result.map_processed_indices_to_originals.push_back(target_column);
  result.n_classes = static_cast<std::int64_t>(pass.mapped_labels.size());
  result.n_instances = pass.n_instances;
  for (std::size_t id = 0; id < pass.mapped_labels.size(); ++id) {
    result.mapping.set(core::Value(pass.mapped_labels[id]),
                       core::Value(static_cast<std::int64_t>(id)));
    result.class_counts.set(core::Value(pass.mapped_labels[id]), core::Value(pass.counts[id]));
  }
  result.all_classes = std::move(pass.all_classes);

  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logger.debug("Total Time to Process: " + core::py_repr(core::py_round(elapsed, 4)) + " seconds");
  logger.debug(log::banner_line());
  logger.debug(log::banner_title("Ending data cleaning process."));
  logger.debug(log::banner_line());
  return result;
}

core::Value to_value(const CleanResult& result) {
  core::List processed_header(result.processed_header.begin(), result.processed_header.end());
  core::List column_map(result.map_processed_indices_to_originals.begin(),
                        result.map_processed_indices_to_originals.end());
  core::List all_classes(result.all_classes.begin(), result.all_classes.end());
  return core::Value(
      core::Tuple{{core::Value(result.n_classes), core::Value(result.n_instances),
                   core::Value(result.n_attrs), core::Value(result.mapping),
                   core::Value(std::move(processed_header)), core::Value(std::move(column_map)),
                   core::Value(std::move(all_classes)), core::Value(result.class_counts)}});
}

}  // namespace orvellan::quandrivel
