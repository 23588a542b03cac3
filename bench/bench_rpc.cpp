// isBusy round trips over loopback TLS on a kept-alive connection: our
// proxy against orvellan-rpcserver, with two references measured in the
// same run: Python's xmlrpc.client against the same server, and that client
// against Python's own XML-RPC server over TLS serving the method.
//   vs_python_client = our proxy / Python's client (same server), goal <= 1
//   vs_python_server = Python's client: our server / Python's server, goal <= 1
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "quandrivel/rpc_proxy.hpp"
#include "tests/tools/rpc_server_support.hpp"

namespace {

using namespace orvellan;
using testing::ServerFolder;

const std::string kReference = std::string(ORV_SOURCE_DIR) + "/bench/bench_rpc_reference.py";
constexpr int kReferenceCalls = 300;

// Mean seconds of one isBusy call by Python's client.
double python_client_seconds(const ServerFolder& folder, int port) {
  const std::string out = folder.root + "/pyclient.out";
  const pid_t pid = testing::spawn(
      {"/usr/bin/python3", kReference, "client",
       "https://localhost:" + std::to_string(port) + "/RPC2", std::to_string(kReferenceCalls)},
      testing::environment({{"SSL_CERT_FILE", folder.ca}}), "/dev/null", out,
      folder.root + "/pyclient.err");
  if (testing::wait_status(pid) != 0)
    throw std::runtime_error("python client: " + testing::slurp(folder.root + "/pyclient.err"));
  return std::stod(testing::slurp(out));
}

// Python's XML-RPC server over TLS; returns its pid and port.
std::pair<pid_t, int> start_python_server(const ServerFolder& folder) {
  const std::string out = folder.root + "/pyserver.out";
  const pid_t pid =
      testing::spawn({"/usr/bin/python3", kReference, "server", folder.pem},
                     testing::environment({}), "/dev/null", out, folder.root + "/pyserver.err");
  for (int i = 0; i < 1000; ++i) {
    const std::string text = testing::slurp(out);
    if (text.find('\n') != std::string::npos) return {pid, std::stoi(text)};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  testing::wait_status(pid);
  throw std::runtime_error("python server did not start");
}

void BM_IsBusy(benchmark::State& state) {
  ServerFolder folder;
  ::setenv("SSL_CERT_FILE", folder.ca.c_str(), 1);
  testing::ServerProcess server(
      folder, {std::string(ORV_BIN_DIR) + "/orvellan-rpcserver", "-local", "-port", "0", "-pemdir",
               folder.pem, "-usersdir", folder.users, "-logdir", folder.logs});
  const int port = server.wait_running();
  if (port <= 0) {
    state.SkipWithError("orvellan-rpcserver did not start");
    return;
  }
  double ours = 0;
  {
    // Closed before the next client: the server serves one connection at a
    // time and would hold that client while our connection stays open.
    quandrivel::XmlRpcProxy proxy("https://localhost:" + std::to_string(port));
    proxy.call("isBusy", {});
    std::int64_t calls = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      benchmark::DoNotOptimize(proxy.call("isBusy", {}));
      ++calls;
    }
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(calls);
  }

  const double python_vs_ours = python_client_seconds(folder, port);
  server.terminate();
  const auto [py_pid, py_port] = start_python_server(folder);
  const double python_vs_python = python_client_seconds(folder, py_port);
  ::kill(py_pid, SIGTERM);
  testing::wait_status(py_pid);
  ::unsetenv("SSL_CERT_FILE");

  state.counters["ours_ms"] = ours * 1e3;
  state.counters["python_client_ms"] = python_vs_ours * 1e3;
  state.counters["python_server_ms"] = python_vs_python * 1e3;
  state.counters["vs_python_client"] = ours / python_vs_ours;
  state.counters["vs_python_server"] = python_vs_ours / python_vs_python;
}
BENCHMARK(BM_IsBusy)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
