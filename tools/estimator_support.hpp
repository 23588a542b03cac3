// What the three build-time estimators (predict_build_time, predict_sgd_time,
// predict_rigor_time) share: the duration text and JSON line they print, the
// checked inputs (tables, class count, caps), the table-placement budget, the
// throw-away folder for the preprocessing's state and the failure path.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "core/argparse.hpp"
#include "log/logging.hpp"
#include "quandrivel/tool.hpp"
#include "tools/capacity_measure.hpp"  // Table

namespace orvellan::tools::estimators {

// Seconds shown as "{:.0f}d {:.0f}h {:.0f}m {:.0f}s": days x // 86400, hours
// (x % 86400) // 3600, minutes ((x % 86400) % 3600) // 60, seconds x % 60,
// with Python's float // and %, each part rounded half to even and no carry
// (119.6 is "0d 0h 1m 60s", -5.3 "-1d 23h 59m 55s").
std::string duration_text(double seconds);

// A tool parser over the tool's streams (usage errors end it with 2, -h with 0).
core::ParserSettings parser_settings(std::string prog, std::string description,
                                     quandrivel::ToolIO& io);
// The positional tables TRAININGFILE and VALFILE with their help texts.
void add_table_arguments(core::ArgumentParser& parser);
// An integer option with its default.
void add_int_option(core::ArgumentParser& parser, const char* name, std::int64_t fallback,
                    const char* help);
// -b (default 64) and -b_per_e (default 1000) of the timed priming run.
void add_batch_options(core::ArgumentParser& parser);
// A flag (store true).
void add_flag(core::ArgumentParser& parser, const char* name, const char* help);

// The one-line JSON answer {"key": seconds}, as json.dumps writes it.
std::string json_estimate(std::string_view key, double seconds);

// The answer line: the JSON answer with `json`, else the duration text.
void print_estimate(quandrivel::ToolIO& io, bool json, std::string_view key, double seconds);

// The training table: at least two rows of an attribute and the class
// (ValueError naming the file otherwise; the loader's errors for a missing
// file or a cell that is no number).
Table load_training_table(const std::string& path);
// The validation table: at least one row, as many columns as the training
// table (a one-line file is a table of one row).
Table load_validation_table(const std::string& path, std::size_t columns);

// The number of distinct class ids of the last column, each truncated to an
// integer. ValueError for a label that is not a finite number.
std::int64_t class_count(const Table& table);
// class_count, refusing fewer than two classes (the logarithm of the class
// count divides the estimates).
std::int64_t checked_class_count(const Table& table);

// ln(rows) / ln(classes) truncated toward zero: the deepest network the rows
// can ask for (1000 rows: 9 with 2 classes, 2 with 10). classes >= 2, rows >= 1.
std::int64_t depth_cap(std::int64_t rows, std::int64_t classes);

// Whether the tables go to the compute device: cells + first layer's
// parameters x factor stays strictly below 20,000,000, counted exactly.
bool fits_device_budget(std::int64_t rows, std::int64_t columns, std::int64_t first_layer_width,
                        std::int64_t factor);

// A batch option of the priming run, refused below 1 (ValueError naming it).
std::int64_t checked_batch_option(std::string_view option, std::int64_t value);

// A private folder (mkdtemp, mode 0700) in the temporary directory, removed
// with its contents when the object goes: where the preprocessing saves the
// state it is given, so no estimate writes a file of the experiment or the
// working directory.
class ThrowAwayFolder {
 public:
  ThrowAwayFolder();
  ~ThrowAwayFolder();
  ThrowAwayFolder(const ThrowAwayFolder&) = delete;
  ThrowAwayFolder& operator=(const ThrowAwayFolder&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The estimators' failure path inside their catch block: the error's
// location and trace at INFO, "Processing ended due to: " + reason at ERROR,
// "Ending " + program at INFO, the reason as the last line of the error
// stream, then ends the tool with status -1.
[[noreturn]] void fail(const log::Logger& logger, const std::string& program,
                       quandrivel::ToolIO& io, std::string_view reason,
                       std::source_location where = std::source_location::current());

}  // namespace orvellan::tools::estimators
