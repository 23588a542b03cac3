// The spurious-correlation risk of the attribute ranker: how likely it is
// that the accuracy a set of chosen columns reaches came about by chance,
// as a union bound over every column set of the same size (the count of
// such sets times the chance that a uniform guesser does better). Not a
// probability: it is never clipped and exceeds 1 for many columns.
//
// The binomial tail and the floating-point binomial coefficient follow the
// definitions of the statistics library the figures were first computed
// with: the count of the cumulative distribution is floored, the
// coefficient is 0 outside 0 <= k <= n and overflows to inf; NaN comes out
// where those definitions give NaN (never -ffast-math here).
#pragma once

#include <cstdint>

#include "tools/capacity_measure.hpp"

namespace orvellan::tools::attribute_select {

// P(X <= floor(x)) for X ~ Binomial(n, p): 0 below 0, 1 from n on, NaN for
// an invalid n or p (n negative or not whole, p outside [0, 1]) or a NaN x.
double binom_cdf(double x, double n, double p);

// C(n, k) in floating point: 0 unless 0 <= k <= n; small whole k by the
// multiplication formula (exact for results that fit), otherwise through
// the beta function, inf once the result leaves the double range.
double comb(double n, double k);

// tail(accuracy * numinstances) * C(numattr, numselectedattr) with a guess
// chance of 1 / n_classes (ZeroDivisionError for 0 classes).
double attrselect_overfitrisk(double numattr, double numinstances, double numselectedattr,
                              double n_classes, double accuracy);

// The same from a capacity measurement (slots 0, 1, 5 and 16) and the number
// of chosen columns (forced columns not counted).
double risk_overfit(const CapacityMeasurement& results, std::int64_t selected_attrs);

}  // namespace orvellan::tools::attribute_select
