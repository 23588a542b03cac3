// The generators against numpy's legacy RandomState and Python's random,
// run for real through /usr/bin/python3.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/random.hpp"

// Passed to posix_spawn as the child's environment, so python3 sees the same variables as the test
// process; POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace orvellan::core {
namespace {

using nlohmann::json;

// Runs a Python script with /usr/bin/python3 and returns its standard output
// parsed as JSON; fails the test when the interpreter or numpy is missing.
json run_python(const std::string& script) {
  // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable array
  // rather than a literal, and dir then points into dir_template.
  char dir_template[] = "/tmp/orv_random_oracle_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return json();
  }
  // Both files live in the fresh private directory, so concurrent test processes never share a
  // script or output path.
  const std::string script_path = std::string(dir) + "/oracle.py";
  const std::string out_path = std::string(dir) + "/out.json";
  // The temporary ofstream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 opens it.
  std::ofstream(script_path) << script;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Redirects the child's descriptor 1 to out_path; the scripts end with json.dump(out, open(1,
  // 'w')), writing straight to that descriptor, so the JSON lands in the file.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // words owns the strings and argv holds the non-const char* pointers that posix_spawn's
  // signature takes, so argv is valid only while words lives; the trailing nullptr ends the list.
  std::vector<std::string> words = {"/usr/bin/python3", script_path};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be the absolute interpreter path; it returns
  // an error number instead of setting errno, and 0 means the child started.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  // The child is awaited only if it started; reading out_path after it exits guarantees the file
  // holds everything python wrote.
  if (rc == 0) waitpid(pid, &status, 0);
  std::ifstream in(out_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Cleanup runs before the failure check so both exit paths remove the files, and rmdir comes
  // last because it only removes an empty directory.
  std::remove(script_path.c_str());
  std::remove(out_path.c_str());
  rmdir(dir);
  // An import error for numpy ends python with a nonzero status and a death by signal fails
  // WIFEXITED; either way the null json returned makes the caller's is_object assertion stop the
  // test.
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "/usr/bin/python3 oracle failed (spawn " << rc << ", status " << status << ")";
    return json();
  }
  return json::parse(text);
}

// Chooses the element type the comparison needs, such as uint32 for raw words and int64 for
// randint results.
template <typename T>
std::vector<T> as_vector(const json& j) {
  return j.get<std::vector<T>>();
}

// One RandomState per seed goes through the same interleaved calls on both
// sides, so every call also proves the state it leaves for the next one.
constexpr const char* kNumpyScript = R"PY(
import json, numpy as np
out = {}
for seed in [0, 1, 42, 12345, 4294967295]:
    rs = np.random.RandomState(seed)
    d = {}
    d['u32'] = [int(v) for v in rs.randint(0, 2**32, size=700, dtype=np.uint32)]
    d['sample'] = [float(v) for v in rs.random_sample(1000)]
    d['int_small'] = [int(v) for v in rs.randint(0, 10, size=500)]
    d['int_shifted'] = [int(v) for v in rs.randint(-5, 1000, size=200)]
    d['int_one'] = [int(v) for v in rs.randint(5, 6, size=10)]
    d['int_full32'] = [int(v) for v in rs.randint(0, 2**32, size=50)]
    d['int_40bit'] = [int(v) for v in rs.randint(0, 2**40, size=100)]
    d['int_wide'] = [int(v) for v in rs.randint(-2**62, 2**62, size=50)]
    d['int_widest'] = [int(v) for v in rs.randint(-2**63, 2**63 - 1, size=20)]
    d['int_scalar'] = [int(rs.randint(3, 17)) for _ in range(20)]
    d['perm1'] = [int(v) for v in rs.permutation(1)]
    d['perm7'] = [int(v) for v in rs.permutation(7)]
    d['perm1000'] = [int(v) for v in rs.permutation(1000)]
    table = np.arange(150, dtype=float).reshape(50, 3)
    rs.shuffle(table)
    d['rows'] = [float(v) for v in table.ravel()]
    d['choice_rep'] = [int(v) for v in rs.choice(10, 20)]
    d['choice_norep'] = [int(v) for v in rs.choice(10, 5, replace=False)]
    p5 = [0.1, 0.2, 0.05, 0.4, 0.25]
    d['choice_p'] = [int(v) for v in rs.choice(5, 100, p=p5)]
    p6 = [0.3, 0.0, 0.1, 0.2, 0.15, 0.25]
    d['choice_p_norep'] = [int(v) for v in rs.choice(6, 4, replace=False, p=p6)]
    d['choice_one'] = [int(rs.choice(4, p=[0.25, 0.25, 0.4, 0.1])) for _ in range(10)]
    d['uniform'] = [float(v) for v in rs.uniform(-3.0, 7.5, size=100)]
    d['uniform_scalar'] = [float(rs.uniform(2.0, 1e6)) for _ in range(10)]
    d['after'] = [float(v) for v in rs.random_sample(5)]
    out[str(seed)] = d
