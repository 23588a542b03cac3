// The CSV inspector: a fingerprint of a table file (path, size, field count,
// a digest of the header, repeated names, the target) and a class report
// (rows, rows of the wrong width, class names and populations, optionally a
// sample of rows), as dictionaries. Only the developer self-check calls it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/value.hpp"

namespace orvellan::quandrivel {

// The target column: not given, a zero-based position, or a header name.
using InspectTarget = std::variant<std::monostate, std::int64_t, std::string>;

class CsvInspector {
 public:
  // Reads the table at input_file (UTF-8) once. A target the table lacks
  // (a position outside the fields, a name not in the header) is a
  // ValueError here. A headerless table's names are "0", "1", ...; a text
  // target on it names one of those. `vebosity` 1 adds the header names
  // (and the sample) to the records.
  CsvInspector(int vebosity, std::string input_file, bool headerless,
               InspectTarget target_field_name, std::int64_t sample_data_rows);

  // success, input_file, file_size_bytes, fields_length,
  // has_duplicate_column_headers, header_hash, target_field, [headerless],
  // [header].
  core::Value fingerprint_file() const;
  // row_count, inconsistent_row_count, class_names, class_populations, the
  // fingerprint's keys, [csv_sample].
  core::Value class_report() const;

 private:
  int vebosity_;
  std::string input_file_;
  bool headerless_;
  InspectTarget target_;
  std::int64_t sample_rows_;

  std::vector<std::string> header_;
  std::int64_t file_size_ = 0;
  std::int64_t target_position_ = -1;
  std::int64_t row_count_ = 0;
  std::int64_t inconsistent_rows_ = 0;
  std::vector<std::string> class_names_;
  std::vector<std::int64_t> class_populations_;
  std::vector<std::vector<std::string>> sample_;
};

// SHA-256 (64 lower-case hex digits) of the names written as one CSV line.
std::string header_digest(const std::vector<std::string>& names);

}  // namespace orvellan::quandrivel
