// The table cleaner: turns an input CSV table into the cleaned table (a
// headerless numeric table, kept attributes in input order, class id last)
// and returns the clean result the driver reads.
//
// Cells that read as a Python float become that float's repr; every other
// cell becomes the decimal CRC-32 of its UTF-8 bytes after '"', ',', '(' and
// ')' are deleted. docs/cleaning.md lists what this loses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace orvellan::quandrivel {

// x with every '"', ',', '(' and ')' deleted; everything else kept in order.
std::string remove_bad_chars(std::string_view x);

// The cleaned text of one attribute cell: repr(float(field)) when the cell
// reads as a Python float, else the decimal CRC-32 of remove_bad_chars(field).
// Never fails, never empty, never holds a comma, quote, blank or line break.
std::string convert_field(std::string_view field);
// What a cell that read as a number is when it is not finite.
enum class NonFinite { none, nan, infinite };
// Appends convert_field(field) to out (the cleaner's hot path) and tells
// whether the cell read as NaN or an infinity (the cleaner refuses both).
NonFinite append_converted_field(std::string& out, std::string_view field);

// The first record's names (or "0".."n-1" for a headerless table) and the
// target's position: the first name equal to target, or the last column when
// target is empty (-1 for a blank first line).
struct HeaderAndTarget {
  std::vector<std::string> header;
  std::int64_t target_column = -1;
};
HeaderAndTarget get_header_and_target_column(const std::string& filename,
                                             const std::string& target = "",
                                             bool headerless = false);

// The ascending attribute positions that are neither ignored nor the target.
// Header table: entries are names; headerless: int() texts. ValueError for an
// unknown name, a bad integer text, or an ignored target.
std::vector<std::int64_t> get_idxs_to_keep(const std::vector<std::string>& header,
                                           const std::vector<std::string>& ignorecolumns,
                                           bool headerless = false,
                                           std::int64_t target_column = -1);

struct CleanOptions {
  std::string target;  // class column name (headerless: its position)
  bool headerless = false;
  std::vector<std::string> ignorecolumns;  // names (headerless: positions as text)
  std::vector<std::string> ignorelabels;   // raw labels whose rows are left out
  bool alphanumeric = false;               // accepted, no effect
  bool numeric = false;                    // accepted, no effect
  // Bytes gathered before a write, and bytes read at a time. The output does
  // not depend on them; tests shrink them to put boundaries everywhere.
  std::size_t output_buffer_bytes = std::size_t{1} << 18;
  std::size_t input_chunk_bytes = std::size_t{1} << 18;
};

// The eight values clean returns, in the order the driver unpacks them.
struct CleanResult {
  std::int64_t n_classes = 0;    // distinct labels among the kept rows
  std::int64_t n_instances = 0;  // rows written
  std::int64_t n_attrs = 0;      // kept attribute columns
  // Raw label -> class id (str -> int), in id order (order of first appearance).
  core::Dict mapping;
  // Names of the cleaned table's columns: kept names, then the target's name
  // (headerless: "0".."n_attrs-1", then "target").
  std::vector<std::string> processed_header;
  // Input position of each cleaned column (the driver's column_index_map).
  std::vector<std::int64_t> map_processed_indices_to_originals;
  // Every distinct raw label of the data rows, ignored ones included.
  std::vector<std::string> all_classes;
  // Raw label -> rows kept (str -> int), in the order of mapping.
  core::Dict class_counts;
};

// Cleans inputfile into outputfile (written under a temporary name, renamed
// when complete; never the input itself). Errors carry the kind the driver
// maps to its exit code: ValueError (54), MemoryError (53), anything else (50).
// A NaN attribute cell is refused with a ValueError naming its line and column.
CleanResult clean(const std::string& inputfile, const std::string& outputfile,
                  const CleanOptions& options = {});

// The clean result as the 8-tuple the run report and callers take apart.
core::Value to_value(const CleanResult& result);

namespace detail {
// convert_field the plain way: core's float() and repr, zlib's CRC of
// remove_bad_chars(field), no fast paths (tests compare the two).
std::string convert_field_reference(std::string_view field);
}  // namespace detail

}  // namespace orvellan::quandrivel
