// The rigor search: the validation classifier (cases and a numpy oracle),
// the nested command lines, and the file contract of a search run with
// stand-in builders registered under the builders' names (promotions, ties,
// NaN scores, no runs, a failure mid-search, the network's unchanged
// tables), the run tables against numpy's shuffles, and a decision-tree
// search against its recomputation with the real splitter and builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/python_oracle.hpp"
#include "core/random.hpp"
#include "log/logme.hpp"
#include "quandrivel/tool.hpp"
#include "state/file_io.hpp"
#include "state/qdvstate.hpp"
#include "tests/tools/log_capture.hpp"
#include "tools/buildMEClassifier.hpp"
#include "tools/capacity.hpp"
#include "tools/registry.hpp"
#include "tools/split_trainval.hpp"
#include "tools/tool_test_support.hpp"
#include "tools/train_rigor.hpp"

namespace orvellan::tools::train_rigor {
namespace {

namespace fs = std::filesystem;
using testing_support::ToolOutcome;

// Quiet NaN and infinity feed both the classifier cases and the scripted scores; a NaN score has
// to lose every comparison, so it can never be promoted.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using testing_support::records;
// Installed as a global gtest environment. The format puts each record's level, then one blank, at
// the start of its line, which is what log_lines keys on. The pointer is held only so the
// registration runs during static initialisation.
const auto* const capture_log = ::testing::AddGlobalTestEnvironment(
    new testing_support::CaptureLog("%(levelname)s %(message)s"));

// Empties the captured stream, so a later search's lines are not read together with an earlier
// one's. SetUp calls it, and so do the loops that search several times.
void clear_log() { records()->str(""); }
// Messages at one level; a message with line breaks spans several lines.
std::vector<std::string> log_lines(const std::string& level) {
  // Only lines that begin with the level and a blank are kept. Any later line of a multi-line
  // message lacks that prefix, so it is left out.
  std::vector<std::string> out;
  std::istringstream in(records()->str());
  for (std::string line; std::getline(in, line);)
    if (line.rfind(level + " ", 0) == 0) out.push_back(line.substr(level.size() + 1));
  return out;
}

// ---- dt_classify ----

Table column(const std::vector<double>& energies) {
  // One cell per row, so each row's summed energy is exactly the value given.
  Table t(energies.size(), 1);
  for (std::size_t r = 0; r < energies.size(); ++r) t(r, 0) = energies[r];
  return t;
}

// A value equal to a cut belongs to the interval below it. In "two classes", 1.5 lies below the
// first cut and takes default 0, and 4.0 is in interval 0, giving (0+1)%2 = 1. The value 5.0 is in
// interval 1, giving (1+1)%2 = 0, and 100 is in interval 2, giving 1. "NaN with two classes" gets
// 0, so NaN sorts above every cut and lands in interval 2, where (2+0)%2 = 0. A one-class table
// still reads its leaves, and "no cuts" sends even infinity and NaN to the default.
TEST(DtClassify, IntervalsAndLabels) {
  struct Case {
    const char* what;
    std::vector<double> energies, cuts;
    std::optional<double> start, dflt;
    std::int64_t n_classes;
    std::optional<std::vector<double>> leaves;
    std::vector<double> expected;
  };
  const std::vector<double> cuts = {1.5, 4.0, 7.5};
  const std::vector<Case> cases = {
      {"two classes", {0.0, 1.5, 2.0, 4.0, 5.0, 100.0}, cuts, 1, 0, 2, {}, {0, 0, 1, 1, 0, 1}},
      {"three classes", {1.0, 3.0, 7.5, 8.0}, cuts, {}, 1, 3, {{2, 0, 1}}, {1, 2, 0, 1}},
      {"infinities and NaN", {kInf, -kInf, kNaN}, cuts, {}, 1, 3, {{2, 0, 1}}, {1, 1, 1}},
      {"NaN with two classes", {kNaN}, cuts, 0, 1, 2, {}, {0}},
      {"no rows", {}, cuts, 0, 1, 2, {}, {}},
      {"no cuts", {-5.0, 0.0, kInf, kNaN}, {}, {}, 3, 3, {}, {3, 3, 3, 3}},
      {"one class, cut at the largest double",
       {0.0, 1e308, std::numeric_limits<double>::max()},
       {std::numeric_limits<double>::max()},
       {},
       0,
       1,
       {},
       {0, 0, 0}},
      {"one class above the cut",
       {kInf},
       {std::numeric_limits<double>::max()},
       {},
       0,
       1,
       {{5}},
       {5}},
      {"one cut, two classes", {1.0, 2.0, 3.0}, {2.0}, 0, 1, 2, {}, {1, 1, 0}},
  };
  // Each case names itself in the failure message, so a broken case can be told apart from the
  // rest.
  for (const Case& c : cases) {
    const Table t = column(c.energies);
    std::optional<std::span<const double>> leaves;
    // An absent leaves vector is passed as nullopt, and a present one as a span over the case's
    // own storage.
    if (c.leaves) leaves = std::span<const double>(*c.leaves);
    EXPECT_EQ(dt_classify(Rows::all_columns(t), c.cuts, c.start, c.dflt, c.n_classes, leaves),
              c.expected)
        << c.what;
  }
}

// With start_label 0, both the exact sum 1 (interval 0, so (0+0)%2 = 0) and a rounded sum of 0
// (the default, 0) give 0. Only start_label 1 tells them apart: the exact sum gives 1, and a
// double sum would still give the default 0.
TEST(DtClassify, EnergyIsTheRowSumInExtendedPrecision) {
  // 1e16 + 1 - 1e16 is 0 in double arithmetic and 1 in long double.
  Table t(1, 3);
  t(0, 0) = 1e16;
  t(0, 1) = 1.0;
  t(0, 2) = -1e16;
  const std::vector<double> cut = {0.5};
  EXPECT_EQ(dt_classify(Rows::all_columns(t), cut, 0, 0, 2, {}), std::vector<double>{0});
  EXPECT_EQ(dt_classify(Rows::all_columns(t), cut, 1, 0, 2, {}), std::vector<double>{1});
}

TEST(DtClassify, MissingLabelsAreErrors) {
  const Table t = column({0.0, 5.0});
  const std::vector<double> cuts = {1.0, 2.0};
  // Row 0.0 lies below both cuts and row 5.0 lies in interval 1, so these rows call for the
  // default label and for either start_label or leaf 1, depending on the class count.
  const std::vector<double> one_leaf = {1.0};
  // Rows below the lowest cut need default_label.
  EXPECT_THROW(dt_classify(Rows::all_columns(t), cuts, 0, std::nullopt, 2, {}), core::IndexError);
  // Two classes need start_label.
  EXPECT_THROW(dt_classify(Rows::all_columns(t), cuts, std::nullopt, 0, 2, {}), core::IndexError);
  // Interval 1 needs a second leaf label; none at all is as bad.
  EXPECT_THROW(dt_classify(Rows::all_columns(t), cuts, {}, 0, 3, std::span<const double>(one_leaf)),
               core::IndexError);
  // With three classes, labels come from the leaves, so passing none fails as soon as row 5.0
  // needs one.
  EXPECT_THROW(dt_classify(Rows::all_columns(t), cuts, {}, 0, 3, {}), core::IndexError);
  // A label the rows do not call for is never read.
  EXPECT_NO_THROW(dt_classify(Rows::all_columns(column({0.0})), cuts, {}, 4, 3, {}));
}

TEST(DtClassify, StateFieldsNeverWrittenCountAsMissing) {
  // Constructed but never loaded or saved, so the state has no cuts and no labels, and no file is
  // touched.
  state::QDVModel fresh("unused.qdv");
  const Table t = column({1.0});
  // No cuts: every row takes default_label, which a fresh state lacks.
  EXPECT_THROW(dt_classify(Rows::all_columns(t), fresh, 2), core::IndexError);
  // Only the default label is written; the absent cuts still mean that no other label is looked
  // up.
  fresh.default_label = core::Value(1);
  EXPECT_EQ(dt_classify(Rows::all_columns(t), fresh, 2), std::vector<double>{1});
}

// Random tables against numpy: longdouble row sums and searchsorted.
TEST(DtClassify, MatchesNumpyOnRandomTables) {
  // A fixed seed makes the twelve tables, and with them the numpy input, the same on every run.
  core::LegacyRandomState rng(7);
  std::string input;
  std::vector<std::vector<double>> ours;
  for (int table = 0; table < 12; ++table) {
    // Row and column counts start at one, so every table has at least one cell.
    const std::size_t rows = 1 + rng.randint(0, 300);
    // The first six tables are narrow; the later ones have up to about 140 columns, which gives
    // long row sums.
    const std::size_t cols = 1 + rng.randint(0, table < 6 ? 12 : 140);
    // Integer cells with cuts at multiples of 0.5 make many row sums equal a cut exactly, which
    // exercises the rule that a tie belongs to the lower interval.
    const bool integral = table % 2 == 0;  // sums land exactly on cuts
    Table t(rows, cols);
    for (double& v : t.data())
      v = integral ? static_cast<double>(rng.randint(-3, 10)) : rng.uniform(-50.0, 80.0);
    // One NaN cell makes that row's sum NaN, and numpy's searchsorted places it above every cut.
    if (table == 3) t(0, 0) = kNaN;
    const std::size_t m = rng.randint(0, 40);
    std::vector<double> cuts;
    for (std::size_t k = 0; k < m; ++k)
      cuts.push_back(integral ? static_cast<double>(rng.randint(-5, 60)) * 0.5
                              : rng.uniform(-100.0, 400.0));
    // searchsorted needs ascending cuts, and the duplicates are removed so that each interval has
    // one cut below it.
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // The class count cycles 1, 2, 3, 4, so both the two-class parity path and the leaf path run.
    const std::int64_t n_classes = 1 + table % 4;
    std::vector<double> leaves;
    // One leaf per cut: interval k, above cut k, reads leaves[k].
    for (std::size_t k = 0; k < cuts.size(); ++k)
      leaves.push_back(static_cast<double>(rng.randint(0, n_classes)));
    const double start = static_cast<double>(rng.randint(0, 2));
    const double dflt = static_cast<double>(rng.randint(0, n_classes));
    ours.push_back(dt_classify(Rows::all_columns(t), cuts, start, dflt, n_classes,
                               std::span<const double>(leaves)));
    // Writes values comma-joined, each in Python repr form. An empty vector gives an empty line,
    // which the script's floats() turns into an empty array.
    auto line = [&input](const std::vector<double>& values) {
      for (std::size_t k = 0; k < values.size(); ++k)
        input += (k ? "," : "") + core::py_repr(values[k]);
      input += "\n";
    };
    // Header line: rows, cols, class count, start label and default label. The script reads four
    // lines per table and stops at the first empty header.
    input += std::to_string(rows) + " " + std::to_string(cols) + " " + std::to_string(n_classes) +
             " " + core::py_repr(start) + " " + core::py_repr(dflt) + "\n";
    line(cuts);
    line(leaves);
    line(t.data());
  }
  const std::string script = R"(
import sys, numpy as np
lines = sys.stdin.read().split("\n")
k = 0
def floats(s):
    return np.array([float(x) for x in s.split(",")] if s else [], dtype=np.float64)
while k + 3 < len(lines) and lines[k]:
    rows, cols, n_classes, start, dflt = lines[k].split()
    cuts, leaves, data = floats(lines[k + 1]), floats(lines[k + 2]), floats(lines[k + 3])
    k += 4
    X = data.reshape(int(rows), int(cols))
    energys = np.sum(X, axis=1, dtype=np.longdouble)
    numers = np.searchsorted(cuts.astype(np.longdouble), energys) - 1
    out = np.zeros(len(X))
    ind = numers >= 0
    if int(n_classes) == 2:
        out[ind] = (numers[ind] + float(start)) % 2
    else:
        out[ind] = leaves[numers[ind]]
    out[~ind] = float(dflt)
    print(",".join(repr(float(v)) for v in out))
)";
  // The tables go to the script on stdin, and its labels come back one line per table.
  const testing::PythonRun py = testing::run_python(script, input);
  ASSERT_EQ(py.status, 0) << py.err;
  std::istringstream lines(py.out);
  // Labels are compared as repr text, so a difference even in how a value prints counts as a
  // mismatch.
  for (const auto& labels : ours) {
    std::string line;
    // A missing output line means the script handled fewer tables than were sent.
    ASSERT_TRUE(std::getline(lines, line));
    std::string mine;
    for (std::size_t k = 0; k < labels.size(); ++k)
      mine += (k ? "," : "") + core::py_repr(labels[k]);
    EXPECT_EQ(mine, line);
  }
}

// ---- command lines ----

TEST(RigorCommands, WordsAndText) {
  Options o;
  // The directory is joined to each tool name with a "/", which is why the command text starts
  // with ".//".
  o.backend_dir = "./";
  const Command split = split_command(o, "d/run0_val.csv", "d/run0.csv", "d/run0_train.csv");
  // Every path is double-quoted in the text, and with no forcesplit set the splitter gets
  // -forcesplit -1.
  EXPECT_EQ(split.text,
            ".//split_trainval \"d/run0_val.csv\" -inputfile \"d/run0.csv\" -trainfile "
            "\"d/run0_train.csv\" --cleanfile -forcesplit -1");
  o.forcesplit = 70;
  // The forcesplit value is always the last word of the split command.
  EXPECT_EQ(split_command(o, "v", "f", "t").words.back(), "70");

  o.w_zip = o.w_rand = true;  // never reach the builders
  o.optimize_for_class = 0;
  o.balance = true;
  auto texts = [](const std::vector<Command>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.text);
    return out;
  };
  // Decision trees and boosted trees get one command each, with the three files and no options
  // even when options are set.
  EXPECT_EQ(texts(builder_commands("DT", o, "m.pt", "t.csv", "v.csv")),
            std::vector<std::string>{".//buildMEClassifier \"m.pt\" \"t.csv\" \"v.csv\""});
  EXPECT_EQ(texts(builder_commands("RF", o, "m.pt", "t.csv", "v.csv")),
            std::vector<std::string>{".//measured_xgboost \"m.pt\" \"t.csv\" \"v.csv\""});
  // A network takes two commands in order: the sizing builder with -optimize_for_class and
  // -balance, then the trainer with -O and -balance_batches.
  EXPECT_EQ(texts(builder_commands("NN", o, "m.pt", "t.csv", "v.csv")),
            (std::vector<std::string>{
                ".//autosizing_thermal_NN \"m.pt\" \"t.csv\" \"v.csv\" -optimize_for_class 0 "
                "-balance",
                ".//train_pytorch_sigmoid \"m.pt\" \"t.csv\" \"v.csv\" -O 0 -balance_batches"}));
  // A class of -1 and no balancing drop the trainer's options entirely.
  o.optimize_for_class = -1;
  o.balance = false;
  EXPECT_EQ(texts(builder_commands("NN", o, "m.pt", "t.csv", "v.csv"))[1],
            ".//train_pytorch_sigmoid \"m.pt\" \"t.csv\" \"v.csv\"");
  // A path with a blank and a quote stays one word.
  const Command odd = builder_commands("DT", o, "my dir/\"m\".pt", "t.csv", "v.csv")[0];
  EXPECT_EQ(odd.words, (std::vector<std::string>{".//buildMEClassifier", "my dir/\"m\".pt", "t.csv",
                                                 "v.csv"}));
}

