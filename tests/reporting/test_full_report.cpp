// The full text report: every document rendered by the program's renderer
// and by python3-jinja2 (tests/jinja/render_oracle.py) must give the same
// bytes, or fail with the same error. The documents are saved run reports of
// real runs (tests/fixtures/reporting/full_report/) and a complete hand-made
// report with one edit per case. Golden texts pin the layout itself, which
// both engines could get wrong alike; generate_report gives status 1 and no
// output for every document the report cannot be made from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/value.hpp"
#include "jinja/environment.hpp"
#include "reporting/reporting.hpp"
#include "run_process.hpp"
#include "template_files.hpp"

namespace orvellan::reporting {
namespace {

namespace fs = std::filesystem;
using core::Value;

const std::string kRuns = std::string(ORV_FIXTURES) + "/reporting/full_report";
const std::string kOracle = std::string(ORV_SOURCE_DIR) + "/tests/jinja/render_oracle.py";
const std::string kGenerator = std::string(ORV_BIN_DIR) + "/generate_report";

// Gives n spaces, for n of zero or more. complete_text uses it to spell out long runs of padding
// that are easy to miscount, e.g. sp(17) puts seventeen spaces between "Best-guess accuracy:" and
// "52.50%".
std::string sp(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// A complete two-class run report: every line of the report has its value.
const char* kComplete = R"json({"command": ["t.csv", "-f", "DT", "-biasmeter"],
 "session": {"warnings": 1, "errors": 2, "notes": 1, "messages": ["a note", "b, warned"],
  "qmx_version": "1.0.3", "compiled_as": " (local execution)", "server": "srv.example",
  "input_files": ["t.csv", "u.csv"], "start_time": 1000.0, "end_time": 1125.9,
  "class_mapping": {"yes": 0, "no": 1}, "algorithm": "DT",
  "estimate_decision_tree": {"prime_time_estimate": "a few seconds"},
  "datameter": {"instances": 120, "attributes": 3, "classes": 2, "class_balance": [0.6, 0.4],
   "best_guess": 52.3, "capacity_progression": {"value": [1.0, 2.5, 4.0]},
   "learnability": {"parameters_count": {"decision_tree": 3, "neural_network": 7},
    "expected_generalization": {"decision_tree": 40.0, "neural_network": 17.14}},
   "overfit_risk": {"decision_tree": 2.5, "neural_network": 5.83},
   "recommendations": {"notes": ["n1", "n2"], "warnings": ["w1"]}},
  "bias_meter": {"model_bias": 12.34, "towards_class": 1, "away_from_class": 0},
  "system_meter": {"instance_count": 120, "classifier_type": "DT",
   "system_type": "Binary classifier", "classes": 2, "false_negative_instances": 12,
   "false_positive_instances": 0, "true_negative_instances": 63, "true_positive_instances": 45,
   "false_negatives": 10.0, "false_positives": 0.0, "true_negatives": 52.5,
   "true_positives": 37.5, "number_correct": 108,
   "accuracy": {"best_guess": 52.5, "model_accuracy": 90.0, "improvement": -3.25},
   "train_accuracy": 91.25, "validation_accuracy": 87.5, "train_number_correct": 73,
   "train_instance_count": 80, "validation_number_correct": 35, "val_instance_count": 40,
   "model_capacity": 3, "generalization_ratio": 3.5, "shannon_entropy_of_labels": 0.97,
   "overfitting": false, "below_best_guess": true,
   "confusion_matrix": [[63, 1234], [7, 45]], "train_confusion_matrix": [[40, 0], [3, 37]],
   "validation_confusion_matrix": [[23, 0], [4, 8]],
   "confusion_matrix_labels": ["abc", "abcdefghijklmnopqrstuvwxy"]}},
 "messages": [{"mtype": "NOTE", "blurb": "a note", "level": 0, "err": ""},
  {"mtype": "CRITICAL", "blurb": "Error: gone", "level": 3, "err": ""},
  {"mtype": "INFO", "blurb": "Exit", "level": -1, "err": ""}]})json";

// The report of kComplete under TZ=UTC, line by line as the layout reads.
std::string complete_text() {
  // The text has no final newline; the generator test adds exactly one. Times are read as seconds
  // since the epoch in UTC: 1000 = 16·60 + 40 gives 00:16:40, and 1125.9 gives 00:18:45. The
  // duration 125.9 s prints as 02:05, which drops the fraction. The Errors line holds the session
  // messages joined by commas. The 0.6 share prints as 60.00%, and 1234 prints as 1,234. Only the
  // level-3 message has a line; the level-0 and level -1 messages print nothing.
  return "\n\n\n\n\n"
         "\nthis is a full report\n\nCommand\n-------\n"
         "t.csv -f DT -biasmeter \n"
         "\nInput Files\n-----------\nt.csv\nu.csv\n"
         "qmx session report: \n"
         "    QMX Version:    1.0.3 (local execution)\n"
         "    Server:         srv.example\n"
         "    Warnings:       1\n"
         "    Errors:         a note,b, warned\n"
         "    Start Time:     01/01/1970, 00:16:40\n"
         "    End Time:       01/01/1970, 00:18:45\n"
         "    Duration:       02:05\n"
         "    Class Mapping:  {'yes': 0, 'no': 1}\n"
         "    Algorithm:      DT\n"
         "\nData Meter \n----------\n\n"
         "    Instances:      120\n"
         "    Attributes:     3\n"
         "    Classes:        2\n"
         "\n    Class Balance:  0:60.00% 1:40.00% \n"
         "\n    Best Guess:     52.30%\n"
         "    Capacity Progression: [1.0, 2.5, 4.0]\n"
         "\n\nDecision Tree:\n"
         "    Learnability:            3\n"
         "    Expected Generalization: 40.0\n"
         "    Overfit Risk:            2.5\n"
         "    Est. Build Time:         a few seconds\n"
         "\n\nNeural Network:\n"
         "    Learnability:   7\n"
         "    Expected Generalization: 17.14\n"
         "    Overfit Risk:            5.83\n"
         "\nRecommendations:\n    n1\n    n2\n    w1\n    \n    \n\n"
         "\nModel bias:12.34 towards class 1 away from class 0\n\n\n"
         "System Meter \n------------\n"
         "    Instances:      120\n"
         "    Classifier Type:DT\n"
         "    System Type:    Binary classifier\n"
         "    Classes:        2\n"
         "False Negatives:    12  10.00%\n"
         "    False Positives:    0  0.00%\n"
         "    True Negatives:     63   52.50%\n"
         "    True Positives:     45   37.50%\n"
         "    Number Correct:     108\n"
         "Training/Validation Split:           __%:__%\n"
         "Best-guess accuracy:" +
         sp(17) + "52.50%\n" +
         "Training accuracy:                   91.25% (73/80 correct)\n"
         "Validation accuracy:                 87.50% (35/40 correct)\n"
         "Overall Model accuracy:              90.00% (108/120 correct)\n"
         "Overall Improvement over best guess: -3.25% (of possible ___._%)\n"
         "Architecture capacity (MEC):         3 bits\n"
         "Generalization ratio:                3.50 bits/bit\n"
         "\n    \n"
         "Shannon Entropy of Labels:           0.97\n"
         "Overfitting:                         False\n"
         "Below best guess:                    True\n\n"
         "\nConfusion Matrix (count):\n" +
         sp(17) + "abc:  63  1,234  \n" + "abcdefghijklmnopqrstuvwxy:   7    45  \n\n" +
         "Train Confusion Matrix (count):\n" + sp(17) + "abc:  40     0  \n" +
         "abcdefghijklmnopqrstuvwxy:   3    37  \n\n" + "Validation Confusion Matrix (count):\n" +
         sp(17) + "abc:  23     0  \n" + "abcdefghijklmnopqrstuvwxy:   4     8  \n\n" + "\n" +
         "\nMessages\n--------\n"
         "\n    Error: gone";
}

// The document with the value at a dotted path replaced, or removed when
// `json` is null. Missing dictionaries on the way are created.
Value edited(Value doc, const std::string& path, const char* json) {
  // The walk starts at the root of this function's own copy, so the caller's document changes only
  // through the returned value.
  Value* at = &doc;
  std::size_t from = 0;
  // Each segment before the last dot is one step down. For "session.datameter.best_guess" the loop
  // visits "session" and then "datameter", and "best_guess" is left for the final key. A path with
  // no dot, such as "probe", skips the loop and edits the root.
  for (std::size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', from)) {
    Value& next = (*at)[Value(path.substr(from, dot - from))];
    // A step that does not hold a dictionary is replaced by an empty one, so the walk can go on.
    // Any non-dictionary value already on the path is overwritten by this.
    if (!next.is_dict()) next = Value(core::Dict());
    at = &next;
    from = dot + 1;
  }
  // This is the text after the last dot, or the whole path if it has none.
  const Value key(path.substr(from));
  if (json == nullptr) {
    at->as_dict().erase(key);
  } else {
    // A json of "null" stores a JSON null, which is not the same as removing the key. The cases
    // "null bias meter" and "no bias meter" rely on that difference and expect different reports.
    at->as_dict().set(key, core::json_loads(json));
  }
  return doc;
}

// One change to the complete report: a dotted path as edited() reads it, and the new value as JSON
// text.
struct Edit {
  const char* path;
  const char* json;  // null: remove the key
};

// kComplete is parsed afresh on every call, so no case's edits leak into another. Edits are
// applied in order, so a later edit at the same path wins.
Value complete_with(const std::vector<Edit>& edits) {
  Value doc = core::json_loads(kComplete);
  for (const Edit& e : edits) doc = edited(std::move(doc), e.path, e.json);
  return doc;
}

// One engine's result for one document. When ok is false, text holds the failure line. Both fields
// are compared between the engines.
struct Rendering {
  bool ok = false;
  std::string text;  // the report, or "Kind: message\n"
};

// A document to render, under the name its failures are reported with.
struct Named {
  // This is used only to label expectation failures.
  std::string name;
  Value doc;
};

// tzset() makes the C time functions pick up the new TZ now; without it they could keep the
// earlier zone.
void set_zone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// Each test gets UTC, verbosity 0, the template folder loader, and its own scratch directory.
// contexts.json, run.json and any rewritten templates go in that directory.
class FullReport : public ::testing::Test {
 protected:
  // UTC is needed for complete_text's clock times to hold.
  void SetUp() override {
    set_template_loader(jinja::directory_loader(testing::templates_folder()));
    Reporting::set_verbosity_level(0);  // the text comes back; nothing reaches the console
    set_zone("UTC");
    // mkdtemp rewrites the trailing X's in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/orv-full-reportXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // The loader and the zone are set again by every SetUp, so only the verbosity and the scratch
  // directory are undone here.
  void TearDown() override {
    Reporting::set_verbosity_level(1);
    fs::remove_all(dir_);
  }

  // Renders in this process. An empty optional becomes ok=false with "<nothing>". A PyError
  // becomes "Kind: message\n", and rendered() compares that byte for byte with the reference
  // engine's failure text.
  static Rendering ours(const Value& doc) {
    try {
      // A fresh Reporting object is used for each document. Verbosity 0 from SetUp makes it return
      // the text instead of printing it.
      std::optional<std::string> text = Reporting().print_full_report(&doc);
      return {text.has_value(), text.value_or("<nothing>")};
    } catch (const core::PyError& e) {
      return {false, e.kind() + ": " + e.what() + "\n"};
    }
  }
  // The reference engine's renderings of the documents, in one run of it.
  std::vector<Rendering> reference(const std::vector<Named>& docs,
                                   const std::string& templates) const {
    // One context per document, in the same order, each with verbosity_level 0 to match the level
    // set in SetUp. The results come back in this order and are indexed alike.
    core::List contexts;
    for (const Named& d : docs)
      contexts.push_back(Value::dict({{"data", d.doc}, {"verbosity_level", 0}}));
    // This file is overwritten on every call.
    const std::string input = dir_ + "/contexts.json";
    std::ofstream(input, std::ios::binary) << core::json_dumps(Value(std::move(contexts)));
    // One python3 run renders the whole batch from the given templates folder, which keeps the
    // process count at one per call.
    const testing::Outcome ref = testing::run_process(
        {"/usr/bin/python3", kOracle, templates, "full_report.txt.jinja", "--datetime", "--batch"},
        input);
    // EXPECT rather than ASSERT lets the caller go on and report every document.
    EXPECT_EQ(ref.status, 0) << "python3 with jinja2 is required: " << ref.err;
    std::vector<Rendering> out;
    // On failure this returns one default Rendering (ok false, empty text) per document, so
    // callers indexing refs[i] stay in range and each document's mismatch still shows.
    if (ref.status != 0) return std::vector<Rendering>(docs.size());
    const Value results = core::json_loads(ref.out);
    // Each result is a pair of [ok, text].
    for (const Value& r : results.as_list())
      out.push_back({r.items()[0].as_bool(), r.items()[1].as_str()});
    return out;
  }
  // Our renderings, after checking each against the reference engine's.
  std::vector<std::string> rendered(
      const std::vector<Named>& docs,
      const std::string& templates = testing::templates_folder()) const {
    // The reference runs first, as a batch; then each document is rendered here. Both ok and text
    // must agree, failures included, and our texts are returned for further checks.
    const std::vector<Rendering> refs = reference(docs, templates);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const Rendering mine = ours(docs[i].doc);
      EXPECT_EQ(mine.ok, refs[i].ok)
          << docs[i].name << "\nours: " << mine.text << "\nreference: " << refs[i].text;
      EXPECT_EQ(mine.text, refs[i].text) << docs[i].name;
      texts.push_back(mine.text);
    }
    return texts;
  }
  // A convenience for a single document; the name only labels failures.
  std::string rendered(const Value& doc, const std::string& name) const {
    return rendered({{name, doc}}).front();
  }
  // Runs the generate_report binary as its own process on the document, written to run.json. The
  // Outcome gives its status and both output streams.
  testing::Outcome generate(const Value& doc) const {
    const std::string input = dir_ + "/run.json";
    std::ofstream(input, std::ios::binary) << core::json_dumps(doc);
    return testing::run_process({kGenerator, "-i", input, "-t", "full_report"}, input);
  }

