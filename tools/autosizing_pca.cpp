/*
 * Decomposes a table's attribute columns once and derives every k-component PCA from that one
 * decomposition. The constructor centres the attributes, runs a thin SVD, and stores the
 * sign-normalised U (column-major), the singular values and V transposed (row-major). record
 * builds a fitted state::PcaRecord for k components from the stored values. projected returns the
 * training rows' k-component scores, and project_with applies a record's own transform to any
 * table.
 */
#include "tools/autosizing_pca.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <string>

#include "core/errors.hpp"

namespace orvellan::tools::autosizing {

PcaDecomposition::PcaDecomposition(const Table& table) {
  // The last column is the class, so one attribute needs at least two columns.
  if (table.cols() < 2) throw core::ValueError("the PCA needs at least one attribute column");
  if (table.rows() == 0) throw core::ValueError("the PCA needs at least one row");
  rows_ = static_cast<std::int64_t>(table.rows());
  features_ = static_cast<std::int64_t>(table.cols() - 1);
  mean_.assign(static_cast<std::size_t>(features_), 0.0);
  for (std::size_t r = 0; r < table.rows(); ++r)
    for (std::int64_t j = 0; j < features_; ++j)
      mean_[static_cast<std::size_t>(j)] += table(r, static_cast<std::size_t>(j));
  for (double& m : mean_) m /= static_cast<double>(rows_);
  Eigen::MatrixXd centred(rows_, features_);
  for (std::int64_t r = 0; r < rows_; ++r)
    for (std::int64_t j = 0; j < features_; ++j)
      centred(r, j) = table(static_cast<std::size_t>(r), static_cast<std::size_t>(j)) -
                      mean_[static_cast<std::size_t>(j)];
  Eigen::BDCSVD<Eigen::MatrixXd> svd(centred, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success)
    throw core::ValueError("the singular value decomposition of the attributes did not succeed");
  const Eigen::MatrixXd& u = svd.matrixU();
  const Eigen::MatrixXd& v = svd.matrixV();
  // A thin SVD yields min(rows, features) singular values; that count bounds k in record and
  // projected.
  rank_ = static_cast<std::int64_t>(svd.singularValues().size());
  s_.assign(svd.singularValues().data(), svd.singularValues().data() + rank_);
  u_.resize(static_cast<std::size_t>(rows_ * rank_));
  vt_.resize(static_cast<std::size_t>(rank_ * features_));
  for (std::int64_t c = 0; c < rank_; ++c) {
    // Each column of U made positive at its largest absolute entry (the
    // first such entry), V's matching row with it.
    Eigen::Index at = 0;
    u.col(c).cwiseAbs().maxCoeff(&at);
    // A zero largest entry means the whole column is zero; the sign is then 0 and both U's column
    // and V's row are stored as zeros.
    const double sign = u(at, c) > 0 ? 1.0 : u(at, c) < 0 ? -1.0 : 0.0;
    for (std::int64_t r = 0; r < rows_; ++r)
      u_[static_cast<std::size_t>(c * rows_ + r)] = u(r, c) * sign;
    for (std::int64_t j = 0; j < features_; ++j)
      vt_[static_cast<std::size_t>(c * features_ + j)] = v(j, c) * sign;
  }
}

state::PcaRecord PcaDecomposition::record(std::int64_t k) const {
  if (k < 1 || k > rank_)
    throw core::ValueError(
        "n_components=" + std::to_string(k) +
        " must be between 1 and min(n_samples, n_features)=" + std::to_string(rank_));
  // Variances use n - 1 degrees of freedom: singular values 3, 2 and 1 over 4 rows give 3, 4/3 and
  // 1/3 (total 14/3), so k = 1 gets ratio 9/14.
  const double dof = static_cast<double>(rows_ - 1);
  double total_var = 0.0;
  std::vector<double> variance(s_.size());
  for (std::size_t i = 0; i < s_.size(); ++i) {
    variance[i] = s_[i] * s_[i] / dof;
    total_var += variance[i];
  }
  state::PcaRecord pca;
  pca.mean = mean_;
  const auto kk = static_cast<std::size_t>(k);
  for (std::size_t c = 0; c < kk; ++c) {
    const auto* row = vt_.data() + c * static_cast<std::size_t>(features_);
    pca.components.emplace_back(row, row + features_);
    pca.explained_variance.push_back(variance[c]);
    pca.explained_variance_ratio.push_back(variance[c] / total_var);
    pca.singular_values.push_back(s_[c]);
  }
  pca.n_components = k;
  pca.whiten = false;
  // Noise variance is the mean of the variances left out, (4/3 + 1/3) / 2 = 5/6 in the example
  // above; when k equals the rank it keeps the record's default.
  if (k < rank_) {
    double rest = 0.0;
    for (std::size_t i = kk; i < variance.size(); ++i) rest += variance[i];
    pca.noise_variance = rest / static_cast<double>(variance.size() - kk);
  }
  pca.n_samples = rows_;
  pca.n_features_in = features_;
  return pca;
}

Table PcaDecomposition::projected(std::int64_t k, const Table& table) const {
  // k outside [0, rank] is clamped, so k = 0 yields only the class column.
  const auto kk = static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, rank_));
  Table out(table.rows(), kk + 1);
  for (std::size_t r = 0; r < table.rows(); ++r) {
    double* o = out.row(r);
    // Reads U by the table's row index, so table must hold the decomposition's rows in the same
    // order; each score is U(r, c) times s(c).
    for (std::size_t c = 0; c < kk; ++c) o[c] = u_[c * static_cast<std::size_t>(rows_) + r] * s_[c];
    o[kk] = table.label(r);
  }
  return out;
}

state::PcaRecord fit_pca(const Table& table, std::int64_t k) {
  return PcaDecomposition(table).record(k);
}

Table project_with(const state::PcaRecord& pca, const Table& table) {
  const std::size_t k = static_cast<std::size_t>(pca.n_components);
  Table out(table.rows(), k + 1);
  for (std::size_t r = 0; r < table.rows(); ++r) {
    // The record's transform sees only the attributes; its k values fill the first k columns.
    const std::vector<double> p =
        pca.transform(std::span<const double>(table.row(r), table.cols() - 1));
    std::copy(p.begin(), p.end(), out.row(r));
    out(r, k) = table.label(r);
  }
  return out;
}

}  // namespace orvellan::tools::autosizing
