// The experiment state: fresh defaults, the file round trip with kinds,
// what load copies and keeps, damaged and foreign files, and the file
// replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <Eigen/Dense>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/pytext.hpp"
#include "core/random.hpp"
#include "state/file_io.hpp"
#include "state/qdvstate.hpp"
#include "state/state_test_util.hpp"
#include "state/tagged_value.hpp"

namespace orvellan::state {
namespace {

using core::Value;
using testing::TempDir;

// The repr of a field as the state stores it (arrays shown as lists).
std::string field_repr(const QDVModel& s, const std::string& name) {
  // The field goes out through the tagged encoding and back, so the repr shows what a save would
  // hold, not the in-memory C++ type.
  return core::py_repr(decode_tagged(s.encoded_field(name)));
}

TEST(QDVModel, FreshStateHoldsEveryDefaultWithItsKind) {
  const QDVModel s("exp/model.qdv");
  // The pairs are in field_names() order; the loop checks the name at each index as well as its
  // repr, so a reordered field or a changed default fails here.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"logits_dict", "''"},
      {"default_label", "''"},
      {"split_feats_dict", "''"},
      {"split_vals_dict", "''"},
      {"yes_children_dict", "''"},
      {"n_output_logits", "''"},
      {"n_boosters", "''"},
      {"w_h", "[]"},
      {"b_h", "[]"},
      {"w_o", "[]"},
      {"b_o", "[]"},
      {"start_label", "''"},
      {"leaf_labels", "''"},
      {"energy_thresholds", "''"},
      {"filename", "'exp/model.qdv'"},
      {"datafiles", "[]"},
      {"templates", "[]"},
      {"pcatrue", "False"},
      {"sklearn_obj", "None"},
      {"modeltype", "1"},
      {"model", "None"},
      {"systemmeter", "''"},
      {"list_of_cols_to_normalize", "[]"},
      {"pca_mean", "[]"},
      {"components", "[]"},
      {"whiten", "''"},
      {"explained_variance", "[]"},
      {"mappings", "''"},
      {"n_components", "None"},
      {"accuracy", "0"},
      {"n_classes", "2"},
      {"train_perc", "1.0"},
      {"test_perc", "1.0"},
      {"target_acc", "1.0"},
      {"numthresholds", "0"},
      {"attribute_rank", "None"},
      {"measurement_dict", "None"},
      {"system_meter_dict", "None"},
      {"train_capacity_result", "None"},
      {"MEC", "''"},
      {"capacity_utilized", "None"},
      {"RF_importance_ranking", "None"},
      {"mem", "None"},
      {"xgb_str", "None"},
      {"val_accuracy", "0"},
      {"xgb_version", "None"},
  };
  // Both sizes are checked before the loop, so indexing either vector by the other's length cannot
  // run past its end.
  ASSERT_EQ(QDVModel::field_names().size(), 46u);
  ASSERT_EQ(expected.size(), 46u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(QDVModel::field_names()[i], expected[i].first) << "field order at " << i;
    EXPECT_EQ(field_repr(s, expected[i].first), expected[i].second) << expected[i].first;
  }
  // Model kind codes; the fresh modeltype of 1 above is PTMODEL.
  EXPECT_EQ(PTMODEL, 1);
  EXPECT_EQ(ECMODEL, 2);
  EXPECT_EQ(XGBMODEL, 3);
  EXPECT_EQ(s.str(), "");
}

TEST(QDVModel, ConstructionReseedsTheProcessGenerator) {
  // The reference stream: two draws from a generator seeded with 0, which the process generator
  // must reproduce once a state has been built.
  core::LegacyRandomState reference(0);
  const double first = reference.random_sample();
  const double second = reference.random_sample();
  // The global generator is moved to a different seed and position first, so matching the
  // reference afterwards shows the constructor reseeded it instead of leaving it alone.
  core::global_random_state().seed(12345);
  core::global_random_state().random_sample();
  QDVModel s("model.qdv");
  EXPECT_EQ(core::global_random_state().random_sample(), first);
  EXPECT_EQ(core::global_random_state().random_sample(), second);
}

TEST(QDVModel, SmallOperations) {
  QDVModel s("model.qdv");
  s.addSelectAttributes(Value::list({1, 2}));
  EXPECT_TRUE(s.getAttributes().empty());
  s.set_split(0.7, 0.3);
  EXPECT_EQ(s.train_perc, 0.7);
  EXPECT_EQ(s.test_perc, 0.3);
  // setModel stores either a file name or a Network in the model variant and records the kind
  // beside it.
  s.setModel(std::string("model.ec"), ECMODEL);
  EXPECT_EQ(std::get<std::string>(s.getModel()), "model.ec");
  EXPECT_EQ(s.modeltype, ECMODEL);
  s.addSystemMeterOutput("text");
  EXPECT_EQ(s.systemmeter, "text");
  EXPECT_EQ(s.getPCA(), nullptr);
  PcaRecord pca;
  pca.mean = {1, 2, 3};
  pca.components = {{1, 0, 0}, {0, 1, 0}};
  pca.n_components = 2;
  pca.explained_variance = {2.5, 0.5};
  // addPCA copies the record into the state's own fields; pcatrue turns on and n_components comes
  // from the record.
  s.addPCA(pca);
  ASSERT_NE(s.getPCA(), nullptr);
  EXPECT_EQ(*s.getPCA(), pca);
  EXPECT_TRUE(s.pcatrue);
  EXPECT_EQ(s.n_components, 2);
  // whiten is a Value, not a bool: the record's unset whiten arrives as False, replacing the fresh
  // default of ''.
  EXPECT_TRUE(identical(s.whiten, Value(false)));
}

// A state with every field away from its default, with the awkward kinds
// the tools store: tuples, non-text keys, NaN and infinities, nested maps.
QDVModel full_state(const std::string& path) {
  QDVModel s(path);
  // NaN and the infinities have no JSON number form, so they exercise the tagged float encoding.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  s.logits_dict = "{0: [0.5, -0.25]}";
  s.default_label = 1;
  s.split_feats_dict = "{0: [3]}";
  s.split_vals_dict = "{0: [0.5]}";
  s.yes_children_dict = "{0: [1]}";
  s.n_output_logits = 3;
  s.n_boosters = 12;
  // Values at both ends of the double range check that numbers round-trip without loss.
  s.w_h = {{0.1, -0.2}, {1e-300, 5e300}};
  // A negative zero checks that the sign of zero survives the file.
  s.b_h = {-0.0, 0.5};
  s.w_o = {{1.0, 2.0}};
  s.b_o = {0.25};
  s.start_label = 0;
  s.leaf_labels = Value::list({0.0, 2.0, 1.0});
  // The largest finite double must stay finite and not overflow to infinity on the way back.
  s.energy_thresholds = Value::list({1.7976931348623157e308, -1.5, 2.0});
  s.datafiles = {Value("a.csv")};
  // A tuple nested in a list must come back as a tuple, not be flattened into a list.
  s.templates = {Value(Value::tuple({1, "x"}))};
  PcaRecord pca;
  pca.mean = {0.5, 1.5, nan};
  pca.components = {{1, 0, 0}, {0, 0.6, 0.8}};
  pca.n_components = 2;
  pca.whiten = true;
  pca.explained_variance = {2.0, inf};
  pca.explained_variance_ratio = {0.75, 0.25};
  pca.singular_values = {3.0, 1.0};
  pca.noise_variance = 0.125;
  pca.n_samples = 40;
  pca.n_features_in = 3;
  s.addPCA(pca);
  Network network = testing::example_network(3, 2, 1);
  auto& last = std::get<LinearLayer>(network.layers[2]);
  // A zero-dimensional float64 bias and a frozen weight give the network dtype, shape and
  // requires_grad details that the network encoding must keep.
  last.bias = Parameter{DType::Float64, {}, {0.1}, true};  // zero-dimensional, double
  last.weight.requires_grad = false;
  s.setModel(network, PTMODEL);
  s.systemmeter = "meter text";
  // Float-keyed maps cannot be JSON object keys, so they go through the tagged dict form.
  s.NormalizedColumns({0, 2}, Value::list({Value::dict({{5.0, 0}, {7.0, 1}}),
                                           Value::dict({{65536.0, 0}, {70000.0, 1}})}));
  s.accuracy = 0.875;
  s.n_classes = 3;
  s.set_split(0.8, 0.2);
  s.target_acc = 0.99;
  s.numthresholds = 4;
  s.attribute_rank = std::vector<std::int64_t>{2, 0};
  s.measurement_dict =
      Value::dict({{"mec", Value::dict({{"dt", 12}, {"nn", 3.5}})},
                   {"progression", Value::list({Value::tuple({10, 0.5}), Value::tuple({20, nan})})},
                   {"limits", Value::list({inf, -inf, -0.0, 1e16, 1e-05})},
                   {"$t", "a key that looks like a tag"},
                   {"text", "caf\xc3\xa9 \"quoted\" 'single'\n\t"},
                   {"empty", Value::dict({})},
                   {"none", Value()}});
  // Int, float and bool keys in one dict; after reload the first key must still be an int, not a
  // float or bool.
  s.system_meter_dict = Value::dict({{1, "int key"}, {2.5, "float key"}, {true, "bool key"}});
  core::List capacity;
  // Thirty-eight entries of -1, a few replaced with a list, a bool, None, a float and a dict, so
  // one tuple mixes every common kind.
  for (int i = 0; i < 38; ++i) capacity.emplace_back(-1);
  capacity[2] = Value::list({0.5, 0.5});
  capacity[14] = false;
  capacity[18] = Value();
  capacity[25] = 100.0;
  capacity[35] = Value::dict({{"train_acc", 1.0}, {"importances", Value::list({0.25, 0.75})}});
  // The tuple is made empty and then given the assembled list as its items, since the 38 entries
  // are built up in a List first.
  s.train_capacity_result = Value(Value::tuple({}));
  s.train_capacity_result.as_tuple().items = capacity;
  s.MEC = 36;
  s.capacity_utilized = 30;
  s.RF_importance_ranking = Value::dict({{"3", 0.75}, {"0", 0.25}});
  s.mem = "memory";
  s.xgb_str = "booster";
  s.val_accuracy = 0.75;
  s.xgb_version = "1.7.4";
  return s;
}

TEST(QDVModel, EveryFieldReadsBackEqualWithItsKind) {
  TempDir dir;
  const QDVModel written = full_state(dir.file("model.qdv"));
  written.save();
  // A copied state file stays usable: the state keeps its own path.
  std::filesystem::copy_file(dir.file("model.qdv"), dir.file("other.qdv"));
  QDVModel loaded(dir.file("other.qdv"));
  loaded.load();
  // Only two fields differ: load does not copy mem, so the loading state keeps its default None,
  // and filename stays the loading state's own path.
  EXPECT_EQ(loaded.differing_fields(written), (std::vector<std::string>{"filename", "mem"}));
  EXPECT_EQ(loaded.filename, dir.file("other.qdv"));
  EXPECT_TRUE(loaded.mem.is_none());
  // Kinds that Python equality would blur are kept apart.
  EXPECT_TRUE(loaded.train_capacity_result.is_tuple());
  EXPECT_TRUE(loaded.train_capacity_result.items()[0].is_int());
  EXPECT_TRUE(loaded.train_capacity_result.items()[25].is_float());
  EXPECT_TRUE(loaded.system_meter_dict.as_dict().items()[0].first.is_int());
  EXPECT_TRUE(std::isnan(loaded.pca_mean[2]));
  // The network compares equal as a whole, layers and parameter details included.
  EXPECT_EQ(std::get<Network>(loaded.model), std::get<Network>(written.model));
  // Every field, typed ones included, re-encodes to the same data.
  for (const auto& name : QDVModel::field_names()) {
    // The two fields known to differ are skipped; every other field must re-encode identically,
    // which checks kinds as well as values.
    if (name == "filename" || name == "mem") continue;
    EXPECT_TRUE(identical(loaded.encoded_field(name), written.encoded_field(name))) << name;
  }
}

TEST(QDVModel, LoadKeepsItsOwnPathAndSaveWritesThere) {
  TempDir dir;
  full_state(dir.file("b.qdv")).save();
  // The record read from b.qdv is saved by a state whose path is a.qdv.
  QDVModel a(dir.file("b.qdv"));
  // A mem set before load must survive it, because load does not copy mem.
  a.mem = "kept";
  a.load();
  EXPECT_TRUE(identical(a.mem, Value("kept")));
  // Changing filename redirects the save: the data read from b.qdv is written to a.qdv.
  a.filename = dir.file("a.qdv");
  a.save();
  // This state starts at c.qdv and is pointed at a.qdv before load, so load reads whatever
  // filename holds at the time of the call.
  QDVModel again(dir.file("c.qdv"));
  again.filename = dir.file("a.qdv");
  again.load();
  QDVModel b(dir.file("b.qdv"));
  b.load();
  // a.qdv carries b.qdv's data, so only the path differs; mem cannot differ, since neither load
  // copies it.
  EXPECT_EQ(again.differing_fields(b), (std::vector<std::string>{"filename"}));
}

TEST(QDVModel, FreshStateRoundTrips) {
  TempDir dir;
  QDVModel fresh(dir.file("model.qdv"));
  fresh.save();
  QDVModel loaded(dir.file("model.qdv"));
  // A value set before load must be overwritten by the stored default of 2.
  loaded.n_classes = 9;
  loaded.load();
  EXPECT_TRUE(loaded.differing_fields(fresh).empty());
  // The default empty string comes back as an empty string, not as None or a list.
  EXPECT_EQ(core::py_repr(loaded.energy_thresholds), "''");
}

// One damaged file: a label for failure messages, the content written to disk, the expected error
// kind and a fragment its message must contain.
struct DamagedCase {
  const char* label;
  std::string content;
  const char* kind;
  const char* fragment;
};

TEST(QDVModel, DamagedOrForeignFilesFailClearlyAndChangeNothing) {
  // The fields object of a fresh state, dumped again, is the base that each damaged case edits.
  const std::string good_fields = [] {
    QDVModel s("x");
    const core::Value doc = core::json_loads(s.to_document());
    return core::json_dumps(doc[Value("fields")]);
  }();
  // Wraps a fields object in the state-file header; version 1 is the one the loader accepts, and
  // the newer-version case passes 2.
  auto with_fields = [](const std::string& fields, int version = 1) {
    return "{\"format\": \"orvellan-experiment-state\", \"version\": " + std::to_string(version) +
           ", \"fields\": " + fields + "}";
  };
  // Replaces the first occurrence of `from` in the fresh fields; the EXPECT flags a case whose
  // pattern no longer appears in the dump, as happens if its spacing changes.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string f = good_fields;
    const auto at = f.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    f.replace(at, from.size(), to);
    return with_fields(f);
  };
  // The cases cover empty, binary, cut-off and foreign content, a wrong header, a field of the
  // wrong kind, an unknown tag, a damaged network and 5000 nested brackets; each must end as a
  // ValueError naming the trouble.
  const std::vector<DamagedCase> cases = {
      {"empty file", "", "ValueError", "Expecting value"},
      {"not JSON", "\x80\x02}q\x00(X", "ValueError", "not an experiment state file"},
      {"truncated", with_fields(good_fields).substr(0, 200), "ValueError", "not an experiment"},
      {"JSON of something else", "[1, 2, 3]", "ValueError", "format"},
      {"another format", "{\"format\": \"orvellan-network\", \"version\": 1}", "ValueError",
       "format"},
      {"newer version", with_fields(good_fields, 2), "ValueError", "version 2 is not supported"},
      {"no fields", "{\"format\": \"orvellan-experiment-state\", \"version\": 1}", "ValueError",
       "fields"},
      {"field of the wrong kind", replace("\"modeltype\": 1", "\"modeltype\": \"NN\""),
       "ValueError", "field 'modeltype' holds str, expected int"},
      {"unknown tag", replace("\"mem\": null", "\"mem\": {\"$t\": \"pickle\", \"v\": 1}"),
       "ValueError", "unknown tag"},
      {"damaged network", replace("\"model\": null", "\"model\": {\"$t\": \"network\", \"v\": 5}"),
       "ValueError", "network"},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), "ValueError",
       "not an experiment state file"},
  };
  TempDir dir;
  const std::string path = dir.file("model.qdv");
  for (const auto& c : cases) {
    testing::write_text(path, c.content);
    QDVModel s(path);
    // A sentinel: after each failed load n_classes must still be 7, so none of these failures
    // changes the state.
    s.n_classes = 7;
    try {
      s.load();
      ADD_FAILURE() << c.label << ": loaded";
    } catch (const core::PyError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.label;
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos)
          << c.label << ": " << e.what();
    }
    EXPECT_EQ(s.n_classes, 7) << c.label;
  }
}