np.random.seed(0)
out['global'] = [float(v) for v in np.random.random_sample(3)]
json.dump(out, open(1, 'w'))
)PY";

// Doubles are compared with EXPECT_EQ, so results must be bit-identical, and the calls must keep
// the script's order because each one advances the same state.
TEST(LegacyRandomState, MatchesNumpyLegacySequences) {
  json expected = run_python(kNumpyScript);
  ASSERT_TRUE(expected.is_object());
  const std::vector<double> p5 = {0.1, 0.2, 0.05, 0.4, 0.25};
  const std::vector<double> p6 = {0.3, 0.0, 0.1, 0.2, 0.15, 0.25};
  const std::vector<double> p4 = {0.25, 0.25, 0.4, 0.1};
  // 4294967295 is the largest seed that fits the uint32 parameter.
  for (std::uint32_t seed : {0u, 1u, 42u, 12345u, 4294967295u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const json& d = expected.at(std::to_string(seed));
    LegacyRandomState rs(seed);

    // 700 draws exceed MT19937's 624-word state, so the state is regenerated at least once within
    // this block.
    std::vector<std::uint32_t> u32(700);
    for (auto& v : u32) v = rs.next_uint32();
    EXPECT_EQ(u32, as_vector<std::uint32_t>(d["u32"]));
    EXPECT_EQ(rs.random_sample(1000), as_vector<double>(d["sample"]));
    EXPECT_EQ(rs.randint(0, 10, 500), as_vector<std::int64_t>(d["int_small"]));
    EXPECT_EQ(rs.randint(-5, 1000, 200), as_vector<std::int64_t>(d["int_shifted"]));
    // Only 5 can come out of [5, 6); however numpy uses the state for a one-value range has to be
    // matched, or every later array diverges.
    EXPECT_EQ(rs.randint(5, 6, 10), as_vector<std::int64_t>(d["int_one"]));
    // High is exclusive, so this range spans exactly 2^32 values, which no longer fit in 32 bits.
    EXPECT_EQ(rs.randint(0, std::int64_t{1} << 32, 50), as_vector<std::int64_t>(d["int_full32"]));
    EXPECT_EQ(rs.randint(0, std::int64_t{1} << 40, 100), as_vector<std::int64_t>(d["int_40bit"]));
    EXPECT_EQ(rs.randint(-(std::int64_t{1} << 62), std::int64_t{1} << 62, 50),
              as_vector<std::int64_t>(d["int_wide"]));
    // INT64_MAX is exclusive here, as 2**63 - 1 is in the script, so every int64 except the
    // maximum can appear.
    EXPECT_EQ(rs.randint(INT64_MIN, INT64_MAX, 20), as_vector<std::int64_t>(d["int_widest"]));
    std::vector<std::int64_t> scalars(20);
    // The two-argument form returns one value instead of a vector, like numpy's randint without
    // size.
    for (auto& v : scalars) v = rs.randint(3, 17);
    EXPECT_EQ(scalars, as_vector<std::int64_t>(d["int_scalar"]));
    EXPECT_EQ(rs.permutation(1), as_vector<std::int64_t>(d["perm1"]));
    EXPECT_EQ(rs.permutation(7), as_vector<std::int64_t>(d["perm7"]));
    EXPECT_EQ(rs.permutation(1000), as_vector<std::int64_t>(d["perm1000"]));

    // Same layout as np.arange(150).reshape(50, 3): 50 rows of 3 doubles in row-major order, so
    // the flattened comparison checks both the row order and that each row stays whole.
    std::vector<double> table(150);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<double>(i);
    rs.shuffle_rows(table.data(), 50, 3);
    EXPECT_EQ(table, as_vector<double>(d["rows"]));

    EXPECT_EQ(rs.choice(10, 20), as_vector<std::int64_t>(d["choice_rep"]));
    EXPECT_EQ(rs.choice(10, 5, false), as_vector<std::int64_t>(d["choice_norep"]));
    // Draws by weights with replacement; p5 sums to exactly 1 as the sum check requires.
    EXPECT_EQ(rs.choice(5, 100, true, p5), as_vector<std::int64_t>(d["choice_p"]));
    // p6 gives index 1 zero weight while leaving five non-zero entries, more than the four samples
    // asked for, so the no-replacement call is valid.
    EXPECT_EQ(rs.choice(6, 4, false, p6), as_vector<std::int64_t>(d["choice_p_norep"]));
    std::vector<std::int64_t> ones(10);
    // choice_one is the scalar form, matching numpy's choice called without a size.
    for (auto& v : ones) v = rs.choice_one(4, p4);
    EXPECT_EQ(ones, as_vector<std::int64_t>(d["choice_one"]));
    EXPECT_EQ(rs.uniform(-3.0, 7.5, 100), as_vector<double>(d["uniform"]));
    std::vector<double> uniforms(10);
    for (auto& v : uniforms) v = rs.uniform(2.0, 1e6);
    EXPECT_EQ(uniforms, as_vector<double>(d["uniform_scalar"]));
    // Checks the state left after every earlier call; a single extra or missing draw anywhere
    // above shows up here.
    EXPECT_EQ(rs.random_sample(5), as_vector<double>(d["after"]));
  }

  // global_random_state must return one shared object, and seeding it with 0 must reproduce
  // np.random.seed(0) followed by three samples.
  LegacyRandomState& global = global_random_state();
  EXPECT_EQ(&global, &global_random_state());
  global.seed(0);
  EXPECT_EQ(global.random_sample(3), as_vector<double>(expected["global"]));
}

// Two generators with the same seed: shuffling must place rows in the order permutation(6)
// returns, and the next words agreeing proves both consumed the same number of draws.
TEST(LegacyRandomState, VectorShuffleDrawsAsPermutation) {
  LegacyRandomState a(7);
  LegacyRandomState b(7);
  std::vector<std::string> rows = {"r0", "r1", "r2", "r3", "r4", "r5"};
  a.shuffle(rows);
  std::vector<std::int64_t> order = b.permutation(6);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], "r" + std::to_string(order[i]));
  EXPECT_EQ(a.next_uint32(), b.next_uint32());
}

