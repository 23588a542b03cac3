/*
 * Cleans a CSV table for a classifier, streaming each rewritten record into an AtomicOutput.
 * Attribute cells become plain integers, float text (truncated when rounding is set) or a CRC-32
 * code, and the last cell becomes a class id from ClassIds. Each new class is recorded in a
 * process-wide SecondCleanState: clean holds a mutex for the whole run and resets that state
 * first, and state() returns a copy under the same mutex. After the output is committed, the class
 * count is checked, and when ids are not "0".."n-1" in numeric order, makecontiguous builds a
 * renumbering.
 */
#include "quandrivel/clean_second.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "quandrivel/clean_io.hpp"
#include "quandrivel/cleaning.hpp"

namespace orvellan::quandrivel {

namespace {

// Both statics are function-local and built on first use; every access to the shared state in this
// file happens while this mutex is held.
std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

SecondCleanState& shared_state() {
  static SecondCleanState s;
  return s;
}

// A zlib CRC-32 of the bytes of s, used as a numeric code for text that is not a number.
std::uint32_t text_crc(const std::string& s) {
  return static_cast<std::uint32_t>(crc32(
      crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// int(s) written back in plain decimal, for any length of digits.
std::optional<std::string> whole_number_text(const std::string& s) {
  // Texts beyond int64 fall through to a digit-by-digit parse that drops leading zeros and skips
  // underscores between digits; an all-zero text gives "0" without a sign.
  if (const auto v = core::parse_py_int(s)) return std::to_string(*v);
  std::size_t i = 0;
  std::size_t j = s.size();
  auto ascii_space = [](char c) { return static_cast<unsigned char>(c) < 0x80 && is_py_space(c); };
  while (i < j && ascii_space(s[i])) ++i;
  while (j > i && ascii_space(s[j - 1])) --j;
  bool negative = false;
  if (i < j && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == j) return std::nullopt;
  std::string digits;
  for (std::size_t k = i; k < j; ++k) {
    const char c = s[k];
    if (c >= '0' && c <= '9') {
      if (!digits.empty() || c != '0') digits.push_back(c);
    } else if (c == '_' && k > i && s[k - 1] >= '0' && s[k - 1] <= '9' && k + 1 < j &&
               s[k + 1] >= '0' && s[k + 1] <= '9') {
      continue;
    } else {
      return std::nullopt;
    }
  }
  if (digits.empty()) return std::string("0");
  return (negative ? "-" : "") + digits;
}

// trunc(v * 10^p) / 10^p in double precision; nullopt when v * 10^p is not
// finite. A zero result is +0.0, as the integer the truncation gives.
std::optional<double> truncate_places(double v, int places) {
  // Example: v = 3.14159 at places 2 gives scaled 314.159, trunc 314, result 3.14; the zero checks
  // turn -0.0, as from -0.004 at two places, into +0.0.
  const double scale = std::pow(10.0, places);
  const double scaled = v * scale;
  if (!std::isfinite(scaled)) return std::nullopt;
  double t = std::trunc(scaled);
  if (t == 0) t = 0.0;
  double r = t / scale;
  if (r == 0) r = 0.0;
  return r;
}

// The per-call work of the class label conversion.
class ClassIds {
 public:
  // mapping_ is held by reference and must outlive the object; by_text_ and by_code_ remember the
  // index given to each id or code during this one call.
  ClassIds(SecondCleanState& state, const core::Dict& mapping, int rounding)
      : state_(state), mapping_(mapping), rounding_(rounding) {}

  // A label takes one of three routes: the user mapping, a finite float, or a CRC-32 of other
  // text. A new class appends to classlist and raw_classlist at the same index, and also to
  // revmapping except for mapped labels.
  std::string convert(const std::string& s) {
    if (s.empty())
      throw core::ValueError("All cells in the target column must contain a class label.");
    if (!mapping_.empty()) return mapped(s);
    const auto value = core::parse_py_float(s);
    if (value && std::isfinite(*value)) {
      const auto step = truncate_places(*value, rounding_ == -1 ? 2 : rounding_);
      // The id is the integer part of the truncated value, so "2.999" at two places gives 2.99 and
      // id "2"; if truncation overflows, the unscaled value is used instead.
      const std::string id = exact_integer_text(step ? *step : *value);
      if (!by_text_.count(id)) {
        by_text_[id] = state_.classlist.size();
        state_.classlist.emplace_back(id);
        state_.raw_classlist.push_back(s);
        state_.revmapping.set(core::Value(id), core::Value(s));
      }
      return id;
    }
    // Non-numeric labels store their CRC-32 in classlist, but the cell written is the label's
    // index in classlist; for example, a first such label after two numeric classes writes "2".
    const std::uint32_t c = text_crc(s);
    auto found = by_code_.find(c);
    if (found == by_code_.end()) {
      found = by_code_.emplace(c, state_.classlist.size()).first;
      state_.classlist.emplace_back(static_cast<std::int64_t>(c));
      state_.raw_classlist.push_back(s);
      state_.revmapping.set(core::Value(static_cast<std::int64_t>(c)), core::Value(s));
    }
    return std::to_string(found->second);
  }

 private:
  std::string mapped(const std::string& s) {
    const core::Value* m = mapping_.find(core::Value(s));
    if (m == nullptr) {
      throw core::ValueError("Class label '" + s +
                             "' encountered in input not defined in user-provided mapping.");
    }
    // m must equal int(m); int() failing is its own error.
    bool whole = false;
    // Mirrors int(m) == m: ints and bools are whole, a float must have no fraction, NaN and
    // infinity raise as int() would, and a str that int() accepts still fails the equality.
    if (m->is_int() || m->is_bool()) {
      whole = true;
    } else if (m->is_float()) {
      const double d = m->as_double();
      if (std::isnan(d)) throw core::ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw core::OverflowError("cannot convert float infinity to integer");
      whole = d == std::trunc(d);
    } else if (m->is_str()) {
      if (!core::parse_py_int(m->as_str()) && !whole_number_text(m->as_str())) {
        throw core::ValueError("invalid literal for int() with base 10: " +
                               core::py_repr_str(m->as_str()));
      }
      whole = false;  // a str never equals an int
    } else {
      throw core::TypeError(
          "int() argument must be a string, a bytes-like object or a real "
          "number, not '" +
          std::string(m->type_name()) + "'");
    }
    if (!whole) throw core::ValueError("Class labels must be mapped to integer values.");
    // The id is the mapped value printed as Python's str() prints it.
    const std::string id = core::py_str(*m);
    if (!by_text_.count(id)) {
      by_text_[id] = state_.classlist.size();
      state_.classlist.emplace_back(id);
      state_.raw_classlist.push_back(s);
    }
    return id;
  }

  SecondCleanState& state_;
  const core::Dict& mapping_;
  int rounding_;
  std::unordered_map<std::string, std::size_t> by_text_;
  std::unordered_map<std::uint32_t, std::size_t> by_code_;
};

// A quadratic scan; each duplicated name is listed once, in the order of its second appearance.
std::vector<std::string> repeated_names(const std::vector<std::string>& header) {
  std::vector<std::string> repeated;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const bool seen_before =
        std::find(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(i), header[i]) !=
        header.begin() + static_cast<std::ptrdiff_t>(i);
    if (seen_before && std::find(repeated.begin(), repeated.end(), header[i]) == repeated.end()) {
      repeated.push_back(header[i]);
    }
  }
  return repeated;
}

}  // namespace

// Whole numbers print as plain integers ("007" becomes "7"), and other non-NaN floats print as
// repr, truncated unless rounding is -1. Anything else, including NaN and an overflowing
// truncation such as "inf" at some places, becomes its CRC-32 in decimal.
std::string SecondCleaner::convert(const std::string& s, int rounding) {
  if (auto whole = whole_number_text(s)) return *whole;
  if (const auto value = core::parse_py_float(s); value && !std::isnan(*value)) {
    if (rounding == -1) return core::py_repr(*value);
    if (const auto truncated = truncate_places(*value, rounding)) return core::py_repr(*truncated);
  }
  return std::to_string(text_crc(s));
}

// Sorts entries stably by their float value and requires the i-th to be the text str(i), so ["1",
// "0"] passes and ["0", "2"] fails; an integer entry (a CRC code) fails the test wherever it
// sorts.
bool SecondCleaner::iscontiguous(const core::List& classlist) {
  std::vector<std::pair<double, std::size_t>> keyed;
  for (std::size_t i = 0; i < classlist.size(); ++i) {
    const core::Value& entry = classlist[i];
    double key;
    if (entry.is_str()) {
      const auto v = core::parse_py_float(entry.as_str());
      if (!v) {
        throw core::ValueError("could not convert string to float: " +
                               core::py_repr_str(entry.as_str()));
      }
      key = *v;
    } else {
      key = entry.as_double();
    }
    keyed.emplace_back(key, i);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    const core::Value& entry = classlist[keyed[i].second];
    if (!entry.is_str() || entry.as_str() != std::to_string(i)) return false;
  }
  return true;
}

core::Dict SecondCleaner::makecontiguous(const core::List& classlist,
                                         const core::Dict& revmapping) {
  core::Dict result;
  for (std::size_t i = 0; i < classlist.size(); ++i) {
    // Keys are the raw labels when revmapping has entries, and the ids otherwise; values number
    // the classes in order of first appearance.
    const core::Value key = revmapping.empty() ? classlist[i] : revmapping.at(classlist[i]);
    result.set(key, core::Value(static_cast<std::int64_t>(i)));
  }
  return result;
}

SecondCleanState SecondCleaner::state() {
  std::lock_guard<std::mutex> lock(state_mutex());
  // The state is returned by value, so the caller's copy is unaffected by a later clean.
  return shared_state();
}

SecondCleanResult SecondCleaner::clean(const std::string& filename, const std::string& outfile,
                                       int rounding, bool headerless, const core::Dict& mapping) {
  std::lock_guard<std::mutex> lock(state_mutex());
  SecondCleanState& state = shared_state();
  // Reset under the lock so each call starts with no classes; the filled state stays behind after
  // return for state() to read.
  state = SecondCleanState{};
  SecondCleanResult result;

  core::CsvReader reader(filename);
  refuse_same_file(filename, outfile, "cleaning");
  auto output = std::make_unique<AtomicOutput>(outfile);
  ClassIds class_ids(state, mapping, rounding);

  std::vector<std::string> header;
  bool has_header = false;
  std::vector<std::string> fields;
  if (!headerless) has_header = reader.read_row(header);

  std::int64_t rowcount = 0;
  std::size_t rowlen = 0;
  std::string out;
  while (reader.read_row(fields)) {
    // Blank lines are skipped and not counted, so row numbers in messages count only non-empty
    // records.
    if (fields.empty()) continue;
    ++rowcount;
    // The header and width checks run on the first data row, so a header with no data rows is
    // never checked.
    if (rowcount == 1) {
      rowlen = fields.size();
      if (has_header) {
        const auto repeated = repeated_names(header);
        if (!repeated.empty()) {
          throw core::ValueError(
              "RFC 4180 CSV format violation in header: Each column must have unique name. "
              "Duplicates: " +
              py_list_repr(repeated) + "\n" + "Header:" + py_list_repr(header));
        }
      }
      if (fields.size() < 2) {
        throw core::ValueError(
            "Table must contain at least 1 input attribute column and 1 label column.");
      }
    }
    // Every row must match the first data row's width; the header's own width is not compared.
    if (fields.size() != rowlen) {
      throw core::ValueError("RFC 4180 CSV format violation in row " + std::to_string(rowcount) +
                             ": Each line must contain the same number of fields throughout the "
                             "file.");
    }
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
      out += convert(remove_bad_chars(fields[i]), rounding);
      out.push_back(',');
    }
    out += class_ids.convert(remove_bad_chars(fields.back()));
    out.push_back('\n');
    // Output is buffered and written out once the buffer holds at least 1 MiB.
    if (out.size() >= (1u << 20)) {
      output->write(out);
      out.clear();
    }
  }
  // The output is complete before the class checks, which judge the whole.
  output->write(out);
  // Committing before the class checks leaves the cleaned file in place even when those checks
  // then throw.
  output->commit();

  if (state.classlist.size() < 2) throw core::ValueError("Minimum amount classes must be 2.");
  // Each row having its own class is taken as regression, as with 5 rows carrying 5 distinct
  // labels.
  if (static_cast<std::int64_t>(state.classlist.size()) == rowcount) {
    throw core::ValueError(
        "This looks like a regression problem. This version can only deal with classification.");
  }
  result.n_classes = static_cast<std::int64_t>(state.classlist.size());
  result.rowcount = rowcount;
  result.n_attrs = static_cast<std::int64_t>(rowlen) - 1;
  result.contiguous = iscontiguous(state.classlist);
  if (!result.contiguous) result.mapping = makecontiguous(state.classlist, state.revmapping);
  if (headerless) {
    // Three headerless columns give the header 0, 1, target and the original header 0, 1, 2.
    for (std::size_t i = 0; i + 1 < rowlen; ++i) result.header.push_back(std::to_string(i));
    result.header.emplace_back("target");
    for (std::size_t i = 0; i < rowlen; ++i) result.ogheader.push_back(std::to_string(i));
  } else {
    result.header = header;
    result.ogheader = header;
  }
  result.raw_classlist = state.raw_classlist;
  return result;
}

// Packs the result as an 8-tuple in field order, with each list of names as a list.
core::Value to_value(const SecondCleanResult& result) {
  auto texts = [](const std::vector<std::string>& v) {
    return core::Value(core::List(v.begin(), v.end()));
  };
  return core::Value(core::Tuple{{core::Value(result.n_classes), core::Value(result.rowcount),
                                  core::Value(result.n_attrs), core::Value(result.contiguous),
                                  core::Value(result.mapping), texts(result.header),
                                  texts(result.ogheader), texts(result.raw_classlist)}});
}

}  // namespace orvellan::quandrivel