TEST(QDVModel, MissingFieldFailsAfterCopyingTheFieldsBeforeIt) {
  TempDir dir;
  const std::string path = dir.file("model.qdv");
  QDVModel stored(path);
  stored.datafiles = {Value("d.csv")};
  stored.n_classes = 5;
  core::Value doc = core::json_loads(stored.to_document());
  doc[Value("fields")].as_dict().erase(Value("accuracy"));
  testing::write_text(path, core::json_dumps(doc));
  // Load copies fields in field_names() order and stops at the first missing one: datafiles, which
  // comes earlier, is already copied, while n_classes, which comes later, keeps its default 2 and
  // not the stored 5.
  QDVModel s(path);
  try {
    s.load();
    ADD_FAILURE() << "loaded";
  } catch (const core::AttributeError& e) {
    // A missing field is an AttributeError worded like Python's message for a missing attribute.
    EXPECT_EQ(std::string(e.what()), "'QDVModel' object has no attribute 'accuracy'");
  }
  EXPECT_EQ(s.datafiles.size(), 1u);  // before accuracy in the copy order
  EXPECT_EQ(s.n_classes, 2);          // after it
}

TEST(QDVModel, FileErrorsCarryTheirKinds) {
  TempDir dir;
  QDVModel missing(dir.file("absent.qdv"));
  try {
    missing.load();
    ADD_FAILURE();
  } catch (const core::FileNotFoundError& e) {
    // The message follows Python's OSError text: errno 2, then the quoted path.
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '" + dir.file("absent.qdv") + "'");
  }
  // A state whose path is a directory fails on load with IsADirectoryError.
  QDVModel folder(dir.path());
  try {
    folder.load();
    ADD_FAILURE();
  } catch (const core::PyError& e) {
    EXPECT_EQ(e.kind(), "IsADirectoryError");
  }
  QDVModel unwritable(dir.file("no/such/dir/model.qdv"));
  // Save does not create missing parent folders; it fails with FileNotFoundError.
  EXPECT_THROW(unwritable.save(), core::FileNotFoundError);
}

