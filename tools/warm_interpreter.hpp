// python3 interpreters started ahead of the predictor runs, each with the
// modules a predictor program imports already loaded: the import of numpy,
// scipy and multiprocessing (a third of a second on each run) then happens
// while the table is cleaned and the model is built.
//
// Each interpreter takes one program and runs it as `python3 PROGRAM
// ARGS...` would: in itself (never a fork of a shared one, whose pages every
// run would copy on its first write), as `__main__`, with the program's
// folder first on the module path, in the caller's working directory, with
// the caller's standard input, its own standard output (and standard error,
// when captured), and the exit status the interpreter gives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/meter_process.hpp"

namespace orvellan::tools::meter {

// Starts `count` interpreters (python3 from PATH) beside those not taken
// yet. Never throws: an interpreter that cannot be started is simply not
// there, and programs then run as children of their own.
void warm_python3(int count);

// Runs argv (python3, a program file, its arguments) in an interpreter not
// taken yet and waits for it; nullopt when none takes it (none left, or the
// environment changed since they started, which their imports may have
// read), so the caller runs it as a child of its own.
std::optional<ChildOutput> run_in_warm_python3(const std::vector<std::string>& argv,
                                               ChildErrors errors);

// Ends the interpreters not taken and waits for them.
void end_warm_python3();

}  // namespace orvellan::tools::meter
