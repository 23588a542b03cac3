/*
 * Implements Python-style equality, ordering and hashing for Value, and Dict's lookup by key. A
 * Dict keeps its items in a vector and maps each key's hash to the item's position in a multimap.
 * A lookup walks the entries with that hash and confirms with ==, so hash and == must agree:
 * numbers hash by value, and int-to-double comparisons go through compare_int_double instead of
 * converting the int to double. Erasing shifts later items, so the whole index is rebuilt
 * afterwards.
 */
#include "core/value.hpp"

#include <bit>
#include <cmath>
#include <functional>

#include "core/errors.hpp"
#include "core/pytext.hpp"

namespace orvellan::core {

namespace {

// Order-sensitive combination: mixing a then b gives a different seed than b then a, so [1, 2] and
// [2, 1] usually hash apart.
std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// 2^63: every double in [-2^63, 2^63) converts to int64 without overflow.
constexpr double kTwo63 = 9223372036854775808.0;

// Numbers hash by value so that 1, 1.0 and True share a bucket.
std::size_t hash_number(double d) {
  // 0 matches the hash that Value::hash gives Int 0 and False, which compare equal to 0.0.
  if (d == 0.0) return 0;  // also -0.0
  // Every NaN shares one hash; since NaN never equals anything, they only share a bucket.
  if (std::isnan(d)) return 0x7ff8;
  double ip;
  // Every whole double an int64 can equal hashes as that int.
  if (std::modf(d, &ip) == 0.0 && d >= -kTwo63 && d < kTwo63) {
    return std::hash<std::int64_t>{}(static_cast<std::int64_t>(d));
  }
  // A fractional or out-of-range double cannot equal any int, so its bit pattern suffices: 2.5
  // hashes by bits, while 3.0 hashes as Int 3.
  return std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(d));
}

// Compares an int with a double exactly (no rounding of large ints).
int compare_int_double(std::int64_t i, double d) {
  // 2 matches none of the -1, 0, 1 tests made by callers, so every comparison with NaN is false.
  if (std::isnan(d)) return 2;  // unordered
  if (d >= kTwo63) return -1;
  if (d < -kTwo63) return 1;
  // Compare with the floor, then break a tie on the fraction: i=3, d=3.5 gives floor 3, equal, and
  // 3.0 != 3.5 returns -1; i=-3, d=-3.5 gives floor -4, so i > -4 returns 1.
  double ip = std::floor(d);
  auto di = static_cast<std::int64_t>(ip);
  if (i < di) return -1;
  if (i > di) return 1;
  return ip == d ? 0 : -1;
}

}  // namespace

bool Tuple::operator==(const Tuple& other) const { return items == other.items; }

Dict::Dict(std::initializer_list<Item> items) {
  for (const auto& item : items) set(item.first, item.second);
}

void Dict::set(Value key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  // The position is taken before the push, so it is the new item's index.
  index_.emplace(key.hash(), items_.size());
  items_.emplace_back(std::move(key), std::move(value));
}

const Value* Dict::find(const Value& key) const {
  // Equal hashes do not prove equal keys; each candidate is confirmed with ==.
  auto [first, last] = index_.equal_range(key.hash());
  for (auto it = first; it != last; ++it) {
    const Item& item = items_[it->second];
    if (item.first == key) return &item.second;
  }
  return nullptr;
}

Value* Dict::find(const Value& key) {
  // Reuses the const lookup; casting the constness away is valid because this Dict is not const.
  return const_cast<Value*>(static_cast<const Dict*>(this)->find(key));
}

const Value& Dict::at(const Value& key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError(py_repr(key));
}

Value& Dict::operator[](const Value& key) {
  if (Value* v = find(key)) return *v;
  set(key, Value());
  // set appended the absent key at the end, so back() is the new entry.
  return items_.back().second;
}

bool Dict::erase(const Value& key) {
  // Linear scan; erasing shifts every later position down by one, which is why the whole index is
  // rebuilt.
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].first == key) {
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
      reindex();
      return true;
    }
  }
  return false;
}

Value& Dict::value_at(std::size_t index) { return items_.at(index).second; }

