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

// SIGTERM: deletes cleanfile and stubfile when present and ends the run
// with ExitRequest{143}, recording nothing of its own.
[[noreturn]] void terminatehandler();

// Make the handler the one that runs at the next interrupt check point.
// install_ctrlchandler also installs terminatehandler for SIGTERM.
void install_ctrlchandler();
void install_ctrlchandler2();

}  // namespace orvellan::driver
