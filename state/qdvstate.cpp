/*
 * Stores and restores the experiment state QDVModel as one JSON document with a format name, a
 * version and a "fields" object. StateCodec holds one table entry per stored member, pairing an
 * encoder, a decoder with kind checks, and a move between two states. to_document, encoded_field,
 * differing_fields and field_names all walk that table, so a member added there joins every one of
 * them. load decodes the whole file into a blank scratch state, then moves the fields across in
 * load_order. The remaining methods set groups of members that the experiment fills in step by
 * step.
 */
#include "state/qdvstate.hpp"

#include <functional>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "log/logme.hpp"
#include "state/file_io.hpp"
#include "state/tagged_value.hpp"

namespace orvellan::state {

namespace {

constexpr const char* kStateFormat = "orvellan-experiment-state";
// load accepts versions from 1 up to this value and rejects anything else with a message naming
// both numbers.
constexpr std::int64_t kStateVersion = 1;

const log::Logger& logger() { return log::get_logger(""); }

// A field of the stored document that does not decode as its kind.
[[noreturn]] void wrong_kind(const std::string& field, const std::string& expected,
                             const core::Value& found) {
  // The message names the field, the kind found and the kind wanted, such as "field 'pcatrue'
  // holds <type name>, expected bool".
  throw core::ValueError("field '" + field + "' holds " + std::string(found.type_name()) +
                         ", expected " + expected);
}

// ---- encoders: field value -> tagged JSON data

core::Value enc_str(const std::string& s) { return core::Value(s); }
// Free-form fields and floating values go through encode_tagged and come back through
// decode_tagged. Strings, bools and ints are written as plain JSON values and read back with a
// direct kind check.
core::Value enc_value(const core::Value& v) { return encode_tagged(v); }
core::Value enc_list(const core::List& l) { return encode_tagged(core::Value(l)); }
core::Value enc_bool(bool b) { return core::Value(b); }
core::Value enc_int(std::int64_t i) { return core::Value(i); }
core::Value enc_double(double d) { return encode_tagged(core::Value(d)); }
core::Value enc_array(const FloatVector& v) { return encode_array(v); }
core::Value enc_matrix_array(const FloatMatrix& m) { return encode_matrix(m); }

// Python lists of floats (not arrays): written as plain lists.
core::Value enc_float_list(const FloatVector& v) {
  core::List out;
  out.reserve(v.size());
  for (double d : v) out.emplace_back(d);
  return encode_tagged(core::Value(std::move(out)));
}
// Used for w_h and w_o. Each row becomes its own list, so rows are written with their own lengths,
// and an empty matrix gives an empty list.
core::Value enc_float_rows(const FloatMatrix& m) {
  core::List out;
  out.reserve(m.size());
  for (const auto& row : m) {
    core::List items;
    items.reserve(row.size());
    for (double d : row) items.emplace_back(d);
    out.emplace_back(std::move(items));
  }
  return encode_tagged(core::Value(std::move(out)));
}
// Left untagged, because dec_int_list expects a plain list whose every element is a plain int.
core::Value enc_int_list(const std::vector<std::int64_t>& v) {
  core::List out;
  for (auto i : v) out.emplace_back(i);
  return core::Value(std::move(out));
}
// An empty optional is written as None, which dec_opt_int turns back into nullopt.
core::Value enc_opt_int(const std::optional<std::int64_t>& v) {
  return v ? core::Value(*v) : core::Value();
}
core::Value enc_opt_int_list(const std::optional<std::vector<std::int64_t>>& v) {
  return v ? enc_int_list(*v) : core::Value();
}
core::Value enc_pca(const std::optional<PcaRecord>& v) {
  return v ? encode_pca(*v) : core::Value();
}
// The slot has three stored forms: a file name as a plain string, a network as a dict tagged
// "network" holding the document under "v", and an empty slot as None. dec_model checks for them
// in the reverse order.
core::Value enc_model(const ModelSlot& m) {
  if (const auto* name = std::get_if<std::string>(&m)) return core::Value(*name);
  if (const auto* network = std::get_if<Network>(&m)) {
    return core::Value::dict(
        {{kTagKey, "network"}, {"v", encode_tagged(network_to_value(*network))}});
  }
  return core::Value();
}

// ---- decoders: tagged JSON data -> field value (kinds checked)

std::string dec_str(const core::Value& v, const std::string& f) {
  if (!v.is_str()) wrong_kind(f, "str", v);
  return v.as_str();
}
core::Value dec_value(const core::Value& v, const std::string&) { return decode_tagged(v); }
core::List dec_list(const core::Value& v, const std::string& f) {
  core::Value decoded = decode_tagged(v);
  if (!decoded.is_list()) wrong_kind(f, "list", decoded);
  return std::move(decoded.as_list());
}
bool dec_bool(const core::Value& v, const std::string& f) {
  if (!v.is_bool()) wrong_kind(f, "bool", v);
  return v.as_bool();
}
std::int64_t dec_int(const core::Value& v, const std::string& f) {
  if (!v.is_int()) wrong_kind(f, "int", v);
  return v.as_int();
}
// Codes outside the range −2^30 to 2^30 are rejected, so the cast to int below keeps the value
// unchanged.
int dec_modeltype(const core::Value& v, const std::string& f) {
  const std::int64_t code = dec_int(v, f);
  if (code < -(1 << 30) || code > (1 << 30)) wrong_kind(f, "a model-type code", v);
  return static_cast<int>(code);
}
double dec_double(const core::Value& v, const std::string& f) {
  const core::Value d = decode_tagged(v);
  // An int is accepted as well and converted by as_double, so a whole number read back as a JSON
  // int still gives a double field.
  if (!d.is_float() && !d.is_int()) wrong_kind(f, "float", d);
  return d.as_double();
}
// The field name is passed on as the error context, so a bad array reports "field 'pca_mean'" and
// not just the array.
FloatVector dec_array(const core::Value& v, const std::string& f) {
  return decode_array(v, "field '" + f + "'");
}
FloatMatrix dec_matrix(const core::Value& v, const std::string& f) {
  return decode_matrix(v, "field '" + f + "'");
}
std::vector<std::int64_t> dec_int_list(const core::Value& v, const std::string& f) {
  if (!v.is_list()) wrong_kind(f, "list of int", v);
  std::vector<std::int64_t> out;
  // Every element is kind-checked, and an error names the whole field, not the position of the bad
  // element.
  for (const auto& item : v.as_list()) out.push_back(dec_int(item, f));
  return out;
}
std::optional<std::int64_t> dec_opt_int(const core::Value& v, const std::string& f) {
  if (v.is_none()) return std::nullopt;
  return dec_int(v, f);
}
std::optional<std::vector<std::int64_t>> dec_opt_int_list(const core::Value& v,
                                                          const std::string& f) {
  if (v.is_none()) return std::nullopt;
  return dec_int_list(v, f);
}
std::optional<PcaRecord> dec_pca(const core::Value& v, const std::string&) {
  if (v.is_none()) return std::nullopt;
  return decode_pca(v);
}
ModelSlot dec_model(const core::Value& v, const std::string& f) {
  if (v.is_none()) return std::monostate{};
  if (v.is_str()) return v.as_str();
  // A dict tagged "network" that lacks the "v" member is rejected as not a network. Otherwise the
  // inner document is untagged first, and network_from_value checks every width and length.
  if (tag_of(v) == "network") {
    const core::Value* doc = v.get(core::Value("v"));
    if (!doc) wrong_kind(f, "a network", v);
    return network_from_value(decode_tagged(*doc));
  }
  // wrong_kind is [[noreturn]], so control never falls off the end of this function.
  wrong_kind(f, "None, a file name or a network", v);
}

}  // namespace

// One entry per field: its name, how it is written, read and handed over.
struct StateCodec {
  // encode reads one member of a const state. decode assigns that member from stored data and
  // throws on a wrong kind. move_from moves the member from one state into another, leaving the
  // source member moved-from.
  struct Field {
    const char* name;
    std::function<core::Value(const QDVModel&)> encode;
    std::function<void(QDVModel&, const core::Value&)> decode;
    std::function<void(QDVModel&, QDVModel&)> move_from;
  };

