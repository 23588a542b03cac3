// The tool `bias_meter`: classifies 10,000 rows drawn uniformly within each
// attribute's range in the data file with the experiment's model and reports
// by how many percentage points the most frequent class leads the least
// frequent one.
//
//   bias_meter PYTHONPREDICTOR PYTORCHMODEL CLEANDATA [-json]
//
// The model follows the experiment state beside PYTORCHMODEL (its name less
// the last three characters, plus ".qdv"): a network (type 1) is the file
// PYTORCHMODEL, evaluated by the tensor module; an energy-threshold model (type 2)
// is "model.pt" in the predictor's folder, called through `classify`;
// boosted trees (type 3) are the first program of the predictor's folder
// whose name begins with "stub" (else PYTHONPREDICTOR itself), called
// through `__classify`. Program files run in a python3 child that loads a
// copy of the file from a private folder; what the program prints reaches
// the tool's standard output ahead of the answer line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "quandrivel/tool.hpp"

namespace orvellan::tools::bias_meter {

inline constexpr std::size_t kRandomRows = 10000;

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

// The random table: kRandomRows rows of one column per attribute, row-major;
// column j holds draws uniform in [low[j], high[j]), taken column after
// column from `rng`.
std::vector<double> random_table(const std::vector<double>& low, const std::vector<double>& high,
                                 core::LegacyRandomState& rng);

struct Bias {
  double model_bias = 0.0;  // (largest count - smallest count) / 100
  std::int64_t towards_class = 0;
  std::int64_t away_from_class = 0;
};

// Counts the rows of each class id 0 .. class_count-1 (other values are not
// counted) and picks the most and least frequent ids, the lowest on ties.
Bias measure_bias(const std::vector<double>& classes, std::int64_t class_count);

// The answer line, with its line end: the JSON object or the text line.
std::string json_line(const Bias& bias);
std::string text_line(const Bias& bias);

}  // namespace orvellan::tools::bias_meter
