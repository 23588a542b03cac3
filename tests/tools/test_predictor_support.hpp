// Shared by the predictor program tests: fixture states of each model kind,
// their template values, rendering, and running the program with
// /usr/bin/python3 from an argument vector.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "reporting/predictor_vars.hpp"
#include "reporting/reporting.hpp"
#include "state/qdvstate.hpp"
#include "tools/xgb_dump.hpp"

extern char** environ;

namespace orvellan::predictor_testing {

using core::Value;

inline const std::string kPython = "/usr/bin/python3";
inline const std::string kFixtures = std::string(ORV_FIXTURES) + "/predictor";

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/orv-predictor-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs argv with the current environment plus `extra_env` ("NAME=value").
inline Outcome run(const std::vector<std::string>& argv,
                   const std::vector<std::string>& extra_env = {}) {
  TempDir io;
  const std::string out_path = io.file("out"), err_path = io.file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra_env)
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env_store.push_back(entry);
  }
  for (const auto& x : extra_env) env_store.push_back(x);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  Outcome result;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

// A run on the two-attribute table a,b with the class in the last column,
// classes no and yes.
inline reporting::PredictorRun no_yes_run(const std::string& algorithm) {
  reporting::PredictorRun run;
  run.inputs = {"train.csv"};
  run.csv_header = {"a", "b", "y"};
  run.target_column = 2;
  run.remapping = Value::dict({{"no", 0}, {"yes", 1}});
  run.n_attrs = 2;
  run.n_classes = 2;
  run.algorithm = algorithm;
  return run;
}

// Two-class cuts at energies 3 and 7: (-inf, 3] no, (3, 7] yes, (7, inf) no.
inline Value dt_model_info(const std::string& dir) {
  state::QDVModel q(dir + "/model.qdv");
  q.setModel(std::string("model.dt"), state::ECMODEL);
  q.energy_thresholds = Value::list({3.0, 7.0});
  q.start_label = 1;
  q.default_label = 0;
  q.MEC = 3;
  return q.get_model_info();
}

// Three classes: (-inf, 3] class 0, (3, 7] class 1, (7, inf) class 2.
inline Value dt3_model_info(const std::string& dir) {
  state::QDVModel q(dir + "/model.qdv");
  q.setModel(std::string("model.dt"), state::ECMODEL);
  q.n_classes = 3;
  q.energy_thresholds = Value::list({3.0, 7.0});
  q.leaf_labels = Value::list({1.0, 2.0});
  q.default_label = 0;
  q.MEC = 2;
  return q.get_model_info();
}

// Two iterations of two classes: class 1 wins exactly when a < 5.
inline const char* kRfDump =
    "booster[0]:\n0:[f0<5] yes=1,no=2,missing=1\n\t1:leaf=-0.5\n\t2:leaf=0.5\n"
    "booster[1]:\n0:[f0<5] yes=1,no=2,missing=1\n\t1:leaf=0.5\n\t2:leaf=-0.5\n"
    "booster[2]:\n0:leaf=0.1\n"
    "booster[3]:\n0:[f1<2] yes=1,no=2,missing=1\n\t1:leaf=0.2\n\t2:leaf=0\n";

inline Value rf_model_info(const std::string& dir) {
  state::QDVModel q(dir + "/model.qdv");
  q.setModel(std::string("model.rf"), state::XGBMODEL);
  q.n_classes = 2;
  tools::update_qdvstate(q, 2, kRfDump);
  return q.get_model_info();
}

// One layer, one logit: class 1 when a + b >= 5.
inline Value nn_model_info(const std::string& dir) {
  state::QDVModel q(dir + "/model.qdv");
  q.w_h = {{1.0, 1.0}};
  q.b_h = {-5.0};
  q.n_output_logits = 1;
  q.MEC = 3;
  return q.get_model_info();
}

// Two layers, three logits: the hidden units are relu(a - 4) and relu(4 - a);
// logits favour class 2 for large a, class 0 for small a, class 1 near 4.
inline Value nn3_model_info(const std::string& dir) {
  state::QDVModel q(dir + "/model.qdv");
  q.n_classes = 3;
  q.w_h = {{1.0, 0.0}, {-1.0, 0.0}};
  q.b_h = {-4.0, 4.0};
  q.w_o = {{0.0, 1.0}, {-1.0, -1.0}, {1.0, 0.0}};
  q.b_o = {0.0, 0.5, 0.0};
  q.n_output_logits = 3;
  q.MEC = 7;
  return q.get_model_info();
}

inline Value vars_for(const reporting::PredictorRun& run, const Value& model_info,
                      bool validation_copy) {
  Value vars = reporting::build_predictor_vars(run, model_info);
  vars["add_cleanfile_flag"] = validation_copy;
  return vars;
}

// Renders the program and writes it as the driver does (text + one line break).
inline std::string write_program(const std::string& path, const Value& vars) {
  const std::string text = reporting::Reporting::print_predictor_template(vars);
  write_file(path, text + "\n");
  return text;
}

// The labelled no/yes table: energies 2, 4, 6, 8, 10 and a rising.
inline const char* kNoYesCsv = "a,b,y\n1,1,no\n2,2,no\n5,1,yes\n4,4,yes\n9,1,no\n";

}  // namespace orvellan::predictor_testing
