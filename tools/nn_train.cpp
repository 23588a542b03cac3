/*
 * Implements the mini-batch sampler, early stopping, the risk-derived settings and the training
 * wrapper declared in nn_train.hpp. make_batch draws row numbers from the global random state in
 * one of three modes and logs the first batch's blocks. train_model builds TrainingHooks whose
 * lambdas capture setup, run, labels and the tables by reference, then hands them to the tensor
 * backend's loop. Those hooks format the start and per-epoch lines, and the wrapper writes the
 * closing lines. The epoch hook passes the rounded validation percentage to the caller's
 * EarlyStopping and returns its early_stop flag to the loop. Numbers are formatted through
 * core::py_format, py_round and py_repr.
 */
#include "tools/nn_train.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/random.hpp"
#include "core/value.hpp"
#include "log/logging.hpp"
#include "state/tensor_backend.hpp"
#include "tools/estimator_support.hpp"

namespace orvellan::tools::nn_train {
namespace {

using core::Value;

// The root logger, looked up by the empty name on each call.
const log::Logger& logger() { return log::get_logger(""); }

// "[0 5 7]": an array of row numbers or class ids.
std::string array_text(const std::vector<std::int64_t>& values) {
  // Space-separated with no commas, so {0, 5, 7} becomes "[0 5 7]" and an empty vector becomes
  // "[]".
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ' ';
    text += std::to_string(values[i]);
  }
  return text + "]";
}

// Arrays separated by ", "; for example, {{0, 5}, {7}} gives "[[0 5], [7]]".
std::string list_text(const std::vector<std::vector<std::int64_t>>& arrays) {
  std::string text = "[";
  for (std::size_t i = 0; i < arrays.size(); ++i) text += (i ? ", " : "") + array_text(arrays[i]);
  return text + "]";
}

// The distinct class ids among the rows of each array, ascending.
std::string classes_present(const std::vector<std::vector<std::int64_t>>& arrays,
                            const std::vector<float>& labels) {
  std::vector<std::vector<std::int64_t>> present;
  for (const auto& rows : arrays) {
    std::set<std::int64_t> ids;
    // labels.at throws std::out_of_range for a row past the labels given. Each float label is
    // truncated to an integer id, and the set removes duplicates and sorts ascending.
    for (std::int64_t r : rows) ids.insert(static_cast<std::int64_t>(labels.at(r)));
    present.emplace_back(ids.begin(), ids.end());
  }
  return list_text(present);
}

// k uniform row numbers in [0, rows), drawn with replacement. When k is 0 the function returns at
// once without calling the random state.
std::vector<std::int64_t> table_draw(std::int64_t k, std::int64_t rows) {
  if (k == 0) return {};
  return core::global_random_state().randint(0, rows, static_cast<std::size_t>(k));
}

// Draws k positions with replacement among the class's members, then maps each position back to
// its row number.
std::vector<std::int64_t> class_draw(std::int64_t k, const std::vector<std::int64_t>& members) {
  const std::vector<std::int64_t> positions =
      core::global_random_state().choice(static_cast<std::int64_t>(members.size()), k, true);
  std::vector<std::int64_t> rows;
  rows.reserve(positions.size());
  for (std::int64_t p : positions) rows.push_back(members[static_cast<std::size_t>(p)]);
  return rows;
}

std::string fixed(double value, const char* spec) { return core::py_format(Value(value), spec); }

// Rounds before formatting: 0.97354 becomes 97.354, rounds to 97.35 and is written as "97.35".
std::string percent2(double fraction) { return fixed(core::py_round(100.0 * fraction, 2), ".2f"); }

// The learning rate in exponent form, for example 0.001 as "lr: 1.00e-03".
std::string lr_text(double lr) { return "lr: " + fixed(lr, ".2e"); }

// The last epoch index is shown as max_epochs - 1, so 100 epochs give "Epoch 5/99". Plain mode
// pads with ten spaces and the TPR modes with four.
std::string epoch_head(std::int64_t epoch, std::int64_t max_epochs, state::TrainingMode mode) {
  return "Epoch " + std::to_string(epoch) + "/" + std::to_string(max_epochs - 1) +
         std::string(mode == state::TrainingMode::Plain ? 10 : 4, ' ');
}

}  // namespace

