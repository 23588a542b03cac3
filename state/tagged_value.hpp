// The tagged JSON form of core::Value used by the experiment-state file.
// Plain JSON carries None, bools, ints, finite floats (always written with a
// point or an exponent, so they read back as floats), strings, lists and
// dicts whose keys are all strings. Everything else is an object with the
// reserved member "$t":
//   {"$t": "float", "v": "nan" | "inf" | "-inf"}
//   {"$t": "tuple", "v": [items...]}
//   {"$t": "dict", "v": [[key, value], ...]}   (a key that is not a string, or "$t")
//   {"$t": "ndarray", "dtype": "float64", "shape": [...], "v": [values...]}
// and tags the state adds for its own records ("network", "pca").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/value.hpp"

namespace orvellan::state {

inline constexpr const char* kTagKey = "$t";

// Value -> JSON-safe value (only str keys, no non-finite floats, no tuples).
core::Value encode_tagged(const core::Value& value);
// JSON-safe value -> Value; ValueError on an unknown or malformed tag.
core::Value decode_tagged(const core::Value& encoded);

// The tag of an encoded object ("" when it carries none).
std::string tag_of(const core::Value& encoded);

// Float arrays in the tagged ndarray form.
core::Value encode_array(const std::vector<double>& values);
core::Value encode_matrix(const std::vector<std::vector<double>>& rows);
// Accept the ndarray form or a plain list of numbers (lists of lists for a matrix).
std::vector<double> decode_array(const core::Value& encoded, const std::string& what);
std::vector<std::vector<double>> decode_matrix(const core::Value& encoded, const std::string& what);

// Equality that also requires equal kinds at every level: 1, 1.0 and True
// differ, a list differs from a tuple, floats are compared bit for bit (NaN
// equals NaN), dicts compare in order.
bool identical(const core::Value& a, const core::Value& b);

}  // namespace orvellan::state
