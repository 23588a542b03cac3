// The tool `split_trainval`: divides a cleaned table into a training and a
// validation part, records the split in the experiment state beside the
// input and writes the parts. By default it picks, among training shares
// of 50 % to 90 % of each class, the one whose two parts need the closest
// network capacity; -forcesplit N takes about N % of each class instead, and
// -riskoverfit uses the whole table as both parts. Every class of the table
// has at least one row in the training part.
//
//   split_trainval VALIDATIONCSV -inputfile CLEANDATA [-trainfile TRAINCSV]
//                  [-riskoverfit] [--cleanfile] [-forcesplit N]
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quandrivel/tool.hpp"
#include "tools/capacity_measure.hpp"

namespace orvellan::tools::split_trainval {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

struct SplitResult {
  Table train;
  Table val;
  CapacityMeasurement train_measurement;
  int chosen_j = 0;  // training share 0.1 * chosen_j (0 outside the balanced mode)
};

// The share j in 5 .. 9 whose parts have the smallest capacity difference;
// equal differences go to the later (larger) share.
int choose_share(const std::vector<std::int64_t>& differences_for_5_to_9);

// The balanced split as row positions of the table: one shuffle of its rows
// with the process-wide generator as the caller left it, then a class split
// and two measurements per share (each part with its own class count). The
// generator is left where the chosen share's class split leaves it.
struct SplitRows {
  std::vector<std::size_t> train, val;  // rows of the table, in the parts' order
  CapacityMeasurement train_measurement;
  int chosen_j = 0;
};
SplitRows balanced_split_rows(const Table& data_np_arr);

// The balanced split: one shuffle of a copy of the table with the
// process-wide generator as the caller left it, then a class split and two
// measurements per share (each part with its own class count); returns the
// chosen share's parts and its training measurement. n_classes is not
// consulted.
SplitResult multicapacity_based_train_val_split(const Table& data_np_arr, std::int64_t n_classes);

// A table's rows in the split-file form, formatted once (in pieces of rows,
// on all cores), or taken from a text already in that form: all() is the
// whole table's text in pieces, of(rows) the texts of the given rows in
// their order. The views point into this object.
class RowTexts {
 public:
  explicit RowTexts(const Table& t);
  // text: rows in the split-file form, each ended by a line feed.
  explicit RowTexts(std::string text);
  RowTexts(const RowTexts&) = delete;  // the views would point into the original
  RowTexts& operator=(const RowTexts&) = delete;
  RowTexts(RowTexts&&) = default;  // the pieces' texts stay where they are
  RowTexts& operator=(RowTexts&&) = default;
  std::vector<std::string_view> all() const;
  std::vector<std::string_view> of(std::span<const std::size_t> rows) const;

 private:
  std::vector<std::string> pieces_;
  std::vector<std::string_view> rows_;
};

// The split-file form: every value in shortest round-trip decimal text,
// joined by "," and ended by a line feed.
std::string split_file_text(const Table& t);

}  // namespace orvellan::tools::split_trainval
