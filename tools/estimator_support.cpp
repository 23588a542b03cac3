/*
 * Holds the helpers that the estimators share: parser setup, the answer line, loading and checking
 * the tables, the class count and the limits derived from it, a scratch folder and the failure
 * path. The argument helpers only register arguments on a parser built from parser_settings. The
 * class count checks every label before depth_cap can use it. fail must be called from inside a
 * catch block, and it never returns.
 */
#include "tools/estimator_support.hpp"

#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/pytext.hpp"
#include "log/logme.hpp"
#include "quandrivel/local.hpp"  // make_private_tempdir
#include "tools/capacity.hpp"    // read_table_file, load_table

namespace orvellan::tools::estimators {

namespace fs = std::filesystem;

std::string duration_text(double seconds) {
  using core::py_float_floordiv;
  using core::py_float_mod;
  // day_rest feeds the hour and minute parts, so both use Python's modulo. For example, 90061
  // seconds gives day 1 and day_rest 3661, which prints as "1d 1h 1m 1s".
  const double day_rest = py_float_mod(seconds, 86400.0);
  const double parts[] = {py_float_floordiv(seconds, 86400.0), py_float_floordiv(day_rest, 3600.0),
                          py_float_floordiv(py_float_mod(day_rest, 3600.0), 60.0),
                          py_float_mod(seconds, 60.0)};
  static constexpr const char* kUnits[] = {"d ", "h ", "m ", "s"};
  std::string text;
  for (int i = 0; i < 4; ++i) {
    core::append_py_format(text, core::Value(parts[i]), ".0f");
    // Every unit except "s" carries its trailing space, so the text ends without one.
    text += kUnits[i];
  }
  return text;
}

core::ParserSettings parser_settings(std::string prog, std::string description,
                                     quandrivel::ToolIO& io) {
  core::ParserSettings settings;
  settings.prog = std::move(prog);
  settings.description = std::move(description);
  settings.exit_mode = core::ExitMode::Tool;
  settings.out = &io.out;
  settings.err = &io.err;
  return settings;
}

void add_table_arguments(core::ArgumentParser& parser) {
  parser.add_argument("TRAININGFILE")
      .help("Cleaned training data as CSV (produced by Quandrivel(tm))");
  parser.add_argument("VALFILE").help(
      "Cleaned validation data as CSV (produced by Quandrivel(tm))");
}

void add_int_option(core::ArgumentParser& parser, const char* name, std::int64_t fallback,
                    const char* help) {
  // The default is an int64 Value, so the option reads as an integer whether or not it is given.
  parser.add_argument(name)
      .type(core::ArgType::Int())
      .default_value(core::Value(fallback))
      .help(help);
}

void add_batch_options(core::ArgumentParser& parser) {
  add_int_option(parser, "-b", 64,
                 "batch size(increase from 100 if you have a GPU to speed up training)");
  add_int_option(parser, "-b_per_e", 1000, "minibatches per epoch");
}

void add_flag(core::ArgumentParser& parser, const char* name, const char* help) {
  parser.add_argument(name).action(core::ArgAction::StoreTrue).help(help);
}

std::string json_estimate(std::string_view key, double seconds) {
  core::Dict answer;
  // The dict holds exactly one entry, so the dumped JSON is a single key-value pair.
  answer.set(core::Value(std::string(key)), core::Value(seconds));
  return core::json_dumps(core::Value(std::move(answer)));
}

void print_estimate(quandrivel::ToolIO& io, bool json, std::string_view key, double seconds) {
  // Both forms end with a newline, so each answer is exactly one line of output.
  io.out << (json ? json_estimate(key, seconds) : duration_text(seconds)) << '\n';
}

Table load_training_table(const std::string& path) {
  // Two rows of an attribute and the class, or the loader's error.
  return capacity::read_table_file(path);
}

Table load_validation_table(const std::string& path, std::size_t columns) {
  // This loader accepts any row count, so emptiness and width are checked here. A 5-column
  // validation file against 4 training columns is refused, and the message names both counts.
  const Table table = capacity::read_table_file_any(path);
  if (table.rows() == 0) throw core::ValueError("the validation table in '" + path + "' is empty");
  if (table.cols() != columns)
    throw core::ValueError("the validation table in '" + path + "' has " +
                           std::to_string(table.cols()) + " columns, the training table " +
                           std::to_string(columns));
  return table;
}

std::int64_t class_count(const Table& table) {
  std::set<std::int64_t> ids;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    const double label = table.label(r);
    // int() of a label: only finite values inside int64 have one.
    if (!std::isfinite(label) || std::fabs(label) >= 9223372036854775808.0)
      throw core::ValueError("the class id " + core::py_repr(label) + " in row " +
                             std::to_string(r + 1) + " is not a whole number's value");
    // Truncation toward zero merges ids. 1.9 and 1.0 count as one class, and -0.5 and 0.3 both
    // become 0.
    ids.insert(static_cast<std::int64_t>(std::trunc(label)));
  }
  return static_cast<std::int64_t>(ids.size());
}

std::int64_t checked_class_count(const Table& table) {
  const std::int64_t classes = class_count(table);
  // An empty table also lands here, with a count of 0.
  if (classes < 2)
    throw core::ValueError("the training table holds " + std::to_string(classes) +
                           " class; at least two are needed");
  return classes;
}

std::int64_t depth_cap(std::int64_t rows, std::int64_t classes) {
  if (classes < 2 || rows < 1)
    throw core::ValueError("no depth cap for " + std::to_string(rows) + " rows of " +
                           std::to_string(classes) + " classes");
  // The cast truncates toward zero. For example, 1000 rows of 3 classes gives ln 1000 / ln 3 ≈
  // 6.29, so the cap is 6; a single row gives 0.
  return static_cast<std::int64_t>(std::log(static_cast<double>(rows)) /
                                   std::log(static_cast<double>(classes)));
}

bool fits_device_budget(std::int64_t rows, std::int64_t columns, std::int64_t first_layer_width,
                        std::int64_t factor) {
  using Wide = __int128;
  // The sum is taken in 128 bits, so the int64 products cannot overflow. For example, 100,000 rows
  // x 50 columns plus 50 x 256 x 4 is 5,051,200, which is under the budget.
  const Wide cost = Wide{rows} * columns + Wide{columns} * first_layer_width * factor;
  return cost < 20'000'000;
}

std::int64_t checked_batch_option(std::string_view option, std::int64_t value) {
  if (value < 1)
    throw core::ValueError(std::string(option) + " must be at least 1, not " +
                           std::to_string(value));
  return value;
}

ThrowAwayFolder::ThrowAwayFolder()
    : path_(quandrivel::make_private_tempdir(fs::temp_directory_path().string())) {}

ThrowAwayFolder::~ThrowAwayFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor; such a
  // failure is silently ignored.
  fs::remove_all(path_, ignored);
}

void fail(const log::Logger& logger, const std::string& program, quandrivel::ToolIO& io,
          std::string_view reason, std::source_location where) {
  // The trace and the log lines are written first and the failure reason next, and the throw comes
  // last. This way everything is written out before ToolExit ends the tool.
  log::printException(where);
  logger.error("Processing ended due to: " + std::string(reason), where);
  logger.info("Ending " + program, where);
  quandrivel::write_failure_reason(io, reason);
  throw core::ToolExit{-1};
}

}  // namespace orvellan::tools::estimators
