// What Ctrl-C does during a run: abort (deleting the run's temporary files)
// or, while the driver waits for a rigor search, end only that wait.
#pragma once

namespace orvellan::driver {

// Abort: deletes cleanfile and stubfile when present, records
// "CTRL-C: aborting." with -3 and ends the run with ExitRequest{-3}.
[[noreturn]] void ctrlchandler();
// Training interrupt: records "CTRL-C: interrupt training." with -3 and
// raises KeyboardInterrupt; the files stay.
[[noreturn]] void ctrlchandler2();

// Make the handler the one that runs at the next interrupt check point.
void install_ctrlchandler();
void install_ctrlchandler2();

}  // namespace orvellan::driver
