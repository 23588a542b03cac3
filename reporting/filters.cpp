/*
 * Implements the report templates' filters and binds each one to its template name in
 * filter_registry. Inputs arrive as template Vals that may be undefined, None or data. Helpers in
 * the anonymous namespace convert them into counts, reals, whole seconds and texts, and raise
 * errors whose messages follow Python's. The fixed-width and time filters turn undefined input
 * into blanks and catch their own conversion failures, logging a warning and returning dashes.
 * Other filters let such errors escape. The registry supplies defaults for optional arguments and
 * raises TypeError when a required one is missing.
 */
#include "reporting/filters.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "log/logging.hpp"
#include "reporting/qmx_parameters.hpp"

namespace orvellan::reporting {
namespace {

const log::Logger& logger() { return log::get_logger(kLoggerName); }

// str(v) as the messages show values.
std::string text_of(const Val& v) { return jinja::to_str(v); }

// The data of a defined value; undefined values raise their own error.
const core::Value& data_of(const Val& v) {
  if (v.is_undefined()) v.fail_undefined();
  return v.data();
}

// `ch` * width, as Python multiplies a str by an int.
std::string repeat(char ch, const Val& width) {
  // Only int or bool data may serve as a width, as Python only multiplies a str by an int; True
  // gives one character.
  if (!width.is_data() || !(width.data().is_int() || width.data().is_bool())) {
    throw core::TypeError("can't multiply sequence by non-int of type '" + width.type_name() + "'");
  }
  std::int64_t n = width.data().as_int();
  // A zero or negative width gives "", as "x" * -3 does in Python.
  return n > 0 ? std::string(static_cast<std::size_t>(n), ch) : std::string();
}

const Val& arg_or(const jinja::Args& args, const jinja::Kwargs& kwargs, std::size_t pos,
                  const char* name, const Val& fallback) {
  // A positional argument wins over a keyword. The fallback is returned by reference, so callers
  // must pass an object that outlives the result; the registry uses function-local statics for
  // this.
  if (pos < args.size()) return args[pos];
  if (const Val* v = jinja::find_kwarg(kwargs, name)) return *v;
  return fallback;
}

// --- rates ---

double count(const Val& stats, const char* key) {
  const core::Value& d = data_of(stats);
  if (!d.is_dict()) {
    throw core::TypeError("'" + std::string(d.type_name()) + "' object is not subscriptable");
  }
  // A missing key raises KeyError with the key's repr, and a value that is not a number raises
  // TypeError.
  const core::Value* v = d.as_dict().find(core::Value(key));
  if (!v) throw core::KeyError(core::py_repr_str(key));
  if (!v->is_number()) {
    throw core::TypeError("unsupported operand type(s) for +: '" + std::string(v->type_name()) +
                          "'");
  }
  return v->as_double();
}

double ratio(double numerator, double denominator) {
  // A zero or negative denominator gives 0.0 instead of a division: with TP=0 and FN=0, TPR is 0.
  return denominator > 0 ? numerator / denominator : 0.0;
}

// --- fixed width ---

// The real number a formatting filter works on: int, bool and text are
// converted; other kinds go on unchanged and fail at formatting.
core::Value to_real(const core::Value& v) {
  // True becomes 1.0. Text is read as a float literal, and unreadable text raises ValueError. None
  // and containers are returned unchanged and fail later, inside the format call.
  if (v.is_int() || v.is_bool()) return core::Value(v.as_double());
  if (v.is_str()) {
    auto d = core::parse_py_float(v.as_str());
    if (!d) {
      throw core::ValueError("could not convert string to float: " + core::py_repr_str(v.as_str()));
    }
    return core::Value(*d);
  }
  return v;
}

std::string width_text(const Val& v) { return text_of(v); }

enum class NullRule { Blank, Fail };

// The shared body of percent, percentChange and rightFloat.
std::string format_real(const Val& number, const Val& width, const Val& precision,
                        const std::string& spec_head, const std::string& spec_tail,
                        NullRule null_rule) {
  // shown starts as the input's str so that the warning names what came in. Once conversion
  // succeeds it is replaced by the converted real.
  std::string shown = text_of(number);
  try {
    if (number.is_undefined()) return repeat(' ', width);
    // Under the Blank rule, None is blanked like undefined. Under Fail, None passes through
    // to_real unchanged, fails at formatting and comes back as dashes.
    if (null_rule == NullRule::Blank && number.is_data() && number.data().is_none()) {
      return repeat(' ', width);
    }
    core::Value real = to_real(number.to_data());
    shown = core::py_str(real);
    // With width 8 and precision 2 the spec is "{:>8.2%}" for percent, "{:>+8.2%}" for
    // percentChange and "{:>8.2f}" for rightFloat. Width and precision go in as their str form.
    std::string spec = spec_head + width_text(width) + "." + width_text(precision) + spec_tail;
    return core::py_str_format(spec, {real});
  } catch (const std::exception&) {
    // Any failure during conversion or formatting gives width dashes. A width that is neither int
    // nor bool makes this repeat raise again, so the TypeError escapes the filter.
    logger().warning("formatting conversion error '" + shown + "' to float");
    return repeat('-', width);
  }
}

// --- whole seconds ---

// int(x) as the time filters convert their inputs.
std::int64_t whole_seconds(const Val& v) {
  const core::Value& d = data_of(v);
  if (d.is_int() || d.is_bool()) return d.as_int();
  if (d.is_float()) {
    double x = d.as_double();
    if (std::isnan(x)) throw core::ValueError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw core::OverflowError("cannot convert float infinity to integer");
    // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. The bound keeps the cast inside
    // int64, whose limit is about 9.22e18.
    double t = std::trunc(x);
    if (t >= 9.2e18 || t <= -9.2e18) throw core::OverflowError("int too large");
    return static_cast<std::int64_t>(t);
  }
  if (d.is_str()) {
    // Text must be an int literal: "12.5" raises ValueError rather than giving 12.
    auto i = core::parse_py_int(d.as_str());
    if (!i) {
      throw core::ValueError("invalid literal for int() with base 10: " +
                             core::py_repr_str(d.as_str()));
    }
    return *i;
  }
  throw core::TypeError("unsupported operand type(s): '" + std::string(d.type_name()) + "'");
}

// timedelta(seconds=s) as str() writes it, for s >= 0.
std::string timedelta_text(std::int64_t s) {
  // For example, 90061 seconds is 1 day with 3661 left over, written "1 day, 1:01:01"; 172800 is
  // "2 days, 0:00:00".
  std::int64_t days = s / 86400;
  // Raises as timedelta does past 999999999 days.
  if (days > 999999999)
    throw core::OverflowError("days=" + std::to_string(days) +
                              "; must have magnitude <= 999999999");
  std::int64_t rest = s % 86400;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d:%02d", static_cast<int>(rest / 3600),
                static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60));
  if (days == 0) return buf;
  return std::to_string(days) + (days == 1 ? " day, " : " days, ") + buf;
}

