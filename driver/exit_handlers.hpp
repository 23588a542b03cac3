// What runs once when a run has ended, after its run report is written: the
// back end's clean-up (the local workspace removed; at the cloud service the
// job files wiped, then the job service stopped).
#pragma once

#include <functional>

namespace orvellan::driver {

void register_exit_handler(std::function<void()> handler);

// Runs the registered handlers in the reverse order of registration, each
// once, and forgets them. The interrupt that may have ended the run is
// consumed first, so it does not cancel their requests; an error or a new
// Ctrl-C ends only the handler it meets.
void run_exit_handlers();

}  // namespace orvellan::driver
