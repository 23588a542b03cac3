// Start-up of the command: the explicit first call of main, and the values it
// leaves for the run (no work happens in global constructors).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/subprocess.hpp"

namespace orvellan::driver {

// Highest accepted -e.
inline constexpr int MAXEFFORT = 100;
inline constexpr double MAXVERSION = 1.0;
inline constexpr double MINVERSION = 0.991;

struct Globals {
  std::string DEFAULTMODEL = "RF";
  std::string timestamp;  // HHMMSS + microseconds, twelve digits
  std::string cleanfile;  // "clean" + timestamp + ".csv"
  std::string stubfile;   // "stub" + timestamp + ".py"
  // Library directories the python3 interpreter reported; recorded only,
  // never used to load anything.
  std::vector<std::string> search_path;
};
Globals& globals();

// The search-path probe's command.
inline constexpr const char* kSearchPathProbe[] = {"python3", "-c", "import sys;print(sys.path)"};

// A search-path probe started before start-up: its child, or why it could
// not be started.
struct StartedProbe {
  CapturingChild child;
  StartFailure failed;
};

// How start-up looks at its surroundings; tests replace parts.
struct StartupEnvironment {
  std::vector<std::string> python_probe{std::begin(kSearchPathProbe), std::end(kSearchPathProbe)};
  // Taken over by start-up in place of starting python_probe.
  std::optional<StartedProbe> started_probe;
  bool have_xgboost = true;
  std::string platform = "linux";
  // This process's surroundings, with the probe start_search_path_probe_first
  // started (once: a second call starts none).
  static StartupEnvironment real();
};

// Starts the search-path probe, as the program's very first step: its
// interpreter takes longer than everything else before the run's work, so
// the program calls this before the C++ runtime and start-up run (its
// pre-initialisation hook, driver/main/orvellan.cpp). Allocates nothing and
// throws nothing; envp is the process environment, which the C library has
// not published yet then.
void start_search_path_probe_first(char** envp);

// Start-up, steps in order: diagnostic log (may end with ExitRequest{69}),
// search-path probe, single-file self-installation for ".staticx" program
// paths, constants, run timestamp and temporary names, boosted-tree probe,
// silent spinners, signal handlers.
void startup(const std::string& program_path, const StartupEnvironment& env);

// The search-path probe's outcome (its directories, or its warning), which
// start-up may leave to come in beside the run: waited for here if it has
// not landed yet.
void await_search_path_probe();

// The search-path probe alone: parses the interpreter's printed list.
// Throws core::ValueError (or the literal reader's error) for anything but a
// list of strings.
std::vector<std::string> parse_search_path(const std::string& printed);

// The run timestamp for a local time and its microseconds.
std::string run_timestamp(int hour, int minute, int second, int microsecond);

// The process entry: start-up, then the driver's main inside the run wrapper.
// Returns the exit status.
int boot(int argc, char** argv);

}  // namespace orvellan::driver
