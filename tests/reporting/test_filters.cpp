// The report filters, one table of cases per filter. The time filters run
// under UTC and under a zone with daylight saving.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "log_capture.hpp"
#include "reporting/filters.hpp"
#include "reporting/qmx_parameters.hpp"
#include "reporting/reporting.hpp"

namespace orvellan::reporting {
namespace {

using core::Value;
using testing::clear_log;
using testing::log_lines;

// U is what a template sees for an unset variable, and NONE is a null value. Many filters blank
// the first but treat the second as a conversion error, so the tables test both.
const Val U = Val::undefined_name("missing");
const Val NONE = Val(Value());
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// counts builds the confusion-count dictionary with keys TP, FP, FN and TN that the rate filters
// read.
Val list(std::initializer_list<Value> items) { return Val(Value::list(items)); }
Val counts(int tp, int fp, int fn, int tn) {
  return Val(Value::dict({{"TP", tp}, {"FP", fp}, {"FN", fn}, {"TN", tn}}));
}

class FilterTest : public ::testing::Test {
 protected:
  // The first call to log_stream configures logging at DEBUG into the shared stream. Clearing
  // afterwards keeps earlier tests' records out of this test's log assertions.
  void SetUp() override {
    testing::log_stream();
    clear_log();
  }
};

// Compares the names in registry order, then checks that each one can also be found through
// environment(), the engine that renders the templates.
TEST_F(FilterTest, RegistryHoldsThe35FiltersInOrder) {
  std::vector<std::string> names;
  for (const auto& [name, fn] : filter_registry()) names.push_back(name);
  const std::vector<std::string> expected = {"get_parameter",
                                             "decode_maybe_param",
                                             "detectUndefined",
                                             "decodeClassifier",
                                             "TPR",
                                             "PPV",
                                             "NPV",
                                             "FPR",
                                             "FNR",
                                             "FDR",
                                             "FOR",
                                             "TS",
                                             "F1",
                                             "ACC",
                                             "TNR",
                                             "countDigits",
                                             "percent",
                                             "percentChange",
                                             "percent100",
                                             "rightInt",
                                             "rightFloat",
                                             "rightStr",
                                             "secondsToDuration",
                                             "formatTime",
                                             "formatTimeNow",
                                             "formatDuration",
                                             "isDurationSignificant",
                                             "formatDurationExact",
                                             "formatRecommendations",
                                             "isHeaderless",
                                             "describeParameter",
                                             "lookupName",
                                             "extractLabelsFromMap",
                                             "getTemplateDir",
                                             "stripWord"};
  EXPECT_EQ(names, expected);
  for (const auto& name : expected) EXPECT_NE(environment().find_filter(name), nullptr) << name;
  // The engine's standard filters stay beside them.
  for (const char* name : {"int", "length", "list", "truncate"}) {
    EXPECT_NE(environment().find_filter(name), nullptr) << name;
  }
}

// ------------------------------------------------------------------ rates

TEST_F(FilterTest, Rates) {
  // Every rate filter has the signature double(const Val&), so one table holds them all.
  struct Case {
    double (*fn)(const Val&);
    const char* name;
    Val stats;
    double expected;
  };
  // Worked values: TPR = TP/(TP+FN) = 3/4; TS = TP/(TP+FP+FN) = 2/4; F1 = 2·2/(2·2+1+1) = 2/3; FOR
  // = FN/(FN+TN) = 1/5; ACC = (2+4)/8. A zero denominator, as in "TPR zero" or "ACC zero", gives
  // 0.
  const Case cases[] = {
      {TPR, "TPR 3/4", counts(3, 9, 1, 9), 0.75},
      {TPR, "TPR zero", counts(0, 5, 0, 5), 0.0},
      {FNR, "FNR zero", counts(0, 5, 0, 5), 0.0},
      {FNR, "FNR", counts(3, 0, 1, 0), 0.25},
      {PPV, "PPV", counts(1, 3, 0, 0), 0.25},
      {NPV, "NPV", counts(0, 0, 1, 3), 0.75},
      {FPR, "FPR", counts(0, 1, 0, 1), 0.5},
      {FDR, "FDR", counts(1, 3, 0, 0), 0.75},
      {FOR, "FOR", counts(0, 0, 1, 4), 0.2},
      {TS, "TS", counts(2, 1, 1, 7), 0.5},
      {F1, "F1 two thirds", counts(2, 1, 1, 0), 2.0 / 3.0},
      {ACC, "ACC zero", counts(0, 0, 0, 0), 0.0},
      {ACC, "ACC", counts(2, 1, 1, 4), 0.75},
      {TNR, "TNR", counts(0, 1, 0, 3), 0.75},
  };
  for (const auto& c : cases) {
    double got = c.fn(c.stats);
    EXPECT_DOUBLE_EQ(got, c.expected) << c.name;
    // No case here returns NaN, the zero denominators included.
    EXPECT_FALSE(std::isnan(got)) << c.name;
  }
  // percent multiplies by 100 and pads to eight columns: 2/3 becomes "  66.67%".
  EXPECT_EQ(percent(Val(TPR(counts(0, 0, 0, 0)))), "   0.00%");
  EXPECT_EQ(percent(Val(F1(counts(2, 1, 1, 0)))), "  66.67%");
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(FilterTest, RatesRaiseOnMissingOrWrongCounts) {
  // TS reads FN first: the failure names FN.
  try {
    TS(Val(Value::dict({{"FP", 1}})));
    FAIL() << "TS did not fail";
  } catch (const core::KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "'FN'");
  }
  // An undefined statistics value raises a PyError. A count given as text is not converted; it
  // raises TypeError.
  EXPECT_THROW(TPR(U), core::PyError);
  EXPECT_THROW(TPR(Val(Value::dict({{"TP", "3"}, {"FN", 1}}))), core::TypeError);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(FilterTest, CountDigits) {
  // The cases follow the ceiling of log10: 100 gives 2, 101 gives 3, 1 gives 0 and 0.5 gives 0. An
  // undefined value gives 10.
  const std::pair<Val, std::int64_t> cases[] = {
      {Val(1), 0},   {Val(9), 1},    {Val(10), 1},   {Val(99), 2}, {Val(100), 2}, {Val(101), 3},
      {Val(999), 3}, {Val(1000), 3}, {Val(1001), 4}, {U, 10},      {Val(0.5), 0}, {Val(2.5), 1},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(countDigits(in), expected) << to_str(in);
  // Zero and negatives have no logarithm and raise ValueError; None and strings are not numbers
  // and raise TypeError.
  EXPECT_THROW(countDigits(Val(0)), core::ValueError);
  EXPECT_THROW(countDigits(Val(-3)), core::ValueError);
  EXPECT_THROW(countDigits(NONE), core::TypeError);
  EXPECT_THROW(countDigits(Val("12")), core::TypeError);
  // math.ceil of what math.log passes through: no integer for nan or inf.
  EXPECT_THROW(countDigits(Val(std::numeric_limits<double>::quiet_NaN())), core::ValueError);
  EXPECT_THROW(countDigits(Val(std::numeric_limits<double>::infinity())), core::OverflowError);
}

// ------------------------------------------------------------------ fixed width

struct FormatCase {
  const char* what;
  // Holds the filter's result, already computed by the time the case lambda returns.
  std::string got;
  std::string expected;
  std::string warning;  // "" = nothing logged
};

// Each case is a lambda, so its filter runs only after clear_log, and its records can be checked
// on their own. An empty warning means no record at any level; otherwise exactly one WARNING with
// that text is expected.
void check_formats(const std::vector<std::function<FormatCase()>>& cases) {
  for (const auto& make : cases) {
    clear_log();
    FormatCase c = make();
    EXPECT_EQ(c.got, c.expected) << c.what;
    std::vector<std::string> warnings = log_lines("WARNING");
    if (c.warning.empty()) {
      EXPECT_TRUE(log_lines().empty()) << c.what;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.what;
      EXPECT_EQ(warnings[0], c.warning) << c.what;
    }
  }
}

// #expr turns the call into the case's label. Wrapping the call in a lambda delays it until
// check_formats runs it.
#define CASE(expr, expected, warning) [] { return FormatCase{#expr, expr, expected, warning}; }

// The defaults are width 8 and precision 2, and a wider result is not cut ("12345.60%"). Halves
// round to even: 12.5 gives 12 and 37.5 gives 38. Strings are parsed after trimming spaces, and a
// negative zero keeps its sign. Undefined and None blank the field, while a failed conversion
// fills it with dashes and warns. Width 0 removes the padding, so undefined then gives "".
TEST_F(FilterTest, Percent) {
  check_formats({
      CASE(percent(Val(0.1234)), "  12.34%", ""),
      CASE(percent(Val("0.5")), "  50.00%", ""),
      CASE(percent(Val(5)), " 500.00%", ""),
      CASE(percent(Val(true)), " 100.00%", ""),
      CASE(percent(Val(12.3456)), "1234.56%", ""),
      CASE(percent(Val(123.456)), "12345.60%", ""),
      CASE(percent(Val(0.5), Val(10), Val(1)), "     50.0%", ""),
      CASE(percent(Val(0.125), Val(8), Val(0)), "     12%", ""),
      CASE(percent(Val(0.375), Val(8), Val(0)), "     38%", ""),
      CASE(percent(Val(NaN)), "    nan%", ""),
      CASE(percent(Val(-Inf)), "   -inf%", ""),
      CASE(percent(Val(-0.00001)), "  -0.00%", ""),
      CASE(percent(Val(-0.0)), "  -0.00%", ""),
      CASE(percent(U), "        ", ""),
      CASE(percent(NONE), "        ", ""),
      CASE(percent(Val("abc")), "--------", "formatting conversion error 'abc' to float"),
      CASE(percent(list({1, 2})), "--------", "formatting conversion error '[1, 2]' to float"),
      CASE(percent(Val(" 0.25 ")), "  25.00%", ""),
      CASE(percent(U, Val(0)), "", ""),
      CASE(percent(Val("abc"), Val(0)), "", "formatting conversion error 'abc' to float"),
      CASE(percent(Val(0.5), Val(0)), "50.00%", ""),
  });
  // A width that is not a whole number fails in the placeholder itself.
  EXPECT_THROW(percent(Val("abc"), Val(8.5)), core::TypeError);
}

// The sign is always printed, for zero, negative zero, nan and inf alike.
TEST_F(FilterTest, PercentChange) {
  check_formats({
      CASE(percentChange(Val(0.05)), "  +5.00%", ""),
      CASE(percentChange(Val(-0.05)), "  -5.00%", ""),
      CASE(percentChange(Val(0)), "  +0.00%", ""),
      CASE(percentChange(Val(-0.0)), "  -0.00%", ""),
      CASE(percentChange(Val(NaN)), "   +nan%", ""),
      CASE(percentChange(Val(Inf)), "   +inf%", ""),
      CASE(percentChange(U), "        ", ""),
      CASE(percentChange(NONE), "        ", ""),
      CASE(percentChange(Val("x")), "--------", "formatting conversion error 'x' to float"),
  });
}

// Takes a value already in percent, so nothing is scaled, and 99.999 rounds to 100.00. Unlike
// percent, None is a conversion error here, not a blank.
TEST_F(FilterTest, Percent100) {
  check_formats({
      CASE(percent100(Val(12.34)), "  12.34%", ""),
      CASE(percent100(Val(100)), " 100.00%", ""),
      CASE(percent100(Val(99.999)), " 100.00%", ""),
      CASE(percent100(Val("50")), "  50.00%", ""),
      CASE(percent100(U), "        ", ""),
      CASE(percent100(NONE), "--------", "formatting conversion error 'None' to float"),
      CASE(percent100(list({1})), "--------", "formatting conversion error '[1]' to float"),
      CASE(percent100(Val("abc")), "--------", "formatting conversion error 'abc' to float"),
  });
}

// Floats are cut toward zero (3.9 gives 3, -3.9 gives -3), and strings must hold a whole number.
// Large floats print all their digits, so 1e20 fills 21 columns. Infinity and nan fail, and the
// dashes follow the width: three for width 3.
TEST_F(FilterTest, RightInt) {
  check_formats({
      CASE(rightInt(Val(42)), "      42", ""),
      CASE(rightInt(Val(3.9)), "       3", ""),
      CASE(rightInt(Val(-3.9)), "      -3", ""),
      CASE(rightInt(Val("17")), "      17", ""),
      CASE(rightInt(Val(" -17 ")), "     -17", ""),
      CASE(rightInt(Val(true)), "       1", ""),
      CASE(rightInt(Val(123456789), Val(5)), "123456789", ""),
      CASE(rightInt(Val(7), Val(3)), "  7", ""),
      CASE(rightInt(Val(1e20)), "100000000000000000000", ""),
      CASE(rightInt(Val(-2.5e19), Val(22)), " -25000000000000000000", ""),
      CASE(rightInt(U), "        ", ""),
      CASE(rightInt(Val("17.5")), "--------", "formatting conversion error '17.5' to int"),
      CASE(rightInt(NONE), "--------", "formatting conversion error 'None' to int"),
      CASE(rightInt(Val(Inf)), "--------", "formatting conversion error 'inf' to int"),
      CASE(rightInt(Val(NaN), Val(3)), "---", "formatting conversion error 'nan' to int"),
  });
}

// 2.675 gives 2.67 because its binary value lies just below 2.675; precision 0 drops the decimal
// point.
TEST_F(FilterTest, RightFloat) {
  check_formats({
      CASE(rightFloat(Val(3.14159)), "    3.14", ""),
      CASE(rightFloat(Val(2)), "    2.00", ""),
      CASE(rightFloat(Val(2.675)), "    2.67", ""),
      CASE(rightFloat(Val("1.5"), Val(6), Val(3)), " 1.500", ""),
      CASE(rightFloat(Val(-1.0), Val(6), Val(0)), "    -1", ""),
      CASE(rightFloat(U), "        ", ""),
      CASE(rightFloat(NONE), "--------", "formatting conversion error 'None' to float"),
  });
}

// The default width here is 9, not 8, and false prints as 0. Width counts characters, so the six
// bytes of "äöü" get two spaces in width 5. None and lists raise TypeError instead of giving
// dashes.
TEST_F(FilterTest, RightStr) {
  check_formats({
      CASE(rightStr(Val("abc")), "      abc", ""),
      CASE(rightStr(U), "         ", ""),
      CASE(rightStr(Val("seventeen letters")), "seventeen letters", ""),
      CASE(rightStr(Val(12)), "       12", ""),
      CASE(rightStr(Val(false)), "        0", ""),
      CASE(rightStr(Val(1.5)), "      1.5", ""),
      CASE(rightStr(Val("äöü"), Val(5)), "  äöü", ""),
      CASE(rightStr(Val("abc"), Val(0)), "abc", ""),
  });
  EXPECT_THROW(rightStr(NONE), core::TypeError);
  EXPECT_THROW(rightStr(list({1})), core::TypeError);
}

// Positional and keyword arguments pass through the template call. An unset variable reaches
// percent as undefined and renders eight spaces.
TEST_F(FilterTest, ArgumentsReachFiltersFromTemplates) {
  jinja::Template t = environment().from_string(
      "[{{ x|percent(10, 1) }}][{{ x|percent(precision=0) }}][{{ n|rightInt(4) }}]"
      "[{{ s|rightStr(5) }}][{{ missing|percent }}]");
  core::Dict vars;
  vars.set("x", 0.5);
  vars.set("n", 7);
  vars.set("s", "ab");
  EXPECT_EQ(t.render(vars), "[     50.0%][     50%][   7][   ab][        ]");
}

// ------------------------------------------------------------------ times

class TimeZones : public FilterTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // TZ is saved, replaced by the zone under test and applied with tzset so that local time
  // conversions use it. TearDown restores or unsets it and calls tzset again; otherwise later
  // tests would run in this zone.
  void SetUp() override {
    FilterTest::SetUp();
    const char* old = std::getenv("TZ");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", GetParam(), 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Selects which expected column of the tables applies.
  bool berlin() const { return std::string(GetParam()) == "Europe/Berlin"; }

 private:
  std::optional<std::string> saved_;
};

TEST_P(TimeZones, SecondsToDuration) {
  // Under a minute, negatives included, gives a phrase, then whole minutes up to an hour. From an
  // hour the form is H:MM:SS, and from a day a day count is put before it. For example, 1000000 is
  // 11 days of 86400 plus 49600 seconds, which is 13:46:40. Strings holding whole numbers are
  // read.
  const std::pair<Val, const char*> cases[] = {
      {Val(0), "less than a minute"},
      {Val(59), "less than a minute"},
      {Val(-5), "less than a minute"},
      {Val(60), "1 minute"},
      {Val(119), "1 minute"},
      {Val(120), "2 minutes"},
      {Val(3599), "59 minutes"},
      {Val(3600), "1:00:00"},
      {Val(86399), "23:59:59"},
      {Val(86400), "1 day, 0:00:00"},
      {Val(172800), "2 days, 0:00:00"},
      {Val(1000000), "11 days, 13:46:40"},
      {Val(119.9), "1 minute"},
      {Val("119"), "1 minute"},
      {U, "          "},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(secondsToDuration(in), expected) << to_str(in);
  }
  EXPECT_TRUE(log_lines().empty());
  // None and "12.5" each give dashes and one warning quoting the value.
  EXPECT_EQ(secondsToDuration(NONE), "--------");
  EXPECT_EQ(log_lines("WARNING"),
            std::vector<std::string>{"secondsToDuration timedelta error 'None'"});
  clear_log();
  EXPECT_EQ(secondsToDuration(Val("12.5")), "--------");
  EXPECT_EQ(log_lines("WARNING"),
            std::vector<std::string>{"secondsToDuration timedelta error '12.5'"});
}

TEST_P(TimeZones, FormatTime) {
  // 1720000000 is 2024-07-03 09:46:40 UTC, in summer time in Berlin.
  const struct {
    Val in;
    const char* utc;
    const char* berlin;
  } cases[] = {
      {Val(0), "01/01/1970, 00:00 UTC", "01/01/1970, 01:00 CET"},
      {Val(1720000000), "07/03/2024, 09:46 UTC", "07/03/2024, 11:46 CEST"},
      {Val(1720000000.9), "07/03/2024, 09:46 UTC", "07/03/2024, 11:46 CEST"},
      {Val(" 1720000000 "), "07/03/2024, 09:46 UTC", "07/03/2024, 11:46 CEST"},
      {Val(1704067199), "12/31/2023, 23:59 UTC", "01/01/2024, 00:59 CET"},
      {U, "          ", "          "},
  };
  // The default format is month/day/year, then hour:minute and the zone abbreviation. Fractions of
  // a second are dropped, and 1704067199 falls in different years in the two zones.
  for (const auto& c : cases) {
    EXPECT_EQ(formatTime(c.in), berlin() ? c.berlin : c.utc) << to_str(c.in);
  }
  // %% yields a literal percent sign, so "%%Z" prints "%Z" while "%Z" prints the abbreviation.
  EXPECT_EQ(formatTime(Val(0), Val("%Y-%m-%d %H %%Z %Z")),
            berlin() ? "1970-01-01 01 %Z CET" : "1970-01-01 00 %Z UTC");
  EXPECT_TRUE(log_lines().empty());
  // Non-numeric text, None, a fractional string and a timestamp too large to convert each give
  // dashes and a warning with the value's text.
  for (const Val& bad : {Val("abc"), NONE, Val("12.5"), Val(1e300)}) {
    clear_log();
    EXPECT_EQ(formatTime(bad), "--------") << to_str(bad);
    EXPECT_EQ(log_lines("WARNING"),
              std::vector<std::string>{"formatTime timestamp error '" + to_str(bad) + "'"});
  }
}

TEST_P(TimeZones, FormatTimeNow) {
  // The default format has no zone, and "[%Z]" gives "[]" because no zone is attached. A format
  // that is not a string raises TypeError.
  std::string now = formatTimeNow();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d)"))) << now;
  // No zone is attached to the current time.
  EXPECT_EQ(formatTimeNow(Val("[%Z]")), "[]");
  EXPECT_THROW(formatTimeNow(Val(5)), core::TypeError);
  // Rendered, not frozen: the template gives the moment of rendering.
  jinja::Template t = environment().from_string("{{ '%Y'|formatTimeNow }}");
  // Compared with the local year read here, in the zone the fixture set.
  std::time_t clock = std::time(nullptr);
  std::tm tm{};
  localtime_r(&clock, &tm);
  EXPECT_EQ(t.render(core::Dict{}), std::to_string(tm.tm_year + 1900));
}

TEST_P(TimeZones, FormatDurationAndSignificance) {
  // The result is the second argument minus the first, worded as a duration: 100 - 40 is one
  // minute, and 40 - 100 is negative, so it reads "less than a minute". Either argument undefined
  // blanks the field; a bad one warns with formatTime's message.
  EXPECT_EQ(formatDuration(Val(40), Val(100)), "1 minute");
  EXPECT_EQ(formatDuration(Val(100), Val(40)), "less than a minute");
  EXPECT_EQ(formatDuration(U, Val(40)), "          ");
  EXPECT_EQ(formatDuration(Val(40), U), "          ");
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(formatDuration(Val("x"), Val(40)), "--------");
  EXPECT_EQ(log_lines("WARNING"), std::vector<std::string>{"formatTime timestamp error 'x'"});

  // As the cases show, a difference of exactly 3 seconds is not significant, while 3.01 or 3.5 is,
  // and a negative one is not. Undefined raises PyError and text raises TypeError.
  EXPECT_FALSE(isDurationSignificant(Val(3), Val(0)));
  EXPECT_TRUE(isDurationSignificant(Val(3.5), Val(0)));
  EXPECT_FALSE(isDurationSignificant(Val(0), Val(5)));
  EXPECT_TRUE(isDurationSignificant(Val(1003.01), Val(1000.0)));
  EXPECT_THROW(isDurationSignificant(Val(5), U), core::PyError);
  EXPECT_THROW(isDurationSignificant(Val("5"), Val(1)), core::TypeError);
}

TEST_P(TimeZones, FormatDurationExact) {
  // Units run from years and months down to seconds, and zero units are left out. "m" stands for
  // both months and minutes: 2592000 is 30 days and reads "1m", while 2685991 is that plus 93991
  // seconds. Zero and negative spans read "< 1s".
  const std::pair<std::int64_t, const char*> spans[] = {
      {10, "10s"},
      {60, "1m"},
      {61, "1m 1s"},
      {360, "6m"},
      {369, "6m 9s"},
      {3600, "1h"},
      {3601, "1h 1s"},
      {3725, "1h 2m 5s"},
      {86400, "1d"},
      {93991, "1d 2h 6m 31s"},
      {2685991, "1m 1d 2h 6m 31s"},
      {2592000, "1m"},
      {31536000, "1y"},
      {0, "< 1s"},
      {-5, "< 1s"},
  };
  // The first argument is now and the second is then; only their difference matters.
  const std::int64_t start = 1720000000;
  for (const auto& [span, expected] : spans) {
    EXPECT_EQ(formatDurationExact(Val(start + span), Val(start)), expected) << span;
  }
  // 100.9 - 40.2 leaves 60.7 seconds, and the fraction is dropped.
  EXPECT_EQ(formatDurationExact(Val(100.9), Val(40.2)), "1m");
  // Stamps at the ends of the 64-bit range: the span is exact, as in Python.
  EXPECT_EQ(formatDurationExact(Val(std::numeric_limits<std::int64_t>::max()),
                                Val(std::numeric_limits<std::int64_t>::min())),
            "584942417355y 26d 7h 15s");
  clear_log();
  EXPECT_EQ(formatDurationExact(Val(369), Val(0)), "6m 9s");
  // The DEBUG record lists the parts in Python list form.
  EXPECT_EQ(log_lines("DEBUG"), std::vector<std::string>{"['6m', '9s']"});

  clear_log();
  // now is checked before then, so two undefined stamps warn about now.
  EXPECT_EQ(formatDurationExact(U, U), "          ");
  EXPECT_EQ(log_lines("WARNING"), std::vector<std::string>{"undefined now timestamp encountered."});
  clear_log();
  EXPECT_EQ(formatDurationExact(Val(5), U), "          ");
  EXPECT_EQ(log_lines("WARNING"),
            std::vector<std::string>{"undefined then timestamp encountered."});
  clear_log();
  // The message names `then`, whichever argument failed.
  EXPECT_EQ(formatDurationExact(Val("abc"), Val(5)), "--------");
  EXPECT_EQ(log_lines("WARNING"), std::vector<std::string>{"formatTime timestamp error '5'"});
}

// The name generator turns the parameters into readable suffixes, so the tests are listed as UTC
// and Berlin.
INSTANTIATE_TEST_SUITE_P(Zones, TimeZones, ::testing::Values("UTC", "Europe/Berlin"),
                         [](const auto& info) {
                           return std::string(info.param == std::string("UTC") ? "UTC" : "Berlin");
                         });

// ------------------------------------------------------------------ names

TEST_F(FilterTest, DetectUndefined) {
  // Only None and undefined are reported as such; falsy values like 0, "", an empty list and false
  // count as "defined".
  const std::pair<Val, const char*> cases[] = {
      {NONE, "None"},       {U, "undefined"},      {Val(0), "defined"},
      {Val(""), "defined"}, {list({}), "defined"}, {Val(false), "defined"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(detectUndefined(in), expected);
  clear_log();
  detectUndefined(Val(3));
  // The DEBUG record names the type as Python does.
  EXPECT_EQ(log_lines("DEBUG"), std::vector<std::string>{"variable 3 is type int"});
}

// Codes must match exactly, case and spaces included. Undefined gives "" without a record, while
// any other unknown value, None included, warns with its text.
TEST_F(FilterTest, DecodeClassifier) {
  const struct {
    Val in;
    const char* expected;
    bool warns;
  } cases[] = {
      {Val("NN"), "Neural Network", false},
      {Val("DT"), "Decision Tree", false},
      {Val("RF"), "Random Forest", false},
      {Val(""), "", true},
      {NONE, "", true},
      {U, "", false},
      {Val("nn"), "", true},
      {Val(" NN"), "", true},
      {Val(3), "", true},
  };
  for (const auto& c : cases) {
    clear_log();
    EXPECT_EQ(decodeClassifier(c.in), c.expected) << to_str(c.in);
    std::vector<std::string> expected;
    if (c.warns) expected.push_back("Unknown classifier type '" + to_str(c.in) + "'");
    EXPECT_EQ(log_lines("WARNING"), expected);
  }
}

// Items get the prefix and are joined by newlines, with none at the end, and empty items are
// skipped. A string is walked character by character. A single None item turns the whole result
// into dashes and logs a warning quoting the input.
TEST_F(FilterTest, FormatRecommendations) {
  const struct {
    Val blurbs;
    Val prefix;
    const char* expected;
    bool warns;
  } cases[] = {
      {list({"A", "B"}), Val("    "), "    A\n    B", false},
      {list({"A", "B"}), Val(""), "A\nB", false},
      {list({}), Val("    "), "", false},
      {U, Val("    "), "", false},
      {list({"", "B"}), Val(""), "B", false},
      {Val("ab"), Val("- "), "- a\n- b", false},
      {list({"A", Value()}), Val("    "), "--------", true},
      {NONE, Val("    "), "--------", true},
      {Val(5), Val("    "), "--------", true},
  };
  for (const auto& c : cases) {
    clear_log();
    EXPECT_EQ(formatRecommendations(c.blurbs, c.prefix), c.expected) << to_str(c.blurbs);
    std::vector<std::string> expected;
    if (c.warns) expected.push_back("formatRecommendation error '" + to_str(c.blurbs) + "'");
    EXPECT_EQ(log_lines("WARNING"), expected);
  }
}

// True only for a list holding the exact word "-headerless". A string is not split and dictionary
// keys do not count. Only an undefined command warns.
TEST_F(FilterTest, IsHeaderless) {
  EXPECT_TRUE(isHeaderless(list({"a.csv", "-headerless"})));
  EXPECT_FALSE(isHeaderless(list({"a.csv", "-headerless2", "--headerless"})));
  EXPECT_FALSE(isHeaderless(Val("a.csv -headerless")));
  EXPECT_FALSE(isHeaderless(NONE));
  EXPECT_FALSE(isHeaderless(Val(Value::dict({{"-headerless", 1}}))));
  EXPECT_TRUE(log_lines().empty());
  EXPECT_FALSE(isHeaderless(U));
  EXPECT_EQ(
      log_lines("WARNING"),
      std::vector<std::string>{"data.command is not defined. Is this an gauzix report file?"});
}

// The name is joined to template_dir with a slash and not normalised, so "/x" gives a double
// slash.
TEST_F(FilterTest, DescribeParameterAndTemplateDir) {
  EXPECT_TRUE(describeParameter(Val("-o")).data().is_none());
  EXPECT_TRUE(describeParameter(U).data().is_none());
  EXPECT_EQ(getTemplateDir(Val("x.jinja")), template_dir() + "/x.jinja");
  EXPECT_EQ(getTemplateDir(Val("/x")), template_dir() + "//x");
  EXPECT_EQ(template_dir().back() == '/', false);
}

// A negative index gives asterisks; one past the end gives dashes and a warning, as the check
// after the loop shows. A string index comes back as given. When names are empty, None or
// undefined, the index itself comes back, still an int. True counts as 1, an undefined index gives
// ten dashes, and None or a float raises TypeError.
TEST_F(FilterTest, LookupName) {
  const Val header = list({"A", "B", "C"});
  const struct {
    Val idx;
    Val names;
    Value expected;
  } cases[] = {
      {Val(0), header, "A"},   {Val(2), header, "C"},     {Val(-1), header, "*******"},
      {Val("2"), header, "2"}, {Val(1), list({}), 1},     {Val(1), NONE, 1},
      {Val(1), U, 1},          {U, header, "----------"}, {Val(true), header, "B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookupName(c.idx, c.names).to_data(), c.expected) << to_str(c.idx);
  }
  EXPECT_TRUE(lookupName(Val(1), U).data().is_int());
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(lookupName(Val(3), header).to_data(), Value("-------"));
  EXPECT_EQ(log_lines("WARNING"), std::vector<std::string>{"lookup name not found for index 3"});
  EXPECT_THROW(lookupName(NONE, header), core::TypeError);
  EXPECT_THROW(lookupName(Val(1.0), header), core::TypeError);
}

// With a mapping, the labels are its keys in stored order and the count is ignored. Without one
// they are 0 to count minus one. With neither, the list is empty and a DEBUG record says so.
TEST_F(FilterTest, ExtractLabelsFromMap) {
  Value mapping = Value::dict({{"yes", 0}, {"no", 1}});
  EXPECT_EQ(extractLabelsFromMap(Val(mapping), Val(7)).to_data(), Value::list({"yes", "no"}));
  EXPECT_EQ(extractLabelsFromMap(Val(mapping), U).to_data(), Value::list({"yes", "no"}));
  // The stored order, not the ids, decides.
  Value reversed = Value::dict({{"no", 1}, {"yes", 0}});
  EXPECT_EQ(extractLabelsFromMap(Val(reversed), U).to_data(), Value::list({"no", "yes"}));
  EXPECT_EQ(extractLabelsFromMap(U, Val(3)).to_data(), Value::list({0, 1, 2}));
  EXPECT_EQ(extractLabelsFromMap(U, Val(0)).to_data(), Value::list({}));
  EXPECT_TRUE(log_lines("WARNING").empty());
  clear_log();
  EXPECT_EQ(extractLabelsFromMap(U, U).to_data(), Value::list({}));
  EXPECT_EQ(log_lines("DEBUG"), std::vector<std::string>{"both labels and count are undefined."});
  clear_log();
  // A list of pairs is read through the first element of each pair but warns as a wrong format; a
  // string or a number gives None.
  Val pairs = list({Value::list({"yes", 0}), Value::list({"no", 1})});
  EXPECT_EQ(extractLabelsFromMap(pairs, U).to_data(), Value::list({"yes", "no"}));
  EXPECT_EQ(log_lines("WARNING"),
            std::vector<std::string>{"class mapping wrong format [['yes', 0], ['no', 1]]"});
  EXPECT_TRUE(extractLabelsFromMap(Val("yes"), Val(2)).data().is_none());
  EXPECT_TRUE(extractLabelsFromMap(Val(5), Val(2)).data().is_none());
  EXPECT_THROW(extractLabelsFromMap(U, Val("3")), core::TypeError);
}

TEST_F(FilterTest, StripWord) {
  EXPECT_EQ(stripWord(Val("a.csv"), Val("xyz")), "a.csv");
  EXPECT_EQ(stripWord(Val("ab-ab-c"), Val("ab")), "--c");
  EXPECT_EQ(stripWord(Val("aaa"), Val("aa")), "a");
  EXPECT_EQ(stripWord(Val("abc"), Val("")), "abc");
  EXPECT_THROW(stripWord(Val(5), Val("a")), core::TypeError);
}

// ------------------------------------------------------------------ option table

TEST_F(FilterTest, ParameterTable) {
  // Counts entries by is_simple: "yes", "no", and a third bucket for any other value. In walk
  // below, "no" options always take the next word.
  EXPECT_EQ(parameters().size(), 45u);
  int by_key[3] = {0, 0, 0};
  for (const auto& [key, record] : parameters()) {
    const std::string& s = record["is_simple"].as_str();
    by_key[s == "yes" ? 0 : s == "no" ? 1 : 2]++;
    // Each entry is keyed by its long name or its short name.
    EXPECT_TRUE(record["longname"] == key || record["shortname"] == key) << key.as_str();
    EXPECT_EQ(record["link"].as_str(), kParameterDocLink);
  }
  EXPECT_EQ(by_key[0], 20);
  EXPECT_EQ(by_key[1], 23);
  EXPECT_EQ(by_key[2], 2);
  // The description keeps its backslash-escaped quotes as stored.
  EXPECT_EQ(parameters().at(Value("cm"))["desc"].as_str(),
            "Manually map class labels to contiguous numeric range. Json format. Example: "
            "{\\\"F\\\":0,\\\"T\\\":1}");
}

// Leading dashes are stripped, any number of them, but case is kept: -o is output and -O is
// optimize. -v and -vv share one record.
TEST_F(FilterTest, GetParameter) {
  Value output = get_parameter(Val("-o")).to_data();
  EXPECT_EQ(output["longname"].as_str(), "output");
  EXPECT_EQ(output["shortname"].as_str(), "o");
  EXPECT_EQ(output["is_simple"].as_str(), "no");
  EXPECT_EQ(output["desc"].as_str(), "Output predictor filename.");
  EXPECT_EQ(get_parameter(Val("--output")).to_data(), output);
  EXPECT_EQ(get_parameter(Val("---output")).to_data(), output);
  EXPECT_EQ(get_parameter(Val("-O")).to_data()["longname"].as_str(), "optimize");
  EXPECT_EQ(get_parameter(Val("-v")).to_data(), get_parameter(Val("-vv")).to_data());
  EXPECT_EQ(get_parameter(Val("-v")).to_data()["longname"].as_str(), "vv");
  EXPECT_EQ(get_parameter(Val("--yes")).to_data()["shortname"].as_str(), "");
  EXPECT_TRUE(log_lines().empty());
  // Dashed words absent from the table, and bare dashes, give None without a record.
  for (const char* none : {"-onnx", "-usecolumns", "-importantcolumns", "-", "--"}) {
    EXPECT_TRUE(get_parameter(Val(none)).data().is_none()) << none;
  }
  EXPECT_TRUE(log_lines().empty());
  // A word with no leading dash gives None and a DEBUG record, the empty word included.
  for (const char* word : {"report.json", "output", ""}) {
    clear_log();
    EXPECT_TRUE(get_parameter(Val(word)).data().is_none()) << word;
    EXPECT_EQ(log_lines("DEBUG"),
              std::vector<std::string>{std::string(word) + " is not a parameter"});
  }
}

// alone is true when the next word is not taken as a value. Only the exact "-rank" takes one here,
// and by these cases only a word starting with a digit, "3x" and a non-ASCII digit included. "-e",
// "--rank" and "-attributerank" never take it.
TEST_F(FilterTest, DecodeMaybeParam) {
  const struct {
    const char* option;
    const char* next;
    bool alone;
  } cases[] = {
      {"-rank", "5", false}, {"-rank", "12", false}, {"-rank", "3x", false},
      {"-rank", "٣", false}, {"-rank", "-v", true},  {"-rank", "titanic_train.csv", true},
      {"-e", "4", true},     {"--rank", "5", true},  {"-attributerank", "5", true},
      {"-rank", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_maybe_param(Val(c.option), Val(c.next)), c.alone) << c.option << " " << c.next;
  }
}

// The walk by which a recorded command's words are classified.
std::vector<std::string> walk(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    Val record = get_parameter(Val(words[i]));
    if (record.data().is_none()) {
      bool csv = words[i].size() >= 4 && words[i].compare(words[i].size() - 4, 4, ".csv") == 0;
      out.push_back((csv ? "file " : "unknown ") + words[i]);
      continue;
    }
    std::string kind = record.data()["is_simple"].as_str();
    bool takes = kind == "no" || (kind == "maybe" && i + 1 < words.size() &&
                                  !decode_maybe_param(Val(words[i]), Val(words[i + 1])));
    if (takes) {
      out.push_back(words[i] + "=" + (i + 1 < words.size() ? words[i + 1] : ""));
      ++i;
    } else {
      out.push_back(words[i]);
    }
  }
  return out;
}

TEST_F(FilterTest, RecordedCommandWalks) {
  EXPECT_EQ(walk({"spectrometer.csv", "--output", "a.py", "--forcemodel", "NN", "-target",
                  "ID-type", "-ignorecolumns", "LRS-name,binaryClass", "-rank", "-v", "-json",
                  "report.json", "--yes"}),
            (std::vector<std::string>{"file spectrometer.csv", "--output=a.py", "--forcemodel=NN",
                                      "-target=ID-type", "-ignorecolumns=LRS-name,binaryClass",
                                      "-rank", "-v", "-json=report.json", "--yes"}));
  EXPECT_EQ(
      walk({"bank.csv", "-headerless", "-ignorecolumns", "2", "--effort", "4"}),
      (std::vector<std::string>{"file bank.csv", "-headerless", "-ignorecolumns=2", "--effort=4"}));
  EXPECT_EQ(walk({"titanic_train.csv", "-rank", "5", "-v"}),
            (std::vector<std::string>{"file titanic_train.csv", "-rank=5", "-v"}));
  EXPECT_EQ(walk({"titanic_train.csv", "-rank"}),
            (std::vector<std::string>{"file titanic_train.csv", "-rank"}));
  // At the end of the command a "no" option gets an empty value: "-json=".
  EXPECT_EQ(walk({"titanic_train.csv", "-json"}),
            (std::vector<std::string>{"file titanic_train.csv", "-json="}));
  // A URL ending in .csv counts as a file while "t.csv.gz" does not, and -json swallows -v as its
  // value.
  EXPECT_EQ(walk({"https://x.example/t.csv", "t.csv.gz", "yes", "-json", "-v"}),
            (std::vector<std::string>{"file https://x.example/t.csv", "unknown t.csv.gz",
                                      "unknown yes", "-json=-v"}));
}

}  // namespace
}  // namespace orvellan::reporting
