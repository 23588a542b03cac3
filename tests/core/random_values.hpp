// Seeded random nested values for the JSON and literal round-trip tests.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "core/json.hpp"
#include "core/value.hpp"

namespace orvellan::testing {

// Options that shape what ValueGen draws; a default-constructed set allows every scalar kind, NaN
// and infinities, and JSON-style mixed dict keys, with nesting up to depth 4.
struct ValueGenOptions {
  // When false, real() draws from its seven finite cases only, so the round trip can compare
  // values where NaN or infinity would have no JSON form.
  bool non_finite = true;      // NaN and infinities among the floats
  bool json_keys = true;       // dict keys as JSON allows (str, int, float, bool, None)
  bool str_keys_only = false;  // only str keys (json.dumps(sort_keys=True) needs comparable keys)
  // any() stops drawing lists, tuples and dicts once its depth reaches this, so containers nest at
  // most this many levels below the top value.
  int max_depth = 4;
};

// Draws random nested core::Value trees from one seeded 64-bit Mersenne Twister, so a given seed
// and options always yield the same sequence of values. any() picks a kind and recurses through
// dict() and key() for containers.
class ValueGen {
 public:
  ValueGen(std::uint64_t seed, ValueGenOptions options) : rng_(seed), options_(options) {}

  // Each call picks one of eight kinds evenly: 0–4 are scalars (None, bool, int, float, str), 5 a
  // list, 6 a tuple, 7 a dict.
  core::Value any(int depth = 0) {
    // At max_depth only the first five, scalar kinds can be drawn, which is what ends the
    // recursion.
    int kinds = depth >= options_.max_depth ? 5 : 8;
    switch (pick(kinds)) {
      case 0:
        return core::Value();
      case 1:
        return core::Value(pick(2) == 1);
      case 2:
        return core::Value(integer());
      case 3:
        return core::Value(real());
      case 4:
        return core::Value(text());
      case 5: {
        core::List items;
        // pick(5) gives 0 to 4 items, so lists may be empty; each item is drawn one level deeper.
        for (int n = pick(5); n > 0; --n) items.push_back(any(depth + 1));
        return core::Value(std::move(items));
      }
      case 6: {
        core::Tuple t;
        // Tuples hold 0 to 3 items, one fewer at most than lists.
        for (int n = pick(4); n > 0; --n) t.items.push_back(any(depth + 1));
        return core::Value(std::move(t));
      }
      default:
        // dict() draws the keys itself and passes the depth on, so its values are drawn one level
        // deeper.
        return core::Value(dict(depth));
    }
  }

  // Mixes small values, the two 64-bit extremes and wide random values, six cases chosen evenly.
  std::int64_t integer() {
    switch (pick(6)) {
      case 0:
        return pick(10);
      case 1:
        // Gives 0 down to -999; the cast comes before the negation so it happens on a signed
        // value.
        return -static_cast<std::int64_t>(pick(1000));
      case 2:
        return std::numeric_limits<std::int64_t>::max();
      case 3:
        return std::numeric_limits<std::int64_t>::min();
      case 4:
        // Shifting the raw 64-bit draw right by 0 to 62 bits spreads magnitudes; with a shift of 1
        // or more the top bit is cleared, so the result is non-negative, while a shift of 0 may
        // give a negative value after the cast.
        return static_cast<std::int64_t>(rng_() >> pick(63));
      default:
        // The full unsigned draw reinterpreted as signed, so about half of these are negative.
        return static_cast<std::int64_t>(rng_());
    }
  }

