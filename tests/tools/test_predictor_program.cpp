// Generated predictor programs of each kind, rendered from fixture states
// and run with /usr/bin/python3: validation figures as JSON and text,
// prediction output, headerless and trimmed input, small tables, temporary
// files, serial and pooled tree evaluation, a run without scipy, the library
// interface, awkward labels and headers, and the cell conversion against the
// cleaner's shared table of cells.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/json.hpp"
#include "core/pytext.hpp"
#include "test_predictor_support.hpp"

namespace orvellan::predictor_testing {
namespace {

namespace fs = std::filesystem;

// Each test gets its own TempDir through the fixture, and writes its programs and data there.
class PredictorProgram : public ::testing::Test {
 protected:
  TempDir dir;

  std::string program(const std::string& name, const Value& vars) {
    const std::string path = dir.file(name);
    // The program is rendered from the values and written to a file, whose path is returned for
    // running.
    write_program(path, vars);
    return path;
  }
  std::string data(const std::string& name, const std::string& text) {
    write_file(dir.file(name), text);
    return dir.file(name);
  }
  // The interpreter is put in front of the arguments; env is passed to run together with them.
  Outcome py(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), kPython);
    return run(args, env);
  }
  // Runs a Python snippet with PROG bound to the program imported as a module.
  Outcome with_module(const std::string& prog, const std::string& code) {
    // The program is loaded under the name 'prog' and registered in sys.modules before it
    // executes, so lookups of the module by name find it. The path is quoted as a Python literal
    // so paths with quotes survive.
    const std::string script =
        "import importlib.util, sys\n"
        "spec = importlib.util.spec_from_file_location('prog', " +
        core::py_repr_str(prog) +
        ")\n"
        "PROG = importlib.util.module_from_spec(spec)\n"
        "sys.modules['prog'] = PROG\n"
        "spec.loader.exec_module(PROG)\n"
        "F = lambda name: getattr(PROG, name)\n" +
        code;
    return run({kPython, "-c", script});
  }
};

// EXPECT rather than ASSERT, so parsing is still tried after a failure; the message shows both
// output streams.
Value json_of(const Outcome& r) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return core::json_loads(r.out);
}

// getline drops each line break, and a last line without one is still kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Only an exact whole-line match counts, so padding is part of the check.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

// ---- validation figures, every kind

struct KindCase {
  const char* kind;
  Value (*info)(const std::string&);
  // Expected counts of correct rows, true positives, true negatives, false positives and false
  // negatives on the five-row table.
  int correct, tp, tn, fp, fn;
};

TEST_F(PredictorProgram, ValidationJsonOfEveryKindOnTheNoYesTable) {
  const KindCase cases[] = {
      {"DT", dt_model_info, 3, 1, 2, 1, 1},  // energies 2 4 6 8 10 -> no yes yes no no
      {"RF", rf_model_info, 2, 1, 1, 2, 1},  // a < 5 -> yes: yes yes no yes no
      {"NN", nn_model_info, 4, 2, 2, 1, 0},  // a + b >= 5 -> yes: no no yes yes yes
  };
  const std::string csv = data("d.csv", kNoYesCsv);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string prog =
        program(std::string(c.kind) + ".py", vars_for(no_yes_run(c.kind), c.info(dir.path), false));
    // The labelled table is validated with JSON output on stdout.
    const Value doc = json_of(py({prog, csv, "-validate", "-json"}));
    EXPECT_EQ(doc["instance_count"], Value(5));
    EXPECT_EQ(doc["classifier_type"], Value(c.kind));
    EXPECT_EQ(doc["classes"], Value(2));
    EXPECT_EQ(doc["number_correct"], Value(c.correct));
    // Three of the five rows are "no", so always guessing it scores 60.
    EXPECT_EQ(doc["accuracy"]["best_guess"], Value(60.0));
    // Five rows make each correct row worth 20 percent; DT with 3 correct gives 60.0.
    EXPECT_EQ(doc["accuracy"]["model_accuracy"], Value(c.correct * 20.0));
    EXPECT_EQ(doc["true_positive_instances"], Value(c.tp));
    EXPECT_EQ(doc["true_negative_instances"], Value(c.tn));
    EXPECT_EQ(doc["false_positive_instances"], Value(c.fp));
    EXPECT_EQ(doc["false_negative_instances"], Value(c.fn));
    EXPECT_EQ(doc["false_positives"], Value(c.fp * 20.0));
    EXPECT_EQ(doc["classbalance"], Value::list({0.6, 0.4}));
    // Rows are actual classes and columns predicted ones, class 0 first: [[tn, fp], [fn, tp]].
    EXPECT_EQ(doc["confusion_matrix"],
              Value::list({Value::list({c.tn, c.fp}), Value::list({c.fn, c.tp})}));
    EXPECT_EQ(doc["multiclass_stats"]["1"],
              Value::dict({{"TP", c.tp}, {"FP", c.fp}, {"FN", c.fn}, {"TN", c.tn}}));
    // Member order is part of the document.
    std::vector<std::string> keys;
    // Relies on as_dict iterating in the order json_loads read the members.
    for (const auto& [k, v] : doc.as_dict()) keys.push_back(k.as_str());
    EXPECT_EQ(keys, (std::vector<std::string>{"instance_count",
                                              "classifier_type",
                                              "classes",
                                              "number_correct",
                                              "accuracy",
                                              "false_negative_instances",
                                              "false_positive_instances",
                                              "true_positive_instances",
                                              "true_negative_instances",
                                              "false_negatives",
                                              "false_positives",
                                              "true_negatives",
                                              "true_positives",
                                              "model_capacity",
                                              "generalization_ratio",
                                              "model_efficiency",
                                              "shannon_entropy_of_labels",
                                              "classbalance",
                                              "confusion_matrix",
                                              "multiclass_stats"}));
  }
}

