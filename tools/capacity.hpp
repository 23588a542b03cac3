// The data-meter tool `capacity`: loads a cleaned table, checks it, measures
// its capacity progression, stores the data-meter report in the experiment
// state beside the table and prints the report as JSON (-json) or as text.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "quandrivel/tool.hpp"
#include "state/qdvstate.hpp"
#include "tools/capacity_measure.hpp"

namespace orvellan::tools::capacity {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

// Six measurements for 10, 20, 40, 50, 80 and 100 percent of the rows; in
// the placeholder form (smallest class under 100 rows) entries 0 to 4 are
// empty (the integer 0) and only entry 5 is measured.
struct Progression {
  std::vector<std::optional<CapacityMeasurement>> entries;
  bool placeholder() const;
  const CapacityMeasurement& whole() const { return *entries.at(5); }
};

// Reads comma-separated numbers, one row a line; text after "#" and empty
// lines are skipped. ValueError for a field that is no number or rows of
// different lengths.
// With split_text, the rows read are also appended to it in the split-file
// form (every value as repr() of its number, "," between, a line feed after
// each row), made from the cells as they are read.
Table load_table(std::istream& in, std::string* split_text = nullptr);
// load_table of `in`, a stream opened on the file at `path`: a large regular
// file is read from its mapping in segments side by side instead, with the
// same table and the same first error.
Table load_table_file(std::istream& in, const std::string& path);
// load_table of a file, for the tools that need at least two rows of an
// attribute and the class (FileNotFoundError, OSError, ValueError).
Table read_table_file(const std::string& path, std::string* split_text = nullptr);
// load_table of a file, whatever its size (the same errors for a file that
// cannot be read).
Table read_table_file_any(const std::string& path);

// Distinct items in order of first appearance.
std::vector<double> unique(const std::vector<double>& sequence);
// Sorted, each value truncated toward zero equals its position.
bool iscontiguous(const std::vector<double>& list);

// The progression of a checked table (class ids 0..k-1, k >= 2). Draws from
// the process-wide generator, reseeding it first.
Progression multi_gen_prog_np(const Table& arr, std::int64_t numclasses, unsigned threads = 0);

// The data-meter report as a value and as its JSON text; sets
// qdv.measurement_dict when qdv is given.
core::Value report_value(const Progression& results);
std::string jsonout(const Progression& results, state::QDVModel* qdv);

// The text reports.
void humanoutput(const Progression& results, std::ostream& out);
void class1humanoutput(const Table& arr, std::ostream& out);

}  // namespace orvellan::tools::capacity