  std::string dir_;
};

// Besides the golden bytes, rendered() also checks that the reference engine gives the same text.
TEST_F(FullReport, CompleteReportLineByLine) {
  EXPECT_EQ(rendered(core::json_loads(kComplete), "complete"), complete_text());
}

// Every file in the fixtures folder is one document. Names travel with the documents, so the
// directory's listing order does not matter.
TEST_F(FullReport, SavedReportsOfRealRunsAgreeWithTheReferenceEngine) {
  std::vector<Named> runs;
  for (const auto& entry : fs::directory_iterator(kRuns))
    runs.push_back({entry.path().filename().string(),
                    core::json_loads(testing::read_file(entry.path().string()))});
  // This keeps an empty or misplaced fixtures folder from passing with nothing checked.
  ASSERT_GE(runs.size(), 4u);
  // Kolkata's half-hour offset changes the printed clock times, and both engines must shift them
  // alike.
  for (const char* zone : {"UTC", "Asia/Kolkata"}) {
    set_zone(zone);
    const std::vector<std::string> texts = rendered(runs);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const Value& session = runs[i].doc[Value("session")];
      const Value* system_meter = session.get(Value("system_meter"));
      // The System Meter heading appears only when system_meter exists and is truthy. An empty
      // dictionary counts as absent, as in the "empty system meter" case.
      EXPECT_EQ(texts[i].find("\nSystem Meter \n") != std::string::npos,
                system_meter && system_meter->truthy())
          << runs[i].name;
      // The Model bias line depends only on the key existing, so a null or empty bias_meter still
      // prints it.
      EXPECT_EQ(texts[i].find("\nModel bias:") != std::string::npos,
                session.get(Value("bias_meter")) != nullptr)
          << runs[i].name;
    }
  }
}

