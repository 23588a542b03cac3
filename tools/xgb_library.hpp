// The one door to the boosted-tree library (libxgboost): every call of its C
// API is a function of BoosterLibrary, implemented in the module
// liborvellan_xgboost.so (tools/xgb/), opened beside the executable on the
// first call of booster_library() (state/program_module.hpp). A run that
// builds no boosted trees never loads the library; nothing else in the
// program links it or includes its headers.
//
// Rules of the boundary, as for the tensor module: plain data only
// (standard types, opaque handles the module made, a C function pointer for
// the library's log messages); the module links the library and nothing of
// the program; a failed call throws core::PyError "XGBoostError" with the
// library's last error.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace orvellan::tools {

class BoosterLibrary {
 public:
  using Handle = void*;
  using LogCallback = void (*)(const char* message);

  virtual ~BoosterLibrary() = default;

  // The library's last error text (of the calling thread).
  virtual std::string last_error() = 0;
  // Every log message of the library goes to callback.
  virtual void set_log_callback(LogCallback callback) = 0;

  // A dense matrix of rows x cols values (NaN missing) with one label per
  // row, read in place from doubles whose row r starts at values + r *
  // row_stride and taken as the library's float32 values; read on `threads`
  // threads (the matrix does not depend on their number).
  virtual Handle create_dmatrix(const double* values, std::size_t rows, std::size_t cols,
                                std::size_t row_stride, const float* labels, int threads) = 0;
  virtual void free_dmatrix(Handle dmatrix) noexcept = 0;

  virtual Handle create_booster(const std::vector<Handle>& cache) = 0;
  virtual void free_booster(Handle booster) noexcept = 0;
  virtual void set_param(Handle booster, const std::string& name, const std::string& value) = 0;
  virtual void update_one_iter(Handle booster, int iteration, Handle dtrain) = 0;
  // The evaluation text of one iteration ("[3]\teval-merror:0.1").
  virtual std::string eval_one_iter(Handle booster, int iteration, Handle data,
                                    const std::string& name) = 0;
  // The prediction under the library's JSON configuration, flattened.
  virtual std::vector<float> predict(Handle booster, Handle data, const std::string& config) = 0;
  // Each tree's plain-text dump, without statistics.
  virtual std::vector<std::string> dump_text(Handle booster) = 0;
  // (feature name, score) pairs under the library's JSON configuration.
  virtual std::vector<std::pair<std::string, float>> feature_score(Handle booster,
                                                                   const std::string& config) = 0;
  virtual int boosted_rounds(Handle booster) = 0;
};

// The module's exported function that returns its library (a C symbol).
inline constexpr const char* kBoosterLibraryEntry = "orvellan_booster_library_v3";

// The library, the module loaded on the first call (thread-safe; it stays
// loaded). ImportError naming the module file and the loader's reason when
// it cannot be loaded.
BoosterLibrary& booster_library();

// Whether this process has loaded the module.
bool booster_library_loaded();

}  // namespace orvellan::tools
