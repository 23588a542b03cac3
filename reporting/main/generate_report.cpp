// The stand-alone report generator: renders one report template over a
// saved JSON run report (or a predictor's own validation output).
//
//   generate_report [-i FILE] [-t TEMPLATE_ID] [-o FILE] [-v ...]
//
// Without -i the document is read from standard input. The text goes to
// standard output. Status 0 after rendering (also when nothing could be
// loaded: the renderer then says so on standard error), 1 when rendering
// fails, 2 for a command line the parser rejects.
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "log/logging.hpp"
#include "reporting/reporting.hpp"

namespace {

using namespace orvellan;

struct Options {
  std::optional<std::string> json_input;
  std::string template_id = "standard_report";
  std::optional<std::string> output;
  int verbosity_level = 1;
};

Options parse_args(const std::vector<std::string>& words) {
  core::ArgumentParser parser({.prog = "generate_report"});
  parser.add_argument("-i", "--input").dest("json_input").help("json input");
  parser.add_argument("-t", "--template")
      .default_value("standard_report")
      .help("template name e.g. standard_report, full_report, basic_report, html_report");
  parser.add_argument("-o", "--output").help("output file name");
  parser.add_argument("-v", "--verbosity")
      .dest("verbosity_level")
      .action(core::ArgAction::Count)
      .default_value(1);
  core::Namespace ns = parser.parse_args(words);
  Options o;
  if (!ns.is_none("json_input")) o.json_input = ns.get_str("json_input");
  o.template_id = ns.get_str("template");
  if (!ns.is_none("output")) o.output = ns.get_str("output");
  o.verbosity_level = static_cast<int>(ns.get_int("verbosity_level"));
  return o;
}

// Warnings and errors reach standard error as their bare text.
void configure_diagnostics() {
  log::Config config;
  config.level = "WARNING";
  config.sink = log::Sink::process_stderr();
  config.format = "%(message)s";
  log::configure(config);
}

int run(const std::vector<std::string>& words) {
  Options options = parse_args(words);
  configure_diagnostics();
  reporting::Reporting reporting;
  auto [data_source, data] = reporting::Reporting::load_data(options.json_input);
  (void)data_source;
  reporting::Reporting::set_verbosity_level(options.verbosity_level);
  // The -o name is accepted and kept; the report goes to standard output.
  reporting.print_template(options.template_id, data ? &*data : nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  int status = 0;
  try {
    status = run(words);
  } catch (const core::ExitRequest& e) {
    status = e.code;
  } catch (const core::PyError& e) {
    std::cerr << e.kind() << ": " << e.what() << "\n";
    status = 1;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    status = 1;
  }
  std::cout.flush();
  std::cerr.flush();
  return status;
}
