// The energy-threshold classifier ("DT"): every row is reduced to its energy
// (the sum of its attribute values, or a rank-weighted sum), the rows are
// grouped by equal energy from the highest down, and a cut is placed halfway
// between two neighbouring groups wherever their majority class changes.
// The cuts and the class of the lowest group are the whole model; this
// header also writes it as the stand-alone model file.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "state/qdvstate.hpp"
#include "tools/capacity_measure.hpp"  // Table

namespace orvellan::tools {

// The value of the single cut of a model without class changes: the
// largest finite double, above every finite energy.
inline constexpr double kNoCutEnergy = 1.7976931348623157e308;

// One cut: its energy and the class of the energies just above it (or, for
// the lowest group, the group's energy and majority class).
struct EnergyCut {
  double energy = 0.0;
  std::int64_t label = 0;
  bool operator==(const EnergyCut&) const = default;
};

struct EnergyThresholds {
  std::vector<EnergyCut> thresholds;     // by strictly decreasing energy
  std::optional<std::vector<double>> w;  // the rank weights, only with w_zip
  bool w_is_matrix = false;  // weights in column order, held as one row (no ranking stored)
  EnergyCut olditem;         // energy and majority class of the lowest group
  double n_correct = 0.0;    // rows whose class is their group's majority class
};

// The learning step. arr: k attribute columns, then the class id. Every id,
// truncated to an integer, must lie in 0 .. n_classes-1 (IndexError
// otherwise); an empty table is an IndexError after the detail lines; w_zip
// needs qdv, whose attribute_rank (when stored) holds k positions below k.
// Writes INFO records through the root logger and reseeds the process-wide
// generator with 0.
EnergyThresholds compute_thresholds(const Table& arr, std::int64_t n_classes,
                                    const state::QDVModel* qdv = nullptr, bool w_zip = false);

// "[(13.5, 2), (6.0, 0)]": the cuts as the detail log line shows them.
std::string thresholds_text(const std::vector<EnergyCut>& thresholds);

// What the model file is written from: the cut table in ascending order
// and everything else its lines depend on.
struct EnergyModelFile {
  std::vector<EnergyCut> cut_table;  // ascending cut energies
  std::int64_t n_classes = 2;
  std::int64_t default_label = 0;
  bool w_zip = false;
  std::vector<double> w;  // flattened rank weights (w_zip only)
  std::int64_t n_attributes = 0;
};

// The head of the model file, lines 1 to 13 (imports, arrays, energy
// function, first lines of classify).
void prefunc(std::ostream& out, const EnergyModelFile& model);
// The rest, lines 14 to 28: the lookup in the two-class form (exactly two
// classes) or the multi-class form, and the size figure.
void write_model_tail(std::ostream& out, const EnergyModelFile& model);
// The whole file text.
std::string energy_model_text(const EnergyModelFile& model);

}  // namespace orvellan::tools
