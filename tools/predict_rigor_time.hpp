// The build-and-priming time estimator `predict_rigor_time`: how long a
// rigor search of `-num_seeds` - 1 network builds and primings would take
// here. It answers zero for a network that has reached its accuracy target;
// otherwise it runs the builder's preprocessing, extrapolates one build with
// the build micro-benchmarks, times a short priming run and adds the
// pieces. The experiment's model.qdv is only read: the preprocessing saves
// a throw-away copy in a private folder.
#pragma once

#include <string>
#include <vector>

#include "quandrivel/tool.hpp"

namespace orvellan::tools::predict_rigor_time {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

}  // namespace orvellan::tools::predict_rigor_time
