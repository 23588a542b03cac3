// A python3 interpreter started ahead of the predictor runs, with the
// modules a predictor program imports already loaded. Each program run in it
// is a fork of that interpreter, started in the caller's working directory
// and environment, with the caller's standard input and its own standard
// output (and standard error, when captured), and runs as `python3 PROGRAM
// ARGS...` would: as `__main__`, with its own directory first on the module
// path, ending with the status the interpreter would give. The validation
// runs come on their own shortly after the model is built: the import of
// numpy, scipy and multiprocessing (a quarter of a second on each run) then
// happens once, while the model is built.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/meter_process.hpp"

namespace orvellan::tools::meter {

// Starts the process's warm interpreter (python3 from PATH) unless it runs
// already. Never throws: an interpreter that cannot be started is simply not
// there, and programs then run as children of their own.
void warm_python3();

// Runs argv (python3, a program file, its arguments) in the warm interpreter
// and waits for it; nullopt when no warm interpreter takes it (none started,
// or it has ended), so the caller runs it as a child of its own.
std::optional<ChildOutput> run_in_warm_python3(const std::vector<std::string>& argv,
                                               ChildErrors errors);

// Ends the warm interpreter, if any, and waits for it (tests).
void end_warm_python3();

}  // namespace orvellan::tools::meter
