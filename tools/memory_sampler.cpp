/*
 * Reads the process's resident set and the system's available memory from procfs, and samples the
 * resident set before, during and after one call. In memory_usage, the calling thread and a
 * sampler thread share the samples vector and the unreadable flag. The sampler only reads while it
 * holds the lock. The calling thread takes its readings before the sampler starts and after it is
 * joined, so the two threads never write the vector at the same time.
 */
#include "tools/memory_sampler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "core/errors.hpp"

namespace orvellan::tools {
namespace {

// The whole of a small procfs file, or nullopt.
std::optional<std::string> read_proc(const char* path) {
  // O_CLOEXEC keeps the descriptor out of any child process spawned while the file is open.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; any other error, or end of file, ends the loop
    // and keeps whatever was read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An empty read counts as unreadable, so the callers never parse an empty string.
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<double> resident_mib() {
  const auto text = read_proc("/proc/self/statm");
  if (!text) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  // statm's first two fields are the total size and the resident set, both in pages; only the
  // second is used, e.g. 25600 pages × 4096 bytes / 1048576 = 100 MiB.
  if (std::sscanf(text->c_str(), "%llu %llu", &size, &resident) != 2) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return static_cast<double>(resident) * static_cast<double>(page) / 1048576.0;
}

std::optional<std::uint64_t> available_memory_bytes() {
  const auto text = read_proc("/proc/meminfo");
  if (!text) return std::nullopt;
  const auto at = text->find("MemAvailable:");
  if (at == std::string::npos) return std::nullopt;
  unsigned long long kib = 0;
  if (std::sscanf(text->c_str() + at, "MemAvailable: %llu kB", &kib) != 1) return std::nullopt;
  // The field is in KiB, e.g. 8000000 kB gives 8,192,000,000 bytes.
  return static_cast<std::uint64_t>(kib) * 1024;
}

std::vector<double> memory_usage(const std::function<void()>& call, const ResidentReader& read,
                                 std::chrono::milliseconds interval) {
  std::vector<double> samples;
  bool unreadable = false;
  auto take = [&] {
    if (const auto mib = read())
      samples.push_back(*mib);
    else
      unreadable = true;
  };
  take();
  std::mutex lock;
  std::condition_variable wake;
  bool done = false;
  std::thread sampler([&] {
    std::unique_lock guard(lock);
    while (!wake.wait_for(guard, interval, [&] { return done; })) take();
  });
  std::exception_ptr failure;
  try {
    call();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard guard(lock);
    done = true;
  }
  wake.notify_one();
  sampler.join();
  // A failed call is rethrown before the final reading, and an unreadable reading is then not
  // reported.
  if (failure) std::rethrow_exception(failure);
  take();
  if (unreadable) throw core::OSError("the resident set of the process could not be read");
  return samples;
}

}  // namespace orvellan::tools
