// The data-meter tool end to end, its table checks, the progression and the
// verdict rules of both reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "state/qdvstate.hpp"
#include "tools/capacity.hpp"
#include "tools/registry.hpp"

// The process environment, copied by run_process so the spawned tool inherits everything except
// its own logging level.
extern char** environ;

#include "state/state_test_util.hpp"
#include "tools/tool_test_support.hpp"

namespace orvellan::tools::capacity {
namespace {

namespace fs = std::filesystem;

using Outcome = testing_support::ToolOutcome;

// Runs the tool's entry point in this process with its standard output and standard error
// captured, together with its return status.
Outcome run_tool(const std::vector<std::string>& args) {
  return testing_support::run_captured(run, args);
}

class ToolDir : public testing_support::ToolTempDir {
 protected:
  // Each test gets a temporary directory with this prefix, and the tool's state file is expected
  // at model.qdv inside it, next to the input.
  ToolDir() : ToolTempDir("orv-capacity-") {}
  std::string state_path() const { return path("model.qdv"); }
};

// Two classes of `per_class` rows each, three attributes.
std::string table_text(int per_class, std::uint32_t seed, int classes = 2) {
  // Rows are grouped by class, and class c adds c to the first attribute's draw, so the classes
  // differ. The fixed seed makes each table repeatable: table_text(60, 1) always gives the same
  // 120 rows of three attributes and a label.
  core::LegacyRandomState rng(seed);
  std::ostringstream s;
  for (int c = 0; c < classes; ++c)
    for (int i = 0; i < per_class; ++i)
      s << rng.randint(0, 6) + c << "," << rng.randint(0, 4) << "," << rng.randint(0, 3) << "," << c
        << "\n";
  return s.str();
}

TEST_F(ToolDir, JsonReportGoesToOutputAndState) {
  const std::string input = write("clean.csv", table_text(60, 1));
  // The tool writes the state file to the input's directory, and this test checks both that file
  // and the printed JSON.
  const Outcome o = run_tool({"-inputfile", input, "-json"});
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_FALSE(o.out.empty());
  EXPECT_EQ(o.out.back(), '\n');
  const core::Value report = core::json_loads(o.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.as_dict()) keys.push_back(k.as_str());
  // The key order is checked as well as the key set, because the printed report is compared as
  // text with the stored report.
  EXPECT_EQ(keys, (std::vector<std::string>{"instances", "attributes", "class_balance",
                                            "learnability", "classes", "best_guess", "overfit_risk",
                                            "capacity_progression", "recommended",
                                            "data_sufficiency", "recommendations"}));
  EXPECT_EQ(report["instances"], core::Value(120));
  EXPECT_EQ(report["attributes"], core::Value(3));
  // 60 rows a class: the placeholder progression.
  EXPECT_EQ(report["capacity_progression"]["value"], core::Value("Dataset too small"));
  EXPECT_EQ(report["data_sufficiency"], core::Value("Not enough data to measure sufficiency"));
  EXPECT_EQ(report["recommended"]["model"], core::Value("RF"));
  // The text is the state's report, written as Python writes it.
  state::QDVModel qdv(state_path());
  qdv.load();
  // The printed JSON is the state's measurement dict serialized with json_dumps plus one line end.
  EXPECT_EQ(core::json_dumps(qdv.measurement_dict) + "\n", o.out);
  EXPECT_EQ(o.err, "");  // the default level ERROR logs nothing
}

TEST_F(ToolDir, TextRunLeavesTheSameStateAndKeepsOtherFields) {
  const std::string input = write("clean.csv", table_text(60, 2));
  {
    // A state written beforehand with unrelated fields set, to show that the tool updates only its
    // report.
    state::QDVModel earlier(state_path());
    earlier.n_classes = 7;
    earlier.train_perc = 0.6;
    earlier.systemmeter = "kept";
    earlier.save();
  }
  const Outcome text = run_tool({"-inputfile", input});
  ASSERT_EQ(text.status, 0) << text.err;
  // The text report starts the output, and rfind at position 0 is a prefix check.
  EXPECT_EQ(text.out.rfind("Data:\nNumber of instances: 120\nNumber of attributes: 3\n", 0), 0U)
      << text.out;
  state::QDVModel after_text(state_path());
  after_text.load();
  EXPECT_EQ(after_text.n_classes, 7);
  EXPECT_EQ(after_text.train_perc, 0.6);
  EXPECT_EQ(after_text.systemmeter, "kept");
  const Outcome json = run_tool({"-inputfile", input, "-json"});
  state::QDVModel after_json(state_path());
  after_json.load();
  // Text and JSON runs on the same input leave identical reports in the state.
  EXPECT_EQ(core::json_dumps(after_json.measurement_dict),
            core::json_dumps(after_text.measurement_dict));
}

TEST_F(ToolDir, ABareFileNameKeepsTheStateInTheCurrentDirectory) {
  write("clean.csv", table_text(60, 6));
  const fs::path before = fs::current_path();
  // The working directory is changed so the input can be given by a bare name, and it is restored
  // before the checks run.
  fs::current_path(dir_);
  const Outcome o = run_tool({"-inputfile", "clean.csv", "-json"});
  fs::current_path(before);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::exists(state_path()));
  // The state must land in the current directory, not at the file-system root.
  EXPECT_FALSE(fs::exists("/model.qdv"));
}

TEST_F(ToolDir, ChecksOnTheTable) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {{"", "Not enough instances!\n"},
               {"1,0\n", "Not enough instances!\n"},
               {"# only a comment\n\n", "Not enough instances!\n"},
               {"1\n0\n1\n", "Not enough input dimensions!\n"}};
  for (const auto& c : cases) {
    const Outcome o = run_tool({"-inputfile", write("t.csv", c.text)});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, c.err) << c.text;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(fs::exists(state_path()));
  // Labels 1, 2, 1 do not start at 0 and labels 0, 2 leave a gap, so both throw ValueError with
  // this text.
  for (const std::string labels : {"1,1\n2,2\n3,1\n", "1,0\n2,2\n"}) {
    try {
      run_tool({"-inputfile", write("t.csv", labels)});
      ADD_FAILURE() << "no error for " << labels;
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), "Datameter requires the labels to be contiguous.");
    }
  }
  // A non-numeric cell, a ragged row and a missing file throw instead of returning a status.
  EXPECT_THROW(run_tool({"-inputfile", write("t.csv", "1,0\n2,x\n")}), core::ValueError);
  EXPECT_THROW(run_tool({"-inputfile", write("t.csv", "1,0\n2,1,3\n")}), core::ValueError);
  EXPECT_THROW(run_tool({"-inputfile", (dir_ / "missing.csv").string()}), core::FileNotFoundError);
}