TEST(QDVModel, SaveReplacesTheFileThroughATemporaryName) {
  TempDir dir;
  const std::string real = dir.file("real.qdv");
  const std::string link = dir.file("model.qdv");
  testing::write_text(real, "old");
  ::chmod(real.c_str(), 0640);
  // A relative link, resolved against the temporary folder, so the state's path is the link and
  // not the real file.
  std::filesystem::create_symlink("real.qdv", link);
  QDVModel s(link);
  s.n_classes = 4;
  s.save();
  // The link itself is replaced (a workspace link never leads a tool's write
  // into the caller's folder); its target keeps its old content.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::read_text(real), "old");
  QDVModel back(link);
  back.load();
  EXPECT_EQ(back.n_classes, 4);
  struct stat info {};
  ASSERT_EQ(::stat(link.c_str(), &info), 0);
  // The file now at the link's path is a regular file, and stat on it shows the 0640 mode taken
  // from the old target.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

// Pieces go out in batches of at most IOV_MAX; empty ones and a count that
// is not a whole number of batches must lose or repeat no byte.
TEST(FileReplacement, PiecesAreWrittenInOrderWithoutJoining) {
  TempDir dir;
  std::vector<std::string> texts;
  // 2500 pieces, every seventh empty; on Linux, where IOV_MAX is 1024, that makes batches of 1024,
  // 1024 and 452.
  for (int i = 0; i < 2500; ++i) texts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string joined;
  for (const std::string& t : texts) joined += t;
  const std::string path = dir.file("pieces.csv");
  write_file_replacing(path, pieces);
  EXPECT_EQ(testing::read_text(path), joined);
  // An empty piece list must leave an empty file, not the previous content.
  write_file_replacing(path, std::vector<std::string_view>{});
  EXPECT_EQ(testing::read_text(path), "");
}

TEST(QDVModel, StateFileBesideAFileArgument) {
  // The state file goes into the argument's directory: a bare name gives a relative model.qdv, a
  // doubled slash collapses, a root path keeps its leading slash and a leading ./ is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"clean.csv", "model.qdv"},
      {"exp/clean.csv", "exp/model.qdv"},
      {"/tmp/x/model.pt", "/tmp/x/model.qdv"},
      {"/model.pt", "/model.qdv"},
      {"a//b.csv", "a/model.qdv"},
      {"./b.csv", "./model.qdv"},
  };
  for (const auto& [arg, expected] : cases) EXPECT_EQ(state_file_beside(arg), expected) << arg;
  // A given state-file name is returned as it is, whatever the file argument.
  EXPECT_EQ(state_file_beside("x.csv", "best.qdv"), "best.qdv");
}

