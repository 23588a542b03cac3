// How a stopped run ends: Ctrl-C or SIGTERM while a tool runs ends the run
// at once (the tool is not waited for), the run report is written, and the
// working folder and TMPDIR keep nothing the run made, also when the tool
// goes on and rewrites its input. A closed standard output does not stop a
// run; the early exits of the class checks leave no cleaned table; a merged
// input stays only where the run never reached its final clean-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "driver/startup.hpp"
#include "quandrivel/tool.hpp"
#include "quandrivel/virtualos.hpp"
#include "state/file_io.hpp"
#include "tests/driver/e2e_support.hpp"
#include "tools/registry.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvellan::core::Value;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

std::string everything_in(const fs::path& dir) {
  std::string left;
  for (const auto& e : fs::recursive_directory_iterator(dir)) left += e.path().string() + "\n";
  return left;
}

void write_table(const fs::path& path, int rows) {
  std::ofstream t(path);
  t << "a,b,label\n";
  for (int i = 0; i < rows; ++i)
    t << i % 97 << "," << (i * 7) % 31 << "," << (i % 3 ? "x" : "y") << "\n";
}

// What the stand-in splitter does once its job has started.
enum class Splitter { Runs, RewritesItsInput };

// Waits for a condition in short steps, at most `limit`.
template <typename Condition>
bool wait_for(Condition done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs the whole command in a forked child whose splitter is a stand-in: it
// marks `started` and then either runs on until `release` appears or, once the run
// has deleted its cleaned table, rewrites its input the way the splitter
// does. The child leaves only after the tool thread has ended, so whatever
// the tool writes is written before the test looks.
pid_t run_with_splitter(const fs::path& cwd, const fs::path& tmp, const fs::path& started,
                        const fs::path& release, Splitter mode,
                        const std::vector<std::string>& words) {
  std::cout.flush();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setenv("TMPDIR", tmp.c_str(), 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  int null_fd = ::open("/dev/null", O_RDWR);
  dup2(null_fd, 0);
  const int out = ::open((started.parent_path() / "out.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  dup2(out, 1);
  dup2(out, 2);
  if (chdir(cwd.c_str()) != 0) _exit(120);
  orvellan::tools::register_all_tools();
  orvellan::quandrivel::ToolRegistry::instance().add(
      {"split_trainval", [started, release, mode](const std::vector<std::string>& args,
                                                  orvellan::quandrivel::ToolIO& io) {
         std::ofstream(started) << "started\n";
         const auto at = std::find(args.begin(), args.end(), "-inputfile");
         const std::string input = at != args.end() && at + 1 != args.end() ? *(at + 1) : "";
         if (mode == Splitter::Runs) {
           // Runs until the test has seen the run end (at most half a minute).
           wait_for([&] { return fs::exists(release); }, 30s);
           return 0;
         }
         std::error_code ec;
         const fs::path cleaned = fs::read_symlink(input, ec);
         wait_for([&] { return !fs::exists(cleaned); }, 20s);
         try {
           orvellan::state::write_file_replacing(input, "1,2,0\n");
         } catch (const std::exception& e) {
           io.err << e.what() << "\n";
         }
         return 0;
       }});
  std::vector<std::string> argv_text = {"orvellan"};
  argv_text.insert(argv_text.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& w : argv_text) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int status = orvellan::driver::boot(static_cast<int>(argv_text.size()), argv.data());
  std::cout.flush();
  wait_for([] { return orvellan::quandrivel::virtualos::running_tool_threads() == 0; }, 40s);
  _exit(status);
}

int exit_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(StoppedRun, EndsAtOnceAndLeavesNothing) {
  struct Case {
    const char* what;
    int signal;
    Splitter splitter;
    int status;
    bool ctrl_c_message;
  };
  const std::vector<Case> cases = {
      {"Ctrl-C during a long job", SIGINT, Splitter::Runs, 253, true},
      {"Ctrl-C during a job that rewrites its input", SIGINT, Splitter::RewritesItsInput, 253,
       true},
      {"SIGTERM during a long job", SIGTERM, Splitter::Runs, 143, false},
      {"SIGTERM during a job that rewrites its input", SIGTERM, Splitter::RewritesItsInput, 143,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver_test::TempDir cwd, tmp, side;
    write_table(cwd.path / "t.csv", 300);
    const fs::path started = side.path / "started";
    const fs::path release = side.path / "release";
    const pid_t pid = run_with_splitter(cwd.path, tmp.path, started, release, c.splitter,
                                        {"t.csv", "-f", "DT", "-json", "r.json"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(started); }, 60s))
        << driver_test::slurp(side.path / "out.txt");
    const auto signalled = std::chrono::steady_clock::now();
    kill(pid, c.signal);
    // The report is complete when the run wrapper returns; the child then
    // waits for the tool, which a long job keeps until released.
    const bool reported = wait_for(
        [&] {
          const std::string text = driver_test::slurp(cwd.path / "r.json");
          return !text.empty() && text[0] == '{';
        },
        20s);
    const auto closed = std::chrono::steady_clock::now() - signalled;
    std::ofstream(release) << "go\n";
    EXPECT_EQ(exit_status(pid), c.status);
    ASSERT_TRUE(reported) << driver_test::slurp(side.path / "out.txt");
    // Well under the 5 s heartbeat the closing used to wait for the tool.
    EXPECT_LT(closed, 2500ms);

    const Value report = orvellan::core::json_loads(driver_test::slurp(cwd.path / "r.json"));
    const std::string text = orvellan::core::json_dumps(report);
    EXPECT_EQ(text.find("CTRL-C: aborting.") != std::string::npos, c.ctrl_c_message) << text;
    EXPECT_EQ(names_in(cwd.path), (std::set<std::string>{"t.csv", "r.json"}));
    EXPECT_EQ(everything_in(tmp.path), "");
  }
}

TEST(StoppedRun, AClosedStandardOutputDoesNotStopTheRun) {
  driver_test::TempDir cwd, tmp;
  write_table(cwd.path / "t.csv", 200);
  // As `orvellan ... | head -1` ends up: the reading end is gone.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[0]);
  const pid_t pid = driver_test::start_orvellan(
      cwd.path, tmp.path, {"t.csv", "-measureonly", "-y", "-json", "r.json"}, fds[1]);
  ::close(fds[1]);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(exit_status(pid), 0);
  const Value report = orvellan::core::json_loads(driver_test::slurp(cwd.path / "r.json"));
  EXPECT_TRUE(report[Value("session")].get(Value("datameter")) != nullptr);
  EXPECT_EQ(names_in(cwd.path), (std::set<std::string>{"t.csv", "r.json"}));
  EXPECT_EQ(everything_in(tmp.path), "");
}

TEST(StoppedRun, EarlyExitsLeaveNoCleanedTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"t.csv", "-ignoreclasses", "zz", "-measureonly"}, 68},  // class not in the data
      {{"t.csv", "-ignoreclasses", "x", "-measureonly"}, 67},   // one class left
      {{"s.csv", "-measureonly"}, 59},  // a one-row class, the prompt declined
      {{"t.csv", "--nclasses", "3", "-measureonly"}, 51},
  };
  for (const auto& c : cases) {
    driver_test::CommandRun run;
    std::ofstream(run.cwd.path / "t.csv") << "a,b\n1,x\n2,y\n3,x\n4,y\n";
    std::ofstream(run.cwd.path / "s.csv") << "a,b\n1,x\n2,y\n3,x\n4,x\n";
    run.go(c.args);
    EXPECT_EQ(run.proc.status, c.status) << c.args[1] << "\n" << run.proc.out;
    EXPECT_EQ(run.files(), (std::set<std::string>{"t.csv", "s.csv", "r.json"})) << c.args[1];
    EXPECT_TRUE(run.tmp_empty()) << c.args[1];
  }
}

TEST(StoppedRun, MergedInputStaysOnlyBeforeTheFinalCleanUp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool merged_left;
  };
  const std::vector<Case> cases = {
      {{"p.csv", "q.csv", "-cleanonly"}, 0, true},
      {{"p.csv", "q.csv", "-ignoreclasses", "zz", "-measureonly"}, 68, true},
      {{"p.csv", "q.csv", "-measureonly", "-y"}, 0, false},
  };
  for (const auto& c : cases) {
    driver_test::CommandRun run;
    write_table(run.cwd.path / "p.csv", 60);
    write_table(run.cwd.path / "q.csv", 60);
    run.go(c.args);
    EXPECT_EQ(run.proc.status, c.status) << c.args[2] << "\n" << run.proc.out;
    EXPECT_EQ(run.files().count("mergedfiles.csv"), c.merged_left ? 1u : 0u) << c.args[2];
    EXPECT_TRUE(run.tmp_empty()) << c.args[2];
  }
}

