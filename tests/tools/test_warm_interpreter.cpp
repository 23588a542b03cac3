// A warm interpreter runs a program as `python3 PROGRAM ARGS...` run as a
// child of its own would: the same output, errors and status, in the
// caller's working directory at the time of the run.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/meter_process.hpp"
#include "tools/warm_interpreter.hpp"

namespace meter = orvellan::tools::meter;
namespace fs = std::filesystem;

namespace {

// The constructor makes a unique folder with mkdtemp and the destructor removes it with all its
// contents. write creates or truncates the named file inside it and returns the file's full path.
struct Folder {
  fs::path path;
  Folder() {
    char name[] = "/tmp/orv-warm-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~Folder() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

struct WarmInterpreterTest : ::testing::Test {
  // Warm interpreters are ended after every test so none carries into the next one.
  void TearDown() override { meter::end_warm_python3(); }
};

// The program runs first as an ordinary child and then in a freshly warmed interpreter; status,
// stdout and stderr must match. An empty optional means the warm interpreter refused the run, and
// the ASSERT then returns from this helper only.
void expect_same_run(const std::vector<std::string>& argv, const std::string& what) {
  meter::warm_python3(1);
  const meter::ChildOutput own = meter::run_child(argv, meter::ChildErrors::Capture);
  const auto warm = meter::run_in_warm_python3(argv, meter::ChildErrors::Capture);
  ASSERT_TRUE(warm.has_value()) << what;
  EXPECT_EQ(warm->status, own.status) << what;
  EXPECT_EQ(warm->out, own.out) << what;
  EXPECT_EQ(warm->err, own.err) << what;
}

}  // namespace

TEST_F(WarmInterpreterTest, RunsProgramsAsTheInterpreterRunsScripts) {
  Folder dir;
  dir.write("sibling.py", "GREETING = 'from the program folder'\n");
  struct Case {
    std::string name, program;
    std::vector<std::string> args;
  };
  // The cases cover argument passing with spaces and quotes, sibling imports through sys.path[0],
  // stderr output, exit with a status, a message or nothing, an uncaught exception, a syntax
  // error, KeyboardInterrupt, a multiprocessing pool behind a __main__ guard, and atexit handlers
  // with numpy loaded.
  const std::vector<Case> cases = {
      {"surroundings.py",
       "import os, sys, sibling\n"
       "print(__name__, sys.argv[1:], sibling.GREETING)\n"
       "print(os.getcwd(), sys.path[0] == os.path.dirname(__file__), __file__)\n"
       "print('to the errors', file=sys.stderr)\n",
       {"-validate", "a b", "'quoted'"}},
      {"status.py", "import sys\nprint('partial')\nsys.exit(3)\n", {}},
      {"message.py", "import sys\nsys.exit('stopped here')\n", {}},
      {"none.py", "import sys\nsys.exit()\n", {}},
      {"raises.py", "def f():\n    raise ValueError('bad value')\nprint('before')\nf()\n", {}},
      {"syntax.py", "print('never'\n", {}},
      {"interrupted.py", "print('before', flush=True)\nraise KeyboardInterrupt\n", {}},
      {"pool.py",
       "import multiprocessing\n"
       "def square(x):\n    return x * x\n"
       "if __name__ == '__main__':\n"
       "    with multiprocessing.Pool(processes=3) as pool:\n"
       "        print(pool.map(square, range(10)))\n",
       {}},
      {"numpy_sum.py",
       "import numpy as np\nimport atexit\n"
       "atexit.register(lambda: print('at exit'))\n"
       "print(np.arange(5).sum())\n",
       {}},
  };
  // The caller's working directory at the time of the run, not the one of
  // the interpreter's start.
  Folder elsewhere;
  const fs::path before = fs::current_path();
  // The working directory is restored after the loop; an ASSERT failure inside expect_same_run
  // leaves only that helper, so the loop and the restore still run.
  fs::current_path(elsewhere.path);
  for (const auto& c : cases) {
    // write returns a full path, which the warm interpreter needs before it takes a run.
    std::vector<std::string> argv = {"python3", dir.write(c.name, c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    expect_same_run(argv, c.name);
  }
  fs::current_path(before);
}

TEST_F(WarmInterpreterTest, EachTakesOneRunAndHandsOverWhatItCannotTake) {
  Folder dir;
  const std::string program = dir.write(
      "echo.py",
      "import sys, time\ntime.sleep(0.05)\nprint(sys.argv[1])\nsys.exit(int(sys.argv[1]))\n");
  // Three warm interpreters serve three concurrent runs; each program sleeps 0.05 s so the runs
  // overlap, then prints and exits with its own argument.
  meter::warm_python3(3);
  std::vector<std::future<std::optional<meter::ChildOutput>>> runs;
  for (int i = 0; i < 3; ++i) {
    // program is captured by reference, which stays valid because every future is joined below
    // before program goes out of scope.
    runs.push_back(std::async(std::launch::async, [&program, i] {
      return meter::run_in_warm_python3({"python3", program, std::to_string(i)},
                                        meter::ChildErrors::Inherit);
    }));
  }
  for (int i = 0; i < 3; ++i) {
    const auto result = runs[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->out, std::to_string(i) + "\n");
    EXPECT_EQ(result->status, i);
  }
  // All three are taken.
  EXPECT_FALSE(meter::run_in_warm_python3({"python3", program, "0"}, meter::ChildErrors::Inherit));

  // Only python3 programs given by their full path are taken.
  meter::warm_python3(1);
  // A command other than python3, or a relative program path such as "echo.py", is refused.
  EXPECT_FALSE(meter::run_in_warm_python3({"sh", program}, meter::ChildErrors::Inherit));
  EXPECT_FALSE(
      meter::run_in_warm_python3({"python3", "echo.py", "0"}, meter::ChildErrors::Inherit));
  // None after a change of the environment, which the imports may have read.
  ::setenv("ORV_WARM_PROBE", "set after the start", 1);
  EXPECT_FALSE(meter::run_in_warm_python3({"python3", program, "0"}, meter::ChildErrors::Inherit));
  ::unsetenv("ORV_WARM_PROBE");
  EXPECT_FALSE(meter::run_in_warm_python3({"python3", program, "0"}, meter::ChildErrors::Inherit));
  // None once ended.
  meter::warm_python3(1);
  meter::end_warm_python3();
  EXPECT_FALSE(meter::run_in_warm_python3({"python3", program, "0"}, meter::ChildErrors::Inherit));
}
