// The grown networks as the network file holds them (state/network.hpp):
// Linear (d -> k), ReLU, Linear (k -> outputs), or a single Linear when
// growth kept one hidden unit. Element types follow the units' weights (a
// matrix mixing float32 and float64 rows is float64).
//
// Two classes: dead hidden units (all weights 0) are left out with their
// output weight; one output logit, whose three-layer bias is
// zero-dimensional. Several classes: no unit is left out; a hidden unit is
// the mean of its class rows; one output per class.
#pragma once

#include "state/network.hpp"
#include "tools/autosizing_network.hpp"

namespace orvellan::tools::autosizing {

// The network to write, logging the pruning lines and the list of living
// units at INFO. ValueError when no living hidden unit remains (two
// classes) or the network has no hidden unit.
state::Network export_network(const AutoSizingNN& network);
state::Network export_network(const AutoSizingNNMulti& network);

// "[1, 3, 4]".
std::string living_list_text(const std::vector<std::int64_t>& positions);

}  // namespace orvellan::tools::autosizing