// Messages are compared verbatim, including the two negative-size texts that differ only in
// capitalisation between the replacement and no-replacement paths.
TEST(LegacyRandomState, ErrorsAsNumpy) {
  LegacyRandomState rs(0);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<double> half = {0.5, 0.5};
  const std::vector<double> over = {0.5, 0.6};
  const std::vector<double> negative = {-0.5, 1.5};
  const std::vector<double> nan = {std::nan(""), 1.0};
  // One non-zero weight is fewer than the two samples requested without replacement.
  const std::vector<double> one_hot = {1.0, 0.0, 0.0};
  const std::vector<Case> cases = {
      {[&] { rs.randint(0, 0); }, "high <= 0"},
      {[&] { rs.randint(5, 5); }, "low >= high"},
      {[&] { rs.choice(0, 3); }, "a must be greater than 0 unless no samples are taken"},
      {[&] { rs.choice(3, 3, true, half); }, "'a' and 'p' must have same size"},
      {[&] { rs.choice(3, 4, false); },
       "Cannot take a larger sample than population when 'replace=False'"},
      {[&] { rs.choice(3, 2, false, one_hot); }, "Fewer non-zero entries in p than size"},
      {[&] { rs.choice(2, 2, true, over); }, "probabilities do not sum to 1"},
      {[&] { rs.choice(2, 2, true, negative); }, "probabilities are not non-negative"},
      {[&] { rs.choice(2, 2, true, nan); }, "probabilities contain NaN"},
      {[&] { rs.choice(3, -1); }, "negative dimensions are not allowed"},
      {[&] { rs.choice(3, -1, false); }, "Negative dimensions are not allowed"},
  };
  // Only ValueError is caught; any other exception type escapes the loop and fails the test.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // high - low is 2e308, beyond the largest double (about 1.8e308), so the span overflows to
  // infinity and must raise OverflowError.
  EXPECT_THROW(rs.uniform(-1e308, 1e308), OverflowError);
  // No error when nothing is drawn: permutation(-1) yields an empty vector, and size 0 skips the
  // "high <= 0" check that randint(0, 0) raises.
  EXPECT_TRUE(rs.permutation(-1).empty());
  EXPECT_TRUE(rs.randint(0, 0, 0).empty());
}

