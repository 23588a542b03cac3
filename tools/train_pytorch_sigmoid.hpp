// The network trainer `train_pytorch_sigmoid` ("priming"): re-initialises
// the built network, trains it in mini-batches with settings that follow
// from the training table's measured overfit risk, in at most five
// attempts, and records the network of the best epoch with its figures and
// layer weights in the experiment state beside the network file. The
// network file itself is only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quandrivel/tool.hpp"
#include "state/network.hpp"
#include "state/qdvstate.hpp"

namespace orvellan::tools::train_pytorch_sigmoid {

int run(const std::vector<std::string>& args, quandrivel::ToolIO& io);

// The figures of a trained network that the state records.
struct TrainedFigures {
  double val_figure = 0.0;    // validation accuracy or class rate, a fraction
  double train_figure = 0.0;  // training accuracy or class rate
  std::int64_t n_classes = 2;
  double stopat = 1.0;
  std::int64_t train_rows = 0;
};

// Records the trained network in the state: model and modeltype, the
// figures, capacity_utilized and MEC, the layer weights of a one- or
// three-module network. ValueError when a parameter is not finite.
void record_training(state::QDVModel& qdv, const state::Network& network,
                     const TrainedFigures& figures);

// ceil(trunc(train * rows) / (1 / (1 - val / train))), or 1 when val >= train.
std::int64_t measured_capacity(double val_accuracy, double train_accuracy, std::int64_t rows);

}  // namespace orvellan::tools::train_pytorch_sigmoid
