#include "tools/measured_xgboost.hpp"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <utility>

#include "core/argparse.hpp"
#include "core/cpu.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/random.hpp"
#include "log/logme.hpp"
#include "state/qdvstate.hpp"
#include "tools/capacity.hpp"  // load_table
#include "tools/energy_class_check.hpp"
#include "tools/xgb_dump.hpp"
#include "tools/xgb_train.hpp"

#ifdef ORV_HAVE_XGBOOST  // the boosted-tree library is optional at build time

namespace orvellan::tools::measured_xgboost {
namespace {

const log::Logger& logger() { return log::get_logger(""); }

constexpr const char* kDescription =
    "XGBoost(Uses GPU and writes out as a txt file and a .xgb file thats loadable in XGBoost)\"";

// The last column of a cleaned table: its labels.
std::vector<double> labels_of(const Table& arr) {
  std::vector<double> y(arr.rows());
  for (std::size_t r = 0; r < arr.rows(); ++r) y[r] = arr.label(r);
  return y;
}

std::size_t attribute_count(const Table& arr) { return arr.cols() == 0 ? 0 : arr.cols() - 1; }

double capacity_of(const core::Value& true_mec) { return true_mec.as_double(); }

struct SizingCapacities {
  double MEC;              // the training table's forest capacity
  double MEC_random_data;  // that of a random table of its class balance
};

// The two forest measurements of the sizing, side by side, with the draws of
// the one-after-the-other order: the first measurement shuffles and splits
// the training table with the process-wide generator, the random table is
// drawn from where that left it, and the second measurement draws after
// that. The split reseeds with 0 and then draws one permutation per class,
// so where the first measurement leaves the generator follows from the class
// counts alone: a split of the labels puts it there, while the first
// measurement draws from a copy taken before. Its error, if any, comes first.
SizingCapacities measure_sizing_forests(const Table& trainarr,
                                        const std::vector<double>& classbalance) {
  core::LegacyRandomState& generator = core::global_random_state();
  core::LegacyRandomState first_draws = generator;
  // Each forest may use every core: the first is done well before the
  // second, whose random table's trees are larger, and leaves it the cores.
  const unsigned threads = core::usable_cores();
  std::future<double> first = std::async(std::launch::async, [&] {
    return capacity_of(measure_for_RF(trainarr, &first_draws, threads).true_MEC);
  });
  double MEC_random_data = 0.0;
  std::exception_ptr second_error;
  try {
    Table labels(trainarr.rows(), 1);
    for (std::size_t r = 0; r < trainarr.rows(); ++r) labels(r, 0) = trainarr.label(r);
    safe_class_split(labels, 5, &generator);
    const Table random_data = generate_random_data_of_same_classbalance(trainarr, classbalance);
    MEC_random_data = capacity_of(measure_for_RF(random_data, &generator, threads).true_MEC);
  } catch (...) {
    second_error = std::current_exception();
  }
  const double MEC = first.get();
  if (second_error) std::rethrow_exception(second_error);
  return {MEC, MEC_random_data};
}

// Index of the largest of each row's n_classes probabilities (the first on ties).
std::vector<std::int64_t> predicted_classes(const std::vector<float>& probabilities,
                                            std::size_t rows, std::int64_t n_classes) {
  const auto c = static_cast<std::size_t>(n_classes);
  if (probabilities.size() != rows * c)
    throw core::ValueError("the booster returned " + std::to_string(probabilities.size()) +
                           " probabilities for " + std::to_string(rows) + " rows of " +
                           std::to_string(n_classes) + " classes");
  std::vector<std::int64_t> out(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = probabilities.data() + r * c;
    out[r] = static_cast<std::int64_t>(std::max_element(row, row + c) - row);
  }
  return out;
}

double accuracy(const std::vector<std::int64_t>& preds, const std::vector<double>& y) {
  std::size_t correct = 0;
  for (std::size_t i = 0; i < preds.size(); ++i)
    if (static_cast<double>(preds[i]) == y[i]) ++correct;
  return static_cast<double>(correct) / static_cast<double>(y.size());
}

// Loads a cleaned table; an empty one fails, as no booster is trained or
// judged on no rows (its accuracy would read as nan).
Table load_csv(const std::string& path, const char* role) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw core::FileNotFoundError(path + " not found.");
  Table table = capacity::load_table_file(in, path);
  if (table.rows() == 0)
    throw core::ValueError(std::string("The ") + role + " table " + core::py_repr_str(path) +
                           " holds no rows.");
  return table;
}

// Hands the pages of freed heap memory back to the system. The heap keeps
// what earlier tools of the process and the sizing forests' threads freed,
// several hundred megabytes at a million rows, which would otherwise stay
// resident beside the build's own tables and matrices.
void release_free_memory() { ::malloc_trim(0); }

}  // namespace

