// The spurious-correlation risk: the worked figures, the edge cases of the
// binomial tail and coefficient, and a grid checked against SciPy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "tools/rank_risk.hpp"

namespace orvellan::tools::attribute_select {
namespace {

namespace fs = std::filesystem;
// Infinity serves both as an expected result and as the marker that close_enough matches only
// exactly.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The chosen count is 2 of 10 attributes, so the coefficient is comb(10, 2) = 45. The risk is that
// coefficient times the upper tail of a binomial over 100 rows with p = 1/2.
TEST(SpuriousRisk, WorkedFigures) {
  // 10 attributes, 100 rows, 2 classes, 2 chosen columns.
  const double r62 = attrselect_overfitrisk(10, 100, 2, 2, 0.62);
  // The tight bound pins the exact double, and the loose one checks the rounded figure of 0.271.
  EXPECT_NEAR(r62, 0.27074195382067734, 1e-13);
  EXPECT_NEAR(r62, 0.271, 5e-4);
  // 0.57 * 100 is 56.99999999999999: the count floors to 56.
  ASSERT_LT(0.57 * 100, 57.0);
  // Since 0.57 * 100 falls just below 57, the tail starts after 56 and not after 57, and the risk
  // rises well above 1.
  const double r57 = attrselect_overfitrisk(10, 100, 2, 2, 0.57);
  EXPECT_NEAR(r57, 4.350327851151957, 1e-12);
  // Dividing by the coefficient 45 leaves exactly the tail above 56, which confirms that the row
  // count is floored.
  EXPECT_NEAR(r57 / 45.0, 1 - binom_cdf(56, 100, 0.5), 1e-15);
}

// With one class, p is 1 and all the binomial mass sits at N. An accuracy of 0.5 leaves cdf(50) =
// 0 and a tail of 1, so the risk is 45. An accuracy of 1.0 gives cdf(100) = 1 and a risk of 0.
TEST(SpuriousRisk, EdgeCases) {
  // One class: a guess is always right, the risk is the coefficient unless
  // every row is right.
  EXPECT_DOUBLE_EQ(attrselect_overfitrisk(10, 100, 2, 1, 0.5), 45.0);
  // Exact equality is expected, because the tail here is 1 - 1 with no rounding left over.
  EXPECT_EQ(attrselect_overfitrisk(10, 100, 2, 1, 1.0), 0.0);
  // All rows right: no tail.
  EXPECT_EQ(attrselect_overfitrisk(50, 200, 7, 3, 1.0), 0.0);
  // No columns chosen: the plain tail.
  EXPECT_DOUBLE_EQ(attrselect_overfitrisk(10, 100, 0, 2, 0.62), 1 - binom_cdf(62, 100, 0.5));
  // More columns chosen than exist.
  EXPECT_EQ(attrselect_overfitrisk(10, 100, 11, 2, 0.62), 0.0);
  // No rows.
  EXPECT_EQ(attrselect_overfitrisk(10, 0, 2, 2, 0.0), 0.0);
  // A coefficient beyond the double range times a zero tail is undefined.
  EXPECT_EQ(comb(2000, 300), kInf);
  // An accuracy of 1 makes the tail exactly 0, and infinity times 0 gives NaN rather than 0 or
  // infinity.
  EXPECT_TRUE(std::isnan(attrselect_overfitrisk(2000, 100, 300, 2, 1.0)));
  // At 0.5 the tail is positive, so the infinite coefficient carries through to an infinite risk.
  EXPECT_EQ(attrselect_overfitrisk(2000, 100, 300, 2, 0.5), kInf);
  // Zero classes make p = 1/c undefined, and the risk reports this as a ZeroDivisionError instead
  // of returning infinity.
  EXPECT_THROW(attrselect_overfitrisk(10, 100, 2, 0, 0.5), core::ZeroDivisionError);
}

// binom_cdf is 0 below zero and 1 at or above n, and it floors a fractional k. It gives NaN for a
// NaN k, a fractional n or a p outside [0, 1]. comb gives 0 when k is out of range or NaN, and 1
// when k is 0 or n.
TEST(SpuriousRisk, TailAndCoefficientDefinitions) {
  EXPECT_EQ(binom_cdf(-0.5, 10, 0.3), 0.0);
  EXPECT_EQ(binom_cdf(10, 10, 0.3), 1.0);
  EXPECT_EQ(binom_cdf(12.5, 10, 0.3), 1.0);
  EXPECT_EQ(binom_cdf(0, 0, 0.5), 1.0);
  EXPECT_DOUBLE_EQ(binom_cdf(3.5, 10, 0.3), binom_cdf(3, 10, 0.3));
  EXPECT_TRUE(std::isnan(binom_cdf(std::nan(""), 10, 0.3)));
  EXPECT_TRUE(std::isnan(binom_cdf(3, 10.5, 0.3)));
  EXPECT_TRUE(std::isnan(binom_cdf(3, 10, 1.5)));
  EXPECT_EQ(comb(5, 7), 0.0);
  EXPECT_EQ(comb(5, -1), 0.0);
  EXPECT_EQ(comb(std::nan(""), 2), 0.0);
  EXPECT_EQ(comb(7, 0), 1.0);
  EXPECT_EQ(comb(7, 7), 1.0);
  // 200 * 199 * 198 / 6 = 1313400, a value small enough to be represented exactly.
  EXPECT_EQ(comb(200, 3), 1313400.0);
}

// Runs /usr/bin/python3 on a script; its standard output.
std::string python(const std::string& script) {
  // The directory name carries the process id, so concurrent test processes do not share the
  // output file. The whole directory is removed after reading.
  const fs::path dir = fs::temp_directory_path() / ("orv-rank-risk-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string out_path = (dir / "out.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 in the child is opened onto the file, so the script's prints land there. Standard
  // error is left alone.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> words = {"/usr/bin/python3", "-c", script};
  std::vector<char*> argv;
  // posix_spawn needs mutable char pointers and a null terminator, so the argument vector points
  // into the owned strings in words.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // status stays -1 when the spawn fails, the wait fails or the child dies from a signal, and the
  // expectation below then fails.
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) status = WEXITSTATUS(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(out_path);
  // The file is read even after a failed run, so an empty result makes the caller's first read
  // fail instead of hanging.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  EXPECT_EQ(status, 0) << "python3 with numpy and scipy is required";
  return text;
}

// A NaN is matched only by a NaN, and an infinity only by the same signed infinity. For other
// values the tolerance is relative, 1e-11 times max(1, |want|); a want of 1e6, for example, allows
// 1e-5. The 1e-300 term covers tiny values near underflow.
bool close_enough(double got, double want) {
  if (std::isnan(want)) return std::isnan(got);
  if (std::isinf(want)) return got == want;
  return std::fabs(got - want) <= 1e-11 * std::max(1.0, std::fabs(want)) ||
         std::fabs(got - want) <= 1e-300;
}

// The grid has 5 * 8 * 3 * 4 * 8 = 3840 cases. It includes s above A, s = 0, accuracies of 0 and
// 1, and coefficients up to comb(1500, 199) that overflow to infinity.
TEST(SpuriousRisk, AgreesWithSciPyOnAGrid) {
  struct Case {
    double A, N, s, c, a;
  };
  std::vector<Case> cases;
  for (double A : {1.0, 10.0, 60.0, 200.0, 1500.0})
    for (double s : {0.0, 1.0, 2.0, 5.0, 19.0, 20.0, 25.0, 199.0})
      for (double N : {7.0, 100.0, 1001.0})
        for (double c : {1.0, 2.0, 3.0, 10.0})
          for (double a : {0.0, 0.1, 0.33, 0.57, 0.62, 0.9, 0.999, 1.0})
            cases.push_back({A, N, s, c, a});
  std::ostringstream script;
  // Seventeen significant digits let each double reach Python unchanged.
  script.precision(17);
  script << "from scipy.stats import binom\nfrom scipy.special import comb\nimport warnings\n"
            "warnings.simplefilter('ignore')\ncases = [";
  for (const Case& k : cases)
    script << "(" << k.A << "," << k.N << "," << k.s << "," << k.c << "," << k.a << "),";
  // Each case yields one output line with the coefficient, the CDF at a * N and the risk. They are
  // computed the same way as the C++ code, with p = 1/c.
  script << "]\nfor A, N, s, c, a in cases:\n"
            "    print(repr(float(comb(A, s))), repr(float(binom.cdf(a * N, N, 1.0 / c))),"
            " repr(float((1 - binom.cdf(a * N, N, 1.0 / c)) * comb(A, s))))\n";
  std::istringstream lines(python(script.str()));
  std::size_t checked = 0;
  for (const Case& k : cases) {
    std::string w_comb, w_cdf, w_risk;
    // If Python printed fewer lines than there are cases, for example because an import failed,
    // the test stops here instead of reading garbage.
    ASSERT_TRUE(lines >> w_comb >> w_cdf >> w_risk);
    const auto value = [](const std::string& t) {
      // nan and inf are mapped by hand before anything reaches std::stod.
      return t == "nan" ? std::nan("") : t == "inf" ? kInf : std::stod(t);
    };
    EXPECT_TRUE(close_enough(comb(k.A, k.s), value(w_comb)))
        << "comb(" << k.A << ", " << k.s << ") = " << comb(k.A, k.s) << " want " << w_comb;
    EXPECT_TRUE(close_enough(binom_cdf(k.a * k.N, k.N, 1.0 / k.c), value(w_cdf)))
        << "cdf " << k.a << "*" << k.N << " p=1/" << k.c;
    EXPECT_TRUE(close_enough(attrselect_overfitrisk(k.A, k.N, k.s, k.c, k.a), value(w_risk)))
        << "risk A=" << k.A << " N=" << k.N << " s=" << k.s << " c=" << k.c << " a=" << k.a;
    ++checked;
  }
  EXPECT_EQ(checked, cases.size());
}

TEST(SpuriousRisk, FromMeasurementSlots) {
  CapacityMeasurement m;
  m.numfeats = 10;
  m.numpoints = 100;
  m.numclasses = 2;
  m.accuracy = 0.62;
  // The measurement's number of features, rows and classes and its accuracy feed the risk in that
  // order, with the chosen count passed separately.
  EXPECT_EQ(risk_overfit(m, 2), attrselect_overfitrisk(10, 100, 2, 2, 0.62));
}

}  // namespace
}  // namespace orvellan::tools::attribute_select
