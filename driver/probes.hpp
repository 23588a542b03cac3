// Capability probes: whether an optional component is present in this build.
#pragma once

namespace orvellan::driver {

// The executable packager: python3 on PATH imports PyInstaller.__main__.
bool canExe();
// The HTTP client library of the cloud client.
bool canRemote();
// The in-process engine: the local back end and the job service.
bool canLocal();
// python3 on PATH finds numpy, which the written predictor needs.
bool hasNumpy();
// Starts the one python3 child that answers canExe and hasNumpy (asked once
// per process), beside the rest of the start-up. Without it, the first
// question starts it.
void start_library_probe();
// hasNumpy's answer without its diagnostic line.
bool numpy_probe_answer();
// Whether the tensor library would find a CUDA device, asked without loading
// it: never in a build whose tensor library has no GPU back end (known when
// the build is configured); otherwise the answer of the CUDA driver.
bool hasGPU();

}  // namespace orvellan::driver