TEST(QDVModel, InsertModuleReadsFromTheTemplateFolder) {
  TempDir dir;
  const auto old = std::filesystem::current_path();
  // The templates folder is looked up relative to the current directory, so the test moves into
  // the temporary folder and moves back at the end.
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directory("templates");
  testing::write_text("templates/NN_numpy.pyt", "def f():\n    pass\n");
  // NNNUMPY reads templates/NN_numpy.pyt word for word; no ECNUMPY file exists, so that kind fails
  // with FileNotFoundError.
  EXPECT_EQ(insertModule(NNNUMPY), "def f():\n    pass\n");
  EXPECT_THROW(insertModule(ECNUMPY), core::FileNotFoundError);
  std::filesystem::current_path(old);
}

// ---- the tagged form written into the file

TEST(TaggedValue, NonJsonKindsAreTaggedAndReadBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Plain JSON kinds pass through unchanged; NaN, infinities, tuples, dicts with keys that are not
  // text, and dicts holding a "$t" key are wrapped as {"$t": kind, "v": ...}, the last so that a
  // real "$t" key is not read back as a tag.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(-1), "-1"},
      {Value(1.0), "1.0"},
      {Value(-0.0), "-0.0"},
      {Value(1e16), "1e+16"},
      {Value(nan), "{\"$t\": \"float\", \"v\": \"nan\"}"},
      {Value(-std::numeric_limits<double>::infinity()), "{\"$t\": \"float\", \"v\": \"-inf\"}"},
      {Value("x"), "\"x\""},
      {Value::list({1, 2.5}), "[1, 2.5]"},
      {Value::tuple({1, Value::tuple({})}),
       "{\"$t\": \"tuple\", \"v\": [1, {\"$t\": \"tuple\", \"v\": []}]}"},
      {Value::dict({{"a", 1}}), "{\"a\": 1}"},
      {Value::dict({{5.0, 0}, {"b", Value()}}),
       "{\"$t\": \"dict\", \"v\": [[5.0, 0], [\"b\", null]]}"},
      {Value::dict({{"$t", "tuple"}}), "{\"$t\": \"dict\", \"v\": [[\"$t\", \"tuple\"]]}"},
  };
  // Both directions are checked: the encoded text must match exactly, and decoding it must give an
  // identical value, kind included.
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(core::json_dumps(encode_tagged(value)), text);
    EXPECT_TRUE(identical(decode_tagged(core::json_loads(text)), value)) << text;
  }
  // Arrays carry their dtype and shape, and a NaN inside uses the same float tag as a single
  // value.
  EXPECT_EQ(core::json_dumps(encode_array({0.5, nan})),
            "{\"$t\": \"ndarray\", \"dtype\": \"float64\", \"shape\": [2], \"v\": [0.5, "
            "{\"$t\": \"float\", \"v\": \"nan\"}]}");
  EXPECT_EQ(decode_matrix(encode_matrix({{1, 2, 3}, {4, 5, 6}}), "m"),
            (FloatMatrix{{1, 2, 3}, {4, 5, 6}}));
  // A 2 by 2 shape holding one value is refused as a ValueError.
  EXPECT_THROW(
      decode_matrix(core::json_loads("{\"$t\": \"ndarray\", \"shape\": [2, 2], \"v\": [1]}"), "m"),
      core::ValueError);
  // identical tells int from float, int from bool and list from tuple, which Python equality would
  // treat as equal.
  EXPECT_FALSE(identical(Value(1), Value(1.0)));
  EXPECT_FALSE(identical(Value(1), Value(true)));
  EXPECT_FALSE(identical(Value::list({1}), Value::tuple({1})));
}