TEST_F(ToolDir, OneClassGetsItsOwnReportEvenWithJson) {
  std::string text;
  // Ten rows whose label is always 0, with attributes r and r % 3: one class, two attributes.
  for (int r = 0; r < 10; ++r) text += std::to_string(r) + "," + std::to_string(r % 3) + ",0\n";
  const Outcome o = run_tool({"-inputfile", write("t.csv", text), "-json"});
  EXPECT_EQ(o.status, 0);
  // With one class the tool prints this fixed text report even though -json was given, and it
  // writes no state.
  EXPECT_EQ(o.out,
            "Data:\n"
            "Number of instances: 10\n"
            "Number of attributes:  2\n"
            "Number of classes: 1\n"
            "Class balance: 100%\n"
            "\n"
            "Learnability:\n"
            "Best guess accuracy: 100.00%\n"
            "Capacity progression (# of decision points): [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n"
            "Decision Tree: 0 parameters\n"
            "Estimated Memory Equivalent Capacity for Neural Networks: 3 parameters\n"
            "\n"
            "Risk that model needs to overfit for 100% accuracy...\n"
            "using Decision Tree: 0.00%\n"
            "using Neural Networks: 0.00%\n"
            "\n"
            "Expected Generalization...\n"
            "using Decision Tree: 3.33 bits/bit\n"
            "using a Neural Network: 3.33 bits/bit\n"
            "\n"
            "Recommendations:\n"
            "Warning: Machine Learning not recommended.\n");
  EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(ToolDir, HelpAndUsage) {
  const Outcome help = run_tool({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("System meter"), std::string::npos);
  EXPECT_NE(help.out.find("Use inputfile rather than stdin"), std::string::npos);
  EXPECT_NE(help.out.find("report measurements as json"), std::string::npos);
  const Outcome bad = run_tool({"-bogus"});
  // An unknown option ends with status 2 and an argparse-style message on standard error.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unrecognized arguments: -bogus"), std::string::npos);
}

TEST_F(ToolDir, RunsThroughTheToolTable) {
  // The registry is filled first, and then the tool is looked up by name and run through the
  // common tool runner with its own output streams.
  register_all_tools();
  const quandrivel::ToolInfo* tool = quandrivel::ToolRegistry::instance().find("capacity");
  ASSERT_NE(tool, nullptr);
  EXPECT_FALSE(tool->long_job);
  const std::string input = write("clean.csv", table_text(60, 3));
  std::ostringstream out, err;
  quandrivel::ToolIO io{out, err};
  EXPECT_EQ(quandrivel::run_tool(*tool, {"-inputfile", input, "-json"}, io), 0);
  EXPECT_EQ(core::json_loads(out.str())["instances"], core::Value(120));
  EXPECT_TRUE(fs::exists(state_path()));
}

// Runs the tool as a process of its own with ZADIROVE set.
Outcome run_process(const std::vector<std::string>& args, const std::string& level,
                    const fs::path& dir) {
  // Standard output and standard error of the child are opened on fds 1 and 2 as files in dir and
  // truncated, so each run reads only its own output.
  const std::string out_path = (dir / "stdout.txt").string();
  const std::string err_path = (dir / "stderr.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The tool is started through the shared binary with "capacity" as the first argument, followed
  // by the test's arguments.
  std::vector<std::string> words = {std::string(ORV_BIN_DIR) + "/orvellan-tool", "capacity"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("ZADIROVE=", 0) != 0) env_words.emplace_back(*e);
  env_words.push_back("ZADIROVE=" + level);
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  Outcome o;
  o.status = -1;
  // posix_spawn takes argv[0] as a path without a PATH search. The status stays -1 if the spawn
  // fails or the child does not exit normally.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Reads a whole file as bytes; a file that cannot be opened gives an empty string.
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  o.out = slurp(out_path);
  o.err = slurp(err_path);
  return o;
}

TEST_F(ToolDir, DiagnosticRecordsInStepOrder) {
  const std::string input = write("clean.csv", table_text(60, 5));
  const Outcome o = run_process({"-inputfile", input, "-json"}, "info", dir_);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string banner(100, '#');
  // The log lines must appear on standard error in this order. The JSON report is logged too,
  // starting with its "instances" key.
  const std::vector<std::string> steps = {banner,
                                          std::string(50, ' ') + "Starting Capacity.",
                                          "minority_instances: 60",
                                          "Getting naive capacity.",
                                          "Measuring with SKLearn MLP.",
                                          "Measuring with SKLearn RF.",
                                          "Reported data measurements in machine-readable format.",
                                          "{\"instances\": 120",
                                          std::string(50, ' ') + "Ending Capacity."};
  // Each search starts where the previous match ended, so a step found only before an earlier step
  // counts as out of order.
  std::size_t at = 0;
  for (const auto& step : steps) {
    const std::size_t found = o.err.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << o.err;
    at = found + step.size();
  }
  EXPECT_EQ(core::json_loads(o.out)["instances"], core::Value(120));
  // At the default level nothing is written to standard error.
  const Outcome quiet = run_process({"-inputfile", input, "-json"}, "ERROR", dir_);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, o.out);
}

// A directory or an unreadable file fails with the loader's error, never as
// an empty table; as a process of its own the tool then ends with status 1
// and the error's kind and text as its last line.
TEST_F(ToolDir, UnreadableInputsFailWithTheLoadersError) {
  const std::string locked = write("locked.csv", table_text(5, 1));
  // Every permission bit is removed. A process that can still open the file, such as one run as
  // root, skips the permission case.
  fs::permissions(locked, fs::perms::none);
  const bool can_lock = !std::ifstream(locked).good();  // root reads anyway
  struct Case {
    std::string path;
    std::string last_line;
  };
  std::vector<Case> cases = {
      {dir_.string(), "IsADirectoryError: [Errno 21] Is a directory: '" + dir_.string() + "'"}};
  if (can_lock)
    cases.push_back({locked, "PermissionError: [Errno 13] Permission denied: '" + locked + "'"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // In this process the loader's error comes out as a PyError; as a separate process,
    // failure_reason takes the final line of standard error.
    EXPECT_THROW(run_tool({"-inputfile", c.path, "-json"}), core::PyError);
    const Outcome o = run_process({"-inputfile", c.path, "-json"}, "ERROR", dir_);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(quandrivel::failure_reason(o.err), c.last_line);
  }
  EXPECT_FALSE(fs::exists(state_path()));
}

TEST(Labels, UniqueContiguousClean) {
  // unique keeps the first-seen order: 1, 0, 1, 2, 0 gives 1, 0, 2.
  EXPECT_EQ(unique({1, 0, 1, 2, 0}), (std::vector<double>{1, 0, 2}));
  EXPECT_TRUE(iscontiguous({}));
  EXPECT_TRUE(iscontiguous({0.5, 1.5}));
  EXPECT_FALSE(iscontiguous({0, 0.5}));
  EXPECT_TRUE(iscontiguous({2, 0, 1}));
  EXPECT_FALSE(iscontiguous({1, 2}));
  // clean_labels works in place and returns the same table. Labels 3, 7, 5 become their ranks
  // among the sorted distinct labels: 3 becomes 0, 7 becomes 2, 5 becomes 1.
  Table t = Table::from_rows({{1, 3}, {2, 7}, {3, 5}});
  Table& same = clean_labels(t);
  EXPECT_EQ(&same, &t);
  EXPECT_EQ(t.label(0), 0.0);
  EXPECT_EQ(t.label(1), 2.0);
  EXPECT_EQ(t.label(2), 1.0);
  // Labels that are already 0 and 1 leave the table unchanged.
  Table ok = Table::from_rows({{1, 1}, {2, 0}});
  const Table before = ok;
  clean_labels(ok);
  EXPECT_EQ(ok, before);
}

TEST(Loading, CommentsBlanksAndNumbers) {
  // A trailing comment, an empty line and a whitespace-only line are skipped; spaces around cells
  // and exponents are accepted.
  std::istringstream in("1, 2.5,0 # note\n\n  \n-3,1e2,1\n");
  const Table t = load_table(in);
  EXPECT_EQ(t.rows(), 2U);
  EXPECT_EQ(t.cols(), 3U);
  EXPECT_EQ(t(0, 1), 2.5);
  EXPECT_EQ(t(1, 1), 100.0);
}

// A stream that cannot seek, as standard input from a pipe.
class OneWayBuffer : public std::streambuf {
 public:
  // The get area covers the whole string, and since no seek functions are overridden,
  // std::streambuf's default seeks fail as they would on a pipe.
  explicit OneWayBuffer(std::string text) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 private:
  std::string text_;
};

// Every cell reads as Python's float() reads it, bit for bit, wherever it
// lies: long mantissas, values beyond the double range, subnormals, signs,
// blanks, CRLF line ends, comments, and a row longer than the loader's read
// buffer; through a file and through a stream that cannot seek.
TEST(Loading, CellsReadAsPythonFloatReadsThem) {
  std::vector<std::string> cells = {"0",
                                    "-0.0",
                                    "+3.0",
                                    "2.0",
                                    "17.00",
                                    "0.25",
                                    "0.1",
                                    " 7 ",
                                    "\t8.5",
                                    "00012.50",
                                    ".5",
                                    "5.",
                                    "1E5",
                                    "1e22",
                                    "1e23",
                                    "9007199254740993.0",
                                    "9007199254740993",
                                    "123.456e-5",
                                    "1_000.5",
                                    "0.1000000000000000055511151231257827021181583404541015625",
                                    "123456789012345678901234567890",
                                    "3.14159265358979323846264338327950288419716939937510",
                                    "2.2250738585072011e-308",
                                    "2.2250738585072014e-308",
                                    "4.9e-324",
                                    "2.4703282292062327e-324",
                                    "2.4703282292062328e-324",
                                    "1e-400",
                                    "1e400",
                                    "-1e400",
                                    "1.7976931348623157e308",
                                    "1.7976931348623159e308",
                                    "inf",
                                    "-Infinity",
                                    "nan",
                                    "-nan",
                                    "12345678901234567890.0",
                                    "0.000001",
                                    "1e-7",
                                    "-123456.789e3"};
  // A cell of more than 1.2 million characters, so one row spans more than one read of the
  // loader's buffer.
  cells.push_back("0." + std::string(1200000, '0') + "17");  // longer than the read buffer
  // CRLF line ends, a leading comment, a trailing note on every third row, and a blank line plus a
  // comment-only line after every fourth row.
  std::string text = "# leading comment\r\n\r\n";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    text += cells[i] + "," + std::to_string(i);
    text += i % 3 == 0 ? " # note\r\n" : "\r\n";
    if (i % 4 == 0) text += "  \t\r\n# comment only\n";
  }
  text.resize(text.size() - 2);  // the last row without its line end

  testing::TempDir dir;
  std::string listed;
  for (const auto& c : cells) listed += c + "\n";
  testing::write_text(dir.file("cells.txt"), listed);
  // The oracle prints float(line) for each cell as the hex of its little-endian double; the [:-1]
  // drops the empty piece after the final line end.
  testing::write_text(dir.file("oracle.py"),
                      "import struct, sys\n"
                      "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
                      "    print(struct.pack('<d', float(line)).hex())\n");
  const auto oracle =
      testing::run_process({"/usr/bin/python3", dir.file("oracle.py"), dir.file("cells.txt")});
  ASSERT_EQ(oracle.status, 0) << "python3 is needed for this test";
  std::vector<std::string> expected;
  std::istringstream lines(oracle.out);
  for (std::string line; std::getline(lines, line);) expected.push_back(line);
  ASSERT_EQ(expected.size(), cells.size());

  testing::write_text(dir.file("table.csv"), text);
  OneWayBuffer one_way(text);
  std::istream piped(&one_way);
  // The same text is parsed twice, from the file path and from the stream that cannot seek, and
  // both tables must match the oracle.
  const Table tables[] = {read_table_file_any(dir.file("table.csv")), load_table(piped)};
  for (const Table& t : tables) {
    ASSERT_EQ(t.rows(), cells.size());
    ASSERT_EQ(t.cols(), 2U);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // The double's bits are written out lowest byte first to match the oracle's order; for
      // example 1.0, 0x3FF0000000000000, becomes "000000000000f03f".
      const auto bits = std::bit_cast<std::uint64_t>(t(i, 0));
      char hex[17];
      for (int b = 0; b < 8; ++b)
        std::snprintf(hex + 2 * b, 3, "%02x", static_cast<unsigned>((bits >> (8 * b)) & 0xFF));
      EXPECT_EQ(hex, expected[i]) << "cell " << i << ": " << cells[i].substr(0, 40);
      // The second column holds the row index, so any dropped, repeated or shifted row shows up
      // here.
      EXPECT_EQ(t(i, 1), static_cast<double>(i));
    }
  }
}

// The errors name the cell as the line splitting leaves it and count rows
// without the blank and comment lines.
TEST(Loading, ErrorsNameTheCellAndTheRow) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 in every message. Conversion messages count data rows from 0, so the
  // second data row is row 1, while the column-change messages give that row as row 2. Blank and
  // comment lines are not counted, whitespace around a bad cell is trimmed, a lone CR is not a
  // line end, and quotes stay in the cell.
  const std::vector<Case> cases = {
      {"1,2\n# c\n\n3\n",
       "the number of columns changed from 2 to 1 at row 2; use `usecols` to "
       "select a subset and avoid this error"},
      {"1,2\n3,4,5",
       "the number of columns changed from 2 to 3 at row 2; use `usecols` to "
       "select a subset and avoid this error"},
      {"1,2\r\n\r\n3, x \r\n", "could not convert string 'x' to float64 at row 1, column 2."},
      {"1,,2\n", "could not convert string '' to float64 at row 0, column 2."},
      {"1,2,\n", "could not convert string '' to float64 at row 0, column 3."},
      {"1\r2,3\n", "could not convert string '1\r2' to float64 at row 0, column 1."},
      {"1,2\n3,1e\n", "could not convert string '1e' to float64 at row 1, column 2."},
      {"\"1\",2\n", "could not convert string '\"1\"' to float64 at row 0, column 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    try {
      load_table(in);
      ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Comments and blank lines alone give an empty 0 by 0 table, not an error.
  std::istringstream empty("# nothing\n\n");
  const Table none = load_table(empty);
  EXPECT_EQ(none.rows(), 0U);
  EXPECT_EQ(none.cols(), 0U);
}

// A large file is read in segments side by side: the table, and the first
// error in file order with its row number, are the one-pass loader's
// wherever the segments are cut (blank and comment lines among them).
TEST(Loading, LargeFilesReadInSegmentsAsInOnePass) {
  constexpr std::size_t kRows = 700000;
  // 700000 data rows with a blank or comment line after every thousandth, so segment cuts can fall
  // among skipped lines.
  std::vector<std::string> lines = {"# head", "", "  "};
  for (std::size_t r = 0; r < kRows; ++r) {
    lines.push_back(std::to_string(r) + "," + std::to_string(r % 97) + ".25," +
                    std::to_string(r % 3));
    if (r % 1000 == 7) lines.push_back(r % 2000 == 7 ? "# note" : " \t");
  }
  struct Damage {
    std::size_t at;  // line replaced
    std::string line;
  };
  // The damage cases cover no damage, two errors where the earlier one in the file must win, an
  // extra column, and a first data row of two columns, after which every three-column row is the
  // change.
  const std::vector<std::vector<Damage>> cases = {
      {},
      {{500000, "1,x,0"}, {650000, "1,2"}},
      {{120000, "1,2"}, {690000, "y,1,0"}},
      {{400000, "1,2,3,z"}},
      {{0, "# first rows blank"}, {3, "5,6"}, {600000, "1,2,3"}},
  };
  testing::TempDir dir;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<std::string> damaged = lines;
    for (const Damage& d : cases[k]) damaged[d.at] = d.line;
    std::string text;
    for (const std::string& line : damaged) text += line + "\n";
    // 9 << 20 is 9437184 bytes, the size above which read_table_file_any reads in segments.
    ASSERT_GT(text.size(), std::size_t{9} << 20);  // above the size read in segments
    const std::string path = dir.file("large" + std::to_string(k) + ".csv");
    testing::write_text(path, text);
    std::istringstream in(text);
    std::string one_pass_error;
    Table one_pass;
    try {
      // The one-pass result comes from a string stream, which the segmented reader is not used
      // for.
      one_pass = load_table(in);
    } catch (const core::ValueError& e) {
      one_pass_error = e.what();
    }
    try {
      const Table segmented = read_table_file_any(path);
      EXPECT_EQ(one_pass_error, "");
      // Either both readers succeed with equal tables, or both fail with the same message.
      EXPECT_EQ(segmented, one_pass);
    } catch (const core::ValueError& e) {
      EXPECT_NE(one_pass_error, "");
      EXPECT_EQ(std::string(e.what()), one_pass_error);
    }
  }
}

// With the split-file text asked for, a file of a few hundred KiB is read in
// segments too: the same table, text and first error as in one pass.
TEST(Loading, SplitTextReadInSegmentsAsInOnePass) {
  // 30000 rows that mix number forms, trailing notes on every 500th row, and a leading comment and
  // a blank line.
  std::vector<std::string> lines = {"# head", ""};
  for (int r = 0; r < 30000; ++r) {
    const char* forms[] = {"1", "0.50", "+3", "1e2", "-0.0", "2.0", " 7 "};
    lines.push_back(std::to_string(r % 89) + "," + forms[r % 7] + "," + std::to_string(r % 4) +
                    ".0" + (r % 500 == 3 ? " # note" : ""));
  }
  const std::vector<std::vector<std::pair<std::size_t, std::string>>> cases = {
      {}, {{25000, "1,x,0"}, {28000, "1,2"}}, {{29000, "1,2,3,4"}}};
  testing::TempDir dir;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<std::string> damaged = lines;
    for (const auto& [at, line] : cases[k]) damaged[at] = line;
    std::string text;
    for (const std::string& line : damaged) text += line + "\n";
    // 300 << 10 is 307200 bytes; a file of this size is read in segments when the split text is
    // asked for.
    ASSERT_GT(text.size(), std::size_t{300} << 10);
    const std::string path = dir.file("split" + std::to_string(k) + ".csv");
    testing::write_text(path, text);
    std::istringstream in(text);
    std::string one_pass_text, one_pass_error;
    Table one_pass;
    try {
      one_pass = load_table(in, &one_pass_text);
    } catch (const core::ValueError& e) {
      one_pass_error = e.what();
    }
    std::string segmented_text = "kept:";
    try {
      const Table segmented = read_table_file(path, &segmented_text);
      EXPECT_EQ(one_pass_error, "");
      EXPECT_EQ(segmented, one_pass);
      // read_table_file appends to the string it is given, so the "kept:" prefix must survive in
      // front of the one-pass text.
      EXPECT_EQ(segmented_text, "kept:" + one_pass_text);
    } catch (const core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), one_pass_error);
    }
  }
}