BoosterSizing size_booster(std::size_t n_rows, double MEC, double MEC_rf_random_data,
                           std::int64_t n_classes) {
  BoosterSizing s;
  const double n = static_cast<double>(n_rows);
  s.gen_ratio_rf = n / MEC;
  s.random_ratio = n / MEC_rf_random_data;
  s.raw_risk = s.random_ratio / s.gen_ratio_rf;
  s.RF_risk = core::py_round(s.raw_risk * 100.0, 2);
  s.n_estimators = static_cast<int>(100 * n_classes);
  s.max_depth =
      std::max(static_cast<int>(std::ceil(std::log(MEC / static_cast<double>(n_classes)))), 2);
  s.learning_rate = std::max(1.0 - s.RF_risk / 100.0, 0.02);
  return s;
}

std::vector<double> class_balance(const std::vector<double>& y) {
  std::int64_t largest = -1;
  std::vector<std::int64_t> ids(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    ids[i] = static_cast<std::int32_t>(y[i]);
    if (ids[i] < 0) throw core::ValueError("'list' argument must have no negative elements");
    largest = std::max(largest, ids[i]);
  }
  std::vector<double> counts(static_cast<std::size_t>(largest + 1), 0.0);
  for (std::int64_t id : ids) counts[static_cast<std::size_t>(id)] += 1.0;
  for (double& c : counts) c /= static_cast<double>(y.size());
  return counts;
}