TEST(ConcurrentRuns, EachCompletesWithItsOwnWorkspace) {
  driver_test::TempDir shared, other, tmp;
  write_table(shared.path / "t.csv", 3000);
  write_table(other.path / "t.csv", 3000);
  struct Job {
    fs::path cwd;
    std::vector<std::string> args;
    driver_test::Proc proc;
  };
  std::vector<Job> jobs = {
      {shared.path, {"t.csv", "-f", "DT", "-o", "one.py", "-y"}, {}},
      {shared.path, {"t.csv", "-f", "DT", "-o", "two.py", "-y"}, {}},
      {other.path, {"t.csv", "-f", "DT", "-y"}, {}},
  };
  // All three start before any ends; each one's output goes to its own file.
  driver_test::TempDir outputs;
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const fs::path out = outputs.path / std::to_string(i);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pids.push_back(driver_test::start_orvellan(jobs[i].cwd, tmp.path, jobs[i].args, fd));
    ::close(fd);
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].proc.status = exit_status(pids[i]);
    jobs[i].proc.out = driver_test::slurp(outputs.path / std::to_string(i));
  }
  for (const auto& job : jobs) EXPECT_EQ(job.proc.status, 0) << job.proc.out;
  EXPECT_EQ(names_in(shared.path), (std::set<std::string>{"t.csv", "one.py", "two.py"}));
  EXPECT_EQ(names_in(other.path), (std::set<std::string>{"t.csv", "a.py"}));
  EXPECT_EQ(everything_in(tmp.path), "");
}

}  // namespace
