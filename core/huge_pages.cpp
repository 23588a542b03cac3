/*
 * Hands out blocks aligned to 2 MiB and sized in whole 2 MiB units, and asks the kernel to back
 * them with huge pages. It gives the same hint for the whole pages inside an existing range. Both
 * madvise results are ignored.
 */
#include "core/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/errors.hpp"

namespace orvellan::core {

void* allocate_on_huge_pages(std::size_t bytes, const char* what) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  // Rounds up to whole units, with a minimum of one: 3 MiB becomes 4 MiB, and 0 becomes 2 MiB.
  // aligned_alloc needs a size that is a multiple of the alignment.
  const std::size_t whole = std::max<std::size_t>(1, (bytes + kHuge - 1) / kHuge) * kHuge;
  void* block = std::aligned_alloc(kHuge, whole);
  if (block == nullptr) throw MemoryError(what);
  ::madvise(block, whole, MADV_HUGEPAGE);
  return block;
}

void advise_huge_pages(const void* begin, const void* end) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(begin);
  const auto last = reinterpret_cast<std::uintptr_t>(end);
  const std::uintptr_t from = (first + page - 1) / page * page;
  if (last > from + page)
    ::madvise(reinterpret_cast<void*>(from), (last - from) / page * page, MADV_HUGEPAGE);
}

}  // namespace orvellan::core
