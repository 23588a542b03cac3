// What the reports know of orvellan's command-line options: for each option
// word (without its hyphens) its long and short name, whether it takes a
// value ("yes" stands alone, "no" takes the next word, "maybe" an optional
// one), a one-line description and a documentation link. Fixed data, kept
// apart from the option parser's own definitions.
#pragma once

#include <string>

#include "core/value.hpp"

namespace orvellan::reporting {

// The documentation page every record links to.
inline constexpr const char* kParameterDocLink = "https://docs.orvellan.example/glossary";

// Key -> {"longname", "shortname", "is_simple", "desc", "link"}; read-only.
const core::Dict& parameters();

}  // namespace orvellan::reporting
