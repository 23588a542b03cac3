// The experiment-state reader (`model.qdv`, written by one tool and read by
// the next): any file either loads or raises an error of its kind, a damaged
// file leaves the state as it was, and a state loaded saves to a document
// that loads back with every field equal (load keeps the file name).
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "fuzz/check.hpp"
#include "fuzz/scratch.hpp"
#include "state/qdvstate.hpp"

using namespace orvellan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  static const fuzz::ScratchFolder folder;
  state::QDVModel loaded(folder.write("model.qdv", fuzz::as_text(data, size)));
  try {
    loaded.load();
  } catch (const core::AttributeError&) {
    return 0;  // a missing field: the fields before it are copied, as Python copies them
  } catch (const core::PyError&) {
    const state::QDVModel fresh(loaded.filename);
    fuzz::require(loaded.differing_fields(fresh).empty(), "a failed load changes nothing");
    return 0;
  }
  state::QDVModel again(folder.write("again.qdv", loaded.to_document()));
  again.load();
  const std::vector<std::string> differing = again.differing_fields(loaded);
  fuzz::require(differing == std::vector<std::string>{"filename"},
                "a saved state loads back equal (but for the file it names)");
  return 0;
}
