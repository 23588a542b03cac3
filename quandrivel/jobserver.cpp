#include "quandrivel/jobserver.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "core/argparse.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/signals.hpp"
#include "log/logging.hpp"
#include "quandrivel/rpcserver.hpp"
#include "quandrivel/userdb.hpp"
#include "quandrivel/xmlrpc_codec.hpp"

namespace orvellan::quandrivel::jobserver {
namespace {

namespace fs = std::filesystem;

// Answers shorter than this go uncompressed whatever the client accepts:
// zlib's set-up per reply cost more than the bytes it saves (an isBusy call
// from Python's client took 2.8 ms gzipped, 0.7 ms plain, measured).
constexpr std::size_t kCompressFrom = 1400;
// Requests one kept connection may carry before the server closes it; the
// library's 5 made every fifth call pay a new TLS handshake. The bound lets
// another client in between a busy client's calls.
constexpr std::size_t kRequestsPerConnection = 1000;

struct Options {
  std::int64_t port;
  bool local;
  bool nossl;
  std::string usersdir;
  std::string pemdir;
  std::string logdir;
};

Options parse_options(const std::vector<std::string>& args, double version) {
  core::ArgumentParser parser(
      {.prog = "orvellan-rpcserver",
       .description = "Quandrivel(tm) RPC Server v" + core::py_repr(version)});
  parser.add_argument("-port")
      .type(core::ArgType::Int())
      .default_value(core::Value(8081))
      .help("Listen on port");
  parser.add_argument("-local").action(core::ArgAction::StoreTrue).help("Run locally");
  parser.add_argument("-nossl")
      .action(core::ArgAction::StoreTrue)
      .help("Runs on http instead of https");
  parser.add_argument("-usersdir")
      .default_value(core::Value("users"))
      .help("Location of the users directory (default=users)");
  parser.add_argument("-pemdir")
      .default_value(core::Value("private"))
      .help("Directory for SSL key files (default=private)");
  parser.add_argument("-logdir")
      .default_value(core::Value("logs"))
      .help("Quandrivel logfile directory");
  const core::Namespace a = parser.parse_args(args);
  Options o{a.get_int("port"),     a.get_bool("local"), a.get_bool("nossl"),
            a.get_str("usersdir"), a.get_str("pemdir"), a.get_str("logdir")};
  if (o.port < 0 || o.port > 65535) parser.error("argument -port: not a port number");
  // Tokens would cross the network in clear.
  if (o.nossl && !o.local) parser.error("-nossl is only allowed with -local");
  return o;
}

// The users file: RPCSERVER_USERDB, else the one beside the key files. This
// build has no hosting environment, whose database would come first.
std::string users_database_address(const std::string& pemdir) {
  if (const char* env = std::getenv("RPCSERVER_USERDB")) return env;
  return pemdir + "/users.csv";
}

// Each connection is served to its end on the thread that accepts: one
// request at a time, on the main thread, as the job service needs.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// Outside text on one log line: control bytes become "?".
std::string printable(std::string text) {
  text = core::escape_invalid_utf8(text);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

void log_request(const httplib::Request& req, const httplib::Response& res) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char when[32];
  std::strftime(when, sizeof when, "%d/%b/%Y %H:%M:%S", &local);
  std::cerr << printable(req.remote_addr) << " - - [" << when << "] \"" << printable(req.method)
            << " " << printable(req.path) << " " << printable(req.version) << "\" " << res.status
            << " -" << std::endl;
}

int local_port(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// With its listening socket closed, the library still waits out an idle
// kept connection (its 5 s) before the loop ends. Closing the read side of
// the server's connections ends that wait at once; an answer in progress can
// still be written.
void stop_reading_connections(int port) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage peer{};
    socklen_t n = sizeof peer;
    if (local_port(fd) == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) == 0)
      ::shutdown(fd, SHUT_RD);
  }
}

// Stops the listening loop once a signal arrives, even while the loop waits
// in a kept-alive connection; what the signal means is decided on the main
// thread afterwards (or at a check point inside a request).
class SignalWatcher {
 public:
  SignalWatcher(httplib::Server& server, int port)
      : server_(server), port_(port), done_fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (done_fd_ < 0) throw core::OSError("eventfd failed");
    thread_ = std::thread([this] { watch(); });
  }
  ~SignalWatcher() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(done_fd_, &one, sizeof one);
    thread_.join();
    ::close(done_fd_);
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void watch() {
    core::block_signals_in_this_thread();
    pollfd fds[2] = {{core::interrupt_fd(), POLLIN, 0}, {done_fd_, POLLIN, 0}};
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) break;
    }
    // The loop may not have started yet; stop it once it has.
    for (;;) {
      if (server_.is_running()) {
        server_.stop();
        stop_reading_connections(port_);
        return;
      }
      fds[1].revents = 0;
      if (::poll(&fds[1], 1, 10) > 0) return;
    }
  }

  httplib::Server& server_;
  int port_;
  int done_fd_;
  std::thread thread_;
};

