/*
 * Estimates how long a model build will take from timings measured on this machine. run times the
 * loading of both tables and runs the autosizing preprocess against a throw-away state file. It
 * caps the preprocess's unit count with depth_cap and calls extrapolate_build. That function times
 * a forward pass, an update and a shuffle for the hidden and output layers, then scales them by n
 * ln n steps. build_estimate adds load and preprocess time to the per-build time multiplied by the
 * seed count, each with a 10% margin; the result goes to the log and to print_estimate.
 */
#include "tools/predict_build_time.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/pytext.hpp"
#include "core/random.hpp"
#include "log/logme.hpp"
#include "state/qdvstate.hpp"
#include "tools/autosizing_preprocess.hpp"
#include "tools/build_timers.hpp"
#include "tools/estimator_support.hpp"

namespace orvellan::tools::predict_build_time {

namespace {

struct Options {
  std::string trainingfile;
  std::string valfile;
  std::int64_t num_seeds = 1;
  bool json = false;
};

// add_table_arguments supplies the TRAININGFILE and VALFILE positionals that are read back by name
// below.
Options parse_options(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  core::ArgumentParser parser(estimators::parser_settings(
      "predict_build_time", "Predict Time to Train model piece by piece", io));
  estimators::add_table_arguments(parser);
  estimators::add_flag(parser, "--verbose", "Output Intermediate Prints");
  estimators::add_int_option(parser, "-num_seeds", 1,
                             "Increase this to trade off higher accuracy for compute time");
  estimators::add_flag(parser, "-json", "report measurements as json");
  const core::Namespace ns = parser.parse_args(args);
  return {ns.get_str("TRAININGFILE"), ns.get_str("VALFILE"), ns.get_int("num_seeds"),
          ns.get_bool("json")};
}

// "%.2es": exponent form with two decimals.
std::string seconds_e(double seconds) { return core::py_format(core::Value(seconds), ".2e") + "s"; }

}  // namespace

namespace {
// n ln n with the natural log; for example, n = 1000 gives about 6907.8.
double unit_steps(std::int64_t n) {
  return static_cast<double>(n) * std::log(static_cast<double>(n));
}
}  // namespace

// Per hidden unit: 1.1 * n ln n steps of a forward pass plus an update, one shuffle, and 2n + v
// further forward passes; the sum is multiplied by h.
double hidden_estimate(std::int64_t n, std::int64_t v, std::int64_t h, double forward_hidden,
                       double update_hidden, double shuffle) {
  return static_cast<double>(h) * (unit_steps(n) * 1.1 * (forward_hidden + update_hidden) +
                                   shuffle + static_cast<double>(2 * n + v) * forward_hidden);
}

// Adds the output layer's cost to the hidden estimate: 1.1 * n ln n steps of forward plus update,
// 1.1 * (n + v) forward passes and one shuffle.
double per_build_estimate(double hidden, std::int64_t n, std::int64_t v, double forward_output,
                          double update_output, double shuffle) {
  return hidden + (unit_steps(n) * 1.1 * (forward_output + update_output) +
                   1.1 * static_cast<double>(n + v) * forward_output + shuffle);
}

double build_estimate(double preprocess_time, double load_time, std::int64_t num_seeds,
                      double per_build) {
  return (preprocess_time + load_time) * 1.1 + static_cast<double>(num_seeds) * per_build * 1.1;
}

BuildExtrapolation extrapolate_build(Table& train, std::int64_t val_rows, std::int64_t h,
                                     std::int64_t n_classes, const log::Logger* timing_log) {
  const auto n = static_cast<std::int64_t>(train.rows());
  // Feature count excludes the class column, which is counted in cols.
  const auto d = static_cast<std::int64_t>(train.cols()) - 1;
  auto log_timing = [timing_log](const std::string& text) {
    if (timing_log != nullptr) timing_log->info(text);
  };
  BuildExtrapolation e;

  // Reseeding before each group of timings starts both groups from the same random state.
  core::global_random_state().seed(0);
  const double forward_hidden = build_timers::forward_pass_time(d, n_classes);
  log_timing("Hidden Forward Pass time: " + seconds_e(forward_hidden));
  const double update_hidden = build_timers::update_time(d);
  log_timing("Hidden Backward Pass time: " + seconds_e(update_hidden));
  // The shuffle is timed once and reused for the output layer's estimate.
  const double shuffle = build_timers::shuffle_time(train);
  log_timing("Shuffle time: " + seconds_e(shuffle));
  e.hidden = hidden_estimate(n, val_rows, h, forward_hidden, update_hidden, shuffle);
  log_timing("Hidden Neurons Training to be completed in at most " +
             estimators::duration_text(e.hidden));

  core::global_random_state().seed(0);
  // The output layer's inputs are the h hidden units rather than the d features.
  const double forward_output = build_timers::forward_pass_time(h, n_classes);
  log_timing("Output Forward Pass time: " + seconds_e(forward_output));
  const double update_output = build_timers::update_time(h);
  log_timing("Output Backward Pass time: " + seconds_e(update_output));
  e.per_build = per_build_estimate(e.hidden, n, val_rows, forward_output, update_output, shuffle);
  return e;
}

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  const log::Logger& logger = log::get_logger("");
  const std::string program = log::program_name();
  core::global_random_state().seed(0);
  const Options o = parse_options(args, io);
  try {
    logger.info("Starting " + program + " on " + o.trainingfile);
    logger.info("Loading Data");
    // load_time covers the scratch folder setup and both table loads.
    const double load_start = build_timers::monotonic_seconds();
    // The preprocessing saves the state it is given: a throw-away one, in a
    // private folder, never a file of the caller's.
    const estimators::ThrowAwayFolder scratch;
    // Declared after scratch, so dummy is destroyed before the folder object.
    state::QDVModel dummy(scratch.file("dummy.qdv"));
    Table train = estimators::load_training_table(o.trainingfile);
    // The validation table is loaded against the training table's column count.
    Table val = estimators::load_validation_table(o.valfile, train.cols());
    const double load_time = build_timers::monotonic_seconds() - load_start;
    logger.info("Done Loading Data");
    logger.info("Running Capacity");
    const std::int64_t n_classes = estimators::checked_class_count(train);
    const autosizing::PreprocessResult pre = autosizing::preprocess(train, val, dummy, n_classes);
    const auto n = static_cast<std::int64_t>(train.rows());
    // h is the smaller of the preprocess's m and the depth cap for n rows and the class count.
    const std::int64_t h = std::min(pre.m, estimators::depth_cap(n, n_classes));
    logger.info("Done Loading Data\n");
    const BuildExtrapolation e =
        extrapolate_build(train, static_cast<std::int64_t>(val.rows()), h, n_classes, &logger);
    const double estimate = build_estimate(pre.seconds, load_time, o.num_seeds, e.per_build);
    logger.info("Estimated time to build model: " + estimators::duration_text(estimate));
    estimators::print_estimate(io, o.json, "estimate_build_secs", estimate);
    logger.info("Ending " + program);
  } catch (const std::exception& e) {
    estimators::fail(logger, program, io, e.what());
  }
  return 0;
}

}  // namespace orvellan::tools::predict_build_time
