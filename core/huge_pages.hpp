// Large working blocks that are read all over: asked for in huge pages where
// the system offers them, since on ordinary pages a fresh page costs a fault
// and nearly every far read a TLB miss.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "core/errors.hpp"

namespace orvellan::core {

// A block of at least `bytes` bytes (a whole number of 2 MiB pages, at
// least one), 2 MiB aligned, to be released with std::free; MemoryError with
// `what` when it cannot be had.
void* allocate_on_huge_pages(std::size_t bytes, const char* what);

// Asks for huge pages for the whole pages of [begin, end) that lie in an
// existing block (a vector's unused capacity, say), where the system offers
// them; a hint only, nothing fails.
void advise_huge_pages(const void* begin, const void* end);

struct FreeHugePages {
  void operator()(void* block) const { std::free(block); }
};

// An array of `count` T, left uninitialised (for trivial types written
// before they are read), on huge pages (allocate_on_huge_pages) when it fills
// at least one; MemoryError with `what` when it cannot be had.
template <class T>
using HugePageArray = std::unique_ptr<T[], FreeHugePages>;
template <class T>
HugePageArray<T> huge_page_array(std::size_t count, const char* what) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const std::size_t bytes = count * sizeof(T);
  void* block = bytes >= kHuge ? allocate_on_huge_pages(bytes, what) : std::malloc(bytes + 1);
  if (block == nullptr) throw MemoryError(what);
  return HugePageArray<T>(static_cast<T*>(block));
}

}  // namespace orvellan::core
