/*
 * Turns a boosted-tree text dump into the per-booster arrays the predictor walks, and stores them
 * in the QDV model record. update_qdvstate splits the dump into lines and takes each line
 * containing "booster" as the start of a tree. make_tree then reads the lines up to the next such
 * header, using parse_branch or parse_leaf on each. The arrays are indexed by node id and written
 * as one-line dict texts, beside the booster count and the capacity figure, before the record is
 * saved. Bad input raises errors of Python's kinds with Python's messages.
 */
#include "tools/xgb_dump.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>

#include "core/errors.hpp"
#include "core/pytext.hpp"

namespace orvellan::tools {
namespace {

// The dump indents each node line with tabs by its depth; they are dropped before the fixed-offset
// parsing below.
std::string without_tabs(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line)
    if (c != '\t') out.push_back(c);
  return out;
}

// Behaves like Python's str.index: a missing substring is a ValueError, never npos.
std::size_t index_of(const std::string& text, std::string_view what, std::size_t from = 0) {
  const std::size_t at = text.find(what, from);
  if (at == std::string::npos) throw core::ValueError("substring not found");
  return at;
}

// text[begin:end] with Python's clamping of the bounds.
std::string slice(const std::string& text, std::size_t begin, std::size_t end) {
  // An empty or reversed range, or a begin past the text, gives ""; an end past the text is
  // clamped to its size.
  if (begin >= text.size() || end <= begin) return {};
  return text.substr(begin, std::min(end, text.size()) - begin);
}

// Parses by Python's int() rules, and the error text matches int()'s.
std::int64_t to_int(const std::string& text) {
  const std::optional<std::int64_t> v = core::parse_py_int(text);
  if (!v)
    throw core::ValueError("invalid literal for int() with base 10: " + core::py_repr_str(text));
  return *v;
}

// Parses by Python's float() rules, and the error text matches float()'s.
double to_float(const std::string& text) {
  const std::optional<double> v = core::parse_py_float(text);
  if (!v) throw core::ValueError("could not convert string to float: " + core::py_repr_str(text));
  return *v;
}

// Python's str.splitlines(): "\n", "\r\n" and "\r" end a line; no empty
// line after a final line break.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // A "\r\n" pair is one break, so its "\n" is skipped here rather than ending an empty line.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // A last line without a break is kept; text ending in a break adds no empty line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Ids must lie in [0, n) because they index the tree's arrays; head is the header's line index,
// named in the message.
void check_node(std::int64_t id, std::size_t n, std::size_t head, const char* what) {
  if (id < 0 || static_cast<std::size_t>(id) >= n)
    throw core::IndexError("booster dump line " + std::to_string(head) + ": " + what + " " +
                           std::to_string(id) + " is outside the tree's " + std::to_string(n) +
                           " node lines");
}

template <typename T>
void append_list(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    // Doubles use Python's repr, so the text reads back as the same floats; integers use plain
    // decimal.
    if constexpr (std::is_same_v<T, double>)
      core::append_py_repr(out, values[i]);
    else
      out += std::to_string(values[i]);
  }
  out += ']';
}

template <typename Map>
std::string one_line(const Map& d, std::int64_t total_boosters) {
  std::string out = "{";
  std::int64_t idx = 0;
  for (const auto& [booster_index, values] : d) {
    out += std::to_string(booster_index);
    out += ": np.array(";
    append_list(out, values);
    out += ')';
    if (idx < total_boosters - 1) out += ", ";
    ++idx;
  }
  out += '}';
  return out;
}

}  // namespace

// For "0:[f2<0.5] yes=1,no=2,missing=1", node_id comes from before ":" (0). yes_child runs from
// past "yes=" to the first comma (1). The text from the first "f" to "]" is "f2<0.5", giving
// feature 2 and threshold 0.5. The no child is taken as yes_child + 1; the "no=" field is not
// read.
BranchLine parse_branch(std::string_view raw) {
  const std::string line = without_tabs(raw);
  BranchLine b;
  b.node_id = to_int(slice(line, 0, index_of(line, ":")));
  b.yes_child = to_int(slice(line, index_of(line, "yes") + 4, index_of(line, ",")));
  b.no_child = b.yes_child + 1;
  const std::string threshold_raw_str = slice(line, index_of(line, "f"), index_of(line, "]"));
  const std::size_t less = index_of(threshold_raw_str, "<");
  b.split_feat = to_int(slice(threshold_raw_str, 1, less));
  b.split_val = to_float(slice(threshold_raw_str, less + 1, threshold_raw_str.size()));
  return b;
}

// For "3:leaf=0.25" this gives node 3 and logit 0.25.
LeafLine parse_leaf(std::string_view raw) {
  const std::string line = without_tabs(raw);
  LeafLine l;
  l.node_id = to_int(slice(line, 0, index_of(line, ":")));
  l.logit = to_float(slice(line, index_of(line, "leaf=") + 5, line.size()));
  return l;
}