  static const std::vector<Field>& fields() {
// #member makes the stored key equal to the member's name, and that same name is passed to the
// decoder for its error messages.
#define ORV_FIELD(member, enc, dec)                                                 \
  Field {                                                                           \
#member, [](const QDVModel& s) { return enc(s.member); },                         \
        [](QDVModel& s, const core::Value& v) { s.member = dec(v, #member); },        \
        [](QDVModel& to, QDVModel& from) { to.member = std::move(from.member); } \
  }
    // Built once on first use. This order is the order to_document writes the fields and the order
    // field_names and differing_fields report them; the copy order on load is kept separately.
    static const std::vector<Field> table = {
        ORV_FIELD(logits_dict, enc_str, dec_str),
        ORV_FIELD(default_label, enc_value, dec_value),
        ORV_FIELD(split_feats_dict, enc_str, dec_str),
        ORV_FIELD(split_vals_dict, enc_str, dec_str),
        ORV_FIELD(yes_children_dict, enc_str, dec_str),
        ORV_FIELD(n_output_logits, enc_value, dec_value),
        ORV_FIELD(n_boosters, enc_value, dec_value),
        ORV_FIELD(w_h, enc_float_rows, dec_matrix),
        ORV_FIELD(b_h, enc_float_list, dec_array),
        ORV_FIELD(w_o, enc_float_rows, dec_matrix),
        ORV_FIELD(b_o, enc_float_list, dec_array),
        ORV_FIELD(start_label, enc_value, dec_value),
        ORV_FIELD(leaf_labels, enc_value, dec_value),
        ORV_FIELD(energy_thresholds, enc_value, dec_value),
        ORV_FIELD(filename, enc_str, dec_str),
        ORV_FIELD(datafiles, enc_list, dec_list),
        ORV_FIELD(templates, enc_list, dec_list),
        ORV_FIELD(pcatrue, enc_bool, dec_bool),
        ORV_FIELD(sklearn_obj, enc_pca, dec_pca),
        ORV_FIELD(modeltype, enc_int, dec_modeltype),
        ORV_FIELD(model, enc_model, dec_model),
        ORV_FIELD(systemmeter, enc_str, dec_str),
        ORV_FIELD(list_of_cols_to_normalize, enc_int_list, dec_int_list),
        ORV_FIELD(pca_mean, enc_array, dec_array),
        ORV_FIELD(components, enc_matrix_array, dec_matrix),
        ORV_FIELD(whiten, enc_value, dec_value),
        ORV_FIELD(explained_variance, enc_array, dec_array),
        ORV_FIELD(mappings, enc_value, dec_value),
        ORV_FIELD(n_components, enc_opt_int, dec_opt_int),
        ORV_FIELD(accuracy, enc_value, dec_value),
        ORV_FIELD(n_classes, enc_int, dec_int),
        ORV_FIELD(train_perc, enc_double, dec_double),
        ORV_FIELD(test_perc, enc_double, dec_double),
        ORV_FIELD(target_acc, enc_double, dec_double),
        ORV_FIELD(numthresholds, enc_int, dec_int),
        ORV_FIELD(attribute_rank, enc_opt_int_list, dec_opt_int_list),
        ORV_FIELD(measurement_dict, enc_value, dec_value),
        ORV_FIELD(system_meter_dict, enc_value, dec_value),
        ORV_FIELD(train_capacity_result, enc_value, dec_value),
        ORV_FIELD(MEC, enc_value, dec_value),
        ORV_FIELD(capacity_utilized, enc_value, dec_value),
        ORV_FIELD(RF_importance_ranking, enc_value, dec_value),
        ORV_FIELD(mem, enc_value, dec_value),
        ORV_FIELD(xgb_str, enc_value, dec_value),
        ORV_FIELD(val_accuracy, enc_value, dec_value),
        ORV_FIELD(xgb_version, enc_value, dec_value),
    };
#undef ORV_FIELD
    return table;
  }

  // A linear search by name. An unknown name raises AttributeError worded like Python's message
  // for a missing attribute.
  static const Field& field(const std::string& name) {
    for (const auto& f : fields()) {
      if (name == f.name) return f;
    }
    throw core::AttributeError("'QDVModel' object has no attribute '" + name + "'");
  }

  // The order in which load copies the stored fields (all but filename and mem).
  static const std::vector<std::string>& load_order() {
    // load finds each of these names by scanning fields() until it matches, so every entry must be
    // a field name. A table field left out of this list is still decoded and checked on load, but
    // never copied.
    static const std::vector<std::string> order = {"datafiles",
                                                   "templates",
                                                   "pcatrue",
                                                   "sklearn_obj",
                                                   "modeltype",
                                                   "model",
                                                   "systemmeter",
                                                   "list_of_cols_to_normalize",
                                                   "pca_mean",
                                                   "components",
                                                   "whiten",
                                                   "explained_variance",
                                                   "mappings",
                                                   "n_components",
                                                   "accuracy",
                                                   "n_classes",
                                                   "target_acc",
                                                   "numthresholds",
                                                   "attribute_rank",
                                                   "train_perc",
                                                   "test_perc",
                                                   "measurement_dict",
                                                   "system_meter_dict",
                                                   "train_capacity_result",
                                                   "MEC",
                                                   "capacity_utilized",
                                                   "RF_importance_ranking",
                                                   "xgb_str",
                                                   "xgb_version",
                                                   "val_accuracy",
                                                   "default_label",
                                                   "energy_thresholds",
                                                   "leaf_labels",
                                                   "start_label",
                                                   "n_boosters",
                                                   "w_h",
                                                   "b_h",
                                                   "w_o",
                                                   "b_o",
                                                   "n_output_logits",
                                                   "split_vals_dict",
                                                   "split_feats_dict",
                                                   "yes_children_dict",
                                                   "logits_dict"};
    return order;
  }

  static QDVModel blank(const std::string& filename) {
    // The NoReseed constructor skips log setup and reseeding, so decoding into this scratch state
    // leaves the process-wide generator where it was.
    return QDVModel(filename, QDVModel::NoReseed{});
  }
};

std::string insertModule(const std::string& filename) {
  // Templates are read from TEMPLATEDIR under the same size bound as state files.
  return read_file_bounded(join_path(TEMPLATEDIR, filename), kMaxStateFileBytes);
}

std::string state_file_beside(const std::string& file_path, const std::string& name) {
  return join_path(directory_part(file_path), name);
}

QDVModel::QDVModel(std::string filename_, NoReseed) : filename(std::move(filename_)) {}

// Every state built this way reseeds the process-wide generator with 0, so each new state starts
// the same random sequence whatever ran before.
QDVModel::QDVModel(std::string filename_) : filename(std::move(filename_)) {
  // The state module configures the diagnostic log as every tool does.
  log::load_logme();
  core::global_random_state().seed(0);
}

// model and modeltype are set in one call, so the slot and its type code change together.
void QDVModel::setModel(ModelSlot new_model, int new_modeltype) {
  model = std::move(new_model);
  modeltype = new_modeltype;
}

// The record is returned only when the PCA flag is set and a record is present; otherwise nullptr.
const PcaRecord* QDVModel::getPCA() const {
  return pcatrue && sklearn_obj ? &*sklearn_obj : nullptr;
}

void QDVModel::NormalizedColumns(std::vector<std::int64_t> columns, core::Value column_mappings) {
  list_of_cols_to_normalize = std::move(columns);
  mappings = std::move(column_mappings);
}

std::vector<std::vector<double>>& QDVModel::Normalize(std::vector<std::vector<double>>& data_arr) {
  // The column count is taken from the first row, so every row must have at least that many
  // values. An empty table gives 0 rows and 0 columns.
  const std::size_t cols = data_arr.empty() ? 0 : data_arr.front().size();
  // The accessor hands out writable references, so normalize_table changes the table in place and
  // the same object is returned.
  normalize_table(list_of_cols_to_normalize, mappings, data_arr.size(), cols,
                  [&data_arr](std::size_t r, std::size_t c) -> double& { return data_arr[r][c]; });
  return data_arr;
}

void QDVModel::addPCA(const PcaRecord& fitted) {
  // The fitted record is kept whole in sklearn_obj and also spread into the flat fields pca_mean,
  // components, n_components, whiten and explained_variance, so both forms are stored.
  pcatrue = true;
  sklearn_obj = fitted;
  pca_mean = fitted.mean;
  components = fitted.components;
  n_components = fitted.n_components;
  logger().info("Adding PCA with " + std::to_string(fitted.n_components) +
                " components to qdvstate " + filename);
  whiten = core::Value(fitted.whiten);
  explained_variance = fitted.explained_variance;
}

void QDVModel::addSelectAttributes(const core::Value&) {}

core::List QDVModel::getAttributes() const { return {}; }

void QDVModel::addSystemMeterOutput(std::string stringy) { systemmeter = std::move(stringy); }

void QDVModel::set_split(double train, double test) {
  train_perc = train;
  test_perc = test;
}

const std::vector<std::string>& QDVModel::field_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    // The names are collected once, in the table's order, which is also the order of the stored
    // "fields" object.
    for (const auto& f : StateCodec::fields()) out.emplace_back(f.name);
    return out;
  }();
  return names;
}

core::Value QDVModel::encoded_field(const std::string& name) const {
  return StateCodec::field(name).encode(*this);
}

std::vector<std::string> QDVModel::differing_fields(const QDVModel& other) const {
  std::vector<std::string> out;
  for (const auto& f : StateCodec::fields()) {
    // Each field is compared through its encoded form, so two states differ in a field exactly as
    // far as their stored documents would.
    if (!identical(f.encode(*this), f.encode(other))) out.emplace_back(f.name);
  }
  return out;
}

std::string QDVModel::to_document() const {
  core::Dict fields;
  for (const auto& f : StateCodec::fields()) fields.set(core::Value(f.name), f.encode(*this));
  const core::Value document = core::Value::dict({{"format", kStateFormat},
                                                  {"version", kStateVersion},
                                                  {"fields", core::Value(std::move(fields))}});
  // The whole state is written as one JSON document followed by a newline.
  return core::json_dumps(document) + "\n";
}

void QDVModel::save(Durability durability) const {
  logger().info("Saving QDVState with filename: " + filename);
  write_file_replacing(filename, to_document(), AtLink::Replace, durability);
}

void QDVModel::load() {
  logger().info("Loading QDVState with filename: " + filename);
  // The read is bounded by kMaxStateFileBytes, so an oversized file fails before any parsing.
  const std::string text = read_file_bounded(filename, kMaxStateFileBytes);
  const std::string not_a_state = "'" + filename + "' is not an experiment state file: ";

  // Decode and check the whole stored state before anything is copied, so
  // a damaged file leaves this state as it was.
  QDVModel stored = StateCodec::blank(filename);
  // present is indexed like fields() and records which stored members the file actually held.
  std::vector<bool> present(StateCodec::fields().size(), false);
  // Only core::PyError is caught here, and it is rethrown as ValueError with the file name and the
  // original reason.
  try {
    const core::Value document = core::json_loads(text);
    if (!document.is_dict() || !document.get(core::Value("format")) ||
        !(document[core::Value("format")] == core::Value(kStateFormat))) {
      throw core::ValueError("no \"format\": \"" + std::string(kStateFormat) + "\" member");
    }
    const core::Value* version = document.get(core::Value("version"));
    if (!version || !version->is_int()) throw core::ValueError("no version number");
    // Example: a file of version 2 fails with "version 2 is not supported (this program reads
    // version 1)".
    if (version->as_int() < 1 || version->as_int() > kStateVersion) {
      throw core::ValueError("version " + std::to_string(version->as_int()) +
                             " is not supported (this program reads version " +
                             std::to_string(kStateVersion) + ")");
    }
    const core::Value* fields = document.get(core::Value("fields"));
    if (!fields || !fields->is_dict() || !tag_of(*fields).empty()) {
      throw core::ValueError("no \"fields\" object");
    }
    const auto& table = StateCodec::fields();
    // Keys in the file that no table entry names are ignored. A table field the file lacks is only
    // marked absent here and checked during the copy.
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (const core::Value* encoded = fields->get(core::Value(table[i].name))) {
        table[i].decode(stored, *encoded);
        present[i] = true;
      }
    }
  } catch (const core::PyError& e) {
    throw core::ValueError(not_a_state + e.what());
  }

  for (const auto& name : StateCodec::load_order()) {
    const auto& table = StateCodec::fields();
    std::size_t i = 0;
    while (table[i].name != name) ++i;
    if (!present[i]) {
      // A name in load_order that the file does not hold raises AttributeError in the same wording
      // as an unknown field.
      throw core::AttributeError("'QDVModel' object has no attribute '" + name + "'");
    }
    // Fields are moved, not copied, since stored is discarded on return. filename and mem are not
    // in load_order, so this state keeps its own values for them.
    table[i].move_from(*this, stored);
  }
}

}  // namespace orvellan::state
