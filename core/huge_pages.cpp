#include "core/huge_pages.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

#include "core/errors.hpp"

namespace orvellan::core {

void* allocate_on_huge_pages(std::size_t bytes, const char* what) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const std::size_t whole = std::max<std::size_t>(1, (bytes + kHuge - 1) / kHuge) * kHuge;
  void* block = std::aligned_alloc(kHuge, whole);
  if (block == nullptr) throw MemoryError(what);
  ::madvise(block, whole, MADV_HUGEPAGE);
  return block;
}

}  // namespace orvellan::core
