#include "tools/mlp_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace orvellan::tools::mlp_kernels {

namespace {

using Packet = Eigen::internal::packet_traits<double>::type;
constexpr std::size_t kLanes = Eigen::internal::packet_traits<double>::size;

// Below this sum of the three sizes Eigen evaluates a product coefficient by
// coefficient; from this size on in any dimension its blocking may cut the
// depth. The wide kernels reproduce the blocked kernels in between.
constexpr Eigen::Index kCoefficientBased = EIGEN_GEMM_TO_COEFFBASED_THRESHOLD;
constexpr Eigen::Index kOneBlock = 48;

#define ORV_WIDE [[gnu::target("avx2")]]

// Lane masks of the first `count` of four lanes.
ORV_WIDE __m256i first_lanes(std::size_t count) {
  const __m256i index = _mm256_setr_epi64x(0, 1, 2, 3);
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(count)), index);
}

// The blocked product of Eigen's kernels, in its own column-major terms:
// C(i, n) = sum_k A(i, k) B(k, n) with A(i, k) = a[k * lda + i],
// B(k, n) = b[k * bk + n * bn] and C(i, n) = c[n * ldc + i]. Eigen takes the
// rows of A four at a time, then two, then one, and the columns of B four at
// a time, then one. Each element's sum runs over k in order from +0, but for
// the pair of rows taken two at a time in a column taken four at a time: there
// even and odd k up to the last multiple of 8 go to two partial sums, added
// together before the remaining k. Lanes run along i: four rows of a four-row
// block, or the rows after the last one, the two-row pair among them.
// A sum that starts from +0 is never -0, so adding +0 to it is exact: that
// is how one register holds the pair's partial sums beside the single row's.
template <int Vectors, int Columns>
ORV_WIDE inline void full_rows(const double* a, std::size_t lda, const double* b, std::size_t bk,
                               std::size_t bn, std::size_t depth, double* c, std::size_t ldc,
                               std::size_t i, std::size_t n) {
  __m256d sum[Columns][Vectors];
#pragma GCC unroll 8
  for (int col = 0; col < Columns; ++col)
#pragma GCC unroll 8
    for (int v = 0; v < Vectors; ++v) sum[col][v] = _mm256_setzero_pd();
  for (std::size_t k = 0; k < depth; ++k) {
    __m256d lhs[Vectors];
#pragma GCC unroll 8
    for (int v = 0; v < Vectors; ++v) lhs[v] = _mm256_loadu_pd(a + k * lda + i + 4 * v);
#pragma GCC unroll 8
    for (int col = 0; col < Columns; ++col) {
      const __m256d rhs = _mm256_broadcast_sd(b + k * bk + (n + col) * bn);
#pragma GCC unroll 8
      for (int v = 0; v < Vectors; ++v)
        sum[col][v] = _mm256_add_pd(sum[col][v], _mm256_mul_pd(lhs[v], rhs));
    }
  }
#pragma GCC unroll 8
  for (int col = 0; col < Columns; ++col)
#pragma GCC unroll 8
    for (int v = 0; v < Vectors; ++v)
      _mm256_storeu_pd(c + (n + col) * ldc + i + 4 * v, sum[col][v]);
}

template <int Vectors>
ORV_WIDE void full_rows_all_columns(const double* a, std::size_t lda, const double* b,
                                    std::size_t bk, std::size_t bn, std::size_t depth, double* c,
                                    std::size_t ldc, std::size_t i, std::size_t columns) {
  std::size_t n = 0;
  for (; n + 2 <= columns; n += 2) full_rows<Vectors, 2>(a, lda, b, bk, bn, depth, c, ldc, i, n);
  if (n < columns) full_rows<Vectors, 1>(a, lda, b, bk, bn, depth, c, ldc, i, n);
}

