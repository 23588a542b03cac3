// The JSON reader (run reports, the state and network files): any text
// either reads or raises an error of its kind, and what the writer makes of
// a value read reads back to the same text.
#include "core/json.hpp"

#include "fuzz/check.hpp"

using namespace orvellan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  core::Value value;
  try {
    value = core::json_loads(fuzz::as_text(data, size));
  } catch (const core::PyError&) {
    return 0;
  }
  // (ensure_ascii=False passes bytes that are not UTF-8 through, which the
  // reader then refuses, as Python refuses to encode such a str.)
  for (const int indent : {-1, 1}) {
    const core::JsonDumpOptions options{.indent = indent};
    const std::string written = core::json_dumps(value, options);
    fuzz::require(core::json_dumps(core::json_loads(written), options) == written,
                  "json_dumps text reads back as the same value");
  }
  return 0;
}