std::vector<std::int64_t> make_batch(std::int64_t batch_size, std::int64_t rows,
                                     const std::vector<float>& labels, bool balance,
                                     const ClassIndices* class_indices, std::int64_t favor_class,
                                     bool first_batch) {
  // Regular mode needs no class lists and reads neither class_indices nor labels.
  if (!balance && favor_class == -1) {
    std::vector<std::int64_t> indy = table_draw(batch_size, rows);
    if (first_batch) logger().info("Using Regular Randomly Sampled Mini-Batches");
    return indy;
  }
  if (class_indices == nullptr)
    throw core::TypeError("balanced or favoured mini-batches need the class index lists");
  const auto n = static_cast<std::int64_t>(class_indices->size());
  std::vector<std::vector<std::int64_t>> per_class;
  std::vector<std::vector<std::int64_t>> leftoverindy;
  std::vector<std::int64_t> indys;
  auto append = [&indys](const std::vector<std::int64_t>& block) {
    indys.insert(indys.end(), block.begin(), block.end());
  };
  if (balance) {
    if (first_batch) logger().info("Using Balanced Mini-Batches");
    if (n == 0) throw core::ZeroDivisionError("division by zero");
    // Truncated per-class share; the remainder is drawn from the whole table. For example, a batch
    // of 10 with 3 classes gives 3 rows per class plus 10 % 3 = 1 leftover, 10 rows in all.
    const auto indices_per_class =
        static_cast<std::int64_t>(static_cast<double>(batch_size) / static_cast<double>(n));
    for (const auto& members : *class_indices)
      per_class.push_back(class_draw(indices_per_class, members));
    const std::int64_t leftovers = batch_size % n;
    if (leftovers > 0) leftoverindy.push_back(table_draw(leftovers, rows));
    // Order in the result: class blocks in class id order, then the leftover rows.
    for (const auto& block : per_class) append(block);
    for (const auto& block : leftoverindy) append(block);
    if (first_batch) {
      logger().info("First Batches Indices:");
      logger().info("Randomly sampled indices per class:" + list_text(per_class));
      logger().info("Classes present:" + classes_present(per_class, labels));
      logger().info("Leftover random indices:" + list_text(leftoverindy));
    }
    return indys;
  }
  if (first_batch)
    logger().info("Using Mini-Batches that favor class " + std::to_string(favor_class));
  // A class below -1 counts from the end of the lists, as a negative index
  // would; the trainer's command line refuses such values.
  const std::int64_t favored_slot = favor_class < 0 ? n + favor_class : favor_class;
  if (favored_slot < 0 || favored_slot >= n) throw core::IndexError("list index out of range");
  // The favoured class gets two shares of n + 1 and each other class one share. With n = 3 and B =
  // 10: favoured trunc(5.0) = 5, others trunc(2.5) = 2 each, leftovers 10 % 4 = 2, 11 rows in all.
  const double favored_perc = 2.0 / static_cast<double>(n + 1);
  const double unfavored_perc = 1.0 / static_cast<double>(n + 1);
  const auto for_favored =
      static_cast<std::int64_t>(static_cast<double>(batch_size) * favored_perc);
  const auto per_other =
      static_cast<std::int64_t>(static_cast<double>(batch_size) * unfavored_perc);
  std::vector<std::vector<std::int64_t>> favored_block = {
      class_draw(for_favored, (*class_indices)[static_cast<std::size_t>(favored_slot)])};
  for (std::int64_t i = 0; i < n; ++i)
    if (i != favor_class)
      per_class.push_back(class_draw(per_other, (*class_indices)[static_cast<std::size_t>(i)]));
  const std::int64_t leftovers = batch_size % (n + 1);
  if (leftovers > 0) leftoverindy.push_back(table_draw(leftovers, rows));
  for (const auto& block : per_class) append(block);
  for (const auto& block : leftoverindy) append(block);
  // The favoured block goes last, after the other classes and the leftovers.
  append(favored_block.front());
  if (first_batch) {
    logger().info("First Batches Indices:");
    logger().info("Randomly sampled indices per nonfavored class:" + list_text(per_class));
    logger().info("Classes present:" + classes_present(per_class, labels));
    logger().info("Randomly sampled indices for favored class:" + list_text(favored_block));
    logger().info("Classes present:" + classes_present(favored_block, labels));
    logger().info("Leftover random indices:" + list_text(leftoverindy));
  }
  return indys;
}

