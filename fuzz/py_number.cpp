// Python's float() and int() grammar (option values, cleaned cells): a text
// either reads or is refused; a float read prints a repr that reads back as
// the same double, the fast repr path agrees with the plain one, and an int
// read prints as digits that read back as the same int.
#include <cmath>
#include <cstring>
#include <string>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "fuzz/check.hpp"

using namespace orvellan;

namespace {

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view text = fuzz::as_text(data, size);

  const std::optional<double> number = core::parse_py_float(text);
  std::string fast;
  const std::optional<double> fast_number = core::append_py_float_repr(fast, text);
  fuzz::require(number.has_value() == fast_number.has_value(),
                "append_py_float_repr accepts what parse_py_float accepts");
  if (number) {
    fuzz::require(same_double(*number, *fast_number), "both float paths read the same double");
    const std::string repr = core::py_repr(*number);
    fuzz::require(fast == repr, "append_py_float_repr writes py_repr's text");
    const std::optional<double> again = core::parse_py_float(repr);
    fuzz::require(again && same_double(*again, *number), "a float repr reads back");
  }

  if (const std::optional<std::int64_t> integer = core::parse_py_int(text)) {
    std::string digits;
    core::append_py_int(digits, *integer);
    fuzz::require(core::parse_py_int(digits) == integer, "an int's digits read back");
    fuzz::require(digits == std::to_string(*integer), "append_py_int writes decimal digits");
  }
  return 0;
}
