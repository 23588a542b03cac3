// The report renderer: one process-wide template environment (loader,
// escaping by template name, the system's filters), the table of template
// ids, and Reporting, whose objects share one document and one verbosity and
// render report sections by id onto the console, into a file, or as text.
#pragma once

#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/value.hpp"
#include "jinja/environment.hpp"

namespace orvellan::reporting {

// A document shared with the renderer: the run report lives elsewhere and is
// borrowed (see borrow_document), a loaded report is owned.
using Document = std::shared_ptr<const core::Value>;
// Refers to `doc` without owning it; the caller keeps it alive (the run
// report lives for the whole process).
Document borrow_document(const core::Value& doc);
Document own_document(core::Value doc);

// Template id -> template file name (11 ids).
const core::Dict& template_files();

// The folder of template files used outside the built program.
const std::string& template_dir();

// The process-wide environment, built on first use.
jinja::Environment& environment();

class Reporting {
 public:
  // Leaves the class-wide document and verbosity as they are.
  Reporting() = default;
  // A given document replaces the class-wide one for every object; a given
  // verbosity replaces the class-wide verbosity.
  explicit Reporting(Document data, std::optional<int> verbosity = std::nullopt);

  static void set_verbosity_level(int level);
  static int verbosity_level();
  static const Document& data();

  // Renders one template by id over `print_data` (the class-wide document
  // when null) and prints it (verbosity above 0), writes it to `dest`, or
  // keeps it off the console; returns the text, or nullopt when there is no
  // document to render. KeyError for an unknown id; FileNotFoundError when
  // the template or one it loads cannot be found.
  std::optional<std::string> print_template(
      const std::string& template_file_id, const core::Value* print_data = nullptr,
      const std::optional<std::string>& dest = std::nullopt) const;

  std::optional<std::string> print_header(const core::Value* data = nullptr) const;
  std::optional<std::string> print_messages(const core::Value* data = nullptr) const;
  std::optional<std::string> print_basic(const core::Value* data = nullptr) const;
  std::optional<std::string> print_attribute_rank(const core::Value* data_meter = nullptr) const;
  std::optional<std::string> print_data_meter(const core::Value* data_meter = nullptr) const;
  std::optional<std::string> print_bias_meter(const core::Value* data = nullptr) const;
  std::optional<std::string> print_system_meter(const core::Value* system_meter = nullptr) const;
  // Always a file: `dest`, or "report.txt" / "report.html" when none or empty.
  std::optional<std::string> print_standard_report(
      const core::Value* data = nullptr,
      const std::optional<std::string>& dest = std::nullopt) const;
  std::optional<std::string> print_full_report(const core::Value* data = nullptr) const;
  std::optional<std::string> print_html_report(
      const core::Value* data = nullptr,
      const std::optional<std::string>& dest = std::nullopt) const;

  // The predictor program's text from its template values; never printed.
  static std::string print_predictor_template(const core::Value& data);
  std::string print_predictor(const core::Value& data) const;

  // Reads one JSON document (standard input when `source` is nullopt) and
  // says what it is: ("gauzix" | "predictor" | "unknown", document) or
  // ("error", nullopt).
  static std::pair<std::string, std::optional<core::Value>> load_data(
      const std::optional<std::string>& source);
  static std::pair<std::string, std::optional<core::Value>> determine_data_source(
      std::optional<core::Value> data);

  // Pre-builds every template of the template folder into the current
  // folder, one file per template named by its key.
  void compile_templates() const;
};

// The renderer over the process-wide run report, the one the run-report log
// uses; installs the log's closing-section and verbosity hooks on first use.
Reporting& run_reporting();

// Parses the templates of these section ids into the environment's cache,
// so that printing them later only renders. Errors are left to the printing,
// which meets them again.
void preload_templates(std::initializer_list<const char*> template_ids);

// Replaces the environment's loader and forgets the templates loaded so far
// (development and tests).
void set_template_loader(jinja::Loader loader);
// The pre-build over one folder of template files: each file that parses is
// written into `target` under its key; one that does not is reported on
// `out` and skipped. Progress lines go to `out`.
void compile_template_folder(const std::string& folder, const std::string& target,
                             std::ostream& out);

// True when the program carries its templates pre-built.
bool carries_compiled_templates();

}  // namespace orvellan::reporting
