// The experiment state: the one record through which the measuring and
// building tools of an experiment hand results to each other, kept whole in
// `model.qdv` in the experiment directory. Each tool constructs a state for
// the file, loads it when the file exists, changes fields and saves it.
//
// Fields keep the names and fresh defaults the tools rely on. A field whose
// kind changes during an experiment (it starts as "" or None and later holds
// an int, a list or a map) is a core::Value; a field that always has one
// kind is typed.
//
// The file is a versioned JSON document of the tagged Value form
// (tagged_value.hpp): data only, bounded when read, written through a
// temporary name and a rename. Every field reads back equal, kinds included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/value.hpp"
#include "state/column_codes.hpp"
#include "state/file_io.hpp"
#include "state/network.hpp"

namespace orvellan::state {

// Model-type codes (the value of `modeltype`).
inline constexpr int PTMODEL = 1;   // neural network ("NN")
inline constexpr int ECMODEL = 2;   // energy-threshold classifier ("DT")
inline constexpr int XGBMODEL = 3;  // boosted trees ("RF")

// Names of the predictor-code templates (no part of a run reads them).
inline constexpr const char* TEMPLATEDIR = "templates";
inline constexpr const char* NNSTDLIB = "NN_stdlib.pyt";
inline constexpr const char* XGBSTDLIB = "XGB_stdlib.pyt";
inline constexpr const char* XGBTURBO = "XGB_turbo.pyt";
inline constexpr const char* ECNUMPY = "EC_numpy.pyt";
inline constexpr const char* NNNUMPY = "NN_numpy.pyt";

// The whole content of TEMPLATEDIR/filename, relative to the working directory.
std::string insertModule(const std::string& filename);

// The state file beside a tool's file argument: its directory, "/" and
// "model.qdv"; for a bare file name "model.qdv" in the current directory.
std::string state_file_beside(const std::string& file_path, const std::string& name = "model.qdv");

// What `model` holds: nothing yet, a model file's name ("DT", "RF"), or the
// trained network itself ("NN").
using ModelSlot = std::variant<std::monostate, std::string, Network>;

// Largest state file read, in bytes, and deepest JSON nesting accepted.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 30;

class QDVModel {
 public:
  // A fresh state for the file at filename; reads nothing. As its last step
  // it re-seeds the process-wide legacy random generator with 0.
  explicit QDVModel(std::string filename);

  // --- Fields, in the order the constructor sets them ---
  std::string logits_dict;        // boosted trees: source form of the leaf values
  core::Value default_label{""};  // class id for energies outside all cuts
  std::string split_feats_dict;
  std::string split_vals_dict;
  std::string yes_children_dict;
  core::Value n_output_logits{""};    // number of network outputs
  core::Value n_boosters{""};         // number of boosters
  FloatMatrix w_h;                    // first-layer weights, one row per unit
  FloatVector b_h;                    // first-layer biases
  FloatMatrix w_o;                    // output-layer weights
  FloatVector b_o;                    // output-layer biases
  core::Value start_label{""};        // first label of a two-class energy-threshold model
  core::Value leaf_labels{""};        // class ids, one per energy interval
  core::Value energy_thresholds{""};  // the energy cut values
  std::string filename;               // the state file that load reads and save writes
  core::List datafiles;
  core::List templates;
  bool pcatrue = false;                  // a PCA transform is part of the preprocessing
  std::optional<PcaRecord> sklearn_obj;  // the fitted PCA (None when absent)
  int modeltype = PTMODEL;
  ModelSlot model;  // None, a model file name or the network
  std::string systemmeter;
  std::vector<std::int64_t> list_of_cols_to_normalize;
  FloatVector pca_mean;
  FloatMatrix components;
  core::Value whiten{""};
  FloatVector explained_variance;
  core::Value mappings{""};  // list of value-to-code maps once the columns are coded
  std::optional<std::int64_t> n_components;
  core::Value accuracy{0};  // training accuracy (a fraction once set)
  std::int64_t n_classes = 2;
  double train_perc = 1.0;
  double test_perc = 1.0;  // 1.0: no split was made
  double target_acc = 1.0;
  std::int64_t numthresholds = 0;
  std::optional<std::vector<std::int64_t>> attribute_rank;
  core::Value measurement_dict;       // the data-meter report
  core::Value system_meter_dict;      // the system-meter result
  core::Value train_capacity_result;  // the capacity measurement of the training part
  core::Value MEC{""};                // capacity of the built model
  core::Value capacity_utilized;
  core::Value RF_importance_ranking;
  core::Value mem;  // never restored by load
  core::Value xgb_str;
  core::Value val_accuracy{0};
  core::Value xgb_version;

  // --- Operations ---
  const ModelSlot& getModel() const { return model; }
  void setModel(ModelSlot new_model, int new_modeltype);
  // The stored PCA when pcatrue, else nullptr (the system's 0).
  const PcaRecord* getPCA() const;
  // Records the coded columns and their maps (replacing what was held).
  void NormalizedColumns(std::vector<std::int64_t> columns, core::Value column_mappings);
  // Codes the recorded columns of a row-major table in place; the maps grow
  // by the values they did not hold.
  std::vector<std::vector<double>>& Normalize(std::vector<std::vector<double>>& data_arr);
  // Same for any matrix type with rows(), cols() and operator()(r, c) (Eigen).
  template <typename Matrix>
  Matrix& Normalize(Matrix& data_arr) {
    normalize_table(list_of_cols_to_normalize, mappings, static_cast<std::size_t>(data_arr.rows()),
                    static_cast<std::size_t>(data_arr.cols()),
                    [&data_arr](std::size_t r, std::size_t c) -> double& {
                      return data_arr(static_cast<long>(r), static_cast<long>(c));
                    });
    return data_arr;
  }
  void addPCA(const PcaRecord& fitted);
  void addSelectAttributes(const core::Value& attributes);  // does nothing
  core::List getAttributes() const;                         // always a new empty list
  void addSystemMeterOutput(std::string stringy);
  // Replaces every field but filename and mem by the stored state's.
  void load();
  void set_split(double train, double test);
  // Writes the whole state to filename, replacing the file (a scratch copy
  // skips the flush to the disk: see write_file_replacing).
  void save(Durability durability = Durability::Synced) const;
  // The model-info record: the 22 keys the predictor program needs.
  core::Value get_model_info() const;
  // The state's text form: always the empty text.
  std::string str() const { return ""; }

  // --- Persistence helpers (beyond the system's own operations) ---
  // The encoded document that save writes.
  std::string to_document() const;
  // Every field with its kind, in constructor order, as tagged data.
  static const std::vector<std::string>& field_names();
  core::Value encoded_field(const std::string& name) const;
  // Names of the fields whose values or kinds differ.
  std::vector<std::string> differing_fields(const QDVModel& other) const;

 private:
  struct NoReseed {};
  QDVModel(std::string filename, NoReseed);
  friend struct StateCodec;
};

}  // namespace orvellan::state