// The rows after the last four-row block, for `Columns` columns from n; the
// lanes of those rows of A come preloaded, one register per k.
template <int Columns, bool Paired>
ORV_WIDE inline void last_rows_columns(const __m256d* lhs, const double* b, std::size_t bk,
                                       std::size_t bn, std::size_t depth, double* c,
                                       std::size_t ldc, std::size_t i, std::size_t rows_left,
                                       std::size_t n, __m256d pair, __m256d single) {
  __m256d sum[Columns], odd[Columns];
#pragma GCC unroll 4
  for (int col = 0; col < Columns; ++col) sum[col] = odd[col] = _mm256_setzero_pd();
  std::size_t k = 0;
  if constexpr (Paired) {
    for (const std::size_t peeled = depth / 8 * 8; k < peeled; k += 2) {
#pragma GCC unroll 4
      for (int col = 0; col < Columns; ++col) {
        const double* rhs = b + (n + col) * bn;
        sum[col] =
            _mm256_add_pd(sum[col], _mm256_mul_pd(lhs[k], _mm256_broadcast_sd(rhs + k * bk)));
        const __m256d odd_term = _mm256_mul_pd(lhs[k + 1], _mm256_broadcast_sd(rhs + (k + 1) * bk));
        sum[col] = _mm256_add_pd(sum[col], _mm256_and_pd(odd_term, single));
        odd[col] = _mm256_add_pd(odd[col], _mm256_and_pd(odd_term, pair));
      }
    }
#pragma GCC unroll 4
    for (int col = 0; col < Columns; ++col) sum[col] = _mm256_add_pd(sum[col], odd[col]);
  }
  for (; k < depth; ++k) {
#pragma GCC unroll 4
    for (int col = 0; col < Columns; ++col)
      sum[col] = _mm256_add_pd(
          sum[col], _mm256_mul_pd(lhs[k], _mm256_broadcast_sd(b + k * bk + (n + col) * bn)));
  }
  // A masked store is slow on some processors; the lanes go one by one.
#pragma GCC unroll 4
  for (int col = 0; col < Columns; ++col) {
    alignas(32) double lanes_of_sum[4];
    _mm256_store_pd(lanes_of_sum, sum[col]);
    std::copy_n(lanes_of_sum, rows_left, c + (n + col) * ldc + i);
  }
}

ORV_WIDE void last_rows(const double* a, std::size_t lda, const double* b, std::size_t bk,
                        std::size_t bn, std::size_t depth, double* c, std::size_t ldc,
                        std::size_t i, std::size_t rows_left, std::size_t columns) {
  const __m256i lanes = first_lanes(rows_left);
  __m256d lhs[kOneBlock];
  for (std::size_t k = 0; k < depth; ++k) lhs[k] = _mm256_maskload_pd(a + k * lda + i, lanes);
  const __m256d pair = _mm256_castsi256_pd(first_lanes(2));
  const __m256d single = _mm256_andnot_pd(pair, _mm256_castsi256_pd(lanes));
  // Eigen's four-column blocks: the pair's sums are split there.
  const std::size_t blocked_columns = columns / 4 * 4;
  std::size_t n = 0;
  for (; n < blocked_columns; n += 4) {
    if (rows_left >= 2)
      last_rows_columns<4, true>(lhs, b, bk, bn, depth, c, ldc, i, rows_left, n, pair, single);
    else
      last_rows_columns<4, false>(lhs, b, bk, bn, depth, c, ldc, i, rows_left, n, pair, single);
  }
  for (; n < columns; ++n)
    last_rows_columns<1, false>(lhs, b, bk, bn, depth, c, ldc, i, rows_left, n, pair, single);
}

ORV_WIDE void blocked_product(std::size_t rows, std::size_t columns, std::size_t depth,
                              const double* a, std::size_t lda, const double* b, std::size_t bk,
                              std::size_t bn, double* c, std::size_t ldc) {
  const std::size_t full = rows / 4 * 4;
  std::size_t i = 0;
  for (; i + 16 <= full; i += 16)
    full_rows_all_columns<4>(a, lda, b, bk, bn, depth, c, ldc, i, columns);
  switch ((full - i) / 4) {
    case 3:
      full_rows_all_columns<3>(a, lda, b, bk, bn, depth, c, ldc, i, columns);
      break;
    case 2:
      full_rows_all_columns<2>(a, lda, b, bk, bn, depth, c, ldc, i, columns);
      break;
    case 1:
      full_rows_all_columns<1>(a, lda, b, bk, bn, depth, c, ldc, i, columns);
      break;
    default:
      break;
  }
  if (full < rows) last_rows(a, lda, b, bk, bn, depth, c, ldc, full, rows - full, columns);
}