  // Cases 3 to 6 make random bit patterns the most common draw: four of nine cases, or four of
  // seven without non-finite values.
  double real() {
    switch (pick(options_.non_finite ? 9 : 7)) {
      case 0:
        // pick(2001) gives 0..2000, so after subtracting 1000 the result is a whole number from
        // -1000 to 1000.
        return static_cast<double>(static_cast<int>(pick(2001)) - 1000);
      case 1:
        // Tenths from 0.0 to 99.9, values whose short decimal text has no exact binary form.
        return pick(1000) / 10.0;
      case 2: {
        static const double edges[] = {
            0.0,    -0.0,          1e16, 1e15,  1e-5,   1e-4, 0.1, 5e-324, 1.7976931348623157e308,
            2.5e16, 123456789.125, 1e22, -1e-7, 65536.0};
        // Picks evenly among a fixed set of edge values, including both signed zeros.
        return edges[pick(sizeof(edges) / sizeof(edges[0]))];
      }
      case 3:
      case 4:
      case 5:
      case 6: {
        double d = 0;
        // Any 64-bit pattern is a double; patterns that give NaN or an infinity are drawn again,
        // so only finite values of either sign leave here, subnormals included.
        do {
          d = std::bit_cast<double>(rng_());
        } while (!std::isfinite(d));
        return d;
      }
      case 7:
        return std::numeric_limits<double>::quiet_NaN();
      default:
        // Cases 7 and 8 exist only when pick draws from nine, that is when options_.non_finite is
        // set.
        return pick(2) ? std::numeric_limits<double>::infinity()
                       : -std::numeric_limits<double>::infinity();
    }
  }

  // Builds a string from 0 to 7 pieces drawn from a fixed table; the bytes are concatenated as
  // they stand, so the result may hold quotes, escapes, control bytes and multi-byte sequences
  // next to one another.
  std::string text() {
    static const char* const pieces[] = {
        "a",
        "Z",
        " ",
        "0",
        "'",
        "\"",
        "\\",
        "\n",
        "\r",
        "\t",
        "\b",
        "\f",
        "" /* NUL */,
        "\x01",
        "\x1f",
        "\x7f",
        "/",
        "{",
        "]",
        "\xc2\x80",
        "\xc2\x85",
        "\xc2\xa0",
        "\xc3\xa9",
        "\xe2\x82\xac",
        "\xe2\x80\xa8",
        "\xef\xbb\xbf",
        "\xe4\xb8\xad",
        "\xe2\x80\x8b",
        "\xf0\x9f\x98\x80",
        "\xf4\x8f\xbf\xbf",
        "\xf3\xa0\x80\x81",
        "word",
        "x y",
    };
    // The count comes from the array itself, so pieces can be added without changing the loop.
    constexpr int count = sizeof(pieces) / sizeof(pieces[0]);
    std::string s;
    for (int n = pick(8); n > 0; --n) {
      int k = pick(count);
      // Appending the empty piece at index 12 as a C string would add no bytes, so an actual NUL
      // byte is pushed instead; the table index and this test must stay in step.
      if (k == 12) {
        s.push_back('\0');
      } else {
        s += pieces[k];
      }
    }
    return s;
  }

  // Dict keys: by default any of None, bool, int, float or str; str_keys_only overrides the other
  // options.
  core::Value key() {
    if (options_.str_keys_only) return core::Value(text());
    // With json_keys set, pick(7) never reaches case 7, so tuple keys appear only when json_keys
    // is false; cases 4 to 6 (or 4 to 7 without tuples) all fall to text keys, making strings the
    // most common key.
    switch (pick(options_.json_keys ? 7 : 8)) {
      case 0:
        return core::Value();
      case 1:
        return core::Value(pick(2) == 1);
      case 2:
        return core::Value(integer());
      case 3:
        return core::Value(real());
      case 7: {  // tuples of keys: literal form only
        core::Tuple t;
        // Tuple keys hold 0 to 2 keys drawn the same way, so they can nest; each level has a
        // one-in-eight chance of another tuple, which keeps nesting shallow.
        for (int n = pick(3); n > 0; --n) t.items.push_back(key());
        return core::Value(std::move(t));
      }
      default:
        return core::Value(text());
    }
  }

