// Runs with an effort above 1: the rigor search improves the model the run
// built, and the predictor is built, validated and delivered from the best
// run it kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/pytext.hpp"
#include "tests/driver/e2e_support.hpp"

using driver_test::CommandRun;
using orvellan::core::Value;

namespace {

// A noisy three-class table whose splits score differently.
void write_noisy_table(const std::filesystem::path& path, int rows) {
  std::mt19937 gen(3);
  std::ofstream out(path);
  out << "a,b,label\n";
  for (int r = 0; r < rows; ++r) {
    const int a = static_cast<int>(gen() % 20), b = static_cast<int>(gen() % 20);
    out << a << "," << b << ",c" << (a + b + static_cast<int>(gen() % 4)) % 3 << "\n";
  }
}

double combined(const CommandRun& r) {
  const Value& sm = r.session("system_meter");
  return sm[Value("number_correct")].as_double() / sm[Value("instance_count")].as_double();
}

// The search's diagnostic records in the order written.
std::vector<std::string> rigor_records(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" INFO ");
    if (line.find(" train_rigor.cpp ") != std::string::npos && at != std::string::npos)
      out.push_back(line.substr(at + 6));
  }
  return out;
}

TEST(Rigor, DecisionTreeRunDeliversTheBestOfTheSearch) {
  CommandRun once, search;
  write_noisy_table(once.cwd.path / "t.csv", 300);
  write_noisy_table(search.cwd.path / "t.csv", 300);
  once.go({"t.csv", "-f", "DT", "-o", "dt.py"});
  search.go({"t.csv", "-f", "DT", "-e", "6", "-o", "dt.py"}, {{"ZADIROVE", "INFO"}});
  ASSERT_EQ(once.proc.status, 0) << once.proc.out;
  ASSERT_EQ(search.proc.status, 0) << search.proc.out;
  EXPECT_EQ(once.proc.out.find("Training..."), std::string::npos);
  EXPECT_NE(search.proc.out.find("Training..."), std::string::npos);
  EXPECT_EQ(search.files(), (std::set<std::string>{"t.csv", "dt.py", "r.json"}));
  EXPECT_TRUE(search.tmp_empty());
  EXPECT_TRUE(search.has_session("estimate_decision_tree"));

  const std::vector<std::string> records = rigor_records(search.proc.err);
  // The search starts from the model of the effort-1 run.
  const std::string initial = "Initial Best Acc: ";
  const auto start = std::find_if(records.begin(), records.end(),
                                  [&](const auto& l) { return l.rfind(initial, 0) == 0; });
  ASSERT_NE(start, records.end());
  EXPECT_NEAR(std::stod(start->substr(initial.size())), combined(once), 1e-12);
  // The fixture improves on it; the delivered predictor is the last run
  // promoted: its accuracies are that run's summary row.
  std::string promoted;
  for (const auto& l : records)
    if (l.rfind("Updating best model to run ", 0) == 0) promoted = l;
  ASSERT_FALSE(promoted.empty()) << search.proc.err;
  const int run = std::stoi(promoted.substr(27));
  const auto heading =
      std::find(records.begin(), records.end(), "Train Acc                    Val Acc");
  ASSERT_LT(heading + 7, records.end());
  const Value& sm = search.session("system_meter");
  auto percent = [&](const char* correct, const char* count) {
    return orvellan::core::py_repr(orvellan::core::py_round(
        sm[Value(correct)].as_double() / sm[Value(count)].as_double() * 100.0, 2));
  };
  EXPECT_EQ(heading[2 + run], " " + percent("train_number_correct", "train_instance_count") +
                                  std::string(24, ' ') +
                                  percent("validation_number_correct", "val_instance_count"));
  EXPECT_GT(combined(search), combined(once));
}

TEST(Rigor, BoostedTreesWithAForcedSplit) {
  CommandRun r;
  {
    // Separable, so the boosting stops early.
    std::ofstream out(r.cwd.path / "t.csv");
    out << "a,b,label\n";
    for (int i = 0; i < 200; ++i)
      out << (i * 7) % 20 << "," << (i * 13) % 19 << "," << ((i * 7) % 20 >= 10 ? "hi" : "lo")
          << "\n";
  }
  r.go({"t.csv", "-e", "3", "-split", "70", "-q"});
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  const Value& sm = r.session("system_meter");
  const double share =
      sm[Value("train_instance_count")].as_double() / sm[Value("instance_count")].as_double();
  EXPECT_NEAR(share, 0.7, 0.02);
  EXPECT_EQ(r.files(), (std::set<std::string>{"t.csv", "a.py", "r.json"}));
  EXPECT_TRUE(r.tmp_empty());
}

}  // namespace
