// The data meter and the boosted-tree builder produce exactly the recorded
// texts: the tool's JSON and text reports, the state they write, the full
// measurement record (every slot at full precision, the generator's state
// after it) and the network's loss curve, on tables generated from fixed
// seeds. The recordings were taken from the implementation before its speed
// work, so any change of a figure, however small, shows here. Setting
// ORV_RECORD_IDENTITY=1 rewrites the recordings instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "core/pytext.hpp"
#include "core/random.hpp"
#include "core/value.hpp"
#include "tools/capacity.hpp"
#include "tools/capacity_measure.hpp"
#include "tools/mlp.hpp"
#ifdef ORV_HAVE_XGBOOST
#include "tools/measured_xgboost.hpp"
#endif
#include "tools/tool_test_support.hpp"

namespace orvellan::tools {
namespace {

namespace fs = std::filesystem;

enum class Labels {
  SumOfTwo,    // c0 + c1 > 50: two classes
  NoisyThree,  // (c0 + 2 c1 + noise) mod 3
  RandomFour,  // drawn at random, written as 2, 5, 7, 9
  OneClass,    // every label 3
};

struct Case {
  const char* name;
  std::size_t rows, attrs;
  Labels labels;
  std::uint32_t seed;
};

// Attributes: integers 0-49 (reals in [0, 50) for the random labels).
Table generated(const Case& c) {
  core::LegacyRandomState rng(c.seed);
  Table t(c.rows, c.attrs + 1);
  for (std::size_t r = 0; r < c.rows; ++r) {
    for (std::size_t a = 0; a < c.attrs; ++a)
      t(r, a) = c.labels == Labels::RandomFour ? 50.0 * rng.random_sample()
                                               : static_cast<double>(rng.randint(0, 50));
    double label = 0.0;
    switch (c.labels) {
      case Labels::SumOfTwo:
        label = t(r, 0) + t(r, 1) > 50.0 ? 1.0 : 0.0;
        break;
      case Labels::NoisyThree:
        label = static_cast<double>(
            (static_cast<std::int64_t>(t(r, 0) + 2.0 * t(r, 1)) + rng.randint(0, 2)) % 3);
        break;
      case Labels::RandomFour: {
        const double names[] = {2.0, 5.0, 7.0, 9.0};
        label = names[rng.randint(0, 4)];
        break;
      }
      case Labels::OneClass:
        label = 3.0;
        break;
    }
    t(r, c.attrs) = label;
  }
  return t;
}

std::pair<Table, std::vector<double>> attributes_and_labels(const Table& t) {
  Table x(t.rows(), t.cols() - 1);
  std::vector<double> y(t.rows());
  for (std::size_t r = 0; r < t.rows(); ++r) {
    for (std::size_t a = 0; a + 1 < t.cols(); ++a) x(r, a) = t(r, a);
    y[r] = t.label(r);
  }
  return {std::move(x), std::move(y)};
}

std::string csv_of(const Table& t, std::size_t begin = 0, std::size_t end = SIZE_MAX) {
  std::string out;
  for (std::size_t r = begin; r < std::min(end, t.rows()); ++r) {
    for (std::size_t c = 0; c < t.cols(); ++c) out += (c ? "," : "") + core::py_repr(t(r, c));
    out += "\n";
  }
  return out;
}

std::int64_t class_count(const Table& t) {
  std::vector<double> labels;
  for (std::size_t r = 0; r < t.rows(); ++r) labels.push_back(t.label(r));
  std::sort(labels.begin(), labels.end());
  return std::unique(labels.begin(), labels.end()) - labels.begin();
}

class Identity : public testing_support::ToolTempDir {
 protected:
  Identity() : ToolTempDir("orv-identity-") {}

