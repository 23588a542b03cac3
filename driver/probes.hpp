// Capability probes: whether an optional component is present in this build.
#pragma once

namespace orvellan::driver {

// The executable packager (this build has none).
bool canExe();
// The HTTP client library of the cloud client.
bool canRemote();
// The in-process engine: the local back end and the job service.
bool canLocal();
// python3 on PATH with numpy, which the written predictor needs.
bool hasNumpy();

}  // namespace orvellan::driver
