// Large working blocks that are read all over: asked for in huge pages where
// the system offers them, since on ordinary pages a fresh page costs a fault
// and nearly every far read a TLB miss.
#pragma once

#include <cstddef>

namespace orvellan::core {

// A block of at least `bytes` bytes (a whole number of 2 MiB pages, at
// least one), 2 MiB aligned, to be released with std::free; MemoryError with
// `what` when it cannot be had.
void* allocate_on_huge_pages(std::size_t bytes, const char* what);

// Asks for huge pages for the whole pages of [begin, end) that lie in an
// existing block (a vector's unused capacity, say), where the system offers
// them; a hint only, nothing fails.
void advise_huge_pages(const void* begin, const void* end);

}  // namespace orvellan::core
