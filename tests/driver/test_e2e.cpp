// The orvellan command end to end in a temporary folder: clean-only,
// measure-only and no-fun runs on small tables, their exit codes, console
// sections and JSON reports, and that nothing temporary is left behind.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/json.hpp"
#include "core/value.hpp"
#include "tests/driver/e2e_support.hpp"

namespace fs = std::filesystem;
using driver_test::CommandRun;
using driver_test::Proc;
using driver_test::TempDir;
using orvellan::core::Value;

namespace {

const std::string kFix = std::string(ORV_FIXTURES) + "/driver/";

std::string only_cleaned_table(const std::set<std::string>& names) {
  std::string found;
  for (const auto& n : names)
    if (n.rfind("clean", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".csv") found = n;
  return found;
}

TEST(E2E, CleanOnlyWritesStateAndKeepsOnlyItsOutputs) {
  CommandRun r;
  r.go({kFix + "mixed.csv", "-cleanonly"});
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  const std::set<std::string> names = r.files();
  const std::string cleaned = only_cleaned_table(names);
  EXPECT_EQ(names, (std::set<std::string>{"clean.state", "r.json", cleaned}));
  EXPECT_EQ(driver_test::slurp(r.cwd.path / "clean.state"),
            "# State from cleaning and preprocessing\nnum_attr=3\nn_classes=2\n"
            "mapping={'yes': 0, 'no': 1}\ntarget=\"\"\nignorelabels=[]\nignorecolumns=[]\n");
  const Value& cr = r.session("clean_report");
  EXPECT_EQ(cr[Value("num_attributes")], Value(3));
  EXPECT_EQ(cr[Value("num_classes")], Value(2));
  EXPECT_EQ(cr[Value("class_mapping")][Value("yes")], Value(0));
  EXPECT_EQ(r.session("target"), Value("label"));
  EXPECT_EQ(r.session("header"), Value::list({"age", "colour", "income", "label"}));
  EXPECT_NE(r.proc.out.find("Command:"), std::string::npos);  // header section
  EXPECT_TRUE(r.tmp_empty()) << "workspace or temporary files left behind";
  // 120 rows, the text colour hashed to an integer.
  std::ifstream in(r.cwd.path / cleaned);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(std::count(first.begin(), first.end(), ','), 3) << first;
}

// A run loads what it uses: the dynamic loader lists every object it maps
// (LD_DEBUG=files, dlopen included), and a cleaning-only run maps none of
// the heavy libraries of the modules (tensors, boosted trees, ONNX) and no
// HTTPS client.
TEST(E2E, CleanOnlyLoadsNoModuleLibrary) {
  CommandRun r;
  r.go({kFix + "mixed.csv", "-cleanonly"}, {{"LD_DEBUG", "files"}});
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  ASSERT_NE(r.proc.err.find("file=libc.so.6"), std::string::npos) << "the loader reported nothing";
  for (const char* library :
       {"libtorch", "libc10", "liborvellan_torch", "libxgboost", "libdmlc", "liborvellan_xgboost",
        "libonnx", "libprotobuf", "liborvellan_onnx", "libcurl", "libicuuc"})
    EXPECT_EQ(r.proc.err.find(library), std::string::npos) << library;
  // The crypto library comes with dlopen, after the interpreter probe
  // started, never from the program's own list before main.
  for (const char* library : {"libcrypto.so"}) {
    const std::size_t listed = r.proc.err.find(std::string("file=") + library);
    ASSERT_NE(listed, std::string::npos) << library;
    const std::size_t line_end = r.proc.err.find('\n', listed);
    EXPECT_NE(r.proc.err.substr(listed, line_end - listed).find("dynamically loaded by"),
              std::string::npos)
        << r.proc.err.substr(listed, line_end - listed);
  }
}

// A local run needs numpy where python3 on PATH would find it for the
// predictor: looked up on the interpreter's module path (PYTHONPATH
// included), not imported.
TEST(E2E, LocalRunsNeedNumpyOnThePython3ModulePath) {
  {
    CommandRun r;
    TempDir bin, site;
    fs::create_symlink("/usr/bin/python3", bin.path / "python3");
    fs::create_directory(site.path / "numpy");
    std::ofstream(site.path / "numpy" / "__init__.py") << "raise ImportError('not loaded')\n";
    r.go({kFix + "mixed.csv", "-cleanonly"},
         {{"PATH", bin.path.string()}, {"PYTHONPATH", site.path.string()}});
    EXPECT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  }
  {
    // An interpreter that reports its search path and finds nothing else.
    CommandRun r;
    TempDir bin;
    std::ofstream(bin.path / "python3")
        << "#!/bin/sh\ncase \"$2\" in *sys.path*) echo \"['']\"; exit 0;; esac\nexit 1\n";
    fs::permissions(bin.path / "python3", fs::perms::owner_all);
    r.go({kFix + "mixed.csv", "-cleanonly"}, {{"PATH", bin.path.string()}});
    EXPECT_EQ(r.proc.status, 37) << r.proc.out << r.proc.err;
    EXPECT_EQ(r.critical_text(),
              "Error: Cannot run locally until all required libraries are installed.\n");
    EXPECT_NE(r.messages_of("ERROR").find("The following libraries are missing:numpy\n"),
              std::string::npos)
        << r.messages_of("ERROR");
    EXPECT_EQ(only_cleaned_table(r.files()), "");
  }
}

// An ordinary run starts one interpreter, the search-path probe; numpy is
// found in the directories it reports. The packager question is asked where
// its answer is used: with the probes' records on (beside the search path,
// the records in their order) and for -l exe. An interpreter whose path
// lacks numpy is asked about it.
TEST(E2E, InterpretersAskedByARun) {
  struct Case {
    std::string what;
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    std::string flags;  // of the real interpreter behind the stand-in
    int status;
    std::multiset<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"ordinary", {"-cleanonly"}, {}, "", 0, {"path"}},
      {"records on", {"-cleanonly"}, {{"ZADIROVE", "DEBUG"}}, "", 0, {"path", "numpy packager"}},
      {"-l exe", {"-cleanonly", "-l", "exe"}, {}, "", 28, {"path", "packager"}},
      {"numpy not on the path", {"-cleanonly"}, {}, "-S", 37, {"path", "numpy", "pip"}},
  };
  for (const auto& c : cases) {
    CommandRun r;
    TempDir bin;
    const fs::path log = bin.path / "asked";
    // The packager is never found here; everything else is the real
    // interpreter's answer.
    std::ofstream(bin.path / "python3")
        << "#!/bin/sh\nq=\ncase \"$2\" in *sys.path*) q=path;; esac\n"
        << "case \"$2\" in *\"found('numpy')\"*) q=\"$q numpy\";; esac\n"
        << "case \"$2\" in *PyInstaller*) q=\"$q packager\";; esac\n"
        << "case \"$2\" in *\"import pip\"*) q=pip;; esac\n"
        << "echo \"${q# }\" >> " << log << "\n"
        << "case \"$q\" in *packager) echo 'answers 0 0'; exit 0;; esac\n"
        << "exec /usr/bin/python3 " << c.flags << " \"$@\"\n";
    fs::permissions(bin.path / "python3", fs::perms::owner_all);
    std::map<std::string, std::string> env = c.env;
    env["PATH"] = bin.path.string() + ":/usr/bin:/bin";
    std::vector<std::string> words = {kFix + "mixed.csv"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    r.go(words, env);
    EXPECT_EQ(r.proc.status, c.status) << c.what << "\n" << r.proc.out << r.proc.err;
    std::multiset<std::string> asked;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) asked.insert(line);
    EXPECT_EQ(asked, c.asked) << c.what;
    if (!c.env.empty()) {
      std::size_t at = 0;
      for (const char* record :
           {"DEBUG Checking environment by running python3 -c \"import sys;print(sys.path)\"\n",
            "DEBUG PYTHONPATH=[", "DEBUG PyInstaller.__main__ failed import\n",
            "DEBUG canlocal() is true\n"}) {
        at = r.proc.err.find(record, at);
        ASSERT_NE(at, std::string::npos) << record << " in its place:\n" << r.proc.err;
      }
    }
  }
}

// The search-path interpreter is started at the program's first moment. A
// rejected ZADIROVE still ends the run with 69 and its message alone, after
// that interpreter has ended (one left writing into the closed pipe would
// complain on the console).
TEST(E2E, RejectedLogLevelEndsAfterTheFirstInterpreter) {
  CommandRun r;
  TempDir bin;
  const fs::path ended = bin.path / "ended";
  std::ofstream(bin.path / "python3")
      << "#!/bin/sh\nsleep 0.2\n/usr/bin/python3 \"$@\"\necho $? > " << ended << "\n";
  fs::permissions(bin.path / "python3", fs::perms::owner_all);
  r.go({kFix + "mixed.csv", "-cleanonly"},
       {{"ZADIROVE", "bogus"}, {"PATH", bin.path.string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.proc.status, 69);
  EXPECT_EQ(r.proc.out,
            "Error configuring logger. Likely ZADIROVE not 'DEBUG, INFO, WARNING, ERROR, "
            "CRITICAL, NONE'. Exiting.\n");
  EXPECT_EQ(r.proc.err, "");
  EXPECT_EQ(driver_test::slurp(ended), "0\n");
}

// numpy is looked up in the printed list while the interpreter ends; only
// the whole output counts: a list followed by more text is no list, so
// numpy is asked of the interpreter (which here lacks it), even though the
// listed folder holds it.
TEST(E2E, NumpyLookedUpAheadOnlyInTheReportedPath) {
  CommandRun r;
  TempDir bin;
  fs::create_directory(bin.path / "numpy");
  std::ofstream(bin.path / "python3")
      << "#!/bin/sh\ncase \"$2\" in *sys.path*) echo \"['" << bin.path.string()
      << "']\"; sleep 0.2; echo more; exit 0;; esac\necho 'answers 0 0'\n";
  fs::permissions(bin.path / "python3", fs::perms::owner_all);
  r.go({kFix + "mixed.csv", "-cleanonly"}, {{"PATH", bin.path.string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.proc.status, 37) << r.proc.out << r.proc.err;
  EXPECT_NE(r.messages_of("WARNING").find(
                "Warning: We recommend to have Python3 installed and in your path.\n"),
            std::string::npos)
      << r.messages_of("WARNING");
}

TEST(E2E, CleanOnlyTextHeavyAndHeaderlessTables) {
  {
    CommandRun r;
    r.go({kFix + "words.csv", "-cleanonly", "-ignorecolumns", "note"});
    ASSERT_EQ(r.proc.status, 0) << r.proc.out;
    const std::string state = driver_test::slurp(r.cwd.path / "clean.state");
    EXPECT_NE(state.find("num_attr=2\n"), std::string::npos) << state;
    EXPECT_NE(state.find("ignorecolumns=[\"note\",]\n"), std::string::npos) << state;
    EXPECT_EQ(r.session("clean_report")[Value("ignore_columns")], Value::list({"note"}));
  }
  {
    CommandRun r;
    r.go({kFix + "headerless.csv", "-headerless", "-cleanonly", "-q"});
    ASSERT_EQ(r.proc.status, 0) << r.proc.out;
    EXPECT_EQ(r.session("header"), Value::list({0, 1, 2, 3}));
    EXPECT_EQ(r.proc.out.find("Command:"), std::string::npos);  // -q: no sections
    EXPECT_TRUE(r.tmp_empty());
  }
}

TEST(E2E, MeasureOnlyPrintsTheDataMeterAndLeavesNothing) {
  CommandRun r;
  r.go({kFix + "mixed.csv", "-measureonly"});
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  EXPECT_NE(r.proc.out.find("Pre-training Measurements"), std::string::npos) << r.proc.out;
  EXPECT_EQ(r.files(), (std::set<std::string>{"r.json"}));
  EXPECT_TRUE(r.tmp_empty());
  const Value& dm = r.session("datameter");
  ASSERT_TRUE(dm.is_dict());
  EXPECT_TRUE(dm[Value("end_time")].is_float());
  std::string notes;
  for (const auto& n : dm[Value("recommendations")][Value("notes")].as_list())
    notes += n.as_str() + "\n";
  EXPECT_NE(notes.find("We recommend using"), std::string::npos) << notes;
  EXPECT_NE(notes.find("effort option -e with a value of 5"), std::string::npos) << notes;
  EXPECT_EQ(r.session("estimate_decision_tree")[Value("prime_time_estimate")],
            Value("a few seconds"));
  EXPECT_EQ(r.session("algorithm"), Value("RF"));
  // No model-kind note in an early exit.
  EXPECT_EQ(notes.find("Defaulting to"), std::string::npos);
}

TEST(E2E, RankingRecordsInputColumnsAndExtendsTheIgnoredList) {
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> columns;  // what an ignored entry may name
  };
  const std::vector<Case> cases = {
      {{kFix + "mixed.csv", "-measureonly", "-rank"}, {"age", "colour", "income"}},
      {{kFix + "headerless.csv", "-headerless", "-measureonly", "-rank"}, {"0", "1", "2"}},
  };
  for (const auto& c : cases) {
    CommandRun r;
    r.go(c.args);
    ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
    EXPECT_NE(r.proc.out.find("Attribute Ranking:"), std::string::npos) << r.proc.out;
    const Value& ar = r.session("attributerank");
    const std::size_t selected = ar[Value("to_select_idxs")].as_list().size();
    const std::size_t ignored = ar[Value("to_ignore_idxs")].as_list().size();
    EXPECT_EQ(selected + ignored + ar[Value("noncontributing_idxs")].as_list().size(), 3u);
    for (const char* key : {"to_select_idxs", "to_ignore_idxs"})
      for (const auto& v : ar[Value(key)].as_list()) EXPECT_LT(v.as_int(), 3);
    const auto& ign = r.session("ignorecolumns").as_list();
    EXPECT_EQ(ign.size(), ignored);
    for (const auto& v : ign) EXPECT_TRUE(c.columns.count(v.as_str())) << v.as_str();
    EXPECT_EQ(r.files(), (std::set<std::string>{"r.json"}));
    EXPECT_TRUE(r.tmp_empty());
  }
}

TEST(E2E, NoFunEndsAfterMeasuringWhenSomethingWasCounted) {
  CommandRun r;
  r.go({kFix + "mixed.csv", "-nofun", "-nsamples", "50", "-q"});
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  EXPECT_NE(r.messages_of("WARNING").find("Results on subsampled data may differ"),
            std::string::npos);
  EXPECT_TRUE(r.has_session("datameter"));
  EXPECT_EQ(r.files(), (std::set<std::string>{"r.json"}));
  EXPECT_TRUE(r.tmp_empty());
}

TEST(E2E, InputsUnpackedAndMerged) {
  CommandRun r;
  // A .gz input is unpacked into the current folder and stays there.
  {
    std::ifstream in(kFix + "mixed.csv", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    gzFile gz = gzopen((r.cwd.path / "t.csv.gz").c_str(), "wb");
    gzwrite(gz, s.str().data(), static_cast<unsigned>(s.str().size()));
    gzclose(gz);
  }
  r.go({"t.csv.gz", kFix + "mixed.csv", "-measureonly", "-q"});
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  EXPECT_EQ(r.files(), (std::set<std::string>{"r.json", "t.csv", "t.csv.gz"}));
  EXPECT_EQ(driver_test::slurp(r.cwd.path / "t.csv"), driver_test::slurp(kFix + "mixed.csv"));
  // Both copies of the 120 rows were measured; the merged table is gone.
  EXPECT_EQ(r.session("datameter")[Value("instances")], Value(240));
  EXPECT_TRUE(r.tmp_empty());
}

TEST(E2E, UsersOwnMergedFileIsNeverTouched) {
  CommandRun r;
  { std::ofstream(r.cwd.path / "mergedfiles.csv") << "mine\n"; }
  r.go({kFix + "mixed.csv", kFix + "mixed.csv", "-measureonly", "-q"});
  EXPECT_EQ(r.proc.status, 49);
  EXPECT_EQ(driver_test::slurp(r.cwd.path / "mergedfiles.csv"), "mine\n");
  EXPECT_TRUE(r.tmp_empty());
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* critical;
};

TEST(E2E, ExitCodesAndMessages) {
  const std::vector<ExitCase> cases = {
      {"missing input", {"nope.csv", "-cleanonly"}, 49, "Error: File not found: nope.csv"},
      {"bad url",
       {"http://127.0.0.1:9/x.csv", "-cleanonly"},
       49,
       "Error: URL cannot be opened: http://127.0.0.1:9/x.csv"},
      {"target not in header",
       {kFix + "mixed.csv", "-target", "nope", "-cleanonly"},
       50,
       "The specified target nope could not be found in header."},
      {"headerless target out of range",
       {kFix + "headerless.csv", "-headerless", "-target", "4", "-cleanonly"},
       50,
       "The file is headerless and the specified target column index 4 does not exist "
       "(valid indices are [0, ..., 3])."},
      {"ignored index out of bounds",
       {kFix + "headerless.csv", "-headerless", "-ignorecolumns", "7", "-cleanonly"},
       100,
       "A provided ignore columns index is out of bounds"},
      {"all ignored",
       {kFix + "headerless.csv", "-headerless", "-ignorecolumns", "0,1,2", "-cleanonly"},
       51,
       "Error: Cannot ignore all features. Header length: 4, Number of Ignored Columns: 3"},
      {"one class left",
       {kFix + "mixed.csv", "-ignoreclasses", "yes", "-cleanonly"},
       67,
       "\nThere must be at least two classes in the data after removing classes. The data "
       "contained 2 classes and 1 class was removed."},
      {"class not in data",
       {kFix + "mixed.csv", "-ignoreclasses", "maybe", "-cleanonly"},
       68,
       "Classes to be removed not in the data: ['maybe']"},
      {"csv output",
       {kFix + "mixed.csv", "-o", "out.csv"},
       46,
       "Error: To prevent potential loss of data, orvellan will not create files ending with "
       "csv."},
      {"nclasses",
       {kFix + "mixed.csv", "-nc", "3", "-measureonly"},
       51,
       "Error: Found 2 classes in input. Parameter --nclasses enforces 3."},
      {"an error past the ranking step",
       {kFix + "mixed.csv", "-rank", "-usecolumns", "colour", "-ignorecolumns", "colour", "-q"},
       231,
       "Error 1 is not in list"},
      {"an infinite cell",
       {"@inf.csv", "-measureonly", "-y"},
       54,
       "Error: The attribute column 'a' holds a value that is not finite ('inf') on line 4 of "
       "the input."},
      {"a number beyond the double range",
       {"@big.csv", "-measureonly", "-y"},
       54,
       "holds a value that is not finite ('1e400') on line 2"},
      {"bytes that are not UTF-8 in the first read block",
       {"@early.csv", "-cleanonly"},
       54,
       "Error: 'utf-8' codec can't decode byte 0xff in position 10: invalid start byte"},
      {"bytes that are not UTF-8 later in the table",
       {"@late.csv", "-cleanonly"},
       54,
       "Error: 'utf-8' codec can't decode byte 0xff in position "},
      {"single instance class",
       {kFix + "headerless.csv", "-headerless", "-target", "2", "-nsamples", "3", "-cleanonly"},
       59,
       "Error: User abort."},
  };
  std::string late = "a,b\n";
  for (int i = 0; i < 2000; ++i) late += std::to_string(i) + (i % 2 ? ",x\n" : ",y\n");
  late += "1,\xff\n";
  const std::map<std::string, std::string> tables = {
      {"inf.csv", "a,b\n1,x\n2,y\ninf,x\n3,y\n"},
      {"big.csv", "a,b\n1e400,x\n2,y\n3,x\n"},
      {"early.csv", "a,b\n1,x\n2,\xff\n"},
      {"late.csv", late},
  };
  for (auto c : cases) {
    CommandRun r;
    for (auto& word : c.args) {
      if (word[0] != '@') continue;
      word = word.substr(1);
      std::ofstream(r.cwd.path / word, std::ios::binary) << tables.at(word);
    }
    r.go(c.args);
    EXPECT_EQ(r.proc.status, c.status) << c.name << "\n" << r.proc.out << r.proc.err;
    EXPECT_NE(r.critical_text().find(c.critical), std::string::npos)
        << c.name << ": " << r.critical_text();
    EXPECT_TRUE(r.tmp_empty()) << c.name;
    EXPECT_FALSE(fs::exists(r.cwd.path / "mergedfiles.csv")) << c.name;
  }
}

// The class column among -usecolumns is no column for the ranker to keep.
TEST(E2E, RankingWithTheTargetAmongTheUsedColumns) {
  CommandRun r;
  r.go({kFix + "mixed.csv", "-measureonly", "-rank", "-usecolumns", "age,label"});
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err << r.critical_text();
  EXPECT_NE(r.proc.out.find("Attribute Ranking:"), std::string::npos) << r.proc.out;
  EXPECT_TRUE(r.tmp_empty());
}

}  // namespace