// ---- column codes (the network builder's preprocessing)

TEST(ColumnCodes, UnseenValuesGetTheNextCodesInOrderOfFirstSight) {
  // Known codes are 5.0 to 0 and 7.0 to 1; 9.0, seen first, gets 2, 11.0 gets 3, and the repeated
  // 9.0 reuses 2; the map itself grows in place.
  core::Dict map({{5.0, 0}, {7.0, 1}});
  const std::vector<double> column{7.0, 9.0, 5.0, 9.0, 11.0};
  EXPECT_EQ(column_norm(column, map), (std::vector<std::int64_t>{1, 2, 0, 2, 3}));
  EXPECT_EQ(core::py_repr(Value(map)), "{5.0: 0, 7.0: 1, 9.0: 2, 11.0: 3}");
  core::Dict empty;
  const std::vector<double> one{1.0};
  // Coding a value with an empty map fails with ValueError.
  EXPECT_THROW(column_norm(one, empty), core::ValueError);
}

TEST(ColumnCodes, NormalizeCodesRecordedColumnsOnly) {
  QDVModel fresh("model.qdv");
  std::vector<std::vector<double>> table{{1.5, 2.0}, {3.0, 4.0}};
  const auto copy = table;
  // A fresh state records no columns, so Normalize returns the table unchanged.
  EXPECT_EQ(fresh.Normalize(table), copy);

  QDVModel s("model.qdv");
  // Training codes for columns 0 and 2; index 1 has no map and stays as it is.
  s.NormalizedColumns({0, 2, 1},
                      Value::list({Value::dict({{10.0, 0}, {20.0, 1}}), Value::dict({{-1.0, 0}})}));
  std::vector<std::vector<double>> validation{
      {20.0, 8.5, -1.0}, {30.0, 9.5, 4.0}, {10.0, 7.5, 4.0}};
  auto& result = s.Normalize(validation);
  // Normalize codes the table in place and returns that same table.
  EXPECT_EQ(&result, &validation);
  // Column 0 with map {10: 0, 20: 1}: 20 becomes 1, unseen 30 becomes 2, 10 becomes 0. Column 2
  // with {-1: 0}: -1 becomes 0, unseen 4 becomes 1, and the second 4 reuses 1.
  EXPECT_EQ(validation, (std::vector<std::vector<double>>{{1, 8.5, 0}, {2, 9.5, 1}, {0, 7.5, 1}}));
  // The stored maps keep the codes added during validation, and the model-info record shows the
  // same grown maps.
  EXPECT_EQ(core::py_repr(s.mappings), "[{10.0: 0, 20.0: 1, 30.0: 2}, {-1.0: 0, 4.0: 1}]");
  EXPECT_EQ(core::py_repr(s.get_model_info()[Value("column_mappings")]),
            "[{10.0: 0, 20.0: 1, 30.0: 2}, {-1.0: 0, 4.0: 1}]");
}

