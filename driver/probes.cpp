#include "driver/probes.hpp"

#include <dlfcn.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/local_engine.hpp"
#include "driver/startup.hpp"
#include "log/logging.hpp"
#include "quandrivel/local.hpp"

namespace orvellan::driver {
namespace {

const log::Logger& logger() { return log::get_logger("qmx"); }

bool answer(bool present, const char* yes, const char* no) {
  logger().debug(present ? yes : no);
  return present;
}

// The questions python3 is asked, as one program for one interpreter:
// whether it finds numpy on its module path (looked up, not imported: an
// import costs many times the interpreter's start) and whether the
// packager's entry module imports (tried only when its package is found at
// all). For a top-level name importlib.util.find_spec is the import system's
// own _find_spec, which the interpreter has loaded already; importing
// importlib.util took longer than the interpreter's start.
enum Question : unsigned { kNumpy = 1, kPackager = 2 };

std::string library_questions(unsigned questions) {
  std::string program =
      "try:\n"
      "    from _frozen_importlib import _find_spec\n"
      "    def find_spec(name):\n"
      "        return _find_spec(name, None)\n"
      "except ImportError:\n"
      "    from importlib.util import find_spec\n"
      "def found(name):\n"
      "    try:\n"
      "        return find_spec(name) is not None\n"
      "    except Exception:\n"
      "        return False\n"
      "numpy = packager = False\n";
  if (questions & kNumpy) program += "numpy = found('numpy')\n";
  if (questions & kPackager) {
    program +=
        "if found('PyInstaller'):\n"
        "    try:\n"
        "        import PyInstaller.__main__\n"
        "        packager = True\n"
        "    except Exception:\n"
        "        pass\n";
  }
  return program + "print('answers', int(numpy), int(packager))\n";
}

struct LibraryAnswers {
  bool numpy = false;
  bool packager = false;
};

// The probe's last "answers N P"; no answer counts as false.
LibraryAnswers read_answers(const std::optional<std::string>& printed) {
  LibraryAnswers answers;
  const std::size_t at = printed ? printed->rfind("answers ") : std::string::npos;
  if (at == std::string::npos) return answers;
  std::istringstream line(printed->substr(at + 8));
  int numpy = 0;
  int packager = 0;
  if (line >> numpy >> packager) {
    answers.numpy = numpy == 1;
    answers.packager = packager == 1;
  }
  return answers;
}

// The interpreter started by start_library_probe with both questions, read
// once. No thread waits for it: the interpreter runs while the main thread
// goes on, and the pipe holds its one line until then.
struct LibraryProbe {
  bool started = false;
  quandrivel::Python3Run run;
  std::optional<LibraryAnswers> answers;
  std::vector<std::string> search_path;  // what the search-path probe reported
  // numpy looked up ahead, and the directories it was looked up in
  std::optional<std::pair<std::vector<std::string>, bool>> numpy_ahead;
};

LibraryProbe& library_probe() {
  static LibraryProbe probe;
  return probe;
}

bool pick(const LibraryAnswers& answers, Question question) {
  return question == kNumpy ? answers.numpy : answers.packager;
}

// The interpreter's answer: the started probe's, or that of one asked now
// this question alone.
bool interpreter_answer(Question question) {
  LibraryProbe& probe = library_probe();
  if (probe.started) {
    if (!probe.answers) probe.answers = read_answers(quandrivel::finish_python3(probe.run));
    return pick(*probe.answers, question);
  }
  quandrivel::Python3Run run = quandrivel::start_python3(library_questions(question));
  return pick(read_answers(quandrivel::finish_python3(run)), question);
}

}  // namespace

void start_library_probe() {
  LibraryProbe& probe = library_probe();
  if (probe.started) return;
  probe.started = true;
  probe.run = quandrivel::start_python3(library_questions(kNumpy | kPackager));
}

bool probe_records_written() { return logger().writes(log::Level::DEBUG); }

void set_interpreter_search_path(std::vector<std::string> directories) {
  library_probe().search_path = std::move(directories);
}

void look_up_numpy_ahead(std::vector<std::string> directories) {
  const bool found = quandrivel::found_on_search_path("numpy", directories);
  library_probe().numpy_ahead.emplace(std::move(directories), found);
}

bool numpy_probe_answer() {
  // Found where the interpreter's path finder surely finds it, no interpreter
  // is needed; anything else is asked.
  await_search_path_probe();
  static const bool found = [] {
    const LibraryProbe& probe = library_probe();
    const bool on_path = probe.numpy_ahead && probe.numpy_ahead->first == probe.search_path
                             ? probe.numpy_ahead->second
                             : quandrivel::found_on_search_path("numpy", probe.search_path);
    return on_path || interpreter_answer(kNumpy);
  }();
  return found;
}

bool canExe() {
  static const bool found = interpreter_answer(kPackager);
  return answer(found, "PyInstaller.__main__ imported", "PyInstaller.__main__ failed import");
}

bool canRemote() {
  // libcurl is a dependency of every build (opened on the first URL).
  return answer(true, "requests imported", "requests failed import");
}

bool canLocal() {
  // Decided when the program was linked (driver/local_engine.hpp).
  return answer(local_engine::present(), "canlocal() is true", "canlocal() is false");
}

bool hasNumpy() { return answer(numpy_probe_answer(), "numpy imported", "numpy failed import"); }

bool hasGPU() {
#if ORV_TORCH_GPU
  static const bool present = [] {
    void* driver = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (driver == nullptr) return false;
    using Init = int (*)(unsigned);
    using Count = int (*)(int*);
    auto init = reinterpret_cast<Init>(::dlsym(driver, "cuInit"));
    auto count = reinterpret_cast<Count>(::dlsym(driver, "cuDeviceGetCount"));
    int devices = 0;
    return init != nullptr && count != nullptr && init(0) == 0 && count(&devices) == 0 &&
           devices > 0;
  }();
  return present;
#else
  return false;
#endif
}

}  // namespace orvellan::driver
