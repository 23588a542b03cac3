// Capability probes: whether an optional component is present in this build.
#pragma once

namespace orvellan::driver {

// The executable packager (this build has none).
bool canExe();
// Starts canExe's probe (a python3 child) beside the rest of the start-up;
// canExe waits for its answer. Without it, canExe starts the probe itself.
void start_packager_probe();
// The HTTP client library of the cloud client.
bool canRemote();
// The in-process engine: the local back end and the job service.
bool canLocal();
// python3 on PATH with numpy, which the written predictor needs; asked
// once per process.
bool hasNumpy();
// Starts hasNumpy's probe (a python3 child) beside the rest of the start-up.
// Without it, the first question starts the probe itself.
void start_numpy_probe();
// hasNumpy's answer without its diagnostic line.
bool numpy_probe_answer();
// Whether the tensor library would find a CUDA device, asked without loading
// it: never in a build whose tensor library has no GPU back end (known when
// the build is configured); otherwise the answer of the CUDA driver.
bool hasGPU();

}  // namespace orvellan::driver
