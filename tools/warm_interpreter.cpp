#include "tools/warm_interpreter.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "core/json.hpp"
#include "core/value.hpp"

extern char** environ;

namespace orvellan::tools::meter {
namespace {

// The interpreter's side. Requests come as one packet each on descriptor 3
// (a sequenced-packet socket): a JSON object with the request's id, argv,
// working directory and environment, carrying the run's standard output and
// standard error descriptors (error -1: its own). The run is a fork that
// takes the request's surroundings and runs the program as the interpreter
// runs a script; the waiting thread answers "id status" when it ends.
// Nothing is imported from the directory the interpreter was started in.
constexpr const char* kProgram = R"PY(
import sys
if sys.path and sys.path[0] == '':
    del sys.path[0]
import atexit, json, os, runpy, signal, socket, threading, traceback
# A Ctrl-C at the console is the run's to handle, not the waiting
# interpreter's; each program gets the interpreter's usual handler back.
signal.signal(signal.SIGINT, signal.SIG_IGN)
for name in ('numpy', 'scipy.sparse', 'multiprocessing.pool', 'argparse', 'csv'):
    try:
        __import__(name)
    except Exception:
        pass
link = socket.socket(fileno=3)
answering = threading.Lock()

def status_of(code):
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    print(code, file=sys.stderr)
    return 1

def report(error, program):
    # The traceback from the program's own frames, as the interpreter shows it
    # (none for an error in compiling it).
    tb = error.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename != program:
        tb = tb.tb_next
    traceback.print_exception(type(error), error, tb)

def run(request, out, err):
    os.chdir(request['cwd'])
    os.environ.clear()
    os.environ.update(request['env'])
    os.dup2(out, 1)
    if err >= 0:
        os.dup2(err, 2)
    os.close(out)
    if err >= 0:
        os.close(err)
    link.close()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.argv = request['argv']
    sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[0])))
    try:
        runpy.run_path(sys.argv[0], run_name='__main__')
        status = 0
    except SystemExit as e:
        status = status_of(e.code)
    except KeyboardInterrupt as e:
        report(e, sys.argv[0])
        atexit._run_exitfuncs()
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
        status = 130
    except BaseException as e:
        report(e, sys.argv[0])
        status = 1
    try:
        atexit._run_exitfuncs()
        sys.stdout.flush()
        sys.stderr.flush()
    except BaseException:
        status = status or 120
    os._exit(status)

def answer(ident, pid):
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    if status < 0:
        status = 128 - status
    with answering:
        link.sendall(b'%d %d' % (ident, status))

while True:
    message, fds, _, _ = socket.recv_fds(link, 1 << 20, 2)
    if not message:
        break
    request = json.loads(message)
    out, err = fds[0], fds[1] if len(fds) > 1 else -1
    pid = os.fork()
    if pid == 0:
        run(request, out, err)
    for fd in fds:
        os.close(fd)
    threading.Thread(target=answer, args=(request['id'], pid), daemon=True).start()
)PY";

// Our side: the link to the interpreter, the requests' ids, and the answers
// read so far. A waiting caller reads the next answer itself when no other
// caller is reading; no thread of ours waits for the interpreter otherwise.
class WarmInterpreter {
 public:
  WarmInterpreter(pid_t pid, int link) : pid_(pid), link_(link) {}

  std::optional<ChildOutput> run(const std::vector<std::string>& argv, ChildErrors errors) {
    OutputPipes pipes(errors);
    const int id = send(argv, pipes);
    if (id < 0) return std::nullopt;
    pipes.close_child_ends();
    ChildOutput result = pipes.read_to_end();
    result.status = status_of(id);
    return result;
  }

  void end() {
    ::shutdown(link_, SHUT_RDWR);
    wait_status(pid_);
    ::close(link_);
  }

