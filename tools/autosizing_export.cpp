/*
 * Converts a trained auto-sizing network, binary or multiclass, into a `state::Network` of layers
 * for `write_network_file`. Each unit's weight vector keeps the bias in position 0 and the input
 * weights after it. A network with a single hidden unit becomes one linear layer. Otherwise it
 * becomes linear, ReLU, linear. In that case the binary form drops dead hidden units and takes
 * only the matching output weights, while the multiclass form averages each hidden unit's class
 * rows into a single row.
 */
#include "tools/autosizing_export.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "log/logging.hpp"

namespace orvellan::tools::autosizing {
namespace {

using state::DType;

const log::Logger& logger() { return log::get_logger(""); }

// Mixed element types widen to float64, and a matching pair keeps its type.
DType joined(DType a, DType b) { return a == b ? a : DType::Float64; }

state::Parameter parameter(DType dtype, std::vector<std::int64_t> shape,
                           std::vector<double> values) {
  state::Parameter p;
  p.dtype = dtype;
  p.shape = std::move(shape);
  p.values = std::move(values);
  return p;
}

state::LinearLayer linear(std::int64_t in, std::int64_t out, state::Parameter weight,
                          state::Parameter bias) {
  state::LinearLayer layer;
  layer.in_features = in;
  layer.out_features = out;
  layer.weight = std::move(weight);
  layer.bias = std::move(bias);
  return layer;
}

// Rows stacked into a matrix parameter: float64 as soon as one row is.
struct Stack {
  // The rows are flattened row-major. `dtype` stays empty until the first `add`, so an empty stack
  // has no type.
  std::vector<double> values;
  std::int64_t rows = 0;
  std::optional<DType> dtype;
  void add(std::span<const double> row, DType row_dtype) {
    values.insert(values.end(), row.begin(), row.end());
    ++rows;
    dtype = dtype ? joined(*dtype, row_dtype) : row_dtype;
  }
};

state::Network three_layers(state::LinearLayer first, state::LinearLayer last) {
  state::Network network;
  network.layers.emplace_back(std::move(first));
  network.layers.emplace_back(state::ReLULayer{});
  network.layers.emplace_back(std::move(last));
  return network;
}

state::Network one_layer(state::LinearLayer only) {
  state::Network network;
  network.layers.emplace_back(std::move(only));
  return network;
}

// The column means of a C x (d + 1) matrix, in its element type.
std::vector<double> class_mean(const MultiPerceptron& unit) {
  // Each of the d + 1 columns, bias first, is averaged over the unit's class rows. In float32 the
  // mean is rounded to float precision.
  const std::int64_t width = unit.input_dimensionality + 1;
  std::vector<double> mean(static_cast<std::size_t>(width), 0.0);
  for (std::int64_t j = 0; j < width; ++j) {
    double sum = 0.0;
    for (std::int64_t c = 0; c < unit.n_classes; ++c) sum += unit.weight(c, j);
    double m = sum / static_cast<double>(unit.n_classes);
    if (unit.dtype == DType::Float32) m = static_cast<float>(m);
    mean[static_cast<std::size_t>(j)] = m;
  }
  return mean;
}

}  // namespace

// Prints the format shown in the log, for example "[1, 3]".
std::string living_list_text(const std::vector<std::int64_t>& positions) {
  std::string out = "[";
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(positions[i]);
  }
  return out + "]";
}