// Each hand-made case: edits of the complete report, and pieces its report
// must hold (or, with `absent`, must not).
struct Case {
  const char* name;
  std::vector<Edit> edits;
  // Every piece must occur somewhere in the report text. The list may be empty, as in "no
  // messages", which then checks only agreement with the reference engine.
  std::vector<std::string> present;
  std::vector<std::string> absent = {};
};

// The test reads texts[i] for edge_cases()[i]. The static list keeps that order on every call, and
// the extra document the test adds goes after all of these.
const std::vector<Case>& edge_cases() {
  // Worked figures. "an hour and more" gives 4725.9 − 1000 = 3725.9 s, yet Duration prints 02:05,
  // the same as for 125.9 s, so hours do not show. "labels map" puts yes/no in place of 0/1 in
  // Class Balance. A 25-character label prints whole, while 26 or more characters are cut to 17
  // plus "...". 1234567 prints as 1,234,567. Training and validation accuracies of 0 and 0.0 drop
  // their lines just as missing ones do.
  static const std::vector<Case> cases = {
      {"no command words, no input files",
       {{"command", nullptr}, {"session.input_files", nullptr}},
       {"Command\n-------\n\nqmx session report: \n    QMX Version:"},
       {"Input Files"}},
      {"empty command and input lists",
       {{"command", "[]"}, {"session.input_files", "[]"}},
       {"-------\n\n\nInput Files\n-----------\nqmx session report: \n"}},
      {"missing session values print empty",
       {{"session.qmx_version", nullptr},
        {"session.server", nullptr},
        {"session.class_mapping", nullptr},
        {"session.algorithm", nullptr},
        {"session.warnings", nullptr}},
       {"    QMX Version:     (local execution)\n    Server:         \n    Warnings:       \n",
        "    Class Mapping:  \n    Algorithm:      \n"}},
      {"no counts",
       {{"session.warnings", "0"}, {"session.errors", "0"}},
       {"    Warnings:       None\n    Errors:         None\n"}},
      {"errors counted without messages",
       {{"session.errors", nullptr}, {"session.messages", nullptr}},
       {"    Errors:         \n    Start Time:"}},
      {"equal times", {{"session.end_time", "1000.0"}}, {"    Duration:       00:00\n"}},
      {"an hour and more", {{"session.end_time", "4725.9"}}, {"    Duration:       02:05\n"}},
      {"labels map",
       {{"session.labels_map", R"([["yes", 0], ["no", 1]])"}},
       {"    Class Balance:  yes:60.00% no:40.00% \n"}},
      {"no class balance",
       {{"session.datameter.class_balance", nullptr}},
       {"    Class Balance:  \n\n    Best Guess:"}},
      {"progression too small",
       {{"session.datameter.capacity_progression.value", R"("Dataset too small")"}},
       {"    Capacity Progression: Dataset too small\n"}},
      {"missing data-meter figures",
       {{"session.datameter.instances", nullptr},
        {"session.datameter.overfit_risk.neural_network", nullptr}},
       {"    Instances:      \n    Attributes:     3\n",
        "    Overfit Risk:            \n\nRecommendations:"}},
      {"no decision-tree estimate",
       {{"session.estimate_decision_tree", nullptr}},
       {"    Capacity Progression: [1.0, 2.5, 4.0]\n\n\n\nNeural Network:\n"},
       {"Decision Tree:"}},
      {"a build estimate first",
       {{"session.estimate_decision_tree",
         R"({"prime_time_estimate": "p", "train_time_estimate": "t", "build_time_estimate": "b"})"}},
       {"    Est. Build Time:         b\n"}},
      {"the training estimate before priming",
       {{"session.estimate_decision_tree",
         R"({"prime_time_estimate": "p", "train_time_estimate": "t"})"}},
       {"    Est. Build Time:         t\n"}},
      {"an empty estimate",
       {{"session.estimate_decision_tree", "{}"}},
       {"    Est. Build Time:         \n\n\nNeural Network:"}},
      {"no recommendations at all",
       {{"session.datameter.recommendations", R"({"notes": [], "warnings": []})"}},
       {"\nRecommendations:\n    \n    \n\n\n"}},
      {"recommended errors",
       {{"session.datameter.recommendations.errors", R"(["e1"])"}},
       {"    w1\n    \n    e1\n    \n\n"}},
      {"no bias meter",
       {{"session.bias_meter", nullptr}},
       {"    \n    \n\n\n\nSystem Meter "},
       {"Model bias"}},
      {"null bias meter",
       {{"session.bias_meter", "null"}},
       {"\n\n\nModel bias: towards class  away from class \n\n\nSystem Meter "}},
      {"empty bias meter",
       {{"session.bias_meter", "{}"}},
       {"\nModel bias: towards class  away from class \n"}},
      {"no system meter",
       {{"session.system_meter", nullptr}},
       {"\nModel bias:12.34 towards class 1 away from class 0\n\n\n\nMessages\n--------\n"},
       {"System Meter"}},
      {"empty system meter",
       {{"session.system_meter", "{}"}},
       {"away from class 0\n\n\n\nMessages\n"},
       {"System Meter"}},
      {"three classes, not split",
       {{"session.system_meter.classes", "3"},
        {"session.system_meter.system_type", R"("3-way classifier")"},
        {"session.system_meter.train_accuracy", nullptr},
        {"session.system_meter.validation_accuracy", nullptr},
        {"session.system_meter.train_confusion_matrix", nullptr},
        {"session.system_meter.validation_confusion_matrix", nullptr}},
       {"    Classes:        3\nTraining/Validation Split:",
        "Best-guess accuracy:                 52.50%\nOverall Model accuracy:",
        "abcdefghijklmnopqrstuvwxy:   7    45  \n\n\n\nMessages"},
       {"False Negatives", "Number Correct", "Training accuracy", "Train Confusion"}},
      {"no class count",
       {{"session.system_meter.classes", nullptr}},
       {"    Classes:        \nTraining/Validation Split:"}},
      {"zero accuracies count as not true",
       {{"session.system_meter.train_accuracy", "0"},
        {"session.system_meter.validation_accuracy", "0.0"}},
       {"Best-guess accuracy:                 52.50%\nOverall Model accuracy:"}},
      {"missing figures print empty",
       {{"session.system_meter.model_capacity", nullptr},
        {"session.system_meter.number_correct", nullptr},
        {"session.system_meter.overfitting", nullptr}},
       {"Architecture capacity (MEC):          bits\n", "90.00% (/120 correct)\n",
        "Overfitting:                         \n"}},
      {"architecture efficiency",
       {{"session.system_meter.architecture_efficiency", "0.5"}},
       {" bits/bit\n\nArchitecture efficiency:             50.00%/parameter\n\n    \nShannon"}},
      {"a false-negative rate of one percent",
       {{"session.system_meter.false_negatives", "1.0"}},
       {"False Negatives:    12  1.00%\n"}},
      {"empty combined matrix",
       {{"session.system_meter.confusion_matrix", "[]"}},
       {"Below best guess:                    True\n\nTrain Confusion Matrix (count):\n"},
       {"\nConfusion Matrix (count)"}},
      {"labels of 26 characters and more, empty rows, wide counts",
       {{"session.system_meter.confusion_matrix", "[[7, 1234567, 1], []]"},
        {"session.system_meter.confusion_matrix_labels",
         R"(["abcdefghijklmnopqrstuvwxyz", "a long label of thirty chars."])"}},
       {"abcdefghijklmnopq...:   7  1,234,567     1  \na long label of t...:\n\n"}},
      {"messages of every level",
       {{"messages",
         R"([{"mtype": "x", "blurb": "first", "level": 99}, {"mtype": "y", "blurb": "hidden", "level": 0},
             {"mtype": "z", "blurb": "second", "level": 2}])"}},
       {"\nMessages\n--------\n\n    first\n    second"}},
      {"no messages", {{"messages", nullptr}}, {}},
  };
  // The same vector object is returned on every call.
  return cases;
}