void Dict::reindex() {
  index_.clear();
  for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first.hash(), i);
}

bool Dict::operator==(const Dict& other) const {
  if (size() != other.size()) return false;
  // Equal sizes plus every key of this dict found in the other with an equal value prove equality
  // regardless of order.
  for (const auto& [k, v] : items_) {
    const Value* o = other.find(k);
    if (!o || !(*o == v)) return false;
  }
  return true;
}

std::string_view Value::type_name() const {
  switch (kind()) {
    case Kind::None:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Str:
      return "str";
    case Kind::List:
      return "list";
    case Kind::Tuple:
      return "tuple";
    case Kind::Dict:
      return "dict";
  }
  return "?";
}

void Value::kind_error(const Value& v, const char* wanted) {
  throw TypeError(std::string("expected ") + wanted + ", got " + std::string(v.type_name()));
}

void Value::no_length() const {
  throw TypeError("object of type '" + std::string(type_name()) + "' has no len()");
}

const Value* Value::get(const Value& key) const { return as_dict().find(key); }

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) {
      if (a.is_float() && b.is_float()) return a.as_double() == b.as_double();
      // Orders the pair as int and float; a bool reads as 0 or 1 through as_int.
      const Value& i = a.is_float() ? b : a;
      const Value& f = a.is_float() ? a : b;
      return compare_int_double(i.as_int(), f.as_double()) == 0;
    }
    return a.as_int() == b.as_int();
  }
  // Past the number case, different kinds are never equal, so a list never equals a tuple.
  if (a.kind() != b.kind()) return false;
  // Same kind: the variant compares the held values, and lists, tuples and dicts recurse into
  // Value's == element by element.
  return a.data_ == b.data_;
}

bool Value::less(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_float() && b.is_float()) return a.as_double() < b.as_double();
    // a float and b int: a < b exactly when b compares greater than a.
    if (a.is_float()) return compare_int_double(b.as_int(), a.as_double()) == 1;
    if (b.is_float()) return compare_int_double(a.as_int(), b.as_double()) == -1;
    return a.as_int() < b.as_int();
  }
  if (a.is_str() && b.is_str()) return a.as_str() < b.as_str();  // bytes order = code point order
  if (a.kind() == b.kind() && a.is_sequence()) {
    const auto& x = a.items();
    const auto& y = b.items();
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // The first pair that is not == decides; 1 and 1.0 count as equal and are skipped.
      if (!(x[i] == y[i])) return less(x[i], y[i]);
    }
    // All shared items equal: a proper prefix is the smaller, as with [1] < [1, 2].
    return x.size() < y.size();
  }
  throw TypeError("'<' not supported between instances of '" + std::string(a.type_name()) +
                  "' and '" + std::string(b.type_name()) + "'");
}

std::size_t Value::hash() const {
  switch (kind()) {
    case Kind::None:
      return 0x9e37;
    case Kind::Bool:
      // True hashes as Int 1 and False as 0, matching True == 1 and False == 0.
      return std::get<bool>(data_) ? std::hash<std::int64_t>{}(1) : 0;
    case Kind::Int: {
      auto i = std::get<std::int64_t>(data_);
      // Int 0 is forced to 0 to match hash_number(0.0) and False.
      return i == 0 ? 0 : std::hash<std::int64_t>{}(i);
    }
    case Kind::Float:
      return hash_number(std::get<double>(data_));
    case Kind::Str:
      return std::hash<std::string>{}(std::get<std::string>(data_));
    case Kind::List:
    case Kind::Tuple: {
      // Different seeds make a list and a tuple with the same items usually hash apart.
      std::size_t h = is_list() ? 0x1157 : 0x7091e;
      for (const auto& v : items()) h = mix(h, v.hash());
      return h;
    }
    case Kind::Dict: {
      std::size_t h = 0xd1c7;
      // XOR of one mix per item does not depend on item order, matching Dict's order-insensitive
      // ==.
      for (const auto& [k, v] : std::get<Dict>(data_)) h ^= mix(k.hash(), v.hash());
      return h;
    }
  }
  return 0;
}

}  // namespace orvellan::core
