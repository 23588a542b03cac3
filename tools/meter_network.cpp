/*
 * Turns a network's outputs into one class index per row. The path overload reads the file and
 * hands the network to the in-memory overload. That overload validates the network, checks the
 * input width, runs one forward pass through the tensor backend and reduces each output row to a
 * class.
 */
#include "tools/meter_network.hpp"

#include <variant>

#include "core/errors.hpp"
#include "state/network.hpp"
#include "state/tensor_backend.hpp"

namespace orvellan::tools::meter {

std::vector<std::int64_t> classify_with_network(const std::string& path,
                                                const std::vector<double>& table, std::size_t rows,
                                                std::size_t cols) {
  return classify_with_network(state::read_network_file(path), table, rows, cols);
}

std::vector<std::int64_t> classify_with_network(const state::Network& network,
                                                const std::vector<double>& table, std::size_t rows,
                                                std::size_t cols) {
  state::validate_network(network);
  // Only the first linear layer in the list is checked; a network with no linear layer reaches the
  // forward pass unchecked.
  for (const auto& layer : network.layers) {
    if (const auto* linear = std::get_if<state::LinearLayer>(&layer)) {
      if (linear->in_features != static_cast<std::int64_t>(cols))
        throw core::ValueError("the network takes " + std::to_string(linear->in_features) +
                               " attributes, the data has " + std::to_string(cols));
      break;
    }
  }
  const state::NetworkOutput output = state::tensor_backend().forward(network, table, rows, cols);
  // The output must be rows × k, because each row's values are read at r * k.
  if (output.shape.size() != 2 || output.shape[0] != static_cast<std::int64_t>(rows))
    throw core::ValueError("the network gave no output row per input row");
  const auto k = static_cast<std::size_t>(output.shape[1]);
  std::vector<std::int64_t> classes(rows, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = output.values.data() + r * k;
    if (k == 1) {
      // With a single output, the threshold is 0, e.g. -0.3 gives 0 and 0.0 gives 1.
      classes[r] = row[0] >= 0.0f ? 1 : 0;
      continue;
    }
    std::size_t best = 0;
    // The strict comparison keeps the first of equal maxima.
    for (std::size_t c = 1; c < k; ++c)
      if (row[c] > row[best]) best = c;
    classes[r] = static_cast<std::int64_t>(best);
  }
  return classes;
}

}  // namespace orvellan::tools::meter
