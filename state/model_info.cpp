// The model-info record: the part of the experiment state that the predictor
// program needs, as plain data (numbers, booleans, texts, lists and maps),
// so that its printed literal form reads back as literal data.
#include <cstdint>

#include "state/qdvstate.hpp"

namespace orvellan::state {

namespace {

core::Value plain_list(const FloatVector& values) {
  core::List out;
  out.reserve(values.size());
  for (double v : values) out.emplace_back(v);
  return core::Value(std::move(out));
}

core::Value plain_rows(const FloatMatrix& rows) {
  core::List out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(plain_list(row));
  return core::Value(std::move(out));
}

core::Value plain_ints(const std::vector<std::int64_t>& values) {
  core::List out;
  out.reserve(values.size());
  for (auto v : values) out.emplace_back(v);
  return core::Value(std::move(out));
}

}  // namespace

core::Value QDVModel::get_model_info() const {
  core::Dict info;
  info.set("model_cap", MEC);
  info.set("energy_thresholds", energy_thresholds);
  info.set("leaf_labels", leaf_labels);
  info.set("default_label", default_label);
  info.set("list_of_cols_to_normalize", plain_ints(list_of_cols_to_normalize));
  info.set("pcatrue", pcatrue);
  info.set("whiten", whiten);
  info.set("start_label", start_label);
  info.set("n_boosters", n_boosters);
  info.set("w_h", plain_rows(w_h));
  info.set("b_h", plain_list(b_h));
  info.set("w_o", plain_rows(w_o));
  info.set("b_o", plain_list(b_o));
  info.set("pca_mean", plain_list(pca_mean));
  info.set("pca_components", plain_rows(components));
  info.set("explained_variance", plain_list(explained_variance));
  info.set("column_mappings", mappings);
  info.set("n_output_logits", n_output_logits);
  info.set("split_vals_dict", split_vals_dict);
  info.set("split_feats_dict", split_feats_dict);
  info.set("yes_children_dict", yes_children_dict);
  info.set("logits_dict", logits_dict);
  return core::Value(std::move(info));
}

}  // namespace orvellan::state