TEST(ColumnCodes, NormalizeWorksOnMatrices) {
  QDVModel s("model.qdv");
  s.NormalizedColumns({1}, Value::list({Value::dict({{0.5, 0}})}));
  Eigen::MatrixXd m(3, 2);
  // Column 1 is coded with {0.5: 0}: 0.5 stays 0, unseen 2.0 becomes 1, and column 0 is left
  // untouched.
  m << 9, 0.5, 8, 2.0, 7, 0.5;
  s.Normalize(m);
  EXPECT_EQ(m(0, 1), 0.0);
  EXPECT_EQ(m(1, 1), 1.0);
  EXPECT_EQ(m(2, 1), 0.0);
  EXPECT_EQ(m(1, 0), 8.0);
}

TEST(ColumnCodes, ColumnBeyondTheTableFailsAfterEarlierColumns) {
  QDVModel s("model.qdv");
  s.NormalizedColumns({0, 5}, Value::list({Value::dict({{1.0, 0}}), Value::dict({{1.0, 0}})}));
  std::vector<std::vector<double>> table{{1.0, 2.0}, {3.0, 4.0}};
  // Column 5 lies past the two-column table; the IndexError comes only after column 0 has already
  // been coded in place.
  EXPECT_THROW(s.Normalize(table), core::IndexError);
  EXPECT_EQ(table[1][0], 1.0);  // column 0 was coded (3.0 became code 1)
}

