// The report templates' own filters: classification rates, percentages and
// right-aligned numbers, times and durations, names, labels and the option
// table lookups. Each filter is a plain function over template values; the
// registry lists them under their template names in registration order.
//
// Filters that trap errors answer a failure with hyphens and one WARNING
// record on the "reporting.reporting" logger; the rate filters, countDigits,
// rightStr, isDurationSignificant, formatTimeNow and most name filters trap
// nothing, so a value of the wrong kind ends the rendering.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "jinja/environment.hpp"
#include "jinja/value.hpp"

namespace orvellan::reporting {

using jinja::Val;

// The renderer's diagnostic logger name.
inline constexpr const char* kLoggerName = "reporting.reporting";

// The folder of template files (no trailing slash), read by getTemplateDir.
const std::string& template_dir();

// --- option table filters ---
Val get_parameter(const Val& parameter1);
bool decode_maybe_param(const Val& parameter1, const Val& parameter2);

// --- rates over a per-class counts record {"TP","FP","FN","TN"} ---
double TPR(const Val& stats);
double PPV(const Val& stats);
double NPV(const Val& stats);
double FPR(const Val& stats);
double FNR(const Val& stats);
double FDR(const Val& stats);
double FOR(const Val& stats);
double TS(const Val& stats);
double F1(const Val& stats);
double ACC(const Val& stats);
double TNR(const Val& stats);
std::int64_t countDigits(const Val& number);

// --- fixed-width numbers; width/precision are template values (ints) ---
std::string percent(const Val& number, const Val& width = Val(8), const Val& precision = Val(2));
std::string percentChange(const Val& number, const Val& width = Val(8),
                          const Val& precision = Val(2));
std::string percent100(const Val& number, const Val& width = Val(8), const Val& precision = Val(2));
std::string rightInt(const Val& number, const Val& width = Val(8));
std::string rightFloat(const Val& number, const Val& width = Val(8), const Val& precision = Val(2));
std::string rightStr(const Val& label, const Val& width = Val(9));

// --- times and durations (seconds since the epoch, local time zone) ---
std::string secondsToDuration(const Val& secs);
std::string formatTime(const Val& timestamp, const Val& format_string = Val("%m/%d/%Y, %H:%M %Z"));
std::string formatTimeNow(const Val& format_string = Val("%m/%d/%Y %H:%M"));
std::string formatDuration(const Val& now, const Val& then);
bool isDurationSignificant(const Val& now, const Val& then);
std::string formatDurationExact(const Val& now, const Val& then);

// --- names, labels and text ---
std::string detectUndefined(const Val& variable);
std::string decodeClassifier(const Val& classifer_type);
std::string formatRecommendations(const Val& blurbs, const Val& prefix_string = Val("    "));
bool isHeaderless(const Val& command);
Val describeParameter(const Val& parameter);
Val lookupName(const Val& idx_or_string, const Val& names);
Val extractLabelsFromMap(const Val& mapp, const Val& label_count);
std::string getTemplateDir(const Val& template_file);
std::string stripWord(const Val& blurb, const Val& strip_word);

// strftime over local time: `zone` false leaves %Z empty (a naive time).
std::string local_strftime(std::int64_t seconds, const std::string& format, bool zone);

// The 35 filters in registration order.
const std::vector<std::pair<std::string, jinja::Filter>>& filter_registry();

}  // namespace orvellan::reporting