// Python seeds an int by its absolute value, so the negative and larger-than-32-bit seeds check
// that PyRandom derives its state the same way.
constexpr const char* kPythonScript = R"PY(
import json, random
out = {}
below = [1, 2, 3, 5, 7, 100, 1000003, 2**31, 2**32 - 1, 2**32, 2**32 + 1, 2**40 + 17,
         2**63 + 5, 2**64 - 1]
for seed in [0, 1, 12345, -7, 2**32 + 5, 2**63 - 1, -2**63]:
    r = random.Random(seed)
    d = {}
    d['bits32'] = [r.getrandbits(32) for _ in range(5)]
    d['random'] = [r.random() for _ in range(500)]
    d['bits'] = [r.getrandbits(k) for k in range(0, 65)]
    d['below'] = [r._randbelow(n) for n in below for _ in range(5)]
    d['randrange'] = [r.randrange(-10, 25) for _ in range(50)]
    d['randint'] = [r.randint(0, 6) for _ in range(50)]
    d['random_after'] = [r.random() for _ in range(3)]
    out[str(seed)] = d
json.dump(out, open(1, 'w'))
)PY";

TEST(PyRandom, MatchesPythonRandom) {
  json expected = run_python(kPythonScript);
  ASSERT_TRUE(expected.is_object());
  // Mirrors the script's list; 2^63 + 5 and 2^64 - 1 do not fit int64, hence uint64.
  const std::vector<std::uint64_t> below = {1,
                                            2,
                                            3,
                                            5,
                                            7,
                                            100,
                                            1000003,
                                            1ULL << 31,
                                            (1ULL << 32) - 1,
                                            1ULL << 32,
                                            (1ULL << 32) + 1,
                                            (1ULL << 40) + 17,
                                            (1ULL << 63) + 5,
                                            ~0ULL};
  const std::vector<std::int64_t> seeds = {0, 1, 12345, -7, (1LL << 32) + 5, INT64_MAX, INT64_MIN};
  for (std::int64_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const json& d = expected.at(std::to_string(seed));
    PyRandom r(seed);
    std::vector<std::uint32_t> bits32(5);
    for (auto& v : bits32) v = r.getrandbits32();
    EXPECT_EQ(bits32, as_vector<std::uint32_t>(d["bits32"]));
    std::vector<double> randoms(500);
    for (auto& v : randoms) v = r.random();
    EXPECT_EQ(randoms, as_vector<double>(d["random"]));
    std::vector<std::uint64_t> bits;
    // k runs from 0, which returns 0, to the full 64-bit width, which Python builds from two
    // 32-bit words.
    for (int k = 0; k <= 64; ++k) bits.push_back(r.getrandbits(k));
    EXPECT_EQ(bits, as_vector<std::uint64_t>(d["bits"]));
    std::vector<std::uint64_t> belows;
    for (std::uint64_t n : below) {
      // Python's _randbelow draws getrandbits(n.bit_length()) and retries while the result is >=
      // n, so the bounds just below, at and above powers of two change how many words each call
      // takes.
      for (int i = 0; i < 5; ++i) belows.push_back(r.randbelow(n));
    }
    EXPECT_EQ(belows, as_vector<std::uint64_t>(d["below"]));
    std::vector<std::int64_t> ranges(50);
    // randrange is half-open, giving -10..24, while randint(0, 6) includes 6.
    for (auto& v : ranges) v = r.randrange(-10, 25);
    EXPECT_EQ(ranges, as_vector<std::int64_t>(d["randrange"]));
    std::vector<std::int64_t> ints(50);
    for (auto& v : ints) v = r.randint(0, 6);
    EXPECT_EQ(ints, as_vector<std::int64_t>(d["randint"]));
    std::vector<double> after(3);
    for (auto& v : after) v = r.random();
    EXPECT_EQ(after, as_vector<double>(d["random_after"]));
  }
}

