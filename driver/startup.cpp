#include "driver/startup.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/literal.hpp"
#include "core/pytext.hpp"
#include "core/signals.hpp"
#include "driver/exit_handlers.hpp"
#include "driver/probes.hpp"
#include "driver/qmx.hpp"
#include "driver/spinner.hpp"
#include "driver/subprocess.hpp"
#include "log/logme.hpp"
#include "log/report.hpp"
#include "quandrivel/rpcserver.hpp"
#include "reporting/reporting.hpp"

namespace orvellan::driver {
namespace {

const log::Logger& logger() { return log::get_logger("qmx"); }

std::string trim_probe_text(const std::string& text) {
  std::size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  std::size_t e = text.size();
  if (e > b && text[e - 1] == '\n') --e;
  if (e > b && text[e - 1] == '\r') --e;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return text.substr(b, e - b);
}

// The search-path probe's child, started before the rest of start-up; a
// start that failed is kept as its error, reported where the probe is read.
struct SearchPathChild {
  CapturingChild child;
  std::exception_ptr failed_start;
};

// Written by start_search_path_probe_first, before any constructor runs.
struct FirstProbe {
  bool started = false;
  StartedProbe probe;
};
constinit FirstProbe first_probe{};

SearchPathChild start_search_path_probe(const StartupEnvironment& env) {
  const std::string command_text = std::string(kSearchPathProbe[0]) + " " + kSearchPathProbe[1] +
                                   " \"" + kSearchPathProbe[2] + "\"";
  logger().debug("Checking environment by running " + command_text);
  SearchPathChild started;
  try {
    if (!env.started_probe) {
      started.child = start_capture(env.python_probe, false);
    } else if (env.started_probe->failed) {
      throw_start_failure(env.started_probe->failed, env.python_probe.at(0));
    } else {
      started.child = env.started_probe->child;
    }
  } catch (const std::exception&) {
    started.failed_start = std::current_exception();
  }
  return started;
}

void finish_search_path_probe(const SearchPathChild& started) {
  try {
    if (started.failed_start) std::rethrow_exception(started.failed_start);
    // The interpreter prints its list in one piece and then takes some
    // milliseconds to end: numpy is looked for in it meanwhile, once, at the
    // end of the first line (any later output is the whole text's to judge).
    bool looked = false;
    ChildResult r = finish_capture(started.child, [&looked](const std::string& so_far) {
      if (looked || so_far.empty() || so_far.back() != '\n') return;
      looked = true;
      try {
        look_up_numpy_ahead(parse_search_path(so_far));
      } catch (const std::exception&) {
        // not a list: the whole output decides
      }
    });
    std::vector<std::string> reported = parse_search_path(r.out);
    for (auto& entry : reported) globals().search_path.push_back(entry);
    set_interpreter_search_path(std::move(reported));
    core::List listed;
    for (const auto& e : globals().search_path) listed.emplace_back(e);
    logger().debug("PYTHONPATH=" + core::py_repr(core::Value(listed)));
  } catch (const std::exception&) {
    log::warning("Warning: We recommend to have Python3 installed and in your path.");
    auto err = std::current_exception();
    logger().log(log::Level::DEBUG, "search-path probe failed", err);
  }
}

void self_install(const std::string& program_path) {
  if (program_path.find(".staticx") == std::string::npos) return;
  std::string location;
  auto slash = program_path.rfind('/');
  if (slash != std::string::npos) {
    location = program_path.substr(0, slash);
    while (location.size() > 1 && location.back() == '/') location.pop_back();
    if (location.empty()) location = "/";
  }
  logger().debug("I am: " + program_path + " in:" + location);
  try {
    std::string folder = location + "/quandrivel";
    if (::mkdir(folder.c_str(), 0777) != 0) {
      throw core::OSError("cannot create folder '" + folder + "': " + std::strerror(errno));
    }
    for (const char* name : {"meter.so", "cloudconnect.so", "utils.so", "local.so", "virtualos.so",
                             "rpcserver.so", "templates.so"}) {
      std::filesystem::path from = location + "/" + name;
      if (!std::filesystem::exists(from)) continue;
      std::filesystem::copy_file(from, folder + "/" + name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  } catch (const std::exception&) {
    log::critical(-42,
                  "Internal error. Please make sure the current directory exists and is "
                  "writeable. Exiting!");
  }
}

}  // namespace

void await_search_path_probe() { log::release_held_work(); }

void start_search_path_probe_first(char** envp) {
  // posix_spawnp looks the interpreter up on the environment's PATH.
  environ = envp;
  // The words are only read (posix_spawnp's argument type lacks the const).
  char* const argv[] = {const_cast<char*>(kSearchPathProbe[0]),
                        const_cast<char*>(kSearchPathProbe[1]),
                        const_cast<char*>(kSearchPathProbe[2]), nullptr};
  first_probe.probe.failed = spawn_capture(argv, false, first_probe.probe.child);
  first_probe.started = true;
}

Globals& globals() {
  static Globals g;
  return g;
}

StartupEnvironment StartupEnvironment::real() {
  StartupEnvironment env;
  if (first_probe.started) {
    env.started_probe = first_probe.probe;
    first_probe.started = false;
  }
#ifdef ORV_HAVE_XGBOOST
  env.have_xgboost = true;
#else
  env.have_xgboost = false;
#endif
#ifdef __APPLE__
  env.platform = "darwin";
#endif
  return env;
}

std::vector<std::string> parse_search_path(const std::string& printed) {
  std::string text = trim_probe_text(printed);
  if (text.empty() || text.front() != '[') {
    throw core::ValueError("the interpreter printed no list");
  }
  core::Value v = core::literal_eval(text);
  if (!v.is_list()) throw core::ValueError("the interpreter printed no list");
  std::vector<std::string> out;
  for (const auto& item : v.as_list()) {
    if (!item.is_str()) throw core::ValueError("the interpreter's list holds a non-text item");
    out.push_back(item.as_str());
  }
  return out;
}

std::string run_timestamp(int hour, int minute, int second, int microsecond) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%06d", hour, minute, second, microsecond);
  return buf;
}

void startup(const std::string& program_path, const StartupEnvironment& env) {
  // 1. The diagnostic log (ZADIROVE); may end with 69, after a probe
  // started already has ended (its output goes nowhere: an interpreter left
  // writing into a closed pipe would complain on the console).
  try {
    log::setup_diagnostic_log();
  } catch (...) {
    if (env.started_probe && !env.started_probe->failed) finish_capture(env.started_probe->child);
    throw;
  }
  // 5, started first: the interpreter's answer takes longer than the rest of
  // start-up. numpy is then looked for in the directories it reports. The
  // packager question at the option declaration chooses only between two
  // hidden help texts and is asked there only where its record is seen;
  // then a second child answers it beside this one.
  const SearchPathChild search_path = start_search_path_probe(env);
  if (probe_records_written()) start_library_probe();
  // 1, 4. The run report and the renderer over it: from here on it prints
  // the messages section that closes the run and follows the run's verbosity.
  log::report_output();
  reporting::run_reporting();
  // The crypto library, which every run uses (the templates' keys), is
  // loaded while python3 starts. ICU's case mappings wait for their first
  // use: the console sections need none, and it brings the shared C++
  // runtime along.
  core::open_crypto_library();
  // The sections every run prints, parsed now. Only with the diagnostic log
  // off: the template loader's records then keep their place.
  if (log::disabled()) reporting::preload_templates({"header", "data_meter", "messages"});
  // 5. The interpreter's library directories. Where neither its records nor
  // its warning are written as they happen, the probe runs on beside the
  // run: its outcome lands before the run's first message (its warning
  // keeps its place) or where numpy is looked for, whichever comes first.
  if (probe_records_written() || log::run_logger().writes(log::Level::WARNING)) {
    finish_search_path_probe(search_path);
  } else {
    log::hold_until_messages([search_path] { finish_search_path_probe(search_path); });
  }
  // 6. Single-file bundles install their modules beside the program.
  self_install(program_path);
  // 7, 8. Constants and the run's temporary names.
  Globals& g = globals();
  g.DEFAULTMODEL = "RF";
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm local {};
  localtime_r(&tv.tv_sec, &local);
  g.timestamp =
      run_timestamp(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec));
  g.cleanfile = "clean" + g.timestamp + ".csv";
  g.stubfile = "stub" + g.timestamp + ".py";
  // 9. The boosted-tree library decides the default model kind.
  if (!env.have_xgboost) {
    g.DEFAULTMODEL = "NN";
    log::warning("Warning: Cannot load xgboost. Random Forest not available, defaulting to NN.");
    if (env.platform.ends_with("win")) log::warning("Try: brew install libomp");
  }
  // 10. Spinners stay silent until the run sets its verbosity.
  Spinner::set_verbose_level(0);
  // Signals become a flag that the main thread acts on at its check points.
  core::install_signal_handlers();
  // The job service's GPU line asks the build, not the tensor library.
  quandrivel::rpcserver::set_cuda_probe(hasGPU);
}

int boot(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "";
  try {
    startup(program, StartupEnvironment::real());
  } catch (const core::ExitRequest& e) {
    return static_cast<unsigned char>(e.code);
  } catch (const std::exception& e) {
    std::cerr << log::error_kind(std::current_exception()) << ": " << e.what() << std::endl;
    return 1;
  }
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = log::reporter_main([&words] { qmx_main(words); });
  run_exit_handlers();  // after the run report, on every ending
  return status;
}

}  // namespace orvellan::driver
