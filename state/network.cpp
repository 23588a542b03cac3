/*
 * Converts networks of Linear and ReLU layers to and from a versioned JSON document, and renders
 * them in torch's printed forms for modules, tensors and sizes. Writing goes through
 * network_to_json: it validates the network, then emits each parameter's dtype, shape,
 * requires_grad and data, with nan and the infinities written as strings. Reading limits the text
 * to kMaxNetworkFileBytes and checks every member through helpers that throw ValueError naming the
 * layer and field. It narrows float32 values to the float their text denotes and runs
 * validate_network before returning. tensor_text lets ElementFormatter pick one notation and width
 * from the printed values, then lays out rows and suffixes within 80 columns.
 */
#include "state/network.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/pytext.hpp"
#include "state/file_io.hpp"

namespace orvellan::state {

namespace {

// Every document carries this name and version; reading accepts versions from 1 up to
// kFormatVersion and rejects all others.
constexpr const char* kFormatName = "orvellan-network";
constexpr std::int64_t kFormatVersion = 1;
// Widths and element counts beyond this are not networks this system builds.
constexpr std::int64_t kMaxExtent = std::int64_t{1} << 31;

std::string layer_name(std::size_t index) { return "layer " + std::to_string(index); }

// The float32 value whose shortest text reads back as d. The text of a
// float32 is read as a double first; that double rounds back to the float in
// all but borderline cases, which the neighbours settle.
float float32_from_read_double(double d) {
  const float f = static_cast<float>(d);
  // A d that is already exactly a float32 value, or is nan or infinite, is returned without any
  // text check.
  if (static_cast<double>(f) == d || !std::isfinite(d)) return f;
  auto reads_back_as_d = [d](float candidate) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, candidate);
    double back = 0;
    std::from_chars(text, written.ptr, back);
    return back == d;
  };
  // The rounded float is accepted if its shortest text reads back as d. Otherwise the floats one
  // step up and one step down are tried, and f is kept if neither reads back as d.
  if (reads_back_as_d(f)) return f;
  for (float candidate : {std::nextafter(f, std::numeric_limits<float>::infinity()),
                          std::nextafter(f, -std::numeric_limits<float>::infinity())}) {
    if (reads_back_as_d(candidate)) return candidate;
  }
  return f;
}

// JSON has no number form for nan and the infinities, so they go out as the strings number_of
// reads back. A float32 uses its shortest float text, so 0.1f prints as 0.1 rather than the
// double's 0.10000000149011612. A float64 goes through append_py_repr.
void append_value_text(std::string& out, double v, DType dtype) {
  if (std::isnan(v)) {
    out += "\"nan\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"inf\"" : "\"-inf\"";
  } else if (dtype == DType::Float32) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, static_cast<float>(v));
    const std::string_view digits(text, static_cast<std::size_t>(written.ptr - text));
    out += digits;
    // A whole value keeps a point so that it reads back as a float (and -0 keeps its sign).
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
  } else {
    core::append_py_repr(out, v);
  }
}

// Encodes nan and the infinities as the same strings append_value_text writes, so a Value-built
// document and a text-built one carry the same data.
core::Value value_of_number(double v) {
  if (std::isnan(v)) return core::Value("nan");
  if (std::isinf(v)) return core::Value(v > 0 ? "inf" : "-inf");
  return core::Value(v);
}

core::Value parameter_to_value(const Parameter& p) {
  core::List shape;
  for (auto d : p.shape) shape.emplace_back(d);
  core::List data;
  data.reserve(p.values.size());
  for (double v : p.values) data.push_back(value_of_number(v));
  return core::Value::dict({{"dtype", std::string(dtype_name(p.dtype))},
                            {"shape", core::Value(std::move(shape))},
                            {"requires_grad", p.requires_grad},
                            {"data", core::Value(std::move(data))}});
}

