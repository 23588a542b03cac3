// The network-file reader (`model.pt`, and the network inside the state):
// any text either reads as a valid network or raises ValueError, and a
// network read writes to text that reads back as the same network.
#include "core/errors.hpp"
#include "fuzz/check.hpp"
#include "state/network.hpp"

using namespace orvellan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  state::Network network;
  try {
    network = state::network_from_json(fuzz::as_text(data, size));
  } catch (const core::ValueError&) {
    return 0;
  }
  state::validate_network(network);
  const std::string written = state::network_to_json(network);
  fuzz::require(state::network_from_json(written) == network,
                "a written network reads back the same");
  fuzz::require(!state::module_text(network).empty(), "a network read prints its module tree");
  return 0;
}