core::Value importance_ranking(const std::vector<std::pair<std::string, double>>& score) {
  std::vector<std::pair<std::string, double>> ranking = score;
  std::stable_sort(ranking.begin(), ranking.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::reverse(ranking.begin(), ranking.end());
  double summy = 0.0;
  for (const auto& [name, gain] : ranking) summy += gain;
  core::Dict new_dict;
  for (const auto& [name, gain] : ranking) {
    std::string key;
    for (char c : name)
      if (c != 'f') key.push_back(c);
    new_dict.set(core::Value(key), core::Value(gain / summy));
  }
  return core::Value(std::move(new_dict));
}

void run_xgboost(Table trainarr, Table valarr, const std::string& MODELFILE) {
  const log::Logger& log = logger();
  const std::vector<double> y_train = labels_of(trainarr);
  const std::vector<double> y_val = labels_of(valarr);
  if (valarr.rows() > 0 && attribute_count(valarr) != attribute_count(trainarr))
    throw core::ValueError("The validation data have " + std::to_string(attribute_count(valarr)) +
                           " attribute columns, the training data " +
                           std::to_string(attribute_count(trainarr)) + ".");
  const std::int64_t n_classes = contiguous_class_count(trainarr);
  if (n_classes < 2)
    throw core::ValueError(
        "A boosted-tree model needs at least two classes in the training data; "
        "these hold " +
        std::to_string(n_classes) + ".");
  check_validation_ids(valarr, n_classes);
  const std::vector<double> classbalance = class_balance(y_train);
  const std::size_t n_rows = trainarr.rows();
  const std::size_t n_attributes = attribute_count(trainarr);

  // The booster's data matrices do not depend on its sizing: they are made
  // while the sizing forests run, each read from its table in place. An
  // error of theirs comes where making them came, after the forests'.
  std::future<std::pair<XgbDMatrix, XgbDMatrix>> matrices = std::async(std::launch::async, [&] {
    std::future<XgbDMatrix> validation = std::async(std::launch::async, [&] {
      XgbDMatrix dval = XgbDMatrix::of_cleaned_table(valarr);
      valarr = Table();
      return dval;
    });
    XgbDMatrix dtrain = XgbDMatrix::of_cleaned_table(trainarr);
    return std::pair<XgbDMatrix, XgbDMatrix>(std::move(dtrain), validation.get());
  });
  const auto [MEC, MEC_rf_random_data] = measure_sizing_forests(trainarr, classbalance);
  const BoosterSizing sizing = size_booster(n_rows, MEC, MEC_rf_random_data, n_classes);

  auto [dtrain, dval] = matrices.get();
  trainarr = Table();
  release_free_memory();
  const std::set<double> distinct(y_train.begin(), y_train.end());
  FittedBooster fitted = fit_xgb_model_standard(
      std::move(dtrain), std::move(dval), static_cast<std::int64_t>(distinct.size()),
      kEarlyStoppingRounds, sizing.n_estimators, sizing.max_depth, sizing.learning_rate);
  const int max_iter = fitted.outcome.best_ntree_limit();
  const std::string string_xgboost_model = fitted.xgb_model.dump_text();

  const std::vector<std::int64_t> preds_val = predicted_classes(
      fitted.xgb_model.predict(fitted.dval, max_iter), fitted.dval.rows(), n_classes);
  const std::vector<std::int64_t> preds_train = predicted_classes(
      fitted.xgb_model.predict(fitted.dtrain, max_iter), fitted.dtrain.rows(), n_classes);
  const double val_acc = accuracy(preds_val, y_val);
  const double train_acc = accuracy(preds_train, y_train);

  log.info("Training Accuracy: " + core::py_repr(train_acc));
  log.info("Validation Accuracy: " + core::py_repr(val_acc));
  log.info("Max Tree Depth Allowed: " + std::to_string(sizing.max_depth));
  log.info("Max Ensemble Size Allowed: " + std::to_string(sizing.n_estimators));
  log.info("Learning Rate: " + core::py_repr(sizing.learning_rate));
  log.info("Actual Best Tree Limit: " + std::to_string(max_iter));

  state::QDVModel qdv(state::state_file_beside(MODELFILE));
  if (std::filesystem::exists(qdv.filename)) qdv.load();
  check_class_count_against_state(qdv, n_classes);
  qdv.setModel(MODELFILE, state::XGBMODEL);
  qdv.n_classes = n_classes;
  qdv.n_components = static_cast<std::int64_t>(n_attributes);
  qdv.target_acc = 1.0;
  qdv.accuracy = core::Value(train_acc);
  qdv.val_accuracy = core::Value(val_acc);
  qdv.RF_importance_ranking = importance_ranking(fitted.xgb_model.feature_score("gain"));

  update_qdvstate(qdv, max_iter, string_xgboost_model);
}

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  log::load_logme();
  core::global_random_state().seed(0);
  core::ParserSettings settings;
  settings.prog = "measured_xgboost";
  settings.description = kDescription;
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
  const core::Namespace ns = parser.parse_args(args);
  const std::string modelfile = ns.get_str("MODELFILE");
  const std::string trainingfile = ns.get_str("TRAININGFILE");
  const std::string valfile = ns.get_str("VALFILE");

  const log::Logger& log = logger();
  try {
    log.info("\n");
    log::log_banner(log, "Starting Measured XGBoost.");
    log.info("Starting " + log::program_name() + " on " + trainingfile);
    release_free_memory();
    log.info("Loading training file: " + trainingfile + ".");
    // The validation table is read while the training table is; its line
    // and its error come after the training table's, as when read in turn
    // (when the training table fails, the future waits as it is destroyed).
    std::future<Table> validation =
        std::async(std::launch::async, [&] { return load_csv(valfile, "validation"); });
    Table trainarr = load_csv(trainingfile, "training");
    log.info("Loading validation file: " + valfile + ".");
    Table valarr = validation.get();
    log.info("Done loading data files.");
    run_xgboost(std::move(trainarr), std::move(valarr), modelfile);
    log::log_banner(log, "Ending Measured XGBoost.");
  } catch (const std::exception&) {
    log::printException();
    quandrivel::write_failure_reason(io, log::error_text(std::current_exception()));
    throw core::ToolExit{-1};
  }
  return 0;
}

}  // namespace orvellan::tools::measured_xgboost

#endif  // ORV_HAVE_XGBOOST
