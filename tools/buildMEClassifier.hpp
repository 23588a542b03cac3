// The tool `buildMEClassifier`: builds a "DT" model, the energy-threshold
// classifier. It loads the training part, finds the cuts
// (tools/energy_thresholds.hpp), writes them as the model file and records
// them in the experiment state beside that file.
//
//   buildMEClassifier MODELFILE TRAININGFILE VALFILE [-stopat X]
#pragma once

#include <string>
#include <vector>

#include "quandrivel/tool.hpp"

namespace orvellan::tools::buildMEClassifier {

inline constexpr const char* kWarningLine =
    "WARNING: USE THIS PROGRAM AT YOUR OWN RISK. IT OVERWRITES THE INPUT FILES.";

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

}  // namespace orvellan::tools::buildMEClassifier
