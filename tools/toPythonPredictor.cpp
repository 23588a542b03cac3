#include "tools/toPythonPredictor.hpp"

#include <exception>
#include <string>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "log/logme.hpp"
#include "state/qdvstate.hpp"

namespace orvellan::tools::toPythonPredictor {

namespace {

struct Options {
  std::string qdvstatename;  // QDVSTATENAME: the experiment state file
  bool turbo = false;        // -turbo: native boosted-tree code
};

Options parse_options(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  core::ParserSettings settings;
  settings.prog = "toPythonPredictor";
  settings.description = "Convert Your Compiled .qdv File to a Python Executable For Prediction";
  settings.exit_mode = core::ExitMode::Tool;
  settings.out = &io.out;
  settings.err = &io.err;
  core::ArgumentParser parser(settings);
  parser.add_argument("QDVSTATENAME")
      .help("Compiled Quandrivel Experiment(input <experiment_name>.qdv)");
  parser.add_argument("-turbo")
      .action(core::ArgAction::StoreTrue)
      .help("allow for xgboost to be ran with native C");
  const core::Namespace parsed = parser.parse_args(args);
  return {parsed.get_str("QDVSTATENAME"), parsed.get_bool("turbo")};
}

// The experiment state offers no conversion into a predictor program (the
// delivered predictor is rendered from the model-info record instead), so
// asking for one fails the way a missing operation does, whatever `turbo` is.
void convert_to_predictor(const state::QDVModel&, bool /*turbo*/) {
  throw core::AttributeError("'QDVModel' object has no attribute 'toPythonPredictor'");
}

}  // namespace

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  const log::Logger& logger = log::get_logger("");
  const Options options = parse_options(args, io);
  const std::string program = log::program_name();
  try {
    logger.info("Starting " + program + " on " + options.qdvstatename);
    state::QDVModel qdv(options.qdvstatename);
    qdv.load();
    logger.info("QDSTATE Being converted to Predictor:");
    convert_to_predictor(qdv, options.turbo);
    logger.info("Ending " + program);
  } catch (const std::exception& e) {
    log::printException();
    logger.error(std::string("Processing ended due to: ") + e.what());
    logger.info("Ending " + program);
    quandrivel::write_failure_reason(io, e.what());
    throw core::ToolExit{-1};
  }
  return 0;
}

}  // namespace orvellan::tools::toPythonPredictor
