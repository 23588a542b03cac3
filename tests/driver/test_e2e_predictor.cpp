// Compile runs end to end: orvellan builds a classifier from a table, writes
// the predictor program, validates it, and the program runs with python3.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/json.hpp"
#include "core/value.hpp"
#include "tests/driver/e2e_support.hpp"

namespace fs = std::filesystem;
using driver_test::CommandRun;
using driver_test::Proc;
using orvellan::core::Value;

namespace {

// Fixtures for these runs live in the driver subfolder.
const std::string kFix = std::string(ORV_FIXTURES) + "/driver/";
// The example table from the source tree serves as the three-class input. It lives outside the
// run's folder, so it never shows up in files().
const std::string kGreenhouse = std::string(ORV_SOURCE_DIR) + "/examples/greenhouse.csv";

// Runs python3 by its absolute path in the run's working folder, with no extra environment. A PATH
// override given to a run therefore does not change which interpreter these checks use.
Proc python(const CommandRun& r, std::vector<std::string> args) {
  return driver_test::run("/usr/bin/python3", args, r.cwd.path);
}

// The program's docstring as Python reads it; "None" when it has none.
std::string docstring(const CommandRun& r, const std::string& program) {
  // clean=False keeps the docstring's leading and trailing line breaks and its indentation as
  // written. A program with no docstring prints repr(None), so callers compare against "None".
  Proc p = python(r, {"-c",
                      "import ast,sys;d=ast.get_docstring(ast.parse(open(sys.argv[1]).read()),"
                      "clean=False);sys.stdout.write(repr(d) if d is None else d)",
                      program});
  EXPECT_EQ(p.status, 0) << p.err;
  return p.out;
}

TEST(Compile, BoostedTreesOnAThreeClassTable) {
  CommandRun r;
  r.go({kGreenhouse});
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  // Each step of a full compile must be announced in the run's standard output.
  for (const char* step : {"Building classifier...", "Compiling predictor...",
                           "Validating predictor...", "Predictor:"})
    EXPECT_NE(r.proc.out.find(step), std::string::npos) << step;
  // With no -o the program is a.py, and r.json is the report the harness asks for. Nothing else
  // may be left in the folder or in the temporary folder.
  EXPECT_EQ(r.files(), (std::set<std::string>{"a.py", "r.json"}));
  EXPECT_TRUE(r.tmp_empty());

  // The delivered program carries the printed section as its docstring, and
  // a head comment naming the invocation.
  const std::string doc = docstring(r, "a.py");
  EXPECT_NE(doc.find("Classifier Type:              Random Forest"), std::string::npos) << doc;
  // The docstring is a line break, the section as printed, a line break.
  ASSERT_GT(doc.size(), 2u);
  EXPECT_EQ(doc.front(), '\n');
  EXPECT_EQ(doc.back(), '\n');
  // Dropping the first and last characters leaves the section itself, which must appear verbatim
  // in what the run printed.
  EXPECT_NE(r.proc.out.find(doc.substr(1, doc.size() - 2)), std::string::npos) << r.proc.out;
  const std::string program = driver_test::slurp(r.cwd.path / "a.py");
  // The invocation line names the input as given plus the "-json r.json" that the harness adds to
  // every run.
  EXPECT_NE(program.find("# Invocation: orvellan " + kGreenhouse + " -json r.json\n"),
            std::string::npos);
  EXPECT_NE(program.find("# Total compiler execution time: "), std::string::npos);

  const Value& sm = r.session("system_meter");
  EXPECT_EQ(sm[Value("system_type")], Value("3-way classifier"));
  EXPECT_EQ(sm[Value("confusion_matrix_labels")], Value::list({"alert", "watch", "ok"}));
  // The table has four attribute columns, and the old ranking holds one entry for each.
  EXPECT_EQ(sm[Value("OLD_RF_attribute_ranking")].as_dict().size(), 4u);
  std::set<std::string> keys;
  // The newer ranking is keyed by the strings "0" to "3".
  for (const auto& [k, v] : sm[Value("RF_attribute_ranking")].as_dict()) keys.insert(k.as_str());
  EXPECT_EQ(keys, (std::set<std::string>{"0", "1", "2", "3"}));

  // The program predicts unlabelled rows and validates labelled ones.
  std::ofstream(r.cwd.path / "new.csv") << "temperature,humidity,light,site\n"
                                        << "21.0,66.1,766,north\n24.2,57.2,619,south\n";
  // The rows carry the four attribute columns and no label, so the program predicts rather than
  // validates.
  Proc predicted = python(r, {"a.py", "new.csv"});
  ASSERT_EQ(predicted.status, 0) << predicted.err;
  // rfind at position 0 tests for a prefix: the input header comes back with a Prediction column
  // appended.
  EXPECT_EQ(predicted.out.rfind("temperature,humidity,light,site,Prediction\n", 0), 0u)
      << predicted.out;
  // Three line breaks: the header plus one line per input row.
  EXPECT_EQ(std::count(predicted.out.begin(), predicted.out.end(), '\n'), 3);
  Proc validated = python(r, {"a.py", kGreenhouse, "-validate"});
  ASSERT_EQ(validated.status, 0) << validated.err;
  EXPECT_NE(validated.out.find("Model accuracy:"), std::string::npos) << validated.out;
}

TEST(Compile, DecisionTreeTwoClassesWithBiasMeterWithoutValidation) {
  CommandRun r;
  // With -novalidation the validation step is skipped, while the bias meter still runs and prints
  // its result.
  r.go({kFix + "mixed.csv", "-f", "DT", "-biasmeter", "-novalidation", "-o", "dt.py"});
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  EXPECT_EQ(r.proc.out.find("Validating predictor..."), std::string::npos);
  EXPECT_NE(r.proc.out.find("Model bias:"), std::string::npos);
  EXPECT_EQ(r.files(), (std::set<std::string>{"dt.py", "r.json"}));
  EXPECT_TRUE(r.tmp_empty());
  // No validation means no system meter in the report and no docstring in the program. The head
  // comment is still written.
  EXPECT_FALSE(r.has_session("system_meter"));
  EXPECT_TRUE(r.session("bias_meter").is_dict());
  EXPECT_EQ(docstring(r, "dt.py"), "None");
  EXPECT_NE(driver_test::slurp(r.cwd.path / "dt.py").find("# Output of Orvellan "),
            std::string::npos);
  Proc help = python(r, {"dt.py", "-h"});
  EXPECT_EQ(help.status, 0);
  // The program's help must not offer -cleanfile.
  EXPECT_EQ(help.out.find("-cleanfile"), std::string::npos) << help.out;
  Proc validated = python(r, {"dt.py", kFix + "mixed.csv", "-validate"});
  EXPECT_EQ(validated.status, 0) << validated.err;
  EXPECT_NE(validated.out.find("Decision Tree"), std::string::npos) << validated.out;
}

TEST(Compile, HeaderlessDecisionTreeValidated) {
  CommandRun r;
  // With -q the Predictor section is not printed, yet the next checks show it is still measured
  // and embedded.
  r.go({kFix + "headerless.csv", "-headerless", "-f", "DT", "-o", "h.py", "-q"});
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  EXPECT_EQ(r.proc.out.find("Predictor:"), std::string::npos);  // quiet
  const Value& sm = r.session("system_meter");
  EXPECT_EQ(sm[Value("system_type")], Value("Binary classifier"));
  EXPECT_EQ(sm[Value("confusion_matrix_labels")].as_list().size(), 2u);
  // Quiet runs still embed the section.
  EXPECT_NE(docstring(r, "h.py").find("Decision Tree"), std::string::npos);
  EXPECT_EQ(r.files(), (std::set<std::string>{"h.py", "r.json"}));
}

// Networks: built, primed, validated and measured for bias; the program
// carries the trained weights.
TEST(Compile, NetworkTwoClassesBalancedPrimedValidatedWithBias) {
  CommandRun r;
  r.go({kFix + "mixed.csv", "-f", "NN", "-balance", "-biasmeter"});
  // The critical messages are appended to the failure output because a network run can fail for
  // more reasons.
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err << r.critical_text();
  for (const char* step : {"Architecting model...", "Priming model...", "Compiling predictor...",
                           "Validating predictor...", "Model bias:"})
    EXPECT_NE(r.proc.out.find(step), std::string::npos) << step;
  EXPECT_EQ(r.files(), (std::set<std::string>{"a.py", "r.json"}));
  EXPECT_TRUE(r.tmp_empty());
  EXPECT_NE(docstring(r, "a.py").find("Neural Network"), std::string::npos);
  EXPECT_TRUE(r.session("bias_meter").is_dict());
  // The network estimate is recorded, but as an empty dictionary.
  EXPECT_EQ(r.session("estimates_neural_network"), Value(orvellan::core::Dict{}));
  // The program validates itself as the system meter did.
  const Value& sm = r.session("system_meter");
  EXPECT_EQ(sm[Value("system_type")], Value("Binary classifier"));
  // With -json the program prints its own measurements as JSON. Its correct count must equal the
  // one the system meter recorded for the same table.
  Proc validated = python(r, {"a.py", kFix + "mixed.csv", "-validate", "-json"});
  ASSERT_EQ(validated.status, 0) << validated.err;
  const Value own = orvellan::core::json_loads(validated.out);
  EXPECT_EQ(own[Value("classifier_type")], Value("NN"));
  EXPECT_EQ(own[Value("number_correct")], sm[Value("number_correct")]);
}

TEST(Compile, NetworkThreeClassesWithAFavouredClass) {
  CommandRun r;
  // -O names the favoured class and -stopat sets a stopping target. -vv makes the run print the
  // model it created, whose description starts with "Sequential(".
  r.go({kGreenhouse, "-f", "NN", "-O", "watch", "-stopat", "95", "-vv"});
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err << r.critical_text();
  EXPECT_NE(r.proc.out.find("Model created:\nSequential("), std::string::npos) << r.proc.out;
  EXPECT_EQ(r.session("system_meter")[Value("system_type")], Value("3-way classifier"));
  Proc validated = python(r, {"a.py", kGreenhouse, "-validate"});
  ASSERT_EQ(validated.status, 0) << validated.err;
  EXPECT_NE(validated.out.find("Neural Network"), std::string::npos) << validated.out;
}

// The network endings: an ONNX graph instead of a program, or the unprimed
// build alone.
TEST(Compile, NetworkEndings) {
  CommandRun onnx;
  // -onnx replaces the Python program with a.onnx. The graph must pass the onnx library's checker,
  // and its first output must be named f(x).
  onnx.go({kFix + "mixed.csv", "-f", "NN", "-onnx", "-q"});
  ASSERT_EQ(onnx.proc.status, 0) << onnx.proc.out << onnx.proc.err << onnx.critical_text();
  EXPECT_EQ(onnx.files(), (std::set<std::string>{"a.onnx", "r.json"}));
  EXPECT_TRUE(onnx.tmp_empty());
  Proc graph = python(onnx, {"-c",
                             "import onnx; m = onnx.load('a.onnx'); onnx.checker.check_model(m); "
                             "print(m.graph.output[0].name)"});
  EXPECT_EQ(graph.out, "f(x)\n") << graph.err;

  CommandRun unprimed;
  // -nopriming stops after the network is architected: no priming and no compile, so only the
  // report is left.
  unprimed.go({kFix + "mixed.csv", "-f", "NN", "-nopriming"});
  ASSERT_EQ(unprimed.proc.status, 0) << unprimed.proc.out << unprimed.proc.err;
  EXPECT_NE(unprimed.proc.out.find("Architecting model..."), std::string::npos);
  EXPECT_EQ(unprimed.proc.out.find("Priming model..."), std::string::npos);
  EXPECT_EQ(unprimed.proc.out.find("Compiling predictor..."), std::string::npos);
  EXPECT_EQ(unprimed.files(), (std::set<std::string>{"r.json"}));
}

// Runs this build cannot complete end before any model is built and leave
// nothing behind.
TEST(Compile, RefusedRoads) {
  // Each case adds its words after the input and -q, and expects an exit status and a substring of
  // the critical messages.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string critical;
  };
  const std::vector<Case> cases = {
      {{"-onnx"}, 65, "ONNX not supported for XGBoost models currently"},
      {{"-onnx", "-f", "DT"}, 52, "Error: ONNX cannot model decision trees. Specify -f NN."},
      {{"-e", "5"}, 1, "is not available in this build"},
  };
  for (const auto& c : cases) {
    CommandRun r;
    std::vector<std::string> args = {kFix + "mixed.csv", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r.go(args);
    EXPECT_EQ(r.proc.status, c.status) << c.critical << r.proc.out << r.proc.err;
    EXPECT_NE(r.critical_text().find(c.critical), std::string::npos) << r.critical_text();
    // Every refusal comes before model building starts, and no temporary files remain.
    EXPECT_EQ(r.proc.out.find("Building classifier..."), std::string::npos);
    EXPECT_EQ(r.files(), (std::set<std::string>{"r.json"})) << c.critical;
    EXPECT_TRUE(r.tmp_empty());
  }
}

// A predictor the system meter cannot run fails the run, while the program
// that was built is still delivered.
TEST(Compile, FailedValidationIsAFailedRun) {
  CommandRun r;
  // The fixture folder comes first in PATH, so the python3 found there runs in place of the system
  // one when the system meter runs the predictor.
  r.go({kFix + "mixed.csv", "-f", "DT"}, {{"PATH", kFix + "failing_python:/usr/bin:/bin"}});
  EXPECT_EQ(r.proc.status, 75) << r.proc.out << r.proc.err;
  EXPECT_NE(r.messages_of("ERROR").find("systemmeter json decode fail"), std::string::npos);
  EXPECT_NE(r.critical_text().find("The predictor could not be validated"), std::string::npos)
      << r.critical_text();
  // The system meter key is present but empty, while the program built before validation is still
  // delivered.
  EXPECT_TRUE(r.session("system_meter").as_dict().empty());
  EXPECT_EQ(r.files(), (std::set<std::string>{"a.py", "r.json"}));
}

// Command words may hold bytes that are not UTF-8 and names with blanks and
// quotes: the program text stays valid UTF-8 source, the file names stay as
// given, and the bias meter runs the program whatever its name.
TEST(Compile, OutsideBytesInNamesNeverBreakTheProgram) {
  CommandRun r;
  // Bytes 0xff and 0xfe cannot start a UTF-8 sequence. The output name also holds a blank and
  // single quotes.
  const std::string input = "t\xff.csv";
  const std::string output = "p\xfe 'q'.py";
  fs::copy_file(kFix + "mixed.csv", r.cwd.path / input);
  r.go({input, "-f", "DT", "-biasmeter", "-o", output});
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err << r.critical_text();
  EXPECT_EQ(r.files(), (std::set<std::string>{input, output, "r.json"}));
  EXPECT_TRUE(r.session("bias_meter").is_dict());
  const std::string program = driver_test::slurp(r.cwd.path / output);
  // In the head comment the bad bytes appear as the four characters backslash, x and two hex
  // digits. The blank and quotes are kept as typed.
  EXPECT_NE(program.find("# Invocation: orvellan t\\xff.csv -f DT -biasmeter -o p\\xfe 'q'.py"),
            std::string::npos);
  EXPECT_NE(docstring(r, output).find("Decision Tree"), std::string::npos);
  Proc validated = python(r, {output, input, "-validate"});
  EXPECT_EQ(validated.status, 0) << validated.err;
  EXPECT_NE(validated.out.find("Decision Tree"), std::string::npos) << validated.out;
}

// A job whose tool fails stops the run with the tool's own reason.
TEST(Compile, AFailedJobNamesItsCause) {
  CommandRun r;
  r.go({kFix + "mixed.csv", "-f", "DT", "-biasmeter", "-novalidation", "-q"},
       {{"PATH", kFix + "failing_python:/usr/bin:/bin"}});
  // The expected status is 999 reduced to its low eight bits, 231, which is all that a process
  // exit status carries.
  EXPECT_EQ(r.proc.status, 999 % 256) << r.proc.out << r.proc.err;
  const std::string critical = r.critical_text();
  // The critical text must begin with the bias meter's own failure reason and go on to name the
  // interpreter's exit status.
  EXPECT_EQ(critical.rfind("Error: The bias meter failed: classifying the random rows with ", 0),
            0u)
      << critical;
  EXPECT_NE(critical.find("in python3 ended with status 1"), std::string::npos) << critical;
  // The failed bias meter leaves no bias_meter entry in the report.
  EXPECT_FALSE(r.has_session("bias_meter"));
  EXPECT_TRUE(r.tmp_empty());
}

TEST(Compile, ExecutablePackaging) {
  CommandRun r;
  // An icon and a manifest in the working folder are picked up and passed to the packager as -i
  // and -m.
  std::ofstream(r.cwd.path / "icon.icns") << "icon";
  std::ofstream(r.cwd.path / "Manifest.xml") << "<m/>";
  r.go({kFix + "mixed.csv", "-f", "DT", "-l", "exe", "-novalidation", "-q"},
       {{"PYTHONPATH", kFix + "fake_packager"}});
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  EXPECT_EQ(r.files(), (std::set<std::string>{"a.py", "a.out", "r.json", "icon.icns",
                                              "Manifest.xml", "packager_args.json"}));
  const Value args =
      orvellan::core::json_loads(driver_test::slurp(r.cwd.path / "packager_args.json"));
  const auto& words = args.as_list();
  // There are eleven words in all. The first names the executable, the third is a work path inside
  // the run's temporary folder, and the last three are the program, the icon and the manifest.
  ASSERT_EQ(words.size(), 11u);
  EXPECT_EQ(words[0], Value("--name=a.out"));
  EXPECT_EQ(words[2].as_str().rfind("--workpath=" + r.tmp.path.string() + "/", 0), 0u);
  EXPECT_EQ(words[8], Value("a.py"));
  EXPECT_EQ(words[9], Value("-i=icon.icns"));
  EXPECT_EQ(words[10], Value("-m=Manifest.xml"));
  // The work path lies in the temporary folder, so an empty folder shows the packager's work files
  // were removed.
  EXPECT_TRUE(r.tmp_empty()) << "the packager's work folder is left";
}

}  // namespace
