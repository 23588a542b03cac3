#include "tools/rank_risk.hpp"

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <limits>

#include "core/errors.hpp"

namespace orvellan::tools::attribute_select {
namespace {

// Invalid arguments give NaN, overflow gives inf, underflow gives 0: the
// figures must come out, never an exception. Computed in double throughout,
// as the reference figures were.
using Quiet = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::underflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
    boost::math::policies::promote_float<false>, boost::math::policies::promote_double<false>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double lbeta(double a, double b) {
  return boost::math::lgamma(a, Quiet()) + boost::math::lgamma(b, Quiet()) -
         boost::math::lgamma(a + b, Quiet());
}

// The binomial coefficient for 0 <= k <= n (the caller has checked).
double binom_in_range(double n, double k) {
  double kx = std::floor(k);
  if (k == kx && (std::fabs(n) > 1e-8 || n == 0)) {
    // Whole k: the multiplication formula, with k reduced by symmetry, has
    // the least rounding error where the result is a whole number.
    const double nx = std::floor(n);
    if (nx == n && kx > nx / 2 && nx > 0) kx = nx - kx;
    if (kx >= 0 && kx < 20) {
      double num = 1.0;
      double den = 1.0;
      for (int i = 1; i < 1 + static_cast<int>(kx); ++i) {
        num *= i + n - kx;
        den *= i;
        if (std::fabs(num) > 1e50) {
          num /= den;
          den = 1.0;
        }
      }
      return num / den;
    }
  }
  if (n >= 1e10 * k && k > 0) return std::exp(-lbeta(1 + n - k, 1 + k) - std::log(n + 1));
  return 1 / (n + 1) / boost::math::beta(1 + n - k, 1 + k, Quiet());
}

}  // namespace

double binom_cdf(double x, double n, double p) {
  if (std::isnan(x) || std::isnan(n) || std::isnan(p)) return kNaN;
  if (!(n >= 0 && std::isfinite(n) && n == std::floor(n) && p >= 0 && p <= 1)) return kNaN;
  if (x < 0) return 0.0;
  if (x >= n) return 1.0;
  const boost::math::binomial_distribution<double, Quiet> dist(n, p);
  return boost::math::cdf(dist, std::floor(x));
}

double comb(double n, double k) {
  // NaN fails every comparison and lands on 0, as the reference does.
  if (!(k <= n && n >= 0 && k >= 0)) return 0.0;
  return binom_in_range(n, k);
}

double attrselect_overfitrisk(double numattr, double numinstances, double numselectedattr,
                              double n_classes, double accuracy) {
  if (n_classes == 0) throw core::ZeroDivisionError("float division by zero");
  const double p_guess = 1.0 / n_classes;
  const double x = accuracy * numinstances;
  const double tail = 1 - binom_cdf(x, numinstances, p_guess);
  const double combos = comb(numattr, numselectedattr);
  return tail * combos;
}

double risk_overfit(const CapacityMeasurement& results, std::int64_t selected_attrs) {
  return attrselect_overfitrisk(static_cast<double>(results.numfeats),
                                static_cast<double>(results.numpoints),
                                static_cast<double>(selected_attrs),
                                static_cast<double>(results.numclasses), results.accuracy);
}

}  // namespace orvellan::tools::attribute_select
