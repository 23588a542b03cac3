// The boosted-tree module's side of tools/xgb_library.hpp: the only code of
// the program that calls libxgboost.
#include <xgboost/c_api.h>

#include <cstdint>
#include <string>

#include "core/errors.hpp"
#include "tools/xgb_library.hpp"

namespace orvellan::tools {
namespace {

// Every library call but the frees passes its return code here; any nonzero code becomes a PyError
// of kind "XGBoostError" carrying the library's last error text.
void check(int rc) {
  if (rc != 0) throw core::PyError("XGBoostError", XGBGetLastError());
}

// Implements BoosterLibrary by forwarding each method to the C API, with the library's DMatrix and
// booster handles carried as Handle.
class XgboostLibrary final : public BoosterLibrary {
 public:
  std::string last_error() override { return XGBGetLastError(); }

  void set_log_callback(LogCallback callback) override { check(XGBRegisterLogCallback(callback)); }

  Handle create_dmatrix(const double* values, std::size_t rows, std::size_t cols,
                        std::size_t row_stride, const float* labels, int threads) override {
    // The library's array interface reads the table where it lies, strided
    // past the label column, instead of from a float32 copy.
    static const double no_rows = 0.0;
    // Strides are in bytes. With row_stride 5 and 4 columns they are [40, 8], so each row's fifth
    // double (the label column) is skipped. The "true" marks the data read-only. A null values
    // pointer is replaced by a static zero's address so the interface always carries one.
    const std::string array =
        "{\"data\": [" +
        std::to_string(reinterpret_cast<std::uintptr_t>(values != nullptr ? values : &no_rows)) +
        ", true], \"shape\": [" + std::to_string(rows) + ", " + std::to_string(cols) +
        "], \"strides\": [" + std::to_string(row_stride * sizeof(double)) + ", " +
        std::to_string(sizeof(double)) + "], \"typestr\": \"<f8\", \"version\": 3}";
    // NaN cells are treated as missing values.
    const std::string config = "{\"missing\": NaN, \"nthread\": " + std::to_string(threads) + "}";
    DMatrixHandle h = nullptr;
    check(XGDMatrixCreateFromDense(array.c_str(), config.c_str(), &h));
    // The error text is read before the matrix is freed, so the reported reason is the label
    // call's. The half-built matrix is not leaked.
    if (const int rc = XGDMatrixSetFloatInfo(h, "label", labels, rows); rc != 0) {
      const std::string reason = XGBGetLastError();
      XGDMatrixFree(h);
      throw core::PyError("XGBoostError", reason);
    }
    return h;
  }

  void free_dmatrix(Handle dmatrix) noexcept override { XGDMatrixFree(dmatrix); }

  Handle create_booster(const std::vector<Handle>& cache) override {
    BoosterHandle h = nullptr;
    check(XGBoosterCreate(cache.data(), cache.size(), &h));
    return h;
  }

  void free_booster(Handle booster) noexcept override { XGBoosterFree(booster); }

  void set_param(Handle booster, const std::string& name, const std::string& value) override {
    check(XGBoosterSetParam(booster, name.c_str(), value.c_str()));
  }

  void update_one_iter(Handle booster, int iteration, Handle dtrain) override {
    check(XGBoosterUpdateOneIter(booster, iteration, dtrain));
  }

  std::string eval_one_iter(Handle booster, int iteration, Handle data,
                            const std::string& name) override {
    DMatrixHandle dmats[1] = {data};
    const char* names[1] = {name.c_str()};
    const char* result = nullptr;
    check(XGBoosterEvalOneIter(booster, iteration, dmats, names, 1, &result));
    // A null result from the library becomes an empty string.
    return result == nullptr ? std::string() : std::string(result);
  }

  std::vector<float> predict(Handle booster, Handle data, const std::string& config) override {
    const bst_ulong* shape = nullptr;
    bst_ulong dim = 0;
    const float* result = nullptr;
    check(XGBoosterPredictFromDMatrix(booster, data, config.c_str(), &shape, &dim, &result));
    std::size_t size = 1;
    // The element count is the product of the shape's dimensions; shape [100, 3] copies 300 floats
    // out of the library's buffer.
    for (bst_ulong i = 0; i < dim; ++i) size *= shape[i];
    return std::vector<float>(result, result + size);
  }

  std::vector<std::string> dump_text(Handle booster) override {
    bst_ulong count = 0;
    const char** trees = nullptr;
    // The call passes an empty feature map, no statistics and text format, giving one string per
    // tree.
    check(XGBoosterDumpModelEx(booster, "", 0, "text", &count, &trees));
    return std::vector<std::string>(trees, trees + count);
  }

  std::vector<std::pair<std::string, float>> feature_score(Handle booster,
                                                           const std::string& config) override {
    bst_ulong n_features = 0;
    const char** features = nullptr;
    bst_ulong dim = 0;
    const bst_ulong* shape = nullptr;
    const float* scores = nullptr;
    check(XGBoosterFeatureScore(booster, config.c_str(), &n_features, &features, &dim, &shape,
                                &scores));
    std::vector<std::pair<std::string, float>> out;
    for (bst_ulong i = 0; i < n_features; ++i) out.emplace_back(features[i], scores[i]);
    return out;
  }

  int boosted_rounds(Handle booster) override {
    int rounds = 0;
    check(XGBoosterBoostedRounds(booster, &rounds));
    return rounds;
  }
};

}  // namespace
}  // namespace orvellan::tools

// Exported C entry point; it returns the same static instance on every call.
extern "C" __attribute__((visibility("default"))) orvellan::tools::BoosterLibrary*
orvellan_booster_library_v3() {
  static orvellan::tools::XgboostLibrary library;
  return &library;
}
