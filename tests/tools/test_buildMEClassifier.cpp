// The energy-threshold builder: the cut computation on the worked example
// and its edge cases, numpy's array texts in the detail lines (against
// numpy itself), the model file line by line and run by Python, and the
// tool end to end (model file, experiment state, log, failures).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "log/logme.hpp"
#include "quandrivel/tool.hpp"
#include "state/qdvstate.hpp"
#include "state/state_test_util.hpp"
#include "tests/tools/log_capture.hpp"
#include "tools/buildMEClassifier.hpp"
#include "tools/energy_numpy_text.hpp"
#include "tools/energy_thresholds.hpp"

namespace orvellan::core {
// Google Test finds this overload by argument-dependent lookup, so a failing comparison of
// core::Value prints the value's Python repr instead of its bytes.
void PrintTo(const Value& v, std::ostream* os) { *os << py_repr(v); }
}  // namespace orvellan::core

namespace orvellan::tools {
namespace {

using core::Value;
using testing::TempDir;

using testing_support::records;
// Registered during static initialisation, before any test runs, so every test can read the
// captured records through records(); Google Test takes ownership of the environment, and the
// pointer is kept only to make the call. The format keeps just each record's message, which is why
// the tests compare log lines to bare texts such as "Clustering...".
const auto* const capture_log =
    ::testing::AddGlobalTestEnvironment(new testing_support::CaptureLog("%(message)s"));

// Everything one tool run leaves behind: the exit status, the text written to the tool's output
// and error streams, and the log records captured during the run.
struct ToolRun {
  int status = 0;
  std::string out;
  std::string err;
  std::string log;
};

// Empties the shared capture stream first, so log holds only this run's records; output and error
// go to local string streams handed to the tool, not to the process's own streams.
ToolRun run_tool(const std::vector<std::string>& args) {
  records()->str("");
  std::ostringstream out, err;
  quandrivel::ToolIO io{out, err};
  ToolRun r;
  r.status = quandrivel::run_tool({"buildMEClassifier", buildMEClassifier::run}, args, io);
  r.out = out.str();
  r.err = err.str();
  r.log = records()->str();
  return r;
}

// Splits on newlines; a final newline adds no empty entry, while empty lines inside the text stay,
// so "a\n\nb\n" gives {"a", "", "b"} and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Each text must occur after the end of the previous match, so texts present only in another order
// fail. The ASSERT leaves this helper at the first miss; the calling test runs on.
void expect_in_order(const std::string& log, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& t : texts) {
    const auto found = log.find(t, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << t << "\n" << log;
    at = found + t.size();
  }
}

Table table(std::initializer_list<std::vector<double>> rows) { return Table::from_rows(rows); }

// The worked example: energies 3, 4, 8, 8, 8, 19.
Table example() {
  // The last column is the class and every other column adds to the energy: {9, 10, 2} is energy
  // 19 of class 2, and the three rows at energy 8 hold classes 0, 0 and 2.
  return table({{1, 2, 1}, {1, 3, 1}, {2, 6, 0}, {5, 3, 0}, {4, 4, 2}, {9, 10, 2}});
}

// The same six rows as example(), as the CSV text the tool tests write to train.csv.
constexpr const char* kExampleCsv = "1,2,1\n1,3,1\n2,6,0\n5,3,0\n4,4,2\n9,10,2\n";

// --- the cut computation ---

TEST(ComputeThresholds, WorkedExample) {
  // Clears earlier records so the five lines checked below come from this call alone.
  records()->str("");
  const EnergyThresholds r = compute_thresholds(example(), 3);
  // Trace: in descending order the energies group as 19 (class 2), 8 (majority 0), 4 (1) and 3
  // (1). A cut lies midway between neighbouring groups whose classes differ, with the upper
  // group's class: (19 + 8) / 2 = 13.5 for 2 and (8 + 4) / 2 = 6 for 0; 4 and 3 share class 1, so
  // no cut. olditem is the lowest group, and only the class-2 row at 8 is missed, leaving 5
  // correct.
  EXPECT_EQ(r.thresholds, (std::vector<EnergyCut>{{13.5, 2}, {6.0, 0}}));
  EXPECT_FALSE(r.w.has_value());
  EXPECT_EQ(r.olditem, (EnergyCut{3.0, 1}));
  EXPECT_EQ(r.n_correct, 5.0);
  const std::vector<std::string> log = lines_of(records()->str());
  ASSERT_EQ(log.size(), 5u) << records()->str();
  EXPECT_EQ(log[0], "Computing energies...");
  // The energies appear in numpy's str form of a float array, the same text NumpyArrayText below
  // checks against numpy itself.
  EXPECT_EQ(log[1], "Energies: [ 3.  4.  8.  8.  8. 19.]");
  // Rows of equal energy may stand in any order; the first and the last do not.
  EXPECT_EQ(log[2].rfind("(Energy, Label): [array([19.,  2.]), array([8., ", 0), 0u) << log[2];
  EXPECT_NE(log[2].find("array([4., 1.]), array([3., 1.])]"), std::string::npos) << log[2];
  EXPECT_EQ(log[3], "Clustering...");
  EXPECT_EQ(log[4], "Thresholds(Energy Cut, Class): [(13.5, 2), (6.0, 0)]");
}

// The results depend only on the energy groups, so the same rows in another order must give
// identical cuts, olditem and count.
TEST(ComputeThresholds, RowOrderChangesNoResult) {
  const Table shuffled = table({{4, 4, 2}, {1, 3, 1}, {9, 10, 2}, {5, 3, 0}, {1, 2, 1}, {2, 6, 0}});
  const EnergyThresholds a = compute_thresholds(example(), 3);
  const EnergyThresholds b = compute_thresholds(shuffled, 3);
  EXPECT_EQ(a.thresholds, b.thresholds);
  EXPECT_EQ(a.olditem, b.olditem);
  EXPECT_EQ(a.n_correct, b.n_correct);
}

// One row of the table below: input rows, class count and the three expected results.
struct CutCase {
  const char* name;
  std::vector<std::vector<double>> rows;
  std::int64_t n_classes;
  std::vector<EnergyCut> thresholds;
  EnergyCut olditem;
  double n_correct;
};

TEST(ComputeThresholds, EdgeCases) {
  // In the neighbouring-doubles case 0.1 + 0.2 is 0.30000000000000004, so no double lies strictly
  // between the two energies; the expected cut is the lower energy 0.3, which the model file's
  // searchsorted(side='left') - 1 still places below the class-1 row. In the overflow case 1.5e308
  // + 1e308 is infinite, yet the expected cut stays finite at 1e308. kNoCutEnergy pairs stand for
  // tables whose groups all share one class.
  const std::vector<CutCase> cases = {
      {"one class: the single no-cut pair",
       {{1, 0}, {5, 0}, {2, 0}},
       1,
       {{kNoCutEnergy, 0}},
       {1.0, 0},
       3.0},
      {"equal energies, tied counts: lowest class",
       {{2, 1}, {2, 0}, {2, 1}, {2, 0}},
       2,
       {{kNoCutEnergy, 0}},
       {2.0, 0},
       2.0},
      {"two classes alternate",
       {{1, 0}, {2, 1}, {3, 0}, {4, 1}},
       2,
       {{3.5, 1}, {2.5, 0}, {1.5, 1}},
       {1.0, 0},
       4.0},
      {"mixed group counts its majority only",
       {{1, 1}, {5, 0}, {5, 0}, {5, 1}},
       2,
       {{3.0, 0}},
       {1.0, 1},
       3.0},
      {"neighbouring doubles: the midpoint would round onto the upper energy",
       {{0.1, 0.2, 1}, {0.3, 0.0, 0}},
       2,
       {{0.3, 1}},
       {0.3, 0},
       2.0},
      {"energies whose sum overflows",
       {{1.5e308, 1}, {1e308, 0}},
       2,
       {{1e308, 1}},
       {1e308, 0},
       2.0},
      {"class column alone: one group at energy 0",
       {{1}, {0}, {1}},
       2,
       {{kNoCutEnergy, 1}},
       {0.0, 1},
       2.0},
  };
  // SCOPED_TRACE adds the case's name to every failure reported inside this loop body.
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Table arr = Table::from_rows(c.rows);
    const EnergyThresholds r = compute_thresholds(arr, c.n_classes);
    EXPECT_EQ(r.thresholds, c.thresholds);
    EXPECT_EQ(r.olditem, c.olditem);
    EXPECT_EQ(r.n_correct, c.n_correct);
  }
}

TEST(ComputeThresholds, RankWeights) {
  // The test never loads or saves this state, so its path need not exist.
  state::QDVModel qdv("unused/model.qdv");
  {
    const EnergyThresholds r =
        compute_thresholds(table({{4, 3, 2, 0}, {8, 3, 2, 1}}), 2, &qdv, true);
    ASSERT_TRUE(r.w.has_value());
    EXPECT_TRUE(r.w_is_matrix);
    // With no rank set, the three attribute columns get weights 1/2, 1/3 and 1/4 in column order.
    EXPECT_EQ(*r.w, (std::vector<double>{0.5, 1.0 / 3.0, 0.25}));
    // Energies 2 + 1 + 0.5 = 3.5 and 4 + 1 + 0.5 = 5.5.
    EXPECT_EQ(r.thresholds, (std::vector<EnergyCut>{{4.5, 1}}));
  }
  // With a rank, a column's weight is 1 / (its place in the rank + 2): attribute 1 comes first and
  // gets 1/2, attribute 0 second and gets 1/3, so row {3, 2} weighs 3/3 + 2/2 = 2.
  qdv.attribute_rank = std::vector<std::int64_t>{1, 0};
  {
    const EnergyThresholds r = compute_thresholds(table({{3, 2, 0}, {6, 2, 1}}), 2, &qdv, true);
    EXPECT_FALSE(r.w_is_matrix);
    EXPECT_EQ(*r.w, (std::vector<double>{1.0 / 3.0, 0.5}));
    EXPECT_EQ(r.thresholds, (std::vector<EnergyCut>{{2.5, 1}}));  // energies 2 and 3
  }
  qdv.attribute_rank = std::vector<std::int64_t>{2, 0};
  // A rank naming column 2 of a table with two attribute columns raises IndexError; asking for
  // weights without a state object raises ValueError.
  EXPECT_THROW(compute_thresholds(table({{3, 2, 0}}), 1, &qdv, true), core::IndexError);
  EXPECT_THROW(compute_thresholds(table({{3, 2, 0}}), 1, nullptr, true), core::ValueError);
}

TEST(ComputeThresholds, Failures) {
  records()->str("");
  // An empty table fails with IndexError only after the energy and pair lines are logged, and
  // before clustering starts.
  EXPECT_THROW(compute_thresholds(Table(0, 3), 2), core::IndexError);
  const std::string log = records()->str();
  EXPECT_NE(log.find("Energies: []\n(Energy, Label): []\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Clustering..."), std::string::npos);
  // Class ids outside 0 to n_classes - 1, whether too large or negative, are refused.
  EXPECT_THROW(compute_thresholds(table({{1, 0}, {2, 3}}), 3), core::IndexError);
  EXPECT_THROW(compute_thresholds(table({{1, 0}, {2, -1}}), 3), core::IndexError);
}

TEST(ComputeThresholds, DetailLinesOnlyForSmallInputs) {
  // Row i has energy i, and class i % 2 when alternating or 0 otherwise, so n alternating rows
  // give n - 1 cuts.
  auto rows_of = [](std::size_t n, bool alternate) {
    Table t(n, 2);
    for (std::size_t i = 0; i < n; ++i) {
      t(i, 0) = static_cast<double>(i);
      t(i, 1) = alternate ? static_cast<double>(i % 2) : 0.0;
    }
    return t;
  };
  // Returns only the records of one compute_thresholds call.
  auto logged = [](const Table& t, std::int64_t classes) {
    records()->str("");
    compute_thresholds(t, classes);
    return records()->str();
  };
  // 19 rows still log the energies; at 20 the energy and pair lines are left out while the
  // progress lines remain.
  EXPECT_NE(logged(rows_of(19, false), 1).find("Energies: "), std::string::npos);
  const std::string twenty = logged(rows_of(20, false), 1);
  EXPECT_EQ(twenty.find("Energies: "), std::string::npos);
  EXPECT_EQ(twenty.find("(Energy, Label): "), std::string::npos);
  EXPECT_NE(twenty.find("Clustering..."), std::string::npos);
  // 20 alternating rows give 19 cuts (listed), 21 give 20 (not listed).
  EXPECT_NE(logged(rows_of(20, true), 2).find("Thresholds(Energy Cut, Class): "),
            std::string::npos);
  EXPECT_EQ(logged(rows_of(21, true), 2).find("Thresholds(Energy Cut, Class): "),
            std::string::npos);
}

// --- numpy's array texts, checked against numpy ---

TEST(NumpyArrayText, MatchesNumpy) {
  const double inf = INFINITY;
  std::vector<std::vector<double>> cases = {{3, 4, 8, 8, 8, 19},
                                            {19, 2},
                                            {13.5, 2},
                                            {8, 0},
                                            {},
                                            {0.1 + 0.2, 1.0 / 3.0},
                                            {-1.5, 2, 100},
                                            {1e-5, 1},
                                            {1e8, 2},
                                            {3, 4, 8, 19, 5000},
                                            {-0.0, 0.0},
                                            {1.0, inf, -inf},
                                            {NAN, 2.5},
                                            {123456.789, -0.001, 42},
                                            {1e300, -2e-300}};
  std::vector<double> wide;
  // Nineteen values with five-digit integer parts make a text longer than numpy's default line
  // width, so line wrapping is compared too.
  for (int i = 0; i < 19; ++i) wide.push_back(12345.678 + i * 1000.0625);
  cases.push_back(wide);
  TempDir dir;
  std::string script = "import numpy as np\nfor a in [\n";
  for (const auto& c : cases) {
    script += "  [";
    // Each value goes in as float('<repr>') so Python rebuilds the exact double, including
    // infinities and NaN, which have no plain literal.
    for (double v : c) script += "float('" + core::py_repr(v) + "'),";
    script += "],\n";
  }
  // Each array prints its str, a <> line, its repr and another <> line; a wrapped text spans
  // several lines but stays one piece.
  script +=
      "]:\n  a = np.array(a, dtype=np.float64)\n  print(str(a)); print('<>'); print(repr(a)); "
      "print('<>')\n";
  testing::write_text(dir.file("oracle.py"), script);
  const auto result = testing::run_process({"/usr/bin/python3", dir.file("oracle.py")});
  // The oracle is /usr/bin/python3 with numpy importable; without it the test stops here.
  ASSERT_EQ(result.status, 0) << "python3 with numpy is needed for this test";
  std::vector<std::string> expected;
  std::size_t start = 0;
  for (;;) {
    // Cuts the output at each "\n<>\n"; start then skips those four characters, so the newline
    // ending a text is not part of it.
    const std::size_t mark = result.out.find("\n<>\n", start);
    if (mark == std::string::npos) break;
    expected.push_back(result.out.substr(start, mark - start));
    start = mark + 4;
  }
  // Two texts per case, str then repr, in case order.
  ASSERT_EQ(expected.size(), cases.size() * 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(numpy_array_str(cases[i]), expected[2 * i]) << "case " << i;
    EXPECT_EQ(numpy_array_repr(cases[i]), expected[2 * i + 1]) << "case " << i;
  }
}

// --- the model file ---

EnergyModelFile example_model() {
  // The file the worked example should yield: cuts in ascending energy order with their classes,
  // and default label 1, the class of the lowest group (olditem); the tool test compares its
  // written file with this text.
  EnergyModelFile m;
  m.cut_table = {{6.0, 0}, {13.5, 2}};
  m.n_classes = 3;
  m.default_label = 1;
  m.n_attributes = 2;
  return m;
}

// classify maps an energy to searchsorted(side='left') - 1, the index of the last cut strictly
// below it; index -1, for energies at or below the first cut, takes the default label.
TEST(EnergyModelFile, MultiClassLines) {
  const std::vector<std::string> expected = {
      "# Imports -- external",
      "import numpy as np # For numpy see: https://numpy.org",
      "from numpy import array",
      "energy_thresholds = array([6.0, 13.5])",
      "labels = array([0.0, 2.0])",
      "def eqenergy(rows):",
      "    try:",
      "        return np.sum(rows, axis=1, dtype=np.float128)",
      "    except:",
      "        return np.sum(rows, axis=1, dtype=np.longdouble)",
      "def classify(rows):",
      "    energys = eqenergy(rows)",
      "",
      "    def thresh_search(input_energys):",
      "        numers = np.searchsorted(energy_thresholds, input_energys, side='left')-1",
      "        indys = np.argwhere(np.logical_and(numers<=len(energy_thresholds), "
      "numers>=0)).reshape(-1)",
      "        defaultindys = np.argwhere(np.logical_not(np.logical_and(numers<=len(energy_"
      "thresholds), numers>=0))).reshape(-1)",
      "        outputs = np.zeros(input_energys.shape[0])",
      "        outputs[indys] = labels[numers[indys]]",
      "        if list(defaultindys):",
      "            outputs[defaultindys] = 1",
      "        return outputs",
      "    return thresh_search(energys)",
      "",
      "numthresholds = 2",
  };
  const std::string text = energy_model_text(example_model());
  EXPECT_EQ(lines_of(text), expected);
  // lines_of hides a trailing newline, so the last character is checked on its own.
  EXPECT_EQ(text.back(), '\n');
}

TEST(EnergyModelFile, TwoClassAndWeightedForms) {
  EnergyModelFile two;
  two.cut_table = {{6.0, 0}, {13.5, 1}};
  two.n_classes = 2;
  two.default_label = 1;
  const std::vector<std::string> t = lines_of(energy_model_text(two));
  ASSERT_EQ(t.size(), 24u);
  // The two-class form leaves out the labels line; its labels come from start_label instead.
  EXPECT_EQ(t[4], "def eqenergy(rows):");  // no labels line
  EXPECT_EQ(t[11], "    start_label = 0");
  // For two classes the label after cut k is (k + start_label) % 2, so classes alternate from one
  // cut to the next.
  EXPECT_EQ(t[17], "        outputs[indys] = (numers[indys] + start_label) % 2");
  EXPECT_EQ(t[23], "numthresholds = 2");

  // The weighted form adds a w line and multiplies rows by w before summing; its last two lines
  // add the attribute count, 3, to numthresholds.
  EnergyModelFile w = example_model();
  w.w_zip = true;
  w.w = {0.5, 1.0 / 3.0, 0.25};
  w.n_attributes = 3;
  const std::vector<std::string> l = lines_of(energy_model_text(w));
  EXPECT_EQ(l[5], "w = array([0.5, 0.3333333333333333, 0.25])");
  EXPECT_EQ(l[8], "        return np.sum(w * rows, axis=1, dtype=np.float128)");
  EXPECT_EQ(l[10], "        return np.sum(w * rows, axis=1, dtype=np.longdouble)");
  EXPECT_EQ(l[l.size() - 2], "#for weights");
  EXPECT_EQ(l.back(), "numthresholds += 3");

  EnergyModelFile none;
  none.cut_table = {{kNoCutEnergy, 0}};
  none.n_classes = 1;
  // A table without cuts is written with the no-cut energy, the largest finite double, so every
  // finite energy falls at or below it and takes the default label.
  EXPECT_EQ(lines_of(energy_model_text(none))[3],
            "energy_thresholds = array([1.7976931348623157e+308])");
}

// The file's classify, run by Python on rows whose energies are given.
std::string classify_in_python(const EnergyModelFile& model, const std::vector<double>& energies) {
  TempDir dir;
  testing::write_text(dir.file("dtmodel.py"), energy_model_text(model));
  // The model is imported as dtmodel from the temporary folder, which is put first on sys.path.
  std::string script = "import sys\nsys.path.insert(0, '" + dir.path() +
                       "')\nimport numpy as np\nimport dtmodel\nrows = np.array([";
  // Each row is [energy, 0.0], so the unweighted eqenergy sum is exactly the given energy.
  for (double e : energies) script += "[" + core::py_repr(e) + ", 0.0],";
  script += "])\nprint(' '.join(repr(float(v)) for v in dtmodel.classify(rows)))\n";
  testing::write_text(dir.file("run.py"), script);
  const auto result = testing::run_process({"/usr/bin/python3", dir.file("run.py")});
  // EXPECT rather than ASSERT, since Google Test's ASSERT cannot be used in a function that
  // returns a value.
  EXPECT_EQ(result.status, 0) << "python3 with numpy is needed for this test";
  return result.out;
}

TEST(EnergyModelFile, ClassifiesAsDescribed) {
  // Cuts 6.0 (class 0) and 13.5 (class 2), default 1: 3 and 6.0 give index -1, so 1; 7 and 13.5
  // give index 0, so 0; 19 gives index 1, so 2. An energy equal to a cut belongs below it.
  EXPECT_EQ(classify_in_python(example_model(), {3, 6.0, 7, 13.5, 19}), "1.0 1.0 0.0 0.0 2.0\n");
  EnergyModelFile two;
  two.cut_table = {{6.0, 0}, {13.5, 1}};
  two.n_classes = 2;
  two.default_label = 1;
  // start_label 0: 5 and 6.0 take the default 1, 6.5 and 13.5 at index 0 give (0 + 0) % 2 = 0, and
  // 14 at index 1 gives 1.
  EXPECT_EQ(classify_in_python(two, {5, 6.0, 6.5, 13.5, 14}), "1.0 1.0 0.0 0.0 1.0\n");
  EnergyModelFile none;
  none.cut_table = {{kNoCutEnergy, 0}};
  none.n_classes = 2;
  none.default_label = 0;
  // Even 1e300 lies below the single no-cut energy, so every row takes the default 0.
  EXPECT_EQ(classify_in_python(none, {-1e300, 0, 1e300}), "0.0 0.0 0.0\n");
}

// --- the tool ---

struct Experiment {
  // One temporary folder per test holds every file; the tool keeps its state as model.qdv beside
  // model.pt, which is where state() points.
  TempDir dir;
  std::string model() const { return dir.file("model.pt"); }
  std::string train() const { return dir.file("train.csv"); }
  std::string val() const { return dir.file("val.csv"); }
  std::string state() const { return dir.file("model.qdv"); }
  // Builds a state object for state() and fills it from the file the tool saved.
  state::QDVModel load_state() const {
    state::QDVModel qdv(state());
    qdv.load();
    return qdv;
  }
};

TEST(BuildMEClassifierTool, WorkedExampleFileAndState) {
  Experiment e;
  testing::write_text(e.train(), kExampleCsv);
  // Only the training file is written; the run still succeeds without val.csv.
  const ToolRun r = run_tool({e.model(), e.train(), e.val()});  // val.csv does not exist
  ASSERT_EQ(r.status, 0) << r.err << r.log;
  // The warning line is the only text on the output stream, even on success.
  EXPECT_EQ(r.out, std::string(buildMEClassifier::kWarningLine) + "\n");
  EXPECT_EQ(testing::read_text(e.model()), energy_model_text(example_model()));
  const state::QDVModel qdv = e.load_state();
  // Cuts are stored in ascending order like the file, start_label stays empty in the multi-class
  // form, MEC and numthresholds are both 2, accuracy is 5/6 from 5 correct rows of 6, and
  // target_acc is 1.0 when -stopat is not given.
  EXPECT_EQ(qdv.energy_thresholds, Value::list({6.0, 13.5}));
  EXPECT_EQ(qdv.leaf_labels, Value::list({0.0, 2.0}));
  EXPECT_EQ(qdv.start_label, Value(""));
  EXPECT_EQ(qdv.default_label, Value(1));
  EXPECT_EQ(qdv.numthresholds, 2);
  EXPECT_EQ(qdv.MEC, Value(2));
  EXPECT_EQ(qdv.n_classes, 3);
  EXPECT_EQ(qdv.n_components, std::optional<std::int64_t>(2));
  EXPECT_EQ(qdv.accuracy, Value(5.0 / 6.0));
  EXPECT_EQ(qdv.target_acc, 1.0);
  EXPECT_EQ(qdv.modeltype, state::ECMODEL);
  EXPECT_EQ(std::get<std::string>(qdv.model), e.model());

  // The log opens and closes with a title indented 50 spaces between two bars of 100 # characters.
  const std::string bar(100, '#');
  const std::string start = std::string(50, ' ') + "Starting Build DT Classifier.";
  const std::string end = std::string(50, ' ') + "Ending Build DT Classifier.";
  expect_in_order(
      r.log,
      {"\n\n" + bar + "\n" + start + "\n" + bar + "\nStarting ", " on " + e.train() + "\n",
       "Creating/Loading State...\n", "Loading...\n", "Computing energies...", "Clustering...",
       "Saving model file " + e.model() + "...\n", "Saving QDVState with filename: " + e.state(),
       "\nEnding ", "\n" + bar + "\n" + end + "\n" + bar + "\n"});
}

TEST(BuildMEClassifierTool, StoredAccuracyIsWhatTheCutsClassify) {
  // Energies 0.30000000000000004 and 0.3 are neighbouring doubles.
  Experiment e;
  // Energies 0.30000000000000004 (class 1) and 0.3 (class 0): the stored accuracy must count both
  // as correct, just as the written file classifies them.
  testing::write_text(e.train(), "0.1,0.2,1\n0.3,0.0,0\n");
  const ToolRun r = run_tool({e.model(), e.train(), e.train()});
  ASSERT_EQ(r.status, 0) << r.err << r.log;
  EXPECT_EQ(e.load_state().accuracy, Value(1.0));
  // py_repr_str quotes the folder as a Python string literal.
  const std::string script = "import sys\nsys.path.insert(0, " + core::py_repr_str(e.dir.path()) +
                             ")\nimport numpy as np\nimport model\n"
                             "print(list(model.classify(np.array([[0.1, 0.2], [0.3, 0.0]]))))\n";
  // Python imports modules from .py names, so the model file is copied to model.py.
  std::filesystem::copy_file(e.model(), e.dir.file("model.py"));
  testing::write_text(e.dir.file("run.py"), script);
  const auto py = testing::run_process({"/usr/bin/python3", e.dir.file("run.py")});
  ASSERT_EQ(py.status, 0) << "python3 with numpy is needed for this test";
  EXPECT_EQ(py.out, "[1.0, 0.0]\n");
}

TEST(BuildMEClassifierTool, TwoClassKeepsLeafLabelsAndStopAt) {
  Experiment e;
  // A state saved beforehand, so the tool loads rather than creates it; the test then checks which
  // stored fields survive.
  state::QDVModel before(e.state());
  before.leaf_labels = Value::list({7.0});
  before.attribute_rank = std::vector<std::int64_t>{1, 0};
  before.save();
  // Energies 3 (class 0), 8 (1) and 18 (0) give cuts 5.5 and 13.0; with start_label 1, energy 8 at
  // index 0 gets (0 + 1) % 2 = 1, energy 18 gets 0, and 3 takes the default 0.
  testing::write_text(e.train(), "1,2,0\n4,4,1\n9,9,0\n");
  const ToolRun r = run_tool({e.model(), e.train(), e.val(), "-stopat", "0.8"});
  ASSERT_EQ(r.status, 0) << r.log;
  const state::QDVModel qdv = e.load_state();
  EXPECT_EQ(qdv.energy_thresholds, Value::list({5.5, 13.0}));
  EXPECT_EQ(qdv.start_label, Value(1));
  EXPECT_EQ(qdv.default_label, Value(0));
  EXPECT_EQ(qdv.leaf_labels, Value::list({7.0}));  // untouched
  // attribute_rank also stays as it was stored.
  EXPECT_EQ(qdv.attribute_rank, before.attribute_rank);
  EXPECT_EQ(qdv.target_acc, 0.8);
  EXPECT_NE(testing::read_text(e.model()).find("    start_label = 1\n"), std::string::npos);
  // Because the state file existed, the log reports loading it rather than creating it.
  EXPECT_NE(r.log.find("Loading QDVState with filename: " + e.state()), std::string::npos);
}

TEST(BuildMEClassifierTool, OneClassTable) {
  Experiment e;
  // Two rows of one class give the single no-cut pair, so the file holds one threshold and one
  // label and every row is classified right.
  testing::write_text(e.train(), "1,0\n3,0\n");
  ASSERT_EQ(run_tool({e.model(), e.train(), e.val()}).status, 0);
  const state::QDVModel qdv = e.load_state();
  EXPECT_EQ(qdv.energy_thresholds, Value::list({kNoCutEnergy}));
  EXPECT_EQ(qdv.MEC, Value(1));
  EXPECT_EQ(qdv.numthresholds, 1);
  EXPECT_EQ(qdv.accuracy, Value(1.0));
  EXPECT_NE(testing::read_text(e.model()).find("labels = array([0.0])"), std::string::npos);
}

TEST(BuildMEClassifierTool, MissingTrainingFile) {
  Experiment e;
  state::QDVModel before(e.state());
  // A recognisable value, so unchanged file bytes show that the failed run saved nothing.
  before.MEC = Value(77);
  before.save();
  const std::string stored = testing::read_text(e.state());
  const ToolRun r = run_tool({e.model(), e.train(), e.val()});
  EXPECT_EQ(r.status, -1);
  EXPECT_FALSE(std::filesystem::exists(e.model()));
  // The stored state is byte for byte what was saved before the run.
  EXPECT_EQ(testing::read_text(e.state()), stored);
  expect_in_order(r.log, {"Creating/Loading State...", "Loading QDVState with filename: ",
                          "Loading...\n", "EXCEPTION in (", "Traceback:\n",
                          "Processing ended due to: " + e.train() + " not found.", "\nEnding "});
  // A failed run logs "Ending " but not the closing banner.
  EXPECT_EQ(r.log.find("Ending Build DT Classifier."), std::string::npos);
}

TEST(BuildMEClassifierTool, ClassIdsAreCheckedClearly) {
  Experiment e;
  // Class ids 0 and 2 leave a gap at 1; the run fails before any state file is written.
  testing::write_text(e.train(), "1,0\n2,2\n");  // class 1 missing
  ToolRun r = run_tool({e.model(), e.train(), e.val()});
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.log.find("must run from 0 to 1 without gaps, but they are [0, 2]"), std::string::npos)
      << r.log;
  EXPECT_FALSE(std::filesystem::exists(e.state()));