// Labels are no, yes, no. NN predicts no, yes, yes, so 2 of 3 rows are correct.
TEST_F(PredictorProgram, TwoOfThreeCorrectIsCutWhileTheBestGuessIsRounded) {
  const std::string prog =
      program("nn.py", vars_for(no_yes_run("NN"), nn_model_info(dir.path), false));
  const Value doc =
      json_of(py({prog, data("d.csv", "a,b,y\n1,1,no\n4,4,yes\n9,1,no\n"), "-validate", "-json"}));
  // 200/3 = 66.666... is cut to 66.66 for the model, while the best guess of 2/3 is rounded to
  // 66.67; their difference is -0.01.
  EXPECT_EQ(doc["accuracy"]["model_accuracy"], Value(66.66));
  EXPECT_EQ(doc["accuracy"]["best_guess"], Value(66.67));
  EXPECT_NEAR(doc["accuracy"]["improvement"].as_double(), -0.01, 1e-9);
  // int(2 * 100 / 3) / 100 * H, H of (1/3, 2/3).
  const double h = -(1.0 / 3 * std::log2(1.0 / 3) + 2.0 / 3 * std::log2(2.0 / 3));
  // h is the entropy of the one-yes, two-no balance.
  EXPECT_DOUBLE_EQ(doc["generalization_ratio"].as_double(), 0.66 * h);
  EXPECT_EQ(doc["model_efficiency"], Value(0.0));
}

TEST_F(PredictorProgram, ThreeClassesHaveNoTwoClassMembersButStatsPerClass) {
  reporting::PredictorRun run = no_yes_run("DT");
  run.remapping = Value::dict({{"lo", 0}, {"mid", 1}, {"hi", 2}});
  run.n_classes = 3;
  const std::string csv = data("d.csv", "a,b,y\n1,1,lo\n2,2,mid\n3,1,mid\n5,5,hi\n");
  for (const char* kind : {"DT", "NN"}) {
    SCOPED_TRACE(kind);
    run.algorithm = kind;
    const Value info =
        std::string(kind) == "DT" ? dt3_model_info(dir.path) : nn3_model_info(dir.path);
    const Value doc =
        json_of(py({program("p3.py", vars_for(run, info, false)), csv, "-validate", "-json"}));
    EXPECT_EQ(doc["classes"], Value(3));
    // get returns nullptr for a missing member, so the two-class totals are absent, not zero.
    EXPECT_EQ(doc.get("true_positives"), nullptr);
    EXPECT_EQ(doc["multiclass_stats"].length(), 3u);
    EXPECT_EQ(doc["confusion_matrix"].length(), 3u);
    // One lo, two mid and one hi among four rows.
    EXPECT_EQ(doc["classbalance"], Value::list({0.25, 0.5, 0.25}));
  }
  // The DT cuts: energies 2 -> 0, 4 -> 1, 4 -> 1, 10 -> 2, all correct.
  run.algorithm = "DT";
  // The DT is rendered again by itself, so that its number correct can be checked.
  const Value doc = json_of(py({program("dt3.py", vars_for(run, dt3_model_info(dir.path), false)),
                                csv, "-validate", "-json"}));
  EXPECT_EQ(doc["number_correct"], Value(4));
}

// ---- the text report