// Eigen's row-major matrix times vector: each row's dot product has two
// partial sums, of even and of odd columns up to the last even count, added
// together, then the last column if the count is odd. Lanes hold the two
// partial sums of two rows.
ORV_WIDE void row_dots(std::size_t rows, std::size_t depth, const double* a, const double* x,
                       double* out) {
  const std::size_t paired = depth / 2 * 2;
  std::size_t r = 0;
  auto finish = [&](std::size_t row, __m128d sums) {
    double total = _mm_cvtsd_f64(_mm_add_sd(sums, _mm_unpackhi_pd(sums, sums)));
    if (paired < depth) total += a[row * depth + paired] * x[paired];
    out[row] = total;
  };
  for (; r + 2 <= rows; r += 2) {
    __m256d sums = _mm256_setzero_pd();
    for (std::size_t j = 0; j < paired; j += 2) {
      const __m256d lhs = _mm256_loadu2_m128d(a + (r + 1) * depth + j, a + r * depth + j);
      const __m256d rhs = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(x + j));
      sums = _mm256_add_pd(_mm256_mul_pd(lhs, rhs), sums);
    }
    finish(r, _mm256_castpd256_pd128(sums));
    finish(r + 1, _mm256_extractf128_pd(sums, 1));
  }
  if (r < rows) {
    __m128d sums = _mm_setzero_pd();
    for (std::size_t j = 0; j < paired; j += 2)
      sums = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(a + r * depth + j), _mm_loadu_pd(x + j)), sums);
    finish(r, sums);
  }
}

// Whether Eigen gives `out = lhs * rhs` (dst rows x columns, depth inner)
// to the kernels reproduced here, and not to a coefficient-based loop, a
// dot product or a blocking that cuts the depth.
bool reproduced(Eigen::Index rows, Eigen::Index columns, Eigen::Index depth) {
  if (rows == 0 || columns == 0 || depth == 0) return false;
  if (depth + rows + columns < kCoefficientBased) return false;
  if (rows == 1 && columns == 1) return false;
  return std::max({rows, columns, depth}) < kOneBlock;
}

ORV_WIDE void times_wide(const Matrix& a, const Matrix& b, Matrix& out) {
  const auto rows = static_cast<std::size_t>(a.rows());
  const auto depth = static_cast<std::size_t>(a.cols());
  const auto columns = static_cast<std::size_t>(b.cols());
  out.resize(a.rows(), b.cols());
  if (columns == 1) {
    row_dots(rows, depth, a.data(), b.data(), out.data());
    return;
  }
  // Eigen computes out^T = b^T * a^T; a single row goes through its
  // column-major matrix times vector, which sums each element over k in order
  // like the blocked kernel's columns taken one at a time.
  blocked_product(columns, rows, depth, b.data(), columns, a.data(), 1, depth, out.data(), columns);
}

ORV_WIDE void transposed_times_wide(const Matrix& a, const Matrix& b, Matrix& out) {
  const auto depth = static_cast<std::size_t>(a.rows());
  const auto rows = static_cast<std::size_t>(a.cols());
  const auto columns = static_cast<std::size_t>(b.cols());
  out.resize(a.cols(), b.cols());
  if (columns == 1) {
    // Eigen's column-major matrix times vector: each element's sum over k in
    // order, the blocked kernel with a single column.
    blocked_product(rows, 1, depth, a.data(), rows, b.data(), 1, 0, out.data(), 0);
    return;
  }
  blocked_product(columns, rows, depth, b.data(), columns, a.data(), rows, 1, out.data(), columns);
}

ORV_WIDE void add_bias_and_rectify_wide(Matrix& hidden, const Matrix& bias) {
  const auto units = static_cast<std::size_t>(hidden.cols());
  const double* b = bias.data();
  const __m256d zero = _mm256_setzero_pd();
  for (Eigen::Index r = 0; r < hidden.rows(); ++r) {
    double* h = hidden.row(r).data();
    std::size_t j = 0;
    // max(0, sum) gives its second operand for equal zeros and NaN.
    for (; j + 4 <= units; j += 4)
      _mm256_storeu_pd(h + j, _mm256_max_pd(zero, _mm256_add_pd(_mm256_loadu_pd(h + j),
                                                                _mm256_loadu_pd(b + j))));
    for (; j < units; ++j) h[j] = std::max(h[j] + b[j], 0.0);
  }
}

