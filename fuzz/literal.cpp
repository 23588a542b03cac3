// The literal reader (the model-info record, values handed between tools):
// any text either reads or raises an error of its kind, and the repr of a
// value read reads back to the same repr.
#include "core/literal.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "fuzz/check.hpp"

using namespace orvellan;

namespace {

// repr() writes inf and nan as names, which are no literals (in Python too).
bool all_finite(const core::Value& value) {
  if (value.is_float()) return std::isfinite(value.as_double());
  if (value.is_list() || value.is_tuple()) {
    for (const auto& item : value.items()) {
      if (!all_finite(item)) return false;
    }
  } else if (value.is_dict()) {
    for (const auto& [key, item] : value.as_dict()) {
      if (!all_finite(key) || !all_finite(item)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  core::Value value;
  try {
    value = core::literal_eval(fuzz::as_text(data, size));
  } catch (const core::PyError&) {
    return 0;
  }
  if (!all_finite(value)) return 0;
  const std::string written = core::py_repr(value);
  fuzz::require(core::py_repr(core::literal_eval(written)) == written,
                "py_repr text reads back as the same value");
  return 0;
}
