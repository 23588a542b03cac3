// The boosted-tree record: XGBoost's plain-text model dump (written without
// statistics) read into four per-node arrays per tree, and those arrays
// written into the experiment state as one-line dictionary displays that
// the predictor program evaluates after "import numpy as np".
//
// Node layout: arrays indexed by node id, node 0 the root; yes_children -1
// marks a leaf (its value in logits); a value strictly below split_vals[i]
// goes to yes_children[i], any other value to yes_children[i] + 1.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "state/qdvstate.hpp"

namespace orvellan::tools {

struct BranchLine {
  std::int64_t node_id = 0;
  double split_val = 0.0;
  std::int64_t yes_child = 0;
  std::int64_t no_child = 0;  // always yes_child + 1
  std::int64_t split_feat = 0;
};

struct LeafLine {
  std::int64_t node_id = 0;
  double logit = 0.0;
};

// One tree as four arrays of its node-line count, and its leaf count.
struct DumpTree {
  std::vector<double> split_vals;
  std::vector<std::int64_t> yes_children;
  std::vector<std::int64_t> split_feats;
  std::vector<double> logits;
  std::int64_t n_leaves = 0;
};

// "0:[f2<2.45] yes=1,no=2,missing=1" (tabs anywhere are dropped). ValueError
// when a field is missing or is no decimal number.
BranchLine parse_branch(std::string_view line);
// "3:leaf=-0.2" (tabs anywhere are dropped); the value runs to the line end.
LeafLine parse_leaf(std::string_view line);
// The tree whose head line ("booster[k]:") is lines[line_index_start]; its
// node lines run to the next head line or the end. IndexError for a node id
// or a child id outside the tree's node lines.
DumpTree make_tree(std::size_t line_index_start, const std::vector<std::string>& lines);

// Per booster index (ascending), one array of numbers.
using BoosterArrays = std::map<std::int64_t, std::vector<double>>;
using BoosterIntArrays = std::map<std::int64_t, std::vector<std::int64_t>>;

// "{0: np.array([0.5, 0.0]), 1: np.array([...])}": ", " follows an entry at
// position idx only while idx < total_boosters - 1.
std::string write_dict_on_one_line(const BoosterArrays& d, std::int64_t total_boosters);
std::string write_dict_on_one_line(const BoosterIntArrays& d, std::int64_t total_boosters);

// Keeps the first n_classes * max_iter trees of the dump: sets n_boosters,
// MEC (mean leaf count times log2 of the booster count, truncated) and the
// four dictionary texts, then saves the state. ValueError when the dump
// holds fewer trees or the record would hold a single booster (its MEC of 0
// is no usable model capacity).
void update_qdvstate(state::QDVModel& qdv, std::int64_t max_iter,
                     const std::string& string_xgboost_model);

}  // namespace orvellan::tools
