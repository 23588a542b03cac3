#include "quandrivel/virtualos.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <streambuf>
#include <thread>
#include <utility>

#include "core/errors.hpp"
#include "core/signals.hpp"  // block_signals_in_this_thread
#include "quandrivel/tool.hpp"

namespace orvellan::quandrivel::virtualos {

namespace {

constexpr auto kWaitStep = std::chrono::milliseconds(500);

std::atomic<int> g_running_threads{0};

// The tool threads of the process. A thread still being torn down when the
// process exits races the exit's own clean-up (the leak checker stops every
// thread to scan memory and can hang on one that is half gone), so threads
// are joined, never detached: ended ones at the next start, the rest when
// the process's static objects are destroyed. A run that must not wait
// leaves with _exit and never gets there.
class ToolThreads {
 public:
  void join_at_exit() {
    std::unique_lock lock(mutex_);
    // A tool that never ends must not hold the exit for ever.
    ended_.wait_for(lock, std::chrono::seconds(60), [this] { return running_ == 0; });
    for (auto& entry : threads_) {
      if (*entry.done)
        entry.thread.join();
      else
        entry.thread.detach();
    }
    threads_.clear();
  }
  template <typename Body>
  void start(Body body) {
    std::lock_guard lock(mutex_);
    reap_ended();
    auto done = std::make_shared<bool>(false);
    ++running_;
    try {
      threads_.push_back({std::thread([this, done, body = std::move(body)]() mutable {
                            body();
                            std::lock_guard guard(mutex_);
                            *done = true;
                            --running_;
                            ended_.notify_all();
                          }),
                          done});
    } catch (...) {
      --running_;
      throw;
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<bool> done;  // set under mutex_ as the thread's last act
  };
  void reap_ended() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (*it->done) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Entry> threads_;
  int running_ = 0;
};

ToolThreads& tool_threads() {
  // Never destroyed: a thread left running past the exit wait still finds
  // its lock. The joiner is made after the tool registry (a tool is looked
  // up first), so the threads are joined while the registry still exists.
  static ToolThreads* const threads = new ToolThreads;
  static const struct Joiner {
    ~Joiner() { threads->join_at_exit(); }
  } joiner;
  return *threads;
}

// A stream buffer that appends to a text under its own lock, with no put
// area of its own: every write reaches the text at once, so what a job has
// written can be read from another thread at any moment.
class LockedBuffer : public std::streambuf {
 public:
  void append(std::string_view text) {
    std::lock_guard lock(mutex_);
    text_.append(text);
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    append(std::string_view(&c, 1));
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    append(std::string_view(s, static_cast<std::size_t>(n)));
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace

// Everything one job owns; shared by the Process handles and the tool thread.
struct JobState {
  std::string tool_name;
  std::vector<std::string> args;

  LockedBuffer out_buffer;
  LockedBuffer err_buffer;
  std::ostream out{&out_buffer};
  std::ostream err{&err_buffer};

  std::atomic<bool> terminated{false};
  std::atomic<bool> killed{false};

  mutable std::mutex mutex;  // guards done and status
  std::condition_variable changed;
  bool done = false;
  int status = 0;

  // Readable once the job has ended or been marked, so that a waiting
  // thread can sleep on it beside the interrupt pipe. Never drained.
  const int ended_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  void signal_end() const {
    if (ended_fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(ended_fd, &one, sizeof one);
  }
  JobState() = default;
  JobState(const JobState&) = delete;
  JobState& operator=(const JobState&) = delete;
  ~JobState() {
    if (ended_fd >= 0) ::close(ended_fd);
  }
};

std::vector<std::string> split_command(std::string_view cmd) {
  // Quotes pair up from the left; a last quote without a partner protects
  // nothing, so the blanks after it still cut.
  std::size_t quotes = 0;
  for (char c : cmd)
    if (c == '"') ++quotes;
  const std::size_t paired = quotes - quotes % 2;

  std::vector<std::string> words(1);
  std::size_t seen = 0;
  for (char c : cmd) {
    if (c == '"') ++seen;
    const bool inside_pair = seen % 2 == 1 && seen <= paired;
    if (c == ' ' && !inside_pair) {
      words.emplace_back();
    } else {
      words.back().push_back(c);
    }
  }
  for (auto& word : words) {
    const auto first = word.find_first_not_of('"');
    if (first == std::string::npos) {
      word.clear();
      continue;
    }
    const auto last = word.find_last_not_of('"');
    word = word.substr(first, last - first + 1);
  }
  return words;
}

Process::Process(std::shared_ptr<JobState> state) : state_(std::move(state)) {}

std::vector<std::string> Process::communicate() {
  JobState& job = *state_;
  // One wait of at most 0.5 s; true once the tool has ended. Between waits
  // the caller's thread takes a pending Ctrl-C (on the main thread only).
  auto wait_step = [&job] {
    {
      std::unique_lock lock(job.mutex);
      job.changed.wait_for(lock, kWaitStep,
                           [&job] { return job.done || job.terminated || job.killed; });
      if (job.done) return true;
    }
    core::check_interrupt();
    return false;
  };
  bool ended = wait_step();
  while (!ended) {
    ended = wait_step();
    if (job.terminated) break;
    if (job.killed) return {"killed"};
  }
  return {job.out_buffer.text()};
}

std::optional<int> Process::poll() {
  JobState& job = *state_;
  if (job.killed) return KILLED_STATUS;
  std::lock_guard lock(job.mutex);
  if (job.done || job.terminated) return 0;
  return std::nullopt;
}

void Process::terminate() {
  state_->err_buffer.append("virtualos.terminate()\n");
  state_->terminated = true;
  state_->signal_end();
  std::lock_guard lock(state_->mutex);
  state_->changed.notify_all();
}

void Process::kill() {
  state_->err_buffer.append("virtualos.kill()\n");
  state_->killed = true;
  state_->signal_end();
  std::lock_guard lock(state_->mutex);
  state_->changed.notify_all();
}

std::optional<int> Process::exit_status() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->done) return std::nullopt;
  return state_->status;
}

bool Process::running() const {
  std::lock_guard lock(state_->mutex);
  return !state_->done;
}

int Process::ended_fd() const { return state_->ended_fd; }

std::string Process::captured_stderr() const { return state_->err_buffer.text(); }

const std::vector<std::string>& Process::args() const { return state_->args; }

const std::string& Process::tool_name() const { return state_->tool_name; }

namespace {

// The body of a tool thread: whatever way the tool ends, only this thread
// ends, and its status is kept on the job.
void run_job(const std::shared_ptr<JobState>& job, const ToolInfo& tool) {
  core::block_signals_in_this_thread();
  ToolIO io{job->out, job->err};
  int status = -1;
  try {
    status = run_tool(tool, job->args, io);
  } catch (const core::ExitRequest& e) {
    status = e.code;
  } catch (const core::ToolExit& e) {
    status = e.code;
  } catch (const core::KeyboardInterrupt&) {
    job->err_buffer.append("KeyboardInterrupt\n");
  } catch (...) {
    job->err_buffer.append("tool ended by an unknown error\n");
  }
  {
    std::lock_guard lock(job->mutex);
    job->done = true;
    job->status = status;
  }
  job->signal_end();
  job->changed.notify_all();
}

}  // namespace

Process Popen(std::string_view cmd, const PopenOptions& options) {
  return Popen(split_command(cmd), options);
}

Process Popen(std::vector<std::string> words, const PopenOptions& /*options*/) {
  if (words.empty()) throw core::PyError("IndexError", "list index out of range");
  const std::string& first = words.front();
  const auto slash = first.rfind('/');
  std::string name = slash == std::string::npos ? first : first.substr(slash + 1);
  const ToolInfo* found = ToolRegistry::instance().find(name);
  if (found == nullptr)
    throw core::PyError("ModuleNotFoundError", "No module named '" + name + "'");

  auto job = std::make_shared<JobState>();
  job->tool_name = std::move(name);
  job->args.assign(std::make_move_iterator(words.begin() + 1),
                   std::make_move_iterator(words.end()));

  g_running_threads.fetch_add(1);
  try {
    tool_threads().start([job, tool = *found] {
      run_job(job, tool);
      g_running_threads.fetch_sub(1);
    });
  } catch (...) {
    g_running_threads.fetch_sub(1);
    throw;
  }
  return Process(std::move(job));
}

int running_tool_threads() { return g_running_threads.load(); }

}  // namespace orvellan::quandrivel::virtualos