TEST_F(PredictorProgram, TextReportLaysOutTheNoYesMatrixExample) {
  reporting::PredictorRun run = no_yes_run("DT");
  run.csv_header = {"a", "y"};
  run.target_column = 1;
  run.n_attrs = 1;
  // A single cut at 3.0 on the one attribute: rows with a = 1 fall on one side and rows with a = 5
  // on the other.
  state::QDVModel q(dir.file("model.qdv"));
  q.energy_thresholds = Value::list({3.0});
  q.start_label = 1;
  q.default_label = 0;
  q.MEC = 3;
  std::string csv = "a,y\n";
  auto rows = [&csv](int n, const char* row) {
    for (int i = 0; i < n; ++i) csv += row;
  };
  // 53 no rows and 47 yes rows. Predictions put a = 1 at no and a = 5 at yes, so 90 of 100 are
  // correct: 50 + 40.
  rows(50, "1,no\n");
  rows(3, "5,no\n");
  rows(7, "1,yes\n");
  rows(40, "5,yes\n");
  const std::string prog = program("dt1.py", vars_for(run, q.get_model_info(), false));
  // Without -json the report is printed as text.
  const Outcome r = py({prog, data("m.csv", csv), "-validate"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // h is the label entropy of the 53/47 balance; %.2f matches the report's two decimals.
  const double h = -(0.53 * std::log2(0.53) + 0.47 * std::log2(0.47));
  char ratio[64];
  std::snprintf(ratio, sizeof ratio, "%.2f", 30.0 * h);
  // The class rows are traced from the counts. For no, TP 50, FP 7, TN 40, FN 3 give TPR 50/53 =
  // 94.34%, TNR 40/47 = 85.11%, PPV 50/57 = 87.72%, NPV 40/43 = 93.02%, F1 100/110 = 90.91% and TS
  // 50/60 = 83.33%. The yes row mirrors these.
  const std::string expected =
      "Classifier Type:                    Decision Tree\n"
      "System Type:                        2-way classifier\n"
      "\n"
      "Accuracy:\n"
      "    Best-guess accuracy:            53.00%\n"
      "    Model accuracy:                 90.00% (90/100 correct)\n"
      "    Improvement over best guess:    37.00% (of possible 47.0%)\n"
      "\n"
      "Model capacity (MEC):               3 bits\n"
      "Generalization ratio:               " +
      std::string(ratio) +
      " bits/bit\n"
      "\n"
      "Confusion Matrix:\n"
      "\n"
      "      Actual |Predicted\n"
      "    ------------------\n"
      "          no | 50   3\n"
      "         yes |  7  40\n"
      "\n"
      "Accuracy by Class:\n"
      "\n"
      "      target | TP FP TN FN     TPR     TNR     PPV     NPV      F1      TS\n"
      "    -------- | -- - -- - ------- ------- ------- ------- ------- -------\n"
      "          no | 50 7 40 3  94.34%  85.11%  87.72%  93.02%  90.91%  83.33%\n"
      "         yes | 40 3 50 7  85.11%  94.34%  93.02%  87.72%  88.89%  80.00%\n";
  EXPECT_EQ(r.out, expected);
}

TEST_F(PredictorProgram, MappedClassNamesWidenTheNameColumn) {
  reporting::PredictorRun run = no_yes_run("NN");
  run.remapping = Value::dict({{"negative", 0}, {"positive-class", 1}});
  const std::string prog = program("nn.py", vars_for(run, nn_model_info(dir.path), false));
  const Outcome r =
      py({prog, data("d.csv", "a,b,y\n1,1,negative\n4,4,positive-class\n"), "-validate"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Cells are as wide as the longest text of the table, names included.
  EXPECT_TRUE(has_line(r.out, "    positive-class |             0              1")) << r.out;
  EXPECT_TRUE(has_line(r.out, "            Actual |         Predicted          ")) << r.out;
  EXPECT_TRUE(has_line(
      r.out, "            target | TP FP TN FN     TPR     TNR     PPV     NPV      F1      TS"))
      << r.out;
}

// ---- prediction output

TEST_F(PredictorProgram, PredictionsEchoRowsAsWellFormedCsv) {
  const std::string prog =
      program("dt.py", vars_for(no_yes_run("DT"), dt_model_info(dir.path), false));
  // Quoted cells, a doubled quote and a blank line. The blank line gives no output row, and cells
  // with commas or quotes are quoted again on output.
  const std::string csv = data("t.csv", "a,b\n1,1\n\"x,y\",2\n\n\"say \"\"hi\"\"\",3\n5,1\n");
  Outcome r = py({prog, csv});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "a,b,Prediction\n1,1,no\n\"x,y\",2,no\n\"say \"\"hi\"\"\",3,no\n5,1,yes\n");
  // -json changes nothing in prediction mode.
  EXPECT_EQ(py({prog, csv, "-json"}).out, r.out);
  // With -headerless, no header line is written before the predictions either.
  r = py({prog, data("h.csv", "1,1\n5,1\n"), "-headerless"});
  EXPECT_EQ(r.out, "1,1,no\n5,1,yes\n");
  // A header alone, and an empty file, predict nothing and do not fail.
  r = py({prog, data("e.csv", "a,b\n")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "a,b,Prediction\n");
  r = py({prog, data("empty.csv", ""), "-headerless"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(PredictorProgram, TrimKeepsOnlyTheUsedColumns) {
  reporting::PredictorRun run = no_yes_run("DT");
  run.csv_header = {"a", "b", "c", "y"};
  run.target_column = 3;
  run.igncol = {"b"};
  run.ignorecolumns = "b";
  const Value vars = vars_for(run, dt_model_info(dir.path), false);
  // Column b at position 1 is ignored; a and c remain.
  ASSERT_EQ(vars["important_idxs"], Value::list({0, 2}));
  ASSERT_EQ(vars["ignore_idxs"], Value::list({1}));
  const std::string prog = program("dt.py", vars);
  const std::string csv = data("t.csv", "a,b,c\n1,zz,1\n5,zz,1\n");
  // Without -trim the ignored column is echoed unchanged.
  Outcome r = py({prog, csv});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "a,b,c,Prediction\n1,zz,1,no\n5,zz,1,yes\n");
  r = py({prog, csv, "-trim"});
  EXPECT_EQ(r.out, "a,c,Prediction\n1,1,no\n5,1,yes\n");
  // Validation trims by itself: the ignored column's text does not count.
  const Value doc = json_of(py(
      {prog, data("v.csv", "a,b,c,y\n1,zz,1,no\n5,zz,1,yes\n9,q,1,no\n"), "-validate", "-json"}));
  EXPECT_EQ(doc["number_correct"], Value(3));
  // An unlabelled file that still has its class column names the row.
  r = py({prog, data("l.csv", "a,b,c\n1,2,3,no\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.out,
      "We found 4 columns but expected 3 columns at row 0. Please check that the CSV contains "
      "no target column otherwise use -validate. Aborting.\n");
}

TEST_F(PredictorProgram, RankedColumnsAreSelectedOnceWithOrWithoutPreprocessing) {
  // -rank dropped c: the cleaning step trims by itself.
  reporting::PredictorRun run = no_yes_run("DT");
  run.csv_header = {"a", "b", "c", "y"};
  run.target_column = 3;
  run.igncol = {"c"};
  // attributerank with c ignored keeps preprocess_required off; the cleaning step drops c.
  run.attributerank = 0;
  run.n_attrs = 3;
  Value vars = vars_for(run, dt_model_info(dir.path), false);
  ASSERT_EQ(vars["preprocess_required"], Value(false));
  ASSERT_EQ(vars["preprocess_in_clean"], Value(true));
  std::string prog = program("rank.py", vars);
  const std::string labelled = data("v.csv", "a,b,c,y\n1,1,x,no\n5,1,x,yes\n9,1,y,no\n4,4,z,yes\n");
  EXPECT_EQ(json_of(py({prog, labelled, "-validate", "-json"}))["number_correct"], Value(3));
  EXPECT_EQ(py({prog, data("t.csv", "a,b,c\n5,1,x\n")}).out, "a,b,c,Prediction\n5,1,x,yes\n");
  // -trim removes c in the cleaning step too.
  EXPECT_EQ(py({prog, data("t.csv", "a,b,c\n5,1,x\n"), "-trim"}).out, "a,b,Prediction\n5,1,yes\n");
  // With -ignorecolumns b as well, both steps run; the used column is still a.
  run.igncol = {"b", "c"};
  run.ignorecolumns = "b";
  run.n_attrs = 2;
  vars = vars_for(run, dt_model_info(dir.path), false);
  ASSERT_EQ(vars["preprocess_required"], Value(true));
  ASSERT_EQ(vars["preprocess_in_clean"], Value(true));
  ASSERT_EQ(vars["important_idxs"], Value::list({0}));
  prog = program("both.py", vars);
  const Value doc = json_of(py({prog, labelled, "-validate", "-json"}));
  // The trimmed header keeps only a next to the prediction.
  EXPECT_EQ(doc["number_correct"], Value(4));  // energies 1 5 9 4: no yes no yes, all right
  EXPECT_EQ(py({prog, data("t.csv", "a,b,c\n5,1,x\n9,1,x\n"), "-trim"}).out,
            "a,Prediction\n5,yes\n9,no\n");
}

TEST_F(PredictorProgram, SmallTablesKeepTheirShape) {
  // One attribute: several rows become one column, one row one row.
  reporting::PredictorRun run = no_yes_run("DT");
  run.csv_header = {"a", "y"};
  run.target_column = 1;
  run.n_attrs = 1;
  // A one-attribute program, whose single column must not be flattened.
  const std::string prog = program("dt1.py", vars_for(run, dt_model_info(dir.path), false));
  EXPECT_EQ(py({prog, data("c.csv", "a\n1\n5\n")}).out, "a,Prediction\n1,no\n5,yes\n");
  EXPECT_EQ(py({prog, data("s.csv", "a\n5\n")}).out, "a,Prediction\n5,yes\n");
  const Value doc = json_of(py({prog, data("v.csv", "a,y\n5,yes\n1,no\n"), "-validate", "-json"}));
  EXPECT_EQ(doc["number_correct"], Value(2));
  // The validation copy on a cleaned table of one line.
  const std::string stub =
      program("stub.py", vars_for(no_yes_run("DT"), dt_model_info(dir.path), true));
  // A single cleaned row still gives a one-entry class balance.
  const Value one = json_of(py({stub, data("clean1.csv", "5.0,1.0,1\n"), "-validate", "-headerless",
                                "-cleanfile", "-json"}));
  EXPECT_EQ(one["instance_count"], Value(1));
  EXPECT_EQ(one["classbalance"], Value::list({1.0}));
  // Rows of class 0 only: one balance entry, best guess 100.
  const Value zeros =
      json_of(py({stub, data("clean0.csv", "1.0,1.0,0\n9.0,1.0,0\n"), "-validate", "-json"}));
  EXPECT_EQ(zeros["accuracy"]["best_guess"], Value(100.0));
  EXPECT_EQ(zeros["true_positive_instances"], Value(0));
  EXPECT_EQ(zeros["false_negative_instances"], Value(0));
}

TEST_F(PredictorProgram, TheValidationCopyReadsCleanedTablesInClassIds) {
  const std::string stub =
      program("stub.py", vars_for(no_yes_run("NN"), nn_model_info(dir.path), true));
  const std::string clean =
      data("clean.csv", "1.0,1.0,0\n2.0,2.0,0\n5.0,1.0,1\n4.0,4.0,1\n9.0,1.0,0\n");
  // NN predicts 0, 0, 1, 1, 1 against the labels 0, 0, 1, 1, 0, so 4 rows are correct.
  const Value doc = json_of(py({stub, clean, "-validate", "-headerless", "-cleanfile", "-json"}));
  EXPECT_EQ(doc["number_correct"], Value(4));
  // Predictions come out as class ids; the input stays.
  EXPECT_EQ(py({stub, data("p.csv", "1.0,1.0\n5.0,1.0\n"), "-headerless"}).out,
            "1.0,1.0,0\n5.0,1.0,1\n");
  // Reading the cleaned file leaves it in place.
  EXPECT_TRUE(fs::exists(clean));
  // Only the validation copy offers -cleanfile.
  const std::string delivered =
      program("a.py", vars_for(no_yes_run("NN"), nn_model_info(dir.path), false));
  const Outcome r = py({delivered, clean, "-cleanfile"});
  // argparse rejects the unknown option with exit status 2 and its message on stderr.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unrecognized arguments: -cleanfile"), std::string::npos) << r.err;
}

TEST_F(PredictorProgram, TemporaryFilesAreGoneOnEveryExit) {
  TempDir tmp;
  // Python's tempfile honours TMPDIR, so every temporary file the program makes lands in tmp and
  // can be counted.
  const std::vector<std::string> env = {"TMPDIR=" + tmp.path};
  const std::string prog =
      program("dt.py", vars_for(no_yes_run("DT"), dt_model_info(dir.path), false));
  auto leftovers = [&tmp] {
    return std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator{});
  };
  EXPECT_EQ(py({prog, data("t.csv", "a,b\n1,1\n")}, env).status, 0);
  EXPECT_EQ(leftovers(), 0);
  EXPECT_EQ(py({prog, data("v.csv", kNoYesCsv), "-validate"}, env).status, 0);
  EXPECT_EQ(leftovers(), 0);
  // A failure of the cleaning step and a label outside the mapping.
  Outcome r = py({prog, data("bad.csv", "a,b\n1\n")}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "We found 1 columns but expected 2 columns.\n");
  r = py({prog, data("lab.csv", "a,b,y\n1,1,maybe\n"), "-validate"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The class label maybe does not exist in the class mapping. Aborting.\n");
  r = py({prog, data("one.csv", "a,b,y\n1,1,no\n2,2,no\n"), "-validate"}, env);
  EXPECT_EQ(r.out, "Only 1 classes were found. Aborting.\n");
  EXPECT_EQ(leftovers(), 0);
}

// ---- the boosted-tree walk

TEST_F(PredictorProgram, SerialAndPooledTreeWalksAgree) {
  const std::string prog =
      program("rf.py", vars_for(no_yes_run("RF"), rf_model_info(dir.path), false));
  // 2000 seeded random rows go through the forced serial walk and the default walk. Both must
  // agree with each other and with the rule a < 5 -> class 1, for classes and probabilities.
  const Outcome r = with_module(prog, R"(
import numpy as np, multiprocessing
rng = np.random.RandomState(0)
rows = rng.randint(0, 10, size=(2000, 2)).astype(float)
serial = F('__classify')(rows, force_serial=True)
pooled = F('__classify')(rows)
p_serial = F('__classify')(rows, return_probabilities=True, force_serial=True)
p_pooled = F('__classify')(rows, return_probabilities=True)
expected = (rows[:, 0] < 5).astype(int)
print(bool((serial == pooled).all()), bool((serial == expected).all()), bool(np.allclose(p_serial, p_pooled)))
# An attribute equal to the threshold takes the second child.
print(list(F('__classify')([[5.0, 1.0], [4.999, 1.0]], force_serial=True)))
# force_serial never makes processes.
def no_pool(*a, **k):
    raise AssertionError('pool made')
multiprocessing.Pool = no_pool
print(list(F('__classify')([[1.0, 1.0]], force_serial=True)))
)");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // [5.0, 1.0] gives 0 and [4.999, 1.0] gives 1, so a value equal to the threshold goes to the
  // second child. The last [1] shows the forced walk never called Pool, which was replaced to
  // raise.
  EXPECT_EQ(r.out, "True True True\n[0, 1]\n[1]\n");
}

TEST_F(PredictorProgram, ClassifiersAtTheirEdges) {
  // DT: an energy equal to a cut falls below it; output values are floats.
  Outcome r =
      with_module(program("dt.py", vars_for(no_yes_run("DT"), dt_model_info(dir.path), false)),
                  "print(list(F('__classify')(__import__('numpy').array([[1.5, 1.5], [3.0, 0.5], "
                  "[7.0, 0.0], [7.0, 1.0]]))))\n");
  // Rows 1.5,1.5 -> 0.0 and 3.0,0.5 -> 1.0. The DT returns floats, unlike the integer classes of
  // NN and RF.
  EXPECT_EQ(r.out, "[0.0, 1.0, 1.0, 0.0]\n") << r.err;
  // DT without cuts: every finite row gets the default label.
  state::QDVModel q(dir.file("model.qdv"));
  // A single cut at the largest finite double, so every finite energy falls below it and the
  // default label wins.
  q.energy_thresholds = Value::list({1.7976931348623157e308});
  q.start_label = 1;
  q.default_label = 1;
  q.MEC = 1;
  r = with_module(program("dt0.py", vars_for(no_yes_run("DT"), q.get_model_info(), false)),
                  "print(list(F('__classify')([[1e300, 1e300], [-5, 0]])))\n");
  EXPECT_EQ(r.out, "[1.0, 1.0]\n") << r.err;
  // NN: a logit of exactly 0 is class 1 with probability 0.5; large logits
  // stay finite.
  r = with_module(program("nn.py", vars_for(no_yes_run("NN"), nn_model_info(dir.path), false)),
                  "print(list(F('__classify')([[2.0, 3.0]])), F('__classify')([[2.0, 3.0]], "
                  "return_probabilities=True).tolist())\n"
                  "print(F('__classify')([[1e6, 1e6]], return_probabilities=True).tolist())\n");
  // A logit of 0 gives [0.5, 0.5] and class 1. A huge input gives exactly [0.0, 1.0] with no
  // overflow warning or NaN.
  EXPECT_EQ(r.out, "[1] [[0.5, 0.5]]\n[[0.0, 1.0]]\n") << r.err;
  reporting::PredictorRun run3 = no_yes_run("NN");
  run3.n_classes = 3;
  // Logits of about ±1000 stay finite, and argmax of the probabilities agrees with the classes.
  r = with_module(
      program("nn3.py", vars_for(run3, nn3_model_info(dir.path), false)),
      "import numpy as np\n"
      "p = F('__classify')(np.array([[1000.0, 0.0], [4.0, 0.0], [-1000.0, 0.0]]), "
      "return_probabilities=True)\n"
      "print(bool(np.isfinite(p).all()), list(np.argmax(p, axis=1)), "
      "list(F('__classify')(np.array([[1000.0, 0.0], [4.0, 0.0], [-1000.0, 0.0]]))))\n");
  EXPECT_EQ(r.out, "True [2, 1, 0] [2, 1, 0]\n") << r.err;
  // RF with two classes: equal sums give 0.5 each and class 0; more classes
  // do not overflow on large sums.
  r = with_module(
      program("rf.py", vars_for(no_yes_run("RF"), rf_model_info(dir.path), false)),
      "import numpy as np\n"
      "PROG.logits_dict = {0: np.array([0.0, 1.0, 1.0]), 1: np.array([0.0, 1.0, 1.0]), 2: "
      "np.array([0.0]), 3: np.array([0.0, 0.0, 0.0])}\n"
      "print(F('__classify')([[1.0, 1.0]], return_probabilities=True, force_serial=True).tolist(), "
      "list(F('__classify')([[1.0, 1.0]], force_serial=True)))\n");
  EXPECT_EQ(r.out, "[[0.5, 0.5]] [0]\n") << r.err;
}

// ---- without scipy

TEST_F(PredictorProgram, WithoutScipyTheJsonStaysParseableAndTheTextReportStops) {
  const std::string prog =
      program("dt.py", vars_for(no_yes_run("DT"), dt_model_info(dir.path), false));
  const std::string csv = data("d.csv", kNoYesCsv);
  // The program runs as __main__ under runpy, with scipy entries set to None in sys.modules so
  // importing them raises ImportError.
  auto hidden = [&](std::vector<std::string> args) {
    std::string argv = "[" + core::py_repr_str(prog);
    for (const auto& a : args) argv += ", " + core::py_repr_str(a);
    argv += "]";
    return run({kPython, "-c",
                "import sys, runpy\n"
                "sys.modules['scipy'] = None\n"
                "sys.modules['scipy.sparse'] = None\n"
                "sys.argv = " +
                    argv +
                    "\n"
                    "runpy.run_path(sys.argv[0], run_name='__main__')\n"});
  };
  Outcome r = hidden({csv, "-validate", "-json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Value doc = core::json_loads(r.out);
  // Without scipy the matrix is an empty list, yet per-class stats are still counted: DT's two
  // true negatives are class 0's TP of 2.
  EXPECT_EQ(doc["confusion_matrix"], Value(core::List{}));
  EXPECT_EQ(doc["multiclass_stats"]["0"]["TP"], Value(2));
  EXPECT_NE(r.err.find("Note: If you install scipy"), std::string::npos);
  r = hidden({csv, "-validate"});
  EXPECT_EQ(r.status, 0);
  // The text report stops after the generalization ratio instead of printing the matrix.
  EXPECT_TRUE(r.out.ends_with("Generalization ratio:               0.97 bits/bit\n")) << r.out;
}

// ---- the library interface

TEST_F(PredictorProgram, ImportingGivesPredictWithoutRunningTheCommandLine) {
  const std::string rf =
      program("rf.py", vars_for(no_yes_run("RF"), rf_model_info(dir.path), false));
  // Cells are converted from text, so '(1)' is read as a number. A third cell beyond the two
  // attributes still gives a prediction.
  Outcome r = with_module(rf, R"(
print(list(F('predict')([[1, 1], ['9', '(1)'], [7, 1, 'extra']])))
print(list(F('predict')([[1, 1]], remap=False)))
p = F('predict')([[1, 1], [9, 1]], return_probabilities=True, force_serial=True)
print(list(p[0]), p.shape)
q = F('predict')([[1, 1], [9, 1]], remap=False, return_probabilities=True)
print(q.sum(axis=1).round(12).tolist())
)");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // With remapped probabilities, row 0 of the result holds the class names, so two inputs give
  // shape (3, 2). Unmapped probabilities have one summing row per input.
  EXPECT_EQ(r.out, "['yes', 'no', 'no']\n[1]\n['no', 'yes'] (3, 2)\n[1.0, 1.0]\n");
  // Keywords each kind does not take, a wrong input type, a flat row.
  const std::string dt =
      program("dt.py", vars_for(no_yes_run("DT"), dt_model_info(dir.path), false));
  // DT's unmapped prediction is the float 1.0, and DT rejects return_probabilities with exit
  // status 1 and the message on stdout.
  r = with_module(dt,
                  "print(list(F('predict')([[5, 1]])), list(F('predict')([[5, 1]], remap=False)))\n"
                  "F('predict')([[1, 1]], return_probabilities=True)\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "['yes'] [1.0]\nreturn_probabilities is not a keyword argument for Orvellan's DT "
            "predictor. Please see the documentation.\n");
  const std::string nn =
      program("nn.py", vars_for(no_yes_run("NN"), nn_model_info(dir.path), false));
  // NN takes return_probabilities but not force_serial.
  r = with_module(nn, "F('predict')([[1, 1]], force_serial=True)\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "force_serial is not a keyword argument for Orvellan's NN predictor. Please see the "
            "documentation.\n");
  r = with_module(nn, "F('predict')(7)\n");
  EXPECT_EQ(
      r.out,
      "The input to 'predict' must be a list or np.ndarray but an input of type int was found.\n");
  // A flat list of two cells is read as two rows of one column, which fails the column-count
  // check.
  r = with_module(nn, "F('predict')(['1', '2'])\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.out,
      "The input has shape (2, 1) but the expected shape is (*, 2).\n\nNote: You may have passed "
      "an "
      "input directly to 'preprocess_and_clean_in_memory' or 'predict_in_memory' rather than as "
      "an element of a list. Make sure that even single instances are enclosed in a list. "
      "Example: predict_in_memory(0) is invalid but predict_in_memory([0]) is valid.\n");
}

// ---- texts from the user's data

TEST_F(PredictorProgram, QuotesBackslashesAndLineBreaksInLabelsAndHeaders) {
  reporting::PredictorRun run = no_yes_run("DT");
  // The label holds a single quote, a backslash, a line break and three double quotes, all of
  // which must survive as source text, in CSV output and in the docstring.
  const std::string awkward = "it's\\\n\"\"\"";
  run.remapping = Value::dict({{"say \"hi\"", 0}, {awkward, 1}});
  run.csv_header = {"a\"b", "c,d", "y"};
  run.inputs = {"we\"ird'\n.csv"};
  Value vars = vars_for(run, dt_model_info(dir.path), false);
  const std::string section = "Predictor:\n  a \"\"\" b \\ c\n";
  vars["system_meter_str"] = reporting::system_meter_docstring(section);
  vars["header_str"] = reporting::header_comment(
      {"# Output of Orvellan 1.0.", "# Invocation: orvellan x.csv -target \"\nimport os", "# end"});
  const std::string prog = program("a.py", vars);
  // The header's quotes and comma are CSV-quoted in the input and written back the same way.
  Outcome r = py({prog, data("t.csv", "\"a\"\"b\",\"c,d\"\n5,1\n1,1\n")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Row 5,1 predicts the awkward label, quoted with each double quote doubled; row 1,1 predicts
  // say "hi".
  EXPECT_EQ(
      r.out,
      "\"a\"\"b\",\"c,d\",Prediction\n5,1,\"it's\\\n\"\"\"\"\"\"\"\n1,1,\"say \"\"hi\"\"\"\n");
  // The docstring reads back as the section with one line break added on each side. The mapping
  // and the file names read back equal to the run's own.
  r = with_module(prog, "print(PROG.__doc__ == " + core::py_repr_str("\n" + section + "\n") +
                            ", PROG.mapping == " + core::py_repr(run.remapping) +
                            ", PROG.TRAINFILE)\n");
  EXPECT_EQ(r.out, "True True ['we\"ird\\'\\n.csv']\n") << r.err;
  // The mapped text report names the classes by their labels.
  std::string csv = "\"a\"\"b\",\"c,d\",y\n1,1,\"say \"\"hi\"\"\"\n5,1,\"it's\\\n\"\"\"\"\"\"\"\n";
  r = py({prog, data("v.csv", csv), "-validate"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The class row of the text report starts with the label text, padded to the widest name.
  EXPECT_NE(r.out.find("  say \"hi\" | 1 0"), std::string::npos) << r.out;
}

// ---- cells, as the cleaner converts them

TEST_F(PredictorProgram, CellsConvertAsTheCleanerConvertsThem) {
  reporting::PredictorRun run = no_yes_run("DT");
  run.csv_header = {"a", "y"};
  run.target_column = 1;
  run.n_attrs = 1;
  const std::string prog = program("dt1.py", vars_for(run, dt_model_info(dir.path), false));
  // The cell table is shared with the cleaner's tests. Rows expecting nan are left out here and
  // checked one by one at the end.
  const std::string cells = std::string(ORV_FIXTURES) + "/clean/cells.json";
  // The cells are written with alternating labels and passed through __preprocess and then
  // __clean. Each output is compared with the expected value by repr of float, so 0.0 and -0.0
  // differ. The count check above 80 makes a truncated table fail.
  const Outcome r = with_module(prog,
                                "import csv, json\n"
                                "cells = [c for c in json.load(open(" +
                                    core::py_repr_str(cells) +
                                    ")) if c['expected'] != 'nan']\n"
                                    "inp, mid, out = " +
                                    core::py_repr_str(dir.file("cells.csv")) + ", " +
                                    core::py_repr_str(dir.file("mid.csv")) + ", " +
                                    core::py_repr_str(dir.file("out.csv")) + "\n" + R"(
with open(inp, 'w', newline='', encoding='utf-8') as f:
    w = csv.writer(f, lineterminator='\n')
    for k, c in enumerate(cells):
        w.writerow([c['cell'], 'no' if k % 2 else 'yes'])
F('__preprocess')(inp, mid, headerless=True, testfile=False, target_column=1, ignorecolumns=[], ignorelabels=[], trim=True)
F('__clean')(mid, out, headerless=True, testfile=False, trim=True, pretrimmed=True)
got = [line.split(',')[0] for line in open(out, encoding='utf-8').read().split('\n') if line]
print(len(cells) > 80, len(got) == len(cells))
print([(c['cell'], c['expected'], g) for c, g in zip(cells, got) if repr(float(g)) != repr(float(c['expected']))])
)");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "True True\n[]\n");
  // A NaN cell aborts with status 1 instead of producing a value.
  for (const char* nan_cell : {"NaN", "-nan"}) {
    const Outcome n =
        with_module(prog, std::string("F('__convert')(") + core::py_repr_str(nan_cell) + ")\n");
    EXPECT_EQ(n.status, 1);
    EXPECT_EQ(n.out, "NaN value found. Aborting.\n");
  }
}

TEST_F(PredictorProgram, ClassIdsWithoutAMapping) {
  reporting::PredictorRun run = no_yes_run("DT");
  // With an empty remapping, labels are turned into class ids by __convertclassid rather than
  // looked up.
  run.remapping = Value(core::Dict{});
  const std::string prog = program("dt.py", vars_for(run, dt_model_info(dir.path), false));
  const Outcome r = with_module(prog, R"(
cl = []
print([F('__convertclassid')(v, cl) for v in ['2', 'b', 'a', 'b']], cl)
print(F('__get_key')(3, {}), F('__get_key')(1.0, {'x': 0, 'y': 1}))
F('__convertclassid')('-1', [])
)");
  EXPECT_EQ(r.status, 1);
  // Numeric text is kept as its float, and the two 'b' inputs get the same id. With an empty
  // mapping __get_key returns the value itself; otherwise it returns the key whose value matches.
  // The negative label '-1' stops the program with status 1.
  EXPECT_EQ(r.out,
            "[2.0, 1, 2, 1] ['2.0', '1908338681', '3904355907']\n3 y\n"
            "The label -1 is mapped to -1.0 but class labels must be mapped to non-negative "
            "integers. Aborting.\n");
}

}  // namespace
}  // namespace orvellan::predictor_testing
