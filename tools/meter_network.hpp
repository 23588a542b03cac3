// The bias meter's network evaluation, through the tensor module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/network.hpp"

namespace orvellan::tools::meter {

// Loads the network file at `path`, runs it once on the row-major table of
// `rows` x `cols` values (as 32-bit floats, on the first CUDA device when
// there is one) and returns each row's class: with one output 1 where the
// output is at or above 0, else 0; with several, the index of the largest
// output (the first of equal ones). ValueError when the network's input
// width differs from `cols`.
std::vector<std::int64_t> classify_with_network(const std::string& path,
                                                const std::vector<double>& table, std::size_t rows,
                                                std::size_t cols);
// The same for a network at hand (the experiment state's trained one).
std::vector<std::int64_t> classify_with_network(const state::Network& network,
                                                const std::vector<double>& table, std::size_t rows,
                                                std::size_t cols);

}  // namespace orvellan::tools::meter
