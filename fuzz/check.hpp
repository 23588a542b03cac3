// Shared pieces of the fuzz entry points: the size bound and the property
// check. A failed property must crash so that libFuzzer keeps the input and
// the replay test fails; it is never an error the system would report.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace orvellan::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void property_failed(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

inline void require(bool holds, const char* what) {
  if (!holds) property_failed(what);
}

}  // namespace orvellan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
