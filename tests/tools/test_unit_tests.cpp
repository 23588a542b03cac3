// The self-check: its verdicts on hand-made results, the -O planting rule,
// a whole run at INFO (the records in order, a planted model.qdv in the
// temporary folder untouched) and the program's exits.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "log/logging.hpp"
#include "tools/test_predictor_support.hpp"  // run: a program from an argument vector
#include "tools/unit_tests.hpp"

#ifdef ORV_HAVE_XGBOOST  // the self-check builds boosted trees

namespace orvellan::tools::unit_tests {
namespace {

namespace fs = std::filesystem;

// The message of the AssertionError body raises; "" when it raises none.
std::string assertion(const std::function<void()>& body) {
  // Only core::AssertionError is caught and its what() returned for exact comparison; any other
  // exception leaves this helper and fails the calling test.
  try {
    body();
  } catch (const core::AssertionError& e) {
    return e.what();
  }
  return "";
}

// Of 10000 rows, 4901 to 5099 on one side pass while 4900 and 5100 fail, so the accepted fraction
// lies strictly between 0.49 and 0.51. The message ends with the first side's fraction in shortest
// form: 6000/10000 gives "0.6", not "0.60".
TEST(SelfCheckVerdicts, SplitBoundIsTakenInDoubles) {
  const std::string message =
      "Split trainval doesn't choose a 50/50 split for random data. Split chosen:";
  for (std::size_t passing : {5000u, 4901u, 5099u})
    EXPECT_EQ(assertion([&] { split_verdict(passing, 10000 - passing); }), "") << passing;
  EXPECT_EQ(assertion([] { split_verdict(4900, 5100); }), message + "0.49");
  EXPECT_EQ(assertion([] { split_verdict(5100, 4900); }), message + "0.51");
  EXPECT_EQ(assertion([] { split_verdict(6000, 4000); }), message + "0.6");
}

TEST(SelfCheckVerdicts, NetworkCapacityAgainstItsBound) {
  const std::string message =
      "Nueral Network built on random data uses more capacity than the measured upper bound MEC "
      "needed for NNs!";
  // Each added unit raises the capacity by 104 with 100 inputs and 3 classes: 1 unit gives 107, 7
  // give 104*7+3 = 731 and 8 give 835.
  EXPECT_EQ(network_capacity(7, 100, 3), 731);
  EXPECT_EQ(network_capacity(8, 100, 3), 835);
  EXPECT_EQ(network_capacity(1, 100, 3), 107);
  // nn_build_verdict(capacity, bound) passes at equality (731 against 731) and fails once the
  // capacity exceeds the bound (835 against 731).
  EXPECT_EQ(assertion([] { nn_build_verdict(731, 731); }), "");
  EXPECT_EQ(assertion([] { nn_build_verdict(835, 731); }), message);
  // Growth always keeps its first unit, so a bound below it fails.
  EXPECT_EQ(assertion([] { nn_build_verdict(network_capacity(1, 100, 3), 106); }), message);
}

TEST(SelfCheckVerdicts, CutsCountFirstThenEnergiesThenClasses) {
  struct Case {
    std::vector<EnergyCut> cuts;
    std::string message;
  };
  // Exactly two cuts are expected, 13.5 labelled 2 then 6.0 labelled 0. Three cuts or none fail on
  // the count before energies are looked at; swapped order fails on energies; right energies with
  // swapped labels fail on labels.
  const std::vector<Case> cases = {
      {{{13.5, 2}, {6.0, 0}}, ""},
      {{{6.0, 0}, {13.5, 2}}, "The threshold's locations in energy space are not as expected"},
      {{{13.5, 2}, {6.0, 0}, {3.5, 1}}, "Decision Tree doesn't have the expected number of cuts"},
      {{}, "Decision Tree doesn't have the expected number of cuts"},
      {{{13.5, 0}, {6.0, 2}}, "The labels for the energy bins are not as expected"},
  };
  for (const Case& c : cases) EXPECT_EQ(assertion([&] { cuts_verdict(c.cuts); }), c.message);
}

TEST(SelfCheckVerdicts, RankingMustChooseThePlantedColumnAlone) {
  const std::string message = "Attribute Ranking selected a column that is entirely random!";
  // Only the exact vector {32} passes: an extra column, the planted column in second place,
  // another column or an empty choice all give the same message.
  EXPECT_EQ(assertion([] { rank_verdict({32}, 32); }), "");
  for (const std::vector<std::int64_t>& chosen :
       {std::vector<std::int64_t>{32, 5}, {5, 32}, {7}, {}})
    EXPECT_EQ(assertion([&] { rank_verdict(chosen, 32); }), message);
}

// The three slots are compared for exact equality, with no tolerance.
TEST(SelfCheckVerdicts, CapacityComparesThreeSlotsExactly) {
  CapacityMeasurement m;
  m.non_majority_collisions = 1.0;
  m.changes = 2;
  m.accuracy = 5.0 / 6.0;
  EXPECT_EQ(assertion([&] { capacity_verdict(m); }), "");
  CapacityMeasurement near = m;
  // nextafter moves the accuracy one representable double toward 1.0, which is enough to fail the
  // check.
  near.accuracy = std::nextafter(5.0 / 6.0, 1.0);
  EXPECT_EQ(assertion([&] { capacity_verdict(near); }), "Pre-training Measurements Incorrect!");
  CapacityMeasurement changes = m;
  changes.changes = 3;
  EXPECT_EQ(assertion([&] { capacity_verdict(changes); }), "Pre-training Measurements Incorrect!");
}

TEST(SelfCheckData, ClassMarkerPlantingRuleIncludesRowZero) {
  // Labels 1, 2, 0, 2: rows 1 and 3 get 4; row 0 gets twice its own class.
  Table t = Table::from_rows({{0.1, 0.5, 1}, {0.2, 0.6, 2}, {0.3, 0.7, 0}, {0.4, 0.8, 2}});
  // Values change in column 1 and the marked label is 2: rows 1 and 3 (label 2) get 2*2 = 4, row 0
  // (label 1) gets 2*1 = 2.0, and row 2 keeps 0.7.
  plant_class_marker(t, 1, 2);
  EXPECT_EQ(t.to_rows(), (std::vector<std::vector<double>>{
                             {0.1, 2.0, 1}, {0.2, 4.0, 2}, {0.3, 0.7, 0}, {0.4, 4.0, 2}}));
  // Row 0 of the marked class keeps 4; without a marked row nothing changes.
  Table own = Table::from_rows({{0.1, 0.5, 2}, {0.2, 0.6, 0}});
  plant_class_marker(own, 1, 2);
  EXPECT_EQ(own(0, 1), 4.0);
  EXPECT_EQ(own(1, 1), 0.6);
  const Table none = Table::from_rows({{0.1, 0.5, 1}, {0.2, 0.6, 0}});
  Table planted = none;
  plant_class_marker(planted, 1, 2);
  EXPECT_EQ(planted, none);
}

TEST(SelfCheckData, FixedTableGivesTheStatedCapacitySlots) {
  const CapacityMeasurement m = multiclasscapreq_np_fast(fixed_table(), 3);
  EXPECT_EQ(m.non_majority_collisions, 1.0);
  EXPECT_EQ(m.changes, 2);
  EXPECT_EQ(m.accuracy, 0.8333333333333334);
}

// Records of the whole process go to one stream, "LEVEL message" per line,
// configured before any test runs a routine that would set the log up.
std::ostringstream& records() {
  // The stream is allocated once and never deleted, so the sink's pointer to it stays valid for
  // the life of the process.
  static auto* stream = new std::ostringstream;
  return *stream;
}

class RecordsToStream : public ::testing::Environment {
 public:
  void SetUp() override {
    // Level INFO with the "%(levelname)s %(message)s" format puts each record on one "LEVEL
    // message" line. The shared_ptr has a no-op deleter, so the logging sink never frees the
    // static stream; a false return fails global setup.
    ASSERT_TRUE(log::configure(
        {"INFO",
         log::Sink::to_stream(std::shared_ptr<std::ostream>(&records(), [](auto*) {})),
         "%(levelname)s %(message)s",
         {}}));
  }
};
// Registering during static initialisation makes the environment's SetUp run before any test in
// this binary.
[[maybe_unused]] ::testing::Environment* const kRecords =
    ::testing::AddGlobalTestEnvironment(new RecordsToStream);

// The self-check's own records, in order: its lines and the runtime records.
std::vector<std::string> own_records(const std::string& log) {
  // Any line not starting with one of these prefixes is dropped, so records from other code in the
  // run do not shift positions. "INFO #*#*" matches the long starred separator.
  static const std::vector<std::string> prefixes = {"INFO Running ",
                                                    "INFO Passed!!!",
                                                    "INFO #########################",
                                                    "INFO #*#*",
                                                    "INFO Capacity Runtime:",
                                                    "INFO NN Build Runtime:",
                                                    "INFO DT Build Runtime:",
                                                    "INFO Basic Rank Runtime:",
                                                    "INFO -O Rank Runtime:",
                                                    "INFO Split Train/Val Runtime:",
                                                    "INFO XGBoost Runtime:"};
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    for (const auto& p : prefixes)
      if (line.rfind(p, 0) == 0) {
        out.push_back(line);
        break;
      }
  return out;
}

class SelfCheckRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and returns null on failure. Pointing TMPDIR at the new
    // folder routes the self-check's temporary files there; the previous value is kept so TearDown
    // can restore it or unset it when there was none.
    char pattern[] = "/tmp/orv-unit-tests-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    // remove_all deletes the folder together with the planted file and anything left in it.
    fs::remove_all(tmp_);
  }
  std::string tmp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(SelfCheckRun, SevenChecksInOrderAndTheTemporaryFolderUntouched) {
  std::ostringstream& log = records();
  const std::string planted = tmp_ + "/model.qdv";
  predictor_testing::write_file(planted, "another run's state");
  // The stream is cleared after the file is planted, so only records written by run() are counted.
  log.str("");
  ASSERT_NO_THROW(run());
  const std::vector<std::string> got = own_records(log.str());
  const std::vector<std::pair<std::string, std::string>> checks = {
      {"Capacity", "Capacity Runtime:"}, {"Build NN", "NN Build Runtime:"},
      {"Build DT", "DT Build Runtime:"}, {"Rank", "Basic Rank Runtime:"},
      {"-O Rank", "-O Rank Runtime:"},   {"Split Train/Val", "Split Train/Val Runtime:"},
      {"XGBoost", "XGBoost Runtime:"}};
  // Seven checks with four records each (running, runtime, passed, separator) give 28 lines.
  ASSERT_EQ(got.size(), 28u) << log.str();
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(got[4 * i], "INFO Running " + checks[i].first + " Unit Tests...");
    const std::string runtime = got[4 * i + 1];
    const std::string label = "INFO " + checks[i].second;
    ASSERT_EQ(runtime.rfind(label, 0), 0u) << runtime;
    // The seconds follow the label directly, in the shortest form.
    const std::string seconds = runtime.substr(label.size());
    // Reprinting the parsed seconds must reproduce the text, so for example "0.25" passes while
    // "0.250000" would not.
    EXPECT_EQ(core::py_repr(std::stod(seconds)), seconds);
    EXPECT_EQ(got[4 * i + 2], "INFO Passed!!!");
    // The first two checks end with a line of hashes; the remaining five end with the starred
    // separator.
    EXPECT_EQ(got[4 * i + 3], i < 2 ? "INFO #########################"
                                    : "INFO #*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*");
  }
  // The planted file keeps its content and is the only entry left, so the run neither overwrote it
  // nor left files behind in TMPDIR.
  EXPECT_EQ(predictor_testing::read_file(planted), "another run's state");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator{}), 1);
}

