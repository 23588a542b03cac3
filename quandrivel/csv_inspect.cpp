/*
 * Reads a CSV file once, in the constructor, and keeps what the two report methods need: the
 * file's size, the header (or made-up names for a headerless table), up to a set number of sample
 * rows, the resolved target column and a per-label tally of that column. fingerprint_file and
 * class_report only read this stored state, and class_report merges the fingerprint into its own
 * record.
 */
#include "quandrivel/csv_inspect.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "core/csv.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "quandrivel/clean_io.hpp"

namespace orvellan::quandrivel {

// The names are joined with commas as CSV fields, so a name holding a comma or quote is quoted
// first, and that one line is hashed with SHA-256.
std::string header_digest(const std::vector<std::string>& names) {
  std::string line;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) line.push_back(',');
    core::append_csv_field(line, names[i]);
  }
  return core::digest_hex(core::DigestKind::SHA256, line);
}

CsvInspector::CsvInspector(int vebosity, std::string input_file, bool headerless,
                           InspectTarget target_field_name, std::int64_t sample_data_rows)
    : vebosity_(vebosity),
      input_file_(std::move(input_file)),
      headerless_(headerless),
      target_(std::move(target_field_name)),
      sample_rows_(sample_data_rows) {
  struct stat st {};
  // A file that cannot be stat'ed raises an OS error carrying errno and the path before any
  // reading starts.
  if (::stat(input_file_.c_str(), &st) != 0) throw_os_error(errno, input_file_);
  file_size_ = static_cast<std::int64_t>(st.st_size);

  core::CsvReader reader(input_file_);
  std::vector<std::string> row;
  bool have_width = false;
  std::size_t width = 0;
  // Samples are the first rows read, the header row and empty rows included; a zero or negative
  // sample count keeps none.
  auto keep_sample = [&](const std::vector<std::string>& r) {
    if (static_cast<std::int64_t>(sample_.size()) < sample_rows_) sample_.push_back(r);
  };
  if (!headerless_) {
    if (reader.read_row(row)) {
      keep_sample(row);
      header_ = row;
      width = row.size();
      have_width = true;
    }
  }
  std::unordered_map<std::string, std::size_t> class_index;
  bool resolved = false;
  // No target means the last field, for example position 2 of a three-field header. A position
  // must lie in [0, n). A name takes its first match when headers repeat.
  auto resolve_target = [&]() {
    const auto n = static_cast<std::int64_t>(header_.size());
    if (std::holds_alternative<std::monostate>(target_)) {
      if (n == 0) throw core::ValueError("The table has no fields, so it has no target field.");
      target_position_ = n - 1;
    } else if (const auto* position = std::get_if<std::int64_t>(&target_)) {
      if (*position < 0 || *position >= n) {
        throw core::ValueError("Target field position " + std::to_string(*position) +
                               " is out of range: the table has " + std::to_string(n) + " fields.");
      }
      target_position_ = *position;
    } else {
      const std::string& name = std::get<std::string>(target_);
      const auto found = std::find(header_.begin(), header_.end(), name);
      if (found == header_.end()) {
        throw core::ValueError("Target field " + core::py_repr_str(name) +
                               " is not in the header.");
      }
      target_position_ = found - header_.begin();
    }
    resolved = true;
  };
  if (have_width) resolve_target();

  while (reader.read_row(row)) {
    keep_sample(row);
    // Empty rows are sampled but neither counted nor used to fix a headerless table's width.
    if (row.empty()) continue;
    if (!have_width) {
      // A headerless table's width is its first row's.
      width = row.size();
      have_width = true;
      // Headerless fields are named "0", "1" and so on, so a name target must be one of these.
      for (std::size_t i = 0; i < width; ++i) header_.push_back(std::to_string(i));
      resolve_target();
    }
    ++row_count_;
    // A row of the wrong width is still tallied if it reaches the target column; shorter rows are
    // skipped below.
    if (row.size() != width) ++inconsistent_rows_;
    if (static_cast<std::size_t>(target_position_) >= row.size()) continue;
    const std::string& label = row[static_cast<std::size_t>(target_position_)];
    auto found = class_index.find(label);
    // Labels keep first-seen order; class_index maps each label to its slot in the two parallel
    // vectors.
    if (found == class_index.end()) {
      found = class_index.emplace(label, class_names_.size()).first;
      class_names_.push_back(label);
      class_populations_.push_back(0);
    }
    ++class_populations_[found->second];
  }
  // With no fields every target kind raises ValueError here, so a table with no non-empty row
  // never yields an inspector.
  if (!resolved) resolve_target();  // an empty table: no fields, no target
}

core::Value CsvInspector::fingerprint_file() const {
  core::Dict record;
  record.set("success", true);
  record.set("input_file", input_file_);
  record.set("file_size_bytes", file_size_);
  record.set("fields_length", static_cast<std::int64_t>(header_.size()));
  const std::unordered_set<std::string> distinct(header_.begin(), header_.end());
  record.set("has_duplicate_column_headers", distinct.size() != header_.size());
  record.set("header_hash", header_digest(header_));
  // The target is echoed as the caller gave it; only a missing target reports the resolved header
  // name.
  if (const auto* position = std::get_if<std::int64_t>(&target_)) {
    record.set("target_field", *position);
  } else if (const auto* name = std::get_if<std::string>(&target_)) {
    record.set("target_field", *name);
  } else {
    record.set("target_field", header_[static_cast<std::size_t>(target_position_)]);
  }
  if (headerless_) record.set("headerless", true);
  if (vebosity_ >= 1) record.set("header", core::List(header_.begin(), header_.end()));
  return core::Value(std::move(record));
}

core::Value CsvInspector::class_report() const {
  core::Dict record;
  record.set("row_count", row_count_);
  record.set("inconsistent_row_count", inconsistent_rows_);
  record.set("class_names", core::List(class_names_.begin(), class_names_.end()));
  record.set("class_populations", core::List(class_populations_.begin(), class_populations_.end()));
  const core::Value fingerprint = fingerprint_file();
  // Fingerprint entries are set after the class fields, so a shared key would take the
  // fingerprint's value.
  for (const auto& [key, value] : fingerprint.as_dict()) record.set(key, value);
  if (vebosity_ >= 1 && sample_rows_ > 0) {
    core::List rows;
    for (const auto& r : sample_) rows.emplace_back(core::List(r.begin(), r.end()));
    record.set("csv_sample", std::move(rows));
  }
  return core::Value(std::move(record));
}

}  // namespace orvellan::quandrivel