// Writes the members parameter_to_value builds, in the same order, straight into the output string
// without building a Value.
void append_parameter_json(std::string& out, const Parameter& p) {
  out += "{\"dtype\": \"";
  out += dtype_name(p.dtype);
  out += "\", \"shape\": [";
  for (std::size_t i = 0; i < p.shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(p.shape[i]);
  }
  out += "], \"requires_grad\": ";
  out += p.requires_grad ? "true" : "false";
  out += ", \"data\": [";
  for (std::size_t i = 0; i < p.values.size(); ++i) {
    if (i) out += ", ";
    append_value_text(out, p.values[i], p.dtype);
  }
  out += "]}";
}

// Reading plain data: each helper names where the document is wrong.
[[noreturn]] void malformed(const std::string& where, const std::string& what) {
  throw core::ValueError("not a network document: " + where + ": " + what);
}

// Returns a reference into object, valid as long as object lives. A missing key throws, naming
// both where and the key.
const core::Value& member(const core::Value& object, const char* key, const std::string& where) {
  const core::Value* found = object.get(core::Value(key));
  if (!found) malformed(where, std::string("missing \"") + key + "\"");
  return *found;
}

// Only integer values from 0 to 2^31 pass; anything else, such as a float or a string, is rejected
// with its type name.
std::int64_t extent(const core::Value& v, const std::string& where) {
  if (!v.is_int()) malformed(where, "expected a whole number, found " + std::string(v.type_name()));
  const std::int64_t n = v.as_int();
  if (n < 0 || n > kMaxExtent) malformed(where, "value " + std::to_string(n) + " out of range");
  return n;
}

// Accepts ints, floats and the three strings append_value_text writes. For float32, an int
// converts straight to float while other values go through float32_from_read_double. A finite
// value too large for float32, such as 1e39, turns into infinity and is rejected, while a written
// "inf" passes.
double number_of(const core::Value& v, DType dtype, const std::string& where) {
  double d = 0;
  if (v.is_float()) {
    d = v.as_double();
  } else if (v.is_int()) {
    d = static_cast<double>(v.as_int());
  } else if (v.is_str() && v.as_str() == "nan") {
    d = std::numeric_limits<double>::quiet_NaN();
  } else if (v.is_str() && v.as_str() == "inf") {
    d = std::numeric_limits<double>::infinity();
  } else if (v.is_str() && v.as_str() == "-inf") {
    d = -std::numeric_limits<double>::infinity();
  } else {
    malformed(where, "expected a number, found " + std::string(v.type_name()));
  }
  if (dtype == DType::Float32) {
    const float f = v.is_int() ? static_cast<float>(v.as_int()) : float32_from_read_double(d);
    if (std::isinf(f) && !std::isinf(d)) malformed(where, "value out of float32 range");
    d = static_cast<double>(f);
  }
  return d;
}

// Allows at most 8 dimensions. The running element count is checked after each factor, so shape
// [65536, 65536] fails at the second extent, before any data is read, and the product stays within
// int64. An empty shape means one scalar value.
Parameter parameter_from_value(const core::Value& v, const std::string& where) {
  if (!v.is_dict()) malformed(where, "expected an object");
  Parameter p;
  const core::Value& dtype = member(v, "dtype", where);
  if (dtype.is_str() && dtype.as_str() == "float32") {
    p.dtype = DType::Float32;
  } else if (dtype.is_str() && dtype.as_str() == "float64") {
    p.dtype = DType::Float64;
  } else {
    malformed(where, "unsupported dtype " + core::py_repr(dtype));
  }
  const core::Value& shape = member(v, "shape", where);
  if (!shape.is_list() || shape.length() > 8) malformed(where, "bad shape");
  std::int64_t count = 1;
  for (const auto& d : shape.as_list()) {
    p.shape.push_back(extent(d, where + " shape"));
    count *= p.shape.back();
    if (count > kMaxExtent) malformed(where, "too many elements");
  }
  const core::Value& grad = member(v, "requires_grad", where);
  if (!grad.is_bool()) malformed(where, "requires_grad is not a boolean");
  p.requires_grad = grad.as_bool();
  const core::Value& data = member(v, "data", where);
  if (!data.is_list()) malformed(where, "data is not a list");
  // The data list must hold exactly as many values as the shape's product.
  if (static_cast<std::int64_t>(data.length()) != count) {
    malformed(where, "data holds " + std::to_string(data.length()) + " values for " +
                         std::to_string(count) + " elements");
  }
  p.values.reserve(data.length());
  for (const auto& x : data.as_list()) p.values.push_back(number_of(x, p.dtype, where));
  return p;
}

