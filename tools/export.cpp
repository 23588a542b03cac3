#include "tools/export.hpp"

#include <exception>
#include <filesystem>
#include <string>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "log/logme.hpp"
#include "quandrivel/clean_io.hpp"
#include "state/network.hpp"
#include "state/onnx_export.hpp"
#include "state/qdvstate.hpp"

namespace orvellan::tools::export_ {

namespace {

struct Options {
  std::string modelfile;  // MODELFILE: the saved network
  std::string onnxfile;   // ONNXFILE: the graph to write
  bool verbose = false;   // --verbose: print the graph's description
};

Options parse_options(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  core::ParserSettings settings;
  settings.prog = "export";
  settings.description = "Convert a Quandrivel PyTorch Model to ONNX";
  settings.exit_mode = core::ExitMode::Tool;
  settings.out = &io.out;
  settings.err = &io.err;
  core::ArgumentParser parser(settings);
  parser.add_argument("MODELFILE").help("File containing model");
  parser.add_argument("ONNXFILE").help("Output file");
  parser.add_argument("--verbose")
      .action(core::ArgAction::StoreTrue)
      .help("Visualize network to stdout");
  const core::Namespace parsed = parser.parse_args(args);
  return {parsed.get_str("MODELFILE"), parsed.get_str("ONNXFILE"), parsed.get_bool("verbose")};
}

// The trained network of the experiment state beside the model file when
// it holds one (the trainer records it there and leaves the model file as
// built), else the model file's network.
state::Network network_to_export(const std::string& modelfile) {
  const std::string state_path = state::state_file_beside(modelfile);
  if (std::filesystem::exists(state_path)) {
    state::QDVModel qdv(state_path);
    qdv.load();
    if (const auto* trained = std::get_if<state::Network>(&qdv.model);
        trained != nullptr && qdv.modeltype == state::PTMODEL)
      return *trained;
  }
  return state::read_network_file(modelfile);
}

}  // namespace

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  const log::Logger& logger = log::get_logger("");
  const Options options = parse_options(args, io);
  const std::string program = log::program_name();
  try {
    logger.info("Starting " + program + " on " + options.modelfile);
    quandrivel::refuse_same_file(options.modelfile, options.onnxfile, "exporting the graph");
    // The graph is built from the stored parameter values in double
    // precision; no device is involved, so none needs choosing.
    const state::Network network = network_to_export(options.modelfile);
    const state::OnnxGraph graph = state::write_onnx_file(network, options.onnxfile);
    if (options.verbose) io.out << graph.description;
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

}  // namespace orvellan::tools::export_