// A fixed-seed table of per_class rows of class 0 followed by per_class rows of class 1, with two
// attributes drawn from randint(0, 8).
Table two_classes(int per_class) {
  Table t(static_cast<std::size_t>(2 * per_class), 3);
  core::LegacyRandomState rng(4);
  for (std::size_t r = 0; r < t.rows(); ++r) {
    t(r, 0) = static_cast<double>(rng.randint(0, 8));
    t(r, 1) = static_cast<double>(rng.randint(0, 8));
    t(r, 2) = r < static_cast<std::size_t>(per_class) ? 0.0 : 1.0;
  }
  return t;
}

TEST(Progression, SubsetSizesAndPlaceholder) {
  const Table t = two_classes(100);
  const Table before = t;
  const Progression p = multi_gen_prog_np(t, 2);
  ASSERT_EQ(p.entries.size(), 6U);
  EXPECT_FALSE(p.placeholder());
  // For 200 rows the six subsets hold 20, 40, 80, 100, 160 and 200 rows.
  const std::int64_t sizes[] = {20, 40, 80, 100, 160, 200};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(p.entries[i]->numpoints, sizes[i]) << i;
  // Only the whole-table entry carries the forest and network runs; the subsets keep -1 for
  // RWDT_MEC.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_FALSE(p.entries[i]->sk_run_dict.has_value());
    EXPECT_EQ(p.entries[i]->RWDT_MEC, -1);
  }
  EXPECT_TRUE(p.whole().sk_run_dict.has_value());
  EXPECT_TRUE(p.whole().sk_run_dict_nn.has_value());
  EXPECT_EQ(t, before);
  // The global generator is advanced before the second run, and the equal results show this call
  // does not depend on its state.
  core::global_random_state().random_sample(11);
  const Progression again = multi_gen_prog_np(t, 2);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(*again.entries[i], *p.entries[i]) << i;

  Table small = two_classes(100);
  small = small.take_rows(std::vector<std::size_t>([] {
    std::vector<std::size_t> rows;
    // Dropping row 0 leaves 99 rows of class 0, and the progression becomes the placeholder: five
    // empty entries and the whole table of 199 rows.
    for (std::size_t r = 1; r < 200; ++r) rows.push_back(r);  // class 0 keeps 99 rows
    return rows;
  }()));
  const Progression placeholder = multi_gen_prog_np(small, 2);
  EXPECT_TRUE(placeholder.placeholder());
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(placeholder.entries[i].has_value());
  EXPECT_EQ(placeholder.whole().numpoints, 199);
}