ORV_WIDE void hidden_error_wide(const Matrix& hidden, const Matrix& delta_out, const Matrix& w2,
                                Matrix& delta_hidden) {
  const auto units = static_cast<std::size_t>(hidden.cols());
  delta_hidden.resize(hidden.rows(), hidden.cols());
  const double* w = w2.data();
  const __m256d zero = _mm256_setzero_pd();
  for (Eigen::Index r = 0; r < hidden.rows(); ++r) {
    const double d = delta_out(r, 0);
    const __m256d dp = _mm256_set1_pd(d);
    const double* h = hidden.row(r).data();
    double* e = delta_hidden.row(r).data();
    std::size_t j = 0;
    for (; j + 4 <= units; j += 4)
      _mm256_storeu_pd(e + j,
                       _mm256_andnot_pd(_mm256_cmp_pd(_mm256_loadu_pd(h + j), zero, _CMP_EQ_OQ),
                                        _mm256_mul_pd(dp, _mm256_loadu_pd(w + j))));
    for (; j < units; ++j) e[j] = h[j] == 0.0 ? 0.0 : d * w[j];
  }
}

// The scalar form of one coefficient's step, for what the packets leave.
template <bool Penalised>
void adam_coefficients(const AdamStep& s, double* m, double* v, double* w, const double* g,
                       std::size_t from, std::size_t size) {
  const double keep1 = 1.0 - s.beta1;
  const double keep2 = 1.0 - s.beta2;
  const double step = -s.lr;
  for (std::size_t k = from; k < size; ++k) {
    double gk = g[k];
    if constexpr (Penalised) gk = (gk + s.alpha * w[k]) / s.rows;
    m[k] = s.beta1 * m[k] + keep1 * gk;
    v[k] = s.beta2 * v[k] + keep2 * (gk * gk);
    w[k] = w[k] + step * m[k] / (std::sqrt(v[k]) + s.eps);
  }
}

template <bool Penalised>
void adam_portable(const AdamStep& s, double* m, double* v, double* w, const double* g,
                   std::size_t size) {
  using namespace Eigen::internal;
  const Packet b1 = pset1<Packet>(s.beta1), b2 = pset1<Packet>(s.beta2);
  const Packet k1 = pset1<Packet>(1.0 - s.beta1), k2 = pset1<Packet>(1.0 - s.beta2);
  const Packet st = pset1<Packet>(-s.lr), ep = pset1<Packet>(s.eps);
  const Packet al = pset1<Packet>(s.alpha), n = pset1<Packet>(s.rows);
  std::size_t k = 0;
  for (; k + kLanes <= size; k += kLanes) {
    const Packet wk = ploadu<Packet>(w + k);
    Packet gk = ploadu<Packet>(g + k);
    if constexpr (Penalised) gk = pdiv(padd(gk, pmul(al, wk)), n);
    const Packet mk = padd(pmul(b1, ploadu<Packet>(m + k)), pmul(k1, gk));
    const Packet vk = padd(pmul(b2, ploadu<Packet>(v + k)), pmul(k2, pmul(gk, gk)));
    pstoreu(m + k, mk);
    pstoreu(v + k, vk);
    pstoreu(w + k, padd(wk, pdiv(pmul(st, mk), padd(psqrt(vk), ep))));
  }
  adam_coefficients<Penalised>(s, m, v, w, g, k, size);
}

// Dividing by a power of two is multiplying by its reciprocal, exactly: the
// same real value rounded the same way. A full batch's 32 rows spare one of
// the two divisions per coefficient.
template <bool Penalised, bool RowsArePowerOfTwo>
ORV_WIDE void adam_wide(const AdamStep& s, double* m, double* v, double* w, const double* g,
                        std::size_t size) {
  const __m256d b1 = _mm256_set1_pd(s.beta1), b2 = _mm256_set1_pd(s.beta2);
  const __m256d k1 = _mm256_set1_pd(1.0 - s.beta1), k2 = _mm256_set1_pd(1.0 - s.beta2);
  const __m256d st = _mm256_set1_pd(-s.lr), ep = _mm256_set1_pd(s.eps);
  const __m256d al = _mm256_set1_pd(s.alpha), n = _mm256_set1_pd(s.rows);
  const __m256d inverse = _mm256_set1_pd(1.0 / s.rows);
  std::size_t k = 0;
  for (; k + 4 <= size; k += 4) {
    const __m256d wk = _mm256_loadu_pd(w + k);
    __m256d gk = _mm256_loadu_pd(g + k);
    if constexpr (Penalised) {
      const __m256d penalised = _mm256_add_pd(gk, _mm256_mul_pd(al, wk));
      gk = RowsArePowerOfTwo ? _mm256_mul_pd(penalised, inverse) : _mm256_div_pd(penalised, n);
    }
    const __m256d mk =
        _mm256_add_pd(_mm256_mul_pd(b1, _mm256_loadu_pd(m + k)), _mm256_mul_pd(k1, gk));
    const __m256d vk = _mm256_add_pd(_mm256_mul_pd(b2, _mm256_loadu_pd(v + k)),
                                     _mm256_mul_pd(k2, _mm256_mul_pd(gk, gk)));
    _mm256_storeu_pd(m + k, mk);
    _mm256_storeu_pd(v + k, vk);
    _mm256_storeu_pd(w + k,
                     _mm256_add_pd(wk, _mm256_div_pd(_mm256_mul_pd(st, mk),
                                                     _mm256_add_pd(_mm256_sqrt_pd(vk), ep))));
  }
  adam_coefficients<Penalised>(s, m, v, w, g, k, size);
}

