// The processor cores this process may run on.
#pragma once

namespace orvellan::core {

// Cores in this process's affinity mask (what taskset, cgroup cpusets and
// container limits leave it), at least 1; the machine's count when the mask
// cannot be read.
unsigned usable_cores();

}  // namespace orvellan::core