// The first call only records the score. After that, a score not above best + delta increments
// counter, and reaching patience sets early_stop, which nothing here clears. With patience 2,
// delta 0 and scores 80, 80, 79, the counter goes to 1, then 2, and the run stops.
void EarlyStopping::step(double val_acc) {
  if (!best_score) {
    best_score = val_acc;
    return;
  }
  if (val_acc <= *best_score + delta) {
    ++counter;
    if (counter >= patience) early_stop = true;
    return;
  }
  best_score = val_acc;
  counter = 0;
}

// With risk 50: lr = max(0.5 * 0.1, 0.001) = 0.05, Adam, factor = max(0.45, 0.1) = 0.45, patience
// = max(5, 2) = 5. From risk 99 up the rate floors at 0.001, and SGD is chosen only from 101.
RiskSettings settings_for_risk(double nn_risk) {
  RiskSettings s;
  s.optimizer.lr = std::max((1.0 - nn_risk / 100.0) * 0.1, 0.001);
  s.optimizer.kind = nn_risk < 101.0 ? state::OptimizerKind::Adam : state::OptimizerKind::SGD;
  s.factor = std::max(nn_risk / 100.0 * 0.9, 0.1);
  s.patience = std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(nn_risk / 10.0)), 2);
  return s;
}

// With entropy 1.0 and 2 classes: L = 1, trunc(20) = 20, and the result is max(20, 10) = 20. A NaN
// or infinite quotient raises ValueError before the integer conversion.
std::int64_t early_stopping_patience(double entropy, std::int64_t n_classes) {
  const double twenty_h = 20.0 * entropy;
  const double l = std::log(static_cast<double>(n_classes)) / std::log(2.0);
  if (l == 0.0) throw core::ZeroDivisionError("float division by zero");
  const double q = std::trunc(twenty_h / l);
  if (!std::isfinite(q)) throw core::ValueError("cannot convert float NaN to integer");
  return std::max(static_cast<std::int64_t>(q), 5 * n_classes);
}

// Natural log: 10 epochs with 3 classes give 10 * 3 * 1.0986 ≈ 32.96, truncated to 32. One class
// gives 0.
std::int64_t epoch_limit(std::int64_t max_epochs, std::int64_t n_classes) {
  const double n = static_cast<double>(n_classes);
  return static_cast<std::int64_t>(std::trunc(static_cast<double>(max_epochs) * n * std::log(n)));
}

// The products are formed in 128 bits so large tables cannot overflow. With 100000 rows, 50
// columns and 100 units: 5,000,000 + 330,000 = 5,330,000, which is under the limit, so the result
// is true.
bool fits_on_device(std::int64_t rows, std::int64_t cols, std::int64_t units) {
  const __int128 size =
      static_cast<__int128>(rows) * cols + static_cast<__int128>(cols) * units * 66;
  return size < 20000000;
}

std::string duration_text(double t) {
  return "Priming completed in " + estimators::duration_text(t);
}

std::string short_form(double value) { return core::py_repr(core::py_round(value, 2)); }

std::string short_percent(double fraction) { return short_form(100.0 * fraction); }

std::string compute_device() { return state::tensor_backend().compute_device(); }