// A tree's node lines run from after its header to the next line containing "booster", or to the
// end. There are n such lines, and all four arrays get n slots indexed by node id. Leaves set
// their yes child to -1 and their logit; branches set split value, feature and yes child. A slot
// no line names keeps 0.
DumpTree make_tree(std::size_t line_index_start, const std::vector<std::string>& lines) {
  std::size_t line_stop = lines.size();
  for (std::size_t pointer = line_index_start + 1; pointer < lines.size(); ++pointer) {
    if (lines[pointer].find("booster") != std::string::npos) {
      line_stop = pointer;
      break;
    }
  }
  // A header on the last line gives first == size, so n is 0 and the tree is empty.
  const std::size_t first = std::min(line_index_start + 1, lines.size());
  const std::size_t n = line_stop > first ? line_stop - first : 0;
  DumpTree t;
  t.split_vals.assign(n, 0.0);
  t.yes_children.assign(n, 0);
  t.split_feats.assign(n, 0);
  t.logits.assign(n, 0.0);
  for (std::size_t i = first; i < line_stop; ++i) {
    const std::string& line = lines[i];
    // Any line containing "leaf" counts as a leaf toward n_leaves; the rest are parsed as
    // branches.
    if (line.find("leaf") != std::string::npos) {
      ++t.n_leaves;
      const LeafLine leaf = parse_leaf(line);
      check_node(leaf.node_id, n, line_index_start, "node id");
      t.yes_children[static_cast<std::size_t>(leaf.node_id)] = -1;
      t.logits[static_cast<std::size_t>(leaf.node_id)] = leaf.logit;
    } else {
      const BranchLine branch = parse_branch(line);
      check_node(branch.node_id, n, line_index_start, "node id");
      // The predictor walks to yes_child and yes_child + 1: both must exist.
      check_node(branch.yes_child, n, line_index_start, "yes child");
      check_node(branch.no_child, n, line_index_start, "no child");
      const auto at = static_cast<std::size_t>(branch.node_id);
      t.split_vals[at] = branch.split_val;
      t.split_feats[at] = branch.split_feat;
      t.yes_children[at] = branch.yes_child;
    }
  }
  return t;
}

std::string write_dict_on_one_line(const BoosterArrays& d, std::int64_t total_boosters) {
  return one_line(d, total_boosters);
}

std::string write_dict_on_one_line(const BoosterIntArrays& d, std::int64_t total_boosters) {
  return one_line(d, total_boosters);
}

void update_qdvstate(state::QDVModel& qdv, std::int64_t max_iter,
                     const std::string& string_xgboost_model) {
  const std::vector<std::string> lines_of_model = split_lines(string_xgboost_model);
  std::vector<std::size_t> indices_where_a_new_tree_starts;
  for (std::size_t i = 0; i < lines_of_model.size(); ++i)
    if (lines_of_model[i].find("booster") != std::string::npos)
      indices_where_a_new_tree_starts.push_back(i);

  // One tree per class per round: 3 classes with a best tree limit of 10 give 30 boosters.
  const std::int64_t total_boosters = qdv.n_classes * max_iter;
  if (total_boosters <= 0)
    throw core::ZeroDivisionError("the boosted-tree record would hold no booster (" +
                                  std::to_string(qdv.n_classes) + " classes, best tree limit " +
                                  std::to_string(max_iter) + ")");
  // log2(1) = 0: a lone booster has the capacity figure 0, which the
  // predictor divides by.
  if (total_boosters == 1)
    throw core::ValueError(
        "a boosted-tree model of a single booster has the capacity figure 0; at least two "
        "classes are needed");
  // Trees past total_boosters in the dump are ignored; only the first total_boosters headers are
  // read.
  if (static_cast<std::int64_t>(indices_where_a_new_tree_starts.size()) < total_boosters)
    throw core::ValueError(
        "the booster dump holds " + std::to_string(indices_where_a_new_tree_starts.size()) +
        " trees, fewer than the " + std::to_string(total_boosters) + " boosters to keep");

  BoosterArrays split_vals_dict;
  BoosterIntArrays yes_children_dict;
  BoosterIntArrays split_feats_dict;
  BoosterArrays logits_dict;
  std::int64_t total_leaves = 0;
  for (std::int64_t k = 0; k < total_boosters; ++k) {
    DumpTree tree =
        make_tree(indices_where_a_new_tree_starts[static_cast<std::size_t>(k)], lines_of_model);
    total_leaves += tree.n_leaves;
    split_vals_dict.emplace(k, std::move(tree.split_vals));
    yes_children_dict.emplace(k, std::move(tree.yes_children));
    split_feats_dict.emplace(k, std::move(tree.split_feats));
    logits_dict.emplace(k, std::move(tree.logits));
  }
  const double boosters = static_cast<double>(total_boosters);
  qdv.n_boosters = core::Value(total_boosters);
  // MEC = trunc(leaves per booster × log2(boosters)); 240 leaves over 30 boosters gives 8 × 4.907
  // = 39.26, stored as 39.
  qdv.MEC = core::Value(static_cast<std::int64_t>(
      std::trunc(static_cast<double>(total_leaves) / boosters * std::log2(boosters))));
  qdv.split_vals_dict = write_dict_on_one_line(split_vals_dict, total_boosters);
  qdv.split_feats_dict = write_dict_on_one_line(split_feats_dict, total_boosters);
  qdv.yes_children_dict = write_dict_on_one_line(yes_children_dict, total_boosters);
  qdv.logits_dict = write_dict_on_one_line(logits_dict, total_boosters);
  // Saved only after every field above is set; an error earlier leaves the record unsaved.
  qdv.save();
}

}  // namespace orvellan::tools