 private:
  // The request's id, or -1 when the interpreter does not take it.
  int send(const std::vector<std::string>& argv, const OutputPipes& pipes) {
    std::lock_guard lock(mutex_);
    if (ended_) return -1;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return -1;
    core::Dict env;
    for (char** e = environ; *e != nullptr; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq != nullptr)
        env.set(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
    }
    core::List words;
    for (auto w = argv.begin() + 1; w != argv.end(); ++w) words.emplace_back(*w);
    std::string text;
    try {
      text = core::json_dumps(core::Value::dict({
          {"id", next_id_},
          {"argv", core::Value(std::move(words))},
          {"cwd", std::string(cwd)},
          {"env", core::Value(std::move(env))},
      }));
    } catch (const std::exception&) {
      return -1;  // a text JSON cannot carry (not UTF-8): a child of its own runs it
    }
    const int id = next_id_++;
    int fds[2] = {pipes.out[1], pipes.err[1]};
    const int count = pipes.err[1] >= 0 ? 2 : 1;
    char control[CMSG_SPACE(sizeof fds)] = {};
    iovec data{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
    std::memcpy(CMSG_DATA(rights), fds, sizeof(int) * static_cast<std::size_t>(count));
    ssize_t n;
    do {
      n = ::sendmsg(link_, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(text.size())) {
      ended_ = true;
      return -1;
    }
    return id;
  }

  // The request's exit status; -1 when the interpreter ended without one.
  int status_of(int id) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (auto it = statuses_.find(id); it != statuses_.end()) {
        const int status = it->second;
        statuses_.erase(it);
        return status;
      }
      if (ended_) return -1;
      if (reading_) {
        answered_.wait(lock);
        continue;
      }
      reading_ = true;
      lock.unlock();
      char buf[64];
      ssize_t n;
      do {
        n = ::recv(link_, buf, sizeof buf - 1, 0);
      } while (n < 0 && errno == EINTR);
      lock.lock();
      reading_ = false;
      int answered_id = -1;
      int status = -1;
      if (n > 0) {
        buf[n] = '\0';
        if (std::sscanf(buf, "%d %d", &answered_id, &status) != 2) answered_id = -1;
      }
      if (answered_id < 0) {
        ended_ = true;
      } else {
        statuses_[answered_id] = status;
      }
      answered_.notify_all();
    }
  }

  pid_t pid_;
  int link_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<int, int> statuses_;
  int next_id_ = 0;
  bool reading_ = false;
  bool ended_ = false;
};

std::mutex& interpreter_mutex() {
  static std::mutex m;
  return m;
}

WarmInterpreter*& interpreter() {
  static WarmInterpreter* warm = nullptr;
  return warm;
}

}  // namespace

void warm_python3() {
  std::lock_guard lock(interpreter_mutex());
  if (interpreter() != nullptr) return;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  try {
    std::vector<DescriptorMove> moves = {{ends[1], 3}};
    if (devnull >= 0) moves.push_back({devnull, STDOUT_FILENO});
    const pid_t pid = spawn({"python3", "-c", kProgram}, moves);
    interpreter() = new WarmInterpreter(pid, ends[0]);
  } catch (const std::exception&) {
    ::close(ends[0]);
  }
  ::close(ends[1]);
  if (devnull >= 0) ::close(devnull);
}

std::optional<ChildOutput> run_in_warm_python3(const std::vector<std::string>& argv,
                                               ChildErrors errors) {
  if (argv.size() < 2 || argv[0] != "python3") return std::nullopt;
  WarmInterpreter* warm = nullptr;
  {
    std::lock_guard lock(interpreter_mutex());
    warm = interpreter();
  }
  if (warm == nullptr) return std::nullopt;
  return warm->run(argv, errors);
}

void end_warm_python3() {
  std::lock_guard lock(interpreter_mutex());
  if (interpreter() == nullptr) return;
  interpreter()->end();
  delete interpreter();
  interpreter() = nullptr;
}

}  // namespace orvellan::tools::meter
