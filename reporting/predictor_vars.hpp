// The predictor program's template values: what a run knows about its input
// (columns, target, ignored columns and classes, class mapping) and the
// model-info record, gathered into the one mapping the predictor template
// reads. Values keep their kinds and reach the program through the literal
// writer; the few texts inserted as source (the quoted kind and target, the
// header comment, the docstring, the tree tables) are made safe here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace orvellan::reporting {

// What the run contributes to the predictor values.
struct PredictorRun {
  std::vector<std::string> inputs;      // the input words as typed
  std::vector<std::string> csv_header;  // column names; "0", "1", ... when headerless
  bool headerless = false;
  std::string target;  // -target, empty when not given
  std::int64_t target_column = 0;
  std::vector<std::string> igncol;  // ignored columns (names, or numbers as text)
  std::vector<std::string> ignorelabels;
  core::Value remapping = core::Value(core::Dict{});  // class label -> class id
  std::string classmapping = "{}";                    // the -cm text
  std::string ignorecolumns;                          // the -ignorecolumns text
  std::string ignoreclasses;                          // the -ignoreclasses text
  std::int64_t attributerank = -1;                    // -1 without -rank
  std::int64_t n_attrs = 0;
  std::int64_t n_classes = 0;
  std::string algorithm = "RF";  // "DT", "NN" or "RF"
};

// Positions of the ignored columns in the input row.
std::vector<std::int64_t> ignored_positions(const PredictorRun& run);
// Positions of the kept attribute columns, counted in a row without the
// target. ValueError for a -target missing from the header or, headerless,
// no whole number.
std::vector<std::int64_t> important_positions(const PredictorRun& run);

// Every template value, in the order the template documents them; the
// three placeholders (header_str, system_meter_str, add_cleanfile_flag)
// hold their validation-copy values. KeyError when the record lacks a key.
core::Value build_predictor_vars(const PredictorRun& run, const core::Value& model_info);

// A Python string literal in single quotes whose value is `text` (control
// characters escaped, so it stays on one line).
std::string quoted_literal(std::string_view text);
// Comment lines for the program head: every line starts with "#", and a line
// break inside a line is written as \n so it cannot start program code.
std::string header_comment(const std::vector<std::string>& lines);
// The system-meter section as the program's docstring: three double quotes,
// a line break, the text with backslashes and double quotes escaped, a line
// break and three double quotes.
std::string system_meter_docstring(std::string_view section);
// The class mapping as the program receives it: the run's mapping when it
// is not empty, else the -cm text read as a literal mapping ("{}" when
// that is empty). ValueError when the -cm text is no literal mapping.
core::Value mapping_value(const core::Value& remapping, std::string_view classmapping);
// A boosted-tree table ("{0: np.array([...]), ...}") checked and written
// again through the literal writer; the empty text stays empty. ValueError
// for any other form.
std::string booster_table(std::string_view text);

}  // namespace orvellan::reporting
