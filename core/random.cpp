/*
 * Reproduces two Mersenne-twister generators: numpy's legacy RandomState and Python's
 * random.Random. Both keep 624 words of state and a read position; the read position starts at 624
 * so that the first draw regenerates the whole block through generate, and each later output is
 * one tempered state word. LegacyRandomState is seeded by init_genrand and builds uniform floats,
 * masked-rejection integers, shuffles and weighted choices on top of next_uint32. PyRandom is
 * seeded by init_by_array from the words of the seed's magnitude and draws integers by rejecting
 * over getrandbits.
 */
#include "core/random.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "core/errors.hpp"

namespace orvellan::core {

namespace {

// Words of generator state, matching state_[624] in both classes.
constexpr int kN = 624;
constexpr int kM = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
constexpr std::uint32_t kUpperMask = 0x80000000U;
constexpr std::uint32_t kLowerMask = 0x7fffffffU;

// The reference init_genrand.
void init_genrand(std::uint32_t* mt, std::uint32_t s) {
  mt[0] = s;
  for (int i = 1; i < kN; ++i) {
    // Each word is derived from the one before it, so the loop must run in index order.
    mt[i] = 1812433253U * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
}

// The reference init_by_array.
void init_by_array(std::uint32_t* mt, const std::uint32_t* key, std::size_t key_length) {
  init_genrand(mt, 19650218U);
  std::size_t i = 1;
  std::size_t j = 0;
  // The loop runs at least kN times, cycling the key when it is shorter than the state, so every
  // word mixes in some key word.
  std::size_t k = std::max<std::size_t>(kN, key_length);
  for (; k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525U)) + key[j] +
            static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= static_cast<std::size_t>(kN)) {
      // Wrapping copies the last word into slot 0, because the next step reads mt[i - 1].
      mt[0] = mt[kN - 1];
      i = 1;
    }
    if (j >= key_length) j = 0;
  }
  for (k = kN - 1; k > 0; --k) {
    mt[i] =
        (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941U)) - static_cast<std::uint32_t>(i);
    ++i;
    if (i >= static_cast<std::size_t>(kN)) {
      mt[0] = mt[kN - 1];
      i = 1;
    }
  }
  mt[0] = 0x80000000U;  // MSB is 1, assuring a non-zero initial array
}

void generate(std::uint32_t* mt) {
  int kk = 0;
  // The block is regenerated in place: the first kN - kM words read mt[kk + kM], which is not yet
  // regenerated.
  for (; kk < kN - kM; ++kk) {
    std::uint32_t y = (mt[kk] & kUpperMask) | (mt[kk + 1] & kLowerMask);
    mt[kk] = mt[kk + kM] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
  }
  // From here kk + kM passes the end, so the wrapped index reads words already regenerated in this
  // pass.
  for (; kk < kN - 1; ++kk) {
    std::uint32_t y = (mt[kk] & kUpperMask) | (mt[kk + 1] & kLowerMask);
    mt[kk] = mt[kk + (kM - kN)] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
  }
  std::uint32_t y = (mt[kN - 1] & kUpperMask) | (mt[0] & kLowerMask);
  mt[kN - 1] = mt[kM - 1] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
}

// Tempering changes only the returned value; the stored state word is left as it was.
inline std::uint32_t temper(std::uint32_t y) {
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= (y >> 18);
  return y;
}

// Smallest mask of the form 2^k - 1 that covers max.
inline std::uint64_t mask_for(std::uint64_t max) {
  // Smearing the top bit downward sets every lower bit, e.g. max 5 (101) gives mask 7 (111).
  std::uint64_t mask = max;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  mask |= mask >> 32;
  return mask;
}

inline double res53(std::uint32_t a32, std::uint32_t b32) {
  std::uint32_t a = a32 >> 5;
  std::uint32_t b = b32 >> 6;
  // a keeps 27 bits and b keeps 26, so a * 2^26 + b is a 53-bit integer and dividing by 2^53 gives
  // [0, 1). With both inputs all ones the result is (2^53 - 1) / 2^53, still below 1.
  return (a * 67108864.0 + b) / 9007199254740992.0;
}

// numpy's Kahan sum of the probabilities, used only for the "sum to 1" check.
double kahan_sum(std::span<const double> values) {
  if (values.empty()) return 0.0;
  double sum = values[0];
  double c = 0.0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    // c carries the rounding lost by the previous addition and is subtracted from the next term.
    double y = values[i] - c;
    double t = sum + y;
    c = (t - sum) - y;
    sum = t;
  }
  return sum;
}

