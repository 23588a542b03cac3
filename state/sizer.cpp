/*
 * Turns each network layer into a sizer leaf, linear layers with their widths and every other
 * layer an empty leaf, then sizes them with size_leaves.
 */
#include "state/sizer.hpp"

namespace orvellan::state {

SizerResult sizer(const Network& model, std::optional<std::int64_t>) {
  std::vector<SizerLeaf> leaves;
  leaves.reserve(model.layers.size());
  for (const auto& layer : model.layers) {
    if (const auto* linear = std::get_if<LinearLayer>(&layer)) {
      leaves.push_back({true, linear->in_features, linear->out_features});
    } else {
      leaves.push_back({});
    }
  }
  return size_leaves(leaves);
}

}  // namespace orvellan::state
