// The driver's main: one invocation of orvellan from the command words on.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "core/argparse.hpp"
#include "core/value.hpp"

namespace orvellan::driver {

// Runs one invocation (inside the run wrapper). Ends by returning or by
// core::ExitRequest.
void qmx_main(const std::vector<std::string>& args);

// Records the critical message and ends the run with its code.
[[noreturn]] void critical_exit(int code, const std::string& message,
                                std::exception_ptr exc = nullptr);

// The command words as recorded: the password word of a LOGIN command is
// left out, so it reaches neither the header nor the JSON run report.
std::vector<std::string> recorded_command_words(const std::vector<std::string>& args);

// The part of a run that is built so far: the first steps of the frame up to
// the JSON destination (option record after the checks).
core::Namespace run_settings(const std::vector<std::string>& args);

// The first record of a table: its fields as text, or for a headerless table
// the integers 0..n-1; None for an empty table with a header row.
core::Value get_csv_file_header(const std::string& input_file, bool is_headerless);

// Class labels in class-id order from the class mapping text ("{}": the ids
// "0".."n_classes-1"). The text is read as a literal, never evaluated.
std::vector<std::string> class_labels_in_id_order(const std::string& classmap,
                                                  std::int64_t n_classes);

// The clean-only report; writes "clean.state" in the current directory.
core::Value get_clean_report(const core::Namespace& args, const std::string& classmap,
                             const core::Dict& remapping,
                             const std::vector<std::string>& ignorelabels,
                             const std::vector<std::string>& igncol, std::int64_t n_classes,
                             std::int64_t n_attrs);

// Records the decision-tree time estimate for n_instances rows.
void estimateMETime(std::int64_t n_instances, const std::string& verb = "prime", bool json = false);

// The text form of a class mapping: {'no': 0, 'yes': 1}.
std::string mapping_text(const core::Dict& mapping);

}  // namespace orvellan::driver
