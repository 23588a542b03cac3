// The process memory sampler of the ranking profiler: runs one call on the
// calling thread while a thread of its own reads the resident set of the
// process at a fixed interval. Everything is read from procfs, so nothing
// in the measured call is instrumented and the sampler costs one small read
// per interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace orvellan::tools {

// The resident set of this process in MiB (procfs self/statm: resident
// pages × page size / 2^20); nullopt when it cannot be read.
std::optional<double> resident_mib();

// MemAvailable of procfs meminfo in bytes; nullopt when it cannot be read.
std::optional<std::uint64_t> available_memory_bytes();

using ResidentReader = std::function<std::optional<double>()>;

// Runs call to completion on this thread and returns the resident-set
// samples in MiB: one before the call, one per interval while it runs, one
// after it. An error of the call is rethrown once the sampler has stopped;
// a reading that fails is an OSError (after the call has finished).
std::vector<double> memory_usage(
    const std::function<void()>& call, const ResidentReader& read = resident_mib,
    std::chrono::milliseconds interval = std::chrono::milliseconds(100));

}  // namespace orvellan::tools