std::string duration_words(std::int64_t secs) {
  // Anything under 60, negative values included, gives "less than a minute". 60 to 119 gives "1
  // minute" and 150 gives "2 minutes". From 3600 on, the clock form is used, so 3600 gives
  // "1:00:00".
  if (secs < 60) return "less than a minute";
  if (secs < 3600) {
    std::int64_t minutes = secs / 60;
    return std::to_string(minutes) + (minutes > 1 ? " minutes" : " minute");
  }
  return timedelta_text(secs);
}

// secondsToDuration of a value that is not undefined, with its trap.
std::string seconds_to_duration(const Val& secs) {
  std::string shown = text_of(secs);
  try {
    std::int64_t s = whole_seconds(secs);
    // From here on, the warning shows the whole seconds instead of the raw input.
    shown = std::to_string(s);
    return duration_words(s);
  } catch (const std::exception&) {
    logger().warning("secondsToDuration timedelta error '" + shown + "'");
    // A failed conversion or too many days gives eight dashes.
    return "--------";
  }
}

double number_of(const Val& v, const char* op) {
  const core::Value& d = data_of(v);
  if (!d.is_number()) {
    throw core::TypeError(std::string("unsupported operand type(s) for ") + op + ": '" +
                          std::string(d.type_name()) + "'");
  }
  return d.as_double();
}

const std::string& text_arg(const Val& v, const char* what) {
  if (!v.is_text()) {
    throw core::TypeError(std::string(what) + " must be str, not " + v.type_name());
  }
  return v.text();
}

// The first code point of a UTF-8 text, as its own text.
std::string first_char(const std::string& s) {
  if (s.empty()) return {};
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A continuation byte or any other byte counts as 1. The min clips a sequence
  // cut short at the end of the text.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return s.substr(0, std::min(n, s.size()));
}