// On an AssertionError, program_status writes "AssertionError: " plus the message and a newline to
// the given stream and returns 1; a body that returns normally gives 0 with nothing written.
TEST(SelfCheckProgram, AnErrorEndsWithItsKindAndStatusOne) {
  std::ostringstream err;
  EXPECT_EQ(program_status(
                [] { throw core::AssertionError("Pre-training Measurements Incorrect!"); }, err),
            1);
  EXPECT_EQ(err.str(), "AssertionError: Pre-training Measurements Incorrect!\n");
  std::ostringstream quiet;
  EXPECT_EQ(program_status([] {}, quiet), 0);
  EXPECT_EQ(quiet.str(), "");
}

TEST(SelfCheckProgram, UnknownLevelStopsBeforeTheFirstCheck) {
  const std::string program = std::string(ORV_BIN_DIR) + "/unit_tests";
  // The error shows the level upper-cased ('VERBOSE' from "verbose"); the empty stdout shows the
  // program stopped before its first check.
  const auto bad = predictor_testing::run({program}, {"ZADIROVE=verbose"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "ValueError: Unknown level: 'VERBOSE'\n");
  EXPECT_EQ(bad.out, "");
}

// The program in a temporary folder of its own, which it must leave empty.
predictor_testing::Outcome run_program(const std::vector<std::string>& env) {
  predictor_testing::TempDir tmp;
  std::vector<std::string> words = env;
  // TMPDIR is appended after the caller's words; the check below requires the program to leave
  // that folder empty.
  words.push_back("TMPDIR=" + tmp.path);
  const auto outcome = predictor_testing::run({std::string(ORV_BIN_DIR) + "/unit_tests"}, words);
  EXPECT_TRUE(fs::is_empty(tmp.path));
  return outcome;
}

TEST(SelfCheckProgram, SilentAtTheDefaultLevel) {
  ::unsetenv("ZADIROVE");
  const auto quiet = run_program({});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out + quiet.err, "");
}

TEST(SelfCheckProgram, LevelInAnyLetterCase) {
  // "iNfO" is accepted as INFO, and the records arrive on stderr while stdout stays empty.
  const auto loud = run_program({"ZADIROVE=iNfO"});
  EXPECT_EQ(loud.status, 0) << loud.err;
  EXPECT_EQ(loud.out, "");
  EXPECT_NE(loud.err.find("Running XGBoost Unit Tests..."), std::string::npos);
}

}  // namespace
}  // namespace orvellan::tools::unit_tests

#endif  // ORV_HAVE_XGBOOST