// ---- model-info record

TEST(ModelInfo, FreshStateRecord) {
  const QDVModel s("model.qdv");
  // A fresh record has 22 keys, mostly the fields' defaults, with model_cap and column_mappings as
  // empty strings.
  EXPECT_EQ(core::py_repr(s.get_model_info()),
            "{'model_cap': '', 'energy_thresholds': '', 'leaf_labels': '', 'default_label': '', "
            "'list_of_cols_to_normalize': [], 'pcatrue': False, 'whiten': '', 'start_label': '', "
            "'n_boosters': '', 'w_h': [], 'b_h': [], 'w_o': [], 'b_o': [], 'pca_mean': [], "
            "'pca_components': [], 'explained_variance': [], 'column_mappings': '', "
            "'n_output_logits': '', 'split_vals_dict': '', 'split_feats_dict': '', "
            "'yes_children_dict': '', 'logits_dict': ''}");
}

TEST(ModelInfo, PcaArraysBecomePlainLists) {
  QDVModel s("model.qdv");
  PcaRecord pca;
  pca.mean = {0.5, 1.0, 1.5};
  pca.components = {{0.6, 0.8, 0.0}, {0.0, 0.0, 1.0}};
  pca.n_components = 2;
  pca.explained_variance = {3.0, 1.0};
  s.addPCA(pca);
  const Value info = s.get_model_info();
  EXPECT_EQ(core::py_repr(info[Value("pca_mean")]), "[0.5, 1.0, 1.5]");
  EXPECT_EQ(core::py_repr(info[Value("pca_components")]), "[[0.6, 0.8, 0.0], [0.0, 0.0, 1.0]]");
  EXPECT_EQ(core::py_repr(info[Value("explained_variance")]), "[3.0, 1.0]");
  EXPECT_EQ(core::py_repr(info[Value("pcatrue")]), "True");
  EXPECT_EQ(core::py_repr(info[Value("whiten")]), "False");
  // A record with PCA set still has the same 22 keys; only the values change, and the PCA arrays
  // appear as plain lists.
  EXPECT_EQ(info.as_dict().size(), 22u);
}

}  // namespace
}  // namespace orvellan::state
