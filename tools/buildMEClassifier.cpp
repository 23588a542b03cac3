/*
 * Builds an energy-threshold classifier and records it in the experiment state. build loads the
 * state beside the model file when that state exists, loads the training table, and checks the
 * table's class count against the state. It then computes the energy thresholds and writes the
 * model file. Only after that does it record the cuts, labels, counts and accuracy in the state
 * and save it, so a failed model write leaves the state file as it was. run prints the overwrite
 * warning, then reports any failure in build through end_with_failure.
 */
#include "tools/buildMEClassifier.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "log/logme.hpp"
#include "state/file_io.hpp"
#include "state/qdvstate.hpp"
#include "tools/capacity.hpp"  // load_table
#include "tools/energy_class_check.hpp"
#include "tools/energy_thresholds.hpp"
#include "tools/tool_failure.hpp"

namespace orvellan::tools::buildMEClassifier {
namespace {

const log::Logger& logger() { return log::get_logger(""); }

struct Options {
  std::string modelfile;
  std::string trainingfile;
  std::string valfile;  // parsed, never opened
  double stopat = 1.0;
  bool w_zip = false;
};

Options parse(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  core::ParserSettings settings;
  settings.prog = "buildMEClassifier";
  settings.description = "Minimum Effort Classifier";
  settings.exit_mode = core::ExitMode::Tool;
  settings.out = &io.out;
  settings.err = &io.err;
  core::ArgumentParser parser(settings);
  parser.add_argument("MODELFILE")
      .help("Filename of model to save to (by default saves as Python)");
  parser.add_argument("TRAININGFILE")
      .help("Cleaned training data as CSV (produced by Quandrivel(tm))");
  parser.add_argument("VALFILE").help(
      "Cleaned validation data as CSV (produced by Quandrivel(tm))");
  parser.add_argument("--verbose")
      .action(core::ArgAction::StoreTrue)
      .help("Output Intermediate Prints");
  parser.add_argument("-stopat")
      .type(core::ArgType::Float())
      .default_value(core::Value(1.0))
      .help("Max Accuracy Threshold 0-1.0");
  parser.add_argument("-w_zip")
      .action(core::ArgAction::StoreTrue)
      .help("Try zip distribution weights instead of w=1");
  const core::Namespace ns = parser.parse_args(args);
  Options o;
  o.modelfile = ns.get_str("MODELFILE");
  o.trainingfile = ns.get_str("TRAININGFILE");
  o.valfile = ns.get_str("VALFILE");
  o.stopat = ns.get_double("stopat");
  o.w_zip = ns.get_bool("w_zip");
  // Rank weights would shape only the model file: the experiment state, the
  // predictor program and the rigor search all classify by plain row sums,
  // so a weighted build would deliver a predictor that disagrees with it.
  if (o.w_zip)
    parser.error(
        "argument -w_zip: rank-weighted energies reach neither the experiment state nor the "
        "predictor program; build without -w_zip");
  return o;
}

Table load_training(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Any failure to open the file is reported as FileNotFoundError naming the path.
  if (!in) throw core::FileNotFoundError(path + " not found.");
  return capacity::load_table(in);
}

// Wraps the numbers into the list value that the state's list fields hold.
core::Value double_list(const std::vector<double>& values) {
  core::List out;
  for (double v : values) out.emplace_back(v);
  return core::Value(std::move(out));
}

void build(const Options& o) {
  const log::Logger& log = logger();
  log.info("Creating/Loading State...");
  state::QDVModel qdv(state::state_file_beside(o.modelfile));
  // An existing state is loaded so that its class count can be checked before it is replaced.
  if (std::filesystem::exists(qdv.filename)) qdv.load();

  log.info("Loading...");
  const Table arr = load_training(o.trainingfile);
  const std::int64_t n_classes = contiguous_class_count(arr);
  // The check sees the state's earlier class count, because n_classes is overwritten only on the
  // next line.
  check_class_count_against_state(qdv, n_classes);
  qdv.n_classes = n_classes;
  // The last column is the class, and a table with no columns gives zero attributes.
  const std::size_t n_attributes = arr.cols() == 0 ? 0 : arr.cols() - 1;
  const std::size_t n_rows = arr.rows();

  const EnergyThresholds found = compute_thresholds(arr, n_classes, &qdv, o.w_zip);

  log.info("Saving model file " + o.modelfile + "...");
  EnergyModelFile model;
  // The model file's cut table holds the thresholds in the reverse of the order compute_thresholds
  // returned them.
  model.cut_table.assign(found.thresholds.rbegin(), found.thresholds.rend());
  model.n_classes = n_classes;
  model.default_label = found.olditem.label;
  model.w_zip = o.w_zip;
  if (found.w) model.w = *found.w;
  model.n_attributes = static_cast<std::int64_t>(n_attributes);
  state::write_file_replacing(o.modelfile, energy_model_text(model));

  std::vector<double> cut_energies;
  std::vector<double> cut_labels;
  for (const EnergyCut& c : model.cut_table) {
    cut_energies.push_back(c.energy);
    cut_labels.push_back(static_cast<double>(c.label));
  }
  const auto n_cuts = static_cast<std::int64_t>(model.cut_table.size());
  qdv.setModel(o.modelfile, state::ECMODEL);
  qdv.n_components = static_cast<std::int64_t>(n_attributes);
  // With w_zip, each attribute weight counts as one more threshold, so 5 cuts and 4 attributes
  // would give 9.
  qdv.numthresholds = n_cuts + (o.w_zip ? static_cast<std::int64_t>(n_attributes) : 0);
  qdv.default_label = core::Value(model.default_label);
  qdv.target_acc = o.stopat;
  qdv.energy_thresholds = double_list(cut_energies);
  // More than two classes need one label per cut. Two classes keep only the first cut's label, as
  // the start label.
  if (n_classes > 2)
    qdv.leaf_labels = double_list(cut_labels);
  else
    qdv.start_label = core::Value(model.cut_table.front().label);
  qdv.MEC = core::Value(n_cuts);
  // Accuracy is the share of training rows that compute_thresholds classified correctly, so 90 of
  // 100 gives 0.9.
  qdv.accuracy = core::Value(found.n_correct / static_cast<double>(n_rows));
  qdv.save();
}

}  // namespace

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  // The warning is written before parsing, so it appears even when the arguments are refused.
  io.out << kWarningLine << "\n";
  io.out.flush();
  const Options o = parse(args, io);
  const log::Logger& log = logger();
  const std::string program = log::program_name();
  try {
    log.info("\n");
    log::log_banner(log, "Starting Build DT Classifier.");
    log.info("Starting " + program + " on " + o.trainingfile);
    build(o);
    log.info("Ending " + program);
    log::log_banner(log, "Ending Build DT Classifier.");
  } catch (const std::exception&) {
    end_with_failure(log, program, io, std::current_exception());
  }
  return 0;
}

}  // namespace orvellan::tools::buildMEClassifier