// str.isdigit() of one character: decimal digits of every script (which
// int() reads) plus the superscript and circled digits.
bool is_unicode_digit(const std::string& ch) {
  if (ch.empty()) return false;
  // A single byte counts only when it is an ASCII digit.
  if (ch.size() == 1) return ch[0] >= '0' && ch[0] <= '9';
  static const char* const kExtra[] = {"²", "³", "¹", "⁰", "⁴", "⁵", "⁶", "⁷", "⁸", "⁹",
                                       "₀", "₁", "₂", "₃", "₄", "₅", "₆", "₇", "₈", "₉",
                                       "①", "②", "③", "④", "⑤", "⑥", "⑦", "⑧", "⑨"};
  for (const char* e : kExtra) {
    if (ch == e) return true;
  }
  return core::parse_py_int(ch).has_value();
}

}  // namespace

// ---------------------------------------------------------------- options

Val get_parameter(const Val& parameter1) {
  const std::string& word = text_arg(parameter1, "parameter");
  // Words that do not start with a dash give None. Input that is not text raises TypeError from
  // text_arg.
  if (word.empty() || word[0] != '-') {
    logger().debug(word + " is not a parameter");
    return Val(core::Value());
  }
  // Every leading dash is stripped, so "--rank" becomes "rank", and a word made only of dashes
  // gives the key "".
  std::size_t start = word.find_first_not_of('-');
  std::string key = start == std::string::npos ? std::string() : word.substr(start);
  const core::Value* record = parameters().find(core::Value(key));
  // An unknown key gives None rather than an error.
  return record ? Val(*record) : Val(core::Value());
}

bool decode_maybe_param(const Val& parameter1, const Val& parameter2) {
  // Only a first parameter of exactly "-rank" is checked. Anything else returns true without
  // looking at the second. After "-rank", the second must be text: "3" gives false, while "x" or
  // "" gives true.
  if (!(parameter1.is_text() && parameter1.text() == "-rank")) return true;
  const std::string& next = text_arg(parameter2, "parameter");
  return !is_unicode_digit(first_char(next));
}

// ---------------------------------------------------------------- rates

double TPR(const Val& s) {
  // Each rate reads TP, FP, TN and FN as needed from a dict input. For example, TP=3 and FN=1 give
  // TPR = 3/4 = 0.75.
  double tp = count(s, "TP"), fn = count(s, "FN");
  return ratio(tp, tp + fn);
}
double PPV(const Val& s) {
  double tp = count(s, "TP"), fp = count(s, "FP");
  return ratio(tp, tp + fp);
}
double NPV(const Val& s) {
  double tn = count(s, "TN"), fn = count(s, "FN");
  return ratio(tn, tn + fn);
}
double FPR(const Val& s) {
  double fp = count(s, "FP"), tn = count(s, "TN");
  return ratio(fp, fp + tn);
}
double FNR(const Val& s) {
  double tp = count(s, "TP"), fn = count(s, "FN");
  return ratio(fn, tp + fn);
}
double FDR(const Val& s) {
  double tp = count(s, "TP"), fp = count(s, "FP");
  return ratio(fp, tp + fp);
}
double FOR(const Val& s) {
  double fn = count(s, "FN"), tn = count(s, "TN");
  return ratio(fn, fn + tn);
}
double TS(const Val& s) {
  double fn = count(s, "FN"), tp = count(s, "TP"), fp = count(s, "FP");
  return ratio(tp, fn + tp + fp);
}
double F1(const Val& s) {
  double tp = count(s, "TP"), fp = count(s, "FP"), fn = count(s, "FN");
  // Equivalent to TP / (TP + (FP+FN)/2): TP=3, FP=1 and FN=1 give 3/4 = 0.75.
  return ratio(tp, 0.5 * (fp + fn) + tp);
}
double ACC(const Val& s) {
  double tp = count(s, "TP"), tn = count(s, "TN"), fp = count(s, "FP"), fn = count(s, "FN");
  return ratio(tp + tn, tp + tn + fp + fn);
}
double TNR(const Val& s) {
  double tn = count(s, "TN"), fp = count(s, "FP");
  return ratio(tn, tn + fp);
}

std::int64_t countDigits(const Val& number) {
  // Undefined gives 10 without examining the value.
  if (number.is_undefined()) return 10;
  const core::Value& d = number.data();
  if (!d.is_number()) {
    throw core::TypeError("must be real number, not " + std::string(d.type_name()));
  }
  double x = d.as_double();
  // math.log refuses what is not positive but passes nan and inf through;
  // math.ceil then refuses to make an integer of them.
  if (x <= 0) throw core::ValueError("math domain error");
  if (std::isnan(x)) throw core::ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw core::OverflowError("cannot convert float infinity to integer");
  // The ceiling of the base-10 log, taken as a ratio of natural logs. 999 gives ceil(2.9996) = 3,
  // 1 gives 0, and 0.5 gives ceil(-0.30) = 0.
  return static_cast<std::int64_t>(std::ceil(std::log(x) / std::log(10.0)));
}

