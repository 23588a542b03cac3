// The network capacity sizer: the memory-equivalent capacity (MEC), in bits,
// of a network's fully connected layers and their total. Each fully connected
// layer's raw capacity is (in_features + 1) * out_features; the first is
// bounded by 2^31, each later one by the bounded capacity of the fully
// connected layer before it, whatever lies between them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "state/network.hpp"

namespace orvellan::state {

// The bound of the first fully connected layer: 2^31 (not 2^31 - 1).
inline constexpr std::int64_t kFirstLayerBound = std::int64_t{1} << 31;

// The sizer's pair: total capacity, then the bounded capacity per fully
// connected layer in walk order.
struct SizerResult {
  std::int64_t capacity = 0;
  std::vector<std::int64_t> capacities;
  bool operator==(const SizerResult& other) const = default;
};

// A leaf of a module tree as the sizer sees it.
struct SizerLeaf {
  bool fully_connected = false;
  std::int64_t in_features = 0;
  std::int64_t out_features = 0;
};

// Sizes the leaves of a module tree, already flattened depth first. Inline:
// the tensor module sizes torch module trees with it.
inline SizerResult size_leaves(const std::vector<SizerLeaf>& leaves) {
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

// Sizes a sequential network (its layers are the root's leaves). input_size
// is accepted and never used. The torch module overload is
// in the tensor module (state/torch/network_torch.hpp).
SizerResult sizer(const Network& model, std::optional<std::int64_t> input_size = std::nullopt);

}  // namespace orvellan::state
