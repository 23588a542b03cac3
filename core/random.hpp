// Random generators that reproduce the ones results are defined by, so
// measurements, splits and builds are repeatable and checkable.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvellan::core {

// numpy.random's legacy RandomState (MT19937), bit for bit for the calls used.
// Array-shaped draws (size=...) are the scalar draws taken in C order, so a
// caller filling an R x C table calls the scalar form R*C times row by row.
class LegacyRandomState {
 public:
  explicit LegacyRandomState(std::uint32_t seed = 0) { this->seed(seed); }
  void seed(std::uint32_t seed);  // RandomState(seed) / np.random.seed(seed)

  std::uint32_t next_uint32();
  std::uint64_t next_uint64();  // two outputs, the first one high
  double random_sample();       // [0, 1), 53 bits
  // random_sample(n) / rand(n): n draws in order.
  std::vector<double> random_sample(std::size_t n);
  // low + (high-low)*random_sample(); OverflowError "Range exceeds valid
  // bounds" when high-low is not finite.
  double uniform(double low, double high);
  std::vector<double> uniform(double low, double high, std::size_t n);
  // [low, high), numpy's masked rejection (default int64 dtype);
  // ValueError "low >= high" for an empty range.
  std::int64_t randint(std::int64_t low, std::int64_t high);
  std::vector<std::int64_t> randint(std::int64_t low, std::int64_t high, std::size_t n);
  // permutation(n): arange(n) shuffled.
  std::vector<std::int64_t> permutation(std::int64_t n);
  // In-place shuffle of n items through swap(i, j), numpy's order. numpy
  // skips the swap when i == j for tables of rows; swap(i, i) must be harmless.
  template <typename Swap>
  void shuffle(std::size_t n, Swap swap) {
    for (std::size_t i = n; i > 1; --i) {
      std::size_t j = static_cast<std::size_t>(bounded(i - 1));
      swap(i - 1, j);
    }
  }
  // shuffle(x) of a one-dimensional array, or of a table's rows held as a
  // vector of rows.
  template <typename T>
  void shuffle(std::vector<T>& items) {
    shuffle(items.size(), [&items](std::size_t i, std::size_t j) {
      if (i != j) std::swap(items[i], items[j]);
    });
  }
  // shuffle of a row-major table of `rows` rows of `cols` values each.
  void shuffle_rows(double* data, std::size_t rows, std::size_t cols);

  // choice(a_size, size, replace, p): indices into a population of a_size.
  // Errors are numpy's ValueErrors ("a must be greater than 0 unless no
  // samples are taken", "'a' and 'p' must have same size", "probabilities
  // do not sum to 1", ...).
  std::vector<std::int64_t> choice(std::int64_t a_size, std::int64_t size, bool replace = true,
                                   std::span<const double> p = {});
  // choice(a_size, p=p) with size=None: one index.
  std::int64_t choice_one(std::int64_t a_size, std::span<const double> p = {});

  // Uniform integer in [0, max] by numpy's masked rejection sampling.
  std::uint64_t bounded(std::uint64_t max);

 private:
  void reload();
  std::uint32_t state_[624];
  int pos_ = 624;
};

// The process-wide generator that plays numpy's global np.random state.
LegacyRandomState& global_random_state();

// Python's random.Random (MT19937 seeded through init_by_array).
class PyRandom {
 public:
  explicit PyRandom(std::int64_t seed = 0) { this->seed(seed); }
  void seed(std::int64_t seed);      // random.seed(int)
  double random();                   // random.random()
  std::uint32_t getrandbits32();     // one 32-bit output
  std::uint64_t getrandbits(int k);  // k <= 64
  // _randbelow_with_getrandbits; ValueError for n == 0 (Python would loop).
  std::uint64_t randbelow(std::uint64_t n);
  // ValueError "empty range for randrange() (start, stop, width)".
  std::int64_t randrange(std::int64_t start, std::int64_t stop);
  std::int64_t randint(std::int64_t a, std::int64_t b);  // randrange(a, b + 1)

 private:
  void reload();
  std::uint32_t state_[624];
  int pos_ = 624;
};

}  // namespace orvellan::core
