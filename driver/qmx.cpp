#include "driver/qmx.hpp"

#include <cctype>
#include <chrono>
#include <iostream>
#include <sstream>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "driver/options.hpp"
#include "driver/probes.hpp"
#include "driver/spinner.hpp"
#include "driver/startup.hpp"
#include "driver/version_identity.hpp"
#include "log/report.hpp"
#include "reporting/reporting.hpp"

namespace orvellan::driver {
namespace {

bool is_login(const std::string& word) {
  if (word.size() != 5) return false;
  std::string low;
  for (char c : word) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low == "login";
}

// The input words as the parser sees them, or nullopt when the words do not
// parse (nothing is printed: the real parse reports the fault).
std::optional<std::vector<std::string>> quiet_inputs(const std::vector<std::string>& args) {
  std::ostringstream sink;
  core::ParserSettings settings;
  settings.prog = "orvellan";
  settings.add_help = false;
  settings.out = &sink;
  settings.err = &sink;
  core::ArgumentParser parser(std::move(settings));
  build_parser(parser);
  try {
    core::Namespace ns = parser.parse_intermixed_args(args);
    std::vector<std::string> inputs;
    for (const auto& v : ns.get_list("input")) inputs.push_back(v.as_str());
    return inputs;
  } catch (const core::ExitRequest&) {
    return std::nullopt;
  }
}

double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<std::string> recorded_command_words(const std::vector<std::string>& args) {
  bool any_login = false;
  for (const auto& w : args) any_login = any_login || is_login(w);
  if (!any_login) return args;
  std::optional<std::string> password;
  if (auto inputs = quiet_inputs(args)) {
    if (inputs->size() >= 3 && is_login((*inputs)[0])) password = (*inputs)[2];
  } else {
    // The words do not parse: take the second plain word after LOGIN.
    std::size_t i = 0;
    while (i < args.size() && !is_login(args[i])) ++i;
    int plain = 0;
    for (std::size_t k = i + 1; k < args.size(); ++k) {
      if (!args[k].empty() && args[k][0] == '-') continue;
      if (++plain == 2) {
        password = args[k];
        break;
      }
    }
  }
  if (!password) return args;
  std::vector<std::string> kept;
  for (const auto& w : args) {
    if (w != *password) kept.push_back(w);
  }
  return kept;
}

core::Namespace run_settings(const std::vector<std::string>& args) {
  set_sysstdout();
  log::command(recorded_command_words(args));
  core::Namespace a = gauzix_argparse(args);
  gauzix_argparse_checker(a);
  if (a.get_int("forcesplit") == 100) {
    a.set("riskoverfit", true);
    a.set("forcesplit", -1);
  }
  double starttime = epoch_seconds();
  (void)starttime;  // the predictor header's elapsed time starts here
  if (a.get_bool("quiet")) a.set("verbosity", 0);
  int verbosity = static_cast<int>(a.get_int("verbosity"));
  log::set_how_verbose(verbosity);
  Spinner::set_verbose_level(verbosity);
  log::session("server", a.get("server"));
  log::session("port", a.get("port"));
  std::string compiledas = canLocal() ? " (local execution)" : " (cloud)";
  log::session("qmx_version", QmxVersion::get_version());
  log::session("compiled_as", compiledas);
  log::session("quandrivel_version_min", core::py_repr(MINVERSION));
  log::session("quandrivel_version_max", core::py_repr(MAXVERSION));
  std::optional<std::string> json;
  if (!a.is_none("json")) json = a.get_str("json");
  log::set_json_out(json, a.get_bool("yes"));
  a.set("json", true);
  a.set("quiet", true);
  return a;
}

void qmx_main(const std::vector<std::string>& args) {
  core::Namespace options = run_settings(args);
  // The header section opens the console report (nothing at verbosity 0).
  reporting::run_reporting().print_header();
  // The steps after the run settings (back end, inputs, cleaning, measuring,
  // building) are not part of this build yet: say so instead of pretending.
  log::critical(1,
                "Error: this build of orvellan stops after the option checks; cleaning, "
                "measuring and building are not available yet.");
  throw core::ExitRequest{1};
}

}  // namespace orvellan::driver
