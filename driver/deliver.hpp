// The second half of a compile run, after the data meter: the model build
// jobs, the model-info record, the predictor program (a stub validated by
// the system meter, then the delivered program), the bias measurement and
// the packaging of the program into an executable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/argparse.hpp"
#include "core/value.hpp"
#include "reporting/predictor_vars.hpp"

namespace orvellan::driver {

// What the steps after the data meter read of the run so far.
struct Delivery {
  std::string algorithm;   // "DT", "RF" or "NN"
  std::string outputfile;  // the delivered program text
  std::int64_t n_instances = 0;
  std::string classmap = "{}";  // text form of the class mapping
  std::string target;           // the target column's name (text form)
  reporting::PredictorRun predictor;
};

// Refuses, before any work, a run that would need a model road this build
// does not have (the rigor search).
void check_model_road(const core::Namespace& a);

// The build jobs of the run's model kind. A job whose tool failed stops the
// run with an error instead of leaving a stale model behind.
void build_model(const core::Namespace& a, const Delivery& d);

// The network endings (-onnx, -nopriming): end the run after the build.
void network_endings(const core::Namespace& a, const Delivery& d);

// Reads the model-info answer as one literal value. An answer holding
// "critical_error" prints what failed and ends the run with 1.
core::Value read_model_info(const std::string& answer);

// The delivered program's head comment: version, invocation, time taken.
std::string getHeader();

// Writes the stub, validates it with the system meter and writes the
// delivered program (or, with -novalidation, only the delivered program).
// Returns the failure text when the validation failed, nothing otherwise.
std::optional<std::string> compile_and_validate(const core::Namespace& a, const Delivery& d,
                                                core::Value& predictor_vars);

// The system meter's result as the run report keeps it: the class labels,
// the classifier kind, the times, and a boosted-tree ranking keyed by input
// column positions.
core::Value complete_system_meter(core::Value sys_meter_out, const Delivery& d, double start_time);

// -biasmeter: measures the delivered program's bias and prints the section.
void measure_bias(const core::Namespace& a, const Delivery& d);

// The packager's command line for the program text `outputfile`, made into
// the executable `output` with intermediate files in `workpath`.
std::vector<std::string> packager_commandline(const std::string& output,
                                              const std::string& outputfile,
                                              const std::string& workpath);
// -l exe: packages the delivered program into a one-file executable.
void package_executable(const core::Namespace& a, const Delivery& d);

// The run's invocation and start time, for the program's head comment.
void set_sysargs(const std::vector<std::string>& args);
void set_starttime(double epoch_seconds);

}  // namespace orvellan::driver