  // Compares with (or, recording, writes) the recording `name`; the
  // folder of the run reads as <dir> so recordings do not depend on it.
  void expect_recorded(const std::string& name, std::string text) {
    for (std::size_t at = text.find(dir_.string()); at != std::string::npos;
         at = text.find(dir_.string()))
      text.replace(at, dir_.string().size(), "<dir>");
    const fs::path file = fs::path(ORV_FIXTURES) / "identity" / name;
    const char* record = std::getenv("ORV_RECORD_IDENTITY");
    if (record != nullptr && std::string(record) == "1") {
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << text;
      return;
    }
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(text, read(file.string())) << "differs from the recording " << name;
  }
};

const Case kCases[] = {
    {"sum_150x4", 150, 4, Labels::SumOfTwo, 11},
    {"sum_2000x20", 2000, 20, Labels::SumOfTwo, 12},
    {"sum_20000x20", 20000, 20, Labels::SumOfTwo, 13},
    {"noisy3_1200x6", 1200, 6, Labels::NoisyThree, 14},
    {"random4_800x5", 800, 5, Labels::RandomFour, 15},
};

TEST_F(Identity, DataMeterToolReportsAndState) {
  for (const Case& c : kCases) {
    if (c.labels == Labels::RandomFour) continue;  // the tool wants labels 0 .. C-1
    SCOPED_TRACE(c.name);
    const std::string input = write(std::string(c.name) + ".csv", csv_of(generated(c)));
    const auto json = testing_support::run_captured(capacity::run, {"-inputfile", input, "-json"});
    ASSERT_EQ(json.status, 0) << json.err;
    expect_recorded(std::string(c.name) + ".json", json.out);
    expect_recorded(std::string(c.name) + ".qdv", read(path("model.qdv")));
    const auto text = testing_support::run_captured(capacity::run, {"-inputfile", input});
    ASSERT_EQ(text.status, 0) << text.err;
    expect_recorded(std::string(c.name) + ".txt", text.out);
    fs::remove(path("model.qdv"));
  }
}

// A network fitted on t: its loss curve and its predictions of t's rows,
// one line each, every value in full.
std::string network_fit_text(const Table& t, const MLPOptions& o) {
  const auto [x, y] = attributes_and_labels(t);
  MLPClassifier net(o);
  net.fit(x, y);
  core::List curve;
  for (double v : net.loss_curve()) curve.emplace_back(v);
  core::List predicted;
  for (double v : net.predict(x)) predicted.emplace_back(v);
  return core::py_repr(core::Value(std::move(curve))) + "\n" +
         core::py_repr(core::Value(std::move(predicted))) + "\n";
}

TEST_F(Identity, MeasurementRecordAndNetworkLossCurve) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Table t = generated(c);
    MeasureOptions all;
    all.measure_RF = all.post_training_NN = all.RWDT = true;
    const CapacityMeasurement m = multiclasscapreq_np_fast(t, class_count(t), all);
    const double next_draw = core::global_random_state().random_sample();
    expect_recorded(std::string(c.name) + ".record",
                    core::py_repr(m.to_value()) + "\nnext draw " + core::py_repr(next_draw) + "\n");

    MLPOptions o;
    o.hidden_units = 7;
    o.batch_size = 32;
    expect_recorded(std::string(c.name) + ".mlp", network_fit_text(t, o));
  }
}

// The network's fit on the shapes its arithmetic distinguishes: one to
// twenty hidden units (odd and even counts), one output and several, a last
// batch of 1 to 31 rows or one batch of the whole table, a single class.
TEST_F(Identity, NetworkFitOfEachShape) {
  struct Fit {
    Case table;
    std::int64_t hidden, batch;
    int max_iter;
  };
  const Fit fits[] = {
      {{"sum_37x3", 37, 3, Labels::SumOfTwo, 21}, 1, 32, 200},
      {{"sum_257x20", 257, 20, Labels::SumOfTwo, 22}, 2, 32, 40},
      {{"sum_300x20", 300, 20, Labels::SumOfTwo, 23}, 3, 32, 200},
      {{"sum_333x20", 333, 20, Labels::SumOfTwo, 24}, 10, 32, 60},
      {{"sum_611x20", 611, 20, Labels::SumOfTwo, 25}, 13, 32, 60},
      {{"sum_415x20", 415, 20, Labels::SumOfTwo, 26}, 17, 32, 60},
      {{"sum_640x20", 640, 20, Labels::SumOfTwo, 27}, 19, 32, 60},
      {{"sum_351x7", 351, 7, Labels::SumOfTwo, 28}, 20, 32, 60},
      {{"sum_90x5", 90, 5, Labels::SumOfTwo, 29}, 19, 200, 200},
      {{"noisy3_450x6", 450, 6, Labels::NoisyThree, 30}, 5, 32, 60},
      {{"random4_301x5", 301, 5, Labels::RandomFour, 31}, 19, 32, 40},
      {{"one_100x4", 100, 4, Labels::OneClass, 32}, 4, 32, 30},
  };
  std::string recorded;
  for (const Fit& f : fits) {
    SCOPED_TRACE(f.table.name);
    MLPOptions o;
    o.hidden_units = f.hidden;
    o.batch_size = f.batch;
    o.max_iter = f.max_iter;
    recorded += std::string(f.table.name) + " hidden " + std::to_string(f.hidden) + " batch " +
                std::to_string(f.batch) + "\n" + network_fit_text(generated(f.table), o);
  }
  expect_recorded("network_shapes.mlp", recorded);
}

#ifdef ORV_HAVE_XGBOOST
TEST_F(Identity, BoostedTreeBuilderState) {
  testing_support::use_one_booster_thread();
  for (const Case& c : kCases) {
    // The builder wants labels 0 .. C-1; its forests at size are covered by
    // the records.
    if (c.rows > 5000 || c.labels == Labels::RandomFour) continue;
    SCOPED_TRACE(c.name);
    const Table t = generated(c);
    const std::size_t cut = t.rows() * 4 / 5;
    const std::string train = write("train.csv", csv_of(t, 0, cut));
    const std::string val = write("val.csv", csv_of(t, cut));
    const auto run =
        testing_support::run_captured(measured_xgboost::run, {path("model.py"), train, val});
    ASSERT_EQ(run.status, 0) << run.err;
    expect_recorded(std::string(c.name) + ".builder.qdv", read(path("model.qdv")));
    fs::remove(path("model.qdv"));
  }
}
#endif

}  // namespace
}  // namespace orvellan::tools
