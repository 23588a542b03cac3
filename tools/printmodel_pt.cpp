/*
 * Reads a saved network from MODELFILE and prints its module tree to the tool's output, logging
 * the start and end.
 */
#include "tools/printmodel_pt.hpp"

#include <exception>
#include <string>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "log/logme.hpp"
#include "state/network.hpp"

namespace orvellan::tools::printmodel_pt {

namespace {

struct Options {
  std::string modelfile;  // MODELFILE: the saved network
};

Options parse_options(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  core::ParserSettings settings;
  settings.prog = "printmodel_pt";
  settings.description = "Visualizing a PyTorch Model";
  settings.exit_mode = core::ExitMode::Tool;
  settings.out = &io.out;
  settings.err = &io.err;
  core::ArgumentParser parser(settings);
  parser.add_argument("MODELFILE").help("File containing model");
  // Parsing happens before the try below, so argument errors do not go through the failure path
  // that writes a failure reason.
  const core::Namespace parsed = parser.parse_args(args);
  return {parsed.get_str("MODELFILE")};
}

}  // namespace

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  const log::Logger& logger = log::get_logger("");
  const Options options = parse_options(args, io);
  const std::string program = log::program_name();
  try {
    logger.info("Starting " + program + " on " + options.modelfile);
    const state::Network network = state::read_network_file(options.modelfile);
    io.out << state::module_text(network) << "\n";
    logger.info("Ending " + program);
  } catch (const std::exception& e) {
    // A failure is logged, its reason is written through quandrivel, and the tool ends by throwing
    // ToolExit with -1 instead of returning.
    logger.error(std::string("Processing ended due to: ") + e.what());
    logger.info("Ending " + program);
    quandrivel::write_failure_reason(io, e.what());
    throw core::ToolExit{-1};
  }
  return 0;
}

}  // namespace orvellan::tools::printmodel_pt