// cumsum(p) / cdf[-1], summed left to right as numpy's cumsum does.
std::vector<double> normalised_cdf(std::span<const double> p) {
  std::vector<double> cdf(p.size());
  double running = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    running += p[i];
    cdf[i] = running;
  }
  // An empty p would leave nothing to divide; for a non-empty p the last entry divides by itself,
  // so it becomes 1.0.
  double last = cdf.empty() ? 1.0 : cdf.back();
  for (double& c : cdf) c /= last;
  return cdf;
}

// searchsorted(cdf, u, side='right'): the first index whose value exceeds u.
std::int64_t search_right(const std::vector<double>& cdf, double u) {
  // With u in [0, 1) and the last cdf entry 1.0, the index is always below the size. An index of
  // zero weight repeats its neighbour's cdf value and so cannot be returned.
  return static_cast<std::int64_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
}

void check_probabilities(std::int64_t pop_size, std::span<const double> p) {
  if (static_cast<std::int64_t>(p.size()) != pop_size) {
    throw ValueError("'a' and 'p' must have same size");
  }
  // The order of the checks decides which error is raised: size first, then NaN, negatives and the
  // sum.
  double p_sum = kahan_sum(p);
  if (std::isnan(p_sum)) throw ValueError("probabilities contain NaN");
  for (double v : p) {
    if (v < 0) throw ValueError("probabilities are not non-negative");
  }
  // The tolerance is the square root of machine epsilon, about 1.5e-8.
  const double atol = std::sqrt(std::numeric_limits<double>::epsilon());
  if (std::fabs(p_sum - 1.0) > atol) throw ValueError("probabilities do not sum to 1");
}

}  // namespace

// ---------------------------------------------------------------------------
// LegacyRandomState

void LegacyRandomState::seed(std::uint32_t seed) {
  init_genrand(state_, seed);
  // Setting the position to kN makes the next draw regenerate the block.
  pos_ = kN;
}

void LegacyRandomState::reload() {
  generate(state_);
  pos_ = 0;
}

std::uint32_t LegacyRandomState::next_uint32() {
  if (pos_ >= kN) reload();
  return temper(state_[pos_++]);
}

std::uint64_t LegacyRandomState::next_uint64() {
  std::uint64_t high = next_uint32();
  std::uint64_t low = next_uint32();
  return (high << 32) | low;
}

double LegacyRandomState::random_sample() {
  std::uint32_t a = next_uint32();
  std::uint32_t b = next_uint32();
  return res53(a, b);
}

std::vector<double> LegacyRandomState::random_sample(std::size_t n) {
  std::vector<double> out(n);
  for (double& v : out) v = random_sample();
  return out;
}

double LegacyRandomState::uniform(double low, double high) {
  double range = high - low;
  // For example, low -1e308 and high 1e308 give an infinite range.
  if (!std::isfinite(range)) throw OverflowError("Range exceeds valid bounds");
  return low + range * random_sample();
}

std::vector<double> LegacyRandomState::uniform(double low, double high, std::size_t n) {
  double range = high - low;
  if (!std::isfinite(range)) throw OverflowError("Range exceeds valid bounds");
  std::vector<double> out(n);
  for (double& v : out) v = low + range * random_sample();
  return out;
}

std::uint64_t LegacyRandomState::bounded(std::uint64_t max) {
  // A zero bound returns without consuming any output.
  if (max == 0) return 0;
  const std::uint64_t mask = mask_for(max);
  std::uint64_t value;
  if (max <= 0xffffffffULL) {
    // Values above max are rejected. For max 5 the mask is 7, so draws of 6 and 7 are retried.
    // Bounds that fit 32 bits use one 32-bit output per try.
    while ((value = (next_uint32() & mask)) > max) {
    }
  } else {
    while ((value = (next_uint64() & mask)) > max) {
    }
  }
  return value;
}