// Every case must agree with the reference engine in rendered(). After that, each report is
// searched for its present and absent pieces.
TEST_F(FullReport, EdgeCasesAgreeWithTheReferenceEngine) {
  std::vector<Named> docs;
  for (const Case& c : edge_cases()) docs.push_back({c.name, complete_with(c.edits)});
  // The messages heading ends the report when no message has a line.
  docs.push_back({"no message lines", complete_with({{"messages", "[]"}})});
  const std::vector<std::string> texts = rendered(docs);
  // Guards the texts[i] indexing below.
  ASSERT_EQ(texts.size(), docs.size());
  for (std::size_t i = 0; i < edge_cases().size(); ++i) {
    const Case& c = edge_cases()[i];
    for (const std::string& piece : c.present)
      EXPECT_NE(texts[i].find(piece), std::string::npos) << c.name << ": " << piece << "\n"
                                                         << texts[i];
    for (const std::string& piece : c.absent)
      EXPECT_EQ(texts[i].find(piece), std::string::npos) << c.name << ": " << piece;
  }
  // An empty message list still prints the heading and nothing after it.
  EXPECT_TRUE(texts.back().ends_with("\nMessages\n--------\n")) << texts.back();
}

TEST_F(FullReport, DurationIsEndMinusStartInEveryZone) {
  // 125.9 s: a half-hour zone must not shift the minutes.
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns", "Asia/Kathmandu"}) {
    set_zone(zone);
    const std::string text = rendered(core::json_loads(kComplete), zone);
    EXPECT_NE(text.find("    Duration:       02:05\n"), std::string::npos) << zone;
  }
  // The loop leaves Kathmandu set, so Kolkata is set again for the clock check.
  set_zone("Asia/Kolkata");
  // 1000 s after the epoch is 00:16:40 UTC; adding 05:30 gives 05:46:40. Only our renderer is
  // checked here.
  EXPECT_NE(ours(core::json_loads(kComplete)).text.find("Start Time:     01/01/1970, 05:46:40\n"),
            std::string::npos);
}

