// File transfers of the cloud client against the loopback stand-in (a child
// process, build/bin/cloud_standin), beside curl on the same URLs in the same
// run. Counters: vs_curl (our time / curl's), rss_growth_MB (peak resident
// growth of this process during the transfers).
//
//   build/bin/bench_quandrivel [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quandrivel/cloudconnect.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace q = orvellan::quandrivel;

namespace {

// 256 << 20 = 268,435,456 bytes: the size of the test file and of each transfer.
constexpr std::size_t kFileBytes = std::size_t{256} << 20;
const char* kUser = "u17";
const char* kToken = "tok-bench";

std::string self_dir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

struct Setup {
  pid_t standin = -1;
  int to_standin = -1;
  int port = 0;
  std::string ca_file;
  fs::path folder;
  fs::path big;

  Setup() {
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array and not
    // a literal pointer.
    char t[] = "/tmp/orv-bench-cloud-XXXXXX";
    folder = ::mkdtemp(t);
    big = folder / "big.bin";
    {
      std::ofstream out(big, std::ios::binary);
      std::mt19937_64 gen(0);
      std::vector<std::uint64_t> block(1 << 16);
      // Each pass writes 65,536 × 8 = 524,288 bytes, so 512 passes fill exactly kFileBytes. The
      // seeded generator makes the same content every run.
      for (std::size_t done = 0; done < kFileBytes; done += block.size() * 8) {
        for (auto& v : block) v = gen();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
      }
    }
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads stdin from in_pipe[0] and writes stdout to out_pipe[1]. It closes the
    // parent's two ends so those ends have a single owner.
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    std::string exe = self_dir() + "/cloud_standin";
    std::vector<std::string> words = {exe, "--account", "b@example.org", "x", kUser, kToken};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawn(&standin, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + exe);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_standin = in_pipe[1];
    std::string line;
    char c;
    while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out_pipe[0]);
    const auto blank = line.find(' ');
    port = std::stoi(line.substr(0, blank));
    ca_file = line.substr(blank + 1);
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  }
  ~Setup() {
    ::close(to_standin);
    int status = 0;
    ::waitpid(standin, &status, 0);
    fs::remove_all(folder);
  }
  q::Gauzix client() const {
    // Feeding the client a status-200 response with userid and token puts it in the logged-in
    // state without a login request.
    q::Gauzix g("localhost", port);
    g.unpack_response(200, orvellan::core::Value::dict(
                               {{orvellan::core::Value("userid"), orvellan::core::Value(kUser)},
                                {orvellan::core::Value("token"), orvellan::core::Value(kToken)}}));
    return g;
  }
  std::string url(const std::string& op) const {
    return "https://localhost:" + std::to_string(port) + "/v0/users/" + kUser + "/" + op;
  }
};

Setup& setup() {
  // The function-local static is built on first use, which writes the file and starts the child;
  // its destructor at exit stops the child and removes the folder.
  static Setup s;
  return s;
}

// The words are taken by value so the common prefix (silent mode, the CA file, the token header)
// is added without touching the caller's list. The time includes starting the process.
double run_curl(std::vector<std::string> words) {
  words.insert(words.begin(),
               {"curl", "-s", "--cacert", setup().ca_file, "-H", std::string("token: ") + kToken});
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("curl is not on PATH");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal death or a non-zero exit throws, so a failed transfer is never counted as a time.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Peak resident size of this process in kB since the last reset.
long peak_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Writing 5 to clear_refs resets the high-water mark that peak_kb reads.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ours and curl are totals over all iterations; dividing each by n gives per-transfer means, and
// their quotient equals the quotient of the means.
void report(benchmark::State& state, double ours, double curl, long peak_before) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["curl_s"] = curl / n;
  state.counters["vs_curl"] = ours / curl;
  state.counters["rss_growth_MB"] = static_cast<double>(peak_kb() - peak_before) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_Upload(benchmark::State& state) {
  Setup& s = setup();
  q::Gauzix g = s.client();
  double ours = 0, curl = 0;
  // The mark is reset before the baseline is read, so rss_growth_MB covers only the loop's
  // transfers.
  reset_peak();
  const long before = peak_kb();
  for (auto _ : state) {
    state.PauseTiming();
    g.wipe();  // so that the CRC shortcut never skips the transfer
    state.ResumeTiming();
    // Our transfer keeps its own stopwatch, because curl runs with the framework's timing paused
    // and must be compared against this figure, not the framework's.
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(g.upload(s.big.string()));
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    // -F sends the file as a multipart form field named file; the reply is discarded to /dev/null.
    curl += run_curl({"-o", "/dev/null", "-F", "file=@" + s.big.string(), s.url("upload")});
    state.ResumeTiming();
  }
  report(state, ours, curl, before);
}
// Three iterations in real time are used, since most of the work happens in the child process and
// on the socket.
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Download(benchmark::State& state) {
  Setup& s = setup();
  q::Gauzix g = s.client();
  g.upload(s.big.string());
  const fs::path ours_target = s.folder / "ours.bin";
  const fs::path curl_target = s.folder / "curl.bin";
  double ours = 0, curl = 0;
  reset_peak();
  const long before = peak_kb();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    g.download("big.bin", ours_target.string());
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    curl += run_curl({"-o", curl_target.string(), s.url("download") + "?file=big.bin"});
    state.ResumeTiming();
  }
  // Only the files left by the last iteration are checked, against the full 256 MiB.
  if (fs::file_size(ours_target) != kFileBytes || fs::file_size(curl_target) != kFileBytes)
    state.SkipWithError("a download came back short");
  report(state, ours, curl, before);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