class Dispatcher {
 public:
  Dispatcher(rpcserver::JobService& service, httplib::Server& server)
      : service_(service), server_(server) {}

  std::string answer(const std::string& body) {
    std::string method;
    try {
      xmlrpc::MethodCall call = xmlrpc::parse_call(body);
      method = call.method;
      const core::Value result = service_.call(call.method, call.params);
      try {
        return xmlrpc::response_xml(result);
      } catch (const std::exception& e) {
        return xmlrpc::fault_xml(
            xmlrpc::kFaultCode,
            "ValueError:the answer of " + method + " cannot travel in XML-RPC (" + e.what() + ")");
      }
    } catch (const std::exception& e) {
      return xmlrpc::fault_xml(xmlrpc::kFaultCode, rpcserver::fault_text(e));
    } catch (const core::ExitRequest& e) {
      // SIGTERM with a job current: the job is stopped and the process ends.
      exit_ = e;
    } catch (const core::KeyboardInterrupt&) {
      interrupted_ = true;
    }
    server_.stop();
    return xmlrpc::fault_xml(xmlrpc::kFaultCode, "SystemExit:the server is ending");
  }

  // What a request asked of the process on its way out.
  void rethrow_pending() const {
    if (exit_) throw *exit_;
    if (interrupted_) throw core::KeyboardInterrupt{};
  }

 private:
  rpcserver::JobService& service_;
  httplib::Server& server_;
  std::optional<core::ExitRequest> exit_;
  bool interrupted_ = false;
};

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out) {
  rpcserver::JobService& service = rpcserver::service();
  out << service.ABOUTSTR << std::endl;
  const Options opt = parse_options(args, service.VERSION);
  service.LOGDIR = opt.logdir;
  const std::string myip = opt.local ? "localhost" : "0.0.0.0";
  core::install_signal_handlers();
  // A SIGTERM at a check point (the wait for a busy job, a short job's wait)
  // is the job service's signal handler, as between requests.
  core::set_termination_handler([&service] { service.signalhandler(15); });
  service.database =
      std::make_shared<FileUserDatabase>(users_database_address(opt.pemdir), opt.usersdir);
  out << "Starting RPC server on: " << myip << ":" << opt.port << std::endl;

  std::unique_ptr<httplib::Server> server;
  if (opt.nossl) {
    server = std::make_unique<httplib::Server>();
  } else {
    const std::string key = opt.pemdir + "/privkey.pem";
    const std::string chain = opt.pemdir + "/fullchain.pem";
    server = std::make_unique<httplib::SSLServer>(chain.c_str(), key.c_str());
    if (!server->is_valid())
      throw core::OSError("cannot use the key file '" + key + "' with the chain file '" + chain +
                          "'");
  }
  xmlrpc::raise_size_limit();
  Dispatcher dispatcher(service, *server);
  server->new_task_queue = [] { return new InlineQueue; };
  server->set_tcp_nodelay(true);
  // The library's default is SO_REUSEPORT, with which a second server of the
  // same user binds the same port and silently takes half the connections.
  server->set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->set_payload_max_length(kMaxRequestBytes);
  server->set_logger(log_request);
  server->set_keep_alive_max_count(kRequestsPerConnection);
  server->Post("/RPC2", [&dispatcher](const httplib::Request& req, httplib::Response& res) {
    std::string answer = dispatcher.answer(req.body);
    // The library compresses whenever the client accepts it; the request is
    // the library's own non-const object, lent to the handler as const.
    if (answer.size() < kCompressFrom)
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    res.set_content(std::move(answer), "text/xml");
  });

  // "localhost" is bound as 127.0.0.1: a name with two addresses would be
  // bound at whichever is free, and a port taken on one would go unnoticed.
  const std::string bind_ip = opt.local ? "127.0.0.1" : myip;
  int port = static_cast<int>(opt.port);
  if (port == 0) {
    port = server->bind_to_any_port(bind_ip);
    if (port <= 0) throw core::OSError("cannot listen on " + myip + ":0");
  } else if (!server->bind_to_port(bind_ip, port)) {
    throw core::OSError("cannot listen on " + myip + ":" + std::to_string(port));
  }
  out << "RPC server running on: " << myip << ":" << port << std::endl;
  {
    SignalWatcher watcher(*server, port);
    server->listen_after_bind();
  }
  dispatcher.rethrow_pending();
  // SIGTERM: the service's handler (a job still current ends the process
  // here); Ctrl-C: KeyboardInterrupt.
  core::check_interrupt();
  if (!service.SERVERTERMINATE) throw core::OSError("the server stopped listening");
  out << "Terminating RPC server running on: " << myip << ":" << port << std::endl;
  server.reset();
  return 0;
}

int program(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    return run(args, out);
  } catch (const core::ExitRequest& e) {
    return static_cast<unsigned char>(e.code);
  } catch (const core::KeyboardInterrupt&) {
    err << "KeyboardInterrupt" << std::endl;
    return 130;
  } catch (const std::exception& e) {
    err << log::error_kind(std::current_exception()) << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace orvellan::quandrivel::jobserver