// Callers pass only finite values with precision 0 or 4. The largest double has 309 digits before
// the point, which with a sign, a point and four decimals fits in 512 bytes.
std::string format_fixed(double v, int precision) {
  char text[512];
  std::snprintf(text, sizeof text, "%.*f", precision, v);
  return text;
}

std::string format_sci(double v, int precision) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", precision, v);
  return text;
}

std::string nonfinite_text(double v) { return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf"); }

// The tensor library's element formatter for floating tensors (precision 4,
// line width 80, threshold 1000, 3 edge items).
class ElementFormatter {
 public:
  // Only finite nonzero values decide the layout. If all are whole, scientific notation is used
  // when the largest magnitude exceeds 1000 times the smallest or exceeds 1e8, and otherwise the
  // width is the digits plus one for the trailing point. Values that are not whole also switch to
  // scientific when the smallest is below 1e-4. For example, 1.5 and 2000 give a ratio of 1333,
  // hence scientific notation with width 10 ("1.5000e+00"), while 0.5 and 2.25 stay fixed with
  // width 6.
  explicit ElementFormatter(const std::vector<double>& values) {
    std::vector<double> nonzero_finite;
    for (double v : values) {
      if (std::isfinite(v) && v != 0) nonzero_finite.push_back(v);
    }
    // With no finite nonzero values (all zeros, or only nan and inf), the defaults remain: integer
    // mode with width 1, so 0 prints as "0.".
    if (nonzero_finite.empty()) return;
    double lo = std::numeric_limits<double>::infinity();
    double hi = 0;
    for (double v : nonzero_finite) {
      lo = std::min(lo, std::fabs(v));
      hi = std::max(hi, std::fabs(v));
    }
    for (double v : nonzero_finite) {
      if (v != std::ceil(v)) {
        int_mode_ = false;
        break;
      }
    }
    if (int_mode_) {
      if (hi / lo > 1000. || hi > 1.e8) {
        sci_mode_ = true;
        for (double v : nonzero_finite) width_ = std::max(width_, format_sci(v, 4).size());
      } else {
        for (double v : nonzero_finite) width_ = std::max(width_, format_fixed(v, 0).size() + 1);
      }
    } else if (hi / lo > 1000. || hi > 1.e8 || lo < 1.e-4) {
      sci_mode_ = true;
      for (double v : nonzero_finite) width_ = std::max(width_, format_sci(v, 4).size());
    } else {
      for (double v : nonzero_finite) width_ = std::max(width_, format_fixed(v, 4).size());
    }
  }

  std::size_t width() const { return width_; }

  // Right-aligns each element to width_, so with width 6 the value 1 becomes four spaces followed
  // by "1."; nan and inf are padded the same way but never set the width.
  std::string format(double v) const {
    std::string text;
    if (!std::isfinite(v)) {
      text = nonfinite_text(v);
    } else if (sci_mode_) {
      text = format_sci(v, 4);
    } else if (int_mode_) {
      text = format_fixed(v, 0) + ".";
    } else {
      text = format_fixed(v, 4);
    }
    if (text.size() < width_) text.insert(0, width_ - text.size(), ' ');
    return text;
  }

 private:
  // int_mode_ holds while every counted value is whole; sci_mode_, once set, takes precedence over
  // it in format.
  bool int_mode_ = true;
  bool sci_mode_ = false;
  std::size_t width_ = 1;
};

constexpr std::size_t kLineWidth = 80;
constexpr std::size_t kEdgeItems = 3;
// Tensors with more than this many elements print only kEdgeItems entries at each end of every
// dimension.
constexpr std::int64_t kSummaryThreshold = 1000;

// Each element takes its width plus 2 for the separator; per_line is how many fit in 80 columns
// after indent, and at least 1. With width 6 and indent 7 that is (80-7)/8 = 9 per line, and the
// tenth element starts a new line indented 8.
std::string vector_text(const double* row, std::size_t n, std::size_t indent, bool summarize,
                        const ElementFormatter& formatter) {
  const std::size_t element_length = formatter.width() + 2;
  const std::size_t per_line =
      std::max<std::size_t>(1, indent >= kLineWidth ? 0 : (kLineWidth - indent) / element_length);
  std::vector<std::string> data;
  if (summarize && n > 2 * kEdgeItems) {
    for (std::size_t i = 0; i < kEdgeItems; ++i) data.push_back(formatter.format(row[i]));
    // The ellipsis counts as one element when lines are broken.
    data.push_back(" ...");
    for (std::size_t i = n - kEdgeItems; i < n; ++i) data.push_back(formatter.format(row[i]));
  } else {
    for (std::size_t i = 0; i < n; ++i) data.push_back(formatter.format(row[i]));
  }
  std::string out = "[";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) {
      if (i % per_line == 0) {
        out += ",\n" + std::string(indent + 1, ' ');
      } else {
        out += ", ";
      }
    }
    out += data[i];
  }
  return out + "]";
}

}  // namespace