// ---- stand-in builders ----

// What each run's stand-in leaves: training and validation accuracy (the
// state's test_perc is set to 0.5, so the score is their mean), or no
// state at all.
struct Script {
  // Keyed by run number, each entry gives the run's training and validation accuracy. A run that
  // reaches a builder without an entry makes at() throw.
  std::map<int, std::pair<double, double>> scores;
  // Runs listed here delete their state file and report failure.
  std::set<int> drop_state;
};
Script& script() {
  // A function-local static, shared by the scripted tools and the tests; SetUp resets it before
  // each test.
  static Script s;
  return s;
}

int run_number(const std::string& modelfile) {
  // The run number is read after the first three characters of the stem, so "run5" gives 5; a name
  // of any other shape makes stoi throw.
  const std::string name = fs::path(modelfile).stem().string();  // "run5"
  return std::stoi(name.substr(3));
}

std::string slurp(const std::string& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void put(const std::string& p, const std::string& text) {
  // The file is truncated and rewritten on each call.
  std::ofstream(p, std::ios::binary) << text;
}

// Records what the run handed over: its arguments, its tables.
void record(const std::string& tool, const std::vector<std::string>& args) {
  // The records sit beside the run's model file: one argument per line in args_<tool>_<i>, the
  // training file in seen_train_<i>, and the run's shuffled table in seen_table_<i>. files()
  // ignores all three.
  const std::string dir = state::directory_part(args.at(0));
  const int i = run_number(args[0]);
  std::string words;
  for (const auto& w : args) words += w + "\n";
  put(dir + "/args_" + tool + "_" + std::to_string(i), words);
  put(dir + "/seen_train_" + std::to_string(i), slurp(args[1]));
  put(dir + "/seen_table_" + std::to_string(i), slurp(dir + "/run" + std::to_string(i) + ".csv"));
}

int scripted_state(const std::vector<std::string>& args, int modeltype) {
  const int i = run_number(args.at(0));
  const std::string qdv_path = state::state_file_beside(args[0]);
  // Removing the state makes the search's next read of it fail, which is how a failure in the
  // middle of a search is produced.
  if (script().drop_state.contains(i)) {
    fs::remove(qdv_path);
    return -1;
  }
  state::QDVModel qdv(qdv_path);
  // Any state already beside the model is loaded first, so that fields the script does not set
  // survive.
  if (fs::exists(qdv_path)) qdv.load();
  qdv.setModel(args[0], modeltype);
  const auto [train, val] = script().scores.at(i);
  qdv.accuracy = core::Value(train);
  qdv.val_accuracy = core::Value(val);
  // With test_perc at 0.5, the combined score is the plain mean of the two accuracies; for example
  // 1.0 and 2/3 give 0.8333.
  qdv.test_perc = 0.5;
  // This tag shows which run's state ended up as model.qdv.
  qdv.systemmeter = "run " + std::to_string(i);
  qdv.save();
  return 0;
}

int standin_xgboost(const std::vector<std::string>& args, quandrivel::ToolIO&) {
  // No model file is written here, which is why a promoted boosted-tree run leaves model.pt
  // untouched.
  record("xgb", args);
  return scripted_state(args, state::XGBMODEL);
}

// The real splitter, after keeping the run table as the search handed it
// over (the splitter rewrites it).
int recording_splitter(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  // The copy is named after the input table with its last four characters (".csv") replaced by
  // "_handed", so run0.csv is kept as run0_handed.
  const auto input = std::find(args.begin(), args.end(), "-inputfile");
  if (input != args.end() && input + 1 != args.end()) {
    const std::string& table = input[1];
    put(table.substr(0, table.size() - 4) + "_handed", slurp(table));
  }
  return split_trainval::run(args, io);
}

// This builder leaves a *_unchanged.csv beside each table, naming the table it came from, and a
// model file naming its run. It writes no state; the trainer that runs after it writes that.
int standin_network_builder(const std::vector<std::string>& args, quandrivel::ToolIO&) {
  record("nnbuild", args);
  const std::string i = std::to_string(run_number(args.at(0)));
  for (const std::string& table : {args[1], args[2]})
    put(table.substr(0, table.size() - 4) + "_unchanged.csv", "unchanged " + table + "\n");
  put(args[0], "network of run " + i + "\n");
  return 0;
}

int standin_trainer(const std::vector<std::string>& args, quandrivel::ToolIO&) {
  record("nntrain", args);
  return scripted_state(args, state::PTMODEL);
}

class RigorSearch : public testing_support::ToolTempDir {
 protected:
  // Each test works in a fresh temporary directory whose name starts with this prefix.
  RigorSearch() : ToolTempDir("orv-rigor-") {}
  void SetUp() override {
    // The base SetUp runs first, since it provides the directory that write() and path() use.
    ToolTempDir::SetUp();
    clear_log();
    // All tools are registered first, and the scripted builders are added after them, so that the
    // search's builder commands reach them by name.
    register_all_tools();
    auto& registry = quandrivel::ToolRegistry::instance();
    registry.add({"measured_xgboost", standin_xgboost, true});
    registry.add({"autosizing_thermal_NN", standin_network_builder, true});
    registry.add({"train_pytorch_sigmoid", standin_trainer, true});
    // The real decision-tree builder is put back each time, because some tests swap in a measuring
    // one.
    registry.add({"buildMEClassifier", buildMEClassifier::run, true});
    script() = {};
    // 40 rows of two classes.
    std::string clean;
    // Each row is two features, r%7 and (r*3)%11, and a label r%2.
    for (int r = 0; r < 40; ++r)
      clean += std::to_string(r % 7) + "," + std::to_string((r * 3) % 11) + "," +
               std::to_string(r % 2) + "\n";
    write("clean.csv", clean);
    // Placeholder texts let tests check byte for byte whether a promotion overwrote a file.
    write("model.pt", "starting model\n");
    write("train.csv", "starting train\n");
    write("val.csv", "starting val\n");
    write("train_unchanged.csv", "starting train unchanged\n");
    write("val_unchanged.csv", "starting val unchanged\n");
  }

  // The starting decision tree of clean.csv, as the driver builds it.
  void build_starting_tree() {
    // Seeding 0 before the split makes the starting split the one the search's own set-up would
    // make from this table.
    core::global_random_state().seed(0);
    ASSERT_EQ(testing_support::run_captured(split_trainval::run,
                                            {path("val.csv"), "-inputfile", path("clean.csv"),
                                             "-trainfile", path("train.csv"), "--cleanfile"})
                  .status,
              0);
    ASSERT_EQ(testing_support::run_captured(buildMEClassifier::run,
                                            {path("model.pt"), path("train.csv"), path("val.csv")})
                  .status,
              0);
  }

  // A tree's combined accuracy with its validation accuracy measured on
  // val.csv.
  double combined_accuracy(const state::QDVModel& st, std::int64_t n_classes) {
    const Table val = capacity::read_table_file(path("val.csv"));
    const std::vector<double> preds = dt_classify(Rows::features(val), st, n_classes);
    double right = 0;
    // Each comparison adds 1 for a correct prediction and 0 otherwise.
    for (std::size_t k = 0; k < val.rows(); ++k) right += preds[k] == val.label(k);
    return st.accuracy.as_double() * (1.0 - st.test_perc) +
           right / static_cast<double>(val.rows()) * st.test_perc;
  }

 public:
  using ToolTempDir::path;
  using ToolTempDir::write;
  void starting_state(int modeltype, double train, double val) {
    // The state file is written from scratch, not loaded, so anything a previous search left in it
    // is replaced.
    state::QDVModel qdv(path("model.qdv"));
    qdv.modeltype = modeltype;
    qdv.accuracy = core::Value(train);
    qdv.val_accuracy = core::Value(val);
    qdv.test_perc = 0.5;
    qdv.systemmeter = "start";
    qdv.save();
  }
  ToolOutcome search(std::vector<std::string> extra) {
    // The backend directory "./" makes each builder command name a tool found in the registry.
    std::vector<std::string> args = {path("model.pt"), path("clean.csv"), "-backend_dir", "./"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing_support::run_captured(run, args);
  }
  state::QDVModel state_now() {
    state::QDVModel qdv(path("model.qdv"));
    qdv.load();
    return qdv;
  }
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      // Files written by record() are left out, so the listing shows only what the search itself
      // left.
      if (!n.starts_with("args_") && !n.starts_with("seen_")) names.insert(n);
    }
    return names;
  }
  static std::vector<std::string> info_lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : log_lines("INFO"))
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
};