// A whole-table measurement with the figures the verdicts read.
CapacityMeasurement whole(std::int64_t rows, std::int64_t attributes, std::vector<double> shares,
                          std::vector<double> importance, double g_clustering = 1000.0) {
  // Counts per class are share times rows cut to an integer, for example 0.2 of 1000 gives 200.
  // The accuracy is (rows - 4) / rows, the forest run has train accuracy 1.0 and validation 0.9,
  // and the network run 0.8 and 0.7.
  CapacityMeasurement m;
  m.numfeats = attributes;
  m.numpoints = rows;
  m.numclasses = static_cast<std::int64_t>(shares.size());
  m.classbalance = shares;
  for (double s : shares) m.num_of_each_class.push_back(static_cast<std::int64_t>(s * rows));
  m.changes = 2;
  m.ncorrect = static_cast<double>(rows) - 4;
  m.accuracy = m.ncorrect / static_cast<double>(rows);
  m.G_clustering = g_clustering;
  RunRecord forest;
  forest.train_accuracy = 1.0;
  forest.val_accuracy = 0.9;
  forest.features_importance = std::move(importance);
  m.sk_run_dict = forest;
  RunRecord net;
  net.train_accuracy = 0.8;
  net.val_accuracy = 0.7;
  m.sk_run_dict_nn = net;
  m.RF_gen = 3.0;
  m.post_training_capacity = 4;
  m.post_training_G_best_NN = 2.0;
  return m;
}