// Documents the report cannot be made from, each with the edits that make it.
const std::vector<std::pair<const char*, std::vector<Edit>>>& failures() {
  // Each entry is a name and the edits to the complete report that make the report impossible. The
  // test requires both engines and the generator to fail on every one.
  static const std::vector<std::pair<const char*, std::vector<Edit>>> cases = {
      {"no session", {{"session", nullptr}}},
      {"no start time", {{"session.start_time", nullptr}}},
      {"no end time", {{"session.end_time", nullptr}}},
      {"a text end time", {{"session.end_time", R"("late")"}}},
      {"no data meter", {{"session.datameter", nullptr}}},
      {"no best guess", {{"session.datameter.best_guess", nullptr}}},
      {"no capacity progression", {{"session.datameter.capacity_progression", nullptr}}},
      {"no learnability", {{"session.datameter.learnability", nullptr}}},
      {"no decision-tree overfit risk", {{"session.datameter.overfit_risk", nullptr}}},
      {"no recommendations", {{"session.datameter.recommendations", nullptr}}},
      {"a text share", {{"session.datameter.class_balance", R"([0.6, "0.4"])"}}},
      {"a short labels map", {{"session.labels_map", R"([["yes", 0]])"}}},
      {"no accuracy", {{"session.system_meter.accuracy", nullptr}}},
      {"a null best guess", {{"session.system_meter.accuracy.best_guess", "null"}}},
      {"no model accuracy", {{"session.system_meter.accuracy.model_accuracy", nullptr}}},
      {"no improvement", {{"session.system_meter.accuracy.improvement", nullptr}}},
      {"no generalization ratio", {{"session.system_meter.generalization_ratio", nullptr}}},
      {"no false-negative rate", {{"session.system_meter.false_negatives", nullptr}}},
      {"a text training accuracy", {{"session.system_meter.train_accuracy", R"("high")"}}},
      {"a null architecture efficiency",
       {{"session.system_meter.architecture_efficiency", "null"}}},
      {"no matrix labels", {{"session.system_meter.confusion_matrix_labels", nullptr}}},
      {"too few matrix labels", {{"session.system_meter.confusion_matrix_labels", R"(["abc"])"}}},
      {"a number as label", {{"session.system_meter.confusion_matrix_labels", "[0, 1]"}}},
      {"a text cell", {{"session.system_meter.train_confusion_matrix", R"([["1", 0], [0, 1]])"}}},
      {"a message without level", {{"messages", R"([{"mtype": "x", "blurb": "b"}])"}}},
      {"a text level", {{"messages", R"([{"mtype": "x", "blurb": "b", "level": "3"}])"}}},
  };
  return cases;
}