// Besides the starting files, a search always leaves old.qdv, its copy of the state.
const std::set<std::string> kStartFiles = {
    "clean.csv", "model.pt", "model.qdv",           "old.qdv",
    "train.csv", "val.csv",  "train_unchanged.csv", "val_unchanged.csv"};

TEST_F(RigorSearch, KeepsTheBestOfNineRuns) {
  starting_state(state::XGBMODEL, 0.5, 0.5);
  // The start scores 0.5. Run 1 ties at 0.5 and run 6 ties run 5 at 0.95; neither wins, because
  // only a strictly higher score is promoted. Run 2 scores (1.0 + 2/3)/2 = 0.8333, and run 3's NaN
  // never compares higher.
  script().scores = {{0, {0.4, 0.4}},   {1, {0.5, 0.5}},      {2, {1.0, 2.0 / 3.0}},
                     {3, {kNaN, 0.9}},  {4, {0.5, 0.123456}}, {5, {0.95, 0.95}},
                     {6, {0.95, 0.95}}, {7, {0.2, 0.2}},      {8, {0.9, 0.9}}};
  // Ten seeds give nine runs, numbered 0 to 8.
  const ToolOutcome o = search({"-num_seeds", "10"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  // Runs 2 and 5 win; the tie of runs 1 and 6 and the NaN of run 3 do not.
  EXPECT_EQ(
      info_lines_with("Updating best model"),
      (std::vector<std::string>{"Updating best model to run 2.", "Updating best model to run 5."}));
  const state::QDVModel best = state_now();
  EXPECT_EQ(best.systemmeter, "run 5");
  EXPECT_EQ(best.modeltype, state::XGBMODEL);
  EXPECT_EQ(slurp(path("train.csv")), slurp(path("seen_train_5")));
  EXPECT_NE(slurp(path("train.csv")), slurp(path("seen_train_2")));
  EXPECT_FALSE(slurp(path("val.csv")).empty());
  EXPECT_EQ(slurp(path("model.pt")), "starting model\n");  // boosted trees keep no model file
  EXPECT_EQ(slurp(path("train_unchanged.csv")), "starting train unchanged\n");
  EXPECT_EQ(files(), kStartFiles);
  EXPECT_EQ(info_lines_with("Initial Best Acc: "),
            std::vector<std::string>{"Initial Best Acc: 0.5"});

  const auto lines = log_lines("INFO");
  const auto heading = std::find(lines.begin(), lines.end(), "         --- Run Summaries ---");
  // The heading must lie near the end and have at least 15 lines after it before any of them is
  // indexed.
  ASSERT_LT(std::distance(heading, lines.end()), 100);
  ASSERT_GE(std::distance(heading, lines.end()), 15);
  EXPECT_EQ(heading[1], "Train Acc                    Val Acc");
  // The row after the column titles is the starting state; the row for run k follows it at
  // heading[k+3]. Accuracies are shown as percentages rounded to two places, so 0.123456 prints as
  // 12.35.
  EXPECT_EQ(heading[2], " 50.0                        50.0");
  EXPECT_EQ(heading[5], " 100.0                        66.67");
  EXPECT_EQ(heading[6], " nan                        90.0");
  EXPECT_EQ(heading[7], " 50.0                        12.35");
  EXPECT_EQ(heading[11], " 90.0                        90.0");
  EXPECT_EQ(heading[12], std::string(100, '#'));
  EXPECT_EQ(heading[13], std::string(50, ' ') + "Ending Train Rigor.");
  // The builder got the run's own files, and no option.
  const std::string split_args = slurp(path("args_xgb_0"));
  EXPECT_EQ(split_args,
            path("run0.pt") + "\n" + path("run0_train.csv") + "\n" + path("run0_val.csv") + "\n");
}

TEST_F(RigorSearch, NoRunLeavesTheStateByteForByte) {
  // One, zero and a negative seed count all give no runs at all.
  for (const char* seeds : {"1", "0", "-3"}) {
    starting_state(state::XGBMODEL, 0.75, 0.25);
    const std::string before = slurp(path("model.qdv"));
    clear_log();
    const ToolOutcome o = search({"-num_seeds", seeds});
    ASSERT_EQ(o.status, 0) << seeds << o.err;
    EXPECT_EQ(slurp(path("model.qdv")), before) << seeds;
    EXPECT_EQ(files(), kStartFiles) << seeds;
    const auto lines = log_lines("INFO");
    const auto heading =
        std::find(lines.begin(), lines.end(), "Train Acc                    Val Acc");
    ASSERT_NE(heading, lines.end());
    EXPECT_EQ(heading[1], " 75.0                        25.0");
    // With no runs, the separator comes straight after the starting row.
    EXPECT_EQ(heading[2], std::string(100, '#')) << seeds;
  }
}

// An "old.qdv" there before is replaced by the copy of the state, with runs
// and without; no scratch name of the copy's is left.
TEST_F(RigorSearch, AnEarlierOldCopyIsReplaced) {
  // Both runs score below 0.5, so three seeds promote nothing and one seed runs nothing; either
  // way model.qdv keeps its starting bytes.
  script().scores = {{0, {0.1, 0.1}}, {1, {0.2, 0.2}}};
  for (const char* seeds : {"3", "1"}) {
    starting_state(state::XGBMODEL, 0.5, 0.5);
    const std::string before = slurp(path("model.qdv"));
    write("old.qdv", "an earlier copy\n");
    ASSERT_EQ(search({"-num_seeds", seeds}).status, 0) << seeds;
    EXPECT_EQ(slurp(path("old.qdv")), before) << seeds;
    EXPECT_EQ(slurp(path("model.qdv")), before) << seeds;
    EXPECT_EQ(files(), kStartFiles) << seeds;
  }
}

TEST_F(RigorSearch, NetworkRunsKeepTheBestUnchangedTablesAndModel) {
  starting_state(state::PTMODEL, 0.5, 0.5);
  // Without -num_seeds the search makes runs 0 to 8, so all nine are scripted.
  for (int i = 0; i < 9; ++i) script().scores[i] = {0.1, 0.1};
  script().scores[2] = {0.7, 0.7};
  script().scores[5] = {0.8, 0.8};
  const ToolOutcome o = search({"-optimize_for_class", "2", "-balance"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(state_now().systemmeter, "run 5");
  // Promoting a network run copies that run's unchanged tables over the fixture's, while train.csv
  // and val.csv keep their starting text.
  EXPECT_EQ(slurp(path("val_unchanged.csv")), "unchanged " + path("run5_val.csv") + "\n");
  EXPECT_EQ(slurp(path("train_unchanged.csv")), "unchanged " + path("run5_train.csv") + "\n");
  EXPECT_EQ(slurp(path("train.csv")), "starting train\n");
  EXPECT_EQ(slurp(path("val.csv")), "starting val\n");
  EXPECT_EQ(slurp(path("model.pt")), "network of run 5\n");
  std::set<std::string> expected = kStartFiles;
  for (int i = 0; i < 9; ++i)
    for (const char* part : {"_train_unchanged.csv", "_val_unchanged.csv"})
      expected.insert("run" + std::to_string(i) + part);
  // The holding copies of every promotion but the latest stay.
  expected.insert({"run2_unchanged_train.csv", "run2_unchanged_val.csv"});
  EXPECT_EQ(files(), expected);
  // The builder gets the class and -balance as given, and the trainer gets them as -O and
  // -balance_batches.
  EXPECT_EQ(slurp(path("args_nnbuild_4")), path("run4.pt") + "\n" + path("run4_train.csv") + "\n" +
                                               path("run4_val.csv") +
                                               "\n-optimize_for_class\n2\n-balance\n");
  EXPECT_EQ(slurp(path("args_nntrain_4")), path("run4.pt") + "\n" + path("run4_train.csv") + "\n" +
                                               path("run4_val.csv") +
                                               "\n-O\n2\n-balance_batches\n");
}

TEST_F(RigorSearch, FailureMidSearchPutsTheBestStateBack) {
  starting_state(state::XGBMODEL, 0.5, 0.5);
  // Run 1 scores 0.9 and is promoted; run 2 then fails before runs 3 and 4 are made.
  script().scores = {{0, {0.1, 0.1}}, {1, {0.9, 0.9}}, {2, {0.2, 0.2}}};
  script().drop_state = {2};  // no state after run 2's tools
  const ToolOutcome o = search({"-num_seeds", "6"});
  EXPECT_EQ(o.status, -1);
  EXPECT_NE(quandrivel::failure_reason(o.err).find("No such file"), std::string::npos) << o.err;
  // After the failure, the state promoted from run 1 is what model.qdv holds.
  EXPECT_EQ(state_now().systemmeter, "run 1");
  EXPECT_EQ(slurp(path("train.csv")), slurp(path("seen_train_1")));
  std::set<std::string> expected = kStartFiles;
  // The failed run's own files stay as the failure found them.
  for (const char* f : {"run2.csv", "run2_train.csv", "run2_val.csv"}) expected.insert(f);
  EXPECT_EQ(files(), expected);
  EXPECT_FALSE(log_lines("ERROR").empty());
  EXPECT_EQ(log_lines("ERROR").back().find("Processing ended due to: "), 0u);
  // A failed search logs no run summaries.
  EXPECT_TRUE(info_lines_with("Run Summaries").empty());
}

// Bad command lines and inputs: the parser's statuses, or the failure
// ending with the experiment state as it was.
TEST_F(RigorSearch, BadInputLeavesTheStateAsItWas) {
  struct Case {
    const char* what;
    std::function<void(RigorSearch&)> prepare;
    std::vector<std::string> args;  // empty: the usual two files
    int status;
    std::string reason;
  };
  // Each returned preparer writes a state of the given model type with both accuracies at 0.5.
  auto state_of = [](int code) {
    return [code](RigorSearch& t) { t.starting_state(code, 0.5, 0.5); };
  };
  auto clean_of = [](std::string text) {
    return [text](RigorSearch& t) {
      t.starting_state(3, 0.5, 0.5);
      t.write("clean.csv", text);
    };
  };
  // Status 2 is the argument parser's error, 0 is help, and -1 is a failure in the search itself.
  // An empty reason matches any text, because find("") returns 0.
  const std::vector<Case> cases = {
      {"unknown option", state_of(3), {"x.pt", "c.csv", "-bogus"}, 2, "unrecognized arguments"},
      {"missing positional", state_of(3), {"x.pt"}, 2, "required"},
      {"non-integer seeds", state_of(3), {"x.pt", "c.csv", "-num_seeds", "two"}, 2, "invalid int"},
      {"help", state_of(3), {"-h"}, 0, ""},
      {"missing cleaned table",
       [](RigorSearch& t) {
         t.starting_state(3, 0.5, 0.5);
         fs::remove(t.path("clean.csv"));
       },
       {},
       -1,
       "No such file"},
      {"ragged cleaned table", clean_of("1,2,0\n3,1\n4,4,1\n"), {}, -1, ""},
      {"non-numeric cleaned table", clean_of("1,2,0\n3,x,1\n4,4,1\n"), {}, -1, ""},
      {"missing state", [](RigorSearch&) {}, {}, -1, "No such file"},
      {"damaged state", [](RigorSearch& t) { t.write("model.qdv", "{not a state"); }, {}, -1, ""},
      {"unknown model type", state_of(9), {}, -1, "modeltype 9"},
      {"decision tree without val.csv",
       [](RigorSearch& t) {
         t.starting_state(state::ECMODEL, 0.5, 0.5);
         fs::remove(t.path("val.csv"));
       },
       {},
       -1,
       "val.csv"},
  };
  for (const Case& c : cases) {
    // The fixture is set up and torn down by hand around each case, so every case starts from a
    // fresh directory and freshly registered tools.
    SetUp();
    c.prepare(*this);
    const bool had_state = fs::exists(path("model.qdv"));
    // A case with no state has nothing to compare against afterwards.
    const std::string before = had_state ? slurp(path("model.qdv")) : "";
    const std::set<std::string> files_before = files();
    std::vector<std::string> args = c.args;
    if (args.empty()) args = {path("model.pt"), path("clean.csv")};
    const ToolOutcome o = testing_support::run_captured(run, args);
    EXPECT_EQ(o.status, c.status) << c.what << o.err;
    if (had_state) {
      EXPECT_EQ(slurp(path("model.qdv")), before) << c.what;
    }
    std::set<std::string> after = files();
    // A failure after the state was copied may leave old.qdv, so it is left out of this
    // comparison.
    after.erase("old.qdv");
    EXPECT_EQ(after, files_before) << c.what;
    // Parser errors end before the state is copied, so no old.qdv appears.
    if (c.status == 2) {
      EXPECT_FALSE(fs::exists(path("old.qdv"))) << c.what;
    }
    EXPECT_NE(quandrivel::failure_reason(o.err).find(c.reason), std::string::npos)
        << c.what << ": " << o.err;
    if (c.status == 0) {
      EXPECT_NE(o.out.find("Build and Train PyTorch model"), std::string::npos);
    }
    TearDown();
  }
  // Setting up once more leaves the fixture ready for its usual TearDown after the test.
  SetUp();
}

// Every run's table is the cleaned table shuffled once more by numpy's
// seed(0) shuffle, and two searches write the same tables.
// The copy of the state is flushed while the set-up goes on; a copy that
// fails still ends the search before a later step's failure (here the
// missing val.csv of a decision tree) is met.
TEST_F(RigorSearch, AFailedCopyEndsTheSearchBeforeLaterSteps) {
  starting_state(state::ECMODEL, 0.5, 0.5);
  fs::remove(path("val.csv"));
  // A directory named old.qdv, with a file inside it, blocks the copy of the state.
  fs::create_directories(path("old.qdv/taken"));
  const std::string before = slurp(path("model.qdv"));
  const ToolOutcome o = search({"-num_seeds", "3"});
  EXPECT_EQ(o.status, -1);
  const std::string reason = quandrivel::failure_reason(o.err);
  EXPECT_NE(reason.find("old.qdv"), std::string::npos) << reason;
  // The failure names old.qdv and not val.csv, so the copy was checked before the decision tree
  // needed val.csv.
  EXPECT_EQ(reason.find("val.csv"), std::string::npos) << reason;
  EXPECT_EQ(slurp(path("model.qdv")), before);
  std::set<std::string> expected = kStartFiles;
  expected.erase("val.csv");
  EXPECT_EQ(files(), expected);
}

TEST_F(RigorSearch, RunTablesAreRepeatedSeedZeroShuffles) {
  // Five seeds give four runs, and each must be scripted.
  script().scores = {{0, {0, 0}}, {1, {0, 0}}, {2, {0, 0}}, {3, {0, 0}}};
  std::vector<std::string> first;
  for (int pass = 0; pass < 2; ++pass) {
    starting_state(state::XGBMODEL, 0.5, 0.5);
    ASSERT_EQ(search({"-num_seeds", "5", "-forcesplit", "70"}).status, 0);
    std::vector<std::string> tables;
    // Each run's table is the one the builder found beside its model file.
    for (int i = 0; i < 4; ++i) tables.push_back(slurp(path("seen_table_" + std::to_string(i))));
    if (pass == 0) first = tables;
    EXPECT_EQ(tables, first);
  }
  // numpy is re-seeded with 0 before each shuffle, but d is shuffled in place, so table i is the
  // cleaned table put through the same permutation i+1 times.
  const testing::PythonRun py = testing::run_python(R"(
import sys, numpy as np
d = np.loadtxt(sys.stdin, delimiter=",")
for i in range(4):
    np.random.seed(0)
    np.random.shuffle(d)
    sys.stdout.write("".join(",".join(repr(float(v)) for v in row) + "\n" for row in d) + "---\n")
)",
                                                    slurp(path("clean.csv")));
  ASSERT_EQ(py.status, 0) << py.err;
  std::string ours;
  // Joining with "---" separators gives the same text the script writes.
  for (const auto& t : first) ours += t + "---\n";
  EXPECT_EQ(ours, py.out);
  EXPECT_NE(slurp(path("args_xgb_0")).find("run0.pt"), std::string::npos);
}

// The search writes its run tables in the splitter's number text whatever
// form the cleaned table gives a value, without its comments and empty
// lines: run 0's table is numpy's seed(0) shuffle of the values, each as
// repr() of its float.
TEST_F(RigorSearch, RunTablesHoldTheSplittersNumberText) {
  auto& registry = quandrivel::ToolRegistry::instance();
  // The recording splitter replaces the real one for this test only.
  registry.add({"split_trainval", recording_splitter, false});
  struct RealSplitterBack {
    quandrivel::ToolRegistry& registry;
    // Restores the real splitter when the scope ends, including when an assertion returns early.
    ~RealSplitterBack() { registry.add({"split_trainval", split_trainval::run, false}); }
  } real_splitter_back{registry};
  script().scores = {{0, {0, 0}}};
  // Integers, padded text, exponents, negative zero, trailing zeros and a 17-digit integer each
  // have to come out as repr() of their float.
  const std::vector<std::string> forms = {"3",   " 2.50 ", "1e3",   "-0",
                                          "0.1", "1E-5",   "7.000", "12345678901234567"};
  std::string clean = "# made by hand\n";
  for (int r = 0; r < 40; ++r) {
    clean += forms[r % forms.size()] + "," + std::to_string(r) + "," + std::to_string(r % 2) + "\n";
    // A blank line in the middle, together with the comment line at the top, has to be dropped
    // from the run tables.
    if (r == 20) clean += "\n";
  }
  write("clean.csv", clean);
  starting_state(state::XGBMODEL, 0.5, 0.5);
  ASSERT_EQ(search({"-num_seeds", "2"}).status, 0);
  const testing::PythonRun py = testing::run_python(R"(
import sys, numpy as np
d = np.loadtxt(sys.stdin, delimiter=",")
np.random.seed(0)
np.random.shuffle(d)
sys.stdout.write("".join(",".join(repr(float(v)) for v in row) + "\n" for row in d))
)",
                                                    clean);
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(slurp(path("run0_handed")), py.out);
}

// A decision-tree search equals its recomputation: the real splitter and
// builder on the same shuffles, scored by the combined accuracy; the winner's
// state, tables and model file are what the search leaves.
TEST_F(RigorSearch, DecisionTreeOutcomeEqualsItsRecomputation) {
  std::string clean;
  // A fixed seed gives the same 150 rows of three classes each time the test runs.
  core::LegacyRandomState rng(3);
  for (int r = 0; r < 150; ++r) {
    const auto a = rng.randint(0, 20), b = rng.randint(0, 20);
    clean += std::to_string(a) + "," + std::to_string(b) + "," +
             std::to_string((a + b + rng.randint(0, 9)) % 3) + "\n";
  }
  write("clean.csv", clean);
  auto tool = [](quandrivel::ToolFunction f, const std::vector<std::string>& args) {
    const ToolOutcome o = testing_support::run_captured(f, args);
    // A failed assertion inside the lambda returns only from the lambda.
    ASSERT_EQ(o.status, 0) << o.err;
  };
  // The starting model, built as the driver builds it.
  core::global_random_state().seed(0);
  tool(split_trainval::run, {path("val.csv"), "-inputfile", path("clean.csv"), "-trainfile",
                             path("train.csv"), "--cleanfile"});
  tool(buildMEClassifier::run, {path("model.pt"), path("train.csv"), path("val.csv")});
  // The search must leave clean.csv exactly as the set-up left it.
  const std::string clean_now = slurp(path("clean.csv"));

  // The recomputation, in a folder of its own.
  const fs::path redo = dir_ / "redo";
  fs::create_directories(redo);
  const std::string r = redo.string() + "/";
  const Table table = capacity::read_table_file(path("clean.csv"));
  // The copy is shuffled again in each run, so the shuffles build up the same way the search's do.
  Table shuffled = table;
  auto score_of = [&](const std::string& valfile) {
    state::QDVModel s(r + "model.qdv");
    s.load();
    const Table val = capacity::read_table_file(valfile);
    const std::vector<double> preds = dt_classify(Rows::features(val), s, 3);
    double right = 0;
    for (std::size_t k = 0; k < val.rows(); ++k) right += preds[k] == val.label(k);
    const double val_acc = right / static_cast<double>(val.rows());
    return s.accuracy.as_double() * (1.0 - s.test_perc) + val_acc * s.test_perc;
  };
  fs::copy_file(path("train.csv"), r + "t.csv");
  fs::copy_file(path("val.csv"), r + "v.csv");
  fs::copy_file(path("model.qdv"), r + "model.qdv");
  // The starting score is the one any run has to beat strictly.
  double best = score_of(r + "v.csv");
  int best_run = -1;
  std::string best_state, best_train, best_val, best_model;
  for (int i = 0; i < 5; ++i) {
    // Each run seeds 0 and then shuffles the already shuffled rows, giving the search's repeated
    // permutation.
    core::global_random_state().seed(0);
    core::global_random_state().shuffle_rows(shuffled.data().data(), shuffled.rows(),
                                             shuffled.cols());
    // The previous run's state is removed, so the state read afterwards is only the one this run's
    // tools write.
    fs::remove(r + "model.qdv");
    // The table is written in the splitter's number text, as the search writes its run tables.
    state::write_file_replacing(r + "table.csv", split_trainval::split_file_text(shuffled));
    tool(split_trainval::run,
         {r + "v.csv", "-inputfile", r + "table.csv", "-trainfile", r + "t.csv", "--cleanfile"});
    tool(buildMEClassifier::run, {r + "m.pt", r + "t.csv", r + "v.csv"});
    const double s = score_of(r + "v.csv");
    // Strictly greater, as in the search, so a tie keeps the earlier winner.
    if (s > best) {
      best = s;
      best_run = i;
      best_train = slurp(r + "t.csv");
      best_val = slurp(r + "v.csv");
      best_model = slurp(r + "m.pt");
      state::QDVModel st(r + "model.qdv");
      st.load();
      // The cuts and the training accuracy, as repr text, identify which run's tree the search
      // kept.
      best_state = core::py_repr(st.energy_thresholds) + " " + core::py_repr(st.accuracy);
    }
  }
  ASSERT_GE(best_run, 0) << "the fixture should improve on the first split";

  const std::string model_before = slurp(path("model.pt"));
  ASSERT_EQ(search({"-num_seeds", "6"}).status, 0);
  EXPECT_EQ(slurp(path("clean.csv")), clean_now);
  // The search's last promotion has to be the recomputation's winner.
  EXPECT_EQ(info_lines_with("Updating best model to run ").back(),
            "Updating best model to run " + std::to_string(best_run) + ".");
  const state::QDVModel after = state_now();
  EXPECT_EQ(core::py_repr(after.energy_thresholds) + " " + core::py_repr(after.accuracy),
            best_state);
  // Recombining the kept state's stored accuracies must give the winning score.
  EXPECT_DOUBLE_EQ(after.accuracy.as_double() * (1.0 - after.test_perc) +
                       after.val_accuracy.as_double() * after.test_perc,
                   best);
  EXPECT_EQ(slurp(path("train.csv")), best_train);
  EXPECT_EQ(slurp(path("val.csv")), best_val);
  // The promoted run's model file, not the starting one.
  EXPECT_NE(model_before, best_model);
  EXPECT_EQ(slurp(path("model.pt")), best_model);
}

// Every run's validation accuracy, as the summaries show it, is the one its
// own files give: its validation table as the splitter left it, classified
// by the state its builder saved.
std::map<int, double>& measured_by_builder() {
  // Filled by measuring_builder, keyed by run number; a test clears it before each search.
  static std::map<int, double> m;
  return m;
}

// Runs the real builder, then classifies the run's validation file with the state the builder
// saved beside the model, assuming three classes. The builder's status is passed on unchanged.
int measuring_builder(const std::vector<std::string>& args, quandrivel::ToolIO& io) {
  const int status = buildMEClassifier::run(args, io);
  state::QDVModel s(state::state_file_beside(args.at(0)));
  s.load();
  // A validation file may be empty or written in any of the splitter's forms, so the lenient
  // reader is used.
  const Table val = capacity::read_table_file_any(args.at(2));
  const std::vector<double> preds = dt_classify(Rows::features(val), s, 3);
  double right = 0;
  for (std::size_t k = 0; k < val.rows(); ++k) right += preds[k] == val.label(k);
  measured_by_builder()[run_number(args[0])] = right / static_cast<double>(val.rows());
  return status;
}

TEST_F(RigorSearch, DecisionTreeScoresComeFromEachRunsFiles) {
  std::string clean;
  for (int r = 0; r < 120; ++r) {
    const int a = (r * 7) % 21, b = (r * 13) % 19;
    clean += std::to_string(a) + "," + std::to_string(b) + "," +
             std::to_string((a + b + r % 9) % 3) + "\n";
  }
  write("clean.csv", clean);
  core::global_random_state().seed(0);
  const std::vector<std::pair<quandrivel::ToolFunction, std::vector<std::string>>> starting = {
      {split_trainval::run,
       {path("val.csv"), "-inputfile", path("clean.csv"), "-trainfile", path("train.csv"),
        "--cleanfile"}},
      {buildMEClassifier::run, {path("model.pt"), path("train.csv"), path("val.csv")}}};
  for (const auto& [tool, args] : starting)
    ASSERT_EQ(testing_support::run_captured(tool, args).status, 0);
  measured_by_builder().clear();
  // The measuring builder is swapped in only after the starting tree is built, so that only the
  // search's runs are measured.
  quandrivel::ToolRegistry::instance().add({"buildMEClassifier", measuring_builder, true});
  ASSERT_EQ(search({"-num_seeds", "6", "-forcesplit", "60"}).status, 0);
  // Six seeds give five measured runs.
  ASSERT_EQ(measured_by_builder().size(), 5u);
  const auto rows = log_lines("INFO");
  const auto heading = std::find(rows.begin(), rows.end(), "Train Acc                    Val Acc");
  ASSERT_LT(heading + 6, rows.end());
  for (const auto& [i, accuracy] : measured_by_builder()) {
    // Run i's row sits two lines below the column titles, after the starting row.
    const std::string row = heading[i + 2];
    // Only the last word of the row, the validation percentage, is compared, rounded to two places
    // as the summary prints it.
    EXPECT_EQ(row.substr(row.rfind(' ') + 1), core::py_repr(core::py_round(accuracy * 100.0, 2)))
        << "run " << i;
  }
}

// The same with fractions in the table: rows of whole numbers and others
// (quarters, which the splitter's text gives as they are), and a table the
// splitter writes with repr()s of 17 digits (tenths). The starting score is
// the one the set-up's validation table gives.
TEST_F(RigorSearch, DecisionTreeScoresOfFractionalTables) {
  // Quarters print exactly, while tenths such as 0.30000000000000004 print as 17-digit repr()
  // text.
  for (const double step : {0.25, 0.1}) {
    std::string clean;
    for (int r = 0; r < 120; ++r) {
      const double a = ((r * 7) % 21) * step;
      const int b = (r * 13) % 19;
      clean += core::py_repr(a) + "," + std::to_string(b) + "," +
               std::to_string((static_cast<int>(a) + b + r % 9) % 3) + "\n";
    }
    write("clean.csv", clean);
    build_starting_tree();
    const double initial = combined_accuracy(state_now(), 3);
    measured_by_builder().clear();
    quandrivel::ToolRegistry::instance().add({"buildMEClassifier", measuring_builder, true});
    ASSERT_EQ(search({"-num_seeds", "4"}).status, 0) << step;
    // The real builder is put back so the next pass builds its starting tree with it.
    quandrivel::ToolRegistry::instance().add({"buildMEClassifier", buildMEClassifier::run, true});
    EXPECT_EQ(info_lines_with("Initial Best Acc: ").back(),
              "Initial Best Acc: " + core::py_repr(initial))
        << step;
    // Four seeds give three measured runs.
    ASSERT_EQ(measured_by_builder().size(), 3u) << step;
    const auto rows = log_lines("INFO");
    const auto heading =
        std::find(rows.rbegin(), rows.rend(), "Train Acc                    Val Acc");
    ASSERT_NE(heading, rows.rend()) << step;
    for (const auto& [i, accuracy] : measured_by_builder()) {
      // base() points just past the found heading, so base()+i+1 is the heading plus i+2, which is
      // run i's row.
      const std::string row = *(heading.base() + i + 1);
      EXPECT_EQ(row.substr(row.rfind(' ') + 1), core::py_repr(core::py_round(accuracy * 100.0, 2)))
          << "run " << i << ", step " << step;
    }
  }
}

// A decision tree without promotion: the state file goes back byte for
// byte, with the stored validation accuracy, though the set-up rewrote it.
TEST_F(RigorSearch, DecisionTreeWithoutRunsKeepsTheStoredState) {
  // The fixture's 40-row table has two classes, hence the class count of 2 below.
  build_starting_tree();
  const std::string before = slurp(path("model.qdv"));
  ASSERT_EQ(search({"-num_seeds", "1"}).status, 0);
  // Nothing beats the starting score with one seed, so model.qdv must come back unchanged even
  // though the set-up rewrote it.
  EXPECT_EQ(slurp(path("model.qdv")), before);
  // The score of the set-up used the re-measured validation accuracy.
  const state::QDVModel st = state_now();
  const double expected = combined_accuracy(st, 2);
  EXPECT_EQ(info_lines_with("Initial Best Acc: "),
            std::vector<std::string>{"Initial Best Acc: " + core::py_repr(expected)});
  EXPECT_EQ(st.val_accuracy, core::Value(0));  // as the builder stored it
}

// A cleaned table of more than a megabyte is scanned in pieces side by
// side: the starting tree's score is the one measured on whole tables, and
// a row of another width or a cell that is no number deep in a later piece
// still fails the set-up with nothing written.
TEST_F(RigorSearch, LargeTablesScannedInPiecesGiveTheWholeTablesResults) {
  // 90000 rows of about a dozen bytes each exceed a megabyte, as the size assertion checks.
  constexpr int kRows = 90000;
  const auto big_table = [](const std::string& defect) {
    std::string t;
    for (int r = 0; r < kRows; ++r) {
      // The defect replaces the third-last row, so it falls in the last piece of the scan.
      if (r == kRows - 3 && !defect.empty()) {
        t += defect;
        continue;
      }
      const int a = r % 7, b = (r * 3) % 11;
      // Every fifth row has a fractional cell, which is converted and summed.
      t += std::to_string(a) + (r % 5 == 0 ? ".25" : ".0") + "," + std::to_string(b) + ".0," +
           std::to_string((a + b + r % 3) % 3) + ".0\n";
    }
    return t;
  };
  write("clean.csv", big_table(""));
  ASSERT_GT(fs::file_size(path("clean.csv")), std::size_t{1} << 20);
  build_starting_tree();
  ASSERT_EQ(search({"-num_seeds", "1"}).status, 0);
  // The starting score must equal the one measured on the whole val.csv.
  const double expected = combined_accuracy(state_now(), 3);
  EXPECT_EQ(info_lines_with("Initial Best Acc: "),
            std::vector<std::string>{"Initial Best Acc: " + core::py_repr(expected)});

  // The first defect is a row one cell short; the second has a cell that is not a number.
  for (const char* defect : {"1.0,2.0\n", "1.0,x,2.0\n"}) {
    write("clean.csv", big_table(defect));
    const std::string before = slurp(path("model.qdv"));
    const std::set<std::string> files_before = files();
    const ToolOutcome o = search({"-num_seeds", "3"});
    EXPECT_EQ(o.status, -1) << defect;
    EXPECT_EQ(slurp(path("model.qdv")), before) << defect;
    // No file is added or removed when the set-up fails.
    EXPECT_EQ(files(), files_before) << defect;
  }
}

// With every row in the training part (-forcesplit 100) the validation
// part is empty: its accuracy is 0.0 and the score is the training accuracy.
TEST_F(RigorSearch, EmptyValidationPartScoresTheTrainingAccuracy) {
  core::global_random_state().seed(0);
  ASSERT_EQ(
      testing_support::run_captured(split_trainval::run,
                                    {path("val.csv"), "-inputfile", path("clean.csv"), "-trainfile",
                                     path("train.csv"), "--cleanfile", "-forcesplit", "100"})
          .status,
      0);
  // With every row in training, the validation file is written empty.
  ASSERT_EQ(slurp(path("val.csv")), "");
  ASSERT_EQ(testing_support::run_captured(buildMEClassifier::run,
                                          {path("model.pt"), path("train.csv"), path("val.csv")})
                .status,
            0);
  // With an empty validation part, the starting score equals the stored training accuracy.
  const double accuracy = state_now().accuracy.as_double();
  const ToolOutcome o = search({"-num_seeds", "3", "-forcesplit", "100"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(info_lines_with("Initial Best Acc: "),
            std::vector<std::string>{"Initial Best Acc: " + core::py_repr(accuracy)});
  const auto rows = log_lines("INFO");
  const auto heading = std::find(rows.begin(), rows.end(), "Train Acc                    Val Acc");
  ASSERT_LT(heading + 3, rows.end());
  // The starting row and both runs end with 0.0 as validation accuracy, after 24 blanks.
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(heading[k].ends_with(std::string(24, ' ') + "0.0"));
}

// A cleaned table named without a folder means the current directory.
TEST_F(RigorSearch, BareNamesMeanTheCurrentDirectory) {
  starting_state(state::XGBMODEL, 0.5, 0.5);
  script().scores = {{0, {0.9, 0.9}}};
  const fs::path here = fs::current_path();
  // The search runs from inside the temporary directory, with bare file names.
  fs::current_path(dir_);
  const ToolOutcome o =
      testing_support::run_captured(run, {"model.pt", "clean.csv", "-num_seeds", "2"});
  // The working directory is restored before any assertion, so a failure cannot leave it changed.
  fs::current_path(here);
  ASSERT_EQ(o.status, 0) << o.err;
  // Run 0's 0.9 beats the start's 0.5, so its state is promoted.
  EXPECT_EQ(state_now().systemmeter, "run 0");
  EXPECT_EQ(files(), kStartFiles);
}

TEST_F(RigorSearch, UpdateFilenameWritesARetargetedCopy) {
  // A missing source throws ValueError before any destination file exists.
  EXPECT_THROW(update_filename(path("none.qdv"), path("q.qdv")), core::ValueError);
  EXPECT_FALSE(fs::exists(path("q.qdv")));
  starting_state(state::ECMODEL, 0.25, 0.5);
  const std::string before = slurp(path("model.qdv"));
  // The returned state carries the new file name, while the source file keeps its bytes.
  const state::QDVModel q = update_filename(path("model.qdv"), path("q.qdv"));
  EXPECT_EQ(q.filename, path("q.qdv"));
  EXPECT_EQ(slurp(path("model.qdv")), before);
  state::QDVModel back(path("q.qdv"));
  back.load();
  EXPECT_EQ(back.modeltype, state::ECMODEL);
  EXPECT_EQ(back.systemmeter, "start");
  // A destination in a missing folder throws and creates none of that folder.
  EXPECT_ANY_THROW(update_filename(path("model.qdv"), path("no/such/dir/q.qdv")));
  EXPECT_FALSE(fs::exists(path("no")));
}

}  // namespace
}  // namespace orvellan::tools::train_rigor