Progression progression_of(std::vector<std::int64_t> cuts, CapacityMeasurement last) {
  // Five entries hold only their expcuts, and the given measurement becomes the sixth with
  // cuts[5]; cuts must therefore have at least six values.
  Progression p;
  for (std::size_t i = 0; i < 5; ++i) {
    CapacityMeasurement e;
    e.expcuts = cuts[i];
    p.entries.emplace_back(e);
  }
  last.expcuts = cuts[5];
  p.entries.emplace_back(last);
  return p;
}

std::vector<double> importance(std::size_t attributes, std::size_t important) {
  // The first `important` attributes share the importance equally and the others get zero;
  // importance(12, 9) gives nine values of 1/9 and three zeros.
  std::vector<double> v(attributes, 0.0);
  for (std::size_t i = 0; i < important; ++i) v[i] = 1.0 / static_cast<double>(important);
  return v;
}

TEST(Verdicts, Sufficiency) {
  const auto m = whole(1000, 12, {0.5, 0.5}, importance(12, 12));
  const struct {
    std::vector<std::int64_t> cuts;
    const char* verdict;
  } cases[] = {{{3, 4, 5, 6, 6, 6}, "Enough data to generalize. [green]"},
               {{3, 4, 5, 5, 6, 6}, "Maybe enough data to generalize. [yellow]"},
               {{3, 4, 5, 5, 5, 6}, "Not enough data to generalize. [red]"},
               {{3, 4, 5, 6, 7, 6}, "Enough data to generalize. [green]"}};
  for (const auto& c : cases) {
    const core::Value r = report_value(progression_of(c.cuts, m));
    EXPECT_EQ(r["data_sufficiency"], core::Value(c.verdict));
    core::List cuts;
    for (auto v : c.cuts) cuts.emplace_back(v);
    // The JSON progression lists the cuts unchanged.
    EXPECT_EQ(r["capacity_progression"]["value"], core::Value(cuts));
  }
}

