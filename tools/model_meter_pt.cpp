/*
 * Reads a saved network and reports its capacity in bits, its trainable parameter count and the
 * bits per parameter. run seeds the global random state and parses the options. Inside a try block
 * it reads the network, and measure logs the capacity, layer shapes and parameter shapes at INFO.
 * print_report then writes either one JSON line or two text lines to the tool's output. Any
 * std::exception is logged, recorded as the failure reason and turned into core::ToolExit with -1.
 */
#include "tools/model_meter_pt.hpp"

#include <cstdint>
#include <exception>
#include <string>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/random.hpp"
#include "log/logme.hpp"
#include "state/network.hpp"
#include "state/sizer.hpp"

namespace orvellan::tools::model_meter_pt {

namespace {

struct Options {
  std::string modelfile;  // MODELFILE: the saved network
  bool json = false;      // -json: the report as one JSON line
};

// The parser runs in tool exit mode and writes help and errors to the tool's own streams.
// MODELFILE is positional and -json is a store-true flag; both are read back by name.
Options parse_options(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  core::ParserSettings settings;
  settings.prog = "model_meter_pt";
  settings.description = "Measures efficiency of a model";
  settings.exit_mode = core::ExitMode::Tool;
  settings.out = &io.out;
  settings.err = &io.err;
  core::ArgumentParser parser(settings);
  parser.add_argument("MODELFILE").help("Filename of model");
  parser.add_argument("-json")
      .action(core::ArgAction::StoreTrue)
      .help("report measurements as json");
  const core::Namespace parsed = parser.parse_args(args);
  return {parsed.get_str("MODELFILE"), parsed.get_bool("json")};
}

// Python's str() of a list of texts: "['(8, 2)', '(2, 50)']".
std::string quoted_list(const std::vector<std::string>& items) {
  core::List list;
  for (const auto& item : items) list.emplace_back(item);
  return core::py_repr(core::Value(std::move(list)));
}

// The same rendering as quoted_list, for integers such as the per-layer capacities.
std::string number_list(const std::vector<std::int64_t>& items) {
  core::List list;
  for (auto item : items) list.emplace_back(item);
  return core::py_repr(core::Value(std::move(list)));
}

// Zero-initialised, so a network with no trainable parameters leaves num_params at 0. efficiency
// relies on that value to detect the empty case.
struct Measurement {
  std::int64_t model_cap = 0;
  std::vector<std::int64_t> layer_capacities;
  std::int64_t num_params = 0;
};

// Only layers holding a state::LinearLayer add an "(in, out)" entry to the shape list; other layer
// kinds are skipped. num_params sums numel over trainable_parameters in the order that call gives.
// Everything here goes to the log, nothing to the tool's output.
Measurement measure(const state::Network& network, const log::Logger& logger) {
  Measurement m;
  const state::SizerResult size = state::sizer(network);
  m.model_cap = size.capacity;
  m.layer_capacities = size.capacities;

  std::vector<std::string> layer_shapes;
  for (const auto& layer : network.layers) {
    if (const auto* linear = std::get_if<state::LinearLayer>(&layer)) {
      layer_shapes.push_back("(" + std::to_string(linear->in_features) + ", " +
                             std::to_string(linear->out_features) + ")");
    }
  }
  std::vector<std::string> param_shapes;
  std::vector<std::string> param_texts;
  for (const state::Parameter* p : state::trainable_parameters(network)) {
    m.num_params += p->numel();
    param_shapes.push_back(state::size_text(*p));
    param_texts.push_back(state::parameter_text(*p));
  }

  logger.info("Model capacity (MEC):    " + std::to_string(m.model_cap) + " bits");
  logger.info("Layer capacities (MEC):    " + number_list(m.layer_capacities));
  logger.info("Layer Shapes:" + quoted_list(layer_shapes));
  logger.info("Param Shapes:" + quoted_list(param_shapes));
  logger.info("Parameters:");
  logger.info(quoted_list(param_texts));
  logger.info("Number Parameters:   " + std::to_string(m.num_params) + " params");
  return m;
}

// Bits per parameter by floating division; for example, capacity 60 over 120 parameters gives 0.5.
// With zero parameters it raises ZeroDivisionError with Python's message, which run's handler
// reports as the failure.
double efficiency(const Measurement& m) {
  if (m.num_params == 0) throw core::ZeroDivisionError("float division by zero");
  return static_cast<double>(m.model_cap) / static_cast<double>(m.num_params);
}

// In JSON mode the capacity is printed through py_repr of a double, so 60 appears as 60.0. In text
// mode the capacity line is flushed before efficiency is computed, so it is already written if the
// division fails.
void print_report(const Measurement& m, bool json, std::ostream& out) {
  if (json) {
    const double eff = efficiency(m);
    out << "{\"model_capacity\":" << core::py_repr(static_cast<double>(m.model_cap))
        << ", \"architecture_efficiency\":" << core::py_repr(eff) << "}\n";
    return;
  }
  out << "Architecture capacity (MEC):    " << ' ' << m.model_cap << ' ' << "bits\n" << std::flush;
  const double eff = efficiency(m);
  out << "Architecture efficiency:  " << ' ' << core::py_repr(eff) << ' ' << "bits/parameter\n";
}

}  // namespace

// Logging is loaded before the logger is fetched. Option parsing sits outside the try block, so
// argument errors leave through the parser's tool exit mode rather than the failure handler.
int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  const log::Logger& logger = log::get_logger("");
  core::global_random_state().seed(0);
  const Options options = parse_options(args, io);
  const std::string program = log::program_name();
  try {
    logger.info("Starting " + program + " on " + options.modelfile);
    const state::Network network = state::read_network_file(options.modelfile);
    const Measurement m = measure(network, logger);
    print_report(m, options.json, io.out);
    logger.info("Ending " + program);
  } catch (const std::exception& e) {
    log::printException();
    logger.error(std::string("Processing ended due to: ") + e.what());
    logger.info("Ending " + program);
    quandrivel::write_failure_reason(io, e.what());
    // After logging and recording the reason, the tool leaves through ToolExit rather than
    // returning, so the return of 0 below is reached only on success.
    throw core::ToolExit{-1};
  }
  return 0;
}

}  // namespace orvellan::tools::model_meter_pt
