// Runs a program from an argument vector with standard input from a file
// and captures its status, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "template_files.hpp"

// The child gets this process's environment through the last argument of posix_spawn.
extern char** environ;

namespace orvellan::reporting::testing {

struct Outcome {
  int status = -1;
  std::string out, err;
};

inline Outcome run_process(const std::vector<std::string>& argv, const std::string& input_path,
                           const std::string& cwd = {}) {
  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array. The folder
  // holds the child's two output files and is removed before returning.
  char dir_template[] = "/tmp/orv-render-runXXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string out_path = dir + "/out", err_path = dir + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens happen in the child before the program starts. They give it descriptors 0, 1 and 2
  // and leave the parent's own streams untouched.
  posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::filesystem::path old = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is switched for the spawn and
  // restored afterwards. posix_spawn does not search PATH, so a relative args[0] is resolved
  // against this directory.
  if (!cwd.empty()) std::filesystem::current_path(cwd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  Outcome result;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child ended by a signal leaves status at -1, and so does a spawn that fails.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  if (!cwd.empty()) std::filesystem::current_path(old);
  posix_spawn_file_actions_destroy(&actions);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  std::filesystem::remove_all(dir);
  return result;
}

}  // namespace orvellan::reporting::testing
