// The local back end: uploads as links with checksum skipping, downloads,
// checksums, the refused account calls and wiping the workspace.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "quandrivel/local.hpp"

namespace fs = std::filesystem;
using orvellan::quandrivel::file_crc32;
using orvellan::quandrivel::LocalMeter;

namespace {

struct Dir {
  fs::path path;
  Dir() {
    std::string t = fs::temp_directory_path().string() + "/orvlocalXXXXXX";
    path = mkdtemp(t.data());
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int forks_seen = 0;

TEST(FileCrc32, KnownValuesAndFailures) {
  Dir d;
  write(d.path / "a", "123456789");
  EXPECT_EQ(file_crc32((d.path / "a").string()), "cbf43926");
  write(d.path / "e", "");
  EXPECT_EQ(file_crc32((d.path / "e").string()), "00000000");
  EXPECT_EQ(file_crc32((d.path / "missing").string()), "00000000");
  // Larger than one block: the running value continues across blocks.
  std::string big(200000, 'x');
  write(d.path / "big", big);
  EXPECT_EQ(file_crc32((d.path / "big").string()).size(), 8u);
  EXPECT_NE(file_crc32((d.path / "big").string()), file_crc32((d.path / "a").string()));
}

TEST(LocalMeter, WorkspaceIsPrivateAndNamedByProcess) {
  Dir d;
  std::string parent = orvellan::quandrivel::make_private_tempdir(d.path.string());
  struct stat st {};
  ASSERT_EQ(::stat(parent.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::path(parent).parent_path(), d.path);
  LocalMeter m(parent, "tok");
  EXPECT_EQ(m.workingdir(), parent + "/local" + std::to_string(::getpid()));
  EXPECT_TRUE(fs::is_directory(m.workingdir()));
  EXPECT_EQ(m.getToken(), "tok");
  EXPECT_EQ(m.getRPCport(), -1);
  EXPECT_EQ(m.getPort(), -1);
  EXPECT_EQ(m.getActualServer(), "localhost");
  EXPECT_TRUE(m.login());
  EXPECT_THROW(LocalMeter((d.path / "no" / "such").string(), ""), orvellan::core::OSError);
}

TEST(LocalMeter, UploadLinksSkipsIdenticalAndReplacesDifferent) {
  Dir d;
  LocalMeter m(d.path.string(), "");
  fs::create_directory(d.path / "src");
  fs::create_directory(d.path / "other");
  const fs::path a = d.path / "src" / "t.csv";
  write(a, "1,2\n");
  EXPECT_TRUE(m.upload(a.string()));
  const fs::path entry = fs::path(m.workingdir()) / "t.csv";
  ASSERT_TRUE(fs::is_symlink(entry));
  EXPECT_EQ(fs::read_symlink(entry), fs::absolute(a));
  EXPECT_FALSE(m.upload(a.string()));  // identical: untouched
  EXPECT_TRUE(m.exists(a.string()));
  EXPECT_EQ(m.remote_crc32("t.csv"), file_crc32(a.string()));
  EXPECT_EQ(m.remote_crc32("none.csv"), "00000000");

  const fs::path b = d.path / "other" / "t.csv";
  write(b, "3,4\n");
  EXPECT_FALSE(m.exists(b.string()));
  EXPECT_TRUE(m.upload(b.string()));  // same base name, other content: replaced
  EXPECT_EQ(fs::read_symlink(entry), fs::absolute(b));

  // A tool rewriting the workspace file rewrites the caller's file.
  write(entry, "9,9\n");
  EXPECT_EQ(read(b), "9,9\n");

  // An empty file has the checksum of a missing one, yet it is uploaded like
  // any other, and only then found in the workspace.
  const fs::path e = d.path / "src" / "empty.csv";
  write(e, "");
  EXPECT_FALSE(m.exists(e.string()));
  EXPECT_TRUE(m.upload(e.string()));
  EXPECT_TRUE(fs::is_symlink(fs::path(m.workingdir()) / "empty.csv"));
  EXPECT_TRUE(m.exists(e.string()));
  EXPECT_FALSE(m.upload(e.string()));

  try {
    m.upload("nope.csv");
    FAIL() << "no error";
  } catch (const orvellan::core::FileNotFoundError& err) {
    EXPECT_STREQ(err.what(), "Gauzix: file nope.csv not found");
  }
}

TEST(LocalMeter, DownloadCopiesOutAndRefusesMissing) {
  Dir d;
  LocalMeter m(d.path.string(), "");
  write(fs::path(m.workingdir()) / "train.csv", "5,6\n");
  const fs::path to = d.path / "out";
  fs::create_directory(to);
  m.download("train.csv", (to / "t.csv").string());
  EXPECT_EQ(read(to / "t.csv"), "5,6\n");
  EXPECT_FALSE(fs::is_symlink(to / "t.csv"));
  try {
    m.download("val.csv", (to / "v.csv").string());
    FAIL() << "no error";
  } catch (const orvellan::core::FileNotFoundError& err) {
    EXPECT_EQ(std::string(err.what()), "Gauzix: File not found: " + m.workingdir() + "/val.csv");
  }
  EXPECT_FALSE(fs::exists(to / "v.csv"));
}

TEST(LocalMeter, RefusedAccountCalls) {
  Dir d;
  LocalMeter m(d.path.string(), "");
  try {
    m.terminate();
    FAIL();
  } catch (const orvellan::core::ConnectionError& e) {
    EXPECT_STREQ(e.what(), "Gauzix terminate: not available for local version.");
  }
  try {
    m.change_passwd();
    FAIL();
  } catch (const orvellan::core::ConnectionError& e) {
    EXPECT_STREQ(e.what(), "Gauzix change_password: not available for local version.");
  }
}

TEST(LocalMeter, WipeRemovesLinksNotTargetsAndKeepsForeignFolders) {
  Dir d;
  fs::create_directory(d.path / "src");
  const fs::path a = d.path / "src" / "t.csv";
  write(a, "1\n");
  {
    LocalMeter m(d.path.string(), "");
    m.upload(a.string());
    write(m.workingdir() + ".log", "log\n");
    fs::create_directory(m.templatedir());
    write(fs::path(m.templatedir()) / "x", "t");
    m.wipe();
    EXPECT_FALSE(fs::exists(m.workingdir()));
    EXPECT_FALSE(fs::exists(m.workingdir() + ".log"));
    EXPECT_EQ(read(a), "1\n");
  }
  {
    LocalMeter m(d.path.string(), "");
    write(fs::path(m.workingdir()) / "f", "x");
    fs::create_directory(fs::path(m.workingdir()) / "sub");
    write(fs::path(m.workingdir()) / "sub" / "g", "x");
    m.wipe();
    EXPECT_FALSE(fs::exists(fs::path(m.workingdir()) / "f"));
    EXPECT_TRUE(fs::exists(fs::path(m.workingdir()) / "sub" / "g"));
  }
}

// A relative TMPDIR: the run's folders are fixed as absolute paths, so
// entering the workspace (or any other folder) does not lose them.
TEST(LocalMeter, RelativeTempFolderStaysReachableAfterAChangeOfFolder) {
  Dir d;
  const fs::path start = fs::current_path();
  fs::current_path(d.path);
  fs::create_directory("tmp");
  const std::string parent = orvellan::quandrivel::make_private_tempdir("tmp");
  EXPECT_TRUE(fs::path(parent).is_absolute());
  EXPECT_EQ(fs::path(parent).parent_path(), fs::canonical(d.path / "tmp"));
  LocalMeter m(parent, "");
  LocalMeter relative("tmp", "");
  EXPECT_TRUE(fs::path(relative.workingdir()).is_absolute());
  m.prepareTemplates();
  write(fs::path(parent) / "local.log", "job log\n");
  EXPECT_EQ(read(fs::path(parent) / "local.log"), "job log\n");
  m.wipe();
  relative.wipe();
  fs::current_path(start);
  EXPECT_FALSE(fs::exists(m.workingdir()));
  EXPECT_FALSE(fs::exists(relative.workingdir()));
}

TEST(LocalMeter, TemplatesEnterAndLeaveTheWorkspace) {
  Dir d;
  const fs::path start = fs::current_path();
  LocalMeter m(d.path.string(), "");
  m.prepareTemplates();
  EXPECT_EQ(fs::current_path(), fs::path(m.workingdir()));
  EXPECT_TRUE(fs::is_directory(m.templatedir()));
  // Source and target are one file here: an error instead of a copy.
  write(fs::path(m.workingdir()) / "same.csv", "x\n");
  EXPECT_THROW(m.download("same.csv"), orvellan::core::OSError);
  EXPECT_EQ(read(fs::path(m.workingdir()) / "same.csv"), "x\n");
  m.finishTemplates();
  EXPECT_EQ(fs::current_path(), start);
}

}  // namespace

// The library probes ask the python3 found on PATH; stand-in interpreters
// answer the numpy lookup and "import pip" as a machine with or without them.
TEST(LibraryProbes, AskThePython3OnPath) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::string script;  // body of the stand-in; "$2" is the program text
    std::vector<std::string> missing;
    bool pip;
  };
  const std::vector<Case> cases = {
      {"everything there", "exit 0", {}, true},
      {"numpy missing, pip there",
       "case \"$2\" in *numpy*) exit 1;; esac; exit 0",
       {"numpy"},
       true},
      {"neither", "exit 1", {"numpy"}, false},
      {"an interpreter that hangs", "exec sleep 30", {"numpy"}, false},
      {"the words reach it unsplit, no shell between",
       "[ \"$1\" = -c ] && [ \"$2\" = 'import pip' ] && [ $# -eq 2 ]",
       {"numpy"},
       true},
  };
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  for (const auto& c : cases) {
    Dir bin;
    write(bin.path / "python3", "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(bin.path / "python3", fs::perms::owner_all);
    setenv("PATH", (bin.path.string() + ":/usr/bin:/bin").c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(orvellan::quandrivel::checkLibraries(1500ms), c.missing) << c.what;
    EXPECT_EQ(orvellan::quandrivel::hasPIP(1500ms), c.pip) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.what << ": the limit holds";
  }
  // numpy is looked up on the interpreter's own module path, not imported:
  // a numpy there whose import would fail or hang still counts as present.
  {
    Dir bin, site;
    fs::create_symlink("/usr/bin/python3", bin.path / "python3");
    fs::create_directory(site.path / "numpy");
    write(site.path / "numpy" / "__init__.py", "import time\ntime.sleep(30)\n");
    setenv("PATH", bin.path.c_str(), 1);
    setenv("PYTHONPATH", site.path.c_str(), 1);
    EXPECT_EQ(orvellan::quandrivel::checkLibraries(10s), std::vector<std::string>{});
    unsetenv("PYTHONPATH");
  }
  // No python3 at all.
  Dir empty;
  setenv("PATH", empty.path.c_str(), 1);
  EXPECT_EQ(orvellan::quandrivel::checkLibraries(1500ms), std::vector<std::string>{"numpy"});
  EXPECT_FALSE(orvellan::quandrivel::hasPIP(1500ms));
  setenv("PATH", saved.c_str(), 1);
}

// numpy is looked for in the directories the interpreter reports before the
// interpreter is asked: a "found" there must be the path finder's answer
// too, checked against /usr/bin/python3's find_spec on the same module path;
// what the scan cannot decide (other suffixes, entries that are no folder)
// it leaves to the interpreter.
TEST(LibraryProbes, SearchPathScanAgreesWithThePathFinder) {
  Dir d;
  struct BackWhenDone {
    fs::path start = fs::current_path();
    ~BackWhenDone() { fs::current_path(start); }
  } back;
  auto folder = [&d](const char* name) {
    fs::create_directory(d.path / name);
    return d.path / name;
  };
  fs::create_directory(folder("package") / "orvmod");
  write(d.path / "package" / "orvmod" / "__init__.py", "raise ImportError\n");
  fs::create_directory(folder("portion") / "orvmod");  // namespace portion
  write(folder("source") / "orvmod.py", "");
  write(folder("bytecode") / "orvmod.pyc", "");
  write(folder("extension") / "orvmod.so", "");
  write(folder("tagged") / "orvmod.abi3.so", "");  // not every build loads it
  write(folder("bare") / "orvmod", "");
  write(folder("text") / "orvmod.txt", "");
  fs::create_directory_symlink(d.path / "package" / "orvmod", folder("linked") / "orvmod");
  fs::create_symlink(d.path / "gone.py", folder("dangling") / "orvmod.py");
  write(d.path / "archive.zip", "");
  struct Case {
    std::vector<std::string> path;
    bool scan;         // found_on_search_path
    bool path_finder;  // the interpreter's find_spec
  };
  const std::vector<Case> cases = {
      {{"package"}, true, true},
      {{"portion"}, true, true},
      {{"source"}, true, true},
      {{"bytecode"}, true, true},
      {{"extension"}, true, true},
      {{"linked"}, true, true},
      {{"bare", "text", "dangling", "missing", "archive.zip"}, false, false},
      {{"text", "tagged"}, false, true},
      {{"bare", (d.path / "source").string()}, true, true},
      {{""}, false, false},  // the current folder, d itself
      {{}, false, false},
  };
  fs::current_path(d.path);
  std::string listed = "[";
  for (const auto& c : cases) {
    listed += "[";
    for (const auto& entry : c.path) listed += "'" + entry + "',";
    listed += "],";
  }
  listed += "]";
  std::vector<bool> scanned;
  for (const auto& c : cases)
    scanned.push_back(orvellan::quandrivel::found_on_search_path("orvmod", c.path));
  const std::string oracle =
      "/usr/bin/python3 -I -c \"import sys, importlib.util\n"
      "for path in " +
      listed +
      ":\n"
      "    sys.path[:] = path\n"
      "    sys.path_importer_cache.clear()\n"
      "    print(int(importlib.util.find_spec('orvmod') is not None), end='')\n\" > answers";
  ASSERT_EQ(std::system(oracle.c_str()), 0);
  const std::string answers = read(d.path / "answers");
  ASSERT_EQ(answers.size(), cases.size()) << answers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(scanned[i], cases[i].scan) << "case " << i;
    EXPECT_EQ(answers[i] == '1', cases[i].path_finder) << "case " << i;
    if (scanned[i]) EXPECT_EQ(answers[i], '1') << "case " << i << ": the scan's found is certain";
  }
}

// A probe started at the beginning of a run is read when its answer is
// needed: nothing waits for it meanwhile (no thread), the interpreter is
// spawned without forking the whole process (no fork handlers run), its
// output waits in the pipe, and one that outlives its time limit is killed
// and reaped when it is read.
TEST(LibraryProbes, StartedEarlyAndReadLater) {
  using namespace std::chrono_literals;
  static bool registered = false;
  if (!registered) pthread_atfork([] { ++forks_seen; }, nullptr, nullptr);
  registered = true;
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  Dir bin;
  write(bin.path / "python3",
        "#!/bin/sh\ncase \"$2\" in hang) exec sleep 30;; esac\nprintf '%s' \"$2\"\n");
  fs::permissions(bin.path / "python3", fs::perms::owner_all);
  setenv("PATH", (bin.path.string() + ":/usr/bin:/bin").c_str(), 1);

  const std::size_t threads = threads_of_this_process();
  forks_seen = 0;
  orvellan::quandrivel::Python3Run answering = orvellan::quandrivel::start_python3("answers 1 0");
  orvellan::quandrivel::Python3Run hanging = orvellan::quandrivel::start_python3("hang", 200ms);
  EXPECT_EQ(threads_of_this_process(), threads);
  EXPECT_EQ(forks_seen, 0);
  ASSERT_GT(answering.pid, 0);
  ASSERT_GT(hanging.pid, 0);
  std::this_thread::sleep_for(300ms);  // the run's own work; the hanging one's limit passes
  EXPECT_EQ(orvellan::quandrivel::finish_python3(answering),
            std::optional<std::string>("answers 1 0"));
  const int hanging_pid = hanging.pid;
  EXPECT_EQ(orvellan::quandrivel::finish_python3(hanging), std::nullopt);
  EXPECT_NE(::kill(hanging_pid, 0), 0) << "killed and reaped";

  // Without an interpreter nothing starts and the answer is "none".
  Dir empty;
  setenv("PATH", empty.path.c_str(), 1);
  orvellan::quandrivel::Python3Run missing = orvellan::quandrivel::start_python3("x");
  EXPECT_EQ(missing.pid, -1);
  EXPECT_EQ(orvellan::quandrivel::finish_python3(missing), std::nullopt);
  setenv("PATH", saved.c_str(), 1);
}
