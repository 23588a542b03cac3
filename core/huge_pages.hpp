// Large working blocks that are read all over: asked for in huge pages where
// the system offers them, since on ordinary pages a fresh page costs a fault
// and nearly every far read a TLB miss.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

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

// An array of `count` T on huge pages (allocate_on_huge_pages), left
// uninitialised: for trivial types that are written before being read.
template <class T>
using HugePageArray = std::unique_ptr<T[], FreeHugePages>;
template <class T>
HugePageArray<T> huge_page_array(std::size_t count, const char* what) {
  return HugePageArray<T>(static_cast<T*>(allocate_on_huge_pages(count * sizeof(T), what)));
}

}  // namespace orvellan::core