// ---------------------------------------------------------------- fixed width

std::string percent(const Val& number, const Val& width, const Val& precision) {
  // The "%" type shows the number as a percentage: 0.45 with the defaults is written as 45.00%.
  return format_real(number, width, precision, "{:>", "%}", NullRule::Blank);
}

std::string percentChange(const Val& number, const Val& width, const Val& precision) {
  return format_real(number, width, precision, "{:>+", "%}", NullRule::Blank);
}

std::string percent100(const Val& number, const Val& width, const Val& precision) {
  std::string shown = text_of(number);
  double quotient = 0;
  try {
    // Unlike percent, None is not blanked here. to_real leaves it unchanged, the is_float check
    // raises, and the result is dashes.
    if (number.is_undefined()) return repeat(' ', width);
    core::Value real = to_real(number.to_data());
    shown = core::py_str(real);
    if (!real.is_float()) {
      throw core::TypeError("unsupported operand type(s) for /: '" + std::string(real.type_name()) +
                            "' and 'int'");
    }
    quotient = real.as_double() / 100;
  } catch (const std::exception&) {
    logger().warning("formatting conversion error '" + shown + "' to float");
    return repeat('-', width);
  }
  // percent is called outside the trap, so its own rules apply to the quotient. For example, 45
  // becomes 0.45 and is formatted by percent.
  return percent(Val(quotient), width, precision);
}

std::string rightInt(const Val& number, const Val& width) {
  std::string shown = text_of(number);
  try {
    if (number.is_undefined()) return repeat(' ', width);
    core::Value v = number.to_data();
    // Floats are truncated toward zero, so 7.9 gives 7. Infinity and NaN give dashes.
    if (v.is_float()) {
      double x = v.as_double();
      if (!std::isfinite(x)) throw core::ValueError("cannot convert float to integer");
      double whole = std::trunc(x);
      // Past the int64 bound, the digits are formatted and right-aligned as text, without the "d"
      // type.
      if (std::fabs(whole) >= 9.2e18) {
        // Beyond int64: the digits of the exact integer the double holds.
        std::string digits = core::py_format(core::Value(whole), ".0f");
        shown = digits;
        return core::py_str_format("{:>" + width_text(width) + "}", {core::Value(digits)});
      }
      v = core::Value(static_cast<std::int64_t>(whole));
    } else if (v.is_str()) {
      // Text must be an int literal: "42" gives 42, while "4.2" gives dashes.
      auto i = core::parse_py_int(v.as_str());
      if (!i) throw core::ValueError("invalid literal for int() with base 10");
      v = core::Value(*i);
    }
    shown = core::py_str(v);
    // Python formats a bool with "d" as its int.
    if (v.is_bool()) v = core::Value(static_cast<std::int64_t>(v.as_bool()));
    // With width 8, the value 42 is formatted by "{:>8d}", giving six spaces and then 42. None and
    // containers fail here and come back as dashes.
    return core::py_str_format("{:>" + width_text(width) + "d}", {v});
  } catch (const std::exception&) {
    logger().warning("formatting conversion error '" + shown + "' to int");
    return repeat('-', width);
  }
}

std::string rightFloat(const Val& number, const Val& width, const Val& precision) {
  // The Fail rule means None gives dashes here, where percent would give blanks.
  return format_real(number, width, precision, "{:>", "f}", NullRule::Fail);
}

std::string rightStr(const Val& label, const Val& width) {
  // This filter has no trap: errors from the checks and the format call escape to the template.
  if (label.is_undefined()) return repeat(' ', width);
  core::Value v = label.to_data();
  if (v.is_none() || v.is_sequence() || v.is_dict()) {
    throw core::TypeError("unsupported format string passed to " + std::string(v.type_name()) +
                          ".__format__");
  }
  // Beyond this, text and numbers are right-aligned by their own format. A bool is first turned
  // into 0 or 1.
  if (v.is_bool()) v = core::Value(static_cast<std::int64_t>(v.as_bool()));
  return core::py_str_format("{:>" + width_text(width) + "}", {v});
}

// ---------------------------------------------------------------- times

