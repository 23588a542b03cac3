// A remote job service does not report its tools' exit status, so a failed
// long job there looks like a finished one. The driver therefore also judges
// a build by what it left: its file in the job directory and a model in the
// model-info record. (The job directory is wiped before ranking, so nothing
// of an earlier run can stand in.)
#pragma once

#include <string>

#include "core/value.hpp"

namespace orvellan::driver {

// Throws quandrivel::JobFailed "<what> failed: the job directory holds no
// <name>" when the back end has no (or an empty) file of that name.
void require_result_file(const std::string& what, const std::string& name);

// Throws quandrivel::JobFailed when the model-info record holds no model of
// the kind ("DT", "RF" or "NN"): the experiment state is then the split's.
void require_model(const std::string& algorithm, const core::Value& model_info);

}  // namespace orvellan::driver