TEST_F(FullReport, DocumentsItCannotReportEndWithStatusOneAndNoOutput) {
  std::vector<Named> docs;
  for (const auto& [name, edits] : failures()) docs.push_back({name, complete_with(edits)});
  // Only the reference engine's verdict is taken here. Our side is judged through the separate
  // generator process, not through ours().
  const std::vector<Rendering> refs = reference(docs, testing::templates_folder());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    EXPECT_FALSE(refs[i].ok) << docs[i].name << ": the reference engine rendered it";
    // Each call overwrites run.json in the scratch directory.
    const testing::Outcome gen = generate(docs[i].doc);
    // The error text follows the status so that a wrong exit shows why.
    EXPECT_EQ(gen.status, 1) << docs[i].name << "\n" << gen.err;
    // Standard output must stay empty. The regex check after this has no std::regex::multiline, so
    // ^ and $ anchor to the whole of standard error, and . matches no newline. Standard error must
    // therefore be exactly one "Kind: message" line.
    EXPECT_EQ(gen.out, "") << docs[i].name;
    // The error's kind and text close standard error.
    EXPECT_TRUE(std::regex_search(gen.err, std::regex("^[A-Za-z]+(Error|Exception): .+\n$")))
        << docs[i].name << ": " << gen.err;
  }
  // Not a run report at all.
  const testing::Outcome list = generate(Value::list({1, 2}));
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out, "");
}

