/*
 * Converts core::Value trees to and from a form plain JSON can hold, and reads float arrays and
 * matrices back out of it. encode_tagged leaves None, bool, int and str as they are. It wraps
 * non-finite floats, tuples and awkward dicts in dicts keyed by kTagKey with a "v" member, and
 * decode_tagged undoes this. It also turns "ndarray" records from encode_array and encode_matrix
 * into nested lists. decode_array and decode_matrix accept plain number lists or such records and
 * check the shape against the values. identical is the kind-strict equality used to confirm that
 * values read back unchanged.
 */
#include "state/tagged_value.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/errors.hpp"
#include "core/pytext.hpp"

namespace orvellan::state {

namespace {

// Every decode failure goes through here, so all such errors are core::ValueError with one prefix;
// [[noreturn]] lets callers end without a return.
[[noreturn]] void bad(const std::string& what) {
  throw core::ValueError("damaged tagged value: " + what);
}

// Builds the two-key form {kTagKey: tag, "v": v} that the float, tuple and dict tags share.
core::Value tagged(const char* tag, core::Value v) {
  return core::Value::dict({{kTagKey, tag}, {"v", std::move(v)}});
}

// JSON has no NaN or infinity, so only those are wrapped: 1.5 stays the number 1.5, while -inf
// becomes {kTagKey: "float", "v": "-inf"}.
core::Value encode_float(double d) {
  if (std::isnan(d)) return tagged("float", "nan");
  if (std::isinf(d)) return tagged("float", d > 0 ? "inf" : "-inf");
  return core::Value(d);
}

// Accepts only the three texts encode_float writes; any other string, and any number, is damage.
double decode_float_tag(const core::Value& v) {
  if (v.is_str()) {
    if (v.as_str() == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (v.as_str() == "inf") return std::numeric_limits<double>::infinity();
    if (v.as_str() == "-inf") return -std::numeric_limits<double>::infinity();
  }
  bad("float tag holds " + core::py_repr(v));
}

// A missing member is an error, not None, so a tag that lacks its payload cannot decode to an
// empty value.
const core::Value& tag_member(const core::Value& encoded, const char* key) {
  const core::Value* found = encoded.get(core::Value(key));
  if (!found) bad("tag " + tag_of(encoded) + " lacks \"" + key + "\"");
  return *found;
}

// Array elements may be plain ints or floats, or float tags for non-finite values; an int 3 reads
// as 3.0.
double number_in_array(const core::Value& v, const std::string& what) {
  if (v.is_float() || v.is_int()) return v.as_double();
  if (v.is_dict() && tag_of(v) == "float") return decode_float_tag(tag_member(v, "v"));
  throw core::ValueError(what + ": expected a number, found " + std::string(v.type_name()));
}

}  // namespace

// "" stands for untagged: non-dicts and dicts without the tag key return it. A tag key whose value
// is not a string is damage, not plain data.
std::string tag_of(const core::Value& encoded) {
  if (!encoded.is_dict()) return "";
  const core::Value* tag = encoded.get(core::Value(kTagKey));
  if (!tag) return "";
  if (!tag->is_str()) bad("tag is not a string");
  return tag->as_str();
}

core::Value encode_tagged(const core::Value& value) {
  using Kind = core::Value::Kind;
  // The kinds JSON holds natively pass unchanged; floats are split off because of NaN and
  // infinity.
  switch (value.kind()) {
    case Kind::None:
    case Kind::Bool:
    case Kind::Int:
    case Kind::Str:
      return value;
    case Kind::Float:
      return encode_float(value.as_double());
    case Kind::List: {
      core::List out;
      out.reserve(value.as_list().size());
      for (const auto& item : value.as_list()) out.push_back(encode_tagged(item));
      return core::Value(std::move(out));
    }
    // Tuples become tagged lists so that decoding can tell them apart from lists.
    case Kind::Tuple: {
      core::List out;
      for (const auto& item : value.as_tuple().items) out.push_back(encode_tagged(item));
      return tagged("tuple", core::Value(std::move(out)));
    }
    // A dict stays a JSON object only when every key is a string and none equals kTagKey, since
    // that key would be read back as a tag. Otherwise {1: "a"}, for example, becomes a "dict" tag
    // holding [[1, "a"]], which keeps key kinds and entry order.
    case Kind::Dict: {
      const core::Dict& dict = value.as_dict();
      bool plain = true;
      for (const auto& [key, item] : dict) {
        if (!key.is_str() || key.as_str() == kTagKey) {
          plain = false;
          break;
        }
      }
      if (plain) {
        core::Dict out;
        for (const auto& [key, item] : dict) out.set(key, encode_tagged(item));
        return core::Value(std::move(out));
      }
      core::List pairs;
      for (const auto& [key, item] : dict) {
        pairs.push_back(core::Value::list({encode_tagged(key), encode_tagged(item)}));
      }
      return tagged("dict", core::Value(std::move(pairs)));
    }
  }
  return value;
}

core::Value decode_tagged(const core::Value& encoded) {
  using Kind = core::Value::Kind;
  switch (encoded.kind()) {
    case Kind::None:
    case Kind::Bool:
    case Kind::Int:
    case Kind::Float:
    case Kind::Str:
      return encoded;
    // Tuples occur only inside "tuple" tags, so a bare tuple in the input is rejected.
    case Kind::Tuple:
      bad("a tuple in JSON data");
    case Kind::List: {
      core::List out;
      out.reserve(encoded.as_list().size());
      for (const auto& item : encoded.as_list()) out.push_back(decode_tagged(item));
      return core::Value(std::move(out));
    }
    case Kind::Dict:
      break;
  }
  // Dicts without a tag decode member by member under their own keys.
  const std::string tag = tag_of(encoded);
  if (tag.empty()) {
    core::Dict out;
    for (const auto& [key, item] : encoded.as_dict()) out.set(key, decode_tagged(item));
    return core::Value(std::move(out));
  }
  if (tag == "float") return core::Value(decode_float_tag(tag_member(encoded, "v")));
  if (tag == "tuple") {
    const core::Value& items = tag_member(encoded, "v");
    if (!items.is_list()) bad("tuple items are not a list");
    core::Tuple out;
    for (const auto& item : items.as_list()) out.items.push_back(decode_tagged(item));
    return core::Value(std::move(out));
  }
  // Each pair must be a two-item list; list or dict keys are rejected because they cannot serve as
  // keys.
  if (tag == "dict") {
    const core::Value& pairs = tag_member(encoded, "v");
    if (!pairs.is_list()) bad("dict items are not a list");
    core::Dict out;
    for (const auto& pair : pairs.as_list()) {
      if (!pair.is_list() || pair.length() != 2) bad("dict item is not a [key, value] pair");
      core::Value key = decode_tagged(pair.as_list()[0]);
      if (key.is_list() || key.is_dict()) bad("unhashable dict key");
      out.set(std::move(key), decode_tagged(pair.as_list()[1]));
    }
    return core::Value(std::move(out));
  }
  // The shape decides the result: a two-item shape gives a list of rows. Any other shape goes to
  // decode_array, which accepts only a one-item shape.
  if (tag == "ndarray") {
    // Arrays inside general data come back as (nested) lists of floats.
    const core::Value& shape = tag_member(encoded, "shape");
    // For example, shape [2, 3] with six values becomes [[a, b, c], [d, e, f]].
    if (shape.is_list() && shape.length() == 2) {
      core::List rows;
      for (auto& row : decode_matrix(encoded, "array")) {
        core::List items;
        for (double v : row) items.emplace_back(v);
        rows.emplace_back(std::move(items));
      }
      return core::Value(std::move(rows));
    }
    core::List items;
    for (double v : decode_array(encoded, "array")) items.emplace_back(v);
    return core::Value(std::move(items));
  }
  // An unrecognized tag is an error rather than being read as a plain dict.
  bad("unknown tag " + core::py_repr(core::Value(tag)));
}

// Writes shape [n] and dtype "float64", with non-finite values wrapped by encode_float.
core::Value encode_array(const std::vector<double>& values) {
  core::List data;
  data.reserve(values.size());
  for (double v : values) data.push_back(encode_float(v));
  return core::Value::dict(
      {{kTagKey, "ndarray"},
       {"dtype", "float64"},
       {"shape", core::Value::list({static_cast<std::int64_t>(values.size())})},
       {"v", core::Value(std::move(data))}});
}

// Flattens row-major and takes the width from the first row, so ragged rows throw. No rows gives
// shape [0, 0].
core::Value encode_matrix(const std::vector<std::vector<double>>& rows) {
  const std::size_t cols = rows.empty() ? 0 : rows.front().size();
  core::List data;
  for (const auto& row : rows) {
    if (row.size() != cols) throw core::ValueError("array rows differ in length");
    for (double v : row) data.push_back(encode_float(v));
  }
  return core::Value::dict({{kTagKey, "ndarray"},
                            {"dtype", "float64"},
                            {"shape", core::Value::list({static_cast<std::int64_t>(rows.size()),
                                                         static_cast<std::int64_t>(cols)})},
                            {"v", core::Value(std::move(data))}});
}

// A plain list of numbers is accepted as is. A tagged record must have a one-item int shape equal
// to its value count, e.g. [3] with three values.
std::vector<double> decode_array(const core::Value& encoded, const std::string& what) {
  std::vector<double> out;
  if (encoded.is_list()) {
    for (const auto& v : encoded.as_list()) out.push_back(number_in_array(v, what));
    return out;
  }
  if (tag_of(encoded) != "ndarray") {
    throw core::ValueError(what + ": expected an array, found " + std::string(encoded.type_name()));
  }
  const core::Value& shape = tag_member(encoded, "shape");
  const core::Value& data = tag_member(encoded, "v");
  if (!shape.is_list() || shape.length() != 1 || !shape.as_list()[0].is_int() || !data.is_list() ||
      shape.as_list()[0].as_int() != static_cast<std::int64_t>(data.length())) {
    throw core::ValueError(what + ": damaged one-dimensional array");
  }
  for (const auto& v : data.as_list()) out.push_back(number_in_array(v, what));
  return out;
}

// Accepts a plain list of row lists, each read by decode_array, or a tagged record with a two-item
// int shape.
std::vector<std::vector<double>> decode_matrix(const core::Value& encoded,
                                               const std::string& what) {
  std::vector<std::vector<double>> out;
  if (encoded.is_list()) {
    for (const auto& row : encoded.as_list()) {
      if (!row.is_list()) throw core::ValueError(what + ": expected a list of rows");
      out.push_back(decode_array(row, what));
    }
    return out;
  }
  if (tag_of(encoded) != "ndarray") {
    throw core::ValueError(what + ": expected an array, found " + std::string(encoded.type_name()));
  }
  const core::Value& shape = tag_member(encoded, "shape");
  const core::Value& data = tag_member(encoded, "v");
  if (!shape.is_list() || shape.length() != 2 || !shape.as_list()[0].is_int() ||
      !shape.as_list()[1].is_int() || !data.is_list()) {
    throw core::ValueError(what + ": damaged two-dimensional array");
  }
  const std::int64_t rows = shape.as_list()[0].as_int();
  const std::int64_t cols = shape.as_list()[1].as_int();
  // The division test comes before the product, so a shape whose rows * cols would overflow int64
  // is rejected first. [3, 2] passes with 6 values and fails with 5, and a zero-width shape passes
  // only with no values.
  if (rows < 0 || cols < 0 ||
      (cols > 0 && rows > static_cast<std::int64_t>(data.length()) / cols) ||
      rows * cols != static_cast<std::int64_t>(data.length())) {
    throw core::ValueError(what + ": array shape does not match its values");
  }
  const auto& items = data.as_list();
  for (std::int64_t r = 0; r < rows; ++r) {
    std::vector<double> row;
    row.reserve(static_cast<std::size_t>(cols));
    for (std::int64_t c = 0; c < cols; ++c) {
      // Row-major: row r, column c is flat item r * cols + c.
      row.push_back(number_in_array(items[static_cast<std::size_t>(r * cols + c)], what));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Stricter than ==: kinds must match, so int 1 and float 1.0 differ. Floats compare by bits, so
// 0.0 and -0.0 differ, yet any two NaNs match. Dicts compare pair by pair in order, so the same
// entries in another order differ.
bool identical(const core::Value& a, const core::Value& b) {
  using Kind = core::Value::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::None:
      return true;
    case Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Kind::Int:
      return a.as_int() == b.as_int();
    case Kind::Float: {
      const double x = a.as_double();
      const double y = b.as_double();
      if (std::isnan(x) && std::isnan(y)) return true;
      return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    }
    case Kind::Str:
      return a.as_str() == b.as_str();
    case Kind::List:
    case Kind::Tuple: {
      const auto& x = a.items();
      const auto& y = b.items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Dict: {
      const auto& x = a.as_dict().items();
      const auto& y = b.as_dict().items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i].first, y[i].first) || !identical(x[i].second, y[i].second)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

}  // namespace orvellan::state
