// Differential tests: every fixture template in tests/fixtures/jinja that has
// a JSON context beside it (NAME and NAME.json) is rendered by jinja_render
// and by the reference engine (python3-jinja2, through render_oracle.py);
// the exit status, the output bytes and the error text must agree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(ORV_FIXTURES) + "/jinja";
const std::string kRender = std::string(ORV_BIN_DIR) + "/jinja_render";
const std::string kOracle = std::string(ORV_SOURCE_DIR) + "/tests/jinja/render_oracle.py";
const std::string kPython = "/usr/bin/python3";

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv with stdin from `input` and captures stdout and stderr.
Outcome run(const std::vector<std::string>& argv, const std::string& input) {
  char dir_template[] = "/tmp/orv_jinja_diffXXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string out_path = dir + "/out", err_path = dir + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  Outcome result;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  fs::remove_all(dir);
  return result;
}

std::vector<std::string> fixture_cases() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    std::string file = entry.path().filename().string();
    if (file.size() > 5 && file.ends_with(".json") &&
        fs::exists(kFixtures + "/" + file.substr(0, file.size() - 5))) {
      names.push_back(file.substr(0, file.size() - 5));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string n = info.param;
  for (auto& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

class Differential : public testing::TestWithParam<std::string> {};

TEST_P(Differential, AgreesWithReferenceEngine) {
  const std::string& name = GetParam();
  std::string context = kFixtures + "/" + name + ".json";
  Outcome ours = run({kRender, kFixtures, name}, context);
  Outcome ref = run({kPython, kOracle, kFixtures, name}, context);
  ASSERT_TRUE(ref.status == 0 || ref.status == 1)
      << "reference engine did not run (python3 with jinja2 is required): " << ref.err;
  EXPECT_EQ(ours.status, ref.status) << "ours: " << ours.err << "\nreference: " << ref.err;
  EXPECT_EQ(ours.out, ref.out);
  EXPECT_EQ(ours.err, ref.err);
  // Error fixtures are named err_*; a fixture that stopped failing (or
  // started to) no longer tests what its name says.
  EXPECT_EQ(ref.status, name.starts_with("err_") ? 1 : 0) << ref.err;
}

TEST(DifferentialCorpus, IsPresent) { EXPECT_GT(fixture_cases().size(), 50u); }

INSTANTIATE_TEST_SUITE_P(Fixtures, Differential, testing::ValuesIn(fixture_cases()), test_name);

}  // namespace