// The reservoir sampler's documented check values: seed 0, first outputs,
// and the draws for t = 2 and t = 3.
TEST(PyRandom, SubsamplerCheckValues) {
  // A fresh seed-0 generator must produce these five words; seed(0) then restarts the stream, so
  // the randbelow checks begin from its first word.
  PyRandom r(0);
  const std::vector<std::uint32_t> first = {3626764237u, 1654615998u, 3255389356u, 3823568514u,
                                            1806341205u};
  for (std::uint32_t v : first) EXPECT_EQ(r.getrandbits32(), v);
  r.seed(0);
  EXPECT_EQ(r.randbelow(3), 1u);
  EXPECT_EQ(r.randbelow(4), 3u);

  // Reservoir samples of records r0..r(count-1), the draws as the sampler
  // takes them.
  auto reservoir = [](int count, std::uint64_t n) {
    PyRandom gen(0);
    std::vector<std::string> kept;
    for (int t = 0; t < count; ++t) {
      const std::string record = "r" + std::to_string(t);
      // The first n records fill the reservoir; from then on record t replaces slot m only when
      // randbelow(t + 1) falls below n.
      if (static_cast<std::uint64_t>(t) < n) {
        kept.push_back(record);
      } else if (std::uint64_t m = gen.randbelow(static_cast<std::uint64_t>(t) + 1); m < n) {
        kept[m] = record;
      }
    }
    return kept;
  };
  // From seed 0 the draws are randbelow(3) = 1, so r2 takes slot 1; randbelow(4) = 3 is not below
  // 2; randbelow(5) must then give 0 to leave r4 in slot 0.
  EXPECT_EQ(reservoir(5, 2), (std::vector<std::string>{"r4", "r2"}));
  EXPECT_EQ(reservoir(10, 3), (std::vector<std::string>{"r5", "r1", "r6"}));
  // Only record r3 draws, randbelow(4) from a fresh seed 0, which gives 3, not below 3, so the
  // first three records stay.
  EXPECT_EQ(reservoir(4, 3), (std::vector<std::string>{"r0", "r1", "r2"}));
}

// The message carries start, stop and the width 2 - 5 = -3.
TEST(PyRandom, Errors) {
  PyRandom r(0);
  try {
    r.randrange(5, 2);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "empty range for randrange() (5, 2, -3)");
  }
  // No value lies below 0, so randbelow(0) must fail rather than loop.
  EXPECT_THROW(r.randbelow(0), ValueError);
  // The width INT64_MIN - INT64_MAX lies outside int64, yet the call must still report an empty
  // range as ValueError.
  EXPECT_THROW(r.randrange(INT64_MAX, INT64_MIN), ValueError);
}

}  // namespace
}  // namespace orvellan::core