std::string local_strftime(std::int64_t seconds, const std::string& format, bool zone) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // A failed conversion, or a year outside 1 to 9999, raises OverflowError.
  if (!localtime_r(&t, &tm) || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) {
    throw core::OverflowError("timestamp out of range for platform time_t");
  }
  std::string out;
  // The format is walked by hand so that each caller decides what %Z gives. Every other directive
  // is handed to strftime on its own.
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A lone "%" at the end of the format is copied as it stands.
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    char d = format[++i];
    if (d == 'Z') {
      // With zone false, %Z produces nothing. With zone true, the zone abbreviation is appended
      // when the broken-down time carries one.
      if (zone && tm.tm_zone) out += tm.tm_zone;
      continue;
    }
    char spec[4] = {'%', d, 0, 0};
    // %E and %O take the next character as well, so "%Ey" reaches strftime whole.
    if ((d == 'E' || d == 'O') && i + 1 < format.size()) spec[2] = format[++i];
    char buf[256];
    // strftime returns 0 when the output is empty or does not fit in 256 bytes, and then nothing
    // is appended. "%%" comes back as "%".
    std::size_t n = std::strftime(buf, sizeof buf, spec, &tm);
    out.append(buf, n);
  }
  return out;
}

std::string secondsToDuration(const Val& secs) {
  // Undefined gives ten spaces.
  if (secs.is_undefined()) return std::string(10, ' ');
  return seconds_to_duration(secs);
}

std::string formatTime(const Val& timestamp, const Val& format_string) {
  if (timestamp.is_undefined()) return std::string(10, ' ');
  try {
    // Any failure, whether the timestamp conversion, a format that is not text or an out-of-range
    // year, gives eight dashes.
    std::int64_t s = whole_seconds(timestamp);
    return local_strftime(s, text_arg(format_string, "format"), true);
  } catch (const std::exception&) {
    logger().warning("formatTime timestamp error '" + text_of(timestamp) + "'");
    return "--------";
  }
}

std::string formatTimeNow(const Val& format_string) {
  const std::string& format = text_arg(format_string, "strftime() argument 1");
  // No trap and no zone: %Z is dropped, and a format that is not text raises TypeError.
  return local_strftime(static_cast<std::int64_t>(std::time(nullptr)), format, false);
}

std::string formatDuration(const Val& now, const Val& then) {
  if (now.is_undefined() || then.is_undefined()) return std::string(10, ' ');
  std::int64_t span = 0;
  try {
    std::int64_t n = whole_seconds(now);
    std::int64_t t = whole_seconds(then);
    // The span is then minus now. With now=100 and then=250 it is 150, which gives "2 minutes". A
    // then earlier than now gives "less than a minute".
    span = t - n;
  } catch (const std::exception&) {
    logger().warning("formatTime timestamp error '" + text_of(now) + "'");
    return "--------";
  }
  return seconds_to_duration(Val(span));
}

bool isDurationSignificant(const Val& now, const Val& then) {
  // Compares now minus then with 3 seconds: 10 and 6 give true, 10 and 7 give false. Undefined or
  // non-numeric input raises, with no trap.
  return number_of(now, "-") - number_of(then, "-") > 3;
}

std::string formatDurationExact(const Val& now, const Val& then) {
  if (now.is_undefined()) {
    logger().warning("undefined now timestamp encountered.");
    return std::string(10, ' ');
  }
  if (then.is_undefined()) {
    logger().warning("undefined then timestamp encountered.");
    return std::string(10, ' ');
  }
  try {
    // The difference of two 64-bit stamps needs 65 bits; every part of it
    // fits in 64 again once the years are divided out.
    __int128 remaining = static_cast<__int128>(whole_seconds(now)) - whole_seconds(then);
    // The order is opposite to formatDuration: now minus then. Zero or a negative difference gives
    // "< 1s".
    if (remaining < 1) return "< 1s";
    static const std::pair<const char*, std::int64_t> kPeriods[] = {
        {"y", 31536000}, {"m", 2592000}, {"d", 86400}, {"h", 3600}, {"m", 60}, {"s", 1}};
    core::List parts;
    for (const auto& [name, length] : kPeriods) {
      // Periods with a count of zero are skipped: 90061 gives "1d 1h 1m 1s" and 3601 gives "1h
      // 1s".
      if (remaining >= length) {
        parts.emplace_back(std::to_string(static_cast<std::int64_t>(remaining / length)) + name);
        remaining %= length;
      }
    }
    logger().debug(core::py_repr(core::Value(parts)));
    std::string out;
    // The parts are joined with single spaces.
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p.as_str();
    return out;
  } catch (const std::exception&) {
    logger().warning("formatTime timestamp error '" + text_of(then) + "'");
    return "--------";
  }
}

// ---------------------------------------------------------------- names

