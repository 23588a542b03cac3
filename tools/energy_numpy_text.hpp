// The text forms numpy gives a one-dimensional float64 array: str(a) as in
// "[ 3.  4.  8. 19.]" and repr(a) as in "array([13.5,  2. ])". The
// energy-threshold builder writes its detail lines in these forms, so they
// read the same as the array library's own printing (default print options:
// precision 8, line width 75, no suppression).
#pragma once

#include <span>
#include <string>

namespace orvellan::tools {

// str(a) of a float64 array.
std::string numpy_array_str(std::span<const double> values);
// repr(a) of a float64 array.
std::string numpy_array_repr(std::span<const double> values);

}  // namespace orvellan::tools