// The generator gets no templates folder, yet must print the same bytes as the folder-loaded
// renderer, plus one trailing newline.
TEST_F(FullReport, GeneratorPrintsTheEmbeddedTemplatesReport) {
  const testing::Outcome gen = generate(core::json_loads(kComplete));
  EXPECT_EQ(gen.status, 0) << gen.err;
  EXPECT_EQ(gen.out, complete_text() + "\n");
}

// The template's own percent macro, called where the report calls it: each
// case is one branch appended to a copy of the report.
TEST_F(FullReport, PercentMacroOfTheReport) {
  // Each call is rendered inside the report's own template, so it uses the macro as the report
  // imports it.
  const struct {
    const char* call;
    const char* expected;  // null: the rendering fails
  } cases[] = {
      {"percent(0.5)", "50.00%"},
      {"percent(1)", "100.00%"},
      {"percent(-0.05)", "-5.00%"},
      {"percent(0)", "0.00%"},
      {"percent(true)", "100.00%"},
      {"percent(0.123456, '1')", "12.3%"},
      {"percent(0.125, '0')", "12%"},
      {"percent(0.5, '2', '10')", "    50.00%"},
      {"percent(0.5, '2', '3')", "50.00%"},
      {"percent(0.5, width='9')", "   50.00%"},
      {"percent(numbr=0.5, precision='1')", "50.0%"},
      {"percent()", nullptr},
      {"percent(none)", nullptr},
      {"percent('0.5')", nullptr},
      {"percent(0.5, 2)", nullptr},
      {"percent(0.5, '2', 10)", nullptr},
      {"percent(0.5, precision=nothing)", nullptr},
      {"percent(0.5, '2', '', 4)", nullptr},
      {"percent(0.5, scale='2')", nullptr},
  };
  // Probes are appended after the real template, so the report is rendered in full before the
  // probe output.
  std::string probes = testing::read_file(testing::templates_folder() + "/full_report.txt.jinja");
  std::vector<Named> docs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each branch is guarded by its index, so a document with probe i prints only case i, in
    // brackets, so that padding stays visible.
    probes +=
        "{% if data.probe == " + std::to_string(i) + " %}[{{ " + cases[i].call + " }}]{% endif %}";
    // With no dot, "probe" lands at the top level of the document, where the template reads it as
    // data.probe.
    docs.push_back(
        {cases[i].call, edited(core::json_loads(kComplete), "probe", std::to_string(i).c_str())});
  }
  std::ofstream(dir_ + "/full_report.txt.jinja", std::ios::binary) << probes;
  // The copy puts macros.jinja beside the rewritten template, where a loader on dir_ can find it
  // as it would in the real folder.
  fs::copy_file(testing::templates_folder() + "/macros.jinja", dir_ + "/macros.jinja");
  // Our renderer now reads the probed template; the reference engine is given dir_ below.
  set_template_loader(jinja::directory_loader(dir_));
  const std::vector<Rendering> refs = reference(docs, dir_);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const Rendering mine = ours(docs[i].doc);
    // For failing calls, only failure on both sides is required; the error texts are not compared.
    if (cases[i].expected == nullptr) {
      EXPECT_FALSE(mine.ok) << cases[i].call << ": " << mine.text;
      EXPECT_FALSE(refs[i].ok) << cases[i].call;
    } else {
      // The report's last line "Error: gone" is followed by a newline, and the bracketed probe
      // output comes right after it.
      EXPECT_TRUE(mine.text.ends_with(std::string("--------\n\n    Error: gone\n[") +
                                      cases[i].expected + "]"))
          << cases[i].call << ": " << mine.text;
      // On success, the whole text must match the reference engine's.
      EXPECT_EQ(refs[i].text, mine.text) << cases[i].call;
    }
  }
}

}  // namespace
}  // namespace orvellan::reporting