std::string detectUndefined(const Val& variable) {
  logger().debug("variable " + text_of(variable) + " is type " + variable.type_name());
  // None is checked before undefined, so a defined None reads "None" and not "defined".
  if (variable.is_data() && variable.data().is_none()) return "None";
  if (variable.is_undefined()) return "undefined";
  return "defined";
}

std::string decodeClassifier(const Val& classifer_type) {
  // Undefined gives "" without a warning. Unknown codes and input that is not text are warned
  // about and also give "".
  if (classifer_type.is_undefined()) return "";
  if (classifer_type.is_text()) {
    const std::string& code = classifer_type.text();
    if (code == "DT") return "Decision Tree";
    if (code == "RF") return "Random Forest";
    if (code == "NN") return "Neural Network";
  }
  logger().warning("Unknown classifier type '" + text_of(classifer_type) + "'");
  return "";
}

std::string formatRecommendations(const Val& blurbs, const Val& prefix_string) {
  if (blurbs.is_undefined()) return "";
  try {
    // None gives dashes through the trap, where undefined gives "".
    if (blurbs.is_data() && blurbs.data().is_none()) {
      throw core::TypeError("'NoneType' object is not iterable");
    }
    const std::string& prefix = text_arg(prefix_string, "can only concatenate str");
    std::string out;
    // Every item and the prefix must be text. Lines are joined by newlines, and each one starts
    // with the prefix: ["a","b"] with the default prefix gives "    a\n    b". An empty iterable
    // gives "".
    for (const Val& item : jinja::iterate(blurbs)) {
      const std::string& text = text_arg(item, "can only concatenate str");
      if (!out.empty()) out += '\n';
      out += prefix;
      out += text;
    }
    return out;
  } catch (const std::exception&) {
    logger().warning("formatRecommendation error '" + text_of(blurbs) + "'");
    return "--------";
  }
}

bool isHeaderless(const Val& command) {
  if (command.is_undefined()) {
    logger().warning("data.command is not defined. Is this an gauzix report file?");
    return false;
  }
  // Only list data is scanned, for an element that is exactly "-headerless". Any other shape gives
  // false.
  if (!command.is_data() || !command.data().is_list()) return false;
  for (const auto& word : command.data().as_list()) {
    if (word.is_str() && word.as_str() == "-headerless") return true;
  }
  return false;
}

Val describeParameter(const Val& parameter) {
  static const core::Dict descriptions;  // nothing is ever described
  if (!parameter.is_data()) return Val(core::Value());
  const core::Value* found = descriptions.find(parameter.data());
  return found ? Val(*found) : Val(core::Value());
}

Val lookupName(const Val& idx_or_string, const Val& names) {
  // Undefined gives ten dashes.
  if (idx_or_string.is_undefined()) return Val("----------");
  // Text is taken to be a name already and is returned as it stands.
  if (idx_or_string.is_text()) return idx_or_string;
  // Without names to look in, the index itself is returned.
  if (names.is_undefined() || (names.is_data() && names.data().is_none()) ||
      jinja::length(names) == 0) {
    return idx_or_string;
  }
  const core::Value& idx = idx_or_string.data();
  if (!idx.is_number()) {
    throw core::TypeError("'<' not supported between instances of '" +
                          std::string(idx.type_name()) + "' and 'int'");
  }
  double position = idx.as_double();
  // Any negative index, -0.5 included, gives seven stars.
  if (position < 0) return Val("*******");
  std::size_t size = jinja::length(names);
  // An index at or past the length gives seven dashes and a warning. A fractional index below the
  // length passes this check: 1.5 into ["a","b"] reaches the float check below and raises
  // TypeError.
  if (position >= static_cast<double>(size)) {
    logger().warning("lookup name not found for index " + core::py_str(idx));
    return Val("-------");
  }
  const core::Value& list = names.data();
  if (list.is_dict()) {
    // With dict names, the index is used as a key and the size check uses the dict's length. A
    // missing key raises KeyError.
    const core::Value* v = list.as_dict().find(idx);
    if (!v) throw core::KeyError(core::py_repr(idx));
    return Val(*v);
  }
  if (idx.is_float()) {
    throw core::TypeError(std::string(list.type_name()) +
                          " indices must be integers or slices, not float");
  }
  std::size_t i = static_cast<std::size_t>(idx.as_int());
  // Sequences are indexed by position. For text names, the i-th character is taken from the
  // iterated characters.
  if (list.is_sequence()) return Val(list.items()[i]);
  std::vector<Val> chars = jinja::iterate(names);
  return chars[i];
}

