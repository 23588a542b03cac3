// The back end's version: the number the job service reports, its banner
// text, and conversions between a version number and a triple of integers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "quandrivel/tool.hpp"

namespace orvellan::quandrivel::backendversion {

inline constexpr double VERSION = 0.991;

// The banner: the back end's name, the version number as text, a blank and
// the maker's notice.
const std::string& ABOUT();

using Triple = std::array<std::int64_t, 3>;

// 0.991 -> (0, 9, 91), 1.25 -> (1, 2, 5): the number as its shortest text,
// split at "."; the first digit after the point, then the rest as one
// integer. IndexError without a fraction part, ValueError for other text.
Triple totriple(double versionasfloat);
Triple totriple(std::string_view versionastext);

// (t[0] + t[1] / 10.0) + t[2] / 100.0 of the first three items of a list or
// tuple: IndexError with fewer items, TypeError for items that are no numbers.
double tofloat(const core::Value& versionastriple);
double tofloat(const Triple& versionastriple);

// The module run as a program: writes VERSION as text and a line break
// ("0.991") and ends with 0. It reads no arguments.
int run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace orvellan::quandrivel::backendversion
