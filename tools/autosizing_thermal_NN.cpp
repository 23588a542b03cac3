/*
 * Runs the network-building tool from start to finish. parse reads the arguments. build loads and
 * checks both cleaned tables, writes their unchanged copies, preprocesses the tables, overwrites
 * them and saves the experiment state. grow_and_save then measures capacity, grows a two-class or
 * multi-class network and saves it. The state is saved twice: once before the tables are
 * overwritten, and again after growth with the class count. run wraps build so that any exception
 * from it is reported through end_with_failure.
 */
#include "tools/autosizing_thermal_NN.hpp"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/argparse.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/random.hpp"
#include "log/logme.hpp"
#include "state/file_io.hpp"
#include "state/qdvstate.hpp"
#include "tools/autosizing_network.hpp"
#include "tools/autosizing_preprocess.hpp"
#include "tools/capacity.hpp"  // load_table
#include "tools/energy_class_check.hpp"
#include "tools/split_trainval.hpp"  // split_file_text
#include "tools/tool_failure.hpp"

namespace orvellan::tools::autosizing_thermal_NN {
namespace {

using autosizing::AutoSizingNN;
using autosizing::AutoSizingNNMulti;

const log::Logger& logger() { return log::get_logger(""); }

struct Options {
  std::string modelfile;
  std::string trainingfile;
  std::string valfile;
  bool stop_cond = false;
  bool verbose = false;
  bool balance = false;
};

// The parser writes help and errors to io's streams, not to the process's own streams.
Options parse(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  core::ParserSettings settings;
  settings.prog = "autosizing_thermal_NN";
  settings.description = "Train model piece by piece";
  settings.exit_mode = core::ExitMode::Tool;
  settings.out = &io.out;
  settings.err = &io.err;
  core::ArgumentParser parser(settings);
  parser.add_argument("MODELFILE")
      .help("Filename of model to save to (by default saves as PyTorch, optional JSON save)");
  parser.add_argument("TRAININGFILE")
      .help("Cleaned training data as CSV (produced by Quandrivel(tm))");
  parser.add_argument("VALFILE").help(
      "Cleaned validation data as CSV (produced by Quandrivel(tm))");
  parser.add_argument("--json")
      .action(core::ArgAction::StoreTrue)
      .help("Save the neural nets forward pass as JSON, not PyTorch.");
  parser.add_argument("--stop_cond")
      .action(core::ArgAction::StoreTrue)
      .help("Use stop cond(only for Orvellan Researchers)");
  parser.add_argument("--verbose")
      .action(core::ArgAction::StoreTrue)
      .help("Output Intermediate Prints");
  parser.add_argument("-num_seeds")
      .type(core::ArgType::Int())
      .default_value(core::Value(1))
      .help("Increase this to trade off higher accuracy for compute time");
  parser.add_argument("-optimize_for_class")
      .type(core::ArgType::Int())
      .default_value(core::Value(-1))
      .help("Optimize For a specific class over others");
  parser.add_argument("-balance")
      .action(core::ArgAction::StoreTrue)
      .help("Balance dataset by subsampling majority class");
  const core::Namespace ns = parser.parse_args(args);
  Options o;
  o.modelfile = ns.get_str("MODELFILE");
  o.trainingfile = ns.get_str("TRAININGFILE");
  o.valfile = ns.get_str("VALFILE");
  o.stop_cond = ns.get_bool("stop_cond");
  o.verbose = ns.get_bool("verbose");
  o.balance = ns.get_bool("balance");
  return o;
}

// Reads a cleaned table whole and refuses a cell that is not finite: an
// infinity would reach the decomposition or become a mapping key that the
// predictor's reader refuses after the whole build.
Table load_cleaned(const std::string& path) {
  std::error_code ec;
  // A directory is refused with EISDIR before any stream is opened, so the error names the path
  // with that cause.
  if (std::filesystem::is_directory(path, ec)) state::raise_os_error(EISDIR, path);
  std::ifstream in(path, std::ios::binary);
  // errno from the failed open supplies the system's reason for the error.
  if (!in) state::raise_os_error(errno, path);
  Table t = capacity::load_table(in);
  // Cells are named one-based in the message, so the cell t(0, 2) is reported as "row 1, column
  // 3".
  for (std::size_t r = 0; r < t.rows(); ++r)
    for (std::size_t c = 0; c < t.cols(); ++c)
      if (!std::isfinite(t(r, c)))
        throw core::ValueError(path + ": row " + std::to_string(r + 1) + ", column " +
                               std::to_string(c + 1) + " holds " + core::py_repr(t(r, c)) +
                               "; every cell must be a finite number");
  return t;
}

std::string formatted(double value, std::string_view spec) {
  return core::py_format(core::Value(value), spec);
}

// Measures the capacity of T with c classes and gives the network its size bound and best-guess
// accuracy, then trains, reports and saves. T is the undersampled table when -balance was given. p
// is the preprocessing time in seconds; it is added to the training time so the completion line
// covers both.
template <typename Network>
void grow_and_save(Network& network, const Options& o, Table& T, const Table& V, double p,
                   std::int64_t c) {
  const CapacityMeasurement measured = multiclasscapreq_np_fast(T, c);
  network.Upper_Bound_MEC = static_cast<double>(measured.capacity);
  // bestguess is a percentage, and dividing by 100 makes it a fraction, for example 62.5 becomes
  // 0.625.
  network.best_guess_accuracy = measured.bestguess / 100.0;
  // progessive_train returns the count of training rows left unlearned and the clock reading from
  // which the elapsed time is measured.
  const auto [u, s0] = network.progessive_train(T, V, o.stop_cond, o.verbose, -1);
  logger().info("\nDone Training");
  const double e = core::epoch_seconds() - s0 + p;
  logger().info(formatted(static_cast<double>(u), ".0f") + " training examples left unlearned");
  double a_val = 0;
  double a_train = 0;
  // The two-class network's validate returns a record whose accuracy is read, while the
  // multi-class one returns the accuracy itself. if constexpr keeps the branch for the other type
  // from being compiled.
  if constexpr (std::is_same_v<Network, AutoSizingNN>) {
    a_val = network.validate(V).accuracy;
    a_train = network.validate(T).accuracy;
  } else {
    a_val = network.validate(V);
    a_train = network.validate(T);
  }
  // An accuracy of 0.98765 becomes 98.765, is rounded to 98.77 and is printed as "98.77%".
  logger().info("Training Accuracy:   " + formatted(core::py_round(a_train * 100.0, 2), ".2f") +
                "%");
  logger().info("Validation Accuracy: " + formatted(core::py_round(a_val * 100.0, 2), ".2f") + "%");
  logger().info(completion_line(e));
  logger().info("Saving Model...");
  network.save(o.modelfile);
}

void write_table(const std::string& path, const Table& t) {
  state::write_file_replacing(path, split_trainval::split_file_text(t));
}

void build(const Options& o) {
  const log::Logger& log = logger();
  log.info("\n");
  log::log_banner(log, "Starting Autosizing NN.");
  log.info("Starting building on " + o.trainingfile);
  log.info("Loading Data");
  // Both copy names are checked before anything is written.
  const std::string val_copy = unchanged_copy_path(o.valfile);
  const std::string train_copy = unchanged_copy_path(o.trainingfile);

  // The state file sits beside the model file and is loaded only if it already exists; otherwise
  // the run starts from a fresh state.
  state::QDVModel S(state::state_file_beside(o.modelfile));
  if (std::filesystem::exists(S.filename)) S.load();
  Table T = load_cleaned(o.trainingfile);
  S.n_components = static_cast<std::int64_t>(T.cols()) - 1;
  // Classes are counted on the training table as loaded, before remapping or balancing. This one
  // count is passed to preprocess, balance and the network.
  const auto c = static_cast<std::int64_t>(class_ids(T).size());
  Table V = load_cleaned(o.valfile);
  // Column counts are compared only when both tables have rows, so an empty table of either kind
  // passes this check.
  if (V.rows() > 0 && T.rows() > 0 && V.cols() != T.cols())
    throw core::ValueError(o.valfile + " has " + std::to_string(V.cols()) + " columns, but " +
                           o.trainingfile + " has " + std::to_string(T.cols()));

  // The copies hold the tables exactly as loaded, because they are written before preprocess
  // changes them.
  write_table(val_copy, V);
  write_table(train_copy, T);

  const autosizing::PreprocessResult pre = autosizing::preprocess(T, V, S, c);
  // The state describes the tables before they are overwritten, so no later
  // failure leaves projected tables beside a state without their projection.
  S.save();
  write_table(o.valfile, V);
  write_table(o.trainingfile, T);
  // Balancing comes after the training file is written, so the file keeps every row and only the
  // network sees the undersampled table.
  if (o.balance) T = autosizing::balance(T, c);
  log.info("Done Loading Data\n");

  // Reseeding after balance gives the growth the same global random stream whether or not balance
  // drew from it.
  core::global_random_state().seed(0);
  S.n_classes = c;
  // d is read after preprocessing, so a chosen projection narrows the network's input to the
  // projected attribute count.
  const auto d = static_cast<std::int64_t>(T.cols()) - 1;
  // The tensor library's generator is seeded here rather than before the
  // options are parsed: nothing draws from it earlier, and a run that ends
  // before the growth does not load the tensor module.
  autosizing::seed_tensor_generator(0);
  // More than two classes selects the multi-class network. One or two classes use AutoSizingNN,
  // which is given only d.
  if (c > 2) {
    AutoSizingNNMulti N(c, d);
    grow_and_save(N, o, T, V, pre.seconds, c);
  } else {
    AutoSizingNN N(d);
    grow_and_save(N, o, T, V, pre.seconds, c);
  }
  log.info(
      "\nNow go run SGD training yourself or use our optimized blazingly fast code(we suggest the "
      "latter)");
  if (pre.do_pca) log.info("Train and Validation files preprocessed");
  // This second save also records n_classes, which is set only after the first save.
  S.save();
  log::log_banner(log, "Ending Autosizing NN.");
  log.info("Ending " + log::program_name());
}

}  // namespace

std::string unchanged_copy_path(const std::string& table_path) {
  // cut is 0 for paths shorter than four characters. A slash at or after cut means the dropped
  // characters reach into the folder part. For example, "data/train.csv" gives
  // "data/train_unchanged.csv", but "a/b" (cut 0, slash at 1) is refused.
  const std::size_t cut = table_path.size() < 4 ? 0 : table_path.size() - 4;
  if (table_path.find('/', cut) != std::string::npos)
    throw core::ValueError(
        "cannot name the unchanged copy of '" + table_path +
        "': dropping its last four characters would name a file outside its folder");
  return table_path.substr(0, cut) + "_unchanged.csv";
}

std::string completion_line(double e) {
  // Splits the elapsed seconds into whole days, hours within the day and minutes within the hour.
  // Seconds keep their fraction until the ".0f" formatting. For example, 90061 gives 1 day, a
  // remainder of 3661, then 1 hour, 1 minute and 1 second.
  const double days = std::floor(e / 86400.0);
  const double in_day = std::fmod(e, 86400.0);
  const double hours = std::floor(in_day / 3600.0);
  const double minutes = std::floor(std::fmod(in_day, 3600.0) / 60.0);
  const double seconds = std::fmod(e, 60.0);
  return "ONeuron PreTraining completed in " + formatted(days, ".0f") + "d " +
         formatted(hours, ".0f") + "h " + formatted(minutes, ".0f") + "m " +
         formatted(seconds, ".0f") + "s";
}

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  // The warning is written before the arguments are parsed, so it appears even when parsing ends
  // the run.
  io.out << kWarningLine << "\n";
  io.out.flush();
  // Seeds the global generator before any work runs; build seeds it again just before growth.
  core::global_random_state().seed(0);
  const Options o = parse(args, io);
  const log::Logger& log = logger();
  // Only failures inside build are caught here; argument errors are left to the parser.
  try {
    build(o);
  } catch (const std::exception&) {
    end_with_failure(log, log::program_name(), io, std::current_exception());
  }
  return 0;
}

}  // namespace orvellan::tools::autosizing_thermal_NN
