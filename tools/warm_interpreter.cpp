#include "tools/warm_interpreter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/json.hpp"
#include "core/value.hpp"

extern char** environ;

namespace orvellan::tools::meter {
namespace {

// The interpreter's side. It imports what a predictor imports, with nothing
// taken from the folder it was started in, then waits for its one request on
// descriptor 3 (a sequenced-packet socket): a JSON object with the program's
// words and the working directory, carrying the run's standard output and
// standard error descriptors. What the imports wrote on standard error is
// written on the run's, where a program importing them itself shows it.
constexpr const char* kProgram = R"PY(
import sys
if sys.path and sys.path[0] == '':
    del sys.path[0]
import io, os, signal, socket
# A Ctrl-C at the console is the program's to handle once it runs.
signal.signal(signal.SIGINT, signal.SIG_IGN)
errors, sys.stderr = sys.stderr, io.StringIO()
for name in ('numpy', 'scipy.sparse', 'multiprocessing.pool', 'multiprocessing.popen_fork',
             'multiprocessing.queues', 'multiprocessing.sharedctypes',
             'multiprocessing.synchronize', 'argparse', 'csv', 'faulthandler', 'gzip', 'json',
             'tempfile'):
    try:
        __import__(name)
    except BaseException:
        pass
import_errors, sys.stderr = sys.stderr.getvalue(), errors
import json, runpy, traceback
link = socket.socket(fileno=3)
message, fds, _, _ = socket.recv_fds(link, 1 << 20, 2)
link.close()
if not message or len(fds) != 2:
    os._exit(0)
request = json.loads(message)
os.chdir(request['cwd'])
os.dup2(fds[0], 1)
os.dup2(fds[1], 2)
for fd in fds:
    os.close(fd)
sys.stderr.write(import_errors)
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.argv = request['argv']
program = sys.argv[0]
sys.path.insert(0, os.path.dirname(os.path.realpath(program)))

def report(error):
    # The traceback from the program's own frames, as the interpreter shows
    # it (none for an error in compiling it).
    tb = error.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename != program:
        tb = tb.tb_next
    traceback.print_exception(type(error), error, tb)

try:
    runpy.run_path(program, run_name='__main__')
except SystemExit:
    raise
except KeyboardInterrupt as error:
    # The interpreter ends a program stopped by Ctrl-C by that signal, after
    # its exit functions.
    report(error)
    import atexit
    atexit._run_exitfuncs()
    sys.stdout.flush()
    sys.stderr.flush()
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGINT)
except BaseException as error:
    report(error)
    sys.exit(1)
)PY";

struct Interpreter {
  pid_t pid;
  int link;
};

std::vector<std::string> environment_now() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

void end(const Interpreter& interpreter) {
  // Killed, not asked: one still importing would take its imports to the end.
  ::kill(interpreter.pid, SIGKILL);
  ::close(interpreter.link);
  try {
    wait_status(interpreter.pid);
  } catch (const std::exception&) {
    // Already waited for elsewhere: nothing is left to end.
  }
}

// The interpreters not taken yet, and the environment they started in.
struct Waiting {
  std::mutex mutex;
  std::vector<Interpreter> interpreters;
  std::vector<std::string> environment;

  void end_all() {
    for (const Interpreter& i : interpreters) end(i);
    interpreters.clear();
  }
};

Waiting& waiting() {
  static Waiting w;
  return w;
}

std::optional<Interpreter> take(const std::vector<std::string>& argv) {
  // Only a program given by its full path: the interpreter runs it under the
  // path it is given, and one run by a child of its own gets its full path.
  if (argv.size() < 2 || argv[0] != "python3" || argv[1].empty() || argv[1][0] != '/')
    return std::nullopt;
  Waiting& w = waiting();
  std::lock_guard lock(w.mutex);
  if (w.interpreters.empty()) return std::nullopt;
  if (environment_now() != w.environment) {
    w.end_all();
    return std::nullopt;
  }
  const Interpreter taken = w.interpreters.back();
  w.interpreters.pop_back();
  return taken;
}

// The request's packet; false when the interpreter does not take it.
bool send_request(const Interpreter& interpreter, const std::vector<std::string>& argv, int out_fd,
                  int err_fd) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
  core::List words;
  for (auto w = argv.begin() + 1; w != argv.end(); ++w) words.emplace_back(*w);
  std::string text;
  try {
    text = core::json_dumps(core::Value::dict({
        {"argv", core::Value(std::move(words))},
        {"cwd", std::string(cwd)},
    }));
  } catch (const std::exception&) {
    return false;  // words JSON cannot carry (not UTF-8): a child of its own runs them
  }
  int fds[2] = {out_fd, err_fd};
  char control[CMSG_SPACE(sizeof fds)] = {};
  iovec data{text.data(), text.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(rights), fds, sizeof fds);
  ssize_t n;
  do {
    n = ::sendmsg(interpreter.link, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

}  // namespace

void warm_python3(int count) {
  Waiting& w = waiting();
  std::lock_guard lock(w.mutex);
  std::vector<std::string> environment = environment_now();
  if (environment != w.environment) {
    w.end_all();
    w.environment = std::move(environment);
  }
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) return;
  for (int i = 0; i < count; ++i) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) break;
    try {
      const pid_t pid =
          spawn({"python3", "-c", kProgram}, {{ends[1], 3}, {devnull, STDOUT_FILENO}});
      w.interpreters.push_back({pid, ends[0]});
    } catch (const std::exception&) {
      ::close(ends[0]);
      ::close(ends[1]);
      break;
    }
    ::close(ends[1]);
  }
  ::close(devnull);
}

std::optional<ChildOutput> run_in_warm_python3(const std::vector<std::string>& argv,
                                               ChildErrors errors) {
  const std::optional<Interpreter> interpreter = take(argv);
  if (!interpreter) return std::nullopt;
  OutputPipes pipes(errors);
  // Standard error not captured is the process's own, as a child inherits it.
  const int err_fd = pipes.err[1] >= 0 ? pipes.err[1] : STDERR_FILENO;
  if (!send_request(*interpreter, argv, pipes.out[1], err_fd)) {
    end(*interpreter);
    return std::nullopt;
  }
  ::close(interpreter->link);
  pipes.close_child_ends();
  ChildOutput result = pipes.read_to_end();
  result.status = wait_status(interpreter->pid);
  return result;
}

void end_warm_python3() {
  Waiting& w = waiting();
  std::lock_guard lock(w.mutex);
  w.end_all();
}

}  // namespace orvellan::tools::meter
