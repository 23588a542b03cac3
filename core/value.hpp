// The dynamic value that carries the run report, template contexts, tool JSON
// results and the kind-changing fields of the experiment state. It follows
// Python's data model: None, bool, int, float, str, list, tuple and an
// insertion-ordered dict whose keys are values (1, 1.0 and True are one key).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace orvellan::core {

class Value;
using List = std::vector<Value>;

// A Python tuple: an immutable sequence kept apart from List so that
// repr, JSON and the literal form can tell them apart.
struct Tuple {
  std::vector<Value> items;
  bool operator==(const Tuple& other) const;
};

// Insertion-ordered dictionary with Python key semantics.
class Dict {
 public:
  using Item = std::pair<Value, Value>;
  Dict() = default;
  Dict(std::initializer_list<Item> items);

  // Inserts or replaces; a replaced key keeps its original position.
  void set(Value key, Value value);
  // Returns the value for key, or nullptr.
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  bool contains(const Value& key) const { return find(key) != nullptr; }
  // Throws KeyError when absent.
  const Value& at(const Value& key) const;
  // Inserts None when absent (Python's setdefault).
  Value& operator[](const Value& key);
  bool erase(const Value& key);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<Item>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  // Values may change in place; keys may not (the index would go stale).
  Value& value_at(std::size_t index);

  bool operator==(const Dict& other) const;  // order-insensitive, as in Python

 private:
  void reindex();
  std::vector<Item> items_;
  std::unordered_multimap<std::size_t, std::size_t> index_;  // hash -> position
};

class Value {
 public:
  enum class Kind { None, Bool, Int, Float, Str, List, Tuple, Dict };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T i) : data_(static_cast<std::int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(float f) : data_(static_cast<double>(f)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(Tuple t) : data_(std::move(t)) {}
  Value(Dict d) : data_(std::move(d)) {}

  static Value list(std::initializer_list<Value> items) { return Value(List(items)); }
  static Value tuple(std::initializer_list<Value> items) { return Value(Tuple{List(items)}); }
  static Value dict(std::initializer_list<Dict::Item> items) { return Value(Dict(items)); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  // Python's type name: "NoneType", "bool", "int", "float", "str", "list", "tuple", "dict".
  std::string_view type_name() const;

  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_str() const { return kind() == Kind::Str; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_tuple() const { return kind() == Kind::Tuple; }
  bool is_dict() const { return kind() == Kind::Dict; }
  // bool, int or float (bool counts, as in Python's numeric tower).
  bool is_number() const { return is_bool() || is_int() || is_float(); }
  // list or tuple.
  bool is_sequence() const { return is_list() || is_tuple(); }

  // Typed access; throw TypeError naming the actual kind when it differs.
  bool as_bool() const;
  std::int64_t as_int() const;  // bool and int
  double as_double() const;     // bool, int and float
  const std::string& as_str() const;
  const List& as_list() const;
  List& as_list();
  const Tuple& as_tuple() const;
  Tuple& as_tuple();
  const Dict& as_dict() const;
  Dict& as_dict();
  // Items of a list or a tuple.
  const std::vector<Value>& items() const;

  // Python truthiness: None, False, 0, 0.0, "", empty containers are false.
  bool truthy() const;
  // len(): str (code points), list, tuple, dict; TypeError otherwise.
  std::size_t length() const;

  // Dict access by key (the value must be a dict).
  const Value& operator[](const Value& key) const { return as_dict().at(key); }
  Value& operator[](const Value& key) { return as_dict()[key]; }
  const Value* get(const Value& key) const;

  // Python ==: 1 == 1.0 == True, nan != nan, list != tuple.
  friend bool operator==(const Value& a, const Value& b);
  // Python <, for sorting: numbers with numbers, str with str, sequences of one
  // kind lexicographically; TypeError otherwise.
  static bool less(const Value& a, const Value& b);
  // Hash consistent with ==, so equal keys collide (hash(1) == hash(1.0)).
  std::size_t hash() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Tuple, Dict> data_;
};

}  // namespace orvellan::core
