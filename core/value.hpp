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

  // Defined below Value: an item's size must be known (clang insists).
  std::size_t size() const;
  bool empty() const;
  const std::vector<Item>& items() const { return items_; }
  std::vector<Item>::const_iterator begin() const;
  std::vector<Item>::const_iterator end() const;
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
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T i)
      : data_(static_cast<std::int64_t>(i)) {}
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
  // Kept out of line so the inline accessors stay small.
  [[noreturn]] static void kind_error(const Value& v, const char* wanted);
  [[noreturn]] void no_length() const;
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Tuple, Dict> data_;
};

inline std::size_t Dict::size() const { return items_.size(); }
inline bool Dict::empty() const { return items_.empty(); }
inline std::vector<Dict::Item>::const_iterator Dict::begin() const { return items_.begin(); }
inline std::vector<Dict::Item>::const_iterator Dict::end() const { return items_.end(); }

// The accessors are inline: templates and reports call them on every value.

inline bool Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  kind_error(*this, "bool");
}

inline std::int64_t Value::as_int() const {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&data_)) return *i;
  if (const bool* b = std::get_if<bool>(&data_)) return *b ? 1 : 0;
  kind_error(*this, "int");
}

inline double Value::as_double() const {
  if (const double* d = std::get_if<double>(&data_)) return *d;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  if (const bool* b = std::get_if<bool>(&data_)) return *b ? 1.0 : 0.0;
  kind_error(*this, "float");
}

inline const std::string& Value::as_str() const {
  if (const std::string* s = std::get_if<std::string>(&data_)) return *s;
  kind_error(*this, "str");
}

inline const List& Value::as_list() const {
  if (const List* l = std::get_if<List>(&data_)) return *l;
  kind_error(*this, "list");
}

inline List& Value::as_list() {
  if (List* l = std::get_if<List>(&data_)) return *l;
  kind_error(*this, "list");
}

inline const Tuple& Value::as_tuple() const {
  if (const Tuple* t = std::get_if<Tuple>(&data_)) return *t;
  kind_error(*this, "tuple");
}

inline Tuple& Value::as_tuple() {
  if (Tuple* t = std::get_if<Tuple>(&data_)) return *t;
  kind_error(*this, "tuple");
}

inline const Dict& Value::as_dict() const {
  if (const Dict* d = std::get_if<Dict>(&data_)) return *d;
  kind_error(*this, "dict");
}

inline Dict& Value::as_dict() {
  if (Dict* d = std::get_if<Dict>(&data_)) return *d;
  kind_error(*this, "dict");
}

inline const std::vector<Value>& Value::items() const {
  if (const List* l = std::get_if<List>(&data_)) return *l;
  if (const Tuple* t = std::get_if<Tuple>(&data_)) return t->items;
  kind_error(*this, "list or tuple");
}

inline bool Value::truthy() const {
  switch (kind()) {
    case Kind::None:
      return false;
    case Kind::Bool:
      return *std::get_if<bool>(&data_);
    case Kind::Int:
      return *std::get_if<std::int64_t>(&data_) != 0;
    case Kind::Float:
      return *std::get_if<double>(&data_) != 0.0;
    case Kind::Str:
      return !std::get_if<std::string>(&data_)->empty();
    case Kind::List:
      return !std::get_if<List>(&data_)->empty();
    case Kind::Tuple:
      return !std::get_if<Tuple>(&data_)->items.empty();
    case Kind::Dict:
      return !std::get_if<Dict>(&data_)->empty();
  }
  return false;
}

inline std::size_t Value::length() const {
  switch (kind()) {
    case Kind::Str: {
      // Code points: count the bytes that do not continue a UTF-8 sequence.
      std::size_t n = 0;
      for (unsigned char c : *std::get_if<std::string>(&data_)) n += (c & 0xC0) != 0x80;
      return n;
    }
    case Kind::List:
      return std::get_if<List>(&data_)->size();
    case Kind::Tuple:
      return std::get_if<Tuple>(&data_)->items.size();
    case Kind::Dict:
      return std::get_if<Dict>(&data_)->size();
    default:
      no_length();
  }
}

}  // namespace orvellan::core
