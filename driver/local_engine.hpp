// The in-process engine (the tool registry and the job service of this
// process) is chosen when a program is linked, never at run time: `orvellan`
// links driver/engine/in_process.cpp, `orvellan-cloud` driver/engine/none.cpp,
// which carries no tool, so that program links neither the tools nor the
// libraries their modules open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvellan::driver::local_engine {

// Whether this program carries the engine (the answer of canLocal).
bool present();

// Local mode: fills the tool registry, then sets up the local back end and
// the in-process job service (Meter::dontconnect). Raises without the engine.
void connect(const std::string& server, const std::optional<std::int64_t>& port, bool quiet);

}  // namespace orvellan::driver::local_engine