bool power_of_two(double x) {
  int exponent = 0;
  return x > 0.0 && std::isfinite(x) && std::frexp(x, &exponent) == 0.5;
}

#undef ORV_WIDE

}  // namespace

Path fastest_path() {
  static const Path path = __builtin_cpu_supports("avx2") ? Path::wide : Path::portable;
  return path;
}

void times(Path path, const Matrix& a, const Matrix& b, Matrix& out) {
  if (path == Path::wide && reproduced(a.rows(), b.cols(), a.cols()))
    times_wide(a, b, out);
  else
    out.noalias() = a * b;
}

void transposed_times(Path path, const Matrix& a, const Matrix& b, Matrix& out) {
  if (path == Path::wide && reproduced(a.cols(), b.cols(), a.rows()))
    transposed_times_wide(a, b, out);
  else
    out.noalias() = a.transpose() * b;
}

void add_bias_and_rectify(Path path, Matrix& hidden, const Matrix& bias) {
  if (path == Path::wide) {
    add_bias_and_rectify_wide(hidden, bias);
    return;
  }
  using namespace Eigen::internal;
  const auto units = static_cast<std::size_t>(hidden.cols());
  const double* b = bias.data();
  const Packet zero = pset1<Packet>(0.0);
  for (Eigen::Index r = 0; r < hidden.rows(); ++r) {
    double* h = hidden.row(r).data();
    std::size_t j = 0;
    for (; j + kLanes <= units; j += kLanes)
      pstoreu(h + j, pmax(padd(ploadu<Packet>(h + j), ploadu<Packet>(b + j)), zero));
    for (; j < units; ++j) h[j] = std::max(h[j] + b[j], 0.0);
  }
}

// A zero product's sign reaches no figure: the sums over it start from +0
// or meet a non-zero term, and the optimiser's moments never hold -0.
void hidden_error(Path path, const Matrix& hidden, const Matrix& delta_out, const Matrix& w2,
                  Matrix& delta_hidden) {
  if (path == Path::wide) {
    hidden_error_wide(hidden, delta_out, w2, delta_hidden);
    return;
  }
  using namespace Eigen::internal;
  const auto units = static_cast<std::size_t>(hidden.cols());
  delta_hidden.resize(hidden.rows(), hidden.cols());
  const double* w = w2.data();
  const Packet zero = pset1<Packet>(0.0);
  for (Eigen::Index r = 0; r < hidden.rows(); ++r) {
    const double d = delta_out(r, 0);
    const Packet dp = pset1<Packet>(d);
    const double* h = hidden.row(r).data();
    double* e = delta_hidden.row(r).data();
    std::size_t j = 0;
    for (; j + kLanes <= units; j += kLanes)
      pstoreu(e + j,
              pandnot(pmul(dp, ploadu<Packet>(w + j)), pcmp_eq(ploadu<Packet>(h + j), zero)));
    for (; j < units; ++j) e[j] = h[j] == 0.0 ? 0.0 : d * w[j];
  }
}

void adam_update(Path path, bool penalised, const AdamStep& step, double* m, double* v, double* w,
                 const double* g, std::size_t size) {
  if (path == Path::wide) {
    if (!penalised)
      adam_wide<false, false>(step, m, v, w, g, size);
    else if (power_of_two(step.rows))
      adam_wide<true, true>(step, m, v, w, g, size);
    else
      adam_wide<true, false>(step, m, v, w, g, size);
  } else if (penalised) {
    adam_portable<true>(step, m, v, w, g, size);
  } else {
    adam_portable<false>(step, m, v, w, g, size);
  }
}

}  // namespace orvellan::tools::mlp_kernels
