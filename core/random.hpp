// Random generators that reproduce the ones results are defined by, so
// measurements, splits and builds are repeatable and checkable.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvellan::core {

// numpy.random's legacy RandomState (MT19937), bit for bit for the calls used.
class LegacyRandomState {
 public:
  explicit LegacyRandomState(std::uint32_t seed = 0) { this->seed(seed); }
  void seed(std::uint32_t seed);  // RandomState(seed) / np.random.seed(seed)

  std::uint32_t next_uint32();
  double random_sample();                               // [0, 1), 53 bits
  double uniform(double low, double high);              // low + (high-low)*random_sample()
  std::int64_t randint(std::int64_t low, std::int64_t high);  // [low, high), numpy's masked rejection
  std::vector<std::int64_t> permutation(std::int64_t n);
  // In-place shuffle of n items through swap(i, j), numpy's order.
  template <typename Swap>
  void shuffle(std::size_t n, Swap swap) {
    for (std::size_t i = n; i > 1; --i) {
      std::size_t j = static_cast<std::size_t>(bounded(i - 1));
      swap(i - 1, j);
    }
  }
  // choice(a_size, size, replace, p): indices into a population of a_size.
  std::vector<std::int64_t> choice(std::int64_t a_size, std::int64_t size, bool replace = true,
                                   std::span<const double> p = {});

  // Uniform integer in [0, max] by numpy's masked rejection sampling.
  std::uint64_t bounded(std::uint64_t max);

 private:
  std::uint32_t state_[624];
  int pos_ = 624;
};

// The process-wide generator that plays numpy's global np.random state.
LegacyRandomState& global_random_state();

// Python's random.Random (MT19937 seeded through init_by_array).
class PyRandom {
 public:
  explicit PyRandom(std::int64_t seed = 0) { this->seed(seed); }
  void seed(std::int64_t seed);     // random.seed(int)
  double random();                  // random.random()
  std::uint32_t getrandbits32();    // one 32-bit output
  std::uint64_t getrandbits(int k); // k <= 64
  std::uint64_t randbelow(std::uint64_t n);            // _randbelow_with_getrandbits
  std::int64_t randrange(std::int64_t start, std::int64_t stop);
  std::int64_t randint(std::int64_t a, std::int64_t b);  // randrange(a, b + 1)

 private:
  std::uint32_t state_[624];
  int pos_ = 624;
};

}  // namespace orvellan::core