  // Draws 0 to 4 entries; with json_keys set, a key whose one-entry dict dumps to a text already
  // seen is skipped, so the dict can end with fewer entries than drawn.
  core::Dict dict(int depth) {
    core::Dict d;
    std::set<std::string> texts;  // JSON keys as written; two keys must not meet as one text
    for (int n = pick(5); n > 0; --n) {
      core::Value k = key();
      if (options_.json_keys) {
        // Each key is dumped inside a one-entry dict with a None value, so two keys compare by the
        // exact text json_dumps writes for them.
        std::string as_text = core::json_dumps(core::Value::dict({{k, core::Value()}}));
        if (!texts.insert(as_text).second) continue;
      }
      // Keys drawn without json_keys are not filtered here; what d.set does with an equal key is
      // up to core::Dict.
      d.set(std::move(k), any(depth + 1));
    }
    return d;
  }

  // Reduces a draw modulo n, giving 0..n-1 with a bias too small to matter here; n must be
  // positive, since zero would divide by zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

 private:
  std::mt19937_64 rng_;
  ValueGenOptions options_;
};

// Kind-strict equality: 1, 1.0 and True differ, list and tuple differ, NaN
// equals NaN and -0.0 differs from 0.0; dicts must match in order too.
inline bool same_value(const core::Value& a, const core::Value& b) {
  // The kinds must match first, which is what keeps 1, 1.0 and True apart, since each would
  // compare equal as a number.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case core::Value::Kind::None:
      return true;
    case core::Value::Kind::Bool:
      return a.as_bool() == b.as_bool();
    case core::Value::Kind::Int:
      return a.as_int() == b.as_int();
    case core::Value::Kind::Float: {
      double x = a.as_double(), y = b.as_double();
      // Any NaN equals only another NaN, whatever the payload or sign bits.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      // 0.0 == -0.0 holds in IEEE arithmetic, so the sign bit is compared separately.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case core::Value::Kind::Str:
      return a.as_str() == b.as_str();
    case core::Value::Kind::List:
    // Lists and tuples share the element comparison; they were already told apart by kind.
    case core::Value::Kind::Tuple: {
      const auto& x = a.items();
      const auto& y = b.items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i], y[i])) return false;
      return true;
    }
    case core::Value::Kind::Dict: {
      const auto& x = a.as_dict().items();
      const auto& y = b.as_dict().items();
      if (x.size() != y.size()) return false;
      // Entries are compared pairwise by position, so dicts with the same entries in a different
      // order are unequal.
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i].first, y[i].first) || !same_value(x[i].second, y[i].second))
          return false;
      return true;
    }
  }
  // Reached only for a kind the switch does not list.
  return false;
}

}  // namespace orvellan::testing

namespace orvellan::testing {

// Damages a text the way bad input looks: cut short, a character dropped,
// doubled, replaced or inserted from `alphabet`.
inline std::string mutate(const std::string& text, std::mt19937_64& rng,
                          const std::string& alphabet) {
  // Works on a copy; the caller's rng advances by three draws per edit plus one, so later draws
  // from it change with the number of edits.
  std::string s = text;
  // One to three edits, applied one after another to the already-changed text.
  int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    // pos runs 0..size, one past the last character, so insertions can append; with an empty text
    // it is 0.
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    // The replacement character is drawn even when the edit does not use it; alphabet must not be
    // empty.
    char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 5) {
      case 0:
        // With pos equal to the size this leaves the text unchanged; with pos 0 it empties it.
        s = s.substr(0, pos);
        break;
      case 1:
        // Drops, doubles and replaces need a character at pos, so at the end of the text they do
        // nothing.
        if (pos < s.size()) s.erase(pos, 1);
        break;
      case 2:
        if (pos < s.size()) s.insert(pos, 1, s[pos]);
        break;
      case 3:
        if (pos < s.size()) s[pos] = c;
        break;
      default:
        // Insertion works at any pos, including at the end and into an empty text.
        s.insert(pos, 1, c);
        break;
    }
  }
  return s;
}

}  // namespace orvellan::testing