std::int64_t LegacyRandomState::randint(std::int64_t low, std::int64_t high) {
  // numpy words the empty range as "high <= 0" when low is 0.
  if (low >= high) throw ValueError(low == 0 ? "high <= 0" : "low >= high");
  // The generator works on the closed range [low, high - 1].
  const std::uint64_t rng = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) - 1;
  const std::uint64_t off = static_cast<std::uint64_t>(low);
  std::uint64_t draw;
  if (rng == 0) {
    draw = 0;
  } else if (rng <= 0xffffffffULL) {
    // A full 32-bit range needs no mask or rejection, so the raw output is used.
    if (rng == 0xffffffffULL) {
      draw = next_uint32();
    } else {
      const std::uint64_t mask = mask_for(rng);
      while ((draw = (next_uint32() & mask)) > rng) {
      }
    }
  } else if (rng == 0xffffffffffffffffULL) {
    draw = next_uint64();
  } else {
    const std::uint64_t mask = mask_for(rng);
    while ((draw = (next_uint64() & mask)) > rng) {
    }
  }
  // The addition wraps in unsigned arithmetic, then is cast back to int64.
  return static_cast<std::int64_t>(off + draw);
}

std::vector<std::int64_t> LegacyRandomState::randint(std::int64_t low, std::int64_t high,
                                                     std::size_t n) {
  std::vector<std::int64_t> out;
  if (n == 0) return out;  // numpy returns an empty array before checking the bounds
  out.resize(n);
  for (auto& v : out) v = randint(low, high);
  return out;
}

std::vector<std::int64_t> LegacyRandomState::permutation(std::int64_t n) {
  // permutation of a negative count is arange(n): empty.
  std::vector<std::int64_t> out(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
  std::iota(out.begin(), out.end(), std::int64_t{0});
  shuffle(out);
  return out;
}

void LegacyRandomState::shuffle_rows(double* data, std::size_t rows, std::size_t cols) {
  shuffle(rows, [data, cols](std::size_t i, std::size_t j) {
    if (i == j) return;
    std::swap_ranges(data + i * cols, data + (i + 1) * cols, data + j * cols);
  });
}

std::int64_t LegacyRandomState::choice_one(std::int64_t a_size, std::span<const double> p) {
  if (a_size <= 0) throw ValueError("a must be greater than 0 unless no samples are taken");
  // A span with null data means no weights were given; an empty span with data still goes through
  // the probability checks.
  if (p.data() == nullptr) return randint(0, a_size);
  check_probabilities(a_size, p);
  std::vector<double> cdf = normalised_cdf(p);
  return search_right(cdf, random_sample());
}

std::vector<std::int64_t> LegacyRandomState::choice(std::int64_t a_size, std::int64_t size,
                                                    bool replace, std::span<const double> p) {
  const bool have_p = p.data() != nullptr;
  // With size 0 an empty population is accepted and no draws are taken.
  if (a_size <= 0 && size != 0) {
    throw ValueError("a must be greater than 0 unless no samples are taken");
  }
  if (have_p) check_probabilities(a_size, p);

  if (replace) {
    if (size < 0) throw ValueError("negative dimensions are not allowed");
    const auto count = static_cast<std::size_t>(size);
    if (have_p) {
      std::vector<double> cdf = normalised_cdf(p);
      std::vector<std::int64_t> idx(count);
      for (auto& v : idx) v = search_right(cdf, random_sample());
      return idx;
    }
    return randint(0, a_size, count);
  }

  if (size > a_size) {
    throw ValueError("Cannot take a larger sample than population when 'replace=False'");
  }
  if (size < 0) throw ValueError("Negative dimensions are not allowed");
  const auto count = static_cast<std::size_t>(size);
  if (!have_p) {
    // The whole population is shuffled and then truncated, so the draws consumed depend on a_size,
    // not on size.
    std::vector<std::int64_t> idx = permutation(a_size);
    idx.resize(count);
    return idx;
  }

  // Weighted draws without replacement: repeated rounds of fresh uniforms
  // against the weights of the entries not taken yet, keeping the first
  // occurrence of each new index in draw order.
  std::int64_t nonzero = 0;
  for (double v : p) nonzero += v > 0 ? 1 : 0;
  // Without enough positive weights, the rounds could never collect size distinct indices.
  if (nonzero < size) throw ValueError("Fewer non-zero entries in p than size");
  std::vector<double> weights(p.begin(), p.end());
  std::vector<std::int64_t> found(count, 0);
  std::size_t n_uniq = 0;
  while (n_uniq < count) {
    std::vector<double> x = random_sample(count - n_uniq);
    // Zeroing the weights of indices already found keeps them from being drawn again, so
    // duplicates only need removing within a round.
    for (std::size_t i = 0; i < n_uniq; ++i) weights[static_cast<std::size_t>(found[i])] = 0.0;
    std::vector<double> cdf = normalised_cdf(weights);
    std::vector<std::int64_t> drawn(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) drawn[i] = search_right(cdf, x[i]);
    // np.unique(new, return_index=True) then sorting the first positions:
    // the distinct values in order of their first appearance.
    std::vector<std::int64_t> fresh;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      if (std::find(drawn.begin(), drawn.begin() + static_cast<std::ptrdiff_t>(i), drawn[i]) ==
          drawn.begin() + static_cast<std::ptrdiff_t>(i)) {
        fresh.push_back(drawn[i]);
      }
    }
    // A round yields at most count - n_uniq fresh indices, so found is never overfilled.
    for (std::int64_t v : fresh) found[n_uniq++] = v;
  }
  return found;
}