  // The data meter measured three classes in the cleaned data; the training
  // part holds two.
  state::QDVModel before(e.state());
  // classes 3 in measurement_dict conflicts with the two classes in the training rows, so the tool
  // refuses to build.
  before.measurement_dict = Value::dict({{"classes", 3}});
  before.save();
  testing::write_text(e.train(), "1,0\n2,1\n");
  r = run_tool({e.model(), e.train(), e.val()});
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.log.find("The training data hold 2 classes, but the cleaned data were measured "
                       "with 3"),
            std::string::npos)
      << r.log;
}

TEST(BuildMEClassifierTool, ArgumentsAndRefusedWeights) {
  Experiment e;
  testing::write_text(e.train(), kExampleCsv);
  // Without the validation path the arguments are incomplete: exit status 2, usage on the error
  // stream, the warning line still printed and nothing logged.
  ToolRun r = run_tool({e.model(), e.train()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: buildMEClassifier"), std::string::npos);
  EXPECT_EQ(r.out, std::string(buildMEClassifier::kWarningLine) + "\n");
  EXPECT_EQ(r.log, "");

  // -h exits 0 and prints the usage on the output stream after the warning line.
  r = run_tool({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(std::string(buildMEClassifier::kWarningLine) + "\nusage: ", 0), 0u);
  EXPECT_NE(r.out.find("Minimum Effort Classifier"), std::string::npos);

  // -w_zip is refused while arguments are checked, so neither the model nor the state file
  // appears.
  r = run_tool({e.model(), e.train(), e.val(), "-w_zip"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("argument -w_zip: "), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(e.model()));
  EXPECT_FALSE(std::filesystem::exists(e.state()));

  // A non-numeric -stopat value is an argument error too.
  r = run_tool({e.model(), e.train(), e.val(), "-stopat", "x"});
  EXPECT_EQ(r.status, 2);
}

TEST(BuildMEClassifierTool, BareModelFileNameUsesTheCurrentDirectory) {
  Experiment e;
  testing::write_text(e.train(), kExampleCsv);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(e.dir.path());
  const ToolRun r = run_tool({"model.pt", e.train(), e.val()});
  // The working directory is restored before any ASSERT, so a failure cannot leave later tests
  // running inside this test's temporary folder.
  std::filesystem::current_path(cwd);
  ASSERT_EQ(r.status, 0) << r.log;
  // With a bare name both the state and the model land in the current directory, here the
  // temporary folder.
  EXPECT_TRUE(std::filesystem::exists(e.state()));
  EXPECT_TRUE(std::filesystem::exists(e.model()));
}

}  // namespace
}  // namespace orvellan::tools
