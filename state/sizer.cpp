#include "state/sizer.hpp"

#include <algorithm>

namespace orvellan::state {

SizerResult size_leaves(const std::vector<SizerLeaf>& leaves) {
  SizerResult result;
  std::int64_t bound = kFirstLayerBound;
  for (const auto& leaf : leaves) {
    if (!leaf.fully_connected) continue;
    // Widths come from files; the product is taken wide so that it cannot wrap.
    const __int128 raw = (static_cast<__int128>(leaf.in_features) + 1) * leaf.out_features;
    const std::int64_t bounded = raw < bound ? static_cast<std::int64_t>(raw) : bound;
    result.capacities.push_back(bounded);
    result.capacity += bounded;
    bound = bounded;
  }
  return result;
}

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
