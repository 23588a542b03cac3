// The build micro-benchmarks with an injected clock: what they return, what
// they draw from the process-wide generator and what they leave behind.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../core/python_oracle.hpp"
#include "core/pytext.hpp"
#include "core/random.hpp"
#include "tools/build_timers.hpp"

namespace {

namespace bt = orvellan::tools::build_timers;
using orvellan::core::global_random_state;
using orvellan::tools::Table;

// A clock that stands still, and one that advances by one second per reading.
double still() { return 42.0; }
struct Ticking {
  double now = 0.0;
  int readings = 0;
  double operator()() {
    ++readings;
    return now += 1.0;
  }
};

// The next draw of the process-wide generator after `draws` draws from seed 0.
double draw_after(std::size_t draws) {
  orvellan::core::LegacyRandomState fresh(0);
  fresh.random_sample(draws);
  return fresh.random_sample();
}

TEST(UpdateTime, IsTheMeanOfTenThousandStepsAndDrawsMUniforms) {
  for (std::int64_t m : {0, 1, 7}) {
    global_random_state().seed(0);
    EXPECT_EQ(bt::update_time(m, still), 0.0);
    EXPECT_EQ(global_random_state().random_sample(), draw_after(static_cast<std::size_t>(m))) << m;
    Ticking clock;
    EXPECT_EQ(bt::update_time(m, std::ref(clock)), 1.0 / 10000);
    EXPECT_EQ(clock.readings, 2);
  }
  // Without an injected clock the mean is small and not negative.
  const double real = bt::update_time(16);
  EXPECT_GE(real, 0.0);
  EXPECT_LT(real, 1.0);
}

// A perceptron that counts its calls and checks the input it is given.
struct CountingPerceptron {
  mutable int calls = 0;
  mutable std::vector<double> seen;
  std::int64_t forward(const std::vector<double>& x) const {
    ++calls;
    seen = x;
    return 1;
  }
};

TEST(ForwardPasses, CallsForwardTenThousandTimesOnOneDrawnVector) {
  global_random_state().seed(0);
  CountingPerceptron perceptron;
  EXPECT_EQ(bt::time_forward_passes(perceptron, 3, still), 0.0);
  EXPECT_EQ(perceptron.calls, 10000);
  orvellan::core::LegacyRandomState fresh(0);
  EXPECT_EQ(perceptron.seen, fresh.random_sample(3));
  EXPECT_EQ(global_random_state().random_sample(), fresh.random_sample());
  Ticking clock;
  EXPECT_EQ(bt::time_forward_passes(perceptron, 0, std::ref(clock)), 1.0 / 10000);
  EXPECT_TRUE(perceptron.seen.empty());
}

TEST(ForwardPassTime, TimesTheBuildersPerceptronAndDrawsMUniforms) {
  for (std::int64_t m : {0, 5}) {
    global_random_state().seed(0);
    EXPECT_EQ(bt::forward_pass_time(m, 3, still), 0.0);
    EXPECT_EQ(global_random_state().random_sample(), draw_after(static_cast<std::size_t>(m))) << m;
    const double real = bt::forward_pass_time(m, 26);
    EXPECT_GE(real, 0.0);
    EXPECT_LT(real, 1.0);
  }
}

TEST(ShuffleTime, LeavesTheRowsInNumpysTenthShuffleOrder) {
  Table table(6, 2);
  for (std::size_t i = 0; i < 12; ++i) table.data()[i] = static_cast<double>(i);
  global_random_state().seed(0);
  Ticking clock;
  EXPECT_EQ(bt::shuffle_time(table, std::ref(clock)), 1.0 / 10);
  const auto py = orvellan::testing::run_python(
      "import numpy as np\n"
      "np.random.seed(0)\n"
      "a = np.arange(12.0).reshape(6, 2)\n"
      "for _ in range(10): np.random.shuffle(a)\n"
      "print(' '.join(repr(float(v)) for v in a.ravel()), np.random.random_sample())\n",
      "");
  ASSERT_EQ(py.status, 0) << py.err;
  std::ostringstream ours;
  for (double v : table.data()) ours << orvellan::core::py_repr(v) << ' ';
  ours << orvellan::core::py_repr(global_random_state().random_sample()) << '\n';
  EXPECT_EQ(ours.str(), py.out);
}

TEST(ShuffleTime, OneRowStaysAsItIs) {
  Table table(1, 3, {1.0, 2.0, 0.0});
  EXPECT_EQ(bt::shuffle_time(table, still), 0.0);
  EXPECT_EQ(table, Table(1, 3, {1.0, 2.0, 0.0}));
}

}  // namespace
