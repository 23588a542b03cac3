// The developers' self-check of the measuring and building code, and the
// attribute-ranking profiler beside it. Neither is a tool of the job
// service: the programs `unit_tests` (run) and `profiler`
// (rank_mem_and_time_profiler) start them.
//
// run seeds the process-wide generator once with 0 and runs seven checks in
// a fixed order; each draws its data from that generator (features before
// labels), times its routine, logs "<label><seconds>" at INFO on the root
// logger and raises core::AssertionError with its message when the result is
// wrong. The first error ends run.
//
// The verdicts and the table builders are exposed so that the decisions can
// be checked on hand-made results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/random.hpp"
#include "tools/attribute_select.hpp"
#include "tools/capacity_measure.hpp"
#include "tools/energy_thresholds.hpp"
#include "tools/memory_sampler.hpp"

namespace orvellan::tools::unit_tests {

// ---- The checks, in the order run takes them ----

void capacity_unit_tests();
void nn_build_unit_tests();
void buildME_unit_tests();
void basicrank_unit_tests();
void Orank_unit_tests();
void split_trainval_unit_tests();
void xgboost_unit_tests();

// Loads the diagnostic log set-up from ZADIROVE (an unknown level is a
// ValueError before any check), seeds the generator with 0 and runs the
// seven checks, each between its opening line and "Passed!!!" plus its
// separator.
void run();

// What an entry does around its body: 0 when it returns; otherwise the
// error's kind and text ("AssertionError: ...") on err and 1.
int program_status(const std::function<void()>& body, std::ostream& err);

// ---- Data ----

// The six-row table of the capacity and energy-threshold checks.
Table fixed_table();
// rows × (features + 1): features uniform in [0, 1) drawn row by row, then
// the labels drawn with randint(low, high).
Table uniform_table(core::LegacyRandomState& rng, std::size_t rows, std::size_t features,
                    std::int64_t low, std::int64_t high);
// Sets `column` to twice the row's class in every row of class `marked`, and
// row 0 to twice its own class once per such row: the positions of the
// marked rows are taken as (row, 0) pairs flattened into one list.
void plant_class_marker(Table& table, std::size_t column, std::int64_t marked);

// ---- Verdicts (AssertionError with the check's message) ----

void capacity_verdict(const CapacityMeasurement& result);
// h·(d + 1) + (h + 1)·n.
std::int64_t network_capacity(std::int64_t hidden_units, std::int64_t dimensions,
                              std::int64_t classes);
void nn_build_verdict(std::int64_t network_mec, std::int64_t measured_mec);
void cuts_verdict(const std::vector<EnergyCut>& cuts);
void rank_verdict(const std::vector<std::int64_t>& chosen, std::int64_t planted);
void split_verdict(std::size_t train_rows, std::size_t val_rows);

// ---- The ranking profiler ----

// What the profiler reaches outside itself; the defaults are the real ones.
struct ProfilerEnvironment {
  std::ostream* out = nullptr;  // nullptr: standard output
  std::string folder;           // where the six files go; "" is the current folder
  std::function<void(const Table&, std::int64_t, const attribute_select::RankSettings&)> rank;
  ResidentReader resident;                                         // the sampler's reading
  std::function<std::optional<std::uint64_t>()> memory_available;  // bytes
  std::function<void(const std::string&, std::string_view)> write_file;
};

// Bytes a cell of rows × columns attributes (plus the class) needs at its
// peak: the table, the ranking's column-major copy and its working buffers.
std::uint64_t cell_bytes_estimate(std::size_t rows, std::size_t columns);

// Times and samples one ranking per grid cell for 2, 5 and 10 classes and
// writes time_/mem_profile_{2,5,10}_classes.csv after every grid position.
// A cell that fails, or that would not fit in the available memory, prints
// its crash line and leaves its cells at "0.0".
void rank_mem_and_time_profiler(bool small = false);
void rank_mem_and_time_profiler(bool small, const ProfilerEnvironment& environment);

}  // namespace orvellan::tools::unit_tests
