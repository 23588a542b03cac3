/*
 * Estimates the time of a rigor search. It loads the training and validation tables and answers
 * zero when the stored network already meets its accuracy target. Otherwise it runs the builder's
 * preprocessing on a scratch copy of model.qdv, extrapolates one build, times a short priming run
 * of a network sized from the capacity measurement, and scales the sum by the number of runs. Any
 * exception after option parsing is handed to estimators::fail.
 */
#include "tools/predict_rigor_time.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

#include "core/errors.hpp"
#include "core/random.hpp"
#include "log/logme.hpp"
#include "state/file_io.hpp"
#include "state/qdvstate.hpp"
#include "state/tensor_backend.hpp"
#include "tools/autosizing_preprocess.hpp"
#include "tools/build_timers.hpp"  // monotonic_seconds
#include "tools/estimator_support.hpp"
#include "tools/predict_build_time.hpp"
#include "tools/predict_sgd_time.hpp"

namespace orvellan::tools::predict_rigor_time {

namespace {

struct Options {
  std::string trainingfile;
  std::string valfile;
  std::int64_t num_seeds = 10;
  std::int64_t b = 64;
  std::int64_t b_per_e = 1000;
  bool json = false;
};

Options parse_options(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  core::ArgumentParser parser(estimators::parser_settings(
      "predict_rigor_time", "Predict time to build and prime neural network model with Rigor", io));
  estimators::add_table_arguments(parser);
  estimators::add_int_option(parser, "-num_seeds", 10,
                             "Increase this to trade off higher accuracy for compute time");
  estimators::add_batch_options(parser);
  estimators::add_flag(parser, "--verbose", "Output intermediate results");
  estimators::add_flag(parser, "-json", "report measurements as json");
  const core::Namespace ns = parser.parse_args(args);
  return {ns.get_str("TRAININGFILE"), ns.get_str("VALFILE"),
          ns.get_int("num_seeds"),    ns.get_int("b"),
          ns.get_int("b_per_e"),      ns.get_bool("json")};
}

}  // namespace

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  const log::Logger& logger = log::get_logger("");
  const std::string program = log::program_name();
  // Seeding the process-wide generator before anything draws from it makes the shuffles and
  // mini-batch draws of the measurements repeat from run to run.
  core::global_random_state().seed(0);
  const Options o = parse_options(args, io);
  try {
    const std::int64_t batch = estimators::checked_batch_option("-b", o.b);
    const std::int64_t b_per_e = estimators::checked_batch_option("-b_per_e", o.b_per_e);
    logger.info("Starting " + program + " on " + o.trainingfile);
    logger.info("Loading Data");
    const double load_start = build_timers::monotonic_seconds();
    Table train = estimators::load_training_table(o.trainingfile);
    Table val = estimators::load_validation_table(o.valfile, train.cols());
    const std::int64_t n_classes = estimators::checked_class_count(train);
    // Load time covers reading both tables and checking the class count; it enters the estimate
    // once per run.
    const double load_time = build_timers::monotonic_seconds() - load_start;
    logger.info("Done Loading Data");

    // A training file without a directory part means the current directory.
    state::QDVModel experiment(
        state::join_path(state::directory_part(o.trainingfile), "model.qdv"));
    // The experiment's model.qdv beside the training file must exist; without it there is no model
    // type or accuracy target to check.
    if (!std::filesystem::exists(experiment.filename))
      throw core::PyError("Exception", "Could not find QDVState.");
    experiment.load();
    // Only a stored priming model whose accuracy has reached its target short-cuts to an estimate
    // of zero; any other state goes on to the measurements.
    if (experiment.modeltype == state::PTMODEL &&
        experiment.target_acc <= experiment.accuracy.as_double()) {
      estimators::print_estimate(io, o.json, "estimate_rigor_secs", 0.0);
      logger.info("Accuracy Target Achieved");
      logger.info("Ending " + program);
      return 0;
    }

    logger.info("Running Measurements");
    // The preprocessing saves the state it is given: here a copy in a
    // private folder, so the experiment's remapping records stay as they are.
    const estimators::ThrowAwayFolder scratch;
    experiment.filename = scratch.file("model.qdv");
    const autosizing::PreprocessResult pre =
        autosizing::preprocess(train, val, experiment, n_classes);
    const auto n = static_cast<std::int64_t>(train.rows());
    const std::int64_t depth = estimators::depth_cap(n, n_classes);
    // The hidden-unit count is the preprocessing's m capped by the depth; for example, m = 40 with
    // a cap of 25 gives h = 25.
    const std::int64_t h = std::min(pre.m, depth);
    logger.info("Done Loading Data\n");
    const auto d = static_cast<std::int64_t>(train.cols()) - 1;
    if (d < 1) throw core::ValueError("the preprocessed training table has no attribute column");
    const predict_build_time::BuildExtrapolation build = predict_build_time::extrapolate_build(
        train, static_cast<std::int64_t>(val.rows()), h, n_classes);
    // One build is the preprocessing seconds plus the extrapolated per-build time, each padded by
    // 10%.
    const double build_times = pre.seconds * 1.1 + build.per_build * 1.1;

    const std::int64_t capacity = multiclasscapreq_np_fast(train, n_classes).capacity;
    const std::int64_t width = std::min(
        static_cast<std::int64_t>(static_cast<double>(capacity) / static_cast<double>(d)), depth);
    // Two classes use one output unit; three or more use one unit per class.
    const std::int64_t outputs = n_classes <= 2 ? 1 : n_classes;
    state::PrimingRunSetup setup;
    setup.network = state::tensor_backend().default_priming_network(d, width, outputs);
    setup.place_on_device = estimators::fits_device_budget(n, d + 1, width, 33);
    setup.lr = 1.0;
    setup.scheduler = state::PlateauScheduler(0.5, 4);
    setup.max_epochs = 4;
    // The batch never exceeds the row count, so a table of 30 rows run with -b 64 trains with
    // batches of 30.
    setup.batch_size = std::min(batch, n);
    setup.b_per_e = b_per_e;
    setup.double_tables = true;
    const double t = predict_sgd_time::train_model(setup, train, val).time_elapsed;

    const auto classes = static_cast<double>(n_classes);
    // Priming is extrapolated from the four-epoch time t as 12.5 x t x k x ln k for k classes; for
    // example, k = 3 gives about 41.2 t, and with k = 1 the logarithm is 0, so priming adds
    // nothing.
    const double primetime = 12.5 * (t * classes * std::log(classes));
    // The search runs num_seeds - 1 builds and primings, 9 for the default of 10; the subtraction
    // is done in 128 bits before the value becomes a double.
    const auto runs = static_cast<double>(static_cast<__int128>(o.num_seeds) - 1);
    // Priming, the build and loading are each padded by 10% and repeated for every run.
    const double estimate = (primetime * 1.1 + build_times * 1.1 + load_time * 1.1) * runs;
    logger.info("Estimated time to build and prime model with effort: " +
                estimators::duration_text(estimate));
    estimators::print_estimate(io, o.json, "estimate_rigor_secs", estimate);
    logger.info("Ending " + program);
  } catch (const std::exception& e) {
    estimators::fail(logger, program, io, e.what());
  }
  return 0;
}

}  // namespace orvellan::tools::predict_rigor_time
