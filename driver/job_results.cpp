#include "driver/job_results.hpp"

#include "quandrivel/meter.hpp"

namespace orvellan::driver {
namespace {

using core::Value;

// The entry the builder of the kind fills (a fresh state holds text there):
// the energy cuts, the trees' leaf values, the network's weights.
bool holds_model(const std::string& algorithm, const Value& info) {
  if (!info.is_dict()) return false;
  auto entry = [&](const char* key) { return info.get(Value(key)); };
  if (algorithm == "DT") {
    const Value* cuts = entry("energy_thresholds");
    return cuts != nullptr && cuts->is_list();
  }
  if (algorithm == "RF") {
    const Value* logits = entry("logits_dict");
    const Value* boosters = entry("n_boosters");
    return logits != nullptr && logits->truthy() && boosters != nullptr && !boosters->is_str();
  }
  // A network of one hidden unit is exported as a single layer: its
  // weights are w_h alone, and w_o stays empty.
  auto weights = [&](const char* key) {
    const Value* w = entry(key);
    return w != nullptr && w->is_list() && w->truthy();
  };
  return weights("w_h") || weights("w_o");
}

const char* builder_of(const std::string& algorithm) {
  if (algorithm == "DT") return "The decision-tree builder";
  if (algorithm == "RF") return "The boosted-tree builder";
  return "The network builder";
}

}  // namespace

void require_result_file(const std::string& what, const std::string& name) {
  quandrivel::FileBackend* files = quandrivel::Meter::gauzix();
  if (files == nullptr || files->remote_crc32(name) == "00000000")
    throw quandrivel::JobFailed(what + " failed: the job directory holds no " + name);
}

void require_model(const std::string& algorithm, const core::Value& model_info) {
  if (!holds_model(algorithm, model_info))
    throw quandrivel::JobFailed(std::string(builder_of(algorithm)) +
                                " failed: the model-info record holds no model");
}

}  // namespace orvellan::driver
