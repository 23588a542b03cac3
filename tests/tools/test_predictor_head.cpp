// The predictor program's head pinned by golden files for each kind and
// flag, the whole program rendered by Python's Jinja2 for comparison, and
// the template values: positions, flags, quoting and the checked tables.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "test_predictor_support.hpp"

namespace orvellan::predictor_testing {
namespace {

using reporting::PredictorRun;

// The head: everything before the first function, ending with the line break
// of its last line.
std::string head_of(const std::string& program) {
  // When the program has no function, find returns npos and substr keeps the whole text. Searching
  // for the line break before "def " means only a def at the start of a line ends the head.
  std::string head = program.substr(0, program.find("\ndef "));
  while (head.ends_with("\n")) head.pop_back();
  // All trailing line breaks were removed above, so the head ends with exactly one, however many
  // blank lines came before the first function.
  return head + "\n";
}

// Pairs a golden file under kFixtures with the template values that must render to that head.
struct HeadCase {
  const char* golden;
  Value vars;
};

// LayoutRulesOfTheHead reads cases[0] to cases[3] by position, so new cases belong at the end. The
// third argument of vars_for is true for the validation copy and false for the delivered program.
std::vector<HeadCase> head_cases(const std::string& dir) {
  std::vector<HeadCase> cases;
  // DT, two classes, validation copy, no -rank (preprocess_required).
  cases.push_back({"head_dt_validation.txt", vars_for(no_yes_run("DT"), dt_model_info(dir), true)});
  // DT, three classes, the delivered program with its header and docstring.
  {
    PredictorRun run = no_yes_run("DT");
    // Three labels mapped to 0, 1 and 2; n_classes below must agree with the mapping's size.
    run.remapping = Value::dict({{"lo", 0}, {"mid", 1}, {"hi", 2}});
    run.n_classes = 3;
    Value v = vars_for(run, dt3_model_info(dir), false);
    // Fixed header lines keep the golden stable between runs.
    v["header_str"] = reporting::header_comment(
        {"# Output of Orvellan 1.0.", "# Invocation: orvellan train.csv -f DT",
         "# Total compiler execution time: 0:00:03.14. Finished on: Dec-14-2026 06:11:55."});
    v["system_meter_str"] = reporting::system_meter_docstring("Predictor:\n  Accuracy 100%\n");
    cases.push_back({"head_dt3_delivered.txt", v});
  }
  // RF, -rank that dropped a column: no preprocessing.
  {
    PredictorRun run = no_yes_run("RF");
    run.csv_header = {"a", "b", "c", "y"};
    run.target_column = 3;
    run.igncol = {"c"};
    // A set attributerank together with an ignored column turns preprocess_required off, as
    // PreprocessingFlagsAndPlainValues pins.
    run.attributerank = 0;
    Value v = vars_for(run, rf_model_info(dir), true);
    cases.push_back({"head_rf_rank.txt", v});
  }
  // NN, one layer, ignored classes, delivered.
  {
    PredictorRun run = no_yes_run("NN");
    run.ignorelabels = {"maybe"};
    run.ignoreclasses = "maybe";
    cases.push_back({"head_nn_single_layer.txt", vars_for(run, nn_model_info(dir), false)});
  }
  // NN, two layers and coded columns.
  {
    PredictorRun run = no_yes_run("NN");
    run.n_classes = 3;
    // The model is built in place rather than loaded, so every weight written into the golden is
    // set here.
    state::QDVModel q(dir + "/model.qdv");
    // The hidden layer has two units over two inputs; the output layer below has three rows, one
    // per logit, to match n_output_logits and n_classes.
    q.w_h = {{1.0, 0.0}, {-1.0, 0.0}};
    q.b_h = {-4.0, 4.0};
    q.w_o = {{0.0, 1.0}, {-1.0, -1.0}, {1.0, 0.0}};
    q.b_o = {0.0, 0.5, 0.0};
    q.n_output_logits = 3;
    q.MEC = 7;
    // Column 1 is coded through a table from its values to codes.
    q.NormalizedColumns({1}, Value::list({Value::dict({{70000.0, 0}, {80000.0, 1}})}));
    cases.push_back({"head_nn_two_layers.txt", vars_for(run, q.get_model_info(), true)});
  }
  return cases;
}

TEST(PredictorHead, GoldenForEachKindAndFlag) {
  TempDir dir;
  // Any value of the variable, even an empty one, counts as set. When set, the file is written
  // before the comparison, so the test then passes trivially; use it only to regenerate goldens
  // after an intended change.
  const bool rewrite = std::getenv("ORV_REWRITE_PREDICTOR_GOLDENS") != nullptr;
  for (const auto& c : head_cases(dir.path)) {
    SCOPED_TRACE(c.golden);
    // Only the head is compared here; the functions after it are checked against Jinja2 in
    // TheWholeProgramRendersAsJinja2RendersIt.
    const std::string head = head_of(reporting::Reporting::print_predictor_template(c.vars));
    const std::string path = kFixtures + "/" + c.golden;
    if (rewrite) write_file(path, head);
    EXPECT_EQ(head, read_file(path));
  }
}

TEST(PredictorHead, LayoutRulesOfTheHead) {
  TempDir dir;
  const auto cases = head_cases(dir.path);
  // cases[0] is the two-class DT validation copy, with an empty header and an empty docstring.
  const std::string dt = reporting::Reporting::print_predictor_template(cases[0].vars);
  // Empty header and docstring: line 5 empty, two empty lines before the imports.
  EXPECT_TRUE(
      dt.starts_with("#!/usr/bin/env python3\n#\n\n#\n\n# This source code requires Python "
                     "3.\n#\n\n\nimport sys\n"));
  // A DT program has no multiprocessing block: the scipy guard's last line is followed directly by
  // a blank line and IOBUF.
  EXPECT_NE(dt.find("    report_cmat = False\n\nIOBUF = 100000000\n"), std::string::npos);
  EXPECT_EQ(dt.find("multiprocessing"), std::string::npos);
  // The target renders as an empty quoted text followed by a space before the line break.
  EXPECT_NE(dt.find("\nignorecolumns = []\ntarget = '' \ntarget_column = 2\n"), std::string::npos);
  // Two classes use energy_thresholds and start_label; the three-class case below uses leaf_labels
  // instead and has no start_label.
  EXPECT_NE(dt.find("\nenergy_thresholds = [3.0, 7.0]\nstart_label = 1\n"), std::string::npos);
  EXPECT_EQ(dt.find("leaf_labels"), std::string::npos);
  // The docstring follows the comment block; one empty line before the imports.
  const std::string dt3 = reporting::Reporting::print_predictor_template(cases[1].vars);
  EXPECT_NE(dt3.find("# This source code requires Python 3.\n#\n\"\"\"\nPredictor:\n  Accuracy "
                     "100%\n\n\"\"\"\n\nimport sys\n"),
            std::string::npos);
  EXPECT_NE(dt3.find("\nleaf_labels = np.array([1.0, 2.0])\n"), std::string::npos);
  EXPECT_EQ(dt3.find("start_label ="), std::string::npos);
  // RF: the multiprocessing block right after the scipy guard; without
  // preprocessing TRAINFILE follows the recursion limit.
  const std::string rf = reporting::Reporting::print_predictor_template(cases[2].vars);
  // For RF the multiprocessing guard follows the scipy guard without a blank line between them.
  EXPECT_NE(rf.find("    report_cmat = False\ntry:\n    import multiprocessing\n"),
            std::string::npos);
  // Without preprocessing, TRAINFILE comes straight after the recursion limit.
  EXPECT_NE(rf.find("    default_to_serial = True\n\nIOBUF = "
                    "100000000\nsys.setrecursionlimit(1000000)\nTRAINFILE = "),
            std::string::npos);
  EXPECT_NE(rf.find("\nignorecolumns = ['c']\ntarget = '' \n"), std::string::npos);
  // NN with one layer: no output-layer lines.
  const std::string nn = reporting::Reporting::print_predictor_template(cases[3].vars);
  // One layer gives a single-row w_h and no w_o line at all.
  EXPECT_NE(nn.find("\nw_h = np.array([[1.0, 1.0]])\nb_h = np.array([-5.0])\n"), std::string::npos);
  EXPECT_EQ(nn.find("w_o ="), std::string::npos);
  // The filler value is emitted as a quoted text.
  EXPECT_NE(nn.find("random_filler_value = '"), std::string::npos);
}

TEST(PredictorHead, TheWholeProgramRendersAsJinja2RendersIt) {
  TempDir dir;
  for (const auto& c : head_cases(dir.path)) {
    SCOPED_TRACE(c.golden);
    // Every case is rendered as both copies, whatever flag it was built with.
    for (bool validation_copy : {true, false}) {
      Value vars = c.vars;
      vars["add_cleanfile_flag"] = validation_copy;
      // The values go to the script as a Python literal, which it reads back.
      write_file(dir.file("values.py"), core::py_repr(vars));
      const Outcome r =
          run({kPython, kFixtures + "/render_jinja2.py", std::string(ORV_SOURCE_DIR) + "/templates",
               dir.file("values.py"), dir.file("ref.py")});
      // An ASSERT inside the loop leaves the whole test, so a failing script skips the remaining
      // cases.
      ASSERT_EQ(r.status, 0) << r.err;
      // The whole program is compared byte for byte, functions included.
      EXPECT_EQ(reporting::Reporting::print_predictor_template(vars),
                read_file(dir.file("ref.py")));
    }
  }
}

TEST(PredictorHead, AMissingClassCountFailsTheDtRender) {
  TempDir dir;
  Value vars = vars_for(no_yes_run("DT"), dt_model_info(dir.path), true);
  // Only the class count is removed; every other key is still present.
  vars.as_dict().erase(Value("n_classes"));
  EXPECT_ANY_THROW(reporting::Reporting::print_predictor_template(vars));
}

// ---- template values

struct PositionCase {
  std::vector<std::string> header;
  bool headerless;
  std::string target;
  std::vector<std::string> igncol;
  std::vector<std::int64_t> important, ignored;
};

// The last case has a repeated header name. Its expected positions show that a name resolves to
// the position of its first occurrence: the second "a" gives 0.
TEST(PredictorValues, PositionsOfKeptAndIgnoredColumns) {
  const PositionCase cases[] = {
      {{"a", "b", "c", "d"}, false, "", {}, {0, 1, 2}, {}},
      {{"a", "b", "c", "d"}, false, "b", {}, {0, 1, 2}, {}},
      {{"a", "b", "c", "d"}, false, "b", {"c"}, {0, 2}, {2}},
      {{"0", "1", "2", "3"}, true, "0", {}, {0, 1, 2}, {}},
      {{"0", "1", "2", "3"}, true, "", {"1"}, {0, 2}, {1}},
      {{"a", "b", "a", "c"}, false, "", {}, {0, 1, 0}, {}},
  };
  for (const auto& c : cases) {
    // Each case starts from a default run, so only the four fields below vary.
    PredictorRun run;
    run.csv_header = c.header;
    run.headerless = c.headerless;
    run.target = c.target;
    run.igncol = c.igncol;
    EXPECT_EQ(reporting::important_positions(run), c.important);
    EXPECT_EQ(reporting::ignored_positions(run), c.ignored);
  }
  // A target name missing from the header is an error, not a skipped column.
  PredictorRun bad;
  bad.csv_header = {"a", "b"};
  bad.target = "zz";
  EXPECT_THROW(reporting::important_positions(bad), core::ValueError);
}

TEST(PredictorValues, PreprocessingFlagsAndPlainValues) {
  TempDir dir;
  const Value info = dt_model_info(dir.path);
  PredictorRun run = no_yes_run("DT");
  Value v = reporting::build_predictor_vars(run, info);
  // With no attributerank set, preprocessing runs before the cleaner.
  EXPECT_EQ(v["preprocess_required"], Value(true));  // no -rank
  EXPECT_EQ(v["preprocess_in_clean"], Value(false));
  // Text values come back as Python source: the model type and target are quoted literals, not raw
  // texts.
  EXPECT_EQ(v["model_type"], Value("'DT'"));
  EXPECT_EQ(v["target"], Value("''"));
  EXPECT_EQ(v["add_cleanfile_flag"], Value(true));
  EXPECT_EQ(core::py_repr(v["mapping"]), "{'no': 0, 'yes': 1}");
  // Setting attributerank with a nonempty igncol moves the column selection into the cleaning
  // step.
  run.attributerank = 0;
  run.igncol = {"b"};
  v = reporting::build_predictor_vars(run, info);
  EXPECT_EQ(v["preprocess_required"], Value(false));
  EXPECT_EQ(v["preprocess_in_clean"], Value(true));
  // With nothing ignored, there is nothing for the cleaning step to select.
  run.igncol = {};
  v = reporting::build_predictor_vars(run, info);
  EXPECT_EQ(v["preprocess_in_clean"], Value(false));
  // With several inputs, trainfile becomes a list of quoted names.
  run.inputs = {"data1.csv", "data2.csv"};
  EXPECT_EQ(core::py_str(reporting::build_predictor_vars(run, info)["trainfile"]),
            "['data1.csv', 'data2.csv']");
  // Without a class mapping: the -cm text, read as a mapping.
  run.remapping = Value(core::Dict{});
  EXPECT_EQ(reporting::build_predictor_vars(run, info)["mapping"], Value("{}"));
  run.classmapping = "{'a': 1, 'b': 0}";
  EXPECT_EQ(core::py_repr(reporting::build_predictor_vars(run, info)["mapping"]),
            "{'a': 1, 'b': 0}");
  // The text must be a plain literal; an expression with a call is rejected.
  run.classmapping = "__import__('os').system('x')";
  EXPECT_ANY_THROW(reporting::build_predictor_vars(run, info));
  // A record without a key the template needs.
  Value partial = info;
  // Dropping one key the template needs makes the builder raise KeyError.
  partial.as_dict().erase(Value("model_cap"));
  EXPECT_THROW(reporting::build_predictor_vars(no_yes_run("DT"), partial), core::KeyError);
}

TEST(PredictorValues, TextsInsertedAsSourceStayLiterals) {
  EXPECT_EQ(reporting::quoted_literal("y"), "'y'");
  // Quote, backslash and line break are each escaped, so the literal reads back as the same text.
  EXPECT_EQ(reporting::quoted_literal("it's a \\ b\nc"), "'it\\'s a \\\\ b\\nc'");
  // A line break inside a line is escaped, so text after it stays within the comment. A line
  // without a leading "#" gets "# " put before it.
  EXPECT_EQ(reporting::header_comment({"# a", "# b\nimport os", "c"}), "# a\n# b\\nimport os\n# c");
  // Triple quotes and backslashes are escaped inside the docstring body, which is set on its own
  // lines between the delimiters.
  EXPECT_EQ(reporting::system_meter_docstring("x \"\"\" \\ y"),
            "\"\"\"\nx \\\"\\\"\\\" \\\\ y\n\"\"\"");
  // Each reads back, through Python, as the text it came from.
  const std::string name = "we'ird\\ \"name\"\n\t";
  const Outcome r =
      run({kPython, "-c",
           "import sys\nx = " + reporting::quoted_literal(name) + "\nsys.stdout.write(x)"});
  EXPECT_EQ(r.out, name);
}

TEST(PredictorValues, BoosterTablesAreCheckedAndWrittenAgain) {
  EXPECT_EQ(reporting::booster_table(""), "");
  // The table is parsed and written again, so the two spaces after the comma become one.
  EXPECT_EQ(reporting::booster_table("{0: np.array([1, -1, -1]), 1: np.array([0.5,  1e-05])}"),
            "{0: np.array([1, -1, -1]), 1: np.array([0.5, 1e-05])}");
  // These are rejected: a non-literal key, a call other than np.array, text elements, an
  // expression after the dict, and a top level that is not a dict.
  for (const char* bad : {"{0: np.array([1]), __import__('os'): 1}", "{0: os.system('x')}",
                          "{0: np.array(['a'])}", "{0: np.array([1])} + 1", "[1]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(reporting::booster_table(bad), core::PyError);
  }
  // The builder's own record passes unchanged.
  TempDir dir;
  // The builder's tables pass through booster_table and must come out equal to the record's own.
  const Value info = rf_model_info(dir.path);
  const Value v = reporting::build_predictor_vars(no_yes_run("RF"), info);
  for (const char* key :
       {"yes_children_dict", "split_feats_dict", "split_vals_dict", "logits_dict"})
    EXPECT_EQ(v[key], info[key]) << key;
}

}  // namespace
}  // namespace orvellan::predictor_testing