state::Network export_network(const AutoSizingNN& network) {
  const std::int64_t d = network.input_dimensionality;
  const auto& units = network.input_layer_perceptrons;
  if (units.empty()) throw core::ValueError("the network has no hidden unit to export");
  if (units.size() == 1) {
    const Perceptron& only = units.front();
    // The single unit becomes a 1 × d weight row plus a bias of shape {1}, with no hidden layer.
    std::vector<double> row(only.weights.begin() + 1, only.weights.end());
    return one_layer(linear(d, 1, parameter(only.dtype, {1, d}, std::move(row)),
                            parameter(only.dtype, {1}, {only.weights[0]})));
  }
  Stack inweight;
  Stack inbias;
  std::vector<std::int64_t> not_deadlist;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i].is_Dead()) {
      logger().info("Pruning neuron " + std::to_string(i + 1) + " which is \"Dead\"");
      continue;
    }
    // Positions are counted from 1 because the output unit's weight 0 is its bias. The kept
    // positions therefore index the output weights directly.
    not_deadlist.push_back(static_cast<std::int64_t>(i + 1));
    inweight.add(std::span<const double>(units[i].weights).subspan(1), units[i].dtype);
    inbias.add(std::span<const double>(units[i].weights).first(1), units[i].dtype);
  }
  logger().info("List of \"living\" neurons: " + living_list_text(not_deadlist));
  // When every unit is dead the stacks are still empty, so this check must come before their
  // `dtype` is read.
  if (not_deadlist.empty())
    throw core::ValueError("every hidden unit is dead: no network to export");
  if (!network.output_perceptron)
    throw core::ValueError("the network has no output unit to export");
  const auto k = static_cast<std::int64_t>(not_deadlist.size());
  const Perceptron& output = *network.output_perceptron;
  std::vector<double> outweight;
  // For example, with 3 units and unit 2 dead, the list is [1, 3] and output weights 1 and 3 are
  // taken. `at` throws if the output unit has fewer weights.
  for (std::int64_t p : not_deadlist)
    outweight.push_back(output.weights.at(static_cast<std::size_t>(p)));
  return three_layers(linear(d, k, parameter(*inweight.dtype, {k, d}, std::move(inweight.values)),
                             parameter(*inbias.dtype, {k}, std::move(inbias.values))),
                      linear(k, 1, parameter(output.dtype, {1, k}, std::move(outweight)),
                             parameter(output.dtype, {}, {output.weights[0]})));
}

state::Network export_network(const AutoSizingNNMulti& network) {
  const std::int64_t d = network.input_dimensionality;
  const std::int64_t c = network.n_classes;
  const auto& units = network.input_layer_perceptrons;
  if (units.empty()) throw core::ValueError("the network has no hidden unit to export");
  if (units.size() == 1) {
    const MultiPerceptron& only = units.front();
    std::vector<double> weight;
    std::vector<double> bias;
    // Each class row r gives its column 0 to the bias and columns 1 to d to row r of the c × d
    // weight matrix.
    for (std::int64_t r = 0; r < c; ++r) {
      bias.push_back(only.weight(r, 0));
      for (std::int64_t j = 1; j <= d; ++j) weight.push_back(only.weight(r, j));
    }
    return one_layer(linear(d, c, parameter(only.dtype, {c, d}, std::move(weight)),
                            parameter(only.dtype, {c}, std::move(bias))));
  }
  if (!network.output_perceptron)
    throw core::ValueError("the network has no output unit to export");
  Stack inweight;
  Stack inbias;
  std::vector<std::int64_t> not_deadlist;
  // No multiclass unit is pruned, so every position from 1 to h is listed as living.
  for (std::size_t i = 0; i < units.size(); ++i) {
    not_deadlist.push_back(static_cast<std::int64_t>(i + 1));
    const std::vector<double> mean = class_mean(units[i]);
    inweight.add(std::span<const double>(mean).subspan(1), units[i].dtype);
    inbias.add(std::span<const double>(mean).first(1), units[i].dtype);
  }
  const auto h = static_cast<std::int64_t>(units.size());
  const MultiPerceptron& output = *network.output_perceptron;
  logger().info("List of \"living\" neurons: " + living_list_text(not_deadlist));
  std::vector<double> outweight;
  std::vector<double> outbias;
  for (std::int64_t r = 0; r < c; ++r) {
    outbias.push_back(output.weight(r, 0));
    // Output row r provides its bias from column 0 and its weights to hidden units 1 to h.
    // Together these form a c × h matrix.
    for (std::int64_t p : not_deadlist) outweight.push_back(output.weight(r, p));
  }
  return three_layers(linear(d, h, parameter(*inweight.dtype, {h, d}, std::move(inweight.values)),
                             parameter(*inbias.dtype, {h}, std::move(inbias.values))),
                      linear(h, c, parameter(output.dtype, {c, h}, std::move(outweight)),
                             parameter(output.dtype, {c}, std::move(outbias))));
}

// Both `save` methods export first and then write, so an export error throws before
// `write_network_file` is called.
void AutoSizingNN::save(const std::string& filename) const {
  state::write_network_file(export_network(*this), filename);
}

void AutoSizingNNMulti::save(const std::string& filename) const {
  state::write_network_file(export_network(*this), filename);
}

}  // namespace orvellan::tools::autosizing
