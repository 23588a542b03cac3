// The network fit's arithmetic per batch: its matrix products, the
// optimiser's step and the elementwise passes between them. Each has two
// paths that give the same bits: the portable one is Eigen's own (packets of
// two doubles on plain x86-64), the wide one does the same operations, each
// element's terms added in the same order, on AVX2 registers of four (no
// multiply-add anywhere: a fused one would round once instead of twice).
// The wide path is chosen at run time where the processor has AVX2.
#pragma once

#include <Eigen/Dense>
#include <cstddef>

namespace orvellan::tools::mlp_kernels {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

enum class Path { portable, wide };

// wide where this processor has AVX2, else portable.
Path fastest_path();

// out = a * b, as Eigen's `out.noalias() = a * b` computes it.
void times(Path path, const Matrix& a, const Matrix& b, Matrix& out);
// out = a^T * b, as Eigen's `out.noalias() = a.transpose() * b` computes it.
void transposed_times(Path path, const Matrix& a, const Matrix& b, Matrix& out);

// hidden = max(hidden + bias, 0) row by row, as cwiseMax(0.0) computes it
// (the sum itself for -0.0 and NaN).
void add_bias_and_rectify(Path path, Matrix& hidden, const Matrix& bias);

// The error at the hidden units of a one-output network: the output's error
// times the unit's weight, zero where the unit was off.
void hidden_error(Path path, const Matrix& hidden, const Matrix& delta_out, const Matrix& w2,
                  Matrix& delta_hidden);

// One optimiser step over a parameter's coefficients. A weight matrix's
// gradient comes as the batch's sum of products and is finished here as
// (sum + alpha * w) / rows (`penalised`); a bias's comes finished. Every
// value is the same expression, evaluated in the same order, as
//   g = (g + alpha * w) / rows; m = beta1 * m + (1 - beta1) * g;
//   v = beta2 * v + (1 - beta2) * g * g; w += -lr * m / (sqrt(v) + eps).
struct AdamStep {
  double beta1, beta2, eps, lr, alpha, rows;
};
void adam_update(Path path, bool penalised, const AdamStep& step, double* m, double* v, double* w,
                 const double* g, std::size_t size);

}  // namespace orvellan::tools::mlp_kernels
