// The engine of `orvellan`: every tool runs in this process.
#include "driver/local_engine.hpp"
#include "quandrivel/meter.hpp"
#include "tools/registry.hpp"

namespace orvellan::driver::local_engine {

bool present() { return true; }

void connect(const std::string& server, const std::optional<std::int64_t>& port, bool quiet) {
  tools::register_all_tools();
  quandrivel::Meter::dontconnect(server, port, quiet);
}

}  // namespace orvellan::driver::local_engine
