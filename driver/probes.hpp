// Capability probes: whether an optional component is present in this build.
#pragma once

#include <string>
#include <vector>

namespace orvellan::driver {

// The executable packager: python3 on PATH imports PyInstaller.__main__.
bool canExe();
// The HTTP client library of the cloud client.
bool canRemote();
// The in-process engine: the local back end and the job service.
bool canLocal();
// python3 on PATH finds numpy, which the written predictor needs.
bool hasNumpy();
// Starts one python3 child that answers both canExe and hasNumpy, beside the
// rest of the start-up. Without it, each question that needs the
// interpreter asks one of its own when first asked.
void start_library_probe();
// Whether the probes' DEBUG records are written in this process now.
bool probe_records_written();
// The directories the search-path probe reported (the interpreter's module
// path): numpy found there needs no interpreter.
void set_interpreter_search_path(std::vector<std::string> directories);
// Looks numpy up in the directories the search-path probe printed while the
// interpreter is still ending: when they are the ones it reports, the numpy
// question takes this answer instead of looking again.
void look_up_numpy_ahead(std::vector<std::string> directories);
// hasNumpy's answer without its diagnostic line; asked once per process.
bool numpy_probe_answer();
// Whether the tensor library would find a CUDA device, asked without loading
// it: never in a build whose tensor library has no GPU back end (known when
// the build is configured); otherwise the answer of the CUDA driver.
bool hasGPU();

}  // namespace orvellan::driver
