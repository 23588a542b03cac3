/*
 * Reproduces numpy's float formatting for a one-dimensional array. format_elements first scans
 * every finite value to choose positional or scientific notation and shared pad widths, then
 * renders each value to the same width. format_array wraps those words into lines of a given
 * width, with continuation lines indented by a prefix. numpy_array_str and numpy_array_repr differ
 * only in separator, width and the "array(" wrapper. Digits come from std::to_chars shortest
 * round-trip text, rounded to eight fraction digits when longer.
 */
#include "tools/energy_numpy_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvellan::tools {
namespace {

constexpr int kPrecision = 8;  // numpy's default print precision
constexpr std::size_t kLineWidth = 75;

std::string to_chars_text(double x, std::chars_format format, int precision = -1) {
  char buffer[400];
  std::to_chars_result r =
      precision < 0 ? std::to_chars(buffer, buffer + sizeof buffer, x, format)
                    : std::to_chars(buffer, buffer + sizeof buffer, x, format, precision);
  return std::string(buffer, r.ptr);
}

void strip_trailing_zeros(std::string& fraction) {
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
}

// Shortest round-trip digits, at most kPrecision after the point, in
// positional form: integer part and fraction part (possibly empty).
std::pair<std::string, std::string> positional_parts(double x) {
  // An integral value such as 3.0 comes back as "3" with no point, which leaves the fraction
  // empty.
  std::string text = to_chars_text(x, std::chars_format::fixed);
  std::size_t dot = text.find('.');
  std::string integer = dot == std::string::npos ? text : text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  // Text with more than eight fraction digits is redone at precision 8 with trailing zeros
  // stripped, so 0.1234567891 gives "0" and "12345679", while 2.5 stays "2" and "5".
  if (fraction.size() > static_cast<std::size_t>(kPrecision)) {
    text = to_chars_text(x, std::chars_format::fixed, kPrecision);
    dot = text.find('.');
    integer = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    strip_trailing_zeros(fraction);
  }
  return {integer, fraction};
}

struct Scientific {
  std::string integer;   // one digit, with a leading "-" when negative
  std::string fraction;  // mantissa digits after the point
  char exp_sign = '+';
  std::string exp_digits;
};

// Applies the same eight-digit cut to the mantissa and splits the exponent into sign and digits:
// "1.5e-05" gives "1", "5", '-' and "05".
Scientific scientific_parts(double x) {
  std::string text = to_chars_text(x, std::chars_format::scientific);
  std::size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::size_t dot = mantissa.find('.');
  std::string fraction = dot == std::string::npos ? std::string() : mantissa.substr(dot + 1);
  if (fraction.size() > static_cast<std::size_t>(kPrecision)) {
    text = to_chars_text(x, std::chars_format::scientific, kPrecision);
    e = text.find('e');
    mantissa = text.substr(0, e);
    dot = mantissa.find('.');
    fraction = mantissa.substr(dot + 1);
    strip_trailing_zeros(fraction);
  }
  Scientific s;
  s.integer = dot == std::string::npos ? mantissa : mantissa.substr(0, dot);
  s.fraction = fraction;
  s.exp_sign = text[e + 1];
  s.exp_digits = text.substr(e + 2);
  return s;
}

std::string pad_left_to(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// numpy's FloatingFormat over the whole array, then applied to each value.
std::vector<std::string> format_elements(std::span<const double> data) {
  std::vector<double> finite;
  for (double v : data)
    if (std::isfinite(v)) finite.push_back(v);
  bool exp_format = false;
  {
    double max_val = 0.0;
    double min_val = 0.0;
    bool any = false;
    for (double v : finite) {
      if (v == 0.0) continue;
      const double a = std::fabs(v);
      if (!any) {
        max_val = min_val = a;
        any = true;
      } else {
        max_val = std::max(max_val, a);
        min_val = std::min(min_val, a);
      }
    }
    // Scientific notation is chosen when a nonzero magnitude reaches 1e8, falls below 0.0001, or
    // the magnitudes span more than a factor of 1000. Zeros are ignored, so [0, 5] stays
    // positional, while [0.5, 1000] switches because 2000 > 1000.
    if (any && (max_val >= 1e8 || min_val < 0.0001 || max_val / min_val > 1000.0))
      exp_format = true;
  }

  std::size_t pad_left = 0;
  std::size_t pad_right = 0;
  std::size_t precision = 0;
  std::size_t exp_size = 0;
  if (!finite.empty()) {
    if (exp_format) {
      for (double v : finite) {
        const Scientific s = scientific_parts(v);
        pad_left = std::max(pad_left, s.integer.size());
        precision = std::max(precision, s.fraction.size());
        exp_size = std::max(exp_size, s.exp_digits.size());
      }
      // The 2 accounts for the "e" and the exponent sign that follow the precision digits.
      pad_right = exp_size + 2 + precision;
    } else {
      for (double v : finite) {
        const auto [integer, fraction] = positional_parts(v);
        pad_left = std::max(pad_left, integer.size());
        // pad_left is the widest integer part, sign included, and pad_right the longest fraction.
        // For [3, 19] these are 2 and 0, so 3.0 prints as " 3.".
        pad_right = std::max(pad_right, fraction.size());
      }
    }
  }
  // nan and inf fill the full width pad_left + 1 + pad_right; pad_left grows when that is too
  // narrow. For [1., nan] the offset is 1, so pad_left becomes 2 and the words are " 1." and
  // "nan".
  if (finite.size() != data.size()) {
    bool neginf = false;
    for (double v : data)
      if (std::isinf(v) && v < 0) neginf = true;
    const std::size_t offset = pad_right + 1;
    const std::size_t nanlen = 3;
    const std::size_t inflen = 3 + (neginf ? 1 : 0);
    if (nanlen > offset) pad_left = std::max(pad_left, nanlen - offset);
    if (inflen > offset) pad_left = std::max(pad_left, inflen - offset);
  }

  std::vector<std::string> out;
  out.reserve(data.size());
  for (double v : data) {
    if (!std::isfinite(v)) {
      const std::string word = std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
      out.push_back(pad_left_to(word, pad_left + pad_right + 1));
    } else if (exp_format) {
      Scientific s = scientific_parts(v);
      // Mantissas are zero-padded to the shared precision, and exponents get leading zeros up to
      // the widest exponent.
      s.fraction.append(precision - s.fraction.size(), '0');
      out.push_back(pad_left_to(s.integer, pad_left) + "." + s.fraction + "e" + s.exp_sign +
                    std::string(exp_size - s.exp_digits.size(), '0') + s.exp_digits);
    } else {
      auto [integer, fraction] = positional_parts(v);
      // Positional fractions are padded with spaces instead, so [13.5, 2.] renders as "13.5" and "
      // 2. ".
      fraction.append(pad_right - fraction.size(), ' ');
      out.push_back(pad_left_to(integer, pad_left) + "." + fraction);
    }
  }
  return out;
}

std::string rstrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

void extend_line(std::string& s, std::string& line, const std::string& word, std::size_t width,
                 const std::string& prefix) {
  // A word starts a new prefixed line when it would pass the width, unless the line holds only the
  // prefix, so an overlong word still lands on the current line. rstrip drops the separator spaces
  // left at the end of the broken line.
  bool needs_wrap = line.size() + word.size() > width;
  if (line.size() <= prefix.size()) needs_wrap = false;
  if (needs_wrap) {
    s += rstrip(line) + "\n";
    line = prefix;
  }
  line += word;
}

// numpy's _formatArray for one axis.
std::string format_array(std::span<const double> data, std::size_t line_width,
                         const std::string& separator, const std::string& prefix) {
  const std::vector<std::string> words = format_elements(data);
  // Every word must fit one column short of the width so the closing "]" or a trailing separator
  // still fits. repr passes one column less again for its ")".
  const std::size_t elem_width = line_width - 1;  // room for "]" (or a "," separator)
  std::string s;
  std::string line = prefix;
  // Both callers return early on empty input; here words.back() needs at least one word.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    extend_line(s, line, words[i], elem_width, prefix);
    line += separator;
  }
  extend_line(s, line, words.back(), elem_width, prefix);
  s += line;
  // The first line begins with the prefix, which is swapped for "[". The prefix therefore only
  // indents continuation lines so they align under the first element.
  return "[" + s.substr(prefix.size()) + "]";
}

}  // namespace

std::string numpy_array_str(std::span<const double> values) {
  if (values.empty()) return "[]";
  // str uses width 75 and a one-space continuation indent, the width of "[".
  return format_array(values, kLineWidth, " ", " ");
}

std::string numpy_array_repr(std::span<const double> values) {
  if (values.empty()) return "array([], dtype=float64)";
  const std::string prefix = "array(";
  // Continuation lines are indented by seven spaces, the width of "array([".
  return prefix +
         format_array(values, kLineWidth - 1, ", ", " " + std::string(prefix.size(), ' ')) + ")";
}

}  // namespace orvellan::tools
