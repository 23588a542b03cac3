#include "core/pynum.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace orvellan::core {

double py_int_true_divide(std::int64_t a, std::int64_t b) {
  constexpr std::uint64_t kExact = std::uint64_t{1} << 53;  // ints a double holds exactly
  std::uint64_t n = a < 0 ? 0 - static_cast<std::uint64_t>(a) : static_cast<std::uint64_t>(a);
  std::uint64_t d = b < 0 ? 0 - static_cast<std::uint64_t>(b) : static_cast<std::uint64_t>(b);
  // Both exact: IEEE division is the exact quotient rounded once.
  if (n <= kExact && d <= kExact) return static_cast<double>(a) / static_cast<double>(b);
  // A quotient of at least 56 bits, its last bit set when anything remains,
  // rounds to 53 bits as the exact quotient does; the shift back is exact.
  int shift =
      std::max(0, 56 + static_cast<int>(std::bit_width(d)) - static_cast<int>(std::bit_width(n)));
  unsigned __int128 scaled = static_cast<unsigned __int128>(n) << shift;
  unsigned __int128 q = scaled / d;
  q |= static_cast<unsigned __int128>(scaled % d != 0);
  double magnitude = std::ldexp(static_cast<double>(q), -shift);
  return (a < 0) != (b < 0) ? -magnitude : magnitude;
}

}  // namespace orvellan::core