Val extractLabelsFromMap(const Val& mapp, const Val& label_count) {
  if (mapp.is_undefined()) {
    // With both inputs undefined, the result is an empty list.
    if (label_count.is_undefined()) {
      logger().debug("both labels and count are undefined.");
      return Val(core::Value(core::List{}));
    }
    const core::Value& n = label_count.data();
    if (!(n.is_int() || n.is_bool())) {
      throw core::TypeError("'" + std::string(n.type_name()) +
                            "' object cannot be interpreted as an integer");
    }
    core::List out;
    // A count n gives [0, ..., n-1]: n ≤ 0 gives [] and True gives [0].
    for (std::int64_t i = 0; i < n.as_int(); ++i) out.emplace_back(i);
    return Val(core::Value(std::move(out)));
  }
  // A Val that is neither undefined nor data gives None.
  if (!mapp.is_data()) return Val(core::Value());
  const core::Value& m = mapp.data();
  if (m.is_list()) {
    logger().warning("class mapping wrong format " + core::py_str(m));
    core::List out;
    for (const auto& item : m.as_list()) {
      // For a list map, the first element of each item is kept. Text gives its first character and
      // a dict gives its value under key 0. Empty items raise IndexError and other kinds raise
      // TypeError, with no trap.
      if (item.is_sequence()) {
        if (item.items().empty()) throw core::IndexError("list index out of range");
        out.push_back(item.items()[0]);
      } else if (item.is_str()) {
        if (item.as_str().empty()) throw core::IndexError("string index out of range");
        out.emplace_back(first_char(item.as_str()));
      } else if (item.is_dict()) {
        out.push_back(item.as_dict().at(core::Value(0)));
      } else {
        throw core::TypeError("'" + std::string(item.type_name()) +
                              "' object is not subscriptable");
      }
    }
    return Val(core::Value(std::move(out)));
  }
  if (m.is_dict()) {
    core::List keys;
    // A dict map gives its keys in the dict's iteration order.
    for (const auto& item : m.as_dict()) keys.push_back(item.first);
    return Val(core::Value(std::move(keys)));
  }
  return Val(core::Value());
}

std::string getTemplateDir(const Val& template_file) {
  // The template directory and the name are joined with a single "/"; a name that is not text
  // raises TypeError.
  return template_dir() + "/" + text_arg(template_file, "can only concatenate str");
}