std::string_view dtype_name(DType dtype) { return dtype == DType::Float32 ? "float32" : "float64"; }

// An empty shape gives 1, as for a scalar; any zero extent gives 0.
std::int64_t Parameter::numel() const {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

// Values are compared bit for bit, so 0.0 and -0.0 differ, while any two NaNs count as equal
// whatever their bits.
bool Parameter::operator==(const Parameter& other) const {
  if (dtype != other.dtype || shape != other.shape || requires_grad != other.requires_grad ||
      values.size() != other.values.size()) {
    return false;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const bool both_nan = std::isnan(values[i]) && std::isnan(other.values[i]);
    if (!both_nan &&
        std::bit_cast<std::uint64_t>(values[i]) != std::bit_cast<std::uint64_t>(other.values[i])) {
      return false;
    }
  }
  return true;
}

// The weight is shaped [out, in]. With Float32 every value is rounded to float and back, so layers
// built here pass validate_network's float32 check. Both parameters are marked as requiring grad.
LinearLayer make_linear(std::int64_t in_features, std::int64_t out_features,
                        std::vector<double> weight, std::optional<std::vector<double>> bias,
                        DType dtype) {
  LinearLayer layer;
  layer.in_features = in_features;
  layer.out_features = out_features;
  auto narrow = [dtype](std::vector<double>& values) {
    if (dtype == DType::Float32) {
      for (double& v : values) v = static_cast<double>(static_cast<float>(v));
    }
  };
  narrow(weight);
  layer.weight = Parameter{dtype, {out_features, in_features}, std::move(weight), true};
  if (bias) {
    narrow(*bias);
    layer.bias = Parameter{dtype, {out_features}, std::move(*bias), true};
  }
  return layer;
}

// Only Linear layers are checked: each width must lie in 0..2^31, and weight must be shaped
// exactly [out, in]. Each parameter must hold numel values, and float32 values must be exactly
// representable, with nan exempt. A bias may also be shaped [], holding one value.
void validate_network(const Network& network) {
  for (std::size_t i = 0; i < network.layers.size(); ++i) {
    const auto* linear = std::get_if<LinearLayer>(&network.layers[i]);
    if (!linear) continue;
    const std::string where = layer_name(i);
    if (linear->in_features < 0 || linear->out_features < 0 || linear->in_features > kMaxExtent ||
        linear->out_features > kMaxExtent) {
      malformed(where, "width out of range");
    }
    auto check_values = [&where](const Parameter& p, const char* name) {
      if (p.numel() != static_cast<std::int64_t>(p.values.size())) {
        malformed(where, std::string(name) + " holds " + std::to_string(p.values.size()) +
                             " values for " + std::to_string(p.numel()) + " elements");
      }
      if (p.dtype == DType::Float32) {
        for (double v : p.values) {
          if (!std::isnan(v) && static_cast<double>(static_cast<float>(v)) != v) {
            malformed(where, std::string(name) + " holds a value that is not a float32");
          }
        }
      }
    };
    const std::vector<std::int64_t> weight_shape{linear->out_features, linear->in_features};
    if (linear->weight.shape != weight_shape) malformed(where, "weight shape is not [out, in]");
    check_values(linear->weight, "weight");
    if (linear->bias) {
      const auto& shape = linear->bias->shape;
      if (!(shape.empty() || (shape.size() == 1 && shape[0] == linear->out_features))) {
        malformed(where, "bias shape is neither [out] nor []");
      }
      check_values(*linear->bias, "bias");
    }
  }
}

// The pointers refer into network.layers and become invalid once the network is destroyed or its
// layers vector reallocates.
std::vector<const Parameter*> trainable_parameters(const Network& network) {
  std::vector<const Parameter*> out;
  for (const auto& layer : network.layers) {
    if (const auto* linear = std::get_if<LinearLayer>(&layer)) {
      if (linear->weight.requires_grad) out.push_back(&linear->weight);
      if (linear->bias && linear->bias->requires_grad) out.push_back(&*linear->bias);
    }
  }
  return out;
}

// Prints each layer indented two spaces on its own line, for example "(0): Linear(in_features=3,
// out_features=2, bias=True)" and then "(1): ReLU()", closed by ")" on a final line. An empty
// network prints "Sequential()".
std::string module_text(const Network& network) {
  std::string out = "Sequential(";
  if (!network.layers.empty()) out += "\n";
  for (std::size_t i = 0; i < network.layers.size(); ++i) {
    out += "  (" + std::to_string(i) + "): ";
    if (const auto* linear = std::get_if<LinearLayer>(&network.layers[i])) {
      out += "Linear(in_features=" + std::to_string(linear->in_features) +
             ", out_features=" + std::to_string(linear->out_features) +
             ", bias=" + (linear->bias ? "True" : "False") + ")";
    } else {
      out += "ReLU()";
    }
    out += "\n";
  }
  return out + ")";
}

std::string tensor_text(const Parameter& p) {
  constexpr std::size_t indent = 7;  // "tensor("
  std::vector<std::string> suffixes;
  std::string body;
  const std::int64_t numel = p.numel();
  // An empty tensor prints as []. The size suffix is added unless the shape is one-dimensional, so
  // shape [0, 3] gives tensor([], size=(0, 3)). Float32 is left unnamed, so only float64 gets a
  // dtype suffix.
  if (numel == 0) {
    if (p.shape.size() != 1) {
      std::string size = "size=(";
      for (std::size_t i = 0; i < p.shape.size(); ++i) {
        if (i) size += ", ";
        size += std::to_string(p.shape[i]);
      }
      suffixes.push_back(size + ")");
    }
    if (p.dtype != DType::Float32) suffixes.emplace_back("dtype=torch.float64");
    body = "[]";
  } else {
    if (p.dtype != DType::Float32) suffixes.emplace_back("dtype=torch.float64");
    const bool summarize = numel > kSummaryThreshold;
    // The formatter sees only the values that are printed.
    std::vector<double> shown;
    // rows is shape[0] for a matrix and 1 otherwise; cols is the last extent, or 1 for a scalar.
    const std::size_t rows = p.shape.size() == 2 ? static_cast<std::size_t>(p.shape[0]) : 1;
    const std::size_t cols = p.shape.empty() ? 1 : static_cast<std::size_t>(p.shape.back());
    // When summarizing and n exceeds 6, only indices 0 to 2 and n-3 to n-1 are kept. A 40 by 40
    // weight (1600 elements) thus shows a 6 by 6 corner, and the formatter's width comes from
    // those 36 values alone.
    auto shown_indices = [summarize](std::size_t n) {
      std::vector<std::size_t> idx;
      for (std::size_t i = 0; i < n; ++i) {
        if (!summarize || n <= 2 * kEdgeItems || i < kEdgeItems || i >= n - kEdgeItems) {
          idx.push_back(i);
        }
      }
      return idx;
    };
    const auto row_idx = shown_indices(rows);
    const auto col_idx = shown_indices(cols);
    for (auto r : row_idx) {
      for (auto c : col_idx) shown.push_back(p.values[r * cols + c]);
    }
    const ElementFormatter formatter(shown);
    if (p.shape.empty()) {
      body = formatter.format(p.values[0]);
    } else if (p.shape.size() == 1) {
      body = vector_text(p.values.data(), cols, indent, summarize, formatter);
    } else {
      std::vector<std::string> slices;
      for (std::size_t k = 0; k < row_idx.size(); ++k) {
        // The row of "..." goes after the first three printed rows, and only when rows were
        // actually cut.
        if (k == kEdgeItems && summarize && rows > 2 * kEdgeItems) slices.emplace_back("...");
        slices.push_back(vector_text(p.values.data() + row_idx[k] * cols, cols, indent + 1,
                                     summarize, formatter));
      }
      body = "[";
      for (std::size_t k = 0; k < slices.size(); ++k) {
        // Rows after the first start on a new line indented indent+1 spaces, so they line up under
        // the first row's inner bracket.
        if (k) body += ",\n" + std::string(indent + 1, ' ');
        body += slices[k];
      }
      body += "]";
    }
  }
  if (p.requires_grad) suffixes.emplace_back("requires_grad=True");

  std::string out = "tensor(" + body;
  // last_line is the body length plus 2 for a one-line body, or the length of the last line plus 2
  // after a newline. A suffix moves to its own line, indented 7, when last_line plus its length
  // plus 2 would exceed 80.
  const auto newline = body.rfind('\n');
  std::size_t last_line =
      newline == std::string::npos ? body.size() + 2 : body.size() - newline + 1;
  for (const auto& suffix : suffixes) {
    if (last_line + suffix.size() + 2 > kLineWidth) {
      out += ",\n" + std::string(indent, ' ') + suffix;
      last_line = indent + suffix.size();
    } else {
      out += ", " + suffix;
      last_line += suffix.size() + 2;
    }
  }
  return out + ")";
}

std::string parameter_text(const Parameter& p) {
  return "Parameter containing:\n" + tensor_text(p);
}

// Shape [3, 2] gives torch.Size([3, 2]); a scalar gives torch.Size([]).
std::string size_text(const Parameter& p) {
  std::string out = "torch.Size([";
  for (std::size_t i = 0; i < p.shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(p.shape[i]);
  }
  return out + "])";
}

// Builds the same members as network_to_json, with bias None when absent. Unlike network_to_json,
// it does not call validate_network.
core::Value network_to_value(const Network& network) {
  core::List layers;
  for (const auto& layer : network.layers) {
    if (const auto* linear = std::get_if<LinearLayer>(&layer)) {
      layers.push_back(core::Value::dict(
          {{"type", "Linear"},
           {"in_features", linear->in_features},
           {"out_features", linear->out_features},
           {"weight", parameter_to_value(linear->weight)},
           {"bias", linear->bias ? parameter_to_value(*linear->bias) : core::Value()}}));
    } else {
      layers.push_back(core::Value::dict({{"type", "ReLU"}}));
    }
  }
  return core::Value::dict({{"format", kFormatName},
                            {"version", kFormatVersion},
                            {"module", "Sequential"},
                            {"layers", core::Value(std::move(layers))}});
}

// The format name, a version from 1 to kFormatVersion, module Sequential and a layers list are all
// required. Every Linear layer must carry a bias member, null when it has none. Checks across
// fields, such as the weight shape against the widths, are left to the final validate_network.
Network network_from_value(const core::Value& document) {
  if (!document.is_dict()) malformed("document", "expected an object");
  const core::Value* format = document.get(core::Value("format"));
  if (!format || !(*format == core::Value(kFormatName))) {
    malformed("document", "no \"format\": \"orvellan-network\" member");
  }
  const core::Value& version = member(document, "version", "document");
  if (!version.is_int()) malformed("document", "version is not a whole number");
  if (version.as_int() > kFormatVersion || version.as_int() < 1) {
    malformed("document", "version " + std::to_string(version.as_int()) +
                              " is not supported (this program reads version " +
                              std::to_string(kFormatVersion) + ")");
  }
  const core::Value& module = member(document, "module", "document");
  if (!(module == core::Value("Sequential"))) malformed("document", "module is not a Sequential");
  const core::Value& layers = member(document, "layers", "document");
  if (!layers.is_list()) malformed("document", "layers is not a list");
  Network network;
  for (std::size_t i = 0; i < layers.length(); ++i) {
    const core::Value& layer = layers.as_list()[i];
    const std::string where = layer_name(i);
    if (!layer.is_dict()) malformed(where, "expected an object");
    const core::Value& type = member(layer, "type", where);
    if (type == core::Value("ReLU")) {
      network.layers.emplace_back(ReLULayer{});
    } else if (type == core::Value("Linear")) {
      LinearLayer linear;
      linear.in_features = extent(member(layer, "in_features", where), where + " in_features");
      linear.out_features = extent(member(layer, "out_features", where), where + " out_features");
      linear.weight = parameter_from_value(member(layer, "weight", where), where + " weight");
      const core::Value& bias = member(layer, "bias", where);
      if (!bias.is_none()) linear.bias = parameter_from_value(bias, where + " bias");
      network.layers.emplace_back(std::move(linear));
    } else {
      malformed(where, "unsupported layer type " + core::py_repr(type));
    }
  }
  validate_network(network);
  return network;
}

std::string network_to_json(const Network& network) {
  validate_network(network);
  std::string out = "{\"format\": \"";
  out += kFormatName;
  out += "\", \"version\": " + std::to_string(kFormatVersion) +
         ", \"module\": \"Sequential\", \"layers\": [";
  for (std::size_t i = 0; i < network.layers.size(); ++i) {
    if (i) out += ", ";
    if (const auto* linear = std::get_if<LinearLayer>(&network.layers[i])) {
      out += "{\"type\": \"Linear\", \"in_features\": " + std::to_string(linear->in_features) +
             ", \"out_features\": " + std::to_string(linear->out_features) + ", \"weight\": ";
      append_parameter_json(out, linear->weight);
      out += ", \"bias\": ";
      if (linear->bias) {
        append_parameter_json(out, *linear->bias);
      } else {
        out += "null";
      }
      out += "}";
    } else {
      out += "{\"type\": \"ReLU\"}";
    }
  }
  out += "]}\n";
  return out;
}

Network network_from_json(std::string_view text) {
  // The size limit also applies to text that did not come from a file. A JSON syntax error is
  // rethrown as ValueError with the same "not a network document" prefix.
  if (text.size() > kMaxNetworkFileBytes) malformed("document", "too large");
  core::Value document;
  try {
    document = core::json_loads(text);
  } catch (const core::PyError& e) {
    malformed("document", e.what());
  }
  return network_from_value(document);
}

// Errors from read_file_bounded, including its oversize ValueError, propagate unchanged. Only
// errors from parsing get the path prepended, for example 'x' is not a network document: layer 0:
// missing "type".
Network read_network_file(const std::string& path) {
  const std::string text = read_file_bounded(path, kMaxNetworkFileBytes);
  try {
    return network_from_json(text);
  } catch (const core::ValueError& e) {
    throw core::ValueError("'" + path + "' is " + e.what());
  }
}

// The network is serialized, and so validated, before anything is written, so an invalid network
// leaves the file untouched. The write replaces a link at path instead of following it and is
// synced.
void write_network_file(const Network& network, const std::string& path) {
  write_file_replacing(path, network_to_json(network));
}

}  // namespace orvellan::state
