// The tool `autosizing_thermal_NN`: builds a network ("NN") model. It keeps
// unchanged copies of the training and validation tables, preprocesses both
// (remapping, PCA search; tools/autosizing_preprocess.hpp) and overwrites
// them, optionally balances the training classes, grows a thermal-perceptron
// network bounded by the measured capacity (tools/autosizing_network.hpp),
// writes it as the network file and saves the experiment state beside it.
//
//   autosizing_thermal_NN MODELFILE TRAININGFILE VALFILE [--json]
//       [--stop_cond] [--verbose] [-num_seeds N] [-optimize_for_class C]
//       [-balance]
#pragma once

#include <string>
#include <vector>

#include "quandrivel/tool.hpp"

namespace orvellan::tools::autosizing_thermal_NN {

inline constexpr const char* kWarningLine =
    "WARNING: USE THIS PROGRAM AT YOUR OWN RISK. IT OVERWRITES THE INPUT FILES.";

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

// The copy beside a table: its path less the last four characters, then
// "_unchanged.csv". ValueError when that would cut into the directory part.
std::string unchanged_copy_path(const std::string& table_path);

// "ONeuron PreTraining completed in 1d 1h 1m 1s".
std::string completion_line(double elapsed_seconds);

}  // namespace orvellan::tools::autosizing_thermal_NN