std::string stripWord(const Val& blurb, const Val& strip_word) {
  const std::string& text = text_arg(blurb, "descriptor 'replace' requires a 'str' object");
  const std::string& word = text_arg(strip_word, "replace() argument 1");
  // An empty word returns the text unchanged.
  if (word.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    // Occurrences are removed left to right without overlap, so removing "aa" from "aaa" leaves
    // "a".
    std::size_t hit = text.find(word, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    pos = hit + word.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// ---------------------------------------------------------------- registry

namespace {

using jinja::Args;
using jinja::CallContext;
using jinja::Kwargs;

// Arguments past the input, by position or name; a missing one without a
// default is a TypeError as in Python.
const Val& required(const Args& a, const Kwargs& k, std::size_t pos, const char* name,
                    const char* filter) {
  // A positional argument is used first, then a keyword. The TypeError message follows Python's
  // for a missing argument.
  if (pos < a.size()) return a[pos];
  if (const Val* v = jinja::find_kwarg(k, name)) return *v;
  throw core::TypeError(std::string(filter) + "() missing 1 required positional argument: '" +
                        name + "'");
}

jinja::Filter rate(double (*fn)(const Val&)) {
  // The rate filters take no arguments past the input; any that are given are ignored.
  return [fn](CallContext&, const Val& in, const Args&, const Kwargs&) { return Val(fn(in)); };
}

jinja::Filter width_precision(std::string (*fn)(const Val&, const Val&, const Val&)) {
  return [fn](CallContext&, const Val& in, const Args& a, const Kwargs& k) {
    // Defaults are width 8 and precision 2. They are static because arg_or returns a reference to
    // them.
    static const Val w8(8), p2(2);
    return Val(fn(in, arg_or(a, k, 0, "width", w8), arg_or(a, k, 1, "precision", p2)));
  };
}

}  // namespace

const std::vector<std::pair<std::string, jinja::Filter>>& filter_registry() {
  // Built once, on the first call. The first element of each pair is the name templates use for
  // that filter.
  static const std::vector<std::pair<std::string, jinja::Filter>> registry = {
      {"get_parameter",
       [](CallContext&, const Val& in, const Args&, const Kwargs&) { return get_parameter(in); }},
      {"decode_maybe_param",
       [](CallContext&, const Val& in, const Args& a, const Kwargs& k) {
         return Val(decode_maybe_param(in, required(a, k, 0, "parameter2", "decode_maybe_param")));
       }},
      {"detectUndefined", [](CallContext&, const Val& in, const Args&,
                             const Kwargs&) { return Val(detectUndefined(in)); }},
      {"decodeClassifier", [](CallContext&, const Val& in, const Args&,
                              const Kwargs&) { return Val(decodeClassifier(in)); }},
      {"TPR", rate(TPR)},
      {"PPV", rate(PPV)},
      {"NPV", rate(NPV)},
      {"FPR", rate(FPR)},
      {"FNR", rate(FNR)},
      {"FDR", rate(FDR)},
      {"FOR", rate(FOR)},
      {"TS", rate(TS)},
      {"F1", rate(F1)},
      {"ACC", rate(ACC)},
      {"TNR", rate(TNR)},
      {"countDigits", [](CallContext&, const Val& in, const Args&,
                         const Kwargs&) { return Val(countDigits(in)); }},
      {"percent", width_precision(percent)},
      {"percentChange", width_precision(percentChange)},
      {"percent100", width_precision(percent100)},
      {"rightInt",
       [](CallContext&, const Val& in, const Args& a, const Kwargs& k) {
         // rightInt defaults to width 8.
         static const Val w8(8);
         return Val(rightInt(in, arg_or(a, k, 0, "width", w8)));
       }},
      {"rightFloat", width_precision(rightFloat)},
      {"rightStr",
       [](CallContext&, const Val& in, const Args& a, const Kwargs& k) {
         // rightStr defaults to width 9, one more than the numeric filters.
         static const Val w9(9);
         return Val(rightStr(in, arg_or(a, k, 0, "width", w9)));
       }},
      {"secondsToDuration", [](CallContext&, const Val& in, const Args&,
                               const Kwargs&) { return Val(secondsToDuration(in)); }},
      {"formatTime",
       [](CallContext&, const Val& in, const Args& a, const Kwargs& k) {
         // The default format includes %Z, which formatTime fills with the local zone name.
         static const Val fmt("%m/%d/%Y, %H:%M %Z");
         return Val(formatTime(in, arg_or(a, k, 0, "format_string", fmt)));
       }},
      {"formatTimeNow", [](CallContext&, const Val& in, const Args&,
                           const Kwargs&) { return Val(formatTimeNow(in)); }},
      {"formatDuration",
       [](CallContext&, const Val& in, const Args& a, const Kwargs& k) {
         return Val(formatDuration(in, required(a, k, 0, "then", "formatDuration")));
       }},
      {"isDurationSignificant",
       [](CallContext&, const Val& in, const Args& a, const Kwargs& k) {
         return Val(isDurationSignificant(in, required(a, k, 0, "then", "isDurationSignificant")));
       }},
      {"formatDurationExact",
       [](CallContext&, const Val& in, const Args& a, const Kwargs& k) {
         return Val(formatDurationExact(in, required(a, k, 0, "then", "formatDurationExact")));
       }},
      {"formatRecommendations",
       [](CallContext&, const Val& in, const Args& a, const Kwargs& k) {
         // The default prefix indents each recommendation by four spaces.
         static const Val prefix("    ");
         return Val(formatRecommendations(in, arg_or(a, k, 0, "prefix_string", prefix)));
       }},
      {"isHeaderless", [](CallContext&, const Val& in, const Args&,
                          const Kwargs&) { return Val(isHeaderless(in)); }},
      {"describeParameter", [](CallContext&, const Val& in, const Args&,
                               const Kwargs&) { return describeParameter(in); }},
      {"lookupName",
       [](CallContext&, const Val& in, const Args& a, const Kwargs& k) {
         return lookupName(in, required(a, k, 0, "names", "lookupName"));
       }},
      {"extractLabelsFromMap",
       [](CallContext&, const Val& in, const Args& a, const Kwargs& k) {
         return extractLabelsFromMap(in, required(a, k, 0, "label_count", "extractLabelsFromMap"));
       }},
      {"getTemplateDir", [](CallContext&, const Val& in, const Args&,
                            const Kwargs&) { return Val(getTemplateDir(in)); }},
      {"stripWord",
       [](CallContext&, const Val& in, const Args& a, const Kwargs& k) {
         return Val(stripWord(in, required(a, k, 0, "strip_word", "stripWord")));
       }},
  };
  return registry;
}

}  // namespace orvellan::reporting
