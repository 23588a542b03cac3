// The tool `measured_xgboost`: builds an "RF" model, boosted trees whose size
// follows from the measured capacity of the training part. The capacity a
// random-forest learner needs for the data and for random data of the same
// class balance give the overfit risk; the class count, the capacity and the
// risk give the largest ensemble, the largest depth and the learning rate.
// The booster is trained with early stopping on the validation part
// (tools/xgb_train.hpp) and recorded, tree by tree, in the experiment state
// beside MODELFILE (tools/xgb_dump.hpp). No model file is written.
//
//   measured_xgboost MODELFILE TRAININGFILE VALFILE
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "quandrivel/tool.hpp"
#include "tools/capacity_measure.hpp"  // Table

namespace orvellan::tools::measured_xgboost {

inline constexpr int kEarlyStoppingRounds = 10;

// The booster's size and rate from the two measured capacities.
struct BoosterSizing {
  double gen_ratio_rf = 0.0;
  double random_ratio = 0.0;
  double raw_risk = 0.0;
  double RF_risk = 0.0;  // percent, rounded to two places
  int n_estimators = 0;
  int max_depth = 0;
  double learning_rate = 0.0;
};
BoosterSizing size_booster(std::size_t n_rows, double MEC, double MEC_rf_random_data,
                           std::int64_t n_classes);

// Training rows with each class id from 0 to the largest, divided by the
// row count (ids truncated to integers; an id without rows gets 0.0).
std::vector<double> class_balance(const std::vector<double>& y);

// The normalised gain ranking: highest gain first (equal gains in the
// reverse of the library's order), keys the feature names without "f",
// values each gain's share of the total.
core::Value importance_ranking(const std::vector<std::pair<std::string, double>>& score);

// One build: measure, size, train, evaluate, record and save the state. The
// tables are taken over and released as soon as the build no longer reads
// them (the validation table once its data matrix is made, the training
// table once the sizing forests and its matrix are done).
void run_xgboost(Table trainarr, Table valarr, const std::string& MODELFILE);

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

}  // namespace orvellan::tools::measured_xgboost