LegacyRandomState& global_random_state() {
  // A function-local static is built once on first use and seeded with 0; every caller shares it,
  // so their draws interleave.
  static LegacyRandomState state(0);
  return state;
}

// ---------------------------------------------------------------------------
// PyRandom

void PyRandom::seed(std::int64_t seed) {
  // random.seed(n) keys init_by_array with the 32-bit words of abs(n),
  // least significant first; 0 gives the key [0].
  std::uint64_t magnitude =
      seed < 0 ? 0 - static_cast<std::uint64_t>(seed) : static_cast<std::uint64_t>(seed);
  // Seed 2^32 + 5 gives the key {5, 1} of length 2. Seeds -7 and 7 give the same key. The int64
  // minimum gives a magnitude of 2^63, which still fits.
  std::uint32_t key[2] = {static_cast<std::uint32_t>(magnitude),
                          static_cast<std::uint32_t>(magnitude >> 32)};
  init_by_array(state_, key, key[1] != 0 ? 2 : 1);
  pos_ = kN;
}

void PyRandom::reload() {
  generate(state_);
  pos_ = 0;
}

std::uint32_t PyRandom::getrandbits32() {
  if (pos_ >= kN) reload();
  return temper(state_[pos_++]);
}

double PyRandom::random() {
  std::uint32_t a = getrandbits32();
  std::uint32_t b = getrandbits32();
  return res53(a, b);
}

std::uint64_t PyRandom::getrandbits(int k) {
  if (k < 0) throw ValueError("number of bits must be non-negative");
  if (k > 64) throw OverflowError("getrandbits() wider than 64 bits is not supported here");
  if (k == 0) return 0;
  // Keeps the top k bits of one output.
  if (k <= 32) return getrandbits32() >> (32 - k);
  // Words fill from the least significant end; the last word keeps only its
  // top bits.
  std::uint64_t low = getrandbits32();
  // For k = 40 the first word supplies the low 32 bits and the second word its top 8 bits.
  std::uint64_t high = getrandbits32() >> (64 - k);
  return low | (high << 32);
}

std::uint64_t PyRandom::randbelow(std::uint64_t n) {
  if (n == 0) throw ValueError("empty range for randbelow()");
  // k is the bit length of n. For n = 6, k = 3, so draws of 6 and 7 are rejected. For n = 8, k =
  // 4, so draws run from 0 to 15.
  int k = 64 - std::countl_zero(n);
  std::uint64_t r = getrandbits(k);
  while (r >= n) r = getrandbits(k);
  return r;
}

std::int64_t PyRandom::randrange(std::int64_t start, std::int64_t stop) {
  if (stop <= start) {
    // Python's text: "empty range for randrange() (start, stop, width)".
    // stop - start may leave the 64-bit range; its magnitude always fits 64 bits.
    std::uint64_t gap = static_cast<std::uint64_t>(start) - static_cast<std::uint64_t>(stop);
    // For example, (5, 3) gives gap 2 and the message "empty range for randrange() (5, 3, -2)".
    std::string width = gap == 0 ? "0" : "-" + std::to_string(gap);
    throw ValueError("empty range for randrange() (" + std::to_string(start) + ", " +
                     std::to_string(stop) + ", " + width + ")");
  }
  std::uint64_t width = static_cast<std::uint64_t>(stop) - static_cast<std::uint64_t>(start);
  // The sum wraps in unsigned arithmetic, so a range spanning the whole int64 line still lands
  // inside [start, stop).
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + randbelow(width));
}

std::int64_t PyRandom::randint(std::int64_t a, std::int64_t b) {
  // b + 1 would overflow int64 here.
  if (b == std::numeric_limits<std::int64_t>::max()) {
    throw OverflowError("randint() upper bound beyond the 64-bit range");
  }
  return randrange(a, b + 1);
}

}  // namespace orvellan::core
