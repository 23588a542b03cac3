// Starting a job server program in a temporary folder (test authority, key
// files, users file, users and log directories), and Python's XML-RPC
// client against it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/value.hpp"
#include "quandrivel/userdb.hpp"
#include "tests/support/test_ca.hpp"

extern char** environ;

namespace orvellan::testing {

namespace fs = std::filesystem;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The user of the test users file and its token.
inline constexpr const char* kUser = "alice";
inline constexpr const char* kToken = "alice-token-7f3e";

// pem/ (key, chain, users.csv), users/alice/, logs/, ca.pem.
struct ServerFolder {
  std::string root, pem, users, logs, ca;
  TestCA authority;

  // Authorities that share a name cannot be trusted side by side (the
  // issuer is found by name): a test trusting another one names this one.
  explicit ServerFolder(const std::string& host = "localhost",
                        const std::string& authority_name = "orvellan test authority")
      : authority(authority_name) {
    std::string pattern = (fs::temp_directory_path() / "orv-rpcsrv-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    pem = root + "/pem";
    users = root + "/users";
    logs = root + "/logs";
    ca = root + "/ca.pem";
    for (const auto& d : {pem, users + "/" + kUser, logs}) fs::create_directories(d);
    authority.write_authority(ca);
    authority.issue_server(pem, host);
    put(pem + "/users.csv", std::string("userid,token_sha256\n") + kUser + "," +
                                quandrivel::FileUserDatabase::token_digest_hex(kToken) + "\n");
  }
  ~ServerFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string userdir() const { return users + "/" + kUser; }
};

inline std::vector<char*> c_words(const std::vector<std::string>& words) {
  std::vector<char*> out;
  for (const auto& w : words) out.push_back(const_cast<char*>(w.c_str()));
  out.push_back(nullptr);
  return out;
}

// The environment with `extra` set (NAME -> value) and `drop` removed.
inline std::vector<std::string> environment(const std::map<std::string, std::string>& extra,
                                            const std::vector<std::string>& drop = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool skip = extra.count(name) > 0;
    for (const auto& d : drop) skip = skip || d == name;
    if (!skip) env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& in, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto args = c_words(argv);
  auto envp = c_words(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

inline int wait_status(pid_t pid) {
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// A server program run in the folder; ended with SIGTERM (then waited for)
// when the test has not ended it.
class ServerProcess {
 public:
  ServerProcess(const ServerFolder& folder, std::vector<std::string> argv,
                const std::map<std::string, std::string>& env = {})
      : out_(folder.root + "/server.out"), err_(folder.root + "/server.err") {
    pid_ = spawn(argv, environment(env), "/dev/null", out_, err_);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_status(pid_);
    }
  }

  // Waits for "RPC server running on: HOST:PORT" and returns PORT; 0 when
  // the program ended first (its status is then in status()).
  int wait_running() {
    const std::string mark = "RPC server running on: ";
    for (int i = 0; i < 3000; ++i) {
      const std::string text = out();
      const auto at = text.find(mark);
      if (at != std::string::npos) {
        const auto end = text.find('\n', at);
        if (end != std::string::npos) {
          const std::string addr = text.substr(at + mark.size(), end - at - mark.size());
          return std::stoi(addr.substr(addr.rfind(':') + 1));
        }
      }
      int wstatus = 0;
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        pid_ = -1;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the server did not start: " + out() + err());
  }
  // Sends SIGTERM and waits for the end; returns the exit status.
  int terminate() {
    ::kill(pid_, SIGTERM);
    return wait();
  }
  int wait() {
    if (pid_ > 0) {
      status_ = wait_status(pid_);
      pid_ = -1;
    }
    return status_;
  }
  int status() const { return status_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs Python's client with the steps (a JSON list) and returns its list of
// outcomes; the client trusts `ca` through SSL_CERT_FILE.
inline core::Value run_client(const ServerFolder& folder, const std::string& url,
                              const std::string& steps_json, const std::string& ca = "") {
  const std::string steps = folder.root + "/steps.json", out = folder.root + "/client.out",
                    err = folder.root + "/client.err";
  put(steps, steps_json);
  const pid_t pid =
      spawn({"/usr/bin/python3", std::string(ORV_FIXTURES) + "/quandrivel/xmlrpc_client.py", url},
            environment({{"SSL_CERT_FILE", ca.empty() ? folder.ca : ca}}), steps, out, err);
  const int status = wait_status(pid);
  if (status != 0) throw std::runtime_error("the client failed: " + slurp(err));
  return core::json_loads(slurp(out));
}

}  // namespace orvellan::testing
