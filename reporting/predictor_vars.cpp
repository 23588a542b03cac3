/*
 * Turns a predictor run and a model-info record into the mapping the predictor template reads.
 * build_predictor_vars computes ignored and kept column positions, derives two preprocessing flags
 * and sets each key. Texts that become Python source go through quoted_literal, header_comment or
 * system_meter_docstring, and string tables through booster_table, which parses and rewrites them
 * or throws ValueError. No state is shared between calls.
 */
#include "reporting/predictor_vars.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/errors.hpp"
#include "core/literal.hpp"
#include "core/pytext.hpp"

namespace orvellan::reporting {

namespace {

bool contains(const std::vector<std::string>& items, const std::string& s) {
  return std::find(items.begin(), items.end(), s) != items.end();
}

// The ValueError message names the text and, in parentheses, the role given as what, so it shows
// whether a column, the target or an ignored column was bad.
std::int64_t whole_number(const std::string& text, const char* what) {
  const auto n = core::parse_py_int(text);
  if (!n)
    throw core::ValueError(std::string("invalid literal for int() with base 10: ") +
                           core::py_repr_str(text) + " (" + what + ")");
  return *n;
}

// Returns the first match, so a repeated header name gives the same position for both copies.
std::int64_t first_position(const std::vector<std::string>& header, const std::string& name) {
  const auto it = std::find(header.begin(), header.end(), name);
  if (it == header.end()) throw core::ValueError(core::py_repr_str(name) + " is not in list");
  return static_cast<std::int64_t>(it - header.begin());
}

core::Value int_list(const std::vector<std::int64_t>& values) {
  core::List out;
  for (auto v : values) out.emplace_back(v);
  return core::Value(std::move(out));
}

core::Value text_list(const std::vector<std::string>& values) {
  core::List out;
  for (const auto& v : values) out.emplace_back(v);
  return core::Value(std::move(out));
}

// Only spaces and tabs are skipped, so a table spread over several lines is rejected.
void skip_blanks(std::string_view text, std::size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
}

// at is the offset in the table text where parsing stopped.
[[noreturn]] void bad_table(std::size_t at) {
  throw core::ValueError("boosted-tree table is not of the form {k: np.array([...]), ...} (at " +
                         std::to_string(at) + ")");
}

}  // namespace

// Headerless runs take the ignored columns as numbers in the order given; otherwise the header is
// scanned, giving ascending positions and dropping names not in the header.
std::vector<std::int64_t> ignored_positions(const PredictorRun& run) {
  std::vector<std::int64_t> out;
  if (run.headerless) {
    for (const auto& c : run.igncol) out.push_back(whole_number(c, "ignored column"));
    return out;
  }
  for (std::size_t i = 0; i < run.csv_header.size(); ++i)
    if (contains(run.igncol, run.csv_header[i])) out.push_back(static_cast<std::int64_t>(i));
  return out;
}

std::vector<std::int64_t> important_positions(const PredictorRun& run) {
  const auto& header = run.csv_header;
  std::vector<std::int64_t> out;
  // Without a target the last column is treated as the target: the loop stops one short, so no
  // shift follows. Example: header a,b,c with b ignored gives [0].
  if (run.target.empty()) {
    for (std::size_t i = 0; i + 1 < header.size(); ++i) {
      if (contains(run.igncol, header[i])) continue;
      out.push_back(run.headerless ? whole_number(header[i], "column")
                                   : first_position(header, header[i]));
    }
    return out;
  }
  const std::int64_t target_idx =
      run.headerless ? whole_number(run.target, "target") : first_position(header, run.target);
  for (const auto& name : header) {
    if (contains(run.igncol, name)) continue;
    if (run.headerless) {
      const std::int64_t p = whole_number(name, "column");
      if (p != target_idx) out.push_back(p);
    } else if (name != run.target) {
      out.push_back(first_position(header, name));
    }
  }
  // Positions past the target move down one because the target leaves the row. Example: header
  // a,b,c,d, target c, a ignored: b gives 1, d gives 3, then 2, so [1, 2].
  for (auto& p : out)
    if (p > target_idx) --p;
  return out;
}

// Bytes from 0x80 up pass unchanged; other control bytes and DEL become \xNN. Example: a'b becomes
// 'a\'b'.
std::string quoted_literal(std::string_view text) {
  std::string out = "'";
  for (unsigned char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '\'';
  return out;
}

std::string header_comment(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (n > 0) out += '\n';
    const std::string& line = lines[n];
    // A line already starting with # is kept; any other, even an empty one, gets "# " in front. An
    // empty list gives "".
    if (line.empty() || line[0] != '#') out += "# ";
    for (char c : line) {
      if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else
        out += c;
    }
  }
  return out;
}

std::string system_meter_docstring(std::string_view section) {
  std::string out = "\"\"\"\n";
  for (char c : section) {
    // Escaping each double quote keeps three quotes in a row from closing the docstring early.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += "\n\"\"\"";
  return out;
}

core::Value mapping_value(const core::Value& remapping, std::string_view classmapping) {
  // A non-empty remapping dict wins over the -cm text.
  if (remapping.is_dict() && !remapping.as_dict().empty()) return remapping;
  const core::Value parsed = core::literal_eval(classmapping.empty() ? "{}" : classmapping);
  if (!parsed.is_dict()) throw core::ValueError("the class mapping is no literal mapping");
  // An empty parsed mapping comes back as the text "{}", not as a dict.
  if (parsed.as_dict().empty()) return core::Value("{}");
  return parsed;
}

std::string booster_table(std::string_view text) {
  std::size_t i = 0;
  skip_blanks(text, i);
  if (i == text.size()) return "";
  if (text[i] != '{') bad_table(i);
  ++i;
  std::string out = "{";
  bool first = true;
  for (;;) {
    skip_blanks(text, i);
    if (i < text.size() && text[i] == '}') {
      ++i;
      break;
    }
    if (!first) {
      if (i >= text.size() || text[i] != ',') bad_table(i);
      ++i;
      skip_blanks(text, i);
      // A trailing comma before the brace is accepted, as in {0: np.array([1]),}.
      if (i < text.size() && text[i] == '}') {
        ++i;
        break;
      }
    }
    const std::size_t key_start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // Keys are 1 to 18 plain digits, which keeps stoll inside int64; signs are rejected.
    if (i == key_start || i - key_start > 18) bad_table(i);
    const std::int64_t key = std::stoll(std::string(text.substr(key_start, i - key_start)));
    skip_blanks(text, i);
    if (i >= text.size() || text[i] != ':') bad_table(i);
    ++i;
    skip_blanks(text, i);
    constexpr std::string_view kCall = "np.array(";
    if (text.substr(i, kCall.size()) != kCall) bad_table(i);
    i += kCall.size();
    // The argument ends at the first closing parenthesis, so it must hold none of its own, and it
    // must evaluate to a list of ints or floats.
    const std::size_t close = text.find(')', i);
    if (close == std::string_view::npos) bad_table(i);
    const core::Value values = core::literal_eval(text.substr(i, close - i));
    if (!values.is_list()) bad_table(i);
    for (const auto& v : values.as_list())
      if (!(v.is_int() || v.is_float())) bad_table(i);
    i = close + 1;
    // The text is rebuilt from parsed parts, so the input spacing is lost.
    if (!first) out += ", ";
    out += std::to_string(key);
    out += ": np.array(";
    out += core::py_repr(values);
    out += ')';
    first = false;
  }
  skip_blanks(text, i);
  if (i != text.size()) bad_table(i);
  out += '}';
  return out;
}

core::Value build_predictor_vars(const PredictorRun& run, const core::Value& model_info) {
  const std::vector<std::int64_t> ignoreidxs = ignored_positions(run);
  const std::vector<std::int64_t> importantidxs = important_positions(run);
  // Needed when columns or classes are ignored, a target is named, or no rank was given.
  const bool preprocess_required = !run.ignorecolumns.empty() || run.attributerank < 0 ||
                                   !run.target.empty() || !run.ignoreclasses.empty();
  // Example: rank 0, n_attrs 10, eight kept columns, no target or ignored classes gives true.
  const bool preprocess_in_clean = run.attributerank >= 0 &&
                                   static_cast<std::int64_t>(importantidxs.size()) < run.n_attrs &&
                                   run.target.empty() && run.ignoreclasses.empty();

  core::Dict vars;
  vars.set("header_str", "");
  vars.set("system_meter_str", "");
  vars.set("add_cleanfile_flag", true);
  vars.set("model_type", quoted_literal(run.algorithm));
  vars.set("trainfile", text_list(run.inputs));
  vars.set("mapping", mapping_value(run.remapping, run.classmapping));
  vars.set("ignore_labels", text_list(run.ignorelabels));
  vars.set("ignore_cols", text_list(run.igncol));
  vars.set("target", quoted_literal(run.target));
  vars.set("target_column", run.target_column);
  vars.set("important_idxs", int_list(importantidxs));
  vars.set("ignore_idxs", int_list(ignoreidxs));
  vars.set("n_attrs", run.n_attrs);
  vars.set("n_classes", run.n_classes);
  for (const char* key :
       {"column_mappings", "model_cap", "energy_thresholds", "leaf_labels", "default_label",
        "list_of_cols_to_normalize", "pcatrue", "whiten", "start_label", "n_boosters", "w_h", "b_h",
        "w_o", "b_o", "pca_mean", "pca_components", "explained_variance", "n_output_logits"})
    vars.set(key, model_info[core::Value(key)]);
  vars.set("preprocess_required", preprocess_required);
  for (const char* key :
       {"yes_children_dict", "split_feats_dict", "split_vals_dict", "logits_dict"}) {
    const core::Value& table = model_info[core::Value(key)];
    // The tables are source text: only the checked form reaches the program.
    vars.set(key, table.is_str() ? core::Value(booster_table(table.as_str())) : table);
  }
  vars.set("preprocess_in_clean", preprocess_in_clean);
  return core::Value(std::move(vars));
}

}  // namespace orvellan::reporting