state::TrainingResult train_model(const state::TrainingSetup& setup, const state::FloatTable& train,
                                  const state::FloatTable& val, const TrainingRun& run) {
  const state::TrainingMode mode = state::training_mode(setup.favor_class, setup.balance);
  const log::Logger& log = logger();
  state::TrainingHooks hooks;
  static const std::vector<float> no_labels;
  // A static empty vector is referenced when run.labels is null, so the hook's reference stays
  // valid throughout the loop.
  const std::vector<float>& labels = run.labels != nullptr ? *run.labels : no_labels;
  // Each call draws a fresh batch into the loop's vector; first_batch comes from the loop and
  // controls the sampler's logging.
  hooks.draw_batch = [&](bool first_batch, std::vector<std::int64_t>& rows) {
    rows = make_batch(setup.batch_size, train.rows, labels, setup.balance, run.class_indices,
                      setup.favor_class, first_batch);
  };
  hooks.on_placement_failure = [&log] {
    log.info(
        "Warning: Dataset doesnt fit on GPU all at once. Minibatches will be transferred from CPU "
        "-> GPU RAM one by one, causing a slow down.");
  };
  hooks.on_start = [&](const state::StartReport& s) {
    auto shape = [](const std::vector<std::int64_t>& dims) {
      std::string text = "[";
      for (std::size_t i = 0; i < dims.size(); ++i)
        text += (i ? ", " : "") + std::to_string(dims[i]);
      return text + "]";
    };
    log.info("Val Tensor Shape: " + shape(s.val_shape));
    log.info("Train Tensor Shape: " + shape(s.train_shape));
    log.info("Train Predictions Tensor Shape: " + shape(s.trainpreds_shape));
    log.info("Val Predictions Tensor Shape: " + shape(s.valpreds_shape));
    std::string line = epoch_head(-1, setup.max_epochs, mode) + lr_text(s.lr) +
                       ", val_acc: " + fixed(100.0 * s.val_acc, ".2f") + "%";
    if (mode == state::TrainingMode::FavoredClass)
      line += ", val_favored_class_TPR: " + fixed(100.0 * s.val_tpr_favored, ".2f") + "%";
    if (mode == state::TrainingMode::MinorityClass)
      line += ", val_minority_class_TPR: " + fixed(100.0 * s.val_tpr_minority, ".2f") + "%";
    log.info(line);
  };
  hooks.on_epoch = [&](const state::EpochReport& e) {
    if (mode == state::TrainingMode::FavoredClass)
      log.info("Checking wether favored class TPR improved...");
    if (mode == state::TrainingMode::MinorityClass)
      log.info("Checking wether minority class TPR improved...");
    // JSON lines need both json and a stream. Progress is epoch over the last epoch index; for
    // example, epoch 33 of 100 gives 33.33.
    if (run.json && run.out != nullptr) {
      // One epoch only: its progress is complete.
      const double progress = setup.max_epochs > 1 ? 100.0 * static_cast<double>(e.epoch) /
                                                         static_cast<double>(setup.max_epochs - 1)
                                                   : 100.0;
      *run.out << "{\"Epoch\":" << e.epoch << ", \"Train_acc\":" << short_percent(e.epoch_acc)
               << ", \"Val_acc\":" << short_percent(e.val_acc)
               << ", \"Progress_percent\":" << short_form(progress) << "}\n";
      run.out->flush();
    }
    std::string line = epoch_head(e.epoch, setup.max_epochs, mode) + lr_text(e.lr) +
                       ", train_acc: " + percent2(e.epoch_acc) + "%, " +
                       "train_loss: " + fixed(core::py_round(e.e_loss, 3), ".3f") +
                       ", val_acc: " + percent2(e.val_acc) + "%";
    if (mode == state::TrainingMode::FavoredClass)
      line += ", train_TPR_for_favored_class: " + percent2(e.train_tpr) +
              "%, val_TPR: " + percent2(e.val_tpr_favored) + "%";
    if (mode == state::TrainingMode::MinorityClass)
      line += ", train_TPR_for_minority_class: " + percent2(e.train_tpr) +
              "%, val_TPR: " + percent2(e.val_tpr_minority) + "%";
    log.info(line);
    // Without an EarlyStopping the hook never asks to stop. The figure passed is a rounded
    // percentage (0.97354 becomes 97.35), so delta is in percentage points.
    if (run.early_stopping == nullptr) return false;
    run.early_stopping->step(core::py_round(100.0 * e.val_acc, 2));
    return run.early_stopping->early_stop;
  };

  state::TrainingResult result = state::tensor_backend().train_model(setup, train, val, hooks);
  // A restart result returns before any closing line is logged or printed.
  if (result.restart) return result;
  const std::string completed = duration_text(result.time_elapsed);
  log.info(completed);
  // The log label depends on the mode, but the caller's stream always says "Best Acc".
  const char* label = mode == state::TrainingMode::Plain          ? "Best Acc: "
                      : mode == state::TrainingMode::FavoredClass ? "Best TPR for Favored Class: "
                                                                  : "Best TPR for Minority Class: ";
  log.info(label + short_percent(result.best_acc_to_report) + "%");
  if (run.out != nullptr) {
    *run.out << completed << "\n"
             << "Best Acc: " << short_percent(result.best_acc_to_report) << "%\n";
    run.out->flush();
  }
  log.info("best train acc: " + core::py_repr(result.best_train_acc));
  log.info("best val acc: " + core::py_repr(result.best_acc));
  return result;
}

}  // namespace orvellan::tools::nn_train
