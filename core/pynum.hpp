// Python's numeric rules where plain C++ arithmetic gives another answer.
#pragma once

#include <cstdint>

namespace orvellan::core {

// a / b of two ints as Python divides them: the exact quotient rounded once
// to the nearest double (ties to even), also where a or b lies beyond 2^53
// and converting them first would round twice. b must not be 0.
double py_int_true_divide(std::int64_t a, std::int64_t b);

}  // namespace orvellan::core