TEST(Verdicts, AdviceAndWarnings) {
  // 9 important attributes: rank in the JSON report; the text report also
  // needs more than 10 attributes or fewer than 5 important ones.
  const struct {
    std::size_t attributes, important;
    const char* json;
    const char* text;
  } rank_cases[] = {{12, 9, "True", "Yes"}, {12, 10, "False", "No"}, {12, 7, "True", "Yes"},
                    {8, 7, "True", "No"},   {8, 4, "True", "Yes"},   {30, 12, "False", "No"}};
  for (const auto& c : rank_cases) {
    const Progression p = progression_of(
        {1, 2, 3, 4, 5, 6}, whole(1000, static_cast<std::int64_t>(c.attributes), {0.5, 0.5},
                                  importance(c.attributes, c.important)));
    EXPECT_EQ(report_value(p)["recommended"]["rank_attributes"], core::Value(c.json));
    std::ostringstream text;
    humanoutput(p, text);
    EXPECT_NE(text.str().find(std::string("Use Rank: ") + c.text + "\n"), std::string::npos);
  }
  // Shares 0.2 / 0.8: both class advices, the imbalance note; 0.5 / 0.5: none.
  const Progression skewed =
      progression_of({1, 2, 3, 4, 5, 6}, whole(1000, 12, {0.2, 0.8}, importance(12, 12)));
  const core::Value r = report_value(skewed);
  EXPECT_EQ(r["recommended"]["try_dash_O_to_improve_tpr_minority_class"], core::Value("True"));
  EXPECT_EQ(r["recommended"]["balance_to_improve_tpr_of_all_classes"], core::Value("True"));
  EXPECT_EQ(r["recommendations"]["notes"].items().size(), 1U);
  const core::Value even = report_value(
      progression_of({1, 2, 3, 4, 5, 6}, whole(1000, 12, {0.5, 0.5}, importance(12, 12))));
  EXPECT_EQ(even["recommended"]["try_dash_O_to_improve_tpr_minority_class"], core::Value("False"));
  EXPECT_EQ(even["recommended"]["balance_to_improve_tpr_of_all_classes"], core::Value("False"));
  EXPECT_EQ(core::json_dumps(even["recommendations"]), "{\"notes\": [], \"warnings\": []}");
  // Size warnings: more attributes than rows, under 100 rows, a class under 30.
  const core::Value tiny = report_value(
      progression_of({1, 2, 3, 4, 5, 6}, whole(50, 60, {0.5, 0.5}, importance(60, 60), 0.5)));
  const auto& w = tiny["recommendations"]["warnings"].items();
  ASSERT_EQ(w.size(), 4U);
  EXPECT_EQ(w[0].as_str().rfind("Warning: Attribute count greater", 0), 0U);
  EXPECT_EQ(w[1].as_str(), "Warning: Measurements restricted due to limited number of instances.");
  EXPECT_EQ(w[2].as_str(),
            "Warning: Sparse classes with too few instances will result in overfitting.");
  EXPECT_EQ(w[3].as_str(),
            "Warning: Data has high information density. Using effort 5 and larger ( -e 5 ) can "
            "improve results.");
  // Exactly 100 rows and 30 a class: no size warning.
  const core::Value edge =
      report_value(progression_of({1, 2, 3, 4, 5, 6}, whole(100, 3, {0.3, 0.7}, importance(3, 3))));
  EXPECT_EQ(edge["recommendations"]["warnings"].items().size(), 0U);
}

