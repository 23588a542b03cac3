// The engine of `orvellan-cloud`: none; every job runs at the cloud service.
#include "core/errors.hpp"
#include "driver/local_engine.hpp"

namespace orvellan::driver::local_engine {

bool present() { return false; }

void connect(const std::string&, const std::optional<std::int64_t>&, bool) {
  // The local branch refuses a program without the engine (36) first.
  throw core::RuntimeError("this program has no local engine");
}

}  // namespace orvellan::driver::local_engine
