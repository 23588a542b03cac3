// The thermal perceptrons from which the autosizing networks grow every
// hidden unit and their output unit: `Perceptron` for two classes (one
// weight vector, class 1 when the weighted sum is >= 0) and
// `MultiPerceptron` for C classes (one weight row per class, the largest sum
// wins, lowest class on a tie). Both learn online, one row at a time; a
// correction adds or subtracts the augmented input [1, a] damped by
// exp(-|s| / 1.5), s being the weighted sum of the row that is moved.
//
// Initial weights are the tensor library's own Xavier-uniform draws (through
// state/tensor_backend.hpp), one draw per constructed unit; every training
// pass permutes its rows with core::global_random_state(). The tool seeds
// both, so a build repeats exactly.
//
// Precision: a drawn unit holds float32 values. A two-class step replaces
// the whole vector by a float64 one; a multi-class step stores its new row
// in the matrix's own element type (float32 unless the owner installed a
// float64 matrix). Weights are kept as doubles with their element type
// beside them; sums are computed in double.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "state/network.hpp"           // DType
#include "tools/capacity_measure.hpp"  // Table

namespace orvellan::tools::autosizing {

// The damping temperature of every unit.
inline constexpr double kTemperature = 1.5;

// Options of a unit's training. Only bias_class changes anything: the other
// flags are carried for the callers that pass them and have no effect.
struct UnitTrainOptions {
  bool verbose = false;  // two-class units log every change vector
  bool is_output = false;
  bool stop_cond = false;
  std::int64_t bias_class = -1;  // a class id, or -1 for none
};

// What a unit's training hands back: the rows it still misclassified in its
// last pass (a table with the training table's columns) and whether that
// pass misclassified none.
struct UnitTrainResult {
  Table unlearned;
  bool learned = false;
};

// Xavier-uniform draw of a rows x cols matrix (gain 1) from the tensor
// library's generator, row-major float32 values held as doubles.
std::vector<double> xavier_uniform_draw(std::int64_t rows, std::int64_t cols);
// Seeds the tensor library's process-wide generator.
void seed_tensor_generator(std::uint64_t seed);

class Perceptron {
 public:
  // Draws d + 1 weights, element 0 the bias.
  explicit Perceptron(std::int64_t input_dimensionality);
  // A unit with the given weights (d + 1 values) and element type.
  Perceptron(std::vector<double> weights, state::DType dtype);

  std::int64_t input_dimensionality = 0;
  std::vector<double> weights;                 // d + 1 values, element 0 the bias
  state::DType dtype = state::DType::Float32;  // element type of weights

  // Every weight, the bias included, is exactly 0.
  bool is_Dead() const;
  // w . [1, x] >= 0 (a sum of 0 is class 1). x holds d attributes.
  bool forward(std::span<const double> x) const;
  // Trains in place; data_arr's rows are left in the order of the last pass.
  // max_tries bounds the counted presentations, tested after each pass.
  UnitTrainResult train(Table& data_arr, double max_tries, const UnitTrainOptions& options = {});
  // Share of rows whose decision equals the class column. ZeroDivisionError
  // on a table without rows.
  double validate(const Table& data_arr) const;

 private:
  double weighted_sum(const double* x) const;
};

class MultiPerceptron {
 public:
  // Draws a C x (d + 1) matrix, column 0 the biases.
  MultiPerceptron(std::int64_t n_classes, std::int64_t input_dimensionality);

  double T = kTemperature;
  std::int64_t n_classes = 0;
  std::int64_t input_dimensionality = 0;
  std::vector<double> weights;  // C rows of d + 1, row-major
  state::DType dtype = state::DType::Float32;

  // weights[c][j].
  double weight(std::int64_t c, std::int64_t j) const {
    return weights[static_cast<std::size_t>(c * (input_dimensionality + 1) + j)];
  }
  // Replaces the whole matrix (C x (d + 1) values; ValueError otherwise).
  void replace_weights(std::vector<double> new_weights, state::DType new_dtype);
  // Installs the all-zero float64 matrix.
  void zero_weights();

  // Every input column (the bias column left out) averages to exactly 0
  // over the class rows; true for d = 0.
  bool is_Dead() const;
  // Index of the largest W . [1, x]; the lowest index on a tie.
  std::int64_t forward(std::span<const double> x) const;
  // The learning step for one row: the predicted row moves away from the
  // input, the true row towards it, each damped by its own sum; nothing
  // changes when bias_class is set and the label is another class.
  void update(std::span<const double> input, std::int64_t prediction, double label,
              std::int64_t bias_class = -1);
  // Trains in place until a pass without errors, a pass that does not raise
  // the accuracy, or a pass that leaves the count above max_tries. The
  // unlearned rows are distinct and sorted lexicographically.
  UnitTrainResult train(Table& data_arr, double max_tries, const UnitTrainOptions& options = {});
  // Share of rows whose predicted class equals the class column.
  // ZeroDivisionError on a table without rows.
  double validate(const Table& data_arr) const;

 private:
  // The C sums of x (d values) into sums.
  void sums(const double* x, std::vector<double>& out) const;
  std::int64_t argmax(const std::vector<double>& s) const;
};

// The distinct rows of a table in lexicographic order (values compared as
// numbers, so 0.0 and -0.0 are one value).
Table distinct_rows(const Table& rows);

}  // namespace orvellan::tools::autosizing