TEST(TextReport, Layout) {
  Progression p =
      progression_of({1, 2, 3, 4, 5, 6}, whole(1000, 12, {0.25, 0.75}, importance(12, 12)));
  std::ostringstream text;
  humanoutput(p, text);
  const std::string s = text.str();
  // Two classes show one decimal; the larger share, 0.75, is the best guess accuracy of 75.00%.
  EXPECT_NE(s.find("Class balance: 25.0% 75.0%\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Best guess accuracy: 75.00%\n"), std::string::npos);
  EXPECT_NE(s.find("Capacity progression for an Ideal Machine Learner: [1, 2, 3, 4, 5, 6] bits\n"),
            std::string::npos);
  // The post-training capacity of 4 and G of 2.0 are printed here as "4 bits" and "2.00 bits/bit".
  EXPECT_NE(s.find("Estimated Capacity Utilized By a Trained Neural Network: 4 bits\n"),
            std::string::npos);
  EXPECT_NE(s.find("using a Neural Network: 2.00 bits/bit\n"), std::string::npos);
  EXPECT_NE(s.find("Estimated Accuracy on heldout data:\nusing Decision Tree: "),
            std::string::npos);
  // A smallest share of exactly 0.5 / classes is no reason for -O.
  EXPECT_EQ(s.find("If Maximizing TPR of Minority Class"), std::string::npos);
  // With cuts 4, 5, 6 at the end, the text report ends with the red verdict.
  EXPECT_EQ(s.substr(s.size() - std::string("Not enough data to generalize. [red]\n").size()),
            "Not enough data to generalize. [red]\n");
  // Three equal classes: 33.33% each; twelve classes: three decimals.
  Progression thirds = progression_of(
      {1, 2, 3, 4, 5, 6}, whole(900, 12, {1.0 / 3, 1.0 / 3, 1.0 / 3}, importance(12, 12)));
  std::ostringstream t3;
  humanoutput(thirds, t3);
  EXPECT_NE(t3.str().find("Class balance: 33.33% 33.33% 33.33%\n"), std::string::npos);
  Progression twelve = progression_of(
      {1, 2, 3, 4, 5, 6}, whole(1200, 12, std::vector<double>(12, 1.0 / 12), importance(12, 12)));
  std::ostringstream t12;
  humanoutput(twelve, t12);
  EXPECT_NE(t12.str().find("Class balance: 8.333% 8.333%"), std::string::npos) << t12.str();
  // The placeholder form.
  Progression small;
  // A placeholder progression is five empty entries and a whole-table entry. The text report
  // prints "Dataset too small" where the cut list would go and gives the unmeasured sufficiency
  // message.
  for (int i = 0; i < 5; ++i) small.entries.emplace_back(std::nullopt);
  small.entries.emplace_back(whole(150, 3, {0.5, 0.5}, importance(3, 3)));
  std::ostringstream ts;
  humanoutput(small, ts);
  EXPECT_NE(
      ts.str().find("Capacity progression for an Ideal Machine Learner: Dataset too small bits\n"),
      std::string::npos);
  EXPECT_NE(ts.str().find("\nNot enough data to measure sufficiency\n"), std::string::npos);
}

}  // namespace
}  // namespace orvellan::tools::capacity
