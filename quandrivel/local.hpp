// The local back end: the file-transfer operations of a local run over a
// private workspace folder. Uploads become symbolic links in the workspace,
// downloads are copies out of it; the in-process job service uses the same
// folder as the user directory of every job.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quandrivel/file_backend.hpp"

namespace orvellan::quandrivel {

// How long a probe waits for the interpreter before it counts as failed.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{20000};

// What python3 -c program, the python3 found on PATH, printed, when it ended
// with status 0 within the time limit; nothing otherwise. The interpreter is
// started with an argument vector (no shell; standard input and error on
// /dev/null, default signal handling); one that hangs is killed.
std::optional<std::string> python3_output(const std::string& program,
                                          std::chrono::milliseconds time_limit = kProbeTimeLimit);

// python3_output in two halves, so that the interpreter runs while the caller
// works: start_python3 starts it (spawned, never forked from the whole
// process), finish_python3 reads its output and waits for it, the time limit
// counted from the start. finish_python3 is called once per started run.
struct Python3Run {
  int pid = -1;     // -1: it could not be started
  int out_fd = -1;  // read end of its standard output
  std::chrono::steady_clock::time_point deadline;
};
Python3Run start_python3(const std::string& program,
                         std::chrono::milliseconds time_limit = kProbeTimeLimit);
std::optional<std::string> finish_python3(Python3Run& run);

// Whether the python3 found on PATH imports the module (python3_output of
// "import <module>").
bool python3_imports(const std::string& module,
                     std::chrono::milliseconds time_limit = kProbeTimeLimit);

// Whether the python3 found on PATH finds the module on its module path
// (importlib.util.find_spec, module names of ours only), without running it;
// started and limited as python3_imports.
bool python3_finds(const std::string& module,
                   std::chrono::milliseconds time_limit = kProbeTimeLimit);

// Whether python3's path finder finds the top-level module `module` in these
// directories (its sys.path, "" the current folder) by rules that hold for
// every CPython 3: a folder of that name (a package, or a namespace portion,
// for which the lookup gives a spec as well) or a module file with a suffix
// every such interpreter loads (".py", ".pyc", ".so"), in a folder it can
// list. False means "not known": zip archives, other suffixes and finders of
// its own are the interpreter's to answer.
bool found_on_search_path(const std::string& module, const std::vector<std::string>& directories);

// Required libraries that cannot be loaded, in the order numpy, torch,
// scikit-learn. numpy is asked of python3 on PATH, which runs the predictor
// programs: whether it finds numpy (python3_finds); the tensor library and
// the scikit-learn parts are carried by this program itself, so they are
// never missing.
std::vector<std::string> checkLibraries(std::chrono::milliseconds time_limit = kProbeTimeLimit);
// The same list with numpy's answer already known.
std::vector<std::string> missing_libraries(bool numpy_found);
// Whether python3 on PATH has the package installer pip.
bool hasPIP(std::chrono::milliseconds time_limit = kProbeTimeLimit);

// Makes a private parent folder for a local workspace under tempdir
// (mkdtemp, mode 0700) and returns its absolute path.
std::string make_private_tempdir(const std::string& tempdir);

class LocalMeter : public FileBackend {
 public:
  // Workspace: directory (made absolute) + "/local" + process id, created (one level) when
  // absent. Give it a private folder (make_private_tempdir).
  LocalMeter(const std::string& directory, std::string token);

  const std::string& workingdir() const { return workingdir_; }
  const std::string& templatedir() const { return templatedir_; }
  const std::string& cwd() const { return cwd_; }

  bool login() { return true; }
  // Refused in local mode: core::PyError of kind ConnectionError.
  bool change_passwd() override;
  bool terminate() override;
  // Copies workspace/remotefname to localfname (default: its base name in
  // the current directory). FileNotFoundError when the workspace lacks it.
  void download(const std::string& remotefname, const std::string& localfname = "") override;
  std::string remote_crc32(const std::string& remotefname) override;
  bool exists(const std::string& fname, const std::string& dirname = "") override;
  // Links fname into the workspace under its base name; false when an
  // identical file is already there. FileNotFoundError for a missing file.
  bool upload(const std::string& fname, const std::string& dirname = "") override;
  bool upload_as(const std::string& fname, const std::string& job_name) override;
  // Writes the template files (none ship with this program) and enters the
  // workspace; finishTemplates returns to the start directory.
  void prepareTemplates() override;
  void finishTemplates() override;
  std::int64_t getRPCport() override { return -1; }
  std::optional<std::int64_t> getPort() const override { return -1; }
  std::string getActualServer() const override { return "localhost"; }
  // Empties and removes the workspace and the local job log beside it;
  // failed removals are ignored.
  bool wipe() override;
  const std::string& getToken() const override { return token_; }

 private:
  std::string workingdir_;
  std::string templatedir_;
  std::string cwd_;
  std::string token_;
};

}  // namespace orvellan::quandrivel
